// The terminal tab as a person uses it every day, in a real browser against the host and a real
// sshd: asked before a running session closes; a refused password asked again in the same tab;
// the user name required and quick connect; copy, paste and the multi-line question; font size,
// theme, the shell's title and folder, activity and tabs by keyboard; a hostile title and a link
// hiding its address; search in the scrollback; the renderer and its fallback; a dead link found
// by the page's probes; the header at 800 px.
// Usage: node daily.e2e.mjs VELNOR_BINARY WEB_ROOT E2E_SSHD SCREENSHOT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Host, TestSshd, freePort, openPage, terminalText, waitForTerminal } from '../lib/harness.mjs';
import { connect, panelOf, readyTerminal, recordCalls, seenCalls, sshdSuite, stateOf, statusOf, typeIn,
  waitState } from '../lib/sessions.mjs';

const [velnorBinary, webRoot, sshdBinary, shotDir] = process.argv.slice(2);
const suite = sshdSuite(new Host(velnorBinary, webRoot), sshdBinary, shotDir);
const { host } = suite;

const newPage = (viewport = { width: 1200, height: 760 }, terminalSettings = null) =>
  openPage(suite.browser, host.url, viewport, { terminalSettings, clipboard: true });
const dialog = (page, text) => page.locator('dialog.dialog', { hasText: text });

test('a running session closes only when the user says so: page and tab', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  await typeIn(page, session, 'echo da-$((2+2))\n');
  await waitForTerminal(page, /da-4/);

  // Closing the page: the browser's own question, answered "stay".
  const asked = new Promise((resolve) => {
    page.once('dialog', async (d) => {
      resolve(d.type());
      await d.dismiss();
    });
  });
  await page.close({ runBeforeUnload: true });
  assert.equal(await asked, 'beforeunload');
  assert.equal(page.isClosed(), false);

  // × is a labelled button; "Abbrechen" keeps the shell, "Schließen" ends it.
  const close = page.locator(`.tab[data-session="${session}"] button.tab-close`);
  assert.match(await close.getAttribute('aria-label'), /Tab schließen/);
  await close.click();
  await dialog(page, 'läuft die Shell noch').locator('button.dialog-cancel').click();
  assert.equal(await stateOf(page, session), 'ready');
  await typeIn(page, session, 'echo noch-$((3+3))\n');
  await waitForTerminal(page, /noch-6/);
  await close.click();
  await dialog(page, 'läuft die Shell noch').locator('button.dialog-ok').click();
  await page.waitForSelector(panelOf(session), { state: 'detached' });

  // Nothing open any more: the page closes without a question.
  const second = await readyTerminal(page, suite.server);
  await page.click(`${panelOf(second)} button.disconnect`);
  await waitState(page, second, ['closed']);
  await page.click(`.tab[data-session="${second}"] button.tab-close`);
  await page.waitForSelector(panelOf(second), { state: 'detached' });
  assert.equal(await dialog(page, 'Shell').count(), 0);
  let questions = 0;
  page.on('dialog', async (d) => {
    questions++;
    await d.accept();
  });
  await page.close({ runBeforeUnload: true });
  await new Promise((resolve) => {
    page.once('close', resolve);
  });
  assert.equal(questions, 0);
});

test('a reload asks first, then says which sessions it ended; once', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const first = await readyTerminal(page, suite.server);
  await typeIn(page, first, 'printf "\\033]0;projekt-a\\007"; echo a-$((1+1))\n');
  await page.locator(`.tab[data-session="${first}"] .tab-title`, { hasText: 'projekt-a' }).waitFor();
  await readyTerminal(page, suite.server);
  let asked = 0;
  page.on('dialog', async (d) => {
    asked++;
    await d.accept();
  });
  await page.reload();
  await page.waitForSelector('body[data-connected="true"]');
  assert.equal(asked, 1);
  assert.equal(await page.locator('.tab').count(), 0);
  const note = page.locator('.connections-note');
  assert.equal(await note.textContent(), `Beim Neuladen der Seite wurden 2 Sitzungen beendet: projekt-a, ${suite.server.user}@127.0.0.1. OK`);
  await note.locator('button').click();
  await note.waitFor({ state: 'detached' });
  await page.reload();
  await page.waitForSelector('body[data-connected="true"]');
  assert.equal(await note.count(), 0);
  assert.equal(asked, 1);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('closing a tab leaves what is shown: one beside it or from another view changes nothing, the shown one gives way to its neighbour', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const tabs = [];
  for (let i = 0; i < 4; i++) tabs.push(await readyTerminal(page, suite.server));
  const shown = () => page.evaluate(() => window.velnorApp.current?.id || null);
  const close = async (session) => {
    await page.click(`.tab[data-session="${session}"] button.tab-close`);
    await page.click('dialog.dialog button.dialog-ok');
    await page.waitForSelector(panelOf(session), { state: 'detached' });
  };
  const [first, second, third, fourth] = tabs;
  await page.click(`.tab[data-session="${first}"] .tab-select`);
  await close(third);
  assert.equal(await shown(), first);
  await close(first);
  assert.equal(await shown(), second);
  await page.click(`.tab[data-session="${fourth}"] .tab-select`);
  await close(fourth);
  assert.equal(await shown(), second);
  await typeIn(page, second, 'echo weiter-$((2+3))\n');
  await waitForTerminal(page, /weiter-5/, { session: second });
  await page.click('nav.views button[data-view="connections"]');
  const other = await readyTerminal(page, suite.server);
  await page.click('nav.views button[data-view="keys"]');
  await close(other);
  assert.equal(await page.isVisible('#view-keys'), true);
  assert.equal(await shown(), null);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a refused password is asked again in the same tab, three tries, and never sent again unasked', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await connect(page, suite.server, { password: 'falsch-1' });
  await recordCalls(page, 'connect');
  await dialog(page, 'Versuch 1 von 3').waitFor({ timeout: 20000 });
  assert.equal(await stateOf(page, session), 'asking');
  await page.fill('dialog.dialog input[name=password]', 'falsch-2');
  await page.click('dialog.dialog button.dialog-ok');
  await dialog(page, 'Versuch 2 von 3').waitFor({ timeout: 20000 });
  await page.fill('dialog.dialog input[name=password]', suite.server.password);
  await page.click('dialog.dialog button.dialog-ok');
  await waitState(page, session, ['ready']);
  assert.equal(await page.locator('.terminal-panel').count(), 1);
  assert.deepEqual((await seenCalls(page, 'connect')).map((c) => [c.sessionId, c.password]),
    [[session, 'falsch-2'], [session, suite.server.password]]);
  await typeIn(page, session, 'echo drin-$((1+1))\n');
  await waitForTerminal(page, /drin-2/);
  await page.click(`${panelOf(session)} button.disconnect`);
  await waitState(page, session, ['closed']);

  // Three refusals end the tries; "Neu verbinden" then asks before it sends anything.
  const other = await connect(page, suite.server, { password: 'falsch-a' });
  await recordCalls(page, 'connect');
  for (const n of [1, 2]) {
    await dialog(page, `Versuch ${n} von 3`).waitFor({ timeout: 20000 });
    await page.fill('dialog.dialog input[name=password]', `falsch-${n}`);
    await page.click('dialog.dialog button.dialog-ok');
  }
  await waitState(page, other, ['error']);
  const refused = await statusOf(page, other);
  assert.equal(refused.code, 'auth-failed');
  assert.equal(refused.sentence, 'Die Anmeldung wurde abgelehnt: Benutzername, Passwort oder Schlüssel stimmen nicht. ' +
    'Nach 3 Versuchen aufgegeben.');
  assert.equal(refused.detail, 'Authentication failed (permission denied) · Code: auth-failed');
  await page.click(`${panelOf(other)} button.reconnect`);
  await dialog(page, 'abgelehnt').waitFor();
  assert.equal((await seenCalls(page, 'connect')).length, 2);
  await page.click('dialog.dialog button.dialog-cancel');
  assert.equal(await stateOf(page, other), 'error');

  // Corrected in the form: the same tab tries again, no tab is added.
  const tabs = await page.locator('.terminal-panel').count();
  const again = await connect(page, suite.server);
  assert.equal(again, other);
  assert.equal(await page.locator('.terminal-panel').count(), tabs);
  await waitState(page, other, ['ready']);

  // Cancelled at the prompt: ended by the user, not failed; a new try asks first.
  const cancelled = await connect(page, suite.server, { password: 'falsch-x' });
  await dialog(page, 'Versuch 1 von 3').waitFor({ timeout: 20000 });
  await page.keyboard.press('Escape');
  await waitState(page, cancelled, ['closed', 'error']);
  assert.deepEqual(await statusOf(page, cancelled), { state: 'closed', code: 'cancelled', sentence: 'Abgebrochen.',
    detail: 'Code: cancelled' });
  await page.click(`${panelOf(cancelled)} button.reconnect`);
  await dialog(page, 'abgelehnt').waitFor();
  await page.fill('dialog.dialog input[name=password]', suite.server.password);
  await page.click('dialog.dialog button.dialog-ok');
  await waitState(page, cancelled, ['ready']);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the status line says how a session ended in a sentence, the host\'s text and code behind "Details"', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  // Nobody listens on the port.
  const refused = await connect(page, { ...suite.server, port: await freePort() });
  await waitState(page, refused, ['error', 'lost']);
  assert.deepEqual(await statusOf(page, refused), { state: 'error', code: 'network-error',
    sentence: 'Der Server lehnt die Verbindung ab: an diesem Port nimmt kein SSH-Dienst an.',
    detail: 'Connection refused · Code: network-error' });
  const details = page.locator(`${panelOf(refused)} .status-text details.error-detail`);
  assert.equal(await details.locator('code').isVisible(), false);
  await details.locator('summary').click();
  assert.equal(await details.locator('code').isVisible(), true);

  // The shell ends while the connection stays.
  const ended = await readyTerminal(page, suite.server);
  await typeIn(page, ended, 'exit\n');
  await waitState(page, ended, ['closed']);
  assert.deepEqual(await statusOf(page, ended), { state: 'closed', code: 'session-ended',
    sentence: 'Die Shell wurde beendet; die Sitzung ist zu Ende.', detail: 'Code: session-ended' });

  // What else the host sends: a sentence each, never its code or a library's English.
  const cases = await page.evaluate(async () => {
    const { statusWording } = await import('/js/errors.js');
    return [
      { code: 'auth-failed', message: 'The server does not accept password authentication' },
      { code: 'auth-failed', message: 'Der SSH-Agent wird auf dem iPhone nicht unterstützt.' },
      { code: 'auth-failed', message: 'Ungültiger Schlüssel oder falsche Passphrase (invalid private key or passphrase)' },
      { code: 'key-file-missing', message: 'SSH-Schlüssel ist leer oder konnte nicht gelesen werden. Bitte die Schlüsseldatei in der Verbindung neu auswählen.' },
      { code: 'error', message: 'Der Jump-Host erlaubt keine Weiterleitung.', hop: { name: 'Sprung', host: '10.0.0.1', port: 22 } },
      { code: 'network-error', message: 'Failed to resolve hostname nirgends.invalid (Name or service not known)' },
      { code: 'connection-closed', message: 'Verbindung verloren (connection lost)' },
      { code: 'connection-closed', message: 'Socket error: Connection reset by peer' },
      { code: 'neu-erfunden', message: 'something nobody worded' },
    ].map((data) => [data, statusWording(data)]);
  });
  const sentences = cases.map(([, worded]) => worded.text);
  assert.deepEqual(sentences, [
    'Der Server nimmt keine Anmeldung mit Passwort an.',
    'Der SSH-Agent wird nicht unterstützt.',
    'Ungültiger Schlüssel oder falsche Passphrase.',
    'SSH-Schlüssel ist leer oder konnte nicht gelesen werden. Bitte die Schlüsseldatei in der Verbindung neu auswählen.',
    'Jump-Host Sprung (10.0.0.1:22): Der Jump-Host erlaubt keine Weiterleitung.',
    'Den Host-Namen kennt das Netz nicht. Bitte die Adresse prüfen.',
    'Die Verbindung zum Server ist abgerissen.',
    'Die Verbindung zum Server ist abgerissen.',
    'Die Sitzung wurde mit einem Fehler beendet.',
  ]);
  for (const [data, worded] of cases) {
    assert.ok(!worded.text.includes(data.code), worded.text);
    assert.ok(worded.detail.endsWith(`Code: ${data.code}`), worded.detail);
    if (worded.text !== data.message) assert.ok(worded.detail.startsWith(data.message), worded.detail);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a server that takes no password, or wants more after it, says so at once instead of asking again', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  for (const [flag, sentence] of [['--no-password', /^Der Server nimmt keine Anmeldung mit Passwort an\.$/],
    ['--then-key', /^Die Anmeldung wurde angenommen, aber der Server verlangt danach noch eine weitere/]]) {
    const odd = new TestSshd(sshdBinary, [flag]);
    const server = await odd.start();
    t.after(() => odd.stop());
    const session = await connect(page, server);
    await waitState(page, session, ['error', 'asking']);
    const status = await statusOf(page, session);
    assert.equal(status.state, 'error', flag);
    assert.match(status.sentence, sentence);
    assert.equal(await page.locator('dialog.dialog').count(), 0, flag);
  }
  await page.close();
});

test('the form wants a user name; quick connect takes user@host:port', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  await page.fill('[name=host]', '127.0.0.1');
  await page.fill('[name=username]', '');
  await page.click('button.connect');
  assert.equal(await page.locator('.terminal-panel').count(), 0);
  assert.equal(await page.$eval('[name=username]', (input) => input.validity.valueMissing), true);

  await page.fill('[name=quick]', 'ohne-at-zeichen');
  await page.click('button.quick-go');
  await page.locator('.toast.error', { hasText: 'benutzer@host' }).waitFor();
  assert.equal(await page.locator('.terminal-panel').count(), 0);

  // A key and a jump host left in the form from before are not quick connect's.
  await page.selectOption('[name=authType]', 'key');
  await page.fill('[name=privateKey]', readFileSync(suite.server.encryptedKey, 'utf8'));
  await page.click('.add-hop');
  await page.fill('[name=jumpHost]', 'sprung.invalid');
  await recordCalls(page, 'connect');
  await page.fill('[name=quick]', `${suite.server.user}@127.0.0.1:${suite.server.port}`);
  await page.click('button.quick-go');
  await dialog(page, `Passwort für ${suite.server.user}@127.0.0.1`).waitFor();
  await page.fill('dialog.dialog input[name=password]', suite.server.password);
  await page.click('dialog.dialog button.dialog-ok');
  await page.waitForSelector('.terminal-panel[data-state="ready"]', { timeout: 20000 });
  await page.keyboard.type('whoami\n');
  await waitForTerminal(page, new RegExp(`^${suite.server.user}$`, 'm'));
  const [sent] = await seenCalls(page, 'connect');
  assert.deepEqual([sent.authType, sent.privateKey, sent.jump], ['password', undefined, undefined]);
  assert.equal(await dialog(page, 'Passphrase').count(), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('"Befehl ausführen" shows the latest run only, and that it runs', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  const files = page.locator(`${panelOf(session)} .files-box`);
  await page.click(`${panelOf(session)} button.toggle-files`);
  // Every answer of exec, the superseded one's too, is counted once it arrived.
  await page.evaluate(() => {
    const Ssh = window.velnorApp.plugins.Ssh;
    const exec = Ssh.exec;
    window.execAnswered = 0;
    Ssh.exec = (options) => exec(options).finally(() => { window.execAnswered++; });
  });
  const out = files.locator('.command-out');
  const button = files.locator('form.command button');
  await files.locator('[name=command]').fill('sleep 2; echo alt-$((1+1))');
  await button.click();
  await out.filter({ hasText: 'Läuft…' }).waitFor();
  assert.equal(await button.textContent(), 'Läuft…');
  await files.locator('[name=command]').fill('echo neu-$((2+2))');
  await button.click();
  await out.filter({ hasText: 'Exit-Code: 0' }).waitFor();
  await page.waitForFunction(() => window.execAnswered === 2, null, { timeout: 20000 });
  assert.match(await out.textContent(), /^\$ echo neu-\$\(\(2\+2\)\)\nneu-4\n/);
  assert.doesNotMatch(await out.textContent(), /alt-2/);
  assert.equal(await button.textContent(), 'Ausführen');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('copy, paste and the question before several lines reach the shell', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  await typeIn(page, session, 'clear; echo kopier-mich\n');
  await waitForTerminal(page, /^kopier-mich$/m);
  const selectWord = () => page.evaluate(() => {
    const term = window.velnorApp.current.term;
    const buffer = term.buffer.active;
    for (let y = 0; y < buffer.length; y++) {
      if (buffer.getLine(y).translateToString(true) === 'kopier-mich') term.select(0, y, 'kopier-mich'.length);
    }
  });
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  await page.evaluate(() => navigator.clipboard.writeText('vorher'));
  await selectWord();
  assert.equal(await clipboard(), 'vorher');  // no copy on select unless set
  await page.keyboard.press('Control+Shift+C');
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'kopier-mich');

  // One line goes in as it is.
  await page.evaluate(() => navigator.clipboard.writeText('echo eine-$((5*5))'));
  await typeIn(page, session, '');
  await page.keyboard.press('Control+Shift+V');
  await page.keyboard.press('Enter');
  await waitForTerminal(page, /^eine-25$/m);
  assert.equal(await dialog(page, 'Zeilen').count(), 0);

  // Several lines: asked first; "Abbrechen" sends nothing, "Einfügen" sends them.
  await page.evaluate(() => navigator.clipboard.writeText('echo zeile-$((1+0))\necho zeile-$((1+1))\n'));
  await page.keyboard.press('Control+Shift+V');
  await dialog(page, '2 Zeilen').locator('button.dialog-cancel').click();
  await page.keyboard.press('Control+Shift+V');
  await dialog(page, '2 Zeilen').locator('button.dialog-ok').click();
  await waitForTerminal(page, /^zeile-1$[\s\S]*zeile-2$/m);
  assert.equal((await terminalText(page, session)).match(/^zeile-1$/mg).length, 1);

  // Copy on select, as a setting.
  await page.click(`${panelOf(session)} button.terminal-settings`);
  await page.check('dialog.terminal-settings-dialog [name=copyOnSelect]');
  await page.click('dialog.terminal-settings-dialog button.dialog-ok');
  await page.evaluate(() => navigator.clipboard.writeText('vorher'));
  await selectWord();
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) === 'kopier-mich');
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('font size keys (remembered), light theme, the shell title and folder, activity, tabs by keyboard', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const first = await readyTerminal(page, suite.server);
  const fontSize = () => page.evaluate(() => window.velnorApp.current.term.options.fontSize);
  assert.equal(await fontSize(), 14);
  await typeIn(page, first, '');
  await page.keyboard.press('Control+=');
  await page.keyboard.press('Control+=');
  assert.equal(await fontSize(), 16);
  await page.keyboard.press('Control+-');
  assert.equal(await fontSize(), 15);
  // The keys reached no shell: the line is still empty.
  await page.keyboard.type('echo leer-$((0))\n');
  await waitForTerminal(page, /^leer-0$/m);

  await page.click(`${panelOf(first)} button.terminal-settings`);
  // The size field: what is typed stays as typed and applies once in range; left, it shows the
  // size that applies.
  const sizeField = page.locator('dialog.terminal-settings-dialog [name=fontSize]');
  await sizeField.fill('');
  assert.deepEqual([await sizeField.inputValue(), await fontSize()], ['', 15]);
  await sizeField.pressSequentially('1');
  assert.deepEqual([await sizeField.inputValue(), await fontSize()], ['1', 15]);
  await sizeField.pressSequentially('0');
  assert.deepEqual([await sizeField.inputValue(), await fontSize()], ['10', 10]);
  await sizeField.pressSequentially('0');
  assert.deepEqual([await sizeField.inputValue(), await fontSize()], ['100', 10]);
  await sizeField.press('Tab');
  assert.deepEqual([await sizeField.inputValue(), await fontSize()], ['32', 32]);
  await sizeField.fill('');
  await sizeField.press('Tab');
  assert.deepEqual([await sizeField.inputValue(), await fontSize()], ['32', 32]);
  await sizeField.fill('15');
  await page.selectOption('dialog.terminal-settings-dialog [name=theme]', 'light');
  await page.click('dialog.terminal-settings-dialog button.dialog-ok');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => window.velnorApp.current.term.options.theme.background), '#fbfbf8');

  // The shell's title (OSC 2) on the tab, its folder (OSC 7) kept on the tab.
  await typeIn(page, first, "printf '\\033]2;mein-titel\\007\\033]7;file://rechner/tmp/ein%%20ordner\\007'; echo\n");
  await page.locator(`.tab[data-session="${first}"] .tab-title`, { hasText: 'mein-titel' }).waitFor();
  assert.equal(await page.evaluate(() => window.velnorApp.current.cwd), '/tmp/ein ordner');

  // A second tab, opened with what was remembered; output in the first marks it.
  const second = await readyTerminal(page, suite.server);
  assert.equal(await fontSize(), 15);
  await page.evaluate((id) => window.velnorApp.plugins.Ssh.write({ sessionId: id, data: 'echo hinten\r' }), first);
  await page.waitForSelector(`.tab[data-session="${first}"][data-activity="true"]`);
  assert.equal(await page.getAttribute(`.tab[data-session="${second}"]`, 'data-activity'), null);
  await page.screenshot({ path: join(shotDir, 'daily-light.png') });

  // Alt+Bild↑/↓ go round the tabs; seeing a tab clears its mark.
  await typeIn(page, second, '');
  await page.keyboard.press('Alt+PageDown');
  assert.equal(await page.evaluate(() => window.velnorApp.current.id), first);
  assert.equal(await page.getAttribute(`.tab[data-session="${first}"]`, 'data-activity'), null);
  await page.keyboard.press('Alt+PageUp');
  assert.equal(await page.evaluate(() => window.velnorApp.current.id), second);

  // Closed by keyboard alone: Tab onto ×, Enter, Enter on the question.
  await page.focus(`.tab[data-session="${second}"] button.tab-select`);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'tab-close');
  await page.keyboard.press('Enter');
  await dialog(page, 'läuft die Shell noch').waitFor();
  await page.keyboard.press('Enter');
  await page.waitForSelector(panelOf(second), { state: 'detached' });

  // Remembered across a reload; Ctrl+0 is the normal size again.
  await page.evaluate(() => window.velnorApp.current.disconnect());
  await waitState(page, first, ['closed']);
  await page.reload();
  await page.waitForSelector('body[data-connected="true"]');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  const third = await readyTerminal(page, suite.server);
  assert.equal(await fontSize(), 15);
  await typeIn(page, third, '');
  await page.keyboard.press('Control+0');
  assert.equal(await fontSize(), 14);
  await page.evaluate(() => localStorage.removeItem('velnor.terminal'));
  await page.close();
});

test('what the shell writes stays its own: a title with an override and 100 KB, a link hiding its address', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const native = [];
  page.on('dialog', (d) => {
    native.push(d.message());
    d.dismiss();
  });
  const session = await readyTerminal(page, suite.server);
  await typeIn(page, session, "printf '\\033]2;<b>x</b>\\342\\200\\256lin%s\\007' \"$(head -c 100000 /dev/zero | tr '\\0' T)\"; echo\n");
  const title = page.locator(`.tab[data-session="${session}"] .tab-title`, { hasText: '<b>x</b>' });
  await title.waitFor();
  const text = await title.textContent();
  assert.ok(text.startsWith('<b>x</b>linTTT') && text.length <= 200, JSON.stringify(text.slice(0, 40)));

  // OSC 8: the text shown is not the address; the page asks in its own words before it opens.
  await typeIn(page, session, "printf '\\033]8;;https://example.invalid/ziel\\007versteckt\\033]8;;\\007\\n'\n");
  await waitForTerminal(page, /^versteckt$/m);
  const spot = await page.evaluate(() => {
    const term = window.velnorApp.current.term;
    const buffer = term.buffer.active;
    let row = 0;
    for (let i = 0; i < buffer.length; i++) if (buffer.getLine(i).translateToString(true) === 'versteckt') row = i;
    const box = document.querySelector('.terminal-panel:not([hidden]) .xterm-screen').getBoundingClientRect();
    return { x: box.x + (3.5 * box.width) / term.cols, y: box.y + ((row - buffer.viewportY + 0.5) * box.height) / term.rows };
  });
  await page.mouse.move(spot.x, spot.y);
  // The terminal has found the link under the mouse.
  await page.waitForSelector('.terminal-panel:not([hidden]) .xterm-cursor-pointer', { state: 'attached' });
  await page.mouse.click(spot.x, spot.y);
  const question = dialog(page, 'Der Link führt zu https://example.invalid/ziel. Im Browser öffnen?');
  await question.waitFor();
  await question.locator('button.dialog-cancel').click();
  assert.deepEqual(native, []);
  assert.equal(page.context().pages().length, 1);
  await page.close();
});

test('browser zoom at 80 % and 150 %: every row inside the screen, the server told the rows and columns shown', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  const cdp = await page.context().newCDPSession(page);
  // The browser's zoom: the same window in fewer or more CSS pixels, each drawn with more or fewer
  // device pixels.
  for (const [zoom, width, height] of [[0.8, 1500, 950], [1.5, 800, 507], [1, 1200, 760]]) {
    await cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: zoom, mobile: false });
    await page.waitForFunction(([id, ratio]) => {
      const panel = document.querySelector(`.terminal-panel[data-session="${id}"]`);
      const box = panel.querySelector('.terminal-screen');
      const room = box.getBoundingClientRect().bottom - parseFloat(getComputedStyle(box).paddingBottom);
      const rows = panel.querySelector('.xterm-rows').children;
      const last = rows[rows.length - 1].getBoundingClientRect();
      // Inside, and no room left for one more.
      return Math.abs(devicePixelRatio - ratio) < 0.01 && last.bottom <= room + 0.5 && room - last.bottom < last.height &&
        panel.querySelector('.xterm-screen').getBoundingClientRect().bottom <= room + 0.5;
    }, [session, zoom], { timeout: 10000 });
    const [rows, cols, scrolled] = await page.evaluate((id) => {
      const term = document.querySelector(`.terminal-panel[data-session="${id}"]`).velnorTerm;
      return [term.rows, term.cols, document.getElementById('view-terminals').scrollTop];
    }, session);
    assert.equal(scrolled, 0, `zoom ${zoom}: the status bar scrolled out of view`);
    await typeIn(page, session, 'echo "groesse-$(stty size | tr \' \' x)"\n');
    await waitForTerminal(page, new RegExp(`^groesse-${rows}x${cols}$`, 'm'), { session });
    await typeIn(page, session, 'clear\n');
    await page.waitForFunction((id) => !document.querySelector(`.terminal-panel[data-session="${id}"]`).velnorTerm.buffer.active
      .getLine(0).translateToString(true).includes('groesse'), session);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('search in the scrollback: next, previous, the count, "nicht gefunden"', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  await typeIn(page, session, "clear; for i in 1 2 3; do seq 1 200; echo fund-$i; done; echo fertig\n");
  await waitForTerminal(page, /^fertig$/m);
  const panel = page.locator(panelOf(session));
  const count = () => panel.locator('.search-count').textContent();
  await page.keyboard.press('Control+Shift+F');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Im Terminal suchen');
  await page.keyboard.type('fund-');
  await page.keyboard.press('Enter');
  await page.waitForFunction((sel) => /von 3$/.test(document.querySelector(sel).textContent), `${panelOf(session)} .search-count`);
  const first = await count();
  await panel.locator('button.search-next').click();
  const second = await count();
  assert.notEqual(second, first);
  await panel.locator('button.search-previous').click();
  assert.equal(await count(), first);
  const selected = await page.evaluate(() => window.velnorApp.current.term.getSelection());
  assert.equal(selected, 'fund-');
  await panel.locator('input.search').fill('gibt-es-nicht');
  await page.keyboard.press('Enter');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'nicht gefunden', `${panelOf(session)} .search-count`);
  await page.close();
});

test('the renderer: WebGL on a GPU, DOM for software GL, and DOM once a WebGL context is lost', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const renderer = (page, session) => page.getAttribute(`${panelOf(session)} .terminal-screen`, 'data-renderer');
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  const kind = await page.evaluate(async () => (await import('/js/terminal/screen.js')).webglAvailable());
  assert.equal(await renderer(page, session), kind === 'gpu' ? 'webgl' : 'dom', kind);
  await page.close();
  if (kind === 'none') return;

  // WebGL as a setting; its context lost, the DOM renderer draws on.
  const forced = await newPage(undefined, { renderer: 'webgl' });
  const tab = await readyTerminal(forced, suite.server);
  assert.equal(await renderer(forced, tab), 'webgl');
  await forced.evaluate(() => {
    const canvas = [...document.querySelectorAll('.terminal-panel:not([hidden]) .xterm-screen canvas')]
      .find((c) => c.getContext('webgl2'));
    canvas.getContext('webgl2').getExtension('WEBGL_lose_context').loseContext();
  });
  await forced.waitForFunction((sel) => document.querySelector(sel).dataset.renderer === 'dom',
    `${panelOf(tab)} .terminal-screen`, { timeout: 15000 });
  await typeIn(forced, tab, 'echo weiter-$((6+6))\n');
  await waitForTerminal(forced, /weiter-12/);
  // The DOM renderer draws it: the text is in the page's rows.
  await forced.locator(`${panelOf(tab)} .xterm-rows`, { hasText: 'weiter-12' }).waitFor();
  assert.deepEqual(forced.problems.filter((p) => !/WebGL|context/i.test(p)), []);
  await forced.close();
});

test('a link that died silently ends its session within 20 s, found by the page\'s probes', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const session = await readyTerminal(page, suite.server);
  await recordCalls(page, 'probe');
  // A network event that changed nothing still gets a probe from the page.
  await page.evaluate(() => window.Velnor.onFrame(JSON.stringify({ type: 'event', plugin: 'Ssh', event: 'network',
    data: { available: true, changed: false } })));
  assert.equal((await seenCalls(page, 'probe')).length, 1);
  await typeIn(page, session, 'echo "pid=$PPID"\n');
  const pid = Number(/^pid=(\d+)$/m.exec(await waitForTerminal(page, /^pid=\d+$/m))[1]);
  // The server's side of the connection freezes: no answer, no close, the socket stays open.
  process.kill(pid, 'SIGSTOP');
  try {
    const frozenAt = Date.now();
    await waitState(page, session, ['lost', 'error', 'closed'], 25000);
    const took = Date.now() - frozenAt;
    assert.ok(took <= 20000, `found after ${took} ms`);
    assert.ok((await seenCalls(page, 'probe')).length >= 2);
  } finally {
    process.kill(pid, 'SIGKILL');
  }
  await page.close();
});

// The SHA256 fingerprints `ssh-keygen -lf` prints for a public key file, or for the keys a server offers.
function fingerprints(file, port) {
  return keygenLines(file, port).map((line) => line.fingerprint);
}

// `ssh-keygen -lf`'s lines for a key file, or for the keys a server offers (`port`), as the page
// writes them: {name, fingerprint, line: "BITS SHA256:… (TYPE)"}.
function keygenLines(file, port) {
  const text = port ? execFileSync('sh', ['-c', `ssh-keyscan -p ${port} 127.0.0.1 2>/dev/null | ssh-keygen -lf -`], { encoding: 'utf8' })
    : execFileSync('ssh-keygen', ['-lf', file], { encoding: 'utf8' });
  return [...text.matchAll(/^(\d+) (SHA256:\S+) (.*) \((\w+)\)$/mg)].map(([, bits, fingerprint, name, label]) =>
    ({ name, fingerprint, line: `${bits} ${fingerprint} (${label})` }));
}

test('host keys: a first key trusted with its fingerprint as ssh-keygen prints it, listed, forgotten, trusted anew', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const knownHosts = join(host.ensure('Library', 'Application Support'), 'known_hosts');
  writeFileSync(knownHosts, '');
  const name = `[127.0.0.1]:${suite.server.port}`;
  const offered = keygenLines(null, suite.server.port);
  const page = await newPage();
  assert.equal(await page.evaluate(() => Boolean(window.velnorApp.plugins.HostKeys)), true);
  const firstUse = async () => {
    const session = await readyTerminal(page, suite.server);
    const note = page.locator(`${panelOf(session)} .hostkey-added`);
    await note.waitFor();
    const said = await note.textContent();
    // Read whole at this width: nothing cut, inside the window; the status beside it too.
    const cut = await page.$$eval(`${panelOf(session)} :is(.hostkey-added, .status-text)`, (nodes) => nodes
      .filter((n) => n.scrollWidth > n.clientWidth || n.getBoundingClientRect().right > window.innerWidth)
      .map((n) => `${n.className} at ${window.innerWidth} px: ${n.textContent}`));
    assert.deepEqual(cut, []);
    const prefix = `Neuer Host-Schlüssel gespeichert: 127.0.0.1:${suite.server.port} `;
    assert.ok(said.startsWith(prefix), said);
    assert.ok(offered.some((key) => key.line === said.slice(prefix.length)), `${said} is none of ${JSON.stringify(offered)}`);
    return said.slice(prefix.length);
  };

  // Trusted on first use: the fingerprint shown is the one ssh-keygen gives for the stored line.
  const shown = await firstUse();
  const stored = keygenLines(knownHosts);
  assert.deepEqual(stored.map((key) => [key.name, key.line]), [[name, shown]]);

  // Known now: the next session says nothing of it.
  const known = await readyTerminal(page, suite.server);
  assert.equal(await page.locator(`${panelOf(known)} .hostkey-added`).count(), 0);

  // Listed with that fingerprint; forgotten after the question; then a first use again.
  await page.click('nav.views button[data-view="connections"]');
  const entry = page.locator(`.known-hosts li[data-name="${name}"]`);
  await entry.waitFor();
  assert.equal(await entry.locator('.known-host-name').textContent(), name);
  assert.equal(await entry.locator('.known-host-key').textContent(), shown);
  await entry.locator('button.forget-known-host').click();
  const question = dialog(page, 'vergessen?');
  assert.ok((await question.textContent()).includes(shown));
  await question.locator('button.dialog-cancel').click();
  assert.equal(keygenLines(knownHosts).length, 1);
  await entry.locator('button.forget-known-host').click();
  await question.locator('button.dialog-ok').click();
  await entry.waitFor({ state: 'detached' });
  assert.equal(await page.locator('.known-hosts-list li', { hasText: 'Noch keine.' }).count(), 1);
  assert.equal(readFileSync(knownHosts, 'utf8'), '');
  await page.setViewportSize({ width: 800, height: 600 });
  assert.equal(await firstUse(), shown);
  await page.screenshot({ path: join(shotDir, 'daily-first-key-800.png') });
  assert.deepEqual(keygenLines(knownHosts).map((key) => key.line), [shown]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('host keys: a changed key explained with both fingerprints, words whole, replaced only when confirmed', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const knownHosts = join(host.ensure('Library', 'Application Support'), 'known_hosts');
  const otherKey = readFileSync(suite.server.otherKeyPub, 'utf8').split(' ').slice(0, 2).join(' ');
  writeFileSync(knownHosts, `[127.0.0.1]:${suite.server.port} ${otherKey}\n`);
  const page = await newPage({ width: 700, height: 600 });
  t.after(() => writeFileSync(knownHosts, ''));  // the next tests trust the server anew, whatever happened here
  const session = await connect(page, suite.server);
  await waitState(page, session, ['error', 'ready']);
  assert.equal((await statusOf(page, session)).code, 'hostkey-changed');
  const text = await waitForTerminal(page, /der Wechsel echt ist\./);
  // Each paragraph reads whole when the rows are joined: no word is cut at the right edge.
  const joined = text.replace(/\n/g, ' ').replace(/ +/g, ' ');
  assert.ok(joined.includes('Das kann ein Angriff sein (jemand gibt sich als der Server aus) oder der Server wurde neu ' +
    'eingerichtet. Vergessen Sie den alten Schlüssel nur, wenn Sie sicher sind, dass der Wechsel echt ist.'), text);
  const [old] = fingerprints(suite.server.otherKeyPub);
  const offered = fingerprints(null, suite.server.port);
  assert.ok(joined.includes(`Bisher: 256 ${old} (ED25519)`), text);
  assert.ok(offered.some((fp) => joined.includes(fp)), `${offered} not in ${text}`);

  // Asked first: "Abbrechen" leaves the stored key alone.
  await page.click(`${panelOf(session)} button.forget-hostkey`);
  const question = dialog(page, 'vergessen und den neuen annehmen');
  assert.match(await question.textContent(), new RegExp(`${old.replace(/[+/]/g, '\\$&')}[\\s\\S]*SHA256:`));
  await question.locator('button.dialog-cancel').click();
  assert.equal(readFileSync(knownHosts, 'utf8'), `[127.0.0.1]:${suite.server.port} ${otherKey}\n`);
  await page.click(`${panelOf(session)} button.forget-hostkey`);
  await question.locator('button.dialog-ok').click();
  await waitState(page, session, ['ready']);
  await page.close();
});

test('a jump host is named: its refused password, its changed key; a target name it cannot resolve is worded', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage();
  const { port, user, password } = suite.server;
  const endpoint = { host: '127.0.0.1', port, username: user, authType: 'password', password };
  const open = (options) => page.evaluate((o) => window.velnorApp.openTerminal(o).id, options);

  const refused = await open({ ...endpoint, jump: [{ ...endpoint, name: 'Sprung', password: 'falsch' }] });
  const asked = dialog(page, 'Versuch 1 von 3');
  await asked.waitFor({ timeout: 20000 });
  assert.ok((await asked.textContent()).includes(`Passwort für den Jump-Host Sprung (${user}@127.0.0.1):`));
  assert.equal((await statusOf(page, refused)).sentence, 'Passwort für den Jump-Host Sprung abgelehnt (Versuch 1 von 3).');
  await page.keyboard.press('Escape');
  await waitState(page, refused, ['closed']);

  // The jump host's server does not know the name: the same sentence as a direct connect gets.
  const unknown = await open({ ...endpoint, host: 'nirgends.invalid', jump: [endpoint] });
  await waitState(page, unknown, ['error', 'lost']);
  assert.equal((await statusOf(page, unknown)).sentence, 'Den Host-Namen kennt das Netz nicht. Bitte die Adresse prüfen.');

  // The jump host (checked before the target) shows another key than the stored one.
  const knownHosts = join(host.ensure('Library', 'Application Support'), 'known_hosts');
  const otherKey = readFileSync(suite.server.otherKeyPub, 'utf8').split(' ').slice(0, 2).join(' ');
  writeFileSync(knownHosts, `[127.0.0.1]:${port} ${otherKey}\n`);
  t.after(() => writeFileSync(knownHosts, ''));  // the next tests trust the server anew, whatever happened here
  const changed = await open({ ...endpoint, jump: [{ ...endpoint, name: 'Sprung' }] });
  await waitState(page, changed, ['error']);
  const text = (await waitForTerminal(page, /der Wechsel echt ist\./, { session: changed })).replace(/\s+/g, ' ');
  assert.ok(text.includes(`Der Jump-Host Sprung (127.0.0.1:${port}) hat einen anderen Host-Schlüssel als beim letzten Mal.`), text);
  assert.ok(text.includes('(jemand gibt sich als der Jump-Host aus) oder der Jump-Host wurde neu eingerichtet.'), text);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('four tabs at 800x600: one header line, tabs wide enough to read, cut titles, all reachable; screenshots', { timeout: 90000 }, async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await newPage({ width: 800, height: 600 });
  const sessions = [];
  for (let i = 0; i < 4; i++) sessions.push(await readyTerminal(page, suite.server));
  const tops = await page.$$eval('header > *, nav.views > *', (nodes) => nodes.map((n) => Math.round(n.getBoundingClientRect().top)));
  const header = await page.$eval('header', (h) => h.getBoundingClientRect().height);
  assert.ok(header < 50, `header is ${header} px high`);
  assert.ok(Math.max(...tops) - Math.min(...tops) < 12, JSON.stringify(tops));
  const box = (selector) => page.$eval(selector, (n) => n.getBoundingClientRect().toJSON());
  const inBar = async (session) => {
    const [bar, tab] = await Promise.all([box('#tabs'), box(`.tab[data-session="${session}"]`)]);
    return tab.left >= bar.left - 0.5 && tab.right <= bar.right + 0.5;
  };
  // Each tab keeps room for its dot, some letters and ×; a cut title ends in an ellipsis and the
  // whole one is its tooltip. The views' buttons keep their place beside the tabs.
  const tabs = await page.$$eval('.tab', (nodes) => nodes.map((tab) => {
    const title = tab.querySelector('.tab-title');
    return { width: tab.getBoundingClientRect().width, cut: title.scrollWidth > title.clientWidth,
      ellipsis: getComputedStyle(title).textOverflow, tooltip: tab.querySelector('.tab-select').title, visible: title.clientWidth };
  }));
  tabs.forEach((tab, i) => {
    assert.ok(tab.width >= 110 && tab.visible >= 50, JSON.stringify(tabs));
    assert.equal(tab.ellipsis, 'ellipsis');
    assert.equal(tab.tooltip, `${suite.server.user}@127.0.0.1 (${i + 1})`);
  });
  // The same place four times: each tab's number stays readable beside its cut title.
  const numbers = await page.$$eval('.tab', (nodes) => nodes.map((tab) => {
    const mark = tab.querySelector('.tab-number');
    const [markBox, tabBox] = [mark.getBoundingClientRect(), tab.getBoundingClientRect()];
    return mark.checkVisibility() && mark.scrollWidth <= mark.clientWidth && markBox.right <= tabBox.right ? mark.textContent : '';
  }));
  assert.deepEqual(numbers, ['1', '2', '3', '4']);
  const [strip, transfers] = await Promise.all([box('.tab-strip'), box('nav.views button[data-view="transfers"]')]);
  assert.ok(strip.right <= transfers.left + 0.5, JSON.stringify({ strip, transfers }));
  // They do not all fit: the arrows bring each one into view, and it opens with a click.
  assert.equal(await page.getAttribute('.tab-strip', 'data-overflow'), 'true');
  assert.equal(await inBar(sessions[3]), true);  // the one just opened
  const back = page.locator('.tabs-scroll[data-step="-1"]');
  const forward = page.locator('.tabs-scroll[data-step="1"]');
  assert.equal(await forward.isDisabled(), true);
  while (!(await inBar(sessions[0]))) await back.click();
  assert.equal(await back.isDisabled(), true);
  await page.click(`.tab[data-session="${sessions[0]}"] .tab-select`);
  assert.equal(await page.evaluate(() => window.velnorApp.current.id), sessions[0]);
  for (const session of sessions.slice(1)) {
    while (!(await inBar(session))) await forward.click();
    await page.click(`.tab[data-session="${session}"] .tab-select`);
    assert.equal(await page.evaluate(() => window.velnorApp.current.id), session);
  }
  // Changing tabs by keyboard brings the tab shown into view, its × too.
  await page.keyboard.press('Alt+PageDown');
  assert.equal(await page.evaluate(() => window.velnorApp.current.id), sessions[0]);
  assert.equal(await inBar(sessions[0]), true);
  const [bar, close] = await Promise.all([box('#tabs'), box('.tab.active .tab-close')]);
  assert.ok(close.left >= bar.left && close.right <= bar.right + 1, JSON.stringify({ bar, close }));
  // The status bar stays one line; the files view's buttons stay inside it, a selection's too.
  const shown = await page.evaluate(() => window.velnorApp.current.id);
  await page.click(`${panelOf(shown)} button.toggle-files`);
  const files = page.locator(`${panelOf(shown)} .files-box`);
  await files.locator('tbody tr.entry td.select input').first().check({ timeout: 15000 });
  await files.locator('.selection-bar:not([hidden])').waitFor();
  const status = await page.$eval(`${panelOf(shown)} .status-bar`, (node) => ({ height: node.getBoundingClientRect().height,
    tops: [...node.children].filter((c) => c.offsetParent).map((c) => Math.round(c.getBoundingClientRect().top)) }));
  assert.ok(status.height < 40 && Math.max(...status.tops) - Math.min(...status.tops) < 12, JSON.stringify(status));
  const outside = await page.$eval(`${panelOf(shown)} .files-box`, (node) => {
    const edge = node.getBoundingClientRect();
    return [...node.querySelectorAll('.files-head button')].filter((b) => b.offsetParent)
      .filter((b) => b.getBoundingClientRect().right > edge.right - 1 || b.getBoundingClientRect().left < edge.left)
      .map((b) => b.textContent);
  });
  assert.deepEqual(outside, []);
  await typeIn(page, shown, 'ls -la --color=always /etc | head -n 15\n');
  await page.screenshot({ path: join(shotDir, 'daily-800x600.png') });
  // The one left of its kind needs no number; the next of that kind does not take a number in use.
  for (const session of sessions.slice(1, 3)) {
    await page.click(`.tab[data-session="${session}"] button.tab-close`);
    await page.click('dialog.dialog button.dialog-ok');
  }
  const marks = () => page.$$eval('.tab .tab-number', (nodes) => nodes.map((mark) => (mark.hidden ? '' : mark.textContent)));
  assert.deepEqual(await marks(), ['1', '4']);
  await page.click(`.tab[data-session="${sessions[0]}"] button.tab-close`);
  await page.click('dialog.dialog button.dialog-ok');
  assert.deepEqual(await marks(), ['']);
  await readyTerminal(page, suite.server);
  assert.deepEqual(await marks(), ['4', '5']);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.screenshot({ path: join(shotDir, 'daily-1280x800.png') });
  await page.click('nav.views button[data-view="connections"]');
  await page.screenshot({ path: join(shotDir, 'daily-connections.png') });
  await page.close();
});
