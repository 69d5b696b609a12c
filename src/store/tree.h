// The project tree: the table `tree_nodes` with one node per folder and exactly one node per
// project, and the project row's mirror of its node (`projects.parent_id`, `sort_order`).
//
// Node ids: "project-" + project id for projects of this program; "folder-" + 32 hexadecimal
// digits for folders the user creates; "qx-" + 24 hexadecimal digits (vantrelTreeNodeID) for the
// other program's folders and the projects imported from it.
//
// No parent cycle is ever written: a node whose parent chain would lead back to it is refused like
// any other invalid node, and every walk over the table stops at a node it has seen.
//
// Thread contract: thread-safe. The functions taking a Tx run inside the caller's transaction and
// take no lock: their callers hold the trash lock exclusively (or run in the start-up migration).
// listTreeNodes and projectTreeNodes are reads without the lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Tx;

// "qx-" + the first 12 bytes of SHA-1("vantrel-tree:" + path) as 24 lower-case hexadecimal
// digits, the path taken with "\" as "/", leading and trailing "/" removed, lower-cased: the same
// folder gives the same id on every computer, whatever its case and separators.
std::string vantrelTreeNodeID(std::string_view folderPath);

// The nodes of a record that carries none: one folder node per segment of its group path (sort
// order 0), then the project's node ("project-" + id, or vantrelTreeNodeID of its path when the
// record has a source path), named after the project, with the record's sort order.
std::vector<model::TreeNode> fallbackProjectNodes(const model::ImportedProject& record);

// Writes the record's nodes (or, when it carries none and the project has no node yet, its
// fallback nodes) and mirrors the project's node into its row (parent, sort order; colour from
// the record). A record without nodes for a project that has a node changes nothing. A record
// naming a new node id for its project moves the old node's children under it and deletes the old
// node. Errors: "сначала восстановите папку перед заменой её узла" when the old node lies in a
// trashed folder branch; "в дереве отсутствует узел проекта: %w" (ErrNoRows) when the project
// has no node afterwards; the errors of upsertTreeNodes; database errors as they come. The
// caller rolls back.
[[nodiscard]] Status upsertProjectTree(Tx& tx, const model::ImportedProject& record);

// The start-up's repair for a project whose own nodes the stored tree refuses: one node at the
// root (after its last node), named after the project (its id when the name is empty), mirrored
// into the project row. Errors: the database's.
[[nodiscard]] Status placeProjectNodeAtRoot(Tx& tx, const model::ImportedProject& record);

// Writes `nodes` in order. Keep mode (overwrite false): a stored node stays untouched. Overwrite
// mode: parent, sort order, name and path take the incoming values; the project id too unless
// the incoming one is empty. Errors: "некорректный узел дерева проектов" for a node without id,
// name or path, with a negative sort order, that is its own parent, or whose parent chain leads
// back to it; the triggers' "дождитесь завершения проверок проектов в папке"; database errors as
// they come. Nodes written before an error stay in the transaction; the caller rolls back.
[[nodiscard]] Status upsertTreeNodes(Tx& tx, const std::vector<model::TreeNode>& nodes,
                                     bool overwrite);

// The import's merge of planned folder nodes and merged projects' nodes, under the trash lock
// held exclusively, in one transaction: each project node takes its project's stored name, then
// all nodes are written in overwrite mode. Errors: the context's error while waiting for the
// lock; ErrNoRows (unwrapped) for a node of a project that is not stored; the errors of
// upsertTreeNodes. Writes nothing on error.
[[nodiscard]] Status mergeSourceTreeNodes(Store& store, const Context& ctx,
                                          std::vector<model::TreeNode> nodes);

// The tree the interface shows: every node outside trashed folder branches, ordered by parent
// id, sort order, id (bytes); a trashed project's node has an empty project id, and one without
// visible children is left out (and its trashed parent project node likewise, in turn). Folder
// nodes always stay. Errors: the read's error.
[[nodiscard]] Result<std::vector<model::TreeNode>> listTreeNodes(Store& store, const Context& ctx);
// The same inside the caller's transaction.
[[nodiscard]] Result<std::vector<model::TreeNode>> listTreeNodes(const Store& store, Tx& tx);

// A project's chain of nodes, the root-most ancestor first and the project's node last, at most
// the project's node and its 100 nearest ancestors. Nodes of trashed projects have an empty
// project id (not on a legacyTrashless store). A project without a node gives an empty list.
// Errors: the read's error.
[[nodiscard]] Result<std::vector<model::TreeNode>>
projectTreeNodes(Store& store, const Context& ctx, std::string_view projectId);
[[nodiscard]] Result<std::vector<model::TreeNode>> projectTreeNodes(const Store& store, Tx& tx,
                                                                    std::string_view projectId);

}  // namespace talvex::store
