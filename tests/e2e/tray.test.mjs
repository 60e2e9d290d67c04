// The tray icon on Linux, with a tray host of the tests' own on a private session bus:
// `--minimized` starts in the tray with no window process, the menu (right to left) opens
// the window and quits, closing to the tray ends the window process and its web view, and
// without a tray host the window behaves as before; signing out ends what the tray can do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { join } from 'node:path';
import { client, descendantsOf, isRunning, launchAgain, normalEnv, startClient, userFolders, waitGone, waitUntil, inPage } from './harness.mjs';
import { installStandInCore, startDevService } from './services.mjs';
import { clickTrayItem, gdbus, processName, startTrayHost, trayMenu, trayTooltip } from './tray_host.mjs';

const OPEN = 'باز کردن Zelnor';
const DISCONNECT = 'قطع اتصال';
const QUIT = 'خروج';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const onScreen = (pid) => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--class', 'zelnor'], { encoding: 'utf8' }).trim() !== '';
  } catch {
    return false; // xdotool fails when it finds none
  }
};
const named = (pid, name) => descendantsOf(pid).filter((p) => processName(p) === name && isRunning(p));
const webProcesses = (pid) => descendantsOf(pid).filter((p) => processName(p).startsWith('WebKit'));

function launch(folders, host, args) {
  const child = spawn(client, args, { env: normalEnv(folders, { DBUS_SESSION_BUS_ADDRESS: host.address, NO_AT_BRIDGE: '1' }), cwd: folders.base, stdio: ['ignore', 'inherit', 'inherit'] });
  child.exited = new Promise((r) => child.once('exit', (code) => r(code)));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null) return;
  const all = [child.pid, ...descendantsOf(child.pid)];
  for (const pid of all) {
    try { process.kill(pid, 'SIGTERM'); } catch {}
  }
  await waitGone(all, 5_000);
}

test('started for the tray: the icon and its menu only; a second launch opens the window; the menu quits', { timeout: 90_000 }, async () => {
  const folders = userFolders();
  const host = await startTrayHost(folders.base);
  const c = launch(folders, host, ['--minimized']);
  try {
    const [item] = await waitUntil('the tray icon', () => host.items.length && host.items);
    // Registered means started: a window process would have been started before.
    await pause(300);
    assert.deepEqual(named(c.pid, 'zelnor-window'), []);
    assert.deepEqual(webProcesses(c.pid), []);

    const menu = trayMenu(host, item);
    assert.equal(menu.direction, 'rtl');
    assert.deepEqual(menu.entries.filter((e) => !e.hidden && !e.separator).map((e) => e.label), [OPEN, QUIT]);
    assert.match(trayTooltip(host, item), /^Zelnor/);

    // A second launch (a sign-in link here) opens the window, as the menu's first item does.
    const second = launchAgain(folders, ['zelnor://auth?token=tray-token'], 15_000);
    assert.equal(second.status, 0, second.stderr);
    const [windowProcess] = await waitUntil('the window process', () => named(c.pid, 'zelnor-window').length && named(c.pid, 'zelnor-window'));
    await waitUntil('its web view', () => webProcesses(windowProcess).length > 0);
    clickTrayItem(host, item, menu.entries.find((e) => e.label === OPEN).id);  // already open: brought forward
    await pause(300);
    assert.deepEqual(named(c.pid, 'zelnor-window'), [windowProcess]);

    clickTrayItem(host, item, menu.entries.find((e) => e.label === QUIT).id);
    assert.equal(await c.exited, 0);
    assert.ok(await waitGone([windowProcess], 20_000), 'the window process ends with the client');
  } finally {
    await stop(c);
    await host.stop();
    folders.remove();
  }
});

test('the tray menu opening prepares the window off screen: "open" shows it, a menu closed without it lets it go', { timeout: 90_000 }, async () => {
  const folders = userFolders();
  const host = await startTrayHost(folders.base);
  const c = launch(folders, host, ['--minimized']);
  const menuCall = (item, ...args) => gdbus(host, 'call', '--dest', item, '--object-path', '/MenuBar', '--method', ...args);
  try {
    const [item] = await waitUntil('the tray icon', () => host.items.length && host.items);
    menuCall(item, 'com.canonical.dbusmenu.AboutToShow', 0);
    const [prepared] = await waitUntil('a prepared window process', () => named(c.pid, 'zelnor-window').length && named(c.pid, 'zelnor-window'));
    await waitUntil('its web view', () => webProcesses(prepared).length > 0);
    await pause(2500); // loaded and ready by now, and still off screen
    assert.equal(onScreen(prepared), false, 'nothing shows before the user asks');
    menuCall(item, 'com.canonical.dbusmenu.Event', 0, 'closed', '<int32 0>', 0);
    assert.ok(await waitGone([prepared, ...webProcesses(prepared)], 30_000), 'a menu closed without "open" lets the window go');

    // A host that says "opened" as an event; the click comes after the menu closed.
    menuCall(item, 'com.canonical.dbusmenu.Event', 0, 'opened', '<int32 0>', 0);
    const [again] = await waitUntil('a prepared window process', () => named(c.pid, 'zelnor-window').length && named(c.pid, 'zelnor-window'));
    menuCall(item, 'com.canonical.dbusmenu.Event', 0, 'closed', '<int32 0>', 0);
    clickTrayItem(host, item, 1);
    await waitUntil('the window on screen', () => onScreen(again), 30_000);
    await pause(3000); // past the time a prepared window waits: the one on screen stays
    assert.deepEqual(named(c.pid, 'zelnor-window'), [again]);
    assert.ok(onScreen(again));
  } finally {
    await stop(c);
    await host.stop();
    folders.remove();
  }
});

test('without a tray host the window opens as before, also for --minimized', { timeout: 90_000 }, async () => {
  const folders = userFolders();
  const host = await startTrayHost(folders.base, { watcher: false });
  const c = launch(folders, host, ['--minimized']);
  try {
    await waitUntil('the window process', () => named(c.pid, 'zelnor-window').length > 0);
  } finally {
    await stop(c);
    await host.stop();
    folders.remove();
  }
});

test('closing to the tray while connected ends the window process and its web view; the tray opens it again', { timeout: 120_000 }, async () => {
  const folders = userFolders();
  folders.env.LOCALAPPDATA = join(folders.base, 'local');
  installStandInCore(folders.env.LOCALAPPDATA);
  const host = await startTrayHost(folders.base);
  folders.env.DBUS_SESSION_BUS_ADDRESS = host.address;
  folders.env.NO_AT_BRIDGE = '1'; // the test's bus has no accessibility bus
  const service = await startDevService();
  // A window manager, so that the close button can be pressed as a person does.
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...folders.env }, stdio: 'ignore' });
  const session = await startClient({ folders });
  try {
    const main = session.clientPid();
    const [item] = await waitUntil('the tray icon', () => host.items.length && host.items);
    const [firstWindow] = named(main, 'zelnor-window');
    assert.ok(firstWindow, 'the window has a process of its own');
    const signedIn = await inPage(session.driver, `async () => {
      const app = window.zelnor.App;
      await app.SendOTP('09121234567');
      const answer = await app.VerifyOTP('09121234567', '12345');
      localStorage.setItem('zelnor_user_token', answer.token);
      localStorage.setItem('zelnor_close_choice', 'tray'); // remembered: later windows close to the tray unasked
      return (await app.Bootstrap(answer.token)).user.is_authenticated;
    }`);
    assert.equal(signedIn, true);
    const connected = await inPage(session.driver, `() => window.zelnor.App.ConnectGame(7, 'بازی آزمایشی', ['game.exe'], '127.0.0.1', 443, '')`);
    assert.equal(connected.success, true);
    await waitUntil('the tray to show the connection', () => trayMenu(host, item).entries.some((e) => e.label === DISCONNECT && !e.hidden));
    await waitUntil('the tooltip to name the game', () => /بازی آزمایشی/.test(trayTooltip(host, item)));

    // The page answers "keep running in the tray" (the in-page dialog's choice).
    const firstWeb = webProcesses(firstWindow);
    assert.ok(firstWeb.length > 0);
    await inPage(session.driver, `() => { window.zelnor.App.CloseDecision('tray'); return null; }`).catch(() => null);
    assert.ok(await waitGone([firstWindow, ...firstWeb], 30_000), 'the window process and its web view end');
    assert.ok(isRunning(main), 'the client stays in the tray');
    assert.ok(descendantsOf(main).some((p) => processName(p) === 'sing-box'), 'the tunnel keeps running');

    const asked = () => service.log().split('\n').filter((l) => l.includes('/api/client/bootstrap')).length;
    const askedBefore = asked();
    clickTrayItem(host, item, 1);
    const [again] = await waitUntil('a new window process', () => named(main, 'zelnor-window').length && named(main, 'zelnor-window'));
    assert.notEqual(again, firstWindow);
    await waitUntil('its web view', () => webProcesses(again).length > 0);
    // It comes on screen once the page shows what the native side kept, without asking the service.
    await waitUntil('the window on screen', () => onScreen(again), 30_000);
    assert.equal(asked(), askedBefore, 'the account came from the native side');

    // "Open" while it is open only brings it forward; closed again it stays in the tray.
    clickTrayItem(host, item, 1);
    const id = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(again), '--class', 'zelnor'], { encoding: 'utf8' }).trim().split('\n')[0];
    execFileSync('wmctrl', ['-i', '-c', id]);
    assert.ok(await waitGone([again], 30_000), 'the close button sends it to the tray');
    await pause(1500);
    assert.deepEqual(named(main, 'zelnor-window'), [], 'and nothing opens it again by itself');

    // Quitting from the tray stops the core too.
    clickTrayItem(host, item, trayMenu(host, item).entries.find((e) => e.label === QUIT).id);
    assert.ok(await waitGone([main], 30_000), 'the client quits');
  } finally {
    await session.end();
    wm.kill();
    await waitGone([wm.pid], 5_000);
    await service.stop();
    await host.stop();
    folders.remove();
  }
});

test('signing out ends what the tray can do: nothing to connect again, a click that races it connects nothing, closing asks nothing', { timeout: 120_000 }, async () => {
  const folders = userFolders();
  folders.env.LOCALAPPDATA = join(folders.base, 'local');
  installStandInCore(folders.env.LOCALAPPDATA);
  const host = await startTrayHost(folders.base);
  folders.env.DBUS_SESSION_BUS_ADDRESS = host.address;
  folders.env.NO_AT_BRIDGE = '1';
  const service = await startDevService();
  const session = await startClient({ folders });
  const cores = (main) => descendantsOf(main).filter((p) => processName(p) === 'sing-box' && isRunning(p));
  try {
    const main = session.clientPid();
    const [item] = await waitUntil('the tray icon', () => host.items.length && host.items);
    const middle = () => trayMenu(host, item).entries.find((e) => !e.hidden && !e.separator && e.label !== OPEN && e.label !== QUIT);
    const signedIn = await inPage(session.driver, `async () => {
      const app = window.zelnor.App;
      await app.SendOTP('09121234567');
      const answer = await app.VerifyOTP('09121234567', '12345');
      return (await app.Bootstrap(answer.token)).user.is_authenticated;
    }`);
    assert.equal(signedIn, true);
    // Every server of the dev service has the same address and port: the hop ports tell them apart.
    const connected = await inPage(session.driver, `() => window.zelnor.App.ConnectGame(7, 'بازی آزمایشی', ['game.exe'], '127.0.0.1', 443, '25000:45000')`);
    assert.equal(connected.success, true);
    await waitUntil('the tooltip to name the game and the server by its name', () => trayTooltip(host, item).includes('بازی آزمایشی · ترکیه - استانبول'));
    assert.doesNotMatch(trayTooltip(host, item), /35 ms/, 'no ping before one was measured');

    clickTrayItem(host, item, middle().id); // disconnect
    const connectAgain = await waitUntil('the tray to offer the game again', () => middle()?.label === 'اتصال به بازی آزمایشی' && middle());
    await waitUntil('the core to stop', () => cores(main).length === 0);

    // The page signs out (as its header button does).
    await inPage(session.driver, `async () => { await window.zelnor.App.SetUserToken(''); return null; }`);
    await waitUntil('the tray to offer nothing to connect', () => !middle());
    clickTrayItem(host, item, connectAgain.id); // a click that raced the sign-out
    await pause(1500); // the click's work is done by now
    assert.deepEqual(cores(main), [], 'no core starts for an account that is gone');
    assert.ok(!trayMenu(host, item).entries.some((e) => e.label === DISCONNECT && !e.hidden));

    // Nothing is connected: closing quits without asking.
    await inPage(session.driver, `() => { window.zelnor.App.WindowClose(); return null; }`).catch(() => null);
    assert.ok(await waitGone([main], 30_000), 'closing quits as without a connection');
  } finally {
    await session.end();
    await service.stop();
    await host.stop();
    folders.remove();
  }
});
