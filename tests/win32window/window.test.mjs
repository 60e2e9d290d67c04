// The Windows window shell under Wine, against the stand-in runtime: start-up and the
// web view's production set-up, the page served from our origin, the bridge, the
// window's states and methods, second launches, and the runtime-missing path.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, started, waitFor, binDir, client, winPath, jsonWhenWhole } from './harness.mjs';

const TITLE = 'Zelnor - شتابدهنده و ضد تحریم اختصاصی گیمینگ';
const ORIGIN = 'https://zelnor.localhost';

// Each test gets its own session and a time limit, so that a hang fails instead of stalling the run.
function windowTest(name, fn) {
  test(name, { timeout: 90_000 }, async () => {
    const s = new Session();
    try {
      await fn(s);
    } finally {
      await s.close();
    }
  });
}

test('our declarations put every method the shell calls in its published slot', () => {
  const r = spawnSync('wine', [join(binDir, 'slots_test.exe')], { env: { ...process.env, WINEDEBUG: '-all' }, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stdout + r.stderr);
});

windowTest('start-up: environment, production settings, the page and its assets, then the window shows', async (s) => {
  await started(s);
  const [env] = s.events('environment');
  assert.equal(env.checkRunningInstance, true);
  assert.equal(env.runtimeType, 0);
  assert.equal(env.handlerAnswers, true);
  assert.match(env.userDataFolder, /\\Zelnor\\WebView2$/);
  assert.equal(env.options.target, '94.0.992.31');

  const [settings] = s.events('settings');
  assert.deepEqual(settings.values, {
    IsScriptEnabled: 1, IsWebMessageEnabled: 1, AreDefaultScriptDialogsEnabled: 1, IsStatusBarEnabled: 0,
    AreDevToolsEnabled: 0, AreDefaultContextMenusEnabled: 0, AreHostObjectsAllowed: 0, IsZoomControlEnabled: 0,
    IsBuiltInErrorPageEnabled: 1, AreBrowserAcceleratorKeysEnabled: 0, IsPasswordAutosaveEnabled: 0,
    IsGeneralAutofillEnabled: 1, IsPinchZoomEnabled: 1, IsSwipeNavigationEnabled: 0, IsReputationCheckingRequired: 0,
  });
  assert.deepEqual(s.events('background')[0], { ev: 'background', a: 255, r: 2, g: 6, b: 23 });
  assert.deepEqual(s.events('filter').map((f) => f.uri), [`${ORIGIN}/*`]);

  // The document first, then what it names, each with its type and the page's policy.
  const served = s.events('response').map((r) => [r.uri, r.status, r.headers['Content-Type']]);
  assert.deepEqual(served, [
    [`${ORIGIN}/`, 200, 'text/html; charset=utf-8'],
    [`${ORIGIN}/assets/index-t3st.js`, 200, 'text/javascript; charset=utf-8'],
    [`${ORIGIN}/assets/index-t3st.css`, 200, 'text/css; charset=utf-8'],
  ]);
  for (const r of s.events('response')) {
    assert.match(r.headers['Content-Security-Policy'], /script-src 'self';/);
    assert.equal(r.headers['X-Content-Type-Options'], 'nosniff');
    assert.equal(r.headers['!malformed'], undefined);
  }
  const [script] = s.events('script');
  assert.equal(script.defines, true);
  assert.equal(script.channel, true);

  const w = await s.windowState();
  assert.equal(w.title, TITLE);
  assert.equal(w.visible, true);
  assert.equal(w.iconic, false);
  assert.equal(w.zoomed, false);
  assert.equal(w.topmost, false);
  assert.deepEqual([w.sizable, w.maximizeBox, w.caption, w.icon], [true, true, true, true]);
  assert.deepEqual(w.brush, [2, 6, 23]);
  const scale = (px) => Math.round((px * w.dpi) / 96);
  // Frame included; a screen smaller than that caps the size as the system caps any window.
  const size = [w.rect[2] - w.rect[0], w.rect[3] - w.rect[1]];
  assert.deepEqual(size, [Math.min(scale(1060), w.maxTrack[0]), Math.min(scale(740), w.maxTrack[1])]);
  assert.deepEqual(w.minTrack, [scale(960), scale(660)]);
  // Centred in the work area, or at its edge where the window is the larger.
  for (const [lo, hi] of [[0, 2], [1, 3]]) {
    const room = w.work[hi] - w.work[lo] - (w.rect[hi] - w.rect[lo]);
    const want = w.work[lo] + Math.max(0, Math.floor(room / 2));
    assert.ok(Math.abs(w.rect[lo] - want) <= 1, JSON.stringify(w));
  }
  // The web view fills the client area.
  assert.deepEqual(w.viewBounds, [0, 0, ...w.client]);
  assert.equal(w.viewVisible, true);
});

windowTest('the page is served only from its own files, by GET and HEAD, with the right types', async (s) => {
  await started(s);
  const cases = [
    ['GET', '/assets/font-t3st.woff2?v=2#x', 200, 'font/woff2', 6],
    ['GET', '/index.html', 200, 'text/html; charset=utf-8', null],
    ['HEAD', '/assets/index-t3st.js', 200, 'text/javascript; charset=utf-8', 0],
    ['GET', '/missing.js', 404, 'text/plain; charset=utf-8', null],
    ['GET', '/assets/../index.html', 404, 'text/plain; charset=utf-8', null],
    ['POST', '/', 405, 'text/plain; charset=utf-8', 0],
  ];
  for (const [method, path, status, type, length] of cases) {
    const before = s.events('response').length;
    await s.command(`request ${method} ${ORIGIN}${path}`);
    const r = s.events('response')[before];
    assert.equal(r.status, status, `${method} ${path}`);
    assert.equal(r.headers['Content-Type'], type, `${method} ${path}`);
    assert.ok(r.headers['Content-Security-Policy'], `${method} ${path}`);
    if (length !== null) assert.equal(r.length, length, `${method} ${path}`);
  }
});

windowTest('navigation stays on the page origin and no window opens', async (s) => {
  await started(s);
  const cases = [
    ['https://evil.example/', true],
    ['https://zelnor.localhost.evil.example/', true],
    ['http://zelnor.localhost/', true],
    ['file:///C:/windows/win.ini', true],
    [`${ORIGIN}/#settings`, false],
  ];
  for (const [uri, cancelled] of cases) {
    await s.command(`navigate ${uri}`);
    const nav = s.events('navigation').findLast((n) => n.uri === uri);
    assert.equal(nav.cancelled, cancelled, uri);
  }
  await s.command('new-window https://example.com/');
  assert.equal(s.events('new-window')[0].handled, true);
});

windowTest('bridge: calls resolve with their results, failures reject, other documents are not heard', async (s) => {
  await started(s);
  const reply = (id) => (m) => m.kind === 'reply' && m.id === id;
  const echo = await s.post({ kind: 'call', id: 1, method: 'Echo', args: ['سلام', 7, { b: '<b>', a: null }] }, reply(1));
  assert.deepEqual(echo, { kind: 'reply', id: 1, ok: true, value: ['سلام', 7, { a: null, b: '<b>' }] });

  const rejected = await s.post({ kind: 'call', id: 2, method: 'Reject', args: [1] }, reply(2));
  assert.deepEqual(rejected, { kind: 'reply', id: 2, ok: false, error: 'رد شد: [1]' });
  const unknown = await s.post({ kind: 'call', id: 3, method: 'Missing', args: [] }, reply(3));
  assert.equal(unknown.ok, false);
  assert.match(unknown.error, /Missing/);
  const malformed = await s.post({ kind: 'call', id: 4, method: 5, args: [] }, reply(4));
  assert.equal(malformed.ok, false);

  // Calls run concurrently and are answered each by its id.
  for (let id = 10; id < 16; ++id) await s.post({ kind: 'call', id, method: 'Echo', args: [id] });
  await waitFor('six answers', () => s.events('to-page').filter((e) => e.message.id >= 10).length === 6);
  for (const e of s.events('to-page').filter((e) => e.message.id >= 10)) assert.deepEqual(e.message.value, [e.message.id]);

  // Not our document, not JSON, no id: nothing runs and nothing answers.
  await s.post({ kind: 'call', id: 20, method: 'Emit', args: ['from-elsewhere'] }, null, 'https://evil.example/');
  await s.command('post not json');
  await s.post({ kind: 'call', method: 'Emit', args: ['without-id'] });
  const event = await s.post({ kind: 'call', id: 21, method: 'Emit', args: ['x', 2] }, (m) => m.kind === 'event');
  assert.deepEqual(event, { kind: 'event', name: 'test-event', args: ['x', 2] });
  await waitFor('the answer to 21', () => s.events('to-page').some((e) => e.message.id === 21));
  const seen = s.events('to-page').map((e) => e.message);
  assert.equal(seen.filter((m) => m.kind === 'event').length, 1, JSON.stringify(seen));
  assert.ok(!seen.some((m) => m.id === 20));
  assert.ok(s.events('to-page').every((e) => e.valid));
});

windowTest('window methods from the page: minimise, maximise and back, close quits like the close button', async (s) => {
  const run = await started(s);
  const call = (id, method) => s.post({ kind: 'call', id, method, args: [] }, (m) => m.id === id);
  assert.equal((await s.windowState()).viewVisible, true);
  await call(1, 'WindowMinimise');
  // Minimised, the web view is hidden, so the page stops painting; shown again with the window.
  const minimised = await waitFor('minimised', async () => { const w = await s.windowState(); return w.iconic && w; });
  assert.equal(minimised.viewVisible, false);
  await call(2, 'WindowToggleMaximise');
  const maximised = await waitFor('maximised', async () => { const w = await s.windowState(); return w.zoomed && w; });
  assert.equal(maximised.viewVisible, true);
  await call(3, 'WindowToggleMaximise');
  await waitFor('normal', async () => { const w = await s.windowState(); return !w.zoomed && !w.iconic; });
  await s.post({ kind: 'call', id: 4, method: 'WindowClose', args: [] });
  const { code } = await run.exited;
  assert.equal(code, 0);
  assert.equal(run.stdout, 'startup\nshutdown\n');
  assert.equal(run.stderr, '');
  assert.equal(s.events('controller-closed').length, 1);
});

windowTest('the close button quits: the web view closes, shutdown runs, exit status 0', async (s) => {
  const run = await started(s);
  await s.command('close-button');
  const { code } = await run.exited;
  assert.equal(code, 0);
  assert.match(run.stdout, /startup\nshutdown\n$/);
  assert.equal(s.events('controller-closed').length, 1);
});

// The tray menu's command ids (tray.cpp) and NIN_SELECT, a left click on the icon.
const OPEN_COMMAND = 0x7a01;
const QUIT_COMMAND = 0x7a03;
const NIN_SELECT = 0x400;

windowTest('the tray: a click opens, closing to the tray closes the controller, opening creates one again, the menu quits', async (s) => {
  const run = await started(s);
  const call = (id, method) => s.post({ kind: 'call', id, method, args: [] }, (m) => m.id === id);
  assert.equal((await call(1, 'TrayShown')).value, true, 'the icon is in the notification area');

  // To the tray: the window hides and its controller closes, so the runtime's processes end.
  await s.post({ kind: 'call', id: 2, method: 'HideToTray', args: [] });
  await s.waitEvent('controller-closed');
  const hidden = await waitFor('hidden', async () => { const w = await s.windowState(); return !w.visible && w; });
  assert.equal(hidden.exists, true);
  // Explorer restarting announces itself; the icon is added again and stays.
  await s.command('taskbar-created');

  // A left click on the icon creates the web view again and shows the window once the page is there.
  await s.command(`tray ${NIN_SELECT}`);
  await s.waitEvent('controller-created', (e) => e.times === 2);
  await waitFor('the page again', () => s.events('loaded').length === 2);
  const shown = await waitFor('shown', async () => { const w = await s.windowState(); return w.visible && !w.iconic && w; });
  assert.equal(shown.viewVisible, true);
  assert.equal((await call(3, 'TrayShown')).value, true);

  // Once more through the menu's first item.
  // Its answer goes nowhere: the page it would answer is gone.
  await s.post({ kind: 'call', id: 4, method: 'HideToTray', args: [] });
  await waitFor('closed again', () => s.events('controller-closed').length === 2);
  assert.ok(!s.events('to-page').some((e) => e.message.id === 4));
  await s.command(`menu-command ${OPEN_COMMAND}`);
  await s.waitEvent('controller-created', (e) => e.times === 3);

  // The menu's last item quits, whatever the state.
  await s.command(`menu-command ${QUIT_COMMAND}`);
  const { code } = await run.exited;
  assert.equal(code, 0);
  assert.match(run.stdout, /startup\nshutdown\n$/);
  assert.equal(s.events('controller-closed').length, 3);
});

windowTest('--minimized with the icon shown starts in the tray: no web view until the icon is clicked', async (s) => {
  const run = s.launch(['--minimized']);
  await waitFor('startup', () => run.stdout.includes('startup'));
  const windowFile = join(s.dir, 'window.txt');
  const hwnd = await waitFor('the window handle', () => existsSync(windowFile) && readFileSync(windowFile, 'utf8').trim());
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(s.events('environment').length, 0, 'no web view in the tray');
  // What the notification area sends for a left click on our icon (id 1).
  const click = s.start(join(binDir, 'post_message.exe'), [hwnd, String(0x8002), '0', String(NIN_SELECT | (1 << 16))]);
  assert.equal((await click.exited).code, 0);
  await s.waitEvent('loaded');
  const w = await waitFor('shown', async () => { const w = await s.windowState(); return w.visible && w; });
  assert.equal(w.iconic, false);
  assert.equal(w.viewVisible, true);
  await s.command('close-button');
  assert.equal((await run.exited).code, 0);
});

// The installer's request to quit for good goes through the event only this user at
// medium integrity or above can set: the window message of old, which any process that can
// post to the window sends, is ignored, and so is a handle that may only wait.
windowTest('only the installer\'s event, not a window message, makes the window quit for good', async (s) => {
  const run = s.launch(['--minimized']);
  await waitFor('startup', () => run.stdout.includes('startup'));
  const windowFile = join(s.dir, 'window.txt');
  const hwnd = await waitFor('the window handle', () => existsSync(windowFile) && readFileSync(windowFile, 'utf8').trim());
  const post = s.start(join(binDir, 'post_message.exe'), [hwnd, 'Zelnor.QuitForSetup', '0', '0']);
  assert.equal((await post.exited).code, 0);
  // A tray click posted after it: once the click is handled, so was the message.
  const click = s.start(join(binDir, 'post_message.exe'), [hwnd, String(0x8002), '0', String(NIN_SELECT | (1 << 16))]);
  assert.equal((await click.exited).code, 0);
  let ended = false;
  run.exited.then(() => { ended = true; });
  await waitFor('the click handled', () => ended || s.events('loaded').length > 0);
  assert.equal(ended, false, 'the window message ended the program');

  const waitOnly = s.start(join(binDir, 'ask_to_quit.exe'), [hwnd, 'wait-only']);
  assert.equal((await waitOnly.exited).code, 1, 'a handle that may only wait set the event');
  assert.equal((await s.windowState()).visible, true);
  assert.equal(run.child.exitCode, null);

  const ask = s.start(join(binDir, 'ask_to_quit.exe'), [hwnd]);
  assert.equal((await ask.exited).code, 0);
  assert.equal((await run.exited).code, 0);
  assert.match(run.stdout, /startup\nshutdown\n$/);
});

windowTest('a second launch hands its arguments over and brings the running window back to the front', async (s) => {
  await started(s);
  await s.post({ kind: 'call', id: 1, method: 'WindowToggleMaximise', args: [] }, (m) => m.id === 1);
  await s.post({ kind: 'call', id: 2, method: 'WindowMinimise', args: [] }, (m) => m.id === 2);
  await waitFor('minimised', async () => (await s.windowState()).iconic);

  const second = s.launch(['zelnor://auth?token=abc', 'دوم']);
  const { code } = await second.exited;
  assert.equal(code, 0);
  assert.equal(second.stdout, '');
  const event = await s.waitEvent('to-page', (e) => e.message.name === 'second-launch');
  assert.deepEqual(event.message.args, ['zelnor://auth?token=abc', 'دوم']);
  const w = await waitFor('restored', async () => { const w = await s.windowState(); return !w.iconic && !w.zoomed && w; });
  assert.equal(w.visible, true);
  assert.equal(w.viewVisible, true);
  assert.equal(w.topmost, false);
  assert.equal(s.events('environment').length, 1, 'the second launch created no web view');
});

windowTest('no runtime: the user is asked, and a refusal ends the start with the error on stderr and no window', async (s) => {
  // The answerer starts the client itself, so that it answers this client's dialog only.
  const report = join(s.dir, 'dialog.json');
  const run = s.start(join(binDir, 'answer_dialog.exe'), ['Zelnor - WebView2 Runtime', 'no', winPath(report), winPath(client)],
    { ZELNOR_WEBVIEW2_RUNTIME_DLL: winPath(join(s.dir, 'absent.dll')) });
  const dialog = await waitFor('the dialog', () => jsonWhenWhole(report));
  assert.match(dialog.text, /WebView2 Runtime/);
  assert.match(dialog.text, /نصب/);
  const { code } = await run.exited;
  assert.equal(code, 0);
  assert.match(run.stderr, /^خطا در اجرای برنامه: .*WebView2 Runtime/);
  assert.equal(run.stdout, '');
  assert.equal(s.events('environment').length, 0);
});

windowTest('restart as administrator: the new instance gets the same arguments and the lock, this one quits', async (s) => {
  const args = ['--flag', 'two words', 'quote"inside', 'trailing\\', 'فارسی'];
  const run = await started(s, args);
  // The answer never reaches the page: the window closes as the new instance starts.
  await s.post({ kind: 'call', id: 1, method: 'RestartElevated', args: [] });
  assert.equal((await run.exited).code, 0);
  assert.match(run.stdout, /startup\nshutdown\n$/);

  // The new instance took over: it loaded the page, holds the lock (a further launch is
  // handed to it) and got the arguments unchanged.
  await waitFor('the new instance', () => s.events('loaded').length === 2);
  const instances = () => readFileSync(join(s.dir, 'instances.txt'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  await waitFor('its startup', () => instances().length === 2);
  assert.deepEqual(instances()[1], args);
  const third = s.launch(['third']);
  assert.equal((await third.exited).code, 0);
  await s.waitEvent('to-page', (e) => e.message.name === 'second-launch');
  await s.command('close-button');
  await waitFor('the new instance closed', () => s.events('controller-closed').length === 2);
});
