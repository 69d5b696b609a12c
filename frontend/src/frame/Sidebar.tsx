import { ChevronDown, ChevronRight, ChevronsDownUp, Ellipsis, FolderPlus, PanelLeftClose, Plus, Search, Trash2, X } from "lucide-react";
import { useState } from "react";
import { ProjectTree } from "../navigation/ProjectTree";
import { dateCount } from "../navigation/dates";
import { RunDates } from "../navigation/RunDates";
import { findRun } from "../shared/runTexts";
import { useAppState, useController } from "../controller/react";
import { ErrorBoundary } from "./ErrorBoundary";
import { defaultLayout, type LayoutLimits } from "../ui/layout";
import { Splitter } from "../ui/Splitter";

export function Sidebar({ limits }: { limits: LayoutLimits }) {
  const controller = useController();
  const query = useAppState((state) => state.ui.projectQuery);
  const projects = useAppState((state) => state.start.data.projects);
  const version = useAppState((state) => state.start.data.version);
  const historyOpen = useAppState((state) => state.ui.layout.historyOpen);
  const history = useAppState((state) => state.view.detail.history);
  const projectId = useAppState((state) => state.view.projectId);
  const checkId = useAppState((state) => state.view.checkId);
  const view = useAppState((state) => state.view.view);
  const run = useAppState((state) => state.checks.runState[state.view.projectId]);
  const [collapseRequest, setCollapseRequest] = useState(0);
  const selectedRun = view === "current" ? null : findRun(history, checkId);

  return (
    <aside className="sidebar" aria-label="Проекты и история">
      <div className="brand-stripe" aria-hidden="true" />
      <div className="brand">
        <img className="brand-icon" src="/assets/brand-icon.svg" alt="" width={28} height={28} />
        <div className="brand-names">
          <span className="brand-name">Talvex</span>
          <span className="brand-sub" title="Рабочее пространство">Рабочее пространство</span>
        </div>
      </div>
      <div className="sidebar-actions">
        <button type="button" className="button button-primary new-project" onClick={() => controller.openDialog({ name: "new-project" })}>
          <Plus aria-hidden="true" size={16} />
          <span>Новый проект</span>
        </button>
      </div>
      <div className="search-field">
        <Search aria-hidden="true" size={14} className="search-icon" />
        <input
          type="search"
          value={query}
          placeholder="Найти проект или папку"
          aria-label="Найти проект или папку"
          onChange={(event) => controller.setProjectQuery(event.target.value)}
        />
        {query ? (
          <button
            type="button"
            className="icon-button search-clear"
            aria-label="Очистить поиск проектов"
            title="Очистить поиск проектов"
            onClick={() => controller.setProjectQuery("")}
          >
            <X aria-hidden="true" size={14} />
          </button>
        ) : null}
      </div>
      <div className="section-heading">
        <h2>Проекты</h2>
        <span className="count" title="Проектов">{projects.length.toLocaleString("ru-RU")}</span>
        <span className="heading-tools">
          <button type="button" className="icon-button" aria-label="Создать папку" title="Создать папку" onClick={() => controller.openDialog({ name: "folder", folder: { mode: "create", nodeId: "", name: "", path: "" } })}>
            <FolderPlus aria-hidden="true" size={15} />
          </button>
          <button type="button" className="icon-button" aria-label="Свернуть все папки" title="Свернуть все папки" onClick={() => setCollapseRequest((n) => n + 1)}>
            <ChevronsDownUp aria-hidden="true" size={15} />
          </button>
          <button type="button" className="icon-button" aria-label="Корзина" title="Корзина" onClick={() => controller.openDialog({ name: "trash" })}>
            <Trash2 aria-hidden="true" size={15} />
          </button>
        </span>
      </div>
      <ErrorBoundary area="список проектов" className="project-tree">
        <ProjectTree collapseRequest={collapseRequest} />
      </ErrorBoundary>
      {historyOpen ? (
        <Splitter
          label="Высота дат проверок"
          orientation="horizontal"
          range={limits.history}
          defaultValue={defaultLayout.historyHeight}
          growsUp
          onChange={(value) => controller.setLayout({ historyHeight: value })}
        />
      ) : null}
      <section className={`dates-panel${historyOpen ? "" : " closed"}`} aria-label="Даты проверок">
        <div className="dates-heading">
          <button
            type="button"
            className="dates-toggle"
            title="Даты проверок"
            aria-expanded={historyOpen}
            onClick={() => controller.setLayout({ historyOpen: !historyOpen })}
          >
            {historyOpen ? <ChevronDown aria-hidden="true" size={14} /> : <ChevronRight aria-hidden="true" size={14} />}
            <span>Даты проверок</span>
          </button>
          <span className="count" title="Проверок">{dateCount(history, run).toLocaleString("ru-RU")}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="Действия выбранной проверки"
            title="Действия выбранной проверки"
            disabled={!selectedRun}
            onClick={() => selectedRun && controller.openDialog({ name: "annotate", projectId, checkId: selectedRun.checkId, focus: "label" })}
          >
            <Ellipsis aria-hidden="true" size={15} />
          </button>
        </div>
        {historyOpen ? (
          <ErrorBoundary area="даты проверок" className="dates-list">
            <RunDates />
          </ErrorBoundary>
        ) : null}
      </section>
      <div className="sidebar-footer">
        <span className="version">
          Talvex{version ? ` ${version}` : ""}
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label="Свернуть панель проектов"
          title="Свернуть панель проектов"
          onClick={() => controller.setLayout({ sidebarOpen: false })}
        >
          <PanelLeftClose aria-hidden="true" size={16} />
        </button>
      </div>
    </aside>
  );
}
