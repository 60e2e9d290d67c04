// A catalogue of 2000 games in the real window: only the cards in and near the view are in the document, yet
// the grid looks, scrolls, filters and answers the keyboard as if all were drawn.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { inPage, startClient, userFolders } from './harness.mjs';
import { startDevService } from './services.mjs';

const GAMES = 2000;
let folders;
let service;
let client;

before(async () => {
  folders = userFolders();
  // Raster pictures, as the service's are: decoded and scaled by the engine, not drawn from markup.
  service = await startDevService(['--games', String(GAMES), '--art', 'png']);
  client = await startClient({ folders });
  const signed = await inPage(client.driver, `async () => {
    const app = window.zelnor.App;
    await app.SendOTP('09121234567');
    const answer = await app.VerifyOTP('09121234567', '12345');
    localStorage.setItem('zelnor_user_token', answer.token);
    return answer.token !== '';
  }`);
  assert.equal(signed, true);
  await script('location.reload()');
  await until('the dashboard', 'return !!document.querySelector("#view-dashboard.active-view #games-grid .game-card-grid")', 60_000);
});

after(async () => {
  try {
    await client?.end();
  } finally {
    await service?.stop();
    folders?.remove();
  }
});

const driver = () => client.driver;
const script = (source, ...args) => driver().executeScript(source, ...args);
const keys = (...k) => driver().actions().sendKeys(...k).perform();

async function until(what, source, limitMs = 15_000, ...args) {
  await driver().wait(async () => {
    try {
      return await script(source, ...args);
    } catch {
      return false;
    }
  }, limitMs, `timed out waiting for ${what}`);
}

// Scrolls the grid and waits for the frame after: the drawn cards follow the scroll event.
async function scrollGrid(top) {
  await driver().executeAsyncScript(`const done = arguments[arguments.length - 1];
    const grid = document.getElementById('games-grid');
    grid.scrollTop = arguments[0];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`, top);
}

// Each drawn card's id and place, and what the grid holds (no card focused: a focused card is lifted a little).
const layout = () => script(`document.activeElement?.blur();
  const grid = document.getElementById('games-grid');
  const box = grid.getBoundingClientRect();
  const cards = [...grid.querySelectorAll('.game-card-grid')].map((c) => {
    const r = c.getBoundingClientRect();
    return { id: Number(c.dataset.gameId), top: r.top - box.top + grid.scrollTop, left: Math.round(r.left), width: Math.round(r.width), height: r.height };
  });
  return { cards, scrollHeight: grid.scrollHeight, clientHeight: grid.clientHeight, scrollTop: grid.scrollTop,
           columns: getComputedStyle(grid).gridTemplateColumns.split(' ').length };`);

test('the grid holds a few screens of cards, each where it would be with all of them drawn', async () => {
  const atTop = await layout();
  const { columns } = atTop;
  // From the second row: the first holds the focused card, lifted a little.
  const pitch = atTop.cards[2 * columns].top - atTop.cards[columns].top;
  const rowOne = atTop.cards[columns].top - pitch;
  assert.ok(atTop.cards.length < 20 * columns, `${atTop.cards.length} cards drawn`);
  // The scroll range is that of every row.
  const rows = Math.ceil(GAMES / columns);
  assert.ok(Math.abs(atTop.scrollHeight - (rowOne + rows * pitch)) <= pitch, `${atTop.scrollHeight} for ${rows} rows of ${pitch} from ${rowOne}`);

  const columnLeft = atTop.cards.slice(columns, 2 * columns).map((c) => c.left);
  for (const top of [pitch * 100 + 37, pitch * 250, atTop.scrollHeight]) {
    await scrollGrid(top);
    const now = await layout();
    assert.ok(now.cards.length < 20 * columns);
    const ids = now.cards.map((c) => c.id);
    const firstIndex = ids[0] - 1;
    assert.equal(firstIndex % columns, 0, 'drawn from a row start');
    for (const [i, card] of now.cards.entries()) {
      const index = firstIndex + i;
      assert.equal(card.left, columnLeft[index % columns], `card ${card.id} in its column`);
      assert.ok(Math.abs(card.top - (rowOne + Math.floor(index / columns) * pitch)) < 1, `card ${card.id} on its row`);
    }
    // The view is covered.
    assert.ok(now.cards[0].top <= now.scrollTop && now.cards.at(-1).top + pitch >= Math.min(now.scrollTop + now.clientHeight, now.scrollHeight - pitch));
  }
  assert.equal((await layout()).cards.at(-1).id, GAMES);
  await scrollGrid(0);
});

test('the covers and logos are raster pictures the engine decodes, a copy of a game at an address of its own', async () => {
  const sizes = await inPage(driver(), `async () => {
    const boot = await window.zelnor.App.Bootstrap(localStorage.getItem('zelnor_user_token'));
    const copy = boot.games.find((g) => g.cover_url.startsWith(boot.games[1].cover_url + '?copy='));
    const urls = [boot.games[1].cover_url, boot.games[1].logo_url, copy.cover_url];
    const out = [];
    for (const url of urls) {
      const img = new Image();
      img.src = url;
      await img.decode();
      out.push([new URL(url).pathname, img.naturalWidth, img.naturalHeight]);
    }
    return out;
  }`);
  assert.deepEqual(sizes.map(([, w, h]) => [w, h]), [[640, 360], [128, 128], [640, 360]]);
  assert.match(sizes[0][0], /^\/covers\/[a-z0-9-]+\.png$/);
  assert.equal(sizes[2][0], sizes[0][0]); // the same game's picture, another copy's address
});

test('Tab walks the cards one by one past the first screen, each shown as it gets the focus', async () => {
  await script('document.querySelector("#games-grid .game-card-grid").focus()');
  const first = await script('return Number(document.activeElement.dataset.gameId)');
  assert.equal(first, 1);
  for (let i = 2; i <= 80; i++) {
    await keys(Key.TAB);
    const focused = await script(`const c = document.activeElement, g = document.getElementById('games-grid');
      const r = c.getBoundingClientRect(), b = g.getBoundingClientRect();
      return { id: Number(c.dataset.gameId), inView: r.top >= b.top - 4 && r.bottom <= b.bottom + 4 }`); // lifted 3 px when focused
    assert.deepEqual(focused, { id: i, inView: true });
  }
  await keys(' ');
  await until('game 80 chosen', 'return document.querySelector("#games-grid .selected")?.dataset.gameId === "80"');
});

test('Shift+Tab into the list from after it reaches the last game, and Tab from before it the first', async () => {
  await scrollGrid(5000);
  await script('document.getElementById("btn-apply-routes").focus()');
  for (let i = 0; i < 20 && !(await script('return !!document.activeElement.closest("#games-grid")')); i++) {
    await driver().actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform();
  }
  assert.equal(await script('return document.activeElement.dataset.gameId'), String(GAMES));

  await scrollGrid(5000);
  await script('document.querySelector("#category-pills .cat-pill:last-child").focus()');
  await keys(Key.TAB);
  assert.equal(await script('return document.activeElement.dataset.gameId'), '1');
});

test('the chosen game stays chosen across scrolling and filtering', async () => {
  const selected = () => script('return [...document.querySelectorAll("#games-grid .selected")].map((c) => c.dataset.gameId)');
  await scrollGrid(0);
  await driver().findElement({ css: '#games-grid .game-card-grid[data-game-id="3"]' }).click();
  await until('game 3 chosen', 'return document.getElementById("inspector-title").textContent === document.querySelector("#games-grid .selected .game-card-name")?.textContent');
  assert.deepEqual(await selected(), ['3']);
  await scrollGrid(100_000);
  assert.deepEqual(await selected(), []);
  await scrollGrid(0);
  assert.deepEqual(await selected(), ['3']);

  const search = await driver().findElement({ id: 'game-search' });
  await search.sendKeys('#5');
  await until('the filtered grid', `return [...document.querySelectorAll('#games-grid .game-card-name')].every((n) => n.textContent.includes('#5'))`);
  assert.ok((await layout()).cards.length > 0);
  await search.clear();
  await search.sendKeys(' ', Key.BACK_SPACE);
  await until('the whole grid again', 'return document.querySelector("#games-grid .game-card-grid")?.dataset.gameId === "1"');
  await until('the chosen card drawn again', 'return document.querySelector("#games-grid .selected")?.dataset.gameId === "3"');
});
