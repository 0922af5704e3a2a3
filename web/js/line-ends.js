// Line ends of a text for the editor's text box, which turns every line end into "\n": which ones
// a file has, and a box's text with them given back. Pure functions, so node tests them as they are.

// 'lf' (also a text without line ends), 'crlf' or 'cr' when the text has only that kind, else
// 'mixed': the box cannot give such a text back as it was.
export function lineEndsOf(text) {
  const crlf = (text.match(/\r\n/g) || []).length;
  const cr = (text.match(/\r(?!\n)/g) || []).length;
  const lf = (text.match(/\n/g) || []).length - crlf;
  const kinds = [crlf && 'crlf', cr && 'cr', lf && 'lf'].filter(Boolean);
  if (kinds.length > 1) return 'mixed';
  return kinds[0] || 'lf';
}

// The box's text (line ends "\n") with the line ends of `kind`; a mixed text gets "\n" throughout.
export function withLineEnds(text, kind) {
  if (kind === 'crlf') return text.replace(/\n/g, '\r\n');
  if (kind === 'cr') return text.replace(/\n/g, '\r');
  return text;
}
