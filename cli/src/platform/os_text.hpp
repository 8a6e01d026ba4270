#pragma once
// Arguments and environment values are bytes on this platform; they count as
// text only when they are valid UTF-8.
#include <string_view>

namespace tallowmere_cli::platform {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_text(std::string_view bytes);

}  // namespace tallowmere_cli::platform
