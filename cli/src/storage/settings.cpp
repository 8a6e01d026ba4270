/*
 * Gathers what a run starts from, stopping at the first failure: the folder must exist before
 * anything is loaded from it, and the merged device settings come first because the identity takes
 * its alias and port from them.
 */
#include "storage/settings.hpp"

#include <fmt/format.h>

#include "storage/file_io.hpp"

namespace tallowmere_cli::storage {

namespace fs = std::filesystem;
using quillvane::Result;

Result<Settings> load_settings(const DeviceOptions& options) {
  const fs::path folder = config_dir();
  if (auto created = create_private_folders(folder); !created)
    return quillvane::fail(created.error().context(fmt::format("Could not create {}", folder.string())));
  auto device = resolve_settings(folder, options);
  if (!device) return quillvane::fail(device.error());
  auto paired = load_paired_store(folder);
  if (!paired) return quillvane::fail(paired.error());
  auto identity = load_or_create_identity(folder, device->alias, device->port);
  if (!identity) return quillvane::fail(identity.error());
  // The identity is const from here on, so its sharers can't change it.
  return Settings{folder, std::move(device->destination), std::move(*paired),
                  std::make_shared<const DeviceIdentity>(std::move(*identity))};
}

}  // namespace tallowmere_cli::storage
