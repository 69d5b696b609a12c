#pragma once
namespace talvex {
// The program's version, reported by Bootstrap and used by update checks and feedback.
inline constexpr const char kVersion[] = "0.4.12";
}  // namespace talvex
