// What every browser test needs: the host as a child process (restartable on the same port and
// data folder), the test sshd, the system's chromium, and waiting on the page's terminal. Logging
// in through the page is sessions.mjs's.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer } from 'node:net';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// Debian's chromium, found on PATH (CHROMIUM overrides).
export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // next name
    }
  }
  throw new Error('chromium not found on PATH');
}

export async function launchBrowser() {
  // chromium's sandbox cannot start as root (CI); as anyone else it stays on.
  const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
  return chromium.launch({ executablePath: chromiumPath(), args });
}

export class Host {
  constructor(binary, webRoot, extraArgs = []) {
    this.binary = binary;
    this.webRoot = webRoot;
    this.extraArgs = extraArgs;
    this.dataDir = mkdtempSync(join(tmpdir(), 'velnor-e2e-'));
    this.port = 0;
  }

  // Starts velnor; resolves with the printed page address.
  start() {
    return new Promise((resolve, reject) => {
      // Without a web root velnor finds its page itself (an installed program).
      const page = this.webRoot ? ['--web-root', this.webRoot] : [];
      const args = ['--port', String(this.port), '--data-dir', this.dataDir, ...page, ...this.extraArgs];
      const child = spawn(this.binary, args, { stdio: ['ignore', 'pipe', 'inherit'] });
      this.child = child;
      child.on('error', reject);
      child.on('exit', (code) => reject(new Error(`velnor exited early: ${code}`)));
      createInterface({ input: child.stdout }).once('line', (line) => {
        const match = /^velnor: serving (http:\/\/127\.0\.0\.1:(\d+)\/#token=[0-9a-f]{64})$/.exec(line);
        if (!match) return reject(new Error(`unexpected first line: ${line}`));
        child.removeAllListeners('exit');
        this.port = Number(match[2]);
        this.url = match[1];
        resolve(this.url);
      });
    });
  }

  // Stops velnor and waits for its end.
  stop() {
    const child = this.child;
    this.child = null;
    if (!child || child.exitCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      child.once('exit', resolve);
      child.kill('SIGTERM');
    });
  }

  dispose() {
    rmSync(this.dataDir, { recursive: true, force: true });
  }

  path(...parts) {
    return join(this.dataDir, ...parts);
  }

  ensure(...parts) {
    mkdirSync(this.path(...parts), { recursive: true });
    return this.path(...parts);
  }
}

// The test sshd (velnor_e2e_sshd) as a child process. start() resolves with its JSON line:
// {port, user, password, home, key, encryptedKey, keyPassphrase, otherKeyPub}, or {unavailable}
// when servers cannot run here, or {error}.
// `args`: the binary's options (--no-password, --then-key, --listen ADDRESS).
export class TestSshd {
  // `wrapper`: what runs it (in another namespace, say).
  constructor(binary, args = [], wrapper = []) {
    this.binary = binary;
    this.args = args;
    this.wrapper = wrapper;
  }

  start() {
    return new Promise((resolve, reject) => {
      const [program, ...rest] = [...this.wrapper, this.binary, ...this.args];
      this.child = spawn(program, rest, { stdio: ['pipe', 'pipe', 'inherit'] });
      this.child.on('error', reject);
      createInterface({ input: this.child.stdout }).once('line', (line) => resolve(JSON.parse(line)));
    });
  }

  // Ends it (its standard input closes) and waits for its end.
  stop() {
    const child = this.child;
    this.child = null;
    if (!child) return Promise.resolve();
    child.stdin.end();
    return new Promise((resolve) => {
      if (child.exitCode !== null) resolve();
      else child.once('exit', resolve);
    });
  }
}

// A loopback port that nobody listens on (just let go): connecting to it is refused.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Collects what the page reports wrong: uncaught errors and refusals of its security policy.
export function watchPage(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/favicon/.test(message.location().url || '')) problems.push(`console: ${message.text()}`);
  });
  return problems;
}

// A page in a browser context of its own (a page made by browser.newPage closes with its context,
// and then runs no beforeunload), connected to the host. `terminalSettings` are stored before the
// page starts; `clipboard` lets it read and write the clipboard.
export async function openPage(browser, url, viewport = { width: 1200, height: 760 },
  { terminalSettings = null, clipboard = false } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  if (terminalSettings) {
    await context.addInitScript((values) => localStorage.setItem('velnor.terminal', JSON.stringify(values)), terminalSettings);
  }
  if (clipboard) await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const page = await context.newPage();
  page.problems = watchPage(page);
  await page.goto(url);
  await page.waitForSelector('body[data-connected="true"]', { timeout: 10000 });
  return page;
}

// The text of the active session's terminal buffer (all lines, trailing space trimmed).
export function terminalText(page, session) {
  return page.evaluate((id) => {
    const panel = id ? document.querySelector(`.terminal-panel[data-session="${id}"]`)
      : [...document.querySelectorAll('.terminal-panel')].find((p) => !p.hidden);
    const buffer = panel.velnorTerm.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join('\n');
  }, session || null);
}

export async function waitForTerminal(page, pattern, { session, timeout = 15000 } = {}) {
  const deadline = Date.now() + timeout;
  let text = '';
  while (Date.now() < deadline) {
    text = await terminalText(page, session);
    if (pattern.test(text)) return text;
    await page.waitForTimeout(50);
  }
  throw new Error(`terminal never showed ${pattern}; it shows:\n${text}`);
}
