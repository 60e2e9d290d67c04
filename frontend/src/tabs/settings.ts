// Settings tab: launch at sign-in, the version and the update check.

import { connectionService, hasAutoStart, hasBridge, isAutoStartEnabled, openBrowser, setAutoStart } from '../bridge';
import { clientVersion } from '../config';
import { alertDialog, confirmDialog } from '../dialog';
import { byId } from '../dom';
import { obj, str } from '../records';
import { state } from '../state';
import { T } from '../texts';
import { installUpdate } from '../update';

export function setupAutoStartSwitch(): void {
  const sw = byId<HTMLInputElement>('autostart-switch');
  if (!sw || !hasAutoStart()) return;
  isAutoStartEnabled()
    .then((enabled) => {
      sw.checked = enabled;
    })
    .catch((err) => console.error(err));
  sw.addEventListener('change', () => {
    const wanted = sw.checked;
    setAutoStart(wanted)
      .catch((err) => {
        console.error(err);
        return false;
      })
      .then((ok) => {
        // A refused change leaves the system as it was, so the switch shows that.
        if (!ok && sw.checked === wanted) sw.checked = !wanted;
      });
  });
}

/** One to four dotted decimal parts, each 0..65535, nothing else; null for anything else. */
export function parseVersion(text: string): number[] | null {
  if (!/^\d{1,5}(\.\d{1,5}){0,3}$/.test(text)) return null;
  const parts = text.split('.').map(Number);
  if (parts.some((p) => p > 65535)) return null;
  while (parts.length < 4) parts.push(0);
  return parts;
}

export type Announced = 'older' | 'same' | 'newer' | 'unknown';

/** How the announced version stands against the running one; a malformed side is unknown, never newer. */
export function compareVersions(running: string, announced: string): Announced {
  const a = parseVersion(running);
  const b = parseVersion(announced);
  if (!a || !b) return 'unknown';
  for (let i = 0; i < 4; i++) {
    if (b[i] !== a[i]) return b[i] > a[i] ? 'newer' : 'older';
  }
  return 'same';
}

function announcedVersion(): string {
  return str(obj(state.bootstrapData?.config)?.client_version);
}

/** Marks the settings tab while the service announces a newer version; never opens anything. */
export function markUpdate(): void {
  const item = document.querySelector('.nav-item[data-tab="tab-settings"]');
  if (!item) return;
  const newer = compareVersions(clientVersion, announcedVersion()) === 'newer';
  item.classList.toggle('update-available', newer);
  item.setAttribute('title', newer ? `${T.tipSettings} — ${T.updateMark}` : T.tipSettings);
}

function isWebAddress(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

/** Windows installs a verified update itself; elsewhere the download page opens in the browser. */
function installsUpdates(): boolean {
  return hasBridge() && /\bWindows\b/.test(navigator.userAgent);
}

export async function checkForUpdate(): Promise<void> {
  const config = obj(state.bootstrapData?.config);
  const announced = announcedVersion();
  if (compareVersions(clientVersion, announced) !== 'newer') {
    await alertDialog(T.updateTitle, T.latestPre + clientVersion + T.latestPost, 'success');
    return;
  }
  const text = `${T.newVersionPre}${announced}${T.newVersionPost} ${T.updateInstalledPre}${clientVersion}${T.updateInstalledPost}`;
  const url = str(config?.client_download_url).trim();
  if (installsUpdates() && url.startsWith('https://')) {
    // The native side fetches the address the service gave it, not one from here.
    const install = await confirmDialog({
      title: T.updateTitle,
      message: `${text} ${T.updateInstallsNote}`,
      tone: 'info',
      confirmText: T.updateInstall,
      cancelText: T.updateLater,
    });
    if (install) await installUpdate();
    return;
  }
  if (!isWebAddress(url)) {
    await alertDialog(T.updateTitle, text, 'info');
    return;
  }
  const open = await confirmDialog({
    title: T.updateTitle,
    message: `${text} ${T.updateOpensDownload}`,
    tone: 'info',
    confirmText: T.updateDownload,
    cancelText: T.updateLater,
  });
  if (open) openBrowser(url);
}

/** Where the system has a connection service, whether it is there to connect through. */
export async function showConnectionService(): Promise<void> {
  const row = byId('service-row');
  const desc = byId('service-state');
  if (!row || !desc) return;
  const service = await connectionService().catch((err) => {
    console.error(err);
    return null;
  });
  if (!service?.supported) return;
  desc.textContent = service.installed ? T.serviceInstalled : T.serviceOffer;
  row.hidden = false;
}

export function wireSettingsTab(): void {
  setupAutoStartSwitch();
  void showConnectionService();
  byId('btn-check-update')?.addEventListener('click', () => void checkForUpdate());
}
