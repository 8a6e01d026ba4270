#pragma once
#include <string>

namespace tallowmere_cli::platform {

// The computer's host name as UTF-8 text; bytes that are not UTF-8 become
// U+FFFD. Empty when the system cannot tell.
std::string host_name();

}  // namespace tallowmere_cli::platform
