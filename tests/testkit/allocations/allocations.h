// Hooks on the allocations of a test executable: every plain form of operator new and delete is
// replaced (by linking talvex_testkit_allocations), so that a test can count what a call asks of
// operator new or make large allocations fail.
//
// Thread contract: thread-safe; the settings apply to every thread of the process.
#pragma once

#include <cstddef>

namespace talvex::testkit::allocations {

// Counting of the bytes asked of operator new, from start to stop.
void startCounting();
void stopCounting();
std::size_t largestCounted();
std::size_t totalCounted();
// The most bytes that blocks made since startCounting held at once (as the allocator sized
// them). Blocks made before and freed meanwhile lower it, so it is a floor of what a call held.
std::size_t peakHeldCounted();

// From now on allocations of at least `bytes` throw std::bad_alloc; 0 ends it.
void failFrom(std::size_t bytes);

}  // namespace talvex::testkit::allocations
