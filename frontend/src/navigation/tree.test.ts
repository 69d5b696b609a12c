import { describe, expect, it } from "vitest";
import { emptyProjectSummary, type ProjectSummary, type TreeNode } from "../api/types";
import { buildFallbackTree, buildTree, folderIds, visibleRows, type ShownNode } from "./tree";

function project(id: string, patch: Partial<ProjectSummary> = {}): ProjectSummary {
  return { ...emptyProjectSummary(), id, name: id, domain: `${id}.ru`, ...patch };
}

function node(id: string, parentId: string, sortOrder: number, projectId = "", name = id, path = name): TreeNode {
  return { id, parentId, sortOrder, name, path, projectId };
}

/** The tree as "id(count)[children]" lines, for comparing whole shapes at once. */
function shape(nodes: readonly ShownNode[]): string[] {
  return nodes.map((item) => {
    const own = `${item.id}(${item.count})${item.project ? `=${item.project.id}` : ""}`;
    return item.children.length ? `${own}[${shape(item.children).join(" ")}]` : own;
  });
}

describe("the tree from tree nodes", () => {
  it.each<[string, TreeNode[], ProjectSummary[], string[]]>([
    [
      "children under their parents, ordered by sort order with ties in arrival order",
      [node("f", "", 2), node("b", "f", 5, "b"), node("a", "f", 1, "a"), node("c", "f", 5, "c"), node("top", "", 1, "top")],
      [project("a"), project("b"), project("c"), project("top")],
      ["top(1)=top", "f(3)[a(1)=a b(1)=b c(1)=c]"],
    ],
    [
      "a parent that names no node makes a root",
      [node("f", "", 1), node("p", "gone", 0, "p")],
      [project("p")],
      ["p(1)=p", "f(0)"],
    ],
    [
      "a node that is its own parent is a root",
      [node("p", "p", 0, "p")],
      [project("p")],
      ["p(1)=p"],
    ],
    [
      "a project counts itself and its sub-projects",
      [node("main", "", 0, "main"), node("sub1", "main", 0, "sub1"), node("sub2", "main", 1, "sub2")],
      [project("main"), project("sub1"), project("sub2")],
      ["main(3)=main[sub1(1)=sub1 sub2(1)=sub2]"],
    ],
    [
      "a node naming a project that is not listed shows as a plain folder",
      [node("n", "", 0, "archived"), node("p", "n", 0, "p")],
      [project("p")],
      ["n(1)[p(1)=p]"],
    ],
    [
      "a project without a node becomes a root; one without an order goes last",
      [node("f", "", 5), node("p", "f", 0, "p")],
      [project("p"), project("loose", { sortOrder: 3 }), project("unordered", { sortOrder: 0 })],
      ["project:loose(1)=loose", "f(1)[p(1)=p]", "project:unordered(1)=unordered"],
    ],
    [
      // Two nodes that name each other as parent: no root reaches them. Their projects stay on
      // screen, the first of them promoted to a root.
      "a two-node parent loop is promoted to a root instead of vanishing",
      [node("root", "", 0, "r"), node("x", "y", 1, "x"), node("y", "x", 2, "y")],
      [project("r"), project("x"), project("y")],
      ["root(1)=r", "x(2)=x[y(1)=y]"],
    ],
    [
      "a loop hanging below a chain keeps the chain under its promoted node",
      [node("a", "c", 0), node("b", "a", 0), node("c", "b", 0), node("leaf", "b", 1, "leaf")],
      [project("leaf")],
      ["a(1)[b(1)[c(0) leaf(1)=leaf]]"],
    ],
  ])("%s", (_, nodes, projects, expected) => {
    expect(shape(buildTree(projects, nodes))).toEqual(expected);
  });

  it("shows every project of a loop of three, each once", () => {
    const nodes = [node("x", "z", 0, "x"), node("y", "x", 0, "y"), node("z", "y", 0, "z")];
    const tree = buildTree([project("x"), project("y"), project("z")], nodes);
    const rows = visibleRows(tree, new Set(), "", new Set());
    expect(rows.map((row) => row.node.project?.id)).toEqual(["x", "y", "z"]);
  });
});

describe("the tree from group paths", () => {
  it.each<[string, ProjectSummary[], string[]]>([
    [
      "folders from '/' and '\\' with blanks trimmed and empty parts dropped, in order of the first project",
      [project("a", { groupPath: " Услуги / Москва " }), project("b", { groupPath: "Магазины" }), project("c", { groupPath: "Услуги\\\\Москва\\" })],
      ["folder:Услуги(2)[folder:Услуги/Москва(2)[project:a(1)=a project:c(1)=c]]", "folder:Магазины(1)[project:b(1)=b]"],
    ],
    [
      "a project takes over the folder named after it inside its group",
      [project("sub", { groupPath: "Клиенты/Окна" }), project("okna", { name: "Окна", groupPath: "Клиенты" })],
      ["folder:Клиенты(2)[folder:Клиенты/Окна(2)=okna[project:sub(1)=sub]]"],
    ],
    [
      "or the folder named after its domain",
      [project("sub", { groupPath: "okna.ru" }), project("okna", { name: "Окна", domain: "okna.ru" })],
      ["folder:okna.ru(2)=okna[project:sub(1)=sub]"],
    ],
    [
      "a folder already taken over is not taken twice",
      [project("sub", { groupPath: "Окна" }), project("first", { name: "Окна" }), project("second", { name: "Окна" })],
      ["folder:Окна(2)=first[project:sub(1)=sub]", "project:second(1)=second"],
    ],
    [
      "projects without a group stay at the root, ordered by their own sort order or else their place",
      [project("late", { sortOrder: 9 }), project("first"), project("second")],
      ["project:first(1)=first", "project:second(1)=second", "project:late(1)=late"],
    ],
  ])("%s", (_, projects, expected) => {
    expect(shape(buildFallbackTree(projects))).toEqual(expected);
  });

  it("names a taken-over folder after its project and orders it by the smaller of the two places", () => {
    const tree = buildFallbackTree([project("x"), project("sub", { groupPath: "окна" }), project("okna", { name: "окна", sortOrder: -5 })]);
    const taken = tree.find((item) => item.id === "folder:окна")!;
    expect(taken.project?.id).toBe("okna");
    expect(taken.sortOrder).toBe(-5);
    expect(tree.map((item) => item.id)).toEqual(["folder:окна", "project:x"]);
  });
});

describe("rows and folder ids", () => {
  const nodes = [
    node("services", "", 0, "", "Услуги", "Услуги"),
    node("moscow", "services", 0, "", "Москва", "Услуги/Москва"),
    node("p1", "moscow", 0, "p1", "Окна", "Услуги/Москва/Окна"),
    node("p2", "services", 1, "p2", "Двери", "Услуги/Двери"),
    node("shop", "", 1, "shop", "Магазин", "Магазин"),
  ];
  const projects = [project("p1", { name: "Окна" }), project("p2", { name: "Двери" }), project("shop", { name: "Магазин" })];
  const tree = buildTree(projects, nodes);
  const ids = (rows: ReturnType<typeof visibleRows>) => rows.map((row) => `${"·".repeat(row.depth)}${row.node.id}`);

  it("lists every node with children as a folder", () => {
    expect(folderIds(tree)).toEqual(["services", "moscow"]);
  });

  it("hides what is below a collapsed node, and nothing else", () => {
    expect(ids(visibleRows(tree, new Set(), "", new Set()))).toEqual(["services", "·moscow", "··p1", "·p2", "shop"]);
    expect(ids(visibleRows(tree, new Set(["moscow"]), "", new Set()))).toEqual(["services", "·moscow", "·p2", "shop"]);
    expect(ids(visibleRows(tree, new Set(["services"]), " ", new Set()))).toEqual(["services", "shop"]);
  });

  it("shows a searched folder with its projects expanded, even when it is collapsed", () => {
    // The sidebar search passes a project when its node path holds the query.
    const rows = visibleRows(tree, new Set(["services", "moscow"]), "  МОСКВА ", new Set(["p1"]));
    expect(ids(rows)).toEqual(["services", "·moscow", "··p1"]);
  });

  it("shows a project that passed the search with its ancestors only", () => {
    expect(ids(visibleRows(tree, new Set(), "двери", new Set(["p2"])))).toEqual(["services", "·p2"]);
    expect(visibleRows(tree, new Set(), "нет такого", new Set())).toEqual([]);
  });
});
