// The page's keyboard shortcuts in and around a terminal, named once so the terminal leaves them
// to the page (and sends no bytes for them) and the page acts on them wherever the focus is.
// Ctrl+Shift+C/V as terminals on this desktop have them; Alt+Bild↓/↑ since the browser keeps
// Ctrl+Tab and Ctrl+Bild↓/↑ for its own tabs.
const SHORTCUTS = [
  { action: 'copy', ctrl: true, shift: true, code: 'KeyC' },
  { action: 'paste', ctrl: true, shift: true, code: 'KeyV' },
  { action: 'search', ctrl: true, shift: true, code: 'KeyF' },
  { action: 'font-bigger', ctrl: true, keys: ['=', '+'] },
  { action: 'font-smaller', ctrl: true, keys: ['-', '_'] },
  { action: 'font-normal', ctrl: true, keys: ['0'] },
  { action: 'next-tab', alt: true, keys: ['PageDown'] },
  { action: 'previous-tab', alt: true, keys: ['PageUp'] },
];

// The action of a keydown event, or null.
export function shortcutOf(event) {
  if (event.type !== 'keydown' || event.metaKey) return null;
  for (const s of SHORTCUTS) {
    if (Boolean(s.ctrl) !== event.ctrlKey || Boolean(s.alt) !== event.altKey) continue;
    if (s.code ? s.code === event.code && event.shiftKey === Boolean(s.shift) : s.keys.includes(event.key)) return s.action;
  }
  return null;
}

export const TAB_ACTIONS = new Set(['next-tab', 'previous-tab']);
