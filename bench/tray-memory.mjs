// bench/tray-memory's measurements; see that script.
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { descendantsOf, inPage, startClient, userFolders, waitGone, waitUntil } from '../tests/e2e/harness.mjs';
import { installStandInCore, startDevService } from '../tests/e2e/services.mjs';
import { processName, startTrayHost } from '../tests/e2e/tray_host.mjs';

const rounds = Number(process.argv[2] ?? 50);
// A person's time from the menu opening to the click on its first item.
const dwellMs = Number(process.argv[3] ?? 500);
const paintWatch = join(process.env.ZELNOR_BUILD_DIR, 'bench/window/paint_watch');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const kb = (pid, field) => {
  try {
    const text = readFileSync(field === 'Pss' ? `/proc/${pid}/smaps_rollup` : `/proc/${pid}/status`, 'utf8');
    return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  } catch {
    return 0;
  }
};
// All of the client's processes but the core.
function memory(main) {
  const pids = [main, ...descendantsOf(main)].filter((p) => processName(p) !== 'sing-box');
  const sum = (f) => pids.reduce((a, p) => a + kb(p, f), 0) / 1024;
  return { processes: pids.length, rssMb: sum('VmRSS'), pssMb: sum('Pss'), mainRssMb: kb(main, 'VmRSS') / 1024 };
}
const windowProcess = (main) => descendantsOf(main).find((p) => processName(p) === 'zelnor-window');
function visibleWindow(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid), '--class', 'zelnor'], { encoding: 'utf8' }).trim().split('\n')[0];
  } catch {
    return null;
  }
}

const folders = userFolders();
folders.env.LOCALAPPDATA = join(folders.base, 'local');
installStandInCore(folders.env.LOCALAPPDATA);
const host = await startTrayHost(folders.base);
folders.env.DBUS_SESSION_BUS_ADDRESS = host.address;
folders.env.NO_AT_BRIDGE = '1'; // the bench's bus has no accessibility bus
const service = await startDevService();
const session = await startClient({ folders });
const main = session.clientPid();
const out = [];
try {
  const [item] = await waitUntil('the tray icon', () => host.items.length && host.items);
  // Signed in, as a user who plays is: the window that comes back shows the account and the connection.
  const signedIn = await inPage(session.driver, `async () => {
    const app = window.zelnor.App;
    await app.SendOTP('09121234567');
    const answer = await app.VerifyOTP('09121234567', '12345');
    localStorage.setItem('zelnor_user_token', answer.token);
    localStorage.setItem('zelnor_close_choice', 'tray');
    return (await app.Bootstrap(answer.token)).user.is_authenticated;
  }`);
  if (signedIn !== true) throw new Error('the bench could not sign in to the dev service');
  await inPage(session.driver, `() => window.zelnor.App.ConnectGame(7, 'بازی', ['game.exe'], '127.0.0.1', 443, '')`);
  await pause(3000);
  const shown = memory(main);

  async function closeToTray() {
    const pid = windowProcess(main);
    const id = await waitUntil('the window on screen', () => visibleWindow(pid), 60_000);
    execFileSync('wmctrl', ['-i', '-c', id]);
    await waitGone([pid, ...descendantsOf(pid)], 30_000);
  }
  // From the tray's "open" to the page painted: the window comes on screen once the page shows its state.
  // A small X client clicks (through gdbus, as the tray host would) and watches for the paint, so that the
  // watching itself takes next to no CPU from what it measures. With a dwell, the menu opens that long before
  // the click, as a person's does (the window is prepared meanwhile); without, the click comes alone.
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: host.address };
  const menu = (...args) => promisify(execFile)('gdbus', ['call', '--session', '--dest', item, '--object-path', '/MenuBar',
    '--method', ...args], { env });
  async function open(dwell) {
    if (dwell !== null) {
      await menu('com.canonical.dbusmenu.AboutToShow', '0');
      await pause(dwell);
    }
    const { stdout } = await promisify(execFile)(paintWatch, ['020617', '0', '--owner', String(main), 'gdbus', 'call', '--session',
      '--dest', item, '--object-path', '/MenuBar', '--method', 'com.canonical.dbusmenu.Event', '1', 'clicked', '<int32 0>', '0'], { env });
    if (dwell !== null) await menu('com.canonical.dbusmenu.Event', '0', 'closed', '<int32 0>', '0');
    return Number(stdout.trim());
  }

  await closeToTray();
  await pause(3000);
  const tray = memory(main);
  const opened = { alone: [], menu: [] };
  for (let i = 0; i < rounds; ++i) {
    for (const [kind, dwell] of [['alone', null], ['menu', dwellMs]]) {
      opened[kind].push(await open(dwell));
      await pause(500);
      await closeToTray();
    }
  }
  await pause(3000);
  const after = memory(main);
  const row = (name, m) => out.push(`${name.padEnd(44)} ${String(m.processes).padStart(9)} ${m.rssMb.toFixed(1).padStart(10)} ${m.pssMb.toFixed(1).padStart(10)} ${m.mainRssMb.toFixed(1).padStart(12)}`);
  out.push(`${'connected (stand-in core not counted)'.padEnd(44)} ${'processes'.padStart(9)} ${'RSS MB'.padStart(10)} ${'PSS MB'.padStart(10)} ${'main RSS MB'.padStart(12)}`);
  row('window shown', shown);
  row('in the tray', tray);
  row(`in the tray after ${2 * rounds} open/close rounds`, after);
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const slowest = (a) => Math.max(...a);
  out.push(`open in the tray -> page painted with its state (${rounds} rounds each):`);
  out.push(`  menu open ${dwellMs} ms before the click: median ${median(opened.menu).toFixed(0)} ms, slowest ${slowest(opened.menu).toFixed(0)} ms`);
  out.push(`  the click alone (window started cold):    median ${median(opened.alone).toFixed(0)} ms, slowest ${slowest(opened.alone).toFixed(0)} ms`);
} finally {
  await session.end();
  await service.stop();
  await host.stop();
  folders.remove();
}
console.log(out.join('\n'));
