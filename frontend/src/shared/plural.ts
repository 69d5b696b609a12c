// Russian plural forms of a counted word: one plural rule for every text that shows a count.

const counts = new Intl.NumberFormat("ru-RU");

/** The three forms of a word after a number: 1 "проект", 2 "проекта", 5 "проектов". */
export interface WordForms {
  one: string;
  few: string;
  many: string;
}

/** The form of `forms` that goes after `count` (fractions take the "few" form, as Russian does). */
export function pluralForm(count: number, forms: WordForms): string {
  if (!Number.isInteger(count)) return forms.few;
  const n = Math.abs(count);
  const mod10 = n % 10;
  const mod100 = n % 100;
  if (mod10 === 1 && mod100 !== 11) return forms.one;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return forms.few;
  return forms.many;
}

/** The ru-RU number with its word: "1 проект", "2 проекта", "1 234 проекта". */
export function countWith(count: number, forms: WordForms): string {
  return `${counts.format(count)} ${pluralForm(count, forms)}`;
}

export const PROJECTS: WordForms = { one: "проект", few: "проекта", many: "проектов" };
export const KEYWORDS: WordForms = { one: "запрос", few: "запроса", many: "запросов" };
export const RUNS: WordForms = { one: "проверка", few: "проверки", many: "проверок" };
export const REGIONS: WordForms = { one: "регион", few: "региона", many: "регионов" };
export const RESULTS: WordForms = { one: "результат", few: "результата", many: "результатов" };
/** After "Проверить": the accusative of the selected keywords. */
export const SELECTED_KEYWORDS: WordForms = { one: "выбранный запрос", few: "выбранных запроса", many: "выбранных запросов" };
/** After "Открыть": the nested regions of a region. */
export const NESTED_REGIONS: WordForms = { one: "вложенный регион", few: "вложенных региона", many: "вложенных регионов" };
/** After "за": the runs of the trend chart. */
export const RUNS_OVER: WordForms = { one: "проверку", few: "проверки", many: "проверок" };
/** After "<n> из": the known results. */
export const OF_KNOWN: WordForms = { one: "известного", few: "известных", many: "известных" };
/** After "по": the comparable keywords. */
export const BY_COMPARABLE_KEYWORDS: WordForms = { one: "сопоставимому запросу", few: "сопоставимым запросам", many: "сопоставимым запросам" };
