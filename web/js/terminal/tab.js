// One terminal tab: an SSH session's tab, status line and screen, driven by its state (states.js):
// connecting, the passphrase prompt, reconnecting, the changed-host-key choice, the session's
// files. The screen's bytes flow through the attach add-on, not through here.
import { el, newId } from '../util.js';
import { secretDialog } from '../dialog.js';
import { FilesPanel } from '../files.js';
import { Screen } from './screen.js';
import { SshAttachAddon } from './attach.js';
import { SessionState } from './states.js';

const CODE_TEXTS = {
  connecting: 'Verbinde…',
  reconnecting: 'Verbinde erneut…',
  'disconnected-by-user': 'Getrennt.',
  'session-ended': 'Sitzung beendet.',
  cancelled: 'Abgebrochen.',
};

const HOSTKEY_WARNING = '\r\n\x1b[1;31mDer Server hat einen anderen Host-Schlüssel als beim letzten Mal.\x1b[0m\r\n' +
  'Das kann ein Angriff sein (jemand gibt sich als der Server aus) oder der Server wurde neu\r\n' +
  'eingerichtet. Vergessen Sie den alten Schlüssel nur, wenn Sie sicher sind, dass der Wechsel echt ist.\r\n';

export class TerminalTab {
  constructor(app, options) {
    this.app = app;
    this.options = options;  // the connect options, secrets included, for reconnects
    this.id = newId();
    this.attempt = 0;
    this.title = options.name || `${options.username ? `${options.username}@` : ''}${options.host}`;
    this.state = new SessionState((to) => this.onMove(to));
    this.screen = new Screen();
    this.attach = new SshAttachAddon(app.bridge, this.id);
    this.screen.term.loadAddon(this.attach);
    this.build();
  }

  // The xterm.js terminal, for the app, tests and the console.
  get term() {
    return this.screen.term;
  }

  get live() {
    return this.state.live;
  }

  build() {
    this.statusText = el('span.status-text', {}, '');
    this.actions = el('span.status-actions');
    this.search = el('input.search', { type: 'search', placeholder: 'Suchen', 'aria-label': 'Im Terminal suchen',
      onkeydown: (event) => {
        if (event.key === 'Enter') this.screen.find(this.search.value);
      } });
    this.filesButton = el('button.small', { type: 'button', className: 'toggle-files', disabled: true,
      onclick: () => this.toggleFiles() }, 'Dateien');
    this.disconnectButton = el('button.small', { type: 'button', className: 'disconnect', onclick: () => this.disconnect() }, 'Trennen');
    this.statusBar = el('div.status-bar', {}, this.statusText, this.actions,
      el('span.spacer'), this.search, this.filesButton, this.disconnectButton);
    this.screenBox = el('div.terminal-screen');
    this.filesBox = el('div.files-box', { hidden: true });
    this.panel = el('section.terminal-panel', { dataset: { session: this.id } },
      this.statusBar, el('div.terminal-split', {}, this.screenBox, this.filesBox));
    this.tab = el('button.tab', { type: 'button', dataset: { session: this.id }, onclick: () => this.app.showTerminal(this) },
      el('span.tab-dot'), el('span.tab-title', {}, this.title),
      el('span.tab-close', { title: 'Schließen', onclick: (event) => {
        event.stopPropagation();
        this.close();
      } }, '×'));
    this.panel.velnorTerm = this.term;  // for tests and the console
  }

  // Called once the panel is in the document and visible.
  mount() {
    this.screen.open(this.screenBox);
  }

  refit() {
    if (!this.panel.hidden) this.screen.fit();
  }

  focus() {
    this.screen.focus();
  }

  // --- moves of the state, and what the tab shows for them ---

  // Moves to `to` and shows `text` with `actions` in the status line; false when not allowed.
  enter(to, facts, text, actions = []) {
    if (!this.state.go(to, facts)) return false;
    this.statusText.textContent = text;
    this.actions.replaceChildren(...actions);
    return true;
  }

  onMove(to) {
    this.panel.dataset.state = to;
    this.tab.dataset.state = to;
    this.attach.input = to === 'ready';
    this.filesButton.disabled = to !== 'ready';
    this.disconnectButton.disabled = !this.state.live;
    if (this.files) {
      if (to === 'ready') this.files.setOnline();
      else this.files.setOffline();
    }
  }

  start(byItself = false) {
    const text = this.attempt > 0 ? `Verbinde erneut (Versuch ${this.attempt})…` : 'Verbinde…';
    if (!this.enter('connecting', { byItself }, text)) return;
    const options = Object.assign({}, this.options, { sessionId: this.id, cols: this.term.cols, rows: this.term.rows,
      attempt: this.attempt });
    delete options.id;
    delete options.name;
    if (!options.jump || options.jump.length === 0) delete options.jump;
    this.app.plugins.Ssh.connect(options).catch((e) => this.enter('error', {}, e.message));
  }

  // `byItself`: after a network change, not asked for by the user.
  reconnect(fresh = false, byItself = false) {
    this.attempt = fresh ? 0 : this.attempt + 1;
    this.start(byItself);
  }

  disconnect() {
    if (!this.state.live) return;
    this.state.note({ endAsked: true });
    this.app.plugins.Ssh.disconnect({ sessionId: this.id }).catch(() => {});
  }

  close() {
    this.disconnect();
    this.state.go('gone');
    this.app.removeTerminal(this);
    this.screen.dispose();  // and with it the attach add-on
  }

  reconnectButton(label = 'Neu verbinden') {
    return el('button.small.primary', { type: 'button', className: 'reconnect', onclick: () => this.reconnect() }, label);
  }

  // --- events of this session ---

  onStatus(data) {
    if (data.state === 'connecting') {
      this.enter('connecting', {}, data.code === 'reconnecting' ? `Verbinde erneut (Versuch ${data.attempt})…` : 'Verbinde…');
    } else if (data.state === 'ready') {
      if (!this.enter('ready', { endAsked: this.state.facts.endAsked === true }, 'Verbunden')) return;
      this.refit();
      this.attach.sendSize();
      if (this.app.current === this) this.focus();
    } else if (data.state === 'disconnected') {
      // Ended as if by the user, but the page did not ask: the host is closing its sessions.
      const byHost = data.code === 'disconnected-by-user' && !this.state.facts.endAsked;
      this.enter('closed', { byHost }, `${CODE_TEXTS[data.code] || data.code} (${data.code})`,
        [this.reconnectButton('Wieder verbinden')]);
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
      if (this.enter('error', {}, text, [forget])) this.term.write(HOSTKEY_WARNING);
      return;
    }
    const { byItself = false, networkChanged = false } = this.state.facts;
    // A try of its own that still found no way to the server waits for the next network change.
    const lost = data.code === 'connection-closed' || (byItself && data.code === 'network-error');
    // The host says a change happened before the probe it starts finds the connection dead.
    const retryNow = data.code === 'connection-closed' && networkChanged;
    if (this.enter(lost ? 'lost' : 'error', {}, text, [this.reconnectButton()]) && retryNow) this.reconnect(false, true);
  }

  async onNeedPassphrase(data) {
    const where = data.hop ? ` für den Jump-Host ${data.hop}` : '';
    if (!this.enter('connecting', {}, `Passphrase benötigt${where}…`)) return;
    const answer = await secretDialog('Passphrase', `Der private Schlüssel${where} ist verschlüsselt.`, 'Passphrase');
    // The session may have ended while the question was open: then there is nobody to answer.
    if (!this.state.is('connecting')) return;
    if (answer === null) {
      this.state.note({ endAsked: true });
      this.app.plugins.Ssh.cancelConnect({ sessionId: this.id }).catch(() => {});
    } else {
      this.enter('connecting', {}, 'Anmelden…');
      this.app.plugins.Ssh.answerPassphrase({ sessionId: this.id, passphrase: answer }).catch(() => {});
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
