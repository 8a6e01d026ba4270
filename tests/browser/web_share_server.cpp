// A web-share server for the browser tests, with a stand-in application.
//
//   web_share_server --mode off|download|upload [--tls] [--pin PIN]
//                    [--share ID=PATH[:NAME]]... [--decline]
//                    [--upload-dir DIR] [--upload-answer accept|decline|none|busy]
//
// Serves on a free port and writes one JSON line per happening to standard
// output: first {"event":"listening","port":N}, then each event the
// application answers. Ends when standard input ends.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <quillvane/async/runtime.hpp>
#include <quillvane/http/server/server.hpp>
#include "support/server_harness.hpp"
#include "support/web_support.hpp"
#include <quillvane/util/filename.hpp>

namespace {

namespace asio = boost::asio;
namespace hs = quillvane::http::server;
using namespace quillvane;

// Filled by parse_args before the runtime is created and only read afterwards, so the coroutines
// use it without a lock.
struct Options {
  std::string mode = "off";
  bool tls = false;
  std::optional<std::string> pin;
  std::vector<std::tuple<std::string, std::filesystem::path, std::string>> shares;  // id, path, name
  bool decline = false;
  std::filesystem::path upload_dir = ".";
  std::string upload_answer = "accept";
};

Options g_options;
// Lines come from both the main thread and the application callbacks; the lock keeps two of them
// from mixing.
std::mutex g_print_mutex;

void print(const nlohmann::json& line) {
  std::lock_guard lock(g_print_mutex);
  // dump() without an indent keeps the object on one line, and endl flushes it so that a test
  // reading through a pipe sees the event at once.
  std::cout << line.dump() << std::endl;
}

// Keeps just the last component of the name the sender gave, so its directories are not recreated
// under the upload directory. A name of ".." or an empty one becomes "file". Two uploads with the
// same final name get the same path.
std::filesystem::path upload_path(const std::string& file_name) {
  std::string name = util::last_path_component(file_name, util::target_name_rules());
  if (name.empty() || name == "." || name == "..") name = "file";
  return g_options.upload_dir / name;
}

// ---- the application side ----

asio::awaitable<void> answer_server_events(async::Receiver<hs::ServerEvent> events) {
  // Events are taken one at a time, and the loop ends when receive() yields nothing. Anything slow
  // awaited here would delay the answer to the next event.
  while (auto event = co_await events.receive()) {
    if (auto* offer = std::get_if<hs::ServerEvent::PrepareUpload>(&event->value)) {
      nlohmann::json names = nlohmann::json::array();
      // Collects every offered file id, because accepting means sending back the set of ids that
      // are wanted.
      std::set<std::string> ids;
      for (const auto& [id, file] : *offer->files) {
        names.push_back(file.file_name);
        ids.insert(id);
      }
      print({{"event", "PrepareUpload"}, {"alias", offer->info.alias}, {"fingerprint", offer->info.fingerprint},
             {"protocol", model::write_protocol_lowercase(offer->info.protocol).get<std::string>()}, {"files", names}});
      // "decline" replies with no set at all, while "none" replies with an empty set. Every other
      // value, including "accept" and "busy", takes all the files.
      const auto& answer = g_options.upload_answer;
      if (answer == "decline") {
        (void)offer->reply.send(std::nullopt);
      } else if (answer == "none") {
        (void)offer->reply.send(std::set<std::string>{});
      } else {
        (void)offer->reply.send(std::move(ids));
      }
    } else if (auto* started = std::get_if<hs::ServerEvent::UploadStarted>(&event->value)) {
      print({{"event", "UploadStarted"}, {"fileId", started->file_id}, {"fileName", started->file->file_name}});
      // The sending half travels with the upload target and the receiving half goes to the report
      // coroutine below, which waits on it for the outcome.
      auto [done_tx, done_rx] = async::oneshot<std::optional<hs::UploadFailure>>();
      const auto path = upload_path(started->file->file_name);
      hs::UploadTarget target{hs::UploadTarget::File{.path = path, .done = std::move(done_tx), .progress = std::nullopt}};
      (void)started->reply.send(std::move(target));
      // Takes its data as by-value parameters and captures nothing. Parameters are kept in the
      // coroutine frame, whereas captures would live in the lambda object, which is gone once this
      // branch ends while the upload may still be running.
      auto report = [](async::OneshotReceiver<std::optional<hs::UploadFailure>> done, std::string file_id,
                       std::filesystem::path path) -> asio::awaitable<void> {
        auto outcome = co_await done.receive();
        std::error_code ec;
        // The error_code form does not throw when the file is absent; the size is then printed as
        // 0.
        const auto size = std::filesystem::file_size(path, ec);
        print({{"event", "UploadDone"},
               {"fileId", file_id},
               {"path", path.string()},
               {"size", ec ? 0 : size},
               {"error", outcome && *outcome ? (*outcome)->text : ""}});
      };
      // Spawned and not awaited, so the loop can go on answering while the upload runs. With
      // several uploads, UploadDone lines may therefore come in a different order from
      // UploadStarted lines.
      asio::co_spawn(co_await asio::this_coro::executor, report(std::move(done_rx), started->file_id, path),
                     asio::detached);
    } else if (auto* ended = std::get_if<hs::ServerEvent::SessionEnded>(&event->value)) {
      print({{"event", "SessionEnded"}, {"sessionId", ended->session_id}});
    }
  }
}

// Returns false for an unknown option, a share without '=' or an unknown mode, and throws when an
// option lacks its value. main turns both into exit status 2.
bool parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances the loop's own index through the reference capture, so the value is not parsed
    // again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value of " + arg);
      return argv[++i];
    };
    if (arg == "--mode") {
      g_options.mode = value();
    } else if (arg == "--tls") {
      g_options.tls = true;
    } else if (arg == "--pin") {
      g_options.pin = value();
    } else if (arg == "--share") {
      std::string item = value();
      // Splits at the first '=' and then at the first ':' after it. "a=/tmp/x.bin:y.txt" gives id
      // a, path /tmp/x.bin and name y.txt; without ":y.txt" the name is x.bin. A path containing a
      // colon would be cut there.
      auto eq = item.find('=');
      if (eq == std::string::npos) return false;
      std::string id = item.substr(0, eq);
      std::string rest = item.substr(eq + 1);
      auto colon = rest.find(':');
      std::filesystem::path path = colon == std::string::npos ? rest : rest.substr(0, colon);
      std::string name = colon == std::string::npos ? path.filename().string() : rest.substr(colon + 1);
      g_options.shares.emplace_back(id, path, name);
    } else if (arg == "--decline") {
      g_options.decline = true;
    } else if (arg == "--upload-dir") {
      g_options.upload_dir = value();
    } else if (arg == "--upload-answer") {
      g_options.upload_answer = value();
    } else {
      return false;
    }
  }
  // Only the mode is checked here; the upload answer is accepted as any text.
  return g_options.mode == "off" || g_options.mode == "download" || g_options.mode == "upload";
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (!parse_args(argc, argv)) {
      std::cerr << "usage: web_share_server --mode off|download|upload [options]\n";
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  // Declared before the app and the server, so it is destroyed after both of them.
  async::Runtime runtime(2);
  hs::WebShareConfig web;
  std::optional<web_testing::WebShareApp> app;
  if (g_options.mode == "download") {
    web_testing::WebShareApp::Options app_options;
    app_options.accept = !g_options.decline;
    hs::WebFileMap files;
    for (const auto& [id, path, name] : g_options.shares) {
      std::error_code ec;
      // An unreadable path does not stop the program: the file is still listed, with size 0.
      const auto size = std::filesystem::file_size(path, ec);
      files[id] = model::FileDto{.id = id, .file_name = name, .size = ec ? 0 : size,
                                 .file_type = "application/octet-stream", .sha256 = std::nullopt,
                                 .preview = std::nullopt, .metadata = std::nullopt};
      // Uses the same id as the file map, which ties an offered file to its path on disk. When an
      // id is repeated, the last share replaces the earlier one in both maps.
      app_options.paths[id] = path;
    }
    app_options.on_event = [](const web_testing::SeenEvent& seen) {
      if (seen.kind == web_testing::SeenEvent::Kind::PrepareDownload)
        print({{"event", "PrepareDownload"}, {"sessionId", seen.session_id},
               {"userAgent", seen.user_agent ? *seen.user_agent : ""}});
      else
        print({{"event", "DownloadFile"}, {"sessionId", seen.session_id}, {"fileId", seen.file_id}});
    };
    // The app has to exist before the next line asks it for its sender.
    app.emplace(runtime, std::move(app_options));
    web.mode.value = hs::WebShareModeConfig::Download{hs::WebDownloadConfig{g_options.pin, std::move(files), app->sender()}};
  } else if (g_options.mode == "upload") {
    web.mode.value = hs::WebShareModeConfig::Upload{};
  }

  // Stays empty outside upload mode. The PIN travels here for uploads, but inside the download
  // config for downloads.
  std::optional<hs::ReceiveSettings> receive;
  if (g_options.mode == "upload") {
    auto [tx, rx] = async::channel<hs::ServerEvent>(16);
    receive = hs::ReceiveSettings{.pin = g_options.pin, .events = std::move(tx), .verify_checksum = true};
    // The reader is started before the server, so upload events have someone to answer them from
    // the first request.
    asio::co_spawn(runtime.executor(), answer_server_events(std::move(rx)), asio::detached);
  }

  auto state = server_testing::test_app_state(std::move(receive), std::move(web));
  // Fills the session slot in advance, from an address other than loopback, so a test's own upload
  // request finds it taken. This has to happen before the state is moved into the server.
  if (g_options.upload_answer == "busy" && state.receive_state) {
    // Another sender's session is waiting for an answer.
    hs::UploadSession occupied;
    occupied.session_id = "occupied";
    occupied.sender = hs::PeerAddress{util::Ipv4Address{{10, 0, 0, 9}}, std::nullopt};
    state.receive_state->with_session([&](std::optional<hs::UploadSession>& slot) { slot = std::move(occupied); });
  }
  std::optional<hs::TlsIdentity> tls;
  if (g_options.tls) tls = server_testing::server_tls();
  server_testing::TestServer server(std::move(state), std::move(tls));
  if (!server.ok()) {
    std::cerr << "server did not start: " << error_chain_text(server.error()) << "\n";
    return 1;
  }
  // Printed only after the server is known to be up, since the port is not known to the test until
  // it reads this line.
  print({{"event", "listening"}, {"port", server.port()}});

  // Serve until the test closes standard input.
  std::string line;
  // The content of each line is ignored; only the end of input leaves the loop.
  while (std::getline(std::cin, line)) {
  }
  // Stops serving while the app and the runtime still exist.
  server.stop();
  return 0;
}
