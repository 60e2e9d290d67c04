// Diagnostics tab: latency of the official game servers and the tunnel core's recent output.

import { getDiagnostics, hasBridge } from '../bridge';
import { byId, h, renderedText } from '../dom';
import { objects, str, strings, type Json } from '../records';
import { T } from '../texts';

export const DEMO_DIAGNOSTICS: Json = {
  targets: [
    { name: 'Valve / CS2 (EU West)', ping_ms: 36, status: T.statusExcellent },
    { name: 'Riot Games / Valorant (EU)', ping_ms: 38, status: T.statusExcellent },
    { name: 'Blizzard / Battle.net', ping_ms: 42, status: T.statusStable },
    { name: 'EA / Apex Legends (Europe)', ping_ms: 39, status: T.statusExcellent },
  ],
  logs: ['[System] VU-VovuVizu Core Initialized.', '[TUN] Adapter ZelnorGamingTun bound to 172.19.0.1'],
};

function targetCard(target: Json): HTMLElement {
  const status = str(target.status);
  // A failed probe has no latency to show.
  const latency = status === T.statusFailed ? '—' : `${String(target.ping_ms ?? '')} ms`;
  return h('div', { className: 'diag-card' }, [
    h('div', {}, [
      h('div', { className: 'diag-name', text: str(target.name) }),
      h('div', { className: 'diag-status', text: T.statusPrefix + (status || T.statusDefault) }),
    ]),
    h('span', { className: 'diag-ping', text: latency }),
  ]);
}

export async function refreshDiagnostics(): Promise<void> {
  const grid = byId('diag-targets-grid');
  if (!grid) return;
  grid.replaceChildren(h('div', { className: 'diag-waiting', text: T.diagWaiting }));
  let answer: Json;
  try {
    answer = hasBridge() ? await getDiagnostics() : DEMO_DIAGNOSTICS;
  } catch (err) {
    console.error(T.diagFailedLog, err);
    return;
  }
  grid.replaceChildren(...objects(answer.targets).map(targetCard));
  const terminal = byId('terminal-logs');
  const logs = strings(answer.logs);
  if (terminal && logs.length > 0) terminal.textContent = logs.join('\n');
}

export async function copyLogs(): Promise<void> {
  const terminal = byId('terminal-logs');
  if (!terminal) return;
  try {
    if (!navigator.clipboard) throw new Error('clipboard unavailable');
    await navigator.clipboard.writeText(renderedText(terminal));
  } catch (err) {
    console.error(err);
    window.alert(T.copyFailed);
    return;
  }
  window.alert(T.logsCopied);
}

export function wireDiagnosticsTab(): void {
  byId('btn-refresh-diag')?.addEventListener('click', () => void refreshDiagnostics());
  byId('btn-copy-logs')?.addEventListener('click', () => void copyLogs());
}
