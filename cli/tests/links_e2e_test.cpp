// The browser links as a person uses them: the program under tmux on one
// test host, picking files in the file picker, and headless Chromium on
// another host opening the printed URL to download the shared files or to
// upload files here. The QR code on the screen is decoded from the pane.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <span>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <quillvane/crypto/hash.hpp>

#include "picker.hpp"
#include "terminal/text.hpp"
#include "storage/identity.hpp"
#include "support/interactive_instance.hpp"
#include "support/netns.hpp"
#include "support/test_bytes.hpp"
#include "support/qr_image.hpp"
#include "support/temp_folder.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;
using quillvane::testing::run_command;
using terminal::display_width;
using testing::Instance;
using testing::lines_of;
using testing::read_file;
using testing::Tmux;
using testing::wait_until;

const std::string kLinkClient = std::string(CLI_TEST_SOURCE_DIR) + "/../../tests/browser/link_client.mjs";

using testing::random_bytes;
using testing::sha256_text;
std::string sha256_of(const fs::path& path) { return sha256_text(read_file(path)); }

// The program on host 1, started in `work` (the picker's folder).
Instance linker(const Tmux& tmux, const NetnsHosts& hosts, const fs::path& work) {
  return Instance(tmux, hosts, 1, "Linker", {}, false, work);
}

// The QR code printed after the message line `first`, as the pane shows it
// with its colours: the lines between the blank line after the URLs and
// `last`.
std::vector<std::string> qr_lines_after(const Tmux& tmux, const Instance& instance, const std::string& first,
                                        const std::string& last) {
  std::string captured;
  (void)tmux.run(fmt::format("capture-pane -p -e -J -S - -t {}", instance.session()), &captured);
  std::vector<std::string> styled;
  std::istringstream in(captured);
  for (std::string line; std::getline(in, line);) styled.push_back(line);
  const auto shown = [](const std::string& line) { return testing::trim_right(terminal::without_escapes(line)); };
  auto at = std::find_if(styled.begin(), styled.end(), [&](const std::string& line) { return shown(line) == first; });
  if (at == styled.end()) return {};
  at = std::find_if(at, styled.end(), [&](const std::string& line) { return shown(line).empty(); });
  std::vector<std::string> code;
  for (++at; at < styled.end() && shown(*at) != last; ++at) code.push_back(*at);
  return code;
}

// The code scans on a dark and on a light theme alike.
void expect_qr_scans(const std::vector<std::string>& code, const std::string& url, const std::filesystem::path& folder) {
  ASSERT_FALSE(code.empty());
  if (!testing::zbarimg_available()) {
    ADD_FAILURE() << "zbarimg is missing (Debian zbar-tools, scripts/setup)";
    return;
  }
  for (const testing::Theme& theme : {testing::kLightOnDark, testing::kDarkOnLight}) {
    EXPECT_EQ(testing::decode_drawn_qr(code, theme, folder), url) << theme.name;
  }
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    if (run_command("command -v node >/dev/null") != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed";
    if (!fs::exists(fs::path(CLI_TEST_SOURCE_DIR) / "../../tests/browser/node_modules/playwright-core"))
      GTEST_SKIP() << "playwright-core is not installed (scripts/setup)";
    ASSERT_TRUE(hosts.ok()) << hosts.error();
    auto identity = storage::generate_device_identity("client", 53317);
    ASSERT_TRUE(identity);
    std::ofstream(certs.path() / "cert.pem") << identity->cert_pem;
    std::ofstream(certs.path() / "key.pem") << identity->key_pem;
  }

  // The browser on host 2; its JSON line, or the failure.
  std::string browser(const std::string& arguments) const {
    std::string out;
    const int status = hosts.exec(2, fmt::format("env HOME={} node {} {}", certs.path().string(), kLinkClient, arguments),
                                  &out);
    return fmt::format("{}{}", status == 0 ? "" : fmt::format("(exit {}) ", status), out);
  }

  // The server on host 1 is the TLS server again: the info route answers a
  // client with a certificate, and the server's certificate is the device's.
  void expect_encrypted(const Instance& instance) const {
    const std::string cert = (certs.path() / "cert.pem").string(), key = (certs.path() / "key.pem").string();
    std::string info;
    EXPECT_EQ(hosts.exec(2, fmt::format("curl -sk --max-time 10 --cert {} --key {} https://{}:53317/api/quillvane/v2/info",
                                        cert, key, NetnsHosts::ipv4(1)),
                         &info),
              0);
    EXPECT_NE(info.find("\"alias\":\"Linker\""), std::string::npos) << info;
    std::string digest;
    (void)hosts.exec(2, fmt::format("openssl s_client -connect {}:53317 -cert {} -key {} </dev/null 2>/dev/null | "
                                    "openssl x509 -outform DER | sha256sum",
                                    NetnsHosts::ipv4(1), cert, key),
                     &digest);
    std::string fingerprint = instance.fingerprint();
    std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::tolower);
    EXPECT_EQ(digest.substr(0, 64), fingerprint);
  }

  NetnsHosts hosts{2};
  testing::TempFolder certs;
  testing::TempFolder work;
  Tmux tmux;  // destroyed before the hosts: its panes end first
};

TEST_F(Links, FilesPickedAndSharedByLinkDownloadInABrowserThenTheServerIsEncryptedAgain) {
  const std::string one = random_bytes(200000, 1), two = random_bytes(3000, 2);
  std::ofstream(work.path() / "one.bin", std::ios::binary) << one;
  fs::create_directories(work.path() / "docs");
  std::ofstream(work.path() / "docs" / "two.txt", std::ios::binary) << two;
  std::ofstream(work.path() / "other.txt") << "not shared";
  std::ofstream(work.path() / "ze\u0301.md") << "combining";
  std::ofstream(work.path() / "\u65e5\u672c\u8a9e.txt") << "wide";

  Instance instance = linker(tmux, hosts, work.path());
  ASSERT_TRUE(instance.started());
  ASSERT_TRUE(instance.wait_for_screen("Ready to accept requests.")) << instance.screen();

  // Esc closes the picker with nothing shared.
  instance.press("w s");
  ASSERT_TRUE(instance.wait_for_screen(" Share via link ")) << instance.screen();
  instance.press("Escape");
  ASSERT_TRUE(instance.wait_for_screen_without(" Share via link ")) << instance.screen();
  EXPECT_TRUE(instance.wait_for_screen("Ready to accept requests.")) << instance.screen();

  // The picker: filter, mark, into a folder and back, confirm.
  instance.press("w s");
  ASSERT_TRUE(instance.wait_for_screen(" Share via link ")) << instance.screen();
  ASSERT_TRUE(instance.wait_for_screen("\u65e5\u672c\u8a9e.txt")) << instance.screen();
  // Wide and combining characters keep the box's right border in its column.
  for (const std::string& row : lines_of(instance.screen())) {
    if (row.rfind("\u2502", 0) == 0) {
      EXPECT_EQ(display_width(row), 120U) << row;
    }
  }
  EXPECT_TRUE(instance.wait_for_screen(" Type: filter  \u2190/\u2192: folder  Space: select  Enter: confirm  Esc: cancel"));
  EXPECT_TRUE(instance.wait_for_screen(" No files selected"));
  instance.press("one");
  ASSERT_TRUE(instance.wait_for_screen(" Filter: one ( 1 of 6) ")) << instance.screen();
  instance.press("Space");
  ASSERT_TRUE(instance.wait_for_screen(" Selected: 1 file, 200.0 KB")) << instance.screen();
  instance.press("Escape");
  ASSERT_TRUE(instance.wait_for_screen_without(" Filter: ")) << instance.screen();
  instance.press("Up Right");
  ASSERT_TRUE(instance.wait_for_screen(fmt::format(" {} ", (work.path() / "docs").string()))) << instance.screen();
  instance.press("Space");
  ASSERT_TRUE(instance.wait_for_screen(" Selected: 2 files, 203.0 KB")) << instance.screen();
  instance.press("Left");
  ASSERT_TRUE(instance.wait_for_screen("other.txt")) << instance.screen();
  EXPECT_TRUE(instance.wait_for_screen(" Selected: 2 files, 203.0 KB")) << instance.screen();
  instance.press("Down Enter");

  const std::string enabled = "S Share via link enabled: 2 files (203.0 KB), encryption is off";
  ASSERT_TRUE(instance.wait_for_line(enabled)) << instance.screen();
  const std::string url = "http://" + NetnsHosts::ipv4(1) + ":53317";
  std::vector<std::string> shown = instance.lines();
  auto at = std::find(shown.begin(), shown.end(), enabled);
  ASSERT_GT(std::distance(at, shown.end()), 3);
  EXPECT_EQ(*(at + 1), "  Open in a browser:");
  EXPECT_EQ(*(at + 2), "   - " + url);
  EXPECT_EQ(*(at + 3), "   - http://[" + NetnsHosts::ipv6(1) + "]:53317");
  ASSERT_TRUE(instance.wait_for_line("  Press W+S again to stop sharing.")) << instance.screen();
  expect_qr_scans(qr_lines_after(tmux, instance, enabled, "  Press W+S again to stop sharing."), url, certs.path());

  testing::TempFolder saved;
  const std::string result = browser(fmt::format("download {} {}", url, saved.path().string()));
  ASSERT_NE(result.find("\"status\":\"Files (2)\""), std::string::npos) << result;
  EXPECT_EQ(sha256_of(saved.path() / "one.bin"), sha256_text(one));
  EXPECT_EQ(sha256_of(saved.path() / "two.txt"), sha256_text(two));
  EXPECT_TRUE(instance.wait_for_line_like(R"(S Web: 198\.18\.0\.12 opened the shared link \(Mozilla/.*Chrome.*\))"))
      << instance.screen();
  EXPECT_TRUE(instance.wait_for_line_like(R"(S Web: \S+ downloads one\.bin)")) << instance.screen();
  EXPECT_TRUE(instance.wait_for_line_like(R"(S Web: \S+ downloads two\.txt)")) << instance.screen();

  instance.press("w s");
  ASSERT_TRUE(instance.wait_for_line("S Share via link disabled, encryption is back on")) << instance.screen();
  expect_encrypted(instance);

  instance.press("C-c");
  EXPECT_EQ(instance.wait_for_status(10s), "0");
}

TEST_F(Links, ABrowserUploadsTwoFilesThroughTheReceiveLinkUnderFreeNames) {
  Instance instance = linker(tmux, hosts, work.path());
  ASSERT_TRUE(instance.started());
  ASSERT_TRUE(instance.wait_for_screen("Ready to accept requests.")) << instance.screen();
  fs::create_directories(instance.downloads());
  std::ofstream(instance.downloads() / "first.bin") << "taken";
  testing::TempFolder upload;
  const std::string first = random_bytes(700 * 1024, 3), second = random_bytes(123, 4);
  std::ofstream(upload.path() / "first.bin", std::ios::binary) << first;
  std::ofstream(upload.path() / "second.txt", std::ios::binary) << second;

  instance.press("w r");
  const std::string enabled = "R Receive via link enabled, encryption is off";
  ASSERT_TRUE(instance.wait_for_line(enabled)) << instance.screen();
  ASSERT_TRUE(instance.wait_for_line("  Press W+R again to stop.")) << instance.screen();
  const std::string url = "http://" + NetnsHosts::ipv4(1) + ":53317";
  std::vector<std::string> shown = instance.lines();
  auto at = std::find(shown.begin(), shown.end(), enabled);
  ASSERT_GT(std::distance(at, shown.end()), 2);
  EXPECT_EQ(*(at + 1), "  Open in a browser to upload files here:");
  EXPECT_EQ(*(at + 2), "   - " + url);
  expect_qr_scans(qr_lines_after(tmux, instance, enabled, "  Press W+R again to stop."), url, certs.path());

  auto uploaded = std::async(std::launch::async, [&] {
    return browser(fmt::format("upload {} {} {}", url, (upload.path() / "first.bin").string(),
                               (upload.path() / "second.txt").string()));
  });
  ASSERT_TRUE(instance.wait_for_line("  Accept? Y/N", 1, 60s)) << instance.screen();
  // A browser over plain HTTP has no certificate to prove anything: the
  // prompt never offers P, and nothing was accepted without asking.
  EXPECT_EQ(instance.count_like(R"(  Accept\? .*)"), 1u) << ::testing::PrintToString(instance.lines());
  EXPECT_EQ(instance.count("  Accept? Y/N/P (P = accept and pair)"), 0u);
  EXPECT_EQ(instance.count_like(R"(R .*: You accepted)"), 0u);
  instance.press("y");
  const std::string result = uploaded.get();
  EXPECT_NE(result.find("\"status\":\"2/2 file(s)\""), std::string::npos) << result;
  EXPECT_EQ(read_file(instance.downloads() / "first.bin"), "taken");
  // Each file takes its name once it is whole, just after the browser has its answer.
  EXPECT_TRUE(wait_until(10s, [&] {
    return fs::exists(instance.downloads() / "second.txt") && fs::exists(instance.downloads() / "first (1).bin");
  }));
  EXPECT_EQ(sha256_of(instance.downloads() / "first (1).bin"), sha256_text(first));
  EXPECT_EQ(sha256_of(instance.downloads() / "second.txt"), sha256_text(second));
  EXPECT_EQ(testing::names_in(instance.downloads()), (std::set<std::string>{"first.bin", "first (1).bin", "second.txt"}));

  instance.press("w r");
  ASSERT_TRUE(instance.wait_for_line("R Receive via link disabled, encryption is back on")) << instance.screen();
  expect_encrypted(instance);
  instance.press("C-c");
  EXPECT_EQ(instance.wait_for_status(10s), "0");
}

TEST_F(Links, ARestartOnAPortTakenMeanwhileIsReportedAndTheProgramRunsOn) {
  // The port is taken between the old server's close and the new one's
  // bind: while the gate file exists, the program's binds of a TCP socket to
  // the port fail as when another program holds it.
  const fs::path gate = work.path() / "port-taken";
  Instance instance(tmux, hosts, 1, "Linker", {}, false, work.path(), false,
                    {fmt::format("LD_PRELOAD={}", PORT_GATE_LIBRARY), "ASAN_OPTIONS=verify_asan_link_order=0",
                     "PORT_GATE_PORT=53317", fmt::format("PORT_GATE_FILE={}", gate.string())});
  ASSERT_TRUE(instance.started());
  ASSERT_TRUE(instance.wait_for_screen("Ready to accept requests.")) << instance.screen();

  std::ofstream(gate).put('x');
  instance.press("w r");
  ASSERT_TRUE(instance.wait_for_line_like(R"(R Receive via link: could not restart the server: .+)")) << instance.screen();
  ASSERT_TRUE(instance.wait_for_line_like(R"(S Could not restore the encrypted server: .+)")) << instance.screen();
  fs::remove(gate);

  // The program runs on: a later W+R starts a server again.
  instance.press("w r");
  EXPECT_TRUE(instance.wait_for_line("R Receive via link enabled, encryption is off")) << instance.screen();
  instance.press("C-c");
  EXPECT_EQ(instance.wait_for_status(10s), "0");
  const std::string mode = instance.terminal_mode_after();
  EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
}

}  // namespace
}  // namespace tallowmere_cli
