import { Ban, Check } from "lucide-react";
import { COLOR_CHOICES, pickerStart } from "./forms";

interface ColorChoicesProps {
  label: string;
  value: string;
  disabled?: boolean;
  /** The free picker gets the focus (the project's "Цвет проекта" action). */
  focusPicker?: boolean;
  onChange(color: string): void;
}

/** None, the seven colours, and a free colour picker. */
export function ColorChoices({ label, value, disabled = false, focusPicker = false, onChange }: ColorChoicesProps) {
  const known = value === "" || (COLOR_CHOICES as readonly string[]).includes(value.toLowerCase());
  return (
    <div className="field">
      <span className="field-label">{label}</span>
      <div className="color-choices" role="group" aria-label={label}>
        <button
          type="button"
          className={`color-swatch none${value === "" ? " on" : ""}`}
          aria-label="Без цвета"
          aria-pressed={value === ""}
          title="Без цвета"
          disabled={disabled}
          onClick={() => onChange("")}
        >
          <Ban aria-hidden="true" size={13} />
        </button>
        {COLOR_CHOICES.map((color) => {
          const on = value.toLowerCase() === color;
          return (
            <button
              key={color}
              type="button"
              className={`color-swatch${on ? " on" : ""}`}
              style={{ background: color }}
              aria-label={`Цвет ${color}`}
              aria-pressed={on}
              title={`Цвет ${color}`}
              disabled={disabled}
              onClick={() => onChange(color)}
            >
              {on ? <Check aria-hidden="true" size={12} /> : null}
            </button>
          );
        })}
        <label className={`color-picker${!known ? " on" : ""}`} title="Другой цвет">
          <input
            type="color"
            aria-label="Другой цвет"
            value={pickerStart(value)}
            disabled={disabled}
            data-autofocus={focusPicker ? true : undefined}
            onChange={(event) => onChange(event.target.value)}
          />
        </label>
      </div>
    </div>
  );
}
