/*
 * Turns the byte counts of the running transfers into the text of the status line. The App
 * overload picks out the active receive and send, the pointer overload takes a snapshot of each
 * and shares the width between them, and render_progress_line lays out one share. A redraw also
 * changes state: it feeds the current count to the transfer's rate.
 */
#include "app/status.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "app/incoming.hpp"
#include "app/state.hpp"
#include "send_task.hpp"
#include "terminal/text.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

// The terminal columns of `text`: a wide name takes two a character, so the
// bar shrinks to keep the line within the width.
std::int64_t columns(std::string_view text) { return static_cast<std::int64_t>(terminal::display_width(text)); }

}  // namespace

std::string render_progress_line(LineTag tag, std::string_view label, std::uint64_t done, std::uint64_t total,
                                 double rate, std::size_t width) {
  double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  std::string eta = "--";
  // Past the total the unsigned subtraction would wrap, hence the second test. With 3000 bytes
  // left at 1500 a second the estimate is 2 seconds.
  if (rate > 1.0 && done < total) {
    eta = format_duration(std::chrono::duration<double>(static_cast<double>(total - done) / rate));
  }
  std::string stats =
      fmt::format(" {} / {} [{}] [ETA: {}]", format_size(done), format_size(total), format_rate(rate), eta);
  // The 5 covers a one-column tag, two spaces and the bar's two brackets. Signed, because a long
  // label can push the room below zero, which the next line raises to 10.
  std::int64_t room = static_cast<std::int64_t>(width) - (columns(label) + 5 + columns(stats));
  auto bar_width = static_cast<std::size_t>(std::max<std::int64_t>(room, 10));
  return fmt::format("{} {} [{}]{}", styled_tag(tag), label, progress_bar(fraction, bar_width), stats);
}

void render_status_line(TerminalPrinter& printer, ActiveReceive* receive, ActiveSend* send) {
  struct Item {
    LineTag tag;
    const std::string* label;
    std::uint64_t done;
    std::uint64_t total;
    double rate;
  };
  std::vector<Item> items;
  if (receive != nullptr) {
    const std::uint64_t done = receive->received_bytes();
    items.push_back({LineTag::R, &receive->sender_name, done, receive->total, receive->rate.update(done)});
  }
  if (send != nullptr) {
    // Relaxed is enough: the count is only displayed, and no other data is read on the strength of
    // it.
    const std::uint64_t done = send->progress->load(std::memory_order_relaxed);
    items.push_back({LineTag::S, &send->target, done, send->total, send->rate.update(done)});
  }
  if (items.empty()) {
    printer.set_status_line(std::nullopt);
    return;
  }
  const std::size_t n = items.size();
  const std::size_t separators = (n - 1) * 5;
  const std::size_t width = printer.status_width();
  // Two transfers on 80 columns get (80 - 5) / 2 = 37 each.
  const std::size_t each = (width > separators ? width - separators : 0) / n;
  std::string line;
  for (const Item& item : items) {
    if (!line.empty()) line += "  |  ";
    line += render_progress_line(item.tag, *item.label, item.done, item.total, item.rate, each);
  }
  printer.set_status_line(std::move(line));
}

void render_status_line(App& app) {
  render_status_line(app.run.printer, app.incoming.receive ? &*app.incoming.receive : nullptr,
                     app.run.send ? &*app.run.send : nullptr);
}

}  // namespace tallowmere_cli::app
