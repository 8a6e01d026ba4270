/*
 * Reads whole files, creates folders and swaps in new file contents through POSIX calls. Failures
 * of those calls become errors through system_error, so errno has to be picked up before another
 * call can overwrite it. replace_file is the only writer of contents: it fills a temporary file
 * with write_all, flushes it, renames it over the target and finishes with sync_folder.
 */
#include "storage/file_io.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli::storage {

namespace fs = std::filesystem;
using quillvane::Error;
using quillvane::Result;

namespace {

// The system's message alone, its code kept for callers that test it.
Error system_error(int err) {
  const std::error_code code(err, std::system_category());
  return Error(code.message(), code);
}

// write may accept fewer bytes than offered: if 4 of 10 are taken, the next round offers the other
// 6. On false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the rename itself durable; not every file system supports it.
void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  // A bare file name has an empty parent path, which open would refuse; "." names the same folder.
  if (folder.empty()) folder = ".";
  const quillvane::platform::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  (void)::fsync(fd.get());
}

}  // namespace

Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // ENOENT also covers a missing parent folder, so an absent configuration folder reads as an
    // absent file.
    if (errno == ENOENT) return std::optional<std::string>();
    return quillvane::fail(system_error(errno));
  }
  quillvane::platform::FileDescriptor fd(raw);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return quillvane::fail(system_error(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, because a multi-byte character may be split between two reads.
  if (!quillvane::util::is_valid_utf8(text)) return quillvane::fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<void> create_private_folders(const fs::path& folder) {
  // Walk up to the first folder that exists, then create downwards.
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return quillvane::fail(system_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return quillvane::fail(system_error(errno));
    missing.push_back(p);
    // The parent of "/" is "/" itself, so without this test the loop would not end; a relative
    // path ends at the empty parent.
    if (p == p.parent_path()) break;
  }
  // `missing` holds the deepest folder first. For "/x/a/b" with only "/x" present it is "/x/a/b",
  // "/x/a", so the reverse walk makes each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return quillvane::fail(system_error(errno));
  }
  return {};
}

std::expected<void, ReplaceFileError> replace_file(const fs::path& target, const fs::path& temp,
                                                   std::string_view bytes) {
  // `err` is passed by value, so the cause is captured before the unlink here can change errno.
  auto failed = [&](ReplaceFileError::Stage stage, int err) {
    ::unlink(temp.c_str());
    return std::unexpected(ReplaceFileError{stage, system_error(err)});
  };
  using Stage = ReplaceFileError::Stage;

  // A leftover temporary file may have another owner's mode: start afresh.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return failed(Stage::Write, errno);
  // O_EXCL makes open fail if anything, even a symbolic link, has taken the name since the unlink,
  // so the bytes go only into a file made by this call.
  int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) {
    int err = errno;
    // Returns without `failed`: this call created no file, so there is none of its own to unlink.
    return std::unexpected(ReplaceFileError{Stage::Write, system_error(err)});
  }
  quillvane::platform::FileDescriptor fd(raw);
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
    // Closing may change errno, so it is saved first.
    int err = errno;
    (void)fd.close();
    return failed(Stage::Write, err);
  }
  if (fd.close() != 0) return failed(Stage::Write, errno);
  // rename replaces the target in one step only within a single file system, so `temp` has to be
  // on the same one as `target`.
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(Stage::Rename, errno);
  sync_folder(target);
  return {};
}

}  // namespace tallowmere_cli::storage
