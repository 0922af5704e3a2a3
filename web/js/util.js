// Small helpers shared by the page's modules: elements, bytes, sizes and dates.

// el('button.primary', {type: 'button', onclick}, 'Text', child...) builds one element.
export function el(tagAndClasses, props = {}, ...children) {
  const [tag, ...classes] = tagAndClasses.split('.');
  const node = document.createElement(tag || 'div');
  if (classes.length) node.className = classes.join(' ');
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key === 'className') node.classList.add(...value.split(' ').filter(Boolean));
    else if (key in node && key !== 'list') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function base64ToBytes(text) {
  // The browser's own decoder is several times faster than the loop below.
  if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function bytesToBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export const textToBase64 = (text) => bytesToBase64(new TextEncoder().encode(text));
// The text in `b64`, or null when its bytes are not UTF-8 text (invalid UTF-8 or a NUL byte): such
// a file would not come back byte for byte from a text box. A byte order mark is kept as text, so
// that it is written back.
export function base64ToText(b64) {
  const bytes = base64ToBytes(b64);
  if (bytes.includes(0)) return null;
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

export function formatSize(bytes) {
  if (!Number.isFinite(bytes)) return '';
  // A server may claim up to 2^64 - 1 bytes: it reads as 16,0 EiB, not as millions of TiB.
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 ? value : value.toFixed(1).replace('.', ',')} ${units[unit]}`;
}

export function formatDate(ms) {
  if (!ms) return '';
  return new Date(ms).toLocaleString('de-DE', { dateStyle: 'short', timeStyle: 'short' });
}

// Controls, bidi embeddings, overrides, isolates and marks, and the zero-width characters that
// join nothing: in a server's name each would hide itself or reorder the text beside it (a
// "x\u202Egpj.exe" that reads "xexe.jpg", a link after it read backwards).
// eslint-disable-next-line no-control-regex
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200b\u200e\u200f\u202a-\u202e\u2060-\u2069\ufeff]/g;
const code = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// `name` (a file name or path from the server) as the page shows it: each such character as its
// code, "⟨U+202E⟩", so that two names that differ look different.
export function shownName(name) {
  return String(name).replace(HIDDEN, (c) => `⟨${code(c)}⟩`);
}

// The shell's window title for its tab: without those characters, and at most TITLE_MAX long.
export const TITLE_MAX = 200;
export function shownTitle(title) {
  const text = String(title).replace(HIDDEN, '').trim();
  if (text.length <= TITLE_MAX) return text;
  return `${Array.from(text.slice(0, 2 * TITLE_MAX)).slice(0, TITLE_MAX - 1).join('')}…`;
}

// Why `name` cannot be the name of one entry in a folder, or null when it can. `separators` are the
// characters that would make it a path instead.
export function nameProblem(name, separators = '/') {
  if (name.trim() === '') return 'Bitte einen Namen eingeben; nur Leerzeichen sind kein Name.';
  if (name === '.' || name === '..') return `„${name}“ ist als Name nicht erlaubt.`;
  const separator = [...separators].find((c) => name.includes(c));
  if (separator) return `Ein Name darf kein „${separator}“ enthalten; er kann keinen anderen Ordner angeben.`;
  if (name.includes('\u0000')) return 'Ein Name darf kein Nullzeichen enthalten.';
  return null;
}

// The remote path of `name` inside `dir`.
export function joinPath(dir, name) {
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

export function parentPath(path) {
  if (path === '/' || !path.includes('/')) return '/';
  const up = path.replace(/\/+$/, '').replace(/\/[^/]*$/, '');
  return up === '' ? '/' : up;
}

export function newId() {
  return crypto.randomUUID().toUpperCase();
}
