#include "workspace/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvex::workspace {
namespace {

TEST(SyncStatus, StartsSyncing) {
  SyncStatus status("/sync", "device-0123456789ab", nullptr);
  auto info = status.info();
  EXPECT_TRUE(info.enabled);
  EXPECT_EQ(info.status, "syncing");
}

}  // namespace
}  // namespace talvex::workspace
