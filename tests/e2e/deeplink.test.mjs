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
