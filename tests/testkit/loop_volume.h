// LoopVolume: a small ext4 file system of its own (an image file mounted through a loop device),
// so that a test can fill a real disk to its last block and free it again. Needs root and
// mkfs.ext4; available() says whether the mount worked (tests skip without it).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace talvex::testkit {

class LoopVolume {
public:
  // Makes an image of `megabytes` beside `mountPoint` and mounts it there. No blocks are kept for
  // root (-m 0): a test running as root meets the full disk a user meets.
  LoopVolume(const std::filesystem::path& mountPoint, int megabytes)
      : mountPoint_(mountPoint), image_(mountPoint.string() + ".img") {
    std::error_code ec;
    std::filesystem::create_directories(mountPoint_, ec);
    const std::string make = "truncate -s " + std::to_string(megabytes) + "M '" + image_.string() +
                             "' && mkfs.ext4 -q -F -m 0 '" + image_.string() + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    const std::string mount =
        "mount -o loop '" + image_.string() + "' '" + mountPoint_.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(mount.c_str()) == 0;
  }
  ~LoopVolume() {
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    std::error_code ec;
    std::filesystem::remove(image_, ec);
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;

  bool available() const { return mounted_; }
  const std::filesystem::path& path() const { return mountPoint_; }

  // Fills every free block with a file of its own, in ever smaller writes, until the file system
  // refuses even one byte.
  void fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(1 << 20, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    (void)::fsync(fd);
    (void)::close(fd);
  }

  // Gives the filled blocks back.
  void free() {
    std::error_code ec;
    std::filesystem::remove(filler(), ec);
    ::sync();
  }

private:
  std::filesystem::path filler() const { return mountPoint_ / "filler"; }

  std::filesystem::path mountPoint_;
  std::filesystem::path image_;
  bool mounted_ = false;
};

}  // namespace talvex::testkit
