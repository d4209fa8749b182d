// Open host file descriptors and folder streams that are closed with their owner.
#ifndef TES_PLATFORM_HOST_DESCRIPTOR_H_
#define TES_PLATFORM_HOST_DESCRIPTOR_H_

#include <dirent.h>
#include <unistd.h>

#include <memory>

namespace platform::host {

class Descriptor {
 public:
  Descriptor() = default;
  // Takes ownership of `fd` (a negative one means none).
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }

  int get() const { return fd_; }
  // Gives up the descriptor, which the caller then closes.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
// An open folder stream (opendir, fdopendir), closed with its owner.
using OpenFolderStream = std::unique_ptr<DIR, DirCloser>;

}  // namespace platform::host

#endif  // TES_PLATFORM_HOST_DESCRIPTOR_H_
