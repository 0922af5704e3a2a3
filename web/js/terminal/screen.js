// The terminal of one tab: xterm.js with the page's font, theme and renderer, and the add-ons every
// tab has (fitting to its box, search in the scrollback, links that open, wide characters). Further
// add-ons (the tab's attach) are loaded onto `term`. Used on the page's thread only.
import { Terminal } from '../../node_modules/@xterm/xterm/lib/xterm.mjs';
import { FitAddon } from '../../node_modules/@xterm/addon-fit/lib/addon-fit.mjs';
import { WebLinksAddon } from '../../node_modules/@xterm/addon-web-links/lib/addon-web-links.mjs';
import { SearchAddon } from '../../node_modules/@xterm/addon-search/lib/addon-search.mjs';
import { WebglAddon } from '../../node_modules/@xterm/addon-webgl/lib/addon-webgl.mjs';
import { Unicode11Addon } from '../../node_modules/@xterm/addon-unicode11/lib/addon-unicode11.mjs';
import { settings } from './settings.js';
import { ignoreBecause } from '../errors.js';
import { confirmDialog } from '../dialog.js';
import { shownName } from '../util.js';
import { THEMES } from './themes.js';

// Hits are marked in the scrollback; the add-on counts them only when it marks them.
const SEARCH_MARKS = { matchBackground: '#6b5d00', matchOverviewRuler: '#d4b000',
  activeMatchBackground: '#b35c00', activeMatchColorOverviewRuler: '#ff8c00' };

// What WebGL here is, once per page: 'none' (missing), 'software' (drawn by the CPU, e.g.
// SwiftShader in a headless or GPU-less browser) or 'gpu'.
let webglKind;
export function webglAvailable() {
  if (webglKind === undefined) {
    webglKind = 'none';
    try {
      const gl = document.createElement('canvas').getContext('webgl2');
      if (gl) {
        const info = gl.getExtension('WEBGL_debug_renderer_info');
        const name = info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : '';
        webglKind = /swiftshader|llvmpipe|softpipe|software/i.test(name) ? 'software' : 'gpu';
        // The browser keeps only a few contexts per page; this one has answered its question.
        gl.getExtension('WEBGL_lose_context')?.loseContext();
      }
    } catch (error) {
      // 'none' stands: the DOM renderer draws.
      ignoreBecause('no WebGL here')(error);
    }
  }
  return webglKind;
}

// A link the server wrote as OSC 8 shows any text: the address it hides is asked about first, in
// the page's words (the terminal's own question is the browser's, in English). xterm.js lets
// only http and https through.
function openHiddenLink(event, uri) {
  confirmDialog('Link öffnen', `Der Link führt zu ${shownName(uri)}. Im Browser öffnen?`, 'Öffnen').then((yes) => {
    if (yes) window.open(uri, '_blank', 'noopener');
  });
}

export class Screen {
  constructor() {
    // At a line height of 1 the row is cut off at the font's descent, and underscores vanish. The
    // cursor does not blink: with the DOM renderer the blink's repaint after every key delayed the
    // key's echo from 3.8 to 12 ms (p50, tests/e2e/bench), and a blink is worth no key's delay.
    this.term = new Terminal({ fontFamily: 'DejaVu Sans Mono, monospace', fontSize: settings.fontSize, lineHeight: 1.1,
      cursorBlink: false, scrollback: 5000, allowProposedApi: true, theme: THEMES[settings.theme],
      linkHandler: { activate: openHiddenLink } });
    this.fitAddon = new FitAddon();
    this.searchAddon = new SearchAddon();
    this.term.loadAddon(this.fitAddon);
    this.term.loadAddon(this.searchAddon);
    this.term.loadAddon(new WebLinksAddon((event, uri) => window.open(uri, '_blank', 'noopener')));
    // Emoji and other wide characters take two cells, as the server's C library counts them; with
    // xterm's older table they took one and full-screen programs drew beside them.
    this.term.loadAddon(new Unicode11Addon());
    this.term.unicode.activeVersion = '11';
    this.box = null;
    this.renderer = 'none';
    this.onRenderer = () => {};
    this.settingsSubscription = settings.onChange((values) => this.apply(values));
  }

  // Opens the terminal in `box` the first time (it must be in the document and visible then).
  open(box) {
    if (!this.box) {
      this.term.open(box);
      this.box = box;
      this.chooseRenderer();
      // The room changes with the window and the panels beside; a cell's size with the browser's
      // zoom, which the terminal measures anew only after the window's resize event has passed.
      this.sizes = new ResizeObserver(() => {
        if (box.clientHeight > 0) this.fit();
      });
      this.sizes.observe(box);
      this.sizes.observe(this.term.element.querySelector('.xterm-screen'));
    }
    this.fit();
  }

  // Measured side by side (tests/e2e/bench/terminal_bench.mjs): WebGL drawn in software (headless,
  // no GPU) took 7x the DOM renderer's time for 32 MiB of output, and its echo 5.6 ms against
  // 3.1 ms (p50) with 86 keys in 1,000 over 50 ms against 2, its GL calls holding the page's
  // thread; so it is used on a GPU (or when set) only. The DOM renderer also takes over when WebGL
  // loses its context.
  chooseRenderer() {
    const kind = webglAvailable();
    const wanted = settings.renderer === 'auto' ? (kind === 'gpu' ? 'webgl' : 'dom') : settings.renderer;
    if (wanted === 'dom' || kind === 'none') return this.setRenderer('dom');
    try {
      const webgl = new WebglAddon();
      webgl.onContextLoss(() => {
        webgl.dispose();
        this.setRenderer('dom');
      });
      this.term.loadAddon(webgl);
      this.webgl = webgl;
      this.setRenderer('webgl');
    } catch {
      this.setRenderer('dom');
    }
  }

  setRenderer(name) {
    if (name === 'dom') this.webgl = null;
    this.renderer = name;
    this.box.dataset.renderer = name;
    this.onRenderer(name);
  }

  apply(values) {
    this.term.options.fontSize = values.fontSize;
    this.term.options.theme = THEMES[values.theme];
    this.fit();
  }

  fit() {
    if (!this.box) return;
    try {
      this.fitAddon.fit();
    } catch (error) {
      // The next resize fits it.
      ignoreBecause('terminal not laid out yet')(error);
    }
  }

  // Search in the scrollback; `onResults({resultIndex, resultCount})` follows every search.
  find(text, backwards = false, incremental = false) {
    const options = { decorations: SEARCH_MARKS, incremental };
    if (!text) {
      this.searchAddon.clearDecorations();
      return false;
    }
    return backwards ? this.searchAddon.findPrevious(text, options) : this.searchAddon.findNext(text, options);
  }

  onResults(fn) {
    return this.searchAddon.onDidChangeResults(fn);
  }

  clearSearch() {
    this.searchAddon.clearDecorations();
  }

  focus() {
    this.term.focus();
  }

  dispose() {
    this.sizes?.disconnect();
    this.settingsSubscription.dispose();
    this.term.dispose();
  }
}
