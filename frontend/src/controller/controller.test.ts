import { describe, expect, it } from "vitest";
import type { Transport } from "../transport";
import { AppController } from "./controller";
import { answerLatest, bootstrap, detail, flush, settings, setup, started } from "./testkit";

// ---- the page start's first drawing ----

describe("the page start's start data", () => {
  it("is in, with its project opening, when the page is told to draw", async () => {
    const env = setup();
    const starting = env.controller.start();
    let drawn: { projects: string[]; opening: string; name: string; loading: boolean } | null = null;
    void env.controller.startDataIn.then(() => {
      const state = env.controller.state;
      drawn = {
        projects: state.start.data.projects.map((p) => p.id),
        opening: state.view.projectId,
        name: state.view.detail.project.name,
        loading: state.view.loading,
      };
    });
    await flush();
    expect(drawn).toBeNull();
    env.transport.next("Bootstrap").resolve(bootstrap("p1", "p2"));
    await flush();
    expect(drawn).toEqual({ projects: ["p1", "p2"], opening: "p1", name: "Проект p1", loading: true });
    // The project's own answer is not waited for.
    expect(env.transport.has("GetLatestProject", "p1")).toBe(true);
    await answerLatest(env, "p1");
    await starting;
  });

  it("is settled after a refused start, with the notice already shown", async () => {
    const env = setup();
    const starting = env.controller.start();
    let toasts: string[] | null = null;
    void env.controller.startDataIn.then(() => {
      toasts = env.toasts();
    });
    env.transport.next("Bootstrap").reject(new Error("программа не отвечает"));
    await starting;
    expect(toasts).toEqual(["error: Не удалось открыть данные: программа не отвечает"]);
  });

  it.each([
    { name: "with the demo data set", demo: true, projects: 18, rows: true },
    { name: "without it", demo: false, projects: 0, rows: false },
  ])("in demo mode, $name", async ({ demo, projects, rows }) => {
    const data = demo ? await import("../demo/demoData") : undefined;
    const transport: Transport = { mode: "demo", call: () => Promise.reject(new Error("demo")), subscribe: () => () => undefined };
    const controller = new AppController({ transport, storage: null, demo: data });
    void controller.start();
    await controller.startDataIn;
    expect(controller.state.start.data.projects).toHaveLength(projects);
    expect(controller.state.view.detail.keywords.length > 0).toBe(rows);
  });
});

// ---- opening a view ----

describe("opening a view", () => {
  it("shows a cached view at once and then refreshes it", async () => {
    const env = await started(["p1", "p2"]);
    await answerLatest(env, "p1", "p1-c1", "старая фраза");
    expect(env.controller.state.view.detail.keywords[0].phrase).toBe("старая фраза");

    void env.controller.openView("p2");
    let v = env.controller.state.view;
    expect(v.loading).toBe(true);
    expect(v.detail.project.name).toBe("Проект p2");
    expect(v.detail.keywords).toEqual([]);
    await answerLatest(env, "p2");

    void env.controller.openView("p1");
    v = env.controller.state.view;
    expect(v.loading).toBe(false);
    expect(v.projectId).toBe("p1");
    expect(v.checkId).toBe("p1-c1");
    expect(v.detail.keywords[0].phrase).toBe("старая фраза");
    await answerLatest(env, "p1", "p1-c2", "новая фраза");
    v = env.controller.state.view;
    expect(v.detail.keywords[0].phrase).toBe("новая фраза");
    expect(v.checkId).toBe("p1-c2");
    expect(JSON.parse(env.storage.getItem("talvex-ui-selection") ?? "{}")).toEqual({
      projectId: "p1",
      checkId: "p1-c2",
      view: "latest",
    });
  });

  it("drops a reply asked under an older generation", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    void env.controller.openView("p1", "c-old");
    void env.controller.openView("p1", "c-new");
    const [older, newer] = env.transport.calls.filter((c) => c.name === "GetProjectCheck");
    expect(older.args).toEqual(["p1", "c-old"]);
    newer.resolve(detail("p1", "c-new", "новая"));
    await flush();
    older.resolve(detail("p1", "c-old", "старая"));
    await flush();
    const v = env.controller.state.view;
    expect(v.view).toBe("history");
    expect(v.checkId).toBe("c-new");
    expect(v.detail.keywords[0].phrase).toBe("новая");
  });

  it("drops a failure of an older load without a notice", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    void env.controller.openView("p1", "c-old");
    void env.controller.openView("p1", "c-new");
    env.transport.next("GetProjectCheck").reject(new Error("сбой"));
    await flush();
    expect(env.controller.state.view.loadError).toBe("");
    expect(env.toasts()).toEqual([]);
  });

  it("returns the running load for the same view instead of asking again", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    void env.controller.openView("p1", "c1");
    void env.controller.openView("p1", "c1");
    expect(env.transport.calls.filter((c) => c.name === "GetProjectCheck")).toHaveLength(1);
  });

  it("keeps a shown view on a failed refresh and shows the refresh line", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1", "p1-c1", "показанная");
    void env.controller.retryView();
    env.transport.next("GetLatestProject", "p1").reject(new Error("нет связи"));
    await flush();
    const v = env.controller.state.view;
    expect(v.refreshError).toBe("Не удалось обновить данные: нет связи");
    expect(v.loadError).toBe("");
    expect(v.failed).toBe(false);
    expect(v.detail.keywords[0].phrase).toBe("показанная");
    expect(env.toasts()).toEqual(["error: нет связи"]);
  });

  it("replaces the report by the load error when nothing of the view was shown", async () => {
    const env = await started(["p1", "p2"]);
    await answerLatest(env, "p1");
    void env.controller.openView("p2");
    env.transport.next("GetLatestProject", "p2").reject(new Error("проект не найден"));
    await flush();
    const v = env.controller.state.view;
    expect(v.loadError).toBe("проект не найден");
    expect(v.failed).toBe(true);
    expect(v.refreshError).toBe("");
    expect(v.loading).toBe(false);
    expect(env.toasts()).toEqual(["error: проект не найден"]);

    // "Повторить загрузку" asks the same view again and a success clears the block.
    void env.controller.retryView();
    expect(env.controller.state.view.loading).toBe(true);
    await answerLatest(env, "p2");
    expect(env.controller.state.view.loadError).toBe("");
    expect(env.controller.state.view.failed).toBe(false);
  });

  it("keeps the 12 most recently used views", async () => {
    const ids = Array.from({ length: 14 }, (_, i) => `p${i + 1}`);
    const env = await started(ids);
    await answerLatest(env, "p1");
    for (const id of ids.slice(1)) {
      void env.controller.openView(id);
      await answerLatest(env, id);
    }
    const cached = env.controller.state.view.cache.map((entry) => JSON.parse(entry.key)[0]);
    expect(cached).toHaveLength(12);
    expect(cached).toEqual(ids.slice(2));
    void env.controller.openView("p1");
    expect(env.controller.state.view.loading).toBe(true);
    void env.controller.openView("p3");
    expect(env.controller.state.view.loading).toBe(false);
    expect(env.controller.state.view.detail.project.id).toBe("p3");
  });

  it("clears the keyword selection when the project changes", async () => {
    const env = await started(["p1", "p2"]);
    await answerLatest(env, "p1");
    env.controller.store.dispatch({ type: "view/keywordsSelected", ids: [1] });
    void env.controller.openView("p1", "c9");
    expect(env.controller.state.view.selectedKeywords).toEqual([1]);
    void env.controller.openView("p2");
    expect(env.controller.state.view.selectedKeywords).toEqual([]);
  });
});

// ---- start data ----

describe("reloading the start data", () => {
  const selection = (value: object) => ({ "talvex-ui-selection": JSON.stringify(value) });

  it("reopens the stored project at its stored run and view", async () => {
    const env = await started(["p1", "p2"], selection({ projectId: "p2", checkId: "c5", view: "history" }));
    expect(env.transport.next("GetProjectCheck").args).toEqual(["p2", "c5"]);
    expect(env.controller.state.view.projectId).toBe("p2");
  });

  it("reopens the stored project with its own table search, and keeps a new one for it", async () => {
    const env = await started(["p1", "p2"], {
      ...selection({ projectId: "p2", checkId: "", view: "latest" }),
      "talvex-ui-query-p2": JSON.stringify("диван"),
      "talvex-ui-query-p1": JSON.stringify("стол"),
    });
    expect(env.controller.state.view.tableQuery).toBe("диван");
    env.controller.setTableQuery("кресло");
    expect(env.storage.getItem("talvex-ui-query-p2")).toBe(JSON.stringify("кресло"));
    void env.controller.openView("p1");
    expect(env.controller.state.view.tableQuery).toBe("стол");
  });

  it("opens the newest run when the stored run cannot be read any more", async () => {
    const env = await started(["p1"], selection({ projectId: "p1", checkId: "c-trash", view: "history" }));
    env.transport.next("GetProjectCheck").reject(new Error("объект находится в корзине; сначала восстановите его"));
    await flush();
    await answerLatest(env, "p1", "p1-c7");
    const v = env.controller.state.view;
    expect([v.view, v.checkId, v.loadError, v.failed]).toEqual(["latest", "p1-c7", "", false]);
    expect(v.detail.history.map((run) => run.checkId)).toEqual(["p1-c7"]);
    expect(env.toasts()).toEqual([]);

    // Only the page start's own run falls back: a run the user opens that fails shows its error.
    void env.controller.openView("p1", "c-other", "history");
    env.transport.next("GetProjectCheck").reject(new Error("проверка не найдена"));
    await flush();
    expect(env.transport.has("GetLatestProject")).toBe(false);
    expect(env.toasts()).toEqual(["error: проверка не найдена"]);
  });

  it("opens the first project when the stored one is gone", async () => {
    const env = await started(["p1", "p2"], selection({ projectId: "gone", checkId: "c5", view: "history" }));
    expect(env.transport.has("GetLatestProject", "p1")).toBe(true);
    expect(env.transport.has("GetProjectCheck")).toBe(false);
    expect(env.controller.state.view.projectId).toBe("p1");
  });

  it("clears the selection when there are no projects", async () => {
    const env = await started([], selection({ projectId: "p1", checkId: "c5", view: "history" }));
    const v = env.controller.state.view;
    expect(v.projectId).toBe("");
    expect(v.loading).toBe(false);
    expect(JSON.parse(env.storage.getItem("talvex-ui-selection") ?? "{}")).toEqual({
      projectId: "",
      checkId: "",
      view: "latest",
    });
  });

  it("drops a start-data reply of an older reload", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    void env.controller.reloadStartData();
    void env.controller.reloadStartData();
    const [older, newer] = env.transport.calls.filter((c) => c.name === "Bootstrap" && !c.settled);
    newer.resolve(bootstrap("p1", "p2"));
    await flush();
    older.resolve(bootstrap("p1"));
    await flush();
    expect(env.controller.state.start.data.projects.map((p) => p.id)).toEqual(["p1", "p2"]);
  });

  it("opens the open project rather than the given one when a view was opened meanwhile", async () => {
    const env = await started(["p1", "p2", "p3"]);
    await answerLatest(env, "p1");
    void env.controller.reloadStartData("p3");
    void env.controller.openView("p2");
    env.transport.next("Bootstrap").resolve(bootstrap("p1", "p2", "p3"));
    await flush();
    expect(env.controller.state.view.projectId).toBe("p2");
  });

  it("shows the reload failure", async () => {
    const env = setup();
    void env.controller.start();
    env.transport.next("Bootstrap").reject(new Error("база занята"));
    await flush();
    expect(env.toasts()).toContain("error: Не удалось открыть данные: база занята");
    expect(env.controller.state.view.loading).toBe(false);
  });
});

// ---- check settings ----

describe("check settings", () => {
  async function withSettings(loaded = settings()) {
    const env = await started(["p1", "p2"]);
    env.transport.next("GetProjectCheckSettings", "p1").resolve(loaded);
    await answerLatest(env, "p1");
    return env;
  }

  it("ignores changes until the open project's settings are loaded", async () => {
    const env = await started(["p1"]);
    env.controller.toggleEngine("frequency");
    expect(env.controller.state.settings.options.frequency).toBe(false);
    expect(env.transport.has("SaveProjectCheckSettings")).toBe(false);
  });

  it("sends saves one after another in the order made", async () => {
    const env = await withSettings();
    env.controller.toggleEngine("frequency");
    env.controller.toggleEngine("google");
    await flush();
    const saves = () => env.transport.calls.filter((c) => c.name === "SaveProjectCheckSettings");
    expect(saves()).toHaveLength(1);
    expect(saves()[0].args[0]).toMatchObject({ projectId: "p1", settings: { frequency: true, google: true } });
    expect(env.controller.state.settings.pending).toEqual(["p1"]);
    saves()[0].resolve(settings({ frequency: true }));
    await flush();
    expect(saves()).toHaveLength(2);
    expect(saves()[1].args[0]).toMatchObject({ settings: { frequency: true, google: false } });
    // The older reply does not undo the newer change.
    expect(env.controller.state.settings.options.google).toBe(false);
    saves()[1].resolve(settings({ frequency: true, google: false }));
    await flush();
    expect(env.controller.state.settings.pending).toEqual([]);
    expect(env.controller.state.settings.options).toMatchObject({ frequency: true, google: false });
  });

  it("rolls back to the last saved settings when the newest save fails", async () => {
    const env = await withSettings();
    env.controller.toggleEngine("frequency");
    expect(env.controller.state.settings.options.frequency).toBe(true);
    await flush();
    env.transport.next("SaveProjectCheckSettings").reject(new Error("диск полон"));
    await flush();
    expect(env.controller.state.settings.options.frequency).toBe(false);
    expect(env.controller.state.settings.cache.p1.frequency).toBe(false);
    expect(env.toasts()).toEqual(["error: Настройки проверки не сохранены: диск полон"]);
    expect(env.controller.state.settings.pending).toEqual([]);
  });

  it("keeps a newer change when an older save fails, and rolls back only if that one fails too", async () => {
    const env = await withSettings();
    env.controller.toggleEngine("frequency");
    env.controller.toggleEngine("google");
    await flush();
    env.transport.next("SaveProjectCheckSettings").reject(new Error("первая"));
    await flush();
    expect(env.controller.state.settings.options).toMatchObject({ frequency: true, google: false });
    expect(env.toasts()).toEqual([]);
    env.transport.next("SaveProjectCheckSettings").reject(new Error("вторая"));
    await flush();
    expect(env.controller.state.settings.options).toMatchObject({ frequency: false, google: true });
    expect(env.toasts()).toEqual(["error: Настройки проверки не сохранены: вторая"]);
  });

  it("only caches the settings of a project no longer open, and uses the cache later", async () => {
    const env = await withSettings(settings({ depth: 50 }));
    void env.controller.openView("p2");
    const load = env.transport.next("GetProjectCheckSettings", "p2");
    await answerLatest(env, "p2");
    void env.controller.openView("p1");
    expect(env.controller.state.settings.loadedFor).toBe("p1");
    load.resolve(settings({ depth: 30 }));
    await flush();
    expect(env.controller.state.settings.options.depth).toBe(50);
    expect(env.controller.state.settings.cache.p2.depth).toBe(30);
    void env.controller.openView("p2");
    expect(env.controller.state.settings.options.depth).toBe(30);
    expect(env.controller.state.settings.loadedFor).toBe("p2");
    expect(env.transport.calls.filter((c) => c.name === "GetProjectCheckSettings")).toHaveLength(2);
  });

  it("shows a failed settings load for the open project", async () => {
    const env = await started(["p1"]);
    env.transport.next("GetProjectCheckSettings", "p1").reject(new Error("таблица повреждена"));
    await flush();
    expect(env.toasts()).toEqual(["error: Не удалось загрузить настройки проекта: таблица повреждена"]);
  });

  it("refuses Google in the search-API mode", async () => {
    const env = await withSettings(settings({ google: false, searchMode: "search_api" }));
    env.controller.toggleEngine("google");
    expect(env.controller.state.settings.options.google).toBe(false);
    expect(env.toasts()).toEqual(["error: Для Google выберите живую выдачу в настройках проверки"]);
    expect(env.transport.has("SaveProjectCheckSettings")).toBe(false);
  });

  it("keeps the worker count out of the saved settings and stores it", async () => {
    const env = await withSettings();
    env.controller.changeCheckOptions({ workers: 80 });
    expect(env.controller.state.settings.options.workers).toBe(64);
    expect(env.storage.getItem("talvex-ui-workers")).toBe("64");
    expect(env.transport.has("SaveProjectCheckSettings")).toBe(false);
  });
});

// ---- the check buttons and the import job ----

describe("the sync folder and the tray", () => {
  it("says when the sync folder is connected, and nothing when the dialog was closed", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    const sync = { enabled: true, path: "/disk/Talvex", deviceId: "d", status: "ready", lastSyncAt: "", lastError: "", applied: 0 };
    const choosing = env.controller.chooseSyncFolder();
    env.transport.next("ConfigureSyncFolder").resolve(sync);
    await choosing;
    expect(env.controller.state.start.data.sync.path).toBe("/disk/Talvex");
    const cancelled = env.controller.chooseSyncFolder();
    env.transport.next("ConfigureSyncFolder").reject(new Error("выбор папки отменён"));
    await cancelled;
    expect(env.toasts()).toEqual(["ok: Папка данных подключена"]);
  });

  it("names the Yandex Disk folder in demo mode", async () => {
    const controller = new AppController({ transport: { mode: "demo", call: () => Promise.reject(new Error("demo")), subscribe: () => () => undefined }, storage: null });
    await controller.chooseSyncFolder();
    expect(controller.state.ui.toasts.map((t) => t.text)).toEqual(["В программе откроется выбор папки Яндекс Диска"]);
  });

  it.each(["annotate", "keyword"] as const)("a tray notice closes the %s dialog and opens the run", async (name) => {
    const env = await started(["p1", "p2"]);
    await answerLatest(env, "p1");
    env.controller.openDialog({ name, projectId: "p1", checkId: "p1-c1" });
    env.transport.emit("tray:open-project", { projectId: "p2", checkId: "p2-c4" });
    expect(env.controller.state.ui.dialog).toBeNull();
    expect(env.transport.next("GetProjectCheck").args).toEqual(["p2", "p2-c4"]);
  });

  it("a tray notice drops a keyword editor still being opened", async () => {
    const env = await started(["p1", "p2"]);
    await answerLatest(env, "p1");
    const opening = env.controller.openKeywordEditor(1);
    env.transport.emit("tray:open-project", { projectId: "p1", checkId: "p1-c1" });
    env.transport.next("GetProject", "p1").resolve(detail("p1", ""));
    await opening;
    expect(env.controller.state.ui.dialog).toBeNull();
  });
});

describe("what another computer did", () => {
  const synced = (applied: number, status = "ready") => ({ enabled: true, path: "/disk/Talvex", deviceId: "d", status, lastSyncAt: "", lastError: "", applied });
  const withCount = (id: string, keywordCount: number) => {
    const data = bootstrap(id);
    data.projects[0].keywordCount = keywordCount;
    data.sync = synced(3);
    return data;
  };
  const pending = (env: { transport: { has: (name: string) => boolean } }) => ["Bootstrap", "GetLatestProject", "GetProjectCheck"].filter((name) => env.transport.has(name));

  it("a sync state with more packages applied reads the tree, the dates and the open table again", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1", "p1-c1");
    env.transport.emit("sync:event", synced(2));
    expect(pending(env)).toEqual(["Bootstrap"]);
    env.transport.next("Bootstrap").resolve(withCount("p1", 41));
    await flush();
    // The same run again: its label and the new phrase come with it.
    const fresh = detail("p1", "p1-c1", "новая фраза");
    fresh.history[0].label = "После правок";
    env.transport.next("GetLatestProject", "p1").resolve(fresh);
    await flush();
    const state = env.controller.state;
    expect(state.start.data.projects[0].keywordCount).toBe(41);
    expect(state.view.detail.keywords[0].phrase).toBe("новая фраза");
    expect(state.view.detail.history[0].label).toBe("После правок");
    expect(state.start.data.sync.applied).toBe(3);
  });

  it.each([
    { name: "none applied", sync: synced(0) },
    { name: "the same count again", sync: synced(3) },
    { name: "an error with the same count", sync: { ...synced(3, "error"), lastError: "папка недоступна" } },
  ])("a sync state with $name reads nothing", async ({ sync }) => {
    const env = setup();
    void env.controller.start();
    env.transport.next("Bootstrap").resolve(withCount("p1", 40));
    await flush();
    await answerLatest(env, "p1");
    env.transport.emit("sync:event", sync);
    await flush();
    expect(pending(env)).toEqual([]);
    expect(env.controller.state.start.data.sync.status).toBe(sync.status);
  });

  it("waits while a sheet holds typed input, and reads once after it", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    const sheet = Symbol("sheet");
    env.controller.sheetInput(sheet, true);
    env.transport.emit("sync:event", synced(1));
    env.transport.emit("sync:event", synced(2));
    await flush();
    expect(pending(env)).toEqual([]);
    env.controller.sheetInput(sheet, false);
    expect(pending(env)).toEqual(["Bootstrap"]);
    // More packages while that read runs: one more read after it, not one per package.
    env.transport.emit("sync:event", synced(3));
    env.transport.emit("sync:event", synced(4));
    env.transport.next("Bootstrap").resolve(withCount("p1", 41));
    await flush();
    await answerLatest(env, "p1");
    expect(env.transport.calls.filter((call) => call.name === "Bootstrap" && !call.settled)).toHaveLength(1);
  });
});

describe("check start and import notices", () => {
  it("shows a refused start with its error", async () => {
    const env = await started(["p1"]);
    env.transport.next("GetProjectCheckSettings", "p1").resolve(settings());
    await answerLatest(env, "p1");
    const running = env.controller.runCheck();
    await flush();
    expect(env.controller.state.checks.starting.p1).toBeDefined();
    env.transport.next("StartCheck").reject(new Error("импорт уже выполняется"));
    await running;
    expect(env.toasts()).toEqual(["error: Не удалось начать проверку: импорт уже выполняется"]);
    expect(env.controller.state.checks.starting.p1).toBeUndefined();
  });

  it("shows the finish notice once per job and reloads the start data", async () => {
    const env = await started(["p1"]);
    await answerLatest(env, "p1");
    const job = { id: "imp1", status: "running", phase: "projects", completed: 1, total: 4, startedAt: "2026-09-22T09:30:00+03:00" };
    env.controller.importReceived(job, true);
    expect(env.controller.state.importJob.job?.phase).toBe("projects");
    const done = { ...job, status: "completed", phase: "done", completed: 4, report: { projectCount: 3, snapshotCount: 12 } };
    env.controller.importReceived(done, true);
    env.controller.importReceived({ ...done }, true);
    expect(env.toasts()).toEqual(["ok: Импортировано проектов: 3, дат: 12"]);
    expect(env.transport.calls.filter((c) => c.name === "Bootstrap" && !c.settled)).toHaveLength(1);
  });
});
