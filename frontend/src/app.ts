// Start-up: wires every control once, then checks the session and keeps the sign-in poll running.

import { boot, showKeptAccount, startSignInPoll, subscribeDeepLink, wireAuth, wireSignOut } from './auth';
import { wireCloseToTray } from './close_dialog';
import { wireKeyboardReach } from './keyboard';
import { wireConnection } from './connection';
import { wireRestore } from './restore';
import { wireDashboard, wireSubscriptionModal } from './dashboard';
import { wireDiagnosticsTab } from './tabs/diagnostics';
import { wireSettingsTab } from './tabs/settings';
import { wireTrafficTab } from './tabs/traffic';
import { wireTabs, wireWindowButtons } from './views';
import { byId, isolateLatin } from './dom';
import { pageReady } from './bridge';
import { revealSplashWhenFontReady } from './splash';
import { T } from './texts';

export function start(): void {
  const fontsReady = revealSplashWhenFontReady();
  const search = byId<HTMLInputElement>('game-search');
  if (search) search.placeholder = isolateLatin(T.searchPlaceholder);
  wireWindowButtons();
  wireAuth();
  wireSignOut();
  wireDashboard();
  wireConnection();
  wireTrafficTab();
  wireDiagnosticsTab();
  wireSettingsTab();
  wireTabs();
  wireSubscriptionModal();
  subscribeDeepLink();
  wireCloseToTray();
  wireKeyboardReach();
  const kept = showKeptAccount().catch((err) => {
    console.error(err);
    return false;
  });
  wireRestore(kept.then((shown) => (shown ? undefined : boot())));
  // The window comes on screen with the kept account and connection drawn in their font; without them, at once
  // (the splash keeps its text back until its font is there).
  void kept.then((shown) => (shown ? fontsReady : undefined)).then(pageReady, pageReady);
  startSignInPoll();
}
