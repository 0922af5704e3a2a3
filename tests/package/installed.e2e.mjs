// The package as installed: unpacked into a throwaway root outside every build tree, its velnor
// started without --web-root serves the page it shipped, and chromium logs in through that page
// to the test sshd and runs a command.
// Usage: node installed.e2e.mjs OUT E2E_SSHD   (OUT holds the velnor_*.deb package_build made)
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, openPage, waitForTerminal } from '../e2e/lib/harness.mjs';
import { readyTerminal, sshdSuite } from '../e2e/lib/sessions.mjs';

const [out, sshdBinary] = process.argv.slice(2);
const debs = readdirSync(out).filter((name) => /^velnor_.*\.deb$/.test(name));
assert.equal(debs.length, 1, `no single velnor_*.deb in ${out}`);
const root = mkdtempSync(join(tmpdir(), 'velnor-installed-'));
execFileSync('dpkg-deb', ['-x', join(out, debs[0]), root]);
const suite = sshdSuite(new Host(join(root, 'usr/bin/velnor'), null), sshdBinary);
after(() => rmSync(root, { recursive: true, force: true }));

test('the installed velnor serves its own page, which logs in and runs a command', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, suite.host.url);
  // The terminal comes from the npm packages the package ships.
  const css = await page.evaluate(() => fetch('node_modules/@xterm/xterm/css/xterm.css').then((r) => r.status));
  assert.equal(css, 200);
  const session = await readyTerminal(page, suite.server);
  await page.keyboard.type('echo "installed-$((6*7))"\n');
  await waitForTerminal(page, /^installed-42$/m, { session });
  assert.deepEqual(page.problems, []);
  await page.close();
});
