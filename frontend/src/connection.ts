// The connection state machine, its painting, the uptime counter and the measured live figures.

import { connectGame, disconnectGame, getLiveStats, hasBridge, onNativeEvent, restartAsAdministrator } from './bridge';
import { defaultTunnelServer } from './config';
import { openSubscriptionModal, renderConnectedNote, renderGamesGrid, renderRouteVisual, subscriptionStatus } from './dashboard';
import { alertDialog, confirmDialog } from './dialog';
import { byId, setClass, setDisplay, setText } from './dom';
import { errorMessage, isObject, num, pad2, str, type GameItem, type Json, type ServerNode } from './records';
import { renderLiveExtras, wireLive } from './live';
import { state, type ConnectionState } from './state';
import { T } from './texts';

const FALLBACK_GAME: GameItem = { id: 1, name: 'Counter-Strike 2', process_names: ['cs2.exe'] };
const DEFAULT_HOP_PORTS = '20000:50000';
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
  const masterSwitch = byId<HTMLInputElement>('master-switch');
  if (masterSwitch) masterSwitch.checked = s === 'CONNECTED' || s === 'CONNECTING';
  const button = byId('btn-apply-routes');
  setClass(button, s === 'CONNECTED' ? 'btn-apply-routes connected' : s === 'CONNECTING' ? 'btn-apply-routes connecting' : 'btn-apply-routes');
  setText(
    'apply-btn-text',
    s === 'CONNECTED' ? T.disconnectLabel : s === 'CONNECTING' ? T.connectingLabel : 'APPLY ROUTES',
  );
  setDisplay('apply-btn-timer', s === 'CONNECTED' ? 'inline-block' : 'none');
  renderConnectedNote();
  renderRouteVisual();
  renderGamesGrid();
}

/** Empties the live figures, the chart and the timer: they belong to a tunnel that no longer runs. */
export function clearLiveFigures(): void {
  state.pingHistory = [];
  state.measuredPing = null;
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

  const status = subscriptionStatus(state.currentSubscription);
  if (status !== 'active' && status !== 'trial') {
    openSubscriptionModal(status);
    renderConnectionState();
    return;
  }

  const game = state.selectedGame ?? state.gameList[0] ?? FALLBACK_GAME;
  const server = state.selectedServer ?? state.serverList[0] ?? fallbackServer();
  state.connectedGame = game;
  state.connectedServer = server;
  clearLiveFigures();
  setConnectionState('CONNECTING');
  state.abandonConnect = false;
  renderConnectionState();

  try {
    if (hasBridge()) {
      await connectGame(
        game.id,
        str(game.name),
        game.process_names,
        str(server.server_ip) || str(server.host),
        server.port,
        str(server.hop_ports) || DEFAULT_HOP_PORTS,
      );
    }
  } catch (err) {
    console.error(T.connectFailedLog, err);
    state.abandonConnect = false;
    endedLocally();
    void alertDialog(T.connectFailedTitle, T.connectFailedAlert.trim(), 'error', errorMessage(err));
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
      if (stats.is_connected !== true) tunnelDropped('');
      else if (!pageHidden()) {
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

export function applyLiveStats(stats: Json): void {
  if (stats.is_connected !== true) {
    tunnelDropped('');
    return;
  }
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
}

function tunnelDropped(cause: string): void {
  if (state.connectionState === 'DISCONNECTED') return;
  endedLocally();
  void alertDialog(T.tunnelDroppedTitle, T.tunnelDropped, 'warning', cause || undefined);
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

/** The tunnel adapter could not be created for lack of rights. */
export async function onTunnelNeedsRights(info: unknown): Promise<void> {
  const canElevate = isObject(info) && info.can_elevate === true;
  if (!canElevate) {
    await alertDialog(T.rightsTitle, T.rightsLinux, 'warning');
    return;
  }
  const restart = await confirmDialog({
    title: T.rightsTitle,
    message: T.rightsElevate,
    tone: 'warning',
    confirmText: T.rightsRestart,
  });
  if (!restart) return;
  let restarted = false;
  try {
    restarted = await restartAsAdministrator();
  } catch (err) {
    console.error(err);
  }
  if (!restarted) await alertDialog(T.rightsTitle, T.rightsRestartFailed, 'error');
}

export function wireConnection(): void {
  byId('btn-apply-routes')?.addEventListener('click', () => void toggleConnection());
  byId('master-switch')?.addEventListener('change', onMasterSwitchChange);
  document.addEventListener('visibilitychange', onVisibilityChange);
  // A tunnel that ends on its own (the live module reads the event's cause).
  wireLive(tunnelDropped);
  onNativeEvent('tunnel-needs-rights', (info) => void onTunnelNeedsRights(info));
}
