// The page's own message and question dialogs, in place of the web view's alert and confirm: right to left,
// Persian buttons, the same look in every engine. One is shown at a time; later ones wait their turn.

import { h } from './dom';
import { icon, type IconName } from './icons';
import { T } from './texts';

export type DialogTone = 'info' | 'success' | 'warning' | 'error';

export interface DialogOptions {
  title: string;
  message: string;
  /** Text from outside (an error message, a version): shown isolated in its own direction. */
  detail?: string;
  /** Technical text (the core's last lines): folded away behind a disclosure, left to right and isolated. */
  details?: string;
  tone?: DialogTone;
  confirmText?: string;
  /** A cancel button makes the dialog a question; without it the dialog only informs. */
  cancelText?: string;
}

const TONE_ICONS: Record<DialogTone, IconName> = {
  info: 'info',
  success: 'circleCheck',
  warning: 'shieldAlert',
  error: 'circleAlert',
};

const FOCUSABLE = 'button:not([disabled]), summary, [href], input:not([disabled]), select, textarea, [tabindex]:not([tabindex="-1"])';

let queue: Promise<unknown> = Promise.resolve();
let serial = 0;
let openCount = 0;

/** True while one of these dialogs is on screen. */
export function dialogOpen(): boolean {
  return openCount > 0;
}

interface Held {
  panel: HTMLElement;
  onKey: (ev: KeyboardEvent) => void;
}

/** The dialogs on screen that hold the focus, the topmost last. */
const held: Held[] = [];

function onHeldKey(ev: KeyboardEvent): void {
  const top = held[held.length - 1];
  if (!top) return;
  if (ev.key === 'Tab') {
    ev.preventDefault();
    ev.stopPropagation();
    const items = Array.from(top.panel.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (items.length === 0) {
      top.panel.focus();
      return;
    }
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 || at < 0 ? 0 : at + 1;
    items[next].focus();
    return;
  }
  top.onKey(ev);
  // Whatever the dialog leaves alone, Enter never acts on the page behind it.
  if (ev.key === 'Enter' && !(ev.target instanceof Node && top.panel.contains(ev.target))) {
    ev.preventDefault();
    ev.stopPropagation();
  }
}

/**
 * Puts a dialog's overlay on screen and keeps the keyboard in it until the returned function is called: the page
 * (and any dialog under it) leaves the Tab order and the accessibility tree, Tab and Shift+Tab go round the
 * dialog's controls, and its `onKey` sees every other key first. The release gives the focus back.
 */
export function holdFocus(overlay: HTMLElement, panel: HTMLElement, onKey: (ev: KeyboardEvent) => void): () => void {
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const behind = Array.from(document.body.children).filter(
    (el): el is HTMLElement => el instanceof HTMLElement && !el.hasAttribute('inert'),
  );
  for (const el of behind) el.setAttribute('inert', '');
  const entry: Held = { panel, onKey };
  held.push(entry);
  if (held.length === 1) document.addEventListener('keydown', onHeldKey, true);
  document.body.appendChild(overlay);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    held.splice(held.indexOf(entry), 1);
    if (held.length === 0) document.removeEventListener('keydown', onHeldKey, true);
    overlay.remove();
    for (const el of behind) el.removeAttribute('inert');
    if (before && before.isConnected) before.focus();
  };
}

/** Shows a dialog after any already shown or waiting; resolves true when confirmed, false otherwise. */
export function showDialog(options: DialogOptions): Promise<boolean> {
  const shown = queue.then(() => present(options));
  queue = shown.catch(() => undefined);
  return shown;
}

export function alertDialog(title: string, message: string, tone: DialogTone = 'info', detail?: string): Promise<void> {
  return showDialog({ title, message, tone, detail }).then(() => undefined);
}

export function confirmDialog(options: Omit<DialogOptions, 'cancelText'> & { cancelText?: string }): Promise<boolean> {
  return showDialog({ cancelText: T.dialogCancel, ...options });
}

function present(options: DialogOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const id = `app-dialog-${++serial}`;
    const tone = options.tone ?? 'info';
    const question = options.cancelText !== undefined;
    const confirm = h('button', {
      className: `dialog-btn dialog-confirm dialog-confirm-${tone}`,
      text: options.confirmText ?? T.dialogOk,
      attrs: { type: 'button' },
    });
    const cancel = question
      ? h('button', { className: 'dialog-btn dialog-cancel', text: options.cancelText!, attrs: { type: 'button' } })
      : null;
    const body: Node[] = [h('p', { className: 'dialog-message', text: options.message, attrs: { id: `${id}-desc` } })];
    if (options.detail) {
      // bdi keeps a Latin error text in its own order and punctuation inside the Persian dialog.
      body.push(h('p', { className: 'dialog-detail' }, [h('bdi', { text: options.detail })]));
    }
    if (options.details) {
      body.push(
        h('details', { className: 'dialog-details' }, [
          h('summary', { text: T.detailsLabel }),
          h('pre', { className: 'dialog-details-text', text: options.details, attrs: { dir: 'ltr' } }),
        ]),
      );
    }
    const iconBox = h('div', { className: `dialog-icon dialog-icon-${tone}` }, [icon(TONE_ICONS[tone], 26)]);
    const panel = h(
      'div',
      {
        className: `dialog-panel dialog-${tone}`,
        attrs: {
          role: question || tone === 'error' || tone === 'warning' ? 'alertdialog' : 'dialog',
          'aria-modal': 'true',
          'aria-labelledby': `${id}-title`,
          'aria-describedby': `${id}-desc`,
          dir: 'rtl',
          tabindex: '-1',
        },
      },
      [
        iconBox,
        h('h2', { className: 'dialog-title', text: options.title, attrs: { id: `${id}-title` } }),
        h('div', { className: 'dialog-body' }, body),
        h('div', { className: 'dialog-actions' }, cancel ? [confirm, cancel] : [confirm]),
      ],
    );
    const overlay = h('div', { className: 'dialog-overlay', attrs: { id } }, [panel]);

    let done = false;
    const finish = (answer: boolean) => {
      if (done) return;
      done = true;
      release();
      openCount -= 1;
      resolve(answer);
    };

    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        finish(false);
      } else if (ev.key === 'Enter') {
        // Enter on the disclosure opens or closes it.
        if (document.activeElement instanceof HTMLElement && document.activeElement.tagName === 'SUMMARY') return;
        ev.preventDefault();
        ev.stopPropagation();
        // Enter takes the focused button, and the main answer from anywhere else in the dialog.
        finish(document.activeElement === cancel ? false : true);
      }
    };

    openCount += 1;
    const release = holdFocus(overlay, panel, onKey);
    confirm.addEventListener('click', () => finish(true));
    cancel?.addEventListener('click', () => finish(false));
    confirm.focus();
  });
}
