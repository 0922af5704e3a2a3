// What a server names reaches the page as it is, but is shown so that it cannot pass for another
// name or reorder the text beside it; entries that cannot be entries are left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { TITLE_MAX, formatSize, shownName, shownTitle } from '../../../web/js/util.js';
import { listable } from '../../../web/js/files-list.js';
import { Action, PageError, explain, statusWording, withName } from '../../../web/js/errors.js';

test('hidden characters in a name show as their codes; everything else stays', () => {
  const cases = [
    ['bidi\u202Egpj.exe', 'bidi⟨U+202E⟩gpj.exe'],
    ['new\nline', 'new⟨U+000A⟩line'],
    ['tab\there', 'tab⟨U+0009⟩here'],
    ['esc\u001b[31m', 'esc⟨U+001B⟩[31m'],
    ['c1\u009bx', 'c1⟨U+009B⟩x'],
    ['zero\u200Bwidth\uFEFF', 'zero⟨U+200B⟩width⟨U+FEFF⟩'],
    ['iso\u2067late\u2069', 'iso⟨U+2067⟩late⟨U+2069⟩'],
    ['mark\u200F', 'mark⟨U+200F⟩'],
    // Markup, quotes, non-Latin scripts, emoji with their joiner, "�": as they are.
    ['<img src=x onerror="a()">', '<img src=x onerror="a()">'],
    ['שלום.txt', 'שלום.txt'],
    ['👩\u200D💻 bücher', '👩\u200D💻 bücher'],
    ['bad\uFFFD', 'bad\uFFFD'],
  ];
  for (const [name, shown] of cases) assert.equal(shownName(name), shown, JSON.stringify(name));
});

test('a window title loses hidden characters and is cut to its limit', () => {
  assert.equal(shownTitle('  vim \u202Eabc\u0007 '), 'vim abc');
  const long = shownTitle('T'.repeat(100000));
  assert.equal(long.length, TITLE_MAX);
  assert.ok(long.endsWith('…'));
  // Cut between characters, not inside one of two UTF-16 units.
  const emoji = Array.from(shownTitle('😀'.repeat(300)));
  assert.equal(emoji.length, TITLE_MAX);
  assert.ok(emoji.slice(0, -1).every((c) => c === '😀'));
});

test('entries without a name of their own are left out and counted', () => {
  const names = ['.', '..', '', '/', 'a/b', '../x', 'ok', '...', ' '];
  const { entries, odd } = listable(names.map((name) => ({ name })));
  assert.deepEqual(entries.map((e) => e.name), ['ok', '...', ' ']);
  assert.equal(odd, 4);
});

test('absurd sizes read in the largest unit', () => {
  assert.equal(formatSize(2 ** 64 - 1), '16,0 EiB');
  assert.equal(formatSize(1536), '1,5 KiB');
});

test('a name that was not UTF-8 explains why the server finds nothing', () => {
  const missing = new Error('No such file or directory');
  const worded = withName(missing, 'bad\uFFFDname');
  assert.ok(worded instanceof PageError);
  assert.match(worded.message, /kein gültiges UTF-8/);
  assert.equal(worded.detail, 'No such file or directory');
  assert.equal(withName(missing, 'plain'), missing);
  const denied = new Error('Permission denied');
  assert.equal(withName(denied, 'bad\uFFFD'), denied);
});

test('a listing too large for the page reads as such, the host\'s words behind it', () => {
  const raw = 'Directory listing too large: its names and attributes exceed 64 MiB';
  const { text, detail } = explain(new Error(raw), Action.list);
  assert.match(text, /^Der Ordner hat zu viele oder zu lange Namen/);
  assert.equal(detail, raw);
});

test('a port that answers without an SSH greeting says so', () => {
  for (const message of ['Receiving banner: too large banner', 'Protocol mismatch: HTTP/1.1 400 Bad Request']) {
    const { text, detail } = statusWording({ code: 'network-error', message });
    assert.match(text, /^An diesem Port antwortet kein SSH-Dienst/, message);
    assert.equal(detail, `${message} · Code: network-error`);
  }
  assert.match(statusWording({ code: 'network-error', message: 'No version of SSH protocol usable (banner: SSH-1.5-x)' }).text,
    /veraltete SSH-1/);
});
