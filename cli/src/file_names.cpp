#include "file_names.hpp"

#include <fcntl.h>

#include <cerrno>

#include <fmt/format.h>

#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/filename.hpp>
#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli {

namespace fs = std::filesystem;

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

fs::path numbered_candidate(std::string_view stem, std::string_view extension, const fs::path& folder,
                            std::uint64_t counter) {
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
  return folder / name;
}

FileNameCandidates::FileNameCandidates(fs::path folder, std::string_view offered_name)
    : folder_(std::move(folder)),
      cleaned_(quillvane::util::last_path_component(offered_name, quillvane::util::target_name_rules())) {}

fs::path FileNameCandidates::next() {
  const std::uint64_t counter = counter_++;
  if (counter == 0) return folder_ / cleaned_;
  const StemAndExtension parts = split_stem_extension(cleaned_);
  fs::path candidate = numbered_candidate(parts.stem, parts.extension, folder_, counter);
  // A plain name of the longest length that ends in " (n)" before its
  // extension gives itself again as its n-th numbered variant, whose stem
  // loses those very characters to fit; only the plain name can come twice.
  if (candidate == folder_ / cleaned_) return next();
  return candidate;
}

FileNameCandidates file_name_candidates(const fs::path& folder, std::string_view offered_name) {
  return FileNameCandidates(folder, offered_name);
}

fs::path target_file_path(const fs::path& folder, std::string_view offered_name) {
  return file_name_candidates(folder, offered_name).next();
}

quillvane::Result<FreeFile> create_free_file(const fs::path& folder, std::string_view offered_name) {
  FileNameCandidates candidates = file_name_candidates(folder, offered_name);
  for (;;) {
    fs::path candidate = candidates.next();
    for (;;) {
      // O_EXCL also refuses a name held by a link, dangling or not.
      quillvane::platform::FileDescriptor file(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (file) return FreeFile{.path = std::move(candidate), .file = std::move(file)};
      if (errno == EINTR) continue;
      if (errno == EEXIST) break;
      return quillvane::fail(quillvane::os_error(errno));
    }
  }
}

quillvane::Result<fs::path> reserve_free_file_name(const fs::path& folder, std::string_view offered_name) {
  quillvane::Result<FreeFile> created = create_free_file(folder, offered_name);
  if (!created) return quillvane::fail(std::move(created.error()));
  return std::move(created->path);
}

}  // namespace tallowmere_cli
