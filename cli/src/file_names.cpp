#include "file_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include <fmt/format.h>

#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/filename.hpp>
#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli {

namespace fs = std::filesystem;

namespace {

// Tags only keep temporary names apart; the exclusive create is what makes
// each one the file's own.
std::uint32_t next_tag() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// The errno of renaming `from` to `to` unless `to` exists, else 0.
int rename_no_replace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// The same through a second link, for a file system that cannot rename
// without replacing (NFS, say): link(2) too refuses a name that exists.
int link_then_unlink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());  // left behind, the old name is only a second link to the whole file
  return 0;
}

// `name` in `folder`, as `folder / name` would give it for a plain name.
std::string joined(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// A new empty file at `path`, open for writing; none, with errno set, when
// the name is taken (EEXIST: O_EXCL also refuses a name held by a link,
// dangling or not) or cannot be made.
quillvane::platform::FileDescriptor create_new_file(const char* path) {
  for (;;) {
    quillvane::platform::FileDescriptor file(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file || errno != EINTR) return file;
  }
}

struct CreatedTemporary {
  std::string path;
  quillvane::platform::FileDescriptor file;
};

// A new empty temporary file for the cleaned name `cleaned`.
quillvane::Result<CreatedTemporary> create_incomplete_cleaned(const std::string& folder, std::string_view cleaned) {
  for (;;) {
    std::string candidate = joined(folder, incomplete_file_name(cleaned, next_tag()));
    quillvane::platform::FileDescriptor file = create_new_file(candidate.c_str());
    if (file) return CreatedTemporary{.path = std::move(candidate), .file = std::move(file)};
    if (errno != EEXIST) return quillvane::fail(quillvane::os_error(errno));
  }
}

quillvane::Result<std::string> move_to_free_candidate(const std::string& from, FileNameCandidates candidates) {
  bool by_link = false;
  std::string candidate = candidates.next_path();
  for (;;) {
    const int code = by_link ? link_then_unlink(from, candidate) : rename_no_replace(from, candidate);
    if (code == 0) return candidate;
    if (code == EEXIST) {
      candidate = candidates.next_path();
    } else if (!by_link && (code == EINVAL || code == ENOSYS || code == EOPNOTSUPP)) {
      by_link = true;  // this file system has no rename that keeps an existing name
    } else {
      return quillvane::fail(quillvane::os_error(code).context(fmt::format("Could not save {}", candidate)));
    }
  }
}

}  // namespace

std::string cleaned_file_name(std::string_view offered_name) {
  return quillvane::util::last_path_component(offered_name, quillvane::util::target_name_rules());
}

StemAndExtension split_stem_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  for (const quillvane::util::Utf8CodePoint& c : quillvane::util::utf8_code_points(text)) {
    if (c.offset + c.length > max_bytes) break;
    end = c.offset + c.length;
  }
  return text.substr(0, end);
}

std::string numbered_name(std::string_view stem, std::string_view extension, std::uint64_t counter) {
  constexpr std::size_t kLimit = quillvane::util::max_file_name_bytes;
  const std::string number = fmt::format(" ({})", counter);
  if (stem.size() + number.size() + extension.size() > kLimit) {
    const std::size_t fixed = number.size() + extension.size();
    stem = utf8_prefix(stem, fixed < kLimit ? kLimit - fixed : 0);
    if (stem.size() + fixed > kLimit) extension = utf8_prefix(extension, kLimit - number.size() - stem.size());
  }
  std::string name(stem);
  name += number;
  name += extension;
  return name;
}

fs::path numbered_candidate(std::string_view stem, std::string_view extension, const fs::path& folder,
                            std::uint64_t counter) {
  return folder / numbered_name(stem, extension, counter);
}

FileNameCandidates::FileNameCandidates(std::string folder, std::string_view offered_name)
    : FileNameCandidates(Cleaned{}, std::move(folder), cleaned_file_name(offered_name)) {}

FileNameCandidates::FileNameCandidates(Cleaned, std::string folder, std::string cleaned)
    : folder_(std::move(folder)),
      cleaned_(std::move(cleaned)) {}

FileNameCandidates FileNameCandidates::of_cleaned(std::string folder, std::string cleaned) {
  return FileNameCandidates(Cleaned{}, std::move(folder), std::move(cleaned));
}

std::string FileNameCandidates::next_name() {
  const std::uint64_t counter = counter_++;
  if (counter == 0) return cleaned_;
  const StemAndExtension parts = split_stem_extension(cleaned_);
  std::string candidate = numbered_name(parts.stem, parts.extension, counter);
  // A plain name of the longest length that ends in " (n)" before its
  // extension gives itself again as its n-th numbered variant, whose stem
  // loses those very characters to fit; only the plain name can come twice.
  if (candidate == cleaned_) return next_name();
  return candidate;
}

std::string FileNameCandidates::next_path() { return joined(folder_, next_name()); }

FileNameCandidates file_name_candidates(const fs::path& folder, std::string_view offered_name) {
  return FileNameCandidates(folder.native(), offered_name);
}

fs::path target_file_path(const fs::path& folder, std::string_view offered_name) {
  return file_name_candidates(folder, offered_name).next();
}

quillvane::Result<FreeFile> create_free_file(const fs::path& folder, std::string_view offered_name) {
  FileNameCandidates candidates = file_name_candidates(folder, offered_name);
  for (;;) {
    fs::path candidate = candidates.next();
    quillvane::platform::FileDescriptor file = create_new_file(candidate.c_str());
    if (file) return FreeFile{.path = std::move(candidate), .file = std::move(file)};
    if (errno != EEXIST) return quillvane::fail(quillvane::os_error(errno));
  }
}

quillvane::Result<fs::path> reserve_free_file_name(const fs::path& folder, std::string_view offered_name) {
  quillvane::Result<FreeFile> created = create_free_file(folder, offered_name);
  if (!created) return quillvane::fail(std::move(created.error()));
  return std::move(created->path);
}

// ---- files while they arrive ----

std::string incomplete_file_name(std::string_view cleaned, std::uint32_t tag) {
  const std::string suffix = fmt::format(".{:08x}{}", tag, kIncompleteSuffix);
  std::string name(utf8_prefix(cleaned, quillvane::util::max_file_name_bytes - suffix.size()));
  name += suffix;
  return name;
}

bool is_incomplete_file_name(std::string_view name) {
  constexpr std::size_t kTagDigits = 8;
  constexpr std::size_t kTail = 1 + kTagDigits + kIncompleteSuffix.size();
  if (name.size() <= kTail || !name.ends_with(kIncompleteSuffix)) return false;
  const std::string_view tagged = name.substr(name.size() - kTail, 1 + kTagDigits);
  if (tagged.front() != '.') return false;
  for (const char c : tagged.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_stale_incomplete_files(const fs::path& folder, std::chrono::minutes age) {
  // Read as the folder's raw entries: the names are tested before anything
  // else is done with them, and a folder that has received many files holds
  // few temporaries among them.
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return 0;
  const int dir = ::dirfd(listing);
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!is_incomplete_file_name(name)) continue;
    // Not followed: a link is no temporary of ours, whatever it points to.
    struct stat status {};
    if (::fstatat(dir, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
    if (now - written < age) continue;
    // unlinkat without AT_REMOVEDIR never removes a folder, nor follows a
    // link that took the file's place meanwhile.
    if (::unlinkat(dir, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

IncompleteFile::IncompleteFile(std::string folder, std::string cleaned_name, std::string path,
                               quillvane::platform::FileDescriptor file)
    : folder_(std::move(folder)),
      cleaned_name_(std::move(cleaned_name)),
      path_(std::move(path)),
      file_(std::move(file)),
      on_fatal_signal_(path_) {}

quillvane::Result<IncompleteFile> IncompleteFile::create(const fs::path& folder, std::string_view offered_name) {
  std::string cleaned = cleaned_file_name(offered_name);
  quillvane::Result<CreatedTemporary> created = create_incomplete_cleaned(folder.native(), cleaned);
  if (!created) return quillvane::fail(std::move(created.error()));
  return IncompleteFile(folder.native(), std::move(cleaned), std::move(created->path), std::move(created->file));
}

IncompleteFile::IncompleteFile(IncompleteFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      cleaned_name_(std::move(other.cleaned_name_)),
      path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      on_fatal_signal_(std::move(other.on_fatal_signal_)) {}

IncompleteFile& IncompleteFile::operator=(IncompleteFile&& other) noexcept {
  if (this != &other) {
    remove();
    folder_ = std::move(other.folder_);
    cleaned_name_ = std::move(other.cleaned_name_);
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
    on_fatal_signal_ = std::move(other.on_fatal_signal_);
  }
  return *this;
}

IncompleteFile::~IncompleteFile() { remove(); }

void IncompleteFile::forget() {
  on_fatal_signal_.release();
  path_.clear();
  file_.reset();
}

void IncompleteFile::remove() {
  if (path_.empty()) return;
  (void)::unlink(path_.c_str());
  forget();
}

quillvane::Result<std::string> IncompleteFile::finish(std::uint64_t size) {
  if (path_.empty()) return quillvane::fail("The received file is gone");
  struct stat status {};
  if (::lstat(path_.c_str(), &status) != 0) {
    quillvane::Error error = quillvane::os_error(errno).context(fmt::format("Could not read {}", path_));
    remove();
    return quillvane::fail(std::move(error));
  }
  if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != size) {
    const std::uint64_t held = static_cast<std::uint64_t>(status.st_size);
    remove();
    return quillvane::fail(fmt::format("Expected {} bytes, the written file holds {}", size, held));
  }
  quillvane::Result<std::string> named =
      move_to_free_candidate(path_, FileNameCandidates::of_cleaned(folder_, cleaned_name_));
  if (!named) {
    remove();
    return named;
  }
  forget();
  return named;
}

}  // namespace tallowmere_cli
