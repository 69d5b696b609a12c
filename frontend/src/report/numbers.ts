// Number texts of the summary and the strip.

const MINUS = "−";
const TINY = 1e-9;

export type Unit = "%" | " п.п." | "";

function decimalsFor(magnitude: number): number {
  if (magnitude >= 0.1) return 1;
  // As many decimals as the first significant digit needs: 0.05 → 2, 0.004 → 3.
  return Math.min(9, Math.max(1, Math.ceil(-Math.log10(magnitude) - 1e-12)));
}

/** "—" for absent, "0" for zero, "< 0,000000001" below 10⁻⁹, else ru-RU with one decimal or as many as a small value needs. */
export function summaryNumberText(value: number | null | undefined, unit: Unit = ""): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  if (value === 0) return `0${unit}`;
  const sign = value < 0 ? MINUS : "";
  const magnitude = Math.abs(value);
  if (magnitude < TINY) return `${sign}< 0,000000001${unit}`;
  const text = magnitude.toLocaleString("ru-RU", { maximumFractionDigits: decimalsFor(magnitude) });
  return text === "0" ? `0${unit}` : `${sign}${text}${unit}`;
}

/** A change: "+" in front of a gain. */
export function signedNumberText(value: number | null | undefined, unit: Unit = ""): string {
  const text = summaryNumberText(value, unit);
  return typeof value === "number" && value > 0 && Number.isFinite(value) ? `+${text}` : text;
}

/** One decimal after a decimal point, "—" when absent (the strip's average and delta). */
export function oneDecimal(value: number | null | undefined, signed = false): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  // Losses carry the minus sign, as every other change does; "-0.0" is no loss.
  const text = Math.abs(value).toFixed(1);
  if (text === "0.0") return text;
  return value < 0 ? `${MINUS}${text}` : signed ? `+${text}` : text;
}

const counts = new Intl.NumberFormat("ru-RU");

export function countText(value: number): string {
  return counts.format(value);
}

/** At most one decimal, ru-RU (chart tooltips and axis). */
export function averageText(value: number | null | undefined): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "нет данных";
  return value.toLocaleString("ru-RU", { maximumFractionDigits: 1 });
}
