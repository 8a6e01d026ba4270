// The thread that reads the front end's commands from standard input.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>

#include <quillvane/async/blocking_send.hpp>
#include <quillvane/util/utf8.hpp>

#include "app/desktop/bridge.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace asio = boost::asio;

// One line (nothing: one past the length limit, an invalid command): false
// ends the input.
bool hand_on(asio::io_context& context, quillvane::async::Sender<CommandSlot>& commands,
             std::optional<std::string_view> read) {
  if (!read) return quillvane::async::send_blocking(context, commands, CommandSlot{});
  std::string_view line = *read;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Text that is not UTF-8 is a read error of the input, which ends it.
  if (!quillvane::util::is_valid_utf8(line)) return false;
  CommandSlot slot = deserialize_command(line);
  const bool shutdown = slot && std::holds_alternative<Command::Shutdown>(slot->value);
  if (!quillvane::async::send_blocking(context, commands, std::move(slot))) return false;
  return !shutdown;  // nothing after a shutdown is read
}

}  // namespace

void read_stdin_commands(int fd, quillvane::async::Sender<CommandSlot> commands) {
  asio::io_context context(1);
  std::array<char, 65536> buffer{};
  LineSplitter lines;
  auto line = [&](std::optional<std::string_view> text) { return hand_on(context, commands, text); };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;  // a read error ends the input
    if (n == 0) break;
    if (!lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), line)) return;
  }
  (void)lines.finish(line);
}

quillvane::async::Receiver<CommandSlot> spawn_stdin_reader() {
  auto [tx, rx] = quillvane::async::channel<CommandSlot>(kCommandCapacity);
  // Detached: it may stay blocked on a read until the process ends, and
  // nothing it holds needs cleaning up.
  std::thread(read_stdin_commands, STDIN_FILENO, std::move(tx)).detach();
  return std::move(rx);
}

}  // namespace tallowmere_cli::desktop
