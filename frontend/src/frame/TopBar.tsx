import { MapPin, PanelLeftOpen, Settings, SlidersHorizontal } from "lucide-react";
import { ENGINES, RunButton } from "../checks/RunButton";
import { useAppState, useController } from "../controller/react";

export function TopBar() {
  const controller = useController();
  const mode = useAppState((state) => state.mode);
  const sidebarOpen = useAppState((state) => state.ui.layout.sidebarOpen);
  const projectId = useAppState((state) => state.view.projectId);
  const detailProject = useAppState((state) => state.view.detail.project);
  const projects = useAppState((state) => state.start.data.projects);
  const options = useAppState((state) => state.settings.options);
  const loadedFor = useAppState((state) => state.settings.loadedFor);
  const starting = useAppState((state) => state.checks.starting[projectId] !== undefined);
  const runningJob = useAppState((state) => state.checks.runState[projectId]?.jobId ?? state.checks.trackedJob[projectId] ?? "");

  const project = projectId
    ? (projects.find((item) => item.id === projectId) ?? (detailProject.id === projectId ? detailProject : null))
    : null;
  const connected = mode !== "demo";
  const settingsMissing = connected && loadedFor !== projectId;
  const togglesDisabled = connected && (settingsMissing || Boolean(runningJob) || starting);

  const heading = project ? project.name : "Рабочее пространство";
  // The tooltip holds the whole name, which a narrow window cuts.
  const headingTitle = project ? (project.domain && project.domain !== project.name ? `${project.name} · ${project.domain}` : project.name) : undefined;
  const regionName = project?.yandexRegion || "Регион не задан";

  return (
    <header className="top-bar">
      {!sidebarOpen ? (
        <button type="button" className="icon-button" aria-label="Показать проекты" title="Показать проекты" onClick={() => controller.setLayout({ sidebarOpen: true })}>
          <PanelLeftOpen aria-hidden="true" size={18} />
        </button>
      ) : null}
      <div className="top-title">
        <h1 title={headingTitle}>{heading}</h1>
        {project ? (
          <button
            type="button"
            className="icon-button"
            aria-label="Название, цвет, регион и копия проекта"
            title="Название, цвет, регион и копия проекта"
            onClick={() => controller.openDialog({ name: "project-settings", tab: "project", projectId })}
          >
            <SlidersHorizontal aria-hidden="true" size={16} />
          </button>
        ) : null}
        {project?.domain ? (
          <button
            type="button"
            className={`region-button${project.regionNeedsReview ? " warning" : ""}`}
            title={`${regionName} · Настроить регион и домены проекта`}
            onClick={() => controller.openDialog({ name: "project-settings", tab: "region", projectId })}
          >
            <MapPin aria-hidden="true" size={14} />
            <span className="row-text">{project.regionNeedsReview ? "Уточните регион" : regionName}</span>
          </button>
        ) : null}
      </div>
      <div className="top-actions">
        {project ? (
          <>
            <div className="engine-toggles" role="group" aria-label="Что проверять">
              {ENGINES.map(({ engine, label, mark }) => (
                <button
                  key={engine}
                  type="button"
                  className={`engine-toggle${options[engine] ? " on" : ""}`}
                  aria-pressed={options[engine]}
                  aria-label={label}
                  title={`${options[engine] ? "Включено:" : "Исключено:"} ${label}`}
                  disabled={togglesDisabled}
                  onClick={() => controller.toggleEngine(engine)}
                >
                  <span className="engine-mark" aria-hidden="true">{mark}</span>
                  <span className="engine-label" aria-hidden="true">{label}</span>
                </button>
              ))}
            </div>
            <RunButton />
          </>
        ) : null}
        <button type="button" className="icon-button" aria-label="Настройки" title="Настройки" onClick={() => controller.openDialog({ name: "settings" })}>
          <Settings aria-hidden="true" size={18} />
        </button>
      </div>
    </header>
  );
}
