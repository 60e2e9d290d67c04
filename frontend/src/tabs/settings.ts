// Settings tab: launch at sign-in, the version and the update check.

import { hasAutoStart, isAutoStartEnabled, openBrowser, setAutoStart } from '../bridge';
import { clientVersion } from '../config';
import { alertDialog, confirmDialog } from '../dialog';
import { byId } from '../dom';
import { obj, str } from '../records';
import { state } from '../state';
import { T } from '../texts';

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

/**
 * Compares version texts: dotted numbers ("1.2.10" > "1.2.9", a leading "v" ignored), and on equal numbers a
 * pre-release ("2.0.0-beta") before its release.
 */
export function compareVersions(a: string, b: string): number {
  const split = (v: string) => {
    const text = v.trim().replace(/^v/i, '').split('+')[0];
    const dash = text.indexOf('-');
    return dash < 0 ? { core: text.split('.'), pre: '' } : { core: text.slice(0, dash).split('.'), pre: text.slice(dash + 1) };
  };
  const x = split(a);
  const y = split(b);
  for (let i = 0; i < Math.max(x.core.length, y.core.length); i++) {
    const p = x.core[i] ?? '0';
    const q = y.core[i] ?? '0';
    const c = /^\d+$/.test(p) && /^\d+$/.test(q) ? Number(p) - Number(q) : p.localeCompare(q);
    if (c !== 0) return c < 0 ? -1 : 1;
  }
  if (x.pre === y.pre) return 0;
  if (x.pre === '') return 1;
  if (y.pre === '') return -1;
  return x.pre < y.pre ? -1 : 1;
}

function isWebAddress(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

export async function checkForUpdate(): Promise<void> {
  const config = obj(state.bootstrapData?.config);
  const announced = str(config?.client_version).trim();
  if (announced === '' || compareVersions(announced, clientVersion) <= 0) {
    await alertDialog(T.updateTitle, T.latestPre + clientVersion + T.latestPost, 'success');
    return;
  }
  const text = T.newVersionPre + announced + T.newVersionPost;
  const url = str(config?.client_download_url).trim();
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

export function wireSettingsTab(): void {
  setupAutoStartSwitch();
  byId('btn-check-update')?.addEventListener('click', () => void checkForUpdate());
}
