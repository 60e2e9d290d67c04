// bench/catalogue's measurements; see that script.
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { descendantsOf, inPage, serviceOrigin, startClient, userFolders, waitGone, waitUntil } from '../tests/e2e/harness.mjs';
import { installStandInCore, startDevService } from '../tests/e2e/services.mjs';
import { processName, startTrayHost } from '../tests/e2e/tray_host.mjs';

const sizes = (process.env.BENCH_SIZES ?? '16,500,2000,6000').split(',').filter(Boolean).map(Number);
const serverSizes = (process.env.BENCH_SERVER_SIZES || '2000').split(',').filter(Boolean).map(Number);
const rounds = Number(process.env.BENCH_ROUNDS || 5); // opens from the tray per size
const calls = Number(process.env.BENCH_CALLS || 30); // Bootstrap calls and fetches per size (fewer leave the median to chance)
const build = process.env.ZELNOR_BUILD_DIR;
const art = process.env.BENCH_ART || 'png';
const paintWatch = join(build, 'bench/window/paint_watch');
const bareWindow = join(build, 'bench/window/bare_window');
const run = promisify(execFile);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const kb = (pid, field) => {
  try {
    const text = readFileSync(field === 'Pss' ? `/proc/${pid}/smaps_rollup` : `/proc/${pid}/status`, 'utf8');
    return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
};
function memoryMb(main) {
  const pids = [main, ...descendantsOf(main)].filter((p) => processName(p) !== 'sing-box');
  const each = pids.map((p) => `${processName(p)} ${(kb(p, 'VmRSS') / 1024).toFixed(0)}`).join(', ');
  return { rss: pids.reduce((a, p) => a + kb(p, 'VmRSS'), 0) / 1024, pss: pids.reduce((a, p) => a + kb(p, 'Pss'), 0) / 1024, each };
}
const windowProcess = (main) => descendantsOf(main).find((p) => processName(p) === 'zelnor-window');
function visibleWindow(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--class', 'zelnor'], { encoding: 'utf8' }).trim().split('\n')[0];
  } catch {
    return null;
  }
}

/** The anchor: a bare WebKitGTK window, compositing off as the client renders, from exec to first paint. */
async function bareOpen() {
  const { stdout } = await run(paintWatch, ['020617', '0', bareWindow], {
    env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
  });
  return Number(stdout.trim().split(/\s+/)[0]);
}

const signIn = `async () => {
  const app = window.zelnor.App;
  await app.SendOTP('09121234567');
  const answer = await app.VerifyOTP('09121234567', '12345');
  localStorage.setItem('zelnor_user_token', answer.token);
  localStorage.setItem('zelnor_close_choice', 'tray');
  const boot = await app.Bootstrap(answer.token);
  return boot.user.is_authenticated ? answer.token : null;
}`;

// Bootstrap through the bridge and a plain fetch of the same answer, one after the other, in the page.
const bootstrapVsFetch = `async (token, origin, calls) => {
  const app = window.zelnor.App;
  const bridge = [], plain = [];
  let same = true;
  for (let i = 0; i < calls + 1; i++) {
    let t = performance.now();
    const a = await app.Bootstrap(token);
    const tb = performance.now() - t;
    t = performance.now();
    const b = await (await fetch(origin + '/api/client/bootstrap?token=' + encodeURIComponent(token))).json();
    const tf = performance.now() - t;
    if (i === 0) { same = a.games.length === b.games.length && a.servers.length === b.servers.length; continue; } // warm-up
    bridge.push(tb);
    plain.push(tf);
  }
  return { bridge, plain, same };
}`;

// Scrolls the grid from the top, a step a frame, to the bottom or for `limit` frames, and keeps each frame's time.
const scrollFrames = `async (step, limit) => {
  const grid = document.getElementById('games-grid');
  grid.scrollTop = 0;
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  // The anchor: the same page's frames with nothing to draw.
  const idle = [];
  let at = performance.now();
  for (let i = 0; i < 60; i++) {
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    idle.push(now - at);
    at = now;
  }
  idle.sort((a, b) => a - b);
  const frames = [];
  let last = performance.now();
  while (grid.scrollTop + grid.clientHeight < grid.scrollHeight - 1 && frames.length < limit) {
    grid.scrollTop += step;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    frames.push(now - last);
    last = now;
  }
  frames.sort((a, b) => a - b);
  return { frames: frames.length, p95: frames[Math.floor(frames.length * 0.95)], max: frames[frames.length - 1],
           idleP95: idle[Math.floor(idle.length * 0.95)],
           cards: grid.querySelectorAll('.game-card-grid').length };
}`;

const out = [];
const figures = {};

async function measureCatalogue(size) {
  const folders = userFolders();
  folders.env.LOCALAPPDATA = join(folders.base, 'local');
  installStandInCore(folders.env.LOCALAPPDATA);
  const host = await startTrayHost(folders.base);
  folders.env.DBUS_SESSION_BUS_ADDRESS = host.address;
  folders.env.NO_AT_BRIDGE = '1';
  // Raster covers and logos, as the service's photographs are (BENCH_ART=svg: the dev service's drawn art).
  const service = await startDevService(['--games', String(size), '--art', art]);
  const session = await startClient({ folders });
  const main = session.clientPid();
  try {
    const [item] = await waitUntil('the tray icon', () => host.items.length && host.items);
    await session.driver.manage().setTimeouts({ script: 600_000 });
    const token = await inPage(session.driver, signIn);
    if (!token) throw new Error('the bench could not sign in to the dev service');
    await session.driver.executeScript('location.reload()');
    await session.driver.wait(async () => (await session.driver.executeScript(
      'return document.querySelector(".view-container.active-view")?.id')) === 'view-dashboard', 60_000);
    await pause(2000);
    const calls_ = await inPage(session.driver, bootstrapVsFetch, token, serviceOrigin(), calls);
    // A fast wheel (40 px a frame, 2400 px/s) and a fling (240 px a frame: the view renewed every 2.5 frames).
    const fling = await inPage(session.driver, scrollFrames, 240, 600);
    const wheel = await inPage(session.driver, scrollFrames, 40, 600);
    // Connected, as a user who plays is: closing keeps the client in the tray, and the window that comes back
    // shows the account and the connection.
    await inPage(session.driver, `() => window.zelnor.App.ConnectGame(7, 'Game', ['game.exe'], '127.0.0.1', 443, '')`);
    await pause(2000);

    async function closeToTray() {
      const pid = windowProcess(main);
      const id = await waitUntil('the window on screen', () => visibleWindow(pid), 60_000);
      execFileSync('wmctrl', ['-i', '-c', id]);
      await waitGone([pid, ...descendantsOf(pid)], 30_000);
    }
    const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: host.address };
    async function open() {
      const { stdout } = await run(paintWatch, ['020617', '0', '--owner', String(main), 'gdbus', 'call', '--session',
        '--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event', '1', 'clicked', '<int32 0>', '0'], { env });
      return Number(stdout.trim());
    }
    await closeToTray();
    await pause(1000);
    const opens = [];
    const bares = [];
    let shown = null;
    for (let i = 0; i < rounds; i++) {
      bares.push(await bareOpen());
      await pause(300);
      opens.push(await open());
      if (i === 0) {
        await pause(3000); // pictures and fonts in, the page at rest
        shown = memoryMb(main);
      }
      await pause(300);
      await closeToTray();
      await pause(300);
    }
    figures[size] = { open: median(opens), bare: median(bares), shown, calls: calls_, fling, wheel };
  } finally {
    await session.end();
    await service.stop();
    await host.stop();
    folders.remove();
  }
}

async function measureServers(count) {
  const folders = userFolders();
  const service = await startDevService(['--servers', String(count)]);
  const session = await startClient({ folders });
  try {
    await session.driver.manage().setTimeouts({ script: 600_000 });
    const token = await inPage(session.driver, signIn);
    if (!token) throw new Error('the bench could not sign in to the dev service');
    return await inPage(session.driver, bootstrapVsFetch, token, serviceOrigin(), calls);
  } finally {
    await session.end();
    await service.stop();
    folders.remove();
  }
}

for (const size of sizes) {
  process.stderr.write(`catalogue of ${size} games...\n`);
  await measureCatalogue(size);
}
const serverFigures = {};
for (const count of serverSizes) {
  process.stderr.write(`${count} servers...\n`);
  serverFigures[count] = await measureServers(count);
}

const f = (v, d = 1) => (v === undefined || v === null ? '-' : v.toFixed(d));
const first = figures[sizes[0]];
out.push(`open from the tray -> painted (median of ${rounds}); anchor: a bare WebKitGTK window, compositing off, same run`);
out.push(`${'games'.padStart(6)} ${'open ms'.padStart(8)} ${'bare ms'.padStart(8)} ${'x bare'.padStart(7)} ${`x ${sizes[0]}`.padStart(7)}` +
  ` ${'RSS MB'.padStart(8)} ${'PSS MB'.padStart(8)} ${'KB/game'.padStart(8)} ${'Bootstrap ms'.padStart(12)} ${'fetch ms'.padStart(9)}` +
  ` ${'x fetch'.padStart(8)} ${'wheel p95'.padStart(9)} ${'fling p95'.padStart(9)} ${'fling max'.padStart(9)} ${'idle p95'.padStart(9)} ${'cards'.padStart(6)}`);
for (const size of sizes) {
  const m = figures[size];
  const perGame = size === sizes[0] ? null : ((m.shown.pss - first.shown.pss) * 1024) / (size - sizes[0]);
  const b = median(m.calls.bridge);
  const p = median(m.calls.plain);
  // The open is compared with the bare window's of the same run: the ratio of ratios takes out the machine's load.
  const vsFirst = (m.open / m.bare) / (first.open / first.bare);
  out.push(`${String(size).padStart(6)} ${f(m.open, 0).padStart(8)} ${f(m.bare, 0).padStart(8)} ${f(m.open / m.bare, 2).padStart(7)}` +
    ` ${f(vsFirst, 2).padStart(7)} ${f(m.shown.rss).padStart(8)} ${f(m.shown.pss).padStart(8)} ${f(perGame, 1).padStart(8)}` +
    ` ${f(b).padStart(12)} ${f(p).padStart(9)} ${f(b / p, 2).padStart(8)} ${f(m.wheel.p95).padStart(9)} ${f(m.fling.p95).padStart(9)} ${f(m.fling.max).padStart(9)} ${f(m.fling.idleP95).padStart(9)}` +
    ` ${String(m.fling.cards).padStart(6)}${m.calls.same ? '' : '  (answers differ!)'}`);
}
out.push('targets: open with 2000 games <= 1.3x the open with 16; < 20 KB per game with the window shown;');
out.push('         scrolling frames < 16 ms (wheel: 40 px a frame; fling: 240 px a frame; idle: the same page with nothing to draw);');
out.push('         Bootstrap <= 1.5x a plain fetch (median of ' + calls + ' each); covers and logos: ' + art);
for (const size of sizes) out.push(`memory with the window shown, ${size} games (RSS MB): ${figures[size].shown.each}`);
for (const count of serverSizes) {
  const m = serverFigures[count];
  const b = median(m.bridge);
  const p = median(m.plain);
  out.push(`${count} servers: Bootstrap ${f(b)} ms, plain fetch ${f(p)} ms, x${f(b / p, 2)}${m.same ? '' : '  (answers differ!)'}`);
}
console.log(out.join('\n'));
