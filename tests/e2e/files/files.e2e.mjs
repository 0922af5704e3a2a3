// The files view in a real browser against the host and a real sshd: a large folder drawn a
// screenful at a time, filter, sort, permissions and multi-select; the editor's unsaved mark, Ctrl+S
// and the question before edits are dropped (by the editor, the tab or the page); the command box
// at its output limit; failures worded as sentences (with the host's text on demand), upload
// failures in the transfers panel and the files view; drops (where, how many, what is refused);
// odd names from the server (hidden characters, not UTF-8, paths); a download's name, its stall
// and its end with the session; the shell's folder ("hier"); desktop wording; the layout at 800×600.
// Screenshots go to SCREENSHOT_DIR (test artefacts).
// Usage: node files.e2e.mjs VELNOR_BINARY WEB_ROOT E2E_SSHD SCREENSHOT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Host, openPage, waitForTerminal } from '../lib/harness.mjs';
import { readyTerminal, recordCalls, seenCalls, sshdSuite, typeIn, waitState } from '../lib/sessions.mjs';
import { EDITOR_LIMIT } from '../../../web/js/editor.js';

const [velnorBinary, webRoot, sshdBinary, shotDir] = process.argv.slice(2);
const suite = sshdSuite(new Host(velnorBinary, webRoot), sshdBinary, shotDir);
const { host } = suite;

// A ready shell in a new tab; its files view open in a fresh folder DIR under the home folder
// (made by `setup`, a shell line run inside it). Resolves with {page, session, files, dir}.
async function filesIn(t, setup = 'true', viewport = { width: 1400, height: 800 }) {
  const page = await openPage(suite.browser, host.url, viewport);
  const session = await readyTerminal(page, suite.server);
  const dir = `files-e2e-${process.pid}-${Math.random().toString(36).slice(2, 8)}`;
  await typeIn(page, session, `mkdir ${dir} && cd ${dir} && { ${setup}; } && echo bereit-$((1+1))\n`);
  await waitForTerminal(page, /^bereit-2$/m, { timeout: 30000 });
  const panel = page.locator(`.terminal-panel[data-session="${session}"]`);
  await panel.locator('button.toggle-files').click();
  const files = panel.locator('.files-box');
  // The home folder may hold more than a screenful: the filter finds the folder.
  await files.locator('input.files-filter').fill(dir);
  await files.locator(`tr[data-name="${dir}"] button.entry-open`).click({ timeout: 15000 });
  await page.waitForFunction(([id, name]) => document.querySelector(`.terminal-panel[data-session="${id}"] .crumbs`)
    .textContent.includes(name), [session, dir]);
  t.after(async () => {
    if (page.isClosed()) return;
    // A test that ended its session leaves its folder to the throwaway account's removal.
    await page.evaluate(([id, name]) => window.velnorApp.plugins.Ssh.exec({ sessionId: id, command: `rm -rf ~/${name}` })
      .catch((e) => e.message), [session, dir]);
    await page.close();
  });
  return { page, session, files, dir, panel };
}

// What the files view's message says, once it says something matching `pattern`.
async function messageOf(files, pattern) {
  await files.locator('.files-message', { hasText: pattern }).waitFor({ timeout: 15000 });
  return files.locator('.files-message').textContent();
}

test('10,000 entries: only the rows in view are drawn; filter, sort, permissions, selection', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, files } = await filesIn(t,
    "seq -f 'eintrag-%05g' 1 10000 | xargs touch && chmod 640 eintrag-00007 && head -c 5000 /dev/zero > eintrag-00002" +
    ' && touch -d 2001-01-01 eintrag-09999 && mkdir ordner-z');
  await files.locator('tr[data-name="eintrag-00001"]').waitFor();
  const drawn = await files.locator('tbody tr.entry').count();
  assert.ok(drawn > 5 && drawn < 120, `${drawn} rows drawn for 10,001 entries`);
  // Folders first, then by name; the permissions as ls shows them.
  assert.equal(await files.locator('tbody tr.entry').first().getAttribute('data-name'), 'ordner-z');
  assert.equal(await files.locator('tr[data-name="eintrag-00007"] td.mode').textContent(), '-rw-r-----');
  assert.equal(await files.locator('tr[data-name="ordner-z"] td.mode').textContent(), 'drwxr-xr-x');

  // Scrolled to the end: the last entries, still only a screenful of rows.
  await files.locator('.files-list').evaluate((list) => { list.scrollTop = list.scrollHeight; });
  await files.locator('tr[data-name="eintrag-10000"]').waitFor();
  assert.ok(await files.locator('tbody tr.entry').count() < 120);
  // The toolbar and the path stayed where they were.
  assert.ok(await files.locator('button.files-upload').isVisible());
  const toolbarTop = (await files.locator('.files-toolbar').boundingBox()).y;
  const panelTop = (await files.boundingBox()).y;
  assert.ok(toolbarTop - panelTop < 20, JSON.stringify({ toolbarTop, panelTop }));

  // Sort by size (largest first on the second click), by date (oldest first).
  await files.locator('th button.sort[data-key="size"]').click();
  await files.locator('th button.sort[data-key="size"]').click();
  assert.equal(await files.locator('thead th.num').getAttribute('aria-sort'), 'descending');
  assert.equal(await files.locator('tbody tr.entry').nth(1).getAttribute('data-name'), 'eintrag-00002');
  await files.locator('th button.sort[data-key="mtime"]').click();
  assert.equal(await files.locator('tbody tr.entry').nth(1).getAttribute('data-name'), 'eintrag-09999');

  // Filter, then select all that match and delete them in one go; one picked before the filter
  // hid it is left alone.
  await files.locator('input.files-filter').fill('eintrag-10000');
  await files.locator('tr[data-name="eintrag-10000"] input.entry-select').check();
  await files.locator('input.files-filter').fill('eintrag-0000');
  await page.waitForFunction(() => document.querySelectorAll('.files-box tbody tr.entry').length === 9);
  await files.locator('input.select-all').check();
  assert.match(await files.locator('.selection-count').textContent(), /^9 ausgewählt$/);
  await files.locator('button.selection-delete').click();
  await page.locator('dialog.dialog', { hasText: '9 Einträge' }).waitFor();
  await page.click('dialog.dialog button.dialog-ok');
  await page.waitForFunction(() => document.querySelectorAll('.files-box tbody tr.entry').length === 0);
  assert.equal(await files.locator('.files-empty').textContent(), 'Kein Eintrag passt zum Filter.');
  await files.locator('input.files-filter').fill('eintrag-10000');
  await files.locator('tr[data-name="eintrag-10000"] input.entry-select:checked').waitFor();
  await files.locator('tr[data-name="eintrag-10000"] input.entry-select').uncheck();

  // Two picked by hand and downloaded together.
  await files.locator('input.files-filter').fill('eintrag-0001');
  await files.locator('tr[data-name="eintrag-00010"] input.entry-select').check();
  await files.locator('tr[data-name="eintrag-00011"] input.entry-select').check();
  await files.locator('button.selection-download').click();
  await page.waitForFunction(() => ['eintrag-00010', 'eintrag-00011'].every((name) =>
    document.querySelector(`.transfer[data-direction="download"][data-state="done"] .transfer-name`) &&
    [...document.querySelectorAll('.transfer[data-state="done"] .transfer-name')].some((n) => n.textContent.endsWith(name))),
  null, { timeout: 20000 });
  // The real place on this machine, not a phone's Files app (said once the file is handed over,
  // a moment after the transfer is done).
  const said = page.locator('.transfer[data-direction="download"] .transfer-info', { has: page.locator('.download-path') }).first();
  await said.waitFor({ state: 'attached' });
  const info = await said.textContent();
  assert.match(info, new RegExp(host.path('Documents', 'Downloads').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.doesNotMatch(info, /iPhone|Dateien ›/);
  assert.deepEqual(page.problems, []);
});

test('"Hoch" shows and focuses the folder just left; "Pfad…" opens a path typed in, from home with ~, or says why not', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, files, dir } = await filesIn(t, "seq -f 'ordner-%03g' 1 120 | xargs mkdir && mkdir -p ordner-110/tief/tiefer");
  const crumbs = files.locator('.crumbs');
  await files.locator('input.files-filter').fill('ordner-110');
  await files.locator('tr[data-name="ordner-110"] button.entry-open').click();
  await crumbs.filter({ hasText: 'ordner-110' }).waitFor();
  await files.locator('button.files-up').click();
  await page.waitForFunction((name) => document.querySelector('.files-box .crumbs').title.endsWith(`/${name}`), dir);
  const left = files.locator('tr[data-name="ordner-110"] button.entry-open');
  await page.waitForFunction(() => document.activeElement?.closest('tr')?.dataset.name === 'ordner-110');
  const [row, list] = await Promise.all([left.boundingBox(), files.locator('.files-list').boundingBox()]);
  assert.ok(row.y >= list.y && row.y + row.height <= list.y + list.height, JSON.stringify({ row, list }));
  await page.keyboard.press('Enter');
  await files.locator('tr[data-name="tief"]').waitFor();

  const goTo = async (path) => {
    await files.locator('button.files-goto').click();
    await page.fill('dialog.dialog input[name=answer]', path);
    await page.click('dialog.dialog button.dialog-ok');
  };
  await goTo(`~/${dir}/ordner-110/tief/tiefer`);
  await crumbs.filter({ hasText: 'tiefer' }).waitFor();
  assert.equal(await crumbs.getAttribute('title'), `${suite.server.home}/${dir}/ordner-110/tief/tiefer`);
  await goTo('/etc');
  await crumbs.and(page.locator('[title="/etc"]')).waitFor();
  await goTo('/gibt/es/nicht');
  assert.match(await messageOf(files, /nicht gefunden/), /Ordner nicht gefunden\./);
  assert.equal(await crumbs.getAttribute('title'), '/etc');
  assert.deepEqual(page.problems, []);
});

test('the editor: unsaved mark, Ctrl+S saves, "Schließen", the tab\'s × and leaving the page ask; a 282 KiB file opens', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files } = await filesIn(t,
    "printf 'eins\\n' > notiz.txt && yes 'Zeile mit etwas Text darin, damit sie lang genug ist: 0123456789' | head -c 288768 > gross.txt");
  await files.locator('tr[data-name="notiz.txt"] button.entry-open').click();
  const area = files.locator('textarea.editor-text');
  await area.waitFor();
  assert.equal(await files.locator('.editor-dirty').isVisible(), false);
  await area.fill('zwei\n');
  assert.equal(await files.locator('.editor-dirty').isVisible(), true);
  // Ctrl+S: saved by the page, the browser's own "save page" not opened.
  const saw = page.evaluate(() => new Promise((resolve) => {
    const seen = (event) => {
      if (event.key !== 's') return;
      document.removeEventListener('keydown', seen);
      setTimeout(() => resolve(event.defaultPrevented));
    };
    document.addEventListener('keydown', seen);
  }));
  await area.press('Control+s');
  assert.equal(await saw, true);
  await messageOf(files, /Gespeichert/);
  assert.equal(await files.locator('.editor-dirty').isVisible(), false);
  await typeIn(page, session, 'cat notiz.txt\n');
  await waitForTerminal(page, /^zwei$/m);

  // Unsaved edits: "Schließen" asks; "Abbrechen" keeps them, "Verwerfen" drops them.
  await area.fill('drei\n');
  await files.locator('button.editor-close').click();
  await page.locator('dialog.dialog', { hasText: 'nicht gespeichert' }).waitFor();
  await page.click('dialog.dialog button.dialog-cancel');
  assert.equal(await area.inputValue(), 'drei\n');
  // Opening another file asks the same.
  await files.locator('tr[data-name="gross.txt"] button.entry-open').click();
  await page.locator('dialog.dialog', { hasText: 'nicht gespeichert' }).waitFor();
  await page.click('dialog.dialog button.dialog-ok');
  await page.waitForFunction(() => document.querySelector('.files-box textarea.editor-text').value.length === 288768);
  assert.equal(await files.locator('.editor-path').textContent().then((p) => p.endsWith('/gross.txt')), true);
  await files.locator('button.editor-close').click();
  assert.equal(await files.locator('.editor').isHidden(), true);
  await typeIn(page, session, 'cat notiz.txt\n');
  await waitForTerminal(page, /^zwei\n.*\$ cat notiz.txt\nzwei$/m);

  // Unsaved edits once the shell has ended: the page's leave question and the tab's × ask for
  // them alone. (The test's folder then stays for the throwaway account's removal.)
  await files.locator('tr[data-name="notiz.txt"] button.entry-open').click();
  await page.waitForFunction(() => document.querySelector('.files-box textarea.editor-text').value === 'zwei\n');
  await area.fill('vier\n');
  await typeIn(page, session, 'exit\n');
  await waitState(page, session, ['closed']);
  const asked = new Promise((resolve) => {
    page.once('close', () => resolve('closed'));
    page.once('dialog', async (d) => {
      resolve(d.type());
      await d.dismiss();
    });
  });
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, 'beforeunload');
  const close = page.locator(`.tab[data-session="${session}"] button.tab-close`);
  await close.click();
  await page.locator('dialog.dialog', { hasText: 'nicht gespeichert' }).locator('button.dialog-cancel').click();
  assert.equal(await area.inputValue(), 'vier\n');
  await close.click();
  await page.locator('dialog.dialog', { hasText: 'nicht gespeichert' }).locator('button.dialog-ok').click();
  await page.waitForSelector(`.terminal-panel[data-session="${session}"]`, { state: 'detached' });
  assert.deepEqual(page.problems, []);
});

// The bytes of the file `path` (absolute, up to 4 MiB), as base64, read through the page's own session.
const remoteBytes = (page, session, path) => page.evaluate(([id, file]) =>
  window.velnorApp.plugins.Ssh.sftpReadFile({ sessionId: id, path: file, maxBytes: 4194304 }).then((r) => r.data), [session, path]);
const writeRemote = (page, session, path, b64) => page.evaluate(([id, file, data]) =>
  window.velnorApp.plugins.Ssh.sftpWriteFile({ sessionId: id, path: file, data }), [session, path, b64]);

test('the editor leaves what is not UTF-8 text alone, and a save without edits writes nothing', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir } = await filesIn(t, "printf 'eins\\n' > text.txt");
  const here = `${suite.server.home}/${dir}`;
  const random = Buffer.alloc(1000);
  for (let i = 0; i < random.length; i++) random[i] = (i * 193 + 71) % 256;  // 0xFF and NULs among them
  // Each is refused with a sentence, the editor keeps what it showed, the file stays byte for byte.
  const notText = [
    ['zufall.bin', random],
    ['latin1.txt', Buffer.from('Grüße aus Köln\n', 'latin1')],
    ['nul.txt', Buffer.from('ascii\u0000mit NUL\n', 'utf8')],
    ['halb.txt', Buffer.from([0x61, 0xe2, 0x82])],  // a UTF-8 sequence cut short
  ];
  await files.locator('tr[data-name="text.txt"] button.entry-open').click();
  await files.locator('textarea.editor-text').waitFor();
  for (const [name, bytes] of notText) {
    await writeRemote(page, session, `${here}/${name}`, bytes.toString('base64'));
  }
  await files.locator('button.files-refresh').click();
  for (const [name, bytes] of notText) {
    await files.locator(`tr[data-name="${name}"] button.entry-open`).click();
    assert.match(await messageOf(files, new RegExp(`„${name.replace('.', '\\.')}“ ist keine Textdatei`)), /herunterladen/);
    assert.equal(await files.locator('.editor-path').textContent(), `${here}/text.txt`, name);
    assert.equal(await remoteBytes(page, session, `${here}/${name}`), bytes.toString('base64'), name);
  }

  // Windows line ends and a byte order mark: "Speichern" without edits writes nothing; with an
  // edit, both stay as they were.
  const crlf = Buffer.from('\ufeffZeile eins\r\nZeile zwei\r\n', 'utf8');
  await writeRemote(page, session, `${here}/windows.txt`, crlf.toString('base64'));
  await files.locator('button.files-refresh').click();
  await files.locator('tr[data-name="windows.txt"] button.entry-open').click();
  await page.waitForFunction(() => document.querySelector('.files-box .editor-path').textContent.endsWith('/windows.txt'));
  await recordCalls(page, 'sftpWriteFile');
  await files.locator('button.editor-save').click();
  await messageOf(files, /Keine Änderungen/);
  assert.deepEqual(await seenCalls(page, 'sftpWriteFile'), []);
  const area = files.locator('textarea.editor-text');
  await area.press('Control+End');
  await area.pressSequentially('Zeile drei\n');
  await area.press('Control+s');
  await messageOf(files, /Gespeichert/);
  assert.equal(Buffer.from(await remoteBytes(page, session, `${here}/windows.txt`), 'base64').toString('utf8'),
    '\ufeffZeile eins\r\nZeile zwei\r\nZeile drei\r\n');
  assert.deepEqual(page.problems, []);
});

test('the editor keeps what was not edited: lone CR line ends, a mix only when the save is confirmed; Tab is a tab, undo stays in it, Ctrl+S from the list', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir } = await filesIn(t);
  const here = `${suite.server.home}/${dir}`;
  const text = (path) => remoteBytes(page, session, path).then((b64) => Buffer.from(b64, 'base64').toString('utf8'));
  const open = async (name, content) => {
    await writeRemote(page, session, `${here}/${name}`, Buffer.from(content).toString('base64'));
    await files.locator('button.files-refresh').click();
    await files.locator(`tr[data-name="${name}"] button.entry-open`).click();
    await page.waitForFunction((n) => document.querySelector('.files-box .editor-path').textContent.endsWith(`/${n}`), name);
  };
  const area = files.locator('textarea.editor-text');
  // Tab goes into the text (a Makefile needs it), the box's undo takes it back; Esc, Tab leaves.
  await open('Makefile', 'all:\n');
  await area.press('Control+End');
  await area.press('Tab');
  await area.pressSequentially('true\n');
  assert.equal(await area.inputValue(), 'all:\n\ttrue\n');
  await area.press('Control+z');
  assert.equal(await area.inputValue(), 'all:\n');
  // Undone to the file as opened, further undos change nothing, in no other field either.
  await page.keyboard.press('Control+z');
  await page.keyboard.press('Control+z');
  assert.equal(await area.inputValue(), 'all:\n');
  assert.deepEqual(await page.evaluate(() => [document.activeElement.name, document.querySelector('.files-box .files-filter').value]),
    ['editor', '']);
  await area.press('Tab');
  await area.pressSequentially('echo fertig\n');
  // Saved with the focus elsewhere in the files view too.
  await files.locator('input.files-filter').focus();
  await page.keyboard.press('Control+s');
  await messageOf(files, /Gespeichert: .*\/Makefile$/);
  assert.equal(await text(`${here}/Makefile`), 'all:\n\techo fertig\n');
  await area.press('Escape');
  await area.press('Tab');
  assert.notEqual(await page.evaluate(() => document.activeElement.name), 'editor');

  // Old Mac line ends throughout come back as they were.
  await open('mac.txt', 'eins\rzwei');
  assert.equal(await files.locator('.files-message').textContent(), '', 'the note of the file before');
  await area.press('Control+End');
  await area.pressSequentially('\ndrei');
  await area.press('Control+s');
  await messageOf(files, /Gespeichert: .*\/mac\.txt$/);
  assert.equal(await text(`${here}/mac.txt`), 'eins\rzwei\rdrei');

  // A mix cannot come back from the box: said on opening, asked on saving, kept when refused.
  const mixed = 'eins\r\nzwei\ndrei\r\n';
  await open('gemischt.txt', mixed);
  assert.match(await messageOf(files, /gemischte Zeilenenden/), /beim Speichern werden alle zu LF/);
  await area.press('Control+End');
  await area.pressSequentially('vier\n');
  await area.press('Control+s');
  await page.locator('dialog.dialog', { hasText: 'gemischte Zeilenenden' }).locator('button.dialog-cancel').click();
  await messageOf(files, /Nicht gespeichert: .*\/gemischt\.txt$/);
  assert.equal(await text(`${here}/gemischt.txt`), mixed);
  await area.press('Control+s');
  await page.locator('dialog.dialog', { hasText: 'gemischte Zeilenenden' }).locator('button.dialog-ok').click();
  await messageOf(files, /Gespeichert: .*\/gemischt\.txt$/);
  assert.equal(await text(`${here}/gemischt.txt`), 'eins\nzwei\ndrei\nvier\n');
  assert.deepEqual(page.problems, []);
});

test('a file changed on the server since it was opened: the save asks, "Neu laden" shows the server\'s text', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir } = await filesIn(t, "printf 'original\\n' > shared.txt");
  const file = `${suite.server.home}/${dir}/shared.txt`;
  const onServer = async () => Buffer.from(await remoteBytes(page, session, file), 'base64').toString('utf8');
  const changeOnServer = (text) => writeRemote(page, session, file, Buffer.from(text).toString('base64'));
  const question = page.locator('dialog.dialog', { hasText: 'Die Datei wurde seit dem Öffnen auf dem Server geändert.' });
  await files.locator('tr[data-name="shared.txt"] button.entry-open').click();
  const area = files.locator('textarea.editor-text');
  await area.waitFor();
  await area.fill('von der Seite\n');
  await changeOnServer('changed-on-server\n');

  // "Abbrechen" keeps editing: nothing written, the edits stay.
  await area.press('Control+s');
  await question.locator('button.dialog-cancel').click();
  await messageOf(files, /Nicht gespeichert/);
  assert.equal(await onServer(), 'changed-on-server\n');
  assert.equal(await files.locator('.editor-dirty').isVisible(), true);
  // "Neu laden": the server's text, no edits.
  await area.press('Control+s');
  await question.locator('button.dialog-reload').click();
  await page.waitForFunction(() => document.querySelector('.files-box textarea.editor-text').value === 'changed-on-server\n');
  assert.equal(await files.locator('.editor-dirty').isVisible(), false);

  // Saves of our own ask nothing, the second included.
  for (const text of ['eins\n', 'zwei\n']) {
    await area.fill(text);
    await area.press('Control+s');
    await files.locator('.editor-dirty').waitFor({ state: 'hidden' });
    assert.equal(await onServer(), text);
  }
  assert.equal(await question.count(), 0);
  // "Überschreiben" writes the page's text over the server's.
  await changeOnServer('wieder geändert\n');
  await area.fill('drei\n');
  await area.press('Control+s');
  await question.locator('button.dialog-ok').click();
  await messageOf(files, /Gespeichert/);
  assert.equal(await onServer(), 'drei\n');
  // Grown past the editor's limit by saves of our own: still no question; a change meanwhile asks.
  const past = `${'x'.repeat(EDITOR_LIMIT)}\n`;
  for (const text of [past, `${past}noch eine Zeile\n`]) {
    await area.fill(text);
    await area.press('Control+s');
    await files.locator('.editor-dirty').waitFor({ state: 'hidden' });
    assert.equal(await onServer(), text);
  }
  assert.equal(await question.count(), 0);
  await changeOnServer(`${past}vom Server\n`);
  await area.fill(`${past}von der Seite\n`);
  await area.press('Control+s');
  await question.locator('button.dialog-cancel').click();
  await messageOf(files, /Nicht gespeichert/);
  assert.deepEqual(page.problems, []);
});

test('an editor open error names the file; one too large says the limit and to download it', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { files } = await filesIn(t, "echo geheim > geheim.txt && chmod 000 geheim.txt && head -c 2000000 /dev/zero | tr '\\0' a > gross.txt");
  await files.locator('tr[data-name="geheim.txt"] button.entry-open').click();
  assert.match(await messageOf(files, /Berechtigung/), /^„geheim\.txt“: Keine Berechtigung auf dem Server\./);
  await files.locator('tr[data-name="gross.txt"] button.entry-open').click();
  const said = await messageOf(files, /zu groß/);
  assert.match(said, /^„gross\.txt“: .*1 MiB.*herunterladen/);
  assert.equal(await files.locator('.files-message .error-detail code').textContent(), 'Die Datei ist zu groß für den Editor.');
});

test('a name that is a path, a dot or blank is refused before any call; the keys view likewise', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir } = await filesIn(t, 'touch quelle');
  // Beside this test's folder: a name of its own, as the home folder outlives the test.
  const up = `${dir}-oben`;
  const answer = async (value) => {
    await page.fill('dialog.dialog input[name=answer]', value);
    await page.click('dialog.dialog button.dialog-ok');
  };
  const refusals = [
    [`../${up}`, /kein „\/“/], ['a/b', /kein „\/“/], ['   ', /Namen eingeben/], ['', /Namen eingeben/],
    ['.', /„\.“ ist als Name nicht erlaubt/], ['..', /„\.\.“ ist als Name nicht erlaubt/],
  ];
  await recordCalls(page, 'sftpMkdir');
  await recordCalls(page, 'sftpRename');
  for (const [name, why] of refusals) {
    for (const open of [() => files.locator('button.files-mkdir').click(),
      () => files.locator('tr[data-name="quelle"] button.entry-rename').click()]) {
      await files.locator('.files-message').evaluate((n) => n.replaceChildren());
      await open();
      await answer(name);
      await messageOf(files, why);
      assert.ok(await files.locator('.files-message').evaluate((n) => n.classList.contains('error')), name);
    }
  }
  assert.deepEqual(await seenCalls(page, 'sftpMkdir'), []);
  assert.deepEqual(await seenCalls(page, 'sftpRename'), []);
  assert.equal(await files.locator('tr[data-name="quelle"]').count(), 1);
  const home = await page.evaluate(([id, path]) => window.velnorApp.plugins.Ssh.sftpList({ sessionId: id, path }),
    [session, suite.server.home]);
  assert.equal(home.entries.some((e) => e.name === up), false);

  // The keys view: a path, a backslash, blanks and dots are refused up front; a name too long
  // for the file system says so.
  await page.click('nav.views button[data-view="keys"]');
  await recordCalls(page, 'generateKey');
  const keys = page.locator('#view-keys');
  const keyCases = [
    ['a/b', /kein „\/“/], ['a\\b', /kein „\\“/], ['   ', /Namen eingeben/], ['..', /nicht erlaubt/],
  ];
  for (const [name, why] of keyCases) {
    await keys.locator('.key-result').evaluate((n) => n.replaceChildren());
    await keys.locator('[name=savePath]').fill(name);
    await keys.locator('button.generate-key').click();
    await keys.locator('.key-result .error', { hasText: why }).waitFor();
  }
  assert.deepEqual(await seenCalls(page, 'generateKey'), []);
  await keys.locator('[name=savePath]').fill('k'.repeat(300));
  await keys.locator('button.generate-key').click();
  await keys.locator('.key-result .error .error-sentence', { hasText: /^Der Name ist zu lang/ }).waitFor();
  assert.equal(await keys.locator('.key-result .error-detail code').textContent(), 'File name too long');
});

test('"Befehl ausführen" says when the output reached its limit of 256 KiB', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { files } = await filesIn(t);
  const run = async (command) => {
    await files.locator('[name=command]').fill(command);
    await files.locator('form.command button').click();
    await files.locator('.command-out', { hasText: 'Exit-Code' }).waitFor({ timeout: 20000 });
  };
  await run("head -c 300000 /dev/zero | tr '\\0' a");
  assert.equal(await files.locator('.command-note').isVisible(), true);
  assert.match(await files.locator('.command-note').textContent(), /Ausgabe hat die Grenze von 256 KiB erreicht/);
  await run('echo kurz');
  assert.equal(await files.locator('.command-note').isVisible(), false);
});

test('failures read as sentences, the host\'s text behind "Details"', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, files } = await filesIn(t, 'mkdir vorhanden voll && touch voll/x ziel quelle');
  const said = async (pattern) => {
    const sentence = files.locator('.files-message .error-sentence');
    await sentence.filter({ hasText: pattern }).waitFor({ timeout: 15000 })
      .catch(async () => assert.fail(`the files view says: ${await files.locator('.files-message').textContent()}`));
    const text = await sentence.textContent();
    // The sentence leads; the library's English stays behind "Details".
    assert.doesNotMatch(text, /Failure|\(|\)/);
    return files.locator('.files-message .error-detail code').textContent();
  };
  const answer = async (value) => {
    await page.fill('dialog.dialog input[name=answer]', value);
    await page.click('dialog.dialog button.dialog-ok');
  };
  await files.locator('button.files-mkdir').click();
  await answer('vorhanden');
  assert.equal(await said(/^Ordner existiert bereits\.$/), 'Failure');

  await files.locator('tr[data-name="voll"] button.entry-delete').click();
  await page.click('dialog.dialog button.dialog-ok');
  await said(/^Ordner ist nicht leer\./);

  await files.locator('tr[data-name="quelle"] button.entry-rename').click();
  await answer('ziel');
  await said(/^Ziel existiert bereits\.$/);
  assert.equal(await files.locator('tr[data-name="quelle"]').count(), 1);

  // A name too long for the server: it refuses the request (SSH_FX_BAD_MESSAGE), which is no
  // answer it garbled.
  await files.locator('button.files-mkdir').click();
  await answer('n'.repeat(300));
  assert.equal(await said(/^Der Server hat die Anfrage als ungültig abgelehnt/), 'Bad message');

  // The page's own wording table for what the plugins and servers say.
  const cases = await page.evaluate(async () => {
    const { explain, Action } = await import('/js/errors.js');
    return [
      ['Failure', Action.upload], ['Permission denied', Action.save], ['No such file', Action.list],
      ['Sitzung nicht gefunden.', Action.upload], ['Verbindung zum Host getrennt.', Action.download],
      ['Dieses Schlüsselformat wird auf dem iPhone noch nicht unterstützt. Bitte einen Ed25519-Schlüssel im OpenSSH-Format verwenden.', Action.other],
      ['some library text nobody worded', Action.mkdir],
      ['SFTP protocol error: short packet', Action.list], ['File name too long', Action.other],
    ].map(([raw, action]) => explain(new Error(raw), action));
  });
  assert.match(cases[0].text, /kein Platz mehr.*Rechte/);
  assert.equal(cases[0].detail, 'Failure');
  assert.equal(cases[1].text, 'Keine Berechtigung auf dem Server.');
  assert.equal(cases[2].text, 'Ordner nicht gefunden.');
  assert.match(cases[3].text, /Sitzung gibt es nicht mehr/);
  assert.match(cases[4].text, /Velnor-Host ist nicht erreichbar/);
  assert.doesNotMatch(cases[5].text, /iPhone/);
  assert.match(cases[5].text, /Ed25519/);
  assert.deepEqual(cases[6], { text: 'Der Ordner konnte nicht angelegt werden.', detail: 'some library text nobody worded' });
  assert.equal(cases[7].text, 'Der Server hat eine unverständliche Antwort geschickt.');
  assert.match(cases[8].text, /^Der Name ist zu lang/);
});

test('every failed upload shows in the transfers panel and the files view', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir } = await filesIn(t);
  const drop = (name, text) => page.evaluate(([id, fileName, body]) => {
    const zone = document.querySelector(`.terminal-panel[data-session="${id}"] .drop-zone`);
    const data = new DataTransfer();
    data.items.add(new File([body], fileName, { type: 'text/plain' }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, [session, name, text]);
  const failedRow = (name) => page.locator('.transfer[data-state="failed"]', { hasText: name });
  const failedRowThere = (name) => failedRow(name).waitFor({ state: 'attached' });

  // The host's answers as docs/protocol.md gives them: a full data folder, and no answer at all.
  await page.route('**/upload?*', (route) => route.fulfill({ status: 507, contentType: 'text/plain',
    body: 'Not enough space in the data folder for this file: No space left on device' }));
  await drop('voll.txt', 'x');
  assert.match(await messageOf(files, /voll\.txt/), /nicht genug Platz/);
  await failedRowThere('voll.txt');
  assert.match(await failedRow('voll.txt').locator('.error-detail code').textContent(), /^HTTP 507: Not enough space/);
  await page.unroute('**/upload?*');
  await page.route('**/upload?*', (route) => route.abort('connectionreset'));
  await drop('weg.txt', 'x');
  assert.match(await messageOf(files, /weg\.txt/), /Velnor-Host ist nicht erreichbar/);
  await failedRowThere('weg.txt');
  await page.unroute('**/upload?*');

  // The session gone: the file reached the host, the remote side refuses. (The folder goes first:
  // nobody is left to remove it later.)
  await page.evaluate(([id, name]) => window.velnorApp.plugins.Ssh.exec({ sessionId: id, command: `rm -rf ~/${name}` }),
    [session, dir]);
  await page.evaluate((id) => window.velnorApp.plugins.Ssh.disconnect({ sessionId: id }), session);
  await page.waitForSelector(`.terminal-panel[data-session="${session}"][data-state="closed"]`);
  await drop('spaet.txt', 'x');
  await messageOf(files, /Sitzung gibt es nicht mehr|Sitzung ist getrennt/);
  await failedRowThere('spaet.txt');
  await page.click('nav.views button[data-view="transfers"]');
  await page.screenshot({ path: join(shotDir, 'transfers-failed.png') });
  // Nothing is left running, nothing reported as an uncaught error.
  assert.equal(await page.locator('.transfer[data-state="running"]').count(), 0);
  assert.deepEqual(page.problems.filter((p) => !/status of 507|ERR_CONNECTION_RESET/.test(p)), []);
});

test('drops: files only where the files view is, every dropped file arrives, a folder or a shared name refused', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir, panel } = await filesIn(t);
  const here = `${suite.server.home}/${dir}`;
  const local = host.ensure('drops', 'ordner');
  writeFileSync(join(local, 'drin.txt'), 'im Ordner\n');
  writeFileSync(host.path('drops', 'eins.txt'), 'eins\n');
  writeFileSync(host.path('drops', 'daneben.txt'), 'daneben\n');
  // Files of this machine dragged in through the browser's own drag and drop.
  const cdp = await page.context().newCDPSession(page);
  const dropAt = async (where, paths) => {
    const box = await where.boundingBox();
    const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    const data = { items: [], files: paths, dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
  };
  // Any drag the page leaves to the browser: it would open the file in place of the page.
  await page.evaluate(() => {
    window.leftToBrowser = [];
    for (const type of ['dragover', 'drop']) {
      window.addEventListener(type, (event) => {
        if (!event.defaultPrevented) window.leftToBrowser.push(`${type} on ${event.target.className}`);
      });
    }
  });
  await dropAt(panel.locator('.terminal-screen'), [host.path('drops', 'daneben.txt')]);
  await dropAt(page.locator('nav.views'), [host.path('drops', 'daneben.txt')]);
  assert.deepEqual(await page.evaluate(() => window.leftToBrowser), []);
  // Onto the toolbar: into the folder listed. The folder beside the file is refused.
  await dropAt(files.locator('.files-toolbar'), [host.path('drops', 'eins.txt'), local]);
  await files.locator('tr[data-name="eins.txt"]').waitFor({ timeout: 20000 });
  await page.locator('.transfer[data-state="failed"]', { hasText: 'ordner' }).locator('.error-sentence',
    { hasText: /^„ordner“ ist ein Ordner; Ordner lassen sich nicht hochladen/ }).waitFor({ state: 'attached' });

  // Two drops at once, the second during the first one's hand-over; then two files that share a
  // name beside a third: the shared name is refused, no file of it goes up.
  const said = await page.evaluate((id) => {
    const zone = document.querySelector(`.terminal-panel[data-session="${id}"] .drop-zone`);
    const drop = (list) => {
      const data = new DataTransfer();
      for (const [name, text] of list) data.items.add(new File([text], name, { type: 'text/plain' }));
      zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    };
    drop([['zwei.txt', 'z'.repeat(2 << 20)]]);
    drop([['drei.txt', 'drei\n']]);
    drop([['gleich.txt', 'aus x\n'], ['gleich.txt', 'aus y\n'], ['anders.txt', 'anders\n']]);
    return document.querySelector(`.terminal-panel[data-session="${id}"] .files-message`).textContent;
  }, session);
  assert.match(said, /mehrere der abgelegten Dateien heißen „gleich\.txt“/);
  for (const name of ['zwei.txt', 'drei.txt', 'anders.txt']) await files.locator(`tr[data-name="${name}"]`).waitFor({ timeout: 20000 });
  assert.equal(await page.locator('.transfer[data-state="failed"]', { hasText: 'gleich.txt' }).count(), 2);
  assert.equal(Buffer.from(await remoteBytes(page, session, `${here}/drei.txt`), 'base64').toString(), 'drei\n');
  const listed = await page.evaluate(([id, path]) => window.velnorApp.plugins.Ssh.sftpList({ sessionId: id, path }),
    [session, here]);
  assert.deepEqual(listed.entries.filter((e) => !e.name.startsWith('.')).map((e) => [e.name, e.size])
    .sort(([a], [b]) => a.localeCompare(b)), [['anders.txt', 7], ['drei.txt', 5], ['eins.txt', 5], ['zwei.txt', 2 << 20]]);
  assert.equal(await page.locator('.transfer', { hasText: 'daneben.txt' }).count(), 0);
  assert.deepEqual(page.problems, []);
});

test('links: one to a folder lists it, one to a file opens and downloads it, one to nothing says so', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, files, dir } = await filesIn(t,
    "mkdir ziel && touch ziel/drin.txt && printf 'sechs\\n' > a.txt && ln -s ziel zum-ordner && ln -s a.txt zur-datei" +
    ' && ln -s nirgends ins-leere');
  // The row says it is a link, and whose size it shows.
  const link = files.locator('tr[data-name="zur-datei"]');
  assert.equal(await link.locator('button.entry-open').textContent(), 'zur-datei →');
  assert.equal(await link.locator('td.num').textContent(), 'Link: 5 B');
  assert.match(await link.locator('td.num').getAttribute('title'), /Verknüpfung selbst/);

  await files.locator('tr[data-name="zum-ordner"] button.entry-open').click();
  await files.locator('tr[data-name="drin.txt"]').waitFor();
  assert.match(await files.locator('nav.crumbs').textContent(), new RegExp(`${dir}/ziel/$`));
  assert.match(await messageOf(files, /Verknüpfung/), /„zum-ordner“ ist eine Verknüpfung/);
  await files.locator('button.files-up').click();

  await files.locator('tr[data-name="zur-datei"] button.entry-open').click();
  await page.waitForFunction(() => document.querySelector('.files-box textarea.editor-text')?.value === 'sechs\n');
  await files.locator('button.editor-close').click();

  await files.locator('tr[data-name="ins-leere"] button.entry-open').click();
  assert.match(await messageOf(files, /ins Leere/), /„ins-leere“ ist eine Verknüpfung, die ins Leere zeigt/);
  assert.equal(await files.locator('.editor').isVisible(), false);

  await files.locator('tr[data-name="zur-datei"] button.entry-download').click();
  await page.waitForSelector('.transfer[data-direction="download"][data-state="done"]', { state: 'attached', timeout: 20000 });
  assert.equal(readFileSync(host.path('Documents', 'Downloads', 'zur-datei'), 'utf8'), 'sechs\n');
  assert.deepEqual(page.problems, []);
});

// A row by its entry's name, whatever the name holds.
const rowOf = (files, name) => files.locator(`tr.entry[data-name="${name.replace(/[\\"]/g, '\\$&').replace(/\n/g, '\\a ')}"]`);

test('odd names from the server: hidden characters as codes, not UTF-8 said so, no path as a name; a 100 KB error text', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, files } = await filesIn(t,
    "for n in 'bidi\\342\\200\\256gpj.exe' 'neue\\nzeile' 'kaputt\\377'; do echo hallo > \"$(printf \"$n\")\"; done" +
    " && mkdir \"$(printf 'ordner\\377')\"");
  const bidi = rowOf(files, 'bidi\u202Egpj.exe');
  assert.equal(await bidi.locator('button.entry-open').textContent(), 'bidi⟨U+202E⟩gpj.exe');
  assert.equal(await rowOf(files, 'neue\nzeile').locator('button.entry-open').textContent(), 'neue⟨U+000A⟩zeile');

  // The host hands the page "�" for the bad byte; the server knows no file of that name.
  await rowOf(files, 'kaputt\uFFFD').locator('button.entry-open').click();
  assert.match(await messageOf(files, /UTF-8/), /„kaputt�“: Der Name ist auf dem Server kein gültiges UTF-8/);
  await files.locator('button.files-refresh').click();
  await files.locator('.files-message:empty').waitFor();
  await rowOf(files, 'ordner\uFFFD').locator('button.entry-open').click();
  assert.match(await messageOf(files, /UTF-8/), /^Der Name ist auf dem Server kein gültiges UTF-8/);

  // A finished download's row: its path shows the code, and the override reaches nothing after it.
  await bidi.locator('button.entry-download').click();
  const done = page.locator('.transfer[data-direction="download"][data-state="done"]');
  await done.locator('a.download-link').waitFor({ state: 'attached', timeout: 20000 });
  assert.equal(readFileSync(host.path('Documents', 'Downloads', 'bidi\u202Egpj.exe'), 'utf8'), 'hallo\n');
  const row = await done.textContent();
  assert.ok(!row.includes('\u202E') && row.includes('bidi⟨U+202E⟩gpj.exe'), row);
  // A control character in the name: kept in Downloads, not offered to the browser (the host
  // would refuse it).
  await rowOf(files, 'neue\nzeile').locator('button.entry-download').click();
  const kept = page.locator('.transfer[data-state="done"]', { hasText: 'neue⟨U+000A⟩zeile' });
  await kept.locator('.transfer-info', { hasText: 'Steuerzeichen' }).waitFor({ state: 'attached', timeout: 20000 });
  assert.equal(await kept.locator('a.download-link').count(), 0);
  assert.equal(readFileSync(host.path('Documents', 'Downloads', 'neue\nzeile'), 'utf8'), 'hallo\n');

  // Listed names that would be the folder itself or another path are not offered.
  await page.evaluate(() => {
    const Ssh = window.velnorApp.plugins.Ssh;
    const list = Ssh.sftpList;
    Ssh.sftpList = async (options) => {
      const listing = await list(options);
      return { ...listing, entries: [...listing.entries, { name: '', type: 'file' }, { name: 'a/b', type: 'file' }] };
    };
  });
  await files.locator('button.files-refresh').click();
  assert.match(await messageOf(files, /unmöglichem Namen/), /2 Einträge mit unmöglichem Namen/);
  assert.equal(await rowOf(files, 'a/b').count(), 0);
  assert.equal(await files.locator('tr.entry[data-name=""]').count(), 0);
  assert.equal(await files.locator('tr.entry').count(), 4);

  // A server's 100 KB error text, opened: it stays in a box of its own, the listing in view.
  for (const text of ['P'.repeat(100000), 'wort '.repeat(20000)]) {
    await page.evaluate((raw) => window.velnorApp.current.files.fail(new Error(raw), 'list'), text);
    await files.locator('.files-message details.error-detail summary').click();
    const sizes = await files.locator('.files-message').evaluate((m) => ({ height: m.offsetHeight, wide: m.scrollWidth > m.clientWidth }));
    assert.ok(sizes.height < 250 && !sizes.wide, JSON.stringify(sizes));
    assert.ok(await rowOf(files, 'neue\nzeile').isVisible());
  }
  assert.deepEqual(page.problems, []);
});

test('a download: kept under its own name, a stall shown as such, aborted with its session only after asking', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  // Sparse on the server: large to send, nothing to write there.
  const { page, session, files, panel } = await filesIn(t, "truncate -s 16G gross.bin && printf 'b\\n' > 'back\\slash.txt'");
  const row = (name) => page.locator('.transfer[data-direction="download"]', { hasText: name });
  // A backslash is part of the name: done means the file is in Downloads under that name.
  await files.locator('tr[data-name="back\\\\slash.txt"] button.entry-download').click();
  await page.waitForFunction(() => [...document.querySelectorAll('.transfer')].some((n) => n.textContent.includes('back\\slash.txt') &&
    (n.dataset.state === 'failed' || n.querySelector('.download-path, .error-text'))), null, { timeout: 20000 });
  const slash = row('back\\slash.txt');
  if ((await slash.getAttribute('data-state')) !== 'failed') {
    assert.equal(await slash.locator('.download-path').count(), 1, await slash.textContent());
    assert.equal(await slash.locator('.download-path').textContent(), join(host.path('Documents', 'Downloads'), 'back\\slash.txt'));
  }

  await files.locator('tr[data-name="gross.bin"] button.entry-download').click();
  const big = row('gross.bin');
  // (The rows are in the transfers view, out of sight.)
  await big.locator('.transfer-info', { hasText: /\/s$/ }).waitFor({ state: 'attached', timeout: 20000 });
  // The server's SFTP side of this connection stops answering for a while, its shell does not.
  // (sftp-server runs under a `sh -c` of its own, beside this shell.)
  await typeIn(page, session, 'echo "sftp=$(pgrep -d, -x -P "$(pgrep -d, -P $PPID)" sftp-server)"\n');
  const pids = /^sftp=([\d,]+)$/m.exec(await waitForTerminal(page, /^sftp=\d[\d,]*$/m))[1].split(',').map(Number);
  const signal = (name) => pids.forEach((pid) => {
    try {
      process.kill(pid, name);
    } catch (e) {
      if (e.code !== 'ESRCH') throw e;  // gone with its session
    }
  });
  const resume = () => signal('SIGCONT');
  t.after(resume);
  signal('SIGSTOP');
  await big.locator('.transfer-info', { hasText: /stockt, seit \d+ s keine Daten$/ }).waitFor({ state: 'attached', timeout: 15000 });
  assert.equal(await big.getAttribute('data-stalled'), 'true');

  // "Trennen" asks first while it runs; "Abbrechen" keeps both.
  const question = (text) => page.locator('dialog.dialog', { hasText: text });
  await panel.locator('button.disconnect').click();
  await question('Die laufende Übertragung wird abgebrochen.').locator('button.dialog-cancel').click();
  assert.equal(await panel.getAttribute('data-state'), 'ready');
  resume();
  await page.waitForSelector('.transfer[data-stalled="false"]', { state: 'attached', timeout: 15000 });
  assert.equal(await big.getAttribute('data-state'), 'running');

  // × names both the shell and the transfer; the transfer then reads as cancelled.
  await page.locator(`.tab[data-session="${session}"] button.tab-close`).click();
  const closing = question('läuft die Shell noch');
  assert.match(await closing.textContent(), /Die laufende Übertragung wird abgebrochen\./);
  await closing.locator('button.dialog-ok').click();
  await page.waitForSelector('.transfer[data-state="cancelled"]', { state: 'attached', timeout: 30000 });
  assert.equal(await big.locator('.error-sentence').textContent(), 'Abgebrochen, weil die Sitzung beendet wurde.');
  assert.deepEqual(page.problems, []);
});

test('"hier" opens the folder the shell names in its own OSC 7; without one the home folder, said so', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const { page, session, files, dir } = await filesIn(t, "mkdir -p 'tief/mit leer'");
  const cwdOf = () => page.evaluate((id) => window.velnorApp.sessions.get(id).cwd || null, session);
  // The test sshd's shell sends no OSC 7: the home folder, and the view says so.
  assert.equal(await cwdOf(), null);
  await files.locator('button.files-here').click();
  await messageOf(files, /Home-Ordner/);
  await page.waitForFunction(([id, home]) => document.querySelector(`.terminal-panel[data-session="${id}"] .crumbs`).title === home,
    [session, suite.server.home]);
  // The shell moves into a folder (a space in its name) and says so itself with an OSC 7, as
  // shells set up for it do at each prompt: "hier" opens that folder.
  const folder = `${suite.server.home}/${dir}/tief/mit leer`;
  const crumbsAre = (path) => page.waitForFunction(([id, wanted]) =>
    document.querySelector(`.terminal-panel[data-session="${id}"] .crumbs`).title === wanted, [session, path]);
  await typeIn(page, session, "cd tief/mit\\ leer && touch da.txt && printf '\\033]7;file://%s%s\\007' \"$(hostname)\" \"$(pwd | sed 's/ /%20/g')\"" +
    ' && echo unten-$((2+2))\n');
  await waitForTerminal(page, /^unten-4$/m);
  assert.equal(await cwdOf(), folder);
  await files.locator('button.files-here').click();
  await crumbsAre(folder);
  await files.locator('tr[data-name="da.txt"]').waitFor();

  // Somewhere else and back up: each OSC 7 the shell sends moves "hier" with it.
  await files.locator('button.files-up').click();
  await crumbsAre(`${suite.server.home}/${dir}/tief`);
  await typeIn(page, session, "cd ../.. && printf '\\033]7;file://%s%s\\007' \"$(hostname)\" \"$PWD\" && echo oben-$((3+3))\n");
  await waitForTerminal(page, /^oben-6$/m);
  assert.equal(await cwdOf(), `${suite.server.home}/${dir}`);
  await files.locator('button.files-here').click();
  await crumbsAre(`${suite.server.home}/${dir}`);
  await files.locator('tr[data-name="tief"]').waitFor();
  assert.deepEqual(page.problems, []);
});

test('desktop wording and layout: About, the key hidden in the form, 800×600 and 1280×800', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  // More entries than are drawn at once: the rows not drawn stand in a spacer row.
  const { page, files } = await filesIn(t, 'touch ein-recht-langer-dateiname-der-nicht-passt.txt && printf \'# Notizen\\nServer neu starten\\n\' > kurz.txt && mkdir ordner' +
    " && seq -f 'weitere-%03g' 1 100 | xargs touch",
    { width: 800, height: 600 });
  // Every action button of a row lies inside the files view.
  const box = await files.boundingBox();
  for (const name of ['kurz.txt', 'ordner']) {
    for (const button of await files.locator(`tr[data-name="${name}"] .entry-actions button`).all()) {
      const b = await button.boundingBox();
      assert.ok(b.x >= box.x && b.x + b.width <= box.x + box.width + 0.5, `${name}: ${JSON.stringify({ b, box })}`);
    }
  }
  // Narrow, some columns give way: each cell stays under its own heading, and a short name is read
  // whole, in a name column that takes the room they left.
  const columns = async () => files.evaluate((view) => {
    const edges = (row) => [...row.cells].map((cell) => {
      const r = cell.getBoundingClientRect();
      return [Math.round(r.left), Math.round(r.right)];
    });
    const name = view.querySelector('tr[data-name="kurz.txt"] .entry-open');
    return { head: edges(view.querySelector('thead tr')), row: edges(view.querySelector('tr[data-name="kurz.txt"]')),
      nameWhole: name.scrollWidth <= name.clientWidth, nameWidth: view.querySelector('thead th.name').offsetWidth,
      table: view.querySelector('.files-table').offsetWidth };
  });
  const narrow = await columns();
  assert.deepEqual(narrow.row, narrow.head);
  assert.ok(narrow.nameWhole && narrow.nameWidth > narrow.table * 0.3, JSON.stringify(narrow));
  await page.screenshot({ path: join(shotDir, 'files-800x600.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
  const wide = await columns();
  assert.deepEqual(wide.row, wide.head);
  await files.locator('tr[data-name="kurz.txt"] button.entry-open').click();
  await files.locator('textarea.editor-text').waitFor();
  await files.locator('[name=command]').fill('uname -sr');
  await files.locator('form.command button').click();
  await files.locator('.command-out', { hasText: 'Exit-Code' }).waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(shotDir, 'files-1280x800.png') });

  await page.click('nav.views button[data-view="about"]');
  await page.waitForSelector('dd[data-key="system"]');
  const about = await page.textContent('#view-about');
  assert.doesNotMatch(about, /ios|iPhone/i);
  assert.match(await page.textContent('dd[data-key="system"]'), /Linux/);

  await page.click('nav.views button[data-view="connections"]');
  await page.selectOption('[name=authType]', 'key');
  await page.fill('[name=privateKey]', readFileSync(suite.server.key, 'utf8'));
  assert.equal(await page.locator('[name=privateKey]').evaluate((n) => getComputedStyle(n).webkitTextSecurity), 'disc');
  await page.screenshot({ path: join(shotDir, 'key-hidden.png') });
  writeFileSync(join(shotDir, 'viewport.txt'), '800x600 and 1280x800\n');
});
