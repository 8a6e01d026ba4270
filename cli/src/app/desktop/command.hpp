#pragma once
// The commands a desktop front end writes on standard input, one JSON value
// per line: an object whose "type" names the command and whose other keys are
// its fields, or an array of the type name and then the field values in
// order. A line that is not exactly one of these is invalid.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowmere_cli::desktop {

struct Command {
  struct Refresh {
    friend bool operator==(const Refresh&, const Refresh&) = default;
  };
  struct Probe {
    std::string address;
    friend bool operator==(const Probe&, const Probe&) = default;
  };
  struct Send {
    std::string device;  // a device id of the "devices" event
    std::vector<std::string> paths;
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Accept {
    std::string id;  // of an "incoming" event
    friend bool operator==(const Accept&, const Accept&) = default;
  };
  struct Reject {
    std::string id;
    friend bool operator==(const Reject&, const Reject&) = default;
  };
  struct Shutdown {
    friend bool operator==(const Shutdown&, const Shutdown&) = default;
  };
  using Variant = std::variant<Refresh, Probe, Send, Accept, Reject, Shutdown>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Command(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: each variant is a command

  Variant value;
  friend bool operator==(const Command&, const Command&) = default;
};

// One input line (without its line end) as a command; nothing when it is not
// a valid one. Never fails otherwise.
[[nodiscard]] std::optional<Command> deserialize_command(std::string_view line);

}  // namespace tallowmere_cli::desktop
