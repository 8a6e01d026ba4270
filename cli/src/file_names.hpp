#pragma once
// Where a received file is written. A peer offers each file under a name that
// may hold folders and characters this file system does not take; the file
// ends up in the destination folder under the last component of that name,
// cleaned by the core's file-name rules, or under the first numbered variant
// of it ("name (1).ext", "name (2).ext", ...) that no file holds yet, so that
// no existing file is ever replaced.
//
// While its bytes arrive a file has a temporary name of its own that says it
// is incomplete; only a file found whole takes its final name, so a file
// under a final name is never a partial one, whatever ends the receive.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/error.hpp>

#include "platform/fatal_signals.hpp"

namespace tallowmere_cli {

// A cleaned name split at its last '.': "archive.tar.gz" gives "archive.tar"
// and ".gz". A name without '.', or with nothing before its last one
// (".profile"), is all stem.
struct StemAndExtension {
  std::string_view stem;
  std::string_view extension;  // empty, or '.' and what follows it
};
[[nodiscard]] StemAndExtension split_stem_extension(std::string_view name);

// The longest start of UTF-8 `text` of at most `max_bytes` bytes that ends on
// a character boundary.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// "{stem} ({counter}){extension}". A name that would pass the file system's
// limit of 255 bytes has its stem shortened on a character boundary until it
// fits (and, should the stem be gone, its extension).
[[nodiscard]] std::string numbered_name(std::string_view stem, std::string_view extension, std::uint64_t counter);

// `folder` joined with `numbered_name`.
[[nodiscard]] std::filesystem::path numbered_candidate(std::string_view stem, std::string_view extension,
                                                       const std::filesystem::path& folder, std::uint64_t counter);

// The endless sequence of paths a received file may take: the cleaned name in
// `folder`, then its numbered variants with the counter 1, 2, 3, ...
//
// The folder is kept as its text: a received file's names are tried once
// each, and a path's parse into components cost more than the system call.
class FileNameCandidates {
 public:
  FileNameCandidates(std::string folder, std::string_view offered_name);
  // The same sequence for a name already cleaned (`cleaned_file_name`).
  [[nodiscard]] static FileNameCandidates of_cleaned(std::string folder, std::string cleaned);

  // The next candidate; never ends.
  [[nodiscard]] std::filesystem::path next() { return next_path(); }
  // The same as the path's text.
  [[nodiscard]] std::string next_path();

 private:
  std::string next_name();

  std::string folder_;
  std::string cleaned_;
  std::uint64_t counter_ = 0;  // 0: the plain name is next

  struct Cleaned {};
  FileNameCandidates(Cleaned, std::string folder, std::string cleaned);
};

// The last component of `offered_name`, cleaned by the core's file-name
// rules: the name a received file is given when it is free.
[[nodiscard]] std::string cleaned_file_name(std::string_view offered_name);

[[nodiscard]] FileNameCandidates file_name_candidates(const std::filesystem::path& folder,
                                                      std::string_view offered_name);

// The first candidate: `folder` joined with the cleaned last component.
[[nodiscard]] std::filesystem::path target_file_path(const std::filesystem::path& folder,
                                                     std::string_view offered_name);

// Creates the first candidate that does not exist yet, empty (an exclusive
// create, so two receives of one name get two names), and returns its path;
// the file holds the name until the upload writes it. Any error but "exists"
// is returned as the system's error and ends the search.
[[nodiscard]] quillvane::Result<std::filesystem::path> reserve_free_file_name(const std::filesystem::path& folder,
                                                                            std::string_view offered_name);

// A reserved name with its file still open for writing.
struct FreeFile {
  std::filesystem::path path;
  quillvane::platform::FileDescriptor file;
};

// `reserve_free_file_name`, keeping the new file open (write-only) so that
// it can be written without opening it again.
[[nodiscard]] quillvane::Result<FreeFile> create_free_file(const std::filesystem::path& folder,
                                                         std::string_view offered_name);

// ---- files while they arrive ----

// What ends the name of every file still being received.
inline constexpr std::string_view kIncompleteSuffix = ".incomplete";

// The temporary name of a file being received under the cleaned name
// `cleaned`: "{cleaned}.{tag}.incomplete", the tag as 8 lower-case hex
// digits. A cleaned name too long for the file system's 255 bytes loses its
// end on a character boundary.
[[nodiscard]] std::string incomplete_file_name(std::string_view cleaned, std::uint32_t tag);

// True for a name `incomplete_file_name` gives: at least one byte, ".", 8
// lower-case hex digits, then ".incomplete".
[[nodiscard]] bool is_incomplete_file_name(std::string_view name);

// How long a temporary file may go unwritten before it counts as left over
// by a receiver that was killed: one being received is written at least
// every stall limit (a minute), or it fails and is removed.
inline constexpr std::chrono::minutes kStaleIncompleteAge{10};

// Removes the temporary files of this program in `folder` (its entries
// only, not its subfolders) that nobody has written to for `age`: regular
// files of an `is_incomplete_file_name` name, never what a link points to.
// Another run's live temporaries stay. Returns how many went; errors (a
// missing folder, one that cannot be read) remove nothing more.
std::size_t remove_stale_incomplete_files(const std::filesystem::path& folder,
                                          std::chrono::minutes age = kStaleIncompleteAge);

// A received file while its bytes arrive: a temporary file in the destination
// folder, removed should a fatal signal end the process, and removed when it
// is dropped before `finish` gave it its final name.
class IncompleteFile {
 public:
  [[nodiscard]] static quillvane::Result<IncompleteFile> create(const std::filesystem::path& folder,
                                                                std::string_view offered_name);

  IncompleteFile(IncompleteFile&& other) noexcept;
  IncompleteFile& operator=(IncompleteFile&& other) noexcept;
  IncompleteFile(const IncompleteFile&) = delete;
  IncompleteFile& operator=(const IncompleteFile&) = delete;
  ~IncompleteFile();

  // The temporary path while the file is held; empty once it is finished or removed.
  [[nodiscard]] const std::string& path() const { return path_; }

  // The descriptor open for writing, for the one writer of the file; empty
  // after the first call.
  [[nodiscard]] quillvane::platform::FileDescriptor take_descriptor() { return std::move(file_); }

  // The file holds `size` bytes: it takes its free final name, which is
  // returned. Any other size, or a failure to name it, is an error, and the
  // file is removed.
  [[nodiscard]] quillvane::Result<std::string> finish(std::uint64_t size);

  // Removes the file now (a failure to remove it is ignored).
  void remove();

 private:
  IncompleteFile(std::string folder, std::string cleaned_name, std::string path,
                 quillvane::platform::FileDescriptor file);
  void forget();

  // Paths as their text (see `FileNameCandidates`).
  std::string folder_;
  std::string cleaned_name_;  // cleaned once, for the temporary name and the final one
  std::string path_;          // empty: nothing held
  quillvane::platform::FileDescriptor file_;
  platform::RemoveOnFatalSignal on_fatal_signal_;  // from the file's creation until it is named or removed
};

}  // namespace tallowmere_cli
