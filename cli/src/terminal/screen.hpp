#pragma once
// The screen the full-screen overlays draw on: the terminal (standard
// output, sized by the terminal, one fallback size when it reports none) or
// a recording one for tests, and the guard that holds the alternate screen
// with the cursor hidden and gives both back on every way out, a fatal
// signal included.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <quillvane/util/error.hpp>

#include "terminal/frame.hpp"

namespace tallowmere_cli::terminal {

struct Size {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The size assumed when the terminal reports none.
inline constexpr Size kFallbackSize{120, 40};

// The terminal's size as it reports it (a side may be 0), or nothing.
[[nodiscard]] std::optional<Size> reported_size();

// The terminal's column count as it reports it (0 included); the fallback's
// 120 when it reports none.
[[nodiscard]] std::uint16_t terminal_width();

class Screen {
 public:
  virtual ~Screen() = default;
  // Columns and rows.
  [[nodiscard]] virtual Size size() const = 0;
  // Writes `bytes` as they are.
  [[nodiscard]] virtual quillvane::Result<void> write(std::string_view bytes) = 0;
  // Whether this is the process's terminal, whose state a fatal signal must
  // give back.
  [[nodiscard]] virtual bool is_terminal() const { return false; }
};

// Standard output, sized by the terminal; kFallbackSize when it reports no
// size or a side of 0.
[[nodiscard]] std::unique_ptr<Screen> terminal_screen();

// Keeps what is written, of a size the test sets.
class RecordingScreen final : public Screen {
 public:
  explicit RecordingScreen(Size size) : size_(size) {}
  Size size() const override { return size_; }
  quillvane::Result<void> write(std::string_view bytes) override {
    if (failing_) return quillvane::fail("Input/output error");
    written_ += bytes;
    return {};
  }
  void resize(Size size) { size_ = size; }
  // Writes fail from now on (a terminal that went away).
  void fail_writes() { failing_ = true; }
  const std::string& written() const { return written_; }
  // What was written since the last take.
  std::string take() { return std::exchange(written_, {}); }

 private:
  Size size_;
  std::string written_;
  bool failing_ = false;
};

// How each row of a frame ends: as drawn (rows as wide as the screen), or
// with a reset and the rest of the row erased.
enum class RowEnd { AsDrawn, ResetAndErase };

// Draws `frame` from the top left, each row at the start of its own.
void draw_frame(Screen& screen, const Frame& frame, RowEnd end);

// Moves the cursor to column 0 and clears its line (the status line under
// the printed lines).
[[nodiscard]] std::string clear_line_sequence();

// The sequences of the alternate screen: switching to it with the cursor
// hidden; clearing it with the cursor moved home; clearing it, then going
// back to the main screen with the cursor shown.
[[nodiscard]] std::string enter_alternate_screen_sequence();
[[nodiscard]] std::string clear_screen_sequence();
[[nodiscard]] std::string leave_alternate_screen_sequence();

// The alternate screen with the cursor hidden, for as long as the guard
// lives: leaving clears it, moves the cursor home, goes back to the main
// screen and shows the cursor.
class AlternateScreen {
 public:
  // Switches `screen` (which must outlive the guard); a write that fails is
  // the error.
  [[nodiscard]] static quillvane::Result<AlternateScreen> enter(Screen& screen);

  AlternateScreen(AlternateScreen&& other) noexcept : screen_(std::exchange(other.screen_, nullptr)) {}
  AlternateScreen& operator=(AlternateScreen&& other) noexcept;
  AlternateScreen(const AlternateScreen&) = delete;
  AlternateScreen& operator=(const AlternateScreen&) = delete;
  ~AlternateScreen() { leave(); }

  // Clears the screen and moves the cursor home, staying on it (for the
  // overlay that replaces another).
  void clear();
  // Goes back to the main screen now; later calls do nothing.
  void leave();

 private:
  explicit AlternateScreen(Screen& screen) : screen_(&screen) {}
  Screen* screen_ = nullptr;
};

}  // namespace tallowmere_cli::terminal
