// The page from the keyboard alone: every choice reachable with Tab and taken with Enter or Space.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { T } from '../src/texts';
import { $, activeView, flush, installBridge, loadMarkup, press, removeBridge, signedIn, startPage, text } from './support';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  loadMarkup();
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
});

const cards = () => Array.from(document.querySelectorAll<HTMLElement>('#games-grid .game-card-grid'));
const pills = () => Array.from(document.querySelectorAll<HTMLElement>('#category-pills .cat-pill'));

function keyOn(el: HTMLElement, key: string): void {
  el.focus();
  press(key);
}

describe('game cards', () => {
  it('are options of a list, each one stop in the Tab order, the chosen one marked selected', async () => {
    installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    expect($('games-grid').getAttribute('role')).toBe('listbox');
    expect(cards().map((c) => [c.getAttribute('role'), c.tabIndex, c.getAttribute('aria-selected')])).toEqual([
      ['option', 0, 'true'],
      ['option', 0, 'false'],
      ['option', 0, 'false'],
      ['option', 0, 'false'],
    ]);
  });

  it.each(['Enter', ' '])('%j chooses the focused card, and the focus stays on it through the rebuild', async (key) => {
    installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    keyOn(cards()[2], key);
    expect(state.selectedGame?.id).toBe(9);
    expect(text('inspector-title')).toBe('PUBG: Battlegrounds');
    expect(cards()[2].getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(cards()[2]);
  });

  it('other keys do nothing', async () => {
    installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    keyOn(cards()[1], 'a');
    expect(state.selectedGame?.id).toBe(7);
  });
});

describe('category pills', () => {
  it('are buttons that say which is pressed; choosing one keeps the focus on it', async () => {
    installBridge({ Bootstrap: async () => signedIn() });
    const { state } = await startPage();
    expect(pills().map((p) => [p.tagName, p.getAttribute('aria-pressed')])[0]).toEqual(['BUTTON', 'true']);
    const moba = pills().find((p) => p.dataset.category === 'MOBA')!;
    moba.focus();
    moba.click(); // Enter and Space on a button click it
    expect(state.activeCategory).toBe('MOBA');
    const again = pills().find((p) => p.dataset.category === 'MOBA')!;
    expect([again.getAttribute('aria-pressed'), document.activeElement]).toEqual(['true', again]);
    expect(cards().map((c) => c.dataset.gameId)).toEqual(['8']);
  });
});

describe('sign-in by keyboard', () => {
  it('Enter in the phone field asks for the code, Enter in the code field confirms it', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn({ success: false, user: { is_authenticated: false } }) });
    await startPage();
    expect(activeView()).toBe('view-auth');
    const phone = $('input-phone') as HTMLInputElement;
    expect(document.activeElement).toBe(phone); // the sign-in view opens with the focus in its first field
    phone.value = '09121234567';
    press('Enter');
    await flush();
    expect(App.SendOTP).toHaveBeenCalledWith('09121234567');
    expect(document.activeElement).toBe($('input-otp-code'));
    App.Bootstrap.mockResolvedValue(signedIn());
    ($('input-otp-code') as HTMLInputElement).value = '12345';
    keyOn($('input-otp-code'), 'Enter');
    await flush();
    expect(App.VerifyOTP).toHaveBeenCalledWith('09121234567', '12345');
    expect(activeView()).toBe('view-dashboard');
    // The dashboard opens with the focus on the chosen game.
    expect(document.activeElement).toBe(cards()[0]);
    expect(cards()[0].getAttribute('aria-selected')).toBe('true');
  });

  it('Enter while the request is pending sends nothing more', async () => {
    let answer!: (v: unknown) => void;
    const { App } = installBridge({ SendOTP: () => new Promise((res) => (answer = res)) });
    await startPage();
    ($('input-phone') as HTMLInputElement).value = '09121234567';
    keyOn($('input-phone'), 'Enter');
    keyOn($('input-phone'), 'Enter');
    expect(App.SendOTP).toHaveBeenCalledTimes(1);
    answer({ success: true });
    await flush();
  });
});

describe('the subscription dialog', () => {
  it('takes the focus, keeps the page behind out of reach, and Escape closes it and gives the focus back', async () => {
    installBridge({ Bootstrap: async () => signedIn({ subscription: { status: 'expired' } }) });
    await startPage();
    const renew = $('btn-renew-sub');
    renew.focus();
    $('btn-apply-routes').click(); // no active subscription: the dialog instead of a connect
    expect($('modal-sub-action').style.display).toBe('flex');
    expect(text('modal-sub-title')).toBe(T.modalExpiredTitle);
    expect(document.activeElement).toBe($('btn-buy-plans-online'));
    expect($('view-dashboard').hasAttribute('inert')).toBe(true);
    press('Escape');
    expect($('modal-sub-action').style.display).toBe('none');
    expect($('view-dashboard').hasAttribute('inert')).toBe(false);
    expect(document.activeElement?.id).toBe(renew.id);
  });
});

describe('reaching connect', () => {
  const connect = () => $('btn-apply-routes');

  it('the skip link comes first in the dashboard and takes the focus to connect, from any tab', async () => {
    installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    const first = $('view-dashboard').querySelector('a[href], button, input, select, [tabindex="0"]');
    expect(first?.id).toBe('skip-to-connect');
    expect(connect().getAttribute('aria-keyshortcuts')).toBe('Alt+C');
    expect($('skip-to-connect').textContent).toContain('Alt+C');
    (document.querySelector('.nav-item[data-tab="tab-settings"]') as HTMLElement).click();
    $('skip-to-connect').click();
    expect($('tab-games').classList.contains('active')).toBe(true);
    expect(document.activeElement).toBe(connect());
  });

  it.each([
    { name: 'Alt+C', init: { altKey: true, code: 'KeyC', key: 'c' }, moves: true },
    { name: 'Alt+C on a Persian layout', init: { altKey: true, code: 'KeyC', key: 'ز' }, moves: true },
    { name: 'C alone', init: { code: 'KeyC', key: 'c' }, moves: false },
    { name: 'Ctrl+Alt+C', init: { altKey: true, ctrlKey: true, code: 'KeyC', key: 'c' }, moves: false },
  ])('$name from the search field', async ({ init, moves }) => {
    installBridge({ Bootstrap: async () => signedIn() });
    await startPage();
    $('game-search').focus();
    $('game-search').dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true }));
    expect(document.activeElement).toBe(moves ? connect() : $('game-search'));
  });

  it('the shortcut does nothing while a dialog is open or the sign-in view is shown', async () => {
    const { App } = installBridge({ Bootstrap: async () => signedIn({ subscription: { status: 'expired' } }) });
    const { auth } = await startPage();
    connect().click(); // no subscription: the subscription dialog
    const alt = () =>
      document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { altKey: true, code: 'KeyC', key: 'c', bubbles: true, cancelable: true }));
    alt();
    expect(document.activeElement?.id).toBe('btn-buy-plans-online');
    press('Escape');
    auth.signOut();
    expect(document.activeElement?.id).toBe('input-phone');
    alt();
    expect(document.activeElement?.id).toBe('input-phone');
    expect(App.ConnectGame).not.toHaveBeenCalled();
  });
});
