// The browser links' toggles and the download page's requests.
#include "app/web_link.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/peer_text.hpp"
#include "app/picker_overlay.hpp"
#include "banner.hpp"
#include "qr.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace server = quillvane::http::server;
using quillvane::Result;

// Covers both stages of a receive: `pending`, or `receive` set. Both toggles refuse to switch a
// link on while either holds, since the switch restarts the server under it.
bool receive_busy(const App& app) { return app.incoming.pending.has_value() || app.incoming.receive.has_value(); }

// "\n{}\n" with the QR code, when one could be made.
std::string qr_block(const App& app) {
  // Empty when `link_qr_code` yields nothing, so the message closes up instead of showing two
  // blank lines.
  const std::optional<std::string> code = link_qr_code(app);
  return code ? fmt::format("\n{}\n", *code) : std::string();
}

}  // namespace

// The lines are joined without a trailing newline; the messages that embed them bring their own.
// An empty list gives a readable line rather than an empty string, so "Open in a browser:" is
// never followed by nothing.
std::string url_lines_for(const std::vector<server::SocketAddress>& addresses) {
  if (addresses.empty()) return " - (no network interface found)";
  std::string out;
  // The scheme is `http` because a link's server runs without TLS. There can be fewer lines than
  // addresses: `listen_address_lines` folds neighbouring IPv6 addresses of one kind together.
  for (const std::string& line : listen_address_lines(addresses, "http")) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// One code holds one URL, so just the first address is encoded; the others are reachable through
// the text lines of `url_lines_for`.
std::optional<std::string> qr_code_for(const std::vector<server::SocketAddress>& addresses, QrInk ink) {
  if (addresses.empty()) return std::nullopt;
  return qr_code_text(fmt::format("http://{}", server::socket_address_text(addresses.front())), ink);
}

QrInk qr_ink_for(const PrinterOutput& output) {
  // The terminal test comes first: for a file or a pipe the `colours` setting plays no part.
  if (!output.terminal) return QrInk::TextColour;
  return output.colours ? QrInk::BlackOnWhite : QrInk::TextColourAndReverse;
}

// The addresses are read from `services.server` at the time of the call, so a message about a new
// link has to be built after `restart_server` has put the new handle there. Without a server the
// list is empty and the text says that no interface was found.
std::string link_url_lines(const App& app) {
  return url_lines_for(app.run.services.server ? server::local_addresses(*app.run.services.server) : std::vector<server::SocketAddress>{});
}

std::optional<std::string> link_qr_code(const App& app) {
  return qr_code_for(app.run.services.server ? server::local_addresses(*app.run.services.server) : std::vector<server::SocketAddress>{},
                     qr_ink_for(app.run.printer.output()));
}

asio::awaitable<void> toggle_share_link(App& app) {
  // Switching off is decided before the other checks, so a link that is on can be stopped whatever
  // `receive_busy` would say.
  if (app.link.mode.sharing()) {
    co_await disable_link_mode(app, LineTag::S, "Share via link");
    co_return;
  }
  // The two links exclude each other because the one server runs in one mode at a time. The user
  // has to stop the other link; it is not replaced silently.
  if (app.link.mode.receiving()) {
    app.run.printer.print_tagged(LineTag::S, "Receive via link is active, press W+R to stop it first");
    co_return;
  }
  if (receive_busy(app)) {
    app.run.printer.print_tagged(LineTag::S, "Share via link: not while a receive is active (the server would restart)");
    co_return;
  }
  if (!app.interactive.preselected_paths.empty()) {
    // A copy, so the preselected paths stay in `interactive` and the next W+S after a stop shares
    // them again.
    std::vector<std::filesystem::path> paths = app.interactive.preselected_paths;
    co_await start_share_link(app, std::move(paths));
    co_return;
  }
  // Nothing is shared yet at this point: without preselected paths this call just opens the
  // picker, and the server keeps its mode.
  open_send_picker(app, std::nullopt);
}

// Mirrors `toggle_share_link` with the same order of checks, but needs no files, so it restarts
// the server directly.
asio::awaitable<void> toggle_receive_link(App& app) {
  if (app.link.mode.receiving()) {
    co_await disable_link_mode(app, LineTag::R, "Receive via link");
    co_return;
  }
  if (app.link.mode.sharing()) {
    app.run.printer.print_tagged(LineTag::R, "Share via link is active, press W+S to stop it first");
    co_return;
  }
  if (receive_busy(app)) {
    app.run.printer.print_tagged(LineTag::R,
                             "Receive via link: not while a receive is active (the server would restart)");
    co_return;
  }
  ServerMode mode{ServerMode::ReceiveUploads{}};
  Result<void> restarted = co_await restart_server(app, std::move(mode));
  // The link mode is still untouched here, so a failed start leaves it as it was and just the TLS
  // server has to be brought back.
  if (!restarted) {
    app.run.printer.print_tagged(LineTag::R, fmt::format("Receive via link: could not restart the server: {}",
                                                     quillvane::error_chain_text(restarted.error())));
    co_await restore_encrypted_server(app);
    co_return;
  }
  // Set once the upload server runs; from then on W+R means stop and W+S is refused.
  app.link.mode.value = LinkMode::ReceiveUploads{};
  app.run.printer.print_tagged(
      LineTag::R, fmt::format("Receive via link enabled, encryption is off\nOpen in a browser to upload files here:\n{}\n"
                              "{}Press W+R again to stop.\n\n",
                              link_url_lines(app), qr_block(app)));
}

// `paths` is taken by value because a coroutine keeps its parameters in its own frame, whereas a
// reference could dangle once the caller moves on.
asio::awaitable<void> start_share_link(App& app, std::vector<std::filesystem::path> paths) {
  FileOffer offer = build_file_offer(app.run.printer, paths);
  if (offer.files.empty()) {
    app.run.printer.print_tagged(LineTag::S, "No files selected");
    co_return;
  }
  // Maps each file id to its path for `handle_web_share_event`. Sources of another kind than a
  // path have no entry here, so a request for one would go unanswered.
  LinkMode::ShareFiles shared;
  for (const auto& [id, source] : offer.sources) {
    if (const auto* path = std::get_if<OfferSource::Path>(&source.value)) shared.files.emplace(id, path->path);
  }
  const std::size_t count = offer.files.size();
  const std::uint64_t total = offer.total;
  // The page's list comes from the same offer as `shared.files`, so the id in a download request
  // leads back to the right path.
  server::WebFileMap files(offer.files.begin(), offer.files.end());
  ServerMode mode{ServerMode::ShareFiles{std::move(files)}};
  Result<void> restarted = co_await restart_server(app, std::move(mode));
  if (!restarted) {
    app.run.printer.print_tagged(LineTag::S, fmt::format("Share via link: could not restart the server: {}",
                                                     quillvane::error_chain_text(restarted.error())));
    co_await restore_encrypted_server(app);
    co_return;
  }
  // `shared` is stored after the start has succeeded; a failed start leaves no files on offer.
  app.link.mode.value = std::move(shared);
  app.run.printer.print_tagged(
      LineTag::S,
      fmt::format("Share via link enabled: {} file{} ({}), encryption is off\nOpen in a browser:\n{}\n{}"
                  "Press W+S again to stop sharing.\n\n",
                  count, count == 1 ? "" : "s", format_size(total), link_url_lines(app), qr_block(app)));
}

asio::awaitable<void> disable_link_mode(App& app, LineTag tag, std::string label) {
  // Off before the restart: a download request handled while the old server winds down finds no
  // share and is refused. It also stays off when the restart fails, so the next key press starts a
  // link afresh.
  app.link.mode.value = LinkMode::Off{};
  ServerMode mode{ServerMode::Encrypted{}};
  Result<void> restarted = co_await restart_server(app, std::move(mode));
  if (restarted) {
    app.run.printer.print_tagged(tag, fmt::format("{} disabled, encryption is back on", label));
  } else {
    app.run.printer.print_tagged(tag, fmt::format("{} disabled, but the server could not be restarted: {}", label,
                                              quillvane::error_chain_text(restarted.error())));
  }
}

// Called by both links after a failed switch, and reports under the S tag for either. Success
// prints nothing, and a failure is not retried.
asio::awaitable<void> restore_encrypted_server(App& app) {
  ServerMode mode{ServerMode::Encrypted{}};
  Result<void> restarted = co_await restart_server(app, std::move(mode));
  if (!restarted) {
    app.run.printer.print_tagged(LineTag::S, fmt::format("Could not restore the encrypted server: {}",
                                                     quillvane::error_chain_text(restarted.error())));
  }
}

void handle_web_share_event(App& app, server::WebShareEvent event) {
  // Opening the page is answered with true without asking the user. The result of the send is
  // ignored, and the line is printed either way.
  if (auto* opened = std::get_if<server::WebShareEvent::PrepareDownload>(&event.value)) {
    (void)opened->reply.send(true);
    const std::string agent = opened->user_agent ? fmt::format(" ({})", *opened->user_agent) : std::string();
    app.run.printer.print_tagged(LineTag::S, fmt::format("Web: {} opened the shared link{}",
                                                     quillvane::util::peer_text(opened->client), agent));
    return;
  }
  // `std::get` throws for any other alternative, so a new kind of event needs its own branch above
  // this line.
  auto& download = std::get<server::WebShareEvent::DownloadFile>(event.value);
  const auto* shared = std::get_if<LinkMode::ShareFiles>(&app.link.mode.value);
  if (shared == nullptr) return;  // the reply is dropped: the server refuses
  // Only ids of the current share are looked up, and the path comes from the app's own map, not
  // from the request. An unknown id ends like a missing share, with the reply unsent.
  const auto found = shared->files.find(download.file_id);
  if (found == shared->files.end()) return;
  (void)download.reply.send(quillvane::model::FileContentSource::from_path(found->second));
  app.run.printer.print_tagged(LineTag::S, fmt::format("Web: {} downloads {}", download.session_id,
                                                   sanitize_display_name(download.file.file_name)));
}

}  // namespace tallowmere_cli::app
