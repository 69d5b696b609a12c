// The feedback dialog's work: the form, the local draft saved 300 ms after the last change, the
// preview, the confirmed send and the history. Every call to the program goes through one chain,
// so a draft save, a prepare, a send, a restore and the state reads never overlap.

import { errorText } from "../transport/errors";

export interface FeedbackInput {
  type: string;
  category: string;
  title: string;
  description: string;
  contactEmail: string;
  includeDiagnostics: boolean;
}

export interface FeedbackPreview {
  id: string;
  createdAt?: string;
  endpoint: string;
  payload: Record<string, unknown> & { requestId?: string; diagnostics?: unknown };
}

export interface FeedbackItem {
  id: string;
  type: string;
  title: string;
  createdAt: string;
  status: string;
  error: string;
  receipt?: { id: string; receivedAt: string } | null;
}

export interface FeedbackState {
  form?: FeedbackInput;
  preview?: FeedbackPreview | null;
  items: FeedbackItem[];
  busy: boolean;
  error: string;
}

export const FEEDBACK_CATEGORIES: { value: string; label: string }[] = [
  { value: "positions", label: "Позиции и проверка" },
  { value: "wordstat", label: "Частотность" },
  { value: "import", label: "Импорт и данные" },
  { value: "interface", label: "Интерфейс" },
  { value: "reports", label: "Отчёты" },
  { value: "updates", label: "Обновления" },
  { value: "features", label: "Новая возможность" },
  { value: "other", label: "Другое" },
];

export function emptyFeedbackForm(): FeedbackInput {
  return { type: "bug", category: "other", title: "", description: "", contactEmail: "", includeDiagnostics: false };
}

export function codePoints(text: string): number {
  return [...text].length;
}

/** The most each typed field holds, in code points (an emoji is one, as for the program). */
export const FEEDBACK_LIMITS = { title: 140, description: 4000, contactEmail: 254 } as const;

/** `text` cut to `limit` code points; a field's own length limit counts UTF-16 units instead. */
export function cutToCodePoints(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const points = [...text];
  return points.length <= limit ? text : points.slice(0, limit).join("");
}

const EMAIL = /^[^\s<>@"\\]+@[^\s<>@"\\]+\.[^\s<>@"\\]+$/u;

/** The dialog's own check before a preview: the first problem's text, or "". */
export function feedbackProblem(form: FeedbackInput): string {
  const title = codePoints(form.title.trim());
  if (title < 3 || title > 140) return "Укажите тему от 3 до 140 символов.";
  const description = codePoints(form.description.trim());
  if (description < 20 || description > 4000) return "Добавьте описание от 20 до 4 000 символов.";
  const email = form.contactEmail.trim();
  if (email && (codePoints(email) > 254 || !EMAIL.test(email))) return "Проверьте почту для ответа или оставьте поле пустым.";
  return "";
}

export type ComposeStep = "form" | "preview" | "delivered";
export type FeedbackAction = "" | "close" | "prepare" | "send" | "restore";
export type DraftLine = "saved" | "saving" | "changed" | "error";

export interface FeedbackView {
  form: FeedbackInput;
  state: FeedbackState | null;
  loaded: boolean;
  loadFailed: boolean;
  tab: "compose" | "history";
  step: ComposeStep;
  action: FeedbackAction;
  draft: DraftLine;
  error: string;
  consent: boolean;
  delivered: FeedbackItem | null;
}

export interface FeedbackDeps {
  connected: boolean;
  call<T>(name: string, ...args: unknown[]): Promise<T>;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(timer: unknown): void;
  /** A form that could not be saved when the dialog closed, kept for its next opening. */
  held: { form: FeedbackInput | null };
}

const DRAFT_DELAY_MS = 300;
const POLL_MS = 500;

function normalizeState(raw: FeedbackState | null | undefined): FeedbackState {
  const items = Array.isArray(raw?.items) ? [...raw.items] : [];
  items.sort((a, b) => (b.createdAt ?? "").localeCompare(a.createdAt ?? ""));
  return { form: raw?.form, preview: raw?.preview ?? null, items, busy: Boolean(raw?.busy), error: raw?.error ?? "" };
}

function requestId(preview: FeedbackPreview): string {
  return typeof preview.payload?.requestId === "string" && preview.payload.requestId ? preview.payload.requestId : preview.id;
}

function deliveredItem(state: FeedbackState, id: string): FeedbackItem | null {
  return state.items.find((item) => item.id === id && item.status === "delivered" && item.receipt) ?? null;
}

export class FeedbackSession {
  private view: FeedbackView;
  private readonly listeners = new Set<() => void>();
  private chain: Promise<unknown> = Promise.resolve();
  private generation = 0;
  private savedText = "";
  private draftTimer: unknown = null;
  private pollTimer: unknown = null;
  private closeRefused = false;
  private disposed = false;

  constructor(private readonly deps: FeedbackDeps) {
    this.view = {
      form: emptyFeedbackForm(),
      state: null,
      loaded: !deps.connected,
      loadFailed: false,
      tab: "compose",
      step: "form",
      action: "",
      draft: "saved",
      error: "",
      consent: false,
      delivered: null,
    };
  }

  get snapshot(): FeedbackView {
    return this.view;
  }

  get busy(): boolean {
    return this.view.action !== "" || Boolean(this.view.state?.busy);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private set(patch: Partial<FeedbackView>): void {
    if (this.disposed) return;
    this.view = { ...this.view, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  /** Calls reach the program one after another, in the order they were asked. */
  private enqueue<T>(work: () => Promise<T>): Promise<T> {
    const next = this.chain.then(work, work);
    this.chain = next.catch(() => undefined);
    return next;
  }

  /** A state from the program; with its form the form becomes the program's draft. */
  private take(raw: FeedbackState | null, withForm: boolean): FeedbackState {
    const state = normalizeState(raw);
    const patch: Partial<FeedbackView> = { state };
    if (withForm) {
      const form = { ...emptyFeedbackForm(), ...(state.form ?? {}) };
      patch.form = form;
      patch.draft = "saved";
      this.savedText = JSON.stringify(form);
      this.generation++;
    }
    this.set(patch);
    this.followBusy();
    return state;
  }

  private stepFromPreview(state: FeedbackState): void {
    if (!state.preview) return;
    const delivered = deliveredItem(state, requestId(state.preview));
    this.set(delivered ? { step: "delivered", delivered } : { step: "preview" });
  }

  // ---- opening ----

  open(): Promise<void> {
    this.disposed = false;
    if (!this.deps.connected) {
      this.set({ loaded: true });
      return Promise.resolve();
    }
    this.set({ loadFailed: false, error: "" });
    return this.enqueue(async () => {
      try {
        const state = this.take(await this.deps.call<FeedbackState>("GetFeedbackState"), true);
        this.set({ loaded: true });
        this.stepFromPreview(state);
        const held = this.deps.held.form;
        this.deps.held.form = null;
        if (held && JSON.stringify(held) !== this.savedText) this.edit(held);
      } catch (error) {
        this.set({ loadFailed: true, error: `Не удалось открыть локальный черновик: ${errorText(error)}` });
      }
    });
  }

  // ---- editing and the draft ----

  edit(patch: Partial<FeedbackInput>): void {
    if (this.busy) return;
    this.generation++;
    const form = { ...this.view.form, ...patch };
    const state = this.view.state ? { ...this.view.state, preview: null, error: "" } : null;
    this.set({ form, state, consent: false, error: "", draft: "changed" });
    this.scheduleDraft();
  }

  private scheduleDraft(): void {
    this.dropPendingDraft();
    if (!this.view.loaded || !this.deps.connected) return;
    if (JSON.stringify(this.view.form) === this.savedText) return;
    const generation = this.generation;
    this.draftTimer = this.deps.setTimer(() => {
      this.draftTimer = null;
      if (generation !== this.generation) return;
      void this.saveDraft();
    }, DRAFT_DELAY_MS);
  }

  private dropPendingDraft(): void {
    if (this.draftTimer !== null) this.deps.clearTimer(this.draftTimer);
    this.draftTimer = null;
  }

  /** Saves the form as it is when its turn comes; true when it is stored (or already was). */
  private saveDraft(errorPrefix = "Черновик пока не сохранён: "): Promise<boolean> {
    return this.enqueue(async () => {
      const form = this.view.form;
      const text = JSON.stringify(form);
      if (text === this.savedText) return true;
      const generation = this.generation;
      this.set({ draft: "saving" });
      try {
        const reply = await this.deps.call<FeedbackState>("SaveFeedbackDraft", form);
        if (reply?.error) throw new Error(reply.error);
        this.savedText = text;
        if (generation === this.generation) {
          this.take(reply, false);
          this.set({ draft: "saved" });
        }
        return true;
      } catch (error) {
        if (generation === this.generation) this.set({ draft: "error", error: `${errorPrefix}${errorText(error)}` });
        return false;
      }
    });
  }

  // ---- preview and send ----

  async prepare(): Promise<void> {
    if (this.busy || !this.deps.connected) return;
    const problem = feedbackProblem(this.view.form);
    if (problem) {
      this.set({ error: problem });
      return;
    }
    this.dropPendingDraft();
    this.set({ consent: false, error: "", action: "prepare" });
    await this.enqueue(async () => {
      try {
        const state = this.take(await this.deps.call<FeedbackState>("PrepareFeedback", this.view.form), true);
        if (state.error) this.set({ error: state.error });
        this.stepFromPreview(state);
      } catch (error) {
        this.set({ error: errorText(error) });
      }
    });
    this.set({ action: "" });
  }

  backToForm(): void {
    this.set({ step: "form", consent: false, error: "" });
  }

  setConsent(on: boolean): void {
    this.set({ consent: on });
  }

  async send(): Promise<void> {
    const preview = this.view.state?.preview;
    if (!preview || !this.view.consent || this.busy || !this.deps.connected) return;
    const id = requestId(preview);
    this.set({ action: "send", error: "" });
    await this.enqueue(async () => {
      try {
        const state = this.take(await this.deps.call<FeedbackState>("SendFeedback", preview.id, true), false);
        const delivered = deliveredItem(state, id);
        if (delivered) this.set({ step: "delivered", delivered, consent: false });
        else if (state.error) this.set({ error: state.error });
        else if (!state.busy) this.set({ error: "Сервер не подтвердил получение. Подготовленное сообщение сохранено; можно повторить отправку." });
      } catch (error) {
        this.set({ error: `Сообщение не доставлено. Подготовленный текст сохранён; повторите отправку. ${errorText(error)}` });
      }
    });
    this.set({ action: "" });
  }

  /** While a send runs in the program, its state is read every 500 ms. */
  private followBusy(): void {
    if (!this.view.state?.busy || this.pollTimer !== null || this.disposed) return;
    this.pollTimer = this.deps.setTimer(() => {
      void this.enqueue(async () => {
        try {
          const state = this.take(await this.deps.call<FeedbackState>("GetFeedbackState"), false);
          this.pollTimer = null;
          this.stepFromPreview(state);
          this.followBusy();
        } catch (error) {
          this.pollTimer = null;
          const state = this.view.state ? { ...this.view.state, busy: false } : null;
          this.set({ state, error: `Не удалось прочитать состояние отправки. Подготовленное сообщение сохранено. ${errorText(error)}` });
        }
      });
    }, POLL_MS);
  }

  newMessage(): void {
    if (this.busy) return;
    this.generation++;
    const state = this.view.state ? { ...this.view.state, preview: null, error: "" } : null;
    this.set({ form: emptyFeedbackForm(), state, error: "", consent: false, delivered: null, step: "form", draft: "changed" });
    this.scheduleDraft();
  }

  showTab(tab: "compose" | "history"): void {
    if (!this.busy) this.set({ tab });
  }

  // ---- history ----

  async restore(id: string): Promise<void> {
    if (this.busy || !this.deps.connected) return;
    this.dropPendingDraft();
    this.set({ action: "restore", error: "" });
    const saved = await this.saveDraft();
    if (saved) {
      await this.enqueue(async () => {
        try {
          const state = this.take(await this.deps.call<FeedbackState>("RestoreFeedback", id), true);
          this.set({ consent: false });
          if (state.error) this.set({ error: state.error });
          else this.set({ tab: "compose", step: state.preview ? "preview" : "form" });
        } catch (error) {
          this.set({ error: errorText(error) });
        }
      });
    }
    this.set({ action: "" });
  }

  // ---- closing ----

  /**
   * True when the dialog may close. The draft is saved first; a failed save keeps the dialog
   * open once, and a second close goes through with the unsaved form kept for the next opening,
   * so a lasting failure (a full disk) never traps the user in the dialog.
   */
  async close(): Promise<boolean> {
    if (this.busy) return false;
    this.dropPendingDraft();
    if (!this.view.loaded || !this.deps.connected) return true;
    this.set({ action: "close" });
    const saved = await this.saveDraft("Не удалось сохранить черновик. Текст остаётся в этой панели. ");
    this.set({ action: "" });
    if (saved) {
      this.closeRefused = false;
      return true;
    }
    if (this.closeRefused) {
      this.deps.held.form = this.view.form;
      return true;
    }
    this.closeRefused = true;
    return false;
  }

  dispose(): void {
    this.dropPendingDraft();
    if (this.pollTimer !== null) this.deps.clearTimer(this.pollTimer);
    this.pollTimer = null;
    this.disposed = true;
  }
}
