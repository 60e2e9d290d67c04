import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { formatBytes, LIVE_TEXTS, renderHealth, renderTraffic } from '../src/live';
import { T } from '../src/texts';
import { $, connectedPage, deferred, flush, installBridge, loadMarkup, openDialog, press, removeBridge, signedIn, startPage, text } from './support';

let alertSpy: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'requestAnimationFrame'] });
  loadMarkup();
  alertSpy = vi.spyOn(window, 'alert').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

describe('the traffic line', () => {
  it.each([
    ['no answer from the core', { traffic_known: false, game_connections: 3 }, 'unknown', LIVE_TEXTS.trafficUnknown],
    ['a malformed answer', { traffic_known: 'yes', game_connections: 3 }, 'unknown', LIVE_TEXTS.trafficUnknown],
    ['the game not running', { traffic_known: true, game_connections: 0 }, 'waiting', LIVE_TEXTS.gameNotRunning],
    ['counts of the wrong type', { traffic_known: true, game_connections: '4' }, 'waiting', LIVE_TEXTS.gameNotRunning],
    ['the game around the tunnel', { traffic_known: true, game_connections: 0, game_bypass_connections: 1 }, 'bypass', LIVE_TEXTS.gameBypassing],
  ])('%s', (_name, stats, state, line) => {
    renderTraffic(stats);
    expect($('live-traffic').className).toBe(`live-traffic ${state}`);
    expect(text('live-traffic')).toBe(line);
  });

  it('shows the game rates, total, connections and processes as text', () => {
    renderTraffic({
      traffic_known: true,
      game_connections: 2,
      game_upload_rate: 12595,
      game_download_rate: 51200,
      game_upload_bytes: 1048576,
      game_download_bytes: 524288,
      game_processes: ['cs2.exe', '<img src=x onerror=alert(1)>', 7],
    });
    expect($('live-traffic').className).toBe('live-traffic flowing');
    expect(text('live-traffic')).toBe(
      `${LIVE_TEXTS.trafficLabel} ↑ 12.3 KB/s  ↓ 50.0 KB/s · 2 ${LIVE_TEXTS.connections} cs2.exe, <img src=x onerror=alert(1)>`,
    );
    expect($('live-traffic').title).toBe(`${LIVE_TEXTS.total} 1.5 MB`);
    expect($('live-traffic').querySelector('img')).toBeNull();
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [-5, '0 B'],
  ])('%d bytes read %s', (bytes, shown) => expect(formatBytes(bytes)).toBe(shown));
});

describe('the health line', () => {
  it.each([
    ['no verdict yet', { tunnel_checked: false, tunnel_failures: 5 }, 'live-health', ''],
    ['carried', { tunnel_checked: true, tunnel_ok: true, tunnel_delay_ms: 87 }, 'live-health ok', `${LIVE_TEXTS.healthOk} (87 ms)`],
    ['one failure', { tunnel_checked: true, tunnel_ok: false, tunnel_failures: 1 }, 'live-health', ''],
    ['two failures in a row', { tunnel_checked: true, tunnel_ok: false, tunnel_failures: 2 }, 'live-health warning', LIVE_TEXTS.healthWarning],
  ])('%s', (_name, stats, className, line) => {
    renderHealth(stats);
    expect($('live-health').className).toBe(className);
    expect(text('live-health')).toBe(line);
  });

  it('keeps its figure number first: "87 ms" in a left-to-right isolate of its own', () => {
    renderHealth({ tunnel_checked: true, tunnel_ok: true, tunnel_delay_ms: 87 });
    const fig = $('live-health').querySelector('bdi');
    expect([fig?.textContent, fig?.getAttribute('dir')]).toEqual(['87 ms', 'ltr']);
  });
});

describe('a live card without a direct figure says why', () => {
  const BASE = { is_connected: true, tunnel_state: 'connected', ping_ms: 0, ping_history: [], jitter_ms: 0, probes_lost: 0 };
  it.each([
    ['nothing measured yet', { probes_sent: 0, node_answered: false }, T.pingNotYet, null],
    ['the node does not answer, no health verdict', { probes_sent: 4, node_answered: false }, T.pingNoAnswer, null],
    [
      'the node does not answer, the tunnel does',
      { probes_sent: 4, node_answered: false, tunnel_checked: true, tunnel_ok: true, tunnel_delay_ms: 48 },
      `${T.pingNoAnswer} ${T.pingTunnelDelay}48 ms`,
      '48 ms',
    ],
    ['measured', { probes_sent: 4, node_answered: true, ping_ms: 52, ping_history: [52] }, '', null],
  ])('%s', async (_name, stats, note, figure) => {
    await connectedPage({ GetLiveStats: async () => ({ ...BASE, ...stats }) });
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('live-ping-note')).toBe(note);
    expect($('live-ping-note').style.display).toBe(note === '' ? 'none' : 'block');
    expect($('live-ping-note').querySelector('bdi[dir="ltr"]')?.textContent ?? null).toBe(figure);
  });
});

describe('a core the native side starts again', () => {
  const LIVE = { is_connected: true, tunnel_state: 'connected', node_answered: true, ping_ms: 40, ping_history: [40], probes_sent: 2, probes_lost: 0 };

  it('shows the attempt on the button and the card, keeps the session\'s timer and returns to connected by itself', async () => {
    const started = Date.now() - 95_000; // the session began before this page knew of it
    let stats: Record<string, unknown> = { ...LIVE, tunnel_state: 'reconnecting', reconnect_attempt: 2, is_connected: false, session_started_at_ms: started };
    const { state, App } = await connectedPage({ GetLiveStats: async () => stats });
    await vi.advanceTimersByTimeAsync(1000);
    const retrying = `${T.reconnecting} (${T.reconnectAttempt}2)`;
    expect(state.connectionState).toBe('CONNECTED');
    expect([text('apply-btn-text'), $('btn-apply-routes').className]).toEqual([retrying, 'btn-apply-routes connecting']);
    expect(text('live-ping-note')).toBe(retrying);
    expect(text('apply-btn-timer')).toBe('(01:37)'); // 95 s before, plus the connect's second and one tick
    expect(openDialog()).toBeNull();

    stats = { ...LIVE, session_started_at_ms: started };
    await vi.advanceTimersByTimeAsync(2000);
    expect([text('apply-btn-text'), $('btn-apply-routes').className]).toEqual([T.disconnectLabel, 'btn-apply-routes connected']);
    expect(text('live-ping-note')).toBe('');
    expect(openDialog()).toBeNull();
    expect(App.DisconnectGame).not.toHaveBeenCalled();
  });

  it('a click while it retries disconnects', async () => {
    const { state, App } = await connectedPage({ GetLiveStats: async () => ({ ...LIVE, tunnel_state: 'reconnecting', reconnect_attempt: 1 }) });
    await vi.advanceTimersByTimeAsync(1000);
    $('btn-apply-routes').click();
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(App.DisconnectGame).toHaveBeenCalledTimes(1);
    expect(text('apply-btn-text')).toBe('APPLY ROUTES');
  });

  it.each([
    ['a server of the account', 'ams.example', '', 'Amsterdam', ['ams.example', 8443, '20000:50000']],
    ['a server the account does not list', '10.9.9.9', 'Node X', 'Node X', ['10.9.9.9', 443, '30000:40000']],
  ])('offers %s with the best ping as one click, which connects the same game there', async (_name, address, name, label, args) => {
    const { App } = await connectedPage({ GetLiveStats: async () => ({ ...LIVE, best_server: address, best_server_name: name }) });
    await vi.advanceTimersByTimeAsync(1000);
    const offer = $('live-best-server');
    expect([offer.style.display, offer.textContent]).toEqual(['block', T.bestServerPre + label]);
    offer.click();
    await flush();
    expect(App.ConnectGame).toHaveBeenCalledTimes(2);
    expect(App.ConnectGame.mock.calls[1]).toEqual([7, 'Counter-Strike 2', ['cs2.exe'], ...args]);
    expect(App.DisconnectGame).not.toHaveBeenCalled(); // the native side ends the running core itself
  });

  it('offers nothing when the best server is the connected one', async () => {
    await connectedPage({ GetLiveStats: async () => ({ ...LIVE, best_server: '10.0.0.1', best_server_name: 'Frankfurt' }) });
    await vi.advanceTimersByTimeAsync(1000);
    expect($('live-best-server').style.display).toBe('none');
  });
});

describe('the live card through the page', () => {
  it('fills the traffic and health lines from the live figures, and shows -- before the node answered', async () => {
    await connectedPage({
      GetLiveStats: async () => ({
        is_connected: true,
        ping_ms: 35,
        ping_history: [],
        probes_sent: 0,
        probes_lost: 0,
        node_answered: false,
        traffic_known: true,
        game_connections: 1,
        game_upload_rate: 2048,
        game_download_rate: 4096,
        game_processes: ['cs2.exe'],
        tunnel_checked: true,
        tunnel_ok: true,
        tunnel_delay_ms: 90,
      }),
    });
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('live-ping-val')).toBe('--');
    expect(text('live-loss-val')).toBe('--');
    expect(text('live-traffic')).toContain('↑ 2.0 KB/s  ↓ 4.0 KB/s');
    expect(text('live-health')).toBe(`${LIVE_TEXTS.healthOk} (90 ms)`);
  });

  it('a tunnel that ends on its own turns the page DISCONNECTED at once and quotes the core', async () => {
    const { state, emit, App } = await connectedPage();
    emit('tunnel-ended', 'exit status 1: FATAL[0000] connection lost');
    expect(state.connectionState).toBe('DISCONNECTED');
    expect($('btn-apply-routes').className).toBe('btn-apply-routes');
    await vi.advanceTimersByTimeAsync(50);
    // The page's own dialog, the core's words isolated in their own direction.
    expect(openDialog()).toMatchObject({ message: T.tunnelDropped, details: 'exit status 1: FATAL[0000] connection lost', detailsLtr: true });
    press('Escape');
    // The next second's figures do not raise it again.
    await vi.advanceTimersByTimeAsync(3000);
    expect(openDialog()).toBeNull();
    expect(alertSpy).not.toHaveBeenCalled();
    expect(App.GetLiveStats).not.toHaveBeenCalled();
  });

  it('an end while connecting undoes that connect; an end when disconnected is ignored', async () => {
    const connect = deferred();
    const { App, emit } = installBridge({ Bootstrap: async () => signedIn(), ConnectGame: () => connect.promise });
    const { state } = await startPage();
    emit('tunnel-ended', 'late');
    await vi.advanceTimersByTimeAsync(50);
    expect(openDialog()).toBeNull();

    $('btn-apply-routes').click();
    connect.resolve({ success: true });
    await flush();
    emit('tunnel-ended', 'exit status 0');
    await vi.advanceTimersByTimeAsync(1000);
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(App.DisconnectGame).toHaveBeenCalledTimes(1);
    expect(openDialog()?.details).toBe('exit status 0');
    press('Escape');
    await flush();
    expect(openDialog()).toBeNull();
  });
});
