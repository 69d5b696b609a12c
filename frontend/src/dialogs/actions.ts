// The project dialogs' saves through the program. Each shows its notice, closes its dialog and
// has the shell reload what changed; a failure is an error toast and leaves the dialog open with
// what was typed. Demo mode calls nothing and says where the action works.

import type { HistoryPoint, KeywordRow, ProjectCheckSettings, ProjectSummary } from "../api/types";
import { keepStoredNames } from "../shared/nameFilter";
import { cleanRunLabel, countText, runTitle } from "../shared/runTexts";
import { errorText } from "../transport/errors";
import {
  cleanDomain,
  createInput,
  domainUsable,
  keywordParts,
  keywordUpdate,
  phraseCount,
  SAMPLE_DOMAIN,
  savedLabel,
  type KeywordDraft,
  type ProfileDraft,
  type RegionsDraft,
} from "./forms";
import { closeOwn, type ProgramHost } from "../controller/host";

async function attempt(host: ProgramHost, work: () => Promise<void>): Promise<boolean> {
  try {
    await work();
    return true;
  } catch (error) {
    host.toast("error", errorText(error));
    return false;
  }
}

export function saveKeyword(host: ProgramHost, projectId: string, row: KeywordRow, draft: KeywordDraft): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (!host.connected) {
    host.toast("ok", "Редактор сохраняет запросы в подключённом приложении");
    return Promise.resolve(false);
  }
  return attempt(host, async () => {
    const saved = await host.callApp<KeywordRow>("UpdateKeyword", keywordUpdate(projectId, row, draft));
    host.toast("ok", "Запрос сохранён");
    closeOwn(host, dialog);
    await host.keywordSaved(projectId, saved);
  });
}

export function annotateRun(host: ProgramHost, projectId: string, run: HistoryPoint, label: string, note: string): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (!host.connected) {
    host.toast("ok", "Название и заметка сохраняются в подключённом приложении");
    return Promise.resolve(false);
  }
  return attempt(host, async () => {
    // Fields left as shown send the stored texts back: the name filter is for display only.
    const storedLabel = run.label ?? "";
    const storedNote = run.note ?? "";
    const sentLabel = label === runTitle({ ...run, label: storedLabel }) ? cleanRunLabel(storedLabel, run.checkedAt) : keepStoredNames(cleanRunLabel(storedLabel, run.checkedAt), savedLabel(label, run.checkedAt));
    const sentNote = keepStoredNames(storedNote, note).trim();
    await host.callApp<null>("AnnotateCheck", projectId, run.checkId, sentLabel, sentNote);
    host.toast("ok", "Подпись проверки сохранена");
    closeOwn(host, dialog);
    const view = host.state.view;
    if (view.projectId === projectId) await host.openView(projectId, view.wantCheckId, view.wantView, true);
  });
}

export async function createProject(
  host: ProgramHost,
  domainInput: string,
  name: string,
  regions: RegionsDraft,
  folderId: string,
): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  const domain = cleanDomain(domainInput);
  if (!domainUsable(domain)) {
    host.toast("error", `Укажите домен, например ${SAMPLE_DOMAIN}`);
    return false;
  }
  if (!host.connected) {
    host.toast("ok", "Создание проекта работает в подключённом приложении");
    return false;
  }
  let project: ProjectSummary;
  try {
    project = await host.callApp<ProjectSummary>("CreateProject", createInput(name, domain, regions));
  } catch (error) {
    host.toast("error", errorText(error));
    return false;
  }
  if (folderId) {
    try {
      await host.callApp<null>("MoveProjectToFolder", project.id, folderId);
    } catch (error) {
      host.toast("error", `Проект создан в корне. ${errorText(error)}`);
    }
  }
  host.toast("ok", `Проект ${project.name} создан`);
  closeOwn(host, dialog);
  await host.reloadStartData(project.id);
  host.openDialog({ name: "add-keywords", projectId: project.id });
  return true;
}

/**
 * Adds the pasted list; a long one goes in parts that fit the program's body limit, and
 * `progress` hears how many of the counted phrases went so far.
 */
export async function addKeywords(host: ProgramHost, projectId: string, text: string, count: number, progress?: (done: number) => void): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (!host.connected) {
    host.toast("ok", `Будет добавлено запросов: ${countText(count)}`);
    return false;
  }
  const split = keywordParts(projectId, text);
  if ("tooLong" in split) {
    host.toast("error", `Список не добавлен: строка ${countText(split.tooLong)} больше предела одного запроса к программе (2 МиБ).`);
    return false;
  }
  let added = 0;
  let sent = 0;
  for (const part of split.parts) {
    try {
      added += await host.callApp<number>("AddKeywords", projectId, part);
    } catch (error) {
      if (added === 0) host.toast("error", errorText(error));
      else host.toast("error", `Добавлено запросов: ${countText(added)} из ${countText(count)}. ${errorText(error)}`);
      // What went in is in the project: the list shows it.
      if (added > 0) await host.reloadStartData(projectId, "current", "").catch(() => undefined);
      return false;
    }
    sent += phraseCount(part);
    progress?.(sent);
  }
  return attempt(host, async () => {
    host.toast("ok", `Добавлено запросов: ${countText(added)}`);
    closeOwn(host, dialog);
    // The current list, not a run that happens to be shown.
    await host.reloadStartData(projectId, "current", "");
  });
}

// ---- project settings ----

function settingsDemo(host: ProgramHost): boolean {
  if (host.connected) return false;
  host.toast("ok", "Настройки сохраняются в подключённом приложении");
  return true;
}

export function saveProfile(host: ProgramHost, project: ProjectSummary, draft: ProfileDraft, includeSubdomains: boolean): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (settingsDemo(host)) return Promise.resolve(false);
  return attempt(host, async () => {
    await host.callApp<ProjectSummary>("UpdateProjectProfile", {
      projectId: project.id,
      name: draft.name.trim(),
      color: draft.color,
      domain: draft.domains,
      includeSubdomains,
    });
    host.toast("ok", "Настройки проекта сохранены");
    closeOwn(host, dialog);
    await host.reloadStartData(project.id);
  });
}

export function saveRegions(host: ProgramHost, project: ProjectSummary, draft: RegionsDraft): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (settingsDemo(host)) return Promise.resolve(false);
  return attempt(host, async () => {
    await host.callApp<ProjectSummary>("UpdateProjectRegions", {
      projectId: project.id,
      yandexRegionId: draft.yandex.id,
      yandexRegion: draft.yandex.name.trim(),
      googleRegionId: draft.google.id,
      googleRegion: draft.google.name.trim(),
      googleCountryId: draft.country.id,
      includeSubdomains: project.includeSubdomains,
    });
    host.toast("ok", "Регион проекта сохранён");
    closeOwn(host, dialog);
    await host.reloadStartData(project.id);
  });
}

export function saveCheckSettings(host: ProgramHost, projectId: string, settings: ProjectCheckSettings): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (settingsDemo(host)) return Promise.resolve(false);
  return attempt(host, async () => {
    const saved = await host.callApp<ProjectCheckSettings | null>("SaveProjectCheckSettings", { projectId, settings });
    host.applySettings(projectId, saved ?? settings);
    host.toast("ok", "Настройки проверки проекта сохранены");
    closeOwn(host, dialog);
    await host.reloadStartData(projectId);
  });
}

export function cloneProject(host: ProgramHost, sourceId: string, name: string): Promise<boolean> {
  const dialog = host.state.ui.dialog;
  if (settingsDemo(host)) return Promise.resolve(false);
  return attempt(host, async () => {
    const copy = await host.callApp<ProjectSummary>("CloneProject", { sourceId, name: name.trim() });
    host.toast("ok", `Создана копия: ${copy.name}`);
    closeOwn(host, dialog);
    await host.reloadStartData(copy.id);
  });
}
