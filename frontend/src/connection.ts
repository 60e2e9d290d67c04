// The connection state machine, its painting, the uptime counter and the measured live figures.

import { connectGame, disconnectGame, getLiveStats, hasBridge } from './bridge';
import { defaultTunnelServer } from './config';
import { openSubscriptionModal, renderGamesGrid, renderRouteVisual, subscriptionStatus } from './dashboard';
import { afterPaint, byId, setDisplay, setText } from './dom';
import { droppedMessage, renderLiveExtras, wireLive } from './live';
import { errorMessage, num, pad2, str, type GameItem, type Json, type ServerNode } from './records';
import { state, type ConnectionState } from './state';
import { T } from './texts';

const FALLBACK_GAME: GameItem = { id: 1, name: 'Counter-Strike 2', process_names: ['cs2.exe'] };
const DEFAULT_HOP_PORTS = '20000:50000';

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
  if (button) {
    button.className =
      s === 'CONNECTED' ? 'btn-apply-routes connected' : s === 'CONNECTING' ? 'btn-apply-routes connecting' : 'btn-apply-routes';
  }
  setText(
    'apply-btn-text',
    s === 'CONNECTED' ? T.disconnectLabel : s === 'CONNECTING' ? T.connectingLabel : 'APPLY ROUTES',
  );
  setDisplay('apply-btn-timer', s === 'CONNECTED' ? 'inline-block' : 'none');
  renderRouteVisual();
  renderGamesGrid();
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
  setConnectionState('DISCONNECTED');
  renderConnectionState();
  return requestDisconnect();
}

export async function toggleConnection(): Promise<void> {
  if (state.connectionState === 'CONNECTING') return;

  if (state.connectionState === 'CONNECTED') {
    setConnectionState('DISCONNECTED');
    renderConnectionState();
    stopUptimeTimer();
    await requestDisconnect();
    return;
  }

  const status = subscriptionStatus(state.currentSubscription);
  if (status !== 'active' && status !== 'trial') {
    openSubscriptionModal(status);
    renderConnectionState();
    return;
  }

  setConnectionState('CONNECTING');
  state.abandonConnect = false;
  renderConnectionState();

  const game = state.selectedGame ?? state.gameList[0] ?? FALLBACK_GAME;
  const server = state.selectedServer ?? state.serverList[0] ?? fallbackServer();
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
    setConnectionState('DISCONNECTED');
    renderConnectionState();
    window.alert(T.connectFailedAlert + errorMessage(err));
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
}

export function onMasterSwitchChange(): void {
  const on = byId<HTMLInputElement>('master-switch')?.checked ?? false;
  if ((on && state.connectionState === 'DISCONNECTED') || (!on && state.connectionState === 'CONNECTED')) {
    void toggleConnection();
  }
}

// --- live figures ----------------------------------------------------------------------------------------------

let liveStatsPending = false;

export function startLiveFigures(): void {
  stopUptimeTimer();
  state.uptimeTimer = window.setInterval(liveTick, 1000);
}

function liveTick(): void {
  if (state.connectionState !== 'CONNECTED') return;
  const elapsed = Math.max(0, Math.floor((Date.now() - state.connectedSince) / 1000));
  setText('apply-btn-timer', `(${pad2(Math.floor(elapsed / 60))}:${pad2(elapsed % 60)})`);

  // One request at a time: a slow answer must not pile up calls behind it.
  if (!hasBridge() || liveStatsPending) return;
  liveStatsPending = true;
  const epoch = state.connectionEpoch;
  getLiveStats()
    .then((stats) => {
      if (state.connectionState === 'CONNECTED' && state.connectionEpoch === epoch) applyLiveStats(stats);
    })
    .catch((err) => console.error(err))
    .finally(() => {
      liveStatsPending = false;
    });
}

export function applyLiveStats(stats: Json): void {
  if (stats.is_connected !== true) {
    tunnelDropped();
    return;
  }
  const history = Array.isArray(stats.ping_history)
    ? stats.ping_history.filter((v): v is number => typeof v === 'number' && Number.isFinite(v))
    : [];
  const lastPing = num(stats.ping_ms) > 0 ? num(stats.ping_ms) : history[history.length - 1];
  // Before the node's first answer there is neither a ping nor a loss to show.
  const answered = stats.node_answered !== false;
  const ping = answered && history.length > 0 ? lastPing : null;
  setText('live-ping-val', ping === null ? '--' : String(ping));
  if (ping !== null) setText('live-ping-badge', `${ping} ms`);
  setText('live-jitter-val', history.length >= 2 ? `${Math.round(num(stats.jitter_ms))}ms` : '--');
  const sent = num(stats.probes_sent);
  const lost = num(stats.probes_lost);
  setText('live-loss-val', answered && sent > 0 ? `${((lost / sent) * 100).toFixed(1)}%` : '--');
  state.pingHistory = history;
  drawSparkline();
  renderLiveExtras(stats);
}

function tunnelDropped(cause = ''): void {
  setConnectionState('DISCONNECTED');
  stopUptimeTimer();
  renderConnectionState();
  afterPaint(() => window.alert(droppedMessage(T.tunnelDropped, cause)));
}

export function drawSparkline(): void {
  const canvas = byId<HTMLCanvasElement>('sparkline-canvas');
  const ctx = canvas?.getContext('2d');
  if (!canvas || !ctx) return;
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

export function wireConnection(): void {
  byId('btn-apply-routes')?.addEventListener('click', () => void toggleConnection());
  byId('master-switch')?.addEventListener('change', onMasterSwitchChange);
  wireLive(tunnelDropped);
}
