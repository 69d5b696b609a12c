// The one shape of every trash and folder change: the store's trash lock held exclusively, a
// connection of its own, and one immediate transaction around the whole change.
//
// BEGIN IMMEDIATE takes the database's write lock before the first read. A deferred transaction
// would read a snapshot first and then fail its first write with "database is locked" as soon as
// another connection (the check engine writes results without the trash lock) had committed in
// between, however long the busy time-out.
//
// Internal to the store library. Thread contract: thread-safe; the body runs on the calling task.
#pragma once

#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "store/db.h"
#include "store/store.h"
#include "store/trash.h"

namespace talvex::store {

// Runs `body(Lease&)` (returning a Result or a Status) inside the transaction and commits when it
// succeeds. On every way out the transaction is rolled back unless committed, then the
// connection goes back, then the lock is released. Errors: the context's error while waiting for
// the lock; the pool's; the begin's; the body's; the commit's.
template <typename Body> auto trashLockedWrite(Store& store, const Context& ctx, Body&& body) {
  using R = decltype(body(std::declval<Lease&>()));
  auto hold = lockTrashState(store, ctx, true);
  if (!hold) return R(fail(hold.error()));
  auto lease = store.acquire(ctx);
  if (!lease) return R(fail(lease.error()));
  auto tx = Tx::immediate(*lease);
  if (!tx) return R(fail(tx.error()));
  R result = std::forward<Body>(body)(*lease);
  if (!result) return result;
  if (auto st = tx->commit(); !st) return R(fail(st.error()));
  return result;
}

}  // namespace talvex::store
