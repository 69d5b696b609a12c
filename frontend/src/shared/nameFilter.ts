// The other program's name never shows in the interface: error texts, run labels, notes and
// notices say "Архив" instead, whatever the case or alphabet, also when the name is split in two.
// The program's own command-line option ("--vantrel-source", named in its refusals) is no mention of
// the other program: a name right after two hyphens stays as written.
const OTHER_NAME = /(?<!--)(?:van[ -]?trel|ван[ -]?трел)/giu;

export function filterName(text: string): string {
  return text.replace(OTHER_NAME, "Архив");
}
