// The about view: what AppInfo.get says, presented for the machine the page runs on. The plugin's
// fixed values (a phone's `platform`, `packaged`, `installer`) say nothing true about a desktop:
// the system is the one the browser reports, beside the host's system version.
import { el } from './util.js';
import { errorNode } from './errors.js';

// The browser runs on the same machine as the host (it only serves 127.0.0.1).
function systemName() {
  const data = navigator.userAgentData;
  const name = (data && data.platform) || navigator.platform || '';
  return name || 'unbekannt';
}

export async function renderAbout(app, root) {
  const list = el('dl.about-list');
  root.replaceChildren(el('h2', {}, 'Über Velnor'), list);
  const row = (key, label, value) => list.append(el('dt', {}, label), el('dd', { dataset: { key } }, value));
  try {
    const info = await app.plugins.AppInfo.get();
    row('version', 'Version', info.version || '?');
    row('system', 'System', systemName());
    if (info.sdk) row('sdk', 'Systemversion', String(info.sdk));
    row('browser', 'Browser', navigator.userAgent.replace(/^.*\) /, ''));
  } catch (e) {
    list.append(el('dd.error', {}, errorNode(e)));
  }
}
