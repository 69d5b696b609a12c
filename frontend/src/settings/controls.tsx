// The switches and figures the settings' tabs are drawn with.

import type { ReactNode } from "react";

export function Toggle({ label, checked, disabled, title, onChange }: { label: string; checked: boolean; disabled?: boolean; title?: string; onChange: (on: boolean) => void }) {
  return (
    <label className={`switch-row${disabled ? " disabled" : ""}`} title={title}>
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={checked} disabled={disabled} onChange={(event) => onChange(event.target.checked)} />
      <span className="switch-track" aria-hidden="true" />
    </label>
  );
}

export function Figure({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="settings-figure">
      <span className="field-label">{label}</span>
      <strong>{children}</strong>
    </div>
  );
}
