// The live card's proof of routing: the game's own traffic through the tunnel, the tunnel's health
// check, and a tunnel that ends on its own. Everything shown comes from GetLiveStats or a native
// event and goes into the page as text only.

import { onNativeEvent } from './bridge';
import { byId, h, setClass } from './dom';
import { isObject, num, str, type Json } from './records';
import { state } from './state';

export const LIVE_TEXTS = {
  trafficLabel: 'ترافیک بازی از تانل:',
  connections: 'اتصال',
  total: 'مجموع',
  trafficUnknown: 'آمار ترافیک بازی از هسته تانل در دسترس نیست.',
  gameNotRunning: 'بازی هنوز اجرا نشده است؛ با اجرای بازی، ترافیک آن از تانل اینجا نمایش داده می‌شود.',
  gameBypassing: 'بازی در حال اجراست اما ترافیک آن از تانل عبور نمی‌کند.',
  healthOk: 'سلامت تانل: برقرار',
  healthWarning: 'هشدار: تانل در دو بررسی پیاپی پاسخ نداد؛ اتصال سرور را بررسی کنید یا سرور دیگری انتخاب کنید.',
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

/** The health line: said once the core has given a verdict; a warning after two failures in a row. */
export function renderHealth(stats: Json): void {
  const line = byId('live-health');
  if (!line) return;
  const [className, text] =
    stats.tunnel_checked !== true
      ? ['live-health', '']
      : stats.tunnel_ok === true
        ? ['live-health ok', `${LIVE_TEXTS.healthOk} (${count(stats, 'tunnel_delay_ms')} ms)`]
        : count(stats, 'tunnel_failures') >= 2
          ? ['live-health warning', LIVE_TEXTS.healthWarning]
          : ['live-health', ''];
  setClass(line, className);
  if (line.textContent !== text) line.textContent = text;
}

export function renderLiveExtras(stats: Json): void {
  renderTraffic(stats);
  renderHealth(stats);
}

/** The native side's word that the tunnel core ended on its own, with its last output. */
export function wireLive(onDropped: (cause: string) => void): void {
  onNativeEvent('tunnel-ended', (cause) => {
    const text = typeof cause === 'string' ? cause : isObject(cause) ? '' : String(cause ?? '');
    if (state.connectionState === 'CONNECTED') onDropped(text);
    // Ended in the second before the page turns CONNECTED: that connect is undone when it settles.
    else if (state.connectionState === 'CONNECTING') {
      state.abandonConnect = true;
      onDropped(text);
    }
  });
}
