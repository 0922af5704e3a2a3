// The page in a real browser against a real host, without SSH: the bridge with its token,
// About, saved connections with sealed secrets, jump hosts, the key chooser, keys, the guarded
// download address, and the host restarted under the page.
// Usage: node page.e2e.mjs VELNOR_BINARY WEB_ROOT
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { Host, openPage } from '../lib/harness.mjs';
import { hostSuite } from '../lib/sessions.mjs';

const [velnorBinary, webRoot] = process.argv.slice(2);
const suite = hostSuite(new Host(velnorBinary, webRoot));
const { host } = suite;

test('the page connects, shows About, and breaks none of its security policy', async () => {
  const page = await openPage(suite.browser, host.url);
  await page.click('nav.views button[data-view="about"]');
  await page.waitForSelector('dd[data-key="version"]');
  assert.match(await page.textContent('dd[data-key="version"]'), /\d/);
  // The terminal's scripts and styles load under the policy.
  assert.equal(await page.evaluate(() => typeof window.velnorApp), 'object');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a page without the token, or with a wrong one, says what is wrong with its address; the right one pasted gets in', async () => {
  const page = await suite.browser.newPage();
  const base = host.url.replace(/#token=.*/, '');
  const cases = [[`?${new URL(host.url).hash.slice(1)}`, 'query', /hinter „#“/], ['', 'missing', /unvollständig: ihr fehlt der Teil #token=/],
    ['#token=wrong', 'refused', /veraltet/]];
  for (const [suffix, reason, pattern] of cases) {
    await page.goto(base + suffix);
    await page.waitForSelector(`#start-status.error[data-reason="${reason}"]`);
    const said = await page.textContent('#start-status');
    assert.match(said, pattern);
    assert.doesNotMatch(said, /getrennt/);
  }
  // Only the #token part changes: the browser loads nothing by itself.
  await page.goto(host.url);
  await page.waitForSelector('body[data-connected="true"]');
  await page.close();
});

test('saved connections keep secrets only as SecureStore output', async () => {
  const page = await openPage(suite.browser, host.url);
  await page.fill('[name=name]', 'Testserver');
  await page.fill('[name=host]', 'example.invalid');
  await page.fill('[name=port]', '2222');
  await page.fill('[name=username]', 'anna');
  await page.fill('[name=password]', 'geheim-123');
  await page.click('.add-hop');
  await page.click('.add-hop');
  const hops = page.locator('fieldset.hop');
  await hops.nth(0).locator('[name=jumpHost]').fill('first.invalid');
  await hops.nth(1).locator('[name=jumpHost]').fill('second.invalid');
  await hops.nth(1).locator('[name=jumpPassword]').fill('hop-geheim');
  await hops.nth(1).locator('button[title="Nach oben"]').click();  // reorder: second goes first
  await page.click('.add-hop');
  await hops.nth(2).locator('button.danger').click();               // and one added, then removed
  // A port out of range is refused by "Speichern" as by "Verbinden", a jump host's named.
  const refusedPort = async (text) => {
    await page.click('button.save');
    await page.locator('.toast.error', { hasText: text }).first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('velnor.connections')), null);
  };
  await page.fill('[name=port]', '70000');
  await refusedPort('Port ungültig: erlaubt sind 1 bis 65535.');
  await page.fill('[name=port]', '2222');
  await hops.nth(1).locator('[name=jumpPort]').fill('-5');
  await refusedPort('Port ungültig (Jump-Host first.invalid)');
  await hops.nth(1).locator('[name=jumpPort]').fill('22');
  await page.click('button.save');
  await page.waitForSelector('.saved-list li');

  const stored = await page.evaluate(() => localStorage.getItem('velnor.connections'));
  assert.ok(!stored.includes('geheim-123') && !stored.includes('hop-geheim'), stored);
  const [entry] = JSON.parse(stored);
  assert.deepEqual(entry.jump.map((h) => h.host), ['second.invalid', 'first.invalid']);
  assert.equal(typeof entry.secrets.password, 'string');

  // Opened again in a fresh page: the form holds the decrypted secrets.
  await page.reload();
  await page.waitForSelector('body[data-connected="true"]');
  await page.click('.saved-list li button:has-text("Bearbeiten")');
  await page.waitForFunction(() => document.querySelector('[name=password]').value === 'geheim-123');
  assert.equal(await page.inputValue('[name=port]'), '2222');
  assert.equal(await page.locator('fieldset.hop').nth(0).locator('[name=jumpHost]').inputValue(), 'second.invalid');
  assert.equal(await page.locator('fieldset.hop').nth(0).locator('[name=jumpPassword]').inputValue(), 'hop-geheim');
  await page.close();
});

test('the form says which saved entry it changes; a second one is saved beside it, a deleted one is not brought back', async () => {
  const page = await openPage(suite.browser, host.url);
  const saved = () => page.$$eval('.saved-list li', (items) => items.map((li) =>
    `${li.querySelector('.saved-name').textContent}${li.classList.contains('editing') ? ' (im Formular)' : ''}`));
  const heading = () => page.textContent('.connection-form h2');
  const saveNew = page.locator('button.save-new');
  await page.fill('[name=name]', 'Erster');
  await page.fill('[name=host]', 'first.invalid');
  await page.fill('[name=username]', 'anna');
  assert.equal(await heading(), 'Neue Verbindung');
  assert.equal(await saveNew.isVisible(), false);
  await page.click('button.save');
  await page.locator('.toast', { hasText: 'Gespeichert: Erster' }).waitFor();
  // Saved, the form now changes that entry, and says so.
  assert.equal(await heading(), 'Verbindung bearbeiten');
  assert.deepEqual(await saved(), ['Erster (im Formular)']);
  await page.fill('[name=name]', 'Zweiter');
  await page.fill('[name=host]', 'second.invalid');
  await saveNew.click();
  await page.locator('.toast', { hasText: 'Gespeichert: Zweiter' }).waitFor();
  assert.deepEqual(await saved(), ['Erster', 'Zweiter (im Formular)']);
  await page.fill('[name=name]', 'Zweiter, umbenannt');
  await page.click('button.save');
  await page.locator('.toast', { hasText: 'Gespeichert: Zweiter, umbenannt' }).waitFor();
  assert.deepEqual(await saved(), ['Erster', 'Zweiter, umbenannt (im Formular)']);
  // Deleting the entry in the form: the form is a new one again, its next save a new entry.
  const ids = await page.$$eval('.saved-list li', (items) => items.map((li) => li.dataset.id));
  await page.click('.saved-list li.editing button.danger');
  await page.click('dialog.dialog button.dialog-ok');
  await page.locator('.saved-list li').nth(1).waitFor({ state: 'detached' });
  assert.equal(await heading(), 'Neue Verbindung');
  assert.equal(await saveNew.isVisible(), false);
  await page.click('button.save');
  await page.locator('.saved-list li').nth(1).waitFor();
  const now = await page.$$eval('.saved-list li', (items) => items.map((li) => li.dataset.id));
  assert.equal(now[0], ids[0]);
  assert.notEqual(now[1], ids[1]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// The private key text of a new key the host made under `name`.
async function generatedKey(page, name) {
  const made = await page.evaluate((savePath) => window.velnorApp.plugins.Ssh.generateKey({ savePath }), name);
  return readFileSync(made.privateKeyPath, 'utf8');
}

test('a key text the host cannot use is named at its field, and no tab opens for it', async () => {
  const page = await openPage(suite.browser, host.url);
  await page.fill('[name=host]', 'example.invalid');
  await page.fill('[name=username]', 'anna');
  await page.selectOption('[name=authType]', 'key');
  const note = page.locator('.key-note');
  await page.fill('[name=privateKey]', 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFxl9b1l anna@laptop\n');
  await note.filter({ hasText: 'Das ist ein öffentlicher Schlüssel' }).waitFor();
  await page.click('button.connect');
  await page.locator('.toast.error', { hasText: 'Das ist ein öffentlicher Schlüssel' }).waitFor();
  assert.equal(await page.locator('#tabs .tab').count(), 0);
  const key = await generatedKey(page, 'id_named');
  await page.fill('[name=privateKey]', key.slice(0, 200));
  await note.filter({ hasText: 'unvollständig' }).waitFor();
  await page.fill('[name=privateKey]', key);
  await note.waitFor({ state: 'hidden' });
  await page.close();
});

test('a key file picked through the chooser fills the key field; cancelling leaves it; no megabytes', async () => {
  const page = await openPage(suite.browser, host.url, undefined, { clipboard: true });
  await page.selectOption('[name=authType]', 'key');
  const keyFile = host.path('id_test');
  writeFileSync(keyFile, '-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n-----END OPENSSH PRIVATE KEY-----\n');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('button:has-text("Schlüsseldatei wählen")')]);
  await chooser.setFiles(keyFile);
  await page.waitForFunction(() => document.querySelector('[name=privateKey]').value.includes('BEGIN OPENSSH'));

  await page.fill('[name=privateKey]', 'kept');
  await Promise.all([page.waitForEvent('filechooser'), page.click('button:has-text("Schlüsseldatei wählen")')]);
  await page.click('.velnor-picker-cancel');
  await page.waitForSelector('.velnor-picker', { state: 'detached' });
  assert.equal(await page.inputValue('[name=privateKey]'), 'kept');

  // Megabytes pasted are no key: refused with a word, the page stays usable; a key still goes in.
  const note = page.locator('.key-note');
  const paste = async (text) => {
    await page.evaluate((value) => navigator.clipboard.writeText(value), text);
    await page.fill('[name=privateKey]', '');
    await page.focus('[name=privateKey]');
    await page.keyboard.press('Control+V');
  };
  await paste(randomBytes(1536 * 1024).toString('base64'));
  await note.filter({ hasText: 'kein privater Schlüssel' }).waitFor({ timeout: 10000 });
  assert.equal(await page.inputValue('[name=privateKey]'), '');
  const key = await generatedKey(page, 'id_paste');
  await paste(key);
  await page.waitForFunction(() => document.querySelector('[name=privateKey]').value.includes('END OPENSSH'));
  assert.equal(await page.inputValue('[name=privateKey]'), key);
  assert.equal(await note.isHidden(), true);
  // Typed in some other way than a paste, it is refused all the same.
  await page.fill('[name=privateKey]', 'x'.repeat(70000));
  await note.filter({ hasText: 'kein privater Schlüssel' }).waitFor();
  assert.equal(await page.inputValue('[name=privateKey]'), '');
  assert.equal(await page.$eval('[name=privateKey]', (node) => getComputedStyle(node).webkitTextSecurity), 'disc');
  await page.close();
});

test('a generated key shows its public line, and the comment it got when that differs from the one typed', async () => {
  const page = await openPage(suite.browser, host.url);
  await page.click('nav.views button[data-view="keys"]');
  await page.fill('[name=comment]', 'e2e@velnor');
  await page.click('button.generate-key');
  await page.waitForFunction(() => document.querySelector('.public-key')?.value.startsWith('ssh-ed25519 '));
  assert.match(await page.inputValue('.public-key'), /^ssh-ed25519 \S+ e2e@velnor$/);
  assert.equal(await page.locator('.comment-note').count(), 0);
  // A comment the host had to clean says what it became.
  await page.fill('[name=comment]', 'qa3 test@laptop');
  await page.click('button.generate-key');
  await page.waitForFunction(() => document.querySelector('.public-key')?.value.endsWith(' qa3test@laptop'));
  assert.match(await page.textContent('.comment-note'), /^Kommentar angepasst: verwendet wird „qa3test@laptop“/);
  await page.close();
});

test('finished downloads are fetched through the guarded address only', async () => {
  const bytes = Buffer.from([0, 1, 2, 255, 10, 13]);
  writeFileSync(`${host.ensure('Documents', 'Downloads')}/bericht.bin`, bytes);
  const page = await openPage(suite.browser, host.url);
  const got = await page.evaluate(async () => {
    const response = await fetch(window.Velnor.downloadUrl('bericht.bin'));
    return [...new Uint8Array(await response.arrayBuffer())];
  });
  assert.deepEqual(got, [...bytes]);
  const refused = await page.evaluate(async () => (await fetch('/download?token=0&name=bericht.bin')).status);
  assert.equal(refused, 403);
  await page.close();
});

test('the host restarted under the page: a banner, then the page works again', async () => {
  const page = await openPage(suite.browser, host.url);
  const oldToken = new URL(host.url).hash.replace('#token=', '');
  const probes = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname !== '/bridge') probes.push(url.pathname + url.search);
  });
  await host.stop();
  await page.waitForSelector('#banner:not([hidden])');
  // It says what will happen: a host started again wants its new address opened.
  assert.match(await page.textContent('#banner'), /nicht erreichbar.*neue Adresse/);
  assert.doesNotMatch(await page.textContent('#banner'), /verbindet sich neu/);
  assert.equal(await page.getAttribute('body', 'data-connected'), 'false');
  // Same port and data folder, new token: the page tells the old address from a gone host and
  // works again once opened with the new one.
  await host.start();
  await page.waitForSelector('body[data-host="restarted"]', { timeout: 15000 });
  assert.equal(await page.getAttribute('body', 'data-connected'), 'false');
  // The reconnecting page asks the host's own route about its token, nothing else.
  assert.ok(probes.length > 0);
  assert.deepEqual([...new Set(probes)], [`/check?token=${encodeURIComponent(oldToken)}`]);
  // The new address pasted: only its #token part changes, and the page takes it up in place.
  await page.evaluate(() => { window.notReloaded = true; });
  await page.goto(host.url);
  await page.waitForSelector('body[data-connected="true"]');
  assert.equal(await page.isHidden('#banner'), true);
  assert.equal(await page.evaluate(() => window.notReloaded), true);
  await page.close();
});

test('velnor URL while the host runs: the page opens the ssh:// link as a filled-in connection', async () => {
  const page = await openPage(suite.browser, host.url);
  const { execFileSync } = await import('node:child_process');
  const hand = (url) => execFileSync(velnorBinary, ['--data-dir', host.dataDir, url], { encoding: 'utf8', timeout: 10000 });
  assert.equal(hand('ssh://anna@example.invalid:2222'), 'velnor: handed to the running host\n');
  await page.waitForFunction(() => document.querySelector('[name=host]').value === 'example.invalid');
  assert.equal(await page.inputValue('[name=port]'), '2222');
  assert.equal(await page.inputValue('[name=username]'), 'anna');

  // A link that names no port says so and leaves the form.
  hand('ssh://anna@other.invalid:99999');
  await page.locator('.toast.error', { hasText: 'der Port „99999“ ist ungültig' }).waitFor();
  assert.equal(await page.inputValue('[name=host]'), 'example.invalid');

  // What the user typed is replaced only when they say so.
  await page.fill('[name=username]', 'berta');
  hand('ssh://user;fingerprint=SHA256-abc@b%C3%BCcher.example:2022');
  await page.click('dialog .dialog-cancel');
  assert.equal(await page.inputValue('[name=username]'), 'berta');
  hand('ssh://user;fingerprint=SHA256-abc@b%C3%BCcher.example:2022');
  await page.click('dialog .dialog-ok');
  await page.waitForFunction(() => document.querySelector('[name=host]').value === 'bücher.example');
  assert.equal(await page.inputValue('[name=username]'), 'user');
  // The connect gets the name the resolver knows.
  assert.equal(await page.evaluate(() => window.velnorApp.connections.read().host), 'xn--bcher-kva.example');
  assert.deepEqual(page.problems, []);
  await page.close();
});
