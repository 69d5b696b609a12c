import { describe, expect, it } from "vitest";
import { emptyProjectSummary } from "../api/types";
import { menuPlace, treeMenuBox, treeMenuItems } from "./menus";
import { buildTree } from "./tree";

describe("context menus", () => {
  it.each([
    ["at the pointer", 100, 200, { left: 100, top: 200 }],
    ["kept off the left and top edges", -5, 2, { left: 8, top: 8 }],
    ["kept 244 px from the right and 238 px from the bottom", 1900, 1900, { left: 1000 - 244, top: 800 - 238 }],
  ])("stands %s", (_, x, y, expected) => {
    expect(menuPlace(x, y, 1000, 800, treeMenuBox("project"))).toEqual(expected);
  });

  it("offers what each kind of node can do", () => {
    const tree = buildTree(
      [{ ...emptyProjectSummary(), id: "main", name: "Главный" }, { ...emptyProjectSummary(), id: "sub", name: "Под" }, { ...emptyProjectSummary(), id: "solo", name: "Один" }],
      [
        { id: "f", parentId: "", sortOrder: 0, name: "Папка", path: "Папка", projectId: "" },
        { id: "main", parentId: "f", sortOrder: 0, name: "Главный", path: "Папка/Главный", projectId: "main" },
        { id: "sub", parentId: "main", sortOrder: 0, name: "Под", path: "Папка/Главный/Под", projectId: "sub" },
        { id: "solo", parentId: "", sortOrder: 1, name: "Один", path: "Один", projectId: "solo" },
      ],
    );
    const [folder, solo] = tree;
    const main = folder.children[0];
    const labels = (items: ReturnType<typeof treeMenuItems>) => items.map((item) => item.label);
    expect(labels(treeMenuItems(folder, false))).toEqual(["Создать вложенную папку", "Переименовать папку", "Свернуть папку", "Папку в корзину"]);
    expect(labels(treeMenuItems(solo, false))).toEqual([
      "Настройки проекта",
      "Переименовать",
      "Цвет проекта",
      "Создать копию",
      "Переместить в папку",
      "Проект в корзину",
      "Создать вложенную папку",
    ]);
    expect(labels(treeMenuItems(main, true)).slice(-3)).toEqual(["Создать вложенную папку", "Раскрыть папку", "Папку с подпроектами в корзину"]);
    // The confirmation counts the project itself among the projects of its branch.
    expect(main.count).toBe(2);
    expect(treeMenuBox("branch").height).toBe(300);
    expect(treeMenuBox("folder").height).toBe(145);
  });
});
