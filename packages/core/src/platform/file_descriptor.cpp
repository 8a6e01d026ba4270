#include <quillvane/platform/file_descriptor.hpp>

#include <cerrno>

#include <unistd.h>

namespace quillvane::platform {

void FileDescriptor::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old < 0 || old == fd) return;
  // A destructor on an error path must not change the errno being reported.
  const int saved = errno;
  (void)::close(old);
  errno = saved;
}

int FileDescriptor::close() noexcept {
  const int old = release();
  if (old < 0) return 0;
  return ::close(old);
}

}  // namespace quillvane::platform
