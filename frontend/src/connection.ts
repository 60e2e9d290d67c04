// The connection state machine, its painting, the uptime counter and the measured live figures.

import { connectGame, disconnectGame, getLiveStats, hasBridge } from './bridge';
import { defaultTunnelServer } from './config';
import { openSubscriptionModal, renderConnectedNote, renderGamesGrid, renderRouteVisual, subscriptionStatus } from './dashboard';
import { endedFailure, failureOf, showConnectFailure, showTunnelEnded, type Failure } from './failure';
import { byId, h, setClass, setDisplay, setText } from './dom';
import { isObject, num, pad2, str, type GameItem, type Json, type ServerNode } from './records';
import { renderLiveExtras, renderPingNote, wireLive } from './live';
import { state, type ConnectionState } from './state';
import { T } from './texts';

const FALLBACK_GAME: GameItem = { id: 1, name: 'Counter-Strike 2', process_names: ['cs2.exe'] };
export const DEFAULT_HOP_PORTS = '20000:50000';
/** The native side measures every 2 s: asking more often only repeats the same figures. */
const FIGURES_EVERY = 2;

function fallbackServer(): ServerNode {
  return { id: 'de-node-1', host: defaultTunnelServer, port: 443, hop_ports: DEFAULT_HOP_PORTS };
}

function setConnectionState(next: ConnectionState): void {
  state.connectionState = next;
  state.connectionEpoch += 1;
}

function stopUptimeTimer(): void {
  if (state.uptimeTimer !== null) {
    window.clearInterval(state.uptimeTimer);
    state.uptimeTimer = null;
  }
}

export function renderConnectionState(): void {
  const s = state.connectionState;
  // A core the native side is starting again still belongs to this connection: the page stays connected (a
  // click disconnects) and says so.
  const retrying = s === 'CONNECTED' && state.reconnectAttempt > 0;
  const masterSwitch = byId<HTMLInputElement>('master-switch');
  if (masterSwitch) masterSwitch.checked = s === 'CONNECTED' || s === 'CONNECTING';
  const button = byId('btn-apply-routes');
  setClass(
    button,
    retrying || s === 'CONNECTING' ? 'btn-apply-routes connecting' : s === 'CONNECTED' ? 'btn-apply-routes connected' : 'btn-apply-routes',
  );
  setText(
    'apply-btn-text',
    retrying ? reconnectingText() : s === 'CONNECTED' ? T.disconnectLabel : s === 'CONNECTING' ? T.connectingLabel : 'APPLY ROUTES',
  );
  setDisplay('apply-btn-timer', s === 'CONNECTED' ? 'inline-block' : 'none');
  renderConnectedNote();
  renderRouteVisual();
  renderGamesGrid();
}

function reconnectingText(): string {
  return `${T.reconnecting} (${T.reconnectAttempt}${state.reconnectAttempt})`;
}

/** Empties the live figures, the chart and the timer: they belong to a tunnel that no longer runs. */
export function clearLiveFigures(): void {
  state.pingHistory = [];
  state.measuredPing = null;
  state.reconnectAttempt = 0;
  renderBestServer('', '');
  renderPingNote(null);
  setText('live-ping-val', '--');
  setText('live-jitter-val', '--');
  setText('live-loss-val', '--');
  setText('live-ping-badge', '--');
  setText('apply-btn-timer', '(00:00)');
  for (const id of ['live-traffic', 'live-health']) {
    const line = byId(id);
    if (line) {
      setClass(line, id);
      if (line.firstChild) line.replaceChildren();
    }
  }
  lastDrawn = '';
  drawSparkline();
}

function endedLocally(): void {
  setConnectionState('DISCONNECTED');
  stopUptimeTimer();
  state.connectedGame = null;
  state.connectedServer = null;
  clearLiveFigures();
  renderConnectionState();
}

async function requestDisconnect(): Promise<void> {
  if (!hasBridge()) return;
  try {
    await disconnectGame();
  } catch (err) {
    console.error(err);
  }
}

/** A connect that settled after a sign-out: nobody wants that tunnel any more. */
function undoAbandonedConnect(): Promise<void> {
  state.abandonConnect = false;
  endedLocally();
  return requestDisconnect();
}

export async function toggleConnection(): Promise<void> {
  if (state.connectionState === 'CONNECTING') return;

  if (state.connectionState === 'CONNECTED') {
    endedLocally();
    await requestDisconnect();
    return;
  }

  const game = state.selectedGame ?? state.gameList[0] ?? FALLBACK_GAME;
  const server = state.selectedServer ?? state.serverList[0] ?? fallbackServer();
  await connectTo(game, server);
}

/** Connects the given game through the given server (the native side ends a core that still runs first). */
export async function connectTo(game: GameItem, server: ServerNode): Promise<void> {
  if (state.connectionState === 'CONNECTING') return;
  const status = subscriptionStatus(state.currentSubscription);
  if (status !== 'active' && status !== 'trial') {
    openSubscriptionModal(status);
    renderConnectionState();
    return;
  }

  cancelPendingEnd();
  stopUptimeTimer();
  state.connectedGame = game;
  state.connectedServer = server;
  clearLiveFigures();
  setConnectionState('CONNECTING');
  const epoch = state.connectionEpoch;
  state.abandonConnect = false;
  renderConnectionState();

  try {
    if (hasBridge()) {
      await connectGame(
        game.id,
        str(game.name),
        game.process_names,
        serverAddress(server),
        server.port,
        str(server.hop_ports) || DEFAULT_HOP_PORTS,
      );
    }
  } catch (err) {
    console.error(T.connectFailedLog, err);
    // A connect the user walked away from (signed out) ends without a word: the native side
    // ends a start under way when the account goes.
    const abandoned = state.abandonConnect;
    state.abandonConnect = false;
    // A tunnel-ended that came first has shown this failure already: one dialog per failure.
    const toldAlready = state.connectionEpoch !== epoch;
    endedLocally();
    if (!toldAlready && !abandoned) void showConnectFailure(failureOf(err));
    return;
  }

  if (state.abandonConnect) {
    await undoAbandonedConnect();
    return;
  }
  window.setTimeout(() => {
    if (state.abandonConnect) {
      void undoAbandonedConnect();
      return;
    }
    if (state.connectionState !== 'CONNECTING') return; // ended meanwhile (the core stopped on its own)
    setConnectionState('CONNECTED');
    state.connectedSince = Date.now();
    renderConnectionState();
    startLiveFigures();
  }, 1000);
}

export function serverAddress(server: ServerNode): string {
  return str(server.server_ip) || str(server.host);
}

/** Called by sign-out: a pending connect is undone when it settles; a live tunnel is closed now. */
export function dropConnectionForSignOut(): void {
  if (state.connectionState === 'CONNECTED') void toggleConnection();
  else if (state.connectionState === 'CONNECTING') state.abandonConnect = true;
  else clearLiveFigures();
}

export function onMasterSwitchChange(): void {
  const on = byId<HTMLInputElement>('master-switch')?.checked ?? false;
  if ((on && state.connectionState === 'DISCONNECTED') || (!on && state.connectionState === 'CONNECTED')) {
    void toggleConnection();
  }
}

// --- live figures ----------------------------------------------------------------------------------------------

let liveStatsPending = false;
let ticks = 0;

/** The timer each second and the figures every other; nothing at all while the window is hidden, because the
 *  native side reports a tunnel that ends (`tunnel-ended`) and the page catches up when it is shown again. */
export function startLiveFigures(): void {
  stopUptimeTimer();
  if (pageHidden()) return;
  ticks = 0;
  state.uptimeTimer = window.setInterval(liveTick, 1000);
}

function pageHidden(): boolean {
  return document.visibilityState === 'hidden';
}

function liveTick(): void {
  if (state.connectionState !== 'CONNECTED') return;
  if (pageHidden()) {
    stopUptimeTimer();
    return;
  }
  const askNow = ticks % FIGURES_EVERY === 0;
  ticks += 1;
  // One request at a time: a slow answer must not pile up calls behind it.
  if (!askNow || !hasBridge() || liveStatsPending) {
    paintTimer();
    return;
  }
  liveStatsPending = true;
  const epoch = state.connectionEpoch;
  getLiveStats()
    .then((stats) => {
      if (state.connectionState !== 'CONNECTED' || state.connectionEpoch !== epoch) return;
      if (tunnelGone(stats)) endedByPoll();
      else if (!pageHidden()) {
        const since = num(stats.session_started_at_ms);
        if (since > 0) state.connectedSince = since;
        // The timer and the figures change in one go: one repaint, not two.
        paintTimer();
        applyLiveStats(stats);
      }
    })
    .catch((err) => console.error(err))
    .finally(() => {
      liveStatsPending = false;
    });
}

function paintTimer(): void {
  const elapsed = Math.max(0, Math.floor((Date.now() - state.connectedSince) / 1000));
  setText('apply-btn-timer', `(${pad2(Math.floor(elapsed / 60))}:${pad2(elapsed % 60)})`);
}

/** Hidden: the timer stops. Back on screen: the figures at once, then the timer again. */
function onVisibilityChange(): void {
  if (state.connectionState !== 'CONNECTED') return;
  if (pageHidden()) {
    stopUptimeTimer();
    return;
  }
  startLiveFigures();
  liveTick();
}

/** True when the native side no longer runs this connection's tunnel (older sides say only is_connected). */
function tunnelGone(stats: Json): boolean {
  const tunnel = str(stats.tunnel_state);
  if (tunnel !== '') return tunnel === 'ended' || tunnel === 'idle';
  return stats.is_connected !== true;
}

export function applyLiveStats(stats: Json): void {
  if (tunnelGone(stats)) {
    endedByPoll();
    return;
  }
  const attempt = str(stats.tunnel_state) === 'reconnecting' ? Math.max(1, Math.floor(num(stats.reconnect_attempt))) : 0;
  if (attempt !== state.reconnectAttempt) {
    state.reconnectAttempt = attempt;
    renderConnectionState();
  }
  renderBestServer(str(stats.best_server), str(stats.best_server_name));
  const history = Array.isArray(stats.ping_history)
    ? stats.ping_history.filter((v): v is number => typeof v === 'number' && Number.isFinite(v))
    : [];
  // Before the node has answered once there is nothing measured to show; older native sides do not say,
  // and then a measured series means it has.
  const answered = typeof stats.node_answered === 'boolean' ? stats.node_answered : history.length > 0;
  const lastPing = num(stats.ping_ms) > 0 ? num(stats.ping_ms) : history[history.length - 1];
  const ping = answered && lastPing !== undefined && lastPing > 0 ? lastPing : null;
  state.measuredPing = ping;
  setText('live-ping-val', ping === null ? '--' : String(ping));
  setText('live-jitter-val', ping !== null && history.length >= 2 ? `${Math.round(num(stats.jitter_ms))}ms` : '--');
  const sent = num(stats.probes_sent);
  const lost = num(stats.probes_lost);
  setText('live-loss-val', answered && sent > 0 ? `${((lost / sent) * 100).toFixed(1)}%` : '--');
  state.pingHistory = answered ? history : [];
  renderRouteVisual();
  drawSparkline();
  renderLiveExtras(stats);
  renderPingNote(attempt > 0 ? reconnectingText() : ping !== null ? null : stats);
}

// --- a better server ---------------------------------------------------------------------------------------------

let bestServer: ServerNode | null = null;

/** The server of the account whose address the native side names, or a record made from what it says. */
function serverAt(address: string, name: string): ServerNode {
  const listed = state.serverList.find((s) => str(s.server_ip) === address || str(s.host) === address);
  if (listed) return listed;
  const current = state.connectedServer;
  return { id: address, name: name || address, host: address, port: current?.port ?? 443, hop_ports: current?.hop_ports ?? '' };
}

/** Offers, as one click, the server with the best measured ping while this one keeps failing. */
function renderBestServer(address: string, name: string): void {
  const button = byId<HTMLButtonElement>('live-best-server');
  if (!button) return;
  const current = state.connectedServer;
  const offer = address !== '' && !(current && serverAddress(current) === address);
  bestServer = offer ? serverAt(address, name) : null;
  if (bestServer) {
    const label = str(bestServer.name) || address;
    if (button.textContent !== T.bestServerPre + label) {
      button.replaceChildren(document.createTextNode(T.bestServerPre), h('bdi', { text: label }));
    }
  }
  setDisplay(button, offer ? 'block' : 'none');
  // The offer is the health warning's advice made one click: the card says it once.
  button.parentElement?.classList.toggle('offering', offer);
}

async function switchToBestServer(): Promise<void> {
  const server = bestServer;
  const game = state.connectedGame;
  if (!server || !game || state.connectionState !== 'CONNECTED') return;
  const select = byId<HTMLSelectElement>('server-select');
  if (state.serverList.includes(server)) {
    state.selectedServer = server;
    if (select) select.value = String(server.id ?? '');
  }
  setConnectionState('DISCONNECTED');
  await connectTo(game, server);
}

// --- a tunnel that ends on its own -------------------------------------------------------------------------------

interface EndedConnection {
  game: GameItem | null;
  server: ServerNode | null;
}

/** A tunnel the poll found gone: painted at once; the dialog waits a moment for the native side's word. */
let pendingEnd: { ended: EndedConnection; timer: number } | null = null;
const WAIT_FOR_ENDED_EVENT_MS = 1500;

function cancelPendingEnd(): void {
  if (pendingEnd) window.clearTimeout(pendingEnd.timer);
  pendingEnd = null;
}

function endLocallyKeeping(): EndedConnection {
  const ended = { game: state.connectedGame, server: state.connectedServer };
  endedLocally();
  return ended;
}

function endedByPoll(): void {
  if (state.connectionState === 'DISCONNECTED') return;
  const ended = endLocallyKeeping();
  cancelPendingEnd();
  pendingEnd = {
    ended,
    timer: window.setTimeout(() => {
      pendingEnd = null;
      void showEnded(endedFailure('', null), ended);
    }, WAIT_FOR_ENDED_EVENT_MS),
  };
}

function findGame(value: string): GameItem | null {
  if (value === '') return null;
  return state.gameList.find((g) => String(g.id ?? '') === value || str(g.name) === value) ?? null;
}

function showEnded(f: Failure, ended: EndedConnection): Promise<void> {
  const { game, server } = ended;
  const again = game && server ? () => void connectTo(game, server) : null;
  return showTunnelEnded(f, again);
}

/** The native side's `tunnel-ended`: `[message, info]`, or `[message]` from an older one. */
export function onTunnelEnded(message: unknown, info: unknown): void {
  const f = endedFailure(message, info);
  if (pendingEnd) {
    const { ended } = pendingEnd;
    cancelPendingEnd();
    void showEnded(f, ended);
    return;
  }
  if (state.connectionState === 'DISCONNECTED') return; // the user disconnected meanwhile
  // Ended in the second before the page turns CONNECTED: that connect is undone when it settles.
  if (state.connectionState === 'CONNECTING') state.abandonConnect = true;
  const ended = endLocallyKeeping();
  // After the page was built again the native side names the game and the server.
  const i = isObject(info) ? info : {};
  if (!ended.game) ended.game = findGame(typeof i.game_id === 'number' ? String(i.game_id) : '') ?? findGame(str(i.game));
  if (!ended.server && str(i.server) !== '') ended.server = serverAt(str(i.server), '');
  void showEnded(f, ended);
}

let lastDrawn = '';

/** Draws the ping series; the same series is not drawn twice. */
export function drawSparkline(): void {
  const key = state.pingHistory.join(',');
  if (key === lastDrawn && key !== '') return;
  const canvas = byId<HTMLCanvasElement>('sparkline-canvas');
  const ctx = canvas?.getContext('2d');
  if (!canvas || !ctx) return;
  lastDrawn = key;
  const w = canvas.width;
  const hgt = canvas.height;
  ctx.clearRect(0, 0, w, hgt);
  const values = state.pingHistory;
  if (values.length < 2) return;
  const low = Math.min(...values) - 5;
  const high = Math.max(...values) + 5;
  const n = values.length;
  ctx.beginPath();
  ctx.strokeStyle = '#10b981';
  ctx.lineWidth = 2;
  values.forEach((v, i) => {
    const x = (i / (n - 1)) * w;
    const y = hgt - ((v - low) / (high - low)) * hgt;
    if (i === 0) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  });
  ctx.stroke();
}

// --- native events about the tunnel ------------------------------------------------------------------------------

export function wireConnection(): void {
  byId('btn-apply-routes')?.addEventListener('click', () => void toggleConnection());
  byId('master-switch')?.addEventListener('change', onMasterSwitchChange);
  document.addEventListener('visibilitychange', onVisibilityChange);
  byId('live-best-server')?.addEventListener('click', () => void switchToBestServer());
  wireLive(onTunnelEnded);
}
