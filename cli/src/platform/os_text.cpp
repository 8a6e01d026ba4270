/*
 * Leaves the check to the library's UTF-8 validator and returns its verdict.
 */
#include "platform/os_text.hpp"

#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli::platform {

bool is_text(std::string_view bytes) { return quillvane::util::is_valid_utf8(bytes); }

}  // namespace tallowmere_cli::platform
