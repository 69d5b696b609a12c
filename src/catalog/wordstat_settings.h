// The Wordstat part of a project's check settings, checked and normalised before the store
// saves them and before the service asks Wordstat.
//
// Thread contract: thread-safe (pure function).
#pragma once

#include "core/error.h"
#include "model/records.h"

namespace talvex::catalog {

// Mode (empty is "basic") one of "basic", "phrase", "exact", "phrase_order", "exact_order"; at
// most one region, no negative region; devices among "desktop", "phone", "tablet" with repeats
// dropped. Fails with the first refusal.
talvex::Result<model::WordstatSettings> normalizeWordstatSettings(model::WordstatSettings settings);

}  // namespace talvex::catalog
