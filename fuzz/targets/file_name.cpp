// Received file names: whatever a peer offers, under every rule set, the
// name kept is one clean component: never empty, "." or "..", without "/",
// "\" (Windows rules) or NUL, valid UTF-8, at most 255 bytes.
#include <quillvane/util/filename.hpp>
#include <quillvane/util/utf8.hpp>

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace util = quillvane::util;
  if (size == 0) return 0;
  const auto rules = static_cast<util::FileNameRules>(data[0] % 5);
  const auto offered = fuzz::text_of(data + 1, size - 1);
  for (const std::string& name : {util::last_path_component(offered, rules), util::sanitize_received_name(offered, rules)}) {
    fuzz::require(!name.empty(), "a name is never empty");
    fuzz::require(name != "." && name != "..", "a name is never . or ..");
    fuzz::require(name.find('/') == std::string::npos, "a name holds no /");
    fuzz::require(name.find('\0') == std::string::npos, "a name holds no NUL");
    if (rules != util::FileNameRules::SlashOnly && rules != util::FileNameRules::SlashColon)
      fuzz::require(name.find('\\') == std::string::npos, "a Windows name holds no backslash");
    fuzz::require(name.size() <= util::max_file_name_bytes, "a name is at most 255 bytes");
    fuzz::require(util::is_valid_utf8(name), "a name is UTF-8");
    fuzz::require(util::is_valid_file_name(name, rules), "a cleaned name is valid under its rules");
  }
  (void)util::normalize_nfc(offered);
  return 0;
}
