// A page created while a tunnel already runs (the window came back from the tray), or told that the tray
// connected or disconnected meanwhile, takes the connection from the native side: the game, the server, the timer from the
// connection's start and the latest figures. Nothing of it lives only in the page.

import { getLiveStats, hasBridge, onNativeEvent } from './bridge';
import { applyLiveStats, clearLiveFigures, DEFAULT_HOP_PORTS, renderConnectionState, serverAddress, startLiveFigures } from './connection';
import { renderRouteVisual, selectGame } from './dashboard';
import { byId } from './dom';
import { num, str, strings, type GameItem, type Json, type ServerNode } from './records';
import { state } from './state';

/**
 * The listed server the native side's connection was made through: every part ConnectGame was given agrees
 * (servers of one service often share an address and port and differ in their hop ports). Of servers alike in
 * all of it, the one chosen in the page; null when none is listed.
 */
export function connectedServerOf(stats: Json): ServerNode | null {
  const address = str(stats.server_address) || str(stats.target_node);
  const port = num(stats.server_port);
  const hops = str(stats.hop_ports);
  const alike = state.serverList.filter(
    (s) => serverAddress(s) === address && (!port || num(s.port) === port) && (!hops || (str(s.hop_ports) || DEFAULT_HOP_PORTS) === hops),
  );
  if (alike.length === 0) return null;
  return alike.find((s) => s === state.selectedServer) ?? alike[0];
}

/** A connection the page did not show comes back chosen, as the user chose it. */
function chooseRestored(game: GameItem, server: ServerNode): void {
  if (state.gameList.includes(game)) selectGame(game);
  if (state.serverList.includes(server)) {
    state.selectedServer = server;
    const select = byId<HTMLSelectElement>('server-select');
    if (select) select.value = String(server.id ?? '');
    renderRouteVisual();
  }
}

/** The page's state for the native side's connection, or for none. */
export function adoptConnection(stats: Json): void {
  // A core the native side is starting again still belongs to the connection.
  if (stats.is_connected !== true && str(stats.tunnel_state) !== 'reconnecting') {
    if (state.connectionState === 'CONNECTED') {
      state.connectionState = 'DISCONNECTED';
      state.connectionEpoch += 1;
      state.connectedGame = null;
      state.connectedServer = null;
      clearLiveFigures();
      renderConnectionState();
    }
    return;
  }
  if (state.connectionState === 'CONNECTING') return; // the page's own connect settles it
  if (!str(stats.connected_game)) return; // nothing the page could show
  if (state.viewState !== 'DASHBOARD') return; // signed out: no account's connection is shown
  const gameId = num(stats.connected_game_id);
  const address = str(stats.server_address) || str(stats.target_node);
  const port = num(stats.server_port);
  const game: GameItem =
    state.gameList.find((g) => num(g.id) === gameId) ??
    ({ id: gameId, name: str(stats.connected_game), process_names: strings(stats.process_names) } as GameItem);
  const server: ServerNode =
    connectedServerOf(stats) ?? ({ server_ip: address, host: address, port, hop_ports: str(stats.hop_ports) } as ServerNode);
  const wasConnected = state.connectionState === 'CONNECTED';
  state.connectedGame = game;
  state.connectedServer = server;
  if (!wasConnected) chooseRestored(game, server);
  const started = num(stats.session_started_at_ms);
  state.connectedSince = started > 0 ? started : Date.now() - num(stats.uptime_sec) * 1000;
  if (!wasConnected) {
    state.connectionState = 'CONNECTED';
    state.connectionEpoch += 1;
    renderConnectionState();
    startLiveFigures();
  }
  applyLiveStats(stats);
}

// The connection-changed events heard so far, and the latest ask for the native side's connection with the
// count of events heard when it went out: an ask made after an event already answers it.
let eventsHeard = 0;
let latestAsk: { heard: number; answer: Promise<Json | null> } | null = null;

/** The native side's connection, or null without a bridge or on a failure. */
export function liveStatsOrNull(): Promise<Json | null> {
  if (!hasBridge()) return Promise.resolve(null);
  const answer = getLiveStats().catch((err: unknown) => {
    console.error(err);
    return null;
  });
  latestAsk = { heard: eventsHeard, answer };
  return answer;
}

/** Asks the native side once; a failure leaves the page as it was. */
export async function restoreConnection(): Promise<void> {
  const stats = await liveStatsOrNull();
  if (stats) adoptConnection(stats);
}

/** booted: the page's start-up; the native side's news waits for it, so that the games and servers are known. */
export function wireRestore(booted: Promise<unknown>): void {
  // Sent when a page is created while a tunnel runs, and when the tray connects or disconnects. The one a new
  // page hears while it starts is answered by the ask its start makes anyway (the kept account's).
  onNativeEvent('connection-changed', () => {
    const heard = ++eventsHeard;
    void booted
      .catch(() => undefined)
      .then(() => (latestAsk && latestAsk.heard >= heard ? undefined : restoreConnection()));
  });
}
