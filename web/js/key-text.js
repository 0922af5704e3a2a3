// What a text put into a key field is, as far as the page can tell without the host: the host
// takes an Ed25519 or RSA private key in the OpenSSH format and names every other text alike.
// Only what it would surely refuse is named here, so no usable key is ever held back.

const OPENSSH_BEGIN = '-----BEGIN OPENSSH PRIVATE KEY-----';
const OPENSSH_END = '-----END OPENSSH PRIVATE KEY-----';
const MAGIC = 'openssh-key-v1\0';
const USABLE = new Set(['ssh-ed25519', 'ssh-rsa']);
const TRIM = /^[\s\u0085]+|[\s\u0085]+$/g;

const PUBLIC_LINE = /^(ssh-[a-z0-9-]+|ecdsa-sha2-[a-z0-9-]+|sk-[a-z0-9@.-]+)\s+AAAA[A-Za-z0-9+/]/;
const PUBLIC_BLOCK = /-----BEGIN [A-Z0-9 ]*PUBLIC KEY-----|---- BEGIN SSH2 PUBLIC KEY ----/;
const PRIVATE_BEGIN = /-----BEGIN ([A-Z0-9 ]*)PRIVATE KEY-----/;

const TAKE_A_KEY = 'bitte einen Ed25519- oder RSA-Schlüssel nehmen (oder unter „Schlüssel“ einen erzeugen).';

// A key type's common name.
function typeName(type) {
  if (type.startsWith('ecdsa-') || type === 'EC') return 'ECDSA';
  if (type === 'ssh-dss' || type === 'DSA') return 'DSA';
  if (type.startsWith('sk-')) return 'Sicherheitsschlüssel (FIDO)';
  return type;
}

// RFC 4251 values read from a byte string; null once one runs past its end.
function reader(bytes, at = 0) {
  const uint32 = () => {
    if (at + 4 > bytes.length) return null;
    const value = bytes.charCodeAt(at) * 2 ** 24 + ((bytes.charCodeAt(at + 1) << 16) | (bytes.charCodeAt(at + 2) << 8) |
      bytes.charCodeAt(at + 3));
    at += 4;
    return value;
  };
  const string = () => {
    const length = uint32();
    if (length === null || at + length > bytes.length) return null;
    at += length;
    return bytes.slice(at - length, at);
  };
  return { uint32, string };
}

// The first key's type in an OpenSSH container's base64 body; null when the body is none.
function containerType(body) {
  let bytes;
  try {
    bytes = atob(body.replace(/\s/g, ''));
  } catch {
    return null;
  }
  if (!bytes.startsWith(MAGIC)) return null;
  const read = reader(bytes, MAGIC.length);
  // cipher, KDF, KDF options, the count of keys, then the first public key, its type first.
  for (let i = 0; i < 3; i++) if (read.string() === null) return null;
  if (!read.uint32()) return null;
  const blob = read.string();
  const type = blob === null ? null : reader(blob).string();
  return type && /^[\x21-\x7e]+$/.test(type) ? type : null;
}

// A sentence on why the host cannot use `text` as a private key, or '' when it may.
export function keyProblem(text) {
  const key = String(text || '').replace(TRIM, '');
  if (!key) return '';
  const begin = PRIVATE_BEGIN.exec(key);
  if (!begin) {
    if (PUBLIC_LINE.test(key) || PUBLIC_BLOCK.test(key)) {
      return 'Das ist ein öffentlicher Schlüssel; hier gehört der private hinein: die Datei ohne „.pub“ ' +
        `(zum Beispiel ~/.ssh/id_ed25519), sie beginnt mit „${OPENSSH_BEGIN}“.`;
    }
    return `Das ist kein privater Schlüssel: ein solcher beginnt mit „${OPENSSH_BEGIN}“. Bitte den ganzen Inhalt ` +
      'der Schlüsseldatei einfügen oder „Schlüsseldatei wählen…“ nehmen.';
  }
  const kind = begin[1];
  const end = `-----END ${kind}PRIVATE KEY-----`;
  if (!key.includes(end, begin.index)) {
    return `Der private Schlüssel ist unvollständig: die Schlusszeile „${end}“ fehlt. Bitte die ganze Datei einfügen ` +
      'oder „Schlüsseldatei wählen…“ nehmen.';
  }
  if (begin.index > 0) {
    return `Vor der Zeile „${begin[0]}“ steht noch anderer Text; bitte nur den Schlüssel einfügen.`;
  }
  if (kind === 'EC ' || kind === 'DSA ') return `${typeName(kind.trim())}-Schlüssel werden nicht unterstützt; ${TAKE_A_KEY}`;
  if (kind !== 'OPENSSH ') {
    return 'Dieser Schlüssel ist im älteren PEM-Format gespeichert; gelesen wird nur das OpenSSH-Format. Umwandeln mit ' +
      '„ssh-keygen -p -f DATEI“ (schreibt die Datei im OpenSSH-Format neu).';
  }
  const type = containerType(key.slice(OPENSSH_BEGIN.length, key.indexOf(OPENSSH_END)));
  if (type === null) {
    return 'Der private Schlüssel ist beschädigt: zwischen Anfangs- und Schlusszeile steht kein lesbarer OpenSSH-Schlüssel. ' +
      'Bitte die Datei unverändert einfügen.';
  }
  return USABLE.has(type) ? '' : `${typeName(type)}-Schlüssel werden nicht unterstützt; ${TAKE_A_KEY}`;
}
