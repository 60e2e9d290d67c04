// One dialog per failure of the tunnel, chosen by the kind the native side gives it: a Persian explanation,
// the core's own output folded away behind a disclosure, and the one action that can help (restart with more
// rights, or connect again).

import { restartAsAdministrator } from './bridge';
import { confirmDialog, showDialog, alertDialog } from './dialog';
import { errorMessage, isObject, str, type Json } from './records';
import { T } from './texts';

export interface Failure {
  /** "rights", "config", "core-missing", "ended-at-once", "not-ready", "port-taken", "adapter-busy",
   *  "unreachable" or "other". */
  kind: string;
  /** The native side's Persian explanation, or "" when it gave none. */
  message: string;
  /** The core's last lines, or the raw text of a failure nobody classified. */
  details: string;
  canElevate: boolean;
  /** For a missing core: the folder where it belongs on this system; for missing rights: the core file that
   *  needs them; "" when the native side did not say. */
  folder: string;
}

const PERSIAN = /[\u0600-\u06FF]/;
const ABSOLUTE_PATH = /^(\/|[A-Za-z]:\\)/;

/** The place a failure's details name apart from the core's lines: the folder of a missing core (its whole
 *  details), or the file that lacks the rights (their first line). */
function placeAndLines(kind: string, details: string): [place: string, lines: string] {
  if (kind === 'core-missing') return [details.trim(), ''];
  if (kind === 'rights') {
    const [first, ...rest] = details.split('\n');
    if (ABSOLUTE_PATH.test(first)) return [first, rest.join('\n')];
  }
  return ['', details];
}

/**
 * An unclassified error text is the native side's Persian context, ": ", and the cause (often the core's English
 * output): the context goes on a line of its own, so the left-to-right block does not mix it into the cause.
 */
function splitContext(text: string): [context: string, cause: string] {
  const parts = text.split(': ');
  let context = 0;
  while (context < parts.length && PERSIAN.test(parts[context]) && !/[A-Za-z]{2}/.test(parts[context])) context += 1;
  return [parts.slice(0, context).join(': '), parts.slice(context).join(': ')];
}

function contextOnItsOwnLine(text: string): string {
  const [context, cause] = splitContext(text);
  return context === '' || cause === '' ? text : `${context}:\n${cause}`;
}

/** Reads a rejection of a bound method: a classified failure keeps its kind, any other is "other". */
export function failureOf(err: unknown): Failure {
  const e = err as { kind?: unknown; details?: unknown; canElevate?: unknown } | null;
  if ((err instanceof Error || isObject(err)) && typeof e?.kind === 'string' && e.kind !== '') {
    // The native message wraps its causes ("context: cause"): the Persian context is the dialog's text, a
    // technical cause goes with the details.
    const [context, cause] = splitContext(errorMessage(err));
    // A missing core has no lines: its details name the folder where it belongs.
    const [folder, lines] = placeAndLines(e.kind, str(e.details));
    // The cause often repeats the core's last line: said once.
    const repeated = cause === '' || (lines !== '' && (lines.includes(cause) || cause.includes(lines.trim().split('\n').pop()!)));
    const details = repeated ? lines : [lines, cause].filter((t) => t !== '').join('\n');
    return { kind: e.kind, message: context, details, canElevate: e.canElevate === true, folder };
  }
  return {
    kind: 'other',
    message: '',
    details: err === undefined || err === null ? '' : contextOnItsOwnLine(errorMessage(err)),
    canElevate: false,
    folder: '',
  };
}

/** The `info` of a `tunnel-ended` event (absent in the older one-argument form). */
export function endedFailure(message: unknown, info: unknown): Failure {
  const i: Json = isObject(info) ? info : {};
  const text = str(message);
  // The older form carried the core's output alone.
  const persian = PERSIAN.test(text);
  const kind = str(i.kind) || 'other';
  const [folder, lines] = placeAndLines(kind, str(i.details));
  return {
    kind,
    message: persian ? text : '',
    details: lines || (persian ? '' : text),
    canElevate: i.can_elevate === true,
    folder,
  };
}

const KINDS: Record<string, [title: string, text: string]> = {
  config: [T.failConfigTitle, T.failConfig],
  'core-missing': [T.failCoreMissingTitle, T.failCoreMissing],
  'ended-at-once': [T.failEndedAtOnceTitle, T.failEndedAtOnce],
  'not-ready': [T.failNotReadyTitle, T.failNotReady],
  'port-taken': [T.connectFailedTitle, T.failPortTaken],
  'adapter-busy': [T.connectFailedTitle, T.failAdapterBusy],
  unreachable: [T.failUnreachableTitle, T.failUnreachable],
  other: [T.connectFailedTitle, T.failOther],
};

function kindTexts(kind: string): [string, string] {
  return Object.prototype.hasOwnProperty.call(KINDS, kind) ? KINDS[kind] : KINDS.other;
}

/** The file the rights dialog speaks of, shown apart as text from outside. */
function file(f: Failure): { detail?: string } {
  return f.folder === '' ? {} : { detail: f.folder };
}

async function showRights(f: Failure): Promise<void> {
  if (!f.canElevate) {
    await showDialog({ title: T.rightsTitle, message: T.rightsLinux, ...file(f), tone: 'warning', details: f.details });
    return;
  }
  const restart = await confirmDialog({
    title: T.rightsTitle,
    message: T.rightsElevate,
    ...file(f),
    tone: 'warning',
    confirmText: T.rightsRestart,
    details: f.details,
  });
  if (!restart) return;
  let restarted = false;
  try {
    restarted = await restartAsAdministrator();
  } catch (err) {
    console.error(err);
  }
  if (!restarted) await alertDialog(T.rightsTitle, T.rightsRestartFailed, 'error');
}

function onWindows(): boolean {
  return /\bWindows\b/.test(navigator.userAgent);
}

/** A missing core: where it belongs on this system (shown apart, as text from outside) and how it comes back. */
function coreMissing(f: Failure): { message: string; detail?: string } {
  if (f.folder === '') return { message: T.failCoreMissing };
  return { message: onWindows() ? T.failCoreMissingWindowsAt : T.failCoreMissingAt, detail: f.folder };
}

/**
 * A connect that failed: exactly one dialog, chosen by the kind. A known kind has its own explanation; the
 * native side's words (mostly only that the start failed) are used for a failure nobody classified.
 */
export function showConnectFailure(f: Failure): Promise<void> {
  if (f.kind === 'rights') return showRights(f);
  const [title, text] = kindTexts(f.kind);
  const said = f.kind === 'core-missing' ? coreMissing(f) : { message: f.kind === 'other' && PERSIAN.test(f.message) ? f.message : text };
  return showDialog({ title, ...said, tone: 'error', details: f.details }).then(() => undefined);
}

/**
 * A tunnel that ended by itself: the same dialog, with a button that connects the same game and server again
 * when `reconnect` is given. Missing rights cannot be mended by connecting again: that case offers the restart.
 */
export async function showTunnelEnded(f: Failure, reconnect: (() => void) | null): Promise<void> {
  if (f.kind === 'rights') return showRights(f);
  const message = PERSIAN.test(f.message) ? f.message : f.kind === 'other' ? T.tunnelDropped : kindTexts(f.kind)[1];
  const again = await showDialog({
    title: T.tunnelDroppedTitle,
    ...(f.kind === 'core-missing' ? coreMissing(f) : { message }),
    tone: 'warning',
    details: f.details,
    ...(reconnect ? { confirmText: T.reconnect, cancelText: T.dialogClose } : {}),
  });
  if (again && reconnect) reconnect();
}
