// The live card's proof of routing: the game's own traffic through the tunnel, the tunnel's health
// check, and a tunnel that ends on its own. Everything shown comes from GetLiveStats or a native
// event and goes into the page as text only.

import { onNativeEvent } from './bridge';
import { byId, h, setClass } from './dom';
import { num, str, type Json } from './records';
import { T } from './texts';

export const LIVE_TEXTS = {
  trafficLabel: 'ترافیک بازی از تانل:',
  connections: 'اتصال',
  total: 'مجموع',
  trafficUnknown: 'آمار ترافیک بازی از هسته تانل در دسترس نیست.',
  gameNotRunning: 'بازی هنوز اجرا نشده است؛ با اجرای بازی، ترافیک آن از تانل اینجا نمایش داده می‌شود.',
  gameBypassing: 'بازی در حال اجراست اما ترافیک آن از تانل عبور نمی‌کند.',
  healthOk: 'سلامت تانل: برقرار',
  healthWarning: 'هشدار: تانل در دو بررسی پیاپی پاسخ نداد؛ اتصال سرور را بررسی کنید یا سرور دیگری انتخاب کنید.',
  pingNoAnswer: T.pingNoAnswer,
  pingTunnelDelay: T.pingTunnelDelay,
  pingNotYet: T.pingNotYet,
} as const;

/** A byte count in the units a player reads: B, KB, MB, GB (1024-based), one decimal above bytes. */
export function formatBytes(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(value)} B` : `${value.toFixed(1)} ${units[unit]}`;
}

type TrafficState = 'unknown' | 'waiting' | 'bypass' | 'flowing';

function count(stats: Json, key: string): number {
  const v = num(stats[key]);
  return Number.isFinite(v) && v > 0 ? v : 0;
}

export function trafficState(stats: Json): TrafficState {
  if (stats.traffic_known !== true) return 'unknown';
  if (count(stats, 'game_connections') > 0) return 'flowing';
  if (count(stats, 'game_bypass_connections') > 0) return 'bypass';
  return 'waiting';
}

/** The traffic line: the game's rates, connections and processes, or why there is nothing to show. */
export function renderTraffic(stats: Json): void {
  const line = byId('live-traffic');
  if (!line) return;
  const s = trafficState(stats);
  setClass(line, `live-traffic ${s}`);
  if (s !== 'flowing') {
    if (line.title !== '') line.title = '';
    const text = s === 'unknown' ? LIVE_TEXTS.trafficUnknown : s === 'bypass' ? LIVE_TEXTS.gameBypassing : LIVE_TEXTS.gameNotRunning;
    // Rewritten only when it changes: every write is a repaint, once a second.
    if (line.textContent !== text || line.childElementCount > 0) line.textContent = text;
    return;
  }
  const processes = Array.isArray(stats.game_processes) ? stats.game_processes.map(str).filter((p) => p !== '') : [];
  const figures = `↑ ${formatBytes(count(stats, 'game_upload_rate'))}/s  ↓ ${formatBytes(count(stats, 'game_download_rate'))}/s`;
  // The run's total is there on hover: the card has room for one line.
  const total = `${LIVE_TEXTS.total} ${formatBytes(count(stats, 'game_upload_bytes') + count(stats, 'game_download_bytes'))}`;
  if (line.title !== total) line.title = total;
  const parts = [
    h('span', { className: 'live-traffic-label', text: LIVE_TEXTS.trafficLabel }),
    document.createTextNode(' '),
    h('span', { className: 'live-traffic-figures', text: figures, attrs: { dir: 'ltr' } }),
    document.createTextNode(` · ${count(stats, 'game_connections')} ${LIVE_TEXTS.connections} `),
    h('span', { className: 'live-traffic-processes', text: processes.join(', '), attrs: { dir: 'ltr' } }),
  ];
  if (line.textContent !== parts.map((p) => p.textContent).join('')) line.replaceChildren(...parts);
}

/** A figure and its Latin unit ("48 ms"), kept in that order inside Persian text. */
function figure(text: string): HTMLElement {
  return h('bdi', { text, attrs: { dir: 'ltr' } });
}

/** The health line: said once the core has given a verdict; a warning after two failures in a row. */
export function renderHealth(stats: Json): void {
  const line = byId('live-health');
  if (!line) return;
  if (stats.tunnel_checked === true && stats.tunnel_ok === true) {
    const delay = `${count(stats, 'tunnel_delay_ms')} ms`;
    setClass(line, 'live-health ok');
    if (line.textContent !== `${LIVE_TEXTS.healthOk} (${delay})`) {
      line.replaceChildren(document.createTextNode(`${LIVE_TEXTS.healthOk} (`), figure(delay), document.createTextNode(')'));
    }
    return;
  }
  const warning = stats.tunnel_checked === true && count(stats, 'tunnel_failures') >= 2;
  setClass(line, warning ? 'live-health warning' : 'live-health');
  const text = warning ? LIVE_TEXTS.healthWarning : '';
  if (line.textContent !== text) line.textContent = text;
}

/**
 * Why the card has no direct figure: the node does not answer the direct test (with the tunnel's own delay
 * from its health check, labelled as such), or nothing has been measured yet. A text in place of the stats
 * says what is going on instead (a reconnect); null empties the line.
 */
export function renderPingNote(about: Json | string | null): void {
  const line = byId('live-ping-note');
  if (!line) return;
  let parts: Node[] = [];
  if (typeof about === 'string') {
    parts = [document.createTextNode(about)];
  } else if (about !== null) {
    if (count(about, 'probes_sent') === 0) {
      parts = [document.createTextNode(LIVE_TEXTS.pingNotYet)];
    } else {
      parts = [document.createTextNode(LIVE_TEXTS.pingNoAnswer)];
      if (about.tunnel_checked === true && about.tunnel_ok === true && count(about, 'tunnel_delay_ms') > 0) {
        parts.push(document.createTextNode(' ' + LIVE_TEXTS.pingTunnelDelay), figure(`${count(about, 'tunnel_delay_ms')} ms`));
      }
    }
  }
  const text = parts.map((p) => p.textContent).join('');
  setClass(line, typeof about === 'string' ? 'live-ping-note reconnecting' : 'live-ping-note');
  if (line.textContent !== text) line.replaceChildren(...parts);
  line.style.display = text === '' ? 'none' : 'block';
}

export function renderLiveExtras(stats: Json): void {
  renderTraffic(stats);
  renderHealth(stats);
}

/** The native side's word that the tunnel core ended on its own: a Persian explanation and what is known. */
export function wireLive(onEnded: (message: unknown, info: unknown) => void): void {
  onNativeEvent('tunnel-ended', (message, info) => onEnded(message, info));
}
