#include "app/keys.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/io_context.hpp>

#include <quillvane/async/blocking_send.hpp>

#include "app/mod.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;

// How long the rest of an escape sequence may take before a lone ESC is
// taken as the Esc key.
constexpr int kEscapeWaitMs = 50;

}  // namespace

std::optional<KeyAction> map_key(bool& chord, const KeyEvent& key, bool overlay_open) {
  if (key.code.kind == KeyKind::Char && key.code.character == U'c' && key.modifiers.control) {
    chord = false;
    return KeyAction::Cancel{};
  }
  if (overlay_open) return KeyAction::Overlay{key};
  const bool armed = chord;
  chord = false;
  if (key.code.kind != KeyKind::Char) return std::nullopt;
  char32_t c = key.code.character;
  if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  if (c >= U'1' && c <= U'9') return KeyAction::SendTo{static_cast<std::uint8_t>(c - U'0')};
  switch (c) {
    case U'w': chord = true; return std::nullopt;
    case U's': return armed ? std::optional<KeyAction>(KeyAction::ShareLink{}) : std::nullopt;
    case U'r': return armed ? std::optional<KeyAction>(KeyAction::ReceiveLink{}) : std::nullopt;
    case U'y': return KeyAction::Answer{AnswerChoice::Accept};
    case U'n': return KeyAction::Answer{AnswerChoice::Decline};
    case U'p': return KeyAction::Answer{AnswerChoice::AcceptAndPair};
    case U'd': return KeyAction::Devices{};
    default: return std::nullopt;
  }
}

std::ostream& operator<<(std::ostream& os, const KeyAction& action) {
  static constexpr const char* kNames[] = {"Cancel", "Overlay", "ShareLink", "ReceiveLink", "Answer", "Devices", "SendTo"};
  os << kNames[action.value.index()];
  if (const auto* answer = std::get_if<KeyAction::Answer>(&action.value)) os << " " << static_cast<int>(answer->choice);
  if (const auto* send = std::get_if<KeyAction::SendTo>(&action.value)) os << " " << unsigned{send->digit};
  if (const auto* overlay = std::get_if<KeyAction::Overlay>(&action.value)) os << " " << overlay->key;
  return os;
}

void read_keys(int fd, quillvane::async::Sender<AppEvent> events) {
  KeyDecoder decoder;
  asio::io_context context(1);
  std::array<char, 256> buffer{};
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, decoder.pending() ? kEscapeWaitMs : -1);
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::vector<KeyEvent> keys;
    if (polled == 0) {
      keys = decoder.flush();
    } else {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      keys = decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    bool loop_gone = false;
    for (const KeyEvent& key : keys) {
      if (key.kind != KeyEventKind::Press) continue;
      if (!quillvane::async::send_blocking(context, events, AppEvent(AppEvent::Key{key}))) {
        loop_gone = true;
        break;
      }
    }
    if (loop_gone) break;
  }
  ::close(fd);
}

}  // namespace tallowmere_cli::app
