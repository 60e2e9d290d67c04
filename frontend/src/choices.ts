// The game and server each account chose last, chosen again when the dashboard next opens for that account.
// Kept in the page's storage beside its other settings: they are ids of the account's own bootstrap answer,
// which only the page reads, and the web view's storage folder is the user's alone.

import { str, type GameItem, type ServerNode } from './records';
import { state } from './state';

export const CHOICES_KEY = 'zelnor_last_choices';

export interface Choice {
  game?: string;
  server?: string;
}

function readAll(): Record<string, Choice> {
  try {
    const v: unknown = JSON.parse(window.localStorage.getItem(CHOICES_KEY) ?? '{}');
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, Choice>) : {};
  } catch {
    return {};
  }
}

/** What the signed-in account chose last; nothing for an unknown account or unreadable storage. */
export function rememberedChoice(userId: string | null = state.userId): Choice {
  if (!userId) return {};
  const c = readAll()[userId];
  if (c === null || typeof c !== 'object') return {};
  return {
    ...(typeof c.game === 'string' ? { game: c.game } : {}),
    ...(typeof c.server === 'string' ? { server: c.server } : {}),
  };
}

function remember(part: keyof Choice, id: unknown): void {
  const userId = state.userId;
  const value = str(typeof id === 'number' ? String(id) : id);
  if (!userId || value === '') return;
  const all = readAll();
  all[userId] = { ...rememberedChoice(userId), [part]: value };
  try {
    window.localStorage.setItem(CHOICES_KEY, JSON.stringify(all));
  } catch (err) {
    console.error(err);
  }
}

export function rememberGame(game: GameItem): void {
  remember('game', game.id);
}

export function rememberServer(server: ServerNode): void {
  remember('server', server.id);
}

export function rememberedGame(games: GameItem[]): GameItem | undefined {
  const id = rememberedChoice().game;
  return id === undefined ? undefined : games.find((g) => String(g.id ?? '') === id);
}

export function rememberedServer(servers: ServerNode[]): ServerNode | undefined {
  const id = rememberedChoice().server;
  return id === undefined ? undefined : servers.find((s) => String(s.id ?? '') === id);
}
