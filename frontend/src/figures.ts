// The one figure shown for a server everywhere: the tunnel's measurement once there is one, else the account's.

import { listedPing, sameServer, type ServerNode } from './records';
import { state } from './state';

/** The measured round trip of a server, when it is the connected one and the node has answered. */
export function measuredPing(server: ServerNode | null): number | null {
  return state.connectionState === 'CONNECTED' && sameServer(server, state.connectedServer) ? state.measuredPing : null;
}

/** One figure per server everywhere: the measurement once there is one, else the account's figure. */
export function shownPing(server: ServerNode | null): number | null {
  return measuredPing(server) ?? listedPing(server);
}
