// The other program's name never shows in the interface: error texts, run labels, notes and
// notices say "Архив" instead, whatever the case or alphabet, also when the name is split in two.
const OTHER_NAME = /van[ -]?trel|ван[ -]?трел/giu;

export function filterName(text: string): string {
  return text.replace(OTHER_NAME, "Архив");
}
