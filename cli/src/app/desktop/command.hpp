#pragma once
// The commands a desktop front end writes on standard input, one JSON value
// per line: an object whose "type" names the command and whose other keys are
// its fields, or an array of the type name and then the field values in
// order. A line that is not exactly one of these is invalid.
#include <algorithm>
#include <cstddef>
#include <cstring>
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

// The longest command line taken: 256 absolute paths of the longest a path
// may be (4096 bytes), written as JSON, fit several times over.
inline constexpr std::size_t kMaxCommandLine = 4u * 1024u * 1024u;

// One input line (without its line end) as a command; nothing when it is not
// a valid one. Never fails otherwise. The parsed tree may take at most
// kMaxCommandLine bytes: a line that needs more is not a valid command.
[[nodiscard]] std::optional<Command> deserialize_command(std::string_view line);

// Cuts standard input into lines as its bytes arrive, looking at each byte
// once. A line is handed on, without its "\n", once its end is seen. A line
// longer than the limit is not kept: past the limit its bytes are dropped up
// to its end, and it is handed on as nothing (an invalid line), so what is
// held never passes the limit.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t limit = kMaxCommandLine) : limit_(limit) {}

  // `on_line(std::optional<std::string_view>)` for each line that `bytes`
  // ends, in order; its false stops the splitting, and `feed` returns false.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line);
  // At the end of the input: a last line without its "\n" is a line too.
  template <class OnLine>
  bool finish(OnLine&& on_line);

  // The memory held for the line not yet ended.
  std::size_t held() const { return pending_.capacity(); }

 private:
  void keep(std::string_view piece);
  void line_done();
  std::string_view pending() const { return {pending_.data(), pending_.size()}; }

  std::size_t limit_;
  std::vector<char> pending_;  // the start of the line not yet ended (a vector: it takes the room asked, no more)
  bool dropping_ = false;      // that line is past the limit
};

template <class OnLine>
bool LineSplitter::feed(std::string_view bytes, OnLine&& on_line) {
  while (!bytes.empty()) {
    const auto* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
    if (end == nullptr) {
      keep(bytes);
      return true;
    }
    const std::string_view piece = bytes.substr(0, static_cast<std::size_t>(end - bytes.data()));
    bytes.remove_prefix(piece.size() + 1);
    std::optional<std::string_view> line;
    if (!dropping_ && pending_.empty()) {
      // The whole line came in one piece: handed on where it lies.
      if (piece.size() <= limit_) line = piece;
    } else {
      keep(piece);
      if (!dropping_) line = pending();
    }
    const bool go = on_line(line);
    line_done();
    if (!go) return false;
  }
  return true;
}

template <class OnLine>
bool LineSplitter::finish(OnLine&& on_line) {
  if (!dropping_ && pending_.empty()) return true;
  std::optional<std::string_view> line;
  if (!dropping_) line = pending();
  const bool go = on_line(line);
  line_done();
  return go;
}

}  // namespace tallowmere_cli::desktop
