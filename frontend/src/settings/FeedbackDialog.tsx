import { Bug, CircleAlert, CircleCheck, Clock, LoaderCircle, Lightbulb } from "lucide-react";
import { useEffect, useState, useSyncExternalStore } from "react";
import { ModalSheet } from "../ui/ModalSheet";
import { filterName } from "../shared/nameFilter";
import { useAppState, useController } from "../controller/react";
import { codePoints, cutToCodePoints, FEEDBACK_CATEGORIES, FEEDBACK_LIMITS, FeedbackSession, type FeedbackInput, type FeedbackView } from "./feedback";
import { shortDate } from "./settingsTexts";

// A form whose save failed when the dialog closed, offered again at its next opening.
const held: { form: FeedbackInput | null } = { form: null };

function categoryLabel(value: string): string {
  return FEEDBACK_CATEGORIES.find((item) => item.value === value)?.label ?? "Другое";
}

function json(value: unknown): string {
  return JSON.stringify(value, null, 2);
}

function DraftLine({ view }: { view: FeedbackView }) {
  switch (view.draft) {
    case "saved":
      return <p className="sheet-hint">Черновик сохранён на этом компьютере</p>;
    case "saving":
      return <p className="sheet-hint">Сохраняем черновик…</p>;
    case "error":
      return <p className="sheet-error">Черновик пока не сохранён</p>;
    case "changed":
      return <p className="sheet-hint">Изменения сохраняются локально</p>;
  }
}

function ComposeForm({ session, view, busy, connected }: { session: FeedbackSession; view: FeedbackView; busy: boolean; connected: boolean }) {
  const form = view.form;
  const bug = form.type !== "idea";
  return (
    <form
      className="sheet-form"
      noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void session.prepare();
      }}
    >
      <div className="segmented" role="group" aria-label="Тип сообщения">
        <button type="button" aria-pressed={bug} className={bug ? "on" : ""} disabled={busy} onClick={() => session.edit({ type: "bug" })}>
          Ошибка
        </button>
        <button type="button" aria-pressed={!bug} className={!bug ? "on" : ""} disabled={busy} onClick={() => session.edit({ type: "idea" })}>
          Идея
        </button>
      </div>
      <label className="field">
        <span className="field-label">Раздел программы</span>
        <select value={form.category} disabled={busy} onChange={(event) => session.edit({ category: event.target.value })}>
          {FEEDBACK_CATEGORIES.map((item) => (
            <option key={item.value} value={item.value}>
              {item.label}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span className="field-label">
          Тема<span className="field-optional">3–140 символов</span>
        </span>
        <input
          type="text"
          value={form.title}
          disabled={busy}
          data-autofocus
          placeholder={bug ? "Что работает неправильно" : "Что хотелось бы добавить"}
          onChange={(event) => session.edit({ title: cutToCodePoints(event.target.value, FEEDBACK_LIMITS.title) })}
        />
      </label>
      <label className="field">
        <span className="field-label">
          {bug ? "Как повторить и что произошло" : "Как это поможет в работе"}
          <span className="field-optional">{codePoints(form.description).toLocaleString("ru-RU")} / 4 000</span>
        </span>
        <textarea
          rows={6}
          value={form.description}
          disabled={busy}
          placeholder={bug ? "Что вы сделали, какой результат ожидали и что получилось. Не менее 20 символов." : "Опишите задачу и желаемое поведение. Не менее 20 символов."}
          onChange={(event) => session.edit({ description: cutToCodePoints(event.target.value, FEEDBACK_LIMITS.description) })}
        />
      </label>
      <label className="field">
        <span className="field-label">
          Почта для ответа<span className="field-optional">необязательно</span>
        </span>
        <input type="email" value={form.contactEmail} disabled={busy} placeholder="name@example.ru" onChange={(event) => session.edit({ contactEmail: cutToCodePoints(event.target.value, FEEDBACK_LIMITS.contactEmail) })} />
      </label>
      <label className="check-row">
        <input type="checkbox" checked={form.includeDiagnostics} disabled={busy} onChange={(event) => session.edit({ includeDiagnostics: event.target.checked })} />
        <span>Добавить технические сведения</span>
      </label>
      <p className="sheet-hint">Версия, система и счётчики; без запросов, доменов и ключей. Полный состав будет виден перед отправкой.</p>
      {connected ? <DraftLine view={view} /> : null}
      <div className="sheet-actions">
        <button type="submit" className="button button-primary" disabled={busy || !connected}>
          {view.action === "prepare" ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
          <span>Предпросмотр сообщения</span>
        </button>
      </div>
    </form>
  );
}

function PreviewStep({ session, view, busy, connected }: { session: FeedbackSession; view: FeedbackView; busy: boolean; connected: boolean }) {
  const preview = view.state?.preview;
  if (!preview) return null;
  const form = view.form;
  const diagnostics = preview.payload?.diagnostics;
  return (
    <div className="sheet-form">
      <div className="settings-heading">
        <strong>
          {form.type === "idea" ? "Идея" : "Ошибка"} · {categoryLabel(form.category)}
        </strong>
        <button type="button" className="button" disabled={busy} onClick={() => session.backToForm()}>
          Изменить
        </button>
      </div>
      <div className="settings-panel">
        <strong>{form.title.trim()}</strong>
        <p className="settings-notes">{form.description.trim()}</p>
        <p className="sheet-hint">{form.contactEmail.trim() ? `Ответ на ${form.contactEmail.trim()}` : "Без почты для ответа"}</p>
      </div>
      <div className="settings-figure">
        <span className="field-label">Получатель</span>
        <strong>{preview.endpoint}</strong>
      </div>
      <details>
        <summary>Технические сведения</summary>
        {diagnostics ? <pre className="feedback-json">{json(diagnostics)}</pre> : <p className="sheet-hint">Технические сведения не добавлены.</p>}
      </details>
      <details>
        <summary>Полный состав отправки</summary>
        <pre className="feedback-json">{json(preview.payload)}</pre>
      </details>
      <label className="check-row">
        <input type="checkbox" checked={view.consent} disabled={busy} onChange={(event) => session.setConsent(event.target.checked)} />
        <span>Я проверил сообщение и согласен отправить показанные данные.</span>
      </label>
      <div className="sheet-actions">
        <button type="button" className="button button-primary" disabled={!view.consent || busy || !connected} onClick={() => void session.send()}>
          {view.action === "send" ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null}
          <span>{view.action === "send" ? "Отправляем…" : "Отправить сообщение"}</span>
        </button>
      </div>
      <p className="sheet-hint">Отправка произойдёт только по этой кнопке. При ошибке можно повторить тот же подготовленный запрос.</p>
    </div>
  );
}

function DeliveredStep({ session, view, busy }: { session: FeedbackSession; view: FeedbackView; busy: boolean }) {
  const receipt = view.delivered?.receipt;
  return (
    <div className="sheet-form">
      <h3 className="feedback-delivered">
        <CircleCheck aria-hidden="true" size={18} />
        <span>Сообщение доставлено</span>
      </h3>
      <p className="sheet-text">Сервер подтвердил получение. Рассмотрение сообщения ещё не подтверждено.</p>
      <div className="settings-figures">
        <div className="settings-figure">
          <span className="field-label">Квитанция</span>
          <strong>{receipt?.id ?? ""}</strong>
        </div>
        <div className="settings-figure">
          <span className="field-label">Получено</span>
          <strong>{shortDate(receipt?.receivedAt)}</strong>
        </div>
      </div>
      <div className="sheet-actions">
        <button type="button" className="button" disabled={busy} onClick={() => session.newMessage()}>
          Новое сообщение
        </button>
        <button type="button" className="button" disabled={busy} onClick={() => session.showTab("history")}>
          Мои сообщения
        </button>
      </div>
    </div>
  );
}

function History({ session, view, busy, connected }: { session: FeedbackSession; view: FeedbackView; busy: boolean; connected: boolean }) {
  const items = view.state?.items ?? [];
  return (
    <div className="sheet-form">
      {items.length === 0 ? <p className="sheet-hint">Здесь будут подготовленные и отправленные сообщения с квитанциями.</p> : null}
      <ul className="feedback-history">
        {items.map((item) => {
          const delivered = item.status === "delivered";
          return (
            <li key={item.id} className="settings-panel">
              <div className="settings-heading">
                <strong className="settings-import-title">
                  {item.type === "idea" ? <Lightbulb aria-hidden="true" size={15} /> : <Bug aria-hidden="true" size={15} />}
                  <span>{item.title}</span>
                </strong>
                {delivered ? <CircleCheck aria-hidden="true" size={15} /> : item.status === "error" ? <CircleAlert aria-hidden="true" size={15} /> : <Clock aria-hidden="true" size={15} />}
              </div>
              <p className="sheet-hint">
                {shortDate(item.createdAt)} · {delivered ? "Доставлено" : item.status === "error" ? "Не доставлено" : "Готово к отправке"}
              </p>
              {item.receipt ? (
                <p className="sheet-hint">
                  {item.receipt.id} · Получено {shortDate(item.receipt.receivedAt)} · рассмотрение не подтверждено
                </p>
              ) : null}
              {item.error ? <p className="sheet-error">{filterName(item.error)}</p> : null}
              {!delivered ? (
                <div className="sheet-actions">
                  <button type="button" className="button" disabled={busy || !connected} onClick={() => void session.restore(item.id)}>
                    Открыть и проверить
                  </button>
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
      <p className="sheet-hint">История хранится на этом компьютере. «Доставлено» означает подтверждение сервера, без подтверждения рассмотрения.</p>
    </div>
  );
}

/** The feedback dialog: compose, preview, confirmed send, history. */
export function FeedbackDialog({ onClose }: { onClose: () => void }) {
  const controller = useController();
  const version = useAppState((state) => state.start.data.version);
  const connected = controller.connected;
  const [session] = useState(
    () =>
      new FeedbackSession({
        connected,
        call: (name, ...args) => controller.callApp(name, ...args),
        setTimer: (callback, ms) => window.setTimeout(callback, ms),
        clearTimer: (timer) => window.clearTimeout(timer as number),
        held,
      }),
  );
  const view = useSyncExternalStore(session.subscribe, () => session.snapshot);
  const [reload, setReload] = useState(0);
  useEffect(() => {
    void session.open();
    return () => session.dispose();
  }, [session, reload]);
  const busy = view.action !== "" || Boolean(view.state?.busy);
  const close = () => {
    if (busy) return;
    void session.close().then((ok) => {
      if (ok) onClose();
    });
  };
  const items = view.state?.items.length ?? 0;
  const shownError = view.error || view.state?.error || "";
  return (
    <ModalSheet
      title="Ошибка / идея"
      subtitle={`Talvex ${version}`.trim()}
      onClose={close}
      closeLabel="Закрыть обратную связь"
      closeTitle="Сохранить черновик и закрыть"
      closing={view.action === "close"}
      closeDisabled={busy}
    >
      <div className="sheet-tabs" role="tablist" aria-label="Обратная связь">
        <button type="button" role="tab" className={`sheet-tab${view.tab === "compose" ? " on" : ""}`} aria-selected={view.tab === "compose"} disabled={busy} onClick={() => session.showTab("compose")}>
          Сообщение
        </button>
        <button type="button" role="tab" className={`sheet-tab${view.tab === "history" ? " on" : ""}`} aria-selected={view.tab === "history"} disabled={busy} onClick={() => session.showTab("history")}>
          Мои сообщения {items}
        </button>
      </div>
      {!connected ? <p className="sheet-warning">Демонстрационный режим. Отправка и локальное сохранение доступны в подключённом приложении.</p> : null}
      {view.state?.busy && view.action === "" ? <p className="sheet-hint">Отправка выполняется. Читаем локальное состояние…</p> : null}
      {shownError ? (
        <p className="sheet-error" role="alert">
          {filterName(shownError)}
        </p>
      ) : null}
      {!view.loaded ? (
        view.loadFailed ? (
          <div className="sheet-loading">
            <CircleAlert aria-hidden="true" size={18} />
            <button type="button" className="button" onClick={() => setReload((n) => n + 1)}>
              Повторить чтение черновика
            </button>
          </div>
        ) : (
          <p className="sheet-loading">
            <LoaderCircle aria-hidden="true" size={16} className="spin" />
            <span>Открываем локальный черновик…</span>
          </p>
        )
      ) : view.tab === "history" ? (
        <History session={session} view={view} busy={busy} connected={connected} />
      ) : view.step === "preview" && view.state?.preview ? (
        <PreviewStep session={session} view={view} busy={busy} connected={connected} />
      ) : view.step === "delivered" ? (
        <DeliveredStep session={session} view={view} busy={busy} />
      ) : (
        <ComposeForm session={session} view={view} busy={busy} connected={connected} />
      )}
    </ModalSheet>
  );
}
