import { describe, expect, it } from "vitest";
import { emptyBootstrap, emptyProjectDetail, normalizeBootstrap, normalizeDetail } from "./types";

describe("empty records", () => {
  it("start data before the first reply has empty lists and a disabled sync", () => {
    expect(emptyBootstrap()).toEqual({
      projects: [],
      treeNodes: [],
      jobs: [],
      providers: [],
      dataPath: "",
      version: "",
      sync: { enabled: false, path: "", deviceId: "", status: "disabled", lastSyncAt: "", lastError: "", applied: 0 },
    });
  });

  it("the empty detail has a blank project with null average, delta and last check", () => {
    const detail = emptyProjectDetail();
    expect(detail.keywords).toEqual([]);
    expect(detail.history).toEqual([]);
    expect(detail.project).toMatchObject({
      name: "",
      domain: "",
      groupPath: "",
      yandexRegionId: 0,
      googleRegionId: 0,
      keywordCount: 0,
      lastCheckedAt: null,
      top10: 0,
      top30: 0,
      average: null,
      delta: null,
      running: false,
    });
  });

  it("each call gives fresh lists", () => {
    const a = emptyBootstrap();
    a.projects.push(normalizeDetail(null).project);
    expect(emptyBootstrap().projects).toEqual([]);
  });
});

describe("normalisation of replies", () => {
  it("null lists of the start data become empty and the rest is kept", () => {
    const boot = normalizeBootstrap({ projects: null, treeNodes: null, jobs: null, providers: null, dataPath: "/d", version: "0.4.12", sync: null });
    expect(boot.projects).toEqual([]);
    expect(boot.treeNodes).toEqual([]);
    expect(boot.jobs).toEqual([]);
    expect(boot.providers).toEqual([]);
    expect(boot.dataPath).toBe("/d");
    expect(boot.sync.status).toBe("disabled");
  });

  it("a null reply gives the empty records", () => {
    expect(normalizeBootstrap(null)).toEqual(emptyBootstrap());
    expect(normalizeDetail(undefined)).toEqual(emptyProjectDetail());
  });

  it("a detail with null lists keeps its selected run", () => {
    const detail = normalizeDetail({ selectedCheckId: "c1", keywords: null, history: null, project: { ...emptyProjectDetail().project, name: "P" } });
    expect(detail.selectedCheckId).toBe("c1");
    expect(detail.project.name).toBe("P");
    expect(detail.keywords).toEqual([]);
    expect(detail.history).toEqual([]);
  });
});
