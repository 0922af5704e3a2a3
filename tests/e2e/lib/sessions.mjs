// Terminal sessions in the page against the test sshd (velnor_e2e_sshd): starting it, filling the
// form, waiting for a tab's state, typing into a tab.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// Starts the test sshd; resolves with {child, server}. server: {port, user, password, home, key,
// encryptedKey, keyPassphrase, otherKeyPub}, or {unavailable} / {error}.
export function startSshd(binary) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.on('error', reject);
    createInterface({ input: child.stdout }).once('line', (line) => resolve({ child, server: JSON.parse(line) }));
  });
}

export function stopSshd(child) {
  if (!child) return Promise.resolve();
  child.stdin.end();
  return new Promise((resolve) => {
    if (child.exitCode !== null) resolve();
    else child.once('exit', resolve);
  });
}

// Fills the form and clicks "Verbinden"; resolves with the session id of the tab it shows.
export async function connect(page, server, { password = server.password, key = null, username = server.user } = {}) {
  await page.click('nav.views button[data-view="connections"]');
  await page.fill('[name=host]', '127.0.0.1');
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
