// A send task that throws: its target gets a failure line and the send ends
// as failed in every mode, so that no run waits for an end that never comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/runtime.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"
#include "app/headless.hpp"
#include "app/interactive.hpp"
#include "app/state.hpp"
#include "send_task.hpp"
#include "support/active_send.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"

namespace tallowmere_cli::app {
namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;

asio::awaitable<bool> throwing_send() {
  throw std::runtime_error("the disk\nvanished");
  co_return true;
}

asio::awaitable<bool> aborted_send() {
  throw boost::system::system_error(asio::error::operation_aborted);
  co_return true;
}

// What `report_send` posts for a send that throws.
std::vector<AppEvent> events_of_throwing_send(async::Runtime& runtime) {
  auto [tx, rx] = async::channel<AppEvent>(8);
  runtime.block_on(report_send(std::move(tx), "Peer", throwing_send()));
  std::vector<AppEvent> events;
  while (auto event = rx.try_receive()) events.push_back(std::move(*event));
  return events;
}

ActiveSend running_send() { return testing::running_send({.sent = 3}); }

storage::Settings settings_in(const testing::TempFolder& folder) {
  auto identity = std::make_shared<storage::DeviceIdentity>();
  identity->alias = "Here";
  return storage::Settings{folder.path() / "config", folder.path() / "in",
                           storage::PairedStore(folder.path() / "paired-v2.json", {}), identity};
}

TEST(ThrowingSend, IsReportedAsAFailureLineThenAFailedEnd) {
  async::Runtime runtime;
  const std::vector<AppEvent> events = events_of_throwing_send(runtime);
  ASSERT_EQ(events.size(), 2u);
  const auto* log = std::get_if<AppEvent::Log>(&events[0].value);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->text, "Peer: Send failed: the disk vanished");
  EXPECT_EQ(log->tag, LineTag::S);
  const auto* finished = std::get_if<AppEvent::SendFinished>(&events[1].value);
  ASSERT_NE(finished, nullptr);
  EXPECT_FALSE(finished->success);

  // The run's own abort of its tasks is no failure of the send: nothing is
  // reported, and the abort goes on unwinding the task.
  auto [tx, rx] = async::channel<AppEvent>(8);
  EXPECT_THROW(runtime.block_on(report_send(std::move(tx), "Peer", aborted_send())), boost::system::system_error);
  EXPECT_FALSE(rx.try_receive());
}

TEST(ThrowingSend, EndsTheInteractiveRunOfPreselectedPathsAsFailed) {
  async::Runtime runtime;
  testing::TempFolder folder;
  std::ostringstream out;
  App app = build_app(AppSetup{.settings = settings_in(folder),
                               .printer = TerminalPrinter(out, [] { return std::uint16_t{80}; }),
                               .executor = runtime.executor(),
                               .preselected_paths = {folder.path()}});
  app.run.send = running_send();
  bool quit = false;
  for (AppEvent& event : events_of_throwing_send(runtime)) quit = runtime.block_on(handle_app_event(app, std::move(event)));
  EXPECT_TRUE(quit);
  EXPECT_FALSE(app.run.send);
  ASSERT_TRUE(app.interactive.exit_error);
  EXPECT_EQ(app.interactive.exit_error->text(), "Transfer failed");
  EXPECT_EQ(testing::terminal_lines(out.str()), std::vector<std::string>{"S Peer: Send failed: the disk vanished"});
}

TEST(ThrowingSend, EndsTheOneShotRunWithTransferFailed) {
  async::Runtime runtime;
  testing::TempFolder folder;
  std::ostringstream out;
  HeadlessRun headless{.run = RunState{.settings = settings_in(folder),
                                       .printer = TerminalPrinter(out, [] { return std::uint16_t{80}; }),
                                       .services = {},
                                       .tasks = {},
                                       .send = running_send(),
                                       .reported_unreachable = {}},
                       .destination = *parse_destination("10.0.0.9"),
                       .input = std::nullopt,
                       .result = std::nullopt};
  for (AppEvent& event : events_of_throwing_send(runtime)) handle_headless_event(headless, std::move(event));
  ASSERT_TRUE(headless.result);
  ASSERT_FALSE(*headless.result);  // exit status 1
  EXPECT_EQ(headless.result->error().text(), "Transfer failed");
  EXPECT_EQ(testing::terminal_lines(out.str()), std::vector<std::string>{"S Peer: Send failed: the disk vanished"});
}

TEST(ThrowingSend, GivesTheDesktopBridgeItsFailedTransferEvent) {
  async::Runtime runtime;
  testing::TempFolder folder;
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  desktop::event_output().set_fd(fds[1]);
  App app = build_app(AppSetup{.settings = settings_in(folder),
                               .printer = TerminalPrinter::new_quiet_printer(),
                               .executor = runtime.executor()});
  app.run.send = running_send();
  for (AppEvent& event : events_of_throwing_send(runtime)) EXPECT_TRUE(desktop::handle_task_event(app, event));
  desktop::event_output().set_fd(STDOUT_FILENO);
  std::string written(4096, '\0');
  const ssize_t n = ::read(fds[0], written.data(), written.size());
  written.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(app.run.send);
  EXPECT_EQ(written, fmt::format(R"({{"bytes":3,"direction":"send","message":"{}","state":"failed","total":10,)"
                                 R"("type":"transfer"}})"
                                 "\n",
                                 desktop::texts::kSendFailed));
}

}  // namespace
}  // namespace tallowmere_cli::app
