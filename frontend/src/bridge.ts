// Everything the page asks of the native side goes through here. The shell injects window.zelnor before the
// page script runs; when it is absent (the page opened in an ordinary browser) the fallbacks below apply.

import { serviceOrigin } from './config';
import { isObject, type BootstrapResponse, type Json } from './records';

type NativeMethod = (...args: unknown[]) => unknown;

export interface ZelnorBridge {
  App?: Record<string, NativeMethod | undefined>;
  ready?: () => void;
  events?: { on?: (name: string, callback: (...args: unknown[]) => void) => unknown };
}

declare global {
  interface Window {
    zelnor?: ZelnorBridge;
  }
}

/** True when the bound methods of the native application object are present. */
export function hasBridge(): boolean {
  const app = window.zelnor?.App;
  return typeof app === 'object' && app !== null;
}

function call(method: string, ...args: unknown[]): Promise<unknown> {
  const fn = window.zelnor?.App?.[method];
  if (typeof fn !== 'function') return Promise.reject(new Error(`native method ${method} is not available`));
  try {
    return Promise.resolve(fn(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Calls a method whose answer the page does not use; failures are dropped. */
function fireAndForget(method: string, ...args: unknown[]): void {
  if (!hasBridge()) return;
  call(method, ...args).catch(() => undefined);
}

function record(value: unknown): Json {
  if (!isObject(value)) throw new Error('the answer is not a JSON object');
  return value;
}

async function requestJson(path: string, init?: RequestInit): Promise<Json> {
  const response = await fetch(serviceOrigin + path, init);
  // The body is read whatever the status: the service reports failures inside it.
  return record(await response.json());
}

function postJson(path: string, body: Json): Promise<Json> {
  return requestJson(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

/** Subscribes to a native event; returns false when the shell offers no events. */
export function onNativeEvent(name: string, callback: (...args: unknown[]) => void): boolean {
  const on = window.zelnor?.events?.on;
  if (typeof on !== 'function') return false;
  on.call(window.zelnor!.events, name, callback);
  return true;
}

// --- sign-in and account -------------------------------------------------------------------------------------

export async function bootstrap(token: string): Promise<BootstrapResponse> {
  if (hasBridge()) return record(await call('Bootstrap', token));
  return requestJson('/api/client/bootstrap?token=' + encodeURIComponent(token));
}

/** The account the native side kept for this token (the window came back from the tray), or null. */
export async function keptAccount(token: string): Promise<BootstrapResponse | null> {
  if (!hasBridge() || !token) return null;
  try {
    const value = await call('KeptAccount', token);
    return isObject(value) ? value : null;
  } catch {
    return null; // a shell without it: the page asks the service as at a first start
  }
}

export async function sendOtp(phone: string): Promise<Json> {
  if (hasBridge()) return record(await call('SendOTP', phone));
  return postJson('/api/auth/otp/send', { phone });
}

export async function verifyOtp(phone: string, code: string): Promise<Json> {
  if (hasBridge()) return record(await call('VerifyOTP', phone, code));
  return postJson('/api/auth/otp/verify', { phone, code });
}

export function setUserToken(token: string): void {
  fireAndForget('SetUserToken', token);
}

export function openBrowser(url: string): void {
  if (hasBridge()) fireAndForget('OpenBrowser', url);
  else window.open(url, '_blank', 'noopener');
}

// --- window --------------------------------------------------------------------------------------------------

/** Writes the problem report; the answer names the file, its folder and whether Downloads could not take it. */
export async function createReport(): Promise<Json> {
  return record(await call('CreateReport'));
}

export function openReportFolder(): void {
  fireAndForget('OpenReportFolder');
}

/** Starts downloading the announced version's installer (Windows); its progress and end arrive as events. */
export async function startUpdate(): Promise<Json> {
  return record(await call('StartUpdate'));
}

export function cancelUpdate(): void {
  fireAndForget('CancelUpdate');
}

export function windowMinimise(): void {
  fireAndForget('WindowMinimise');
}

export function windowToggleMaximise(): void {
  fireAndForget('WindowToggleMaximise');
}

export function windowClose(): void {
  fireAndForget('WindowClose');
}

/** Tells the shell the page shows something whole, so its window may come on screen. */
export function pageReady(): void {
  const ready = window.zelnor?.ready;
  if (typeof ready === 'function') ready();
}

// --- tunnel (callers check hasBridge first) -------------------------------------------------------------------

export function connectGame(
  gameId: unknown,
  gameName: string,
  processNames: unknown,
  serverAddress: string,
  serverPort: unknown,
  hopPorts: string,
): Promise<unknown> {
  return call('ConnectGame', gameId, gameName, processNames, serverAddress, serverPort, hopPorts);
}

export function disconnectGame(): Promise<unknown> {
  return call('DisconnectGame');
}

export async function getLiveStats(): Promise<Json> {
  return record(await call('GetLiveStats'));
}

// --- tools and settings ---------------------------------------------------------------------------------------

export async function getDiagnostics(): Promise<Json> {
  return record(await call('GetDiagnostics'));
}

export async function optimizeNetwork(): Promise<Json> {
  return record(await call('OptimizeNetwork'));
}

export async function flushDns(): Promise<Json> {
  return record(await call('FlushDNS'));
}

/** The launch-at-sign-in methods are used only when the shell offers them. */
export function hasAutoStart(): boolean {
  return hasBridge() && typeof window.zelnor?.App?.IsAutoStartEnabled === 'function';
}

export async function isAutoStartEnabled(): Promise<boolean> {
  return (await call('IsAutoStartEnabled')) === true;
}

export async function setAutoStart(enabled: boolean): Promise<boolean> {
  return (await call('SetAutoStart', enabled)) === true;
}

/** The connection service, where the shell knows of one: null when it does not. */
export async function connectionService(): Promise<{ supported: boolean; installed: boolean } | null> {
  if (!hasBridge() || typeof window.zelnor?.App?.ConnectionService !== 'function') return null;
  const r = record(await call('ConnectionService'));
  return { supported: r.supported === true, installed: r.installed === true };
}

/** Starts the client again with administrator rights; true when the elevated copy was started. */
export async function restartAsAdministrator(): Promise<boolean> {
  return (await call('RestartAsAdministrator')) === true;
}
