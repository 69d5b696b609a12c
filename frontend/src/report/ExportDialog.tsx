import { LoaderCircle, Save } from "lucide-react";
import { useRef, useState } from "react";
import type { KeywordRow } from "../api/types";
import { ModalSheet } from "../ui/ModalSheet";
import { useAppState, useController } from "../controller/react";
import { CSV_TYPE, csvFileName, reportCsv, type CsvFormat } from "./csv";
import { countText } from "./numbers";

interface ExportDialogProps {
  rows: readonly KeywordRow[];
  fromSelection: boolean;
  onClose(): void;
}

const FORMATS: { format: CsvFormat; label: string; description: string }[] = [
  { format: "simple", label: "Простой", description: "Запрос · Частотность · Яндекс · Google" },
  { format: "detailed", label: "Подробный", description: "13 столбцов: позиции, частотность, статусы, глубина, изменения и страницы." },
];

/** "Экспорт таблицы": the table's rows as CSV, saved or downloaded. */
export function ExportDialog({ rows, fromSelection, onClose }: ExportDialogProps) {
  const controller = useController();
  const demo = useAppState((state) => state.mode === "demo");
  const [format, setFormat] = useState<CsvFormat>("simple");
  const [saving, setSaving] = useState(false);
  const inFlight = useRef(false);

  const save = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setSaving(true);
    try {
      const outcome = await controller.saveReportFile(csvFileName(demo), reportCsv(rows, format), CSV_TYPE);
      if (outcome.kind === "failed") controller.toast("error", outcome.error);
      if (outcome.kind !== "saved") return;
      controller.toast("ok", outcome.desktop ? `Таблица сохранена: ${outcome.path}` : `Экспортировано строк: ${countText(rows.length)}`);
      onClose();
    } finally {
      inFlight.current = false;
      setSaving(false);
    }
  };

  const subtitle = `${fromSelection ? "Выбранные запросы" : "Текущий фильтр и сортировка"} · строк: ${countText(rows.length)}`;
  return (
    <ModalSheet title="Экспорт таблицы" subtitle={subtitle} onClose={() => (inFlight.current ? undefined : onClose())}>
      <div className="export-formats" role="group" aria-label="Формат CSV">
        {FORMATS.map((item) => (
          <button
            key={item.format}
            type="button"
            className={`export-format${format === item.format ? " on" : ""}`}
            aria-pressed={format === item.format}
            onClick={() => setFormat(item.format)}
          >
            <span className="export-format-label">{item.label}</span>
            <span className="export-format-description">{item.description}</span>
          </button>
        ))}
      </div>
      <div className="export-actions">
        <button type="button" className="button button-primary" disabled={saving} onClick={() => void save()} data-autofocus>
          {saving ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : <Save aria-hidden="true" size={15} />}
          <span>{saving ? "Сохраняем…" : "Сохранить CSV"}</span>
        </button>
      </div>
    </ModalSheet>
  );
}
