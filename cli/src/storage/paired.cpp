/*
 * Keeps the paired devices, keyed by certificate fingerprint, in memory and in a JSON file.
 * load_paired_store reads the text in stages, first the JSON, then the version alone, then the
 * whole structure, and wraps the result in a PairedStore. The store's insert, remove and
 * update_device change the map first and then write the entire file through save_paired_store. A
 * failed save is reported to the caller but the change in memory stays. The last two functions
 * convert between stored channels and those of device discovery.
 */
#include "storage/paired.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <quillvane/discovery/store.hpp>
#include <quillvane/json/json.hpp>
#include "storage/file_io.hpp"

namespace tallowmere_cli::storage {

namespace fs = std::filesystem;
namespace json = quillvane::json;
using quillvane::Error;
using quillvane::Result;
using quillvane::model::ProtocolType;

namespace {

constexpr std::string_view kFileExpectation = "struct PairedDevicesFile";
// A key list of its own lets read_version open the root without asking for `devices`.
constexpr std::string_view kVersionKeys[] = {"version"};
constexpr std::string_view kFileKeys[] = {"version", "devices"};
constexpr std::string_view kDeviceKeys[] = {"alias", "channels"};
constexpr std::string_view kChannelKeys[] = {"host", "port", "protocol"};

// Two kinds of error are kept apart: the text "2" has the wrong type, while an integer above
// 4294967295, or one with no unsigned form, is an invalid value.
Result<std::uint32_t> read_u32(const json::Value& v) {
  if (!v.is_integer()) return quillvane::fail(json::invalid_type(v, "u32"));
  auto u = v.as_unsigned();
  if (!u || *u > std::numeric_limits<std::uint32_t>::max()) return quillvane::fail(json::invalid_value(v, "u32"));
  return static_cast<std::uint32_t>(*u);
}

// A successful result does not hold a null pointer, so callers dereference twice without a test:
// once for the Result, once for the value.
Result<const json::Value*> required(const json::RecordFields& f, std::string_view key) {
  const json::Value* v = f.get(key);
  if (v == nullptr) return quillvane::fail(json::missing_field(key));
  return v;
}

// Reading the number by itself lets load_paired_store refuse another version before its devices
// are measured against this layout.
Result<std::uint32_t> read_version(const json::Value& root) {
  auto f = json::RecordFields::open(root, kFileExpectation, kVersionKeys);
  if (!f) return quillvane::fail(f.error());
  auto v = required(*f, "version");
  if (!v) return quillvane::fail(v.error());
  return read_u32(**v);
}

// Fields are read in the order host, port, protocol, and the first bad one decides the error.
Result<PairedChannel> read_channel(const json::Value& value) {
  auto f = json::RecordFields::open(value, "struct PairedChannel", kChannelKeys);
  if (!f) return quillvane::fail(f.error());
  PairedChannel channel;
  auto host = json::required_string(*f, "host");
  if (!host) return quillvane::fail(host.error());
  channel.host = std::move(*host);
  auto port = json::required_u16(*f, "port");
  if (!port) return quillvane::fail(port.error());
  channel.port = *port;
  auto protocol_value = required(*f, "protocol");
  if (!protocol_value) return quillvane::fail(protocol_value.error());
  auto protocol = quillvane::model::parse_protocol_type_uppercase(**protocol_value);
  if (!protocol) return quillvane::fail(protocol.error());
  channel.protocol = *protocol;
  return channel;
}

Result<PairedDevice> read_device(const json::Value& value) {
  auto f = json::RecordFields::open(value, "struct PairedDevice", kDeviceKeys);
  if (!f) return quillvane::fail(f.error());
  PairedDevice device;
  auto alias = json::required_string(*f, "alias");
  if (!alias) return quillvane::fail(alias.error());
  device.alias = std::move(*alias);
  auto channels = required(*f, "channels");
  if (!channels) return quillvane::fail(channels.error());
  const auto* items = (*channels)->as_array();
  // An absent `channels` was caught above as a missing field; this is for one that is present but
  // not an array. An empty array is accepted and gives a device without channels.
  if (items == nullptr) return quillvane::fail(json::invalid_type(**channels, "a sequence"));
  for (const auto& item : *items) {
    auto channel = read_channel(item);
    // One bad channel fails its device, and read_file in turn fails the whole file; no entry is
    // skipped.
    if (!channel) return quillvane::fail(channel.error());
    device.channels.push_back(std::move(*channel));
  }
  return device;
}

Result<PairedDevicesFile> read_file(const json::Value& root) {
  auto f = json::RecordFields::open(root, kFileExpectation, kFileKeys);
  if (!f) return quillvane::fail(f.error());
  PairedDevicesFile file;
  auto version = required(*f, "version");
  if (!version) return quillvane::fail(version.error());
  // Read a second time, after read_version, because the returned structure carries the number as
  // well.
  auto v = read_u32(**version);
  if (!v) return quillvane::fail(v.error());
  file.version = *v;
  auto devices = required(*f, "devices");
  if (!devices) return quillvane::fail(devices.error());
  const auto* members = (*devices)->as_object();
  if (members == nullptr) return quillvane::fail(json::invalid_type(**devices, "a map"));
  for (const auto& m : *members) {
    auto device = read_device(m.value);
    if (!device) return quillvane::fail(device.error());
    file.devices.insert_or_assign(m.key, std::move(*device));  // a repeated fingerprint: the last one counts
  }
  return file;
}

}  // namespace

std::string paired_devices_json(const PairedDevicesFile& file) {
  // ordered_json writes keys in the order they are added, so `version` comes first; the plain json
  // type would sort `devices` ahead of it.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = file.version;
  nlohmann::ordered_json devices = nlohmann::ordered_json::object();
  for (const auto& [fingerprint, device] : file.devices) {
    nlohmann::ordered_json channels = nlohmann::ordered_json::array();
    for (const auto& c : device.channels) {
      nlohmann::ordered_json channel = nlohmann::ordered_json::object();
      channel["host"] = c.host;
      channel["port"] = c.port;
      channel["protocol"] = quillvane::model::write_protocol_uppercase(c.protocol);
      channels.push_back(std::move(channel));
    }
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["alias"] = device.alias;
    entry["channels"] = std::move(channels);
    devices[fingerprint] = std::move(entry);
  }
  root["devices"] = std::move(devices);
  // Indents by two spaces and leaves non-ASCII characters as UTF-8. With the `replace` handler,
  // bytes that are not valid UTF-8, in an alias for instance, turn into U+FFFD; the default
  // handler would throw.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<PairedDevicesFile> parse_paired_devices(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return quillvane::fail(root.error());
  // Only the error matters here, so that a bad version is reported ahead of other faults. The
  // number is not compared with kPairedFileVersion; load_paired_store does that.
  if (auto version = read_version(*root); !version) return quillvane::fail(version.error());
  return read_file(*root);
}

Result<PairedStore> load_paired_store(const fs::path& folder) {
  fs::path path = folder / "paired-v2.json";
  auto text = read_text_file(path);
  if (!text) return quillvane::fail(text.error().context(fmt::format("Could not read {}", path.string())));
  // A missing file gives an empty store and is not created here; it first appears when a change is
  // saved.
  if (!*text) return PairedStore(std::move(path), PairedDevicesFile{});

  // Holds `path` by reference, so it may be used only before `path` is moved into the store at the
  // end.
  auto invalid = [&](const Error& e) {
    return quillvane::fail(e.context(fmt::format("Invalid paired devices file: {}", path.string())));
  };
  auto root = json::parse(**text);
  if (!root) return invalid(root.error());
  auto version = read_version(*root);
  if (!version) return invalid(version.error());
  // Tested before read_file, so a file with another layout gets this message and not a puzzling
  // one about a missing field. Failing also leaves that file untouched, where an empty store would
  // overwrite it at the next save.
  if (*version != kPairedFileVersion)
    return quillvane::fail(fmt::format(
        "{} has version {}, but this build supports only version {}. Was it written by a newer Quillvane CLI?",
        path.string(), *version, kPairedFileVersion));
  auto file = read_file(*root);
  if (!file) return invalid(file.error());
  return PairedStore(std::move(path), std::move(*file));
}

Result<void> save_paired_store(const PairedStore& store) {
  const fs::path& path = store.path();
  fs::path temp = path;
  // Swaps the last extension only: "paired-v2.json" becomes "paired-v2.json.tmp". It stays in the
  // same folder, which the rename in replace_file depends on.
  temp.replace_extension("json.tmp");
  auto written = replace_file(path, temp, paired_devices_json(store.file()));
  if (!written) {
    // Names the file the failed step was working on: the temporary one while writing, the real one
    // when the rename failed.
    const fs::path& named = written.error().stage == ReplaceFileError::Stage::Write ? temp : path;
    return quillvane::fail(written.error().cause.context(fmt::format("Could not write {}", named.string())));
  }
  return {};
}

Result<void> PairedStore::insert(std::string fingerprint, std::string alias, std::vector<PairedChannel> channels) {
  // A fingerprint already present has its alias and channels replaced as a whole; old channels are
  // not merged in.
  file_.devices.insert_or_assign(std::move(fingerprint), PairedDevice{std::move(alias), std::move(channels)});
  return save_paired_store(*this);
}

// An unknown fingerprint gives nullopt and no write. Otherwise the caller gets the removed device
// together with the outcome of the save, so a device can be returned even though the file still
// lists it.
std::optional<PairedStore::Removed> PairedStore::remove(std::string_view fingerprint) {
  auto it = file_.devices.find(fingerprint);
  if (it == file_.devices.end()) return std::nullopt;
  // Moved out first, because erase destroys the entry. The erase in turn has to precede the save,
  // which writes whatever the map holds.
  PairedDevice device = std::move(it->second);
  file_.devices.erase(it);
  return Removed{std::move(device), save_paired_store(*this)};
}

Result<void> PairedStore::update_device(std::string_view fingerprint, std::string alias,
                                        std::vector<PairedChannel> channels) {
  auto it = file_.devices.find(fingerprint);
  // An unknown device counts as success and is not added: an update cannot create a pairing.
  if (it == file_.devices.end()) return {};
  // Skips the disk write when nothing changed. Vectors compare element by element, so the same
  // channels in another order count as a change.
  if (it->second.alias == alias && it->second.channels == channels) return {};
  it->second.alias = std::move(alias);
  it->second.channels = std::move(channels);
  return save_paired_store(*this);
}

// Flattens the channels of all devices into one list without their fingerprints, so an address
// stored for two devices appears twice.
std::vector<quillvane::discovery::HttpChannel> PairedStore::probe_channels() const {
  std::vector<quillvane::discovery::HttpChannel> channels;
  for (const auto& [fingerprint, device] : file_.devices)
    for (const auto& c : device.channels) channels.push_back({c.host, c.port, c.protocol});
  return channels;
}

std::vector<PairedChannel> paired_channels_of(const quillvane::discovery::DeviceEntry& entry) {
  std::vector<PairedChannel> channels;
  // The ranking order is kept, so the first stored channel is the best-ranked HTTPS one. An entry
  // with only HTTP channels gives an empty list.
  for (const quillvane::discovery::DeviceChannel& channel : entry.ranked_channels()) {
    // Over plain HTTP anyone may answer for the device: such a channel is
    // never kept for it.
    if (!channel.is_https()) continue;
    const auto& http = channel.as_ref();
    channels.push_back({http.host, http.port, http.protocol});
  }
  return channels;
}

}  // namespace tallowmere_cli::storage
