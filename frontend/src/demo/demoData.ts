// The built-in data set of the demo mode (a page opened without the program). Everything is
// computed from the row or project index, so the set is the same on every start.
import type { Bootstrap, HistoryPoint, KeywordRow, ProjectDetail, ProjectSummary, ProviderSummary } from "../api/types";
import { emptySync } from "../api/types";

/** What the page takes from this file in demo mode. */
export interface DemoData {
  demoBootstrap(): Bootstrap;
  demoProjectDetail(projectId: string): ProjectDetail;
}

const SITES: readonly [string, string][] = [
  ["Мебель Маркет", "mebel-market.example"],
  ["Диван Сити", "divan-city.example"],
  ["Уютный дом", "uyutny-dom.example"],
  ["Сантехника Плюс", "santehnika-plus.example"],
  ["Свет и декор", "svet-decor.example"],
  ["Ремонт квартир", "remont-kvartir.example"],
  ["Клининг Про", "cleaning-pro.example"],
  ["Автосервис Мотор", "motor-service.example"],
  ["Юрист онлайн", "yurist-online.example"],
  ["Стоматология Улыбка", "ulybka-dent.example"],
  ["Окна Нева", "okna-neva.example"],
  ["Двери Петербург", "dveri-spb.example"],
  ["Балтийский ремонт", "baltic-remont.example"],
  ["Такси Нева", "taxi-neva.example"],
  ["Цветы на Невском", "cvety-nevsky.example"],
  ["Казань Маркет", "kazan-market.example"],
  ["Урал Инструмент", "ural-instrument.example"],
  ["Сибирь Строй", "sibir-stroy.example"],
];

const GROUPS = ["Интернет-магазины", "Услуги / Москва", "Услуги / Санкт-Петербург", "Региональные проекты"];
const COLORS = ["#0083ce", "#34ba47", "#9171ff", "#ff7401"];
const LAST_CHECKED_AT = "2026-10-09T06:30:00Z";

// Base phrases (accusative) with the catalogue page of each.
const PHRASES: readonly [string, string][] = [
  ["диван", "divany"],
  ["кресло", "kresla"],
  ["шкаф-купе", "shkafy-kupe"],
  ["кровать", "krovati"],
  ["матрас", "matrasy"],
  ["комод", "komody"],
  ["обеденный стол", "obedennye-stoly"],
  ["стул", "stulya"],
  ["тумбу", "tumby"],
  ["книжную полку", "knizhnye-polki"],
  ["люстру", "lyustry"],
  ["ковёр", "kovry"],
  ["прихожую", "prihozhie"],
  ["кухонный гарнитур", "kuhni"],
  ["письменный стол", "pismennye-stoly"],
  ["детскую кровать", "detskie-krovati"],
  ["пуф", "pufy"],
  ["зеркало", "zerkala"],
  ["вешалку", "veshalki"],
  ["стеллаж", "stellazhi"],
  ["табурет", "taburety"],
  ["компьютерное кресло", "kompyuternye-kresla"],
  ["гардероб", "garderoby"],
  ["журнальный столик", "zhurnalnye-stoliki"],
];

const ENDINGS = [
  "",
  " в москве",
  " с доставкой",
  " недорого",
  " в интернет магазине",
  " под заказ",
  " для дома",
  " в наличии",
  " онлайн",
  " от производителя",
];

const ROW_COUNT = 240;
const RUN_COUNT = 18;

function oneDecimal(value: number): number {
  return Math.round(value * 10) / 10;
}

function demoProject(i: number): ProjectSummary {
  const [name, domain] = SITES[i];
  const petersburg = i % 3 === 1;
  return {
    id: `demo-${i + 1}`,
    name,
    domain,
    groupPath: GROUPS[Math.floor(i / 5) % GROUPS.length],
    sortOrder: i + 1,
    color: COLORS[i % COLORS.length],
    yandexRegionId: petersburg ? 2 : 213,
    yandexRegion: petersburg ? "Санкт-Петербург" : "Москва",
    googleRegionId: petersburg ? 1012045 : 1000004,
    googleRegion: petersburg ? "Saint Petersburg, Russia" : "Moscow, Russia",
    googleCountryId: 2643,
    regionNeedsReview: false,
    includeSubdomains: true,
    keywordCount: i === 0 ? 240 : 120 + 24 * i,
    lastCheckedAt: LAST_CHECKED_AT,
    statsLoaded: true,
    top10: 82 + 4 * i,
    top30: 164 + 6 * i,
    average: oneDecimal(18.7 + 0.3 * i),
    delta: i % 3 !== 0 ? 1.4 : -0.8,
    running: false,
  };
}

function demoProvider(id: string, name: string, priority: number, maxConcurrency: number): ProviderSummary {
  return {
    balanceCheckedAt: "",
    currency: "",
    tariff: "",
    accountStatus: "",
    lastError: "",
    id,
    name,
    user: "",
    enabled: false,
    configured: false,
    priority,
    maxConcurrency,
    balance: null,
    status: "not_configured",
    latencyMs: 0,
    errorRate: 0,
    useMirror: false,
    successfulRequests: 0,
    failedRequests: 0,
    inFlight: 0,
  };
}

export function demoBootstrap(): Bootstrap {
  return {
    projects: SITES.map((_, i) => demoProject(i)),
    treeNodes: [],
    jobs: [],
    providers: [
      demoProvider("xmlriver", "XMLRiver", 10, 16),
      demoProvider("xmlstock", "XMLStock", 20, 12),
      demoProvider("xmlproxy", "XMLProxy", 30, 5),
    ],
    dataPath: "Локальная папка данных",
    version: "0.4.10",
    sync: { ...emptySync(), deviceId: "demo-device" },
  };
}

function clampPosition(value: number): number {
  return Math.min(100, Math.max(1, value));
}

function rowColor(i: number): string {
  if (i % 13 === 2) return "#34ba47";
  if (i % 17 === 4) return "#ff7401";
  if (i % 29 === 7) return "#9171ff";
  return "";
}

/** Row `i` counts from 0; its id is i + 1. */
function demoRow(i: number, domain: string): KeywordRow {
  const [base, slug] = PHRASES[i % PHRASES.length];
  const url = `https://${domain}/catalog/${slug}/`;
  const yandex = i % 19 === 0 ? null : ((7 * i + 2) % 94) + 1;
  const google = i % 17 === 0 ? null : ((11 * i + 3) % 97) + 1;
  return {
    id: i + 1,
    phrase: `купить ${base}${ENDINGS[Math.floor(i / PHRASES.length)]}`,
    frequency: i % 23 === 0 ? 0 : Math.max(1, 1460 - 6 * i),
    frequencyStatus: "found",
    frequencyError: "",
    yandexPosition: yandex,
    yandexDepth: 100,
    yandexPrevious: yandex === null ? 78 : clampPosition(yandex + ((i % 7) - 3)),
    yandexPreviousStatus: "found",
    yandexPreviousDepth: 100,
    yandexUrl: yandex === null ? "" : url,
    yandexStatus: yandex === null ? "not_found" : "found",
    yandexError: "",
    googlePosition: google,
    googleDepth: 100,
    googlePrevious: google === null ? 89 : clampPosition(google + ((i % 9) - 4)),
    googlePreviousStatus: "found",
    googlePreviousDepth: 100,
    googleUrl: google === null ? "" : url,
    googleStatus: google === null ? "not_found" : "found",
    googleError: "",
    lastProvider: "",
    lastDurationMs: 0,
    lastError: "",
    active: true,
    color: rowColor(i),
  };
}

/** The demo runs, oldest first, one a day. */
export function demoHistory(): HistoryPoint[] {
  const first = Date.UTC(2026, 8, 22, 6, 30, 0);
  return Array.from({ length: RUN_COUNT }, (_, i) => ({
    checkId: `demo-check-${i + 1}`,
    status: "completed",
    completed: 720,
    total: 720,
    label: i === RUN_COUNT - 1 ? "После обновления страниц" : "",
    note: "",
    checkedAt: new Date(first + i * 86_400_000).toISOString().replace(".000Z", "Z"),
    yandexAverage: 28 - 0.53 * i + 1.8 * Math.sin(0.7 * i),
    googleAverage: 36 - 0.42 * i + 2.1 * Math.cos(0.65 * i),
    top10: 112 + 4 * i + Math.round(7 * Math.sin(i)),
    hasYandex: true,
    hasGoogle: true,
    hasFrequency: true,
  }));
}

/** The one demo report with the record of the project asked for (the first one when unknown). */
export function demoProjectDetail(projectId: string): ProjectDetail {
  const index = SITES.findIndex((_, i) => `demo-${i + 1}` === projectId);
  const project = demoProject(index < 0 ? 0 : index);
  const history = demoHistory();
  return {
    selectedCheckId: history[history.length - 1].checkId,
    project,
    keywords: Array.from({ length: ROW_COUNT }, (_, i) => demoRow(i, project.domain)),
    history,
    sourceActivityKnown: true,
  };
}
