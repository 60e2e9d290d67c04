// Settings tab: launch at sign-in, the version and the update check.

import { hasAutoStart, isAutoStartEnabled, openBrowser, setAutoStart } from '../bridge';
import { clientVersion } from '../config';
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

/** Compares dotted version numbers ("1.2.10" > "1.2.9"); a leading "v" is ignored. */
export function compareVersions(a: string, b: string): number {
  const parts = (v: string) => v.trim().replace(/^v/i, '').split(/[.\-+]/);
  const pa = parts(a);
  const pb = parts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? '0';
    const y = pb[i] ?? '0';
    const nx = /^\d+$/.test(x) ? Number(x) : NaN;
    const ny = /^\d+$/.test(y) ? Number(y) : NaN;
    const c = !Number.isNaN(nx) && !Number.isNaN(ny) ? nx - ny : x.localeCompare(y);
    if (c !== 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

function isWebAddress(url: string): boolean {
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'https:' || protocol === 'http:';
  } catch {
    return false;
  }
}

export function checkForUpdate(): void {
  const config = obj(state.bootstrapData?.config);
  const announced = str(config?.client_version).trim();
  if (announced === '' || compareVersions(announced, clientVersion) <= 0) {
    window.alert(T.latestPre + clientVersion + T.latestPost);
    return;
  }
  const text = T.newVersionPre + announced + T.newVersionPost;
  const url = str(config?.client_download_url).trim();
  if (isWebAddress(url)) {
    if (window.confirm(text)) openBrowser(url);
  } else {
    window.alert(text);
  }
}

export function wireSettingsTab(): void {
  setupAutoStartSwitch();
  byId('btn-check-update')?.addEventListener('click', checkForUpdate);
}
