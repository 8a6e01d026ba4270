#pragma once
// The paired devices of `paired-v2.json`: peers whose requests are accepted
// without asking once their fingerprint is proven, and whose last known
// addresses are probed at start-up. Every change is written to disk at once.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quillvane/model/discovery.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::discovery {
struct DeviceEntry;
struct HttpChannel;
}  // namespace quillvane::discovery

namespace tallowmere_cli::storage {

// The only version of the file this program reads and writes.
inline constexpr std::uint32_t kPairedFileVersion = 1;

struct PairedChannel {
  std::string host;
  std::uint16_t port = 0;
  quillvane::model::ProtocolType protocol;
  friend bool operator==(const PairedChannel&, const PairedChannel&) = default;
};

struct PairedDevice {
  std::string alias;
  std::vector<PairedChannel> channels;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// Keyed by certificate fingerprint, in ascending byte order.
using PairedDevices = std::map<std::string, PairedDevice, std::less<>>;

struct PairedDevicesFile {
  std::uint32_t version = kPairedFileVersion;
  PairedDevices devices;
};

class PairedStore {
 public:
  PairedStore(std::filesystem::path path, PairedDevicesFile file) : path_(std::move(path)), file_(std::move(file)) {}

  const std::filesystem::path& path() const { return path_; }
  const PairedDevicesFile& file() const { return file_; }

  // Mutators change the store first and then save; a failed save is returned
  // and the change stays in memory.

  // Inserts, or replaces an existing entry whole.
  [[nodiscard]] quillvane::Result<void> insert(std::string fingerprint, std::string alias,
                                               std::vector<PairedChannel> channels);

  struct Removed {
    PairedDevice device;
    quillvane::Result<void> saved;
  };
  // Nothing (and nothing written) when the fingerprint is not paired.
  [[nodiscard]] std::optional<Removed> remove(std::string_view fingerprint);

  // Stores the alias and channels of a paired device when either differs;
  // otherwise writes nothing. An unpaired fingerprint is ignored.
  [[nodiscard]] quillvane::Result<void> update_device(std::string_view fingerprint, std::string alias,
                                                      std::vector<PairedChannel> channels);

  bool contains(std::string_view fingerprint) const { return file_.devices.contains(fingerprint); }

  // (fingerprint, device) pairs in fingerprint order.
  const PairedDevices& iter() const { return file_.devices; }

  // Every channel of every paired device (devices in fingerprint order, each
  // device's channels as stored): what the start-up discovery probes.
  std::vector<quillvane::discovery::HttpChannel> probe_channels() const;

 private:
  std::filesystem::path path_;
  PairedDevicesFile file_;
};

// A discovered device's https channels in discovery's ranked order: the list
// stored when a device is paired or refreshed. A channel over plain HTTP,
// where nothing proves the device's fingerprint, is left out.
std::vector<PairedChannel> paired_channels_of(const quillvane::discovery::DeviceEntry& entry);

// The devices of a `paired-v2.json` text, whatever its version (the reader
// under `load_paired_store`, which adds the file's name and the version rule).
[[nodiscard]] quillvane::Result<PairedDevicesFile> parse_paired_devices(std::string_view text);

// Reads `paired-v2.json` of `folder`; a missing file gives an empty store.
[[nodiscard]] quillvane::Result<PairedStore> load_paired_store(const std::filesystem::path& folder);

// Writes the whole file: to `paired-v2.json.tmp`, flushed, then renamed over
// `paired-v2.json`; owner-only.
[[nodiscard]] quillvane::Result<void> save_paired_store(const PairedStore& store);

// The file's text: JSON indented by two spaces, no final line feed.
std::string paired_devices_json(const PairedDevicesFile& file);

}  // namespace tallowmere_cli::storage
