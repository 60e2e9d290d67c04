import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CHOICES_KEY } from '../src/choices';
import { T } from '../src/texts';
import { $, activeView, click, installBridge, loadMarkup, removeBridge, signedIn, startPage, text, typeInto } from './support';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  loadMarkup();
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

async function dashboardWith(answer: Record<string, unknown>) {
  const bridge = installBridge({ Bootstrap: async () => answer });
  const mods = await startPage();
  expect(activeView()).toBe('view-dashboard');
  return { ...bridge, ...mods };
}

function cardNames(): string[] {
  return Array.from(document.querySelectorAll('#games-grid .game-card-name')).map((el) => el.textContent ?? '');
}

describe('subscription badge', () => {
  it.each([
    { sub: { status: 'trial', traffic_remaining_mb: 750 }, icon: 'gift', text: T.trialPre + '750' + T.trialPost, color: '#06b6d4', renew: 'none', isolated: '750 MB' },
    { sub: { status: 'trial' }, icon: 'gift', text: T.trialPre + '0' + T.trialPost, color: '#06b6d4', renew: 'none', isolated: '0 MB' },
    { sub: { status: 'active', days_left: 27 }, icon: 'star', text: T.activePre + '27' + T.activePost, color: '#10b981', renew: 'none' },
    { sub: { status: 'exhausted' }, icon: 'octagonX', text: T.exhaustedText, color: '#ef4444', renew: 'block' },
    { sub: { status: 'expired' }, icon: 'hourglass', text: T.expiredText, color: '#eab308', renew: 'block' },
    { sub: { status: '' }, icon: 'lock', text: T.noneText, color: '#94a3b8', renew: 'block' },
    { sub: { status: 'constructor' }, icon: 'lock', text: T.noneText, color: '#94a3b8', renew: 'block' },
    { sub: null, icon: 'lock', text: T.noneText, color: '#94a3b8', renew: 'block' },
  ])('$sub', async ({ sub, icon, text: label, color, renew, isolated }) => {
    await dashboardWith(signedIn({ subscription: sub }));
    expect($('sub-badge-icon').dataset.icon).toBe(icon);
    expect($('sub-badge-icon').querySelector('svg')).not.toBeNull();
    expect(text('sub-badge-text')).toBe(label);
    // A figure with a Latin unit keeps its own order inside the Persian text.
    expect($('sub-badge-text').querySelector('bdi[dir="ltr"]')?.textContent ?? null).toBe(isolated ?? null);
    expect($('sub-status-badge').style.color).toBe(hexToRgb(color));
    expect($('btn-renew-sub').style.display).toBe(renew);
  });
});

function hexToRgb(hex: string): string {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
}

describe('enterDashboard', () => {
  it('fills the catalogue, servers and inspector, and selects the first game', async () => {
    const { state } = await dashboardWith(signedIn());
    expect(cardNames()).toEqual(['Counter-Strike 2', 'Dota 2', 'PUBG: Battlegrounds', 'Chess Online']);
    expect(state.selectedGame?.id).toBe(7);
    expect(text('inspector-title')).toBe('Counter-Strike 2');
    expect(text('inspector-category')).toBe('FPS');
    expect(text('inspector-processes')).toBe('cs2.exe');
    // The service's emoji glyph is not shown (no colour-emoji font on many systems): a monogram instead.
    expect(text('inspector-logo-container')).toBe('C');
    expect(document.querySelector('#games-grid .game-card-grid.selected .game-card-name')?.textContent).toBe('Counter-Strike 2');
    expect(text('sidebar-version')).toBe('v1.0.0');
    expect(text('settings-version')).toBe('1.0.0');
  });

  it('survives an answer without lists and keeps the markup where nothing exists', async () => {
    await dashboardWith({ success: true, user: { is_authenticated: true }, servers: null, games: null, config: null });
    expect(cardNames()).toEqual([]);
    expect(($('server-select') as HTMLSelectElement).options.length).toBe(0);
    expect(text('inspector-title')).toBe('Counter-Strike 2');
    expect(text('node-route-name')).toBe(T.frankfurt);
  });

  it('keeps the selected game and the chosen server across entries', async () => {
    const bridge = await dashboardWith(signedIn());
    (document.querySelectorAll('#games-grid .game-card-grid')[1] as HTMLElement).click();
    const select = $('server-select') as HTMLSelectElement;
    select.value = 'ams';
    select.dispatchEvent(new Event('change'));
    expect(bridge.state.selectedServer?.id).toBe('ams');
    bridge.emit('deep-link-auth', 'again');
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.state.selectedGame?.id).toBe(8);
    expect(bridge.state.selectedServer?.id).toBe('ams');
    expect(select.value).toBe('ams');
  });

  it('keeps the Latin part of the search placeholder together, dots and brackets included', async () => {
    await dashboardWith(signedIn());
    expect(($('game-search') as HTMLInputElement).placeholder).toBe('جستجوی بازی (\u2066Counter-Strike 2, Valorant...\u2069)');
  });

  it('shows service values as text, never as markup', async () => {
    await dashboardWith(
      signedIn({
        games: [{ id: 1, name: '<img src=x onerror=alert(1)>', category: 'FPS', process_names: ['"><b>x</b>'], icon_url: '<i>i</i>' }],
        servers: [{ id: 's', name: '<script>bad()</script>', flag: '<u>', ping_ms: 5 }],
        config: { announcement_enabled: true, announcement_text: '<a href="x">hi</a>' },
      }),
    );
    expect(cardNames()).toEqual(['<img src=x onerror=alert(1)>']);
    expect(text('announcement-text')).toBe('<a href="x">hi</a>');
    expect(text('inspector-processes')).toBe('"><b>x</b>');
    expect(($('server-select') as HTMLSelectElement).options[0].text).toBe('<script>bad()</script> (5ms)');
    expect(document.querySelectorAll('#view-dashboard img, #view-dashboard script, #view-dashboard b, #view-dashboard a:not(#skip-to-connect), #view-dashboard u').length).toBe(0);
  });

  it('uses the logo picture with the name as alternative text, and quotes cover addresses', async () => {
    await dashboardWith(
      signedIn({
        games: [{ id: 3, name: 'Q', category: 'FPS', logo_url: 'https://img.example/q.png', cover_url: 'https://img.example/a") , url("evil' }],
      }),
    );
    const img = document.querySelector('#inspector-logo-container img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('https://img.example/q.png');
    expect(img.alt).toBe('Q');
    const bg = (document.querySelector('.game-card-bg') as HTMLElement).style.backgroundImage;
    expect(bg).toContain('a\\")');
  });
});

describe('announcement', () => {
  it.each([
    { config: { announcement_enabled: true, announcement_text: 'خبر' }, display: 'flex' },
    { config: { announcement_enabled: true, announcement_text: '' }, display: 'none' },
    { config: { announcement_enabled: false, announcement_text: 'خبر' }, display: 'none' },
  ])('$config', async ({ config, display }) => {
    await dashboardWith(signedIn({ config }));
    expect($('announcement-banner').style.display).toBe(display);
  });

  it('is closed by its button', async () => {
    await dashboardWith(signedIn({ config: { announcement_enabled: true, announcement_text: 'خبر' } }));
    click('close-banner-btn');
    expect($('announcement-banner').style.display).toBe('none');
  });
});

describe('category and search filter', () => {
  it('renders the six pills in order with the active one marked', async () => {
    await dashboardWith(signedIn());
    const pills = Array.from(document.querySelectorAll<HTMLElement>('#category-pills .cat-pill'));
    expect(pills.map((p) => p.textContent)).toEqual([T.allGames, 'FPS', 'Battle Royale', 'MOBA', 'Network', 'Sports']);
    expect(pills.filter((p) => p.classList.contains('active')).map((p) => p.textContent)).toEqual([T.allGames]);
  });

  it.each([
    { category: 'ALL', query: '', names: ['Counter-Strike 2', 'Dota 2', 'PUBG: Battlegrounds', 'Chess Online'] },
    { category: 'MOBA', query: '', names: ['Dota 2'] },
    { category: 'Network', query: '', names: [] },
    { category: 'ALL', query: '  DOTA ', names: ['Dota 2'] },
    { category: 'ALL', query: 'o', names: ['Counter-Strike 2', 'Dota 2', 'PUBG: Battlegrounds', 'Chess Online'] },
    { category: 'FPS', query: 'dota', names: [] },
    { category: 'Battle Royale', query: 'battle', names: ['PUBG: Battlegrounds'] },
  ])('$category / "$query"', async ({ category, query, names }) => {
    const { state } = await dashboardWith(signedIn());
    const pill = document.querySelector<HTMLElement>(`#category-pills [data-category="${category}"]`)!;
    pill.click();
    typeInto('game-search', query);
    expect(cardNames()).toEqual(names);
    expect(state.activeCategory).toBe(category);
    expect(document.querySelector('#category-pills .cat-pill.active')?.getAttribute('data-category')).toBe(category);
  });

  it.each([
    { category: 'ALL', query: ' zzz ', expected: T.noMatchPre + 'zzz' + T.noMatchPost },
    { category: 'Sports', query: '', expected: T.noGamesInCategory },
  ])('says so when nothing matches ($category, "$query")', async ({ category, query, expected }) => {
    await dashboardWith(signedIn());
    document.querySelector<HTMLElement>(`#category-pills [data-category="${category}"]`)!.click();
    typeInto('game-search', query);
    expect(cardNames()).toEqual([]);
    expect(document.querySelector('#games-grid .games-empty')?.textContent).toBe(expected);
  });

  it('shows the category fallbacks: "Online Game" on the card, "FPS" in the inspector', async () => {
    await dashboardWith(signedIn({ games: [{ id: 5, name: 'NoCat', category: '', process_names: ['a.exe', 'b.exe'] }] }));
    expect(document.querySelector('.game-card-category')?.textContent).toBe('Online Game');
    expect(text('inspector-category')).toBe('FPS');
    expect(text('inspector-processes')).toBe('a.exe , b.exe');
    expect(document.querySelector('.game-card-logo-glyph')?.textContent).toBe('N');
  });
});

describe('server choice', () => {
  it('lists servers with flag, name and latency, and follows the choice', async () => {
    const { state } = await dashboardWith(signedIn());
    const select = $('server-select') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => [o.value, o.text])).toEqual([
      ['fra', 'Frankfurt (41ms)'],
      ['ams', 'Amsterdam (--)'],
    ]);
    expect(state.selectedServer?.id).toBe('fra');
    expect(text('node-route-name')).toBe('Frankfurt');
    expect(text('node-route-ping')).toBe('41ms');
    expect($('node-route-flag').querySelector('img')?.alt).toBe('DE');
    expect($('server-select-flag').querySelector('img')?.alt).toBe('DE');
    select.value = 'ams';
    select.dispatchEvent(new Event('change'));
    expect(text('node-route-name')).toBe('Amsterdam');
    // No figure from the service: none is made up, and the flag follows the choice (unknown: the neutral marker).
    expect(text('node-route-ping')).toBe('--');
    expect($('node-route-flag').querySelector('.flag-unknown')).not.toBeNull();
    expect(text('live-ping-badge')).toBe('--');
  });
});

describe('subscription dialog', () => {
  it.each([
    { status: 'exhausted', title: T.modalExhaustedTitle, icon: 'octagonX' },
    { status: 'expired', title: T.modalExpiredTitle, icon: 'hourglass' },
    { status: 'none-at-all', title: T.modalOtherTitle, icon: 'zap' },
  ])('opens for $status when connecting without a usable subscription', async ({ status, title, icon }) => {
    const { App, state } = await dashboardWith(signedIn({ subscription: { status } }));
    click('btn-apply-routes');
    expect($('modal-sub-action').style.display).toBe('flex');
    expect(text('modal-sub-title')).toBe(title);
    expect($('modal-sub-icon-box').dataset.icon).toBe(icon);
    expect(App.ConnectGame).not.toHaveBeenCalled();
    expect(state.connectionState).toBe('DISCONNECTED');
    expect(($('master-switch') as HTMLInputElement).checked).toBe(false);
  });

  it('opens the plans page and closes', async () => {
    const { App } = await dashboardWith(signedIn({ subscription: { status: 'expired' } }));
    click('btn-renew-sub');
    expect(App.OpenBrowser).toHaveBeenLastCalledWith('http://127.0.0.1:8787/plans');
    click('btn-apply-routes');
    click('btn-buy-plans-online');
    expect(App.OpenBrowser).toHaveBeenCalledTimes(2);
    expect($('modal-sub-action').style.display).toBe('flex');
    click('btn-dismiss-sub-modal');
    expect($('modal-sub-action').style.display).toBe('none');
    click('btn-apply-routes');
    click('btn-close-sub-modal');
    expect($('modal-sub-action').style.display).toBe('none');
  });
});

describe('remembered choices', () => {
  const choose = (gameIndex: number, server: string) => {
    (document.querySelectorAll('#games-grid .game-card-grid')[gameIndex] as HTMLElement).click();
    const select = $('server-select') as HTMLSelectElement;
    select.value = server;
    select.dispatchEvent(new Event('change'));
  };
  const account = (id: string) => signedIn({ user: { id, is_authenticated: true } });
  /** A new start of the page on the same storage. */
  const restart = async (answer: Record<string, unknown>) => {
    removeBridge();
    loadMarkup();
    return dashboardWith(answer);
  };
  const chosen = (m: { state: { selectedGame: { id?: unknown } | null; selectedServer: { id?: unknown } | null } }) => [
    m.state.selectedGame?.id,
    m.state.selectedServer?.id,
    ($('server-select') as HTMLSelectElement).value,
    text('inspector-title'),
  ];

  it('chooses the game and server chosen last again at the next start, for each account its own', async () => {
    await dashboardWith(account('u-42'));
    choose(2, 'ams');
    expect(chosen(await restart(account('u-42')))).toEqual([9, 'ams', 'ams', 'PUBG: Battlegrounds']);
    // Another account on the same computer starts on the first game and server, and keeps its own choice.
    expect(chosen(await restart(account('u-77')))).toEqual([7, 'fra', 'fra', 'Counter-Strike 2']);
    choose(1, 'fra');
    expect(chosen(await restart(account('u-42')))).toEqual([9, 'ams', 'ams', 'PUBG: Battlegrounds']);
    expect(chosen(await restart(account('u-77')))).toEqual([8, 'fra', 'fra', 'Dota 2']);
  }, 30_000); // five page starts

  it('a sign-in of another account in the same page opens on that account\'s choice', async () => {
    localStorage.setItem(CHOICES_KEY, JSON.stringify({ 'u-77': { game: '10', server: 'ams' } }));
    const m = await dashboardWith(account('u-42'));
    choose(1, 'fra');
    m.auth.signOut();
    m.App.Bootstrap.mockImplementation(async () => account('u-77'));
    m.emit('deep-link-auth', 'other');
    await vi.advanceTimersByTimeAsync(0);
    expect(chosen(m)).toEqual([10, 'ams', 'ams', 'Chess Online']);
  });

  it.each([
    { name: 'a game and server the account no longer has', stored: JSON.stringify({ 'u-42': { game: '99', server: 'gone' } }) },
    { name: 'unreadable storage', stored: '{not json' },
    { name: 'ids of the wrong type', stored: JSON.stringify({ 'u-42': { game: 9, server: ['ams'] } }) },
  ])('falls back to the first game and server with $name', async ({ stored }) => {
    localStorage.setItem(CHOICES_KEY, stored);
    expect(chosen(await dashboardWith(account('u-42')))).toEqual([7, 'fra', 'fra', 'Counter-Strike 2']);
  });

  it('remembers only what the user chose, not the first game picked for them', async () => {
    await dashboardWith(account('u-42'));
    expect(localStorage.getItem(CHOICES_KEY)).toBeNull();
  });
});
