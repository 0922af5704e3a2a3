// The terminal's two colour themes, every ANSI colour spelled out. Each colour reads at 4.5:1 or
// more against its background (WCAG's AA for text), except the dark theme's black, which is the
// background's own shade, as in every terminal. Tango's hues, lightened or darkened only as far as
// that needs.
export const THEMES = {
  dark: { background: '#000000', foreground: '#e6e6e6', cursor: '#e6e6e6', selectionBackground: '#3a5f8f',
    black: '#2e3436', red: '#e03c3c', green: '#4e9a06', yellow: '#c4a000', blue: '#3f7fd8', magenta: '#b55fc4',
    cyan: '#06989a', white: '#d3d7cf', brightBlack: '#7a7a78', brightRed: '#ef2929', brightGreen: '#8ae234',
    brightYellow: '#fce94f', brightBlue: '#729fcf', brightMagenta: '#ad7fa8', brightCyan: '#34e2e2', brightWhite: '#eeeeec' },
  light: { background: '#fbfbf8', foreground: '#1d1f23', cursor: '#1d1f23', cursorAccent: '#fbfbf8',
    selectionBackground: '#b7d3f5', black: '#1d1f23', red: '#cc0000', green: '#2f7d32', yellow: '#8a6d00',
    blue: '#3465a4', magenta: '#75507b', cyan: '#0f7c8a', white: '#6b7079', brightBlack: '#555753',
    brightRed: '#d42a2a', brightGreen: '#237f37', brightYellow: '#946300', brightBlue: '#1f6ad0',
    brightMagenta: '#a23fa8', brightCyan: '#087b96', brightWhite: '#5c6370' },
};
