// The text editor of the files view: one remote file at a time, a mark while it holds unsaved
// edits, Ctrl+S to save (instead of the browser's "save page"), Tab as a tab character, the file's
// line ends kept, and a question before unsaved edits are dropped. Used on the page's thread only.
import { base64ToText, el, shownName, textToBase64 } from './util.js';
import { lineEndsOf, withLineEnds } from './line-ends.js';
import { choiceDialog, confirmDialog } from './dialog.js';
import { Action, PageError, errorNode, explain, withName } from './errors.js';

export const EDITOR_LIMIT = 1048576;
const TOO_LARGE = /^Die Datei ist zu groß für den Editor/;
export const CHANGED_TEXT = 'Die Datei wurde seit dem Öffnen auf dem Server geändert.';
const OFFLINE_TEXT = 'Nicht gespeichert: die Sitzung ist nicht verbunden. Der Text bleibt hier im Editor; nach dem ' +
  'Neuverbinden bitte erneut speichern.';
const MIXED_TEXT = 'Die Datei hat gemischte Zeilenenden (CRLF, LF oder CR); beim Speichern werden alle zu LF.';

const nameOf = (path) => path.split('/').pop();
const shownNameOf = (path) => shownName(nameOf(path));
const base64Length = (b64) => (b64.length / 4) * 3 - (b64.endsWith('==') ? 2 : b64.endsWith('=') ? 1 : 0);

// The host's too-large text says neither the limit nor what to do instead; kept as the detail.
function readError(error) {
  const raw = String((error && error.message) || error || '');
  if (!TOO_LARGE.test(raw)) return error;
  return new PageError(`Die Datei ist zu groß für den Editor (höchstens ${EDITOR_LIMIT / 1048576} MiB). ` +
    'Bitte herunterladen.', raw);
}

export class Editor {
  // host: ssh(), sid, say(text|node, error), saved(path), connected()
  constructor(host) {
    this.host = host;
    this.path = null;
    // The file's bytes (base64) as opened or last saved here: what the server must still hold
    // for a save to go ahead without asking.
    this.known = null;
    this.lineEnds = 'lf';
    this.dirty = false;
    this.escaped = false;  // Esc was the last key: the next Tab leaves the box
    this.title = el('strong.editor-path');
    this.mark = el('span.editor-dirty', { title: 'Ungespeicherte Änderungen', hidden: true }, '●');
    // wrap=off: a long file lays out far faster unwrapped, and code reads better so.
    this.area = el('textarea.editor-text', { name: 'editor', spellcheck: false, wrap: 'off', autocomplete: 'off',
      'aria-label': 'Dateiinhalt', title: 'Tab fügt einen Tabulator ein; Esc und dann Tab verlässt das Feld.',
      oninput: () => this.setDirty(true) });
    this.saveButton = el('button.small.primary', { type: 'button', className: 'editor-save', onclick: () => this.save() }, 'Speichern');
    this.node = el('div.editor', { hidden: true, onkeydown: (event) => this.onKey(event) },
      el('div.row', {}, this.mark, this.title, el('span.spacer'), this.saveButton,
        el('button.small', { type: 'button', className: 'editor-close', onclick: () => this.close() }, 'Schließen')),
      this.area);
  }

  get open() {
    return !this.node.hidden;
  }

  onKey(event) {
    const escaped = this.escaped;
    this.escaped = event.key === 'Escape';
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      this.save();
    }
    // Makefiles and indented code need the character; the browser would move the focus and
    // what is typed next would go elsewhere.
    const plainTab = event.key === 'Tab' && !event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey;
    if (plainTab && event.target === this.area && !escaped) {
      event.preventDefault();
      // As typed: the box's own undo takes it back.
      document.execCommand('insertText', false, '\t');
    }
  }

  setDirty(dirty) {
    this.dirty = dirty;
    this.mark.hidden = !dirty;
    this.node.dataset.dirty = String(dirty);
  }

  // Loads `path`; false when the user kept the unsaved edits of the file shown now.
  async load(path) {
    if (!(await this.mayDrop())) return false;
    return this.show(path);
  }

  read(path, maxBytes = EDITOR_LIMIT) {
    return this.host.ssh().sftpReadFile({ sessionId: this.host.sid, path, maxBytes });
  }

  async show(path) {
    let file;
    let text;
    try {
      file = await this.read(path);
      text = base64ToText(file.data);
    } catch (e) {
      this.host.say(el('span', {}, `„${shownNameOf(path)}“: `, errorNode(withName(readError(e), nameOf(path)), Action.read)), true);
      return false;
    }
    if (text === null) {
      this.host.say(`„${shownNameOf(path)}“ ist keine Textdatei (kein UTF-8) und lässt sich hier nicht als Text bearbeiten. ` +
        'Bitte herunterladen.', true);
      return false;
    }
    this.path = path;
    this.known = file.data;
    // The text box keeps only "\n"; a file with one kind of line end throughout gets it back on save.
    this.lineEnds = lineEndsOf(text);
    this.title.textContent = shownName(path);
    this.title.title = shownName(path);
    // Set while the box is out of layout: the text is laid out once, when it is shown.
    this.node.hidden = true;
    this.area.value = text;
    this.setDirty(false);
    this.node.hidden = false;
    this.area.setSelectionRange(0, 0);
    this.area.focus({ preventScroll: true });
    this.area.scrollTop = 0;
    // A note about the file shown before (its save, its error) would read as about this one.
    this.host.say(this.lineEnds === 'mixed' ? `„${shownNameOf(path)}“: ${MIXED_TEXT}` : '');
    return true;
  }

  // Whether the server's file differs from what was opened or saved here. The bytes, not the
  // time: the server's times are whole seconds, and a link's listing shows the link's own.
  // A file that cannot be read now counts as unchanged, unless it grew past the limit: the
  // save itself then says what is wrong. Saved from here, the file may itself be past the limit.
  async changedOnServer(path) {
    try {
      return (await this.read(path, Math.max(EDITOR_LIMIT, base64Length(this.known)))).data !== this.known;
    } catch (e) {
      return TOO_LARGE.test(String((e && e.message) || e || ''));
    }
  }

  async save() {
    if (!this.path) return;
    const path = this.path;
    // Written back unchanged, a file could still differ (line ends the text box made its own).
    if (!this.dirty) {
      this.host.say(`Keine Änderungen: ${shownName(path)} wurde nicht neu geschrieben.`);
      return;
    }
    if (!this.host.connected()) {
      this.host.say(OFFLINE_TEXT, true);
      return;
    }
    if (await this.changedOnServer(path)) {
      if (this.path !== path) return;
      const choice = await choiceDialog('Datei auf dem Server geändert', CHANGED_TEXT, 'Überschreiben',
        [{ value: 'reload', text: 'Neu laden' }], true);
      if (this.path !== path) return;
      if (choice === 'reload') {
        await this.show(path);
        return;
      }
      if (choice !== true) {
        this.host.say(`Nicht gespeichert: ${shownName(path)}`);
        return;
      }
    }
    if (this.lineEnds === 'mixed' && !(await confirmDialog('Zeilenenden ändern', `„${shownNameOf(path)}“: ${MIXED_TEXT} Speichern?`,
      'Speichern'))) {
      if (this.path === path) this.host.say(`Nicht gespeichert: ${shownName(path)}`);
      return;
    }
    if (this.path !== path) return;
    const text = this.area.value;
    const ends = this.lineEnds;
    const data = textToBase64(withLineEnds(text, ends));
    try {
      await this.host.ssh().sftpWriteFile({ sessionId: this.host.sid, path, data });
      if (this.path === path) {
        this.known = data;
        if (ends === 'mixed') this.lineEnds = 'lf';
      }
      if (this.area.value === text) this.setDirty(false);
      this.host.say(`Gespeichert: ${shownName(path)}`);
      this.host.saved(path);
    } catch (e) {
      // Cut off with its session: whatever the host said, the edits wait here for the next save.
      const error = this.host.connected() ? e : new PageError(OFFLINE_TEXT, explain(e, Action.save).detail || e.message);
      this.host.say(errorNode(error, Action.save), true);
    }
  }

  // True when nothing unsaved would be lost, or the user says to drop it.
  async mayDrop() {
    if (!this.open || !this.dirty) return true;
    return confirmDialog('Ungespeicherte Änderungen', `„${shownName(this.path)}“ hat Änderungen, die nicht gespeichert sind. Verwerfen?`,
      'Verwerfen', true);
  }

  async close() {
    if (!(await this.mayDrop())) return false;
    this.node.hidden = true;
    this.area.value = '';
    this.path = null;
    this.known = null;
    this.setDirty(false);
    return true;
  }
}
