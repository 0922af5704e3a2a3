// Key texts the host cannot use are named for what they are (a public key, a cut-off or older
// key, another type, no key at all); every key the host takes passes untouched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { keyProblem } from '../../../web/js/key-text.js';
import { statusWording } from '../../../web/js/errors.js';

const dir = mkdtempSync(join(tmpdir(), 'velnor-keys-'));
process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
// A fresh key from ssh-keygen: {private, public} texts.
function made(name, ...args) {
  const file = join(dir, name);
  execFileSync('ssh-keygen', ['-q', '-N', '', '-C', 'test@velnor', '-f', file, ...args]);
  return { private: readFileSync(file, 'utf8'), public: readFileSync(`${file}.pub`, 'utf8') };
}
const ed = made('ed', '-t', 'ed25519');
const rsa = made('rsa', '-t', 'rsa', '-b', '1024');
const locked = made('locked', '-t', 'ed25519', '-N', 'geheim');
const ecdsa = made('ecdsa', '-t', 'ecdsa');
const rsaPem = made('rsa-pem', '-t', 'rsa', '-b', '1024', '-m', 'PEM');
const ecdsaPem = made('ecdsa-pem', '-t', 'ecdsa', '-m', 'PEM');
const body = ed.private.split('\n');
const damaged = [body[0], `X${body[1].slice(1)}`, ...body.slice(2)].join('\n');

// Each case: what, the text, and the start of the sentence ('' for none).
const CASES = [
  ['nothing', '', ''],
  ['an Ed25519 key', ed.private, ''],
  ['an RSA key in the OpenSSH format', rsa.private, ''],
  ['a key with a passphrase', locked.private, ''],
  ['a key with Windows line ends, indented', `  ${ed.private.replace(/\n/g, '\r\n')}  `, ''],
  ['a public key line', ed.public, 'Das ist ein öffentlicher Schlüssel'],
  ['an RSA public key line', rsa.public, 'Das ist ein öffentlicher Schlüssel'],
  ['a key cut off after 200 characters', ed.private.slice(0, 200), 'Der private Schlüssel ist unvollständig'],
  ['an RSA key in the older PEM format', rsaPem.private, 'Dieser Schlüssel ist im älteren PEM-Format'],
  ['an ECDSA key', ecdsa.private, 'ECDSA-Schlüssel werden nicht unterstützt'],
  ['an ECDSA key in the PEM format', ecdsaPem.private, 'ECDSA-Schlüssel werden nicht unterstützt'],
  ['a key whose body is damaged', damaged, 'Der private Schlüssel ist beschädigt'],
  ['a shell line before the key', `$ cat ~/.ssh/id_ed25519\n${ed.private}`, 'Vor der Zeile'],
  ['plain text', 'hello this is not a key', 'Das ist kein privater Schlüssel'],
];

test('key texts: what the host would refuse is named, what it takes passes', () => {
  for (const [what, text, start] of CASES) {
    const said = keyProblem(text);
    if (start) assert.ok(said.startsWith(start), `${what}: ${said}`);
    else assert.equal(said, '', what);
  }
});

test('the host\'s refusal of a key format names every type it takes', () => {
  const { text } = statusWording({ code: 'auth-failed',
    message: 'Dieses Schlüsselformat wird auf dem iPhone noch nicht unterstützt. Bitte einen Ed25519-Schlüssel im OpenSSH-Format verwenden.' });
  assert.match(text, /Ed25519- oder RSA-Schlüssel im OpenSSH-Format/);
  assert.doesNotMatch(text, /iPhone/);
});
