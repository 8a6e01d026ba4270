// The one-shot send's own rules: the destination, finding the one device it
// names, and what the run does with the server's events. Nothing here uses
// the network.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/headless.hpp"
#include "support/active_send.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"

namespace tallowmere_cli::app {
namespace {

namespace async = quillvane::async;
namespace hs = quillvane::http::server;
using quillvane::discovery::ChannelState;
using quillvane::discovery::DeviceChannel;
using quillvane::discovery::DeviceEntry;
using quillvane::discovery::DiscoveredDevice;
using quillvane::model::ProtocolType;

// The text typed by the user and what comes of it. Successes and errors share one field, as both
// end up as text.
struct DestinationCase {
  std::string text;
  std::string shown;  // or the error
  friend std::ostream& operator<<(std::ostream& os, const DestinationCase& c) { return os << c.text; }
};

class ParseDestination : public ::testing::TestWithParam<DestinationCase> {};

TEST_P(ParseDestination, AnAddressOrAnAlias) {
  // Success is compared through format_destination, whose leading "IP address" or "alias" shows
  // which kind the text was taken for.
  auto parsed = parse_destination(GetParam().text);
  EXPECT_EQ(parsed ? format_destination(*parsed) : parsed.error().text(), GetParam().shown);
}

// Blanks around the text are dropped and addresses come out in their shortest lowercase form. Text
// that is no address falls back to an alias, but a link-local address with an unknown zone is an
// error, not an alias. The zone cases depend on the machine: lo has to be interface 1, as is usual
// on Linux, and nosuch9 must not exist.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDestination,
    ::testing::Values(DestinationCase{"192.168.1.20", "IP address 192.168.1.20"},
                      DestinationCase{"  10.0.0.1\t", "IP address 10.0.0.1"},
                      DestinationCase{"FD18:0:0::11", "IP address fd18::11"},
                      DestinationCase{"::ffff:10.0.0.1", "IP address ::ffff:10.0.0.1"},
                      DestinationCase{" My Laptop ", "alias My Laptop"},
                      // a zone as the program shows it, or an interface's name as its number
                      DestinationCase{"fe80::1%2", "IP address fe80::1%2"},
                      DestinationCase{"FE80::1%lo", "IP address fe80::1%1"},
                      DestinationCase{"fe80::1%nosuch9", "Destination fe80::1%nosuch9: no network interface here is "
                                                          "named nosuch9 (`ip link` lists them)"},
                      DestinationCase{"fe80::1%0", "Destination fe80::1%0: no network interface here is named 0 "
                                                   "(`ip link` lists them)"},
                      // not addresses: leading zeros, a port, a zone of an IPv4 address, an empty zone
                      DestinationCase{"010.0.0.1", "alias 010.0.0.1"},
                      DestinationCase{"10.0.0.1:53317", "alias 10.0.0.1:53317"},
                      DestinationCase{"10.0.0.1%lo", "alias 10.0.0.1%lo"}, DestinationCase{"fe80::1%", "alias fe80::1%"},
                      DestinationCase{"", "Destination cannot be empty"},
                      DestinationCase{"   ", "Destination cannot be empty"}));

// Builds a device as discovery would list it, with one HTTPS channel for each host. The first host
// is also its main channel; without hosts that one is blank and the channel map stays empty.
DeviceEntry device(const std::string& alias, const std::string& fingerprint, const std::vector<std::string>& hosts) {
  DeviceEntry entry;
  entry.device = DiscoveredDevice{.alias = alias,
                                  .version = "2.2",
                                  .device_model = std::nullopt,
                                  .device_type = std::nullopt,
                                  .fingerprint = fingerprint,
                                  .channel = DeviceChannel::Http({hosts.empty() ? "" : hosts.front(), 53317,
                                                                  ProtocolType::Https}),
                                  .download = false};
  // The map is keyed by the whole channel, so the same host on another port would be a separate
  // entry.
  for (const std::string& host : hosts)
    entry.channels.emplace(DeviceChannel::Http({host, 53317, ProtocolType::Https}), ChannelState{});
  entry.visible = true;
  return entry;
}

// For texts known to parse: the result is taken without a check.
Destination parsed(const std::string& text) { return *parse_destination(text); }

TEST(FindDestination, ExactlyOneDeviceMustMatch) {
  const std::vector<DeviceEntry> devices{
      device("Laptop", "F1", {"192.168.1.20", "fd00::20"}),
      device("Twin", "F2", {"192.168.1.21"}),
      device("Twin", "F3", {"fe80::3%4"}),
      device("Laptop ", "F4", {"192.168.1.24"}),
  };
  // value_or turns an error into "?", so a failed search shows up as a plain mismatch. "Laptop"
  // finds F1 alone, although F4 is called "Laptop " with a blank at its end: aliases are compared
  // exactly.
  EXPECT_EQ(find_destination_device(parsed("Laptop"), devices).value_or("?"), "F1");
  // The second of the two hosts matches as well: all channels of a device are looked at, not just
  // its main one.
  EXPECT_EQ(find_destination_device(parsed("fd00::20"), devices).value_or("?"), "F1");
  EXPECT_EQ(find_destination_device(parsed("fe80::3"), devices).value_or("?"), "F3");
  // A channel's zone is the interface this machine heard the device on; a
  // zone given with the address does not have to be the same.
  EXPECT_EQ(find_destination_device(parsed("fe80::3%4"), devices).value_or("?"), "F3");
  EXPECT_EQ(find_destination_device(parsed("fe80::3%9"), devices).value_or("?"), "F3");
  EXPECT_EQ(find_destination_device(parsed("192.168.1.24"), devices).value_or("?"), "F4");

  // Two devices share the alias, and choosing either could send the files to the wrong one. The
  // search fails instead and suggests the address, which does tell them apart.
  auto twins = find_destination_device(parsed("Twin"), devices);
  ASSERT_FALSE(twins);
  EXPECT_EQ(twins.error().text(), "Destination alias Twin is ambiguous (2 devices matched); use an IP address");
  auto other_case = find_destination_device(parsed("laptop"), devices);
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error().text(), "Destination alias laptop was not discovered");
  // Two devices on one address: the text names them and how to pick one.
  std::vector<DeviceEntry> on_one_host = devices;
  on_one_host.push_back(device("Desk", "F5", {"192.168.1.30"}));
  on_one_host.push_back(device("Desk \x1b[2Jsend", "F6", {"192.168.1.30"}));
  // Replaces the channel made by device() with one on another port. The entry's main channel still
  // says 53317, so the 40123 in the message has to come from this map.
  on_one_host.back().channels.clear();
  on_one_host.back().channels.emplace(DeviceChannel::Http({"192.168.1.30", 40123, ProtocolType::Https}), ChannelState{});
  auto same_address = find_destination_device(parsed("192.168.1.30"), on_one_host);
  ASSERT_FALSE(same_address);
  // The escape character in the alias is dropped before it reaches the text, so a device cannot
  // control the terminal with its name. The device added last is listed first: the order is not
  // that of the list.
  EXPECT_EQ(same_address.error().text(),
            "Destination IP address 192.168.1.30 is ambiguous (2 devices matched: \"Desk [2Jsend\" on port 40123, "
            "\"Desk\" on port 53317); use the alias of the one you mean");
  // With equal aliases the advice to use the alias would lead nowhere, so the message has to ask
  // for different ones first.
  on_one_host.back().device.alias = "Desk";
  auto same_alias = find_destination_device(parsed("192.168.1.30"), on_one_host);
  ASSERT_FALSE(same_alias);
  EXPECT_TRUE(same_alias.error().text().ends_with(
      "; give them different aliases, then use the alias of the one you mean"))
      << same_alias.error().text();
  auto unknown = find_destination_device(parsed("192.168.1.99"), devices);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Destination IP address 192.168.1.99 was not discovered");
}

TEST(HostEqualsIp, TheZoneIsIgnoredAndOnlyAddressesMatch) {
  // std::get throws if the text was parsed as an alias, so these have to be addresses.
  const auto v6 = std::get<Destination::Ip>(parsed("fe80::1").value).address;
  const auto v4 = std::get<Destination::Ip>(parsed("10.0.0.1").value).address;
  EXPECT_TRUE(host_equals_ip("fe80::1%12", v6));
  // Hosts are parsed and compared as addresses, not as text, so another spelling of the same
  // address matches.
  EXPECT_TRUE(host_equals_ip("fe80:0::1", v6));
  EXPECT_TRUE(host_equals_ip("10.0.0.1", v4));
  EXPECT_FALSE(host_equals_ip("fe80::2%12", v6));
  // An IPv4 address mapped into IPv6 is not treated as equal to the plain one, and below a host
  // name is not resolved.
  EXPECT_FALSE(host_equals_ip("::ffff:10.0.0.1", v4));
  EXPECT_FALSE(host_equals_ip("laptop.local", v4));
  EXPECT_FALSE(host_equals_ip("", v4));
}

TEST(HeadlessProbeList, AnAddressIsProbedFirstUnlessAPairedDeviceListsIt) {
  testing::TempFolder folder;
  storage::PairedDevicesFile file;
  file.devices["AA"] = storage::PairedDevice{"Paired", {{"10.0.0.5", 53317, ProtocolType::Https},
                                                        {"10.0.0.1", 53317, ProtocolType::Https}}};
  const storage::PairedStore paired(folder.path() / "paired-v2.json", file);
  const HttpChannel direct{"10.0.0.9", 53317, ProtocolType::Https};
  // An address that no paired device lists goes in front, with port 53317 and HTTPS assumed, and
  // the paired channels follow in their stored order.
  EXPECT_EQ(headless_probe_list(paired, parsed("10.0.0.9")),
            (std::vector<HttpChannel>{direct, {"10.0.0.5", 53317, ProtocolType::Https},
                                      {"10.0.0.1", 53317, ProtocolType::Https}}));
  // The address is listed already, so it is neither added a second time nor moved forward.
  EXPECT_EQ(headless_probe_list(paired, parsed("10.0.0.1")),
            (std::vector<HttpChannel>{{"10.0.0.5", 53317, ProtocolType::Https},
                                      {"10.0.0.1", 53317, ProtocolType::Https}}));
  // An alias gives no address to probe, so just the two paired channels remain.
  EXPECT_EQ(headless_probe_list(paired, parsed("Paired")).size(), 2u);
  // A link-local address is probed on the interface its zone names.
  EXPECT_EQ(headless_probe_list(paired, parsed("fe80::9%lo")).front(),
            (HttpChannel{"fe80::9%1", 53317, ProtocolType::Https}));
  // A zone given as a number is passed on unchanged, with no need for an interface of that number
  // here.
  EXPECT_EQ(headless_probe_list(paired, parsed("fe80::9%7")).front(),
            (HttpChannel{"fe80::9%7", 53317, ProtocolType::Https}));
}

class HeadlessEvents : public ::testing::Test {
 protected:
  // Sets up a run that has a destination but no send, no input and no result yet. The printer
  // writes into `out` at a fixed 80 columns, so the tests can read what a user would see.
  HeadlessEvents()
      : run{.run = RunState{.settings = storage::Settings{folder.path(), folder.path(),
                                                          storage::PairedStore(folder.path() / "paired-v2.json", {}),
                                                          identity()},
                            .printer = TerminalPrinter(out, [] { return std::uint16_t{80}; }),
                            .services = {},
                            .tasks = {},
                            .send = std::nullopt,
                            .reported_unreachable = {}},
            .destination = parsed("10.0.0.9"),
            .input = std::nullopt,
            .result = std::nullopt} {}

  static std::shared_ptr<const storage::DeviceIdentity> identity() {
    return std::make_shared<const storage::DeviceIdentity>(
        storage::DeviceIdentity{"Me", "cert", "key", std::string(64, 'E'), 53317});
  }

  // An active send to 10.0.0.9 in session "s1".
  ActiveSend& sending() {
    // emplace replaces a send left from before. The returned reference points into the run and is
    // valid until its send is replaced or reset.
    run.run.send.emplace(testing::running_send());
    return *run.run.send;
  }

  // A cancel request as the server reports it. `from` has to be an address, because std::get
  // throws for an alias.
  static hs::ServerEvent remote_cancel(std::string session_id, const std::string& from) {
    hs::PeerAddress sender{std::get<Destination::Ip>(parsed(from).value).address, std::nullopt};
    return hs::ServerEvent(hs::ServerEvent::RemoteCancel{std::move(session_id), sender});
  }

  // folder and out stand before run because members are initialised in this order, and run's
  // initialiser uses both.
  testing::TempFolder folder;
  std::ostringstream out;
  HeadlessRun run;
};

TEST_F(HeadlessEvents, OnlyThisSendsReceiverCancelsIt) {
  ActiveSend& send = sending();
  // Right address with the wrong session, then right session with the wrong address: each alone
  // must leave the send running, or another device could stop it.
  handle_headless_server_event(run, remote_cancel("other", "10.0.0.9"));
  handle_headless_server_event(run, remote_cancel("s1", "10.0.0.8"));
  EXPECT_FALSE(send.cancel.is_cancelled());
  EXPECT_FALSE(send.cancelled_by_receiver->load());

  handle_headless_server_event(run, remote_cancel("s1", "10.0.0.9"));
  EXPECT_TRUE(send.cancel.is_cancelled());
  // Kept apart from the cancel token, which a stop on this side triggers too, so that the end can
  // be reported with its real cause.
  EXPECT_TRUE(send.cancelled_by_receiver->load());
}

TEST_F(HeadlessEvents, IncomingRequestsAreDeclinedWithALine) {
  // The reply's sending half moves into the event and the receiving half stays here, standing in
  // for the server that waits to answer the peer.
  auto [reply_tx, reply_rx] = async::oneshot<std::optional<std::set<std::string>>>();
  hs::ServerEvent request(hs::ServerEvent::PrepareUpload{
      .session_id = "in1",
      .sender = {std::get<Destination::Ip>(parsed("10.0.0.7").value).address, std::nullopt},
      .info = quillvane::http::RegisterDtoV2{.alias = "Intruder\n\x1b[2J"},
      .fingerprint = std::nullopt,
      .files = {},
      .reply = std::move(reply_tx),
  });
  handle_headless_server_event(run, std::move(request));
  // Does not wait, so the handler must have replied before it returned. The outer optional says
  // that an answer came, the inner one whether any files were accepted.
  auto answer = reply_rx.try_receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);  // refused: the peer gets 403
  // The alias holds a line break and an escape sequence. The message must still be a single line,
  // with the escape character gone.
  EXPECT_EQ(testing::terminal_lines(out.str()),
            (std::vector<std::string>{"R Intruder [2J: Declined the incoming request (busy sending)"}));
  // Declining somebody else's request must not end the run, which is there for its own send.
  EXPECT_FALSE(run.result);
}

TEST_F(HeadlessEvents, TheSendsEndIsTheRunsEnd) {
  sending();
  // The receiver's answer replaces the session id and the total of the running send. A later
  // cancel request is matched against this new id.
  handle_headless_event(run, AppEvent(AppEvent::SendAccepted{"s2", 7}));
  EXPECT_EQ(run.run.send->session_id, "s2");
  EXPECT_EQ(run.run.send->total, 7u);
  handle_headless_event(run, AppEvent(AppEvent::Log{"Peer: Sent 1 file (7 B, took 0s)", LineTag::S}));
  EXPECT_FALSE(run.result);
  handle_headless_event(run, AppEvent(AppEvent::SendFinished{false}));
  // `result` has two levels: empty means that the run goes on, and a set value holds either
  // success or the error. The log line above therefore left it empty.
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(), "Transfer failed");
  // Compares the whole output: the failure is kept in the result and not printed here as well.
  EXPECT_EQ(testing::terminal_lines(out.str()), (std::vector<std::string>{"S Peer: Sent 1 file (7 B, took 0s)"}));
}

TEST_F(HeadlessEvents, AStopSignalCancelsTheSendOrEndsARunThatHasNoneYet) {
  // With no send to cancel there is nothing to wait for, so the run gets its error at once.
  interrupt_headless_send(run);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(), "Cancelled before the send started");

  // Back to a run that has not ended, this time with a send under way.
  run.result.reset();
  ActiveSend& send = sending();
  interrupt_headless_send(run);
  // The send reports its own end, after its cancel request.
  EXPECT_TRUE(send.cancel.is_cancelled());
  // Tells a stop on this side from one by the receiver, which sets this flag along with the token.
  EXPECT_FALSE(send.cancelled_by_receiver->load());
  // The run has to stay open here. Ending it at the first signal would leave no time for the
  // cancel request to reach the receiver.
  EXPECT_FALSE(run.result);
  EXPECT_FALSE(run.stop_at_once);

  // Another one while it ends: the run stops without waiting for it.
  interrupt_headless_send(run);
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(*run.result);
  EXPECT_EQ(run.result->error().text(), kInterruptedAgain);
  // Set by the second signal alone; it separates a run that ends without waiting from one whose
  // send has finished.
  EXPECT_TRUE(run.stop_at_once);
}

TEST_F(HeadlessEvents, ProgressIsTheStatusLine) {
  // Without a send the call must leave the status line unset rather than draw an empty bar.
  redraw_send_progress(run);
  EXPECT_EQ(run.run.printer.status(), std::nullopt);
  ActiveSend& send = sending();
  // The counter is shared with the send and read at each redraw, so storing a value is enough to
  // stand for 5 of the 10 bytes being sent.
  send.progress->store(5);
  redraw_send_progress(run);
  ASSERT_TRUE(run.run.printer.status());
  const std::string shown = testing::without_escapes(*run.run.printer.status());
  // The coloured tag is compared without its escapes. The bar and the rate are left open, since
  // they depend on the width and on timing.
  EXPECT_TRUE(shown.starts_with("S Peer [")) << shown;
  EXPECT_NE(shown.find("] 5 B / 10 B ["), std::string::npos) << shown;
}

}  // namespace
}  // namespace tallowmere_cli::app
