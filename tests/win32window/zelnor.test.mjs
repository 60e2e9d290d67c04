// zelnor.exe itself (the App behind the Windows window) against the stand-in runtime:
// the real page and its bound methods, a deep link handed over by a second launch, and
// the close button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { Session, waitFor } from './harness.mjs';

const zelnor = process.env.ZELNOR_WIN_ZELNOR;
const METHODS = [
  'Bootstrap', 'CancelUpdate', 'CloseDecision', 'ConnectGame', 'ConnectionService', 'CreateReport', 'DisconnectGame', 'FlushDNS', 'GetDiagnostics', 'GetLiveStats', 'IsAutoStartEnabled', 'KeptAccount',
  'OpenBrowser', 'OpenReportFolder', 'OptimizeNetwork', 'RegisterCustomProtocol', 'RestartAsAdministrator', 'SendOTP', 'SetAutoStart', 'SetUserToken', 'StartUpdate', 'VerifyOTP',
  'WindowClose', 'WindowMinimise', 'WindowToggleMaximise',
];

test('zelnor.exe: the real page, its methods through the bridge, a forwarded deep link, the close button',
  { timeout: 120_000, skip: !zelnor || !existsSync(zelnor) }, async () => {
    const s = new Session();
    try {
      const run = s.start(zelnor, []);
      await s.waitEvent('loaded');
      // index.html, then its module script and style sheet, each with its type.
      const served = s.events('response');
      assert.ok(served.length >= 3, JSON.stringify(served.map((r) => r.uri)));
      assert.ok(served.every((r) => r.status === 200), JSON.stringify(served.map((r) => [r.uri, r.status])));
      assert.equal(served[0].headers['Content-Type'], 'text/html; charset=utf-8');
      assert.ok(served.some((r) => r.headers['Content-Type'] === 'text/javascript; charset=utf-8'));
      assert.ok(served.some((r) => r.headers['Content-Type'] === 'text/css; charset=utf-8'));
      assert.deepEqual(s.events('script')[0].methods, METHODS);

      const call = (id, method, args) =>
        s.post({ kind: 'call', id, method, args }, (m) => m.kind === 'reply' && m.id === id);
      assert.deepEqual(await call(1, 'SetUserToken', ['  tok  ']), { kind: 'reply', id: 1, ok: true, value: true });
      const rejected = await call(2, 'Bootstrap', []);
      assert.equal(rejected.ok, false);
      assert.match(rejected.error, /^Bootstrap: expected 1 argument/);
      const badPort = await call(3, 'ConnectGame', [1, 'g', null, '127.0.0.1', 443.5, '']);
      assert.equal(badPort.ok, false);

      // The window methods work once startup has stored the shell.
      await waitFor('minimised by the page', async () => {
        await call(Date.now(), 'WindowMinimise', []);
        return (await s.windowState()).iconic;
      });

      const second = s.start(zelnor, ['zelnor://auth?token=from-browser']);
      assert.equal((await second.exited).code, 0);
      const event = await s.waitEvent('to-page', (e) => e.message.name === 'deep-link-auth');
      // Another account than the one signed in ("tok"): passed on for the page to ask first.
      assert.deepEqual(event.message.args, ['from-browser', { replaces_account: true }]);
      await waitFor('back from minimised', async () => !(await s.windowState()).iconic);

      await s.command('close-button');
      assert.equal((await run.exited).code, 0);
      assert.equal(run.stderr, '');
    } finally {
      await s.close();
    }
  });
