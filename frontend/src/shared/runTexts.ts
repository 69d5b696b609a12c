// Texts about runs and their dates, shared by the sidebar, the bars and the report.
import { filterName } from "./nameFilter";
import { countWith, RESULTS } from "./plural";

const numbers = new Intl.NumberFormat("ru-RU");

export function countText(value: number): string {
  return numbers.format(value);
}

// ---- times ----

export interface TimeKey {
  ms: number;
  /** Nanoseconds below the millisecond, which Date drops. */
  subMs: number;
}

const FRACTION = /^(.*T\d{2}:\d{2}:\d{2})\.(\d+)(.*)$/;

/** An RFC 3339 time (nanoseconds allowed) or the database's "YYYY-MM-DD HH:MM:SS"; null when unreadable. */
export function parseTime(text: string | null | undefined): TimeKey | null {
  if (!text) return null;
  // The database's own stamps are UTC without a zone.
  let value = text.trim().replace(/^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}(?:\.\d+)?)$/, "$1T$2Z");
  let subMs = 0;
  // Engines differ in how many fraction digits they accept; Date keeps three.
  const fraction = FRACTION.exec(value);
  if (fraction) {
    const digits = fraction[2].padEnd(9, "0").slice(0, 9);
    value = `${fraction[1]}.${digits.slice(0, 3)}${fraction[3]}`;
    subMs = Number(digits.slice(3));
  }
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? null : { ms, subMs };
}

/** Orders two times; an unreadable time comes before every readable one. */
export function compareTimes(a: string | null | undefined, b: string | null | undefined): number {
  const x = parseTime(a);
  const y = parseTime(b);
  if (!x || !y) return (x ? 1 : 0) - (y ? 1 : 0);
  return x.ms - y.ms || x.subMs - y.subMs;
}

type Parts = Partial<Record<Intl.DateTimeFormatPartTypes, string>>;

function partsOf(format: Intl.DateTimeFormat, date: Date): Parts {
  const parts: Parts = {};
  for (const part of format.formatToParts(date)) parts[part.type] = part.value;
  return parts;
}

const clock = { hour: "2-digit", minute: "2-digit", hourCycle: "h23" } as const;
const longFormat = new Intl.DateTimeFormat("ru-RU", {
  weekday: "short",
  day: "2-digit",
  month: "2-digit",
  year: "numeric",
  second: "2-digit",
  ...clock,
});
const shortYearFormat = new Intl.DateTimeFormat("ru-RU", {
  day: "2-digit",
  month: "2-digit",
  year: "2-digit",
  second: "2-digit",
  ...clock,
});

// The texts are assembled from the parts, not taken whole: engines put different literals
// (blanks, commas, " в ") between them.
function longText(date: Date): string {
  const p = partsOf(longFormat, date);
  const weekday = p.weekday ?? "";
  const head = weekday.charAt(0).toUpperCase() + weekday.slice(1);
  return `${head}, ${p.day}.${p.month}.${p.year} ${p.hour}:${p.minute}:${p.second}`;
}

/** The numeric forms of the ru-RU locale: four- and two-digit years, with and without seconds. */
function numericTexts(date: Date): string[] {
  const long = partsOf(longFormat, date);
  const short = partsOf(shortYearFormat, date);
  const texts: string[] = [];
  for (const year of [long.year, short.year]) {
    const day = `${long.day}.${long.month}.${year}, ${long.hour}:${long.minute}`;
    texts.push(`${day}:${long.second}`, day);
  }
  return texts;
}

export function dateText(time: string | null | undefined): string {
  if (!time) return "ещё не проверялся";
  const parsed = parseTime(time);
  return parsed ? longText(new Date(parsed.ms)) : "Дата неизвестна";
}

// ---- labels ----

const BLANK = /\s/u;
const SEPARATORS = /^[\s·|—–-]+/u;

/** Where `prefix` ends in `text` when text begins with it, blanks and case ignored; -1 otherwise. */
function prefixEnd(text: string, prefix: string): number {
  let i = 0;
  let j = 0;
  while (j < prefix.length) {
    if (BLANK.test(prefix[j])) {
      j++;
      continue;
    }
    while (i < text.length && BLANK.test(text[i])) i++;
    if (i >= text.length || text[i].toLowerCase() !== prefix[j].toLowerCase()) return -1;
    i++;
    j++;
  }
  return i;
}

function endsDate(rest: string): boolean {
  if (rest === "") return true;
  if (!BLANK.test(rest[0]) && !"·|—–-".includes(rest[0])) return false;
  // "… 09:30 15 запросов" or "… 09:30:15" carries on the date rather than ending it.
  return !/^\s*[0-9:]/u.test(rest);
}

/** The label without the run's own date in front of it. */
export function cleanRunLabel(label: string, time: string | null | undefined): string {
  const trimmed = label.trim();
  const parsed = parseTime(time);
  if (!parsed || trimmed === "") return trimmed;
  const date = new Date(parsed.ms);
  for (const written of [longText(date), ...numericTexts(date)]) {
    const end = prefixEnd(trimmed, written);
    if (end >= 0 && endsDate(trimmed.slice(end))) return trimmed.slice(end).replace(SEPARATORS, "").trim();
  }
  return trimmed;
}

// ---- runs ----

export interface RunLike {
  checkId: string;
  status: string;
  error?: string;
  completed: number;
  total: number;
  label: string;
  note: string;
  checkedAt: string;
  hasYandex: boolean;
  hasGoogle: boolean;
  hasFrequency: boolean;
}

export function runTitle(run: Pick<RunLike, "checkedAt" | "label">): string {
  const label = filterName(cleanRunLabel(run.label, run.checkedAt));
  return label ? `${dateText(run.checkedAt)} · ${label}` : dateText(run.checkedAt);
}

export function runStateWord(run: Pick<RunLike, "status" | "error">): string {
  if (run.status === "cancelled") return "Проверка прервана";
  if (run.status === "failed" || run.error) return "Проверка с ошибками";
  if (run.status === "running") return "Проверка идёт";
  return "Проверка завершена";
}

export function runHasProblems(run: Pick<RunLike, "status" | "error">): boolean {
  return run.status === "failed" || run.status === "cancelled" || Boolean(run.error);
}

function enginesText(yandex: boolean, google: boolean, frequency: boolean): string {
  const names: string[] = [];
  if (yandex) names.push("Яндекс");
  if (google) names.push("Google");
  if (frequency) names.push("Wordstat");
  return names.join(" · ");
}

export function runSources(run: Pick<RunLike, "hasYandex" | "hasGoogle" | "hasFrequency">): string {
  return enginesText(run.hasYandex, run.hasGoogle, run.hasFrequency) || "Источники не указаны";
}

export function runTooltip(run: RunLike): string {
  const state = run.total > 0
    ? `${runStateWord(run)} · ${countText(run.completed)}/${countWith(run.total, RESULTS)}`
    : runStateWord(run);
  const lines = [runTitle(run), state, runSources(run)];
  if (run.error) lines.push(filterName(run.error));
  if (run.note) lines.push(filterName(run.note));
  return lines.join("\n");
}

/** What the running-check tooltip needs of a project's run state. */
export interface RunningCheckLike {
  completed: number;
  total: number;
  startedAt: string;
  activeCells: readonly { engine: string }[];
  pendingCells: readonly { engine: string }[];
  /** Keys "<keyword id>:<engine>". */
  finishedCells: Iterable<string>;
  error?: string;
}

export function runningCheckTooltip(runState: RunningCheckLike): string {
  const engines = new Set<string>();
  for (const cell of runState.activeCells) engines.add(cell.engine);
  for (const cell of runState.pendingCells) engines.add(cell.engine);
  for (const key of runState.finishedCells) engines.add(key.slice(key.lastIndexOf(":") + 1));
  const sources = enginesText(engines.has("yandex"), engines.has("google"), engines.has("frequency"));
  const lines = [
    `Проверка идёт · ${countText(runState.completed)} / ${countWith(runState.total, RESULTS)}`,
    `Начало: ${dateText(runState.startedAt)}`,
    sources || "Источники уточняются",
    `Ожидают: ${countText(runState.pendingCells.length)} · обрабатываются: ${countText(runState.activeCells.length)}`,
  ];
  if (runState.error) lines.push(filterName(runState.error));
  return lines.join("\n");
}

/** The run with the latest start; of two equal ones the earlier entry. */
export function newestRun<T extends { checkedAt: string }>(history: readonly T[]): T | null {
  let newest: T | null = null;
  for (const run of history) {
    if (newest === null || compareTimes(run.checkedAt, newest.checkedAt) > 0) newest = run;
  }
  return newest;
}

export function findRun<T extends { checkId: string }>(history: readonly T[], checkId: string): T | null {
  return history.find((run) => run.checkId === checkId) ?? null;
}

/**
 * The ten-percent step a running check has reached, never below one it already announced
 * (`announced`, -1 at its start): a screen reader hears about ten sentences a run, not one for
 * every result. Null while there is nothing new to say.
 */
export function progressStep(percent: number, announced: number): number | null {
  const step = Math.max(0, Math.min(100, Math.floor((Number.isFinite(percent) ? percent : 0) / 10) * 10));
  return step > announced ? step : null;
}

/** What the status region says of a running check at `step` percent. */
export function progressAnnouncement(projectName: string, step: number): string {
  return `Проверка «${filterName(projectName)}»: ${step}%`;
}
