// The services every mode starts, on test hosts in network namespaces: the
// server and discovery announce, probe and scan, so nothing here runs in the
// machine's own namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/desktop/bridge.hpp"
#include "app/headless.hpp"
#include "app/interactive.hpp"
#include "app/services.hpp"
#include <quillvane/async/race.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/async/select.hpp>
#include "support/netns.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::app {
namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
using namespace std::chrono_literals;
using quillvane::testing::NetnsHosts;

// The loop makes the macro a single statement that takes a semicolon. The checks in it work by
// returning from the enclosing function, so it belongs directly in a test body and not in a helper
// or lambda.
#define SKIP_UNLESS_HOSTS(hosts)                                   \
  do {                                                             \
    SKIP_UNLESS_NAMESPACES();                                      \
    ASSERT_TRUE((hosts).ok()) << (hosts).error();                  \
  } while (0)

// Throws because a helper that returns a value cannot use ASSERT; GoogleTest reports the exception
// as a failure of the test.
storage::DeviceIdentity make_identity(const std::string& alias, std::uint16_t port) {
  auto identity = storage::generate_device_identity(alias, port);
  if (!identity) throw std::runtime_error(quillvane::error_chain_text(identity.error()));
  return *identity;
}

// Standard error of this process, captured into a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(folder_.path() / "stderr") {
    // Text still buffered belongs to the old target and is written out before the descriptor
    // changes. The redirect is done on the descriptor itself, so it catches output of all threads,
    // whichever library call wrote it.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so that everything buffered is in the file. Output after this
  // call goes to the real standard error again.
  std::string text() {
    restore();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    // Makes a second call do nothing: text() restores, and the destructor comes here once more. It
    // also covers a failed dup, which leaves -1.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Must stay above path_, which the constructor derives from it.
  testing::TempFolder folder_;
  std::filesystem::path path_;
  int saved_ = -1;
};

// What one host saw before it shut down.
struct HostRun {
  std::string error;  // empty: services started
  std::vector<std::string> discovered_aliases;
  bool startup_pass_done = false;
};

// Collects events until the wanted alias was seen and the startup pass has reported its end, in
// whichever order they come. On the deadline or a closed discovery channel it just returns, and
// the caller's checks on run show what was missing.
asio::awaitable<void> watch_until(Services& services, async::Receiver<AppEvent>& app_events, HostRun& run,
                                  const std::string& wanted_alias) {
  // Made once outside the loop, so that a steady flow of events does not grant a new 20 s each
  // time. The select below gets a copy.
  const async::Deadline deadline = async::Deadline::after(20s);
  bool found = false;
  while (!(found && run.startup_pass_done)) {
    async::Deadline limit = deadline;
    auto got = co_await async::select(services.discovery_events, app_events, limit);
    // The index follows the order of the arguments: 0 is discovery, 1 the app's events and 2 the
    // deadline.
    if (got.index() == 2) co_return;
    if (got.index() == 0) {
      auto& event = std::get<0>(got);
      if (!event) co_return;
      if (auto* seen = std::get_if<DiscoveryEvent::Discovered>(&event->value)) {
        // Repeats are recorded as well, so the exact comparison in the test also proves that a
        // device is reported once.
        run.discovered_aliases.push_back(seen->device.alias);
        if (seen->device.alias == wanted_alias) found = true;
      }
    } else if (auto& event = std::get<1>(got)) {
      if (std::holds_alternative<AppEvent::StartupDiscoveryDone>(event->value)) run.startup_pass_done = true;
    }
  }
}

// The parameters are taken by value because a coroutine keeps such copies in its frame, while a
// reference to the caller's temporary string could end before the body is done.
asio::awaitable<HostRun> run_host(storage::DeviceIdentity identity, std::string wanted_alias) {
  HostRun run;
  InterfaceFilter all_interfaces;
  Result<Services> started = co_await start_services(identity, std::move(all_interfaces));
  if (!started) {
    run.error = quillvane::error_chain_text(started.error());
    co_return run;
  }
  Services services = std::move(*started);
  auto [events_tx, events_rx] = async::channel<AppEvent>(kAppEventCapacity);
  // The startup pass reports its end through events_tx, which is how watch_until learns of it.
  spawn_startup_discovery(services.discovery, events_tx, {}, identity.port);
  co_await watch_until(services, events_rx, run, wanted_alias);
  // Reached after a timeout as well as after a success, so started services are stopped before the
  // runtime goes away.
  co_await shutdown_services(std::move(services.server_stop), services.server, services.discovery,
                             std::move(services.discovery_stop));
  co_return run;
}

TEST(Services, TwoHostsSeeEachOtherThroughDiscovery) {
  NetnsHosts hosts(2);
  SKIP_UNLESS_HOSTS(hosts);
  const storage::DeviceIdentity first = make_identity("First", 53317);
  const storage::DeviceIdentity second = make_identity("Second", 53317);
  // Each host writes only its own element, and the results are read after the block in which both
  // handles live.
  HostRun runs[2];
  {
    auto a = hosts.spawn_in(1, [&] {
      async::Runtime runtime{2};
      runs[0] = runtime.block_on(run_host(first, "Second"));
    });
    auto b = hosts.spawn_in(2, [&] {
      async::Runtime runtime{2};
      runs[1] = runtime.block_on(run_host(second, "First"));
    });
  }
  for (const HostRun& run : runs) {
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.startup_pass_done);
  }
  // Exactly one name each: a host neither reports itself nor reports its peer twice.
  EXPECT_EQ(runs[0].discovered_aliases, std::vector<std::string>{"Second"});
  EXPECT_EQ(runs[1].discovered_aliases, std::vector<std::string>{"First"});
}

TEST(Services, PortTakenFailsWithTheServersBindError) {
  NetnsHosts hosts(1);
  SKIP_UNLESS_HOSTS(hosts);
  const storage::DeviceIdentity identity = make_identity("Taken", 53317);
  std::string second_error;
  bool second_started = false;
  hosts.run_in(1, [&] {
    async::Runtime runtime{2};
    // The lambda needs a name: its captures live in the lambda object and not in the coroutine's
    // frame, so the object has to last until block_on returns.
    auto check = [&]() -> asio::awaitable<void> {
      InterfaceFilter all_interfaces;
      Result<Services> first = co_await start_services(identity, all_interfaces);
      if (!first) co_return;
      // The first services are still running here and hold the port, which is what makes this
      // start fail. They are shut down only afterwards.
      Result<Services> second = co_await start_services(identity, all_interfaces);
      second_started = second.has_value();
      if (!second) second_error = quillvane::error_chain_text(second.error());
      co_await shutdown_services(std::move(first->server_stop), first->server, first->discovery,
                                 std::move(first->discovery_stop));
    };
    runtime.block_on(check());
  });
  EXPECT_FALSE(second_started);
  EXPECT_NE(second_error.find("Address already in use"), std::string::npos) << second_error;
  // It names the way out: the mode again, on a port the system chooses.
  EXPECT_TRUE(second_error.ends_with("let the system choose a port: tallowmere-cli --port 0")) << second_error;
}

TEST(Services, MulticastUnavailableIsReportedOnceAndTheServicesRun) {
  NetnsHosts hosts(1);
  SKIP_UNLESS_HOSTS(hosts);
  const storage::DeviceIdentity identity = make_identity("Quiet", 53317);
  bool started = false;
  bool stopped = false;
  std::string text;
  {
    CapturedStderr captured;
    hosts.run_in(1, [&] {
      async::Runtime runtime{2};
      auto check = [&]() -> asio::awaitable<void> {
        // An allow list that is present but empty admits no interface, unlike the absent deny
        // list, which forbids none. Multicast is thus left without an interface while the server
        // can still start.
        InterfaceFilter none{.allow = std::vector<std::string>{}, .deny = std::nullopt};
        Result<Services> services = co_await start_services(identity, none);
        started = services.has_value();
        if (!services) co_return;
        EXPECT_NE(services->discovery->multicast_error(), nullptr);
        co_await shutdown_services(std::move(services->server_stop), services->server, services->discovery,
                                   std::move(services->discovery_stop));
        stopped = true;
      };
      runtime.block_on(check());
    });
    text = captured.text();
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped);
  // Compares all that was captured from start to shutdown, so a second report or any other line
  // would fail.
  EXPECT_EQ(text, "Multicast unavailable: No network interface available for multicast on port 53317\n");
}

// True when a TCP connection to 127.0.0.1:`port` is accepted (by the
// kernel, for a listening socket).
bool accepts_connections(std::uint16_t port) {
  // A socket that cannot be made counts as no connection, so a caller expecting true fails rather
  // than passes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  ::close(fd);
  return connected;
}

enum class Mode { Interactive, OneShot, Desktop };

// How a mode's session ends before its own shutdown: with an error (the
// terminal cannot be put into raw mode, say) or with an exception.
struct SessionFault {
  const char* name;
  Mode mode;
  bool throws;
  friend std::ostream& operator<<(std::ostream& os, const SessionFault& c) { return os << c.name; }
};

// What a session saw of its run before it ended.
struct Seen {
  // Starts out false, so a session that was never called fails the test.
  bool served = false;
  // Shared ownership keeps the discovery service alive after the run is gone, so that the test can
  // still try to announce with it.
  std::shared_ptr<Discovery> discovery;
  // Becomes a copy of the run's tracker. The test asks it for its size after the run, which relies
  // on copies sharing one count.
  async::TaskTracker tasks;
};

// Far longer than the test runs, so the task can only be gone in time if the shutdown ended it.
asio::awaitable<void> never_ending() { (void)co_await async::select(async::Deadline::after(10min)); }

// Finds the server listening, leaves a task of the run's own that does not
// end by itself, then fails or throws.
asio::awaitable<Result<void>> failing_session(Seen& seen, std::shared_ptr<Discovery> discovery,
                                              async::TaskTracker tasks, asio::any_io_executor executor,
                                              std::uint16_t port, bool throws) {
  // Asked from inside the session, so it proves that the server was up before the failure; the
  // same question after the run must get the opposite answer.
  seen.served = accepts_connections(port);
  seen.discovery = std::move(discovery);
  seen.tasks = tasks;
  tasks.spawn(executor, never_ending());
  if (throws) throw std::runtime_error("the session broke");
  co_return quillvane::fail("No such device or address (os error 6)");
}

// The mode's own run with `failing_session` in place of its session. (The
// arguments are named first: g++ 12 mishandles temporaries inside a co_await.)
asio::awaitable<Result<void>> run_mode(const SessionFault& end, storage::Settings settings, Seen& seen) {
  // Both values are read before settings is moved into the run, and the session lambdas capture
  // them by value.
  const std::uint16_t port = settings.identity->port;
  const bool throws = end.throws;
  if (end.mode == Mode::Interactive) {
    // The lambda is no coroutine itself but returns the one made by failing_session, whose own
    // frame holds the arguments. Only seen is passed on by reference, and it belongs to the test,
    // which outlasts the run.
    InteractiveSession session = [&seen, port, throws](App& app, LoopSources&) {
      return failing_session(seen, app.run.services.discovery, app.run.tasks.tracker, app.run.tasks.executor, port,
                             throws);
    };
    std::vector<std::filesystem::path> no_paths;
    co_return co_await run_interactive_with(std::move(settings), std::move(no_paths), std::move(session));
  }
  if (end.mode == Mode::OneShot) {
    HeadlessSession session = [&seen, port, throws](HeadlessRun& run, LoopSources&) {
      return failing_session(seen, run.run.services.discovery, run.run.tasks.tracker, run.run.tasks.executor, port,
                             throws);
    };
    // The replaced session never looks for this device and sends nothing; both values only fill
    // the parameters.
    Destination nobody{Destination::Alias{"Nobody"}};
    SendInput nothing{SendInput::Paths{}};
    co_return co_await run_headless_send_with(std::move(settings), std::move(nobody), std::move(nothing),
                                              std::move(session));
  }
  desktop::DesktopSession session = [&seen, port, throws](App& app, desktop::DesktopState&) {
    return failing_session(seen, app.run.services.discovery, app.run.tasks.tracker, app.run.tasks.executor, port,
                             throws);
  };
  co_return co_await desktop::desktop_run_with(std::move(settings), false, std::move(session));
}

class SessionEnds : public ::testing::TestWithParam<SessionFault> {};

TEST_P(SessionEnds, StillStopTheServicesAndTheRunsTasks) {
  NetnsHosts hosts(1);
  SKIP_UNLESS_HOSTS(hosts);
  testing::TempFolder folder;
  auto identity = std::make_shared<storage::DeviceIdentity>(make_identity("Early", 53317));
  // Each flag starts at the value that fails its check, so a coroutine that returns early cannot
  // let the test pass.
  bool served_after = true, multicast_stopped = false, thrown = false, tasks_ended = false;
  Seen seen;
  std::string error;
  hosts.run_in(1, [&] {
    async::Runtime runtime{2};
    auto check = [&]() -> asio::awaitable<void> {
      storage::Settings settings{folder.path() / "config", folder.path() / "in",
                                 storage::PairedStore(folder.path() / "paired-v2.json", {}), identity};
      // An exception from the session must come out of the mode's run unchanged, but only after
      // the services were stopped, so the checks after the catch are the same for both endings.
      try {
        Result<void> ended = co_await run_mode(GetParam(), std::move(settings), seen);
        if (!ended) error = quillvane::error_chain_text(ended.error());
      } catch (const std::runtime_error& e) {
        thrown = true;
        error = e.what();
      }
      // Must be asked in here: each network namespace has a loopback address of its own, and
      // outside this one the answer would say nothing about the server.
      served_after = accepts_connections(identity->port);
      tasks_ended = seen.tasks.size() == 0;
      // Without a discovery service there is nothing to race. The flag stays false, and the ASSERT
      // below reports the missing service.
      if (!seen.discovery) co_return;
      // A running service's three announcements take 2.6 s; a stopped one sends none.
      auto announced = co_await async::race(seen.discovery->announce(), async::Deadline::after(1s));
      // True when announce returned before the second was up.
      multicast_stopped = announced.winner == async::RaceWinner::Operation;
    };
    runtime.block_on(check());
  });
  EXPECT_EQ(thrown, GetParam().throws);
  EXPECT_EQ(error, GetParam().throws ? "the session broke" : "No such device or address (os error 6)");
  EXPECT_TRUE(seen.served);
  EXPECT_FALSE(served_after);
  ASSERT_TRUE(seen.discovery);
  EXPECT_TRUE(multicast_stopped);
  EXPECT_TRUE(tasks_ended);
}

// Each of the three modes is run with both endings. The names hold only letters because GoogleTest
// allows no spaces or dashes in them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEnds,
    ::testing::Values(SessionFault{"InteractiveWithAnError", Mode::Interactive, false},
                      SessionFault{"InteractiveWithAnException", Mode::Interactive, true},
                      SessionFault{"OneShotWithAnError", Mode::OneShot, false},
                      SessionFault{"OneShotWithAnException", Mode::OneShot, true},
                      SessionFault{"DesktopWithAnError", Mode::Desktop, false},
                      SessionFault{"DesktopWithAnException", Mode::Desktop, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryConfig, OwnDescriptionCarriesTheHttpPortWhileMulticastKeepsItsOwn) {
  storage::DeviceIdentity identity;
  identity.alias = "Desk";
  // Deliberately unlike the multicast port expected below, so that a mix-up of the two would show.
  identity.port = 8080;
  identity.fingerprint = "AB";
  identity.cert_pem = "cert";
  identity.key_pem = "key";
  const auto config = discovery_config(identity, InterfaceFilter{}, {});
  EXPECT_EQ(config.own_register_info.port, 8080);
  EXPECT_EQ(config.own_register_info.alias, "Desk");
  EXPECT_EQ(config.own_register_info.fingerprint, "AB");
  EXPECT_EQ(config.own_register_info.version, "2.2");
  EXPECT_EQ(config.own_register_info.device_model, "CLI");
  EXPECT_EQ(config.own_register_info.protocol, quillvane::model::ProtocolType::Https);
  EXPECT_FALSE(config.own_register_info.download);
  EXPECT_EQ(config.multicast_port, 53317);
  EXPECT_EQ(config.ipv4_group, (quillvane::util::Ipv4Address{{224, 0, 0, 167}}));
  ASSERT_TRUE(config.ipv6_group);
  EXPECT_EQ(quillvane::util::address_text(*config.ipv6_group), "ff12::fd3a:e420");
  EXPECT_EQ(config.request_timeout, 500ms);
  EXPECT_EQ(config.cert_pem, "cert");
  EXPECT_EQ(config.key_pem, "key");
}

}  // namespace
}  // namespace tallowmere_cli::app
