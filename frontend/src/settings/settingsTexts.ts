// Pure rules of the settings sheet: service form checks, the shared workers field, folder and
// size texts, account money, update status words.
import type { ProviderSummary, SyncInfo } from "../api/types";

export interface ServiceForm {
  enabled: boolean;
  user: string;
  key: string;
  priority: string;
  maxConcurrency: string;
  useMirror: boolean;
}

/** The form of a chosen service; a missing service gives the defaults. */
export function serviceForm(provider: ProviderSummary | undefined): ServiceForm {
  return {
    enabled: provider?.enabled ?? false,
    user: provider?.user ?? "",
    key: "",
    priority: String(provider?.priority || 10),
    maxConcurrency: String(provider?.maxConcurrency || 4),
    useMirror: provider?.useMirror ?? false,
  };
}

function wholeNumber(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  return Number(trimmed);
}

/**
 * The account step's message under the service's figures: an error only when the account answered
 * with one; a message that the data came in is a plain note. Nothing when there is no message.
 */
export function accountMessage(provider: Pick<ProviderSummary, "accountStatus" | "lastError">): { text: string; error: boolean } | null {
  if (!provider.lastError) return null;
  return { text: provider.lastError, error: provider.accountStatus === "error" };
}

/** The sync folder's line: "connected" is said only while the sync works. */
export function syncStateText(sync: Pick<SyncInfo, "enabled" | "status">): string {
  if (!sync.enabled) return "Папка синхронизации не выбрана";
  return sync.status === "error" ? "Ошибка синхронизации" : "Синхронизация подключена";
}

/** The priority and concurrency as numbers, or null when either is out of its range. */
export function serviceNumbers(form: Pick<ServiceForm, "priority" | "maxConcurrency">): { priority: number; maxConcurrency: number } | null {
  const priority = wholeNumber(form.priority);
  const maxConcurrency = wholeNumber(form.maxConcurrency);
  if (priority === null || priority < 1 || priority > 999) return null;
  if (maxConcurrency === null || maxConcurrency < 1 || maxConcurrency > 64) return null;
  return { priority, maxConcurrency };
}

/** "Общий параллелизм": bounded to 1..64, whole; an empty or unreadable entry is 1. */
export function workersEntry(text: string): number {
  const value = Number.parseFloat(text.trim());
  if (!Number.isFinite(value)) return 1;
  return Math.min(64, Math.max(1, Math.round(value)));
}

/** The folder holding the data path: cut before the last separator, roots kept with theirs. */
export function storageFolder(dataPath: string): string {
  if (!dataPath) return "Не указан";
  const cut = Math.max(dataPath.lastIndexOf("/"), dataPath.lastIndexOf("\\"));
  if (cut < 0) return dataPath;
  const keep = cut === 0 || (cut === 2 && /^[A-Za-z]:/.test(dataPath));
  return dataPath.slice(0, keep ? cut + 1 : cut);
}

const GIB = 1024 * 1024 * 1024;
const MIB = 1024 * 1024;

function upTo(value: number, digits: number): string {
  return String(Number(value.toFixed(digits))).replace(".", ",");
}

export function archiveSize(bytes: number): string {
  if (bytes >= GIB) return `${upTo(bytes / GIB, 2)} ГБ`;
  return `${upTo(bytes / MIB, 1)} МБ`;
}

const money = new Intl.NumberFormat("ru-RU", { maximumFractionDigits: 2 });
const counts = new Intl.NumberFormat("ru-RU");

export function moneyText(value: number | null | undefined, currency: string): string {
  if (value === null || value === undefined || !Number.isFinite(value)) return "—";
  const amount = money.format(value);
  if (currency === "RUB") return `${amount} ₽`;
  return currency ? `${amount} ${currency}` : amount;
}

export function countText(value: number | null | undefined): string {
  return value === null || value === undefined || !Number.isFinite(value) ? "—" : counts.format(value);
}

/** The state dot of a service line; "" draws none. */
export function serviceDot(provider: ProviderSummary): string {
  if (!provider.configured || !provider.enabled) return "";
  switch (provider.status) {
    case "error":
      return "error";
    case "paused":
    case "unsupported":
      return "paused";
    case "checking":
      return "checking";
    default:
      return "ready";
  }
}

export function updateStatusWord(status: string | undefined): string {
  switch (status) {
    case "idle":
      return "Готов к проверке";
    case "checking":
      return "Проверяем обновления…";
    case "available":
      return "Доступна новая версия";
    case "current":
      return "Установлена актуальная версия";
    case "downloading":
      return "Скачиваем обновление…";
    case "downloaded":
      return "Обновление готово к установке";
    case "error":
      return "Не удалось обновить";
    default:
      return "Сервер не подключён";
  }
}

export function downloadPercent(downloaded: number, total: number): number {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

/** Two-digit day, month, year, hours and minutes; an unreadable time gives "". */
export function shortDate(text: string | undefined): string {
  if (!text) return "";
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return "";
  return time.toLocaleString("ru-RU", { day: "2-digit", month: "2-digit", year: "2-digit", hour: "2-digit", minute: "2-digit" });
}
