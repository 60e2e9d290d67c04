import { T, type TextKey } from './texts';

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

/** Replaces {{key}} in the document with the escaped text of that key, and {{version}} with the page's version. */
export function fillMarkup(html: string, version: string): string {
  return html.replace(/\{\{([A-Za-z0-9]+)\}\}/g, (_match, key: string) => {
    if (key === 'version') return escapeHtml(version);
    if (!(key in T)) throw new Error(`index.html names an unknown text key: ${key}`);
    return escapeHtml(T[key as TextKey]);
  });
}
