// The measuring part of bench/page-cpu (run it through that script, inside Xvfb).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from '../tests/e2e/node_modules/selenium-webdriver/index.js';
import { descendantsOf, startClient, userFolders, waitGone } from '../tests/e2e/harness.mjs';
import { installStandInCore, startDevService } from '../tests/e2e/services.mjs';

const WINDOW_S = Number(process.env.BENCH_WINDOW_S || 60); // seconds per CPU figure
const minutes = Number(process.env.BENCH_MINUTES || 10);
const ticksPerSecond = 100; // USER_HZ on Linux
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
/** The client and its web processes (the tunnel core is its own program and counted apart). */
function processes(clientPid) {
  return [clientPid, ...descendantsOf(clientPid)].filter((p) => comm(p) !== 'sing-box' && comm(p) !== '');
}
function cpuTicks(pids) {
  let sum = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += Number(fields[11]) + Number(fields[12]); // utime, stime
    } catch {}
  }
  return sum;
}
function memoryKb(pids) {
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    try {
      const s = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(s)[1]);
      pss += Number(/^Pss:\s+(\d+)/m.exec(s)[1]);
    } catch {}
  }
  return { rss, pss };
}
/** CPU % of one core over `seconds`: the whole and each process. */
async function cpuOver(clientPid, seconds) {
  const pids = processes(clientPid);
  const before = pids.map((p) => cpuTicks([p]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const each = pids.map((p, i) => ((cpuTicks([p]) - before[i]) / ticksPerSecond / elapsed) * 100);
  return { total: each.reduce((a, b) => a + b, 0), detail: pids.map((p, i) => `${comm(p)} ${each[i].toFixed(2)}`).join(', ') };
}

const folders = userFolders();
folders.env.LOCALAPPDATA = join(folders.base, 'local');
installStandInCore(folders.env.LOCALAPPDATA);
const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, ...folders.env }, stdio: 'ignore' });
const service = await startDevService(['--status', 'active', '--token', 'bench-token']);
let client;
try {
  await sleep(500);
  client = await startClient({ folders, args: ['zelnor://auth?token=bench-token'] });
  const { driver } = client;
  const script = (s, ...a) => driver.executeScript(s, ...a);
  await driver.wait(async () => (await script('return document.querySelector(".view-container.active-view")?.id')) === 'view-dashboard', 20_000);
  await sleep(5000);
  // For comparison: the same window signed in but not connected, so nothing changes on screen.
  const idle = await cpuOver(client.clientPid(), WINDOW_S);
  await driver.findElement(By.id('btn-apply-routes')).click();
  await driver.wait(async () => (await script('return document.getElementById("btn-apply-routes").classList.contains("connected")')), 20_000);
  const pid = client.clientPid();
  await sleep(5000); // settle: first probes, fonts, pictures

  const animations = await script('return document.getAnimations().map((a) => a.animationName || a.transitionProperty || a.constructor.name)');
  const visible = await cpuOver(pid, WINDOW_S);
  await driver.manage().window().minimize();
  await sleep(2000);
  const hiddenState = await script('return document.visibilityState');
  const minimised = await cpuOver(pid, WINDOW_S);
  await script('return window.zelnor.App.WindowToggleMaximise()').catch(() => {});
  await driver.manage().window().setRect({ width: 1060, height: 740 });
  await sleep(2000);

  const start = memoryKb(processes(pid));
  const until = Date.now() + minutes * 60_000;
  let peak = start.rss;
  while (Date.now() < until) {
    await sleep(Math.min(30_000, Math.max(0, until - Date.now())));
    peak = Math.max(peak, memoryKb(processes(pid)).rss);
  }
  const end = memoryKb(processes(pid));
  const stillConnected = await script('return document.getElementById("btn-apply-routes").classList.contains("connected")');
  const mb = (kb) => (kb / 1024).toFixed(1);
  console.log(`processes measured: ${processes(pid).map((p) => `${comm(p)}(${p})`).join(' ')}`);
  console.log(`running animations on the dashboard: ${animations.length ? animations.join(', ') : 'none'}`);
  console.log(`CPU, not connected, dashboard visible, ${WINDOW_S} s: ${idle.total.toFixed(2)} % of one core   [${idle.detail}]`);
  console.log(`CPU, connected, dashboard visible, ${WINDOW_S} s:  ${visible.total.toFixed(2)} % of one core   (goal <= 2 %)   [${visible.detail}]`);
  console.log(`CPU, connected, minimised (${hiddenState}), ${WINDOW_S} s: ${minimised.total.toFixed(2)} % of one core   (goal <= 0.5 %)   [${minimised.detail}]`);
  console.log(`memory, connected ${minutes} min: RSS ${mb(start.rss)} -> ${mb(end.rss)} MB (peak ${mb(peak)}), ` +
    `PSS ${mb(start.pss)} -> ${mb(end.pss)} MB; still connected: ${stillConnected}`);
} finally {
  await client?.end();
  await service.stop();
  wm.kill();
  await waitGone([wm.pid], 5_000);
  folders.remove();
}
