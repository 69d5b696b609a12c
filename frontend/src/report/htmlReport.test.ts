import { describe, expect, it } from "vitest";
import { emptyProjectSummary, type HistoryPoint, type ProjectDetail } from "../api/types";
import { escapeHtml, htmlReport, reportFileName, type HtmlReportInput } from "./htmlReport";
import { foundYandex, keywordRow } from "./testRows";

function run(patch: Partial<HistoryPoint> = {}): HistoryPoint {
  return {
    checkId: "c-1",
    status: "completed",
    completed: 10,
    total: 10,
    label: "",
    note: "",
    checkedAt: "2026-09-22T06:30:00Z",
    yandexAverage: 3,
    googleAverage: null,
    top10: 1,
    hasYandex: true,
    hasGoogle: false,
    hasFrequency: false,
    ...patch,
  };
}

function input(detail: Partial<ProjectDetail>, patch: Partial<HtmlReportInput> = {}): HtmlReportInput {
  return {
    detail: { project: { ...emptyProjectSummary(), name: "Магазин", domain: "shop.example", yandexRegion: "Москва" }, keywords: [], history: [], ...detail },
    view: "latest",
    checkId: "",
    demo: false,
    rankColors: false,
    ...patch,
  };
}

describe("client report", () => {
  it("escapes every inserted text", () => {
    expect(escapeHtml(`<a href="x">'&'</a>`)).toBe("&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
    const html = htmlReport(
      input({
        project: { ...emptyProjectSummary(), name: `<script>alert("x")</script> & 'co'`, domain: "<i>shop</i>", yandexRegion: "<b>Москва</b>" },
        keywords: [foundYandex(2, null, { phrase: "<img src=x onerror=alert(1)>", yandexUrl: 'https://shop.example/"><script>' })],
        history: [run({ note: "<u>заметка</u>", error: "<em>сбой</em>", status: "failed" })],
      }),
    );
    expect(html).toContain("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &#39;co&#39;");
    expect(html).toContain("<title>Позиции &lt;i&gt;shop&lt;/i&gt; — Talvex</title>");
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;");
    expect(html).toContain("https://shop.example/&quot;&gt;&lt;script&gt;");
    expect(html).toContain("&lt;u&gt;заметка&lt;/u&gt;");
    expect(html).toContain("&lt;em&gt;сбой&lt;/em&gt;");
    for (const raw of ["<script", "<img", "<i>", "<b>", "<u>", "<em>"]) expect(html).not.toContain(raw);
  });

  it.each([
    ["shop.example", "talvex-shop.example.html"],
    ["shop.example/ru:8080", "talvex-shop.example_ru_8080.html"],
    ["мебель.рф", "talvex-______.__.html"],
    ["a b-c", "talvex-a_b-c.html"],
  ])("file name for %s", (domain, name) => {
    expect(reportFileName(domain)).toBe(name);
  });

  it("is one UTF-8 document in Russian, printable", () => {
    const html = htmlReport(input({}));
    expect(html.startsWith('\uFEFF<!doctype html><html lang="ru"><head><meta charset="utf-8">')).toBe(true);
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1">');
    expect(html).toContain('onclick="window.print()">Печать / сохранить PDF</button>');
    expect(html).toContain("@page{size:A4 landscape;margin:12mm}");
    expect(html).toContain("shop.example · Москва<br>Дата данных: Ещё нет проверок");
    expect(html).not.toContain("Демонстрационный отчёт");
  });

  it.each<[string, HtmlReportInput, string[]]>([
    [
      "the current list in demo mode",
      input({ project: { ...emptyProjectSummary(), domain: "d.example", regionNeedsReview: true, yandexRegion: "Москва" } }, { view: "current", demo: true }),
      ["Демонстрационный отчёт — данные приведены для примера.", "d.example · Регион не подтверждён<br>Дата данных: Текущий список проекта · последние сохранённые позиции"],
    ],
    [
      "a run with problems",
      input({ history: [run({ status: "cancelled", completed: 4, total: 10, label: "После обновления", error: "Vantrel упал" })] }),
      [
        "Дата данных: ",
        " · После обновления</p>",
        '<p class="note problem">Проверка прервана · 4/10 результатов<br>Архив упал<br>Показатели рассчитаны по доступной части результатов.</p>',
      ],
    ],
    [
      "keyword activity unknown",
      input({ sourceActivityKnown: false, project: { ...emptyProjectSummary(), domain: "x.example" } }),
      ["x.example · Регион не задан", "Активность запросов в исходном снимке не подтверждена. ТОПы и статусы — по всем строкам снимка; CTR-показатели недоступны."],
    ],
  ])("notes: %s", (_name, given, parts) => {
    const html = htmlReport(given);
    for (const part of parts) expect(html).toContain(part);
  });

  it("shows tops, metrics and every row, bands only with position colours on", () => {
    const rows = [
      foundYandex(2, 5, { phrase: "диван", yandexUrl: "https://shop.example/divany" }),
      keywordRow({ phrase: "стул", yandexStatus: "not_found", yandexDepth: 100, active: false }),
    ];
    const html = htmlReport(input({ keywords: rows }, { rankColors: true }));
    expect(html).toContain("<th>ТОП-3</th>");
    expect(html).toContain("<td>100%<small>1 из 1 известного</small><small>Покрытие 1/1</small>");
    expect(html).toContain("Яндекс: результатов 1, ошибок 0, без результата 0. Google: результатов 0, ошибок 0, без результата 1.");
    expect(html).toContain('<td>↑ 1</td><td>2<small class="gain">Динамика +3</small></td>');
    expect(html).toContain('<td class="top3">2<small>Найден · глубина 100</small></td><td class="gain">+3</td><td class="url">https://shop.example/divany</td>');
    expect(html).toContain("<td>—<small>Не найден в проверенном ТОП-100</small></td><td>—</td><td class=\"url\">—</td>");
    expect(htmlReport(input({ keywords: rows }))).not.toContain('class="top3"');
  });
});
