import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { compareVersions } from '../src/tabs/settings';
import { T } from '../src/texts';
import { $, deferred, flush, installBridge, loadMarkup, openDialog, press, removeBridge, signedIn, startPage, text } from './support';

// The dialog names both versions: the announced one and this build's.
const NEWER = `${T.newVersionPre}1.2.0${T.newVersionPost} ${T.updateInstalledPre}1.0.0${T.updateInstalledPost}`;

let alertSpy: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  loadMarkup();
  alertSpy = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  vi.unstubAllGlobals();
});

function nav(tab: string): void {
  document.querySelector<HTMLElement>(`.nav-item[data-tab="${tab}"]`)!.click();
}

function activeTabs(): string[] {
  return Array.from(document.querySelectorAll('.tab-content.active')).map((el) => el.id);
}

describe('tab switching', () => {
  it('shows exactly the chosen tab and re-runs its entry action on every click', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    expect(activeTabs()).toEqual(['tab-games']);
    nav('tab-routes');
    expect(activeTabs()).toEqual(['tab-routes']);
    expect(document.querySelector('.nav-item.active')?.getAttribute('data-tab')).toBe('tab-routes');
    expect(document.querySelectorAll('#nodes-container .node-card').length).toBe(2);
    state.serverList = [];
    nav('tab-routes');
    expect(document.querySelectorAll('#nodes-container .node-card').length).toBe(0);
    nav('tab-diagnostics');
    nav('tab-diagnostics');
    expect(App.GetDiagnostics).toHaveBeenCalledTimes(2);
    expect(state.viewState).toBe('DASHBOARD');
  });

  it('keeps the active tab across sign-out and sign-in', async () => {
    const bridge = installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    nav('tab-settings');
    $('btn-logout').click();
    bridge.emit('deep-link-auth', 't');
    await flush();
    expect(activeTabs()).toEqual(['tab-settings']);
  });

  it('wires the window buttons', async () => {
    const { App } = installBridge();
    await startPage();
    for (const id of ['auth-win-min', 'dash-win-min']) $(id).click();
    $('dash-win-max').click();
    for (const id of ['auth-win-close', 'dash-win-close']) $(id).click();
    expect(App.WindowMinimise).toHaveBeenCalledTimes(2);
    expect(App.WindowToggleMaximise).toHaveBeenCalledTimes(1);
    expect(App.WindowClose).toHaveBeenCalledTimes(2);
  });
});

describe('routes tab', () => {
  it.each([
    {
      server: { id: 'a', name: 'Alpha', host: 'alpha.example', server_ip: '1.2.3.4', port: 8443, flag: '🇫🇮', ping_ms: 22, hop_ports: '30000:40000' },
      flag: 'FI', address: 'alpha.example:8443 (DO-Zevoz Protocol)', ping: '22 ms', hop: 'Port Hopping: 30000:40000',
    },
    {
      server: { id: 'b', name: 'Beta', host: '', server_ip: '5.6.7.8', port: 0, flag: '', ping_ms: 0, hop_ports: '' },
      flag: 'DE', address: '5.6.7.8:443 (DO-Zevoz Protocol)', ping: '--', hop: 'Port Hopping: 20000-50000',
    },
  ])('card for $server.name', async ({ server, flag, address, ping, hop }) => {
    installBridge({ Bootstrap: async () => signedIn({ servers: [server] }) });
    await startPage();
    nav('tab-routes');
    const card = document.querySelector('#nodes-container .node-card')!;
    expect(card.querySelector<HTMLImageElement>('img.node-flag')?.alt).toBe(flag);
    expect(card.querySelector('.node-name')?.textContent).toBe(server.name);
    expect(card.querySelector('.node-address')?.textContent).toBe(address);
    expect(card.querySelector('.node-ping')?.textContent).toBe(ping);
    expect(card.querySelector('.node-hop')?.textContent).toBe(hop);
    expect(card.querySelector('.node-online')?.textContent).toBe(T.nodeOnline);
  });
});

describe('diagnostics tab', () => {
  function cards(): string[][] {
    return Array.from(document.querySelectorAll('#diag-targets-grid .diag-card')).map((c) => [
      c.querySelector('.diag-name')!.textContent!,
      c.querySelector('.diag-status')!.textContent!,
      c.querySelector('.diag-ping')!.textContent!,
    ]);
  }

  /** The terminal's lines, each isolated in its own direction. */
  function logLines(): string[] {
    const lines = Array.from(document.querySelectorAll<HTMLElement>('#terminal-logs .log-line'));
    expect(lines.every((l) => l.getAttribute('dir') === 'auto')).toBe(true);
    return lines.map((l) => l.textContent ?? '');
  }

  it('shows the waiting line, then one card per target and the logs', async () => {
    const answer = deferred();
    installBridge({ GetDiagnostics: () => answer.promise });
    await startPage();
    nav('tab-diagnostics');
    expect(text('diag-targets-grid')).toBe(T.diagWaiting);
    answer.resolve({
      targets: [
        { name: 'Valve', ping_ms: 31, status: T.statusExcellent },
        { name: 'Riot', ping_ms: 0, status: T.statusFailed },
        { name: 'EA', ping_ms: 44, status: '' },
      ],
      logs: ['line one\nwith a break', '', 'line two\n'],
    });
    await flush();
    expect(cards()).toEqual([
      ['Valve', T.statusPrefix + T.statusExcellent, '31 ms'],
      ['Riot', T.statusPrefix + T.statusFailed, '—'],
      ['EA', T.statusPrefix + T.statusDefault, '44 ms'],
    ]);
    // A failed row does not look healthy.
    expect(Array.from(document.querySelectorAll('.diag-card'), (c) => c.classList.contains('diag-failed'))).toEqual([false, true, false]);
    expect(logLines()).toEqual(['line one', 'with a break', 'line two']);
  });

  it('keeps the terminal when no logs arrive, and the waiting line when the call fails', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { App } = installBridge({ GetDiagnostics: async () => ({ targets: null, logs: [] }) });
    await startPage();
    nav('tab-diagnostics');
    await flush();
    expect(text('terminal-logs')).toBe(T.terminalInitial);
    expect(cards()).toEqual([]);
    App.GetDiagnostics.mockRejectedValue(new Error('no'));
    $('btn-refresh-diag').click();
    await flush();
    expect(text('diag-targets-grid')).toBe(T.diagWaiting);
    expect(log).toHaveBeenCalledWith(T.diagFailedLog, expect.any(Error));
  });

  it('shows the demo figures without the bridge', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
    await startPage();
    const { refreshDiagnostics } = await import('../src/tabs/diagnostics');
    await refreshDiagnostics();
    expect(cards().map((c) => c[0])).toEqual([
      'Valve / CS2 (EU West)',
      'Riot Games / Valorant (EU)',
      'Blizzard / Battle.net',
      'EA / Apex Legends (Europe)',
    ]);
    expect(logLines()).toEqual(['[System] VU-VovuVizu Core Initialized.', '[TUN] Adapter ZelnorGamingTun bound to 172.19.0.1']);
  });

  it.each([
    { name: 'written', write: async () => undefined, message: T.logsCopied, logs: null, copied: T.terminalInitial },
    { name: 'refused', write: async () => Promise.reject(new Error('denied')), message: T.copyFailed, logs: null, copied: T.terminalInitial },
    { name: 'mixed lines', write: async () => undefined, message: T.logsCopied, logs: ['[TUN] آداپتور فعال شد.', 'INFO ready'], copied: '[TUN] آداپتور فعال شد.\nINFO ready' },
  ])('copy button reports the clipboard result ($name)', async ({ write, message, logs, copied }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const writeText = vi.fn(write);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    installBridge();
    await startPage();
    if (logs) (await import('../src/tabs/diagnostics')).showLogs(logs);
    $('btn-copy-logs').click();
    await flush();
    expect(writeText).toHaveBeenCalledWith(copied);
    expect(openDialog()).toMatchObject({ message, buttons: [T.dialogOk] });
    expect(alertSpy).not.toHaveBeenCalled();
  });
});

describe('problem report', () => {
  it.each([
    { fallback: false, message: T.reportSaved, openIt: true },
    { fallback: true, message: T.reportFallback, openIt: false },
  ])('says where the report went (fallback $fallback) and opens the folder on request', async ({ fallback, message, openIt }) => {
    const path = fallback ? '/home/u/.local/share/Zelnor/reports/r.txt' : '/home/u/Downloads/r.txt';
    const { App } = installBridge({ CreateReport: async () => ({ path, folder: '', fallback }) });
    await startPage();
    $('btn-make-report').click();
    await flush();
    expect(openDialog()).toMatchObject({ title: T.reportTitle, message, detail: path, buttons: [T.reportOpenFolder, T.dialogOk] });
    press(openIt ? 'Enter' : 'Escape');
    await flush();
    expect(App.OpenReportFolder).toHaveBeenCalledTimes(openIt ? 1 : 0);
  });

  it('a failed report says so with the reason', async () => {
    installBridge({ CreateReport: async () => Promise.reject(new Error('no folder for the report')) });
    await startPage();
    $('btn-make-report').click();
    await flush();
    expect(openDialog()).toMatchObject({ title: T.reportTitle, message: T.reportFailed, detail: 'no folder for the report' });
  });

  it('without the application there is no report to make', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
    await startPage();
    $('btn-make-report').click();
    await flush();
    expect(openDialog()).toMatchObject({ title: T.reportTitle, message: T.reportNeedsApp });
  });
});

describe('optimiser tab', () => {
  // A failure is drawn red on a red-tinted box by its class.
  const feedback = () => ({
    text: text('traffic-feedback'),
    display: $('traffic-feedback').style.display,
    color: $('traffic-feedback').classList.contains('feedback-error') ? RED : GREEN,
  });
  const GREEN = 'green';
  const RED = 'red';
  const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0';
  const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15';
  // The tools below run in the Windows web view unless a test says otherwise.
  beforeEach(() => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(WINDOWS_UA);
  });

  it('elsewhere than Windows the TCP tuning is shown as not available here; the DNS flush still works', async () => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(LINUX_UA);
    const { App } = installBridge();
    await startPage();
    const tuning = $('btn-apply-net-opt') as HTMLButtonElement;
    expect(tuning.disabled).toBe(true);
    const note = document.getElementById(tuning.getAttribute('aria-describedby') ?? '');
    expect(note?.textContent).toBe(T.windowsOnly);
    tuning.click();
    await flush();
    expect(App.OptimizeNetwork).not.toHaveBeenCalled();
    expect(($('btn-flush-dns') as HTMLButtonElement).disabled).toBe(false);
    $('btn-flush-dns').click();
    await flush();
    expect(feedback()).toEqual({ text: T.dnsDone, display: 'block', color: GREEN });
  });

  it.each([
    { button: 'btn-apply-net-opt', method: 'OptimizeNetwork', answer: { success: true, message: 'انجام شد' }, text: 'انجام شد', color: GREEN },
    { button: 'btn-apply-net-opt', method: 'OptimizeNetwork', answer: { success: true }, text: T.optimiseDone, color: GREEN },
    { button: 'btn-apply-net-opt', method: 'OptimizeNetwork', answer: { success: false, message: 'نیاز به دسترسی مدیر' }, text: 'نیاز به دسترسی مدیر', color: RED },
    { button: 'btn-flush-dns', method: 'FlushDNS', answer: { success: true, message: '' }, text: T.dnsDone, color: GREEN },
    { button: 'btn-flush-dns', method: 'FlushDNS', answer: { success: false, message: 'ناموفق' }, text: 'ناموفق', color: RED },
  ])('$method answering $answer', async ({ button, method, answer, text: shownText, color }) => {
    installBridge({ [method]: async () => answer });
    await startPage();
    $(button).click();
    await flush();
    expect(feedback()).toEqual({ text: shownText, display: 'block', color });
  });

  it('shows a rejected call in red with its message', async () => {
    installBridge({ FlushDNS: async () => Promise.reject(new Error('boom')) });
    await startPage();
    $('btn-flush-dns').click();
    await flush();
    expect(feedback()).toEqual({ text: T.errorPrefix + 'boom', display: 'block', color: RED });
  });

  it.each([
    { button: 'btn-apply-net-opt', text: T.optimiseDemo },
    { button: 'btn-flush-dns', text: T.dnsDemo },
  ])('shows the demo text without the bridge ($button)', async ({ button, text: demo }) => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
    await startPage();
    $(button).click();
    expect(feedback()).toEqual({ text: demo, display: 'block', color: GREEN });
  });

  it('each message hides 4 s after it was shown; a later one does not extend the first', async () => {
    installBridge();
    await startPage();
    $('btn-flush-dns').click();
    await flush();
    await vi.advanceTimersByTimeAsync(3000);
    $('btn-apply-net-opt').click();
    await flush();
    expect(feedback().text).toBe(T.optimiseDone);
    await vi.advanceTimersByTimeAsync(1000);
    expect(feedback().display).toBe('none');
  });
});

describe('settings tab', () => {
  it.each([
    { initial: true, answer: true, clickTo: false, after: false },
    { initial: false, answer: true, clickTo: true, after: true },
    { initial: false, answer: false, clickTo: true, after: false },
    { initial: true, answer: 'reject', clickTo: false, after: true },
  ])('launch at sign-in: starts $initial, SetAutoStart answers $answer', async ({ initial, answer, clickTo, after }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { App } = installBridge({
      IsAutoStartEnabled: async () => initial,
      SetAutoStart: async () => (answer === 'reject' ? Promise.reject(new Error('x')) : answer),
    });
    await startPage();
    const sw = $('autostart-switch') as HTMLInputElement;
    expect(sw.checked).toBe(initial);
    sw.click();
    expect(App.SetAutoStart).toHaveBeenCalledWith(clickTo);
    await flush();
    expect(sw.checked).toBe(after);
  });

  it.each([
    { answer: { supported: true, installed: true, in_use: false }, shown: T.serviceInstalled },
    { answer: { supported: true, installed: false, in_use: false }, shown: T.serviceOffer },
    { answer: { supported: false, installed: false, in_use: false }, shown: null },
    { answer: 'reject', shown: null },
    { answer: 'absent', shown: null },
  ])('the connection service row for $answer', async ({ answer, shown }) => {
    const methods: Record<string, (...args: unknown[]) => unknown> = { Bootstrap: async () => signedIn() };
    if (answer !== 'absent')
      methods.ConnectionService = async () => (answer === 'reject' ? Promise.reject(new Error('x')) : answer);
    installBridge(methods);
    await startPage();
    await flush();
    const row = $('service-row');
    expect(row.hidden).toBe(shown === null);
    if (shown !== null) expect($('service-state').textContent).toBe(shown);
  });

  it('launch at sign-in without the bridge is a plain switch', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response('{}')));
    await startPage();
    const sw = $('autostart-switch') as HTMLInputElement;
    sw.click();
    expect(sw.checked).toBe(true);
  });

  it.each([
    { config: null, confirmAnswer: null, expectAlert: T.latestPre + '1.0.0' + T.latestPost, opened: null },
    { config: { client_version: '' }, confirmAnswer: null, expectAlert: T.latestPre + '1.0.0' + T.latestPost, opened: null },
    { config: { client_version: '1.0.0' }, confirmAnswer: null, expectAlert: T.latestPre + '1.0.0' + T.latestPost, opened: null },
    { config: { client_version: '0.9.5', client_download_url: 'https://x.example/old' }, confirmAnswer: null, expectAlert: T.latestPre + '1.0.0' + T.latestPost, opened: null },
    { config: { client_version: '1.2.0' }, confirmAnswer: null, expectAlert: NEWER, opened: null },
    { config: { client_version: 'v2', client_download_url: 'https://x.example/get' }, confirmAnswer: null, expectAlert: T.latestPre + '1.0.0' + T.latestPost, opened: null },
    { config: { client_version: '999999999999999999999', client_download_url: 'https://x.example/get' }, confirmAnswer: null, expectAlert: T.latestPre + '1.0.0' + T.latestPost, opened: null },
    { config: { client_version: '1.2.0', client_download_url: 'https://x.example/get' }, confirmAnswer: true, expectAlert: null, opened: 'https://x.example/get' },
    { config: { client_version: '1.2.0', client_download_url: 'https://x.example/get' }, confirmAnswer: false, expectAlert: null, opened: null },
    { config: { client_version: '1.2.0', client_download_url: 'file:///etc/passwd' }, confirmAnswer: null, expectAlert: NEWER, opened: null },
  ])('update check with $config', async ({ config, confirmAnswer, expectAlert, opened }) => {
    const { App } = installBridge({ Bootstrap: async () => (config === null ? { success: false } : signedIn({ config })) });
    await startPage();
    $('btn-check-update').click();
    await flush();
    const dialog = openDialog();
    if (expectAlert) {
      expect(dialog).toMatchObject({ title: T.updateTitle, message: expectAlert, buttons: [T.dialogOk] });
    } else {
      // The question says that confirming opens the download page.
      expect(dialog).toMatchObject({
        message: `${NEWER} ${T.updateOpensDownload}`,
        buttons: [T.updateDownload, T.updateLater],
      });
    }
    press(confirmAnswer ? 'Enter' : 'Escape');
    await flush();
    expect(openDialog()).toBeNull();
    expect(alertSpy).not.toHaveBeenCalled();
    if (opened) expect(App.OpenBrowser).toHaveBeenCalledWith(opened);
    else expect(App.OpenBrowser).not.toHaveBeenCalled();
  });

  describe('on Windows the update is installed by the program', () => {
    const UPDATE = { client_version: '1.2.0', client_download_url: 'https://x.example/Zelnor-1.2.0-setup.exe' };
    beforeEach(() => {
      vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/131.0');
    });

    async function confirmUpdate(overrides: Parameters<typeof installBridge>[0] = {}) {
      const bridge = installBridge({ Bootstrap: async () => signedIn({ config: UPDATE }), ...overrides });
      await startPage();
      $('btn-check-update').click();
      await flush();
      expect(openDialog()).toMatchObject({
        message: `${NEWER} ${T.updateInstallsNote}`,
        buttons: [T.updateInstall, T.updateLater],
      });
      press('Enter');
      await flush();
      return bridge;
    }

    it('shows the download as it goes, and how it ended; no address goes from the page', async () => {
      const { App, emit } = await confirmUpdate();
      expect(App.StartUpdate).toHaveBeenCalledWith();
      expect(App.OpenBrowser).not.toHaveBeenCalled();
      expect(openDialog()).toMatchObject({ title: T.updateDownloading, buttons: [T.updateCancel] });
      emit('update-progress', 3 * 1048576, 12 * 1048576);
      const bar = document.querySelector<HTMLProgressElement>('.update-bar')!;
      expect(bar.value).toBe(25);
      expect(document.querySelector('.update-figure')!.textContent).toBe('3.0 / 12.0 MB');
      emit('update-progress', 5 * 1048576, 0);  // no size announced
      expect(bar.hasAttribute('value')).toBe(false);
      emit('update-installing', '1.2.0.0');
      await flush();
      expect(openDialog()).toMatchObject({ title: T.updateTitle, message: T.updateInstalling });
    });

    it.each([
      ['a refused check', ['فایل نسخه جدید را ناشر Zelnor امضا نکرده است', 'signer SHA-256 ab', false], true],
      ['a cancelled download', ['دریافت نسخه جدید لغو شد', '', true], false],
    ])('%s closes the progress; only a failure is shown', async (_what, args, shownAfter) => {
      const { App, emit } = await confirmUpdate();
      press('Escape');  // cancelling asks; the dialog stays until the program answers
      expect(App.CancelUpdate).toHaveBeenCalledTimes(1);
      expect(openDialog()?.title).toBe(T.updateDownloading);
      emit('update-failed', ...args);
      await flush();
      if (shownAfter) {
        expect(openDialog()).toMatchObject({ title: T.updateFailedTitle, message: args[0], detail: args[1] });
      } else {
        expect(openDialog()).toBeNull();
      }
    });

    it('a refused start (a game connected) says why, with no progress left on screen', async () => {
      await confirmUpdate({
        StartUpdate: async () => {
          throw new Error('برای به‌روزرسانی، ابتدا اتصال بازی را قطع کنید');
        },
      });
      await flush();
      expect(openDialog()).toMatchObject({
        title: T.updateFailedTitle,
        message: 'برای به‌روزرسانی، ابتدا اتصال بازی را قطع کنید',
      });
    });
  });

  it.each([
    ['1.2.0', true],
    ['1.0.0', false],
    ['v2', false],
    ['', false],
  ])('sign-in with announced version %j marks the settings tab: %s, and opens no dialog', async (announced, marked) => {
    installBridge({ Bootstrap: async () => signedIn({ config: { client_version: announced, client_download_url: 'https://x.example/get' } }) });
    await startPage();
    const item = document.querySelector('.nav-item[data-tab="tab-settings"]')!;
    expect(item.classList.contains('update-available')).toBe(marked);
    expect(item.getAttribute('title')).toBe(marked ? `${T.tipSettings} — ${T.updateMark}` : T.tipSettings);
    expect(openDialog()).toBeNull();
  });

  it.each([
    ['1.0.0', '1.0.0', 'same'],
    ['1.0.0', '1.0', 'same'],
    ['1.0.9', '1.0.10', 'newer'],
    ['1.2.0', '1.1.99', 'older'],
    ['1.0.0', '1.0.0.1', 'newer'],
    ['1.0.0', '65535', 'newer'],
    ['1.0.0', '', 'unknown'],
    ['1.0.0', 'v2', 'unknown'],
    ['1.0.0', '1.0.0.0.1', 'unknown'],
    ['1.0.0', '999999999999999999999', 'unknown'],
    ['1.0.0', '65536', 'unknown'],
    ['1.0.0', ' 2.0.0', 'unknown'],
    ['1.0.0', '2.0 .0', 'unknown'],
    ['1.0.0', '2.0.0-beta', 'unknown'],
    ['1.0.0', '2..0', 'unknown'],
    ['1.0.0', '2.0.', 'unknown'],
    ['1.0.0', '۲.۰.۰', 'unknown'],
    ['bad', '2.0.0', 'unknown'],
  ])('compareVersions(%j, %j) = %s', (running, announced, expected) => {
    expect(compareVersions(running, announced)).toBe(expected);
  });
});
