// Devices in the interactive mode as a person meets them: instances of the
// program under tmux, each on its own test host, announcing themselves;
// their numbered lines, the device list with its keys, pairing, sending to
// a listed device, and the auto-accept a pairing earns.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <quillvane/crypto/cert.hpp>
#include <quillvane/crypto/hash.hpp>

#include "storage/paired.hpp"
#include "support/announcer.hpp"
#include "support/interactive_instance.hpp"
#include "support/netns.hpp"
#include "support/test_bytes.hpp"
#include "support/subprocess.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"
#include "support/test_receiver.hpp"
#include "support/tmux.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;
using testing::Instance;
using testing::lines_of;
using testing::read_file;
using testing::shell_quoted;
using testing::Tmux;
using testing::wait_until;

constexpr std::string_view kBar = "│";
const std::string kKeysHint = " ↑/↓: navigate  Enter: send  P: pair/unpair  Esc: close";
const std::string kMarksHint = " ←: reached us  →: reachable  →?: untested  →x: failed";

// Terminal cells of a line, by the C library's width table.
int cells(const std::string& text) {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::wstring wide(text.size() + 1, L'\0');
  const std::size_t n = std::mbstowcs(wide.data(), text.c_str(), wide.size());
  if (n == static_cast<std::size_t>(-1)) return -1;
  return ::wcswidth(wide.c_str(), n);
}

// The rows inside the device list's box, borders and padding cut; nothing
// when the list is not on the screen.
std::vector<std::string> list_rows(const std::string& screen) {
  std::vector<std::string> rows;
  const std::vector<std::string> lines = lines_of(screen);
  if (lines.empty() || !lines.front().starts_with("┌ Devices ")) return rows;
  for (std::size_t i = 1; i < lines.size() && !lines[i].starts_with("└"); ++i) {
    std::string row = lines[i];
    if (row.starts_with(kBar)) row.erase(0, kBar.size());
    if (row.ends_with(kBar)) row.erase(row.size() - kBar.size());
    row = testing::trim_right(row);
    rows.push_back(row);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// The label of the highlighted row ("Beta" of "  [1] Beta (...)"), or empty.
std::string selected_row(const Instance& instance) {
  for (const std::string& line : lines_of(instance.styled_screen())) {
    if (line.find("100m") == std::string::npos && line.find("48;5;8m") == std::string::npos) continue;
    const std::string text = testing::without_escapes(line);
    static const std::regex row(R"(│  \[.\] (.*?) \(.*)");
    std::smatch m;
    if (std::regex_search(text, m, row)) return m[1];
  }
  return {};
}

// Moves the selection with Down until `label` is selected.
bool select_row(const Instance& instance, const std::string& label) {
  for (int i = 0; i < 12; ++i) {
    if (wait_until(1s, [&] { return !selected_row(instance).empty(); }) && selected_row(instance) == label) return true;
    const std::string before = selected_row(instance);
    instance.press("Down");
    (void)wait_until(2s, [&] { return selected_row(instance) != before; });
  }
  return false;
}

std::string rows_text(const Instance& instance) { return ::testing::PrintToString(list_rows(instance.screen())); }

// The program's one-shot send on `host` with the home of `like` (so its
// identity), as a script would run it.
testing::ProcessResult send_from(const NetnsHosts& hosts, int host, const fs::path& home, const std::string& alias,
                                 const std::string& to, const std::vector<std::string>& arguments) {
  std::string command = fmt::format(
      "timeout 60 ip netns exec {} env -i HOME={} XDG_CONFIG_HOME={} PATH=/usr/bin:/bin {} --alias {} send --to {}",
      hosts.host(host), shell_quoted(home.string()), shell_quoted((home / "config").string()), TALLOWMERE_CLI_BINARY,
      shell_quoted(alias), to);
  for (const std::string& argument : arguments) command += " " + shell_quoted(argument);
  return testing::run_process("/bin/sh", {"-c", command}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
}

using testing::random_bytes;
using testing::sha256_text;

std::string seconds_since(std::chrono::steady_clock::time_point start) {
  return fmt::format("{:.2f} s", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

class DeviceListE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NAMESPACES();
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(hosts.ok()) << hosts.error();
  }

  NetnsHosts hosts{4};
  Tmux tmux;  // destroyed before the hosts: its panes end first
};

// A signal that ends the program with the device list open gives the
// terminal back whole: the main screen, the cursor shown, the modes restored.
class DeviceListSignal : public DeviceListE2e, public ::testing::WithParamInterface<int> {};

TEST_P(DeviceListSignal, LeavesTheTerminalOnTheMainScreenWithTheCursorShownAndItsModesRestored) {
  const int signal_number = GetParam();
  Instance alpha(tmux, hosts, 1, "Alpha", {}, true, {}, true);
  ASSERT_TRUE(alpha.started());
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();
  alpha.press("d");
  ASSERT_TRUE(alpha.wait_for_screen(" Devices ")) << alpha.screen();
  EXPECT_EQ(alpha.pane_flag("alternate_on"), "1");
  EXPECT_EQ(alpha.pane_flag("cursor_flag"), "0");
  const std::string pid = alpha.pid();
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), signal_number), 0);
  EXPECT_EQ(alpha.wait_for_status(5s), std::to_string(128 + signal_number));
  const std::string mode = alpha.terminal_mode_after();
  EXPECT_NE(mode.find(" icanon"), std::string::npos) << mode;
  EXPECT_EQ(mode.find("-icanon"), std::string::npos) << mode;
  EXPECT_EQ(alpha.pane_flag("alternate_on"), "0");
  EXPECT_EQ(alpha.pane_flag("cursor_flag"), "1");
  EXPECT_EQ(alpha.screen().find(" Devices "), std::string::npos) << alpha.screen();
}

INSTANTIATE_TEST_SUITE_P(Signals, DeviceListSignal, ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

const std::string kBetaLine = R"(D \[1\] Beta \((198\.18\.0\.12|fd18::12|fe80::.*)\))";
const std::string kGamma = "Gamma 東京 Cafe\u0301";
const std::string kGammaLine = R"(D \[2\] )" + kGamma + R"( \((198\.18\.0\.13|fd18::13|fe80::.*)\))";

TEST_F(DeviceListE2e, DevicesAppearNumberedAndTheListShowsSelectsAndPairsThem) {
  Instance alpha(tmux, hosts, 1, "Alpha", {}, true);
  ASSERT_TRUE(alpha.started());
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();

  // Each device's line on the other's screen, timed from its start.
  Instance beta(tmux, hosts, 2, "Beta", {}, true);
  ASSERT_TRUE(beta.started());
  ASSERT_TRUE(alpha.wait_for_line_like(kBetaLine, 10s)) << alpha.screen();
  std::cout << "[ figure ] Beta's line on Alpha's screen " << seconds_since(beta.started_at()) << " after Beta started\n";
  Instance gamma(tmux, hosts, 3, kGamma, {}, true);
  ASSERT_TRUE(gamma.started());
  ASSERT_TRUE(alpha.wait_for_line_like(kGammaLine, 10s)) << alpha.screen();
  std::cout << "[ figure ] Gamma's line on Alpha's screen " << seconds_since(gamma.started_at())
            << " after Gamma started\n";
  // Both sides know each other from the first announcement.
  EXPECT_TRUE(beta.wait_for_line_like(R"(D \[1\] Alpha \(.*\))", 5s)) << beta.screen();

  // Gamma goes and comes back: it keeps its digit, and no new line is shown.
  gamma.press("C-c");
  ASSERT_EQ(gamma.wait_for_status(5s), "0");
  ASSERT_TRUE(gamma.start());
  ASSERT_TRUE(gamma.wait_for_line_like(R"(D \[.\] Alpha \(.*\))", 10s)) << gamma.screen();
  EXPECT_EQ(alpha.count_like(R"(D \[.\] Gamma.*)"), 1u) << ::testing::PrintToString(alpha.lines());

  // D: the frame, its sections, and the hints under it.
  alpha.press("d");
  ASSERT_TRUE(wait_until(5s, [&] { return list_rows(alpha.screen()).size() >= 6; })) << alpha.screen();
  std::vector<std::string> screen = lines_of(alpha.screen());
  ASSERT_EQ(screen.size(), 40u) << alpha.screen();
  EXPECT_EQ(screen[38], kKeysHint);
  EXPECT_EQ(screen[39], kMarksHint);
  EXPECT_EQ(screen[37], "└" + [] { std::string s; for (int i = 0; i < 118; ++i) s += "─"; return s; }() + "┘");
  // Every line of the box is 120 cells wide with its right border in the
  // last column, the wide and combining alias's line too.
  for (std::size_t i = 0; i <= 37; ++i) {
    EXPECT_EQ(cells(screen[i]), 120) << i << ": " << screen[i];
    EXPECT_TRUE(screen[i].ends_with("│") || screen[i].ends_with("┐") || screen[i].ends_with("┘")) << screen[i];
  }
  const std::vector<std::string> rows = list_rows(alpha.screen());
  ASSERT_EQ(rows.size(), 6u) << rows_text(alpha);
  EXPECT_EQ(rows[0], "Paired");
  EXPECT_EQ(rows[1], "  (none)");
  EXPECT_EQ(rows[2], "");
  EXPECT_EQ(rows[3], "Discovered");
  // Alpha heard Beta's announcement from its address and reached it there.
  EXPECT_TRUE(std::regex_match(rows[4], std::regex(R"(  \[1\] Beta \(.*198\.18\.0\.12 ←→.*\))"))) << rows[4];
  EXPECT_TRUE(std::regex_match(rows[5], std::regex(R"(  \[2\] )" + kGamma + R"( \(.*→.*\))"))) << rows[5];
  EXPECT_EQ(selected_row(alpha), "Beta");

  // Arrows move the selection, which outlives the 250 ms rebuilds.
  alpha.press("Down");
  ASSERT_TRUE(wait_until(2s, [&] { return selected_row(alpha) == kGamma; })) << alpha.styled_screen();
  const auto held_until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < held_until) ASSERT_EQ(selected_row(alpha), kGamma);
  alpha.press("Down");  // wraps around to the first device
  ASSERT_TRUE(wait_until(2s, [&] { return selected_row(alpha) == "Beta"; }));

  // P pairs Beta: it moves to the paired section, still selected, and the
  // paired-devices file holds it, owner-only.
  alpha.press("p");
  ASSERT_TRUE(wait_until(5s, [&] {
    const auto shown = list_rows(alpha.screen());
    return shown.size() == 5 && shown[1].starts_with("  [1] Beta (");
  })) << rows_text(alpha);
  EXPECT_EQ(list_rows(alpha.screen())[3], "Discovered");
  EXPECT_EQ(selected_row(alpha), "Beta");
  const fs::path paired_file = alpha.config_folder() / "paired-v2.json";
  EXPECT_NE(read_file(paired_file).find(beta.fingerprint()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(paired_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // P again unpairs it.
  alpha.press("P");
  ASSERT_TRUE(wait_until(5s, [&] {
    const auto shown = list_rows(alpha.screen());
    return shown.size() == 6 && shown[1] == "  (none)";
  })) << rows_text(alpha);
  EXPECT_EQ(read_file(paired_file).find(beta.fingerprint()), std::string::npos);
  EXPECT_EQ(selected_row(alpha), "Beta");
  alpha.press("p");
  ASSERT_TRUE(wait_until(5s, [&] {
    const auto shown = list_rows(alpha.screen());
    return shown.size() == 5 && shown[1].starts_with("  [1] Beta (");
  })) << rows_text(alpha);

  // Esc closes the list; the lines printed meanwhile follow.
  alpha.press("Escape");
  ASSERT_TRUE(alpha.wait_for_line("D Beta: Paired. Future requests are auto-accepted.", 2)) << alpha.screen();
  EXPECT_EQ(alpha.lines_from("D Beta: Paired. Future requests are auto-accepted."),
            (std::vector<std::string>{"D Beta: Paired. Future requests are auto-accepted.", "D Beta: Unpaired",
                                      "D Beta: Paired. Future requests are auto-accepted."}));

  // The pairing survives a restart.
  alpha.press("C-c");
  ASSERT_EQ(alpha.wait_for_status(5s), "0");
  ASSERT_TRUE(alpha.start());
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();
  alpha.press("D");
  ASSERT_TRUE(wait_until(10s, [&] {
    const auto shown = list_rows(alpha.screen());
    return shown.size() >= 2 && std::regex_match(shown[1], std::regex(R"(  \[.\] Beta \(.*\))"));
  })) << rows_text(alpha);
  alpha.press("d");
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.", 5s)) << alpha.screen();
}

TEST_F(DeviceListE2e, PreselectedPathsOpenTheListAndEnterSendsThemToTheSelectedDevice) {
  Instance beta(tmux, hosts, 2, "Beta");
  ASSERT_TRUE(beta.started());
  ASSERT_TRUE(beta.wait_for_screen("Ready to accept requests.")) << beta.screen();
  testing::TempFolder files;
  testing::write_file(files.path() / "one.txt", "the first file");
  fs::create_directories(files.path() / "folder/inner");
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  testing::write_file(files.path() / "folder/inner/big.bin", big);

  // Esc in such a run ends it at once without sending.
  Instance alpha(tmux, hosts, 1, "Alpha", {"send", (files.path() / "one.txt").string()});
  ASSERT_TRUE(alpha.started());
  ASSERT_TRUE(wait_until(10s, [&] { return list_rows(alpha.screen()).size() >= 5 && selected_row(alpha) == "Beta"; }))
      << alpha.screen();
  alpha.press("Escape");
  EXPECT_EQ(alpha.wait_for_status(5s), "0");
  EXPECT_EQ(beta.count_like(R"(  Accept\? .*)"), 0u);

  ASSERT_TRUE(alpha.start({"send", (files.path() / "one.txt").string(), (files.path() / "folder").string()}));
  ASSERT_TRUE(wait_until(10s, [&] { return selected_row(alpha) == "Beta"; })) << alpha.screen();
  EXPECT_EQ(alpha.screen().find("Ready to accept requests."), std::string::npos);  // no banner in such a run
  alpha.press("Enter");
  ASSERT_TRUE(beta.wait_for_line("  Accept? Y/N/P (P = accept and pair)")) << beta.screen();
  // A second send while the first waits for its answer.
  alpha.press("1");
  ASSERT_TRUE(alpha.wait_for_line("S A send is already in progress")) << alpha.screen();
  beta.press("y");
  EXPECT_EQ(alpha.wait_for_status(20s), "0") << alpha.screen();
  ASSERT_TRUE(beta.wait_for_line("R Alpha: Received 2 files (300.0 KB, took _)")) << beta.screen();
  EXPECT_EQ(read_file(beta.downloads() / "one.txt"), "the first file");
  EXPECT_EQ(read_file(beta.downloads() / "big.bin"), big);
}

TEST_F(DeviceListE2e, WithoutPreselectedPathsADigitOpensThePickerForTheDeviceAndSendsThePickedFiles) {
  testing::TempFolder work;
  const std::string first = random_bytes(250'000, 1), second = random_bytes(4'000, 2);
  testing::write_file(work.path() / "a.bin", first);
  testing::write_file(work.path() / "b.txt", second);
  testing::write_file(work.path() / "c.txt", "not picked");
  Instance beta(tmux, hosts, 2, "Beta");
  Instance alpha(tmux, hosts, 1, "Alpha", {}, false, work.path());
  ASSERT_TRUE(alpha.started() && beta.started());
  ASSERT_TRUE(alpha.wait_for_line_like(kBetaLine, 20s)) << alpha.screen();
  alpha.press("7");
  ASSERT_TRUE(alpha.wait_for_line("S No device on [7]")) << alpha.screen();

  // W, then another key, then S: the chord was disarmed, no picker opens.
  for (const char* key : {"w", "x", "s", "7"}) alpha.press(key);
  ASSERT_TRUE(alpha.wait_for_line("S No device on [7]", 2)) << alpha.screen();
  EXPECT_EQ(alpha.screen().find(" Share via link "), std::string::npos) << alpha.screen();
  // W+S opens the picker to share by link; Esc closes it.
  for (const char* key : {"W", "S"}) alpha.press(key);
  ASSERT_TRUE(alpha.wait_for_screen(" Share via link ")) << alpha.screen();
  alpha.press("Escape");
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();

  // Enter on Beta in the list: the picker takes the list's place, for Beta.
  alpha.press("d");
  ASSERT_TRUE(wait_until(5s, [&] { return selected_row(alpha) == "Beta"; })) << alpha.screen();
  alpha.press("Enter");
  ASSERT_TRUE(alpha.wait_for_screen(" To: Beta ")) << alpha.screen();
  EXPECT_TRUE(list_rows(alpha.screen()).empty()) << alpha.screen();
  alpha.press("Escape");
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();

  // Beta's digit: the picker for Beta; two of the three files marked.
  alpha.press("1");
  ASSERT_TRUE(alpha.wait_for_screen(" To: Beta ")) << alpha.screen();
  ASSERT_TRUE(alpha.wait_for_screen(fmt::format(" {} ", work.path().string()))) << alpha.screen();
  alpha.press("Space");  // the first file, past the parent folder's entry
  ASSERT_TRUE(alpha.wait_for_screen(" Selected: 1 file, 250.0 KB")) << alpha.screen();
  alpha.press("Down");
  alpha.press("Space");
  ASSERT_TRUE(alpha.wait_for_screen(" Selected: 2 files, 254.0 KB")) << alpha.screen();
  alpha.press("Enter");
  ASSERT_TRUE(beta.wait_for_line("  Accept? Y/N/P (P = accept and pair)")) << beta.screen();
  EXPECT_TRUE(alpha.wait_for_screen_without(" To: Beta ")) << alpha.screen();
  beta.press("y");
  ASSERT_TRUE(alpha.wait_for_line("S Beta: Sent 2 files (254.0 KB, took _)")) << alpha.screen();
  ASSERT_TRUE(beta.wait_for_line("R Alpha: Received 2 files (254.0 KB, took _)")) << beta.screen();
  EXPECT_EQ(sha256_text(read_file(beta.downloads() / "a.bin")), sha256_text(first));
  EXPECT_EQ(sha256_text(read_file(beta.downloads() / "b.txt")), sha256_text(second));
  EXPECT_FALSE(fs::exists(beta.downloads() / "c.txt"));

  // Without preselected paths the run goes on after the send.
  alpha.press("C-c");
  EXPECT_EQ(alpha.wait_for_status(5s), "0");
}

TEST_F(DeviceListE2e, APairedSenderIsAcceptedByItsCertificateNotByItsAlias) {
  Instance alpha(tmux, hosts, 1, "Alpha");
  Instance beta(tmux, hosts, 2, "Beta");
  ASSERT_TRUE(alpha.started() && beta.started());
  ASSERT_TRUE(alpha.wait_for_line_like(kBetaLine, 20s)) << alpha.screen();
  ASSERT_TRUE(beta.wait_for_line_like(R"(D \[1\] Alpha \(.*\))", 20s)) << beta.screen();
  for (auto [instance, other] : {std::pair{&alpha, "Beta"}, std::pair{&beta, "Alpha"}}) {
    instance->press("d");
    ASSERT_TRUE(select_row(*instance, other)) << instance->screen();
    instance->press("p");
    ASSERT_TRUE(wait_until(5s, [&] {
      const auto shown = list_rows(instance->screen());
      return shown.size() > 1 && shown[1].find(other) != std::string::npos;
    })) << rows_text(*instance);
    instance->press("Escape");
    ASSERT_TRUE(instance->wait_for_line(fmt::format("D {}: Paired. Future requests are auto-accepted.", other)));
  }
  beta.press("C-c");
  ASSERT_EQ(beta.wait_for_status(5s), "0");

  // Beta's own certificate: accepted without a prompt.
  testing::TempFolder files;
  testing::write_file(files.path() / "paired.txt", "from the paired device");
  testing::ProcessResult sent = send_from(hosts, 2, beta.home(), "Beta", NetnsHosts::ipv4(1),
                                          {(files.path() / "paired.txt").string()});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  ASSERT_TRUE(alpha.wait_for_line("R Beta: Received 1 file (22 B, took _)")) << alpha.screen();
  EXPECT_EQ(read_file(alpha.downloads() / "paired.txt"), "from the paired device");
  EXPECT_EQ(alpha.count_like(R"(  Accept\? .*)"), 0u);

  // The same alias from a fourth host with a certificate of its own is asked about.
  testing::TempFolder impostor;
  auto answer = std::async(std::launch::async, [&] {
    return send_from(hosts, 4, impostor.path(), "Beta", NetnsHosts::ipv4(1), {(files.path() / "paired.txt").string()});
  });
  ASSERT_TRUE(alpha.wait_for_line("  Accept? Y/N/P (P = accept and pair)")) << alpha.screen();
  alpha.press("n");
  EXPECT_EQ(answer.get().status, 1);
  EXPECT_EQ(alpha.lines().back(), "R Beta: You declined");
}

// Announcements of `message` from host 4, `count` times 0.2 s apart, or
// until `stop` exists.
std::string announce_command(const fs::path& folder, const std::string& message, int count,
                             const fs::path& stop = "/nonexistent") {
  return testing::announce_command(folder, message, count, NetnsHosts::ipv4(4), stop);
}

std::string http_announcement(const std::string& alias, const std::string& fingerprint, std::uint16_t port = 53317) {
  return fmt::format(R"({{"alias":"{}","version":"2.2","deviceModel":"x","deviceType":"headless",)"
                     R"("fingerprint":"{}","port":{},"protocol":"http","download":false,"announce":true}})",
                     alias, fingerprint, port);
}

TEST_F(DeviceListE2e, APairedDeviceIsReachedOnlyWhereItsCertificateProvesIt) {
  // Beta, paired with Alpha at 198.18.0.12 over HTTPS, is away; host 4
  // announces Beta's (public) fingerprint over plain HTTP and answers for it.
  auto beta_identity = quillvane::crypto::generate_identity();
  ASSERT_TRUE(beta_identity) << beta_identity.error().text();
  testing::TestReceiver::Options pretending;
  pretending.alias = "Beta";
  pretending.port = 53317;
  pretending.plain_http = true;
  pretending.claimed_fingerprint = beta_identity->fingerprint;
  testing::TestReceiver impostor(hosts, 4, pretending);
  ASSERT_TRUE(impostor.ok()) << impostor.error();
  // An unpaired device over plain HTTP on the same host.
  testing::TestReceiver::Options plain;
  plain.alias = "Decoy";
  plain.port = 53318;
  plain.plain_http = true;
  testing::TestReceiver decoy(hosts, 4, plain);
  ASSERT_TRUE(decoy.ok()) << decoy.error();

  testing::TempFolder files;
  testing::write_file(files.path() / "secret.txt", "for Beta's eyes only");
  const std::vector<std::string> send_secret{"send", (files.path() / "secret.txt").string()};
  Instance alpha(tmux, hosts, 1, "Alpha", {}, true);
  ASSERT_TRUE(alpha.started());
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();
  alpha.press("C-c");
  ASSERT_EQ(alpha.wait_for_status(5s), "0");
  const storage::PairedChannel beta_channel{NetnsHosts::ipv4(2), 53317, quillvane::model::ProtocolType::Https};
  {
    storage::PairedStore paired(alpha.config_folder() / "paired-v2.json", {});
    ASSERT_TRUE(paired.insert(beta_identity->fingerprint, "Beta", {beta_channel}));
  }
  ASSERT_TRUE(alpha.start(send_secret));
  ASSERT_TRUE(wait_until(10s, [&] { return list_rows(alpha.screen()).size() >= 5; })) << alpha.screen();

  // The impostor is heard and answered, and then an unpaired device from
  // the same host: only the latter is taken, and it gets the first digit.
  std::string out;
  ASSERT_EQ(hosts.exec(4, announce_command(files.path(), http_announcement("Beta", beta_identity->fingerprint), 3),
                       &out),
            0)
      << out;
  ASSERT_TRUE(impostor.app().wait_for_prefix("Register " + NetnsHosts::ipv4(1), 10s));
  ASSERT_EQ(hosts.exec(4, announce_command(files.path(),
                                          http_announcement("Decoy", decoy.identity().fingerprint, decoy.port()), 3),
                       &out),
            0)
      << out;
  const std::string decoy_row = "  [1] Decoy (" + NetnsHosts::ipv4(4) + " ←→)";
  ASSERT_TRUE(wait_until(10s, [&] {
    const auto shown = list_rows(alpha.screen());
    return shown.size() == 5 && shown[4] == decoy_row;
  })) << rows_text(alpha);
  EXPECT_EQ(list_rows(alpha.screen()),
            (std::vector<std::string>{"Paired", "  [-] Beta (offline)", "", "Discovered", decoy_row}));
  // Enter on Beta sends nothing; Esc ends the run.
  ASSERT_TRUE(select_row(alpha, "Beta")) << alpha.screen();
  alpha.press("Enter");
  alpha.press("Escape");
  EXPECT_EQ(alpha.wait_for_status(10s), "0") << alpha.screen();
  auto stored = storage::load_paired_store(alpha.config_folder());
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_TRUE(stored->contains(beta_identity->fingerprint));
  EXPECT_EQ(stored->iter().at(beta_identity->fingerprint).channels, std::vector<storage::PairedChannel>{beta_channel});

  // `send --to Beta` while the impostor keeps announcing: heard, answered,
  // and not taken for Beta.
  const fs::path stop = files.path() / "stop-announcing";
  auto announcing = std::async(std::launch::async, [&] {
    return hosts.exec(4, announce_command(files.path(), http_announcement("Beta", beta_identity->fingerprint), 300, stop));
  });
  struct StopAnnouncing {
    const fs::path& stop;
    std::future<int>& announcing;
    ~StopAnnouncing() {
      testing::write_file(stop, "");
      announcing.wait();
    }
  } stop_announcing{stop, announcing};
  testing::ProcessResult sent =
      send_from(hosts, 3, alpha.home(), "Alpha", "Beta", {(files.path() / "secret.txt").string()});
  EXPECT_EQ(sent.status, 1) << sent.out << sent.err;
  EXPECT_EQ(sent.err, "Error: Destination alias Beta was not discovered\n");
  EXPECT_GE(impostor.app().count_prefix("Register " + NetnsHosts::ipv4(3)), 1u);

  // Beta itself comes back, over HTTPS: both ways of sending reach it, and
  // the impostor, still announcing, never gets a byte.
  testing::TestReceiver::Options real;
  real.alias = "Beta";
  real.port = 53317;
  real.identity = *beta_identity;
  testing::TestReceiver beta(hosts, 2, real);
  ASSERT_TRUE(beta.ok()) << beta.error();
  sent = send_from(hosts, 3, alpha.home(), "Alpha", "Beta", {(files.path() / "secret.txt").string()});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_NE(sent.out.find("Beta: Sent 1 file"), std::string::npos) << sent.out;
  EXPECT_EQ(read_file(beta.dir() / "secret.txt"), "for Beta's eyes only");
  fs::remove(beta.dir() / "secret.txt");

  ASSERT_TRUE(alpha.start(send_secret));
  const std::string beta_row = "  [1] Beta (" + NetnsHosts::ipv4(2) + " →)";
  ASSERT_TRUE(wait_until(10s, [&] {
    const auto shown = list_rows(alpha.screen());
    return shown.size() >= 2 && shown[1] == beta_row;
  })) << rows_text(alpha);
  ASSERT_TRUE(select_row(alpha, "Beta")) << alpha.screen();
  alpha.press("Enter");
  EXPECT_EQ(alpha.wait_for_status(20s), "0") << alpha.screen();
  EXPECT_EQ(read_file(beta.dir() / "secret.txt"), "for Beta's eyes only");
  EXPECT_EQ(impostor.app().count_prefix("PrepareUpload"), 0u);
}

TEST_F(DeviceListE2e, AnUnreachableAnnouncerIsReportedOncePerAddressCleaned) {
  Instance alpha(tmux, hosts, 1, "Alpha");
  ASSERT_TRUE(alpha.started());
  ASSERT_TRUE(alpha.wait_for_screen("Ready to accept requests.")) << alpha.screen();
  // Announcements naming a port nothing listens on, from host 3: five over
  // IPv4, then one over IPv6.
  const std::string announcement =
      R"({"alias":"Ghost\u001b[31m\tX","version":"2.2","deviceModel":"x","deviceType":"headless",)"
      R"("fingerprint":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF","port":9,)"
      R"("protocol":"https","download":false,"announce":true})";
  const std::string script = fmt::format(
      "import socket, sys, time\n"
      "m = open(sys.argv[1], 'rb').read()\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('{}'))\n"
      "for _ in range(5):\n"
      "    s.sendto(m, ('224.0.0.167', 53317))\n"
      "    time.sleep(0.1)\n"
      "s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex('eth0'))\n"
      "s6.bind(('{}', 0))\n"
      "s6.sendto(m, ('ff12::fd3a:e420', 53317))\n",
      NetnsHosts::ipv4(3), NetnsHosts::ipv6(3));
  testing::TempFolder folder;
  testing::write_file(folder.path() / "announce.py", script);
  testing::write_file(folder.path() / "announce.json", announcement);
  std::string out;
  ASSERT_EQ(hosts.exec(3, fmt::format("/usr/bin/python3 {} {}", (folder.path() / "announce.py").string(),
                                      (folder.path() / "announce.json").string()),
                       &out),
            0)
      << out;
  const std::string v4 = R"(D Ghost\[31m X \(198\.18\.0\.13\): Announced itself, but could not be reached: [^\x1b]+)";
  const std::string v6 = R"(D Ghost\[31m X \(fd18::13\): Announced itself, but could not be reached: [^\x1b]+)";
  ASSERT_TRUE(alpha.wait_for_line_like(v4, 10s)) << alpha.screen();
  ASSERT_TRUE(alpha.wait_for_line_like(v6, 10s)) << alpha.screen();
  EXPECT_EQ(alpha.count_like(v4), 1u) << ::testing::PrintToString(alpha.lines());
  EXPECT_EQ(alpha.count_like(v6), 1u);
  EXPECT_EQ(alpha.count_like(R"(D \[.\] Ghost.*)"), 0u);
}

}  // namespace
}  // namespace tallowmere_cli
