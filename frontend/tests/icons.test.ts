import { describe, expect, it } from 'vitest';
import { countryCode, flagElement, flagUrl } from '../src/icons';

describe('service flags', () => {
  it.each([
    { flag: '🇩🇪', code: 'de', packaged: true },
    { flag: 'DE', code: 'de', packaged: true },
    { flag: ' nl ', code: 'nl', packaged: true },
    { flag: '🇹🇷', code: 'tr', packaged: true },
    { flag: 'UK', code: 'uk', packaged: true },
    { flag: '🇦🇶', code: 'aq', packaged: false }, // a real flag we do not ship
    { flag: 'ZZ', code: 'zz', packaged: false },
    { flag: '', code: '', packaged: false },
    { flag: '🌐', code: '', packaged: false },
    { flag: '<img src=x>', code: '', packaged: false },
    { flag: 'DEU', code: '', packaged: false },
    { flag: '🇩', code: '', packaged: false },
  ])('$flag', ({ flag, code, packaged }) => {
    expect(countryCode(flag)).toBe(code);
    expect(flagUrl(flag) !== '').toBe(packaged);
    const el = flagElement(flag);
    // A packaged picture, or the neutral marker; never the text itself.
    expect(el.tagName).toBe(packaged ? 'IMG' : 'SPAN');
    expect(el.classList.contains('flag-unknown')).toBe(!packaged);
    expect(el.textContent?.trim()).toBe('');
  });
});
