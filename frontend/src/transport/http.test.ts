import { describe, expect, it, vi } from "vitest";
import { httpCall } from "./http";

function reply(status: number, body: string, type: string): Response {
  return new Response(body, { status, headers: { "Content-Type": type } });
}

function deps(response: Response | Error) {
  const fetch = vi.fn(async () => {
    if (response instanceof Error) throw response;
    return response;
  });
  return { fetch: fetch as unknown as typeof globalThis.fetch, onUnauthorized: vi.fn(), onAuthorized: vi.fn(), calls: fetch };
}

const JSON_TYPE = "application/json; charset=utf-8";
const TEXT_TYPE = "text/plain; charset=utf-8";

describe("httpCall", () => {
  it("posts the arguments in order with the preview headers and returns the data", async () => {
    const d = deps(reply(200, '{"data":{"id":"p1"}}\n', JSON_TYPE));
    await expect(httpCall(d, "GetProject", ["p1", 2])).resolves.toEqual({ id: "p1" });
    const [url, init] = d.calls.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/GetProject");
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json", "X-Talvex-Preview": "1" });
    expect(init.body).toBe('{"args":["p1",2]}');
    expect(d.onAuthorized).toHaveBeenCalled();
  });

  it.each([
    ["an operation's error", 400, '{"error":"проект не найден"}', JSON_TYPE, "проект не найден"],
    ["an unknown operation", 400, '{"error":"метод недоступен"}', JSON_TYPE, "метод недоступен"],
    ["a 200 reply carrying an error", 200, '{"data":null,"error":"ошибка"}', JSON_TYPE, "ошибка"],
    ["a cross-site refusal", 403, "Запрос с другого сайта запрещён\n", TEXT_TYPE, "Запрос с другого сайта запрещён"],
    ["a method refusal", 405, "Нужен POST с JSON\n", TEXT_TYPE, "Нужен POST с JSON"],
    ["a stale cookie", 401, "Откройте локальный интерфейс для подключения\n", TEXT_TYPE, "Откройте локальный интерфейс для подключения"],
    ["an empty refusal", 500, "", TEXT_TYPE, "Не удалось выполнить действие"],
    ["an HTML error page", 502, "<html>bad gateway</html>", "text/html", "Не удалось выполнить действие"],
    ["a JSON error without text", 400, '{"error":""}', JSON_TYPE, "Не удалось выполнить действие"],
    ["an unreadable 200 reply", 200, "not json", JSON_TYPE, "Не удалось выполнить действие"],
  ])("fails with the right text for %s", async (_case, status, body, type, text) => {
    const d = deps(reply(status, body, type));
    await expect(httpCall(d, "Bootstrap", [])).rejects.toHaveProperty("message", text);
  });

  it("keeps what a failed call answers beside its error, and nothing for a plain refusal", async () => {
    const counts = { projects: 2, keywords: 5, historyChecks: 3, skipped: 0, warnings: [], source: "/d", durationMillis: 0 };
    const failed = deps(reply(400, JSON.stringify({ error: "архив a.dat: нет места", data: counts }), JSON_TYPE));
    const error = await httpCall(failed, "ImportVantrelFolder", [0]).catch((e: unknown) => e);
    expect(error).toMatchObject({ message: "архив a.dat: нет места", data: counts });
    const plain = await httpCall(deps(reply(400, '{"error":"отказ"}', JSON_TYPE)), "Bootstrap", []).catch((e: unknown) => e);
    expect(plain).toHaveProperty("message", "отказ");
    expect((plain as { data?: unknown }).data).toBeUndefined();
  });

  it("fails with the general text when the program cannot be reached", async () => {
    const d = deps(new TypeError("Failed to fetch"));
    await expect(httpCall(d, "Bootstrap", [])).rejects.toHaveProperty("message", "Не удалось выполнить действие");
  });

  it("reports a 401 as a stale session and nothing else", async () => {
    for (const [status, expected] of [
      [401, 1],
      [403, 0],
      [405, 0],
    ] as const) {
      const d = deps(reply(status, "Отказ\n", TEXT_TYPE));
      await httpCall(d, "Bootstrap", []).catch(() => undefined);
      expect(d.onUnauthorized).toHaveBeenCalledTimes(expected);
      expect(d.onAuthorized).not.toHaveBeenCalled();
    }
  });

  it("reads the body as UTF-8 with bad bytes replaced and a leading BOM dropped", async () => {
    const bytes = new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode('{"data":"окна '), 0xff, 0xd0, ...new TextEncoder().encode('"}')]);
    const d = deps(new Response(bytes, { status: 200, headers: { "Content-Type": JSON_TYPE } }));
    await expect(httpCall(d, "GetProject", ["p1"])).resolves.toBe("окна \uFFFD\uFFFD");
  });

  it("returns null data for operations that answer nothing", async () => {
    const d = deps(reply(200, '{"data":null}', JSON_TYPE));
    await expect(httpCall(d, "CancelCheck", ["job"])).resolves.toBeNull();
  });
});
