// What the tab shows of host keys: the fingerprint of a key trusted at first use, and for a
// changed key the old and the new fingerprints, asked about before the new one replaces the old.
// Fingerprints come from the HostKeys plugin (docs/protocol.md); a host without it still gets the
// question, without fingerprints. Used on the page's thread only.
import { confirmDialog } from '../dialog.js';

// As `ssh-keygen -lf` prints a key: "256 SHA256:… (ED25519)".
export function keyLine(key) {
  if (!key || !key.fingerprint) return 'unbekannt';
  return [key.bits, key.fingerprint, key.label ? `(${key.label})` : null].filter(Boolean).join(' ');
}

// The endpoints of a connect, target first, as the HostKeys plugin names them.
export function endpointsOf(options) {
  return [{ host: options.host, port: Number(options.port) || 22 },
    ...(options.jump || []).map((hop) => ({ host: hop.host, port: Number(hop.port) || 22 }))];
}

// What the plugin knows of `endpoint`, or null without the plugin (or when it cannot say).
export async function lookup(plugins, endpoint) {
  if (!plugins.HostKeys) return null;
  try {
    return await plugins.HostKeys.lookup(endpoint);
  } catch {
    return null;
  }
}

// Keys trusted at first use by the connect that just came up: [{endpoint, key}].
export async function firstTrusted(plugins, options) {
  const found = [];
  for (const endpoint of endpointsOf(options)) {
    const known = await lookup(plugins, endpoint);
    if (known?.lastOffer?.verdict === 'added') found.push({ endpoint, key: known.lastOffer });
  }
  return found;
}

// The warning written into the terminal, one paragraph per line; `wrap` fits it to the width.
// `hop` ({host, port, name}) when the key is a jump host's: then it is named, not "the server".
export function changedKeyWarning(known, hop = null) {
  const who = hop ? 'der Jump-Host' : 'der Server';
  const lines = [`${hop ? `Der Jump-Host ${hop.name || hop.host} (${hop.host}:${hop.port})` : 'Der Server'} hat einen ` +
    'anderen Host-Schlüssel als beim letzten Mal.',
    `Das kann ein Angriff sein (jemand gibt sich als ${who} aus) oder ${who} wurde neu eingerichtet. ` +
    'Vergessen Sie den alten Schlüssel nur, wenn Sie sicher sind, dass der Wechsel echt ist.'];
  if (known) {
    for (const key of known.known || []) lines.push(`Bisher: ${keyLine(key)}`);
    lines.push(`Jetzt:  ${keyLine(known.lastOffer)}`);
  }
  return lines;
}

// Breaks `text` at spaces so that no word is cut at the terminal's right edge.
export function wrapWords(text, cols) {
  const out = [];
  let line = '';
  for (const word of text.split(' ')) {
    if (line && line.length + 1 + word.length > cols) {
      out.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  out.push(line);
  return out;
}

// Asks before the offered key replaces the stored one; true when it did (the caller reconnects).
export async function replaceKey(plugins, endpoint, known) {
  const name = endpoint.port === 22 ? endpoint.host : `[${endpoint.host}]:${endpoint.port}`;
  const fingerprints = known ? ` Bisher: ${(known.known || []).map(keyLine).join(', ') || 'keiner'}. ` +
    `Neu: ${keyLine(known.lastOffer)}.` : '';
  const ok = await confirmDialog('Host-Schlüssel ersetzen',
    `Den gespeicherten Schlüssel von ${name} vergessen und den neuen annehmen?${fingerprints}`,
    'Schlüssel ersetzen', true);
  if (!ok) return false;
  if (plugins.HostKeys && known?.lastOffer?.fingerprint) {
    await plugins.HostKeys.trustOffered({ host: endpoint.host, port: endpoint.port, fingerprint: known.lastOffer.fingerprint });
  } else {
    await plugins.Ssh.forgetHostKey({ host: endpoint.host, port: endpoint.port });
  }
  return true;
}
