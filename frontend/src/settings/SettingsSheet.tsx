import { Check, CircleAlert, LoaderCircle, MessageSquarePlus, RefreshCw, Save } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { ProviderSummary } from "../api/types";
import { ModalSheet } from "../frame/ModalSheet";
import { filterName } from "../shared/nameFilter";
import { dateText } from "../shared/runTexts";
import { readSettingsProvider, readSettingsTab, writeSettingsProvider, writeSettingsTab, type FlagName, type SettingsTab } from "../shared/storage";
import { providerStatusText } from "../shared/texts";
import { importRunning, importStatusText } from "../state/importJob";
import { useAppState, useController } from "../state/react";
import { errorText } from "../transport/errors";
import { archiveSize, countText, downloadPercent, moneyText, serviceDot, serviceForm, serviceNumbers, storageFolder, updateStatusWord, workersEntry, type ServiceForm } from "./settingsTexts";
import type { DesktopState, UpdateStatus } from "./types";

const TABS: { tab: SettingsTab; label: string }[] = [
  { tab: "services", label: "Сервисы" },
  { tab: "data", label: "Данные" },
  { tab: "view", label: "Интерфейс" },
  { tab: "updates", label: "Обновления" },
];

function Toggle({ label, checked, disabled, title, onChange }: { label: string; checked: boolean; disabled?: boolean; title?: string; onChange: (on: boolean) => void }) {
  return (
    <label className={`switch-row${disabled ? " disabled" : ""}`} title={title}>
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
    </label>
  );
}

function Figure({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-figure">
      <span className="field-label">{label}</span>
      <strong>{children}</strong>
    </div>
  );
}

function AccountPanel({ provider }: { provider: ProviderSummary }) {
  const rows: [string, string][] = [
    ["Яндекс", "yandex"],
    ["Google", "google"],
    ["Частота", "frequency"],
  ];
  const checked = provider.balanceCheckedAt ? dateText(provider.balanceCheckedAt) : "";
  return (
    <div className="settings-panel" aria-label="Аккаунт сервиса">
      <div className="settings-figures">
        <Figure label="Баланс">{moneyText(provider.balance, provider.currency)}</Figure>
        <Figure label="Тариф">{provider.tariff || "—"}</Figure>
      </div>
      {checked ? <p className="sheet-hint">Обновлён {checked}</p> : null}
      <table className="settings-grid">
        <thead>
          <tr>
            <th scope="col">Источник</th>
            <th scope="col">За 1 000</th>
            <th scope="col">Потоки</th>
          </tr>
        </thead>
        <tbody>
          {rows.map(([label, key]) => (
            <tr key={key}>
              <th scope="row">{label}</th>
              <td>{moneyText(provider.costPer1000?.[key], provider.currency)}</td>
              <td>{countText(provider.availableThreads?.[key])}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="settings-figures">
        <Figure label="Успешно">{countText(provider.successfulRequests)}</Figure>
        <Figure label="Ошибки">{countText(provider.failedRequests)}</Figure>
        <Figure label="В работе">{countText(provider.inFlight)}</Figure>
      </div>
      {provider.lastError ? <p className="sheet-error">{filterName(provider.lastError)}</p> : null}
    </div>
  );
}

function ServicesTab({ onProjectCheck }: { onProjectCheck: () => void }) {
  const controller = useController();
  const providers = useAppState((state) => state.start.data.providers);
  const workers = useAppState((state) => state.settings.options.workers);
  const projectId = useAppState((state) => state.view.projectId);
  const [chosen, setChosen] = useState("");
  // The stored choice counts once the services are listed (the sheet may open before they are).
  const provider = providers.find((p) => p.id === chosen) ?? providers.find((p) => p.id === readSettingsProvider(providers.map((item) => item.id)));
  const [form, setForm] = useState<ServiceForm>(() => serviceForm(provider));
  const [formFor, setFormFor] = useState(provider?.id ?? "");
  if ((provider?.id ?? "") !== formFor) {
    // Filled from the service's record as soon as there is one, not from the defaults.
    setFormFor(provider?.id ?? "");
    setForm(serviceForm(provider));
  }
  const [refreshing, setRefreshing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [workersText, setWorkersText] = useState(String(workers));
  // What is typed stays as typed while it means the value in use.
  useEffect(() => setWorkersText((text) => (workersEntry(text) === workers ? text : String(workers))), [workers]);

  const choose = (item: ProviderSummary) => {
    setChosen(item.id);
    writeSettingsProvider(item.id);
    setFormFor(item.id);
    setForm(serviceForm(item));
  };
  const refresh = async () => {
    if (!controller.connected) {
      controller.toast("ok", "Сведения о сервисах доступны в подключённом приложении");
      return;
    }
    setRefreshing(true);
    try {
      await controller.callApp("RefreshProviderStats");
      await controller.reloadStartData();
      controller.toast("ok", "Сведения о сервисах обновлены");
    } catch (error) {
      controller.toast("error", errorText(error));
    } finally {
      setRefreshing(false);
    }
  };
  const save = async () => {
    if (!provider || saving) return;
    if (!controller.connected) {
      controller.toast("error", "Это демонстрационный режим. Подключите приложение, чтобы сохранить сервис.");
      return;
    }
    const numbers = serviceNumbers(form);
    if (!numbers) {
      controller.toast("error", "Приоритет должен быть от 1, параллельность — от 1 до 64");
      return;
    }
    setSaving(true);
    try {
      await controller.callApp("SaveProvider", { id: provider.id, enabled: form.enabled, user: form.user.trim(), key: form.key, ...numbers, useMirror: form.useMirror });
      setForm((now) => ({ ...now, key: "" }));
      controller.toast("ok", `${provider.name}: настройки сохранены`);
      await controller.reloadStartData();
    } catch (error) {
      controller.toast("error", errorText(error));
    } finally {
      setSaving(false);
    }
  };
  const perEngine = provider?.id === "xmlriver" || provider?.id === "xmlstock";
  return (
    <>
      <section className="sheet-section">
        <div className="settings-heading">
          <h3>Источники выдачи</h3>
          <button type="button" className="icon-button" aria-label="Обновить балансы и состояние сервисов" title="Обновить балансы и состояние сервисов" disabled={refreshing} onClick={() => void refresh()}>
            <RefreshCw aria-hidden="true" size={15} className={refreshing ? "spin" : undefined} />
          </button>
        </div>
        <div className="settings-services" role="listbox" aria-label="Сервисы">
          {providers.map((item) => {
            const dot = serviceDot(item);
            return (
              <button key={item.id} type="button" role="option" aria-selected={item.id === provider?.id} className={`settings-service${item.id === provider?.id ? " on" : ""}`} onClick={() => choose(item)}>
                <span className={`service-dot${dot ? ` ${dot}` : ""}`} aria-hidden="true" />
                <span className="settings-service-name">{item.name}</span>
                <span className="settings-service-status">{providerStatusText(item)}</span>
                <span className="settings-service-priority">{item.priority}</span>
              </button>
            );
          })}
        </div>
      </section>
      {provider ? (
        <form
          className="sheet-section sheet-form"
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            void save();
          }}
        >
          <div className="settings-heading">
            <h3>{provider.name}</h3>
          </div>
          <Toggle label="Включён" checked={form.enabled} onChange={(on) => setForm({ ...form, enabled: on })} />
          <AccountPanel provider={provider} />
          <label className="field">
            <span className="field-label">Логин / user</span>
            <input type="text" value={form.user} autoComplete="off" onChange={(event) => setForm({ ...form, user: event.target.value })} />
          </label>
          <label className="field">
            <span className="field-label">API-ключ</span>
            <input
              type="password"
              value={form.key}
              autoComplete="new-password"
              placeholder={provider.configured ? "Сохранён · оставить для сохранения текущего" : "Вставьте ключ сервиса"}
              onChange={(event) => setForm({ ...form, key: event.target.value })}
            />
          </label>
          <label className="field">
            <span className="field-label">Приоритет</span>
            <input type="number" min={1} max={999} step={1} value={form.priority} onChange={(event) => setForm({ ...form, priority: event.target.value })} />
          </label>
          <label className="field">
            <span className="field-label">{perEngine ? "Потоков на поисковик" : "Параллельных задач"}</span>
            <input type="number" min={1} max={64} step={1} value={form.maxConcurrency} onChange={(event) => setForm({ ...form, maxConcurrency: event.target.value })} />
          </label>
          {provider.id === "xmlstock" ? <Toggle label="Использовать зеркало XMLStock" checked={form.useMirror} onChange={(on) => setForm({ ...form, useMirror: on })} /> : null}
          <p className="sheet-hint">Приоритет задаёт порядок источников; нагрузка распределяется между доступными сервисами. При ошибке используется резервный источник.</p>
          {perEngine ? <p className="sheet-hint">Лимит действует отдельно для Яндекса и Google и суммарно между проектами; подтверждённый лимит аккаунта также учитывается.</p> : null}
          <div className="sheet-actions">
            <button type="submit" className="button button-primary" disabled={saving}>
              {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
              <span>{saving ? "Сохраняем…" : "Сохранить сервис"}</span>
            </button>
          </div>
        </form>
      ) : null}
      <section className="sheet-section">
        <h3>Проверка</h3>
        <label className="field">
          <span className="field-label">Общий параллелизм</span>
          <input
            type="number"
            min={1}
            max={64}
            step={1}
            value={workersText}
            onChange={(event) => {
              // Taken at once: a value typed and left with Escape or a click elsewhere is kept.
              setWorkersText(event.target.value);
              const value = workersEntry(event.target.value);
              if (value !== workers) controller.changeCheckOptions({ workers: value });
            }}
            onBlur={() => setWorkersText(String(workersEntry(workersText)))}
          />
        </label>
        <div className="sheet-actions">
          <button type="button" className="button" disabled={!projectId} onClick={onProjectCheck}>
            Настройки проверки открытого проекта
          </button>
        </div>
      </section>
    </>
  );
}

function ImportPanel() {
  const controller = useController();
  const job = useAppState((state) => state.importJob.job);
  const cancelling = useAppState((state) => state.importJob.cancelling);
  if (!job) return null;
  const running = importRunning(job);
  const report = job.report ?? null;
  const status = importStatusText(job);
  const total = job.total > 0 ? job.total : 0;
  const percent = total > 0 ? Math.min(100, Math.max(0, Math.round((job.completed / total) * 100))) : 0;
  const warnings = report?.warnings ?? [];
  return (
    <div className="settings-panel" aria-label="Импорт архива">
      <div className="settings-heading">
        <strong className="settings-import-title">
          {running ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : job.status === "completed" ? <Check aria-hidden="true" size={15} /> : <CircleAlert aria-hidden="true" size={15} />}
          <span>{status}</span>
        </strong>
        {running ? (
          <button type="button" className="button" disabled={cancelling} onClick={() => void controller.cancelImport()}>
            {cancelling ? "Останавливаем…" : "Остановить"}
          </button>
        ) : null}
      </div>
      {total > 0 ? (
        <div className="settings-progress">
          <span className="progress" role="progressbar" aria-label={status} aria-valuemin={0} aria-valuemax={total} aria-valuenow={job.completed}>
            <span className="progress-fill" style={{ width: `${percent}%` }} />
          </span>
          <span>
            {job.completed} / {total}
          </span>
          <span>{percent}%</span>
        </div>
      ) : null}
      <div className="settings-figures">
        <Figure label="Проектов">{countText(report?.projectCount ?? job.projects)}</Figure>
        <Figure label="Дат">{countText(report?.snapshotCount ?? job.snapshots)}</Figure>
        {report ? <Figure label="Запросов">{countText(report.keywordCount)}</Figure> : null}
      </div>
      {job.error ? <p className="sheet-error">{filterName(job.error)}</p> : null}
      {report ? (
        <>
          <div className="settings-figures">
            <Figure label="Новых дат">{countText(report.createdSnapshots)}</Figure>
            <Figure label="Обновлено">{countText(report.updatedSnapshots)}</Figure>
            <Figure label="Без изменений">{countText(report.unchangedSnapshots)}</Figure>
            <Figure label="Архив">{report.archiveBytes === undefined ? "—" : archiveSize(report.archiveBytes)}</Figure>
            <Figure label="Время">{report.durationMs === undefined ? "—" : `${Math.round(report.durationMs / 1000)} с`}</Figure>
          </div>
          {report.sourceCutoff ? <p className="sheet-hint">Состояние источника: {dateText(report.sourceCutoff)}</p> : null}
          {warnings.length > 0 ? (
            <details>
              <summary>Замечания: {warnings.length}</summary>
              <ul>
                {warnings.map((warning, index) => (
                  <li key={index}>{filterName(warning)}</li>
                ))}
              </ul>
            </details>
          ) : null}
        </>
      ) : null}
    </div>
  );
}

function DataTab() {
  const controller = useController();
  const dataPath = useAppState((state) => state.start.data.dataPath);
  const sync = useAppState((state) => state.start.data.sync);
  const importState = useAppState((state) => state.importJob);
  const [choosing, setChoosing] = useState(false);
  const busyImport = importState.starting || importRunning(importState.job);
  return (
    <>
      <section className="sheet-section">
        <h3>Папка проектов</h3>
        <Figure label="Каталог хранения">
          <span title={dataPath || undefined}>{storageFolder(dataPath)}</span>
        </Figure>
        <p className="sheet-text">{sync.enabled ? "Синхронизация подключена" : "Папка синхронизации не выбрана"}</p>
        {sync.path ? <p className="sheet-hint">{sync.path}</p> : null}
        {sync.lastError ? <p className="sheet-error">{filterName(sync.lastError)}</p> : null}
        <div className="sheet-actions">
          <button
            type="button"
            className="button"
            disabled={choosing}
            onClick={() => {
              setChoosing(true);
              void controller.chooseSyncFolder().finally(() => setChoosing(false));
            }}
          >
            {choosing ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
            <span>{sync.enabled ? "Сменить папку синхронизации" : "Выбрать папку синхронизации"}</span>
          </button>
        </div>
        <p className="sheet-hint">На каждом компьютере выберите одну общую синхронизируемую папку для проектов и съёмов Talvex.</p>
      </section>
      <section className="sheet-section">
        <h3>Импорт архива</h3>
        <div className="sheet-actions">
          <button type="button" className="button" disabled={busyImport} onClick={() => void controller.startImport()}>
            {busyImport ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
            <span>{busyImport ? "Импорт выполняется…" : "Импортировать проекты и историю"}</span>
          </button>
        </div>
        <ImportPanel />
        {importState.error ? <p className="sheet-error">{filterName(importState.error)}</p> : null}
        <p className="sheet-hint">Выберите папку исходного архива. Структура проектов, запросы и история будут перенесены.</p>
      </section>
    </>
  );
}

/**
 * Which background controls can be used: closing to the tray needs a tray host; the completion
 * notices (and their test) need only a notification service, so a desktop without a tray can
 * still switch them off.
 */
export function backgroundControls(connected: boolean, state: DesktopState | null, busy: boolean): { tray: boolean; notices: boolean } {
  const open = Boolean(connected && state?.supported && state.desktop && !state.exiting && !busy);
  return { tray: open && Boolean(state?.trayRegistered), notices: open && Boolean(state?.notificationsAvailable) };
}

/**
 * What "close to the tray" does now: in the window without a registered tray icon closing ends
 * the program, whatever the stored choice (kept for when a tray host returns).
 */
export function closeToTrayInEffect(state: DesktopState | null): boolean {
  const stored = state?.settings?.closeToTray ?? true;
  return stored && !(state?.desktop && !state.trayRegistered);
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
  // The tray host may come and go while the sheet is open.
  useEffect(
    () =>
      controller.subscribe("desktop:state", (payload) => {
        if (payload && typeof payload === "object") setState(payload as DesktopState);
      }),
    [controller],
  );
  const usable = backgroundControls(connected, state, Boolean(busy));
  const closeToTray = state?.settings?.closeToTray ?? true;
  const notify = state?.settings?.notifyOnComplete ?? true;
  const save = (next: { closeToTray: boolean; notifyOnComplete: boolean }) => void send("save", () => controller.callApp<DesktopState>("SaveDesktopSettings", next));
  const shownError = error || state?.error || "";
  return (
    <section className="sheet-section">
      <h3>Работа в фоне</h3>
      <Toggle label="Закрывать окно в трей" checked={closeToTrayInEffect(state)} disabled={!usable.tray} onChange={(on) => save({ closeToTray: on, notifyOnComplete: notify })} />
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

function ViewTab() {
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

type UpdateAction = "save" | "check" | "download" | "install";

function UpdatesTab() {
  const controller = useController();
  const connected = controller.connected;
  const startVersion = useAppState((state) => state.start.data.version);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [address, setAddress] = useState("");
  const [automatic, setAutomatic] = useState(false);
  const [changed, setChanged] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const busy = useRef(false);

  useEffect(() => {
    if (!connected) return;
    let live = true;
    controller
      .callApp<UpdateStatus>("GetUpdateStatus")
      .then((reply) => {
        if (!live || !reply) return;
        setStatus(reply);
        setAddress(reply.settings?.manifestUrl ?? "");
        setAutomatic(reply.settings?.automatic ?? false);
      })
      .catch((failure: unknown) => {
        if (live) setError(errorText(failure));
      });
    const stop = controller.subscribe("update:event", (payload) => {
      if (payload && typeof payload === "object") setStatus(payload as UpdateStatus);
    });
    return () => {
      live = false;
      stop();
    };
  }, [connected, controller]);

  const word = status?.status ?? "not_configured";
  const inProgress = running || word === "checking" || word === "downloading";
  const desktop = controller.desktop;

  const act = async (action: UpdateAction) => {
    if (!connected || busy.current) return;
    busy.current = true;
    setRunning(true);
    setError("");
    try {
      if (changed || action === "save") {
        const reply = await controller.callApp<UpdateStatus>("SaveUpdateSettings", { manifestUrl: address.trim(), automatic });
        if (reply) setStatus(reply);
        setChanged(false);
      }
      if (action === "check") setStatus(await controller.callApp<UpdateStatus>("CheckForUpdates"));
      else if (action === "download") setStatus(await controller.callApp<UpdateStatus>("DownloadUpdate"));
      else if (action === "install") await controller.callApp("InstallUpdate");
      else controller.toast("ok", "Настройки обновлений сохранены");
    } catch (failure) {
      const text = errorText(failure);
      setError(text);
      controller.toast("error", text);
    } finally {
      busy.current = false;
      setRunning(false);
    }
  };
  const shownError = status?.error || error;
  const published = status?.publishedAt ? dateText(status.publishedAt) : "";
  return (
    <>
      <section className="sheet-section">
        <h3>Talvex {status?.currentVersion || startVersion}</h3>
        <p className={word === "error" ? "sheet-error" : "sheet-text"} role="status">
          {inProgress ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null} {updateStatusWord(status ? word : undefined)}
        </p>
        {status?.latestVersion ? (
          <p className="sheet-text">
            На сервере: {status.latestVersion}
            {published ? ` · ${published}` : ""}
          </p>
        ) : null}
        {status?.notes ? <p className="sheet-hint settings-notes">{filterName(status.notes)}</p> : null}
        {shownError ? <p className="sheet-error">{filterName(shownError)}</p> : null}
        {word === "downloading" ? (
          <div className="settings-progress">
            <span className="progress" role="progressbar" aria-label="Загрузка обновления" aria-valuemin={0} aria-valuemax={100} aria-valuenow={downloadPercent(status?.downloadedBytes ?? 0, status?.totalBytes ?? 0)}>
              <span className="progress-fill" style={{ width: `${downloadPercent(status?.downloadedBytes ?? 0, status?.totalBytes ?? 0)}%` }} />
            </span>
            <span>{downloadPercent(status?.downloadedBytes ?? 0, status?.totalBytes ?? 0)}%</span>
          </div>
        ) : null}
        <div className="sheet-actions">
          <button type="button" className="button" disabled={inProgress || !connected || !address.trim()} onClick={() => void act("check")}>
            Проверить
          </button>
          {word === "available" ? (
            <button type="button" className="button button-primary" disabled={inProgress} onClick={() => void act("download")}>
              Скачать
            </button>
          ) : null}
          {word === "downloaded" ? (
            <button type="button" className="button button-primary" disabled={inProgress || !status?.canInstall || !desktop} onClick={() => void act("install")}>
              Установить и перезапустить
            </button>
          ) : null}
        </div>
        {word === "downloaded" && !desktop ? <p className="sheet-hint">Установите обновление в настольном приложении.</p> : null}
        {status?.checkedAt ? <p className="sheet-hint">Последняя проверка: {dateText(status.checkedAt)}</p> : null}
      </section>
      <section className="sheet-section">
        <h3>Сервер обновлений</h3>
        <label className="field">
          <span className="field-label">Адрес подписанного манифеста</span>
          <input
            type="url"
            value={address}
            placeholder="https://updates.example.ru/talvex/stable.json"
            disabled={!connected}
            onChange={(event) => {
              setAddress(event.target.value);
              setChanged(true);
            }}
          />
        </label>
        <Toggle
          label="Проверять и скачивать автоматически"
          checked={automatic}
          disabled={!connected}
          onChange={(on) => {
            setAutomatic(on);
            setChanged(true);
          }}
        />
        <p className="sheet-hint">Проверка при запуске и каждые 6 часов. Установка выполняется кнопкой после завершения текущих проверок.</p>
        <div className="sheet-actions">
          <button type="button" className="button" disabled={!changed || inProgress || !connected} onClick={() => void act("save")}>
            Сохранить настройки
          </button>
        </div>
      </section>
    </>
  );
}

/** The settings sheet: services, data, interface and updates. */
export function SettingsSheet({ tab: askedTab, onClose }: { tab?: SettingsTab; onClose: () => void }) {
  const controller = useController();
  const projectId = useAppState((state) => state.view.projectId);
  const [tab, setTab] = useState<SettingsTab>(() => askedTab ?? readSettingsTab());
  useEffect(() => {
    if (askedTab) setTab(askedTab);
  }, [askedTab]);
  const show = (next: SettingsTab) => {
    setTab(next);
    writeSettingsTab(next);
  };
  return (
    <ModalSheet title="Настройки" subtitle="Talvex" onClose={onClose}>
      <div className="sheet-tabs" role="tablist" aria-label="Настройки">
        {TABS.map((item) => (
          <button key={item.tab} type="button" role="tab" className={`sheet-tab${tab === item.tab ? " on" : ""}`} aria-selected={tab === item.tab} onClick={() => show(item.tab)}>
            <span>{item.label}</span>
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={TABS.find((item) => item.tab === tab)?.label}>
        {tab === "services" ? <ServicesTab onProjectCheck={() => controller.openDialog({ name: "project-settings", projectId, tab: "check" })} /> : null}
        {tab === "data" ? <DataTab /> : null}
        {tab === "view" ? <ViewTab /> : null}
        {tab === "updates" ? <UpdatesTab /> : null}
      </div>
      <section className="sheet-section settings-feedback">
        <p className="sheet-text">Помогите улучшить программу</p>
        <button type="button" className="button" onClick={() => controller.openDialog({ name: "feedback" })}>
          <MessageSquarePlus aria-hidden="true" size={15} />
          <span>Ошибка / идея</span>
        </button>
      </section>
    </ModalSheet>
  );
}
