// Keyboard reach: a view that comes on screen puts the focus where its work starts, and "connect" is one
// shortcut (or the skip link at the dashboard's start) away from anywhere in the dashboard.

import { byId } from './dom';
import { revealSelectedCard } from './grid';
import type { ViewState } from './state';

/** Announced on the connect button (aria-keyshortcuts) and named in the skip link. */
export const CONNECT_SHORTCUT = 'Alt+C';

function shownInline(id: string): boolean {
  const el = byId(id);
  return !!el && el.style.display !== '' && el.style.display !== 'none';
}

/** Where a view's work starts: the field of the sign-in step shown, the chosen game (or the open tab). */
function viewStart(view: ViewState): HTMLElement | null {
  if (view === 'AUTH') {
    if (shownInline('auth-panel-sso')) return byId('btn-start-browser-sso');
    return shownInline('otp-view-step2') ? byId('input-otp-code') : byId('input-phone');
  }
  if (view !== 'DASHBOARD') return null;
  if (!byId('tab-games')?.classList.contains('active')) return document.querySelector('.nav-item.active');
  return (
    revealSelectedCard() ??
    document.querySelector<HTMLElement>('#games-grid .game-card-grid') ??
    byId('game-search')
  );
}

/** A view came on screen: its start takes the focus, unless a dialog holds it. */
export function focusViewStart(view: ViewState): void {
  const el = viewStart(view);
  if (!el || el.closest('[inert]')) return;
  el.focus();
}

/** The games tab (where the connect button lives) on screen, and the focus on the button. */
export function goToConnect(): void {
  const games = document.querySelector<HTMLElement>('.nav-item[data-tab="tab-games"]');
  if (games && !games.classList.contains('active')) games.click();
  byId('btn-apply-routes')?.focus();
}

function isConnectShortcut(ev: KeyboardEvent): boolean {
  // By the key's place, so that it works whatever the keyboard layout (a Persian one gives "ز" there).
  return ev.altKey && !ev.ctrlKey && !ev.metaKey && !ev.shiftKey && (ev.code === 'KeyC' || ev.key.toLowerCase() === 'c');
}

export function wireKeyboardReach(): void {
  byId('skip-to-connect')?.addEventListener('click', (ev) => {
    ev.preventDefault();
    goToConnect();
  });
  document.addEventListener('keydown', (ev) => {
    const dashboard = byId('view-dashboard');
    if (!isConnectShortcut(ev) || !dashboard?.classList.contains('active-view')) return;
    if (dashboard.closest('[inert]')) return; // a dialog is open
    ev.preventDefault();
    goToConnect();
  });
}
