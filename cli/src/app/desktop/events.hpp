#pragma once
// The events the desktop bridge writes on standard output: one compact JSON
// object per line, keys in ascending byte order, non-ASCII text as UTF-8, each
// line written whole and flushed under one lock so that the loop and the
// probe task never mix their lines. A text that is not valid UTF-8 (a path,
// say) is written with U+FFFD in place of its bad bytes rather than failing.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <quillvane/discovery/mod.hpp>
#include <quillvane/discovery/store.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>

namespace tallowmere_cli::desktop {

// A std::map underneath: keys come out sorted by byte.
using EventObject = nlohmann::json;

enum class Direction { Send, Receive };
enum class TransferState { Pending, Active, Completed, Failed, Declined };
enum class Operation { Startup, Command, Probe, Send, Answer, Receive };

[[nodiscard]] std::string_view direction_name(Direction direction);
[[nodiscard]] std::string_view state_name(TransferState state);
[[nodiscard]] std::string_view operation_name(Operation operation);

// The line of one event, without its line end.
[[nodiscard]] std::string encode_event(const EventObject& event);

// Where events go: standard output, or for a test another descriptor.
class EventOutput {
 public:
  explicit EventOutput(int fd) : fd_(fd) {}
  // The line and "\n" under the lock; the error of the write (a closed
  // pipe, say), else success.
  [[nodiscard]] quillvane::Result<void> write_line(std::string_view line);
  void set_fd(int fd);

 private:
  std::mutex mutex_;
  int fd_;
};

// The output every emitter writes to; standard output unless a test points it
// elsewhere.
EventOutput& event_output();

[[nodiscard]] quillvane::Result<void> write_event(const EventObject& event);
[[nodiscard]] quillvane::Result<void> emit_error(Operation operation, std::string_view message);
[[nodiscard]] quillvane::Result<void> emit_transfer(Direction direction, TransferState state, std::string_view message,
                                                    std::uint64_t bytes, std::uint64_t total);
[[nodiscard]] quillvane::Result<void> emit_devices(const quillvane::discovery::Discovery& discovery);

// The channel through which the bridge may use a device: its best channel,
// when the device has been proven over HTTPS and that channel is HTTPS.
[[nodiscard]] std::optional<quillvane::discovery::HttpChannel> desktop_device_filter(
    const quillvane::discovery::DeviceEntry& entry);

// The host alone on port 53317, else "host:port" ("[host]:port" for IPv6).
[[nodiscard]] std::string device_address(const quillvane::discovery::HttpChannel& channel);
[[nodiscard]] std::string_view device_kind(const std::optional<quillvane::model::DeviceType>& type);

// The device object ("address", "alias", "id", "kind"); none when the
// filter gives no channel.
[[nodiscard]] std::optional<EventObject> device_json(const quillvane::discovery::DeviceEntry& entry);
// By "alias", byte-wise.
[[nodiscard]] bool compare_device_alias(const EventObject& a, const EventObject& b);
// The "devices" event of these store entries, usable ones only, by alias.
[[nodiscard]] EventObject devices_event(const std::vector<quillvane::discovery::DeviceEntry>& entries);

// The file object ("name" cleaned, "size").
[[nodiscard]] EventObject file_entry_json(const quillvane::model::FileDto& file);

}  // namespace tallowmere_cli::desktop
