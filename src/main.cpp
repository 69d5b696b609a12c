#include <cstdio>
#include <cstring>

#include "core/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-version") == 0) {
      std::printf("Talvex %s\n", talvex::kVersion);
      return 0;
    }
  }
  std::printf("Talvex %s\n", talvex::kVersion);
  return 0;
}
