// Folders of the project tree: creating and renaming the user's folders and moving a project's
// node into a folder or to the root, with the naming rules, the rule that keeps sibling names
// apart, the visibility and idle guards the three share, and the rewrite of a branch's paths.
//
// Folder ids are "folder-" and 32 lower-case hexadecimal digits. A node's path is its name at the
// root, else its parent's path without trailing "/", then "/" and the name. A new node, and a
// moved node whose parent changes, sorts after every node that already has that parent (nodes
// hidden by the trash included); nothing else is renumbered. Sibling names are compared under
// simple case folding against every other node of the parent, project nodes and nodes hidden by
// the trash included.
//
// Thread contract: thread-safe. Each change holds the store's trash lock exclusively from before
// its transaction (BEGIN IMMEDIATE) until it returns, so folder edits exclude one another, trash
// changes, imports and run creation; every refusal and database error rolls back, so a failed
// call changes nothing. The functions taking a Lease work inside the caller's transaction.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace talvex::store {

class Store;
class Lease;

// The name without leading and trailing Unicode white space. Errors: "укажите название папки от 1
// до 120 символов без разделителей пути" when it is then empty, not valid UTF-8, longer than 120
// code points, "." or "..", or holds "/" or "\"; otherwise "название папки не должно содержать
// управляющие символы" for a control character (U+0000 to U+001F, U+007F to U+009F).
[[nodiscard]] Result<std::string> validateFolderName(std::string_view name);

// The node `id`, when it and every ancestor lie outside the folder trash and its project (if any)
// is not trashed. Errors: "узел дерева не найден: %w" (ErrNoRows) for an unknown id; ErrInTrash;
// "в дереве папок обнаружен цикл"; database errors.
[[nodiscard]] Result<model::TreeNode> visibleFolderNode(Lease& lease, std::string_view id);

// Success when no node with parent `parentId` other than `leaveOut` has `name` under simple case
// folding. Errors: "в этой папке уже есть узел с таким названием"; database errors.
[[nodiscard]] Status folderNameAvailable(Lease& lease, std::string_view parentId,
                                         std::string_view name, std::string_view leaveOut);

// Success when no project of the node `id` or of a node below it has a running run. Errors:
// "дождитесь завершения проверок проектов в папке"; "в дереве папок обнаружен цикл"; database
// errors.
[[nodiscard]] Status folderManagementIdle(Lease& lease, std::string_view id);

// Writes `node`'s name and path, and below it every descendant's path as its parent's new path,
// "/" and its own name (names unchanged), nodes inside trashed batches included. Errors:
// "в дереве папок обнаружен цикл"; the folder-trash triggers' refusal; database errors. The
// caller rolls back.
[[nodiscard]] Status updateFolderBranchPaths(Lease& lease, const model::TreeNode& node);

// Creates a folder under `parentId` (empty: the root). Success: the new node. Errors: the two
// name texts; the context's error while waiting for the trash lock; for the parent "узел дерева
// не найден: %w", ErrInTrash, "дождитесь завершения проверок проектов в папке"; "в этой папке уже
// есть узел с таким названием"; the cycle refusal; database errors.
[[nodiscard]] Result<model::TreeNode>
createFolder(Store& store, const Context& ctx, std::string_view parentId, std::string_view name);

// Renames the folder `id` and rewrites its branch's paths; renaming to the same name in another
// case is allowed. Errors: the two name texts; the context's error; "узел дерева не найден: %w"
// or ErrInTrash; "название этого узла меняется в настройках проекта" for a project's node;
// "дождитесь завершения проверок проектов в папке"; "в этой папке уже есть узел с таким
// названием"; the parent's "узел дерева не найден: %w" or ErrInTrash; the cycle refusal; database
// errors.
[[nodiscard]] Status renameFolder(Store& store, const Context& ctx, std::string_view id,
                                  std::string_view name);

// Moves the project's node under `targetId` (empty: the root), with its branch; the project row
// mirrors the node's parent and sort order and gets a new update stamp. A move to the current
// parent writes nothing but is still name-checked. Errors: "укажите проект"; the context's error;
// "узел проекта не найден: %w"; "узел дерева не найден: %w" or ErrInTrash for the project's node;
// "нельзя переместить проект внутрь себя или своей ветки"; "дождитесь завершения проверок
// проектов в папке" for the project's branch; the target's "узел дерева не найден: %w" or
// ErrInTrash; the same running refusal for the target's branch; "в этой папке уже есть узел с
// таким названием"; the cycle refusal; database errors.
[[nodiscard]] Status moveProjectToFolder(Store& store, const Context& ctx,
                                         std::string_view projectId, std::string_view targetId);

}  // namespace talvex::store
