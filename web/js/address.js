// Where a connection goes, as people write it: a port field, `user@host[:port]`, an ssh:// link
// (user;parameters@host:port). Pure functions, no DOM, so node tests them as they are.

// The port `text` names (an empty field: 22), or null when it is none of 1..65535.
export function portOf(text) {
  const value = String(text ?? '').trim();
  if (value === '') return 22;
  if (!/^\d{1,5}$/.test(value)) return null;
  const port = Number(value);
  return port >= 1 && port <= 65535 ? port : null;
}

// The name the network knows for `host`: an international name (bücher.example) in its ASCII
// form, as the resolver wants it; anything else unchanged.
export function asciiHost(host) {
  // eslint-disable-next-line no-control-regex
  if (/^[\x00-\x7f]*$/.test(host) || /[\s/?#@:\\[\]%]/.test(host)) return host;
  try {
    return new URL(`http://${host}/`).hostname;
  } catch {
    return host;  // no valid name either way: the connect says so in its own words
  }
}

// `user@host[:port]` (an IPv6 address in brackets), or null when it is not that.
export function parseQuick(text) {
  const match = /^(.+)@(\[[0-9A-Fa-f:.]+\]|[^\s@:[\]]+)(?::(\d{1,5}))?$/.exec(text.trim());
  const port = match && portOf(match[3]);
  if (!port) return null;
  return { username: match[1], host: asciiHost(match[2].replace(/^\[(.*)\]$/, '$1')), port };
}

const NOT_OPENED = 'Link nicht geöffnet:';

// The link as it may be shown: long ones shortened.
function shown(text) {
  return text.length > 80 ? `${text.slice(0, 79)}…` : text;
}

// %-escapes undone, or null when one is broken.
function unescaped(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// An ssh:// link as the form's values {host, port, username} (the host as written, international
// names readable), or {error} with the sentence why it cannot be opened. Parameters after a `;` in
// the user part (fingerprint=…) and a password after `:` are dropped.
export function parseSshUrl(text) {
  const link = String(text ?? '').trim();
  const match = /^ssh:\/\/([^/?#]*)([/?#].*)?$/i.exec(link);
  if (!match) return { error: `${NOT_OPENED} „${shown(link)}“ ist kein ssh://-Link.` };
  const authority = match[1];
  const at = authority.lastIndexOf('@');
  const username = unescaped(at < 0 ? '' : authority.slice(0, at).split(';')[0].split(':')[0]);
  const place = /^(\[[0-9A-Fa-f:.]+\]|[^[\]:]*)(?::(.*))?$/.exec(authority.slice(at + 1));
  const host = place ? unescaped(place[1].replace(/^\[(.*)\]$/, '$1')) : '';
  if (username === null || host === null) {
    return { error: `${NOT_OPENED} „${shown(link)}“ enthält eine ungültige %-Kodierung.` };
  }
  if (!host || /[\s@/\\]/.test(host)) return { error: `${NOT_OPENED} in „${shown(link)}“ fehlt ein gültiger Host.` };
  // "host:" names the default port, as in any URL.
  const port = portOf(place[2]);
  if (!port) return { error: `${NOT_OPENED} der Port „${shown(place[2])}“ ist ungültig; erlaubt sind 1 bis 65535.` };
  return { host, port, username };
}
