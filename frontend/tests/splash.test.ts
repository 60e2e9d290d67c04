import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, flush } from './support';

const root = document.documentElement;

beforeEach(() => {
  vi.useFakeTimers();
  root.className = 'fonts-loading';
});

afterEach(() => {
  vi.useRealTimers();
  delete (document as { fonts?: unknown }).fonts;
  root.className = '';
});

/** Loads the module first: only the reveal itself runs under the test's clocks. */
async function revealer() {
  vi.resetModules();
  return (await import('../src/splash')).revealSplashWhenFontReady;
}

describe('first paint', () => {
  it('the document starts with the page\'s background and the splash held back for its font', () => {
    const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
    const tag = /<html[^>]*>/.exec(html)![0];
    expect(tag).toContain('class="fonts-loading"');
    expect(tag).toContain('style="background:#020617"');
    const css = readFileSync(resolve(__dirname, '../src/styles.css'), 'utf8');
    expect(css).toContain('html.fonts-loading #view-splash > * { visibility: hidden; }');
  });

  it('shows the splash once the splash\'s faces have loaded, not before', async () => {
    const loaded = deferred<unknown>();
    const load = vi.fn((_font: string, _text?: string) => loaded.promise);
    Object.defineProperty(document, 'fonts', { configurable: true, value: { load } });
    const done = (await revealer())();
    await flush();
    expect(root.classList.contains('fonts-loading')).toBe(true);
    expect(load.mock.calls.map((c) => c[0])).toEqual(['900 18px Vazirmatn', '400 12px Vazirmatn']);
    loaded.resolve([]);
    await done;
    expect(root.classList.contains('fonts-loading')).toBe(false);
  });

  it.each([
    ['a font that never arrives', () => new Promise(() => undefined), 1500],
    ['a font that fails to load', () => Promise.reject(new Error('bad font')), 0],
  ])('%s does not keep the splash empty', async (_name, load, after) => {
    Object.defineProperty(document, 'fonts', { configurable: true, value: { load } });
    const done = (await revealer())();
    await vi.advanceTimersByTimeAsync(after);
    await done;
    expect(root.classList.contains('fonts-loading')).toBe(false);
  });

  it('an engine without a font loading interface shows the splash at once', async () => {
    await (await revealer())();
    expect(root.classList.contains('fonts-loading')).toBe(false);
  });
});
