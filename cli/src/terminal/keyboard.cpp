#include "terminal/keyboard.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tallowmere_cli::terminal {

namespace {

// How long the rest of an escape sequence may take before a lone ESC is
// taken as the Esc key.
constexpr std::chrono::milliseconds kEscapeWait{50};

// Decodes what the reader reads and hands on the presses.
struct KeyFeed {
  KeyDecoder decoder;
  KeySink sink;

  bool hand_on(const std::vector<KeyEvent>& keys) {
    for (const KeyEvent& key : keys) {
      if (key.kind != KeyEventKind::Press) continue;
      if (!sink.deliver(key)) return false;
    }
    return true;
  }
};

}  // namespace

quillvane::Result<Keyboard> Keyboard::open(KeySink sink) {
  quillvane::Result<platform::RawMode> raw = platform::RawMode::enable();
  if (!raw) return quillvane::fail(std::move(raw.error()));
  std::function<void()> interrupt = sink.interrupt;
  auto feed = std::make_shared<KeyFeed>(KeyFeed{KeyDecoder(), std::move(sink)});
  platform::ReadHandler handler{
      .on_read =
          [feed](std::string_view bytes) {
            // Nothing read: the rest of an escape sequence did not come.
            return feed->hand_on(bytes.empty() ? feed->decoder.flush() : feed->decoder.feed(bytes));
          },
      .next_wait = [feed]() -> std::optional<std::chrono::milliseconds> {
        if (feed->decoder.pending()) return kEscapeWait;
        return std::nullopt;
      },
  };
  quillvane::Result<platform::ReaderThread> reader =
      platform::ReaderThread::start(raw->fd(), std::move(handler), std::move(interrupt));
  if (!reader) {
    return quillvane::fail(fmt::format("Could not read the keyboard: {}", reader.error().text()));
  }
  return Keyboard(std::move(*raw), std::move(*reader));
}

quillvane::Result<void> Keyboard::close() {
  reader_.stop();
  return raw_.restore();
}

}  // namespace tallowmere_cli::terminal
