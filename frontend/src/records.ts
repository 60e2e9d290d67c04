// Loose views of the JSON records the page receives. Answers reach the page either from the native side or,
// without the bridge, straight from the service, so every field is read defensively.

export type Json = Record<string, unknown>;

export interface SubscriptionData extends Json {
  status?: unknown;
  traffic_remaining_mb?: unknown;
  days_left?: unknown;
}

export interface ServerNode extends Json {
  id?: unknown;
  name?: unknown;
  host?: unknown;
  server_ip?: unknown;
  port?: unknown;
  flag?: unknown;
  ping_ms?: unknown;
  /** ping_ms is the client's own measurement at sign-in, not the service's figure. */
  ping_measured?: unknown;
  hop_ports?: unknown;
}

export interface GameItem extends Json {
  id?: unknown;
  name?: unknown;
  process_names?: unknown;
  category?: unknown;
  icon_url?: unknown;
  cover_url?: unknown;
  logo_url?: unknown;
}

export interface BootstrapResponse extends Json {
  success?: unknown;
  user?: unknown;
  subscription?: unknown;
  servers?: unknown;
  games?: unknown;
  config?: unknown;
  error?: unknown;
}

export function isObject(value: unknown): value is Json {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function obj(value: unknown): Json | null {
  return isObject(value) ? value : null;
}

export function str(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function objects<T extends Json = Json>(value: unknown): T[] {
  return Array.isArray(value) ? (value.filter(isObject) as T[]) : [];
}

export function strings(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

/** True when a bootstrap answer describes a signed-in user. */
export function isSignedIn(answer: unknown): boolean {
  const a = obj(answer);
  return !!a && a.success === true && obj(a.user)?.is_authenticated === true;
}

/** The text of a failure: the error's message, or the rejection value itself when it has none. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (isObject(err) && typeof err.message === 'string') return err.message;
  return String(err);
}

/** A server's latency as the account's answer gives it, or null when it gives none. */
export function listedPing(server: ServerNode | null): number | null {
  const ms = server ? num(server.ping_ms) : 0;
  return ms > 0 ? ms : null;
}

/** The same server in two records (the list is rebuilt at every sign-in). */
export function sameServer(a: ServerNode | null, b: ServerNode | null): boolean {
  return !!a && !!b && String(a.id ?? '') === String(b.id ?? '') && str(a.host) === str(b.host) && str(a.server_ip) === str(b.server_ip);
}

export function pad2(n: number): string {
  return String(n).padStart(2, '0');
}
