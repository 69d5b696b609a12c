import { dateText, findRun } from "../shared/runTexts";
import { useAppState, useController } from "../state/react";
import type { Dialog } from "../state/uiState";
import { ModalSheet } from "./ModalSheet";

const NOT_READY = "Этот раздел ещё не готов";

function Switch({ label, checked, onChange }: { label: string; checked: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="switch-row">
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={checked} onChange={(event) => onChange(event.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
    </label>
  );
}

function SettingsSheet({ onClose }: { onClose: () => void }) {
  const controller = useController();
  const theme = useAppState((state) => state.ui.theme);
  const density = useAppState((state) => state.ui.density);
  return (
    <ModalSheet title="Настройки" subtitle="Talvex" onClose={onClose}>
      <section className="sheet-section" aria-labelledby="settings-view">
        <h3 id="settings-view">Интерфейс</h3>
        <Switch label="Тёмная тема" checked={theme === "dark"} onChange={(on) => controller.setTheme(on ? "dark" : "light")} />
        <Switch label="Компактный вид" checked={density === "compact"} onChange={(on) => controller.setDensity(on ? "compact" : "comfortable")} />
        <p className="sheet-hint">Компактный режим показывает больше запросов. Размеры панелей и выбранная плотность сохраняются.</p>
      </section>
      <p className="sheet-note">Остальные разделы настроек ещё не готовы</p>
    </ModalSheet>
  );
}

function titles(dialog: Dialog, state: { domain: string; runDate: string; projectName: string }): { title: string; subtitle: string } {
  switch (dialog.name) {
    case "project-settings":
      return { title: "Настройки проекта", subtitle: state.domain };
    case "new-project":
      return { title: "Новый проект", subtitle: "Базовые настройки" };
    case "folder":
      return { title: "Новая папка", subtitle: "Проекты" };
    case "trash":
      return { title: "Корзина", subtitle: "На этом компьютере · без удаления файлов" };
    case "annotate":
      return { title: "Подписать проверку", subtitle: state.runDate };
    case "settings":
      return { title: "Настройки", subtitle: "Talvex" };
    case "keyword":
      return { title: "Изменить текущий запрос", subtitle: "Название, цвет и активность" };
    case "add-keywords":
      return { title: "Добавить запросы", subtitle: state.projectName };
  }
}

/** The open dialog, in the modal sheet. */
export function Dialogs() {
  const controller = useController();
  const dialog = useAppState((state) => state.ui.dialog);
  const projects = useAppState((state) => state.start.data.projects);
  const history = useAppState((state) => state.view.detail.history);
  if (!dialog) return null;
  const close = () => controller.closeDialog();
  if (dialog.name === "settings") return <SettingsSheet onClose={close} />;
  const project = projects.find((item) => item.id === dialog.projectId);
  const run = dialog.checkId ? findRun(history, dialog.checkId) : null;
  const { title, subtitle } = titles(dialog, {
    domain: project?.domain ?? "",
    runDate: run ? dateText(run.checkedAt) : "",
    projectName: project?.name ?? "",
  });
  return (
    <ModalSheet title={title} subtitle={subtitle || undefined} onClose={close}>
      <p className="sheet-note">{NOT_READY}</p>
    </ModalSheet>
  );
}
