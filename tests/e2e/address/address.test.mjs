// What the connection form makes of a port field, a quick connect and an ssh:// link: the place
// meant, or a sentence why not; never a silent default for something that is no port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { asciiHost, parseQuick, parseSshUrl, portOf } from '../../../web/js/address.js';

test('a port is one of 1..65535; an empty field is 22', () => {
  const cases = [['', 22], [' 2222 ', 2222], [1, 1], ['65535', 65535], ['0', null], ['65536', null], ['99999', null],
    ['-5', null], ['abc', null], ['22.5', null], ['1e3', null], [undefined, 22]];
  for (const [text, port] of cases) assert.equal(portOf(text), port, `port ${JSON.stringify(text)}`);
});

test('international host names reach the resolver in their ASCII form; others stay as written', () => {
  const cases = [['bücher.example', 'xn--bcher-kva.example'], ['BÜCHER.example', 'xn--bcher-kva.example'],
    ['example.org', 'example.org'], ['::1', '::1'], ['Host.Example', 'Host.Example'], ['b/ü', 'b/ü']];
  for (const [host, ascii] of cases) assert.equal(asciiHost(host), ascii, host);
});

test('quick connect: user@host[:port], the port checked', () => {
  assert.deepEqual(parseQuick('anna@[::1]:2200'), { username: 'anna', host: '::1', port: 2200 });
  assert.deepEqual(parseQuick('anna@bücher.example'), { username: 'anna', host: 'xn--bcher-kva.example', port: 22 });
  for (const text of ['anna@host:0', 'anna@host:70000', 'host', 'anna@']) assert.equal(parseQuick(text), null, text);
});

// Each case: the link, then the form's values or the start of the refusal.
const LINKS = [
  ['ssh://anna@example.invalid:2222', { host: 'example.invalid', port: 2222, username: 'anna' }],
  ['ssh://127.0.0.1', { host: '127.0.0.1', port: 22, username: '' }],
  ['SSH://anna@host:', { host: 'host', port: 22, username: 'anna' }],
  ['ssh://anna@host/', { host: 'host', port: 22, username: 'anna' }],
  ['ssh://user@bücher.example:2222', { host: 'bücher.example', port: 2222, username: 'user' }],
  ['ssh://user@b%C3%BCcher.example', { host: 'bücher.example', port: 22, username: 'user' }],
  ['ssh://u@[::1]:2200', { host: '::1', port: 2200, username: 'u' }],
  ['ssh://us%40er@host', { host: 'host', port: 22, username: 'us@er' }],
  ['ssh://user;fingerprint=SHA256-abc@host', { host: 'host', port: 22, username: 'user' }],
  ['ssh://user;fingerprint=ssh-ed25519-ab-cd,other=1@host:2022', { host: 'host', port: 2022, username: 'user' }],
  ['ssh://u:geheim@host', { host: 'host', port: 22, username: 'u' }],
  ['ssh://u@host:99999', 'Link nicht geöffnet: der Port „99999“ ist ungültig'],
  ['ssh://u@host:0', 'Link nicht geöffnet: der Port „0“ ist ungültig'],
  ['ssh://u@host:abc', 'Link nicht geöffnet: der Port „abc“ ist ungültig'],
  ['http://example.com', 'Link nicht geöffnet: „http://example.com“ ist kein ssh://-Link.'],
  ['kaputt', 'Link nicht geöffnet: „kaputt“ ist kein ssh://-Link.'],
  ['ssh://u@', 'Link nicht geöffnet: in „ssh://u@“ fehlt ein gültiger Host.'],
  ['ssh://u@::1', 'Link nicht geöffnet: in „ssh://u@::1“ fehlt ein gültiger Host.'],
  ['ssh://u@ho%ZZst', 'Link nicht geöffnet: „ssh://u@ho%ZZst“ enthält eine ungültige %-Kodierung.'],
];

for (const [link, expected] of LINKS) {
  test(`ssh link ${link}`, () => {
    const got = parseSshUrl(link);
    if (typeof expected === 'string') assert.ok(got.error?.startsWith(expected), JSON.stringify(got));
    else assert.deepEqual(got, expected);
  });
}
