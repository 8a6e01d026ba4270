// The numbered names a received file may take ("name (1).ext", "name
// (2).ext", ...): for any offered name and counter, a candidate is one name
// in the destination folder, valid UTF-8 and at most 255 bytes, carrying its
// counter; the candidates of one offered name are all different; a name's
// stem and extension make up the name.
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include <quillvane/util/filename.hpp>
#include <quillvane/util/utf8.hpp>

#include "file_names.hpp"

#include "check.hpp"

namespace {

namespace cli = tallowmere_cli;
namespace util = quillvane::util;
namespace fs = std::filesystem;

const fs::path kFolder = "/destination";

// `skipped`: the counter may be one more (the variant that was the plain
// name itself was passed over).
void check_candidate(const fs::path& path, std::uint64_t counter, bool skipped = false) {
  fuzz::require(path.parent_path() == kFolder, "a candidate lies in the folder");
  const std::string name = path.filename().string();
  fuzz::require(!name.empty() && name.size() <= util::max_file_name_bytes, "a candidate is 1 to 255 bytes");
  fuzz::require(util::is_valid_utf8(name), "a candidate is UTF-8");
  fuzz::require(name.find('/') == std::string::npos, "a candidate is one name");
  const bool carries = name.find(fmt::format(" ({})", counter)) != std::string::npos ||
                       (skipped && name.find(fmt::format(" ({})", counter + 1)) != std::string::npos);
  fuzz::require(carries, "a candidate carries its counter");
}

}  // namespace

// The first eight bytes give a counter, the rest is the offered name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter = counter << 8 | data[i];
  const auto offered = fuzz::text_of(data + 8, size - 8);

  const cli::StemAndExtension parts = cli::split_stem_extension(offered);
  fuzz::require(std::string(parts.stem) + std::string(parts.extension) == offered, "stem and extension make the name");
  fuzz::require(parts.extension.empty() || (parts.extension.front() == '.' &&
                                            parts.extension.find('.', 1) == std::string_view::npos),
                "an extension is one dot and what follows it");
  fuzz::require(!parts.stem.empty() || offered.empty(), "a name is never all extension");

  const std::size_t bound = counter % 300;
  const std::string_view prefix = cli::utf8_prefix(offered, bound);
  fuzz::require(offered.starts_with(prefix) && prefix.size() <= bound, "a prefix is the start of the text, within the bound");
  if (util::is_valid_utf8(offered)) fuzz::require(util::is_valid_utf8(prefix), "a prefix of UTF-8 ends on a character");

  // The numbered variants of the cleaned name, as a receive meets them.
  const std::string cleaned = util::last_path_component(offered, util::target_name_rules());
  const cli::StemAndExtension cleaned_parts = cli::split_stem_extension(cleaned);
  check_candidate(cli::numbered_candidate(cleaned_parts.stem, cleaned_parts.extension, kFolder, counter), counter);
  check_candidate(cli::numbered_candidate(cleaned_parts.stem, cleaned_parts.extension, kFolder, std::numeric_limits<std::uint64_t>::max()),
                  std::numeric_limits<std::uint64_t>::max());

  cli::FileNameCandidates candidates = cli::file_name_candidates(kFolder, offered);
  fuzz::require(candidates.next() == kFolder / cleaned, "the first candidate is the cleaned name");
  std::set<fs::path> seen{kFolder / cleaned};
  for (std::uint64_t n = 1; n <= 12; ++n) {
    const fs::path next = candidates.next();
    check_candidate(next, n, true);
    fuzz::require(seen.insert(next).second, "the candidates of a name are all different");
  }
  return 0;
}
