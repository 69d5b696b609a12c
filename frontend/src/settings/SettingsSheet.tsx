// The settings sheet: its tabs (one file each) and the feedback link under them.

import { MessageSquarePlus } from "lucide-react";
import { useEffect, useState } from "react";
import { useAppState, useController } from "../controller/react";
import { readSettingsTab, writeSettingsTab, type SettingsTab } from "../shared/storage";
import { ModalSheet } from "../ui/ModalSheet";
import { DataTab } from "./DataTab";
import { ServicesTab } from "./ServicesTab";
import { UpdatesTab } from "./UpdatesTab";
import { ViewTab } from "./ViewTab";

const TABS: { tab: SettingsTab; label: string }[] = [
  { tab: "services", label: "Сервисы" },
  { tab: "data", label: "Данные" },
  { tab: "view", label: "Интерфейс" },
  { tab: "updates", label: "Обновления" },
];

/** The settings sheet: services, data, interface and updates. */
export function SettingsSheet({ tab: askedTab, onClose }: { tab?: SettingsTab; onClose: () => void }) {
  const controller = useController();
  const projectId = useAppState((state) => state.view.projectId);
  const [tab, setTab] = useState<SettingsTab>(() => askedTab ?? readSettingsTab());
  useEffect(() => {
    if (askedTab) setTab(askedTab);
  }, [askedTab]);
  const show = (next: SettingsTab) => {
    setTab(next);
    writeSettingsTab(next);
  };
  return (
    <ModalSheet title="Настройки" subtitle="Talvex" onClose={onClose}>
      <div className="sheet-tabs" role="tablist" aria-label="Настройки">
        {TABS.map((item) => (
          <button key={item.tab} type="button" role="tab" className={`sheet-tab${tab === item.tab ? " on" : ""}`} aria-selected={tab === item.tab} onClick={() => show(item.tab)}>
            <span>{item.label}</span>
          </button>
        ))}
      </div>
      <div role="tabpanel" aria-label={TABS.find((item) => item.tab === tab)?.label}>
        {tab === "services" ? <ServicesTab onProjectCheck={() => controller.openDialog({ name: "project-settings", projectId, tab: "check" })} /> : null}
        {tab === "data" ? <DataTab /> : null}
        {tab === "view" ? <ViewTab /> : null}
        {tab === "updates" ? <UpdatesTab /> : null}
      </div>
      <section className="sheet-section settings-feedback">
        <p className="sheet-text">Помогите улучшить программу</p>
        <button type="button" className="button" onClick={() => controller.openDialog({ name: "feedback" })}>
          <MessageSquarePlus aria-hidden="true" size={15} />
          <span>Ошибка / идея</span>
        </button>
      </section>
    </ModalSheet>
  );
}
