import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cutToCodePoints, emptyFeedbackForm, FEEDBACK_LIMITS, feedbackProblem, FeedbackSession, type FeedbackInput, type FeedbackState } from "./feedback";

const valid: FeedbackInput = { ...emptyFeedbackForm(), title: "Сбой отчёта", description: "Отчёт не открывается после проверки проекта." };

describe("feedback checks", () => {
  it.each([
    [{ title: "ab" }, "Укажите тему от 3 до 140 символов."],
    [{ title: "  abc  " }, ""],
    [{ title: "я".repeat(141) }, "Укажите тему от 3 до 140 символов."],
    [{ description: "😀".repeat(19) }, "Добавьте описание от 20 до 4 000 символов."],
    [{ description: "😀".repeat(20) }, ""],
    [{ description: "д".repeat(4001) }, "Добавьте описание от 20 до 4 000 символов."],
    [{ contactEmail: "" }, ""],
    [{ contactEmail: "  anna@example.ru " }, ""],
    [{ contactEmail: "anna@example" }, "Проверьте почту для ответа или оставьте поле пустым."],
    [{ contactEmail: "an na@example.ru" }, "Проверьте почту для ответа или оставьте поле пустым."],
    [{ contactEmail: "a@b@example.ru" }, "Проверьте почту для ответа или оставьте поле пустым."],
    [{ contactEmail: "anna@example." }, "Проверьте почту для ответа или оставьте поле пустым."],
    [{ contactEmail: "<anna>@example.ru" }, "Проверьте почту для ответа или оставьте поле пустым."],
    [{ contactEmail: `${"a".repeat(243)}@example.ru` }, ""],
    [{ contactEmail: `${"a".repeat(244)}@example.ru` }, "Проверьте почту для ответа или оставьте поле пустым."],
  ])("%j", (patch, expected) => {
    expect(feedbackProblem({ ...valid, ...patch })).toBe(expected);
  });
});

interface Call {
  name: string;
  args: unknown[];
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

function state(patch: Partial<FeedbackState> = {}): FeedbackState {
  return { form: emptyFeedbackForm(), preview: null, items: [], busy: false, error: "", ...patch };
}

function harness() {
  const calls: Call[] = [];
  const held = { form: null as FeedbackInput | null };
  const session = new FeedbackSession({
    connected: true,
    call: <T>(name: string, ...args: unknown[]) =>
      new Promise<T>((resolve, reject) => calls.push({ name, args, resolve: resolve as (value: unknown) => void, reject })),
    setTimer: (callback, ms) => setTimeout(callback, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    held,
  });
  const open = async () => {
    const opened = session.open();
    await vi.advanceTimersByTimeAsync(0);
    calls.shift()?.resolve(state({ form: { ...emptyFeedbackForm(), title: "Старый черновик" } }));
    await opened;
  };
  return { calls, session, held, open };
}

describe("feedback session", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("takes the stored draft on opening", async () => {
    const { session, open } = harness();
    await open();
    expect(session.snapshot.loaded).toBe(true);
    expect(session.snapshot.form.title).toBe("Старый черновик");
    expect(session.snapshot.draft).toBe("saved");
  });

  it("saves the draft once, 300 ms after the last change", async () => {
    const { session, calls, open } = harness();
    await open();
    session.edit({ title: "Н" });
    await vi.advanceTimersByTimeAsync(200);
    session.edit({ title: "Но" });
    await vi.advanceTimersByTimeAsync(299);
    expect(calls).toHaveLength(0);
    expect(session.snapshot.draft).toBe("changed");
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((call) => call.name)).toEqual(["SaveFeedbackDraft"]);
    expect((calls[0].args[0] as FeedbackInput).title).toBe("Но");
    calls[0].resolve(state({ form: { ...emptyFeedbackForm(), title: "Но" } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(session.snapshot.draft).toBe("saved");
  });

  it("a reply whose answer carries an error counts as a failed save", async () => {
    const { session, calls, open } = harness();
    await open();
    session.edit({ title: "Новая тема" });
    await vi.advanceTimersByTimeAsync(300);
    calls[0].resolve(state({ error: "нет места на диске" }));
    await vi.advanceTimersByTimeAsync(0);
    expect(session.snapshot.draft).toBe("error");
    expect(session.snapshot.error).toBe("Черновик пока не сохранён: нет места на диске");
  });

  it("closing while a save is still waiting saves it before closing", async () => {
    const { session, calls, open } = harness();
    await open();
    session.edit({ title: "Последняя правка" });
    const closing = session.close();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((call) => call.name)).toEqual(["SaveFeedbackDraft"]);
    expect((calls[0].args[0] as FeedbackInput).title).toBe("Последняя правка");
    calls[0].resolve(state({ form: { ...emptyFeedbackForm(), title: "Последняя правка" } }));
    await expect(closing).resolves.toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(1);
  });

  it("a lasting save failure keeps the dialog open once; the second close goes through and keeps the text", async () => {
    const { session, calls, held, open } = harness();
    await open();
    session.edit({ title: "Текст при полном диске" });
    const first = session.close();
    await vi.advanceTimersByTimeAsync(0);
    calls.shift()?.reject(new Error("нет места на диске"));
    await expect(first).resolves.toBe(false);
    expect(session.snapshot.error).toBe("Не удалось сохранить черновик. Текст остаётся в этой панели. нет места на диске");
    expect(session.snapshot.draft).toBe("error");

    const second = session.close();
    await vi.advanceTimersByTimeAsync(0);
    calls.shift()?.reject(new Error("нет места на диске"));
    await expect(second).resolves.toBe(true);
    expect(held.form?.title).toBe("Текст при полном диске");

    const again = harness();
    again.held.form = held.form;
    await again.open();
    expect(again.session.snapshot.form.title).toBe("Текст при полном диске");
    expect(again.session.snapshot.draft).toBe("changed");
  });

  it("calls never overlap: a prepare asked during a draft save waits for it", async () => {
    const { session, calls, open } = harness();
    await open();
    session.edit(valid);
    await vi.advanceTimersByTimeAsync(300);
    expect(calls.map((call) => call.name)).toEqual(["SaveFeedbackDraft"]);
    // The dialog is not busy during a background draft save, so a preview can be asked.
    const preparing = session.prepare();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((call) => call.name)).toEqual(["SaveFeedbackDraft"]);
    calls[0].resolve(state({ form: valid }));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((call) => call.name)).toEqual(["SaveFeedbackDraft", "PrepareFeedback"]);
    calls[1].resolve(state({ form: valid, preview: { id: "m1", endpoint: "https://feedback.example/api", payload: { requestId: "m1" } } }));
    await preparing;
    expect(session.snapshot.step).toBe("preview");
  });

  it("a send without a delivered item and without an error asks to repeat, and the same message goes again", async () => {
    const { session, calls, open } = harness();
    await open();
    session.edit(valid);
    const preparing = session.prepare();
    await vi.advanceTimersByTimeAsync(0);
    const preview = { id: "m1", endpoint: "https://feedback.example/api", payload: { requestId: "m1" } };
    calls.shift()?.resolve(state({ form: valid, preview }));
    await preparing;
    session.setConsent(true);

    const sending = session.send();
    await vi.advanceTimersByTimeAsync(0);
    const first = calls.shift();
    expect(first?.args).toEqual(["m1", true]);
    first?.resolve(state({ form: valid, preview, items: [{ id: "m1", type: "bug", title: valid.title, createdAt: "2026-12-16T10:00:00Z", status: "ready", error: "" }] }));
    await sending;
    expect(session.snapshot.error).toBe("Сервер не подтвердил получение. Подготовленное сообщение сохранено; можно повторить отправку.");

    const again = session.send();
    await vi.advanceTimersByTimeAsync(0);
    const second = calls.shift();
    expect(second?.args).toEqual(["m1", true]);
    second?.resolve(
      state({
        form: valid,
        preview,
        items: [{ id: "m1", type: "bug", title: valid.title, createdAt: "2026-12-16T10:00:00Z", status: "delivered", error: "", receipt: { id: "r-7", receivedAt: "2026-12-16T10:00:02Z" } }],
      }),
    );
    await again;
    expect(session.snapshot.step).toBe("delivered");
    expect(session.snapshot.delivered?.receipt?.id).toBe("r-7");
    expect(session.snapshot.consent).toBe(false);
  });

  it("while the program sends, the state is read every 500 ms until busy ends", async () => {
    const { session, calls, open } = harness();
    await open();
    session.edit(valid);
    const preparing = session.prepare();
    await vi.advanceTimersByTimeAsync(0);
    const preview = { id: "m1", endpoint: "https://feedback.example/api", payload: { requestId: "m1" } };
    calls.shift()?.resolve(state({ form: valid, preview, busy: true }));
    await preparing;
    expect(session.busy).toBe(true);
    await vi.advanceTimersByTimeAsync(499);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((call) => call.name)).toEqual(["GetFeedbackState"]);
    calls.shift()?.reject(new Error("связь потеряна"));
    await vi.advanceTimersByTimeAsync(0);
    expect(session.busy).toBe(false);
    expect(session.snapshot.error).toBe("Не удалось прочитать состояние отправки. Подготовленное сообщение сохранено. связь потеряна");
    await vi.advanceTimersByTimeAsync(2000);
    expect(calls).toHaveLength(0);
  });
});

describe("typed field limits count code points", () => {
  const emoji = "😀";
  it.each([
    ["2,100 emoji in the description stay whole", emoji.repeat(2100), FEEDBACK_LIMITS.description, 2100],
    ["4,001 emoji are cut to 4,000", emoji.repeat(4001), FEEDBACK_LIMITS.description, 4000],
    ["a title of 100 emoji stays whole", emoji.repeat(100), FEEDBACK_LIMITS.title, 100],
    ["a title of 141 letters is cut to 140", "я".repeat(141), FEEDBACK_LIMITS.title, 140],
    ["an address of 254 characters stays", "a".repeat(254), FEEDBACK_LIMITS.contactEmail, 254],
  ])("%s", (_, text, limit, points) => {
    const cut = cutToCodePoints(text, limit);
    expect([...cut].length).toBe(points);
    expect(text.startsWith(cut)).toBe(true);
  });

  it("never splits a surrogate pair", () => {
    const cut = cutToCodePoints(`${"a".repeat(139)}${emoji}${emoji}`, 140);
    expect(cut).toBe(`${"a".repeat(139)}${emoji}`);
  });
});
