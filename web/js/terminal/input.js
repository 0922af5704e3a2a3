// The keyboard and clipboard of one tab's screen: Ctrl+Shift+C copies the selection, Ctrl+Shift+V
// pastes (the browser's own paste, so no clipboard permission is needed), copy on select when set,
// a question before several lines go to the shell at once, and the font size keys. Shortcuts of
// the page's own (tab switching) are left to the page. Used on the page's thread only.
import { confirmDialog } from '../dialog.js';
import { settings } from './settings.js';
import { shortcutOf, TAB_ACTIONS } from './shortcuts.js';

const FONT_STEPS = { 'font-bigger': 1, 'font-smaller': -1, 'font-normal': 0 };

// Lines the shell would run one by one: a single line with its final line break counts as one.
export function lineCount(text) {
  return text.replace(/\r\n/g, '\n').replace(/\n$/, '').split(/[\r\n]/).length;
}

export class ScreenInput {
  constructor(tab, box) {
    this.tab = tab;
    const term = tab.term;
    term.attachCustomKeyEventHandler((event) => this.onKey(event));
    term.onSelectionChange(() => {
      if (settings.copyOnSelect && term.hasSelection()) this.copy();
    });
    // Before xterm's own listeners on the textarea, which would paste at once.
    box.addEventListener('paste', (event) => this.onPaste(event), true);
  }

  // False: xterm leaves the key alone (no bytes to the shell).
  onKey(event) {
    const action = shortcutOf(event);
    if (!action) return true;
    if (action === 'copy') {
      event.preventDefault();
      this.copy();
    } else if (action in FONT_STEPS) {
      event.preventDefault();  // else the browser zooms the page
      settings.stepFont(FONT_STEPS[action]);
    } else if (action === 'search') {
      event.preventDefault();
      this.tab.focusSearch();
    } else if (!TAB_ACTIONS.has(action) && action !== 'paste') {
      return true;
    }
    return false;
  }

  copy() {
    const text = this.tab.term.getSelection();
    if (!text) return;
    navigator.clipboard.writeText(text).catch(() => this.tab.app.toast('Kopieren nicht erlaubt.', true));
  }

  async onPaste(event) {
    const text = event.clipboardData?.getData('text/plain') || '';
    if (lineCount(text) < 2) return;  // xterm pastes it
    event.preventDefault();
    event.stopImmediatePropagation();
    const lines = lineCount(text);
    const ok = await confirmDialog('Mehrere Zeilen einfügen',
      `Der eingefügte Text hat ${lines} Zeilen. Die Shell kann jede davon sofort als Befehl ausführen. Einfügen?`,
      'Einfügen');
    if (ok && this.tab.attach.input) this.tab.term.paste(text);
    this.tab.focus();
  }
}
