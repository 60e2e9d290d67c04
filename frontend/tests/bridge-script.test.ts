// The shell's injected bridge script (kept in the native sources), run here against stand-in transports:
// how a rejection from the native side reaches the page.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const source = readFileSync(resolve(__dirname, '../../src/shell/bridge_script.cpp'), 'utf8');
const script = /R"JS\(([\s\S]*?)\)JS"/.exec(source)![1]
  .replace('@METHODS@', '["ConnectGame"]')
  .replace('@DISPATCH@', '__zelnorDispatch')
  .replace('@HANDLER@', "'zelnor'");

type Win = Record<string, any>;

/** A window whose only transport rejects every call with `reason`, as each engine's channel does. */
function windowRejecting(transport: 'webkit' | 'webview2', text: string): Win {
  const win: Win = { addEventListener: () => undefined };
  if (transport === 'webkit') {
    // WebKit rejects the message's promise with an Error carrying the native side's text.
    win.webkit = { messageHandlers: { zelnor: { postMessage: () => Promise.reject(new Error(text)) } } };
  } else {
    let onMessage: (e: { data: unknown }) => void = () => undefined;
    win.chrome = {
      webview: {
        addEventListener: (_name: string, cb: typeof onMessage) => (onMessage = cb),
        postMessage: (message: string) => {
          const { id } = JSON.parse(message);
          queueMicrotask(() => onMessage({ data: { kind: 'reply', id, ok: false, error: text } }));
        },
      },
    };
  }
  new Function('window', script)(win);
  return win;
}

const rights = JSON.stringify({
  zelnor_error: 1,
  message: 'دسترسی لازم نیست',
  kind: 'rights',
  details: 'FATAL open tun: operation not permitted',
  can_elevate: true,
});

const CASES: Array<[string, string, { message: string; kind?: string; details?: string; canElevate?: boolean }]> = [
  ['a classified failure', rights, { message: 'دسترسی لازم نیست', kind: 'rights', details: 'FATAL open tun: operation not permitted', canElevate: true }],
  [
    'a classified failure without a kind or details',
    JSON.stringify({ zelnor_error: 1, message: 'پیکربندی پذیرفته نشد' }),
    { message: 'پیکربندی پذیرفته نشد', kind: undefined, details: '', canElevate: false },
  ],
  ['a plain text', 'هسته تانل پیدا نشد', { message: 'هسته تانل پیدا نشد', kind: undefined, details: undefined }],
  ['another JSON object', '{"message":"x","kind":"rights"}', { message: '{"message":"x","kind":"rights"}', kind: undefined }],
  ['a text that only starts like JSON', '{not json', { message: '{not json', kind: undefined }],
];

describe('the bridge script passes a native rejection on', () => {
  for (const transport of ['webkit', 'webview2'] as const) {
    it.each(CASES)(`over ${transport}: %s`, async (_name, text, want) => {
      const win = windowRejecting(transport, text);
      const err = await win.zelnor.App.ConnectGame(1).then(
        () => null,
        (e: unknown) => e,
      );
      expect(err).toBeInstanceOf(Error);
      expect({ message: err.message, kind: err.kind, details: err.details, canElevate: err.canElevate }).toMatchObject(want);
      if (!('canElevate' in want)) expect(err.canElevate).toBeUndefined();
    });
  }
});
