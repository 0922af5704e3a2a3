// By hand, not in CI: the page's terminal against `ssh -tt`, one run, same sshd.
//   32 MiB of `cat` output: from the command's Enter to its end marker in the terminal's buffer.
//   Keystroke echo: from the key event in the page to the character in the buffer, p50 and p99.
// Usage (as root, after a build): node tests/e2e/bench/terminal_bench.mjs build/ci/host/velnor web \
//          build/ci/tests/e2e/terminal/velnor_e2e_sshd
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { Host, launchBrowser, openPage, waitForTerminal } from '../lib/harness.mjs';

const [velnorBinary, webRoot, sshdBinary] = process.argv.slice(2);
const KEYS = 200;
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};

const sshd = spawn(sshdBinary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const server = await new Promise((resolve) => {
  createInterface({ input: sshd.stdout }).once('line', (l) => resolve(JSON.parse(l)));
});
if (!server.port) throw new Error(JSON.stringify(server));
const sshArgs = ['-tt', '-i', server.key, '-p', String(server.port), '-o', 'StrictHostKeyChecking=no',
  '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR', `${server.user}@127.0.0.1`];
const file = '/tmp/velnor-bench-32m.txt';
execFileSync('ssh', [...sshArgs, `head -c 25165824 /dev/urandom | base64 -w 76 | head -c 33554432 > ${file}`]);

// ssh -tt: cat into a terminal on our side (a pipe here; the remote side has its pty).
// The connection's own set-up is measured apart and taken off.
let start = performance.now();
execFileSync('ssh', [...sshArgs, 'true']);
const sshSetupMs = performance.now() - start;
start = performance.now();
execFileSync('ssh', [...sshArgs, `cat ${file}; echo; echo CAT-END`], { maxBuffer: 64 << 20 });
const sshCatMs = performance.now() - start - sshSetupMs;

// ssh -tt keystroke echo: a byte written to ssh's input until its echo comes back.
const sshEcho = await new Promise((resolve) => {
  const child = spawn('ssh', [...sshArgs, 'stty -icanon; cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const times = [];
  let sentAt = 0;
  let expected = '';
  let started = false;
  const next = () => {
    if (times.length === KEYS) {
      child.kill();
      resolve(times);
      return;
    }
    expected = String.fromCharCode(97 + (times.length % 26));
    sentAt = performance.now();
    child.stdin.write(expected);
  };
  child.stdout.on('data', (chunk) => {
    if (!started) {
      started = true;
      setTimeout(next, 500);
      return;
    }
    if (chunk.toString().includes(expected) && sentAt) {
      times.push(performance.now() - sentAt);
      sentAt = 0;
      setTimeout(next, 5);
    }
  });
  child.stdin.write('\n');
});

const host = new Host(velnorBinary, webRoot);
await host.start();
const browser = await launchBrowser();
const page = await openPage(browser, host.url, { width: 1200, height: 800 });
await page.fill('[name=host]', '127.0.0.1');
await page.fill('[name=port]', String(server.port));
await page.fill('[name=username]', server.user);
await page.fill('[name=password]', server.password);
await page.click('button.connect');
await page.waitForSelector('.terminal-panel[data-state="ready"]', { timeout: 20000 });
await page.keyboard.type('clear\n');
await page.evaluate(async () => {
  const { base64ToBytes } = await import('/js/util.js');
  window.benchDecode = base64ToBytes;
});

// 32 MiB: the time from Enter to the marker being parsed by the terminal.
await page.keyboard.type(`cat ${file}; echo; echo CAT-$((1+1))-END`);
const pageCatMs = await page.evaluate(() => new Promise((resolve) => {
  const term = window.velnorApp.current.term;
  const t0 = performance.now();
  const sub = term.onWriteParsed(() => {
    const buffer = term.buffer.active;
    for (let i = Math.max(0, buffer.baseY + buffer.cursorY - 3); i <= buffer.baseY + buffer.cursorY; i++) {
      if (buffer.getLine(i)?.translateToString(true) === 'CAT-2-END') {
        sub.dispose();
        resolve(performance.now() - t0);
        return;
      }
    }
  });
  const app = window.velnorApp;
  app.plugins.Ssh.write({ sessionId: app.current.id, data: '\r' });
}));
await waitForTerminal(page, /CAT-2-END/, { timeout: 120000 });

// The same output decoded but not handed to the terminal: what the bridge and decoding take.
const bridgeOnlyMs = await page.evaluate((path) => new Promise((resolve) => {
  const app = window.velnorApp;
  const session = app.current;
  const attach = session.attach;
  const original = attach.onTermData;
  let t0 = 0;
  attach.onTermData = (data) => {
    const bytes = window.benchDecode(data.data);
    const tail = new TextDecoder().decode(bytes.subarray(Math.max(0, bytes.length - 32)));
    if (tail.includes('CAT-3-END')) {
      attach.onTermData = original;
      resolve(performance.now() - t0);
    }
  };
  t0 = performance.now();
  app.plugins.Ssh.write({ sessionId: session.id, data: `cat ${path}; echo; echo CAT-$((1+2))-END\r` });
}), file);

// Keystroke echo in the page: keydown (a real key event through the browser) to the character parsed.
await page.keyboard.type('stty -icanon; cat >/dev/null\n');
await page.waitForTimeout(500);
await page.evaluate(() => {
  const term = window.velnorApp.current.term;
  window.benchEcho = { times: [], arrivals: [], t0: 0, expected: '' };
  const attach = window.velnorApp.current.attach;
  const original = attach.onTermData.bind(attach);
  attach.onTermData = (data) => {
    if (window.benchEcho.t0 && window.benchEcho.arrivals.length === window.benchEcho.times.length) {
      window.benchEcho.arrivals.push(performance.now() - window.benchEcho.t0);
    }
    original(data);
  };
  term.textarea.addEventListener('keydown', (event) => {
    window.benchEcho.t0 = performance.now();
    window.benchEcho.expected = event.key;
  }, true);
  term.onWriteParsed(() => {
    const e = window.benchEcho;
    if (!e.t0) return;
    const buffer = term.buffer.active;
    const line = buffer.getLine(buffer.baseY + buffer.cursorY).translateToString(true);
    if (line.endsWith(e.expected)) {
      e.times.push(performance.now() - e.t0);
      e.t0 = 0;
    }
  });
});
for (let i = 0; i < KEYS; i++) {
  const before = await page.evaluate(() => window.benchEcho.times.length);
  await page.keyboard.press(String.fromCharCode(97 + (i % 26)));
  await page.waitForFunction((n) => window.benchEcho.times.length > n, before, { timeout: 5000 });
}
const pageEcho = await page.evaluate(() => window.benchEcho.times);
const pageArrival = await page.evaluate(() => window.benchEcho.arrivals);

await browser.close();
await host.stop();
host.dispose();
execFileSync('ssh', [...sshArgs, `rm -f ${file}`]);
sshd.stdin.end();

const fmt = (ms) => `${ms.toFixed(1)} ms`;
console.log(`32 MiB cat      page ${fmt(pageCatMs)} (${(32 / (pageCatMs / 1000)).toFixed(1)} MiB/s)   ssh -tt ${fmt(sshCatMs)}`);
console.log(`32 MiB, page without xterm (bridge + base64 only) ${fmt(bridgeOnlyMs)}`);
console.log(`echo p50        page ${fmt(percentile(pageEcho, 50))}   ssh -tt ${fmt(percentile(sshEcho, 50))}`);
console.log(`echo p50, key to termData in the page (bridge + host + SSH) ${fmt(percentile(pageArrival, 50))}`);
console.log(`echo p99        page ${fmt(percentile(pageEcho, 99))}   ssh -tt ${fmt(percentile(sshEcho, 99))}`);
