// The browser links' rules that need no server: which toggle refuses what,
// an empty share, and the download page's requests. Switching the server
// itself is exercised end to end (links_e2e_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <quillvane/async/runtime.hpp>

#include "app/state.hpp"
#include "app/web_link.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"

namespace tallowmere_cli::app {
namespace {

namespace async = quillvane::async;
namespace fs = std::filesystem;
namespace server = quillvane::http::server;

// Fixture for the link rules: it builds a whole `App` over a temporary folder but starts no
// server. A test puts state straight into `app`, then runs a toggle to its end with
// `runtime.block_on` or calls an event handler directly, and compares what was printed to `out`,
// read back through `lines()`, with the state left behind.
class Links : public ::testing::Test {
 protected:
  Links() {
    auto [tx, rx] = async::channel<AppEvent>(kAppEventCapacity);
    // The fixture keeps the receiving end, so the app's sender has a living counterpart for the
    // whole test.
    events_rx = std::move(rx);
    auto identity = std::make_shared<storage::DeviceIdentity>();
    identity->alias = "Here";
    identity->port = 53317;
    app.emplace(build_app(AppSetup{
        .settings = storage::Settings{folder.path() / "config", folder.path() / "in",
                                      storage::PairedStore(folder.path() / "paired-v2.json", {}), identity},
        .printer = TerminalPrinter(out, [] { return std::uint16_t{120}; }),
        .executor = runtime.executor(),
        .events_tx = std::move(tx),
    }));
  }

  std::vector<std::string> lines() const { return testing::terminal_lines(out.str()); }
  // Sets the sharing mode directly instead of through the toggle, so no server is involved. Each
  // call replaces the earlier mode, leaving exactly one shared file.
  void share(std::string id, fs::path path) {
    LinkMode::ShareFiles shared;
    shared.files.emplace(std::move(id), std::move(path));
    app->link.mode.value = std::move(shared);
  }

  testing::TempFolder folder;
  std::ostringstream out;
  async::Runtime runtime;
  async::Receiver<AppEvent> events_rx;
  // Optional because it can only be built once the channel and the identity exist. Declared last
  // so that it is destroyed first, while the runtime whose executor it was given and the stream
  // its printer writes to are still alive.
  std::optional<App> app;
};

TEST_F(Links, ATogglePrintsWhyItRefusesAndChangesNothing) {
  struct Case {
    const char* name;
    LinkMode mode;
    bool share;  // W+S, else W+R
    bool pending;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"W+S while receiving", {LinkMode::ReceiveUploads{}}, true, false,
       "S Receive via link is active, press W+R to stop it first"},
      {"W+R while sharing", {LinkMode::ShareFiles{}}, false, false,
       "R Share via link is active, press W+S to stop it first"},
      {"W+S with a request pending", {LinkMode::Off{}}, true, true,
       "S Share via link: not while a receive is active (the server would restart)"},
      {"W+R with a request pending", {LinkMode::Off{}}, false, true,
       "R Receive via link: not while a receive is active (the server would restart)"},
  };
  for (const Case& c : cases) {
    // `lines()` reads everything printed so far, so the previous case's line has to go first.
    out.str("");
    app->link.mode = c.mode;
    // `reply_rx` lives until the end of the iteration, so a pending request still has someone
    // waiting for its answer while the toggle runs.
    auto [reply_tx, reply_rx] = async::oneshot<std::optional<std::set<std::string>>>();
    if (c.pending) {
      app->incoming.pending = PendingRequest{.session_id = "s", .sender_name = "Peer", .sender = {}, .files = {},
                                            .reply = std::move(reply_tx), .proven = false};
    }
    if (c.share) {
      runtime.block_on(toggle_share_link(*app));
    } else {
      runtime.block_on(toggle_receive_link(*app));
    }
    // Comparing the whole list also proves that nothing else was printed.
    EXPECT_EQ(lines(), std::vector<std::string>{c.line}) << c.name;
    // The index tells only which mode is active, not what the mode holds.
    EXPECT_EQ(app->link.mode.value.index(), c.mode.value.index()) << c.name;
    EXPECT_EQ(app->incoming.pending.has_value(), c.pending) << c.name;  // not answered
    app->incoming.pending.reset();
  }
}

// The preselected path exists but holds only a nested folder, so there is something selected and
// yet no file to share. The mode stays off and neither a server nor its stop handle appears.
TEST_F(Links, SharingFoldersWithoutAFileLeavesTheServerAlone) {
  fs::create_directories(folder.path() / "empty" / "deeper");
  app->interactive.preselected_paths = {folder.path() / "empty"};
  runtime.block_on(toggle_share_link(*app));
  EXPECT_EQ(lines(), std::vector<std::string>{"S No files selected"});
  EXPECT_TRUE(app->link.mode.is_off());
  EXPECT_EQ(app->run.services.server, nullptr);
  EXPECT_FALSE(app->run.services.server_stop);
}

TEST_F(Links, TheDownloadPageIsAlwaysLetInAndGetsOnlySharedFiles) {
  auto [open_tx, open_rx] = async::oneshot<bool>();
  handle_web_share_event(*app, server::WebShareEvent(server::WebShareEvent::PrepareDownload{
                                   .session_id = "198.18.0.12",
                                   .user_agent = "Mozilla/5.0 Test",
                                   .reply = std::move(open_tx),
                                   .client = {quillvane::util::Ipv4Address{{198, 18, 0, 12}}, std::nullopt}}));
  // Read without running the runtime: the handler must have answered before it returned.
  EXPECT_EQ(open_rx.try_receive(), true);

  const fs::path shared = folder.path() / "a.txt";
  std::ofstream(shared) << "a";
  auto ask = [&](const std::string& id) {
    auto [tx, rx] = async::oneshot<quillvane::model::FileContentSource>();
    handle_web_share_event(*app, server::WebShareEvent(server::WebShareEvent::DownloadFile{
                                     .session_id = "dl-1",
                                     .file_id = id,
                                     .file = quillvane::model::FileDto{.id = id, .file_name = "a.txt", .size = 1},
                                     .reply = std::move(tx)}));
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(rx);
  };
  // Not sharing, or an id that is not shared: the reply is dropped, unanswered.
  auto while_off = ask("f1");
  // `closed` means the sender is gone without a value, which differs from an answer still to come.
  EXPECT_EQ(while_off.try_receive().error(), async::ReceiveStatus::closed);
  share("f1", shared);
  auto unknown = ask("other");
  EXPECT_EQ(unknown.try_receive().error(), async::ReceiveStatus::closed);
  auto known = ask("f1");
  auto source = known.try_receive();
  ASSERT_TRUE(source.has_value());
  // The content is handed over as a path to the file on disk, not as bytes.
  const auto* path = std::get_if<quillvane::model::FileContentSource::Path>(&source->value);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->path, shared);

  // Three downloads were asked for, but only the one that was answered leaves a line; the two
  // refusals print nothing.
  EXPECT_EQ(lines(), (std::vector<std::string>{"S Web: 198.18.0.12 opened the shared link (Mozilla/5.0 Test)",
                                               "S Web: dl-1 downloads a.txt"}));
}

TEST_F(Links, NoAddressGivesTheNoInterfaceLineAndNoQrCode) {
  EXPECT_EQ(url_lines_for({}), " - (no network interface found)");
  EXPECT_EQ(qr_code_for({}), std::nullopt);
  const std::vector<server::SocketAddress> one = {{quillvane::util::Ipv4Address{{198, 18, 0, 11}}, 53317}};
  EXPECT_EQ(url_lines_for(one), " - http://198.18.0.11:53317");
  EXPECT_TRUE(qr_code_for(one));
}

}  // namespace
}  // namespace tallowmere_cli::app
