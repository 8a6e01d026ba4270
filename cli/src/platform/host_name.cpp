/*
 * Reads the host name into a zeroed buffer, holding back one byte so that a truncated name stays
 * null-terminated.
 */
#include "platform/host_name.hpp"

#include <climits>
#include <string_view>

#include <unistd.h>

#include <quillvane/util/utf8.hpp>

namespace tallowmere_cli::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return quillvane::util::replace_invalid_utf8(std::string_view(buf));
}

}  // namespace tallowmere_cli::platform
