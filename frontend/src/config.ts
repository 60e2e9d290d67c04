import defaultCover from './assets/default-cover.svg';

declare const __ZELNOR_SERVICE_ORIGIN__: string;
declare const __ZELNOR_DEFAULT_TUNNEL_SERVER__: string;
declare const __ZELNOR_CLIENT_VERSION__: string;

/** Origin of the service's API and web pages (sign-in, plans). */
export const serviceOrigin: string = __ZELNOR_SERVICE_ORIGIN__.replace(/\/+$/, '');
/** Address used for the fallback server when the account lists none. */
export const defaultTunnelServer: string = __ZELNOR_DEFAULT_TUNNEL_SERVER__;
/** This page's own version. */
export const clientVersion: string = __ZELNOR_CLIENT_VERSION__;
/** Cover of a game without one; packaged, so nothing is fetched from elsewhere. */
export const defaultCoverUrl: string = defaultCover;
