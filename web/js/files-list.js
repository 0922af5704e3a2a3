// The listing of one remote folder: filtered, sorted (folders first) by name, size or date, with
// the permissions, a selection for work on several entries, and only the rows in view drawn (a
// folder of 10,000 entries costs what a screenful costs). Used on the page's thread only.
import { el, formatDate, formatSize, shownName } from './util.js';

const COLLATOR = new Intl.Collator('de', { numeric: true, sensitivity: 'base' });
const OVERSCAN = 20;         // rows drawn beyond each edge, so a quick scroll shows no gap
const GUESSED_ROW = 30;      // px, until a drawn row says better
const SORTS = {
  name: (a, b) => COLLATOR.compare(a.name, b.name),
  size: (a, b) => a.size - b.size || COLLATOR.compare(a.name, b.name),
  mtime: (a, b) => a.mtime - b.mtime || COLLATOR.compare(a.name, b.name),
};

// The permissions word as ls shows it: type, then rwx for owner, group and others.
export function modeText(mode, type) {
  if (!mode) return '';
  const kind = type === 'dir' ? 'd' : type === 'link' ? 'l' : '-';
  let text = kind;
  for (const shift of [6, 3, 0]) {
    const bits = (mode >> shift) & 7;
    text += `${bits & 4 ? 'r' : '-'}${bits & 2 ? 'w' : '-'}${bits & 1 ? 'x' : '-'}`;
  }
  return text;
}

// The entries of a listing that can be entries of the folder, and how many cannot: a server may
// list "", "." or a name with "/" in it, which would name the folder itself or another path.
export function listable(entries) {
  const kept = entries.filter((e) => e.name !== '.' && e.name !== '..');
  const named = kept.filter((e) => e.name !== '' && !e.name.includes('/'));
  return { entries: named, odd: kept.length - named.length };
}

export class FilesList {
  // handlers: open(entry), download(entries), rename(entry), remove(entries), selected(entries)
  constructor(handlers) {
    this.handlers = handlers;
    this.entries = [];
    this.shown = [];           // entries after filter and sort
    this.selection = new Set(); // names
    this.filter = '';
    this.sort = { key: 'name', up: true };
    this.rowHeight = GUESSED_ROW;
    this.drawn = { from: -1, to: -1 };
    this.selectAll = el('input.select-all', { type: 'checkbox', 'aria-label': 'Alle auswählen',
      onchange: () => this.selectAllShown(this.selectAll.checked) });
    this.heads = {};
    const head = (key, label, className) => {
      const button = el('button.sort', { type: 'button', dataset: { key }, onclick: () => this.sortBy(key) }, label);
      this.heads[key] = el(`th.${className}`, { 'aria-sort': 'none' }, button);
      return this.heads[key];
    };
    this.body = el('tbody');
    this.table = el('table.files-table', {},
      el('colgroup', {}, el('col.c-select'), el('col.c-name'), el('col.c-mode'), el('col.c-size'), el('col.c-date'), el('col.c-actions')),
      el('thead', {}, el('tr', {}, el('th.select', {}, this.selectAll), head('name', 'Name', 'name'),
        el('th.mode', {}, 'Rechte'), head('size', 'Größe', 'num'), head('mtime', 'Geändert', 'date'),
        el('th.actions', {}, el('span.visually-hidden', {}, 'Aktionen')))),
      this.body);
    this.empty = el('p.files-empty.muted', { hidden: true });
    this.node = el('div.files-list', { onscroll: () => this.scheduleDraw() }, this.table, this.empty);
    this.markSort();
    // A box that changes size (window, editor opened) shows a different number of rows.
    new ResizeObserver(() => this.scheduleDraw()).observe(this.node);
  }

  // Returns how many entries were left out as listable() says.
  setEntries(entries, keepSelection = false) {
    const { entries: named, odd } = listable(entries);
    this.entries = named;
    if (!keepSelection) this.selection.clear();
    else {
      const names = new Set(this.entries.map((e) => e.name));
      for (const name of this.selection) if (!names.has(name)) this.selection.delete(name);
    }
    this.node.scrollTop = keepSelection ? this.node.scrollTop : 0;
    this.refresh();
    return odd;
  }

  setFilter(text) {
    this.filter = text.trim().toLocaleLowerCase('de');
    this.node.scrollTop = 0;
    this.refresh();
  }

  sortBy(key) {
    this.sort = this.sort.key === key ? { key, up: !this.sort.up } : { key, up: true };
    this.markSort();
    this.node.scrollTop = 0;
    this.refresh();
  }

  markSort() {
    for (const [key, th] of Object.entries(this.heads)) {
      th.setAttribute('aria-sort', key !== this.sort.key ? 'none' : this.sort.up ? 'ascending' : 'descending');
    }
  }

  refresh() {
    const compare = SORTS[this.sort.key];
    const sign = this.sort.up ? 1 : -1;
    const wanted = this.filter;
    this.shown = (wanted ? this.entries.filter((e) => e.name.toLocaleLowerCase('de').includes(wanted)) : this.entries.slice())
      .sort((a, b) => ((a.type === 'dir') !== (b.type === 'dir') ? (a.type === 'dir' ? -1 : 1) : sign * compare(a, b)));
    this.empty.hidden = this.shown.length > 0;
    this.empty.textContent = this.entries.length ? 'Kein Eintrag passt zum Filter.' : 'Der Ordner ist leer.';
    this.drawn = { from: -1, to: -1 };
    this.draw();
    this.noteSelection();
  }

  scheduleDraw() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  // The rows in view and a few beyond; spacers above and below stand for the others.
  draw() {
    const headHeight = this.table.tHead.offsetHeight;
    const view = this.node.clientHeight || 600;
    const top = Math.max(0, this.node.scrollTop - headHeight);
    const from = Math.max(0, Math.floor(top / this.rowHeight) - OVERSCAN);
    const to = Math.min(this.shown.length, Math.ceil((top + view) / this.rowHeight) + OVERSCAN);
    if (from === this.drawn.from && to === this.drawn.to) return;
    this.drawn = { from, to };
    const rows = [];
    for (let i = from; i < to; i++) rows.push(this.row(this.shown[i]));
    this.body.replaceChildren(this.spacer(from), ...rows, this.spacer(this.shown.length - to));
    const measured = rows.length ? rows[0].getBoundingClientRect().height : 0;
    if (measured > 0 && Math.abs(measured - this.rowHeight) > 0.5) {
      this.rowHeight = measured;
      this.drawn = { from: -1, to: -1 };
      this.draw();
    }
  }

  spacer(count) {
    const tr = el('tr.spacer', { 'aria-hidden': 'true' }, el('td', { colSpan: 6 }));
    tr.style.height = `${count * this.rowHeight}px`;
    tr.hidden = count === 0;
    return tr;
  }

  row(entry) {
    const isDir = entry.type === 'dir';
    const checked = this.selection.has(entry.name);
    const name = shownName(entry.name);
    const box = el('input.entry-select', { type: 'checkbox', checked, 'aria-label': `${name} auswählen`,
      onchange: () => this.toggle(entry, box.checked) });
    const isLink = entry.type === 'link';
    const label = isDir ? `${name}/` : name;
    const action = (className, text, title, onclick) =>
      el('button.small.icon', { type: 'button', className, title, 'aria-label': `${title}: ${name}`, onclick }, text);
    return el('tr.entry', { dataset: { name: entry.name, type: entry.type }, className: checked ? 'selected' : '' },
      el('td.select', {}, box),
      el('td.name', {}, el('button.link', { type: 'button', className: 'entry-open',
        title: isLink ? `${label}: Verknüpfung (symbolischer Link)` : label, onclick: () => this.handlers.open(entry) },
      label, isLink ? el('span.link-mark', { 'aria-label': ', Verknüpfung' }, ' →') : null)),
      el('td.mode', {}, modeText(entry.mode, entry.type)),
      // A link's own size is the length of the path it holds; its target's is not listed.
      isLink ? el('td.num.link-size', { title: 'Größe der Verknüpfung selbst, nicht ihres Ziels' }, `Link: ${formatSize(entry.size)}`)
        : el('td.num', {}, isDir ? '' : formatSize(entry.size)),
      el('td.date', {}, formatDate(entry.mtime)),
      el('td.entry-actions', {},
        isDir ? null : action('entry-download', '⤓', 'Herunterladen', () => this.handlers.download([entry])),
        action('entry-rename', '✎', 'Umbenennen', () => this.handlers.rename(entry)),
        action('entry-delete danger', '✕', 'Löschen', () => this.handlers.remove([entry]))));
  }

  // Scrolls the entry `name` into view and focuses it, when it is shown.
  reveal(name) {
    const at = this.shown.findIndex((e) => e.name === name);
    if (at < 0) return;
    const view = this.node.clientHeight || 600;
    this.node.scrollTop = Math.max(0, at * this.rowHeight - view / 2);
    this.draw();
    this.body.querySelector(`tr.entry[data-name="${CSS.escape(name)}"] .entry-open`)?.focus({ preventScroll: false });
  }

  toggle(entry, on) {
    if (on) this.selection.add(entry.name);
    else this.selection.delete(entry.name);
    this.body.querySelector(`tr.entry[data-name="${CSS.escape(entry.name)}"]`)?.classList.toggle('selected', on);
    this.noteSelection();
  }

  selectAllShown(on) {
    for (const entry of this.shown) {
      if (on) this.selection.add(entry.name);
      else this.selection.delete(entry.name);
    }
    this.drawn = { from: -1, to: -1 };
    this.draw();
    this.noteSelection();
  }

  // Only what is shown: an entry the filter hides is never deleted or downloaded unseen.
  get selected() {
    return this.shown.filter((e) => this.selection.has(e.name));
  }

  noteSelection() {
    const count = this.selected.length;
    this.selectAll.checked = count > 0 && count === this.shown.length;
    this.selectAll.indeterminate = count > 0 && count < this.shown.length;
    this.handlers.selected(this.selected);
  }
}
