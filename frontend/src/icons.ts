// Packaged icons and flags: every glyph of the page is an SVG shipped with it, so it looks the same in every
// web engine and on systems without a colour-emoji font.

import gift from 'lucide-static/icons/gift.svg?raw';
import star from 'lucide-static/icons/star.svg?raw';
import octagonX from 'lucide-static/icons/octagon-x.svg?raw';
import hourglass from 'lucide-static/icons/hourglass.svg?raw';
import lock from 'lucide-static/icons/lock.svg?raw';
import zap from 'lucide-static/icons/zap.svg?raw';
import gamepad from 'lucide-static/icons/gamepad-2.svg?raw';
import globe from 'lucide-static/icons/globe.svg?raw';
import circleAlert from 'lucide-static/icons/circle-alert.svg?raw';
import shieldAlert from 'lucide-static/icons/shield-alert.svg?raw';
import info from 'lucide-static/icons/info.svg?raw';
import download from 'lucide-static/icons/download.svg?raw';
import unplug from 'lucide-static/icons/unplug.svg?raw';
import circleCheck from 'lucide-static/icons/circle-check.svg?raw';

const ICONS = {
  gift,
  star,
  octagonX,
  hourglass,
  lock,
  zap,
  gamepad,
  globe,
  circleAlert,
  shieldAlert,
  info,
  download,
  unplug,
  circleCheck,
} as const;

export type IconName = keyof typeof ICONS;

/** A packaged line icon, drawn in the current text colour. The markup is ours, never the service's. */
export function icon(name: IconName, size = 16, className = 'icon'): SVGSVGElement {
  const holder = document.createElement('template');
  holder.innerHTML = ICONS[name].replace(/<!--[\s\S]*?-->/g, '').trim();
  const svg = holder.content.querySelector('svg') as SVGSVGElement;
  svg.setAttribute('width', String(size));
  svg.setAttribute('height', String(size));
  svg.setAttribute('class', className);
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  return svg;
}

// The countries where tunnel servers are likely to stand; any other flag gets the neutral marker.
const FLAG_FILES = import.meta.glob(
  '../node_modules/flag-icons/flags/4x3/{ae,am,at,au,az,be,bg,bh,br,ca,ch,cy,cz,de,dk,ee,es,eu,fi,fr,gb,ge,gr,hk,hu,ie,in,iq,ir,it,jp,kr,kw,kz,lt,lu,lv,nl,no,om,pl,pt,qa,ro,ru,sa,se,sg,tr,ua,us}.svg',
  { eager: true, query: '?url', import: 'default' },
) as Record<string, string>;

const FLAGS: Record<string, string> = {};
for (const [path, url] of Object.entries(FLAG_FILES)) {
  const code = /([a-z]{2})\.svg$/.exec(path)?.[1];
  if (code) FLAGS[code] = url;
}
// Common aliases of codes the service might send.
FLAGS.uk = FLAGS.gb;

const REGIONAL_A = 0x1f1e6;

/** The flag of a server that names none: the default tunnel servers stand in Germany. */
export const DEFAULT_FLAG = 'DE';

/**
 * The two-letter country code of a service `flag` value: an emoji flag (a pair of regional indicator symbols)
 * or a code such as "DE" / "de". Anything else gives "".
 */
export function countryCode(flag: string): string {
  const text = flag.trim();
  const points = Array.from(text).map((c) => c.codePointAt(0) ?? 0);
  if (points.length === 2 && points.every((p) => p >= REGIONAL_A && p <= REGIONAL_A + 25)) {
    return points.map((p) => String.fromCharCode(97 + p - REGIONAL_A)).join('');
  }
  return /^[A-Za-z]{2}$/.test(text) ? text.toLowerCase() : '';
}

/** The packaged picture of a flag, or "" when it is not one of ours. */
export function flagUrl(flag: string): string {
  const code = countryCode(flag);
  return Object.prototype.hasOwnProperty.call(FLAGS, code) ? FLAGS[code] : '';
}

/** A flag picture for a service `flag` value; an unknown or empty one shows the neutral marker. */
export function flagElement(flag: string, className = 'flag'): HTMLElement {
  const url = flagUrl(flag);
  const code = countryCode(flag);
  if (url) {
    const img = document.createElement('img');
    img.className = className;
    img.src = url;
    img.alt = code.toUpperCase();
    img.draggable = false;
    return img;
  }
  const marker = document.createElement('span');
  marker.className = `${className} flag-unknown`;
  marker.setAttribute('role', 'img');
  marker.setAttribute('aria-label', code ? code.toUpperCase() : '?');
  marker.appendChild(icon('globe', 14));
  return marker;
}
