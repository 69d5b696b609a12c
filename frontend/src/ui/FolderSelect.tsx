import type { FolderChoice } from "../shared/folderChoices";

/** The folder choice of the move and new-project dialogs: "Папка", a list labelled "Папка проекта". */
export function FolderSelect({ choices, value, onChange, autoFocus = false }: { choices: readonly FolderChoice[]; value: string; onChange(id: string): void; autoFocus?: boolean }) {
  return (
    <label className="field">
      <span className="field-label">Папка</span>
      <select aria-label="Папка проекта" value={value} data-autofocus={autoFocus ? true : undefined} onChange={(event) => onChange(event.target.value)}>
        {choices.map((choice) => (
          <option key={choice.id || "root"} value={choice.id}>
            {choice.label}
          </option>
        ))}
      </select>
    </label>
  );
}
