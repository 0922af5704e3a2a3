// A file's line ends as the editor finds them, and the file the text box's "\n"-only text becomes
// again on save: byte for byte for one kind throughout; a mix is named so the save can ask.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lineEndsOf, withLineEnds } from '../../../web/js/line-ends.js';

// The text box's value: every CRLF and every CR a "\n", as browsers make it.
const inBox = (text) => text.replace(/\r\n?/g, '\n');

test('one kind of line end throughout comes back as it was; a mix is named', () => {
  const cases = [
    ['empty', '', 'lf'],
    ['no line end', 'kein Zeilenende', 'lf'],
    ['Unix', 'eins\nzwei\n', 'lf'],
    ['Unix, no final line end', 'eins\nzwei', 'lf'],
    ['empty lines only', '\n\n\n', 'lf'],
    ['Windows', 'eins\r\nzwei\r\n', 'crlf'],
    ['Windows, empty lines', '\r\n\r\n', 'crlf'],
    ['old Mac', 'eins\rzwei\r', 'cr'],
    ['Windows and Unix', 'eins\r\nzwei\ndrei\r\n', 'mixed'],
    ['CR and Unix', 'fortschritt 10%\rfortschritt 20%\nfertig\n', 'mixed'],
    ['CR before CRLF', 'a\r\r\n', 'mixed'],
  ];
  for (const [what, text, kind] of cases) {
    assert.equal(lineEndsOf(text), kind, what);
    if (kind !== 'mixed') assert.equal(withLineEnds(inBox(text), kind), text, what);
  }
});

test('a mix is saved with "\\n" throughout; an edit takes the file\'s own line ends', () => {
  assert.equal(withLineEnds(inBox('eins\r\nzwei\n'), 'mixed'), 'eins\nzwei\n');
  assert.equal(withLineEnds('eins\nneu\nzwei', 'crlf'), 'eins\r\nneu\r\nzwei');
  assert.equal(withLineEnds('eins\nneu\n', 'cr'), 'eins\rneu\r');
});
