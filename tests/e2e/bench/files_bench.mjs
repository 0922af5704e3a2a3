// By hand, not in CI: the files view against the test sshd, one run.
//   Drawing 10,000 entries: the listing handed its entries until the next frame is painted, and a
//   click on the folder until its rows show (the SFTP listing included).
//   The editor: a click on a 282 KiB file until its text is shown and painted.
//   Upload and download of 256 MiB through the page: chooser to the transfer's end, both legs.
// Usage (as root, after a build): node tests/e2e/bench/files_bench.mjs build/ci/host/velnor web \
//          build/ci/tests/e2e/terminal/velnor_e2e_sshd
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { Host, launchBrowser, openPage, waitForTerminal } from '../lib/harness.mjs';

const [velnorBinary, webRoot, sshdBinary] = process.argv.slice(2);
const BIG = 256 << 20;
const sshd = spawn(sshdBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const server = await new Promise((resolve) => {
  createInterface({ input: sshd.stdout }).once('line', (l) => resolve(JSON.parse(l)));
});
if (!server.port) throw new Error(JSON.stringify(server));
const host = new Host(velnorBinary, webRoot);
await host.start();
const browser = await launchBrowser();
const page = await openPage(browser, host.url, { width: 1400, height: 800 });
await page.fill('[name=host]', '127.0.0.1');
await page.fill('[name=port]', String(server.port));
await page.fill('[name=username]', server.user);
await page.fill('[name=password]', server.password);
await page.click('button.connect');
await page.waitForSelector('.terminal-panel[data-state="ready"]', { timeout: 20000 });
const dir = `files-bench-${process.pid}`;
await page.evaluate(() => window.velnorApp.current.focus());
await page.keyboard.type(`mkdir ${dir} && cd ${dir} && mkdir viele && (cd viele && seq -f 'e-%05g' 1 10000 | xargs touch) && ` +
  "yes 'Zeile mit etwas Text darin, damit sie lang genug ist: 0123456789' | head -c 288768 > gross.txt && " +
  `head -c ${BIG} /dev/urandom > gross.bin && echo bereit-$((1+1))\n`);
await waitForTerminal(page, /^bereit-2$/m, { timeout: 60000 });
await page.click('button.toggle-files');
await page.click(`.files-box tr[data-name="${dir}"] button.entry-open`);
await page.waitForSelector('.files-box tr[data-name="viele"]');

// Until the frame after the work is painted.
const painted = () => page.evaluate(() => new Promise((resolve) => {
  requestAnimationFrame(() => setTimeout(resolve));
}));
const drawMs = await page.evaluate(async () => {
  const nextFrame = () => new Promise((resolve) => {
  requestAnimationFrame(() => setTimeout(resolve));
});
  const entries = [];
  for (let i = 0; i < 10000; i++) entries.push({ name: `e-${String(i).padStart(5, '0')}`, type: 'file', size: i, mtime: 1e12 + i, mode: 0o100644 });
  const list = window.velnorApp.current.files.list;
  const times = [];
  for (let run = 0; run < 5; run++) {
    const start = performance.now();
    list.setEntries(entries);
    await nextFrame();
    times.push(performance.now() - start);
  }
  const files = window.velnorApp.current.files;
  await files.load(files.cwd);
  return times;
});

let start = performance.now();
await page.click('.files-box tr[data-name="viele"] button.entry-open');
await page.waitForSelector('.files-box tr[data-name="e-00001"]');
await painted();
const clickToRowsMs = performance.now() - start;
await page.click('.files-box button.files-up');
await page.waitForSelector('.files-box tr[data-name="gross.txt"]');

start = performance.now();
await page.click('.files-box tr[data-name="gross.txt"] button.entry-open');
await page.waitForFunction(() => document.querySelector('.files-box textarea.editor-text')?.value.length === 288768);
await painted();
const editorMs = performance.now() - start;
const readMs = await page.evaluate(async () => {
  const files = window.velnorApp.current.files;
  const t0 = performance.now();
  await window.velnorApp.plugins.Ssh.sftpReadFile({ sessionId: files.sid, path: `${files.cwd}/gross.txt` });
  return performance.now() - t0;
});
await page.click('.files-box button.editor-close');

// Upload: the browser hands the file to the host, then SFTP takes it to the server.
const local = join(host.dataDir, 'hoch.bin');
execFileSync('sh', ['-c', `head -c ${BIG} /dev/urandom > ${local}`]);
const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.files-box button.files-upload')]);
start = performance.now();
await chooser.setFiles(local);
const attached = { state: 'attached', timeout: 300000 };
await page.waitForSelector('.transfer[data-direction="upload"]:not([data-id^="local-"]), .transfer[data-state="failed"]', attached);
const hostLegMs = performance.now() - start;
await page.waitForSelector('.transfer[data-direction="upload"]:is([data-state="done"], [data-state="failed"])', attached);
const uploadMs = performance.now() - start;
const uploadFailed = await page.locator('.transfer[data-state="failed"]').count() > 0
  ? await page.locator('.transfer[data-state="failed"] .transfer-info').first().textContent() : null;

start = performance.now();
const [download] = await Promise.all([page.waitForEvent('download', { timeout: 300000 }),
  page.click('.files-box tr[data-name="gross.bin"] button.entry-download')]);
const sftpDownloadMs = performance.now() - start;
await download.saveAs(join(host.dataDir, 'wieder.bin'));
const downloadMs = performance.now() - start;
await page.evaluate(() => window.velnorApp.current.focus());
await page.keyboard.type(`cd .. && rm -r ${dir}\n`);

const rate = (ms) => `${((BIG / (1 << 20)) / (ms / 1000)).toFixed(0)} MiB/s`;
console.log(JSON.stringify({
  draw10000Ms: drawMs.map((t) => Math.round(t)),
  clickToRows10000Ms: Math.round(clickToRowsMs),
  editor282KiBMs: Math.round(editorMs),
  sftpRead282KiBMs: Math.round(readMs),
  upload256MiB: { failed: uploadFailed, browserToHostMs: Math.round(hostLegMs), totalMs: Math.round(uploadMs), rate: rate(uploadMs) },
  download256MiB: { toDownloadsMs: Math.round(sftpDownloadMs), withBrowserSaveMs: Math.round(downloadMs), rate: rate(downloadMs) },
}, null, 1));
await browser.close();
await host.stop();
host.dispose();
sshd.stdin.end();
