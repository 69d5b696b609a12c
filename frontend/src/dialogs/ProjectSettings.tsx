import { ChevronRight, Copy, LoaderCircle, Save, TriangleAlert } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { ProjectCheckSettings, ProjectSummary } from "../api/types";
import { ModalSheet, useHeldInput } from "../ui/ModalSheet";
import { filterName } from "../shared/nameFilter";
import { defaultCheckOptions, normalizeCheckSettings, settingsFromOptions } from "../state/checkOptions";
import { useAppState, useController } from "../controller/react";
import type { ProjectSettingsTab } from "../state/uiState";
import { errorText } from "../transport/errors";
import { cloneProject, saveCheckSettings, saveProfile, saveRegions } from "./actions";
import { CheckSettingsForm } from "./CheckSettingsForm";
import { ColorChoices } from "./ColorChoices";
import { copyName, domainLines, profileValid, projectRegions, regionsValid, type ProfileDraft, type RegionsDraft } from "./forms";
import { RegionFields } from "./RegionFields";

const TABS: { tab: ProjectSettingsTab; label: string }[] = [
  { tab: "project", label: "Проект" },
  { tab: "region", label: "Регион" },
  { tab: "check", label: "Проверка" },
  { tab: "copy", label: "Копия" },
];

/**
 * One save at a time across the tabs. A save button says it is busy with aria-disabled: a
 * disabled button would drop the focus it holds to the sheet.
 */
function useSaving(): [boolean, (work: () => Promise<unknown>) => Promise<void>] {
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  const run = async (work: () => Promise<unknown>) => {
    if (busy.current) return;
    busy.current = true;
    setSaving(true);
    try {
      await work();
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };
  return [saving, run];
}

interface TabProps {
  project: ProjectSummary;
  saving: boolean;
  run(work: () => Promise<unknown>): Promise<void>;
}

function ProfileTab({ project, saving, run, checking, focus }: TabProps & { checking: boolean; focus: string }) {
  const controller = useController();
  const [saved] = useState<ProfileDraft>(() => ({ name: project.name, domains: domainLines(project.domain), color: project.color ?? "" }));
  const [draft, setDraft] = useState<ProfileDraft>(saved);
  const [subdomains, setSubdomains] = useState(project.includeSubdomains);
  useHeldInput(draft.name !== saved.name || draft.domains !== saved.domains || draft.color !== saved.color || subdomains !== project.includeSubdomains);
  const locked = checking || saving;
  const canSave = !locked && profileValid(draft);
  return (
    <form
      className="sheet-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (canSave) void run(() => saveProfile(controller, project, draft, subdomains));
      }}
    >
      <section className="sheet-section">
        <h3>Сайт проекта</h3>
        <label className="field">
          <span className="field-label">Название проекта</span>
          <input
            type="text"
            value={draft.name}
            maxLength={120}
            disabled={locked}
            data-autofocus={focus !== "color" ? true : undefined}
            onChange={(event) => setDraft({ ...draft, name: event.target.value })}
          />
        </label>
        <label className="field">
          <span className="field-label">Домены сайта</span>
          <textarea
            rows={4}
            value={draft.domains}
            maxLength={4096}
            placeholder="example.ru"
            spellCheck={false}
            disabled={locked}
            onChange={(event) => setDraft({ ...draft, domains: event.target.value })}
          />
        </label>
        <p className="sheet-hint">До 20 доменов, по одному на строку или через запятую. Используются в следующих проверках.</p>
        <label className="check-row">
          <input type="checkbox" checked={subdomains} disabled={locked} onChange={(event) => setSubdomains(event.target.checked)} />
          <span>Учитывать поддомены</span>
        </label>
        <ColorChoices label="Цвет в дереве" value={draft.color} disabled={locked} focusPicker={focus === "color"} onChange={(color) => setDraft({ ...draft, color })} />
      </section>
      {checking ? <p className="sheet-warning">Сайт проекта можно изменить после завершения текущей проверки.</p> : null}
      <div className="sheet-actions">
        <button type="submit" className="button button-primary" disabled={checking || !profileValid(draft)} aria-disabled={saving || undefined}>
          {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
          <span>Сохранить проект</span>
        </button>
      </div>
    </form>
  );
}

function RegionTab({ project, saving, run }: TabProps) {
  const controller = useController();
  const [saved] = useState<RegionsDraft>(() => projectRegions(project));
  const [draft, setDraft] = useState<RegionsDraft>(saved);
  // The ids say what was chosen (a name may still be filled in from the catalogue).
  useHeldInput(draft.yandex.id !== saved.yandex.id || draft.google.id !== saved.google.id || draft.country.id !== saved.country.id);
  const review = project.regionNeedsReview;
  const canSave = !saving && regionsValid(draft);
  const code = (id: number) => (id > 0 ? String(id) : "—");
  return (
    <div className="sheet-form">
      {review ? (
        <p className="sheet-warning">
          <TriangleAlert aria-hidden="true" size={14} />
          <span>Регион из архива не подтверждён. Выберите географию проверки перед первым съёмом.</span>
        </p>
      ) : null}
      <section className="sheet-section">
        <h3>География проверки</h3>
        <RegionFields draft={draft} onChange={setDraft} />
        <p className="sheet-hint">Для Google можно выбрать всю страну или конкретный город. Поиск по названию и ID использует полный справочник.</p>
        <details className="region-codes">
          <summary>
            <ChevronRight aria-hidden="true" size={13} />
            <span>Коды выбранных регионов</span>
          </summary>
          <dl>
            <dt>Яндекс LR</dt>
            <dd>{code(draft.yandex.id)}</dd>
            <dt>Google Region</dt>
            <dd>{code(draft.google.id)}</dd>
            <dt>Google Country</dt>
            <dd>{code(draft.country.id)}</dd>
          </dl>
        </details>
      </section>
      <div className="sheet-actions">
        <button
          type="button"
          className="button button-primary"
          disabled={!regionsValid(draft)}
          aria-disabled={saving || undefined}
          onClick={() => {
            if (canSave) void run(() => saveRegions(controller, project, draft));
          }}
        >
          {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
          <span>{review ? "Подтвердить регион" : "Сохранить регион"}</span>
        </button>
      </div>
    </div>
  );
}

function CheckTab({ project, saving, run, checking }: TabProps & { checking: boolean }) {
  const controller = useController();
  const connected = useAppState((state) => state.mode !== "demo");
  const cached = useAppState((state) => state.settings.cache[project.id]);
  const workers = useAppState((state) => state.settings.options.workers);
  const [settings, setSettings] = useState<ProjectCheckSettings | null>(() => {
    if (!connected) return settingsFromOptions(defaultCheckOptions());
    return cached ? settingsFromOptions(normalizeCheckSettings(cached, workers)) : null;
  });
  const [error, setError] = useState("");
  // The settings as they first showed: the saved ones.
  const saved = useRef<string | null>(null);
  if (settings && saved.current === null) saved.current = JSON.stringify(settings);
  useHeldInput(settings !== null && saved.current !== null && JSON.stringify(settings) !== saved.current);

  useEffect(() => {
    if (settings) return;
    let current = true;
    controller.callApp<ProjectCheckSettings>("GetProjectCheckSettings", project.id).then(
      (loaded) => {
        if (current) setSettings(settingsFromOptions(normalizeCheckSettings(loaded, workers)));
      },
      (failure: unknown) => {
        if (current) setError(errorText(failure));
      },
    );
    return () => {
      current = false;
    };
    // Loaded once, when the tab opens without cached settings.
  }, []);

  const disabled = checking || saving || !connected;
  return (
    <>
      {checking ? <p className="sheet-warning">Настройки можно изменить после завершения текущей проверки проекта.</p> : null}
      {error ? (
        <p className="sheet-error" role="alert">
          <TriangleAlert aria-hidden="true" size={14} />
          <span>{filterName(error)}</span>
        </p>
      ) : null}
      {settings ? (
        <CheckSettingsForm
          settings={settings}
          disabled={disabled}
          saving={saving}
          onChange={setSettings}
          onSave={() => void run(() => saveCheckSettings(controller, project.id, settings))}
        />
      ) : error ? null : (
        <p className="sheet-loading">
          <LoaderCircle aria-hidden="true" size={15} className="spin" />
          <span>Получаем настройки проверки…</span>
        </p>
      )}
    </>
  );
}

function CopyTab({ project, saving, run }: TabProps) {
  const controller = useController();
  const [suggested] = useState(() => copyName(project.name));
  const [name, setName] = useState(suggested);
  useHeldInput(name !== suggested);
  const canSave = !saving && name.trim() !== "";
  return (
    <form
      className="sheet-form"
      onSubmit={(event) => {
        event.preventDefault();
        if (canSave) void run(() => cloneProject(controller, project.id, name));
      }}
    >
      <section className="sheet-section">
        <h3>Копия проекта</h3>
        <label className="field">
          <span className="field-label">Название копии</span>
          <input type="text" value={name} maxLength={120} data-autofocus onChange={(event) => setName(event.target.value)} />
        </label>
        <p className="sheet-hint">Копируются настройки и запросы. История проверок остаётся в исходном проекте.</p>
      </section>
      <div className="sheet-actions">
        <button type="submit" className="button button-primary" disabled={name.trim() === ""} aria-disabled={saving || undefined}>
          {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Copy aria-hidden="true" size={15} />}
          <span>Создать копию</span>
        </button>
      </div>
    </form>
  );
}

/** "Настройки проекта": profile, regions, check settings and a copy, one tab at a time. */
export function ProjectSettings({ project, tab: startTab, focus, onClose }: { project: ProjectSummary; tab: ProjectSettingsTab; focus: string; onClose(): void }) {
  const [tab, setTab] = useState<ProjectSettingsTab>(startTab);
  const [saving, run] = useSaving();
  const checking = useAppState((state) => Boolean(state.checks.runState[project.id]) || state.checks.starting[project.id] !== undefined);
  const props = { project, saving, run };
  return (
    <ModalSheet title="Настройки проекта" subtitle={project.domain || undefined} onClose={onClose}>
      <div className="sheet-tabs" role="tablist" aria-label="Настройки проекта">
        {TABS.map((item) => (
          <button
            key={item.tab}
            type="button"
            role="tab"
            className={`sheet-tab${tab === item.tab ? " on" : ""}`}
            aria-selected={tab === item.tab}
            onClick={() => setTab(item.tab)}
          >
            <span>{item.label}</span>
            {item.tab === "region" && project.regionNeedsReview ? (
              <>
                <span className="warning-dot" aria-hidden="true" />
                <span className="sr-only">Уточните регион</span>
              </>
            ) : null}
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={TABS.find((item) => item.tab === tab)?.label}>
        {tab === "project" ? <ProfileTab {...props} checking={checking} focus={focus} /> : null}
        {tab === "region" ? <RegionTab {...props} /> : null}
        {tab === "check" ? <CheckTab {...props} checking={checking} /> : null}
        {tab === "copy" ? <CopyTab {...props} /> : null}
      </div>
    </ModalSheet>
  );
}
