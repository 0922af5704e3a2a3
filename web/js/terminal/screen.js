// The terminal of one tab: xterm.js with the page's font and the add-ons every tab has (fitting
// to its box, search in the scrollback, links that open). Further add-ons (the tab's attach) are
// loaded onto `term`. Used on the page's thread only.
import { Terminal } from '../../node_modules/@xterm/xterm/lib/xterm.mjs';
import { FitAddon } from '../../node_modules/@xterm/addon-fit/lib/addon-fit.mjs';
import { WebLinksAddon } from '../../node_modules/@xterm/addon-web-links/lib/addon-web-links.mjs';
import { SearchAddon } from '../../node_modules/@xterm/addon-search/lib/addon-search.mjs';

export class Screen {
  constructor() {
    // At a line height of 1 the row is cut off at the font's descent, and underscores vanish.
    this.term = new Terminal({ fontFamily: 'DejaVu Sans Mono, monospace', fontSize: 14, lineHeight: 1.1,
      cursorBlink: true, scrollback: 5000, allowProposedApi: true });
    this.fitAddon = new FitAddon();
    this.searchAddon = new SearchAddon();
    this.term.loadAddon(this.fitAddon);
    this.term.loadAddon(this.searchAddon);
    this.term.loadAddon(new WebLinksAddon((event, uri) => window.open(uri, '_blank', 'noopener')));
    this.box = null;
  }

  // Opens the terminal in `box` the first time (it must be in the document and visible then).
  open(box) {
    if (!this.box) {
      this.term.open(box);
      this.box = box;
    }
    this.fit();
  }

  fit() {
    if (!this.box) return;
    try {
      this.fitAddon.fit();
    } catch {
      // not laid out yet
    }
  }

  find(text) {
    this.searchAddon.findNext(text);
  }

  focus() {
    this.term.focus();
  }

  dispose() {
    this.term.dispose();
  }
}
