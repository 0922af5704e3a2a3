// One terminal tab: an SSH session shown in xterm.js, with its status line, the passphrase
// prompt, reconnecting, the changed-host-key choice and the session's files.
import { Terminal } from '../node_modules/@xterm/xterm/lib/xterm.mjs';
import { FitAddon } from '../node_modules/@xterm/addon-fit/lib/addon-fit.mjs';
import { WebLinksAddon } from '../node_modules/@xterm/addon-web-links/lib/addon-web-links.mjs';
import { SearchAddon } from '../node_modules/@xterm/addon-search/lib/addon-search.mjs';
import { base64ToBytes, el, newId } from './util.js';
import { secretDialog } from './dialog.js';
import { FilesPanel } from './files.js';

const CODE_TEXTS = {
  connecting: 'Verbinde…',
  reconnecting: 'Verbinde erneut…',
  'disconnected-by-user': 'Getrennt.',
  'session-ended': 'Sitzung beendet.',
  cancelled: 'Abgebrochen.',
};

export class TerminalSession {
  constructor(app, options) {
    this.app = app;
    this.options = options;  // the connect options, secrets included, for reconnects
    this.id = newId();
    this.attempt = 0;
    this.state = 'new';
    this.title = options.name || `${options.username ? `${options.username}@` : ''}${options.host}`;
    this.build();
  }

  build() {
    this.statusText = el('span.status-text', {}, '');
    this.actions = el('span.status-actions');
    this.search = el('input.search', { type: 'search', placeholder: 'Suchen', 'aria-label': 'Im Terminal suchen',
      onkeydown: (event) => {
        if (event.key === 'Enter') this.searchAddon.findNext(this.search.value);
      } });
    this.filesButton = el('button.small', { type: 'button', className: 'toggle-files', disabled: true,
      onclick: () => this.toggleFiles() }, 'Dateien');
    this.disconnectButton = el('button.small', { type: 'button', className: 'disconnect', onclick: () => this.disconnect() }, 'Trennen');
    this.statusBar = el('div.status-bar', {}, this.statusText, this.actions,
      el('span.spacer'), this.search, this.filesButton, this.disconnectButton);
    this.screen = el('div.terminal-screen');
    this.filesBox = el('div.files-box', { hidden: true });
    this.panel = el('section.terminal-panel', { dataset: { session: this.id } },
      this.statusBar, el('div.terminal-split', {}, this.screen, this.filesBox));
    this.tab = el('button.tab', { type: 'button', dataset: { session: this.id }, onclick: () => this.app.showTerminal(this) },
      el('span.tab-dot'), el('span.tab-title', {}, this.title),
      el('span.tab-close', { title: 'Schließen', onclick: (event) => {
        event.stopPropagation();
        this.close();
      } }, '×'));

    // At a line height of 1 the row is cut off at the font's descent, and underscores vanish.
    this.term = new Terminal({ fontFamily: 'DejaVu Sans Mono, monospace', fontSize: 14, lineHeight: 1.1,
      cursorBlink: true, scrollback: 5000, allowProposedApi: true });
    this.fit = new FitAddon();
    this.searchAddon = new SearchAddon();
    this.term.loadAddon(this.fit);
    this.term.loadAddon(this.searchAddon);
    this.term.loadAddon(new WebLinksAddon((event, uri) => window.open(uri, '_blank', 'noopener')));
    this.panel.velnorTerm = this.term;  // for tests and the console
    this.term.onData((data) => {
      if (this.state === 'ready') this.app.plugins.Ssh.write({ sessionId: this.id, data }).catch(() => {});
    });
    this.term.onResize(({ cols, rows }) => {
      this.app.plugins.Ssh.resize({ sessionId: this.id, cols, rows }).catch(() => {});
    });
  }

  // Called once the panel is in the document and visible.
  mount() {
    if (!this.mounted) {
      this.term.open(this.screen);
      this.mounted = true;
    }
    this.refit();
  }

  refit() {
    if (!this.mounted || this.panel.hidden) return;
    try {
      this.fit.fit();
    } catch (e) {
      // not laid out yet
    }
  }

  focus() {
    this.term.focus();
  }

  start() {
    this.setState('connecting', this.attempt > 0 ? `Verbinde erneut (Versuch ${this.attempt})…` : 'Verbinde…');
    const options = Object.assign({}, this.options, { sessionId: this.id, cols: this.term.cols, rows: this.term.rows,
      attempt: this.attempt });
    delete options.id;
    delete options.name;
    if (!options.jump || options.jump.length === 0) delete options.jump;
    this.app.plugins.Ssh.connect(options).catch((e) => this.setState('error', e.message));
  }

  // `byItself`: after a network change, not asked for by the user.
  reconnect(fresh = false, byItself = false) {
    this.attempt = fresh ? 0 : this.attempt + 1;
    this.retryingByItself = byItself;
    this.endAsked = false;
    this.start();
  }

  disconnect() {
    this.endAsked = true;
    if (this.live()) this.app.plugins.Ssh.disconnect({ sessionId: this.id }).catch(() => {});
  }

  close() {
    this.disconnect();
    this.closed = true;
    this.app.removeTerminal(this);
    this.term.dispose();
  }

  live() {
    return this.state === 'connecting' || this.state === 'ready';
  }

  setState(state, text, actions = []) {
    this.state = state;
    this.panel.dataset.state = state;
    this.tab.dataset.state = state;
    this.statusText.textContent = text;
    this.actions.replaceChildren(...actions);
    this.filesButton.disabled = state !== 'ready';
    this.disconnectButton.disabled = !this.live();
    if (state !== 'ready' && this.files) this.files.setOffline();
    if (state === 'ready' && this.files) this.files.setOnline();
  }

  reconnectButton(label = 'Neu verbinden') {
    return el('button.small.primary', { type: 'button', className: 'reconnect', onclick: () => this.reconnect() }, label);
  }

  // --- events of this session ---

  onTermData(data) {
    this.term.write(base64ToBytes(data.data));
  }

  onStatus(data) {
    if (data.state === 'connecting') {
      this.setState('connecting', data.code === 'reconnecting' ? `Verbinde erneut (Versuch ${data.attempt})…` : 'Verbinde…');
    } else if (data.state === 'ready') {
      this.retryingByItself = false;
      this.changedWhileReady = false;
      this.setState('ready', 'Verbunden');
      this.refit();
      this.app.plugins.Ssh.resize({ sessionId: this.id, cols: this.term.cols, rows: this.term.rows }).catch(() => {});
      if (this.app.current === this) this.focus();
    } else if (data.state === 'disconnected') {
      // Ended as if by the user, but the page did not ask: the host is closing its sessions.
      this.endedByHost = data.code === 'disconnected-by-user' && !this.endAsked;
      this.setState('closed', `${CODE_TEXTS[data.code] || data.code} (${data.code})`, [this.reconnectButton('Wieder verbinden')]);
    } else if (data.state === 'error') {
      this.onError(data);
    }
  }

  onError(data) {
    const via = data.hop ? ` – Jump-Host ${data.hop.name} (${data.hop.host}:${data.hop.port})` : '';
    const text = `Fehler: ${data.message} (${data.code})${via}`;
    if (data.code === 'hostkey-changed') {
      const endpoint = data.hop || { host: this.options.host, port: this.options.port || 22 };
      const forget = el('button.small.danger', { type: 'button', className: 'forget-hostkey', onclick: async () => {
        try {
          await this.app.plugins.Ssh.forgetHostKey({ host: endpoint.host, port: endpoint.port });
          this.reconnect(true);
        } catch (e) {
          this.app.toast(e.message, true);
        }
      } }, 'Schlüssel vergessen und neu verbinden');
      this.setState('error', text, [forget]);
      this.term.write('\r\n\x1b[1;31mDer Server hat einen anderen Host-Schlüssel als beim letzten Mal.\x1b[0m\r\n' +
        'Das kann ein Angriff sein (jemand gibt sich als der Server aus) oder der Server wurde neu\r\n' +
        'eingerichtet. Vergessen Sie den alten Schlüssel nur, wenn Sie sicher sind, dass der Wechsel echt ist.\r\n');
      return;
    }
    // A try of its own that still found no way to the server waits for the next network change.
    const lost = data.code === 'connection-closed' || (this.retryingByItself && data.code === 'network-error');
    // The host says a change happened before the probe it starts finds the connection dead.
    const retryNow = data.code === 'connection-closed' && this.changedWhileReady;
    this.retryingByItself = false;
    this.changedWhileReady = false;
    this.setState(lost ? 'lost' : 'error', text, [this.reconnectButton()]);
    if (retryNow) this.reconnect(false, true);
  }

  async onNeedPassphrase(data) {
    const where = data.hop ? ` für den Jump-Host ${data.hop}` : '';
    this.setState('connecting', `Passphrase benötigt${where}…`);
    const answer = await secretDialog('Passphrase', `Der private Schlüssel${where} ist verschlüsselt.`, 'Passphrase');
    if (answer === null) {
      this.endAsked = true;
      this.app.plugins.Ssh.cancelConnect({ sessionId: this.id }).catch(() => {});
    } else {
      this.setState('connecting', 'Anmelden…');
      this.app.plugins.Ssh.answerPassphrase({ sessionId: this.id, passphrase: answer }).catch(() => {});
    }
  }

  // The device's network came back after a change: a session that lost its connection tries
  // again. A move to another network while ready is kept for the probe's verdict that follows.
  onNetwork(data) {
    if (!data.available) this.changedWhileReady = false;
    else if (data.changed && this.state === 'ready') this.changedWhileReady = true;
    if (data.available && this.state === 'lost') this.reconnect(false, true);
  }

  // The host went away: the session is gone with it (a stopping host ends its sessions first).
  onHostLost() {
    if (this.state === 'closed' && !this.endedByHost) return;
    this.setState('host-lost', 'Verbindung zum Host verloren – Sitzung beendet.');
  }

  onHostBack() {
    if (this.state === 'host-lost') this.setState('host-lost', 'Host wieder erreichbar.', [this.reconnectButton()]);
  }

  toggleFiles() {
    if (!this.files) this.files = new FilesPanel(this.app, this, this.filesBox);
    this.filesBox.hidden = !this.filesBox.hidden;
    if (!this.filesBox.hidden) this.files.open();
    this.refit();
  }
}
