// The settings' Updates tab: the update's state and actions, and the update server.

import { LoaderCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useAppState, useController } from "../controller/react";
import { filterName } from "../shared/nameFilter";
import { dateText } from "../shared/runTexts";
import { errorText } from "../transport/errors";
import { Toggle } from "./controls";
import { downloadPercent, updateStatusWord } from "./settingsTexts";
import type { UpdateStatus } from "./types";

type UpdateAction = "save" | "check" | "download" | "install";

export function UpdatesTab() {
  const controller = useController();
  const connected = controller.connected;
  const startVersion = useAppState((state) => state.start.data.version);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [address, setAddress] = useState("");
  const [automatic, setAutomatic] = useState(false);
  const [changed, setChanged] = useState(false);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const busy = useRef(false);

  useEffect(() => {
    if (!connected) return;
    let live = true;
    controller
      .callApp<UpdateStatus>("GetUpdateStatus")
      .then((reply) => {
        if (!live || !reply) return;
        setStatus(reply);
        setAddress(reply.settings?.manifestUrl ?? "");
        setAutomatic(reply.settings?.automatic ?? false);
      })
      .catch((failure: unknown) => {
        if (live) setError(errorText(failure));
      });
    const stop = controller.subscribe("update:event", (payload) => {
      if (payload && typeof payload === "object") setStatus(payload as UpdateStatus);
    });
    return () => {
      live = false;
      stop();
    };
  }, [connected, controller]);

  const word = status?.status ?? "not_configured";
  const inProgress = running || word === "checking" || word === "downloading";
  const desktop = controller.desktop;

  const act = async (action: UpdateAction) => {
    if (!connected || busy.current) return;
    busy.current = true;
    setRunning(true);
    setError("");
    try {
      if (changed || action === "save") {
        const reply = await controller.callApp<UpdateStatus>("SaveUpdateSettings", { manifestUrl: address.trim(), automatic });
        if (reply) setStatus(reply);
        setChanged(false);
      }
      if (action === "check") setStatus(await controller.callApp<UpdateStatus>("CheckForUpdates"));
      else if (action === "download") setStatus(await controller.callApp<UpdateStatus>("DownloadUpdate"));
      else if (action === "install") await controller.callApp("InstallUpdate");
      else controller.toast("ok", "Настройки обновлений сохранены");
    } catch (failure) {
      const text = errorText(failure);
      setError(text);
      controller.toast("error", text);
    } finally {
      busy.current = false;
      setRunning(false);
    }
  };
  const shownError = status?.error || error;
  const published = status?.publishedAt ? dateText(status.publishedAt) : "";
  return (
    <>
      <section className="sheet-section">
        <h3>Talvex {status?.currentVersion || startVersion}</h3>
        <p className={word === "error" ? "sheet-error" : "sheet-text"} role="status">
          {inProgress ? <LoaderCircle aria-hidden="true" size={15} className="spin" /> : null} {updateStatusWord(status ? word : undefined)}
        </p>
        {status?.latestVersion ? (
          <p className="sheet-text">
            На сервере: {status.latestVersion}
            {published ? ` · ${published}` : ""}
          </p>
        ) : null}
        {status?.notes ? <p className="sheet-hint settings-notes">{filterName(status.notes)}</p> : null}
        {shownError ? <p className="sheet-error">{filterName(shownError)}</p> : null}
        {word === "downloading" ? (
          <div className="settings-progress">
            <span className="progress" role="progressbar" aria-label="Загрузка обновления" aria-valuemin={0} aria-valuemax={100} aria-valuenow={downloadPercent(status?.downloadedBytes ?? 0, status?.totalBytes ?? 0)}>
              <span className="progress-fill" style={{ width: `${downloadPercent(status?.downloadedBytes ?? 0, status?.totalBytes ?? 0)}%` }} />
            </span>
            <span>{downloadPercent(status?.downloadedBytes ?? 0, status?.totalBytes ?? 0)}%</span>
          </div>
        ) : null}
        <div className="sheet-actions">
          <button type="button" className="button" disabled={inProgress || !connected || !address.trim()} onClick={() => void act("check")}>
            Проверить
          </button>
          {word === "available" ? (
            <button type="button" className="button button-primary" disabled={inProgress} onClick={() => void act("download")}>
              Скачать
            </button>
          ) : null}
          {word === "downloaded" ? (
            <button type="button" className="button button-primary" disabled={inProgress || !status?.canInstall || !desktop} onClick={() => void act("install")}>
              Установить и перезапустить
            </button>
          ) : null}
        </div>
        {word === "downloaded" && !desktop ? <p className="sheet-hint">Установите обновление в настольном приложении.</p> : null}
        {status?.checkedAt ? <p className="sheet-hint">Последняя проверка: {dateText(status.checkedAt)}</p> : null}
      </section>
      <section className="sheet-section">
        <h3>Сервер обновлений</h3>
        <label className="field">
          <span className="field-label">Адрес подписанного манифеста</span>
          <input
            type="url"
            value={address}
            placeholder="https://updates.example.ru/talvex/stable.json"
            disabled={!connected}
            onChange={(event) => {
              setAddress(event.target.value);
              setChanged(true);
            }}
          />
        </label>
        <Toggle
          label="Проверять и скачивать автоматически"
          checked={automatic}
          disabled={!connected}
          onChange={(on) => {
            setAutomatic(on);
            setChanged(true);
          }}
        />
        <p className="sheet-hint">Проверка при запуске и каждые 6 часов. Установка выполняется кнопкой после завершения текущих проверок.</p>
        <div className="sheet-actions">
          <button type="button" className="button" disabled={!changed || inProgress || !connected} onClick={() => void act("save")}>
            Сохранить настройки
          </button>
        </div>
      </section>
    </>
  );
}
