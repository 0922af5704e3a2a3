// The terminal's settings as a dialog: font size, theme, copy on select, renderer. Every change
// applies at once to every tab (the renderer to tabs opened from then on).
import { el } from '../util.js';
import { FONT_SIZE, settings } from './settings.js';

export function openSettings() {
  // While typing, only a size in range applies (on the way to 12, "1" is none) and the field keeps
  // what is typed; once left, it shows the size that applies, out-of-range ones clamped.
  const typed = () => (size.value.trim() === '' ? NaN : Number(size.value));
  const size = el('input', { type: 'number', name: 'fontSize', min: FONT_SIZE.min, max: FONT_SIZE.max,
    value: settings.fontSize, oninput: () => {
      const value = typed();
      if (Number.isInteger(value) && value >= FONT_SIZE.min && value <= FONT_SIZE.max) settings.set({ fontSize: value });
    }, onchange: () => commit(), onblur: () => commit() });
  const commit = () => {
    const value = typed();
    if (Number.isFinite(value)) settings.set({ fontSize: value });
    size.value = settings.fontSize;
  };
  const theme = el('select', { name: 'theme', onchange: () => settings.set({ theme: theme.value }) },
    [['dark', 'Dunkel'], ['light', 'Hell']].map(([value, label]) =>
      el('option', { value, selected: settings.theme === value }, label)));
  const copy = el('input', { type: 'checkbox', name: 'copyOnSelect', checked: settings.copyOnSelect,
    onchange: () => settings.set({ copyOnSelect: copy.checked }) });
  const renderer = el('select', { name: 'renderer', onchange: () => settings.set({ renderer: renderer.value }) },
    [['auto', 'Automatisch (WebGL mit Grafikkarte, sonst DOM)'], ['webgl', 'WebGL'], ['dom', 'DOM']].map(([value, label]) =>
      el('option', { value, selected: settings.renderer === value }, label)));
  const dialog = el('dialog.dialog.terminal-settings-dialog', {},
    el('form', { method: 'dialog' },
      el('h3', {}, 'Darstellung'),
      el('label.field', {}, el('span', {}, 'Schriftgröße (Strg+= / Strg+- / Strg+0)'), size),
      el('label.field', {}, el('span', {}, 'Farben'), theme),
      el('label.check', {}, copy, ' Markierten Text sofort kopieren'),
      el('label.field', {}, el('span', {}, 'Darstellung des Terminals (für neue Tabs)'), renderer),
      el('p.muted', {}, 'Strg+Umschalt+C kopiert, Strg+Umschalt+V fügt ein, Strg+Umschalt+F sucht; ' +
        'Alt+Bild↓ / Alt+Bild↑ wechselt den Tab.'),
      el('div.dialog-buttons', {}, el('button.dialog-ok', { type: 'submit' }, 'Fertig'))));
  dialog.addEventListener('close', () => {
    commit();
    dialog.remove();
  });
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}
