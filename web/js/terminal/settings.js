// The terminal's settings, the same for every tab and kept in the page's storage: font size,
// theme, copy on select, and the renderer (automatic, WebGL, or DOM).
// Changes reach every tab through `onChange`. Used on the page's thread only.
const KEY = 'velnor.terminal';
export const FONT_SIZE = { min: 8, max: 32, normal: 14 };
const DEFAULTS = { fontSize: FONT_SIZE.normal, theme: 'dark', copyOnSelect: false, renderer: 'auto' };
const ALLOWED = { theme: ['dark', 'light'], renderer: ['auto', 'webgl', 'dom'] };

// What the storage holds; {} (the defaults) when it is unreadable.
function readStored() {
  try {
    return JSON.parse(localStorage.getItem(KEY) || '{}') || {};
  } catch {
    return {};
  }
}

function load() {
  const stored = readStored();
  const values = Object.assign({}, DEFAULTS);
  const size = Number(stored.fontSize);
  if (Number.isInteger(size) && size >= FONT_SIZE.min && size <= FONT_SIZE.max) values.fontSize = size;
  for (const [name, allowed] of Object.entries(ALLOWED)) if (allowed.includes(stored[name])) values[name] = stored[name];
  if (typeof stored.copyOnSelect === 'boolean') values.copyOnSelect = stored.copyOnSelect;
  return values;
}

class TerminalSettings {
  constructor() {
    this.values = load();
    this.listeners = new Set();
  }

  get fontSize() { return this.values.fontSize; }
  get theme() { return this.values.theme; }
  get copyOnSelect() { return this.values.copyOnSelect; }
  get renderer() { return this.values.renderer; }

  set(changes) {
    const next = Object.assign({}, this.values, changes);
    next.fontSize = Math.min(FONT_SIZE.max, Math.max(FONT_SIZE.min, Math.round(Number(next.fontSize) || FONT_SIZE.normal)));
    this.values = next;
    localStorage.setItem(KEY, JSON.stringify(next));
    document.documentElement.dataset.theme = next.theme;
    for (const fn of [...this.listeners]) fn(next);
  }

  // +1, -1, or 0 for the normal size.
  stepFont(step) {
    this.set({ fontSize: step === 0 ? FONT_SIZE.normal : this.values.fontSize + step });
  }

  onChange(fn) {
    this.listeners.add(fn);
    return { dispose: () => this.listeners.delete(fn) };
  }
}

export const settings = new TerminalSettings();
document.documentElement.dataset.theme = settings.theme;
