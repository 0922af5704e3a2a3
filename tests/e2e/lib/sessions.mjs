// Logging in through the page, shared by every browser test that needs a shell: the suite's servers
// (the test sshd velnor_e2e_sshd, the host, chromium), filling the connection form, waiting for a
// tab's state, typing into a tab, noting the page's calls.
import { after, before } from 'node:test';
import { mkdirSync } from 'node:fs';
import { TestSshd, launchBrowser } from './harness.mjs';

// Starts `host` (a harness Host) and chromium before the suite's first test and stops them after
// its last. Returns what the tests use once `before` ran: {host, browser} (added to `suite`).
export function hostSuite(host, suite = {}) {
  Object.assign(suite, { host, browser: null });
  before(async () => {
    await host.start();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    await host.stop();
    host.dispose();
  });
  return suite;
}

// hostSuite with the test sshd, started first. Adds {server, skipWhy, shotDir}: server is
// {port, user, password, home, key, encryptedKey, keyPassphrase, otherKeyPub}; skipWhy says why
// servers cannot run here (not root), else null. SHOT_DIR, when given, is made for screenshots.
// `sshd`: a TestSshd of the caller's (another namespace's, say) in place of the plain one.
export function sshdSuite(host, sshdBinary, shotDir = null, sshd = new TestSshd(sshdBinary)) {
  const suite = { server: null, skipWhy: null, shotDir };
  before(async () => {
    if (shotDir) mkdirSync(shotDir, { recursive: true });
    suite.server = await sshd.start();
    if (suite.server.error) throw new Error(suite.server.error);
    suite.skipWhy = suite.server.unavailable || null;
  });
  hostSuite(host, suite);
  after(() => sshd.stop());
  return suite;
}

// Fills the form and clicks "Verbinden"; resolves with the session id of the tab it shows.
export async function connect(page, server, { password = server.password, key = null, username = server.user } = {}) {
  await page.click('nav.views button[data-view="connections"]');
  await page.fill('[name=host]', server.host || '127.0.0.1');
  await page.fill('[name=port]', String(server.port));
  await page.fill('[name=username]', username);
  if (key) {
    await page.selectOption('[name=authType]', 'key');
    await page.fill('[name=privateKey]', key);
  } else {
    await page.selectOption('[name=authType]', 'password');
    await page.fill('[name=password]', password);
  }
  await page.click('button.connect');
  await page.waitForSelector('#view-terminals:not([hidden]) .terminal-panel:not([hidden])');
  return page.evaluate(() => window.velnorApp.current.id);
}

export function panelOf(session) {
  return `.terminal-panel[data-session="${session}"]`;
}

// Waits until the tab is in one of `states`; resolves with its status text.
export async function waitState(page, session, states, timeout = 20000) {
  await page.waitForFunction(([id, wanted]) => {
    const panel = document.querySelector(`.terminal-panel[data-session="${id}"]`);
    return panel && wanted.includes(panel.dataset.state);
  }, [session, states], { timeout });
  return page.textContent(`${panelOf(session)} .status-text`);
}

// What the tab's status line says: {state, code, sentence, detail}; `code` is the host's code of
// the session's last status, `detail` the host's words behind "Details" ('' when none).
export function statusOf(page, session) {
  return page.$eval(panelOf(session), (panel) => {
    const line = panel.querySelector('.status-text');
    return { state: panel.dataset.state, code: panel.dataset.code || '',
      sentence: (line.querySelector('.error-sentence') || line).textContent,
      detail: line.querySelector('.error-detail code')?.textContent || '' };
  });
}

export async function stateOf(page, session) {
  return page.getAttribute(panelOf(session), 'data-state');
}

// Connects with the form and waits for the shell; throws with the status text when it fails.
export async function readyTerminal(page, server, options) {
  const session = await connect(page, server, options);
  const text = await waitState(page, session, ['ready', 'error', 'closed', 'asking']);
  if ((await stateOf(page, session)) !== 'ready') throw new Error(`not ready: ${text}`);
  return session;
}

// Types into the session's terminal, wherever the focus was.
export async function typeIn(page, session, text) {
  await page.evaluate((id) => document.querySelector(`.terminal-panel[data-session="${id}"]`).velnorTerm.focus(), session);
  await page.keyboard.type(text);
}

// From now on the page's calls of Ssh.METHOD are noted in window.seen[METHOD] (their options).
export function recordCalls(page, method) {
  return page.evaluate((name) => {
    const Ssh = window.velnorApp.plugins.Ssh;
    window.originals ||= {};
    window.originals[name] ||= Ssh[name];
    const original = window.originals[name];
    window.seen ||= {};
    window.seen[name] = [];
    Ssh[name] = (options) => {
      window.seen[name].push(options);
      return original(options);
    };
  }, method);
}

export function seenCalls(page, method) {
  return page.evaluate((name) => window.seen[name], method);
}
