// The games dashboard: taking a bootstrap answer in, the subscription badge and dialog, the announcement,
// the catalogue with its filter, the inspector and the server choice.

import { openBrowser } from './bridge';
import { rememberedGame, rememberedServer, rememberGame, rememberServer } from './choices';
import { clientVersion, defaultCoverUrl, serviceOrigin } from './config';
import { byId, cssUrl, h, setClass, setDisplay, setText } from './dom';
import { DRAWN_WHOLE_UP_TO, gridWindow, measureGrid, scrollToReveal, setSelectedCardRevealer, UNMEASURED_CARDS } from './grid';
import { measuredPing, shownPing } from './figures';
import { DEFAULT_FLAG, flagElement, icon, type IconName } from './icons';
import {
  num,
  obj,
  objects,
  str,
  strings,
  type BootstrapResponse,
  type GameItem,
  type Json,
  type ServerNode,
  type SubscriptionData,
} from './records';
import { state } from './state';
import { T } from './texts';
import { markUpdate } from './tabs/settings';
import { showView } from './views';

export const CATEGORIES = ['ALL', 'FPS', 'Battle Royale', 'MOBA', 'Network', 'Sports'] as const;

/** True when the answer is another account's than the one the dashboard shows. */
export function isAnotherAccount(answer: BootstrapResponse): boolean {
  return state.userId !== null && str(obj(answer.user)?.id) !== state.userId;
}

export function enterDashboard(answer: BootstrapResponse): void {
  const previous = state.userId;
  state.userId = str(obj(answer.user)?.id);
  // Another account opens on its own last choice, not on the game the previous one looked at.
  if (previous !== null && previous !== state.userId) state.selectedGame = null;
  state.bootstrapData = answer;
  state.currentSubscription = obj(answer.subscription) as SubscriptionData | null;
  state.gameList = objects<GameItem>(answer.games);
  state.serverList = objects<ServerNode>(answer.servers);
  renderSubscriptionBadge(state.currentSubscription);
  renderAnnouncement(obj(answer.config));
  renderCategoryPills();
  renderGamesGrid();
  renderServerSelect();
  // The version labels name this build; the service's announced version is only compared by the update check.
  setText('sidebar-version', 'v' + clientVersion);
  setText('settings-version', clientVersion);
  markUpdate();
  if (!state.selectedGame && state.gameList.length > 0) selectGame(rememberedGame(state.gameList) ?? state.gameList[0]);
  showView('DASHBOARD');
}

// --- subscription ----------------------------------------------------------------------------------------------

interface BadgeLook {
  background: string;
  border: string;
  color: string;
  icon: IconName;
  text: (remainingMb: number, days: number) => string;
  renew: boolean;
}

const BADGES: Record<string, BadgeLook> = {
  trial: {
    background: 'rgba(6, 182, 212, 0.12)',
    border: 'rgba(6, 182, 212, 0.5)',
    color: '#06b6d4',
    icon: 'gift',
    text: (mb) => T.trialPre + mb + T.trialPost,
    renew: false,
  },
  active: {
    background: 'rgba(16, 185, 129, 0.12)',
    border: 'rgba(16, 185, 129, 0.5)',
    color: '#10b981',
    icon: 'star',
    text: (_mb, days) => T.activePre + days + T.activePost,
    renew: false,
  },
  exhausted: {
    background: 'rgba(239, 68, 68, 0.15)',
    border: 'rgba(239, 68, 68, 0.6)',
    color: '#ef4444',
    icon: 'octagonX',
    text: () => T.exhaustedText,
    renew: true,
  },
  expired: {
    background: 'rgba(234, 179, 8, 0.15)',
    border: 'rgba(234, 179, 8, 0.6)',
    color: '#eab308',
    icon: 'hourglass',
    text: () => T.expiredText,
    renew: true,
  },
};

const NO_SUBSCRIPTION: BadgeLook = {
  background: 'rgba(148, 163, 184, 0.1)',
  border: 'rgba(148, 163, 184, 0.3)',
  color: '#94a3b8',
  icon: 'lock',
  text: () => T.noneText,
  renew: true,
};

export function subscriptionStatus(subscription: SubscriptionData | null): string {
  return subscription ? str(subscription.status) : 'none';
}

export function renderSubscriptionBadge(subscription: SubscriptionData | null): void {
  const status = subscriptionStatus(subscription);
  const look = Object.prototype.hasOwnProperty.call(BADGES, status) ? BADGES[status] : NO_SUBSCRIPTION;
  const remaining = num(subscription?.traffic_remaining_mb);
  const days = num(subscription?.days_left);
  const badge = byId('sub-status-badge');
  if (badge) {
    badge.style.background = look.background;
    badge.style.borderColor = look.border;
    badge.style.color = look.color;
  }
  const badgeIcon = byId('sub-badge-icon');
  if (badgeIcon && badgeIcon.dataset.icon !== look.icon) {
    badgeIcon.dataset.icon = look.icon;
    badgeIcon.replaceChildren(icon(look.icon, 15));
  }
  paintBadgeText(look.text(remaining, days));
  setDisplay('btn-renew-sub', look.renew ? 'block' : 'none');
}

/**
 * The badge's text, with a figure and its Latin unit ("1024 MB") kept together in their own direction: inside
 * the Persian sentence they would otherwise read "MB 1024".
 */
function paintBadgeText(text: string): void {
  const holder = byId('sub-badge-text');
  if (!holder || holder.textContent === text) return;
  const m = /^(.*?)(\d+(?:\.\d+)? ?[A-Za-z]+)(.*)$/.exec(text);
  if (!m) {
    holder.textContent = text;
    return;
  }
  holder.replaceChildren(document.createTextNode(m[1]), h('bdi', { text: m[2], attrs: { dir: 'ltr' } }), document.createTextNode(m[3]));
}

export function openSubscriptionModal(status: string): void {
  const [glyph, title, desc]: [IconName, string, string] =
    status === 'exhausted'
      ? ['octagonX', T.modalExhaustedTitle, T.modalExhaustedDesc]
      : status === 'expired'
        ? ['hourglass', T.modalExpiredTitle, T.modalExpiredDesc]
        : ['zap', T.modalOtherTitle, T.modalOtherDesc];
  const box = byId('modal-sub-icon-box');
  if (box) {
    box.dataset.icon = glyph;
    box.replaceChildren(icon(glyph, 26));
  }
  setText('modal-sub-title', title);
  setText('modal-sub-desc', desc);
  const modal = byId('modal-sub-action');
  if (!modal || modal.style.display === 'flex') return;
  focusBeforeModal = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  // The views behind leave the Tab order while the dialog covers them.
  for (const view of document.querySelectorAll('.view-container')) view.setAttribute('inert', '');
  setDisplay(modal, 'flex');
  byId('btn-buy-plans-online')?.focus();
}

let focusBeforeModal: HTMLElement | null = null;

export function subscriptionModalOpen(): boolean {
  return byId('modal-sub-action')?.style.display === 'flex';
}

export function closeSubscriptionModal(): void {
  if (!subscriptionModalOpen()) return;
  setDisplay('modal-sub-action', 'none');
  for (const view of document.querySelectorAll('.view-container')) view.removeAttribute('inert');
  if (focusBeforeModal?.isConnected) focusBeforeModal.focus();
  focusBeforeModal = null;
}

export function openPlansPage(): void {
  openBrowser(serviceOrigin + '/plans');
}

// --- announcement ----------------------------------------------------------------------------------------------

export function renderAnnouncement(config: Json | null): void {
  if (!config) return;
  const text = str(config.announcement_text);
  if (config.announcement_enabled === true && text !== '') {
    setText('announcement-text', text);
    setDisplay('announcement-banner', 'flex');
  } else {
    setDisplay('announcement-banner', 'none');
  }
}

// --- catalogue -------------------------------------------------------------------------------------------------

/**
 * Rebuilds a container's children and, when the keyboard focus was on one of them, puts it back on the new
 * child with the same key: a rebuild must not throw a keyboard user out of the list.
 */
function rebuildKeepingFocus(holder: HTMLElement, key: string, build: () => void): void {
  const focused = document.activeElement;
  const was = focused instanceof HTMLElement && holder.contains(focused) ? focused.getAttribute(key) : null;
  build();
  if (was === null) return;
  const again = Array.from(holder.querySelectorAll<HTMLElement>(`[${key}]`)).find((el) => el.getAttribute(key) === was);
  again?.focus();
}

export function renderCategoryPills(): void {
  const holder = byId('category-pills');
  if (!holder) return;
  rebuildKeepingFocus(holder, 'data-category', () => fillCategoryPills(holder));
}

function fillCategoryPills(holder: HTMLElement): void {
  holder.replaceChildren();
  for (const category of CATEGORIES) {
    const active = category === state.activeCategory;
    const pill = h('button', {
      className: active ? 'cat-pill active' : 'cat-pill',
      text: category === 'ALL' ? T.allGames : category,
      attrs: { type: 'button', 'data-category': category, 'aria-pressed': String(active) },
    });
    pill.addEventListener('click', () => {
      state.activeCategory = category;
      renderCategoryPills();
      renderGamesGrid();
    });
    holder.appendChild(pill);
  }
}

/** The games of the catalogue that the category filter and the search text let through, in list order. */
export function filteredGames(): GameItem[] {
  const query = (byId<HTMLInputElement>('game-search')?.value ?? '').trim().toLowerCase();
  return state.gameList.filter((game) => {
    if (state.activeCategory !== 'ALL' && str(game.category) !== state.activeCategory) return false;
    return query === '' || str(game.name).toLowerCase().includes(query);
  });
}

function isSelected(game: GameItem): boolean {
  return state.selectedGame !== null && state.selectedGame.id === game.id;
}

// Pictures are given their address only once the page has loaded: one the service never answers would
// otherwise hold the load, and with it the window, back.
let picturesAllowed = document.readyState === 'complete';

function setCover(el: HTMLElement, url: string): void {
  if (picturesAllowed) el.style.backgroundImage = cssUrl(url);
  else el.dataset.cover = url;
}

function setPicture(img: HTMLImageElement, url: string): void {
  if (picturesAllowed) img.src = url;
  else img.dataset.src = url;
}

function allowPictures(): void {
  if (picturesAllowed) return;
  picturesAllowed = true;
  for (const el of document.querySelectorAll<HTMLElement>('[data-cover]')) {
    el.style.backgroundImage = cssUrl(el.dataset.cover ?? '');
    delete el.dataset.cover;
  }
  for (const img of document.querySelectorAll<HTMLImageElement>('img[data-src]')) {
    img.src = img.dataset.src ?? '';
    delete img.dataset.src;
  }
}

/**
 * The game's logo picture; without one, a tile with the first letter of its name. The service's emoji glyph is
 * not used: many systems have no colour-emoji font and would show nothing.
 */
function gameLogo(game: GameItem, cls: string): HTMLElement {
  const logo = str(game.logo_url);
  if (logo !== '') {
    const img = h('img', { className: cls, attrs: { draggable: 'false', decoding: 'async' } });
    // Decoded for the size it is drawn at, off the thread that draws the grid.
    if (cls === 'game-card-logo') for (const [k, v] of [['loading', 'lazy'], ['width', '26'], ['height', '26']]) img.setAttribute(k, v);
    setPicture(img, logo);
    img.alt = str(game.name);
    return img;
  }
  const letter = Array.from(str(game.name).trim())[0];
  if (!letter) return h('span', { className: cls + '-glyph' }, [icon('gamepad', cls === 'inspector-logo' ? 26 : 18)]);
  return h('span', { className: cls + '-glyph monogram', text: letter.toUpperCase(), attrs: { 'aria-hidden': 'true' } });
}

function gameCard(game: GameItem): HTMLElement {
  const selected = isSelected(game);
  // The tag belongs to the game whose tunnel runs, not to whichever card the user looks at.
  const connected = state.connectedGame;
  const active = state.connectionState === 'CONNECTED' && connected !== null && connected.id === game.id;
  const bg = h('div', { className: 'game-card-bg' });
  setCover(bg, str(game.cover_url) || defaultCoverUrl);
  const tag = h('span', {
    className: active ? 'game-tag game-tag-active' : 'game-tag',
    text: active ? 'ACTIVE' : 'STANDBY',
  });
  const info = h('div', { className: 'game-card-info' }, [
    gameLogo(game, 'game-card-logo'),
    h('div', { className: 'game-card-text' }, [
      h('div', { className: 'game-card-name', text: str(game.name), attrs: { dir: 'auto' } }),
      h('div', { className: 'game-card-category', text: str(game.category) || 'Online Game' }),
    ]),
  ]);
  const card = h(
    'div',
    {
      className: selected ? 'game-card-grid selected' : 'game-card-grid',
      // One stop in the Tab order per card; Enter or Space chooses it, as a click does.
      attrs: { 'data-game-id': String(game.id ?? ''), role: 'option', tabindex: '0', 'aria-selected': String(selected) },
    },
    [bg, h('div', { className: 'game-card-overlay' }), h('div', { className: 'game-card-content' }, [info, tag])],
  );
  card.addEventListener('click', () => chooseGame(game));
  card.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    ev.preventDefault();
    chooseGame(game);
  });
  return card;
}

// The grid holds only the cards in and near its view (see grid.ts); `drawn` is what it holds now.
interface DrawnCards {
  games: GameItem[];
  start: number;
  cards: HTMLElement[];
}
let drawn: DrawnCards = { games: [], start: 0, cards: [] };

// The rows not drawn: above, an explicit first row of their height (a padding would make the scrolling box
// itself that tall); below, a spacer whose overflow extends the scroll range.
const spacerAbove = h('div', { className: 'games-spacer', attrs: { 'aria-hidden': 'true' } });
const spacerBelow = h('div', { className: 'games-spacer', attrs: { 'aria-hidden': 'true' } });
spacerAbove.style.gridColumn = '1 / -1';
spacerAbove.style.gridRow = '1';
spacerBelow.style.gridColumn = '1 / -1';
spacerBelow.style.alignSelf = 'start';

function placeSpacers(grid: HTMLElement, above: number, below: number): void {
  if (above > 0) {
    grid.style.gridTemplateRows = `${above}px`;
    if (grid.firstChild !== spacerAbove) grid.prepend(spacerAbove);
  } else {
    grid.style.gridTemplateRows = '';
    spacerAbove.remove();
  }
  if (below > 0) {
    spacerBelow.style.height = `${below}px`;
    if (grid.lastChild !== spacerBelow) grid.append(spacerBelow);
  } else {
    spacerBelow.remove();
  }
}

function drawnIndexOf(el: Element | null): number {
  const at = el instanceof HTMLElement ? drawn.cards.indexOf(el) : -1;
  return at < 0 ? -1 : drawn.start + at;
}

function focusedIndex(grid: HTMLElement): number {
  const focused = document.activeElement;
  return focused && grid.contains(focused) ? drawnIndexOf(focused.closest('.game-card-grid')) : -1;
}

/**
 * Brings the grid's drawn cards in line with its scroll position (or `viewTop`, which it then scrolls to),
 * reusing the cards that stay; `fresh` draws them all anew in one go. The old cards stay until the new ones
 * are in: an empty grid would lose its scroll position.
 */
function drawWindow(grid: HTMLElement, keep = focusedIndex(grid), fresh = false, viewTop: number | null = null): void {
  const count = drawn.games.length;
  const measured = measureGrid(grid);
  const m = measured && viewTop !== null ? { ...measured, viewTop } : measured;
  const w = m || count <= DRAWN_WHOLE_UP_TO
    ? gridWindow(count, m ?? { columns: 1, pitch: 1, gap: 0, viewTop: 0, viewHeight: 0 }, keep)
    : { start: 0, end: Math.min(count, UNMEASURED_CARDS), padTop: 0, padBottom: 0 };
  const end = drawn.start + drawn.cards.length;
  if (fresh) {
    drawn.cards = drawn.games.slice(w.start, w.end).map(gameCard);
    drawn.start = w.start;
    grid.replaceChildren(...drawn.cards);
  } else if (w.start !== drawn.start || w.end !== end) {
    const kept = drawn.cards.slice(Math.max(0, w.start - drawn.start), Math.max(0, w.end - drawn.start));
    if (kept.length === 0) {
      for (const card of drawn.cards) card.remove();
      drawn.cards = drawn.games.slice(w.start, w.end).map(gameCard);
      spacerAbove.after(...drawn.cards);
      if (!spacerAbove.isConnected) grid.prepend(...drawn.cards);
    } else {
      // Only the ends change: a card that stays is never taken out, so its focus and pictures stay too.
      for (const card of drawn.cards) if (!kept.includes(card)) card.remove();
      const before = drawn.games.slice(w.start, Math.max(w.start, drawn.start)).map(gameCard);
      const after = drawn.games.slice(Math.min(w.end, end), w.end).map(gameCard);
      kept[0].before(...before);
      kept[kept.length - 1].after(...after);
      drawn.cards = [...before, ...kept, ...after];
    }
    drawn.start = w.start;
  }
  const gap = m?.gap ?? 0;
  placeSpacers(grid, w.padTop > 0 ? w.padTop - gap : 0, w.padBottom > 0 ? w.padBottom - gap : 0);
  if (viewTop !== null && grid.scrollTop !== viewTop) grid.scrollTop = viewTop;
}

/** Scrolls the grid so that card `index` is in view and drawn; the card, or null. */
function revealCard(grid: HTMLElement, index: number, fresh = false): HTMLElement | null {
  if (index < 0 || index >= drawn.games.length) return null;
  const m = measureGrid(grid);
  drawWindow(grid, index, fresh, m ? scrollToReveal(index, m) : null);
  return drawn.cards[index - drawn.start] ?? null;
}

function revealSelected(): HTMLElement | null {
  const grid = byId('games-grid');
  const selected = state.selectedGame;
  if (!grid || !selected) return null;
  return revealCard(grid, drawn.games.findIndex((g) => g.id === selected.id));
}

export function renderGamesGrid(): void {
  const grid = byId('games-grid');
  if (!grid) return;
  const focused = document.activeElement;
  const was = focused instanceof HTMLElement && grid.contains(focused) ? focused.getAttribute('data-game-id') : null;
  fillGamesGrid(grid, was);
  if (was === null) return;
  drawn.cards.find((card) => card.getAttribute('data-game-id') === was)?.focus();
}

function fillGamesGrid(grid: HTMLElement, focusedId: string | null): void {
  const games = filteredGames();
  drawn = { games, start: 0, cards: [] };
  if (games.length === 0 && state.gameList.length > 0) {
    const query = (byId<HTMLInputElement>('game-search')?.value ?? '').trim();
    const text = query !== '' ? T.noMatchPre + query + T.noMatchPost : T.noGamesInCategory;
    grid.replaceChildren(h('div', { className: 'games-empty', attrs: { role: 'status' } }, [h('bdi', { text })]));
    placeSpacers(grid, 0, 0);
    return;
  }
  // A rebuild keeps the focused card drawn, and in view, wherever the filter moved it.
  const keep = focusedId === null ? -1 : games.findIndex((g) => String(g.id ?? '') === focusedId);
  if (keep >= 0) revealCard(grid, keep, true);
  else drawWindow(grid, -1, true);
}

let tabbing = false;

/** Scrolling, resizing and moving the focus through the cards keep the drawn ones in line with the view. */
function wireGridWindow(grid: HTMLElement): void {
  grid.addEventListener('scroll', () => drawWindow(grid), { passive: true });
  // A frame later: the cards drawn could bring a scroll bar, which would resize the grid inside the observer.
  let resized = false;
  const onResize = () => {
    if (resized) return;
    resized = true;
    requestAnimationFrame(() => {
      resized = false;
      drawWindow(grid);
    });
  };
  if (typeof ResizeObserver === 'function') new ResizeObserver(onResize).observe(grid);
  document.addEventListener(
    'keydown',
    (ev) => {
      // Shift+Tab comes as an unnamed key from some engines (GTK's ISO_Left_Tab): its code still says Tab.
      if (ev.key !== 'Tab' && ev.keyCode !== 9) return;
      tabbing = true;
      setTimeout(() => (tabbing = false), 0);
    },
    true,
  );
  grid.addEventListener('focusin', (ev) => {
    const index = drawnIndexOf((ev.target as Element | null)?.closest?.('.game-card-grid') ?? null);
    if (index < 0) return;
    // Tab into the list from before it reaches its first card, Shift+Tab from after it its last, as if all
    // were drawn.
    const from = ev.relatedTarget;
    const byTab = tabbing;
    tabbing = false;
    if (byTab && from instanceof Node && !grid.contains(from)) {
      const forward = (from.compareDocumentPosition(grid) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
      const want = forward ? 0 : drawn.games.length - 1;
      if (want !== index) {
        revealCard(grid, want)?.focus();
        return;
      }
    }
    // The next card in the Tab order is drawn before the key that reaches it.
    drawWindow(grid, index);
  });
}

/** The user's own choice: shown, and chosen again at the next start. */
function chooseGame(game: GameItem): void {
  selectGame(game);
  rememberGame(game);
}

export function selectGame(game: GameItem): void {
  state.selectedGame = game;
  renderGamesGrid();
  setText('inspector-title', str(game.name));
  setText('inspector-category', str(game.category) || 'FPS');
  setText('inspector-processes', strings(game.process_names).join(' , '));
  const logoHolder = byId('inspector-logo-container');
  if (logoHolder) logoHolder.replaceChildren(gameLogo(game, 'inspector-logo'));
  const cover = byId('inspector-cover');
  if (cover) setCover(cover, str(game.cover_url) || defaultCoverUrl);
  renderConnectedNote();
  renderRouteVisual();
}

/** While the user looks at another game, the button still belongs to the one whose tunnel runs: say which. */
export function renderConnectedNote(): void {
  const note = byId('connected-game-note');
  if (!note) return;
  const game = state.connectedGame;
  const other = state.connectionState !== 'DISCONNECTED' && game !== null && state.selectedGame?.id !== game.id;
  note.textContent = other ? T.connectedNotePre + str(game.name) + T.connectedNotePost : '';
  note.style.display = other ? 'block' : 'none';
}

// --- servers ---------------------------------------------------------------------------------------------------

export function renderServerSelect(): void {
  const select = byId<HTMLSelectElement>('server-select');
  if (!select) return;
  select.replaceChildren();
  for (const server of state.serverList) {
    select.appendChild(new Option(serverLabel(server), String(server.id ?? '')));
  }
  if (state.serverList.length > 0) {
    const chosen = rememberedServer(state.serverList) ?? state.serverList[0];
    select.selectedIndex = state.serverList.indexOf(chosen);
    state.selectedServer = chosen;
  }
  renderRouteVisual();
}

export function onServerChange(): void {
  const value = byId<HTMLSelectElement>('server-select')?.value ?? '';
  const picked = state.serverList.find((s) => String(s.id ?? '') === value);
  state.selectedServer = picked ?? state.serverList[0] ?? null;
  if (picked) rememberServer(picked);
  renderRouteVisual();
}

function serverLabel(server: ServerNode): string {
  const ping = shownPing(server);
  return `${str(server.name)} (${ping === null ? '--' : ping + 'ms'})`;
}

function paintFlag(holderId: string, flag: string): void {
  const holder = byId(holderId);
  if (!holder || holder.dataset.flag === flag) return;
  holder.dataset.flag = flag;
  holder.replaceChildren(flagElement(flag, 'flag'));
}

export function renderRouteVisual(): void {
  const server = state.selectedServer;
  if (!server) return;
  const measured = measuredPing(server);
  const ping = shownPing(server);
  paintFlag('node-route-flag', str(server.flag));
  paintFlag('server-select-flag', str(server.flag));
  setText('node-route-name', str(server.name));
  setText('node-route-ping', ping === null ? '--' : `${ping}ms`);
  // Until the tunnel has measured it, the figure is the account's and is labelled so; one this client measured
  // itself is not the service's estimate.
  const listedByService = measured === null && ping !== null && server.ping_measured !== true;
  setDisplay('node-route-ping-source', listedByService ? 'block' : 'none');
  const select = byId<HTMLSelectElement>('server-select');
  if (select) {
    // The options were made from the list in its order: matched by place, not searched for (thousands of servers).
    const options = select.options;
    const byPlace = options.length === state.serverList.length;
    for (let i = 0; i < options.length; i++) {
      const option = options[i];
      const s = byPlace && String(state.serverList[i].id ?? '') === option.value
        ? state.serverList[i]
        : state.serverList.find((x) => String(x.id ?? '') === option.value);
      if (s && option.text !== serverLabel(s)) option.text = serverLabel(s);
    }
  }
  const connected = state.connectionState === 'CONNECTED';
  for (const id of ['route-line-1', 'route-line-2']) setClass(byId(id), connected ? 'route-line active' : 'route-line');
  setClass(byId('route-node-box'), connected ? 'route-box active' : 'route-box');
  setText('live-ping-badge', connected && state.measuredPing !== null ? `${state.measuredPing} ms` : '--');
}

// --- wiring ----------------------------------------------------------------------------------------------------

export function wireDashboard(): void {
  byId('server-select')?.addEventListener('change', onServerChange);
  byId('game-search')?.addEventListener('input', renderGamesGrid);
  const grid = byId('games-grid');
  if (grid) wireGridWindow(grid);
  setSelectedCardRevealer(revealSelected);
  window.addEventListener('load', allowPictures, { once: true });
  paintFlag('node-route-flag', DEFAULT_FLAG);
  byId('btn-renew-sub')?.addEventListener('click', openPlansPage);
  byId('close-banner-btn')?.addEventListener('click', () => setDisplay('announcement-banner', 'none'));
}

export function wireSubscriptionModal(): void {
  byId('btn-buy-plans-online')?.addEventListener('click', openPlansPage);
  byId('btn-close-sub-modal')?.addEventListener('click', closeSubscriptionModal);
  byId('btn-dismiss-sub-modal')?.addEventListener('click', closeSubscriptionModal);
  // The dialog holds the focus while open (a click on its backdrop focuses the dialog itself).
  byId('modal-sub-action')?.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && subscriptionModalOpen()) {
      ev.preventDefault();
      closeSubscriptionModal();
    }
  });
}
