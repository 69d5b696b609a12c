// Walks over the stored project tree for the folder and folder-trash operations: down a branch
// and up a node's chain of parents.
//
// Stored data may hold a parent cycle (an older database, a damaged file) even though no write of
// this program makes one. Every walk visits each node once and refuses a cycle with
// "в дереве папок обнаружен цикл" instead of looping, which matters because the callers hold the
// store's trash lock exclusively: a walk that never ended would stop every folder change and
// every run start.
//
// Internal to the store library. Thread contract: each function works on the caller's lease (with
// or without an open transaction) and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace talvex::store {

class Lease;

// What a walk does on meeting a parent cycle: refuse, or end there (each node still once), for
// the writes that repair a cycle: a move to the root and the trashing of a cycle's folders.
enum class OnCycle { refuse, stop };

// One node met by a walk, with its trash facts.
struct WalkNode {
  std::string id;
  std::string parentId;
  std::int64_t sortOrder = 0;
  std::string name;
  std::string path;
  std::string projectId;
  // The batch of `archive_folder_nodes` the node belongs to; empty when none.
  std::string batchId;
  // The node's project has an `archive_projects` row.
  bool projectArchived = false;
  // The node's project exists in `projects`.
  bool projectStored = false;
};

// The node `id`, or none. Errors: database errors as they come.
[[nodiscard]] Result<std::optional<WalkNode>> readTreeNode(Lease& lease, std::string_view id);

// The node `id` first, then every node below it (children through `parent_id`), each once. An
// unknown id gives an empty list. Errors: "в дереве папок обнаружен цикл" when the branch leads
// back to the node (the only way a cycle can be reached downwards) unless `onCycle` is stop;
// database errors.
[[nodiscard]] Result<std::vector<WalkNode>> readBranch(Lease& lease, std::string_view id,
                                                       OnCycle onCycle = OnCycle::refuse);

// The chain of parents of `node`, its parent first and the root-most last; a parent id naming no
// node ends the chain, and so does a node met twice when `onCycle` is stop. Errors: "в дереве
// папок обнаружен цикл" when the chain meets a node twice (refuse); database errors.
[[nodiscard]] Result<std::vector<WalkNode>> readAncestors(Lease& lease, const WalkNode& node,
                                                          OnCycle onCycle = OnCycle::refuse);

// Whether a project of the branch of `id` (the node and all below it) has a run with status
// "running". Errors: the cycle refusal of readBranch (as `onCycle` says); database errors.
[[nodiscard]] Result<bool> branchHasRunningCheck(Lease& lease, std::string_view id,
                                                 OnCycle onCycle = OnCycle::refuse);

}  // namespace talvex::store
