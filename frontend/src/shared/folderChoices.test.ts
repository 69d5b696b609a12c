import { describe, expect, it } from "vitest";
import type { TreeNode } from "../api/types";
import { currentFolder, folderChoices } from "./folderChoices";

function node(id: string, parentId: string, sortOrder: number, projectId = "", name = id, path = name): TreeNode {
  return { id, parentId, sortOrder, name, path, projectId };
}

describe("folder choices", () => {
  const nodes = [
    node("b", "", 0, "", "Б-папка", "Б-папка"),
    node("a", "", 1, "", "а-папка", "а-папка"),
    node("main", "a", 0, "main", "Главный", "а-папка/Главный"),
    node("sub", "main", 0, "sub", "Под", "а-папка/Главный/Под"),
    node("deep", "sub", 0, "deep", "Глубже", "а-папка/Главный/Под/Глубже"),
    node("inside", "main", 1, "", "Внутри", "а-папка/Главный/Внутри"),
    node("lone", "b", 0, "lone", "Один", "Б-папка/Один"),
    node("noname", "", 2, "", "Без пути", ""),
  ];

  it("offers the root, folders and projects with children, ordered by path", () => {
    expect(folderChoices(nodes).map((choice) => choice.label)).toEqual([
      "Без папки · корень проектов",
      "Без пути",
      "а-папка",
      "а-папка/Главный",
      "а-папка/Главный/Внутри",
      "а-папка/Главный/Под",
      "Б-папка",
    ]);
  });

  it("never offers the project itself or anything below it", () => {
    expect(folderChoices(nodes, "main").map((choice) => choice.id)).toEqual(["", "noname", "a", "b"]);
    expect(folderChoices(nodes, "sub").map((choice) => choice.id)).toEqual(["", "noname", "a", "main", "inside", "b"]);
  });

  it("survives a loop of parent ids", () => {
    const loop = [node("x", "y", 0, "p"), node("y", "x", 0)];
    expect(folderChoices(loop, "p").map((choice) => choice.id)).toEqual([""]);
  });

  it.each([
    ["a project in a folder starts at its folder", "lone", "b"],
    ["a project at the root starts at the root", "other", ""],
    ["a parent that names no node starts at the root", "orphan", ""],
  ])("%s", (_, projectId, expected) => {
    const all = [...nodes, node("other", "", 3, "other"), node("orphan", "gone", 0, "orphan")];
    expect(currentFolder(all, projectId, folderChoices(all, projectId))).toBe(expected);
  });
});
