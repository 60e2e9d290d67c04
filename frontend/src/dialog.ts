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

    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Everything behind the dialog leaves the tab order and the accessibility tree while it is open.
    const behind = Array.from(document.body.children).filter(
      (el): el is HTMLElement => el instanceof HTMLElement && !el.hasAttribute('inert'),
    );
    for (const el of behind) el.setAttribute('inert', '');
    openCount += 1;

    const finish = (answer: boolean) => {
      document.removeEventListener('keydown', onKey, true);
      overlay.remove();
      for (const el of behind) el.removeAttribute('inert');
      openCount -= 1;
      if (before && before.isConnected) before.focus();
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
      } else if (ev.key === 'Tab') {
        const items = Array.from(panel.querySelectorAll<HTMLElement>(FOCUSABLE));
        if (items.length === 0) return;
        const at = items.indexOf(document.activeElement as HTMLElement);
        const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 || at < 0 ? 0 : at + 1;
        ev.preventDefault();
        items[next].focus();
      }
    };

    confirm.addEventListener('click', () => finish(true));
    cancel?.addEventListener('click', () => finish(false));
    document.addEventListener('keydown', onKey, true);
    document.body.appendChild(overlay);
    confirm.focus();
  });
}
