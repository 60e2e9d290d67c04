// Start-up: wires every control once, then checks the session and keeps the sign-in poll running.

import { boot, startSignInPoll, subscribeDeepLink, wireAuth, wireSignOut } from './auth';
import { wireConnection } from './connection';
import { wireDashboard, wireSubscriptionModal } from './dashboard';
import { wireDiagnosticsTab } from './tabs/diagnostics';
import { wireSettingsTab } from './tabs/settings';
import { wireTrafficTab } from './tabs/traffic';
import { wireTabs, wireWindowButtons } from './views';

export function start(): void {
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
  void boot();
  startSignInPoll();
}
