// The settings' Interface tab: density, colours, the table's marks, and work in the background.

import { LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAppState, useController } from "../controller/react";
import { filterName } from "../shared/nameFilter";
import type { FlagName } from "../shared/storage";
import { errorText } from "../transport/errors";
import { Toggle } from "./controls";
import type { DesktopState } from "./types";

/**
 * Which background controls can be used: closing to the tray needs a tray host; the completion
 * notices (and their test) need only a notification service, so a desktop without a tray can
 * still switch them off.
 */
export function backgroundControls(connected: boolean, state: DesktopState | null, busy: boolean): { tray: boolean; notices: boolean } {
  const open = Boolean(connected && state?.supported && state.desktop && !state.exiting && !busy);
  return { tray: open && Boolean(state?.trayRegistered), notices: open && Boolean(state?.notificationsAvailable) };
}

function backgroundStatus(connected: boolean, state: DesktopState | null): string {
  if (!connected) return "Доступно в установленном приложении";
  if (!state) return "Получаем настройки…";
  if (!state.desktop) return "Доступно в окне приложения";
  if (!state.supported || state.exiting || (!state.trayRegistered && !state.notificationsAvailable)) return "Системный трей недоступен";
  switch (state.lastNotificationStatus) {
    case "accepted":
      return "Уведомление передано в систему";
    case "unavailable":
      return "Уведомление недоступно";
    case "error":
      return "Не удалось передать уведомление";
    default:
      return "Настройки сохраняются автоматически";
  }
}

function BackgroundSection() {
  const controller = useController();
  const connected = controller.connected;
  const [state, setState] = useState<DesktopState | null>(null);
  const [busy, setBusy] = useState<"" | "save" | "test" | "read">("");
  const [error, setError] = useState("");
  const request = useRef(0);
  const running = useRef(false);

  // One request at a time; a reply overtaken by a newer request is dropped.
  const send = async (kind: "save" | "test" | "read", work: () => Promise<DesktopState | null>) => {
    if (running.current) return;
    running.current = true;
    const mine = ++request.current;
    setBusy(kind);
    try {
      const reply = await work();
      if (mine !== request.current) return;
      if (reply && typeof reply === "object") setState(reply);
      setError("");
    } catch (failure) {
      if (mine === request.current) setError(errorText(failure));
    } finally {
      running.current = false;
      if (mine === request.current) setBusy("");
    }
  };
  useEffect(() => {
    if (connected) void send("read", () => controller.callApp<DesktopState>("GetDesktopState"));
    return () => {
      request.current++;
      running.current = false;
    };
  }, []);
  const usable = backgroundControls(connected, state, Boolean(busy));
  const closeToTray = state?.settings?.closeToTray ?? true;
  const notify = state?.settings?.notifyOnComplete ?? true;
  const save = (next: { closeToTray: boolean; notifyOnComplete: boolean }) => void send("save", () => controller.callApp<DesktopState>("SaveDesktopSettings", next));
  const shownError = error || state?.error || "";
  return (
    <section className="sheet-section">
      <h3>Работа в фоне</h3>
      <Toggle label="Закрывать окно в трей" checked={closeToTray} disabled={!usable.tray} onChange={(on) => save({ closeToTray: on, notifyOnComplete: notify })} />
      <Toggle label="Уведомлять о завершении проверки" checked={notify} disabled={!usable.notices} onChange={(on) => save({ closeToTray, notifyOnComplete: on })} />
      <div className="sheet-actions">
        <button type="button" className="button" disabled={!usable.notices} onClick={() => void send("test", () => controller.callApp<DesktopState>("TestDesktopNotification"))}>
          {busy === "test" ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
          <span>Проверить уведомление</span>
        </button>
      </div>
      <p className="sheet-hint" role="status">
        {backgroundStatus(connected, state)}
      </p>
      {shownError ? <p className="sheet-error">{filterName(shownError)}</p> : null}
    </section>
  );
}

export function ViewTab() {
  const controller = useController();
  const ui = useAppState((state) => state.ui);
  const flag = (name: FlagName, on: boolean) => controller.setFlag(name, on);
  return (
    <>
      <section className="sheet-section">
        <h3>Плотность интерфейса</h3>
        <div className="segmented" role="radiogroup" aria-label="Плотность интерфейса">
          <button type="button" role="radio" aria-checked={ui.density === "compact"} className={ui.density === "compact" ? "on" : ""} onClick={() => controller.setDensity("compact")}>
            Компактно
          </button>
          <button type="button" role="radio" aria-checked={ui.density === "comfortable"} className={ui.density === "comfortable" ? "on" : ""} onClick={() => controller.setDensity("comfortable")}>
            Свободно
          </button>
        </div>
        <p className="sheet-hint">Компактный режим показывает больше запросов. Размеры панелей и выбранная плотность сохраняются.</p>
      </section>
      <section className="sheet-section">
        <h3>Цветовая схема</h3>
        <div className="segmented" role="radiogroup" aria-label="Цветовая схема">
          <button type="button" role="radio" aria-checked={ui.theme === "dark"} className={ui.theme === "dark" ? "on" : ""} onClick={() => controller.setTheme("dark")}>
            Графит
          </button>
          <button type="button" role="radio" aria-checked={ui.theme === "light"} className={ui.theme === "light" ? "on" : ""} onClick={() => controller.setTheme("light")}>
            Светлая
          </button>
        </div>
      </section>
      <section className="sheet-section">
        <h3>Таблица</h3>
        <Toggle label="Фоновое выделение таблицы" title="Чередование фона строк и заливка выбранных столбцов" checked={ui.tableShading} onChange={(on) => flag("table-shading", on)} />
        <Toggle
          label="Цветовая карта позиций"
          title="Подсветка найденных позиций в таблице и HTML-отчёте: 1–3 — синий, 4–10 — зелёный, 11–30 — янтарный, 31–100 — тёплый нейтральный, выше 100 — серо-красный"
          checked={ui.rankColors}
          onChange={(on) => flag("rank-colors", on)}
        />
      </section>
      <section className="sheet-section">
        <h3>История проверок</h3>
        <Toggle label="Метки источников Я / G / Ч" checked={ui.historySources} onChange={(on) => flag("history-sources", on)} />
      </section>
      <BackgroundSection />
      <section className="sheet-section">
        <h3>Работа с таблицей</h3>
        <p className="sheet-hint">Нажмите название столбца, чтобы включить его в проверку. Стрелки справа меняют сортировку. Выбранные запросы проверяются отдельно; без выделения — весь открытый проект.</p>
        <ul className="settings-legend">
          <li>+1 рост</li>
          <li>−1 снижение</li>
          <li>+∞ появился · −∞ выпал</li>
          <li>— не найден / нет съёма</li>
        </ul>
        <p className="sheet-hint">Сверните аналитику и панель проектов, чтобы оставить больше места для запросов.</p>
      </section>
    </>
  );
}
