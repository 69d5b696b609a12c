// The other program's name never shows in the interface: error texts, run labels, notes and
// notices say "Архив" instead, whatever the case or alphabet, also when the name is split in two.
// The program's own command-line option ("--vantrel-source", named in its refusals) is no mention of
// the other program: a name right after two hyphens stays as written.
const OTHER_NAME = /(?<!--)(?:van[ -]?trel|ван[ -]?трел)/giu;

export function filterName(text: string): string {
  return text.replace(OTHER_NAME, "Архив");
}

const SHOWN_NAME = "Архив";

/**
 * The text to store after the user edited `edited`, which started as `filterName(stored)`: the
 * names the filter replaced in the parts the user left as they were go back as stored; what the
 * user typed or changed is kept as typed.
 */
export function keepStoredNames(stored: string, edited: string): string {
  const shown = filterName(stored);
  if (edited === shown) return stored;
  // Where each replaced name stands in the shown text.
  const names: { at: number; word: string }[] = [];
  let shift = 0;
  for (const match of stored.matchAll(OTHER_NAME)) {
    names.push({ at: (match.index ?? 0) + shift, word: match[0] });
    shift += SHOWN_NAME.length - match[0].length;
  }
  if (names.length === 0) return edited;
  // The user's edit lies between the common head and the common tail of the two texts.
  const most = Math.min(shown.length, edited.length);
  let head = 0;
  while (head < most && shown[head] === edited[head]) head++;
  let tail = 0;
  while (tail < most - head && shown[shown.length - 1 - tail] === edited[edited.length - 1 - tail]) tail++;
  const moved = edited.length - shown.length;
  const tailStart = shown.length - tail;
  // Letters typed right against a name make it another word, which stays as typed.
  const wordChar = (at: number) => at >= 0 && at < edited.length && /[\p{L}\p{N}]/u.test(edited[at]);
  let result = edited;
  for (const name of [...names].reverse()) {
    const end = name.at + SHOWN_NAME.length;
    const inHead = end < head || (end === head && !wordChar(end));
    const inTail = name.at > tailStart || (name.at === tailStart && !wordChar(name.at + moved - 1));
    const at = inHead ? name.at : inTail ? name.at + moved : -1;
    if (at >= 0) result = result.slice(0, at) + name.word + result.slice(at + SHOWN_NAME.length);
  }
  return result;
}
