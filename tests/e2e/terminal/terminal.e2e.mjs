// The page as an SSH client in a real browser, against the host and a real sshd: logging in
// (password; encrypted key with the prompt answered), typing, UTF-8 split across chunks, resize,
// two tabs, a changed host key, disconnect, a lost connection back after a network change;
// files: list, edit, upload and download back, cancel.
// Screenshots of the terminal and the file view go to SCREENSHOT_DIR (test artefacts), the
// README's among them (screenshot.png); VELNOR_README_SCREENSHOT=FILE copies that one to FILE.
// Usage: node terminal.e2e.mjs VELNOR_BINARY WEB_ROOT E2E_SSHD SCREENSHOT_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { Host, freePort, openPage, terminalText, waitForTerminal } from '../lib/harness.mjs';
import { connect as connectForm, readyTerminal as readyForm, sshdSuite, statusOf, typeIn, waitState } from '../lib/sessions.mjs';

const [velnorBinary, webRoot, sshdBinary, shotDir] = process.argv.slice(2);
const suite = sshdSuite(new Host(velnorBinary, webRoot), sshdBinary, shotDir);
const { host } = suite;

// From now on the page's connect calls are noted (session id, attempt) in window.seenConnects;
// with `refusedPort`, the first of them is sent to that port instead.
function recordConnects(page, refusedPort = 0) {
  return page.evaluate((port) => {
    const Ssh = window.velnorApp.plugins.Ssh;
    window.originalConnect ||= Ssh.connect;
    const original = window.originalConnect;
    window.seenConnects = [];
    Ssh.connect = (options) => {
      window.seenConnects.push({ sessionId: options.sessionId, attempt: options.attempt });
      const redirect = port && window.seenConnects.length === 1;
      return original(redirect ? Object.assign({}, options, { port }) : options);
    };
  }, refusedPort);
}

async function type(page, text) {
  await page.keyboard.type(text);
}

// A new tab on the test sshd (the password unless a key is given), and one with its shell ready.
const connect = (page, options) => connectForm(page, suite.server, options);
const readyTerminal = (page, options) => readyForm(page, suite.server, options);

// How many pixels of the session's terminal row showing exactly `text` are lit (the row as the
// browser paints it, by either renderer, decoded by the page itself).
async function litPixelsOfRow(page, session, text) {
  const clip = await page.evaluate(([id, wanted]) => {
    const panel = document.querySelector(`.terminal-panel[data-session="${id}"]`);
    const term = panel.velnorTerm;
    const buffer = term.buffer.active;
    let row = -1;
    for (let y = 0; y < term.rows; y++) {
      if (buffer.getLine(buffer.viewportY + y)?.translateToString(true).trim() === wanted) row = y;
    }
    const screen = panel.querySelector('.xterm-screen').getBoundingClientRect();
    const height = screen.height / term.rows;
    return { x: screen.left, y: screen.top + row * height, width: screen.width, height };
  }, [session, text]);
  if (clip.y < 0 || clip.height <= 0) throw new Error(`no row shows ${text}`);
  const png = (await page.screenshot({ clip })).toString('base64');
  return page.evaluate(async (data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d');
    context.drawImage(bitmap, 0, 0);
    const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let lit = 0;
    for (let i = 0; i < pixels.length; i += 4) if (pixels[i] + pixels[i + 1] + pixels[i + 2] > 384) lit++;
    return lit;
  }, png);
}

test('password login, a command and its output, UTF-8 split across chunks, resize', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url, { width: 1200, height: 760 });
  const session = await readyTerminal(page);
  await type(page, 'echo "velnor-$((6*7))"\n');
  await waitForTerminal(page, /velnor-42/);
  // The two bytes of "ä" leave the server in two writes, the second only once the page shows
  // the first: so they reach the page in two events.
  await type(page, "stty -echo; printf 'U:\\303'; read -r _; stty echo; printf '\\244:E\\n'\n");
  await waitForTerminal(page, /^U:$/m);
  await type(page, '\n');
  await waitForTerminal(page, /^U:ä:E$/m);
  // An emoji takes two cells, as the server's C library counts it: what follows sits two on.
  await type(page, "printf 'W:\\360\\237\\230\\200:E\\n'\n");
  await waitForTerminal(page, /^W:😀:E$/m);
  const cells = await page.evaluate(() => {
    const buffer = window.velnorApp.current.term.buffer.active;
    for (let i = buffer.length - 1; i >= 0; i--) {
      const line = buffer.getLine(i);
      if (line.translateToString(true) === 'W:😀:E') return [2, 3, 4].map((x) => [line.getCell(x).getChars(), line.getCell(x).getWidth()]);
    }
    return null;
  });
  assert.deepEqual(cells, [['😀', 2], ['', 0], [':', 1]]);
  // Underscores sit at the very bottom of their cells: a row cut shorter than the font hides them.
  await type(page, "echo '________'\n");
  await waitForTerminal(page, /^________$/m);
  const lit = await litPixelsOfRow(page, session, '________');
  assert.ok(lit > 20, `underscores are not visible (${lit} pixels lit)`);

  await page.setViewportSize({ width: 800, height: 500 });
  await page.waitForFunction(() => window.velnorApp.current.term.cols < 100);
  const [cols, rows] = await page.evaluate(() => [window.velnorApp.current.term.cols, window.velnorApp.current.term.rows]);
  await type(page, 'stty size\n');
  await waitForTerminal(page, new RegExp(`^${rows} ${cols}$`, 'm'));
  await page.setViewportSize({ width: 1200, height: 760 });
  await type(page, 'ls -la --color=always /etc | head -n 20\n');
  // All 20 lines, and the prompt after them.
  await waitForTerminal(page, /head -n 20\n(?:.*\n){20}.*\S/);
  await page.screenshot({ path: join(shotDir, 'terminal.png') });

  await page.click(`.terminal-panel[data-session="${session}"] button.disconnect`);
  await waitState(page, session, ['closed']);
  assert.deepEqual(await statusOf(page, session),
    { state: 'closed', code: 'disconnected-by-user', sentence: 'Getrennt.', detail: 'Code: disconnected-by-user' });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('two tabs at once keep their own sessions', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url);
  const first = await readyTerminal(page);
  await type(page, 'echo eins-$((1+0))\n');
  const second = await readyTerminal(page);
  await type(page, 'echo zwei-$((1+1))\n');
  await waitForTerminal(page, /zwei-2/, { session: second });
  await waitForTerminal(page, /eins-1/, { session: first });
  assert.doesNotMatch(await terminalText(page, first), /zwei-2/);
  await page.click(`.tab[data-session="${first}"]`);
  await type(page, 'echo wieder-$((2+1))\n');
  await waitForTerminal(page, /wieder-3/, { session: first });
  assert.doesNotMatch(await terminalText(page, second), /wieder-3/);
  await page.close();
});

test('an encrypted key: the page asks for the passphrase, again in place when wrong, then logs in', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url);
  const key = readFileSync(suite.server.encryptedKey, 'utf8');
  const session = await connect(page, { key });
  const prompt = (text) => page.locator('dialog.dialog', { hasText: text }).locator('input[name=passphrase]');
  await prompt('verschlüsselt').waitFor({ timeout: 20000 }).catch(async () =>
    assert.fail(`no passphrase prompt; the tab says: ${await page.textContent(`.terminal-panel[data-session="${session}"] .status-text`)}`));
  await prompt('verschlüsselt').fill('falsche-passphrase');
  await page.click('dialog.dialog button.dialog-ok');
  // Wrong: asked again in the same tab, as a refused password is.
  await prompt('Versuch 1 von 3').waitFor({ timeout: 20000 }).catch(async () =>
    assert.fail(`not asked again; the tab says: ${await page.textContent(`.terminal-panel[data-session="${session}"] .status-text`)}`));
  assert.equal((await statusOf(page, session)).state, 'asking');
  await prompt('Versuch 1 von 3').fill(suite.server.keyPassphrase);
  await page.click('dialog.dialog button.dialog-ok');
  await waitState(page, session, ['ready']);
  assert.equal(await page.locator('.terminal-panel').count(), 1);
  await type(page, 'whoami\n');
  await waitForTerminal(page, new RegExp(`^${suite.server.user}$`, 'm'));

  // Three wrong ones end the tries; cancelled at the prompt, the tab ends as the user's choice.
  const wrong = await connect(page, { key });
  await prompt('verschlüsselt').fill('falsch-1');
  await page.click('dialog.dialog button.dialog-ok');
  for (const n of [1, 2]) {
    await prompt(`Versuch ${n} von 3`).fill(`falsch-${n + 1}`);
    await page.click('dialog.dialog button.dialog-ok');
  }
  await waitState(page, wrong, ['error']);
  assert.equal((await statusOf(page, wrong)).sentence, 'Ungültiger Schlüssel oder falsche Passphrase. Nach 3 Versuchen aufgegeben.');
  const cancelled = await connect(page, { key });
  await prompt('verschlüsselt').fill('falsch');
  await page.click('dialog.dialog button.dialog-ok');
  await prompt('Versuch 1 von 3').waitFor({ timeout: 20000 });
  await page.keyboard.press('Escape');
  await waitState(page, cancelled, ['closed', 'error']);
  assert.deepEqual(await statusOf(page, cancelled), { state: 'closed', code: 'cancelled', sentence: 'Abgebrochen.',
    detail: 'Code: cancelled' });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('a changed host key is explained; forgetting it lets the next connect in', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  // The known hosts hold another key for this server: what a man in the middle would look like.
  const otherKey = readFileSync(suite.server.otherKeyPub, 'utf8').split(' ').slice(0, 2).join(' ');
  const knownHosts = join(host.ensure('Library', 'Application Support'), 'known_hosts');
  writeFileSync(knownHosts, `[127.0.0.1]:${suite.server.port} ${otherKey}\n`);
  t.after(() => writeFileSync(knownHosts, ''));  // the next tests trust the server anew, whatever happened here
  const page = await openPage(suite.browser, host.url);
  const session = await connect(page);
  await waitState(page, session, ['error', 'ready', 'closed']);
  const said = await statusOf(page, session);
  assert.equal(said.code, 'hostkey-changed');
  assert.match(said.sentence, /anderen Host-Schlüssel als bisher/);
  assert.match(said.detail, /^Host key changed \(possible man-in-the-middle\) · Code: hostkey-changed$/);
  await waitForTerminal(page, /anderen Host-Schlüssel/);
  await page.click(`.terminal-panel[data-session="${session}"] button.forget-hostkey`);
  await page.click('dialog.dialog button.dialog-ok');
  await waitState(page, session, ['ready']);
  const known = readFileSync(knownHosts, 'utf8');
  assert.doesNotMatch(known, new RegExp(otherKey.split(' ')[1].replace(/[+/]/g, '\\$&')));
  await page.close();
});

test('files: list, edit, upload a picked file, download it back, cancel a large transfer', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url, { width: 1400, height: 800 });
  const session = await readyTerminal(page);
  const dir = `e2e-${Date.now()}`;
  await typeIn(page, session, `mkdir ${dir} && cd ${dir} && mkdir ordner && printf 'erste Zeile\\n' > notiz.txt && echo bereit\n`);
  await waitForTerminal(page, /^bereit$/m);
  const panel = page.locator(`.terminal-panel[data-session="${session}"]`);
  await panel.locator('button.toggle-files').click();
  const files = panel.locator('.files-box');
  await page.waitForFunction((id) => {
    const box = document.querySelector(`.terminal-panel[data-session="${id}"] .files-box`);
    return box.querySelector('tbody tr') || box.querySelector('.files-message').textContent;
  }, session, { timeout: 15000 });
  const said = await files.locator('.files-message').textContent();
  if (/noch nicht verfügbar/.test(said)) {
    await typeIn(page, session, `cd .. && rm -r ${dir}\n`);
    return t.skip(`remote files not built yet: ${said}`);
  }
  await files.locator(`tr[data-name="${dir}"] button.entry-open`).click({ timeout: 15000 });
  await files.locator('tr[data-name="notiz.txt"]').waitFor();
  // A folder has no download button; its other buttons still line up with the files' ones.
  const [folderDelete, fileDelete] = await Promise.all(['ordner', 'notiz.txt'].map((name) =>
    files.locator(`tr[data-name="${name}"] .entry-actions button`).last().boundingBox()));
  assert.ok(Math.abs(folderDelete.x - fileDelete.x) <= 1, JSON.stringify({ folderDelete, fileDelete }));

  // Edit and save, then see it on the server.
  await files.locator('tr[data-name="notiz.txt"] button.entry-open').click();
  await files.locator('textarea.editor-text').waitFor();
  assert.equal(await files.locator('textarea.editor-text').inputValue(), 'erste Zeile\n');
  await files.locator('textarea.editor-text').fill('geändert: ä ö ü\n');
  await files.locator('button.editor-save').click();
  await files.locator('.files-message', { hasText: 'Gespeichert' }).waitFor();
  await typeIn(page, session, 'cat notiz.txt\n');
  await waitForTerminal(page, /^geändert: ä ö ü$/m);

  // One command through exec, beside the shell.
  // The run button stands on the same line as the bottom of the input beside it.
  const [input, run] = await Promise.all([files.locator('[name=command]').boundingBox(),
    files.locator('form.command button').boundingBox()]);
  assert.ok(Math.abs(input.y + input.height - (run.y + run.height)) <= 1, JSON.stringify({ input, run }));
  await files.locator('[name=command]').fill('echo exec-$((2*21)); echo fehler >&2');
  await files.locator('form.command button').click();
  await files.locator('.command-out', { hasText: 'Exit-Code: 0' }).waitFor();
  assert.match(await files.locator('.command-out').textContent(), /exec-42\n[\s\S]*\[stderr\]\nfehler/);

  // Upload a picked file.
  const local = host.path('upload.bin');
  const bytes = randomBytes(300 * 1024);
  writeFileSync(local, bytes);
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), files.locator('button.files-upload').click()]);
  await chooser.setFiles(local);
  await files.locator('tr[data-name="upload.bin"]').waitFor({ timeout: 20000 });
  await page.screenshot({ path: join(shotDir, 'files.png') });

  // The same name again: the page asks, and overwrites only when told to.
  const [again] = await Promise.all([page.waitForEvent('filechooser'), files.locator('button.files-upload').click()]);
  await again.setFiles(local);
  await page.locator('dialog.dialog', { hasText: 'upload.bin' }).waitFor();
  await page.click('dialog.dialog button.dialog-ok');
  await page.waitForFunction(() => document.querySelectorAll('.transfer[data-direction="upload"][data-state="done"]').length === 2,
    null, { timeout: 20000 });

  // Dropped onto the listing: up without a chooser.
  await page.evaluate((id) => {
    const zone = document.querySelector(`.terminal-panel[data-session="${id}"] .drop-zone`);
    const data = new DataTransfer();
    data.items.add(new File(['aus dem Browser gezogen\n'], 'gezogen.txt', { type: 'text/plain' }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  }, session);
  await files.locator('tr[data-name="gezogen.txt"]').waitFor({ timeout: 20000 });
  await typeIn(page, session, 'cat gezogen.txt\n');
  await waitForTerminal(page, /^aus dem Browser gezogen$/m);

  // Download it back: the transfer ends, the browser is offered the file, bytes compared.
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: 20000 }),
    files.locator('tr[data-name="upload.bin"] button.entry-download').click()]);
  const saved = join(host.dataDir, 'from-browser.bin');
  await download.saveAs(saved);
  assert.ok(readFileSync(saved).equals(bytes));
  assert.ok(readFileSync(host.path('Documents', 'Downloads', 'upload.bin')).equals(bytes));

  // A large file, cancelled while it flows: the transfer says so and leaves no file behind.
  // Sparse on the server: large to send, nothing to write there.
  await typeIn(page, session, 'truncate -s 4G gross.bin && echo gross-fertig\n');
  await waitForTerminal(page, /^gross-fertig$/m);
  await files.locator('button:has-text("Aktualisieren")').click();
  await files.locator('tr[data-name="gross.bin"] button.entry-download').click();
  await page.click('nav.views button[data-view="transfers"]');
  const item = page.locator('.transfer', { hasText: 'gross.bin' });
  await item.locator('button.transfer-cancel').click();
  await page.waitForSelector('.transfer[data-state="cancelled"]', { timeout: 30000 });
  await page.screenshot({ path: join(shotDir, 'transfers.png') });
  assert.throws(() => statSync(host.path('Documents', 'Downloads', 'gross.bin')));
  await page.click(`.tab[data-session="${session}"]`);
  await typeIn(page, session, `cd .. && rm -r ${dir}\n`);
  await page.close();
});

test('a session whose connection died reconnects by itself once the network is back', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url);
  const session = await readyTerminal(page);
  await typeIn(page, session, 'echo vorher-$((3+3))\n');
  await waitForTerminal(page, /vorher-6/, { session });
  // The server's end of the connection dies without a word (its sshd process is killed).
  await typeIn(page, session, 'kill -9 $PPID\n');
  await waitState(page, session, ['lost', 'error', 'closed']);
  const lost = await statusOf(page, session);
  assert.deepEqual([lost.state, lost.code, lost.sentence], ['lost', 'connection-closed', 'Die Verbindung zum Server ist abgerissen.']);
  assert.match(lost.detail, /Code: connection-closed$/);
  // Network events as the host's path monitor sends them; the page acts on each at once. The
  // first try after the network is back still finds no server (its port refuses): the session
  // stays lost and the next change tries again.
  const refusedPort = await freePort();
  const network = (data) => page.evaluate(([id, frame]) => {
    window.Velnor.onFrame(JSON.stringify({ type: 'event', plugin: 'Ssh', event: 'network', data: frame }));
    return document.querySelector(`.terminal-panel[data-session="${id}"]`).dataset.state;
  }, [session, data]);
  await recordConnects(page, refusedPort);
  assert.equal(await network({ available: false, changed: false }), 'lost');
  assert.equal(await network({ available: true, changed: false }), 'connecting');
  await waitState(page, session, ['lost', 'error', 'closed', 'ready']);
  assert.deepEqual(await statusOf(page, session), { state: 'lost', code: 'network-error',
    sentence: 'Der Server lehnt die Verbindung ab: an diesem Port nimmt kein SSH-Dienst an.',
    detail: 'Connection refused · Code: network-error' });
  assert.equal(await network({ available: true, changed: true }), 'connecting');
  await waitState(page, session, ['ready']);
  assert.deepEqual(await page.evaluate(() => window.seenConnects),
    [{ sessionId: session, attempt: 1 }, { sessionId: session, attempt: 2 }]);
  await typeIn(page, session, 'echo nachher-$((4+5))\n');
  await waitForTerminal(page, /nachher-9/, { session });
  assert.match(await terminalText(page, session), /vorher-6/);

  // A move to another network is told before the probe it starts finds the connection dead:
  // the session then tries again at once.
  assert.equal(await network({ available: true, changed: true }), 'ready');
  await recordConnects(page);
  await typeIn(page, session, 'kill -9 $PPID\n');
  await page.waitForFunction(() => window.seenConnects.length > 0, null, { timeout: 20000 });
  await waitState(page, session, ['ready']);
  assert.deepEqual(await page.evaluate(() => window.seenConnects), [{ sessionId: session, attempt: 3 }]);
  await typeIn(page, session, 'echo wieder-$((5+5))\n');
  await waitForTerminal(page, /wieder-10/, { session });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('the host restarted under a session: banner, the session shown as lost, then working again', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url);
  const session = await readyTerminal(page);
  // A stopping host ends its sessions before it goes: the page still shows them lost with it.
  await host.stop();
  await page.waitForSelector('#banner:not([hidden])');
  assert.match(await page.textContent('#banner'), /nicht erreichbar/);
  const text = await waitState(page, session, ['host-lost']);
  assert.match(text, /Host verloren/);
  await host.start();
  await page.waitForSelector('body[data-host="restarted"]', { timeout: 15000 });
  assert.match(await page.textContent('#banner'), /neu gestartet.*neue Adresse/);
  await page.goto(host.url);
  await page.reload();
  await page.waitForSelector('body[data-connected="true"]');
  assert.equal(await page.isHidden('#banner'), true);
  const again = await readyTerminal(page);
  await type(page, 'echo zurück-$((4+4))\n');
  await waitForTerminal(page, /zurück-8/, { session: again });
  await page.close();
});

// The width and height a PNG file's header gives.
function pngSize(file) {
  const bytes = readFileSync(file);
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test('the README\'s screenshot: 1280x800, two tabs, a shell in colour, its files beside it', async (t) => {
  if (suite.skipWhy) return t.skip(suite.skipWhy);
  const page = await openPage(suite.browser, host.url, { width: 1280, height: 800 });
  await readyTerminal(page);
  const session = await readyTerminal(page);
  const dir = `projekt-${Date.now()}`;
  t.after(() => page.evaluate(([id, name]) => window.velnorApp.plugins.Ssh.exec({ sessionId: id, command: `rm -rf ~/${name}` }),
    [session, dir]));
  // A coloured prompt and title, a folder with something in it, coloured output; each line typed
  // once the one before has finished (a `clear` would take keys typed ahead with it).
  await typeIn(page, session, `mkdir -p ${dir}/src ${dir}/docs && cd ${dir} && printf '# Notizen\\n' > README.md && ` +
    "seq 1 4000 > messwerte.csv && printf '#!/bin/sh\\necho start\\n' > start.sh && chmod +x start.sh && " +
    "farben() { for c in 1 2 3 4 5 6; do printf '\\033[4%sm  \\033[0m\\033[1;3%sm Farbe %s \\033[0m' $c $c $c; done; echo; } && " +
    "PS1=\"$(printf '\\033[1;32m%s@server\\033[0m:\\033[1;34m~/projekt\\033[0m$ ' \"$(whoami)\")\" && " +
    "printf '\\033]2;server: ~/projekt\\007' && clear\n");
  await waitForTerminal(page, /^\S+@server:~\/projekt\$ $/m, { session });
  await typeIn(page, session, 'ls -la --color=always\n');
  await waitForTerminal(page, /start\.sh\n\S+@server/, { session });
  await typeIn(page, session, 'grep -n --color=always start *.sh; farben\n');
  await waitForTerminal(page, /Farbe 6 \n/, { session });
  // Colours reached the screen: the cells of "Farbe" carry palette colours.
  const coloured = await page.evaluate((id) => {
    const buffer = document.querySelector(`.terminal-panel[data-session="${id}"]`).velnorTerm.buffer.active;
    let cells = 0;
    for (let y = 0; y < buffer.length; y++) {
      const line = buffer.getLine(y);
      for (let x = 0; x < line.length; x++) if (line.getCell(x).isFgPalette() || line.getCell(x).isBgPalette()) cells++;
    }
    return cells;
  }, session);
  assert.ok(coloured > 50, `${coloured} coloured cells`);
  const panel = page.locator(`.terminal-panel[data-session="${session}"]`);
  await panel.locator('button.toggle-files').click();
  const files = panel.locator('.files-box');
  await files.locator('input.files-filter').fill(dir);
  await files.locator(`tr[data-name="${dir}"] button.entry-open`).click({ timeout: 15000 });
  await files.locator('tr[data-name="messwerte.csv"]').waitFor();
  await files.locator('input.files-filter').fill('');
  await files.locator('tr[data-name="README.md"] button.entry-open').click();
  await files.locator('textarea.editor-text').waitFor();
  await page.locator('.tab .tab-title', { hasText: 'server: ~/projekt' }).waitFor();
  await typeIn(page, session, '');
  const shot = join(shotDir, 'screenshot.png');
  await page.screenshot({ path: shot });
  assert.deepEqual(pngSize(shot), [1280, 800]);
  if (process.env.VELNOR_README_SCREENSHOT) copyFileSync(shot, process.env.VELNOR_README_SCREENSHOT);
  assert.deepEqual(page.problems, []);
});
