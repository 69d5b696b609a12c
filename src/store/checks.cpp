#include "store/checks.h"

#include "store/db.h"
#include "store/errors.h"
#include "store/store.h"

namespace talvex::store {

Status recoverInterruptedChecks(Store& store) {
  auto lease = store.acquire(Context::background());
  if (!lease)
    return fail(lease.error());
  return attempt(lease->ctx(), [&] {
    SQLite::Statement q(lease->db(), "UPDATE checks SET status = 'cancelled', error = ?, "
                                     "completed_at = CURRENT_TIMESTAMP WHERE status = 'running'");
    q.bind(1, errors::kInterruptedCheck);
    q.exec();
  });
}

}  // namespace talvex::store
