#pragma once
// An owned file descriptor.
#include <utility>

namespace quillvane::platform {

// Move-only owner of one descriptor: closes it when dropped, unless it was
// released. -1 holds nothing.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (errno is left as it was) and holds `fd`.
  void reset(int fd = -1) noexcept;

  // Closes now and returns what close(2) returned: 0, or -1 with errno set
  // (0 when nothing is held). The descriptor is gone either way. For a file
  // just written, where a failed close can mean lost data.
  [[nodiscard]] int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace quillvane::platform
