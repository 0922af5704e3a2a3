// The search in a tab's scrollback: the text, next and previous, the hit count and "nicht
// gefunden". Enter goes on to the next hit, Shift+Enter back, Escape returns to the shell.
import { el } from '../util.js';

export class SearchBar {
  constructor(screen) {
    this.screen = screen;
    this.input = el('input.search', { type: 'search', placeholder: 'Suchen', 'aria-label': 'Im Terminal suchen',
      onkeydown: (event) => this.onKey(event), oninput: () => this.find(false, true) });
    this.count = el('span.search-count', { 'aria-live': 'polite' });
    this.node = el('span.search-box', {}, this.input,
      el('button.small', { type: 'button', className: 'search-previous', title: 'Vorheriger Treffer',
        'aria-label': 'Vorheriger Treffer', onclick: () => this.find(true) }, '↑'),
      el('button.small', { type: 'button', className: 'search-next', title: 'Nächster Treffer',
        'aria-label': 'Nächster Treffer', onclick: () => this.find(false) }, '↓'),
      this.count);
    screen.onResults(({ resultIndex, resultCount }) => this.show(resultIndex, resultCount));
  }

  onKey(event) {
    if (event.key === 'Enter') {
      event.preventDefault();
      this.find(event.shiftKey);
    } else if (event.key === 'Escape') {
      this.input.value = '';
      this.find();
      this.screen.focus();
    }
  }

  find(backwards = false, incremental = false) {
    const text = this.input.value;
    const found = this.screen.find(text, backwards, incremental);
    if (!text) this.count.textContent = '';
    else if (!found) this.show(-1, 0);
  }

  show(index, count) {
    if (!this.input.value) this.count.textContent = '';
    else if (count === 0) this.count.textContent = 'nicht gefunden';
    else if (index < 0) this.count.textContent = `über ${count} Treffer`;
    else this.count.textContent = `${index + 1} von ${count}`;
    this.node.dataset.found = String(count > 0);
  }

  focus() {
    this.input.focus();
    this.input.select();
  }
}
