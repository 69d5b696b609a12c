// Start-up repair of the regions of imported projects (step 11 of the migration chain). The
// repair itself belongs to the project-edit concern and arrives with it; until then the step
// keeps its place in the chain and changes nothing.

#include "store/migrate_steps.h"

namespace talvex::store {

Status restoreImportedRegions(Store& /*store*/) {
  return ok();
}

}  // namespace talvex::store
