import { describe, expect, it } from "vitest";
import type { HistoryPoint, KeywordRow, ProjectSummary } from "../api/types";
import { emptyProjectSummary } from "../api/types";
import { answerLatest, bootstrap, detail, FakeHost, flush, started } from "../controller/testkit";
import { filterName } from "../shared/nameFilter";
import { dateText, runTitle } from "../shared/runTexts";
import type { Dialog } from "../state/uiState";
import { addKeywords, annotateRun, createProject, saveKeyword } from "./actions";
import { NEW_PROJECT_REGIONS } from "./forms";

const created: ProjectSummary = { ...emptyProjectSummary(), id: "new", name: "okna.ru" };

describe("the new project", () => {
  it("creates the project for the bare host, moves it into the folder, then opens adding keywords", async () => {
    const host = new FakeHost({ CreateProject: created });
    expect(await createProject(host, " https://www.okna.ru/catalog ", "  ", NEW_PROJECT_REGIONS, "folder-1")).toBe(true);
    expect(host.calls).toEqual([
      [
        "CreateProject",
        { name: "", domain: "okna.ru", yandexRegionId: 225, yandexRegion: "Россия", googleRegionId: 2643, googleRegion: "Россия", googleCountryId: 2643, includeSubdomains: true },
      ],
      ["MoveProjectToFolder", "new", "folder-1"],
    ]);
    expect(host.toasts).toEqual([["ok", "Проект okna.ru создан"]]);
    expect(host.log).toEqual(["close", "reload new -", "open add-keywords new"]);
  });

  it("refuses a domain without a dot before any call", async () => {
    const host = new FakeHost();
    expect(await createProject(host, "localhost", "Сайт", NEW_PROJECT_REGIONS, "")).toBe(false);
    expect(host.calls).toEqual([]);
    expect(host.toasts).toEqual([["error", "Укажите домен, например example.ru"]]);
  });

  it("keeps a project whose move failed at the root and says so", async () => {
    const host = new FakeHost({ CreateProject: created, MoveProjectToFolder: new Error("папка не найдена") });
    expect(await createProject(host, "okna.ru", "", NEW_PROJECT_REGIONS, "folder-1")).toBe(true);
    expect(host.toasts).toEqual([
      ["error", "Проект создан в корне. папка не найдена"],
      ["ok", "Проект okna.ru создан"],
    ]);
  });

  it("leaves the dialog open when the creation fails", async () => {
    const host = new FakeHost({ CreateProject: new Error("домен уже есть") }, { name: "new-project" });
    expect(await createProject(host, "okna.ru", "", NEW_PROJECT_REGIONS, "")).toBe(false);
    expect(host.log).toEqual([]);
    expect(host.state.ui.dialog?.name).toBe("new-project");
  });

  it("calls nothing in demo mode", async () => {
    const host = new FakeHost();
    host.connected = false;
    await createProject(host, "okna.ru", "", NEW_PROJECT_REGIONS, "");
    await addKeywords(host, "p", "a\nb", 2);
    expect(host.calls).toEqual([]);
    expect(host.toasts).toEqual([
      ["ok", "Создание проекта работает в подключённом приложении"],
      ["ok", "Будет добавлено запросов: 2"],
    ]);
  });
});

describe("saves that close their dialog", () => {
  it("closes only the dialog it was started in", async () => {
    let answer: (value: unknown) => void = () => undefined;
    const editor: Dialog = { name: "keyword", projectId: "p" };
    const host = new FakeHost({ UpdateKeyword: () => new Promise((resolve) => (answer = resolve)) }, editor);
    const row = { id: 3, phrase: "окна", color: "", active: true } as KeywordRow;
    const saving = saveKeyword(host, "p", row, { phrase: "окна пвх", color: "", active: true });
    host.openDialog({ name: "trash" });
    answer({ ...row, phrase: "окна пвх" });
    await saving;
    expect(host.state.ui.dialog?.name).toBe("trash");
    expect(host.log).toEqual(["open trash", "keyword saved p окна пвх"]);
  });

  it("adds keywords and reloads the project in the current view", async () => {
    const host = new FakeHost({ AddKeywords: 1234 }, { name: "add-keywords", projectId: "p" });
    await addKeywords(host, "p", "a\r\nb", 2);
    expect(host.calls).toEqual([["AddKeywords", "p", "a\r\nb"]]);
    expect(host.toasts).toEqual([["ok", "Добавлено запросов: 1\u00a0234"]]);
    expect(host.log).toEqual(["close", "reload p current"]);
  });

  it("saves a label that is only the run's date as an empty label and reloads the view", async () => {
    const run = { checkId: "c1", checkedAt: "2026-09-22T06:30:00Z" } as HistoryPoint;
    const host = new FakeHost({}, { name: "annotate", projectId: "p", checkId: "c1" }).open("p", "history", "c1");
    await annotateRun(host, "p", run, ` ${dateText(run.checkedAt)} · `, "  заметка ");
    expect(host.calls).toEqual([["AnnotateCheck", "p", "c1", "", "заметка"]]);
    expect(host.toasts).toEqual([["ok", "Подпись проверки сохранена"]]);
    expect(host.log).toEqual(["close", "view p c1 history forced"]);
  });
});

describe("a long list of keywords", () => {
  const bodyBytes = (projectId: string, text: string) => new TextEncoder().encode(JSON.stringify({ args: [projectId, text] })).length;

  it("goes in parts that each fit the interface's 2 MiB body, every line once and in order, with progress", async () => {
    const lines = Array.from({ length: 100_000 }, (_, i) => `купить диван угловой с доставкой по москве ${i}`);
    const host = new FakeHost({ AddKeywords: (_: unknown, text: unknown) => String(text).split("\n").length }, { name: "add-keywords", projectId: "p" });
    const progress: number[] = [];
    await addKeywords(host, "p", lines.join("\n"), lines.length, (done) => progress.push(done));
    expect(host.calls.length).toBeGreaterThan(1);
    for (const [, projectId, text] of host.calls) expect(bodyBytes(String(projectId), String(text))).toBeLessThanOrEqual(2 * 1024 * 1024);
    expect(host.calls.map(([, , text]) => text).join("\n")).toBe(lines.join("\n"));
    expect(progress.at(-1)).toBe(100_000);
    expect(host.toasts).toEqual([["ok", "Добавлено запросов: 100\u00a0000"]]);
    expect(host.log).toEqual(["close", "reload p current"]);
    // A list this long takes a while under a loaded machine's test run.
  }, 30_000);

  it("is not sent at all when a line alone is over the limit, and says so", async () => {
    const host = new FakeHost({ AddKeywords: 1 }, { name: "add-keywords", projectId: "p" });
    expect(await addKeywords(host, "p", `первый\n${"я".repeat(1_100_000)}`, 2)).toBe(false);
    expect(host.calls).toEqual([]);
    expect(host.toasts).toEqual([["error", "Список не добавлен: строка 2 больше предела одного запроса к программе (2 МиБ)."]]);
  });

  it("tells how many were added when a later part is refused", async () => {
    let calls = 0;
    const lines = Array.from({ length: 60_000 }, (_, i) => `запрос номер ${i} для проверки частей списка`);
    const host = new FakeHost({ AddKeywords: (_: unknown, text: unknown) => (++calls === 2 ? new Error("проект в корзине") : String(text).split("\n").length) }, { name: "add-keywords", projectId: "p" });
    expect(await addKeywords(host, "p", lines.join("\n"), lines.length)).toBe(false);
    const first = String(host.calls[0][2]).split("\n").length;
    expect(host.toasts).toEqual([["error", `Добавлено запросов: ${first.toLocaleString("ru-RU")} из 60\u00a0000. проект в корзине`]]);
  });
});

describe("the annotate dialog sends the stored texts back", () => {
  const run = { checkId: "c1", checkedAt: "2026-09-22T06:30:00Z", label: "После Vantrel", note: "Перенесено из Vantrel" } as HistoryPoint;
  it.each([
    ["both fields left as shown", runTitle(run), filterName(run.note), "После Vantrel", "Перенесено из Vantrel"],
    ["the label changed", `${dateText(run.checkedAt)} · Новая`, filterName(run.note), "Новая", "Перенесено из Vantrel"],
    ["the note changed", runTitle(run), "Своя заметка ", "После Vantrel", "Своя заметка"],
    // Text added around the shown name: the untouched stored words go back as they were.
    ["text appended to both", `${runTitle(run)} и правок`, `${filterName(run.note)}, проверено`, "После Vantrel и правок", "Перенесено из Vantrel, проверено"],
    ["text put before the note", runTitle(run), `Архив: ${filterName(run.note)}`, "После Vantrel", "Архив: Перенесено из Vantrel"],
    ["the shown name retyped", `${dateText(run.checkedAt)} · После Архива`, "Перенесено из архива", "После Архива", "Перенесено из архива"],
  ])("%s", async (_, label, note, sentLabel, sentNote) => {
    expect(runTitle(run)).toContain("После Архив");
    const host = new FakeHost({}, { name: "annotate", projectId: "p", checkId: "c1" }).open("p", "history", "c1");
    await annotateRun(host, "p", run, label, note);
    expect(host.calls).toEqual([["AnnotateCheck", "p", "c1", sentLabel, sentNote]]);
  });
});

describe("adding keywords through the controller", () => {
  it("shows the current list, not the run on screen, after keywords were added", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    void env.controller.openView("p1", "p1-c1", "history");
    env.transport.next("GetProjectCheck").resolve(detail("p1", "p1-c1"));
    await flush();
    env.controller.openDialog({ name: "add-keywords", projectId: "p1" });
    const adding = addKeywords(env.controller, "p1", "окна\nдвери", 2);
    env.transport.next("AddKeywords").resolve(2);
    await flush();
    env.transport.next("Bootstrap").resolve(bootstrap("p1"));
    await flush();
    expect(env.transport.has("GetProjectCheck")).toBe(false);
    env.transport.next("GetProject", "p1").resolve(detail("p1", ""));
    await adding;
    const v = env.controller.state.view;
    expect([v.view, v.checkId]).toEqual(["current", ""]);
  });
});
