import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { T } from '../src/texts';
import { $, connectedPage, deferred, dialogsAfter, flush, installBridge, loadMarkup, openDialog, press, removeBridge, signedIn, startPage, text } from './support';

let alertSpy: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame'] });
  localStorage.clear();
  loadMarkup();
  alertSpy = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

function painted() {
  return {
    switchOn: ($('master-switch') as HTMLInputElement).checked,
    button: $('btn-apply-routes').className,
    label: text('apply-btn-text'),
    timer: $('apply-btn-timer').style.display,
    line: $('route-line-1').className,
    node: $('route-node-box').className,
    badge: text('live-ping-badge'),
    tag: document.querySelector('.game-card-grid.selected .game-tag')?.textContent,
  };
}

const DISCONNECTED = {
  switchOn: false,
  button: 'btn-apply-routes',
  label: 'APPLY ROUTES',
  timer: 'none',
  line: 'route-line',
  node: 'route-box',
  badge: '--',
  tag: 'STANDBY',
};

describe('connection state machine', () => {
  it('paints each state and calls ConnectGame with the chosen game and server', async () => {
    const connect = deferred();
    const { App } = installBridge({ Bootstrap: async () => signedIn(), ConnectGame: () => connect.promise });
    const { state } = await startPage();
    expect(painted()).toEqual({ ...DISCONNECTED, timer: '' }); // as the markup has it

    $('btn-apply-routes').click();
    expect(state.connectionState).toBe('CONNECTING');
    expect(painted()).toEqual({ ...DISCONNECTED, switchOn: true, button: 'btn-apply-routes connecting', label: T.connectingLabel });
    expect(App.ConnectGame).toHaveBeenCalledWith(7, 'Counter-Strike 2', ['cs2.exe'], '10.0.0.1', 443, '30000:40000');

    // every toggle is ignored while connecting, also the second after the call returned
    $('btn-apply-routes').click();
    connect.resolve({ success: true });
    await flush();
    $('btn-apply-routes').click();
    await vi.advanceTimersByTimeAsync(999);
    expect(state.connectionState).toBe('CONNECTING');
    expect(App.ConnectGame).toHaveBeenCalledTimes(1);

    await vi.advanceTimersByTimeAsync(1);
    expect(painted()).toEqual({
      switchOn: true,
      button: 'btn-apply-routes connected',
      label: T.disconnectLabel,
      timer: 'inline-block',
      line: 'route-line active',
      node: 'route-box active',
      badge: '--', // nothing measured yet
      tag: 'ACTIVE',
    });

    $('btn-apply-routes').click();
    expect(painted()).toEqual(DISCONNECTED);
    expect(App.DisconnectGame).toHaveBeenCalledTimes(1);
  });

  it('uses the host when the server has no IP, and the default hop range', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    const select = $('server-select') as HTMLSelectElement;
    select.value = 'ams';
    select.dispatchEvent(new Event('change'));
    $('btn-apply-routes').click();
    expect(App.ConnectGame).toHaveBeenCalledWith(7, 'Counter-Strike 2', ['cs2.exe'], 'ams.example', 8443, '20000:50000');
  });

  it('falls back to the built-in game and server when the account lists none', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn({ games: [], servers: [] }) });
    await startPage();
    $('btn-apply-routes').click();
    expect(App.ConnectGame).toHaveBeenCalledWith(1, 'Counter-Strike 2', ['cs2.exe'], '127.0.0.1', 443, '20000:50000');
  });

  /** A rejection as the bridge script makes it from a classified failure. */
  const classified = (kind: string, message: string, details: string, canElevate = false) =>
    Object.assign(new Error(message), { kind, details, canElevate });
  const CORE_LINES = 'FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface';

  it.each([
    {
      name: 'configuration refused: the kind\'s explanation, not the native side\'s words',
      rejection: classified('config', 'پیکربندی تانل توسط هسته رد شد', CORE_LINES),
      title: T.failConfigTitle,
      message: T.failConfig,
      details: CORE_LINES,
    },
    {
      name: 'a native message that wraps an English cause',
      rejection: classified('not-ready', 'هسته تانل آماده نشد: control interface did not answer', 'INFO started'),
      title: T.failNotReadyTitle,
      message: T.failNotReady,
      details: 'INFO started\ncontrol interface did not answer',
    },
    {
      name: 'a native message whose cause repeats the core\'s last line',
      rejection: classified('ended-at-once', 'هسته تانل متوقف شد: exit status 1: FATAL[0000] open tun', 'INFO start\nFATAL[0000] open tun'),
      title: T.failEndedAtOnceTitle,
      message: T.failEndedAtOnce,
      details: 'INFO start\nFATAL[0000] open tun',
    },
    {
      name: 'a native text that only says the start failed',
      rejection: classified('config', 'خطا در راهاندازی هسته تانل: خطا در اجرای باینری Sing-box: exit status 1', CORE_LINES),
      title: T.failConfigTitle,
      message: T.failConfig,
      details: CORE_LINES + '\nخطا در اجرای باینری Sing-box: exit status 1',
    },
    {
      name: 'core missing, naming the folder where it belongs',
      rejection: classified('core-missing', 'خطا در راهاندازی هسته تانل: خطا در اجرای باینری Sing-box: no such file', '/home/کاربر من/.local/share/Zelnor/bin'),
      title: T.failCoreMissingTitle,
      message: T.failCoreMissingAt,
      detail: '/home/کاربر من/.local/share/Zelnor/bin',
      details: 'خطا در اجرای باینری Sing-box: no such file',
    },
    {
      name: 'core missing on Windows: reinstalling puts it back',
      windows: true,
      rejection: classified('core-missing', 'خطا در راهاندازی هسته تانل: not found', 'C:\\Users\\کاربر\\AppData\\Local\\Zelnor\\bin'),
      title: T.failCoreMissingTitle,
      message: T.failCoreMissingWindowsAt,
      detail: 'C:\\Users\\کاربر\\AppData\\Local\\Zelnor\\bin',
      details: 'not found',
    },
    {
      name: 'core missing, with a message that is not Persian',
      rejection: classified('core-missing', 'sing-box: not found', ''),
      title: T.failCoreMissingTitle,
      message: T.failCoreMissing,
      details: 'sing-box: not found',
    },
    {
      name: 'service unreachable',
      rejection: classified('unreachable', '', 'dial tcp 10.0.0.1:443: i/o timeout'),
      title: T.failUnreachableTitle,
      message: T.failUnreachable,
      details: 'dial tcp 10.0.0.1:443: i/o timeout',
    },
    {
      name: 'a kind this page does not know',
      rejection: classified('cosmic-rays', 'x', 'y'),
      title: T.connectFailedTitle,
      message: T.failOther,
      details: 'y\nx',
    },
    {
      name: 'an unclassified Error',
      rejection: new Error('core start failed: no core'),
      title: T.connectFailedTitle,
      message: T.failOther,
      details: 'core start failed: no core',
    },
    { name: 'a plain text', rejection: 'bridge said no', title: T.connectFailedTitle, message: T.failOther, details: 'bridge said no' },
    {
      name: 'an unclassified Persian context and English cause',
      rejection: new Error('خطا در راه‌اندازی هسته تانل: exit status 1: FATAL[0000] open tun'),
      title: T.connectFailedTitle,
      message: T.failOther,
      details: 'خطا در راه‌اندازی هسته تانل:\nexit status 1: FATAL[0000] open tun',
    },
  ])('a rejected connect ($name) goes back and says why in one Persian dialog', async ({ rejection, title, message, details, detail, windows }) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    if (windows) {
      const ua = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/131.0.0.0');
      onTestFinished(() => ua.mockRestore());
    }
    installBridge({ Bootstrap: async () => signedIn(), ConnectGame: async () => Promise.reject(rejection) });
    const { state } = await startPage();
    $('btn-apply-routes').click();
    await flush();
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(painted()).toEqual(DISCONNECTED);
    expect(log).toHaveBeenCalledWith(T.connectFailedLog, rejection);
    await flush();
    expect(openDialog()).toMatchObject({ role: 'alertdialog', title, message, details, detail: detail ?? null });
    if (details !== null) expect(openDialog()).toMatchObject({ summary: T.detailsLabel, detailsLtr: true });
    expect(await dialogsAfter()).toBe(1);
    expect(alertSpy).not.toHaveBeenCalled();
  });

  it('a rejected disconnect is only logged', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const { state } = await connectedPage({ DisconnectGame: async () => Promise.reject(new Error('gone')) });
    $('btn-apply-routes').click();
    await flush();
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(log).toHaveBeenCalled();
    expect(alertSpy).not.toHaveBeenCalled();
  });

  it('the master switch connects and disconnects, and other changes are set back at the next paint', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    const sw = $('master-switch') as HTMLInputElement;
    sw.click(); // on while disconnected
    expect(state.connectionState).toBe('CONNECTING');
    sw.click(); // off while connecting: ignored, shows off until the next paint
    expect(sw.checked).toBe(false);
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(sw.checked).toBe(true);
    expect(App.ConnectGame).toHaveBeenCalledTimes(1);
    sw.click(); // off while connected
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(App.DisconnectGame).toHaveBeenCalledTimes(1);
  });

  it('keeps the ACTIVE tag and the disconnect button with the connected game while another is browsed', async () => {
    const { App } = await connectedPage();
    const tagOf = (name: string) =>
      Array.from(document.querySelectorAll('#games-grid .game-card-grid')).find((c) => c.querySelector('.game-card-name')?.textContent === name)
        ?.querySelector('.game-tag')?.textContent;
    (document.querySelectorAll('#games-grid .game-card-grid')[2] as HTMLElement).click();
    expect(document.querySelector('.game-card-grid.selected .game-card-name')?.textContent).toBe('PUBG: Battlegrounds');
    expect([tagOf('PUBG: Battlegrounds'), tagOf('Counter-Strike 2')]).toEqual(['STANDBY', 'ACTIVE']);
    expect(document.querySelectorAll('.game-tag-active').length).toBe(1);
    expect(text('apply-btn-text')).toBe(T.disconnectLabel);
    expect(text('connected-game-note')).toBe(T.connectedNotePre + 'Counter-Strike 2' + T.connectedNotePost);
    (document.querySelectorAll('#games-grid .game-card-grid')[0] as HTMLElement).click();
    expect($('connected-game-note').style.display).toBe('none');
    expect(App.ConnectGame).toHaveBeenCalledTimes(1);
  });

  it('without the bridge goes CONNECTED a second later with no native call', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => new Response(JSON.stringify(signedIn()))));
    const { state } = await startPage();
    await vi.waitFor(() => expect(state.viewState).toBe('DASHBOARD'));
    $('btn-apply-routes').click();
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.connectionState).toBe('CONNECTED');
    await vi.advanceTimersByTimeAsync(2000);
    expect(text('apply-btn-timer')).toBe('(00:02)');
    expect(text('live-ping-val')).toBe('--');
    vi.unstubAllGlobals();
  });
});

describe('live figures', () => {
  it('shows the measured figures each second', async () => {
    const stats = vi.fn(async () => ({
      is_connected: true,
      ping_ms: 48,
      jitter_ms: 3,
      probes_sent: 8,
      probes_lost: 1,
      ping_history: [50, 46, 48],
    }));
    const { App } = await connectedPage({ GetLiveStats: stats });
    expect(text('apply-btn-timer')).toBe('(00:00)');
    await vi.advanceTimersByTimeAsync(1000);
    expect(App.GetLiveStats).toHaveBeenCalledTimes(1);
    expect(text('live-ping-val')).toBe('48');
    expect(text('live-jitter-val')).toBe('3ms');
    expect(text('live-loss-val')).toBe('12.5%');
    expect(text('live-ping-badge')).toBe('48 ms');
    expect(text('apply-btn-timer')).toBe('(00:01)');
    // The timer moves every second; the figures are asked for every other (the native side measures every 2 s).
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('apply-btn-timer')).toBe('(00:02)');
    expect(App.GetLiveStats).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(63_000);
    expect(text('apply-btn-timer')).toBe('(01:05)');
    expect(App.GetLiveStats).toHaveBeenCalledTimes(33);
  });

  it('shows "--" until something was measured', async () => {
    await connectedPage({
      GetLiveStats: async () => ({ is_connected: true, ping_ms: 35, jitter_ms: 0, probes_sent: 0, probes_lost: 0, ping_history: [] }),
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('live-ping-val')).toBe('--');
    expect(text('live-jitter-val')).toBe('--');
    expect(text('live-loss-val')).toBe('--');
    expect(text('live-ping-badge')).toBe('--');
    // The node box keeps the account's figure, labelled as such.
    expect(text('node-route-ping')).toBe('41ms');
    expect($('node-route-ping-source').style.display).toBe('block');
  });

  it('labels only the service\'s figure as its estimate, not one this client measured at sign-in', async () => {
    const answer = signedIn();
    (answer.servers as Array<Record<string, unknown>>)[0].ping_measured = true;
    await connectedPage({ GetLiveStats: async () => ({ is_connected: true, node_answered: false, probes_sent: 0, ping_history: [] }) }, answer);
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('node-route-ping')).toBe('41ms');
    expect($('node-route-ping-source').style.display).toBe('none');
  });

  it.each([
    { name: 'node not answered yet', stats: { node_answered: false, ping_ms: 0, probes_sent: 3, probes_lost: 3, ping_history: [] }, ping: '--', loss: '--' },
    { name: 'answered', stats: { node_answered: true, ping_ms: 52, probes_sent: 4, probes_lost: 1, ping_history: [50, 52] }, ping: '52', loss: '25.0%' },
    { name: 'older native side, measured', stats: { ping_ms: 52, probes_sent: 2, probes_lost: 0, ping_history: [50, 52] }, ping: '52', loss: '0.0%' },
  ])('one figure, one value ($name)', async ({ stats, ping, loss }) => {
    await connectedPage({ GetLiveStats: async () => ({ is_connected: true, jitter_ms: 2, ...stats }) });
    await vi.advanceTimersByTimeAsync(1000);
    const measured = ping !== '--';
    expect({
      live: text('live-ping-val'),
      loss: text('live-loss-val'),
      badge: text('live-ping-badge'),
      node: text('node-route-ping'),
      labelled: $('node-route-ping-source').style.display,
      option: ($('server-select') as HTMLSelectElement).options[0].text,
    }).toEqual({
      live: ping,
      loss,
      badge: measured ? `${ping} ms` : '--',
      node: measured ? `${ping}ms` : '41ms',
      labelled: measured ? 'none' : 'block',
      option: measured ? `Frankfurt (${ping}ms)` : 'Frankfurt (41ms)',
    });
  });

  it('asks again only after the previous answer arrived', async () => {
    const slow = deferred();
    const { App } = await connectedPage({ GetLiveStats: () => slow.promise });
    await vi.advanceTimersByTimeAsync(5000);
    expect(App.GetLiveStats).toHaveBeenCalledTimes(1);
    slow.resolve({ is_connected: true, ping_history: [] });
    await flush();
    await vi.advanceTimersByTimeAsync(2000);
    expect(App.GetLiveStats).toHaveBeenCalledTimes(2);
  });

  it.each([
    { name: 'an older native side', gone: { is_connected: false } },
    { name: 'the tunnel state', gone: { is_connected: true, tunnel_state: 'ended' } },
  ])('a tunnel found gone ($name) turns the page DISCONNECTED at once, then offers to connect again', async ({ gone }) => {
    const { state, App } = await connectedPage({ GetLiveStats: async () => gone });
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(painted()).toEqual(DISCONNECTED);
    // The native side's own word, with the cause, may still come: the dialog waits for it a moment.
    expect(openDialog()).toBeNull();
    await vi.advanceTimersByTimeAsync(1500);
    expect(openDialog()).toMatchObject({ title: T.tunnelDroppedTitle, message: T.tunnelDropped, buttons: [T.reconnect, T.dialogClose] });
    press('Enter');
    await flush();
    expect(App.ConnectGame).toHaveBeenCalledTimes(2);
    expect(App.ConnectGame.mock.calls[1]).toEqual(App.ConnectGame.mock.calls[0]);
    expect(state.connectionState).toBe('CONNECTING');
  });

  it('ignores a late answer that belongs to an earlier connection', async () => {
    const slow = deferred();
    const { state } = await connectedPage({ GetLiveStats: () => slow.promise });
    await vi.advanceTimersByTimeAsync(1000);
    $('btn-apply-routes').click(); // disconnect while the answer is pending
    slow.resolve({ is_connected: false });
    await flush();
    await vi.advanceTimersByTimeAsync(100);
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(openDialog()).toBeNull();
  });

  it('draws ping_history scaled into the chart', async () => {
    const ops: Array<[string, number, number]> = [];
    const ctx = {
      clearRect: vi.fn(),
      beginPath: vi.fn(),
      moveTo: (x: number, y: number) => ops.push(['M', x, y]),
      lineTo: (x: number, y: number) => ops.push(['L', x, y]),
      stroke: vi.fn(),
      strokeStyle: '',
      lineWidth: 0,
    };
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(ctx as unknown as CanvasRenderingContext2D);
    await connectedPage({ GetLiveStats: async () => ({ is_connected: true, ping_ms: 30, ping_history: [40, 50, 30] }) });
    await vi.advanceTimersByTimeAsync(1000);
    // low 25, high 55: y = 36 - (v - 25) / 30 * 36
    expect(ops).toEqual([
      ['M', 0, 18],
      ['L', 190, 6],
      ['L', 380, 30],
    ]);
    expect(ctx.strokeStyle).toBe('#10b981');
    expect(ctx.lineWidth).toBe(2);
    expect(ctx.clearRect).toHaveBeenCalledWith(0, 0, 380, 36);
  });
});

describe('figures of a tunnel that ended', () => {
  const MEASURED = { is_connected: true, node_answered: true, ping_ms: 52, jitter_ms: 2, probes_sent: 4, probes_lost: 0, ping_history: [50, 52] };
  const CLEARED = { live: '--', jitter: '--', loss: '--', badge: '--', timer: '(00:00)', history: [] as number[] };
  const figures = (state: { pingHistory: number[] }) => ({
    live: text('live-ping-val'),
    jitter: text('live-jitter-val'),
    loss: text('live-loss-val'),
    badge: text('live-ping-badge'),
    timer: text('apply-btn-timer'),
    history: state.pingHistory,
  });

  it.each([
    { how: 'disconnect', end: async () => $('btn-apply-routes').click() },
    { how: 'sign-out', end: async () => $('btn-logout').click() },
    {
      how: 'a deep link to another account',
      end: async (emit: (n: string, ...a: unknown[]) => void) => emit('deep-link-auth', 'other-token'),
    },
  ])('are cleared by $how', async ({ end }) => {
    let answer = signedIn();
    const bridge = await connectedPage({ GetLiveStats: async () => MEASURED, Bootstrap: async () => answer });
    await vi.advanceTimersByTimeAsync(3000);
    expect(figures(bridge.state)).toMatchObject({ live: '52', timer: '(00:03)' });
    answer = signedIn({ user: { id: 'u-other', is_authenticated: true } });
    await end(bridge.emit);
    await flush();
    expect(bridge.state.connectionState).toBe('DISCONNECTED');
    expect(figures(bridge.state)).toEqual(CLEARED);
    expect(bridge.App.DisconnectGame).toHaveBeenCalledTimes(1);
  });

  it('a connect that the sign-out overtook and the native side ended shows no failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let refuse: (e: unknown) => void = () => undefined;
    installBridge({
      Bootstrap: async () => signedIn(),
      ConnectGame: () => new Promise((_, reject) => (refuse = reject)),
    });
    const page = await startPage();
    $('btn-apply-routes').click();
    await flush();
    $('btn-logout').click();
    await flush();
    refuse(Object.assign(new Error('the connection was ended while the core started'), { kind: 'other' }));
    await flush();
    expect(page.state.connectionState).toBe('DISCONNECTED');
    expect(openDialog()).toBeNull();
  });

  it('the same account entering again keeps its tunnel', async () => {
    const bridge = await connectedPage({ GetLiveStats: async () => MEASURED });
    bridge.emit('deep-link-auth', 'same-account-token');
    await flush();
    expect(bridge.state.connectionState).toBe('CONNECTED');
  });

  it.each([
    {
      name: 'with the native side\'s explanation and the core\'s lines',
      args: ['هسته تانل پس از شش تلاش دوباره راه نیفتاد.', { kind: 'other', details: 'panic: runtime error', can_elevate: false, game: '7', server: '10.0.0.1' }],
      message: 'هسته تانل پس از شش تلاش دوباره راه نیفتاد.',
      details: 'panic: runtime error',
    },
    { name: 'in the older form, the core\'s output alone', args: ['core exited with status 1'], message: T.tunnelDropped, details: 'core exited with status 1' },
    { name: 'with a kind and no words', args: ['', { kind: 'config', details: '' }], message: T.failConfig, details: null },
    {
      name: 'a core gone missing, naming its folder',
      args: ['فایل هسته تانل پیدا نشد.', { kind: 'core-missing', details: '/opt/zelnor data/bin' }],
      message: T.failCoreMissingAt,
      detail: '/opt/zelnor data/bin',
      details: null,
    },
  ])('"tunnel-ended" ($name) turns the page DISCONNECTED, clears the figures and shows one dialog', async ({ args, message, details, detail }) => {
    const bridge = await connectedPage({ GetLiveStats: async () => MEASURED });
    await vi.advanceTimersByTimeAsync(1000);
    bridge.emit('tunnel-ended', ...args);
    await flush();
    expect(bridge.state.connectionState).toBe('DISCONNECTED');
    expect(figures(bridge.state)).toEqual(CLEARED);
    expect(openDialog()).toMatchObject({ title: T.tunnelDroppedTitle, message, details, detail: detail ?? null, buttons: [T.reconnect, T.dialogClose] });
    // The poll that finds the tunnel gone afterwards adds no second dialog.
    expect(await dialogsAfter()).toBe(1);
    await vi.advanceTimersByTimeAsync(3000);
    expect(openDialog()).toBeNull();
  });

  it('a tunnel the poll found gone and the native side\'s word after it make one dialog, with the word', async () => {
    let stats: Record<string, unknown> = MEASURED;
    const bridge = await connectedPage({ GetLiveStats: async () => stats });
    await vi.advanceTimersByTimeAsync(1000);
    stats = { is_connected: false, tunnel_state: 'ended' };
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.state.connectionState).toBe('DISCONNECTED');
    bridge.emit('tunnel-ended', 'اتصال تانل به سرور قطع شد.', { kind: 'unreachable', details: 'i/o timeout' });
    await flush();
    expect(openDialog()).toMatchObject({ message: 'اتصال تانل به سرور قطع شد.', details: 'i/o timeout' });
    expect(await dialogsAfter()).toBe(1);
  });

  it('"اتصال مجدد" connects the same game and server again, whatever the user browsed meanwhile', async () => {
    const bridge = await connectedPage({ GetLiveStats: async () => MEASURED });
    const first = bridge.App.ConnectGame.mock.calls[0];
    (document.querySelectorAll<HTMLElement>('#games-grid .game-card-grid')[1]).click();
    const select = $('server-select') as HTMLSelectElement;
    select.value = 'ams';
    select.dispatchEvent(new Event('change'));
    bridge.emit('tunnel-ended', 'تانل قطع شد.', { kind: 'other', details: '' });
    await flush();
    press('Enter');
    await flush();
    expect(bridge.App.ConnectGame.mock.calls[1]).toEqual(first);
  });

  it('after the page was built again, the event names the game and the server to connect again', async () => {
    const bridge = installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    // A page that knows of the connection only from the native side.
    state.connectionState = 'CONNECTED';
    bridge.emit('tunnel-ended', 'تانل قطع شد.', { kind: 'other', details: '', game: 'PUBG: Battlegrounds', game_id: 9, server: 'ams.example' });
    await flush();
    press('Enter');
    await flush();
    expect(bridge.App.ConnectGame).toHaveBeenCalledWith(9, 'PUBG: Battlegrounds', ['TslGame.exe', 'pubg.exe'], 'ams.example', 8443, '20000:50000');
  });

  it('missing rights when the tunnel ends offer the restart, not a reconnect', async () => {
    const bridge = await connectedPage({ GetLiveStats: async () => MEASURED });
    bridge.emit('tunnel-ended', 'دسترسی کافی نیست', { kind: 'rights', details: 'operation not permitted', can_elevate: true });
    await flush();
    expect(openDialog()).toMatchObject({ title: T.rightsTitle, buttons: [T.rightsRestart, T.dialogCancel], details: 'operation not permitted' });
    press('Escape');
  });

  it('while the window is hidden nothing is asked or painted; on return at once', async () => {
    let hidden = true;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
    onTestFinished(() => {
      delete (document as { visibilityState?: unknown }).visibilityState;
    });
    const bridge = await connectedPage({ GetLiveStats: async () => MEASURED });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.App.GetLiveStats).not.toHaveBeenCalled();
    expect(text('live-ping-val')).toBe('--');
    expect(text('apply-btn-timer')).toBe('(00:00)');
    hidden = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await flush();
    // Caught up at once, not at the next tick.
    expect(text('live-ping-val')).toBe('52');
    expect(text('apply-btn-timer')).toBe('(00:10)');
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('apply-btn-timer')).toBe('(00:11)');
    // Hidden again: the timer stops with it.
    hidden = true;
    document.dispatchEvent(new Event('visibilitychange'));
    const asked = bridge.App.GetLiveStats.mock.calls.length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(text('apply-btn-timer')).toBe('(00:11)');
    expect(bridge.App.GetLiveStats).toHaveBeenCalledTimes(asked);
  });
});

describe('tunnel adapter without rights', () => {
  it.each([
    { canElevate: true, answer: 'Enter', restart: true, restarted: true, after: null },
    { canElevate: true, answer: 'Enter', restart: true, restarted: false, after: T.rightsRestartFailed },
    { canElevate: true, answer: 'Escape', restart: false, restarted: true, after: null },
    { canElevate: false, answer: 'Enter', restart: false, restarted: true, after: null },
  ])('a connect refused for rights (can elevate: $canElevate), $answer, restarted: $restarted: one question, never the general failure', async ({ canElevate, answer, restart, restarted, after }) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const refused = Object.assign(new Error('برای ساخت آداپتور دسترسی لازم است'), { kind: 'rights', details: 'open tun: operation not permitted', canElevate });
    const bridge = installBridge({
      Bootstrap: async () => signedIn(),
      ConnectGame: async () => Promise.reject(refused),
      RestartAsAdministrator: async () => restarted,
    });
    await startPage();
    $('btn-apply-routes').click();
    await flush();
    await flush();
    expect(openDialog()).toMatchObject({
      title: T.rightsTitle,
      message: canElevate ? T.rightsElevate : T.rightsLinux,
      buttons: canElevate ? [T.rightsRestart, T.dialogCancel] : [T.dialogOk],
      details: 'open tun: operation not permitted',
    });
    press(answer);
    await flush();
    expect(bridge.App.RestartAsAdministrator).toHaveBeenCalledTimes(restart ? 1 : 0);
    expect(openDialog()?.message ?? null).toBe(after);
    if (after === null) {
      await vi.advanceTimersByTimeAsync(3000);
      expect(openDialog()).toBeNull();
    }
  });

  it.each([
    { name: 'Linux', canElevate: false, file: '/home/کاربر من/.local/share/Zelnor/bin/sing-box' },
    { name: 'Windows', canElevate: true, file: 'C:\\Users\\کاربر\\AppData\\Local\\Zelnor\\bin\\sing-box.exe' },
  ])('the rights question names the core file it speaks of ($name), apart from the core\'s lines', async ({ canElevate, file }) => {
    const refused = Object.assign(new Error('برای ساخت آداپتور دسترسی لازم است'), {
      kind: 'rights',
      details: file + '\nopen tun: operation not permitted',
      canElevate,
    });
    installBridge({ Bootstrap: async () => signedIn(), ConnectGame: async () => Promise.reject(refused) });
    await startPage();
    $('btn-apply-routes').click();
    await flush();
    await flush();
    expect(openDialog()).toMatchObject({ title: T.rightsTitle, detail: file, details: 'open tun: operation not permitted' });
  });

  it('the old separate event is no longer heard', async () => {
    const bridge = installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    bridge.emit('tunnel-needs-rights', { can_elevate: true });
    await flush();
    expect(openDialog()).toBeNull();
  });
});
