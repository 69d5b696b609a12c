import { LoaderCircle, Save } from "lucide-react";
import { useRef, useState } from "react";
import type { KeywordRow } from "../api/types";
import { ModalSheet } from "../ui/ModalSheet";
import { useAppState, useController } from "../controller/react";
import { saveKeyword } from "./actions";
import { ColorChoices } from "./ColorChoices";
import { keywordChanged, phraseValid, type KeywordDraft } from "./forms";

/** "Изменить текущий запрос": the phrase, its colour and whether new checks include it. */
export function KeywordEditor({ projectId, row, onClose }: { projectId: string; row: KeywordRow; onClose(): void }) {
  const controller = useController();
  const checking = useAppState((state) => Boolean(state.checks.runState[projectId]) || state.checks.starting[projectId] !== undefined);
  const [draft, setDraft] = useState<KeywordDraft>({ phrase: row.phrase, color: row.color ?? "", active: row.active });
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  const valid = phraseValid(draft.phrase);
  const canSave = keywordChanged(row, draft) && valid && !checking && !saving;

  const save = async () => {
    if (busy.current || !canSave) return;
    busy.current = true;
    setSaving(true);
    try {
      await saveKeyword(controller, projectId, row, draft);
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  return (
    <ModalSheet title="Изменить текущий запрос" subtitle="Название, цвет и активность" onClose={() => (busy.current ? undefined : onClose())} holdsInput={keywordChanged(row, draft)}>
      <div className="sheet-form">
        <label className="field">
          <span className="field-label">Поисковый запрос</span>
          <textarea
            rows={3}
            maxLength={500}
            value={draft.phrase}
            data-autofocus
            aria-invalid={!valid}
            onChange={(event) => setDraft({ ...draft, phrase: event.target.value })}
          />
        </label>
        {!valid ? <p className="field-error">Укажите один запрос без переносов строки, до 500 символов.</p> : null}
        <p className="sheet-hint">После изменения текста потребуется новый съём; история прежнего текста сохраняется.</p>
        <ColorChoices label="Цвет запроса" value={draft.color} onChange={(color) => setDraft({ ...draft, color })} />
        <label className="check-row">
          <input type="checkbox" checked={draft.active} onChange={(event) => setDraft({ ...draft, active: event.target.checked })} />
          <span>Участвует в новых проверках</span>
        </label>
        {checking ? <p className="sheet-warning">Сохранение доступно после завершения проверки этого проекта.</p> : null}
        <div className="sheet-actions">
          <button type="button" className="button button-primary" disabled={!canSave} onClick={() => void save()}>
            {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
            <span>Сохранить запрос</span>
          </button>
        </div>
      </div>
    </ModalSheet>
  );
}
