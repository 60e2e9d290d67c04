// Sign-in through the browser: the service's sign-in page hands the browser a zelnor:// link,
// the system starts the client again with it, and the running client (started as a user
// starts it, so the second launch hands over) signs its page in.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { client, root, userFolders, normalEnv, waitUntil, stopTree, launchAgain } from './harness.mjs';
import { startDevService } from './services.mjs';
import { clickTrayItem, startTrayHost, trayMenu } from './tray_host.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function secondLaunch(folders, args) {
  const r = launchAgain(folders, args, 10_000);
  assert.equal(r.error, undefined, `the second launch with ${JSON.stringify(args)} did not end: ${r.error}`);
  assert.equal(r.status, 0, r.stderr);
  return r;
}

/** The tokens of the bootstrap requests in a stretch of the dev service's console. */
function bootstrapTokens(log) {
  return [...log.matchAll(/^GET \/api\/client\/bootstrap\?token=(\S*) -> \d+$/gm)].map((m) => decodeURIComponent(m[1]));
}

test('the browser sign-in link, handed over by a second launch, signs the running client in', async () => {
  let service, first;
  const folders = userFolders();
  try {
    service = await startDevService();
    first = spawn(client, [], { env: normalEnv(folders), stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    first.stderr.on('data', (d) => { stderr += d; });

    // The sign-in gate: the start-up bootstrap and the page's poll ask without a token.
    await waitUntil('the signed-out page polling the service', () => bootstrapTokens(service.log()).length >= 2, 20_000, 100);
    assert.deepEqual(bootstrapTokens(service.log()).filter(Boolean), [], 'a fresh client holds no token');

    // A second launch without a link changes nothing: the poll goes on without a token.
    let mark = service.log().length;
    secondLaunch(folders, ['--minimized']);
    await sleep(4_500); // past two ticks of the poll
    const afterPlain = bootstrapTokens(service.log().slice(mark));
    assert.ok(afterPlain.length >= 1, 'the page kept polling');
    assert.deepEqual(afterPlain.filter(Boolean), [], 'no bootstrap carried a token after a launch without a link');

    // What the browser does: load the sign-in page and follow its button.
    const page = await (await fetch(`${service.origin}/login?source=desktop`)).text();
    const link = /id="btn-open-client" href="(zelnor:\/\/[^"]*)"/.exec(page)?.[1];
    assert.ok(link, `no zelnor:// link on the sign-in page:\n${page}`);
    const token = new URL(link).searchParams.get('token');
    assert.match(token, /^[A-Za-z0-9]{40}$/);

    mark = service.log().length;
    secondLaunch(folders, [link]);
    await waitUntil('a bootstrap with the link\'s token', () =>
      service.log().slice(mark).includes(`GET /api/client/bootstrap?token=${token} -> 200`), 10_000, 100);
    assert.ok(first.exitCode === null, `the first instance keeps running\n${stderr}`);

    // The dashboard, as the user sees it; nothing else is on the virtual screen.
    await sleep(1_500);
    mkdirSync(join(root, 'build'), { recursive: true });
    execFileSync('import', ['-window', 'root', join(root, 'build/e2e-deeplink.png')]);
  } finally {
    await stopTree(first);
    await service?.stop();
    folders.remove();
  }
});

test('started for the tray, a link for another account never replaces the one the page keeps unasked', { timeout: 120_000 }, async () => {
  let service, run;
  const folders = userFolders();
  const host = await startTrayHost(folders.base);
  const launch = (args) => {
    const child = spawn(client, args, {
      env: normalEnv(folders, { DBUS_SESSION_BUS_ADDRESS: host.address, NO_AT_BRIDGE: '1' }),
      cwd: folders.base,
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    child.exited = new Promise((r) => child.once('exit', (code) => r(code)));
    return child;
  };
  const signInLink = async () => {
    const page = await (await fetch(`${service.origin}/login?source=desktop`)).text();
    const link = /id="btn-open-client" href="(zelnor:\/\/[^"]*)"/.exec(page)?.[1];
    assert.ok(link, `no zelnor:// link on the sign-in page:\n${page}`);
    return { link, token: new URL(link).searchParams.get('token') };
  };
  try {
    service = await startDevService();
    // The page signs in with A through the browser and keeps it; the tray's "quit" ends it.
    const a = await signInLink();
    run = launch([]);
    const [item] = await waitUntil('the tray icon', () => host.items.length && host.items, 20_000);
    await waitUntil('the signed-out page polling', () => bootstrapTokens(service.log()).length >= 1, 20_000, 100);
    secondLaunch(folders, [a.link]);
    await waitUntil('a bootstrap with A', () => bootstrapTokens(service.log()).includes(a.token), 20_000, 100);
    const quit = trayMenu(host, item).entries.find((e) => e.label === 'خروج');
    clickTrayItem(host, item, quit.id);
    assert.equal(await run.exited, 0);

    // Launch at sign-in: the tray only, no page has told the native side its account yet.
    const b = await signInLink();
    assert.notEqual(b.token, a.token);
    const mark = service.log().length;
    run = launch(['--minimized']);
    await waitUntil('the tray icon', () => host.items.length >= 2 && host.items, 20_000);
    secondLaunch(folders, [b.link]);
    const since = () => bootstrapTokens(service.log().slice(mark));
    await waitUntil('the page\'s start-up bootstrap with the account it keeps', () => since().includes(a.token), 30_000, 100);
    // The same account's link again: taken without a question, after the other link.
    secondLaunch(folders, [a.link]);
    await waitUntil('a bootstrap for the second link', () => since().filter((t) => t === a.token).length >= 2, 20_000, 100);
    assert.ok(!since().includes(b.token), `the link for B signed the page in unasked: ${since().join(', ')}`);
  } finally {
    await stopTree(run);
    await service?.stop();
    await host.stop();
    folders.remove();
  }
});
