// The page through the real window, against the local dev service and the stand-in tunnel
// core: sign-in by code, the catalogue, a connection with measured figures, every tab and
// sign-out. One client session carries the steps in order, as a user would take them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { Select } from 'selenium-webdriver/lib/select.js';
import { descendantsOf, root, startClient, userFolders, waitGone } from './harness.mjs';
import { diagnosticsAddresses, installStandInCore, startDevService, startSlowPeer } from './services.mjs';
import { T } from './texts.mjs';
import { CONTRAST_PROBLEMS, GLYPH_PROBLEMS, LAYOUT_PROBLEMS } from './checks.mjs';

const PHONE = '09121234567';
const CODE = '12345';
const PEER_DELAY_MS = 20;
// After the restart the stand-in core ends on its own this long after it starts.
const CORE_LIFETIME_MS = 4_000;
const SIZES = [[1060, 740], [960, 660]];

let folders;
let peer;
let service;
let client;
let account; // the dev service's answer for the signed-in account, read independently of the page

before(async () => {
  folders = userFolders();
  folders.env.LOCALAPPDATA = join(folders.base, 'local');
  installStandInCore(folders.env.LOCALAPPDATA);
  // The diagnostics tab probes the client's official game servers; routed to the slow peer,
  // those probes stay on this machine and come back measured.
  peer = await startSlowPeer({ delayMs: PEER_DELAY_MS, routed: diagnosticsAddresses() });
  service = await startDevService(['--status', 'trial', '--announcement', 'e2e: <b>not markup</b>',
    ...(peer.address ? ['--server-ip', peer.address] : [])]);
  client = await startClient({ folders });
});

after(async () => {
  try {
    await client?.end();
  } finally {
    await service?.stop();
    await peer?.stop?.();
    folders?.remove();
  }
});

// --- helpers ----------------------------------------------------------------------------------------------------

const driver = () => client.driver;
const byId = (id) => driver().findElement(By.id(id));
const text = (id) => driver().executeScript('return document.getElementById(arguments[0]).textContent', id);
const script = (source, ...args) => driver().executeScript(source, ...args);

async function waitFor(what, fn, limitMs = 30_000) {
  return driver().wait(async () => {
    try {
      return await fn();
    } catch {
      return false;
    }
  }, limitMs, `timed out waiting for ${what}`);
}

const activeView = () => script('return document.querySelector(".view-container.active-view")?.id ?? null');

async function waitForView(id, limitMs = 15_000) {
  await waitFor(`the view ${id}`, async () => (await activeView()) === id, limitMs);
}

async function resize(width, height) {
  await driver().manage().window().setRect({ width, height });
  await waitFor(`a ${width}x${height} page`, async () => {
    const [w, h] = await script('return [innerWidth, innerHeight]');
    return w === width && h === height;
  });
  // Let layout and the fonts settle before anything is measured or shot.
  await driver().executeAsyncScript('const done = arguments[0]; document.fonts.ready.then(() => requestAnimationFrame(() => done()))');
}

// Taken from the X display: the driver's own screenshot command does not come back with
// this WebKitGTK set-up. Nothing else is on the virtual screen, so the window's rectangle
// is what the user would see.
async function screenshot(name) {
  const path = join(root, 'build', name);
  mkdirSync(join(root, 'build'), { recursive: true });
  const r = await driver().manage().window().getRect();
  await new Promise((res) => setTimeout(res, 300)); // the last frame reaches the screen
  execFileSync('import', ['-window', 'root', '-crop', `${r.width}x${r.height}+${r.x}+${r.y}`, '+repage', path]);
  return path;
}

async function assertLayout(groups, where) {
  const problems = await script(LAYOUT_PROBLEMS, groups);
  assert.deepEqual(problems, [], `layout of ${where}`);
  assert.deepEqual(await script(GLYPH_PROBLEMS), [], `glyphs of ${where}`);
  assert.deepEqual(await script(CONTRAST_PROBLEMS), [], `contrast of ${where}`);
}

/** The in-page dialog on screen, or null. */
const openDialog = () => script(`const p = document.querySelector('.dialog-overlay .dialog-panel');
  if (!p) return null;
  const ref = (a) => document.getElementById(p.getAttribute(a))?.textContent ?? null;
  return { role: p.getAttribute('role'), modal: p.getAttribute('aria-modal'), title: ref('aria-labelledby'),
    message: ref('aria-describedby'), detail: p.querySelector('.dialog-detail')?.textContent ?? null,
    details: p.querySelector('.dialog-details-text')?.textContent ?? null,
    buttons: [...p.querySelectorAll('button')].map((b) => b.textContent),
    focused: p.contains(document.activeElement) ? document.activeElement.textContent : null }`);

/** Real key presses to whatever has the focus. */
const keys = (...k) => driver().actions().sendKeys(...k).perform();

const SIGN_IN_LAYOUT = [
  ['.auth-win-buttons', '.auth-card'],
  ['.auth-win-buttons button'],
  ['.auth-logo', '#auth-title', '#auth-subtitle', '.auth-method-bar', '#auth-panel-otp'],
  ['#auth-tab-otp', '#auth-tab-sso'],
  ['#otp-view-step1 .auth-label', '#input-phone', '#btn-request-otp'],
];

const DASHBOARD_LAYOUT = [
  ['.sidebar', '.app-header', '#announcement-banner', '.tab-area'],
  ['.sidebar-logo', '.nav-item', '.avatar', '#sidebar-version'],
  ['.header-start', '.search-box', '#sub-status-badge', '#btn-renew-sub', '#btn-logout', '.dash-win-buttons'],
  ['#sub-badge-icon', '#sub-badge-text'],
  ['.announcement-start', '#close-banner-btn'],
  ['.catalogue', '.inspector'],
  ['#inspector-cover', '.control-card', '.route-card', '.live-card'],
  ['.control-label', '#server-select'],
  ['#btn-apply-routes'],
  ['.route-title', '#live-ping-badge'],
  ['.route-row > *'],
  ['.live-grid > *'],
  ['.live-caption', '.live-value'],
];

/** The account as the dev service itself reports it for the stored token. */
async function readAccount() {
  const token = await script('return localStorage.getItem("zelnor_user_token")');
  const res = await fetch(`${service.origin}/api/client/bootstrap?token=${encodeURIComponent(token)}`);
  return res.json();
}

// The client measures each server as it signs in; only a measurement of 1 ms or more
// replaces the service's figure, and loopback is faster than that.
const measuredPings = new Map();
function shownPing(server) {
  return peer.address ? measuredPings.get(server.id) : server.ping_ms;
}

/** The country code of an emoji flag ("🇩🇪" -> "DE"), as the page's flag pictures name it. */
function countryOf(flag) {
  const points = [...(flag || '🇩🇪')].map((c) => c.codePointAt(0) - 0x1f1e6);
  return points.length === 2 && points.every((p) => p >= 0 && p < 26) ? points.map((p) => String.fromCharCode(65 + p)).join('') : '';
}

const LIVE = `return { ping: document.getElementById('live-ping-val').textContent, jitter: document.getElementById('live-jitter-val').textContent,
  loss: document.getElementById('live-loss-val').textContent, badge: document.getElementById('live-ping-badge').textContent,
  timer: document.getElementById('apply-btn-timer').textContent, node: document.getElementById('node-route-ping').textContent,
  inked: (() => { const c = document.getElementById('sparkline-canvas'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++; return n; })() }`;

/** Deletes a field's text with real key presses, so the page sees its input events. */
async function clearField(el) {
  const length = await script('return arguments[0].value.length', el);
  if (length > 0) await el.sendKeys(Key.END, ...Array(length).fill(Key.BACK_SPACE));
}

const cardNames = () => script('return [...document.querySelectorAll("#games-grid .game-card-grid .game-card-name")].map((e) => e.textContent)');

function coreProcesses() {
  const pid = client.clientPid();
  return pid ? descendantsOf(pid).filter((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'sing-box';
    } catch {
      return false;
    }
  }) : [];
}

// --- the steps ------------------------------------------------------------------------------------------------

test('a first start shows the sign-in view, right to left in Vazirmatn, laid out at both window sizes', async () => {
  await waitForView('view-auth');
  const look = await script(`return {
    dir: getComputedStyle(document.getElementById('auth-title')).direction,
    font: getComputedStyle(document.getElementById('auth-title')).fontFamily,
    loaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Vazirmatn' && f.status === 'loaded'),
  }`);
  assert.equal(look.dir, 'rtl');
  assert.match(look.font, /^"?Vazirmatn"?/);
  assert.ok(look.loaded, 'Vazirmatn is loaded');
  for (const [w, h] of SIZES) {
    await resize(w, h);
    await screenshot(`e2e-signin-${w}x${h}.png`);
    await assertLayout(SIGN_IN_LAYOUT, `the sign-in view at ${w}x${h}`);
  }
  await resize(...SIZES[0]);
});

test('sign-in by code: a wrong code is refused, the dev code reaches the dashboard', async () => {
  await byId('input-phone').sendKeys(PHONE);
  await byId('btn-request-otp').click();
  await waitFor('the code step', () => byId('otp-view-step2').isDisplayed());
  assert.equal(await byId('otp-view-step1').isDisplayed(), false);
  assert.match(await text('label-otp-timer'), new RegExp(`^${T.resendIn}0[12]:\\d\\d$`));
  assert.ok(service.log().includes('otp:'), 'the dev service was asked for a code');

  // The service's own refusal is shown as it says it.
  await byId('input-otp-code').sendKeys('99999');
  await byId('btn-confirm-otp').click();
  const refusal = await (await fetch(`${service.origin}/api/auth/otp/verify`, {
    method: 'POST',
    body: JSON.stringify({ phone: PHONE, code: '99999' }),
  })).json();
  await waitFor('the refusal', () => byId('auth-error-alert').isDisplayed());
  assert.equal(await text('auth-error-alert'), refusal.error);
  assert.equal(await activeView(), 'view-auth');

  await byId('input-otp-code').clear();
  await byId('input-otp-code').sendKeys(CODE);
  await byId('btn-confirm-otp').click();
  await waitForView('view-dashboard');
  const token = await script('return localStorage.getItem("zelnor_user_token")');
  assert.match(token, /^[A-Za-z0-9]{40}$/, 'the token is kept for the next start');
  account = await readAccount();
  assert.equal(account.success, true);
});

test('the dashboard shows the account: subscription badge, announcement, catalogue and servers', async () => {
  const sub = account.subscription;
  assert.equal(sub.status, 'trial');
  assert.equal(await text('sub-badge-text'), T.trialPre + sub.traffic_remaining_mb + T.trialPost);
  assert.equal(await byId('btn-renew-sub').isDisplayed(), false);
  // The announcement is text, never markup.
  assert.equal(await text('announcement-text'), 'e2e: <b>not markup</b>');
  assert.equal(await script('return document.querySelector("#announcement-text b")'), null);
  // A Latin-script announcement reads left to right inside the right-to-left page.
  assert.equal(await script('return getComputedStyle(document.getElementById("announcement-text")).direction'), 'ltr');

  const pills = await script('return [...document.querySelectorAll("#category-pills .cat-pill")].map((p) => [p.textContent, p.classList.contains("active")])');
  assert.deepEqual(pills, [[T.allGames, true], ['FPS', false], ['Battle Royale', false], ['MOBA', false], ['Network', false], ['Sports', false]]);
  assert.deepEqual(await cardNames(), account.games.map((g) => g.name));

  // Covers and logos come from the service and load under the window's content policy.
  await waitFor('the first card\'s logo', () => script('const i = document.querySelector("#games-grid .game-card-logo"); return i && i.complete && i.naturalWidth > 0'));
  const options = await script('return [...document.getElementById("server-select").options].map((o) => [o.value, o.textContent])');
  assert.deepEqual(options.map(([id]) => id), account.servers.map((s) => s.id));
  options.forEach(([, label], i) => {
    const s = account.servers[i];
    const head = `${s.name} (`; // the flag is a picture beside the list
    assert.ok(label.startsWith(head) && label.endsWith('ms)'), label);
    const ms = Number(label.slice(head.length, -'ms)'.length));
    if (peer.address) {
      assert.ok(ms >= PEER_DELAY_MS && ms < 1000, `${label}: measured by the client at sign-in`);
      measuredPings.set(s.id, ms);
    } else {
      assert.equal(ms, s.ping_ms, label);
    }
  });
  // The first game is selected at entry.
  assert.equal(await text('inspector-title'), account.games[0].name);
});

test('the header fits at 960 px with the longest badge: real gaps, the search box gives way first', async () => {
  await resize(960, 660);
  const HEADER = [['.header-start', '.search-box', '#sub-status-badge', '#btn-renew-sub', '#btn-logout', '.dash-win-buttons']];
  // The longest texts the badge takes: a fresh trial's, and no subscription beside the renew button.
  const cases = [
    ['trial', T.trialPre + '1024' + T.trialPost, false],
    ['none', T.noneText, true],
  ];
  for (const [name, badge, renew] of cases) {
    await script(`document.getElementById('sub-badge-text').textContent = arguments[0];
      document.getElementById('btn-renew-sub').style.display = arguments[1] ? 'block' : 'none';`, badge, renew);
    await screenshot(`e2e-header-${name}-960x660.png`);
    await assertLayout(HEADER, `the header with the ${name} badge at 960x660`);
    const gaps = await script(`const r = (s) => document.querySelector(s).getBoundingClientRect();
      return { search: r('.search-box').width, a: r('.header-start').left - r('.search-box').right,
        b: r('.search-box').left - r('.header-end').right }`);
    assert.ok(gaps.a >= 16 && gaps.b >= 16, `gaps between the groups: ${JSON.stringify(gaps)}`);
    assert.ok(gaps.search >= 96, `the search box keeps a usable width: ${gaps.search}`);
  }
  await script(`document.getElementById('sub-badge-text').textContent = arguments[0];
    document.getElementById('btn-renew-sub').style.display = 'none';`, T.trialPre + account.subscription.traffic_remaining_mb + T.trialPost);
  await resize(...SIZES[0]);
});

test('category pills and the search narrow the catalogue', async () => {
  const games = account.games;
  const pill = (category) => driver().findElement(By.css(`#category-pills .cat-pill[data-category="${category}"]`));
  const search = byId('game-search');
  const cases = [
    { category: 'FPS', query: '' },
    { category: 'Sports', query: '' },
    { category: 'ALL', query: 'LEG' },
    { category: 'MOBA', query: '  leg ' },
    { category: 'Network', query: 'dota' },
  ];
  for (const c of cases) {
    await pill(c.category).click();
    await clearField(search);
    if (c.query) await search.sendKeys(c.query);
    const q = c.query.trim().toLowerCase();
    const expected = games
      .filter((g) => (c.category === 'ALL' || g.category === c.category) && g.name.toLowerCase().includes(q))
      .map((g) => g.name);
    await waitFor(`the ${c.category} / "${c.query}" cards`, async () => JSON.stringify(await cardNames()) === JSON.stringify(expected));
    assert.equal(await script('return document.querySelector("#category-pills .cat-pill.active").dataset.category'), c.category);
  }
  assert.ok((await cardNames()).length === 0, 'nothing in Network matches "dota"');
  await pill('ALL').click();
  await clearField(search);
  await waitFor('the whole catalogue', async () => (await cardNames()).length === games.length);
});

test('choosing a game and a server fills the inspector and the route diagram', async () => {
  const game = account.games.find((g) => g.process_names.length > 1);
  await driver().findElement(By.css(`#games-grid .game-card-grid[data-game-id="${game.id}"]`)).click();
  await waitFor('the inspector', async () => (await text('inspector-title')) === game.name);
  assert.equal(await text('inspector-category'), game.category);
  assert.equal(await text('inspector-processes'), game.process_names.join(' , '));
  assert.deepEqual(
    await script('return [...document.querySelectorAll("#games-grid .game-card-grid.selected")].map((c) => c.dataset.gameId)'),
    [String(game.id)],
  );
  await waitFor('the inspector logo', () => script(
    'const i = document.querySelector("#inspector-logo-container img"); return i && i.src === arguments[0] && i.complete && i.naturalWidth > 0',
    game.logo_url,
  ));

  const server = account.servers[1];
  await new Select(byId('server-select')).selectByValue(server.id);
  await waitFor('the route node', async () => (await text('node-route-name')) === server.name);
  assert.equal(await text('node-route-ping'), `${shownPing(server)}ms`);
  // Not measured by a tunnel yet: labelled as the account's figure, unless this client measured
  // it at sign-in (what the page was given says which).
  const kept = await script('return window.zelnor.App.KeptAccount(localStorage.getItem("zelnor_user_token"))');
  const measured = kept.servers.find((s) => String(s.id) === String(server.id))?.ping_measured === true;
  assert.equal(await byId('node-route-ping-source').isDisplayed(), !measured);
  assert.equal(await text('live-ping-badge'), '--');
  // The node box's flag follows the chosen server.
  assert.equal(await script('return document.querySelector("#node-route-flag img")?.alt ?? ""'), countryOf(server.flag));
});

test('connect runs the stand-in core, the page shows the measured figures, disconnect ends it', async (t) => {
  const game = account.games.find((g) => g.process_names.length > 1);
  assert.deepEqual(coreProcesses(), [], 'no core before connecting');
  await byId('btn-apply-routes').click();
  assert.equal(await text('apply-btn-text'), T.connectingLabel);
  await waitFor('the connected state', async () => (await text('apply-btn-text')) === T.disconnectLabel, 15_000);

  const painted = await script(`return {
    button: document.getElementById('btn-apply-routes').className,
    master: document.getElementById('master-switch').checked,
    timerShown: getComputedStyle(document.getElementById('apply-btn-timer')).display !== 'none',
    lines: ['route-line-1', 'route-line-2', 'route-node-box'].map((id) => document.getElementById(id).classList.contains('active')),
    tag: document.querySelector('#games-grid .game-card-grid.selected .game-tag').textContent,
  }`);
  assert.deepEqual(painted, { button: 'btn-apply-routes connected', master: true, timerShown: true, lines: [true, true, true], tag: 'ACTIVE' });

  const cores = coreProcesses();
  assert.equal(cores.length, 1, 'one tunnel core runs under the client');
  const stats = await script('return window.zelnor.App.GetLiveStats()');
  assert.equal(stats.is_connected, true);
  assert.equal(stats.connected_game, game.name);
  assert.equal(stats.target_node, peer.address ?? '127.0.0.1');

  // The uptime counter runs.
  await waitFor('the uptime counter', async () => /^\(00:0[1-9]\)$/.test(await text('apply-btn-timer')));

  // The game's own traffic through the tunnel, as the core's connection list shows it (the stand-in
  // core reports the game's first process sending and receiving through the node).
  const rates = /↑ [0-9.]+ KB\/s {2}↓ [0-9.]+ KB\/s/;
  await waitFor('the traffic line', async () => rates.test(await text('live-traffic')), 15_000);
  const traffic = await text('live-traffic');
  assert.ok(traffic.startsWith(T.trafficLabel), traffic);
  assert.ok(traffic.endsWith(game.process_names[0]), traffic);
  const live = await script('return window.zelnor.App.GetLiveStats()');
  assert.equal(live.traffic_known, true);
  assert.deepEqual(live.game_processes, [game.process_names[0]]);

  await t.test('the ping, jitter and chart are measured round trips to the server', {
    skip: peer.unavailable && `no slow peer here (${peer.unavailable.split('\n')[0]}); loopback connects are too fast to measure`,
  }, async () => {
    // Two probes (2 s apart) give a jitter; each takes the peer's delay.
    await waitFor('measured figures', async () => /^\d+ms$/.test(await text('live-jitter-val')), 15_000);
    const ping = Number(await text('live-ping-val'));
    assert.ok(ping >= PEER_DELAY_MS && ping < 1000, `ping ${ping} ms`);
    // One figure, one value: the route badge, the node box and the live ping agree.
    const live = await script(LIVE);
    assert.equal(live.badge, `${live.ping} ms`);
    assert.equal(live.node, `${live.ping}ms`);
    assert.equal(await byId('node-route-ping-source').isDisplayed(), false);
    assert.equal(await text('live-loss-val'), '0.0%');
    const inked = await script(`const c = document.getElementById('sparkline-canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++; return n;`);
    assert.ok(inked > 0, 'the chart is drawn');
  });
  if (peer.unavailable) {
    // Loopback probes measure nothing, so the node has never answered: no loss is claimed.
    await new Promise((r) => setTimeout(r, 4000));
    const s = await script('return window.zelnor.App.GetLiveStats()');
    assert.ok(s.node_answered === false && s.probes_sent === 0 && s.probes_lost === 0, JSON.stringify(s));
    assert.equal(await text('live-loss-val'), '--');
    assert.equal(await text('live-ping-val'), '--');
  }

  for (const [w, h] of SIZES) {
    await resize(w, h);
    await screenshot(`e2e-dashboard-${w}x${h}.png`);
    await assertLayout(DASHBOARD_LAYOUT, `the dashboard at ${w}x${h}`);
  }
  await resize(...SIZES[0]);

  await t.test('browsing another game keeps the ACTIVE tag and the disconnect button with the connected one', async () => {
    const other = account.games.find((g) => g.id !== game.id);
    await driver().findElement(By.css(`#games-grid .game-card-grid[data-game-id="${other.id}"]`)).click();
    await waitFor('the other game in the inspector', async () => (await text('inspector-title')) === other.name);
    const tags = await script(`return Object.fromEntries([...document.querySelectorAll('#games-grid .game-card-grid')]
      .map((c) => [c.dataset.gameId, c.querySelector('.game-tag').textContent]))`);
    assert.equal(tags[String(game.id)], 'ACTIVE');
    assert.equal(tags[String(other.id)], 'STANDBY');
    assert.equal(Object.values(tags).filter((t) => t === 'ACTIVE').length, 1);
    assert.equal(await text('apply-btn-text'), T.disconnectLabel);
    assert.equal(await text('connected-game-note'), T.connectedNotePre + game.name + T.connectedNotePost);
    await driver().findElement(By.css(`#games-grid .game-card-grid[data-game-id="${game.id}"]`)).click();
    await waitFor('the connected game back', async () => !(await byId('connected-game-note').isDisplayed()));
  });

  await byId('btn-apply-routes').click();
  await waitFor('the disconnected state', async () => (await text('apply-btn-text')) === 'APPLY ROUTES');
  assert.ok(await waitGone(cores, 10_000), 'the core has ended');
  assert.equal(await byId('master-switch').isSelected(), false);
  // The figures, chart and timer of the ended tunnel are gone.
  const cleared = await script(LIVE);
  assert.deepEqual({ ...cleared, node: undefined }, { ping: '--', jitter: '--', loss: '--', badge: '--', timer: '(00:00)', node: undefined, inked: 0 });
  const after = await script('return window.zelnor.App.GetLiveStats()');
  assert.equal(after.is_connected, false);
});

async function openTab(tab) {
  await driver().findElement(By.css(`.nav-item[data-tab="${tab}"]`)).click();
  await waitFor(`the ${tab} tab`, () => byId(tab).isDisplayed());
}

const TAB_LAYOUT = {
  'tab-routes': [['.node-card'], ['.node-flag', '.node-name', '.node-address', '.node-ping'], ['.node-hop', '.node-online']],
  'tab-traffic': [['.booster-card', '#traffic-feedback'], ['.booster-title', '.booster-desc', '.booster-btn']],
  'tab-diagnostics': [['.tab-heading-row .tab-heading', '#btn-refresh-diag', '.diag-card', '.log-panel'],
    ['.diag-name', '.diag-status', '.diag-ping'], ['.log-label', '#btn-make-report', '#btn-copy-logs', '#terminal-logs']],
  'tab-settings': [['.settings-row > div', '.settings-row > .switch', '#btn-check-update']],
};

/** A tab at both sizes: a picture to look at, and its parts inside the window and apart. */
async function shootTab(tab) {
  for (const [w, h] of [...SIZES].reverse()) {
    await resize(w, h);
    await screenshot(`e2e-${tab}-${w}x${h}.png`);
    await assertLayout([['.sidebar', '.app-header', '.tab-area'], [`#${tab} .tab-heading`], ...TAB_LAYOUT[tab]], `${tab} at ${w}x${h}`);
  }
}

test('every tab shows its content', async (t) => {
  await t.test('routes: one card per server with its address, port and hop range', async () => {
    await openTab('tab-routes');
    const cards = await script(`return [...document.querySelectorAll('#nodes-container .node-card')].map((c) => ({
      name: c.querySelector('.node-name').textContent,
      address: c.querySelector('.node-address').textContent,
      ping: c.querySelector('.node-ping').textContent,
      hop: c.querySelector('.node-hop').textContent,
      online: c.querySelector('.node-online').textContent,
    }))`);
    assert.deepEqual(cards, account.servers.map((s) => ({
      name: s.name,
      address: `${s.host}:${s.port} (DO-Zevoz Protocol)`,
      ping: `${shownPing(s)} ms`,
      hop: `Port Hopping: ${s.hop_ports}`,
      online: T.nodeOnline,
    })));
    await shootTab('tab-routes');
  });

  await t.test('optimiser: the DNS flush answers in the feedback box; the Windows-only tuning is not offered here', async () => {
    await openTab('tab-traffic');
    assert.equal(await byId('btn-apply-net-opt').isEnabled(), false);
    for (const [button, method] of [['btn-flush-dns', 'FlushDNS']]) {
      const answer = await script(`return window.zelnor.App.${method}()`);
      await script('document.getElementById("traffic-feedback").textContent = ""');
      await byId(button).click();
      await waitFor(`the ${method} feedback`, async () => (await text('traffic-feedback')) !== '');
      assert.equal(await text('traffic-feedback'), answer.message, method);
      const colour = await script('return getComputedStyle(document.getElementById("traffic-feedback")).color');
      assert.equal(colour, answer.success ? 'rgb(16, 185, 129)' : 'rgb(239, 68, 68)', `${method} colour`);
    }
    await shootTab('tab-traffic');
  });

  await t.test('diagnostics: the game servers\' latency and the core\'s output', {
    skip: peer.unavailable && 'no slow peer here to stand in for the game servers, and the tab must not probe the real ones',
  }, async () => {
    await openTab('tab-diagnostics');
    await waitFor('the diagnostics cards', () => script('return document.querySelectorAll("#diag-targets-grid .diag-card").length > 0'), 10_000);
    const rows = await script(`return [...document.querySelectorAll('#diag-targets-grid .diag-card')].map((c) => ({
      name: c.querySelector('.diag-name').textContent,
      status: c.querySelector('.diag-status').textContent,
      ping: c.querySelector('.diag-ping').textContent,
    }))`);
    assert.equal(rows.length, diagnosticsAddresses().length);
    for (const r of rows) {
      assert.ok(r.name !== '', JSON.stringify(r));
      assert.equal(r.status, T.statusPrefix + T.statusExcellent, r.name);
      const ms = Number(/^(\d+) ms$/.exec(r.ping)?.[1]);
      assert.ok(ms >= PEER_DELAY_MS && ms < 1500, `${r.name}: ${r.ping}`);
    }
    // The stand-in core's output from the connection above.
    const logs = await text('terminal-logs');
    assert.ok(logs.split('\n').length >= 1 && /sing-box|INFO|started/i.test(logs), logs);
    await shootTab('tab-diagnostics');
  });

  await t.test('settings: launch at sign-in, the version and the update check', async () => {
    await openTab('tab-settings');
    assert.equal(await text('settings-version'), '1.0.0');
    const sw = byId('autostart-switch');
    assert.equal(await sw.isSelected(), false);
    const entry = join(folders.env.XDG_CONFIG_HOME, 'autostart');
    // The switch itself is drawn by its slider.
    const slider = driver().findElement(By.css('#tab-settings .switch .slider'));
    await slider.click();
    await waitFor('launch at sign-in on', async () => (await script('return window.zelnor.App.IsAutoStartEnabled()')) === true);
    assert.ok(existsSync(entry), 'an autostart entry in the run\'s own config folder');
    await slider.click();
    await waitFor('launch at sign-in off', async () => (await script('return window.zelnor.App.IsAutoStartEnabled()')) === false);
    assert.equal(await sw.isSelected(), false);

    await shootTab('tab-settings');
    // The page's own dialog, by keyboard: the focus starts on its button and stays inside; Enter and
    // Escape both close it, and the focus goes back to the button that opened it.
    for (const close of [Key.ENTER, Key.ESCAPE]) {
      await byId('btn-check-update').click();
      await waitFor('the update dialog', async () => (await openDialog()) !== null);
      assert.deepEqual(await openDialog(), {
        role: 'dialog', modal: 'true', title: T.updateTitle, message: T.latestPre + '1.0.0' + T.latestPost, detail: null,
        details: null, buttons: [T.dialogOk], focused: T.dialogOk,
      });
      await keys(Key.TAB);
      assert.equal((await openDialog()).focused, T.dialogOk, 'Tab stays in the dialog');
      if (close === Key.ENTER) {
        for (const [w, h] of SIZES) {
          await resize(w, h);
          await screenshot(`e2e-dialog-${w}x${h}.png`);
          await assertLayout([['.dialog-icon', '.dialog-title', '.dialog-body', '.dialog-actions']], `the dialog at ${w}x${h}`);
        }
        await resize(...SIZES[0]);
      }
      await keys(close);
      await waitFor('the dialog closed', async () => (await openDialog()) === null);
      assert.equal(await script('return document.activeElement.id'), 'btn-check-update');
    }
  });

  await openTab('tab-games');
});

test('a restart signs in with the kept token', async () => {
  const pid = client.clientPid();
  // Quit the way a user does, so that local storage reaches the disk.
  await script('setTimeout(() => window.zelnor.App.WindowClose(), 200)');
  assert.ok(await waitGone([pid], 10_000), 'the client has quit');
  await client.end();
  // After the restart the core dies as one whose configuration is refused: nothing a restart can mend.
  client = await startClient({ folders: { ...folders, env: { ...folders.env, FAKE_SING_BOX_DIE_AFTER_MS: String(CORE_LIFETIME_MS), FAKE_SING_BOX_DIE_AS: 'config' } } });
  await waitForView('view-dashboard');
  assert.equal(await text('sub-badge-text'), T.trialPre + account.subscription.traffic_remaining_mb + T.trialPost);
  assert.equal(await byId('announcement-banner').isDisplayed(), true);
  await byId('close-banner-btn').click();
  assert.equal(await byId('announcement-banner').isDisplayed(), false);
});

test('a tunnel that ends on its own is shown as disconnected, in the page\'s own dialog', async () => {
  await byId('btn-apply-routes').click();
  await waitFor('the connected state', async () => (await text('apply-btn-text')) === T.disconnectLabel, 15_000);
  await waitFor('the dialog', async () => (await openDialog())?.title === T.tunnelDroppedTitle, CORE_LIFETIME_MS + 10_000);
  const ended = await openDialog();
  // The native side's Persian explanation; the core's last words behind the disclosure; a way to connect again.
  assert.match(ended.message, /[\u0600-\u06FF]/u);
  assert.match(ended.details, /decode config/);
  assert.deepEqual(ended.buttons, [T.reconnect, T.dialogClose]);
  for (const [w, h] of SIZES) {
    await resize(w, h);
    await screenshot(`e2e-tunnel-ended-${w}x${h}.png`);
  }
  await resize(...SIZES[0]);
  await keys(Key.ESCAPE);
  await waitFor('the dialog closed', async () => (await openDialog()) === null);
  assert.equal(await text('apply-btn-text'), 'APPLY ROUTES');
  assert.equal(await text('live-ping-val'), '--');
  assert.equal(await byId('master-switch').isSelected(), false);
  assert.deepEqual(coreProcesses(), []);
});

test('sign-out while connecting: the sign-in view at once, and the tunnel is undone when it comes up', async () => {
  await byId('btn-apply-routes').click();
  assert.equal(await text('apply-btn-text'), T.connectingLabel);
  await byId('btn-logout').click();
  await waitForView('view-auth');
  // The connect settles behind the sign-in view and is disconnected straight away.
  // While the core is still being started the answer is "connecting", not yet connected: wait
  // for the state to come back to idle with no core left.
  await waitFor('the tunnel undone', async () => {
    const s = await script('return window.zelnor.App.GetLiveStats()');
    return s.is_connected === false && s.connected_game === '' && s.tunnel_state === 'idle' &&
      coreProcesses().length === 0;
  }, 15_000);
  assert.deepEqual(coreProcesses(), []);
  // The page hears the ended connect once the native side has answered it.
  await waitFor('the connect button back', async () => (await text('apply-btn-text')) === 'APPLY ROUTES');
  assert.equal(await script('return document.querySelector(".dialog-overlay") === null'), true, 'no failure shown for it');
});

test('after sign-out the token is forgotten and the client stays signed out', async () => {
  assert.equal(await script('return localStorage.getItem("zelnor_user_token")'), null);
  // The sign-in poll asks the client every 2 s; with its token gone it stays here.
  await new Promise((r) => setTimeout(r, 2_500));
  assert.equal(await activeView(), 'view-auth');
  const answer = await script('return window.zelnor.App.Bootstrap("")');
  assert.equal(answer.user?.is_authenticated ?? false, false);
});
