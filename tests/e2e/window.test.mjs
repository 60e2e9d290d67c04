// The real client window, driven through WebKitWebDriver: the packaged page, the
// bridge, the content policy, native events and the window's own set-up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { startClient, inPage, serviceOrigin, userFolders, isRunning, waitGone } from './harness.mjs';

const METHODS = [
  'Bootstrap', 'CancelUpdate', 'CloseDecision', 'ConnectGame', 'ConnectionService', 'CreateReport', 'DisconnectGame', 'FlushDNS', 'GetDiagnostics', 'GetLiveStats', 'IsAutoStartEnabled', 'KeptAccount',
  'OpenBrowser', 'OpenReportFolder', 'OptimizeNetwork', 'RegisterCustomProtocol', 'RestartAsAdministrator', 'SendOTP', 'SetAutoStart',
  'SetUserToken', 'StartUpdate', 'VerifyOTP',
  'WindowClose', 'WindowMinimise', 'WindowToggleMaximise',
];

// Calls WindowClose a moment later, so that the driver's own answer gets out first.
async function closeFromPage(driver) {
  await driver.executeScript('setTimeout(() => window.zelnor.App.WindowClose(), 200)');
}

// A loopback server that only counts the requests that reach it: nothing the page is
// refused may ever arrive here.
const hits = [];
const elsewhere = createServer((req, res) => {
  hits.push(req.url);
  res.end('reached');
});
let elsewhereUrl;

let client;
before(async () => {
  await new Promise((res) => elsewhere.listen(0, '127.0.0.1', res));
  elsewhereUrl = `http://127.0.0.1:${elsewhere.address().port}`;
  client = await startClient();
});
after(async () => {
  elsewhere.close();
  await client?.end();
});

test('the packaged page comes from the shell\'s own origin, right to left, in Vazirmatn', async () => {
  const { driver } = client;
  assert.equal(await driver.getCurrentUrl(), 'zelnor-app://app/');
  const page = await inPage(driver, `async () => {
    await document.fonts.ready;
    const index = await fetch('/');
    const missing = await fetch('/assets/missing.js');
    return {
      dir: document.documentElement.dir,
      lang: document.documentElement.lang,
      scripts: [...document.scripts].map((s) => s.src),
      styles: [...document.querySelectorAll('link[rel=stylesheet]')].map((l) => l.href),
      bodyFont: getComputedStyle(document.body).fontFamily,
      vazirmatnLoaded: [...document.fonts].some((f) => f.family.replace(/"/g, '') === 'Vazirmatn' && f.status === 'loaded'),
      indexStatus: index.status,
      indexIsHtml: (await index.text()).includes('<html'),
      policy: index.headers.get('content-security-policy'),
      missingStatus: missing.status,
      secure: window.isSecureContext,
    };
  }`);
  assert.equal(page.dir, 'rtl');
  assert.equal(page.lang, 'fa');
  assert.equal(page.scripts.length, 1);
  assert.match(page.scripts[0], /^zelnor-app:\/\/app\/assets\/[^/]+\.js$/);
  assert.equal(page.styles.length, 1);
  assert.match(page.styles[0], /^zelnor-app:\/\/app\/assets\/[^/]+\.css$/);
  assert.match(page.bodyFont, /^"?Vazirmatn"?,/);
  assert.ok(page.vazirmatnLoaded, 'the packaged Vazirmatn font is loaded');
  assert.equal(page.indexStatus, 200);
  assert.ok(page.indexIsHtml);
  assert.equal(page.missingStatus, 404);
  assert.ok(page.secure, 'the page runs in a secure context');
  const origin = serviceOrigin();
  assert.equal(
    page.policy,
    `default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: ${origin}; ` +
      `font-src 'self'; connect-src 'self' ${origin}`,
  );
});

test('the window opens at 1060 x 740 and cannot be made smaller than 960 x 660', async () => {
  const win = client.driver.manage().window();
  const start = await win.getRect();
  assert.deepEqual([start.width, start.height], [1060, 740]);
  await win.setRect({ width: 500, height: 400 });
  const small = await client.driver.wait(async () => {
    const r = await win.getRect();
    return r.width !== 1060 ? r : null;
  }, 5_000);
  assert.deepEqual([small.width, small.height], [960, 660]);
  await win.setRect({ width: 1060, height: 740 });
});

test('every bound method is a function that returns a promise, and calls round-trip', async () => {
  const r = await inPage(client.driver, `async () => {
    const app = window.zelnor.App;
    const names = Object.keys(app).sort();
    const pending = app.SetUserToken('  token-1  ');
    const isPromise = pending instanceof Promise;
    const first = await pending;
    // Many calls at once, each on its own native thread; all settle. As many as one method may
    // have running and waiting: past that the bound refuses them, and how many are past it
    // depends on how fast the first ones end.
    const many = await Promise.all(Array.from({ length: 16 }, (_, i) => app.SetUserToken('t' + i)));
    const nothing = await app.WindowMinimise.call(null) ;
    return { names, isPromise, first, many, nothing, frozen: Object.isFrozen(window.zelnor) };
  }`);
  assert.deepEqual(r.names, [...METHODS].sort());
  assert.equal(r.isPromise, true);
  assert.equal(r.first, true);
  assert.deepEqual(r.many, Array(16).fill(true));
  assert.equal(r.nothing, null, 'a method without result resolves with null');
  assert.equal(r.frozen, true);
});

test('a call the native side cannot read is rejected with an Error, without running', async () => {
  const cases = [
    { method: 'SetUserToken', args: '[]', message: /SetUserToken.*argument/ },
    { method: 'SetUserToken', args: '["a", "b"]', message: /SetUserToken.*argument/ },
    { method: 'SetUserToken', args: '[5]', message: /SetUserToken/ },
    { method: 'SetAutoStart', args: '["yes"]', message: /SetAutoStart/ },
    { method: 'Bootstrap', args: '[]', message: /Bootstrap/ },
    { method: 'ConnectGame', args: '[1, "g", [], "127.0.0.1", 443.5, ""]', message: /ConnectGame/ },
    { method: 'ConnectGame', args: '[1, "g", [], "127.0.0.1", "443", ""]', message: /ConnectGame/ },
    { method: 'SetUserToken', args: '[10n]', message: /BigInt/i },
  ];
  for (const c of cases) {
    const r = await inPage(client.driver, `async () => {
      try {
        const value = await window.zelnor.App.${c.method}(...${c.args});
        return { resolved: value };
      } catch (e) {
        return { isError: e instanceof Error, message: e.message };
      }
    }`);
    assert.equal(r.isError, true, `${c.method}(${c.args}) should reject with an Error, got ${JSON.stringify(r)}`);
    assert.match(r.message, c.message, `${c.method}(${c.args})`);
  }
});

test('the content policy refuses inline script, eval and connections to other origins', async () => {
  const r = await inPage(client.driver, `async (elsewhere) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    let evalRan = false;
    try { eval('1'); evalRan = true; } catch {}
    let fetched = false;
    try { await fetch(elsewhere + '/fetch'); fetched = true; } catch {}
    const img = new Image();
    const imgLoaded = await new Promise((res) => { img.onload = () => res(true); img.onerror = () => res(false); img.src = elsewhere + '/x.png'; });
    await new Promise((res) => setTimeout(res, 100));
    return { inlineRan: window.__inlineRan, evalRan, fetched, imgLoaded, violations: [...new Set(violations)].sort() };
  }`, elsewhereUrl);
  assert.deepEqual(hits, []);
  assert.equal(r.inlineRan, false);
  assert.equal(r.evalRan, false);
  assert.equal(r.fetched, false);
  assert.equal(r.imgLoaded, false);
  for (const d of ['connect-src', 'img-src']) assert.ok(r.violations.includes(d), `${d} in ${r.violations}`);
  assert.ok(r.violations.some((d) => d.startsWith('script-src')), `script-src in ${r.violations}`);
});

test('a native event reaches every subscription present and is lost when there is none', async () => {
  const r = await inPage(client.driver, `async () => {
    const emit = (event, args) =>
      window.webkit.messageHandlers.zelnorAutomation.postMessage(JSON.stringify({ event, args }));
    const until = async (cond) => { for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => setTimeout(r, 10)); };
    const got = [];
    // Nobody listens yet: this one is lost, not queued for later subscribers.
    await emit('test-event', ['early']);
    await new Promise((r) => setTimeout(r, 200));
    const offA = window.zelnor.events.on('test-event', (...args) => got.push(['a', ...args]));
    window.zelnor.events.on('test-event', () => { throw new Error('a failing subscriber'); });
    window.zelnor.events.on('test-event', (...args) => got.push(['b', ...args]));
    window.zelnor.events.on('other-event', (...args) => got.push(['other', ...args]));
    const text = 'توکن <&> \\u2028 "q"';
    await emit('test-event', [text, 2, { k: [true, null] }]);
    await until(() => got.length >= 2);
    offA();
    await emit('test-event', ['second']);
    await until(() => got.length >= 3);
    await new Promise((r) => setTimeout(r, 100));
    return { got, text };
  }`);
  assert.deepEqual(r.got, [
    ['a', r.text, 2, { k: [true, null] }],
    ['b', r.text, 2, { k: [true, null] }],
    ['b', 'second'],
  ]);
});

test('the web view stays on the page: no navigation elsewhere, no new windows', async () => {
  const { driver } = client;
  const r = await inPage(driver, `async (elsewhere) => {
    const opened = window.open(elsewhere + '/window', '_blank');
    location.href = elsewhere + '/navigation';
    await new Promise((res) => setTimeout(res, 300));
    return { opened: opened !== null, href: location.href };
  }`, elsewhereUrl);
  assert.deepEqual(hits, []);
  assert.equal(r.opened, false);
  assert.equal(r.href, 'zelnor-app://app/');
  assert.equal(await driver.getCurrentUrl(), 'zelnor-app://app/');
});

test('WindowClose quits the application', async () => {
  const pid = client.clientPid();
  assert.ok(pid && isRunning(pid));
  await closeFromPage(client.driver);
  assert.ok(await waitGone([pid], 30_000), 'the client process ended');
});

test('local storage lives in a folder named after the executable and survives a restart', async () => {
  const folders = userFolders();
  try {
    let c = await startClient({ folders });
    try {
      await c.driver.executeScript('localStorage.setItem("zelnor_e2e", "kept")');
      // Quit the way a user does, so that the store is flushed.
      const pid = c.clientPid();
      await closeFromPage(c.driver);
      assert.ok(await waitGone([pid], 30_000));
    } finally {
      await c.end();
    }
    assert.ok(existsSync(join(folders.env.XDG_DATA_HOME, 'zelnor')), 'profile folder named after the executable');
    c = await startClient({ folders });
    try {
      assert.equal(await c.driver.executeScript('return localStorage.getItem("zelnor_e2e")'), 'kept');
    } finally {
      await c.end();
    }
  } finally {
    folders.remove();
  }
});
