// Running the Windows window shell under Wine against the stand-in web view runtime.
// Every launch gets its own folder for the stand-in's log and commands and its own
// single-instance name, so that runs never meet each other.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';

export const binDir = process.env.ZELNOR_WIN_BIN;
export const client = process.env.ZELNOR_WIN_CLIENT ?? join(binDir ?? '', 'zelnor_window_host.exe');
export const standIn = join(binDir ?? '', 'webview2_standin.dll');
const LIMIT_MS = 30_000;

/** A Linux path as Wine's Z: drive shows it. */
export const winPath = (p) => 'Z:' + p.replaceAll('/', '\\');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, probe, limitMs = LIMIT_MS) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

/** The JSON a helper program writes at `path`, once it is there whole; null before. */
export function jsonWhenWhole(path) {
  try {
    return JSON.parse(readFileSync(path, 'utf8'));
  } catch {
    return null;  // not there yet, or still being written
  }
}

/** A run of Windows programs sharing one instance name and one stand-in folder. */
export class Session {
  constructor() {
    this.dir = mkdtempSync(join(tmpdir(), 'zelnor-win32window-'));
    this.instance = randomBytes(6).toString('hex');
    this.procs = [];
    writeFileSync(join(this.dir, 'commands.txt'), '');
  }

  env(extra = {}) {
    return {
      ...process.env,
      WINEDEBUG: '-all',
      // The prefix's Windows user (tests/wine/run makes it so): Persian letters and a space.
      USER: 'علی رضایی',
      LOGNAME: 'علی رضایی',
      WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d',
      ZELNOR_STANDIN_DIR: winPath(this.dir),
      ZELNOR_WEBVIEW2_RUNTIME_DLL: winPath(standIn),
      ZELNOR_TEST_INSTANCE: this.instance,
      ...extra,
    };
  }

  /** Starts a program under Wine; resolves its exit through .exited. */
  start(exe, args = [], extraEnv = {}) {
    const child = spawn('wine', [exe, ...args], { env: this.env(extraEnv), stdio: ['ignore', 'pipe', 'pipe'] });
    const run = { child, stdout: '', stderr: '' };
    // Console text from Windows programs ends its lines with CR LF.
    child.stdout.on('data', (d) => { run.stdout += String(d).replaceAll('\r\n', '\n'); });
    child.stderr.on('data', (d) => { run.stderr += String(d).replaceAll('\r\n', '\n'); });
    run.exited = new Promise((res) => child.once('exit', (code, signal) => res({ code, signal })));
    this.procs.push(run);
    return run;
  }

  launch(args = [], extraEnv = {}) {
    return this.start(client, args, extraEnv);
  }

  /** What the stand-in wrote so far, one object per line. */
  log() {
    const file = join(this.dir, 'log.txt');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  }

  events(kind) {
    return this.log().filter((e) => e.ev === kind);
  }

  async waitEvent(kind, pred = () => true, limitMs) {
    return waitFor(`"${kind}" in the stand-in's log`, () => this.events(kind).find(pred), limitMs);
  }

  /** Sends a command to the stand-in and waits until it has been carried out. */
  async command(line) {
    const before = this.events('done').length;
    appendFileSync(join(this.dir, 'commands.txt'), line + '\n');
    await waitFor(`command ${line}`, () => this.events('done').length > before);
  }

  async windowState() {
    await this.command('window');
    const all = this.events('window');
    return all[all.length - 1];
  }

  /** Posts a message as the page would and waits for the page-bound message matching pred. */
  async post(message, pred, from) {
    const before = this.events('to-page').length;
    const text = JSON.stringify(message);
    await this.command(from ? `post-from ${from} ${text}` : `post ${text}`);
    if (!pred) return undefined;
    const hit = await waitFor('a message to the page', () =>
      this.events('to-page').slice(before).map((e) => e.message).find(pred));
    return hit;
  }

  async close() {
    for (const p of this.procs) {
      if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGKILL');
      await p.exited;
    }
    rmSync(this.dir, { recursive: true, force: true, maxRetries: 5 });
  }
}

/** Starts the shell and waits until the stand-in has loaded the page. */
export async function started(session, args = []) {
  const run = session.launch(args);
  await session.waitEvent('loaded');
  await waitFor('startup', () => run.stdout.includes('startup'));
  return run;
}
