// What the page tests run the client against: the local dev service, the stand-in tunnel
// core, and a slow peer that gives the latency probes something to measure.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';
import { buildDir, root, serviceOrigin } from './harness.mjs';

const devServiceBinary = join(buildDir, 'tools/devservice/zelnor-devservice');
const fakeCore = join(buildDir, 'tests/support/fake-sing-box');
const slowPeerBinary = join(buildDir, 'tests/support/slow-peer');

/** True when `promise` settles within `ms`. */
function within(promise, ms) {
  let timer;
  return Promise.race([promise.then(() => true), new Promise((r) => { timer = setTimeout(r, ms, false); })])
    .finally(() => clearTimeout(timer));
}

function portTaken(host, port) {
  return new Promise((res) => {
    const s = connect(port, host);
    s.once('connect', () => { s.destroy(); res(true); });
    s.once('error', () => res(false));
  });
}

/** Resolves with the first line of `stream` that matches, or rejects when the process ends first. */
function waitForLine(child, stream, pattern, what, limitMs = 10_000) {
  return new Promise((res, rej) => {
    let seen = '';
    let errors = '';
    const timer = setTimeout(() => rej(new Error(`${what}: no answer within ${limitMs} ms\n${seen}${errors}`)), limitMs);
    child.stderr?.on('data', (d) => { errors += d; });
    stream.on('data', (d) => {
      seen += d;
      if (pattern.test(seen)) {
        clearTimeout(timer);
        res(seen);
      }
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      rej(new Error(`${what} ended (${code ?? signal}) before it was ready\n${seen}${errors}`.trim()));
    });
  });
}

/**
 * Starts the dev service at the origin this build's client talks to, which must be free.
 * Returns { origin, log(), stop() }; stop() must run in a finally.
 */
export async function startDevService(args = []) {
  if (!existsSync(devServiceBinary)) throw new Error(`no dev service at ${devServiceBinary}: build it first`);
  const origin = new URL(serviceOrigin());
  if (origin.protocol !== 'http:' || origin.hostname !== '127.0.0.1') {
    throw new Error(`the page tests need a client built for a loopback dev service, not ${origin.origin}`);
  }
  const port = Number(origin.port || 80);
  if (await portTaken('127.0.0.1', port)) {
    throw new Error(`127.0.0.1:${port} is taken by another program; the page tests run the dev service there`);
  }
  const child = spawn(devServiceBinary, ['--host', '127.0.0.1', '--port', String(port), ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  const exited = new Promise((res) => child.once('exit', res));
  try {
    await waitForLine(child, child.stdout, /listening on/, 'the dev service');
  } catch (e) {
    child.kill('SIGKILL');
    throw e;
  }
  return {
    origin: origin.origin,
    log: () => log,
    stop: async () => {
      child.kill('SIGTERM');
      if (!(await within(exited, 5_000))) child.kill('SIGKILL');
    },
  };
}

/** Puts the stand-in core where the client looks for sing-box under LOCALAPPDATA. */
export function installStandInCore(localAppData) {
  if (!existsSync(fakeCore)) throw new Error(`no stand-in core at ${fakeCore}: build the tests first`);
  const bin = join(localAppData, 'Zelnor', 'bin');
  mkdirSync(bin, { recursive: true });
  const target = join(bin, 'sing-box');
  copyFileSync(fakeCore, target);
  chmodSync(target, 0o755);
  return target;
}

/** The addresses of the client's built-in diagnostics table, read from its source. */
export function diagnosticsAddresses() {
  const source = readFileSync(join(root, 'src/network/diagnostics.cpp'), 'utf8');
  const found = [...source.matchAll(/\{\s*"[^"]*",\s*"[^"]*",\s*"(\d{1,3}(?:\.\d{1,3}){3})",\s*\d+/g)].map((m) => m[1]);
  if (found.length === 0) throw new Error('no addresses found in the diagnostics table of src/network/diagnostics.cpp');
  return found;
}

/**
 * A TUN interface whose peer address (and every address in `routed`) refuses TCP
 * connections after `delayMs`: a latency the client can measure, and no packet leaves the
 * machine. Resolves with { address, stop() }, or with { unavailable: reason } where the
 * system does not allow it (no /dev/net/tun or no CAP_NET_ADMIN).
 */
export async function startSlowPeer({ delayMs = 20, routed = [] } = {}) {
  if (process.platform !== 'linux' || !existsSync(slowPeerBinary)) return { unavailable: `no ${slowPeerBinary}` };
  const net = `198.18.${process.pid % 250}`;
  const address = `${net}.2`;
  const name = `zpeer${process.pid % 100000}`;
  const child = spawn(slowPeerBinary, [name, `${net}.1`, address, String(delayMs), ...routed], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const exited = new Promise((res) => child.once('exit', res));
  try {
    await waitForLine(child, child.stdout, /^ready$/m, 'the slow peer', 5_000);
  } catch (e) {
    child.kill('SIGKILL');
    return { unavailable: e.message };
  }
  return {
    address,
    stop: async () => {
      child.stdin.end();
      if (!(await within(exited, 5_000))) child.kill('SIGKILL');
    },
  };
}
