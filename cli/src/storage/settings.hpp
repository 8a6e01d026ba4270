#pragma once
// Everything a mode starts from: the configuration folder, where received
// files go, the paired devices and the device identity.
#include <filesystem>
#include <memory>

#include "storage/config.hpp"
#include "storage/identity.hpp"
#include "storage/paired.hpp"
#include <quillvane/util/error.hpp>

namespace tallowmere_cli::storage {

struct Settings {
  std::filesystem::path config_folder;
  std::filesystem::path destination;
  PairedStore paired;
  // Shared by the server, discovery and every send; holds the run's alias
  // and port.
  std::shared_ptr<const DeviceIdentity> identity;
};

// Finds and creates the configuration folder (owner-only when created here),
// merges the device settings, loads the paired devices and loads or creates
// the identity, in that order.
[[nodiscard]] quillvane::Result<Settings> load_settings(const DeviceOptions& options);

}  // namespace tallowmere_cli::storage
