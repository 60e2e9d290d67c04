import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CLOSE_CHOICE_KEY, CLOSE_TEXTS } from '../src/close_dialog';
import { $, activeView, deferred, flush, installBridge, loadMarkup, press, removeBridge, signedIn, startPage, text } from './support';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(new Date('2026-05-01T12:00:00Z'));
  localStorage.clear();
  loadMarkup();
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

function closeDialog() {
  const panel = document.querySelector<HTMLElement>('#close-dialog .dialog-panel');
  return panel ? Array.from(panel.querySelectorAll('button'), (b) => b.textContent) : null;
}

describe('closing while connected', () => {
  it('asks, and a remembered answer is given at once until the settings tab changes it back', async () => {
    const bridge = installBridge({ Bootstrap: async () => signedIn(), CloseDecision: async () => null });
    await startPage();
    const select = $('close-choice-select') as HTMLSelectElement;
    expect(select.value).toBe('ask');

    const cases: Array<{ press: string; remember: boolean; decided: string | null; stored: string | null }> = [
      { press: 'close-cancel', remember: true, decided: null, stored: null },
      { press: 'close-quit', remember: false, decided: 'quit', stored: null },
      { press: 'close-keep', remember: true, decided: 'tray', stored: 'tray' },
    ];
    for (const c of cases) {
      bridge.App.CloseDecision.mockClear();
      bridge.emit('close-requested');
      await flush();
      expect(closeDialog()).toEqual([CLOSE_TEXTS.keep, CLOSE_TEXTS.quit, CLOSE_TEXTS.cancel]);
      bridge.emit('close-requested'); // pressed again: still one question
      await flush();
      expect(document.querySelectorAll('#close-dialog')).toHaveLength(1);
      ($('close-remember') as HTMLInputElement).checked = c.remember;
      $(c.press).click();
      await flush();
      expect(closeDialog()).toBeNull();
      expect(bridge.App.CloseDecision.mock.calls).toEqual(c.decided ? [[c.decided]] : []);
      expect(localStorage.getItem(CLOSE_CHOICE_KEY)).toBe(c.stored);
    }

    // Remembered: no question.
    bridge.App.CloseDecision.mockClear();
    bridge.emit('close-requested');
    await flush();
    expect(closeDialog()).toBeNull();
    expect(bridge.App.CloseDecision.mock.calls).toEqual([['tray']]);

    // The settings tab shows the remembered choice and changes it back.
    select.dispatchEvent(new Event('focus'));
    expect(select.value).toBe('tray');
    select.value = 'ask';
    select.dispatchEvent(new Event('change'));
    expect(localStorage.getItem(CLOSE_CHOICE_KEY)).toBeNull();
    bridge.emit('close-requested');
    await flush();
    expect(closeDialog()).not.toBeNull();
  });
  it('holds the focus: Tab and Shift+Tab go round its controls, Enter never reaches the page behind', async () => {
    const bridge = installBridge({ Bootstrap: async () => signedIn(), CloseDecision: async () => null });
    const { state } = await startPage();
    const card = document.querySelectorAll<HTMLElement>('#games-grid .game-card-grid')[1];
    card.focus();
    bridge.emit('close-requested');
    await flush();
    expect(document.activeElement?.id).toBe('close-keep');
    expect($('view-dashboard').closest('[inert]')).not.toBeNull();
    const stops: Array<[string, boolean, string]> = [
      ['Tab', false, 'close-quit'],
      ['Tab', false, 'close-cancel'],
      ['Tab', false, 'close-remember'],
      ['Tab', false, 'close-keep'],
      ['Tab', true, 'close-remember'],
      ['Tab', true, 'close-cancel'],
    ];
    for (const [key, shift, id] of stops) {
      press(key, shift);
      expect(document.activeElement?.id).toBe(id);
    }
    // Enter on the check box chooses nothing; the focus somewhere behind (a click before the dialog) acts on nothing.
    press('Tab', true);
    press('Tab', true);
    press('Tab', true);
    expect(document.activeElement?.id).toBe('close-remember');
    press('Enter');
    card.focus();
    press('Enter');
    expect(state.selectedGame?.id).toBe(7);
    expect(closeDialog()).not.toBeNull();
    expect(bridge.App.CloseDecision).not.toHaveBeenCalled();
    press('Escape');
    expect(closeDialog()).toBeNull();
    expect($('view-dashboard').closest('[inert]')).toBeNull();
    expect(document.activeElement).toBe(card);
  });
});

describe('a page created while a tunnel runs', () => {
  it('takes the game, the server, the timer and the figures from the native side, and the end of it', async () => {
    const native = {
      is_connected: true,
      connected_game: 'Dota 2',
      connected_game_id: 8,
      server_address: 'ams.example',
      server_port: 8443,
      hop_ports: '',
      process_names: ['dota2.exe'],
      target_node: 'ams.example',
      uptime_sec: 125,
      ping_ms: 52,
      node_answered: true,
      ping_history: [50, 52],
      jitter_ms: 2,
      probes_sent: 2,
      probes_lost: 0,
    };
    let stats: Record<string, unknown> = native;
    const bridge = installBridge({ Bootstrap: async () => signedIn(), GetLiveStats: async () => stats });
    const { state } = await startPage();
    expect(state.connectionState).toBe('DISCONNECTED');

    bridge.emit('connection-changed');
    await flush();
    expect(state.connectionState).toBe('CONNECTED');
    expect(state.connectedGame?.name).toBe('Dota 2');
    expect(state.connectedServer?.id).toBe('ams');
    expect(text('live-ping-val')).toBe('52');
    await vi.advanceTimersByTimeAsync(1000);
    expect(text('apply-btn-timer')).toBe('(02:06)');

    // The tray disconnected meanwhile.
    stats = { ...native, is_connected: false, connected_game: '' };
    bridge.emit('connection-changed');
    await flush();
    expect(state.connectionState).toBe('DISCONNECTED');

    // Signed out, the page shows no connection, whatever the native side says.
    $('btn-logout').click();
    await flush();
    stats = native;
    bridge.emit('connection-changed');
    await flush();
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(text('apply-btn-text')).toBe('APPLY ROUTES');
  });

  it('comes back on the server the user chose, among servers alike in address and port', async () => {
    const alike = { host: 'node.example', server_ip: '', port: 443, flag: '', ping_ms: 30 };
    const answer = signedIn({
      servers: [
        { ...alike, id: 'a', name: 'Node A', hop_ports: '20000:30000' },
        { ...alike, id: 'b', name: 'Node B', hop_ports: '40000:50000' },
        { ...alike, id: 'c', name: 'Node C', hop_ports: '' },
      ],
    });
    let stats: Record<string, unknown> = {};
    const bridge = installBridge({ Bootstrap: async () => answer, GetLiveStats: async () => stats });
    const { state } = await startPage();
    const native = { is_connected: true, connected_game: 'Dota 2', connected_game_id: 8, server_address: 'node.example', server_port: 443, node_answered: false };
    // What ConnectGame was given for each: its hop ports, or the default range for a server without.
    for (const [hops, id, name] of [['40000:50000', 'b', 'Node B'], ['20000:50000', 'c', 'Node C'], ['20000:30000', 'a', 'Node A']]) {
      stats = { ...native, hop_ports: hops };
      bridge.emit('connection-changed');
      await flush();
      expect(state.connectedServer?.id).toBe(id);
      expect(state.selectedServer?.id).toBe(id);
      expect(($('server-select') as HTMLSelectElement).value).toBe(id);
      expect(text('node-route-name')).toBe(name);
      expect(state.selectedGame?.name).toBe('Dota 2');
      stats = { ...native, is_connected: false, connected_game: '' };
      bridge.emit('connection-changed');
      await flush();
    }
  });

  it('comes back with the account and the connection the native side kept, without the service, before it is shown', async () => {
    localStorage.setItem('zelnor_user_token', 'tok-1');
    const kept = deferred<unknown>();
    const bridge = installBridge({
      KeptAccount: (token) => (token === 'tok-1' ? kept.promise : Promise.resolve(null)),
      GetLiveStats: async () => ({ is_connected: true, connected_game: 'Dota 2', connected_game_id: 8, server_address: 'ams.example', server_port: 8443, uptime_sec: 5, ping_ms: 40, ping_history: [] }),
    });
    const seenWhenReady: string[] = [];
    window.zelnor!.ready = vi.fn(() => seenWhenReady.push(activeView()));
    const { state } = await startPage();
    expect(window.zelnor!.ready).not.toHaveBeenCalled(); // nothing whole to show yet

    kept.resolve(signedIn());
    await flush();
    expect(bridge.App.Bootstrap).not.toHaveBeenCalled();
    expect(seenWhenReady).toEqual(['view-dashboard']);
    expect(state.connectionState).toBe('CONNECTED');
    expect(state.connectedGame?.name).toBe('Dota 2');
  });

  // The shell tells a page created while a tunnel runs as soon as it has loaded: usually before the kept account
  // has come, sometimes after the page has asked for the connection.
  it.each([
    { heard: 'while the kept account is on its way', asks: 1 },
    { heard: 'after the page asked for the connection', asks: 2 },
  ])('asks for the connection once per news: event heard $heard', async ({ heard, asks }) => {
    localStorage.setItem('zelnor_user_token', 'tok-1');
    const kept = deferred<unknown>();
    const stats = deferred<unknown>();
    const bridge = installBridge({
      KeptAccount: () => kept.promise,
      GetLiveStats: () => stats.promise,
    });
    const { state } = await startPage();
    if (heard === 'while the kept account is on its way') bridge.emit('connection-changed');
    kept.resolve(signedIn());
    await flush();
    expect(bridge.App.GetLiveStats).toHaveBeenCalledTimes(1);
    if (heard === 'after the page asked for the connection') bridge.emit('connection-changed');
    stats.resolve({ is_connected: true, connected_game: 'Dota 2', connected_game_id: 8, server_address: 'ams.example', server_port: 8443, uptime_sec: 5, ping_history: [] });
    await flush();
    await flush();
    expect(bridge.App.GetLiveStats).toHaveBeenCalledTimes(asks);
    expect(state.connectedGame?.name).toBe('Dota 2');
  });

  it('asks the service as at a first start when nothing is kept, and is shown with the splash meanwhile', async () => {
    localStorage.setItem('zelnor_user_token', 'tok-1');
    const answer = deferred<unknown>();
    const bridge = installBridge({ Bootstrap: () => answer.promise });
    window.zelnor!.ready = vi.fn();
    await startPage();
    expect(bridge.App.KeptAccount).toHaveBeenCalledWith('tok-1');
    expect(bridge.App.Bootstrap).toHaveBeenCalledWith('tok-1');
    expect(window.zelnor!.ready).toHaveBeenCalledTimes(1);
    expect(activeView()).toBe('view-splash');
    answer.resolve(signedIn());
    await flush();
    expect(activeView()).toBe('view-dashboard');
  });
});
