// The page in a Chromium engine (the Windows web view's), with the stand-in bridge: every view and dialog at
// both window sizes, no console errors, every glyph drawn, the layout and contrast checks of the real-window
// suite. Screenshots go to frontend/build/preview/chromium-*.png. Run by scripts/test-chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');
// selenium-webdriver comes with the real-window suite's packages.
const require = createRequire(join(root, 'tests/e2e/package.json'));
const { Builder, Key, logging } = require('selenium-webdriver');
const chrome = require('selenium-webdriver/chrome');
const { CONTRAST_PROBLEMS, GLYPH_PROBLEMS, LAYOUT_PROBLEMS, SELECT_PROBLEMS, tabTo } = await import(join(root, 'tests/e2e/checks.mjs'));

const SIZES = [[1060, 740], [960, 660]];
const out = join(root, 'frontend/build/preview');

const HEADER = [['.header-start', '.search-box', '#sub-status-badge', '#btn-renew-sub', '#btn-logout', '.dash-win-buttons'], ['#sub-badge-icon', '#sub-badge-text']];
const INSPECTOR = [['#inspector-cover', '.control-card', '.route-card', '.live-card'], ['.route-row > *'], ['.live-grid > *']];
const DIALOG = [['.dialog-icon', '.dialog-title', '.dialog-body', '.dialog-actions'], ['.dialog-btn']];

// name, query, what must be true before the shot, layout groups, console lines the view writes on purpose
const LOGS_FAILED_CONNECT = /"خطا در فعالسازی تانل:"/;
const VIEWS = [
  ['auth', 'view=auth', '#view-auth.active-view', [['.auth-win-buttons', '.auth-card']]],
  ['auth-sso', 'view=auth&sso=1', '#auth-panel-sso[style*="flex"]', [['.auth-card']]],
  ['dashboard', 'status=trial&banner=1', '#view-dashboard.active-view .game-card-grid', [...HEADER, ...INSPECTOR]],
  ['header-longest', 'status=trial&trial_mb=1024', '#view-dashboard.active-view', HEADER],
  ['header-renew', 'status=none', '#btn-renew-sub[style*="block"]', HEADER],
  ['connected', 'status=active&connect=1', '.btn-apply-routes.connected', [...HEADER, ...INSPECTOR]],
  ['browsing-while-connected', 'status=active&connect=1&click=%23games-grid%20.game-card-grid%3Anth-child(3)', '#connected-game-note[style*="block"]', INSPECTOR],
  ['search-empty', 'status=trial&search=zzz', '.games-empty', HEADER],
  ['routes', 'tab=tab-routes', '.node-card', [['.node-card'], ['.node-flag', '.node-name', '.node-address', '.node-ping']]],
  ['traffic-failed', 'tab=tab-traffic&feedback=1&os=windows', '#traffic-feedback.feedback-error', [['.booster-card', '#traffic-feedback']]],
  ['diagnostics', 'tab=tab-diagnostics', '.diag-card.diag-failed', [['.diag-card', '.log-panel'], ['.diag-name', '.diag-status', '.diag-ping'], ['.log-label', '#btn-make-report', '#btn-copy-logs']]],
  ['settings', 'tab=tab-settings', '#tab-settings.active', [['.settings-row > div', '#btn-check-update', '#close-choice-select']]],
  ['settings-list-focused', 'tab=tab-settings&focus=%23close-choice-select', '#close-choice-select:focus', [['.settings-row > div', '#close-choice-select']]],
  ['dialog-close', 'status=active&connect=1&event=close', '#close-dialog', [['.dialog-title', '.dialog-body', '.dialog-actions'], ['.dialog-btn']]],
  ['modal', 'status=exhausted&modal=1', '#modal-sub-action[style*="flex"]', [['#modal-sub-icon-box', '#modal-sub-title', '#modal-sub-desc', '.modal-actions']]],
  ['dialog-update', 'update=1&tab=tab-settings&click=%23btn-check-update', '.dialog-overlay', DIALOG],
  ['dialog-update-windows', 'update=1&os=windows&tab=tab-settings&click=%23btn-check-update', '.dialog-overlay', DIALOG],
  ['dialog-update-progress', 'update=1&os=windows&tab=tab-settings&click=%23btn-check-update&confirm=1', '#update-dialog .update-bar[value="41"]',
    [['.dialog-icon', '.dialog-title', '.dialog-body', '.dialog-actions'], ['.update-bar', '.update-figure']]],
  ['dialog-report', 'tab=tab-diagnostics&click=%23btn-make-report', '.dialog-overlay .dialog-detail', DIALOG],
  ['dialog-report-fallback', 'report=fallback&tab=tab-diagnostics&click=%23btn-make-report', '.dialog-overlay .dialog-detail', DIALOG],
  ['dialog-rights', 'fail=rights&elevate=1&connect=1&os=windows', '.dialog-overlay', DIALOG, LOGS_FAILED_CONNECT],
  ['dialog-rights-linux', 'fail=rights&connect=1', '.dialog-overlay', DIALOG, LOGS_FAILED_CONNECT],
  ['dialog-core-missing', 'fail=core-missing&connect=1', '.dialog-overlay .dialog-detail', [...DIALOG, ['.dialog-message', '.dialog-detail']], LOGS_FAILED_CONNECT],
  ['dialog-core-missing-windows', 'fail=core-missing&connect=1&os=windows', '.dialog-overlay .dialog-detail', [...DIALOG, ['.dialog-message', '.dialog-detail']], LOGS_FAILED_CONNECT],
  ['dialog-error', 'fail=config&connect=1&open=details', '.dialog-overlay details[open]', DIALOG, LOGS_FAILED_CONNECT],
  ['dialog-error-unclassified', 'fail=other&connect=1', '.dialog-overlay .dialog-details', DIALOG, LOGS_FAILED_CONNECT],
  ['dialog-tunnel-ended', 'status=active&connect=1&event=ended&open=details', '.dialog-overlay details[open]', DIALOG],
  ['live-no-direct', 'status=active&connect=1&stats=nodirect', '#live-ping-note[style*="block"]', INSPECTOR],
  ['live-not-yet', 'status=active&connect=1&stats=notyet', '#live-ping-note[style*="block"]', INSPECTOR],
  ['reconnecting', 'status=active&connect=1&stats=reconnecting', '.live-ping-note.reconnecting', INSPECTOR],
  ['best-server', 'status=active&connect=1&stats=best', '#live-best-server[style*="block"]', INSPECTOR],
  ['traffic-linux', 'tab=tab-traffic', '#net-opt-unavailable', [['.booster-card', '#traffic-feedback']]],
];

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

let server;
let origin;
let profile;

before(async () => {
  mkdirSync(out, { recursive: true });
  server = spawn(process.execPath, [join(here, 'serve.mjs'), '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  origin = await new Promise((res, rej) => {
    let seen = '';
    server.stdout.on('data', (d) => {
      seen += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(seen);
      if (m) res(m[0]);
    });
    server.once('exit', (code) => rej(new Error(`the preview server ended (${code})`)));
  });
  profile = mkdtempSync(join(tmpdir(), 'zelnor-chromium-'));
});

after(() => {
  server?.kill('SIGTERM');
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function session(width, height) {
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments(
      '--headless=new', '--no-sandbox', '--disable-gpu', '--hide-scrollbars', '--force-device-scale-factor=1',
      `--window-size=${width},${height}`, `--user-data-dir=${join(profile, `${width}x${height}`)}`,
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-extensions',
      '--no-first-run', '--disable-default-apps', '--lang=fa',
      // Loopback only: every other host name is unresolvable.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    );
  const prefs = new logging.Preferences();
  prefs.setLevel(logging.Type.BROWSER, logging.Level.ALL);
  options.setLoggingPrefs(prefs);
  const port = await freePort();
  const service = new chrome.ServiceBuilder('/usr/bin/chromedriver').setPort(port);
  const driver = await new Builder().forBrowser('chrome').setChromeOptions(options).setChromeService(service).build();
  // The window's outer size differs from the page's; make the page exactly the reference size.
  const [iw, ih] = await driver.executeScript('return [innerWidth, innerHeight]');
  if (iw !== width || ih !== height) {
    const r = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width: r.width + width - iw, height: r.height + height - ih });
  }
  return driver;
}

for (const [width, height] of SIZES) {
  test(`the preview in Chromium at ${width}x${height}`, async (t) => {
    const driver = await session(width, height);
    try {
      assert.deepEqual(await driver.executeScript('return [innerWidth, innerHeight]'), [width, height]);
      for (const [name, query, ready, groups, expectedLogs] of VIEWS) {
        await t.test(name, async () => {
          await driver.get(`${origin}?${query}`);
          await driver.wait(async () => driver.executeScript(
            'return document.readyState === "complete" && !!document.querySelector(arguments[0])', ready), 10_000, `${name}: ${ready}`);
          await driver.executeAsyncScript('const done = arguments[0]; document.fonts.ready.then(() => setTimeout(done, 400))');
          const shot = await driver.takeScreenshot();
          writeFileSync(join(out, `chromium-${name}-${width}x${height}.png`), shot, 'base64');
          const errors = (await driver.manage().logs().get(logging.Type.BROWSER))
            .filter((e) => e.level.value >= logging.Level.WARNING.value && !(expectedLogs && expectedLogs.test(e.message)))
            .map((e) => e.message);
          assert.deepEqual(errors, [], `${name}: console`);
          assert.deepEqual(await driver.executeScript(GLYPH_PROBLEMS), [], `${name}: glyphs`);
          assert.deepEqual(await driver.executeScript(CONTRAST_PROBLEMS), [], `${name}: contrast`);
          assert.deepEqual(await driver.executeScript(LAYOUT_PROBLEMS, groups), [], `${name}: layout`);
          assert.deepEqual(await driver.executeScript(SELECT_PROBLEMS), [], `${name}: drop-down lists`);
        });
      }
      await t.test('sign-in, choosing a game and connecting by keyboard alone', async () => {
        await driver.get(`${origin}?view=auth`);
        const until = (what, source, ...args) => driver.wait(async () => driver.executeScript(source, ...args), 10_000, what);
        await until('the sign-in view', 'return !!document.querySelector("#view-auth.active-view")');
        const keys = (...k) => driver.actions().sendKeys(...k).perform();
        const tab = () => keys(Key.TAB);
        const problems = await tabTo(driver, tab, '#input-phone');
        await keys('09121234567', Key.ENTER);
        await until('the code field focused', 'return document.activeElement?.id === "input-otp-code"');
        await keys('12345', Key.ENTER);
        await until('the dashboard', 'return !!document.querySelector("#view-dashboard.active-view .game-card-grid")');
        // The dashboard opens with the focus on the chosen game.
        await until('the chosen game focused', 'return document.activeElement?.matches("#games-grid .game-card-grid.selected")');
        problems.push(...(await tabTo(driver, tab, '#games-grid .game-card-grid[data-game-id="3"]')));
        await keys(Key.ENTER);
        await until('the chosen game', 'return document.getElementById("inspector-title").textContent === "Dota 2"');
        assert.deepEqual(await driver.executeScript(`const c = document.activeElement;
          return [c.dataset.gameId, c.getAttribute('aria-selected'), c.classList.contains('selected'), getComputedStyle(c).outlineStyle]`),
        ['3', 'true', true, 'solid']);
        writeFileSync(join(out, `chromium-keyboard-card-${width}x${height}.png`), await driver.takeScreenshot(), 'base64');
        // A focused card looks at least as chosen as one under the pointer.
        await tab();
        const look = 'const c = arguments[0]; const cs = getComputedStyle(c); return [cs.transform, cs.borderTopColor, cs.boxShadow]';
        const card = (id) => driver.findElement({ css: `#games-grid .game-card-grid[data-game-id="${id}"]` });
        const focused = await driver.executeScript(look, await card(4));
        assert.equal(await driver.executeScript('return document.activeElement.dataset.gameId'), '4');
        await driver.actions().move({ origin: await card(5) }).perform();
        assert.deepEqual(focused, await driver.executeScript(look, await card(5)), 'focused card 4 against hovered card 5');
        await driver.actions().move({ x: 2, y: 2 }).perform();
        problems.push(...(await tabTo(driver, tab, '#btn-apply-routes')));
        await keys(Key.ENTER);
        await until('connected', 'return !!document.querySelector(".btn-apply-routes.connected")');
        assert.deepEqual(problems, [], 'every stop shows the focus');

        // From the dashboard's start: the skip link, shown while focused, then connect.
        await driver.executeScript('document.querySelector(".nav-item").focus()');
        await driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
        assert.deepEqual(await driver.executeScript(`const a = document.activeElement; const r = a.getBoundingClientRect();
          return [a.id, r.width > 40 && r.height > 20 && r.left >= 0 && r.right <= innerWidth]`), ['skip-to-connect', true]);
        writeFileSync(join(out, `chromium-skip-link-${width}x${height}.png`), await driver.takeScreenshot(), 'base64');
        assert.deepEqual(await driver.executeScript(CONTRAST_PROBLEMS), [], 'skip link: contrast');
        await keys(Key.ENTER);
        await until('connect focused', 'return document.activeElement?.id === "btn-apply-routes"');
        assert.equal(await driver.executeScript('return document.activeElement.getAttribute("aria-keyshortcuts")'), 'Alt+C');
        // Alt+C from anywhere in the dashboard.
        await driver.executeScript('document.getElementById("game-search").focus()');
        await driver.actions().keyDown(Key.ALT).sendKeys('c').keyUp(Key.ALT).perform();
        await until('connect focused by the shortcut', 'return document.activeElement?.id === "btn-apply-routes"');

        // Without a subscription the connect key opens the subscription dialog, and Escape closes it.
        await driver.get(`${origin}?status=exhausted`);
        await until('the dashboard', 'return !!document.querySelector("#view-dashboard.active-view .game-card-grid")');
        await tabTo(driver, tab, '#btn-apply-routes');
        await keys(Key.ENTER);
        await until('the subscription dialog', 'return document.getElementById("modal-sub-action").style.display === "flex"');
        assert.equal(await driver.executeScript('return document.activeElement.id'), 'btn-buy-plans-online');
        await keys(Key.ESCAPE);
        await until('the subscription dialog closed', 'return document.getElementById("modal-sub-action").style.display === "none"');
        assert.equal(await driver.executeScript('return document.activeElement.id'), 'btn-apply-routes');
      });
    } finally {
      await driver.quit();
    }
  });
}
