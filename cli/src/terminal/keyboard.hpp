#pragma once
// The keyboard of the interactive mode: the terminal in raw mode and one
// thread that reads it, decodes its keys and hands each key press on. Both
// are given back on every way out: the reader is stopped and joined, then
// the terminal's mode restored.
#include <functional>

#include <quillvane/util/error.hpp>

#include "platform/console.hpp"
#include "platform/reader_thread.hpp"
#include "terminal/keys.hpp"

namespace tallowmere_cli::terminal {

// Where the key presses go.
struct KeySink {
  // One key press, on the reader's thread; it may wait (for room in a
  // channel, say). False ends the reading.
  std::function<bool(const KeyEvent&)> deliver;
  // Called by `Keyboard::close` before it joins the reader: ends a
  // `deliver` that waits.
  std::function<void()> interrupt{};
};

class Keyboard {
 public:
  // Raw mode on (standard input when it is a terminal, else the controlling
  // terminal), then the reader; a failure of either gives it back at once.
  // "Could not read the keyboard: {}" when the reader cannot start.
  [[nodiscard]] static quillvane::Result<Keyboard> open(KeySink sink);

  Keyboard(Keyboard&&) noexcept = default;
  Keyboard& operator=(Keyboard&&) noexcept = default;
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  ~Keyboard() { (void)close(); }

  // The reader stopped and joined, then the terminal's previous mode back;
  // later calls do nothing.
  quillvane::Result<void> close();

 private:
  Keyboard(platform::RawMode raw, platform::ReaderThread reader) : raw_(std::move(raw)), reader_(std::move(reader)) {}

  platform::RawMode raw_;           // given back last
  platform::ReaderThread reader_;  // stopped first
};

}  // namespace tallowmere_cli::terminal
