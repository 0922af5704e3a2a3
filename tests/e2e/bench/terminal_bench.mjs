// By hand, not in CI: the page's terminal against `ssh -tt`, one run, same sshd, with each way of
// drawing (WebGL and DOM, the cursor blinking or not) side by side in pages of their own,
// interleaved.
//   32 MiB of `cat` output: from the command's Enter to its end marker in the terminal's buffer.
//   Keystroke echo: from the key event in the page to the character in the buffer: p50, p99, the
//   slowest and the keys over 50 ms, of BENCH_KEYS (1,000) keys per renderer; and where a key's
//   time goes (p50 of each step): the key's handlers until its bytes are sent, the wait for the
//   echo's message, the message's parsing until the echo is in the buffer; and how late a task
//   queued at keydown ran (the page's thread busy after the key).
// BENCH_CONFIGS picks ways of drawing by name (e.g. "dom,webgl"); BENCH_COMPARE_WEB=DIR runs each
// of them also on the page in DIR (another web root, e.g. an older checkout's web/) served by a
// second host, interleaved with this one: a before and after in one run.
// Usage (as root, after a build): node tests/e2e/bench/terminal_bench.mjs build/ci/host/velnor web \
//          build/ci/tests/e2e/terminal/velnor_e2e_sshd
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { Host, launchBrowser, waitForTerminal } from '../lib/harness.mjs';

const [velnorBinary, webRoot, sshdBinary] = process.argv.slice(2);
const KEYS = Number(process.env.BENCH_KEYS || 1000);  // per renderer
const KEY_BATCH = 100;
const CAT_ROUNDS = Number(process.env.BENCH_CAT_ROUNDS || 3);
const COMPARE_WEB = process.env.BENCH_COMPARE_WEB || '';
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

console.error('ssh -tt measured');
const hosts = [new Host(velnorBinary, webRoot)];
if (COMPARE_WEB) hosts.push(new Host(velnorBinary, COMPARE_WEB));
for (const host of hosts) await host.start();
const browser = await launchBrowser();

// One page per way of drawing, each in a context of its own (the renderer setting lives in the
// origin's storage), logged in and instrumented: the measurements interleave between them.
const ALL_CONFIGS = [
  { name: 'webgl', renderer: 'webgl', blink: false },
  { name: 'webgl+blink', renderer: 'webgl', blink: true },
  { name: 'dom', renderer: 'dom', blink: false },
  { name: 'dom+blink', renderer: 'dom', blink: true },
];
const wanted = process.env.BENCH_CONFIGS ? process.env.BENCH_CONFIGS.split(',') : ALL_CONFIGS.map((c) => c.name);
const CONFIGS = [];
for (const [h, host] of hosts.entries()) {
  for (const config of ALL_CONFIGS.filter((c) => wanted.includes(c.name))) {
    CONFIGS.push(Object.assign({}, config, { host, name: h ? `${config.name} (cmp)` : config.name }));
  }
}

async function openBenchPage(config) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript((renderer) => {
    localStorage.setItem('velnor.terminal', JSON.stringify({ renderer }));
  }, config.renderer);
  const page = await context.newPage();
  await page.goto(config.host.url);
  await page.waitForSelector('body[data-connected="true"]');
  await page.fill('[name=host]', '127.0.0.1');
  await page.fill('[name=port]', String(server.port));
  await page.fill('[name=username]', server.user);
  await page.fill('[name=password]', server.password);
  await page.click('button.connect');
  await page.waitForSelector('.terminal-panel[data-state="ready"]', { timeout: 20000 });
  const renderer = await page.evaluate((blink) => {
    const tab = window.velnorApp.current;
    tab.term.options.cursorBlink = blink;
    return tab.screen.renderer;
  }, config.blink);
  if (renderer !== config.renderer) throw new Error(`${config.name}: renderer ${renderer}`);
  await page.keyboard.type('clear\n');
  await page.evaluate(async () => {
    const { base64ToBytes } = await import('/js/util.js');
    window.benchDecode = base64ToBytes;
  });
  return page;
}

// 32 MiB: the time from Enter to the marker being parsed by the terminal.
async function catOnce(page, n) {
  await page.bringToFront();
  await page.keyboard.type(`cat ${file}; echo; echo CAT-$((${n}+1))-END`);
  const ms = await page.evaluate((marker) => new Promise((resolve) => {
    const term = window.velnorApp.current.term;
    const t0 = performance.now();
    const sub = term.onWriteParsed(() => {
      const buffer = term.buffer.active;
      for (let i = Math.max(0, buffer.baseY + buffer.cursorY - 3); i <= buffer.baseY + buffer.cursorY; i++) {
        if (buffer.getLine(i)?.translateToString(true) === marker) {
          sub.dispose();
          resolve(performance.now() - t0);
          return;
        }
      }
    });
    const app = window.velnorApp;
    app.plugins.Ssh.write({ sessionId: app.current.id, data: '\r' });
  }), `CAT-${n + 1}-END`);
  await waitForTerminal(page, new RegExp(`CAT-${n + 1}-END`), { timeout: 120000 });
  return ms;
}

// The same output decoded but not handed to the terminal: what the bridge and decoding take.
function bridgeOnce(page) {
  return page.evaluate((path) => new Promise((resolve) => {
    const app = window.velnorApp;
    const session = app.current;
    const attach = session.attach;
    const original = attach.onTermData;
    let t0 = 0;
    attach.onTermData = (data) => {
      const bytes = window.benchDecode(data.data);
      const tail = new TextDecoder().decode(bytes.subarray(Math.max(0, bytes.length - 32)));
      if (tail.includes('BRIDGE-END')) {
        attach.onTermData = original;
        resolve(performance.now() - t0);
      }
    };
    t0 = performance.now();
    app.plugins.Ssh.write({ sessionId: session.id, data: `cat ${path}; echo; echo BRIDGE-EN''D\r` });
  }), file);
}

// Keystroke echo in the page: keydown (a real key event through the browser) to the character parsed.
async function prepareEcho(page) {
  await page.keyboard.type('stty -icanon; cat >/dev/null\n');
  await page.waitForTimeout(500);
  await page.evaluate(() => {
    const term = window.velnorApp.current.term;
    // Per key: keydown (t0) to the bytes sent, to the echo's message, to the echo parsed; and when
    // a task queued at keydown ran.
    const e = { times: [], arrivals: [], sent: [], queued: [], parse: [], slow: [], t0: 0, expected: '', sentAt: 0, arrivedAt: 0 };
    window.benchEcho = e;
    const ws = window.Velnor.ws;
    const send = ws.send.bind(ws);
    ws.send = (data) => {
      send(data);
      if (e.t0 && !e.sentAt) e.sentAt = performance.now();
    };
    const onmessage = ws.onmessage;
    ws.onmessage = (message) => {
      if (e.t0 && !e.arrivedAt && message.data.includes('"termData"')) e.arrivedAt = performance.now();
      onmessage(message);
    };
    const queuedRan = () => {
      if (e.t0) e.queued.push(performance.now() - e.t0);
    };
    // On the window's capture phase: before xterm's own listener, which sends the key.
    window.addEventListener('keydown', (event) => {
      if (event.target !== term.textarea) return;
      e.t0 = performance.now();
      e.sentAt = 0;
      e.arrivedAt = 0;
      e.expected = event.key;
      // A timer, not a message port: a port's message takes a hop through the browser's IPC.
      setTimeout(queuedRan, 0);
    }, true);
    term.onWriteParsed(() => {
      if (!e.t0) return;
      const buffer = term.buffer.active;
      const line = buffer.getLine(buffer.baseY + buffer.cursorY).translateToString(true);
      if (line.endsWith(e.expected)) {
        const now = performance.now();
        e.times.push(now - e.t0);
        e.sent.push(e.sentAt - e.t0);
        e.arrivals.push(e.arrivedAt - e.sentAt);
        e.parse.push(now - e.arrivedAt);
        if (now - e.t0 > 50) e.slow.push([e.sentAt - e.t0, e.arrivedAt - e.sentAt, now - e.arrivedAt, e.queued.at(-1) ?? -1]);
        e.t0 = 0;
        e.onEcho?.();
      }
    });
  });
}

// The link's floor: a call the host refuses at once (no plugin method runs), one at a time.
function bridgeRoundTrips(page, count) {
  return page.evaluate(async (n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await window.Velnor.call('Ssh', 'benchNoSuchMethod').catch(() => {});
      times.push(performance.now() - t0);
    }
    return times;
  }, count);
}

// Keys come as a fast typist's do, GAP_MS apart (BENCH_GAP_MS, 50 by default), and the wait for
// each echo polls nothing. Chromium holds back the page's other tasks after a key until its next
// frame (DeferRendererTasksAfterInput): a key pressed the moment the last echo was parsed finds
// that frame still to come and its echo's message waits for it (12-13 ms here, the same in a page
// of ten lines with a bare WebSocket); a wait that polls in animation frames (BENCH_WAIT=raf, as
// this bench did first) shortens that hold with frames of its own. Neither is how people type.
const GAP_MS = Number(process.env.BENCH_GAP_MS ?? 50);
const POLLING = process.env.BENCH_WAIT === 'raf';

async function echoKeys(page, count, offset) {
  await page.bringToFront();
  for (let i = 0; i < count; i++) {
    const key = String.fromCharCode(97 + ((offset + i) % 26));
    if (POLLING) {
      const before = await page.evaluate(() => window.benchEcho.times.length);
      await page.keyboard.press(key);
      await page.waitForFunction((n) => window.benchEcho.times.length > n, before, { timeout: 5000 });
    } else {
      await page.evaluate(() => {
        const e = window.benchEcho;
        const before = e.times.length;
        e.echoed = new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error('no echo')), 5000);
          e.onEcho = () => {
            if (e.times.length <= before) return;
            clearTimeout(timer);
            e.onEcho = null;
            resolve();
          };
        });
      });
      await page.keyboard.press(key);
      await page.evaluate(() => window.benchEcho.echoed);
    }
    if (GAP_MS > 0) await new Promise((resolve) => { setTimeout(resolve, GAP_MS); });
  }
}

const pages = [];
for (const config of CONFIGS) pages.push(await openBenchPage(config));
const catMs = CONFIGS.map(() => []);
let bridgeOnlyMs = 0;
for (let round = 0; round < CAT_ROUNDS; round++) {
  for (let c = 0; c < pages.length; c++) {
    catMs[c].push(await catOnce(pages[c], round * 10 + c));
    console.error(`cat ${CONFIGS[c].name}: ${catMs[c].at(-1).toFixed(0)} ms`);
  }
}
bridgeOnlyMs = await bridgeOnce(pages[0]);
console.error(`cat done: ${catMs.map((runs) => runs.map((ms) => ms.toFixed(0)).join('/')).join(', ')}`);
for (const page of pages) await prepareEcho(page);
for (let round = 0; round < KEYS / KEY_BATCH; round++) {
  for (const page of pages) await echoKeys(page, KEY_BATCH, round * KEY_BATCH);
  console.error(`keys: ${(round + 1) * KEY_BATCH} per renderer`);
}
const echoes = [];
for (const page of pages) echoes.push(await page.evaluate(() => window.benchEcho));
const roundTrips = [];
for (const page of pages) roundTrips.push(await bridgeRoundTrips(page, 300));

await browser.close();
for (const host of hosts) {
  await host.stop();
  host.dispose();
}
execFileSync('ssh', [...sshArgs, `rm -f ${file}`]);
sshd.stdin.end();

const fmt = (ms) => `${ms.toFixed(1)} ms`;
const fmt2 = (ms) => `${ms.toFixed(2)}`;
const median = (values) => percentile(values, 50);
const over50 = (values) => values.filter((ms) => ms > 50).length;
console.log(`ssh -tt: 32 MiB cat ${fmt(sshCatMs)}; echo p50 ${fmt(percentile(sshEcho, 50))}, ` +
  `p99 ${fmt(percentile(sshEcho, 99))}, max ${fmt(Math.max(...sshEcho))}, ${over50(sshEcho)} over 50 ms`);
console.log(`32 MiB, page without xterm (bridge + base64 only) ${fmt(bridgeOnlyMs)}`);
console.log(`keys ${GAP_MS} ms apart after each echo${POLLING ? ', each echo awaited by polling in animation frames' : ''}`);
console.log(`renderer            cat median (runs)            echo p50  p99       max       >50 ms | p50 ms: key->sent  ->message  ->parsed  queued task`);
CONFIGS.forEach((config, c) => {
  const { times, arrivals, sent, parse, queued } = echoes[c];
  console.log(`${config.name.padEnd(19)} ${fmt(median(catMs[c])).padEnd(10)} (${catMs[c].map((ms) => ms.toFixed(0)).join(', ')})`.padEnd(49) +
    ` ${fmt(percentile(times, 50)).padEnd(9)} ${fmt(percentile(times, 99)).padEnd(9)} ${fmt(Math.max(...times)).padEnd(9)} ` +
    `${String(over50(times)).padEnd(6)} | ${fmt2(median(sent)).padEnd(16)} ${fmt2(median(arrivals)).padEnd(10)} ${fmt2(median(parse)).padEnd(9)} ` +
    `${fmt2(median(queued))}   (${times.length} keys)`);
});
console.log('page <-> host floor (a refused call, one at a time): ' +
  CONFIGS.map((config, c) => `${config.name} p50 ${fmt2(median(roundTrips[c]))} ms`).join(', '));
// A slow key whose task queued at keydown ran as late as its echo: the page's thread was held.
CONFIGS.forEach((config, c) => {
  const { slow } = echoes[c];
  if (!slow.length) return;
  console.log(`${config.name}: ${slow.length} keys over 50 ms, the first (key->sent, ->message, ->parsed, queued task): ` +
    slow.slice(0, 5).map((steps) => steps.map(fmt2).join('/')).join('; '));
});
