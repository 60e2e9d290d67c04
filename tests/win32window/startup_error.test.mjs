// zelnor.exe's failures before its window shows: a Persian right-to-left message box (and
// standard error still), none after the user refused the runtime, and one runtime offer
// at a time however many starts there are.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, binDir, jsonWhenWhole, waitFor, winPath } from './harness.mjs';

const zelnor = process.env.ZELNOR_WIN_ZELNOR;
const skip = !zelnor || !existsSync(zelnor);
const answerer = () => join(binDir, 'answer_dialog.exe');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('a runtime that cannot be loaded: the message box says why, in Persian, and stderr too', { timeout: 90_000, skip },
  async () => {
    const s = new Session();
    try {
      const broken = join(s.dir, 'broken.dll');
      writeFileSync(broken, 'not a library');
      const report = join(s.dir, 'box.json');
      const run = s.start(answerer(), ['Zelnor', 'no', winPath(report), zelnor], { ZELNOR_WEBVIEW2_RUNTIME_DLL: winPath(broken) });
      const box = await waitFor('the message box', () => jsonWhenWhole(report), 60_000);
      assert.match(box.text, /^Zelnor اجرا نشد:/);
      assert.match(box.text, /بارگذاری WebView2 Runtime ممکن نشد/);
      const { code } = await run.exited;
      assert.equal(code, 0);
      assert.match(run.stderr, /خطا در اجرای برنامه: بارگذاری WebView2 Runtime ممکن نشد/);
    } finally {
      await s.close();
    }
  });

test('two quick starts without the runtime: one offer; a refusal ends both without a further box', { timeout: 120_000, skip },
  async () => {
    const s = new Session();
    try {
      const absent = { ZELNOR_WEBVIEW2_RUNTIME_DLL: winPath(join(s.dir, 'absent.dll')) };
      const firstReport = join(s.dir, 'first.json');
      const secondReport = join(s.dir, 'second.json');
      // The first start's offer is answered only once the second start is under way.
      const first = s.start(answerer(), ['Zelnor - WebView2 Runtime', 'later', winPath(firstReport), zelnor], absent);
      await waitFor('the first offer', () => existsSync(firstReport));
      const second = s.start(answerer(), ['Zelnor - WebView2 Runtime', 'no', winPath(secondReport), zelnor], absent);
      await sleep(4000);
      assert.equal(existsSync(secondReport), false, 'the second start asked as well');
      writeFileSync(join(s.dir, 'answer.txt'), 'no');
      assert.equal((await first.exited).code, 0);
      assert.equal((await second.exited).code, 0);
      assert.equal(existsSync(secondReport), false, 'the second start asked after the refusal');
      assert.match(second.stderr, /نصب WebView2 Runtime را کاربر نپذیرفت/);
    } finally {
      await s.close();
    }
  });
