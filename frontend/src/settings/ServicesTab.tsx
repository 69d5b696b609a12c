// The settings' Services tab: the search services with their accounts and keys, and the check's
// overall parallelism.

import { LoaderCircle, RefreshCw, Save } from "lucide-react";
import { useEffect, useState } from "react";
import type { ProviderSummary } from "../api/types";
import { useAppState, useController } from "../controller/react";
import { filterName } from "../shared/nameFilter";
import { dateText } from "../shared/runTexts";
import { readSettingsProvider, writeSettingsProvider } from "../shared/storage";
import { providerStatusText } from "../shared/texts";
import { errorText } from "../transport/errors";
import { useHeldInput } from "../ui/ModalSheet";
import { Figure, Toggle } from "./controls";
import { accountMessage, countText, moneyText, serviceDot, serviceForm, serviceNumbers, workersEntry, type ServiceForm } from "./settingsTexts";

function AccountPanel({ provider }: { provider: ProviderSummary }) {
  const rows: [string, string][] = [
    ["Яндекс", "yandex"],
    ["Google", "google"],
    ["Частота", "frequency"],
  ];
  const checked = provider.balanceCheckedAt ? dateText(provider.balanceCheckedAt) : "";
  const message = accountMessage(provider);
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
      {message ? <p className={message.error ? "sheet-error" : "sheet-hint"}>{filterName(message.text)}</p> : null}
    </div>
  );
}

export function ServicesTab({ onProjectCheck }: { onProjectCheck: () => void }) {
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
  // A typed key or changed field keeps the sheet open on a stray click outside.
  useHeldInput(JSON.stringify(form) !== JSON.stringify(serviceForm(provider)));
  // Busy buttons say so with aria-disabled: a disabled button would drop the focus it holds.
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
    if (refreshing) return;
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
          <button type="button" className="icon-button" aria-label="Обновить балансы и состояние сервисов" title="Обновить балансы и состояние сервисов" aria-disabled={refreshing || undefined} onClick={() => void refresh()}>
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
            <button type="submit" className="button button-primary" aria-disabled={saving || undefined}>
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
