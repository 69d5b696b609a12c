// The rules of the project dialogs' fields: what may be saved and what goes to the program.
// Lengths count characters as the program does (code points, not UTF-16 units).

import type { CreateProjectInput, KeywordRow, ProjectSummary, RegionOption, UpdateKeywordInput } from "../api/types";
import { cleanRunLabel } from "../shared/runTexts";
import { isHexColor } from "../shared/texts";

export function charCount(text: string): number {
  return Array.from(text).length;
}

/** The first `limit` characters (code points). */
export function firstChars(text: string, limit: number): string {
  return [...text].slice(0, limit).join("");
}

// ---- colours ----

export const COLOR_CHOICES = ["#ff0008", "#ff7401", "#34ba47", "#0083ce", "#9171ff", "#83d6ac", "#f3989e"] as const;

/** Where the free colour picker starts. */
export function pickerStart(color: string): string {
  return isHexColor(color) ? color : "#9171ff";
}

// ---- keyword editor ----

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

/** One phrase: non-empty once trimmed, at most 500 characters, no control characters (so no line breaks). */
export function phraseValid(text: string): boolean {
  const phrase = text.trim();
  return phrase !== "" && charCount(phrase) <= 500 && !CONTROL.test(phrase);
}

export interface KeywordDraft {
  phrase: string;
  color: string;
  active: boolean;
}

export function keywordChanged(row: KeywordRow, draft: KeywordDraft): boolean {
  return draft.phrase.trim() !== row.phrase || draft.color !== (row.color ?? "") || draft.active !== row.active;
}

/** The update: the trimmed phrase always, the colour and activity only when they changed. */
export function keywordUpdate(projectId: string, row: KeywordRow, draft: KeywordDraft): UpdateKeywordInput {
  const input: UpdateKeywordInput = { projectId, keywordId: row.id, phrase: draft.phrase.trim() };
  if (draft.color !== (row.color ?? "")) input.color = draft.color;
  if (draft.active !== row.active) input.active = draft.active;
  return input;
}

// ---- run label ----

export const LABEL_LIMIT = 120;
export const NOTE_LIMIT = 4000;

/** The label as it is saved: without the run's own date in front. */
export function savedLabel(label: string, checkedAt: string): string {
  return cleanRunLabel(label, checkedAt);
}

export function labelFits(label: string, checkedAt: string): boolean {
  return charCount(savedLabel(label, checkedAt)) <= LABEL_LIMIT;
}

// ---- project profile ----

/** The project's domains, one per line, for the domains field. */
export function domainLines(domain: string): string {
  return domain
    .split(",")
    .map((part) => part.trim())
    .filter((part) => part !== "")
    .join("\n");
}

const utf8 = new TextEncoder();

export interface ProfileDraft {
  name: string;
  domains: string;
  color: string;
}

export function profileValid(draft: ProfileDraft): boolean {
  const name = charCount(draft.name.trim());
  const colorOk = draft.color === "" || isHexColor(draft.color);
  const domainsOk = draft.domains.trim() !== "" && utf8.encode(draft.domains).length <= 4096;
  return name >= 1 && name <= 120 && colorOk && domainsOk;
}

/** "<first 110 characters of the name> — копия". */
export function copyName(name: string): string {
  return `${firstChars(name, 110)} — копия`;
}

// ---- regions ----

/** A region as the dialogs hold it: its id and shown name. */
export interface RegionValue {
  id: number;
  name: string;
}

export function regionName(region: Pick<RegionOption, "name" | "localizedName">): string {
  return region.localizedName || region.name;
}

export interface RegionsDraft {
  yandex: RegionValue;
  google: RegionValue;
  /** The Google country; its name is looked up by id. */
  country: RegionValue;
}

/** A Google country chosen: it is also the Google region. */
export function googleCountryChosen(draft: RegionsDraft, country: RegionOption): RegionsDraft {
  const value = { id: country.id, name: regionName(country) };
  return { ...draft, country: value, google: value };
}

/**
 * A Google region chosen: the country becomes the region itself when it is a country, else the
 * region's country (0 when it names none).
 */
export function googleRegionChosen(draft: RegionsDraft, region: RegionOption): RegionsDraft {
  const isCountry = (region.targetType ?? "").toLowerCase() === "country";
  const countryId = isCountry ? region.id : (region.countryId ?? 0);
  const countryName = isCountry ? regionName(region) : (region.countryName ?? "");
  return { ...draft, google: { id: region.id, name: regionName(region) }, country: { id: countryId, name: countryName } };
}

export function regionsValid(draft: RegionsDraft): boolean {
  return draft.yandex.id > 0 && draft.google.id > 0 && draft.country.id > 0 && draft.yandex.name.trim() !== "" && draft.google.name.trim() !== "";
}

export function projectRegions(project: ProjectSummary): RegionsDraft {
  if (project.regionNeedsReview) {
    const none = { id: 0, name: "" };
    return { yandex: none, google: none, country: none };
  }
  return {
    yandex: { id: project.yandexRegionId, name: project.yandexRegion },
    google: { id: project.googleRegionId, name: project.googleRegion },
    country: { id: project.googleCountryId, name: "" },
  };
}

// ---- new project ----

export const NEW_PROJECT_REGIONS: RegionsDraft = {
  yandex: { id: 225, name: "Россия" },
  google: { id: 2643, name: "Россия" },
  country: { id: 2643, name: "Россия" },
};

export const SAMPLE_DOMAIN = "example.ru";

/** The host typed: no "http://", "https://" or "www." in front, nothing from the first "/" on. */
export function cleanDomain(input: string): string {
  let domain = input.trim().replace(/^https?:\/\//i, "").replace(/^www\./i, "");
  const slash = domain.indexOf("/");
  if (slash >= 0) domain = domain.slice(0, slash);
  return domain;
}

export function domainUsable(domain: string): boolean {
  return domain.includes(".");
}

export function createAllowed(draft: RegionsDraft): boolean {
  return draft.yandex.id !== 0 && draft.google.id !== 0 && draft.country.id !== 0;
}

export function createInput(name: string, domain: string, regions: RegionsDraft): CreateProjectInput {
  return {
    name: name.trim(),
    domain,
    yandexRegionId: regions.yandex.id,
    yandexRegion: regions.yandex.name,
    googleRegionId: regions.google.id,
    googleRegion: regions.google.name,
    googleCountryId: regions.country.id,
    includeSubdomains: true,
  };
}

// ---- adding keywords ----

/** The lines (split at LF or CR LF) that are not blank. */
export function phraseCount(text: string): number {
  return text.split(/\r?\n/).filter((line) => line.trim() !== "").length;
}

// ---- adding keywords ----

/** The program's limit of one call's body over its loopback interface. */
export const CALL_BODY_LIMIT = 2 * 1024 * 1024;
/** A part's size: well under the limit, so that each call stays short and the progress moves. */
const PART_BYTES = 1024 * 1024;

/** The UTF-8 bytes of `text` inside a JSON string, its escapes counted. */
function jsonStringBytes(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code === 0x22 || code === 0x5c) bytes += 2;
    else if (code < 0x20) bytes += 6;
    else if (code < 0x80) bytes += 1;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

/**
 * The pasted list in parts of whole lines whose calls each fit the body limit, or the number of
 * the first line (from 1) that does not fit even alone.
 */
export function keywordParts(projectId: string, text: string): { parts: string[] } | { tooLong: number } {
  const overhead = utf8.encode(JSON.stringify({ args: [projectId, ""] })).length;
  const lines = text.split("\n");
  const parts: string[] = [];
  let part: string[] = [];
  let bytes = 0;
  for (let i = 0; i < lines.length; i++) {
    // The line as it is written inside the JSON string, with the line break that joins it.
    const size = jsonStringBytes(lines[i]) + 2;
    if (overhead + size > CALL_BODY_LIMIT) return { tooLong: i + 1 };
    if (part.length > 0 && overhead + bytes + size > PART_BYTES) {
      parts.push(part.join("\n"));
      part = [];
      bytes = 0;
    }
    part.push(lines[i]);
    bytes += size;
  }
  if (part.length > 0) parts.push(part.join("\n"));
  return { parts };
}
