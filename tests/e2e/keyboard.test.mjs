// The real window by keyboard alone, and what the page says when something fails: sign-in, choosing a game
// and connecting with Tab and Enter (the focus shown at every stop); the live card without a direct figure;
// one Persian dialog for a connect the core refuses; the optimiser outside Windows. Screenshots of each at
// both window sizes go to build/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Key } from 'selenium-webdriver';
import { root, startClient, userFolders } from './harness.mjs';
import { installStandInCore, startDevService } from './services.mjs';
import { T } from './texts.mjs';
import { SELECT_PROBLEMS, tabTo } from './checks.mjs';

const PHONE = '09121234567';
const CODE = '12345';
const SIZES = [[1060, 740], [960, 660]];

let folders;
let service;
let client;

before(async () => {
  folders = userFolders();
  folders.env.LOCALAPPDATA = join(folders.base, 'local');
  installStandInCore(folders.env.LOCALAPPDATA);
  // In the run's own network namespace (only loopback) the servers' address leads nowhere: the direct probe
  // gets no answer whatever the machine's load, and nothing leaves the machine. Elsewhere loopback, which a
  // loaded machine may measure.
  const nowhere = process.env.ZELNOR_E2E_IN_NETNS ? ['--server-ip', '198.18.255.1'] : [];
  service = await startDevService(['--status', 'trial', ...nowhere]);
  client = await startClient({ folders });
});

after(async () => {
  try {
    await client?.end();
  } finally {
    await service?.stop();
    folders?.remove();
  }
});

const driver = () => client.driver;
const script = (source, ...args) => driver().executeScript(source, ...args);
const keys = (...k) => driver().actions().sendKeys(...k).perform();
const tab = () => keys(Key.TAB);

async function until(what, source, limitMs = 30_000, ...args) {
  await driver().wait(async () => {
    try {
      return await script(source, ...args);
    } catch {
      return false;
    }
  }, limitMs, `timed out waiting for ${what}`);
}

async function resize(width, height) {
  await driver().manage().window().setRect({ width, height });
  await until(`a ${width}x${height} page`, 'return innerWidth === arguments[0] && innerHeight === arguments[1]', 10_000, width, height);
  await driver().executeAsyncScript('const done = arguments[0]; document.fonts.ready.then(() => requestAnimationFrame(() => done()))');
}

// Taken from the X display (the driver's own screenshot does not come back with this set-up).
async function screenshot(name) {
  mkdirSync(join(root, 'build'), { recursive: true });
  const path = join(root, 'build', name);
  const r = await driver().manage().window().getRect();
  await new Promise((res) => setTimeout(res, 300));
  execFileSync('import', ['-window', 'root', '-crop', `${r.width}x${r.height}+${r.x}+${r.y}`, '+repage', path]);
  return path;
}

async function atBothSizes(name) {
  for (const [w, h] of SIZES) {
    await resize(w, h);
    await screenshot(`e2e-${name}-${w}x${h}.png`);
  }
  await resize(...SIZES[0]);
}

const dialogs = () => script(`return [...document.querySelectorAll('.dialog-overlay .dialog-panel')].map((p) => {
  const ref = (a) => document.getElementById(p.getAttribute(a))?.textContent ?? null;
  const pre = p.querySelector('.dialog-details-text');
  return { title: ref('aria-labelledby'), message: ref('aria-describedby'),
    summary: p.querySelector('.dialog-details summary')?.textContent ?? null, details: pre?.textContent ?? null,
    isolated: pre ? [pre.getAttribute('dir'), getComputedStyle(pre).direction, getComputedStyle(pre).unicodeBidi] : null,
    buttons: [...p.querySelectorAll('button')].map((b) => b.textContent) };
})`);

test('sign-in, choosing a game and connecting with the keyboard alone, the focus shown at every stop', async () => {
  await until('the sign-in view', 'return !!document.querySelector("#view-auth.active-view")');
  const problems = await tabTo(driver(), tab, '#input-phone');
  await keys(PHONE, Key.ENTER);
  await until('the code field focused', 'return document.activeElement?.id === "input-otp-code"');
  await keys(CODE, Key.ENTER);
  await until('the dashboard', 'return !!document.querySelector("#view-dashboard.active-view #games-grid .game-card-grid")');

  const second = await script('return document.querySelectorAll("#games-grid .game-card-grid")[1].dataset.gameId');
  problems.push(...(await tabTo(driver(), tab, `#games-grid .game-card-grid[data-game-id="${second}"]`)));
  await keys(' ');
  await until('the chosen game', 'return document.activeElement?.getAttribute("aria-selected") === "true"');
  assert.equal(await script('return document.getElementById("inspector-title").textContent'),
    await script('return document.activeElement.querySelector(".game-card-name").textContent'));
  await atBothSizes('keyboard-focused-card');

  problems.push(...(await tabTo(driver(), tab, '#btn-apply-routes')));
  await keys(Key.ENTER);
  await until('connected', 'return !!document.querySelector(".btn-apply-routes.connected")');
  assert.deepEqual(problems, [], 'every stop shows where the focus is');
});

test('without a direct figure the live card says why, never dashes alone', async () => {
  // The node has not answered: the card says so.
  if (!process.env.ZELNOR_E2E_IN_NETNS && /^\d+$/.test(await script('return document.getElementById("live-ping-val").textContent'))) {
    return; // loopback measured after all: there is a direct figure
  }
  try {
    await until('the reason under the figures', 'return getComputedStyle(document.getElementById("live-ping-note")).display !== "none"');
  } catch (err) {
    // What the page showed instead, and what the native side said: a timeout alone tells nothing.
    const seen = await script(`return window.zelnor.App.GetLiveStats().then((stats) => ({
      button: document.getElementById('apply-btn-text').textContent,
      ping: document.getElementById('live-ping-val').textContent, hidden: document.hidden, stats }))`).catch((e) => String(e));
    err.message += `\nseen: ${JSON.stringify(seen)}\ndialogs: ${JSON.stringify(await dialogs().catch(() => null))}`;
    throw err;
  }
  const note = await script('return document.getElementById("live-ping-note").textContent');
  assert.ok([T.pingNotYet, T.pingNoAnswer].some((t) => note.startsWith(t)), note);
  await atBothSizes('live-no-direct-figure');
  // Disconnect from the keyboard: the focus is still on the button.
  await keys(Key.ENTER);
  await until('disconnected', 'return document.getElementById("apply-btn-text").textContent === "APPLY ROUTES"');
});

test('on this system the optimiser shows the TCP tuning as not available; the DNS flush stays', async () => {
  const tools = await script(`const b = document.getElementById('btn-apply-net-opt');
    return [b.disabled, document.getElementById(b.getAttribute('aria-describedby'))?.textContent ?? null,
      document.getElementById('btn-flush-dns').disabled]`);
  assert.deepEqual(tools, [true, T.windowsOnly, false]);
});

test('a connect the core refuses shows one dialog in Persian, the core\'s lines folded away left to right', async () => {
  await client.end();
  // The stand-in core fails as one without the rights for its adapter.
  client = await startClient({ folders: { ...folders, env: { ...folders.env, FAKE_SING_BOX_MODE: 'exit' } } });
  await until('the dashboard', 'return !!document.querySelector("#view-dashboard.active-view #games-grid .game-card-grid")');
  // A native side that classifies failures (it reports the tunnel's state) gives the rights dialog.
  const classifies = await script('return window.zelnor.App.GetLiveStats().then((s) => typeof s.tunnel_state === "string")');
  await tabTo(driver(), tab, '#btn-apply-routes');
  await keys(Key.ENTER);
  await until('the dialog', 'return !!document.querySelector(".dialog-overlay")');
  await new Promise((r) => setTimeout(r, 1500)); // a second dialog would be there by now
  const shown = await dialogs();
  assert.equal(shown.length, 1, JSON.stringify(shown));
  const [d] = shown;
  assert.match(d.title + d.message, /^[\u0600-\u06FF\s\u200c().,:؛،؟A-Za-z_0-9-]+$/u, 'Persian text');
  if (classifies) assert.equal(d.title, T.rightsTitle);
  else assert.deepEqual([d.title, d.message], [T.connectFailedTitle, T.failOther]);
  assert.equal(d.summary, T.detailsLabel);
  assert.deepEqual(d.isolated, ['ltr', 'ltr', 'isolate']);
  assert.ok(d.details.length > 0, 'the core\'s lines are there');
  await tabTo(driver(), tab, '.dialog-details summary');
  await keys(Key.ENTER);
  await until('the disclosure open', 'return document.querySelector(".dialog-details").open');
  await atBothSizes('error-dialog');
  await keys(Key.ESCAPE);
  await until('the dialog closed', 'return !document.querySelector(".dialog-overlay")');
  await new Promise((r) => setTimeout(r, 2000));
  assert.deepEqual(await dialogs(), [], 'no second dialog for the same failure');
});

test('the close question holds the focus: Tab and Shift+Tab go round it, Enter never acts behind it', async () => {
  await until('the dashboard', 'return !!document.querySelector("#view-dashboard.active-view #games-grid .game-card-grid")');
  const chosen = () => script('return document.querySelector("#games-grid .game-card-grid.selected")?.dataset.gameId ?? null');
  const before = await chosen();
  // As the native side says it when the window's close button is pressed while a game is connected.
  await script('window.__zelnorDispatch("close-requested", "[]")');
  await until('the close question', 'return document.activeElement?.id === "close-keep"');
  const focused = () => script('return document.activeElement?.id ?? null');
  const seen = [];
  for (let i = 0; i < 5; i++) {
    await tab();
    seen.push(await focused());
  }
  assert.deepEqual(seen, ['close-quit', 'close-cancel', 'close-remember', 'close-keep', 'close-quit']);
  const back = [];
  for (let i = 0; i < 3; i++) {
    await driver().actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
    back.push(await focused());
  }
  assert.deepEqual(back, ['close-keep', 'close-remember', 'close-cancel']);
  await atBothSizes('close-question');
  // Enter on the check box answers nothing and reaches nothing behind.
  assert.equal(await focused(), 'close-cancel');
  await tab();
  assert.equal(await focused(), 'close-remember');
  await keys(Key.ENTER);
  assert.equal(await script('return !!document.getElementById("close-dialog")'), true);
  assert.equal(await chosen(), before);
  await keys(Key.ESCAPE);
  await until('the question gone', 'return !document.getElementById("close-dialog")');
});

test('the settings tab\'s list is drawn like the page\'s other lists', async () => {
  await script('document.querySelector(\'.nav-item[data-tab="tab-settings"]\').click()');
  await until('the settings tab', 'return !!document.querySelector("#tab-settings.active #close-choice-select")');
  await script('document.getElementById("close-choice-select").focus()');
  assert.deepEqual(await script(SELECT_PROBLEMS), []);
  await atBothSizes('settings-list');
  await script('document.querySelector(\'.nav-item[data-tab="tab-games"]\').click()');
  assert.deepEqual(await script(SELECT_PROBLEMS), []);
});
