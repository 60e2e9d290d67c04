// Diagnostics tab: latency of the official game servers and the tunnel core's recent output.

import { createReport, getDiagnostics, hasBridge, openReportFolder } from '../bridge';
import { alertDialog, confirmDialog } from '../dialog';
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
  // A failed probe has no latency to show, and its row must not look healthy.
  const failed = status === T.statusFailed;
  const latency = failed ? '—' : `${String(target.ping_ms ?? '')} ms`;
  return h('div', { className: failed ? 'diag-card diag-failed' : 'diag-card' }, [
    h('div', { className: 'diag-text' }, [
      h('div', { className: 'diag-name', text: str(target.name), attrs: { dir: 'auto' } }),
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
  const logs = strings(answer.logs);
  if (logs.length > 0) showLogs(logs);
}

/**
 * One line per entry, each isolated in its own direction: a Persian entry reads right to left with its
 * punctuation where it belongs, a Latin one left to right, and neither reorders its neighbours.
 */
export function showLogs(logs: string[]): void {
  const terminal = byId('terminal-logs');
  if (!terminal) return;
  terminal.replaceChildren(
    ...logs
      .flatMap((entry) => entry.split('\n'))
      .filter((line) => line.trim() !== '') // blank lines would leave uneven gaps
      .map((line) => h('div', { className: 'log-line', text: line, attrs: { dir: 'auto' } })),
  );
}

/** The terminal's text as the user reads it: one entry per line. */
export function terminalText(terminal: HTMLElement): string {
  const lines = terminal.querySelectorAll('.log-line');
  if (lines.length === 0) return renderedText(terminal);
  return Array.from(lines, (line) => line.textContent ?? '').join('\n');
}

export async function copyLogs(): Promise<void> {
  const terminal = byId('terminal-logs');
  if (!terminal) return;
  try {
    if (!navigator.clipboard) throw new Error('clipboard unavailable');
    await navigator.clipboard.writeText(terminalText(terminal));
  } catch (err) {
    console.error(err);
    await alertDialog(T.logsCopiedTitle, T.copyFailed, 'error');
    return;
  }
  await alertDialog(T.logsCopiedTitle, T.logsCopied, 'success');
}

/** Writes the problem report and says where it went, offering to open that folder. */
export async function makeReport(): Promise<void> {
  if (!hasBridge()) {
    await alertDialog(T.reportTitle, T.reportNeedsApp, 'info');
    return;
  }
  let answer: Json;
  try {
    answer = await createReport();
  } catch (err) {
    await alertDialog(T.reportTitle, T.reportFailed, 'error', err instanceof Error ? err.message : String(err));
    return;
  }
  const open = await confirmDialog({
    title: T.reportTitle,
    message: answer.fallback === true ? T.reportFallback : T.reportSaved,
    detail: str(answer.path),
    tone: answer.fallback === true ? 'warning' : 'success',
    confirmText: T.reportOpenFolder,
    cancelText: T.dialogOk,
  });
  if (open) openReportFolder();
}

export function wireDiagnosticsTab(): void {
  byId('btn-refresh-diag')?.addEventListener('click', () => void refreshDiagnostics());
  byId('btn-copy-logs')?.addEventListener('click', () => void copyLogs());
  byId('btn-make-report')?.addEventListener('click', () => void makeReport());
}
