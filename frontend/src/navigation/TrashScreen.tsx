import { LoaderCircle, RotateCcw, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Trash } from "../api/types";
import { ModalSheet } from "../ui/ModalSheet";
import { filterName } from "../shared/nameFilter";
import { countText, dateText, runStateWord, runTitle } from "../shared/runTexts";
import { readTrashTab, writeTrashTab, type TrashTab } from "../shared/storage";
import { useController } from "../controller/react";
import { errorText } from "../transport/errors";
import { readTrash, restoreFromTrash, type TrashItem } from "./actions";
import { countWith, KEYWORDS, PROJECTS, RUNS } from "../shared/plural";

const TABS: { tab: TrashTab; label: string; empty: string }[] = [
  { tab: "folders", label: "Папки", empty: "В корзине нет папок" },
  { tab: "projects", label: "Проекты", empty: "В корзине нет проектов" },
  { tab: "checks", label: "Проверки", empty: "В корзине нет проверок" },
];

function itemKey(entry: TrashItem): string {
  if (entry.kind === "folder") return `folder:${entry.item.batchId}`;
  if (entry.kind === "project") return `project:${entry.item.projectId}`;
  return `check:${entry.item.projectId}:${entry.item.checkId}`;
}

interface RowText {
  name: string;
  nameTitle?: string;
  detail: string;
  detailTitle: string;
  restoreTitle: string;
  blocked: boolean;
}

function rowText(entry: TrashItem): RowText {
  switch (entry.kind) {
    case "folder": {
      const folder = entry.item;
      return {
        name: folder.name,
        detail: `${folder.path} · ${countWith(folder.projectCount, PROJECTS)}`,
        detailTitle: `Перемещена: ${dateText(folder.archivedAt)}`,
        restoreTitle: "Восстановить папку с проектами",
        blocked: false,
      };
    }
    case "project": {
      const project = entry.item;
      return {
        name: project.name,
        detail: `${project.domain} · ${countWith(project.keywordCount, KEYWORDS)} · ${countWith(project.checkCount, RUNS)}`,
        detailTitle: `Перемещён: ${dateText(project.archivedAt)}`,
        restoreTitle: "Восстановить проект",
        blocked: false,
      };
    }
    case "check": {
      const check = entry.item;
      const blocked = check.projectArchived;
      const detail = `${check.projectName} · ${runStateWord(check)} · ${countText(check.completed)}/${countText(check.total)}`;
      return {
        name: runTitle({ checkedAt: check.startedAt, label: check.label }),
        nameTitle: check.note ? filterName(check.note) : undefined,
        detail: blocked ? `${detail} · сначала восстановите папку или проект` : detail,
        detailTitle: `Перемещён: ${dateText(check.archivedAt)}`,
        restoreTitle: blocked ? "Сначала восстановите папку или проект" : "Восстановить проверку",
        blocked,
      };
    }
  }
}

function entries(trash: Trash, tab: TrashTab): TrashItem[] {
  if (tab === "folders") return trash.folders.map((item) => ({ kind: "folder", item }));
  if (tab === "projects") return trash.projects.map((item) => ({ kind: "project", item }));
  return trash.checks.map((item) => ({ kind: "check", item }));
}

/** "Корзина": this computer's trashed folders, projects and runs, restored one at a time. */
export function TrashScreen({ onClose }: { onClose(): void }) {
  const controller = useController();
  const [tab, setTab] = useState<TrashTab>(() => readTrashTab());
  const [trash, setTrash] = useState<Trash | null>(null);
  const [error, setError] = useState("");
  const [restoring, setRestoring] = useState("");
  const busy = useRef(false);
  const alive = useRef(true);
  const list = useRef<HTMLDivElement>(null);
  // The place of the row whose button was pressed: once the row has gone, the focus goes to the
  // row that took its place (or the one above, or the tab), not to the top of the sheet.
  const refocus = useRef<number | null>(null);

  const load = async () => {
    try {
      const listing = await readTrash(controller);
      if (alive.current) setTrash(listing);
    } catch (failure) {
      if (alive.current) setError(errorText(failure));
    }
  };

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, []);

  const choose = (next: TrashTab) => {
    setTab(next);
    writeTrashTab(next);
  };

  const restore = async (entry: TrashItem, index: number) => {
    if (busy.current || !controller.connected) return;
    busy.current = true;
    refocus.current = list.current?.contains(document.activeElement) ? index : null;
    setError("");
    setRestoring(itemKey(entry));
    try {
      const failure = await restoreFromTrash(controller, entry);
      if (!alive.current) return;
      if (failure) setError(failure);
      else await load();
    } finally {
      busy.current = false;
      if (alive.current) setRestoring("");
    }
  };

  const shown = trash ? entries(trash, tab) : [];
  useEffect(() => {
    const index = refocus.current;
    if (index === null || restoring !== "" || !list.current) return;
    refocus.current = null;
    // Only a focus that fell (to the body, or the sheet's own panel) is moved.
    const focused = document.activeElement;
    if (focused && focused !== document.body && !focused.matches("[role=dialog]")) return;
    const buttons = [...list.current.querySelectorAll<HTMLButtonElement>(".trash-row button")];
    const target = buttons[Math.min(index, buttons.length - 1)] ?? list.current.closest("[role=dialog]")?.querySelector<HTMLElement>("[role=tab][aria-selected=true]");
    target?.focus();
  }, [trash, restoring]);
  const empty = TABS.find((item) => item.tab === tab)?.empty ?? "";
  return (
    <ModalSheet title="Корзина" subtitle="На этом компьютере · без удаления файлов" onClose={onClose}>
      <div className="sheet-tabs" role="tablist" aria-label="Корзина">
        {TABS.map((item) => {
          const count = trash ? entries(trash, item.tab).length : null;
          return (
            <button
              key={item.tab}
              type="button"
              role="tab"
              className={`sheet-tab${tab === item.tab ? " on" : ""}`}
              aria-selected={tab === item.tab}
              aria-label={count !== null ? `${item.label}, ${countText(count)}` : item.label}
              onClick={() => choose(item.tab)}
            >
              <span>{item.label}</span>
              {count !== null ? <span className="count">{countText(count)}</span> : null}
            </button>
          );
        })}
      </div>
      <p className="sheet-hint trash-hint">Скрытие и восстановление не передаются на другие компьютеры. Данные остаются в базе.</p>
      {error ? (
        <p className="sheet-error" role="alert">
          <TriangleAlert aria-hidden="true" size={14} />
          <span>{filterName(error)}</span>
        </p>
      ) : null}
      <div ref={list} role="tabpanel" aria-label={TABS.find((item) => item.tab === tab)?.label}>
        {!trash ? (
          error ? null : (
            <p className="sheet-loading">
              <LoaderCircle aria-hidden="true" size={15} className="spin" />
              <span>Загружаем корзину…</span>
            </p>
          )
        ) : shown.length === 0 ? (
          <p className="sheet-note trash-empty">{empty}</p>
        ) : (
          <ul className="trash-list">
            {shown.map((entry, index) => {
              const key = itemKey(entry);
              const text = rowText(entry);
              const running = restoring === key;
              return (
                <li key={key} className="trash-row">
                  <div className="trash-texts">
                    <span className="trash-name" title={text.nameTitle}>
                      {text.name}
                    </span>
                    <span className="trash-detail" title={text.detailTitle}>
                      {text.detail}
                    </span>
                  </div>
                  <button
                    type="button"
                    className="button button-small"
                    title={text.restoreTitle}
                    aria-label={`Восстановить: ${text.name}`}
                    disabled={text.blocked}
                    aria-disabled={restoring !== "" || undefined}
                    onClick={() => void restore(entry, index)}
                  >
                    {running ? <LoaderCircle aria-hidden="true" size={13} className="spin" /> : <RotateCcw aria-hidden="true" size={13} />}
                    <span>Восстановить</span>
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </ModalSheet>
  );
}
