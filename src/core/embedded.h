// Files compiled into the executable by the build (cmake/Embed.cmake): each table lists a file's
// name, bytes and size, and ends with an entry whose name is null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvex::embedded {

struct EmbeddedFile {
  const char* name;
  const std::uint8_t* data;
  std::size_t size;
};

}  // namespace talvex::embedded
