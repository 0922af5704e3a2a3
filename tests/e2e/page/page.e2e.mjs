// The minimal page in a real browser against a real host: the shim connects with the token,
// AppInfo shows, and a file picked in the page arrives under tmp/picked/UUID/.
// Usage: node page.e2e.mjs VELNOR_BINARY WEB_ROOT
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [velnorBinary, webRoot] = process.argv.slice(2);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';

let host;
let browser;
let pageUrl;
const dataDir = mkdtempSync(join(tmpdir(), 'velnor-e2e-'));

function startHost() {
  return new Promise((resolve, reject) => {
    host = spawn(velnorBinary, ['--port', '0', '--data-dir', dataDir, '--web-root', webRoot], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    host.on('error', reject);
    host.on('exit', (code) => reject(new Error(`velnor exited early: ${code}`)));
    const lines = createInterface({ input: host.stdout });
    lines.once('line', (line) => {
      const match = /^velnor: serving (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64})$/.exec(line);
      if (match) resolve(match[1]);
      else reject(new Error(`unexpected first line: ${line}`));
    });
  });
}

before(async () => {
  pageUrl = await startHost();
  // As root (CI), chromium needs its sandbox off.
  browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'] });
});

after(async () => {
  if (browser) await browser.close();
  if (host) {
    host.removeAllListeners('exit');
    host.kill('SIGTERM');
  }
  rmSync(dataDir, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage();
  await page.goto(pageUrl);
  await page.waitForSelector('body[data-connected="true"]', { timeout: 10000 });
  return page;
}

test('the page connects and shows AppInfo', async () => {
  const page = await openPage();
  await page.waitForFunction(() => document.getElementById('app-info').textContent.includes('version'));
  const info = JSON.parse(await page.textContent('#app-info'));
  assert.equal(typeof info.version, 'string');
  await page.close();
});

test('a page without the token is refused', async () => {
  const page = await browser.newPage();
  await page.goto(pageUrl.replace(/#token=.*/, '#token=wrong'));
  await page.waitForFunction(() => document.getElementById('status').classList.contains('error'));
  await page.close();
});

test('a picked file reaches the host under tmp/picked/UUID/', async () => {
  const page = await openPage();
  const local = join(dataDir, 'from-browser.txt');
  writeFileSync(local, 'picked in the browser\n');
  // The click is recent when the host's pickFile frame arrives, so the page opens the system
  // chooser at once.
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#pick')]);
  await chooser.setFiles(local);
  await page.waitForFunction(() => document.getElementById('picked').textContent.includes('/picked/'));
  const path = await page.textContent('#picked');
  assert.match(path, /\/tmp\/picked\/[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\/from-browser\.txt$/);
  assert.ok(path.startsWith(dataDir));
  assert.equal(readFileSync(path, 'utf8'), 'picked in the browser\n');
  await page.close();
});

test('cancelling the chooser resolves without a file', async () => {
  const page = await openPage();
  // The system chooser stays open (intercepted, no file set); the page's own button cancels.
  await Promise.all([page.waitForEvent('filechooser'), page.click('#pick')]);
  await page.click('.velnor-picker-cancel');
  await page.waitForFunction(() => document.getElementById('picked').textContent === 'Abgebrochen');
  await page.close();
});
