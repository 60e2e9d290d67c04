import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { $, flush, loadMarkup, openDialog, press } from './support';

// The page's own dialogs, on the real markup.
async function dialogs() {
  return import('../src/dialog');
}

beforeEach(() => {
  vi.resetModules(); // a fresh queue per test
  loadMarkup();
});

afterEach(() => {
  document.querySelectorAll('.dialog-overlay').forEach((el) => el.remove());
});

describe('in-page dialogs', () => {
  it('are announced as modal dialogs, named and described by their own texts', async () => {
    const { showDialog } = await dialogs();
    void showDialog({ title: 'عنوان', message: 'متن پیام', detail: 'core: exit 1', tone: 'error' });
    await flush();
    const d = openDialog()!;
    expect(d).toMatchObject({ role: 'alertdialog', modal: 'true', title: 'عنوان', message: 'متن پیام', detail: 'core: exit 1' });
    expect(d.panel.getAttribute('dir')).toBe('rtl');
    // The detail comes from outside: text in an isolating element, never markup.
    expect(d.panel.querySelector('.dialog-detail bdi')?.textContent).toBe('core: exit 1');
  });

  it.each([
    { name: 'Enter on the main button', keys: ['Enter'], answer: true },
    { name: 'Escape', keys: ['Escape'], answer: false },
    { name: 'Tab to cancel, then Enter', keys: ['Tab', 'Enter'], answer: false },
    { name: 'Tab twice wraps to the main button', keys: ['Tab', 'Tab', 'Enter'], answer: true },
    { name: 'Shift+Tab wraps backwards to cancel', keys: ['Shift+Tab', 'Enter'], answer: false },
  ])('a question answers by keyboard: $name', async ({ keys, answer }) => {
    const { confirmDialog } = await dialogs();
    $('btn-logout').focus();
    const result = confirmDialog({ title: 't', message: 'm', confirmText: 'بله' });
    await flush();
    const panel = openDialog()!.panel;
    expect(document.activeElement?.textContent).toBe('بله');
    for (const key of keys) {
      press(key.replace('Shift+', ''), key.startsWith('Shift+'));
      if (key !== 'Enter' && key !== 'Escape') expect(panel.contains(document.activeElement)).toBe(true);
    }
    expect(await result).toBe(answer);
    expect(openDialog()).toBeNull();
    // The focus goes back where it was.
    expect(document.activeElement?.id).toBe('btn-logout');
  });

  it('shows one at a time, in order, and keeps the page behind out of reach while open', async () => {
    const { alertDialog, dialogOpen } = await dialogs();
    const first = alertDialog('اول', 'a');
    const second = alertDialog('دوم', 'b');
    await flush();
    expect(openDialog()?.title).toBe('اول');
    expect($('view-dashboard').closest('[inert]')).not.toBeNull();
    press('Enter');
    await first;
    await flush();
    expect(openDialog()?.title).toBe('دوم');
    openDialog()!.panel.querySelector('button')!.click();
    await second;
    expect(openDialog()).toBeNull();
    expect(dialogOpen()).toBe(false);
    expect(document.querySelectorAll('[inert]').length).toBe(0);
  });
});
