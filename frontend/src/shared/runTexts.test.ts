import { describe, expect, it } from "vitest";
import {
  cleanRunLabel,
  compareTimes,
  dateText,
  findRun,
  newestRun,
  progressAnnouncement,
  progressStep,
  parseTime,
  runHasProblems,
  runningCheckTooltip,
  runSources,
  runStateWord,
  runTitle,
  runTooltip,
  type RunLike,
} from "./runTexts";

const pad = (n: number) => String(n).padStart(2, "0");

// RFC 3339 in the test machine's own zone, so the expected texts hold in any zone.
function local(y: number, mo: number, d: number, h: number, mi: number, s: number, fraction = ""): string {
  const offset = -new Date(y, mo - 1, d, h, mi, s).getTimezoneOffset();
  const sign = offset < 0 ? "-" : "+";
  const zone = `${sign}${pad(Math.floor(Math.abs(offset) / 60))}:${pad(Math.abs(offset) % 60)}`;
  return `${y}-${pad(mo)}-${pad(d)}T${pad(h)}:${pad(mi)}:${pad(s)}${fraction}${zone}`;
}

const RUN_TIME = local(2026, 9, 22, 9, 30, 5);

describe("dateText", () => {
  it.each([
    ["a local time", RUN_TIME, "Вт, 22.09.2026 09:30:05"],
    ["nanoseconds", local(2026, 9, 22, 9, 30, 5, ".123456789"), "Вт, 22.09.2026 09:30:05"],
    ["an hour after midnight", local(2026, 10, 4, 0, 5, 0), "Вс, 04.10.2026 00:05:00"],
    ["a missing time", null, "ещё не проверялся"],
    ["an empty time", "", "ещё не проверялся"],
    ["an unreadable time", "вчера", "Дата неизвестна"],
  ])("%s", (_, time, expected) => {
    expect(dateText(time)).toBe(expected);
  });
});

describe("times", () => {
  it("orders by the moment, not the text, down to nanoseconds", () => {
    expect(compareTimes("2026-09-22T09:30:00+03:00", "2026-09-22T07:00:00Z")).toBeLessThan(0);
    expect(compareTimes("2026-09-22T06:30:00.000000002Z", "2026-09-22T06:30:00.000000001Z")).toBeGreaterThan(0);
    expect(compareTimes("2026-09-22T06:30:00Z", "2026-09-22T09:30:00+03:00")).toBe(0);
    expect(compareTimes("garbage", "2020-01-01T00:00:00Z")).toBeLessThan(0);
  });

  it("reads the database's UTC stamps", () => {
    expect(parseTime("2026-09-22 06:30:00")?.ms).toBe(Date.UTC(2026, 8, 22, 6, 30, 0));
  });
});

describe("cleanRunLabel", () => {
  it.each([
    ["date text then ' · '", "Вт, 22.09.2026 09:30:05 · После обновления", "После обновления"],
    ["date text in lower case then a dash", "вт, 22.09.2026 09:30:05 — ручная", "ручная"],
    ["numeric, four-digit year, seconds, bar", "22.09.2026, 09:30:05 | метка", "метка"],
    ["numeric, four-digit year, no seconds, hyphen", "22.09.2026, 09:30 - метка", "метка"],
    ["numeric, two-digit year, seconds, blank", "22.09.26, 09:30:05 метка", "метка"],
    ["numeric, two-digit year, no seconds, en dash", "22.09.26, 09:30 – метка", "метка"],
    ["date alone", "22.09.26, 09:30", ""],
    ["blanks inside and around ignored", "  22.09.2026,09:30 · x  ", "x"],
    ["several separators", "22.09.2026, 09:30 ·· — x", "x"],
    ["continues with a number", "22.09.2026, 09:30 15 запросов", "22.09.2026, 09:30 15 запросов"],
    ["other seconds", "22.09.2026, 09:30:07 · x", "22.09.2026, 09:30:07 · x"],
    ["glued to a word", "22.09.2026, 09:30x", "22.09.2026, 09:30x"],
    ["another day", "23.09.2026, 09:30 · x", "23.09.2026, 09:30 · x"],
    ["no date", "  Просто метка ", "Просто метка"],
    ["date later in the label", "метка 22.09.2026, 09:30", "метка 22.09.2026, 09:30"],
  ])("%s", (_, label, expected) => {
    expect(cleanRunLabel(label, RUN_TIME)).toBe(expected);
  });

  it("keeps the trimmed label when the run's time is unreadable", () => {
    expect(cleanRunLabel(" 22.09.2026, 09:30 · x ", "later")).toBe("22.09.2026, 09:30 · x");
  });
});

function run(overrides: Partial<RunLike> = {}): RunLike {
  return {
    checkId: "c1",
    status: "completed",
    completed: 720,
    total: 720,
    label: "",
    note: "",
    checkedAt: RUN_TIME,
    hasYandex: true,
    hasGoogle: true,
    hasFrequency: true,
    ...overrides,
  };
}

describe("run texts", () => {
  it.each([
    ["without a label", run(), "Вт, 22.09.2026 09:30:05"],
    ["with a label", run({ label: "  Новые запросы " }), "Вт, 22.09.2026 09:30:05 · Новые запросы"],
    ["with its date in the label", run({ label: "22.09.2026, 09:30:05 · Импорт Vantrel" }), "Вт, 22.09.2026 09:30:05 · Импорт Архив"],
  ])("title %s", (_, value, expected) => {
    expect(runTitle(value)).toBe(expected);
  });

  it.each([
    ["cancelled", run({ status: "cancelled", error: "остановлено" }), "Проверка прервана", true],
    ["failed", run({ status: "failed" }), "Проверка с ошибками", true],
    ["completed with an error", run({ error: "сетевой запрос" }), "Проверка с ошибками", true],
    ["running", run({ status: "running" }), "Проверка идёт", false],
    ["completed", run(), "Проверка завершена", false],
  ])("state of a %s run", (_, value, word, problems) => {
    expect(runStateWord(value)).toBe(word);
    expect(runHasProblems(value)).toBe(problems);
  });

  it.each([
    [run(), "Яндекс · Google · Wordstat"],
    [run({ hasYandex: false, hasFrequency: false }), "Google"],
    [run({ hasGoogle: false }), "Яндекс · Wordstat"],
    [run({ hasYandex: false, hasGoogle: false, hasFrequency: false }), "Источники не указаны"],
  ])("sources %#", (value, expected) => {
    expect(runSources(value)).toBe(expected);
  });

  it("tooltip lists title, state with counts, sources, error and note", () => {
    const value = run({ label: "Vantrel", error: "ошибка Вантрел", note: "после van-trel", completed: 700, hasFrequency: false });
    expect(runTooltip(value)).toBe(
      [
        "Вт, 22.09.2026 09:30:05 · Архив",
        "Проверка с ошибками · 700/720 результатов",
        "Яндекс · Google",
        "ошибка Архив",
        "после Архив",
      ].join("\n"),
    );
  });

  it("tooltip leaves out an unknown total, a missing error and note", () => {
    expect(runTooltip(run({ total: 0, completed: 0 }))).toBe(
      ["Вт, 22.09.2026 09:30:05", "Проверка завершена", "Яндекс · Google · Wordstat"].join("\n"),
    );
  });

  it("running-check tooltip counts cells and names their engines", () => {
    const text = runningCheckTooltip({
      completed: 3,
      total: 10,
      startedAt: RUN_TIME,
      activeCells: [{ engine: "google" }],
      pendingCells: [{ engine: "google" }, { engine: "google" }],
      finishedCells: new Set(["1:frequency", "2:frequency"]),
      error: "Vantrel",
    });
    expect(text).toBe(
      [
        "Проверка идёт · 3 / 10 результатов",
        "Начало: Вт, 22.09.2026 09:30:05",
        "Google · Wordstat",
        "Ожидают: 2 · обрабатываются: 1",
        "Архив",
      ].join("\n"),
    );
  });

  it("running-check tooltip without cells yet", () => {
    const text = runningCheckTooltip({ completed: 0, total: 0, startedAt: "", activeCells: [], pendingCells: [], finishedCells: [] });
    expect(text.split("\n")).toEqual([
      "Проверка идёт · 0 / 0 результатов",
      "Начало: ещё не проверялся",
      "Источники уточняются",
      "Ожидают: 0 · обрабатываются: 0",
    ]);
  });
});

describe("finding runs", () => {
  const history = [
    { checkId: "a", checkedAt: "2026-09-22T06:30:00Z" },
    { checkId: "b", checkedAt: "2026-09-23T09:30:00+03:00" },
    { checkId: "c", checkedAt: "2026-09-23T06:30:00Z" },
    { checkId: "d", checkedAt: "unreadable" },
  ];

  it("newest is the latest moment; the earlier entry wins a tie", () => {
    expect(newestRun(history)?.checkId).toBe("b");
    expect(newestRun([...history, { checkId: "e", checkedAt: "2026-09-23T06:30:00.000000001Z" }])?.checkId).toBe("e");
    expect(newestRun([])).toBeNull();
  });

  it("looks runs up by id", () => {
    expect(findRun(history, "c")?.checkedAt).toBe("2026-09-23T06:30:00Z");
    expect(findRun(history, "x")).toBeNull();
  });
});

describe("progressStep", () => {
  it.each([
    ["the start", 0, -1, 0],
    ["within the announced step", 9.9, 0, null],
    ["the next step", 10, 0, 10],
    ["a jump over steps says only where it is", 57, 10, 50],
    ["a total that grew says nothing lower", 38, 50, null],
    ["the end", 100, 90, 100],
    ["no more after the end", 100, 100, null],
    ["a broken percent counts as the start", Number.NaN, -1, 0],
    ["past the end is the end", 130, 90, 100],
  ])("%s", (_name, percent, announced, expected) => {
    expect(progressStep(percent, announced)).toBe(expected);
  });

  it("names the project and the step", () => {
    expect(progressAnnouncement("Окна", 40)).toBe("Проверка «Окна»: 40%");
  });
});
