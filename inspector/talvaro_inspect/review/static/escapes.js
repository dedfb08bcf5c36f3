// Names made visible: whatever a name holds, the page shows every
// character of it, and none can change what is shown around it.

// A character no one can see or that changes what is around it: Python's
// "not printable" (Unicode's Other and Separator categories, the space
// aside), as the sign-off report and the command line judge it.
const UNPRINTABLE = /[\p{C}\p{Z}]/gu;

function hex(code, digits) {
  return code.toString(16).padStart(digits, "0");
}

// A character as an escape, written as Python writes it in a literal
// ('\x1b', '\n', '\u202e', '\U000e0001'); a lone surrogate of the range
// that stands for an undecodable byte of a file name as that byte ('\xff').
function escaped(character) {
  const code = character.codePointAt(0);
  const named = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}[character];
  if (named) return named;
  if (code >= 0xdc80 && code <= 0xdcff) return "\\x" + hex(code - 0xdc00, 2);
  if (code < 0x100) return "\\x" + hex(code, 2);
  if (code < 0x10000) return "\\u" + hex(code, 4);
  return "\\U" + hex(code, 8);
}

// A name from the site or a reviewer (a photograph's, a label, a reason)
// as the page shows it: every character that is not printable as an
// escape, so that no name can hide, reorder or forge what is around it.
export function shown(text) {
  if (text === null || text === undefined) return "";
  return String(text).replace(UNPRINTABLE, (character) => (character === " " ? character : escaped(character)));
}
