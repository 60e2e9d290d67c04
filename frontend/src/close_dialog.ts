// Closing the window while a game is connected: the native side asks ("close-requested") and the page answers
// with CloseDecision — keep the tunnel running in the tray, or disconnect and quit — once, or for good when
// the user asks it to remember. The remembered choice is a setting the settings tab changes back.

import { onNativeEvent } from './bridge';
import { holdFocus } from './dialog';
import { byId, h } from './dom';

export type CloseChoice = 'ask' | 'tray' | 'quit';

export const CLOSE_CHOICE_KEY = 'zelnor_close_choice';

export const CLOSE_TEXTS = {
  title: 'بازی هنوز متصل است',
  message: 'با بستن پنجره، اتصال بازی می‌تواند در سینی سیستم ادامه پیدا کند یا قطع شود.',
  keep: 'ادامه اتصال در سینی سیستم',
  quit: 'قطع اتصال و خروج',
  cancel: 'انصراف',
  remember: 'انتخاب من را به خاطر بسپار',
  settingTitle: 'بستن پنجره در حال اتصال',
  settingDesc: 'وقتی بازی متصل است و پنجره بسته می‌شود',
  settingAsk: 'هر بار بپرس',
  settingTray: 'ادامه در سینی سیستم',
  settingQuit: 'قطع اتصال و خروج',
} as const;

export function closeChoice(): CloseChoice {
  try {
    const v = window.localStorage.getItem(CLOSE_CHOICE_KEY);
    return v === 'tray' || v === 'quit' ? v : 'ask';
  } catch {
    return 'ask';
  }
}

export function setCloseChoice(choice: CloseChoice): void {
  try {
    if (choice === 'ask') window.localStorage.removeItem(CLOSE_CHOICE_KEY);
    else window.localStorage.setItem(CLOSE_CHOICE_KEY, choice);
  } catch (err) {
    console.error(err);
  }
}

function decide(choice: 'tray' | 'quit' | 'stay'): void {
  if (choice === 'stay') return;
  const fn = window.zelnor?.App?.CloseDecision;
  if (typeof fn !== 'function') return;
  Promise.resolve(fn(choice)).catch((err) => console.error(err));
}

let asking = false;

/** Asks with the page's own dialog; resolves with the answer and whether to remember it. */
export function askCloseChoice(): Promise<{ choice: 'tray' | 'quit' | 'stay'; remember: boolean }> {
  return new Promise((resolve) => {
    const remember = h('input', { attrs: { type: 'checkbox', id: 'close-remember' } });
    const keep = h('button', { className: 'dialog-btn dialog-confirm', text: CLOSE_TEXTS.keep, attrs: { type: 'button', id: 'close-keep' } });
    const quit = h('button', { className: 'dialog-btn dialog-confirm dialog-confirm-error', text: CLOSE_TEXTS.quit, attrs: { type: 'button', id: 'close-quit' } });
    const cancel = h('button', { className: 'dialog-btn dialog-cancel', text: CLOSE_TEXTS.cancel, attrs: { type: 'button', id: 'close-cancel' } });
    const panel = h(
      'div',
      {
        className: 'dialog-panel dialog-warning',
        attrs: { role: 'alertdialog', 'aria-modal': 'true', 'aria-labelledby': 'close-title', 'aria-describedby': 'close-desc', dir: 'rtl', tabindex: '-1' },
      },
      [
        h('h2', { className: 'dialog-title', text: CLOSE_TEXTS.title, attrs: { id: 'close-title' } }),
        h('div', { className: 'dialog-body' }, [
          h('p', { className: 'dialog-message', text: CLOSE_TEXTS.message, attrs: { id: 'close-desc' } }),
          h('label', { className: 'dialog-message', attrs: { for: 'close-remember' } }, [remember, document.createTextNode(' ' + CLOSE_TEXTS.remember)]),
        ]),
        h('div', { className: 'dialog-actions' }, [keep, quit, cancel]),
      ],
    );
    const overlay = h('div', { className: 'dialog-overlay', attrs: { id: 'close-dialog' } }, [panel]);
    let release = () => {};
    const finish = (choice: 'tray' | 'quit' | 'stay') => {
      release();
      resolve({ choice, remember: choice !== 'stay' && remember.checked });
    };
    const onKey = (ev: KeyboardEvent) => {
      // Enter acts on the focused button only: on the check box or the panel it chooses nothing.
      const onButton = ev.key === 'Enter' && document.activeElement instanceof HTMLButtonElement && panel.contains(document.activeElement);
      if (ev.key !== 'Escape' && (ev.key !== 'Enter' || onButton)) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (ev.key === 'Escape') finish('stay');
    };
    keep.addEventListener('click', () => finish('tray'));
    quit.addEventListener('click', () => finish('quit'));
    cancel.addEventListener('click', () => finish('stay'));
    release = holdFocus(overlay, panel, onKey);
    keep.focus();
  });
}

async function onCloseRequested(): Promise<void> {
  const remembered = closeChoice();
  if (remembered !== 'ask') {
    decide(remembered);
    return;
  }
  if (asking) return; // the close button pressed again while the question is on screen
  asking = true;
  try {
    const { choice, remember } = await askCloseChoice();
    if (remember && choice !== 'stay') setCloseChoice(choice);
    decide(choice);
  } finally {
    asking = false;
  }
}

/** The settings row that changes the remembered choice back, placed after the launch-at-sign-in row. */
function addSettingRow(): void {
  const after = byId('autostart-switch')?.closest('.settings-row');
  if (!after || byId('close-choice-select')) return;
  const select = h('select', { attrs: { id: 'close-choice-select', dir: 'rtl' } }, [
    h('option', { text: CLOSE_TEXTS.settingAsk, attrs: { value: 'ask' } }),
    h('option', { text: CLOSE_TEXTS.settingTray, attrs: { value: 'tray' } }),
    h('option', { text: CLOSE_TEXTS.settingQuit, attrs: { value: 'quit' } }),
  ]);
  select.value = closeChoice();
  select.addEventListener('focus', () => {
    select.value = closeChoice();
  });
  select.addEventListener('change', () => setCloseChoice(select.value as CloseChoice));
  const row = h('div', { className: 'settings-row' }, [
    h('div', {}, [
      h('div', { className: 'settings-title', text: CLOSE_TEXTS.settingTitle }),
      h('div', { className: 'settings-desc', text: CLOSE_TEXTS.settingDesc }),
    ]),
    select,
  ]);
  after.after(row);
}

export function wireCloseToTray(): void {
  addSettingRow();
  onNativeEvent('close-requested', () => void onCloseRequested());
}
