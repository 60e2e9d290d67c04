// zelnor.exe --self-check against the stand-in runtime: the test plays the page's side of
// the one bridge call (the stand-in runs no script), and the report on standard output
// names every step with its time, the runtime's version and the window's DPI.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { Session, waitFor, winPath } from './harness.mjs';

const zelnor = process.env.ZELNOR_WIN_ZELNOR;
const skip = !zelnor || !existsSync(zelnor);
const STEPS = ['runtime', 'window', 'environment', 'controller', 'webview', 'page', 'bridge'];

const report = (run) => JSON.parse(run.stdout.trim());

test('--self-check: every step passes, one bridge call answered, exit status 0', { timeout: 120_000, skip }, async () => {
  const s = new Session();
  try {
    const run = s.start(zelnor, ['--self-check']);
    await s.waitEvent('loaded');
    const scripts = s.events('script');
    assert.equal(scripts[0].defines, true, 'the bridge script is there');
    // The page's side: the call the check's script makes, then its outcome.
    const reply = await s.post({ kind: 'call', id: 1, method: 'IsAutoStartEnabled', args: [] },
      (m) => m.kind === 'reply' && m.id === 1);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    await s.post({ kind: 'self-check', ok: true, value: reply.value });
    const { code } = await run.exited;
    const r = report(run);
    assert.equal(code, 0, run.stdout);
    assert.equal(r.ok, true);
    assert.deepEqual(r.steps.map((x) => x.step), STEPS);
    for (const step of r.steps) {
      assert.equal(step.ok, true, JSON.stringify(step));
      assert.ok(Number.isInteger(step.ms) && step.ms >= 0, JSON.stringify(step));
    }
    assert.equal(r.runtime_version, '120.0.0.0');
    assert.ok(r.dpi >= 96, String(r.dpi));
    assert.match(r.steps[5].detail, /^[1-9]\d* packaged files served$/);
  } finally {
    await s.close();
  }
});

test('--self-check without a runtime: the runtime step fails, nothing is offered, exit status 1',
  { timeout: 60_000, skip }, async () => {
    const s = new Session();
    try {
      const run = s.start(zelnor, ['--self-check'], { ZELNOR_WEBVIEW2_RUNTIME_DLL: winPath(join(s.dir, 'absent.dll')) });
      const { code } = await run.exited;
      assert.equal(code, 1);
      const r = report(run);
      assert.equal(r.ok, false);
      assert.deepEqual(r.steps.map((x) => [x.step, x.ok]), [['runtime', false]]);
      assert.match(r.steps[0].error, /WebView2 Runtime/);
    } finally {
      await s.close();
    }
  });

test('--self-check with a page whose call fails: the bridge step fails with its reason, exit status 1',
  { timeout: 120_000, skip }, async () => {
    const s = new Session();
    try {
      const run = s.start(zelnor, ['--self-check']);
      await s.waitEvent('loaded');
      await s.post({ kind: 'self-check', ok: false, error: 'the bridge is missing' });
      const { code } = await run.exited;
      assert.equal(code, 1);
      const r = report(run);
      assert.deepEqual(r.steps.map((x) => [x.step, x.ok]), STEPS.map((x) => [x, x !== 'bridge']));
      assert.equal(r.steps[6].error, 'the bridge is missing');
    } finally {
      await s.close();
    }
  });
