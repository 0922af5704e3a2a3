// The about view: what AppInfo.get says.
import { el } from './util.js';

const LABELS = { version: 'Version', platform: 'Plattform', packaged: 'Als Paket', sdk: 'Systemversion', installer: 'Installiert über' };
const shown = (value) => (value === true ? 'ja' : value === false ? 'nein' : value === '' ? '–' : String(value));

export async function renderAbout(app, root) {
  const list = el('dl.about-list');
  root.replaceChildren(el('h2', {}, 'Über Velnor'), list);
  try {
    const info = await app.plugins.AppInfo.get();
    for (const [key, value] of Object.entries(info)) {
      list.append(el('dt', {}, LABELS[key] || key), el('dd', { dataset: { key } }, shown(value)));
    }
  } catch (e) {
    list.append(el('dd.error', {}, e.message));
  }
}
