// The page when the network under a session misbehaves, with the test sshd behind a link of the
// test's own network namespaces (lib/netns.mjs): an upload cut off by a link that went down
// (its row, its leftover part file, one click to try again), a download whose host died (its row
// ends instead of stalling for good, and starts again after reconnecting), the editor's save
// and a reconnect asked for while the link is down (the text kept and saved once back; the tab
// still waits for the network), the new shell marked in the screen.
// Needs root (namespaces, sshd); skips without.
// Usage: node netfaults.e2e.mjs VELNOR_BINARY WEB_ROOT E2E_SSHD
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { Host, TestSshd, openPage, terminalText, waitForTerminal } from '../lib/harness.mjs';
import { readyTerminal, sshdSuite, stateOf, typeIn, waitState } from '../lib/sessions.mjs';
import { SERVER_ADDRESS, ServerNet, ownNamespaces } from '../lib/netns.mjs';

const noNamespaces = ownNamespaces();
const [velnorBinary, webRoot, sshdBinary] = process.argv.slice(2);
const net = noNamespaces ? null : new ServerNet();
const sshd = net ? new TestSshd(sshdBinary, ['--listen', SERVER_ADDRESS], net.wrapper) : new TestSshd(sshdBinary);
const suite = sshdSuite(new Host(velnorBinary, webRoot), sshdBinary, null, sshd);
const { host } = suite;
after(() => net?.remove());

const skipWhy = () => noNamespaces || suite.skipWhy;
const server = () => ({ ...suite.server, host: SERVER_ADDRESS });
// Slow enough that a transfer of some MiB is still running when the link is cut.
const SLOW = 'tbf rate 8mbit burst 64kb latency 200ms';

// A ready shell over the namespace link, its files view open in a new folder of the home folder
// (the shell names it in an OSC 7). Resolves with {page, session, panel, files, dir (its path)}.
async function filesIn(t, setup = 'true') {
  const page = await openPage(suite.browser, host.url, { width: 1400, height: 800 });
  const session = await readyTerminal(page, server());
  const name = `netfaults-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
  const dir = join(suite.server.home, name);
  t.after(() => {
    rmSync(dir, { recursive: true, force: true });
    net.shape('');
    net.up();
  });
  await typeIn(page, session, `mkdir ${name} && cd ${name} && printf '\\033]7;file://h%s\\007' "$PWD" && { ${setup}; } && ` +
    'echo bereit-$((1+1))\n');
  await waitForTerminal(page, /^bereit-2$/m, { timeout: 30000 });
  const panel = page.locator(`.terminal-panel[data-session="${session}"]`);
  await panel.locator('button.toggle-files').click();
  const files = panel.locator('.files-box');
  await files.locator('.crumbs', { hasText: name }).waitFor();
  return { page, session, panel, files, dir };
}

// Waits until `check()` holds, polling.
async function until(page, check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`never: ${what}`);
    await page.waitForTimeout(100);
  }
}

// The row of the transfer of `name` (not the hand-over of an upload's file to the host).
const row = (page, name) => page.locator('.transfer:not([data-id^="local-"])', { hasText: name });
// Shows the transfers view and waits until the row of `name` has moved some MiB.
async function runningWithBytes(page, name) {
  await page.click('nav.views button[data-view="transfers"]');
  await row(page, name).locator('.transfer-info', { hasText: /MiB von/ }).waitFor();
}

test('an upload cut off by the link: the row says so, its part file goes when the session is back, one click uploads it',
  async (t) => {
    if (skipWhy()) return t.skip(skipWhy());
    const { page, session, files, dir } = await filesIn(t);
    const local = host.path('hoch.bin');
    const bytes = randomBytes(20 * 1024 * 1024);
    writeFileSync(local, bytes);
    net.shape(SLOW);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), files.locator('button.files-upload').click()]);
    await chooser.setFiles(local);
    await runningWithBytes(page, 'hoch.bin');
    net.down();
    await page.waitForSelector('.transfer[data-state="failed"]', { timeout: 30000 });
    assert.match(await row(page, 'hoch.bin').textContent(), /Die Verbindung zum Server ist abgerissen\.|Die Sitzung ist getrennt\./);
    const part = join(dir, 'hoch.bin.velnor-part');
    assert.ok(existsSync(part), 'the cut-off upload leaves its part file while the server is out of reach');

    net.shape('');
    net.up();
    await waitState(page, session, ['ready'], 30000);
    await until(page, () => !existsSync(part), 'the part file removed once the session is back');
    await row(page, 'hoch.bin').locator('button.transfer-retry').click();
    await page.waitForSelector('.transfer[data-state="done"]', { timeout: 30000 });
    assert.equal(await page.locator('.transfer').count(), 1, 'the retry takes the failed row\'s place');
    assert.ok(readFileSync(join(dir, 'hoch.bin')).equals(bytes));
    assert.deepEqual(page.problems, []);
    await page.close();
  });

test('a download when its host dies: the row ends, nothing counts as running; after reconnecting one click fetches it',
  async (t) => {
    if (skipWhy()) return t.skip(skipWhy());
    const { page, session, panel, files, dir } = await filesIn(t, 'head -c 20000000 /dev/urandom > gross.bin');
    t.after(() => host.child || host.start());
    net.shape(SLOW);
    await files.locator('tr[data-name="gross.bin"] button.entry-download').click();
    await runningWithBytes(page, 'gross.bin');
    // A crash: no time to end sessions in order.
    await new Promise((resolve) => {
      host.child.once('exit', resolve);
      host.child.kill('SIGKILL');
    });
    host.child = null;
    await page.waitForSelector('.transfer[data-state="failed"]', { timeout: 15000 });
    assert.match(await row(page, 'gross.bin').textContent(), /Der Velnor-Host ist nicht mehr erreichbar; die Übertragung wurde abgebrochen\./);
    assert.equal(await page.textContent('#transfers-count'), '');

    net.shape('');
    await host.start();
    await page.goto(host.url);
    await page.waitForSelector('body[data-connected="true"]', { timeout: 15000 });
    await page.click(`.tab[data-session="${session}"] .tab-select`);
    await panel.locator('button.reconnect').click();
    await waitState(page, session, ['ready']);
    await page.click('nav.views button[data-view="transfers"]');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }),
      row(page, 'gross.bin').locator('button.transfer-retry').click()]);
    const saved = host.path('aus-dem-browser.bin');
    await download.saveAs(saved);
    assert.ok(readFileSync(saved).equals(readFileSync(join(dir, 'gross.bin'))));
    await page.close();
  });

test('offline: a save keeps the edits and says so, "Neu verbinden" keeps waiting; back online the save writes, the new shell is marked',
  async (t) => {
    if (skipWhy()) return t.skip(skipWhy());
    const { page, session, panel, files, dir } = await filesIn(t, 'echo alt > notiz.txt');
    await files.locator('tr[data-name="notiz.txt"] button.entry-open').click();
    const area = files.locator('textarea.editor-text');
    await area.waitFor();
    await area.fill('neu und wichtig\n');
    net.down();
    await waitState(page, session, ['lost'], 30000);
    await files.locator('button.editor-save').click();
    await files.locator('.files-message', { hasText: 'Nicht gespeichert' }).waitFor();
    assert.equal(await files.locator('.files-message').textContent(), 'Nicht gespeichert: die Sitzung ist nicht verbunden. ' +
      'Der Text bleibt hier im Editor; nach dem Neuverbinden bitte erneut speichern.');
    assert.equal(await area.inputValue(), 'neu und wichtig\n');
    assert.equal(readFileSync(join(dir, 'notiz.txt'), 'utf8'), 'alt\n');
    // "Neu verbinden" while still offline: no way to the server, and the tab keeps waiting for
    // the network instead of giving up.
    await panel.locator('button.reconnect').click();
    await page.waitForFunction((id) => document.querySelector(`.terminal-panel[data-session="${id}"]`).dataset.code ===
      'network-error', session);
    assert.deepEqual([await stateOf(page, session), await panel.locator('.status-text .error-sentence').textContent()],
      ['lost', 'Der Server ist über das Netz nicht erreichbar.']);

    net.up();
    await waitState(page, session, ['ready'], 30000);
    await waitForTerminal(page, /^── Neu verbunden ──$/m, { session });
    await files.locator('button.editor-save').click();
    await files.locator('.files-message', { hasText: 'Gespeichert' }).waitFor();
    assert.equal(readFileSync(join(dir, 'notiz.txt'), 'utf8'), 'neu und wichtig\n');
    // The new shell's first words start on a line of their own, under the mark.
    assert.match(await terminalText(page, session), /^bereit-2\n\$ \n── Neu verbunden ──\n/m);
    await page.close();
  });
