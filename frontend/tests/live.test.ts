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
    expect(openDialog()).toMatchObject({ message: T.tunnelDropped, detail: 'exit status 1: FATAL[0000] connection lost' });
    press('Enter');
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
    expect(openDialog()?.detail).toBe('exit status 0');
    press('Enter');
    await flush();
    expect(openDialog()).toBeNull();
  });
});
