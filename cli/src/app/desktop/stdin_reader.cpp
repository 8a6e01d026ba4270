// The thread that reads the front end's commands from standard input.
#include <memory>
#include <utility>

#include <quillvane/async/blocking_send.hpp>
#include <quillvane/util/utf8.hpp>

#include "app/desktop/bridge.hpp"

namespace tallowmere_cli::desktop {

namespace {

// The reader's side: lines of what it reads as commands into the loop's
// channel.
struct CommandFeed {
  explicit CommandFeed(quillvane::async::Sender<CommandSlot> commands) : sender(std::move(commands)) {}

  // One line (nothing: one past the length limit, an invalid command):
  // false ends the input.
  bool hand_on(std::optional<std::string_view> read) {
    if (!read) return sender.send(CommandSlot{});
    std::string_view line = *read;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Text that is not UTF-8 is a read error of the input, which ends it.
    if (!quillvane::util::is_valid_utf8(line)) return false;
    CommandSlot slot = deserialize_command(line);
    const bool shutdown = slot && std::holds_alternative<Command::Shutdown>(slot->value);
    if (!sender.send(std::move(slot))) return false;
    return !shutdown;  // nothing after a shutdown is read
  }

  quillvane::async::BlockingSender<CommandSlot> sender;
  LineSplitter lines;
};

}  // namespace

quillvane::Result<CommandInput> start_command_input(int fd) {
  auto [tx, rx] = quillvane::async::channel<CommandSlot>(kCommandCapacity);
  auto feed = std::make_shared<CommandFeed>(std::move(tx));
  quillvane::async::BlockingSender<CommandSlot> stopper = feed->sender;
  platform::ReadHandler handler{
      .on_read =
          [feed](std::string_view bytes) {
            auto line = [&](std::optional<std::string_view> text) { return feed->hand_on(text); };
            return feed->lines.feed(bytes, line);
          },
      .next_wait = {},
      .on_end =
          [feed](platform::ReadEnd end) {
            // The last line of the input may lack its line end.
            if (end == platform::ReadEnd::EndOfInput) {
              auto line = [&](std::optional<std::string_view> text) { return feed->hand_on(text); };
              (void)feed->lines.finish(line);
            }
            feed->sender.close();  // the loop sees the end of the commands
          },
  };
  quillvane::Result<platform::ReaderThread> reader =
      platform::ReaderThread::start(fd, std::move(handler), [stopper] { stopper.stop(); });
  if (!reader) return quillvane::fail(std::move(reader.error()));
  return CommandInput{.commands = std::move(rx), .reader = std::move(*reader)};
}

}  // namespace tallowmere_cli::desktop
