// Window operations as a window manager carries them out (Openbox in the virtual
// display): the page's window methods, and a second launch restoring the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { client, startClient, userFolders, waitGone, descendantsOf } from './harness.mjs';

const run = (cmd, ...args) => execFileSync(cmd, args.map(String), { encoding: 'utf8', stdio: 'pipe' });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  for (;;) {
    let v;
    try {
      v = fn();
    } catch {
      v = null;
    }
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(50);
  }
}

/** The client's main window (by process, class and size). */
function mainWindow(pid) {
  // The window lives in the client's window process, a child of the client.
  const ids = [pid, ...descendantsOf(pid)].flatMap((p) => {
    try {
      return run('xdotool', 'search', '--pid', p, '--class', 'zelnor').trim().split('\n').filter(Boolean);
    } catch {
      return []; // xdotool fails when it finds none
    }
  });
  return ids.find((id) => run('xdotool', 'getwindowgeometry', id).includes('Geometry: 1060x740')) ?? null;
}

const state = (id) => run('xprop', '-id', id, '_NET_WM_STATE');
const size = (id) => /Geometry: (\d+x\d+)/.exec(run('xdotool', 'getwindowgeometry', id))[1];
const active = () => {
  try {
    return run('xdotool', 'getactivewindow').trim();
  } catch {
    return '';
  }
};

let wm;
let wmFolders;
before(async () => {
  wmFolders = userFolders();
  wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...wmFolders.env }, stdio: 'ignore' });
  await waitFor('the window manager', () => run('xprop', '-root', '_NET_SUPPORTING_WM_CHECK').includes('window id'));
});
after(async () => {
  wm?.kill();
  await waitGone([wm.pid], 5_000);
  wmFolders?.remove();
});

test('the page\'s window methods minimise, maximise and restore the window', async () => {
  const c = await startClient();
  try {
    const id = await waitFor('the client window', () => mainWindow(c.clientPid()));
    const call = (method) => c.driver.executeScript(`return window.zelnor.App.${method}()`);

    await call('WindowToggleMaximise');
    await waitFor('maximised', () => /MAXIMIZED_VERT.*MAXIMIZED_HORZ|MAXIMIZED_HORZ.*MAXIMIZED_VERT/.test(state(id)));
    assert.notEqual(size(id), '1060x740');
    await call('WindowToggleMaximise');
    await waitFor('back to normal', () => !state(id).includes('MAXIMIZED') && size(id) === '1060x740');

    await call('WindowMinimise');
    await waitFor('minimised', () => state(id).includes('_NET_WM_STATE_HIDDEN'));
  } finally {
    await c.end();
  }
});

test('a second launch restores a minimised or maximised window, focuses it and leaves it not on top', async () => {
  const folders = userFolders();
  const env = { ...process.env, ...folders.env };
  delete env.ZELNOR_AUTOMATION;
  delete env.WEBKIT_INSPECTOR_SERVER;
  const first = spawn(client, ['--minimized'], { env, stdio: 'ignore' });
  const second = () => spawnSync(client, [], { env, timeout: 60_000, encoding: 'utf8' });
  try {
    const id = await waitFor('the client window', () => mainWindow(first.pid));
    await waitFor('started minimised', () => state(id).includes('_NET_WM_STATE_HIDDEN'));

    assert.equal(second().status, 0);
    await waitFor('restored', () => !state(id).includes('HIDDEN'));
    await waitFor('focused', () => active() === id);

    run('wmctrl', '-i', '-r', id, '-b', 'add,maximized_vert,maximized_horz');
    run('wmctrl', '-i', '-r', id, '-b', 'add,above');
    await waitFor('maximised', () => state(id).includes('MAXIMIZED'));
    assert.equal(second().status, 0);
    await waitFor('normal size', () => size(id) === '1060x740' && !state(id).includes('MAXIMIZED'));
    await waitFor('not kept on top', () => !state(id).includes('ABOVE'));
  } finally {
    const all = [first.pid, ...descendantsOf(first.pid)];
    for (const pid of all) {
      try { process.kill(pid, 'SIGTERM'); } catch {}
    }
    await waitGone(all, 5_000);
    folders.remove();
  }
});
