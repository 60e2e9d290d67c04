// Checks run inside the page (as WebDriver script bodies), shared by the real-window suite and the
// Chromium run of the preview: the same page must pass them in both engines.

// Every element of a group visible, inside the window, its text inside its own box, and no
// two elements of a group on top of each other.
export const LAYOUT_PROBLEMS = `
  const groups = arguments[0];
  const problems = [];
  const vw = innerWidth, vh = innerHeight;
  const name = (el) => el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + [...el.classList].join('.');
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const textBox = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    if (rects.length === 0) return null;
    return {
      left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)),
      top: Math.min(...rects.map((r) => r.top)), bottom: Math.max(...rects.map((r) => r.bottom)),
    };
  };
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 &&
    Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
  for (const group of groups) {
    const els = group.flatMap((sel) => [...document.querySelectorAll(sel)]).filter(shown);
    if (els.length === 0) problems.push('nothing shown for ' + group.join(' '));
    for (const el of els) {
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) {
        problems.push(name(el) + ' reaches outside the window: ' + JSON.stringify([r.left, r.top, r.right, r.bottom].map(Math.round)));
      }
      // Text may lie beyond a box that scrolls it; elsewhere it must stay inside.
      const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowX + getComputedStyle(e).overflowY) || getComputedStyle(e).textOverflow === 'ellipsis';
      const t = scrolls(el) || [...el.querySelectorAll('*')].some(scrolls) ? null : textBox(el);
      if (t && (t.left < r.left - 1 || t.right > r.right + 1 || t.top < r.top - 1 || t.bottom > r.bottom + 1)) {
        problems.push(name(el) + ' has text outside its box');
      }
    }
    for (let i = 0; i < els.length; i++) {
      for (let j = i + 1; j < els.length; j++) {
        if (els[i].contains(els[j]) || els[j].contains(els[i])) continue;
        if (overlap(els[i].getBoundingClientRect(), els[j].getBoundingClientRect())) {
          problems.push(name(els[i]) + ' overlaps ' + name(els[j]));
        }
      }
    }
  }
  return problems;`;


// Every glyph drawn from what the page ships: no emoji or flag characters left as text (many systems draw
// them blank or as two letters), every picture loaded, and the page's own font in use.
export const GLYPH_PROBLEMS = `
  const problems = [];
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    return r.width > 0 && r.height > 0 && cs.visibility !== 'hidden' && cs.display !== 'none';
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const emoji = /[\\u{1F000}-\\u{1FAFF}\\u{2600}-\\u{27BF}\\u{2B00}-\\u{2BFF}\\u{FE0F}]/u;
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement && shown(n.parentElement) && emoji.test(n.nodeValue)) problems.push('emoji in text: ' + n.nodeValue.trim());
  }
  for (const el of document.querySelectorAll('select option')) {
    if (emoji.test(el.textContent)) problems.push('emoji in a list option: ' + el.textContent);
  }
  for (const img of document.querySelectorAll('img')) {
    if (shown(img) && !(img.complete && img.naturalWidth > 0)) problems.push('picture not drawn: ' + img.getAttribute('src'));
  }
  for (const el of document.querySelectorAll('body *')) {
    if (!shown(el) || !el.firstChild || el.closest('svg')) continue;
    const own = [...el.childNodes].some((c) => c.nodeType === 3 && c.nodeValue.trim() !== '');
    if (!own) continue;
    const family = getComputedStyle(el).fontFamily.split(',')[0].replace(/["']/g, '').trim();
    if (family !== 'Vazirmatn' && family !== 'JetBrains Mono') problems.push('text in ' + family + ': ' + el.textContent.trim().slice(0, 30));
  }
  return problems;`;

// Grey text keeps 4.5:1 against the solid colour behind it.
export const CONTRAST_PROBLEMS = `
  const problems = [];
  const rgba = (c) => (c.match(/[\\d.]+/g) || []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const backdrop = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.backgroundImage !== 'none') return null; // a picture or gradient: not a single colour
      const c = rgba(cs.backgroundColor);
      if (c.length >= 3 && (c.length === 3 || c[3] === 1)) return c;
      if (c.length === 4 && c[3] > 0) return null; // translucent: depends on what lies under it
    }
    return [255, 255, 255];
  };
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || cs.visibility === 'hidden' || el.closest('svg, [disabled]')) continue;
    if (![...el.childNodes].some((c) => c.nodeType === 3 && c.nodeValue.trim() !== '')) continue;
    const fg = rgba(cs.color);
    if (fg.length === 4 && fg[3] < 1) continue;
    const grey = Math.max(fg[0], fg[1], fg[2]) - Math.min(fg[0], fg[1], fg[2]) <= 40 && Math.max(...fg.slice(0, 3)) < 235;
    if (!grey) continue;
    const bg = backdrop(el);
    if (!bg) continue;
    const q = ratio(fg, bg);
    if (q < 4.5) problems.push((el.id ? '#' + el.id : el.className || el.tagName) + ' ' + cs.color + ' on rgb(' + bg.slice(0, 3) + '): ' + q.toFixed(2));
  }
  return problems;`;

// Every drop-down list on screen drawn like the page: dark, right to left, in the page's font, its arrow drawn
// by the page (the engine's own box is light in WebKitGTK), its text readable on its box.
export const SELECT_PROBLEMS = `
  const problems = [];
  for (const el of document.querySelectorAll('select')) {
    const r = el.getBoundingClientRect();
    const cs = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || cs.visibility === 'hidden') continue;
    const name = '#' + el.id;
    const appearance = cs.appearance || cs.webkitAppearance;
    if (appearance !== 'none') problems.push(name + ': drawn by the engine (' + appearance + ')');
    if (cs.backgroundColor !== 'rgb(5, 8, 17)') problems.push(name + ': background ' + cs.backgroundColor);
    if (cs.color !== 'rgb(255, 255, 255)') problems.push(name + ': text ' + cs.color);
    if (cs.direction !== 'rtl') problems.push(name + ': direction ' + cs.direction);
    if (cs.fontFamily.split(',')[0].replace(/["']/g, '').trim() !== 'Vazirmatn') problems.push(name + ': font ' + cs.fontFamily);
    if (!/gradient/.test(cs.backgroundImage)) problems.push(name + ': no arrow');
    for (const o of el.options) {
      const oc = getComputedStyle(o);
      if (oc.color === oc.backgroundColor) problems.push(name + ': option "' + o.text + '" unreadable');
    }
  }
  return problems;`;

// Where the keyboard focus is must show: a ring (outline) on the focused control, on the switch's slider for
// its hidden check box, or, for the fields drawn without an outline, their border in the focus colour.
// Returns a description of the focused element when none of these shows, else null.
export const FOCUS_NOT_SHOWN = `
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const ring = (e) => { const cs = getComputedStyle(e); return cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) >= 1; };
  if (ring(el)) return null;
  if (el.matches('.switch input') && el.nextElementSibling && ring(el.nextElementSibling)) return null;
  const border = { 'input-phone': 'rgb(6, 182, 212)', 'input-otp-code': 'rgb(103, 232, 249)',
    'game-search': 'rgb(6, 182, 212)', 'server-select': 'rgb(6, 182, 212)' }[el.id];
  if (border && getComputedStyle(el).borderTopColor === border) return null;
  if (el.tagName === 'SELECT' && getComputedStyle(el).borderTopColor === 'rgb(6, 182, 212)') return null;
  return (el.id ? '#' + el.id : el.tagName.toLowerCase() + '.' + [...el.classList].join('.')) + ' shows no focus';
`;

// Presses Tab (through the given key sender) until the focus is on an element matching the selector;
// every stop on the way must show its focus. Returns the problems seen (empty when all is well).
export async function tabTo(driver, sendKeys, selector, limit = 80) {
  const problems = [];
  for (let i = 0; i < limit; i++) {
    if (await driver.executeScript('return !!document.activeElement && document.activeElement.matches(arguments[0])', selector)) return problems;
    await sendKeys();
    // Controls animate their look (the ring grows in over their transition): give it a moment.
    let problem = null;
    for (let wait = 0; wait < 10; wait++) {
      problem = await driver.executeScript(FOCUS_NOT_SHOWN);
      if (!problem) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    if (problem) problems.push(problem);
  }
  throw new Error(`Tab never reached ${selector}`);
}
