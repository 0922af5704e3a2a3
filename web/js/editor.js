// The text editor of the files view: one remote file at a time, a mark while it holds unsaved
// edits, Ctrl+S to save (instead of the browser's "save page"), and a question before unsaved
// edits are dropped. Used on the page's thread only.
import { base64ToText, el, textToBase64 } from './util.js';
import { confirmDialog } from './dialog.js';
import { Action, errorNode } from './errors.js';

export const EDITOR_LIMIT = 1048576;

export class Editor {
  // host: ssh(), sid, say(text|node, error), saved(path)
  constructor(host) {
    this.host = host;
    this.path = null;
    this.crlf = false;
    this.dirty = false;
    this.title = el('strong.editor-path');
    this.mark = el('span.editor-dirty', { title: 'Ungespeicherte Änderungen', hidden: true }, '●');
    // wrap=off: a long file lays out far faster unwrapped, and code reads better so.
    this.area = el('textarea.editor-text', { name: 'editor', spellcheck: false, wrap: 'off', autocomplete: 'off',
      'aria-label': 'Dateiinhalt', oninput: () => this.setDirty(true) });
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
    if ((event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      this.save();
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
    let text;
    try {
      const file = await this.host.ssh().sftpReadFile({ sessionId: this.host.sid, path, maxBytes: EDITOR_LIMIT });
      text = base64ToText(file.data);
    } catch (e) {
      this.host.say(errorNode(e, Action.read), true);
      return false;
    }
    if (text === null) {
      const name = path.split('/').pop();
      this.host.say(`„${name}“ ist keine Textdatei (kein UTF-8) und lässt sich hier nicht als Text bearbeiten. ` +
        'Bitte herunterladen.', true);
      return false;
    }
    this.path = path;
    // The text box keeps only "\n"; a file with Windows line ends throughout gets them back on save.
    this.crlf = text.includes('\r\n') && !/(^|[^\r])\n/.test(text);
    this.title.textContent = path;
    this.title.title = path;
    // Set while the box is out of layout: the text is laid out once, when it is shown.
    this.node.hidden = true;
    this.area.value = text;
    this.setDirty(false);
    this.node.hidden = false;
    this.area.setSelectionRange(0, 0);
    this.area.focus({ preventScroll: true });
    this.area.scrollTop = 0;
    return true;
  }

  async save() {
    if (!this.path) return;
    const path = this.path;
    // Written back unchanged, a file could still differ (line ends the text box made its own).
    if (!this.dirty) {
      this.host.say(`Keine Änderungen: ${path} wurde nicht neu geschrieben.`);
      return;
    }
    const text = this.area.value;
    const content = this.crlf ? text.replace(/\n/g, '\r\n') : text;
    try {
      await this.host.ssh().sftpWriteFile({ sessionId: this.host.sid, path, data: textToBase64(content) });
      if (this.area.value === text) this.setDirty(false);
      this.host.say(`Gespeichert: ${path}`);
      this.host.saved(path);
    } catch (e) {
      this.host.say(errorNode(e, Action.save), true);
    }
  }

  // True when nothing unsaved would be lost, or the user says to drop it.
  async mayDrop() {
    if (!this.open || !this.dirty) return true;
    return confirmDialog('Ungespeicherte Änderungen', `„${this.path}“ hat Änderungen, die nicht gespeichert sind. Verwerfen?`,
      'Verwerfen', true);
  }

  async close() {
    if (!(await this.mayDrop())) return false;
    this.node.hidden = true;
    this.area.value = '';
    this.path = null;
    this.setDirty(false);
    return true;
  }
}
