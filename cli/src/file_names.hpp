#pragma once
// Where a received file is written. A peer offers each file under a name that
// may hold folders and characters this file system does not take; the file is
// written into the destination folder under the last component of that name,
// cleaned by the core's file-name rules, or under the first numbered variant
// of it ("name (1).ext", "name (2).ext", ...) that no file holds yet, so that
// no existing file is ever replaced.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/error.hpp>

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

// `folder` joined with "{stem} ({counter}){extension}". A name that would pass
// the file system's limit of 255 bytes has its stem shortened on a character
// boundary until it fits (and, should the stem be gone, its extension).
[[nodiscard]] std::filesystem::path numbered_candidate(std::string_view stem, std::string_view extension,
                                                       const std::filesystem::path& folder, std::uint64_t counter);

// The endless sequence of paths a received file may take: the cleaned name in
// `folder`, then its numbered variants with the counter 1, 2, 3, ...
class FileNameCandidates {
 public:
  FileNameCandidates(std::filesystem::path folder, std::string_view offered_name);

  // The next candidate; never ends.
  [[nodiscard]] std::filesystem::path next();

 private:
  std::filesystem::path folder_;
  std::string cleaned_;
  std::uint64_t counter_ = 0;  // 0: the plain name is next
};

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

}  // namespace tallowmere_cli
