// The domain list of a project: checked and normalised before the store saves it.
//
// Thread contract: thread-safe (pure function).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace talvex::catalog {

// Splits the user's text at commas and line breaks and returns the distinct domains (lower-case
// ASCII host names, IDNA form, without leading "www.") in order of first appearance, joined by
// ", ". At most 20 domains. Fails with the first refusal; there is no partial result. What it
// returns it accepts again unchanged.
talvex::Result<std::string> normalizeProjectDomains(std::string_view text);

}  // namespace talvex::catalog
