// The window process's channel to the application: it stays with the window (WebKit's own
// processes never hold it), and a window that stops reading it never takes the application
// down before its shutdown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { client, descendantsOf, isRunning, normalEnv, stopTree, userFolders, waitUntil } from './harness.mjs';
import { installStandInCore } from './services.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const processName = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
/** What a process's descriptors point at, by descriptor. */
function descriptors(pid) {
  const out = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      out[fd] = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {}  // closed meanwhile
  }
  return out;
}

test('no process the window starts holds its channel to the application', { timeout: 90_000 }, async () => {
  const folders = userFolders();
  const first = spawn(client, [], { env: normalEnv(folders, { NO_AT_BRIDGE: '1' }), cwd: folders.base, stdio: 'ignore' });
  try {
    const windowProcess = await waitUntil('the window process',
      () => descendantsOf(first.pid).find((p) => processName(p) === 'zelnor-window'), 30_000);
    const channel = descriptors(windowProcess)['3'];
    assert.match(channel, /^socket:\[\d+\]$/, 'the window reads its channel on descriptor 3');
    const webkit = () => descendantsOf(windowProcess).filter((p) => processName(p).startsWith('WebKit'));
    const started = await waitUntil('the web and network processes', () => {
      // Process names are cut at 15 characters.
      const names = webkit().map(processName);
      return names.some((n) => n.startsWith('WebKitWebProc')) && names.some((n) => n.startsWith('WebKitNetwork')) && webkit();
    }, 30_000);
    // Every process below the window, the sandbox's helpers included.
    for (const pid of descendantsOf(windowProcess)) {
      if (!isRunning(pid)) continue;
      const holding = Object.entries(descriptors(pid)).filter(([, target]) => target === channel);
      assert.deepEqual(holding, [], `${processName(pid)} (${pid}) holds the window's channel`);
    }
    assert.ok(started.length >= 2);
  } finally {
    await stopTree(first);
    folders.remove();
  }
});

test('a window that stops reading its channel: the application shuts down properly, the configuration goes', { timeout: 90_000 }, async () => {
  const folders = userFolders();
  // The application beside a stand-in window of the test's own.
  const bin = join(folders.base, 'program');
  mkdirSync(bin);
  copyFileSync(client, join(bin, 'zelnor'));
  chmodSync(join(bin, 'zelnor'), 0o755);
  copyFileSync(join(here, 'deaf_window.py'), join(bin, 'zelnor-window'));
  chmodSync(join(bin, 'zelnor-window'), 0o755);
  folders.env.LOCALAPPDATA = join(folders.base, 'local');
  installStandInCore(folders.env.LOCALAPPDATA);
  const answerFile = join(folders.base, 'connect-answer.json');
  const app = spawn(join(bin, 'zelnor'), [], {
    env: normalEnv(folders, { ZELNOR_TEST_CONNECT_ANSWER: answerFile }),
    cwd: folders.base,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  const exited = new Promise((r) => app.once('exit', (code, signal) => r({ code, signal })));
  const configurations = () => {
    const found = [];
    const walk = (dir) => {
      for (const e of readdirSync(dir, { withFileTypes: true })) {
        if (e.isDirectory()) walk(join(dir, e.name));
        else if (e.name.startsWith('zelnor_singbox_config-') && e.name.endsWith('.json')) found.push(join(dir, e.name));
      }
    };
    walk(folders.base);
    return found;
  };
  try {
    await waitUntil('the connect answered', () => existsSync(answerFile), 30_000);
    const answer = JSON.parse(readFileSync(answerFile, 'utf8'));
    assert.equal(answer?.ok, true, `the connect failed: ${JSON.stringify(answer)}`);
    assert.equal(answer.value.success, true); // the result is JSON in the line, not a string
    assert.deepEqual(await exited, { code: 0, signal: null }, 'the application ends by its own shutdown');
    assert.deepEqual(configurations(), [], 'the configuration with the tunnel password is gone');
  } finally {
    await stopTree(app);
    folders.remove();
  }
});
