import type { BootstrapResponse, GameItem, ServerNode, SubscriptionData } from './records';

export type ViewState = 'LOADING' | 'AUTH' | 'DASHBOARD';
export type ConnectionState = 'DISCONNECTED' | 'CONNECTING' | 'CONNECTED';

export const STORAGE_KEY = 'zelnor_user_token';

function readStoredToken(): string {
  try {
    return window.localStorage.getItem(STORAGE_KEY) ?? '';
  } catch {
    return '';
  }
}

export function storeToken(token: string): void {
  try {
    window.localStorage.setItem(STORAGE_KEY, token);
  } catch (err) {
    console.error(err);
  }
}

export function removeStoredToken(): void {
  try {
    window.localStorage.removeItem(STORAGE_KEY);
  } catch (err) {
    console.error(err);
  }
}

/** Script state shared by the page's modules. */
export const state = {
  viewState: 'LOADING' as ViewState,

  // sign-in
  authToken: readStoredToken(),
  otpCountdown: null as number | null,

  // dashboard
  bootstrapData: null as BootstrapResponse | null,
  currentSubscription: null as SubscriptionData | null,
  gameList: [] as GameItem[],
  serverList: [] as ServerNode[],
  selectedGame: null as GameItem | null,
  selectedServer: null as ServerNode | null,
  activeCategory: 'ALL',

  // connection
  connectionState: 'DISCONNECTED' as ConnectionState,
  connectedSince: 0,
  uptimeTimer: null as number | null,
  /** Bumped at every change of connectionState, so late answers of an earlier state are recognised. */
  connectionEpoch: 0,
  /** Set by a sign-out while a connect is pending: that connect is undone as soon as it settles. */
  abandonConnect: false,
  /** The measured ping series last drawn, oldest first. */
  pingHistory: [] as number[],
  /** The game and server of the tunnel that runs (or is being started), whatever the user browses since. */
  connectedGame: null as GameItem | null,
  connectedServer: null as ServerNode | null,
  /** The latest measured round trip to the connected server; null until the node has answered. */
  measuredPing: null as number | null,
  /** While the native side starts the core of this connection again: the attempt (1..6), else 0. */
  reconnectAttempt: 0,
  /** The signed-in user the dashboard shows, to tell another account's sign-in apart. */
  userId: null as string | null,
};
