// The mode dispatcher.
#include "app/mod.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/desktop/bridge.hpp"
#include "app/headless.hpp"
#include "app/interactive.hpp"
#include "app/sending.hpp"
#include "storage/settings.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quillvane::fail;
using quillvane::Result;

}  // namespace

// Stops at the first bad path, so later ones go unreported; an empty list passes.
Result<void> check_send_paths(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    std::error_code ec;
    // The error_code overload reports a failure through `ec` instead of throwing, so an unreadable
    // path ends in the same message as a missing one.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !(fs::is_regular_file(status) || fs::is_directory(status))) {
      return fail(fmt::format("Not a file or directory: {}", path.string()));
    }
  }
  return {};
}

// Picks one of three runs: desktop, interactive (no destination) or headless send (with one).
// Outside desktop mode the text, destination and paths are checked before the settings are loaded,
// so a bad command line fails first.
asio::awaitable<Result<void>> app_run(Args args) {
  const storage::DeviceOptions options{args.alias, args.port, args.destination};
  if (args.desktop_json) {
    if (args.subcommand) co_return fail("Desktop mode has no CLI subcommand");
    Result<storage::Settings> settings = storage::load_settings(options);
    if (!settings) co_return fail(std::move(settings.error()));
    co_return co_await desktop::desktop_run(std::move(*settings), args.desktop_no_multicast);
  }

  // Without a subcommand this stays an empty path list, which passes the check below and starts
  // the interactive mode with nothing preselected.
  SendInput input{SendInput::Paths{}};
  std::optional<Destination> destination;
  if (args.subcommand) {
    Send& send = *args.subcommand;
    if (send.text) {
      Result<std::string> text = resolve_text_argument(*send.text);
      if (!text) co_return fail(std::move(text.error()));
      input.value = SendInput::Text{std::move(*text)};
    } else {
      input.value = SendInput::Paths{std::move(send.paths)};
    }
    if (send.to) {
      Result<Destination> parsed = parse_destination(*send.to);
      if (!parsed) co_return fail(std::move(parsed.error()));
      destination = std::move(*parsed);
    }
  }

  // A text has no paths to check, so get_if gives nullptr and the step is skipped.
  if (const auto* paths = std::get_if<SendInput::Paths>(&input.value)) {
    if (Result<void> checked = check_send_paths(paths->paths); !checked) co_return checked;
  }

  Result<storage::Settings> settings = storage::load_settings(options);
  if (!settings) co_return fail(std::move(settings.error()));

  // `send a.txt` without --to lands here, and its paths become the interactive run's preselected
  // ones.
  if (!destination) {
    auto* paths = std::get_if<SendInput::Paths>(&input.value);
    // The parser makes --text require --to.
    if (paths == nullptr) co_return fail("A text is sent only with --to");
    co_return co_await run_interactive(std::move(*settings), std::move(paths->paths));
  }
  co_return co_await run_headless_send(std::move(*settings), std::move(*destination), std::move(input));
}

}  // namespace tallowmere_cli::app
