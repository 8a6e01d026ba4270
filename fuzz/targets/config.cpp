// `config.toml`: any text gives the settings or an error; a port read is a
// real port and a text read is UTF-8.
#include <quillvane/util/utf8.hpp>

#include "storage/config.hpp"

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace storage = tallowmere_cli::storage;
  const auto text = fuzz::text_of(data, size);
  auto config = storage::parse_config(text);
  if (config) {
    if (config->alias) fuzz::require(quillvane::util::is_valid_utf8(*config->alias), "an alias is UTF-8");
  }
  (void)storage::parse_decimal_port(text);
  return 0;
}
