// Small DOM helpers. Text from the service or the native side only ever goes through textContent,
// attributes or style values.

export function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

/** Sets an element's text; an unchanged text is left alone, so nothing is laid out or painted again. */
export function setText(id: string, text: string): void {
  const el = byId(id);
  if (el && el.textContent !== text) el.textContent = text;
}

export function setDisplay(target: string | HTMLElement | null, display: string): void {
  const el = typeof target === 'string' ? byId(target) : target;
  if (el && el.style.display !== display) el.style.display = display;
}

/** Sets an element's class list as a whole, leaving it alone when unchanged. */
export function setClass(el: Element | null, className: string): void {
  if (el && el.className !== className) el.className = className;
}

interface ElementOptions {
  className?: string;
  text?: string;
  attrs?: Record<string, string>;
  style?: Partial<Record<string, string>>;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  options: ElementOptions = {},
  children: Node[] = [],
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (options.className) el.className = options.className;
  if (options.text !== undefined) el.textContent = options.text;
  for (const [name, value] of Object.entries(options.attrs ?? {})) el.setAttribute(name, value);
  for (const [name, value] of Object.entries(options.style ?? {})) {
    if (value !== undefined) el.style.setProperty(name, value);
  }
  for (const child of children) el.appendChild(child);
  return el;
}

/** A CSS url() value for an address, quoted so that no character of it can end the value early. */
export function cssUrl(address: string): string {
  const quoted = address.replace(/[\\"]/g, '\\$&').replace(/[\n\r\f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `);
  return `url("${quoted}")`;
}

/** Runs fn after the browser has had a chance to paint (an alert blocks painting while it is open). */
export function afterPaint(fn: () => void): void {
  if (typeof window.requestAnimationFrame === 'function') {
    window.requestAnimationFrame(() => window.setTimeout(fn, 0));
  } else {
    window.setTimeout(fn, 0);
  }
}

/** The text of an element as rendered, falling back to its text content where rendering is unknown. */
export function renderedText(el: HTMLElement): string {
  const inner = (el as { innerText?: unknown }).innerText;
  return typeof inner === 'string' ? inner : (el.textContent ?? '');
}

/**
 * Wraps each Latin run of a Persian text in directional isolates, for places that cannot hold markup (an
 * input's placeholder): "(Counter-Strike 2, Valorant...)" then keeps its dots and brackets where they belong.
 */
export function isolateLatin(text: string): string {
  return text.replace(/[A-Za-z][^()\u0600-\u06FF\u2066\u2069]*/g, (run) => `\u2066${run}\u2069`);
}
