// Which cards of the catalogue are in the document: the rows in view and a few either side. The rows not drawn
// are stood in for by two spacers across the grid, so the scroll bar and every drawn card sit where they would
// sit with all of them drawn.

/** A catalogue this small is drawn whole: a few screens at most, where a window would save nothing. */
export const DRAWN_WHOLE_UP_TO = 100;
/** The narrowest a card may be (the grid's minmax(180px, 1fr) columns). */
export const MIN_CARD_WIDTH = 180;
/** Rows drawn above and below the view: a fast wheel or a Tab onto the next row finds its cards there. */
export const OVERSCAN_ROWS = 2;
/** Before the grid has a size (its view is not shown yet): enough cards for a tall window. */
export const UNMEASURED_CARDS = 48;
/** A focused card further than this from the view leaves the document rather than keep all between drawn. */
export const KEEP_FOCUSED_ROWS = 20;

export interface GridMetrics {
  columns: number;
  /** A row's height and the gap below it. */
  pitch: number;
  gap: number;
  viewTop: number;
  viewHeight: number;
}

export interface GridWindow {
  start: number;
  end: number;
  /** The height of the rows above and below the drawn ones, each with its gap. */
  padTop: number;
  padBottom: number;
}

/** The cards to draw, [start, end), for `count` cards; `keep` is a card that stays drawn with its neighbours (the focused one). */
export function gridWindow(count: number, m: GridMetrics, keep = -1): GridWindow {
  if (count <= DRAWN_WHOLE_UP_TO) return { start: 0, end: Math.max(0, count), padTop: 0, padBottom: 0 };
  const columns = Math.max(1, Math.floor(m.columns));
  const pitch = m.pitch > 0 ? m.pitch : 1;
  const rows = Math.ceil(Math.max(0, count) / columns);
  const top = Math.max(0, m.viewTop);
  let first = Math.min(rows, Math.max(0, Math.floor(top / pitch) - OVERSCAN_ROWS));
  let last = Math.min(rows, Math.max(first, Math.ceil((top + Math.max(0, m.viewHeight)) / pitch) + OVERSCAN_ROWS));
  if (keep >= 0 && keep < count) {
    const row = Math.floor(keep / columns);
    const near = row < first ? first - row <= KEEP_FOCUSED_ROWS : row - last < KEEP_FOCUSED_ROWS;
    if (near) {
      // With its neighbours: Tab and Shift+Tab from it find the next card drawn.
      first = Math.min(first, Math.floor(Math.max(0, keep - 1) / columns));
      last = Math.max(last, Math.floor(Math.min(count - 1, keep + 1) / columns) + 1);
    }
  }
  return {
    start: first * columns,
    end: Math.min(count, last * columns),
    padTop: first * pitch,
    padBottom: (rows - last) * pitch,
  };
}

/** The grid's columns and row pitch from its style and width; null while it has no size. */
export function measureGrid(grid: HTMLElement): GridMetrics | null {
  const width = grid.clientWidth;
  const height = grid.clientHeight;
  if (width <= 0 || height <= 0) return null;
  const style = getComputedStyle(grid);
  const rowHeight = parseFloat(style.gridAutoRows) || 125;
  const rowGap = parseFloat(style.rowGap) || 0;
  const columnGap = parseFloat(style.columnGap) || 0;
  // An engine gives the resolved tracks ("193px 193px 193px") once the grid is laid out.
  const tracks = style.gridTemplateColumns.trim();
  let columns = /^(?:[\d.]+px\s*)+$/.test(tracks) ? tracks.split(/\s+/).length : 0;
  if (columns === 0) {
    const inner = width - (parseFloat(style.paddingLeft) || 0) - (parseFloat(style.paddingRight) || 0);
    columns = Math.floor((inner + columnGap) / (MIN_CARD_WIDTH + columnGap));
  }
  return { columns: Math.max(1, columns), pitch: rowHeight + rowGap, gap: rowGap, viewTop: grid.scrollTop, viewHeight: height };
}

/** The scroll position that brings card `index` into view, moving as little as it can; null when it is in view. */
export function scrollToReveal(index: number, m: GridMetrics): number | null {
  const rowTop = Math.floor(index / Math.max(1, m.columns)) * m.pitch;
  if (rowTop < m.viewTop) return rowTop;
  const rowBottom = rowTop + m.pitch;
  if (rowBottom > m.viewTop + m.viewHeight) return Math.max(0, rowBottom - m.viewHeight);
  return null;
}

// The dashboard tells how its selected card is brought into view; the keyboard's reach asks for it without
// depending on the dashboard.
let revealSelected: () => HTMLElement | null = () => null;

export function setSelectedCardRevealer(reveal: () => HTMLElement | null): void {
  revealSelected = reveal;
}

/** The selected game's card, scrolled into view and drawn; null when there is none or the filter hides it. */
export function revealSelectedCard(): HTMLElement | null {
  return revealSelected();
}
