// Test support: the real markup in jsdom, a fake bridge, and a freshly loaded page script per test.

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { vi, type Mock } from 'vitest';
import { fillMarkup } from '../src/markup';

const markup = fillMarkup(readFileSync(resolve(__dirname, '../index.html'), 'utf8'), '1.0.0');
const body = /<body>([\s\S]*)<\/body>/.exec(markup)![1];

export function loadMarkup(): void {
  document.body.innerHTML = body;
}

export type Deferred<T> = { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void };
export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const SIGNED_OUT = {
  success: false,
  user: { id: '', is_authenticated: false },
  subscription: {},
  servers: null,
  games: null,
  config: { ui_texts: null },
  error: 'offline',
};

export function signedIn(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    success: true,
    user: { id: 'u-42', phone: '09120000000', is_authenticated: true },
    subscription: { status: 'active', traffic_remaining_mb: 900, days_left: 12 },
    servers: [
      { id: 'fra', name: 'Frankfurt', host: 'fra.example', server_ip: '10.0.0.1', port: 443, flag: '🇩🇪', ping_ms: 41, hop_ports: '30000:40000' },
      { id: 'ams', name: 'Amsterdam', host: 'ams.example', server_ip: '', port: 8443, flag: '', ping_ms: 0, hop_ports: '' },
    ],
    games: [
      { id: 7, name: 'Counter-Strike 2', category: 'FPS', process_names: ['cs2.exe'], icon_url: '🔫', cover_url: '', logo_url: '' },
      { id: 8, name: 'Dota 2', category: 'MOBA', process_names: ['dota2.exe'], icon_url: '', cover_url: 'https://img.example/dota.jpg', logo_url: 'https://img.example/dota.png' },
      { id: 9, name: 'PUBG: Battlegrounds', category: 'Battle Royale', process_names: ['TslGame.exe', 'pubg.exe'], icon_url: '', cover_url: '', logo_url: '' },
      { id: 10, name: 'Chess Online', category: 'Board', process_names: null, icon_url: '', cover_url: '', logo_url: '' },
    ],
    config: { announcement_enabled: false, announcement_text: '', client_version: '1.0.0', ui_texts: null },
    ...extra,
  };
}

export type FakeApp = Record<string, Mock>;

export interface FakeBridge {
  App: FakeApp;
  emit: (name: string, ...args: unknown[]) => void;
}

/** Installs window.zelnor with every bound method stubbed; overrides replace single methods. */
export function installBridge(overrides: Partial<Record<string, (...args: unknown[]) => unknown>> = {}): FakeBridge {
  const listeners = new Map<string, Array<(...args: unknown[]) => void>>();
  const defaults: Record<string, (...args: unknown[]) => unknown> = {
    Bootstrap: async () => SIGNED_OUT,
    SendOTP: async () => ({ success: true, message: 'sent' }),
    VerifyOTP: async () => ({ success: true, token: 'tok-1' }),
    SetUserToken: async () => true,
    OpenBrowser: async () => null,
    ConnectGame: async () => ({ success: true }),
    DisconnectGame: async () => ({ success: true }),
    GetLiveStats: async () => ({ is_connected: true, ping_ms: 0, ping_history: [], probes_sent: 0, probes_lost: 0, jitter_ms: 0 }),
    GetDiagnostics: async () => ({ targets: [], logs: [] }),
    OptimizeNetwork: async () => ({ success: true, message: '' }),
    FlushDNS: async () => ({ success: true, message: '' }),
    IsAutoStartEnabled: async () => false,
    KeptAccount: async () => null,
    SetAutoStart: async () => true,
    WindowMinimise: async () => null,
    WindowToggleMaximise: async () => null,
    WindowClose: async () => null,
    RegisterCustomProtocol: async () => true,
    CreateReport: async () => ({ path: '/home/u/Downloads/zelnor-report.txt', folder: '/home/u/Downloads', fallback: false }),
    OpenReportFolder: async () => null,
    StartUpdate: async () => ({ downloading: true, version: '1.2.0' }),
    CancelUpdate: async () => null,
  };
  const App: FakeApp = {};
  for (const [name, fn] of Object.entries({ ...defaults, ...overrides })) App[name] = vi.fn(fn as (...a: unknown[]) => unknown);
  window.zelnor = {
    App,
    events: {
      on: (name: string, cb: (...args: unknown[]) => void) => {
        listeners.set(name, [...(listeners.get(name) ?? []), cb]);
      },
    },
  };
  return { App, emit: (name, ...args) => listeners.get(name)?.forEach((cb) => cb(...args)) };
}

export function removeBridge(): void {
  delete window.zelnor;
}

/** Loads the page script afresh (module state included) and runs its start-up. */
export async function startPage() {
  vi.resetModules();
  const app = await import('../src/app');
  const mods = {
    state: (await import('../src/state')).state,
    auth: await import('../src/auth'),
    dashboard: await import('../src/dashboard'),
    connection: await import('../src/connection'),
    views: await import('../src/views'),
    texts: (await import('../src/texts')).T,
  };
  app.start();
  await flush();
  return mods;
}

/** A signed-in page that has connected (fake clocks): the connect button pressed, the second waited out. */
export async function connectedPage(overrides: Parameters<typeof installBridge>[0] = {}, answer = signedIn()) {
  const bridge = installBridge({ Bootstrap: async () => answer, ...overrides });
  const mods = await startPage();
  $('btn-apply-routes').click();
  await flush();
  await vi.advanceTimersByTimeAsync(1000);
  if (mods.state.connectionState !== 'CONNECTED') throw new Error(`not connected: ${mods.state.connectionState}`);
  return { ...bridge, ...mods };
}

/** Lets pending promise callbacks run (without moving fake clocks). */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

export function $(id: string): HTMLElement {
  const el = document.getElementById(id);
  if (!el) throw new Error(`no element #${id}`);
  return el;
}

export function text(id: string): string {
  return $(id).textContent ?? '';
}

export function click(id: string): void {
  $(id).click();
}

export function shown(id: string): boolean {
  return $(id).style.display !== 'none' && $(id).style.display !== '';
}

export function activeView(): string {
  const views = Array.from(document.querySelectorAll('.view-container.active-view'));
  if (views.length !== 1) throw new Error(`expected one visible view, found ${views.length}`);
  return views[0].id;
}

export function typeInto(id: string, value: string): void {
  const input = $(id) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

/** The in-page dialog on screen, or null: its texts, buttons and accessibility attributes. */
export function openDialog() {
  const overlays = document.querySelectorAll('.dialog-overlay');
  if (overlays.length > 1) throw new Error(`expected at most one dialog, found ${overlays.length}`);
  const panel = overlays[0]?.querySelector<HTMLElement>('.dialog-panel');
  if (!panel) return null;
  const byRef = (attr: string) => document.getElementById(panel.getAttribute(attr) ?? '')?.textContent ?? null;
  return {
    panel,
    role: panel.getAttribute('role'),
    modal: panel.getAttribute('aria-modal'),
    title: byRef('aria-labelledby'),
    message: byRef('aria-describedby'),
    detail: panel.querySelector('.dialog-detail')?.textContent ?? null,
    /** The folded technical text, and whether its block is isolated left to right. */
    details: panel.querySelector('.dialog-details-text')?.textContent ?? null,
    detailsLtr: panel.querySelector('.dialog-details-text')?.getAttribute('dir') === 'ltr',
    summary: panel.querySelector('.dialog-details summary')?.textContent ?? null,
    buttons: Array.from(panel.querySelectorAll('button'), (b) => b.textContent),
  };
}

/** The dialogs still to come once the one on screen is answered: none, after pressing Escape on each. */
export async function dialogsAfter(): Promise<number> {
  let seen = 0;
  for (let i = 0; i < 5 && openDialog(); i++) {
    seen += 1;
    press('Escape');
    await flush();
    await vi.advanceTimersByTimeAsync(2000);
  }
  return seen;
}

/** Presses a key where the focus is, as a user at the keyboard would. */
export function press(key: string, shiftKey = false): void {
  const target = document.activeElement ?? document.body;
  target.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
}
