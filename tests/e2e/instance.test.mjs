// The client started as a user starts it (no automation): one instance per user, the
// hand-over of a second launch, and what the window asks of the X server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import {
  client, userFolders, isRunning, waitGone, descendantsOf, normalEnv, waitUntil, stopTree, launchAgain,
} from './harness.mjs';

const TITLE = 'Zelnor - شتابدهنده و ضد تحریم اختصاصی گیمینگ';
const FATAL_PREFIX = 'خطا در اجرای برنامه: ';

/** Top-level windows, topmost first: { id, cls, geometry }. */
function topLevelWindows() {
  const out = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  return out
    .split('\n')
    .map((line) => /^\s+(0x[0-9a-f]+) .*\("([^"]*)" "[^"]*"\)\s+(\d+x\d+)/.exec(line))
    .filter(Boolean)
    .map(([, id, cls, geometry]) => ({ id, cls, geometry }));
}

// Windows come and go while we look: a window that vanished is neither viewable nor anyone's.
function isViewable(id) {
  try {
    return execFileSync('xwininfo', ['-id', id], { encoding: 'utf8', stdio: 'pipe' }).includes('Map State: IsViewable');
  } catch {
    return false;
  }
}

function windowPid(id) {
  try {
    const out = execFileSync('xprop', ['-id', id, '_NET_WM_PID'], { encoding: 'utf8', stdio: 'pipe' });
    return Number(/= (\d+)/.exec(out)?.[1]);
  } catch {
    return NaN;
  }
}

/** The main window of the client process pid or its window process (mapped or not), or null. */
function mainWindowOf(pid) {
  // The window lives in the client's window process, a child of the client.
  const ours = [pid, ...descendantsOf(pid)];
  return topLevelWindows().find((w) => w.cls === 'zelnor' && w.geometry === '1060x740' && ours.includes(windowPid(w.id))) ?? null;
}

/** The main window of the client process pid once it is on screen. */
function clientWindow(pid) {
  const w = mainWindowOf(pid);
  return w && isViewable(w.id) ? w : null;
}

function start(folders, args = []) {
  const child = spawn(client, args, { env: normalEnv(folders), stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderrText = '';
  child.stderr.on('data', (d) => { child.stderrText += d; });
  return child;
}

test('a second launch hands over, exits 0 and brings the running window to the front', async () => {
  const folders = userFolders();
  let first, cover;
  try {
    first = start(folders);
    const win = await waitUntil('the client window', () => clientWindow(first.pid));
    cover = spawn('xlogo', ['-geometry', '1280x1024+0+0'], { stdio: 'ignore' });
    await waitUntil('the covering window', () => topLevelWindows()[0]?.cls === 'xlogo');

    const second = launchAgain(folders, ['zelnor://auth?token=e2e', '--x'], 15_000);
    assert.equal(second.status, 0, second.stderr);
    assert.equal(second.stderr, '');
    await waitUntil('the client window on top', () => topLevelWindows()[0]?.id === win.id, 20_000);
    assert.equal(topLevelWindows().filter((w) => w.cls === 'zelnor' && w.geometry === '1060x740' && isViewable(w.id)).length, 1,
      'the second launch opened no window of its own');
    assert.ok(isRunning(first.pid), 'the first instance keeps running');
  } finally {
    cover?.kill();
    await stopTree(first);
    folders.remove();
  }
});

test('an instance that was killed does not block the next start', async () => {
  const folders = userFolders();
  let first, next;
  try {
    first = start(folders);
    await waitUntil('the first window', () => clientWindow(first.pid));
    const all = [first.pid, ...descendantsOf(first.pid)];
    first.kill('SIGKILL');
    for (const pid of all.slice(1)) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    assert.ok(await waitGone(all, 20_000));

    next = start(folders);
    await waitUntil('the next window', () => clientWindow(next.pid));
    assert.ok(isRunning(next.pid));
    const handed = launchAgain(folders, [], 15_000);
    assert.equal(handed.status, 0, handed.stderr);
  } finally {
    await stopTree(first);
    await stopTree(next);
    folders.remove();
  }
});

test('the window asks for its title, minimum size and the dark theme; --minimized starts it minimised', async () => {
  const folders = userFolders();
  let c;
  try {
    c = start(folders, ['--minimized']);
    const win = await waitUntil('the client window', () => mainWindowOf(c.pid));
    await waitUntil('the window mapped', () => isViewable(win.id));
    const props = execFileSync('xprop', ['-id', win.id], { encoding: 'utf8' });
    assert.ok(props.includes(`_NET_WM_NAME(UTF8_STRING) = "${TITLE}"`), props);
    assert.match(props, /program specified minimum size: 960 by 660/);
    assert.doesNotMatch(props, /maximum size/);
    assert.match(props, /_GTK_THEME_VARIANT\(UTF8_STRING\) = "dark"/);
    assert.match(props, /Initial state is Iconic State/);
  } finally {
    await stopTree(c);
    folders.remove();
  }
});

test('without a display the client says why on standard error and exits 0', () => {
  const folders = userFolders();
  try {
    const env = normalEnv(folders);
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const r = spawnSync(client, [], { env, timeout: 15_000, encoding: 'utf8' });
    assert.equal(r.status, 0);
    assert.ok(r.stderr.startsWith(FATAL_PREFIX), r.stderr);
    assert.ok(r.stderr.length > FATAL_PREFIX.length + 1, 'the error text follows');
  } finally {
    folders.remove();
  }
});
