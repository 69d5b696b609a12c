# The release's update trust: the Ed25519 public key that catalogs must verify against and the
# default catalog address, both given when the release is configured and compiled into a
# generated header (release_key.h) that only the program's entry includes. Empty values leave
# updates unconfigured: every catalog is refused and no address is checked.
set(TALVEX_RELEASE_PUBLIC_KEY "" CACHE STRING
    "Base64 of the 32-byte Ed25519 public key that update catalogs are signed for")
set(TALVEX_UPDATE_CATALOG_URL "" CACHE STRING
    "Default update catalog address (https://<host>/talvex/stable.json)")

if(NOT TALVEX_RELEASE_PUBLIC_KEY STREQUAL "" AND
   NOT TALVEX_RELEASE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]{43}=$")
  message(FATAL_ERROR "TALVEX_RELEASE_PUBLIC_KEY must be the 44-character Base64 of 32 bytes")
endif()
if(NOT TALVEX_UPDATE_CATALOG_URL STREQUAL "" AND
   NOT TALVEX_UPDATE_CATALOG_URL MATCHES "^https://[^/?#@ ]+/talvex/stable\\.json$")
  message(FATAL_ERROR "TALVEX_UPDATE_CATALOG_URL must be https://<host>/talvex/stable.json")
endif()
if(TALVEX_RELEASE_PUBLIC_KEY STREQUAL "")
  message(STATUS "Updates: no release public key given; this build refuses every catalog")
endif()

set(TALVEX_RELEASE_INCLUDE ${CMAKE_BINARY_DIR}/generated/release)
file(CONFIGURE OUTPUT ${TALVEX_RELEASE_INCLUDE}/release_key.h CONTENT
"// Generated from the CMake cache (TALVEX_RELEASE_PUBLIC_KEY, TALVEX_UPDATE_CATALOG_URL).
#pragma once
namespace talvex::release {
// Base64 of the release's Ed25519 public key, a line end after it.
inline constexpr char kReleasePublicKey[] = \"${TALVEX_RELEASE_PUBLIC_KEY}\\n\";
inline constexpr char kUpdateCatalogURL[] = \"${TALVEX_UPDATE_CATALOG_URL}\";
// Empty: the system's trusted certificates.
inline constexpr char kUpdateCAFile[] = \"\";
// Empty: the maker's feedback service.
inline const char* feedbackEndpoint() { return \"\"; }
}  // namespace talvex::release
")
