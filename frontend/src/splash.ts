// The splash's content waits for its font: drawn first in a fallback font, its Persian line would jump and
// change shape a moment later. The view's own background shows from the first paint.

import { T } from './texts';

export const FONT_PENDING_CLASS = 'fonts-loading';
/** A font that never arrives must not keep the splash empty. */
export const FONT_WAIT_LIMIT_MS = 1500;

export function revealSplashWhenFontReady(): Promise<void> {
  const root = document.documentElement;
  const reveal = () => root.classList.remove(FONT_PENDING_CLASS);
  const fonts = (document as { fonts?: FontFaceSet }).fonts;
  if (!root.classList.contains(FONT_PENDING_CLASS) || !fonts || typeof fonts.load !== 'function') {
    reveal();
    return Promise.resolve();
  }
  const ready = Promise.all([fonts.load('900 18px Vazirmatn', 'Zelnor ZN'), fonts.load('400 12px Vazirmatn', T.splashText)]);
  const limit = new Promise((res) => window.setTimeout(res, FONT_WAIT_LIMIT_MS));
  return Promise.race([ready, limit]).then(reveal, reveal);
}
