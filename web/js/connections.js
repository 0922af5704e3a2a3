// The connections view: the saved list and the form (target plus jump hosts) that starts a
// terminal. Inputs carry the `connect` option names, so browsers fill them and tests find them.
import { el } from './util.js';
import { confirmDialog, secretDialog } from './dialog.js';
import { deleteConnection, loadConnections, openConnection, saveConnection } from './store.js';
import { KnownHostsList } from './terminal/known-hosts.js';
import { errorNode } from './errors.js';
import { keyProblem } from './key-text.js';
import { asciiHost, parseQuick, parseSshUrl, portOf } from './address.js';

const AUTH_TYPES = [['password', 'Passwort'], ['key', 'Privater Schlüssel']];

// A private key is a few KiB (RSA 16384 bits: about 13 KiB); far more is some other file.
export const KEY_TEXT_LIMIT = 65536;

// Why `text` cannot be a key's text, or '' when it may be one.
function notAKey(text) {
  if (text.length <= KEY_TEXT_LIMIT) return '';
  return `Das ist kein privater Schlüssel: ${Math.round(text.length / 1024)} KiB eingefügt, ein Schlüssel hat ` +
    'höchstens einige KiB. Bitte die Schlüsseldatei prüfen; das Feld bleibt leer.';
}

// Reads the key text of a file chosen with FilePicker.pickFile (the browser still holds it).
async function pickKeyText(app) {
  // Through the queue: a pick of its own would end an upload's hand-over still under way.
  const picked = await app.chooser.pick(() => app.plugins.FilePicker.pickFile());
  if (!picked.path || !app.chooser.lastPicked) return null;
  return app.chooser.lastPicked.text();
}

// The first endpoint (target, then jump hosts in order) without a user name, or null.
function missingUser(options) {
  return [options, ...(options.jump || [])].find((endpoint) => !endpoint.username) || null;
}

// Why the form's values cannot be saved or connected ('' when they can): no host, or a port
// outside 1..65535 (a jump host's named), `user` also a missing user name, `key` also a key text
// the host would refuse.
function refusal(options, { user = false, key = false } = {}) {
  const name = (endpoint) => endpoint.host || (options.jump.indexOf(endpoint) + 1);
  const where = (endpoint) => (endpoint === options ? '' : ` (Jump-Host ${name(endpoint)})`);
  if (!options.host) return 'Host fehlt.';
  const endpoints = [options, ...(options.jump || [])];
  const badPort = endpoints.find((endpoint) => portOf(endpoint.port) === null);
  if (badPort) return `Port ungültig${where(badPort)}: erlaubt sind 1 bis 65535.`;
  const without = user && missingUser(options);
  if (without) return `Benutzer fehlt${where(without)}.`;
  for (const endpoint of key ? endpoints : []) {
    const problem = endpoint.authType === 'key' ? keyProblem(endpoint.privateKey) : '';
    if (problem) return endpoint === options ? problem : `Jump-Host ${name(endpoint)}: ${problem}`;
  }
  return '';
}

// Two connects to the same place: the same target and jump hosts, users included.
function samePlace(a, b) {
  const key = (o) => JSON.stringify([o.host, o.port, o.username, (o.jump || []).map((j) => [j.host, j.port, j.username])]);
  return key(a) === key(b);
}

function field(label, input) {
  return el('label.field', {}, el('span', {}, label), input);
}

// The inputs of one endpoint; `prefix` '' for the target, 'jump' for a jump host.
function endpointFields(app, values, prefix) {
  const n = (name) => (prefix ? `${prefix}${name[0].toUpperCase()}${name.slice(1)}` : name);
  const inputs = {
    host: el('input', { name: n('host'), required: true, autocomplete: 'off', value: values.host || '', placeholder: 'server.example' }),
    port: el('input', { name: n('port'), type: 'number', min: 1, max: 65535, value: values.port || 22 }),
    username: el('input', { name: n('username'), required: true, autocomplete: 'username', value: values.username || '' }),
    authType: el('select', { name: n('authType') },
      AUTH_TYPES.map(([value, label]) => el('option', { value, selected: values.authType === value }, label))),
    password: el('input', { name: n('password'), type: 'password', autocomplete: 'current-password', value: values.password || '' }),
    privateKey: el('textarea', { name: n('privateKey'), rows: 4, spellcheck: false, placeholder: '-----BEGIN OPENSSH PRIVATE KEY-----' }),
    passphrase: el('input', { name: n('passphrase'), type: 'password', autocomplete: 'off', value: values.passphrase || '' }),
  };
  inputs.privateKey.value = values.privateKey || '';
  const keyNote = el('p.key-note.error', { hidden: true, role: 'alert' });
  // Too much is refused before it lands in the field (the browser lays out a huge masked text for
  // long); a text that is no usable key stays, named. False when refused.
  const takeKey = (text) => {
    const tooMuch = notAKey(text);
    keyNote.textContent = tooMuch || keyProblem(text);
    keyNote.hidden = !keyNote.textContent;
    return !tooMuch;
  };
  takeKey(inputs.privateKey.value);
  inputs.privateKey.addEventListener('paste', (event) => {
    const text = event.clipboardData?.getData('text/plain') || '';
    if (!takeKey(inputs.privateKey.value.length + text.length > KEY_TEXT_LIMIT ? inputs.privateKey.value + text : '')) {
      event.preventDefault();
    }
  });
  inputs.privateKey.addEventListener('input', () => {
    if (!takeKey(inputs.privateKey.value)) inputs.privateKey.value = '';
  });
  const pick = el('button.small', { type: 'button', onclick: async () => {
    try {
      const text = await pickKeyText(app);
      if (text !== null && takeKey(text)) inputs.privateKey.value = text;
    } catch (e) {
      app.toast(errorNode(e), true);
    }
  } }, 'Schlüsseldatei wählen…');
  const passwordRow = field('Passwort', inputs.password);
  const keyRows = el('div.key-rows', {},
    field('Privater Schlüssel (Text)', inputs.privateKey), keyNote,
    el('div.row', {}, pick, el('button.small', { type: 'button', onclick: () => app.show('keys') }, 'Neuen Schlüssel erzeugen…')),
    field('Passphrase (leer: wird bei Bedarf gefragt)', inputs.passphrase));
  const sync = () => {
    const key = inputs.authType.value === 'key';
    passwordRow.hidden = key;
    keyRows.hidden = !key;
  };
  inputs.authType.addEventListener('change', sync);
  sync();
  const nodes = [
    el('div.row', {}, field('Host', inputs.host), field('Port', inputs.port)),
    el('div.row', {}, field('Benutzer', inputs.username), field('Anmeldung', inputs.authType)),
    passwordRow, keyRows,
  ];
  const read = () => {
    // The port as typed when it is none (refusal() names it); the name as the network knows it.
    const value = { host: asciiHost(inputs.host.value.trim()), port: portOf(inputs.port.value) ?? inputs.port.value,
      username: inputs.username.value.trim(), authType: inputs.authType.value };
    if (value.authType === 'password' && inputs.password.value) value.password = inputs.password.value;
    if (value.authType === 'key') {
      if (inputs.privateKey.value) value.privateKey = inputs.privateKey.value;
      if (inputs.passphrase.value) value.passphrase = inputs.passphrase.value;
    }
    return value;
  };
  return { nodes, read, inputs };
}

export class ConnectionsView {
  constructor(app, root) {
    this.app = app;
    this.root = root;
    this.editing = null;  // id of the saved entry in the form
    this.formTab = null;  // the tab the form's last "Verbinden" opened
    this.knownHosts = new KnownHostsList(app);
    this.render({});
  }

  // Fills the form (a saved entry opened, an ssh:// link, or empty).
  render(values) {
    this.editing = values.id || null;
    this.hops = [];
    const target = endpointFields(this.app, values, '');
    this.target = target;
    const name = el('input', { name: 'name', autocomplete: 'off', value: values.name || '', placeholder: 'optional' });
    this.hopList = el('div.hops');
    const quick = el('input', { name: 'quick', autocomplete: 'off', placeholder: 'benutzer@host[:port]',
      'aria-label': 'Schnellverbindung: benutzer@host[:port]' });
    const quickForm = el('form.quick-connect', { onsubmit: (event) => {
      event.preventDefault();
      this.quickConnect(quick.value);
    } }, el('label.field', {}, el('span', {}, 'Schnellverbindung'), quick),
    el('button.primary', { type: 'submit', className: 'quick-go' }, 'Verbinden'));
    this.heading = el('h2');
    // While an entry is in the form, "Speichern" changes that entry; a second one is saved so.
    this.saveNew = el('button', { type: 'button', className: 'save-new', onclick: () => this.save(name.value, true) },
      'Als neue Verbindung speichern');
    const form = el('form.connection-form', { id: 'connection-form', autocomplete: 'on' },
      this.heading,
      field('Name', name),
      target.nodes,
      el('h3', {}, 'Jump-Hosts'),
      this.hopList,
      el('button.small', { type: 'button', className: 'add-hop', onclick: () => this.addHop({}) }, 'Jump-Host hinzufügen'),
      el('div.row.buttons', {},
        el('button.primary', { type: 'submit', className: 'connect' }, 'Verbinden'),
        el('button', { type: 'button', className: 'save', onclick: () => this.save(name.value) }, 'Speichern'),
        this.saveNew,
        el('button', { type: 'button', onclick: () => this.render({}) }, 'Leeren')));
    this.setEditing(this.editing);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.connect(name.value);
    });
    for (const hop of values.jump || []) this.addHop(hop);
    // What the user typed since: a link arriving asks before it replaces that.
    this.touched = false;
    const touch = () => { this.touched = true; };
    this.root.replaceChildren(el('div.connections', {}, el('div.connections-side', {}, this.renderList(), this.knownHosts.node),
      el('div.connections-main', { oninput: touch, onchange: touch, onclick: (event) => {
        if (event.target.closest('.hop button, .add-hop')) touch();
      } }, quickForm, form)));
    this.knownHosts.refresh();
  }

  // The saved entry `id` is in the form (null: none, the form makes a new one).
  setEditing(id) {
    this.editing = id;
    this.heading.textContent = id ? 'Verbindung bearbeiten' : 'Neue Verbindung';
    this.saveNew.hidden = !id;
    for (const item of this.root.querySelectorAll('.saved-list li')) item.classList.toggle('editing', item.dataset.id === id);
  }

  // A sentence above the form until the user puts it away (or the form is filled anew).
  note(text) {
    const node = el('p.connections-note', { role: 'status' }, text, ' ',
      el('button.small', { type: 'button', className: 'note-close', onclick: () => node.remove() }, 'OK'));
    this.root.querySelector('.connections-main').prepend(node);
  }

  addHop(values) {
    const hop = endpointFields(this.app, values, 'jump');
    const name = el('input', { name: 'jumpName', autocomplete: 'off', value: values.name || '', placeholder: 'optional' });
    const box = el('fieldset.hop', {},
      el('legend', {}, 'Jump-Host'),
      field('Name', name), hop.nodes,
      el('div.row', {},
        el('button.small', { type: 'button', title: 'Nach oben', onclick: () => this.moveHop(entry, -1) }, '↑'),
        el('button.small', { type: 'button', title: 'Nach unten', onclick: () => this.moveHop(entry, 1) }, '↓'),
        el('button.small.danger', { type: 'button', onclick: () => this.removeHop(entry) }, 'Entfernen')));
    const entry = { box, read: () => Object.assign(hop.read(), name.value ? { name: name.value } : {}) };
    this.hops.push(entry);
    this.layoutHops();
  }

  moveHop(entry, step) {
    const i = this.hops.indexOf(entry);
    const j = i + step;
    if (j < 0 || j >= this.hops.length) return;
    [this.hops[i], this.hops[j]] = [this.hops[j], this.hops[i]];
    this.layoutHops();
  }

  removeHop(entry) {
    this.hops = this.hops.filter((h) => h !== entry);
    this.layoutHops();
  }

  layoutHops() {
    this.hops.forEach((h, i) => { h.box.querySelector('legend').textContent = `Jump-Host ${i + 1}`; });
    this.hopList.replaceChildren(...this.hops.map((h) => h.box));
  }

  read(name) {
    const options = this.target.read();
    options.jump = this.hops.map((h) => h.read());
    if (name) options.name = name;
    return options;
  }

  connect(name) {
    const options = this.read(name);
    const refused = refusal(options, { user: true, key: true });
    if (refused) return this.app.toast(refused, true);
    // Another try for the tab the form opened (a refused password, a typo fixed) stays in that
    // tab; a second shell beside a running one is a tab of its own.
    const tab = this.formTab;
    if (tab && !tab.state.is('gone', 'ready') && samePlace(tab.options, options)) {
      if (!tab.state.is('connecting')) tab.retryWith(options);
      this.app.showTerminal(tab);
      return;
    }
    this.formTab = this.app.openTerminal(options);
  }

  // `user@host[:port]`: what a saved connection for exactly that says, else a password login;
  // never what is left in the form. A password is asked for when none is known.
  async quickConnect(text) {
    const parsed = parseQuick(text);
    if (!parsed) return this.app.toast('Schnellverbindung: bitte als benutzer@host oder benutzer@host:port angeben.', true);
    let options = Object.assign({ authType: 'password', jump: [] }, parsed);
    const saved = loadConnections().find((c) => c.host === parsed.host && c.port === parsed.port && c.username === parsed.username);
    try {
      if (saved) options = await openConnection(this.app.plugins.SecureStore, saved);
    } catch (e) {
      return this.app.toast(errorNode(e), true);
    }
    if (options.authType === 'password' && !options.password) {
      const answer = await secretDialog('Passwort', `Passwort für ${parsed.username}@${parsed.host}:`, 'Passwort', 'password');
      if (answer === null) return;
      options.password = answer;
    }
    this.app.openTerminal(options);
  }

  // `asNew`: beside the entry in the form, not over it.
  async save(name, asNew = false) {
    const options = this.read(name);
    const refused = refusal(options);
    if (refused) return this.app.toast(refused, true);
    options.id = (!asNew && this.editing) || undefined;
    try {
      const saved = await saveConnection(this.app.plugins.SecureStore, options);
      this.setEditing(saved.id);
      this.touched = false;
      this.root.querySelector('.saved').replaceWith(this.renderList());
      this.app.toast(`Gespeichert: ${saved.name || saved.host}`);
    } catch (e) {
      this.app.toast(errorNode(e), true);
    }
  }

  renderList() {
    const list = loadConnections();
    return el('section.saved', {},
      el('h2', {}, 'Gespeicherte Verbindungen'),
      list.length === 0 ? el('p.muted', {}, 'Noch keine gespeichert.') : null,
      el('ul.saved-list', {}, list.map((c) => el('li', { dataset: { id: c.id }, className: c.id === this.editing ? 'editing' : '',
        title: c.id === this.editing ? 'Im Formular' : undefined },
        el('span.saved-name', {}, c.name || c.host),
        el('span.muted', {}, `${c.username ? `${c.username}@` : ''}${c.host}:${c.port}${c.jump.length ? ` über ${c.jump.length} Jump-Host(s)` : ''}`),
        el('div.row', {},
          el('button.small.primary', { type: 'button', className: 'saved-connect', onclick: () => this.openSaved(c, true) }, 'Verbinden'),
          el('button.small', { type: 'button', onclick: () => this.openSaved(c, false) }, 'Bearbeiten'),
          el('button.small.danger', { type: 'button', onclick: () => this.remove(c) }, 'Löschen'))))));
  }

  async openSaved(saved, connect) {
    try {
      const options = await openConnection(this.app.plugins.SecureStore, saved);
      // An entry saved before ports were checked may hold one that is none: the form shows it.
      const refused = connect && refusal(options, { user: true, key: true });
      if (connect && !refused) return this.app.openTerminal(options);
      this.render(options);
      if (connect) {
        this.app.show('connections');
        this.app.toast(`${refused} Bitte ergänzen.`, true);
      }
    } catch (e) {
      this.app.toast(errorNode(e), true);
    }
  }

  async remove(saved) {
    if (!(await confirmDialog('Verbindung löschen', `„${saved.name || saved.host}“ wirklich löschen?`, 'Löschen', true))) return;
    deleteConnection(saved.id);
    // The form keeps its values; saved again, they make a new entry.
    if (this.editing === saved.id) this.setEditing(null);
    this.root.querySelector('.saved').replaceWith(this.renderList());
  }

  // An ssh://user@host:port link: the form, filled in, for the user to complete and connect. What
  // the user typed into the form is replaced only when they say so; a link that is none says why.
  // True when the form shows the link.
  async openUrl(url) {
    const link = parseSshUrl(url);
    if (link.error) {
      this.app.toast(link.error, true);
      return false;
    }
    this.app.show('connections');
    if (this.touched && !(await confirmDialog('Link öffnen',
      `Ein Link zu ${link.host} soll das Formular füllen; was darin eingegeben ist, geht dann verloren. Ersetzen?`,
      'Ersetzen'))) return false;
    this.render(Object.assign(link, { authType: 'password' }));
    this.app.toast(`Link geöffnet: ${link.host}`);
    return true;
  }
}
