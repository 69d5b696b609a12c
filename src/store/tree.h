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
#include <unordered_map>
#include <unordered_set>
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
// record has a source path), named after the project, with the record's sort order
// (upsertProjectTree gives the nodes it makes the next order under their parent).
std::vector<model::TreeNode> fallbackProjectNodes(const model::ImportedProject& record);

// Writes the record's nodes (or, when it carries none and the project has no node yet, its
// fallback nodes) and mirrors the project's node into its row (parent, sort order; colour from
// the record). A fallback node not stored yet and without an order (0) comes last among its
// siblings (one more than their largest sort order, 0 without any), unless `storedOrder` keeps
// the record's sort order (a project row that lost its node). A record without nodes for a project
// that has a node changes nothing. A record naming a new node id for its project moves the old
// node's children under it and deletes the old node. Errors: "сначала восстановите папку перед
// заменой её узла" when the old node lies in a trashed folder branch; "в дереве отсутствует узел
// проекта: %w" (ErrNoRows) when the project has no node afterwards; the errors of upsertTreeNodes;
// database errors as they come. The caller rolls back.
[[nodiscard]] Status upsertProjectTree(Tx& tx, const model::ImportedProject& record,
                                       bool storedOrder = false);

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

// A name an import gave one of its nodes in place of the planned one, which a sibling held.
struct SiblingRename {
  std::string node;  // the folder's id, or "project", a line break and the project's id
  std::string planned;
  std::string given;
};

// The names of the nodes under each parent as one import has read and written them, so that the
// run keeps its nodes apart from their siblings, as the folder editor keeps them (simple case
// folding), reading each parent's names once however many nodes it gives that parent. A project's
// node counts by its project, whatever id it has. The import is the only writer of the tree while
// it runs (folder edits wait for it); what another writer changes meanwhile is seen by the next
// run.
//
// Thread contract: not thread-safe; one run's.
class SiblingNames {
public:
  // The name `planned` takes under `parentId` so that no other node there holds it (the folder
  // `ownId` and the node of the project `ownProject` left out; either may be empty): `planned`
  // itself when free; else the node's present name when that is one of the numbered forms below
  // and free, so a re-import keeps the number it gave; else the first free of `planned` + " (2)",
  // " (3)" …, cut so that the whole stays within 120 characters. A changed name goes to
  // `renames`. Errors: the database's reading the parent's nodes.
  [[nodiscard]] Result<std::string> distinct(Tx& tx, std::string_view parentId,
                                             std::string_view ownId, std::string_view ownProject,
                                             std::string_view planned);
  // `node` as it is written (its parent, name and project).
  void wrote(const model::TreeNode& node);

  std::vector<SiblingRename> renames;

private:
  struct Parent {
    std::unordered_map<std::string, std::string> names;  // key (see keyOf) -> name
    std::unordered_map<std::string, std::unordered_set<std::string>> byFold;  // folded -> keys
  };
  static std::string keyOf(std::string_view id, std::string_view projectId);
  [[nodiscard]] Result<Parent*> parent(Tx& tx, const std::string& id);
  void remove(const std::string& key);
  static void put(Parent& p, const std::string& key, const std::string& name);

  std::unordered_map<std::string, Parent> parents_;      // the parents read so far
  std::unordered_map<std::string, std::string> placed_;  // key -> parent id, of those parents
};

// The path `node` takes under its parent as stored: the parent's path, "/" and the node's name;
// the name alone at the root; the node's own path when the parent is not stored. Errors: the
// read's.
[[nodiscard]] Result<std::string> pathUnderParent(Tx& tx, const model::TreeNode& node);

// The import's merge of planned folder nodes and merged projects' nodes, under the trash lock
// held exclusively, in one transaction, node by node in order: each project node takes its
// project's stored name, each folder node the name `names` gives it (a run's own, else one for
// this call), and is written in overwrite mode. Errors: the context's error while waiting for the
// lock; ErrNoRows (unwrapped) for a node of a project that is not stored; the errors of
// upsertTreeNodes; the database's. Writes nothing on error.
[[nodiscard]] Status mergeSourceTreeNodes(Store& store, const Context& ctx,
                                          std::vector<model::TreeNode> nodes,
                                          SiblingNames* names = nullptr);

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
