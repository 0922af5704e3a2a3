// The known hosts with their keys' fingerprints, each one to forget (the next connect to it then
// trusts what it is offered, as at first use). Shown only when the host has the HostKeys plugin.
import { el } from '../util.js';
import { confirmDialog } from '../dialog.js';
import { keyLine } from './hostkey.js';
import { errorNode } from '../errors.js';

export class KnownHostsList {
  constructor(app) {
    this.app = app;
    this.list = el('ul.known-hosts-list');
    this.node = el('section.known-hosts', { hidden: true }, el('h2', {}, 'Bekannte Hosts'), this.list);
  }

  async refresh() {
    const plugin = this.app.plugins.HostKeys;
    this.node.hidden = !plugin;
    if (!plugin) return;
    let hosts;
    try {
      ({ hosts } = await plugin.list());
    } catch (e) {
      this.list.replaceChildren(el('li.error', {}, errorNode(e)));
      return;
    }
    if (hosts.length === 0) {
      this.list.replaceChildren(el('li.muted', {}, 'Noch keine.'));
      return;
    }
    this.list.replaceChildren(...hosts.map((entry) => el('li', { dataset: { name: entry.name } },
      el('span.known-host-name', {}, entry.name),
      el('code.known-host-key', {}, keyLine(entry)),
      el('button.small.danger', { type: 'button', className: 'forget-known-host',
        'aria-label': `${entry.name} vergessen`, onclick: () => this.forget(entry) }, 'Vergessen'))));
  }

  async forget(entry) {
    if (!(await confirmDialog('Host vergessen', `Den Schlüssel von ${entry.name} (${keyLine(entry)}) vergessen? ` +
      'Beim nächsten Verbinden wird der angebotene Schlüssel ungeprüft gespeichert.', 'Vergessen', true))) return;
    try {
      await this.app.plugins.HostKeys.forget({ name: entry.name, fingerprint: entry.fingerprint || undefined });
    } catch (e) {
      this.app.toast(errorNode(e), true);
    }
    this.refresh();
  }
}
