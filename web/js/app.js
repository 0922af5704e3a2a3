// The page: views (connections, terminals, transfers, keys, about), the bridge's events routed
// to their tabs, the banner while the host is away, and links opened from outside.
import { Velnor } from '../bridge.js';
import { el } from './util.js';
import { startWording } from './errors.js';
import { ConnectionsView } from './connections.js';
import { FileChooser } from './picker.js';
import { TerminalTab } from './terminal/tab.js';
import { TransfersPanel } from './transfers.js';
import { KeysView } from './keys.js';
import { renderAbout } from './about.js';
import { Prober } from './terminal/prober.js';
import { shortcutOf } from './terminal/shortcuts.js';
import { TabStrip } from './tab-strip.js';

const $ = (id) => document.getElementById(id);
const ENDED_KEY = 'velnor.endedByReload';

// The titles of the sessions the last reload of this page ended (once), or [].
function endedByReload() {
  try {
    const titles = JSON.parse(sessionStorage.getItem(ENDED_KEY) || '[]');
    return Array.isArray(titles) ? titles.map(String) : [];
  } catch {
    return [];
  } finally {
    sessionStorage.removeItem(ENDED_KEY);
  }
}

class App {
  constructor(plugins) {
    this.bridge = Velnor;
    this.plugins = plugins;
    this.chooser = new FileChooser(Velnor);
    this.sessions = new Map();  // session id -> TerminalTab
    this.current = null;
    this.connections = new ConnectionsView(this, $('view-connections'));
    this.transfers = new TransfersPanel(this, $('view-transfers'));
    new KeysView(this, $('view-keys'));
    new TabStrip(document.querySelector('.tab-strip'), $('tabs'));
    for (const button of document.querySelectorAll('nav.views button[data-view]')) {
      button.addEventListener('click', () => this.show(button.dataset.view));
    }
    const Ssh = plugins.Ssh;
    this.prober = new Prober(() => this.plugins.Ssh, () => [...this.sessions.values()].some((s) => s.live));
    Ssh.addListener('status', (d) => {
      this.sessions.get(d.sessionId)?.onStatus(d);
      this.prober.update();
    });
    Ssh.addListener('needPassphrase', (d) => this.sessions.get(d.sessionId)?.onNeedPassphrase(d));
    Ssh.addListener('network', (d) => {
      for (const s of this.sessions.values()) s.onNetwork(d);
      this.prober.probe();
    });
    Ssh.addListener('sftpProgress', (d) => this.transfers.onProgress(d));
    Ssh.addListener('sftpDone', (d) => this.transfers.onDone(d));
    Velnor.onState((state) => this.onBridgeState(state));
    Velnor.onScene((frame) => this.onScene(frame));
    window.addEventListener('resize', () => this.current?.refit());
    // Reloading or closing the page ends every session and drops the editors' unsaved edits: the
    // browser asks first while there is any of that.
    window.addEventListener('beforeunload', (event) => {
      if (![...this.sessions.values()].some((s) => s.live || s.files?.unsaved)) return;
      event.preventDefault();
      // Chromium asks only with a text set
      event.returnValue = 'Offene Sitzungen werden beendet, ungespeicherte Änderungen gehen verloren.';
    });
    // The page that comes after a reload says which sessions the reload ended.
    window.addEventListener('pagehide', () => {
      const ended = [...this.sessions.values()].filter((s) => s.live).map((s) => s.shellTitle || s.title);
      if (ended.length) sessionStorage.setItem(ENDED_KEY, JSON.stringify(ended));
    });
    // A file dropped where nothing takes it would have the browser open it in place of the page,
    // and the sessions end with it. Only the files view takes files.
    for (const type of ['dragover', 'drop']) {
      document.addEventListener(type, (event) => {
        if (event.defaultPrevented || !event.dataTransfer?.types.includes('Files')) return;
        event.preventDefault();
        event.dataTransfer.dropEffect = 'none';
      });
    }
    // Undo and redo act in the field one types in only: the browser's history spans the page, and
    // past the editor's first state it changed the filter or the form instead and moved there.
    document.addEventListener('beforeinput', (event) => {
      if (/^history(Undo|Redo)$/.test(event.inputType) && event.target !== document.activeElement) event.preventDefault();
    }, true);
    document.addEventListener('keydown', (event) => {
      const action = shortcutOf(event);
      if (action !== 'next-tab' && action !== 'previous-tab') return;
      event.preventDefault();
      this.stepTab(action === 'next-tab' ? 1 : -1);
    });
    this.show('connections');
    const ended = endedByReload();
    if (ended.length) {
      this.connections.note(`Beim Neuladen der Seite ${ended.length === 1 ? 'wurde 1 Sitzung' : `wurden ${ended.length} Sitzungen`} ` +
        `beendet: ${ended.join(', ')}.`);
    }
  }

  show(view) {
    for (const section of document.querySelectorAll('main > section.view')) {
      section.hidden = section.id !== `view-${view}`;
    }
    for (const button of document.querySelectorAll('nav.views button[data-view], .tab')) {
      button.classList.toggle('active', button.dataset.view === view);
    }
    if (view !== 'terminals') this.current = null;
    if (view === 'about') renderAbout(this, $('view-about'));
    if (view === 'connections') this.connections?.knownHosts.refresh();
  }

  openTerminal(options) {
    const session = new TerminalTab(this, options);
    const alike = [...this.sessions.values()].filter((s) => s.title === session.title);
    session.number = Math.max(0, ...alike.map((s) => s.number)) + 1;
    this.sessions.set(session.id, session);
    this.numberTabs(session.title);
    $('tabs').append(session.tab);
    $('view-terminals').append(session.panel);
    this.showTerminal(session);
    session.start();
    this.prober.update();
    return session;
  }

  showTerminal(session) {
    this.show('terminals');
    for (const s of this.sessions.values()) s.panel.hidden = s !== session;
    for (const tab of document.querySelectorAll('.tab')) tab.classList.toggle('active', tab === session.tab);
    this.current = session;
    session.mount();
    session.focus();
  }

  // The next (1) or previous (-1) terminal tab, round the ends.
  stepTab(step) {
    const tabs = [...this.sessions.values()];
    if (tabs.length === 0) return;
    const at = tabs.indexOf(this.current);
    this.showTerminal(tabs[(at < 0 ? 0 : at + step + tabs.length) % tabs.length]);
  }

  // Tabs of one title show their numbers while there are several.
  numberTabs(title) {
    const alike = [...this.sessions.values()].filter((s) => s.title === title);
    for (const s of alike) s.showNumber(alike.length > 1 ? s.number : null);
  }

  // What is shown stays: a tab closed beside it, or from another view, changes nothing else; the
  // tab shown closed gives way to its right neighbour (else its left), as browsers do.
  removeTerminal(session) {
    const order = [...this.sessions.values()];
    const at = order.indexOf(session);
    this.sessions.delete(session.id);
    this.numberTabs(session.title);
    session.tab.remove();
    session.panel.remove();
    if (this.current !== session) {
      if (this.current) this.current.focus();
      return;
    }
    const next = order[at + 1] || order[at - 1];
    if (next) this.showTerminal(next);
    else this.show('connections');
  }

  noteTransfers() {
    const count = document.querySelectorAll('.transfer[data-state="running"]').length;
    $('transfers-count').textContent = count ? String(count) : '';
  }

  onBridgeState(state) {
    const banner = $('banner');
    if (state === 'lost') {
      banner.hidden = false;
      // A host started again has a new token: this page cannot go back to it by itself.
      banner.textContent = 'Der Velnor-Host ist nicht erreichbar; seine Sitzungen sind beendet. Nach einem Neustart ' +
        'von velnor bitte die neue Adresse öffnen, die er beim Start ausgibt (mit neuem #token=…).';
      document.body.dataset.host = 'lost';
      document.body.dataset.connected = 'false';
      for (const s of this.sessions.values()) s.onHostLost();
      this.transfers.hostLost();
    } else if (state === 'restarted') {
      banner.hidden = false;
      banner.textContent = 'Der Velnor-Host wurde neu gestartet. Bitte die neue Adresse öffnen, die velnor beim Start ausgibt (mit neuem #token=…).';
      document.body.dataset.host = 'restarted';
      document.body.dataset.connected = 'false';
    } else {
      banner.hidden = true;
      document.body.dataset.host = 'ready';
      document.body.dataset.connected = 'true';
      this.plugins = Velnor.plugins;
      for (const s of this.sessions.values()) s.onHostBack();
    }
  }

  onScene(frame) {
    if (frame.event === 'willConnect') for (const url of frame.urls || []) this.connections.openUrl(url);
    if (frame.event === 'openUrl' && frame.url) this.connections.openUrl(frame.url);
  }

  toast(text, error = false) {
    const node = el('div.toast', { className: error ? 'error' : '', role: 'status' }, text);
    $('toasts').append(node);
    setTimeout(() => node.remove(), error ? 6000 : 3000);
  }
}

(async function start() {
  const status = $('start-status');
  let plugins;
  try {
    plugins = await Velnor.connect();
  } catch {
    const reason = await Velnor.whyRefused();
    status.textContent = startWording(reason);
    status.dataset.reason = reason;
    status.classList.add('error');
    return;
  }
  status.remove();
  window.velnorApp = new App(plugins);
  document.body.dataset.connected = 'true';
})();
