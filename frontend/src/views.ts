import { windowClose, windowMinimise, windowToggleMaximise } from './bridge';
import { byId } from './dom';
import { focusViewStart } from './keyboard';
import { state, type ViewState } from './state';
import { refreshDiagnostics } from './tabs/diagnostics';
import { renderRouteNodes } from './tabs/routes';

const VIEW_IDS: Record<ViewState, string> = {
  LOADING: 'view-splash',
  AUTH: 'view-auth',
  DASHBOARD: 'view-dashboard',
};

export function showView(next: ViewState): void {
  const changed = state.viewState !== next;
  state.viewState = next;
  for (const id of Object.values(VIEW_IDS)) byId(id)?.classList.remove('active-view');
  byId(VIEW_IDS[next])?.classList.add('active-view');
  if (changed) focusViewStart(next);
}

/** Makes the tab container with the item's data-tab the visible one; entering some tabs refreshes them. */
export function activateTab(item: HTMLElement): void {
  const target = item.dataset.tab;
  if (!target) return;
  document.querySelectorAll('.nav-item').forEach((el) => el.classList.remove('active'));
  item.classList.add('active');
  document.querySelectorAll<HTMLElement>('.tab-content').forEach((tab) => {
    if (tab.id === target) {
      tab.classList.add('active');
      if (target === 'tab-routes') renderRouteNodes();
      else if (target === 'tab-diagnostics') void refreshDiagnostics();
    } else {
      tab.classList.remove('active');
    }
  });
}

export function wireTabs(): void {
  document.querySelectorAll<HTMLElement>('.nav-item').forEach((item) => {
    item.addEventListener('click', () => activateTab(item));
    item.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        activateTab(item);
      }
    });
  });
}

export function wireWindowButtons(): void {
  const wiring: Array<[string, () => void]> = [
    ['auth-win-min', windowMinimise],
    ['auth-win-close', windowClose],
    ['dash-win-min', windowMinimise],
    ['dash-win-max', windowToggleMaximise],
    ['dash-win-close', windowClose],
  ];
  for (const [id, action] of wiring) byId(id)?.addEventListener('click', () => action());
}
