import { ChevronDown, ChevronRight } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import type { ProjectSummary } from "../api/types";
import { projectMatchesQuery } from "../shared/texts";
import { useAppState, useController } from "../state/react";

interface Group {
  path: string;
  projects: ProjectSummary[];
}

function groupProjects(projects: readonly ProjectSummary[], paths: Map<string, string>, query: string): Group[] {
  const groups = new Map<string, ProjectSummary[]>();
  for (const project of projects) {
    if (query.trim() && !projectMatchesQuery(project, paths.get(project.id), query)) continue;
    const path = project.groupPath.trim();
    const list = groups.get(path) ?? [];
    list.push(project);
    groups.set(path, list);
  }
  return [...groups].map(([path, list]) => ({ path, projects: list }));
}

/** The projects of the start data under their group paths, filtered by the sidebar search. */
export function ProjectList({ collapseRequest }: { collapseRequest: number }) {
  const controller = useController();
  const projects = useAppState((state) => state.start.data.projects);
  const treeNodes = useAppState((state) => state.start.data.treeNodes);
  const query = useAppState((state) => state.ui.projectQuery);
  const openId = useAppState((state) => state.view.projectId);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());

  const paths = useMemo(() => {
    const map = new Map<string, string>();
    for (const node of treeNodes) if (node.projectId) map.set(node.projectId, node.path);
    return map;
  }, [treeNodes]);
  const groups = useMemo(() => groupProjects(projects, paths, query), [projects, paths, query]);

  useEffect(() => {
    if (collapseRequest > 0) setCollapsed(new Set(groups.map((group) => group.path).filter(Boolean)));
    // Only a new request collapses; a changed list keeps what the user opened.
  }, [collapseRequest]);

  if (groups.length === 0) {
    return query.trim() ? <p className="list-note">Ничего не найдено</p> : null;
  }
  const searching = query.trim() !== "";
  return (
    <ul className="project-list">
      {groups.map((group) => {
        const closed = !searching && collapsed.has(group.path);
        return (
          <li key={group.path}>
            {group.path ? (
              <button
                type="button"
                className="group-row"
                aria-expanded={!closed}
                onClick={() =>
                  setCollapsed((old) => {
                    const next = new Set(old);
                    if (next.has(group.path)) next.delete(group.path);
                    else next.add(group.path);
                    return next;
                  })
                }
              >
                {closed ? <ChevronRight aria-hidden="true" size={14} /> : <ChevronDown aria-hidden="true" size={14} />}
                <span className="row-text">{group.path}</span>
              </button>
            ) : null}
            {closed ? null : (
              <ul className={group.path ? "group-projects" : undefined}>
                {group.projects.map((project) => (
                  <li key={project.id}>
                    <button
                      type="button"
                      className={`project-row${project.id === openId ? " selected" : ""}`}
                      aria-current={project.id === openId ? "true" : undefined}
                      title={project.domain && project.domain !== project.name ? `${project.name} · ${project.domain}` : project.name}
                      onClick={() => void controller.openView(project.id)}
                    >
                      <span className="project-dot" style={project.color ? { background: project.color } : undefined} aria-hidden="true" />
                      <span className="row-text">{project.name}</span>
                      {project.keywordCount > 0 ? <span className="row-count">{project.keywordCount.toLocaleString("ru-RU")}</span> : null}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </li>
        );
      })}
    </ul>
  );
}
