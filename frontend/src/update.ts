// Installing a newer version from the page (Windows): the native side downloads, checks and starts the installer;
// this shows its progress with a cancel button, and how it ended.

import { cancelUpdate, onNativeEvent, startUpdate } from './bridge';
import { alertDialog, holdFocus } from './dialog';
import { h } from './dom';
import { icon } from './icons';
import { errorMessage, num, str } from './records';
import { T } from './texts';

interface Shown {
  bar: HTMLProgressElement;
  figure: HTMLElement;
  release: () => void;
}

let shown: Shown | null = null;
let wired = false;

function megabytes(bytes: number): string {
  return (bytes / 1048576).toFixed(1);
}

function close(): void {
  shown?.release();
  shown = null;
}

function showProgress(): void {
  close();
  const bar = h('progress', { className: 'update-bar', attrs: { max: '100', 'aria-label': T.updateDownloading } });
  const figure = h('p', { className: 'update-figure', attrs: { dir: 'ltr', 'aria-live': 'polite' } });
  const cancel = h('button', {
    className: 'dialog-btn dialog-cancel',
    text: T.updateCancel,
    attrs: { type: 'button', id: 'btn-cancel-update' },
  });
  const panel = h(
    'div',
    {
      className: 'dialog-panel dialog-info update-panel',
      attrs: { role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'update-title', dir: 'rtl', tabindex: '-1' },
    },
    [
      h('div', { className: 'dialog-icon dialog-icon-info' }, [icon('info', 26)]),
      h('h2', { className: 'dialog-title', text: T.updateDownloading, attrs: { id: 'update-title' } }),
      h('div', { className: 'dialog-body' }, [bar, figure]),
      h('div', { className: 'dialog-actions' }, [cancel]),
    ],
  );
  const overlay = h('div', { className: 'dialog-overlay', attrs: { id: 'update-dialog' } }, [panel]);
  // The dialog stays until the native side says how the update ended; cancelling asks for that end.
  const onCancel = () => {
    cancel.disabled = true;
    cancelUpdate();
  };
  const release = holdFocus(overlay, panel, (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      onCancel();
    }
  });
  cancel.addEventListener('click', onCancel);
  cancel.focus();
  shown = { bar, figure, release };
}

/** Listens for the native side's update events; once. */
export function wireUpdateEvents(): void {
  if (wired) return;
  wired = true;
  onNativeEvent('update-progress', (received, total) => {
    if (!shown) return;
    const got = num(received);
    const all = num(total);
    if (all > 0) {
      shown.bar.value = Math.min(100, Math.floor((got * 100) / all));
      shown.figure.textContent = `${megabytes(got)} / ${megabytes(all)} MB`;
    } else {
      shown.bar.removeAttribute('value');  // the size is not known: an indeterminate bar
      shown.figure.textContent = `${megabytes(got)} MB`;
    }
  });
  onNativeEvent('update-failed', (message, details, cancelled) => {
    close();
    if (cancelled === true) return;
    void alertDialog(T.updateFailedTitle, str(message), 'error', str(details) || undefined);
  });
  onNativeEvent('update-installing', () => {
    close();
    void alertDialog(T.updateTitle, T.updateInstalling, 'success');
  });
}

/** Starts the update; the progress dialog is up before the native side can report anything. */
export async function installUpdate(): Promise<void> {
  wireUpdateEvents();
  showProgress();
  try {
    await startUpdate();
  } catch (err) {
    close();
    await alertDialog(T.updateFailedTitle, errorMessage(err), 'error');
  }
}
