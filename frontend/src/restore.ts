// A page created while a tunnel already runs (the window came back from the tray), or told that the tray
// connected or disconnected meanwhile, takes the connection from the native side: the game, the server, the timer from the
// connection's start and the latest figures. Nothing of it lives only in the page.

import { getLiveStats, hasBridge, onNativeEvent } from './bridge';
import { applyLiveStats, clearLiveFigures, renderConnectionState, startLiveFigures } from './connection';
import { num, str, strings, type GameItem, type Json, type ServerNode } from './records';
import { state } from './state';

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
  const gameId = num(stats.connected_game_id);
  const address = str(stats.server_address) || str(stats.target_node);
  const port = num(stats.server_port);
  const game: GameItem =
    state.gameList.find((g) => num(g.id) === gameId) ??
    ({ id: gameId, name: str(stats.connected_game), process_names: strings(stats.process_names) } as GameItem);
  const server: ServerNode =
    state.serverList.find((s) => (str(s.server_ip) === address || str(s.host) === address) && (!port || num(s.port) === port)) ??
    ({ server_ip: address, host: address, port, hop_ports: str(stats.hop_ports) } as ServerNode);
  const wasConnected = state.connectionState === 'CONNECTED';
  state.connectedGame = game;
  state.connectedServer = server;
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

/** The native side's connection, or null without a bridge or on a failure. */
export async function liveStatsOrNull(): Promise<Json | null> {
  if (!hasBridge()) return null;
  try {
    return await getLiveStats();
  } catch (err) {
    console.error(err);
    return null;
  }
}

/** Asks the native side once; a failure leaves the page as it was. */
export async function restoreConnection(): Promise<void> {
  const stats = await liveStatsOrNull();
  if (stats) adoptConnection(stats);
}

/** booted: the page's start-up; the native side's news waits for it, so that the games and servers are known. */
export function wireRestore(booted: Promise<unknown>): void {
  // Sent when a page is created while a tunnel runs, and when the tray connects or disconnects.
  onNativeEvent('connection-changed', () => {
    void booted.catch(() => undefined).then(restoreConnection);
  });
}
