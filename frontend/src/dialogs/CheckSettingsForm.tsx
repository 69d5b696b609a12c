import { LoaderCircle, Save } from "lucide-react";
import type { ProjectCheckSettings, ProviderSummary } from "../api/types";
import { providerStatusText } from "../shared/texts";
import { useAppState } from "../controller/react";
import {
  checkSettingsSavable,
  firstSources,
  listedServices,
  searchModeChanged,
  sourceToggled,
  unverifiableColumns,
  verificationNote,
  wordstatRegionChoice,
  wordstatRegionIds,
  type SourceColumn,
  type WordstatRegionChoice,
} from "./checkSettings";
import { RegionPicker } from "./RegionPicker";
import { useRegionName } from "./useRegionName";

const DEPTHS = [10, 30, 50, 100];

const WORDSTAT_MODES: { mode: string; label: string }[] = [
  { mode: "basic", label: "Общая · запрос" },
  { mode: "phrase", label: "Фразовая · «запрос»" },
  { mode: "exact", label: "Точная · «!запрос»" },
  { mode: "phrase_order", label: "Фразовая с порядком · «[запрос]»" },
  { mode: "exact_order", label: "Точная с порядком · «[!запрос]»" },
];

const DEVICES: { device: string; label: string }[] = [
  { device: "desktop", label: "Компьютеры" },
  { device: "phone", label: "Телефоны" },
  { device: "tablet", label: "Планшеты" },
];

const COLUMNS: { column: SourceColumn; label: string }[] = [
  { column: "yandex", label: "Яндекс" },
  { column: "google", label: "Google" },
  { column: "frequency", label: "Wordstat" },
];

function Toggle({ label, checked, disabled, onChange }: { label: string; checked: boolean; disabled: boolean; onChange(on: boolean): void }) {
  return (
    <label className={`switch-row${disabled ? " disabled" : ""}`}>
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
    </label>
  );
}

function Sources({
  column,
  label,
  settings,
  providers,
  disabled,
  onChange,
}: {
  column: SourceColumn;
  label: string;
  settings: ProjectCheckSettings;
  providers: readonly ProviderSummary[];
  disabled: boolean;
  onChange(settings: ProjectCheckSettings): void;
}) {
  const listed = listedServices(column, settings.searchMode, providers);
  const chosen = settings.sources[column];
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <select
        aria-label={`Источники: ${label}`}
        value={chosen.length > 0 ? "chosen" : "all"}
        disabled={disabled}
        onChange={(event) =>
          onChange({
            ...settings,
            sources: { ...settings.sources, [column]: event.target.value === "all" ? [] : firstSources(column, settings.searchMode, providers) },
          })
        }
      >
        <option value="all">Все совместимые источники</option>
        <option value="chosen" disabled={listed.length === 0}>
          Выбрать источники
        </option>
      </select>
      {chosen.length > 0 ? (
        <div className="source-boxes">
          {listed.map((provider) => (
            <label key={provider.id} className="check-row" title={providerStatusText(provider)}>
              <input
                type="checkbox"
                checked={chosen.includes(provider.id)}
                disabled={disabled}
                onChange={(event) => onChange(sourceToggled(settings, column, provider.id, event.target.checked))}
              />
              <span>{provider.name || provider.id}</span>
            </label>
          ))}
        </div>
      ) : null}
    </div>
  );
}

interface CheckSettingsFormProps {
  settings: ProjectCheckSettings;
  disabled: boolean;
  saving: boolean;
  onChange(settings: ProjectCheckSettings): void;
  onSave(): void;
}

/** The stored check settings of a project: engines, depth, search mode, Wordstat and services. */
export function CheckSettingsForm({ settings, disabled, saving, onChange, onSave }: CheckSettingsFormProps) {
  const providers = useAppState((state) => state.start.data.providers);
  const searchApi = settings.searchMode === "search_api";
  const regionIds = settings.wordstat.regionIds;
  const regionChoice = wordstatRegionChoice(regionIds);
  const pickedId = regionIds[0] ?? 0;
  const lookedUp = useRegionName("yandex", pickedId, (id) => `Регион ID ${id}`);
  const wordstat = (patch: Partial<ProjectCheckSettings["wordstat"]>) => onChange({ ...settings, wordstat: { ...settings.wordstat, ...patch } });
  const savable = checkSettingsSavable(settings, disabled);
  const verifyNote = verificationNote(unverifiableColumns(settings, providers));

  return (
    <div className="sheet-form check-settings">
      <section className="sheet-section">
        <h3>Что проверять</h3>
        <Toggle label="Частотность" checked={settings.frequency} disabled={disabled} onChange={(on) => onChange({ ...settings, frequency: on })} />
        <Toggle label="Яндекс" checked={settings.yandex} disabled={disabled} onChange={(on) => onChange({ ...settings, yandex: on })} />
        <Toggle label="Google" checked={settings.google} disabled={disabled || searchApi} onChange={(on) => onChange({ ...settings, google: on })} />
        <label className="field">
          <span className="field-label">Глубина выдачи</span>
          <select value={settings.depth} disabled={disabled} onChange={(event) => onChange({ ...settings, depth: Number(event.target.value) })}>
            {DEPTHS.map((depth) => (
              <option key={depth} value={depth}>{`ТОП-${depth}`}</option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Получение выдачи</span>
          <select value={searchApi ? "search_api" : "live"} disabled={disabled} onChange={(event) => onChange(searchModeChanged(settings, event.target.value))}>
            <option value="live">Живая выдача Яндекса и Google</option>
            <option value="search_api">Яндекс Search API</option>
          </select>
        </label>
        <p className="sheet-hint">
          {searchApi ? "Только Яндекс через XMLProxy. Google — в режиме живой выдачи." : "Текущие органические результаты Яндекса и Google для компьютеров."}
        </p>
        <Toggle label="Повторять временные ошибки" checked={settings.smartRetry} disabled={disabled} onChange={(on) => onChange({ ...settings, smartRetry: on })} />
        <Toggle
          label="Перепроверять ненайденные позиции"
          checked={settings.verifyNotFound}
          disabled={disabled || searchApi}
          onChange={(on) => onChange({ ...settings, verifyNotFound: on })}
        />
        {verifyNote ? (
          <p className="sheet-warning" role="note">
            {verifyNote}
          </p>
        ) : null}
      </section>
      <section className="sheet-section">
        <h3>Частотность Wordstat</h3>
        <label className="field">
          <span className="field-label">Тип частотности</span>
          <select value={settings.wordstat.mode} disabled={disabled} onChange={(event) => wordstat({ mode: event.target.value })}>
            {WORDSTAT_MODES.map((item) => (
              <option key={item.mode} value={item.mode}>
                {item.label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span className="field-label">Регион частотности</span>
          <select
            value={regionChoice}
            disabled={disabled}
            onChange={(event) => wordstat({ regionIds: wordstatRegionIds(event.target.value as WordstatRegionChoice, regionIds) })}
          >
            <option value="project">Как регион Яндекса проекта</option>
            <option value="all">Все регионы</option>
            <option value="pick">Выбрать регион</option>
          </select>
        </label>
        {regionIds.length > 0 && pickedId !== 0 ? (
          <RegionPicker
            label="Регион Wordstat"
            engine="yandex"
            value={{ id: pickedId, name: pickedId > 0 ? (lookedUp ?? "") : "" }}
            disabled={disabled}
            onChoose={(region) => wordstat({ regionIds: [region.id] })}
          />
        ) : null}
        <div className="field">
          <span className="field-label">Устройства Wordstat</span>
          <div className="source-boxes">
            {DEVICES.map((item) => (
              <label key={item.device} className="check-row">
                <input
                  type="checkbox"
                  checked={settings.wordstat.devices.includes(item.device)}
                  disabled={disabled}
                  onChange={(event) =>
                    wordstat({
                      devices: event.target.checked
                        ? [...settings.wordstat.devices.filter((device) => device !== item.device), item.device]
                        : settings.wordstat.devices.filter((device) => device !== item.device),
                    })
                  }
                />
                <span>{item.label}</span>
              </label>
            ))}
          </div>
          <p className="sheet-hint">Без выделения — все устройства.</p>
        </div>
      </section>
      <section className="sheet-section">
        <h3>Источники для проекта</h3>
        {COLUMNS.map((item) => (
          <Sources key={item.column} column={item.column} label={item.label} settings={settings} providers={providers} disabled={disabled} onChange={onChange} />
        ))}
        <p className="sheet-hint">Ключи, приоритеты и параллельность задаются в общих настройках сервисов.</p>
      </section>
      <div className="sheet-actions">
        <button type="button" className="button button-primary" disabled={!savable || saving} onClick={onSave}>
          {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
          <span>Сохранить настройки проверки</span>
        </button>
      </div>
    </div>
  );
}
