// Build-time filling of index.html (used by the Vite build and the tests, never shipped).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { T, type TextKey } from './texts';

const require = createRequire(import.meta.url);

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

/** A packaged line icon as inline markup: drawn in the text colour, hidden from screen readers. */
export function iconMarkup(name: string, size: number): string {
  if (!/^[a-z0-9-]+$/.test(name)) throw new Error(`bad icon name: ${name}`);
  const svg = readFileSync(require.resolve(`lucide-static/icons/${name}.svg`), 'utf8')
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/\s+/g, ' ')
    .replace(/> </g, '><')
    .trim();
  return svg
    .replace(/ class="[^"]*"/, ` class="icon icon-${name}" aria-hidden="true" focusable="false"`)
    .replace(/ width="24"/, ` width="${size}"`)
    .replace(/ height="24"/, ` height="${size}"`);
}

/**
 * Replaces {{key}} in the document with the escaped text of that key, {{version}} with the page's version and
 * {{icon:name:size}} with a packaged icon.
 */
export function fillMarkup(html: string, version: string): string {
  return html.replace(/\{\{([A-Za-z0-9]+)(?::([a-z0-9-]+):(\d+))?\}\}/g, (_match, key: string, icon?: string, size?: string) => {
    if (key === 'icon' && icon && size) return iconMarkup(icon, Number(size));
    if (key === 'version') return escapeHtml(version);
    if (!(key in T)) throw new Error(`index.html names an unknown text key: ${key}`);
    return escapeHtml(T[key as TextKey]);
  });
}
