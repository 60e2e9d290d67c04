import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { T } from '../src/texts';

// Without a unicode-range each subset file claims every character, and the engine draws Persian from the
// Latin file (or a system font): "لطفاً" then comes out raised and without its tanwin.
const css = readFileSync(resolve(__dirname, '../src/fonts.css'), 'utf8');
const faces = Array.from(css.matchAll(/@font-face\s*\{([^}]*)\}/g), (m) => ({
  family: /font-family:\s*'([^']+)'/.exec(m[1])?.[1],
  weight: Number(/font-weight:\s*(\d+)/.exec(m[1])?.[1]),
  ranges: (/unicode-range:\s*([^;]+);/.exec(m[1])?.[1] ?? '').split(',').filter(Boolean).map((r) => {
    const [lo, hi] = r.trim().replace(/^U\+/i, '').split('-').map((x) => parseInt(x, 16));
    return [lo, hi ?? lo] as const;
  }),
}));

describe('packaged font faces', () => {
  it('each face names the characters it holds', () => {
    expect(faces.length).toBeGreaterThan(0);
    for (const f of faces) expect(f.ranges.length, `${f.family} ${f.weight}`).toBeGreaterThan(0);
  });

  it.each([400, 700, 800, 900])('Vazirmatn %i covers every character of the page texts', (weight) => {
    const own = faces.filter((f) => f.family === 'Vazirmatn' && f.weight === weight);
    const covered = (cp: number) => own.some((f) => f.ranges.some(([lo, hi]) => cp >= lo && cp <= hi));
    const missing = new Set<string>();
    for (const text of [...Object.values(T), 'لطفاً', '\u2066\u2069']) {
      for (const ch of text) if (!covered(ch.codePointAt(0)!)) missing.add(`U+${ch.codePointAt(0)!.toString(16)} ${ch}`);
    }
    expect([...missing]).toEqual([]);
  });
});
