import { useVirtualizer } from "@tanstack/react-virtual";
import { useDrawnStop } from "../ui/drawnStop";
import { moveFocusAmong } from "../shared/listKeys";
import { ChevronDown, ChevronRight, Ellipsis, Folder, FolderOpen, RotateCw } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { countText } from "../shared/runTexts";
import { isHexColor, projectMatchesQuery } from "../shared/texts";
import type { RunState } from "../state/checksState";
import { useAppState, useController } from "../controller/react";
import { projectActionDialog } from "./actions";
import { ContextMenu, type MenuAt, type MenuItem } from "./ContextMenu";
import { allCollapsed, folderToggled, foldersListed, readFolderState, writeFolderState, type FolderState } from "./folderState";
import { nodeKind, treeMenuBox, treeMenuItems } from "./menus";
import { folderIds, projectPaths, projectTree, visibleRows, type ShownNode, type TreeRow } from "./tree";
import { countWith, KEYWORDS, PROJECTS, RESULTS } from "../shared/plural";
import { initialScrollRect } from "../shared/scrollRect";

const OVERSCAN = 12;

function retrying(run: RunState): boolean {
  return run.activeCells.some((cell) => cell.status === "retrying" || cell.status === "verifying" || (cell.retry ?? 0) > 0);
}

/** The row's name: its own name, then apart from it the count or the running check's percent. */
function rowName(node: ShownNode, percent: number | null): string {
  if (percent !== null) return `${node.name}, проверка ${percent}%`;
  return `${node.name}, ${node.project ? countWith(node.project.keywordCount, KEYWORDS) : countWith(node.count, PROJECTS)}`;
}

function rowTooltip(node: ShownNode): string {
  if (!node.project) return node.path;
  const project = node.project;
  const head = `${project.name} · ${project.domain} · ${countWith(project.keywordCount, KEYWORDS)}`;
  return node.children.length > 0 ? `${head}\nПодпроектов: ${countText(node.count - 1)}` : head;
}

function ProgressRing({ percent }: { percent: number }) {
  const circumference = 2 * Math.PI * 6;
  const filled = Math.max(0, Math.min(100, percent)) / 100;
  return (
    <svg className="progress-ring" viewBox="0 0 16 16" width={16} height={16} aria-hidden="true">
      <circle className="ring-track" cx={8} cy={8} r={6} />
      <circle className="ring-fill" cx={8} cy={8} r={6} strokeDasharray={circumference} strokeDashoffset={circumference * (1 - filled)} />
    </svg>
  );
}

interface RowProps {
  row: TreeRow;
  top: number;
  collapsed: boolean;
  active: boolean;
  /** The row's menu is open. */
  menuOpen: boolean;
  /** The row holds the tree's one Tab stop. */
  tabStop: boolean;
  run: RunState | undefined;
  onToggle(id: string): void;
  onOpen(node: ShownNode): void;
  onSettings(node: ShownNode): void;
  onMenu(node: ShownNode, at: MenuAt): void;
}

const TreeRowView = memo(function TreeRowView({ row, top, collapsed, active, menuOpen, tabStop, run, onToggle, onOpen, onSettings, onMenu }: RowProps) {
  const { node, depth } = row;
  const hasChildren = node.children.length > 0;
  const project = node.project;
  const again = run ? retrying(run) : false;
  const classes = ["tree-row"];
  if (active) classes.push("active");
  if (run) classes.push("checking");
  if (again) classes.push("retrying");
  const menuLabel = project ? `Действия проекта: ${node.name}` : `Действия папки: ${node.name}`;
  const menuTitle = project ? "Настройки, название, цвет, копия и корзина" : "Раскрытие и корзина папки";
  const openMenu = (event: MouseEvent<HTMLElement>, fromButton: boolean) => {
    event.preventDefault();
    event.stopPropagation();
    const target = event.currentTarget;
    if (fromButton) {
      const box = target.getBoundingClientRect();
      onMenu(node, { x: box.left, y: box.bottom, returnTo: target });
    } else {
      onMenu(node, { x: event.clientX, y: event.clientY, returnTo: target.querySelector<HTMLElement>(".tree-main") });
    }
  };
  // The row's other controls are reached from its main button: the context-menu key (or
  // Shift+F10) opens the menu under the menu button, Right and Left open and close a folder.
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
      event.preventDefault();
      const button = event.currentTarget.parentElement?.querySelector<HTMLElement>(".tree-menu-button");
      const box = (button ?? event.currentTarget).getBoundingClientRect();
      onMenu(node, { x: box.left, y: box.bottom, returnTo: event.currentTarget });
    } else if (hasChildren && !event.shiftKey && ((event.key === "ArrowRight" && collapsed) || (event.key === "ArrowLeft" && !collapsed))) {
      event.preventDefault();
      onToggle(node.id);
    }
  };
  return (
    <div
      className={classes.join(" ")}
      style={{ transform: `translateY(${top}px)`, paddingLeft: 5 + 14 * depth }}
      onContextMenu={(event) => openMenu(event, false)}
    >
      {hasChildren ? (
        <button
          type="button"
          className="tree-expander"
          tabIndex={-1}
          aria-expanded={!collapsed}
          aria-label={collapsed ? `Раскрыть: ${node.name}` : `Свернуть: ${node.name}`}
          title={collapsed ? `Раскрыть: ${node.name}` : `Свернуть: ${node.name}`}
          onClick={() => onToggle(node.id)}
        >
          {collapsed ? <ChevronRight aria-hidden="true" size={13} /> : <ChevronDown aria-hidden="true" size={13} />}
        </button>
      ) : (
        <span className="tree-expander-space" aria-hidden="true" />
      )}
      <button
        type="button"
        className="tree-main"
        data-node={node.id}
        tabIndex={tabStop ? 0 : -1}
        title={rowTooltip(node)}
        aria-label={rowName(node, run ? Math.round(run.percent) : null)}
        aria-current={active ? "true" : undefined}
        onClick={() => (project ? onOpen(node) : onToggle(node.id))}
        onDoubleClick={() => {
          if (project) onSettings(node);
        }}
        onKeyDown={onKeyDown}
      >
        {project ? (
          <span className="project-dot" style={project.color && isHexColor(project.color) ? { background: project.color } : undefined} aria-hidden="true" />
        ) : collapsed || !hasChildren ? (
          <Folder aria-hidden="true" size={14} className="folder-sign" />
        ) : (
          <FolderOpen aria-hidden="true" size={14} className="folder-sign" />
        )}
        <span className="row-text">{node.name}</span>
        {run ? (
          <span className="tree-progress-text" title={`${countText(run.completed)} / ${countWith(run.total, RESULTS)}${again ? " · повтор / перепроверка" : ""}`}>
            <ProgressRing percent={run.percent} />
            <span>{`${Math.round(run.percent)}%`}</span>
            {again ? <RotateCw aria-hidden="true" size={11} className="retry-sign" /> : null}
          </span>
        ) : (
          <span className="row-count">{countText(project ? project.keywordCount : node.count)}</span>
        )}
      </button>
      <button
        type="button"
        className="tree-menu-button"
        tabIndex={-1}
        aria-label={menuLabel}
        title={menuTitle}
        aria-haspopup="menu"
        aria-expanded={menuOpen}
        onClick={(event) => openMenu(event, true)}
      >
        <Ellipsis aria-hidden="true" size={14} />
      </button>
      {run ? <span className="tree-progress-line" style={{ left: 26 + 14 * depth, width: `calc((100% - ${26 + 14 * depth}px) * ${Math.max(0, Math.min(100, run.percent)) / 100})` }} /> : null}
    </div>
  );
});

interface MenuState {
  node: ShownNode;
  at: MenuAt;
}

/** "Структура проектов": the sidebar's virtualised project tree with its folders and menus. */
export function ProjectTree({ collapseRequest }: { collapseRequest: number }) {
  const controller = useController();
  const projects = useAppState((state) => state.start.data.projects);
  const treeNodes = useAppState((state) => state.start.data.treeNodes);
  const query = useAppState((state) => state.ui.projectQuery);
  const openId = useAppState((state) => state.view.projectId);
  const density = useAppState((state) => state.ui.density);
  const runState = useAppState((state) => state.checks.runState);
  const [folders, setFolders] = useState<FolderState>(() => readFolderState());
  const readState = useRef(folders);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const scroller = useRef<HTMLDivElement>(null);

  const tree = useMemo(() => projectTree(projects, treeNodes), [projects, treeNodes]);
  const ids = useMemo(() => folderIds(tree), [tree]);
  const idsKey = ids.join("\n");
  const passed = useMemo(() => {
    const paths = projectPaths(tree);
    if (!query.trim()) return new Set<string>();
    return new Set(projects.filter((project) => projectMatchesQuery(project, paths.get(project.id), query)).map((project) => project.id));
  }, [projects, tree, query]);
  const rows = useMemo(() => visibleRows(tree, folders.collapsed, query, passed), [tree, folders.collapsed, query, passed]);

  useEffect(() => {
    setFolders((state) => foldersListed(state, ids));
    // The list's content, not its identity, is what changed.
  }, [idsKey]);

  useEffect(() => {
    if (collapseRequest > 0) setFolders((state) => allCollapsed(state, ids));
    // Only a new request collapses.
  }, [collapseRequest]);

  useEffect(() => {
    if (folders !== readState.current) writeFolderState(folders);
  }, [folders]);

  // The tree is one Tab stop, as the table is, whatever the number of projects: the row last
  // focused, else the open project, else the first row. That row is always drawn.
  const [focusedId, setFocusedId] = useState("");
  const stopIndex = useMemo(() => {
    const at = focusedId ? rows.findIndex((row) => row.node.id === focusedId) : -1;
    if (at >= 0) return at;
    const open = rows.findIndex((row) => row.node.project?.id === openId);
    return Math.max(0, open);
  }, [rows, focusedId, openId]);
  const rangeExtractor = useDrawnStop(stopIndex);

  const rowHeight = density === "comfortable" ? 32 : 24;
  const virtualizer = useVirtualizer({
    count: rows.length,
    rangeExtractor,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: OVERSCAN,
    getItemKey: (index) => rows[index]?.node.id ?? index,
    initialRect: initialScrollRect(),
  });
  useEffect(() => {
    virtualizer.measure();
  }, [rowHeight, virtualizer]);

  const scrolledTo = useRef("");
  const openIndex = rows.findIndex((row) => row.node.project?.id === openId);
  useEffect(() => {
    if (!openId || openIndex < 0 || scrolledTo.current === openId) return;
    scrolledTo.current = openId;
    virtualizer.scrollToIndex(openIndex, { align: "auto" });
  }, [openId, openIndex, virtualizer]);

  const toggle = useCallback((id: string) => setFolders((state) => folderToggled(state, id)), []);
  const open = useCallback((node: ShownNode) => {
    if (node.project) void controller.openView(node.project.id);
  }, [controller]);
  const settings = useCallback((node: ShownNode) => {
    if (node.project) controller.openDialog(projectActionDialog(node.project.id, node.project.name, "settings"));
  }, [controller]);
  const showMenu = useCallback((node: ShownNode, at: MenuAt) => setMenu({ node, at }), []);
  const closeMenu = useCallback(() => setMenu(null), []);

  const menuItems = (node: ShownNode): MenuItem[] =>
    treeMenuItems(node, folders.collapsed.has(node.id)).map((item) => {
      switch (item.kind) {
        case "project":
          return { label: item.label, onSelect: () => node.project && controller.openDialog(projectActionDialog(node.project.id, node.project.name, item.action)) };
        case "subfolder":
          return { label: item.label, onSelect: () => controller.openDialog({ name: "folder", folder: { mode: "create", nodeId: node.id, name: node.name, path: node.path } }) };
        case "rename-folder":
          return { label: item.label, onSelect: () => controller.openDialog({ name: "folder", folder: { mode: "rename", nodeId: node.id, name: node.name, path: node.path } }) };
        case "toggle":
          return { label: item.label, onSelect: () => toggle(node.id) };
        case "archive-folder":
          return {
            label: item.label,
            danger: true,
            onSelect: () =>
              controller.openDialog({ name: "trash-confirm", trashTarget: { kind: "folder", nodeId: node.id, name: node.name, path: node.path, count: node.count } }),
          };
      }
    });

  const searching = query.trim() !== "";
  return (
    <div className="project-tree" ref={scroller}>
      {rows.length === 0 ? (
        <p className="list-note">{searching ? "Проекты не найдены" : "Добавьте первый проект"}</p>
      ) : (
        <div
          className="tree-rows"
          role="list"
          aria-label="Структура проектов"
          style={{ height: virtualizer.getTotalSize() }}
          onKeyDown={(event) => moveFocusAmong(event, event.currentTarget, ".tree-main")}
          onFocus={(event) => {
            const id = event.target.getAttribute("data-node");
            if (id !== null && id !== focusedId) setFocusedId(id);
          }}
        >
          {virtualizer.getVirtualItems().map((item) => {
            const row = rows[item.index];
            const project = row.node.project;
            return (
              <div key={item.key} role="listitem" className="tree-item">
                <TreeRowView
                  row={row}
                  top={item.start}
                  collapsed={!searching && folders.collapsed.has(row.node.id)}
                  active={Boolean(project && project.id === openId)}
                  menuOpen={menu?.node.id === row.node.id}
                  tabStop={item.index === stopIndex}
                  run={project ? runState[project.id] : undefined}
                  onToggle={toggle}
                  onOpen={open}
                  onSettings={settings}
                  onMenu={showMenu}
                />
              </div>
            );
          })}
        </div>
      )}
      {menu ? (
        <ContextMenu
          label={`Действия: ${menu.node.name}`}
          at={menu.at}
          box={treeMenuBox(nodeKind(menu.node))}
          items={menuItems(menu.node)}
          onClose={closeMenu}
        />
      ) : null}
    </div>
  );
}
