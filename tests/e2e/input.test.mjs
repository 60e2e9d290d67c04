// Real pointer and wheel input (XTEST through xdotool) on the client window: drag
// regions, Ctrl + wheel and the context menu.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startClient } from './harness.mjs';

const xdo = (...args) => execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Presses the primary button at (x, y), moves by (dx, dy) in steps, releases. With `until`, the button is
 * held until the window's place satisfies it (a move starts only once the page has asked for it, which
 * on a busy machine takes a while); without, a moment is given to a move that should not happen.
 */
async function dragBy(x, y, dx, dy, until = null) {
  xdo('mousemove', x, y);
  xdo('mousedown', 1);
  for (let i = 1; i <= 10; i++) {
    xdo('mousemove', x + (dx * i) / 10, y + (dy * i) / 10);
    await pause(30);
  }
  if (until) {
    const end = Date.now() + 30_000;
    for (let i = 0; !until(await client.driver.manage().window().getRect()) && Date.now() < end; i++) {
      xdo('mousemove', x + dx + (i % 2), y + dy); // a little motion: the move follows the pointer
      await pause(100);
      xdo('mousemove', x + dx, y + dy);
    }
  }
  xdo('mouseup', 1);
  await pause(300);
}

/** Ids of the mapped top-level windows. */
function viewableWindows() {
  const ids = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' })
    .split('\n')
    .map((l) => /^\s+(0x[0-9a-f]+) /.exec(l)?.[1])
    .filter(Boolean);
  return ids.filter((id) => execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }).includes('IsViewable'));
}

let client;
before(async () => {
  client = await startClient();
  // A drag strip across the top of the page with an exempt part at its end, the way the
  // page marks its header and the header's controls.
  await client.driver.executeScript(`
    const strip = document.createElement('div');
    strip.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:60px;z-index:99999;background:#345';
    strip.style.setProperty('--zelnor-drag', 'drag');
    const exempt = document.createElement('div');
    exempt.style.cssText = 'position:absolute;left:300px;top:0;width:100px;height:60px;background:#543';
    exempt.style.setProperty('--zelnor-drag', 'no-drag');
    strip.appendChild(exempt);
    document.body.appendChild(strip);
    window.__wheel = [];
    window.addEventListener('wheel', (e) => window.__wheel.push(e.ctrlKey), { passive: true });
  `);
});
after(async () => {
  await client?.end();
});

test('a primary-button drag on a drag region moves the window; on a no-drag part it does not', async () => {
  const win = client.driver.manage().window();
  const start = await win.getRect();
  await dragBy(start.x + 100, start.y + 30, 100, 60, (r) => r.x === start.x + 100 && r.y === start.y + 60);
  const moved = await win.getRect();
  assert.deepEqual([moved.x - start.x, moved.y - start.y], [100, 60]);

  await dragBy(moved.x + 350, moved.y + 30, 100, 60);
  const still = await win.getRect();
  assert.deepEqual([still.x, still.y], [moved.x, moved.y]);

  // Outside any region: the page's own content, no move either.
  await dragBy(moved.x + 500, moved.y + 400, 80, 40);
  const unmoved = await win.getRect();
  assert.deepEqual([unmoved.x, unmoved.y], [moved.x, moved.y]);
});

test('Ctrl + wheel never reaches the page (no zoom); the plain wheel does', async () => {
  const r = await client.driver.manage().window().getRect();
  xdo('mousemove', r.x + 500, r.y + 400);
  xdo('click', 5);
  xdo('keydown', 'ctrl');
  xdo('click', 4);
  xdo('click', 5);
  xdo('keyup', 'ctrl');
  xdo('click', 5);
  // Events come in order: once the last plain turn is there, a Ctrl one would be too.
  const wheel = () => client.driver.executeScript('return window.__wheel');
  const end = Date.now() + 15_000;
  while ((await wheel()).length < 2 && Date.now() < end) await pause(50);
  assert.deepEqual(await wheel(), [false, false]);
});

test('a right click opens no context menu', async () => {
  const r = await client.driver.manage().window().getRect();
  const before = viewableWindows();
  xdo('mousemove', r.x + 500, r.y + 400);
  xdo('click', 3);
  await pause(500);
  const appeared = viewableWindows().filter((id) => !before.includes(id));
  xdo('key', 'Escape');
  assert.deepEqual(appeared, []);
});
