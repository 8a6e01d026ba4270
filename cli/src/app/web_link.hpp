#pragma once
// Browser links: W then S shares chosen files on the built-in download page,
// W then R serves the upload page so a browser can send files here. Both
// restart the server on the same port without TLS (the user is told that
// encryption is off); turning a link off restarts it with TLS again.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/http/server/server.hpp>
#include <quillvane/http/server/web.hpp>
#include <quillvane/util/error.hpp>

#include "app/link_mode.hpp"
#include "app/state.hpp"
#include "qr.hpp"
#include "ui.hpp"

namespace tallowmere_cli::app {

// W then S, and W then R: turn the link on, or off when it is on.
[[nodiscard]] boost::asio::awaitable<void> toggle_share_link(App& app);
[[nodiscard]] boost::asio::awaitable<void> toggle_receive_link(App& app);

// Shares the files of `paths` (folders walked) on the download page.
[[nodiscard]] boost::asio::awaitable<void> start_share_link(App& app, std::vector<std::filesystem::path> paths);

// Turns the link off and the TLS server back on; `label` names the link.
[[nodiscard]] boost::asio::awaitable<void> disable_link_mode(App& app, LineTag tag, std::string label);

// Stops the running server (waiting at most 3 s) and starts it again on the
// identity's port in `mode`. On failure the run has no server.
[[nodiscard]] boost::asio::awaitable<quillvane::Result<void>> restart_server(App& app, ServerMode mode);

// One attempt to get the TLS server back after a failed switch.
[[nodiscard]] boost::asio::awaitable<void> restore_encrypted_server(App& app);

// The download page's requests: every opening is accepted; a file is
// streamed only while it is shared.
void handle_web_share_event(App& app, quillvane::http::server::WebShareEvent event);

// The link's URL lines and QR code for the running server, the code drawn
// for what the printer writes to.
[[nodiscard]] std::string link_url_lines(const App& app);
[[nodiscard]] std::optional<std::string> link_qr_code(const App& app);

// The same for a list of the server's addresses.
[[nodiscard]] std::string url_lines_for(const std::vector<quillvane::http::server::SocketAddress>& addresses);
[[nodiscard]] std::optional<std::string> qr_code_for(const std::vector<quillvane::http::server::SocketAddress>& addresses,
                                                     QrInk ink = QrInk::BlackOnWhite);

// How a QR code printed to `output` is drawn: black on white on a terminal
// with colours; without them both ways (one of the two reads dark on light,
// whatever the theme); in a file or a pipe in the text's colour.
[[nodiscard]] QrInk qr_ink_for(const PrinterOutput& output);

}  // namespace tallowmere_cli::app
