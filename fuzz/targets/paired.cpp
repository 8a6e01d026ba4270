// `paired-v2.json`: any text gives the paired devices or an error; what is
// read is written and read back to the same devices.
#include "storage/paired.hpp"

#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace storage = tallowmere_cli::storage;
  auto file = storage::parse_paired_devices(fuzz::text_of(data, size));
  if (!file) return 0;
  auto again = storage::parse_paired_devices(storage::paired_devices_json(*file));
  fuzz::require(again.has_value(), "a written paired file reads again");
  fuzz::require(again->devices == file->devices && again->version == file->version,
                "a paired file reads back to the same devices");
  return 0;
}
