#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include <quillvane/platform/file_descriptor.hpp>

namespace quillvane::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, each owned by the test until handed over.
std::array<int, 2> pipe_ends() {
  std::array<int, 2> ends{-1, -1};
  EXPECT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
  return ends;
}

TEST(FileDescriptor, ClosesWhatItOwnsWhenDroppedAndNothingElse) {
  auto [a, b] = pipe_ends();
  {
    FileDescriptor owner(a);
    FileDescriptor moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), a);
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));

  {
    FileDescriptor owner(b);
    EXPECT_EQ(owner.release(), b);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(b));  // released: the caller owns it now
  ::close(b);

  FileDescriptor empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
}

TEST(FileDescriptor, TakingAnotherDescriptorClosesTheOldOneAndLeavesErrnoAlone) {
  auto [a, b] = pipe_ends();
  FileDescriptor owner(a);
  owner = FileDescriptor(b);
  EXPECT_FALSE(is_open(a));
  EXPECT_EQ(owner.get(), b);

  owner = std::move(owner);  // self-move keeps the descriptor
  EXPECT_TRUE(is_open(b));

  // A descriptor closed behind the owner's back fails to close again; the
  // errno the caller is about to report survives.
  ASSERT_EQ(::close(b), 0);
  errno = ENOSPC;
  owner.reset();
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_FALSE(owner);
}

TEST(FileDescriptor, CloseReportsWhatTheSystemSays) {
  auto [a, b] = pipe_ends();
  FileDescriptor first(a);
  EXPECT_EQ(first.close(), 0);
  EXPECT_FALSE(is_open(a));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.close(), 0);  // nothing held

  FileDescriptor second(b);
  ASSERT_EQ(::close(b), 0);
  errno = 0;
  EXPECT_EQ(second.close(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(second);
}

}  // namespace
}  // namespace quillvane::platform
