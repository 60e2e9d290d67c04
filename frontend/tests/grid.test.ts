// The catalogue's grid holds only the cards in and near its view, whatever the catalogue's size.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DRAWN_WHOLE_UP_TO, gridWindow, KEEP_FOCUSED_ROWS, OVERSCAN_ROWS, scrollToReveal, UNMEASURED_CARDS } from '../src/grid';
import { $, installBridge, loadMarkup, press, removeBridge, signedIn, startPage, typeInto } from './support';

describe('gridWindow', () => {
  const view = { columns: 4, pitch: 100, gap: 10, viewTop: 0, viewHeight: 300 };
  it.each([
    { name: 'at the top', m: view, count: 1000, keep: -1, want: { start: 0, end: (3 + OVERSCAN_ROWS) * 4, padTop: 0 } },
    { name: 'in the middle', m: { ...view, viewTop: 5000 }, count: 1000, keep: -1, want: { start: (50 - OVERSCAN_ROWS) * 4, end: (53 + OVERSCAN_ROWS) * 4, padTop: (50 - OVERSCAN_ROWS) * 100 } },
    { name: 'a part row at the end', m: { ...view, viewTop: 24800 }, count: 1001, keep: -1, want: { start: (248 - OVERSCAN_ROWS) * 4, end: 1001, padTop: (248 - OVERSCAN_ROWS) * 100 } },
    { name: 'fewer cards than the view holds', m: view, count: 3, keep: -1, want: { start: 0, end: 3, padTop: 0 } },
    { name: 'no cards', m: view, count: 0, keep: -1, want: { start: 0, end: 0, padTop: 0 } },
    { name: 'scrolled past the end (a filter shrank the list)', m: { ...view, viewTop: 99999 }, count: 1000, keep: -1, want: { start: 1000, end: 1000, padTop: 25000 } },
    { name: 'a small catalogue is drawn whole', m: { ...view, viewTop: 2000 }, count: DRAWN_WHOLE_UP_TO, keep: -1, want: { start: 0, end: DRAWN_WHOLE_UP_TO, padTop: 0 } },
    { name: 'a focused card just above is kept', m: { ...view, viewTop: 5000 }, count: 1000, keep: 4 * (50 - OVERSCAN_ROWS - 3) + 1, want: { start: (50 - OVERSCAN_ROWS - 3) * 4, end: (53 + OVERSCAN_ROWS) * 4, padTop: (50 - OVERSCAN_ROWS - 3) * 100 } },
    { name: 'the card before a focused first card comes too', m: { ...view, viewTop: 5000 }, count: 1000, keep: 4 * (50 - OVERSCAN_ROWS), want: { start: (50 - OVERSCAN_ROWS - 1) * 4, end: (53 + OVERSCAN_ROWS) * 4, padTop: (50 - OVERSCAN_ROWS - 1) * 100 } },
    { name: 'a focused card far away is not', m: { ...view, viewTop: 50000 }, count: 10000, keep: 0, want: { start: (500 - OVERSCAN_ROWS) * 4, end: (503 + OVERSCAN_ROWS) * 4, padTop: (500 - OVERSCAN_ROWS) * 100 } },
    { name: 'one column', m: { ...view, columns: 0.5 }, count: 1000, keep: -1, want: { start: 0, end: 3 + OVERSCAN_ROWS, padTop: 0 } },
  ])('$name', ({ m, count, keep, want }) => {
    const w = gridWindow(count, m, keep);
    expect({ start: w.start, end: w.end, padTop: w.padTop }).toEqual(want);
    // Drawn rows and the spacers together are as tall as every row drawn.
    const columns = Math.max(1, Math.floor(m.columns));
    if (count > DRAWN_WHOLE_UP_TO) {
      const drawnRows = Math.max(0, Math.ceil(w.end / columns) - w.start / columns);
      expect(w.padTop + drawnRows * m.pitch + w.padBottom).toBe(Math.ceil(count / columns) * m.pitch);
      expect(w.start % columns).toBe(0); // every card stays in its column
    }
  });

  it('keeps a focused card up to the limit, on either side', () => {
    const m = { columns: 2, pitch: 10, gap: 2, viewTop: 1000, viewHeight: 50 };
    const below = (105 + OVERSCAN_ROWS + KEEP_FOCUSED_ROWS - 1) * 2;
    expect(gridWindow(10000, m, below).end).toBe(below + 2);
    expect(gridWindow(10000, m, below + 2).end).toBe((105 + OVERSCAN_ROWS) * 2);
  });

  it.each([
    { index: 9, top: 0, want: null },
    { index: 40, top: 0, want: 1100 - 300 },
    { index: 0, top: 500, want: 0 },
    { index: 21, top: 500, want: null },
  ])('scrollToReveal card $index from $top', ({ index, top, want }) => {
    expect(scrollToReveal(index, { columns: 4, pitch: 100, gap: 10, viewTop: top, viewHeight: 300 })).toBe(want);
  });
});

const CATEGORIES = ['FPS', 'MOBA', 'Sports', 'Network'];

function catalogue(count: number) {
  return Array.from({ length: count }, (_, i) => ({
    id: i + 1,
    name: `Game ${i + 1}`,
    category: CATEGORIES[i % CATEGORIES.length],
    process_names: [`g${i + 1}.exe`],
    // Every third game has no pictures at all; the others' addresses never answer in jsdom.
    cover_url: i % 3 === 0 ? '' : `https://img.example/c${i + 1}.jpg`,
    logo_url: i % 3 === 0 ? '' : `https://img.example/l${i + 1}.png`,
  }));
}

// jsdom lays nothing out: the grid is given a size, and a scroll position the page can move.
function sizeGrid(width: number, height: number) {
  const grid = $('games-grid');
  Object.defineProperty(grid, 'clientWidth', { value: width, configurable: true });
  Object.defineProperty(grid, 'clientHeight', { value: height, configurable: true });
  Object.defineProperty(grid, 'scrollTop', { value: 0, writable: true, configurable: true });
  return grid;
}

function scrollTo(grid: HTMLElement, top: number) {
  grid.scrollTop = top;
  grid.dispatchEvent(new Event('scroll'));
}

const cards = () => Array.from(document.querySelectorAll<HTMLElement>('#games-grid .game-card-grid'));
// The height the grid gives the rows not drawn above and below (jsdom has no gaps: the rows' own height).
function undrawn(grid: HTMLElement) {
  const spacers = Array.from(grid.querySelectorAll<HTMLElement>('.games-spacer'));
  const above = spacers.find((s) => s === grid.firstElementChild);
  const below = spacers.find((s) => s === grid.lastElementChild);
  return { above: above ? grid.style.gridTemplateRows : '', below: below ? below.style.height : '' };
}
const ids = () => cards().map((c) => Number(c.dataset.gameId));

function expectContiguous(from?: number) {
  const shown = ids();
  expect(shown.length).toBeGreaterThan(0);
  expect(shown).toEqual(shown.map((_, i) => shown[0] + i));
  if (from !== undefined) expect(shown[0]).toBe(from);
}

// 800 px hold four 180 px columns (jsdom gives no gaps); rows are 125 px.
const PITCH = 125;
const COLUMNS = 4;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  loadMarkup();
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

async function bigDashboard(count = 10000) {
  const grid = sizeGrid(800, 600);
  const bridge = installBridge({ Bootstrap: async () => signedIn({ games: catalogue(count) }) });
  const mods = await startPage();
  return { grid, ...bridge, ...mods };
}

describe('a catalogue of 10,000 games', () => {
  it('has only the rows in and near the view in the document, and spacers for the rest', async () => {
    const { grid } = await bigDashboard();
    const rows = Math.ceil(600 / PITCH) + OVERSCAN_ROWS;
    expectContiguous(1);
    expect(cards()).toHaveLength(rows * COLUMNS);
    expect(undrawn(grid)).toEqual({ above: '', below: `${(10000 / COLUMNS - rows) * PITCH}px` });

    scrollTo(grid, 400 * PITCH + 30);
    expectContiguous((400 - OVERSCAN_ROWS) * COLUMNS + 1);
    expect(undrawn(grid).above).toBe(`${(400 - OVERSCAN_ROWS) * PITCH}px`);
    expect(cards().length).toBeLessThanOrEqual((rows + OVERSCAN_ROWS + 1) * COLUMNS);

    scrollTo(grid, (2500 - 1) * PITCH);
    expect(ids().at(-1)).toBe(10000);
    expect(undrawn(grid).below).toBe('');
  });

  it('reuses the cards that stay in view while scrolling', async () => {
    const { grid } = await bigDashboard();
    scrollTo(grid, 10 * PITCH);
    const card = cards().find((c) => c.dataset.gameId === String(12 * COLUMNS + 1))!;
    scrollTo(grid, 11 * PITCH);
    expect(cards()).toContain(card);
  });

  it('draws a first screen before the grid has a size', async () => {
    Object.defineProperty($('games-grid'), 'clientHeight', { value: 0, configurable: true });
    installBridge({ Bootstrap: async () => signedIn({ games: catalogue(10000) }) });
    await startPage();
    expectContiguous(1);
    expect(cards()).toHaveLength(UNMEASURED_CARDS);
  });

  it('shows games without pictures with their monogram, and the others with theirs', async () => {
    await bigDashboard();
    const [first, second] = cards();
    expect(first.querySelector('img')).toBeNull();
    expect(first.querySelector('.monogram')?.textContent).toBe('G');
    const logo = second.querySelector('img') as HTMLImageElement;
    expect(['src', 'loading', 'decoding', 'width', 'height'].map((a) => logo.getAttribute(a))).toEqual(['https://img.example/l2.png', 'lazy', 'async', '26', '26']);
    expect((second.querySelector('.game-card-bg') as HTMLElement).style.backgroundImage).toContain('c2.jpg');
  });
});

describe('pictures', () => {
  it('get their addresses only once the page has loaded, so one that never answers cannot hold the window back', async () => {
    const readyState = vi.spyOn(document, 'readyState', 'get').mockReturnValue('interactive');
    try {
      await bigDashboard(30);
      const withPictures = cards()[1];
      const bg = withPictures.querySelector<HTMLElement>('.game-card-bg')!;
      expect([bg.style.backgroundImage, withPictures.querySelector('img')?.getAttribute('src') ?? null]).toEqual(['', null]);
      expect($('inspector-cover').style.backgroundImage).toBe('');

      window.dispatchEvent(new Event('load'));
      expect(bg.style.backgroundImage).toContain('c2.jpg');
      expect(withPictures.querySelector('img')?.getAttribute('src')).toBe('https://img.example/l2.png');
      expect($('inspector-cover').style.backgroundImage).not.toBe('');
      expect(document.querySelectorAll('[data-cover], img[data-src]')).toHaveLength(0);
    } finally {
      readyState.mockRestore();
    }
  });
});

describe('the selected card', () => {
  it('stays selected across scrolling and filtering, and is the only one', async () => {
    const { grid, state } = await bigDashboard();
    cards()[5].click();
    expect(state.selectedGame?.id).toBe(6);

    scrollTo(grid, 3000 * PITCH);
    expect(document.querySelectorAll('#games-grid .selected')).toHaveLength(0);
    scrollTo(grid, 0);
    expect(document.querySelector<HTMLElement>('#games-grid .selected')?.dataset.gameId).toBe('6');

    // Game 6 is a MOBA: filtered out, then back.
    document.querySelector<HTMLElement>('#category-pills [data-category="FPS"]')!.click();
    expect(document.querySelectorAll('#games-grid .selected')).toHaveLength(0);
    expect(state.selectedGame?.id).toBe(6);
    document.querySelector<HTMLElement>('#category-pills [data-category="ALL"]')!.click();
    expect(document.querySelectorAll('#games-grid .selected')).toHaveLength(1);
    expect(document.querySelector<HTMLElement>('#games-grid .selected')?.dataset.gameId).toBe('6');
  });

  it('far down the list is brought into view and takes the focus when the dashboard opens', async () => {
    const { grid, dashboard, state } = await bigDashboard();
    dashboard.selectGame(state.gameList[7001]);
    (await import('../src/keyboard')).focusViewStart('DASHBOARD');
    expect((document.activeElement as HTMLElement).dataset.gameId).toBe('7002');
    const row = Math.floor(7001 / COLUMNS);
    expect(grid.scrollTop).toBe((row + 1) * PITCH - 600);
    expect(document.activeElement?.classList.contains('selected')).toBe(true);
  });
});

describe('filters over a large catalogue', () => {
  it.each([
    { category: 'Sports', search: '', first: [3, 7, 11, 15] },
    { category: 'ALL', search: 'game 99', first: [99, 990, 991, 992] },
    { category: 'MOBA', search: '00', first: [1002, 1006, 2002, 2006] },
  ])('$category and "$search" draw the filtered list from its start, in order', async ({ category, search, first }) => {
    const { grid } = await bigDashboard();
    scrollTo(grid, 100 * PITCH);
    document.querySelector<HTMLElement>(`#category-pills [data-category="${category}"]`)!.click();
    if (search) typeInto('game-search', search);
    // The browser keeps the scroll position and clamps it to the shorter list; here it is set as it would be.
    scrollTo(grid, 0);
    expect(ids().slice(0, 4)).toEqual(first);
    for (const card of cards()) {
      expect(card.querySelector('.game-card-name')!.textContent!.toLowerCase()).toContain(search);
      if (category !== 'ALL') expect(card.querySelector('.game-card-category')!.textContent).toBe(category);
    }
  });

  it('a search that matches nothing says so, and clearing it brings the grid back', async () => {
    const { grid } = await bigDashboard();
    typeInto('game-search', 'no such game');
    expect(cards()).toHaveLength(0);
    expect(grid.querySelector('.games-empty')).not.toBeNull();
    expect(undrawn(grid)).toEqual({ above: '', below: '' });
    typeInto('game-search', '');
    expectContiguous(1);
  });
});

describe('keyboard order', () => {
  it('the card after the focused one is always drawn, so Tab walks the whole list', async () => {
    const { grid } = await bigDashboard();
    for (let step = 0; step < 200; step++) {
      const focused = document.activeElement as HTMLElement;
      const at = cards().indexOf(focused);
      const next = step === 0 ? cards()[0] : cards()[at + 1];
      expect(next?.dataset.gameId).toBe(String(step + 1));
      next.focus();
      // The browser scrolls a focused card into view; here the view follows every fourth row.
      if (step % (4 * COLUMNS) === 0) scrollTo(grid, Math.floor(step / COLUMNS) * PITCH);
    }
  });

  it('Shift+Tab from the first drawn card reaches the one before it', async () => {
    const { grid } = await bigDashboard();
    scrollTo(grid, 500 * PITCH);
    const first = cards()[0];
    const index = Number(first.dataset.gameId) - 1;
    first.focus();
    expect(ids()[0]).toBeLessThan(index + 1);
    expect(cards()[cards().indexOf(first) - 1].dataset.gameId).toBe(String(index));
  });

  it.each([
    { from: 'game-search', shift: false, want: '1' },
    { from: 'btn-apply-routes', shift: true, want: '10000' },
  ])('Tab into the list from #$from reaches card $want wherever the list is scrolled', async ({ from, shift, want }) => {
    const { grid } = await bigDashboard();
    scrollTo(grid, 1200 * PITCH);
    $(from).focus();
    press('Tab', shift);
    // The engine moves the focus to the nearest drawn card in that direction.
    (shift ? cards().at(-1)! : cards()[0]).focus();
    expect((document.activeElement as HTMLElement).dataset.gameId).toBe(want);
    expect(ids()).toContain(Number(want));
  });

  it('a card clicked is focused where it is, not moved to the list start', async () => {
    const { grid } = await bigDashboard();
    scrollTo(grid, 1200 * PITCH);
    $('game-search').focus();
    const card = cards()[0];
    card.focus();
    expect(document.activeElement).toBe(card);
  });
});
