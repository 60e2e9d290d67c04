// Starting the client under WebKitWebDriver, and the plumbing around it. Every run gets
// its own user folders so that stored page data never leaks between runs.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, chmodSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const buildDir = process.env.ZELNOR_BUILD_DIR ?? join(root, 'build/dev');
export const client = join(buildDir, 'zelnor');

const SESSION_LIMIT_MS = 30_000;

/** The service origin this build was made with (the page's policy names it). */
export function serviceOrigin() {
  const cache = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const m = /^ZELNOR_SERVICE_ORIGIN:[A-Z]+=(.*)$/m.exec(cache);
  if (!m) throw new Error('ZELNOR_SERVICE_ORIGIN not found in the build cache');
  return m[1];
}

/** Fresh XDG folders for one client; remove() deletes them. */
export function userFolders() {
  const base = mkdtempSync(join(tmpdir(), 'zelnor-e2e-'));
  const env = {
    XDG_DATA_HOME: join(base, 'data'),
    XDG_CACHE_HOME: join(base, 'cache'),
    XDG_CONFIG_HOME: join(base, 'config'),
    XDG_RUNTIME_DIR: join(base, 'runtime'),
  };
  for (const dir of Object.values(env)) mkdirSync(dir, { recursive: true });
  // No session bus of the user's: a tray icon only on a test's own bus (tray_host.mjs).
  env.DBUS_SESSION_BUS_ADDRESS = '';
  chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { base, env, remove: () => rmSync(base, { recursive: true, force: true, maxRetries: 5 }) };
}

async function freePort() {
  return new Promise((res, rej) => {
    const server = createServer();
    server.once('error', rej);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => res(port));
    });
  });
}

async function waitForPort(port, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const ok = await new Promise((res) => {
      const s = connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); res(true); });
      s.once('error', () => res(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`WebKitWebDriver did not listen on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function withLimit(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, rej) => { timer = setTimeout(() => rej(new Error(`${what} took longer than ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

/** The pids of a process's children (started from any of its threads). */
export function childrenOf(pid) {
  let tasks;
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
  const pids = [];
  for (const task of tasks) {
    try {
      pids.push(...readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {}
  }
  return pids;
}

/** A process's descendants, children first. */
export function descendantsOf(pid) {
  const out = [];
  for (const child of childrenOf(pid)) out.push(child, ...descendantsOf(child));
  return out;
}

export function isRunning(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z /.test(stat);
  } catch {
    return false;
  }
}

/** Waits until every pid has ended (or the limit passed). */
export async function waitGone(pids, limitMs) {
  const end = Date.now() + limitMs;
  while (pids.some(isRunning) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  return !pids.some(isRunning);
}

/** The environment of a normal (not automated) launch in the given folders. */
export function normalEnv(folders, extra = {}) {
  const env = { ...process.env, ...folders.env, ...extra };
  delete env.ZELNOR_AUTOMATION;
  delete env.WEBKIT_INSPECTOR_SERVER;
  return env;
}

/** Polls a synchronous check until it gives something truthy. The limit only ends a run that went wrong: a busy machine may take long to get there. */
export async function waitUntil(what, fn, limitMs = 30_000, stepMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

/** Ends a launched client and every process it started. */
export async function stopTree(child) {
  if (!child) return;
  const all = [child.pid, ...descendantsOf(child.pid)];
  for (const pid of all) {
    try { process.kill(pid, 'SIGTERM'); } catch {}
  }
  await waitGone(all, 5_000);
}

/** A second, normal launch of the client; returns spawnSync's result. */
export function launchAgain(folders, args, timeoutMs) {
  return spawnSync(client, args, { env: normalEnv(folders), cwd: folders.base, timeout: timeoutMs, encoding: 'utf8' });
}

/**
 * Starts WebKitWebDriver and a session with the client in automation mode, in fresh
 * user folders unless `folders` are given (then the caller removes them).
 * Returns { driver, folders, clientPid(), end() }; end() must run in a finally.
 */
export async function startClient({ args = [], folders: given } = {}) {
  if (!existsSync(client)) throw new Error(`no client at ${client}: build it first`);
  const folders = given ?? userFolders();
  const port = await freePort();
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, ...folders.env, ZELNOR_AUTOMATION: '1' },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  let driver;
  const driverExited = new Promise((res) => driverProcess.once('exit', res));
  const end = async () => {
    const clients = descendantsOf(driverProcess.pid);
    try {
      if (driver) await withLimit(driver.quit(), 10_000, 'ending the session').catch(() => {});
    } finally {
      for (const pid of clients) {
        try { process.kill(pid, 'SIGTERM'); } catch {}
      }
      driverProcess.kill('SIGTERM');
      await withLimit(driverExited, 5_000, 'stopping WebKitWebDriver').catch(() => driverProcess.kill('SIGKILL'));
      await waitGone(clients, 5_000);
      if (!given) folders.remove();
    }
  };
  try {
    await waitForPort(port, 10_000);
    const capabilities = {
      browserName: 'zelnor',
      'webkitgtk:browserOptions': { binary: client, args },
    };
    driver = await withLimit(
      new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(capabilities).build(),
      SESSION_LIMIT_MS,
      'creating the WebDriver session',
    );
    await driver.manage().setTimeouts({ script: 15_000 });
    // The page and its bridge are there once the first load has finished.
    await driver.wait(
      () => driver.executeScript('return document.readyState === "complete" && !!window.zelnor'),
      15_000,
      'the page did not load',
    );
  } catch (e) {
    await end();
    throw e;
  }
  return { driver, folders, clientPid: () => childrenOf(driverProcess.pid)[0], end };
}

/** Runs an async page function (given as source) and returns what it resolves with. */
export async function inPage(driver, fnSource, ...args) {
  const result = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const fn = ${fnSource};
     Promise.resolve().then(() => fn(...Array.prototype.slice.call(arguments, 0, -1)))
       .then((value) => done({ value }), (e) => done({ thrown: String(e && e.stack || e) }));`,
    ...args,
  );
  if (result && 'thrown' in result) throw new Error(`page function failed: ${result.thrown}`);
  return result?.value;
}
