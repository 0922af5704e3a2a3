// One terminal tab: an SSH session's tab, status line and screen, driven by its state (states.js):
// connecting, the password asked again, the passphrase prompt, reconnecting, the changed-host-key
// choice, the session's files. The screen's bytes flow through the attach add-on, not through here.
import { el, newId, shownTitle } from '../util.js';
import { confirmDialog, secretDialog } from '../dialog.js';
import { FilesPanel } from '../files.js';
import { Screen } from './screen.js';
import { SshAttachAddon } from './attach.js';
import { SessionState } from './states.js';
import { ScreenInput } from './input.js';
import { SearchBar } from './search.js';
import { openSettings } from './settings-dialog.js';
import { changedKeyWarning, endpointsOf, firstTrusted, keyLine, lookup, replaceKey, wrapWords } from './hostkey.js';
import { errorNode, explain, statusWording, toastOnFailure, wordedNode } from '../errors.js';

// The folder an OSC 7 names ("file://HOST/PATH", the path %-escaped), or null for anything else.
function folderOfOsc7(data) {
  const url = URL.canParse(data) ? new URL(data) : null;
  if (url?.protocol !== 'file:' || !url.pathname) return null;
  try {
    return decodeURIComponent(url.pathname);
  } catch {
    return null;  // a broken %-escape names no folder
  }
}

// The host's words for a server that takes no password (or no key) at all, or that wants another
// method after it: asking again is no use.
const NOT_OFFERED = /^(The server does not accept (password authentication|this key)|Partial authentication)/;

// As ssh's NumberOfPasswordPrompts; a key's passphrase gets as many.
export const PASSWORD_TRIES = 3;

// The host's words for a key it could not open: a wrong passphrase, when the key is encrypted.
const BAD_KEY = /^(Ungültiger Schlüssel oder falsche Passphrase|Invalid private key or wrong passphrase)/i;

export class TerminalTab {
  constructor(app, options) {
    this.app = app;
    this.options = options;  // the connect options, secrets included, for reconnects
    this.id = newId();
    this.attempt = 0;
    this.passphraseAsked = false;  // the host asked for one during the current connect
    this.title = options.name || `${options.username ? `${options.username}@` : ''}${options.host}`;
    this.shellTitle = '';
    // The shell's current folder as its last OSC 7 said (null until it says one); the files view
    // opens there. A 'velnor-cwd' event on the panel follows every change.
    this.cwd = null;
    this.state = new SessionState((to) => this.onMove(to));
    this.screen = new Screen();
    this.attach = new SshAttachAddon(app.bridge, this.id);
    this.screen.term.loadAddon(this.attach);
    this.build();
    this.input = new ScreenInput(this, this.screenBox);
    this.watchShell();
  }

  // The xterm.js terminal, for the app, tests and the console.
  get term() {
    return this.screen.term;
  }

  get live() {
    return this.state.live;
  }

  // The shell runs: closing the tab ends it.
  get running() {
    return this.state.is('ready');
  }

  build() {
    this.statusText = el('span.status-text', {}, '');
    this.actions = el('span.status-actions');
    this.searchBar = new SearchBar(this.screen);
    this.filesButton = el('button.small', { type: 'button', className: 'toggle-files', disabled: true,
      onclick: () => this.toggleFiles() }, 'Dateien');
    this.disconnectButton = el('button.small', { type: 'button', className: 'disconnect', onclick: () => this.disconnect() }, 'Trennen');
    const settingsButton = el('button.small', { type: 'button', className: 'terminal-settings', title: 'Darstellung',
      'aria-label': 'Darstellung', onclick: () => openSettings() }, 'Aa');
    this.statusBar = el('div.status-bar', {}, this.statusText, this.actions,
      el('span.spacer'), this.searchBar.node, settingsButton, this.filesButton, this.disconnectButton);
    // A line of its own under the status bar for what must be read whole (a new key's fingerprint).
    this.noteLine = el('div.status-note', { hidden: true });
    this.screenBox = el('div.terminal-screen');
    this.filesBox = el('div.files-box', { hidden: true });
    this.panel = el('section.terminal-panel', { dataset: { session: this.id } },
      this.statusBar, this.noteLine, el('div.terminal-split', {}, this.screenBox, this.filesBox));
    this.titleText = el('span.tab-title', {}, this.title);
    // Tabs to the same place read alike, and their titles are cut: a number that is never cut.
    this.numberMark = el('span.tab-number', { hidden: true });
    this.closeButton = el('button.tab-close', { type: 'button', title: 'Tab schließen',
      'aria-label': `Tab schließen: ${this.title}`, onclick: () => this.close() }, '×');
    this.selectButton = el('button.tab-select', { type: 'button', title: this.title, onclick: () => this.app.showTerminal(this) },
      el('span.tab-dot'), this.numberMark, this.titleText);
    this.tab = el('span.tab', { dataset: { session: this.id } }, this.selectButton, this.closeButton);
    this.panel.velnorTerm = this.term;  // for tests and the console
    this.panel.velnorTab = this;
  }

  // Its number among the tabs of the same title, shown while there are several (null: alone).
  showNumber(number) {
    const named = number ? `${this.title} (${number})` : this.title;
    this.numberMark.textContent = number ? String(number) : '';
    this.numberMark.hidden = !number;
    this.selectButton.title = named;
    this.closeButton.setAttribute('aria-label', `Tab schließen: ${named}`);
  }

  // The shell's own signs: its window title (OSC 0/2), its folder (OSC 7), output while unseen.
  watchShell() {
    this.term.onTitleChange((title) => {
      // A server's title may carry a bidi override or 100 KB; the tab and its questions show neither.
      this.shellTitle = shownTitle(title);
      this.titleText.textContent = this.shellTitle || this.title;
    });
    this.term.parser.registerOscHandler(7, (data) => {
      const folder = folderOfOsc7(data);
      if (folder) {
        this.cwd = folder;
        this.panel.dispatchEvent(new CustomEvent('velnor-cwd', { detail: this.cwd }));
      }
      return true;
    });
    this.term.onWriteParsed(() => {
      if (this.app.current !== this && !this.tab.dataset.activity) this.tab.dataset.activity = 'true';
    });
  }

  // Called once the panel is in the document and visible.
  mount() {
    this.screen.open(this.screenBox);
    delete this.tab.dataset.activity;
    this.tab.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }

  refit() {
    if (!this.panel.hidden) this.screen.fit();
  }

  focus() {
    this.screen.focus();
  }

  focusSearch() {
    this.searchBar.focus();
  }

  // --- moves of the state, and what the tab shows for them ---

  // Moves to `to` and shows `text` (a string, or {text, detail} with the host's words behind
  // "Details") with `actions` in the status line; false when not allowed.
  enter(to, facts, text, actions = []) {
    if (!this.state.go(to, facts)) return false;
    if (typeof text === 'string' || !text.detail) this.statusText.textContent = typeof text === 'string' ? text : text.text;
    else this.statusText.replaceChildren(wordedNode(text));
    this.statusText.title = typeof text === 'string' ? text : text.text;  // whole, when the line cuts it
    this.actions.replaceChildren(...actions);
    return true;
  }

  onMove(to) {
    this.panel.dataset.state = to;
    this.tab.dataset.state = to;
    this.attach.input = to === 'ready';
    this.filesButton.disabled = to !== 'ready';
    this.disconnectButton.disabled = !this.state.live;
    if (to !== 'ready') this.showNote(null);
    if (this.files) {
      if (to === 'ready') this.files.setOnline();
      else this.files.setOffline();
    }
  }

  start(byItself = false, tries = 0) {
    const text = this.attempt > 0 ? `Verbinde erneut (Versuch ${this.attempt})…` : 'Verbinde…';
    const afterLoss = this.state.is('lost');
    if (!this.enter('connecting', { byItself, afterLoss, tries }, text)) return;
    this.passphraseAsked = false;
    const options = Object.assign({}, this.options, { sessionId: this.id, cols: this.term.cols, rows: this.term.rows,
      attempt: this.attempt });
    delete options.id;
    delete options.name;
    if (!options.jump || options.jump.length === 0) delete options.jump;
    this.app.plugins.Ssh.connect(options).catch((e) => this.enter('error', {}, explain(e)));
  }

  // `byItself`: after a network change, not asked for by the user.
  reconnect(fresh = false, byItself = false) {
    this.attempt = fresh ? 0 : this.attempt + 1;
    this.start(byItself);
  }

  // The form's new try for the same target: new options, the same tab.
  retryWith(options) {
    this.options = options;
    this.reconnect(true);
  }

  // "Trennen": asked first while transfers of the session run, as ending it aborts them.
  async disconnect() {
    if (!this.state.live) return;
    const aborted = this.app.transfers.abortNote(this.id);
    if (aborted && !(await confirmDialog('Trennen', `„${this.shellTitle || this.title}“ trennen? ${aborted}`, 'Trennen', true))) {
      return;
    }
    this.end();
  }

  // Ends the session without asking; what it was transferring reads as cancelled.
  end() {
    if (!this.state.live) return;
    this.state.note({ endAsked: true });
    this.app.transfers.sessionEnding(this.id);
    this.app.plugins.Ssh.disconnect({ sessionId: this.id }).catch(toastOnFailure(this.app));
  }

  // Closes the tab; unsaved edits, a running shell and running transfers only when the user says
  // so. True when closed.
  async close() {
    if (this.files && !(await this.files.editor.mayDrop())) {
      this.focus();
      return false;
    }
    const aborted = this.state.live ? this.app.transfers.abortNote(this.id) : '';
    const question = this.running ? `In „${this.shellTitle || this.title}“ läuft die Shell noch. Tab schließen und die Sitzung beenden?`
      : `Tab „${this.shellTitle || this.title}“ schließen?`;
    if ((this.running || aborted) && !(await confirmDialog('Tab schließen', aborted ? `${question} ${aborted}` : question,
      'Schließen', true))) {
      this.focus();
      return false;
    }
    if (this.state.is('gone')) return true;
    this.end();
    this.state.go('gone');
    this.app.removeTerminal(this);
    this.screen.dispose();  // and with it the attach add-on
    return true;
  }

  reconnectButton(label = 'Neu verbinden') {
    return el('button.small.primary', { type: 'button', className: 'reconnect', onclick: () => this.reconnectAsked() }, label);
  }

  // "Neu verbinden": a password the server refused is asked for anew, never sent again.
  async reconnectAsked() {
    if (this.state.is('error', 'closed') && this.state.facts.passwordWrong) {
      const endpoint = this.passwordEndpoint(this.failedHop);
      const answer = await this.askPassword(endpoint, 'Das zuletzt eingegebene Passwort wurde abgelehnt.');
      if (answer === null || !this.state.is('error', 'closed')) return;
      endpoint.password = answer;
      this.reconnect(true);
      return;
    }
    this.reconnect();
  }

  // --- events of this session ---

  onStatus(data) {
    // The code the host sent, for tests and the console: the status line words it.
    if (data.code) this.panel.dataset.code = data.code;
    else delete this.panel.dataset.code;
    if (data.state === 'connecting') {
      this.enter('connecting', {}, data.code === 'reconnecting' ? `Verbinde erneut (Versuch ${data.attempt})…` : 'Verbinde…');
    } else if (data.state === 'ready') {
      if (!this.enter('ready', { endAsked: this.state.facts.endAsked === true }, 'Verbunden')) return;
      // The new shell's first words would run on after the old one's last prompt.
      if (this.wasReady) this.term.write('\r\n\x1b[2m── Neu verbunden ──\x1b[0m\r\n');
      this.wasReady = true;
      this.app.transfers.clearLeftovers(this.id, () => this.files?.setOnline());
      this.refit();
      this.attach.sendSize();
      if (this.app.current === this) this.focus();
      this.showFirstTrust();
    } else if (data.state === 'disconnected') {
      // Ended as if by the user, but the page did not ask: the host is closing its sessions.
      const byHost = data.code === 'disconnected-by-user' && !this.state.facts.endAsked;
      this.enter('closed', { byHost }, statusWording(data), [this.reconnectButton('Wieder verbinden')]);
    } else if (data.state === 'error') {
      this.onError(data);
    }
  }

  // A key trusted at first use: its fingerprint once, as ssh shows it, for the user to compare.
  async showFirstTrust() {
    const added = await firstTrusted(this.app.plugins, this.options);
    if (added.length === 0 || !this.state.is('ready')) return;
    const text = added.map(({ endpoint, key }) => `${endpoint.host}:${endpoint.port} ${keyLine(key)}`).join('; ');
    this.showNote(el('span.hostkey-added', { title: 'Zum ersten Mal gesehen; jetzt gespeichert' },
      `Neuer Host-Schlüssel gespeichert: ${text}`));
  }

  // Shows `node` in the note line with a button that puts it away; null puts it away. The screen
  // gives up the line's height and gets it back.
  showNote(node) {
    if (!node && this.noteLine.hidden) return;
    this.noteLine.replaceChildren(...(node ? [node, el('button.small', { type: 'button', className: 'note-close',
      title: 'Hinweis schließen', 'aria-label': 'Hinweis schließen', onclick: () => this.showNote(null) }, 'OK')] : []));
    this.noteLine.hidden = !node;
    this.refit();
  }

  // The endpoint a failure blames: the target, or the jump host named.
  endpointOf(hop) {
    return hop ? (this.options.jump || []).find((j) => j.host === hop.host && (Number(j.port) || 22) === hop.port)
      : this.options;
  }

  // The endpoint whose password the server refused, or null when it logs in with a key.
  passwordEndpoint(hop) {
    const endpoint = this.endpointOf(hop);
    return endpoint && endpoint.authType !== 'key' ? endpoint : null;
  }

  // The endpoint whose encrypted key did not open with the passphrase given, or null.
  passphraseEndpoint(data) {
    const endpoint = this.endpointOf(data.hop);
    if (!endpoint || endpoint.authType !== 'key' || !BAD_KEY.test(String(data.message || ''))) return null;
    return this.passphraseAsked || endpoint.passphrase ? endpoint : null;
  }

  // Ended by the user at a question of the page: nothing failed.
  endCancelled(facts = {}) {
    this.panel.dataset.code = 'cancelled';
    this.enter('closed', facts, statusWording({ code: 'cancelled' }), [this.reconnectButton('Wieder verbinden')]);
  }

  // " für den Jump-Host NAME" when `endpoint` is one of the jump hosts, else ''.
  jumpWords(endpoint) {
    return endpoint === this.options ? '' : ` für den Jump-Host ${endpoint.name || endpoint.host}`;
  }

  askPassword(endpoint, why) {
    const who = `${endpoint.username ? `${endpoint.username}@` : ''}${endpoint.host}`;
    const whose = endpoint === this.options ? who : `den Jump-Host ${endpoint.name ? `${endpoint.name} (${who})` : who}`;
    return secretDialog('Passwort', `${why} Passwort für ${whose}:`, 'Passwort', 'password');
  }

  onError(data) {
    const text = statusWording(data);
    if (data.code === 'hostkey-changed') return this.onHostKeyChanged(data, text);
    const refused = data.code === 'auth-failed' && this.state.is('connecting') && !NOT_OFFERED.test(data.message || '');
    if (refused && this.passwordEndpoint(data.hop)) return this.onPasswordRefused(data, text);
    if (refused && this.passphraseEndpoint(data)) {
      return this.onPassphraseRefused(data, text);
    }
    const { byItself = false, afterLoss = false, networkChanged = false } = this.state.facts;
    // A try after a loss that still found no way to the server waits for the next network change,
    // whoever asked for it: "Neu verbinden" while offline must not end the waiting.
    const lost = data.code === 'connection-closed' || ((byItself || afterLoss) && data.code === 'network-error');
    // The host says a change happened before the probe it starts finds the connection dead.
    const retryNow = data.code === 'connection-closed' && networkChanged;
    if (this.enter(lost ? 'lost' : 'error', {}, text, [this.reconnectButton()]) && retryNow) this.reconnect(false, true);
  }

  // Asked again in place, up to ssh's three tries; then a new try asks first.
  async onPasswordRefused(data, text) {
    const tries = this.state.facts.tries + 1;
    this.failedHop = data.hop || null;
    if (tries >= PASSWORD_TRIES) {
      this.enter('error', { passwordWrong: true }, { text: `${text.text} Nach ${PASSWORD_TRIES} Versuchen aufgegeben.`,
        detail: text.detail }, [this.reconnectButton()]);
      return;
    }
    const endpoint = this.passwordEndpoint(data.hop);
    const where = this.jumpWords(endpoint);
    if (!this.enter('asking', { tries }, `Passwort${where} abgelehnt (Versuch ${tries} von ${PASSWORD_TRIES}).`)) return;
    const answer = await this.askPassword(endpoint, `Anmeldung abgelehnt (Versuch ${tries} von ${PASSWORD_TRIES}).`);
    if (!this.state.is('asking')) return;  // closed, or the host went away meanwhile
    if (answer === null) {
      this.endCancelled({ passwordWrong: true });
      return;
    }
    endpoint.password = answer;
    this.attempt = 0;
    this.start(false, tries);
  }

  // As a refused password: asked again in place; the wrong one is never sent again unasked.
  async onPassphraseRefused(data, text) {
    const tries = this.state.facts.tries + 1;
    const endpoint = this.passphraseEndpoint(data);
    delete endpoint.passphrase;
    if (tries >= PASSWORD_TRIES) {
      this.enter('error', {}, { text: `${text.text} Nach ${PASSWORD_TRIES} Versuchen aufgegeben.`, detail: text.detail },
        [this.reconnectButton()]);
      return;
    }
    const where = data.hop ? ` für den Jump-Host ${data.hop.name || data.hop.host}` : '';
    if (!this.enter('asking', { tries }, `Passphrase falsch (Versuch ${tries} von ${PASSWORD_TRIES}).`)) return;
    const answer = await secretDialog('Passphrase',
      `Falsche Passphrase (Versuch ${tries} von ${PASSWORD_TRIES}). Der private Schlüssel${where} ist verschlüsselt.`, 'Passphrase');
    if (!this.state.is('asking')) return;
    if (answer === null) {
      this.endCancelled();
      return;
    }
    endpoint.passphrase = answer;
    this.attempt = 0;
    this.start(false, tries);
  }

  async onHostKeyChanged(data, text) {
    const endpoint = data.hop ? { host: data.hop.host, port: data.hop.port }
      : endpointsOf(this.options)[0];
    const forget = el('button.small.danger', { type: 'button', className: 'forget-hostkey', onclick: async () => {
      try {
        if (await replaceKey(this.app.plugins, endpoint, await lookup(this.app.plugins, endpoint))) this.reconnect(true);
      } catch (e) {
        this.app.toast(errorNode(e), true);
      }
    } }, 'Schlüssel vergessen und neu verbinden');
    if (!this.enter('error', {}, text, [forget])) return;
    const known = await lookup(this.app.plugins, endpoint);
    // Each paragraph broken at spaces to the width, so no word is cut at the edge.
    const lines = changedKeyWarning(known, data.hop).flatMap((line) => wrapWords(line, Math.max(20, this.term.cols - 1)));
    this.term.write(`\r\n\x1b[1;31m${lines[0]}\x1b[0m\r\n${lines.slice(1).join('\r\n')}\r\n`);
  }

  async onNeedPassphrase(data) {
    const where = data.hop ? ` für den Jump-Host ${data.hop}` : '';
    if (!this.enter('connecting', {}, `Passphrase benötigt${where}…`)) return;
    this.passphraseAsked = true;
    const answer = await secretDialog('Passphrase', `Der private Schlüssel${where} ist verschlüsselt.`, 'Passphrase');
    // The session may have ended while the question was open: then there is nobody to answer.
    if (!this.state.is('connecting')) return;
    if (answer === null) {
      this.state.note({ endAsked: true });
      this.app.plugins.Ssh.cancelConnect({ sessionId: this.id }).catch(toastOnFailure(this.app));
    } else {
      this.enter('connecting', {}, 'Anmelden…');
      this.app.plugins.Ssh.answerPassphrase({ sessionId: this.id, passphrase: answer }).catch(toastOnFailure(this.app));
    }
  }

  // The device's network came back after a change: a session that lost its connection tries
  // again. A move to another network while ready is kept for the probe's verdict that follows.
  onNetwork(data) {
    if (this.state.is('ready')) {
      if (!data.available) this.state.note({ networkChanged: false });
      else if (data.changed) this.state.note({ networkChanged: true });
    }
    if (data.available && this.state.is('lost')) this.reconnect(false, true);
  }

  // The host went away: the session is gone with it (a stopping host ends its sessions first).
  onHostLost() {
    if (this.state.is('closed') && !this.state.facts.byHost) return;
    this.enter('host-lost', {}, 'Verbindung zum Host verloren – Sitzung beendet.');
  }

  onHostBack() {
    if (this.state.is('host-lost')) this.enter('host-lost', {}, 'Host wieder erreichbar.', [this.reconnectButton()]);
  }

  toggleFiles() {
    if (!this.files) this.files = new FilesPanel(this.app, this, this.filesBox);
    this.filesBox.hidden = !this.filesBox.hidden;
    if (!this.filesBox.hidden) this.files.open();
    this.refit();
  }
}
