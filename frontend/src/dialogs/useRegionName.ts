import { useEffect, useState } from "react";
import type { RegionOption } from "../api/types";
import { useAppState, useController } from "../controller/react";
import { regionName } from "./forms";

/**
 * The catalogue's name of region `id` (looked up whenever the id changes, when connected), or
 * `failed(id)` when the look-up fails; null until an answer for this id arrived.
 */
export function useRegionName(engine: "yandex" | "google", id: number, failed: (id: number) => string): string | null {
  const controller = useController();
  const connected = useAppState((state) => state.mode !== "demo");
  const [named, setNamed] = useState<{ id: number; name: string } | null>(null);
  useEffect(() => {
    if (!connected || id <= 0) return;
    let current = true;
    controller.callApp<RegionOption>("GetRegion", engine, id).then(
      (region) => {
        if (current) setNamed({ id, name: regionName(region) || failed(id) });
      },
      () => {
        if (current) setNamed({ id, name: failed(id) });
      },
    );
    return () => {
      current = false;
    };
    // `failed` only words the fallback.
  }, [connected, controller, engine, id]);
  return named && named.id === id ? named.name : null;
}
