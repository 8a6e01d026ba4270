// The browser download share: opening a session (PIN, the application's
// answer, the guard of an abandoned request), fetching a file, the encoded
// file name, and the streamed body against its announced length.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/http/dto_v2.hpp>
#include "http/server/web/downloads.hpp"
#include "http/server/web/pages.hpp"
#include <quillvane/log/log.hpp>
#include "support/server_harness.hpp"
#include "support/web_support.hpp"

namespace quillvane::http::server::web {
namespace {

namespace asio = boost::asio;
using server_testing::test_app_state;
using server_testing::wait_until;

const IpAddress kBrowserIp = util::Ipv4Address{{192, 168, 1, 20}};
const IpAddress kOtherIp = util::Ipv4Address{{192, 168, 1, 21}};

RequestClientInfo client_at(IpAddress ip, std::optional<std::uint32_t> scope = std::nullopt) {
  return RequestClientInfo{.client_cert = std::nullopt, .peer_ip = ip, .scope_id = scope, .is_tls = false};
}

model::FileDto file_dto(std::string id, std::string name, std::uint64_t size) {
  return model::FileDto{.id = std::move(id), .file_name = std::move(name), .size = size,
                        .file_type = "text/plain", .sha256 = std::nullopt, .preview = std::nullopt,
                        .metadata = std::nullopt};
}

// The request, state and client are taken by value, so they live in this coroutine's frame until
// the handler is done. spawn() returns long before that, and references to its own locals would
// dangle.
asio::awaitable<HandlerResult> call_owned(RouteHandler handler, Request request, AppState state,
                                          RequestClientInfo client) {
  co_return co_await handler(request, state, client);
}

// The debug form shows the kind of error as well as its text, so a check can tell Message(403,
// ...) from a bare Status(500) or a BadRequest.
std::string error_text(const ServerError& error) { return error.debug(); }

// ---- the encoded file name ----

struct NameCase {
  std::string name;
  std::string encoded;
};
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.name; }

class EncodedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(EncodedName, KeepsOnlyTheSafeBytes) {
  EXPECT_EQ(encode_content_disposition_name(GetParam().name), GetParam().encoded);
}

// A slash turns into a dash, as in "a/b c.txt" giving "a-b%20c.txt", while other unsafe bytes
// become a percent sign and two upper-case hex digits. Escaping goes by byte, not by character:
// the two UTF-8 bytes of "é" give "%C3%A9". The last case holds CR and LF, which would end the
// header line if they got through unescaped.
INSTANTIATE_TEST_SUITE_P(Names, EncodedName,
                         ::testing::Values(NameCase{"a/b c.txt", "a-b%20c.txt"}, NameCase{"caf\xC3\xA9", "caf%C3%A9"},
                                           NameCase{"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
                                           NameCase{"\"#$%&+,:;<=>?@[\\]^`{|}", "%22%23%24%25%26%2B%2C%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D"},
                                           NameCase{std::string("\x01\x7F\r\n", 4), "%01%7F%0D%0A"}));

// ---- the handlers, called with request values ----

class DownloadRoutes : public ::testing::Test {
 protected:
  // Sets up the application's side by hand: the configuration keeps the sender and the test keeps
  // the receiver. download_ is read back from state_ after the move, so the session map a test
  // looks at is the one the handlers work on. It is not in SetUp() because the PIN differs between
  // tests and one test needs other modes.
  void start(std::optional<std::string> pin = std::nullopt) {
    auto [tx, rx] = async::channel<WebShareEvent>(4);
    events_ = std::move(rx);
    WebShareConfig web;
    WebFileMap files{{"f1", file_dto("f1", "a/b c.txt", 5)}, {"f2", file_dto("f2", "two.txt", 3)}};
    web.mode.value = WebShareModeConfig::Download{WebDownloadConfig{std::move(pin), std::move(files), std::move(tx)}};
    state_ = test_app_state(std::nullopt, std::move(web));
    download_ = download_state(state_.web->mode);
  }

  // Starts the handler on the runtime's threads and returns at once, which leaves the test thread
  // free to act as the application. The method follows from the handler: GET for a download, POST
  // otherwise. An exception that leaves the handler comes out of the future's get().
  std::future<HandlerResult> spawn(RouteHandler handler, std::string target, RequestClientInfo client,
                                   std::vector<Header> headers = {}) {
    auto request = make_request(handler == &handle_download ? "GET" : "POST", std::move(target), std::move(headers));
    return asio::co_spawn(runtime_.executor(), call_owned(handler, std::move(request), state_, std::move(client)),
                          asio::use_future);
  }
  // Blocks until the handler has answered. Use it where no reply from the application is needed; a
  // request that asks a question has to go through spawn() or open(), since the thread that should
  // answer would be stuck here.
  HandlerResult call(RouteHandler handler, std::string target, RequestClientInfo client) {
    return spawn(handler, std::move(target), std::move(client)).get();
  }

  // The next event the application gets, waiting for it.
  std::optional<WebShareEvent> next_event() {
    // Polls, because the event is sent from a runtime thread at some later moment. The result
    // stays empty if wait_until gives up, so callers check it before they use the event.
    std::optional<WebShareEvent> got;
    wait_until([&] {
      auto item = events_.try_receive();
      if (item) got.emplace(std::move(*item));
      return got.has_value();
    });
    return got;
  }
  // Looks once, without waiting. That is enough after call(), as the handler has finished by then.
  // An event that is there gets taken out of the channel.
  bool no_event_waiting() { return !events_.try_receive().has_value(); }

  // Opens a session from `client`, answering `accept`.
  HandlerResult open(RequestClientInfo client, bool accept, std::string target = "/x") {
    // The order matters: start the request, take its question, answer it, and then wait. Waiting
    // for the result before the answer is sent would block for good.
    auto pending = spawn(&handle_prepare_download, std::move(target), std::move(client));
    auto event = next_event();
    // No test here expects status 599, so a question that was not asked shows up as a failure of
    // its own instead of a hang in pending.get().
    if (!event) return std::unexpected(ServerError::status(599));
    auto& ask = std::get<WebShareEvent::PrepareDownload>(event->value);
    (void)ask.reply.send(accept);
    return pending.get();
  }

  std::size_t session_count() {
    // Handlers change the map from the runtime's threads, so even reading its size needs the lock.
    std::lock_guard lock(download_->sessions_mutex);
    return download_->sessions.size();
  }

  // Declared first and so destroyed last, after the receiver, the state and the session map.
  async::Runtime runtime_{2};
  async::Receiver<WebShareEvent> events_;
  AppState state_;
  std::shared_ptr<WebDownloadState> download_;
};

TEST_F(DownloadRoutes, BothRoutesNeedTheDownloadMode) {
  // The first round leaves the mode at its default, the second sets upload. The target carries
  // both a session id and a file id, so the 403 is about the mode and not about a parameter that
  // is absent. start() is not called, and download_ stays null here.
  for (bool upload : {false, true}) {
    WebShareConfig web;
    if (upload) web.mode.value = WebShareModeConfig::Upload{};
    state_ = test_app_state(std::nullopt, std::move(web));
    for (RouteHandler handler : {&handle_prepare_download, &handle_download}) {
      auto result = call(handler, "/x?sessionId=a&fileId=f1", client_at(kBrowserIp));
      ASSERT_FALSE(result);
      EXPECT_EQ(error_text(result.error()), R"(Message(403, "Web download not initialized."))");
      EXPECT_EQ(error_reply(result.error()).body.bytes(), R"({"message":"Web download not initialized."})");
    }
  }
}

TEST_F(DownloadRoutes, AcceptedOpeningAnswersTheFilesAndLaterSkipsPinAndQuestion) {
  start("1234");
  log::Capture capture;
  // A request without the PIN is turned away before the application hears of it: the empty channel
  // shows that the PIN check comes before the question.
  auto first = call(&handle_prepare_download, "/x", client_at(kBrowserIp));
  ASSERT_FALSE(first);
  EXPECT_EQ(error_text(first.error()), R"(Message(401, "PIN required"))");
  EXPECT_TRUE(no_event_waiting());

  auto opened = open(client_at(kBrowserIp), true, "/x?pin=1234");
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(*opened->header("Content-Type"), "application/json");
  auto answer = json::parse_record<PrepareDownloadResponseDtoV2>(opened->body.bytes());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->session_id, "192.168.1.20");
  EXPECT_EQ(answer->info.alias, "Test Device");
  EXPECT_EQ(answer->info.version, "2.2");
  EXPECT_TRUE(answer->info.download);
  EXPECT_EQ(answer->info.fingerprint, server_testing::test_client_info().fingerprint);
  EXPECT_EQ(answer->files.size(), 2u);
  EXPECT_EQ(answer->files.at("f1").file_name, "a/b c.txt");
  // The capture was set up before the opening, so this counts the line of the accepted session;
  // the earlier 401 must not have logged one.
  EXPECT_EQ(capture.count("Download session created: 192.168.1.20"), 1u);

  // The remembered id: no PIN, no event, no log.
  capture.clear();
  // No PIN is given and nobody stands ready to answer, so this call comes back with 200 only if
  // the known id skips both steps. The body has to match the first answer byte for byte.
  auto again = call(&handle_prepare_download, "/x?sessionId=192.168.1.20", client_at(kBrowserIp));
  ASSERT_TRUE(again) << error_text(again.error());
  EXPECT_EQ(again->body.bytes(), opened->body.bytes());
  EXPECT_TRUE(no_event_waiting());
  EXPECT_TRUE(capture.of_target(kWebTarget).empty());
}

TEST_F(DownloadRoutes, SessionIdIsTheClientAddressTextWithItsScope) {
  start();
  // Setting bytes 0, 1 and 15 gives fe80::1. Scope 7 is then added after a percent sign, so the id
  // becomes "fe80::1%7". Link-local addresses may repeat on different interfaces, and the scope
  // keeps such clients apart.
  util::Ipv6Address link_local;
  link_local.bytes[0] = 0xfe;
  link_local.bytes[1] = 0x80;
  link_local.bytes[15] = 1;
  auto pending = spawn(&handle_prepare_download, "/x", client_at(link_local, 7),
                       {Header{"User-Agent", "Mozilla/5.0 (X11)\tok"}});
  auto event = next_event();
  ASSERT_TRUE(event);
  auto& ask = std::get<WebShareEvent::PrepareDownload>(event->value);
  EXPECT_EQ(ask.session_id, "fe80::1%7");
  // The tab inside the value counts as visible, so the header is passed on unchanged. The next
  // test has the opposite case.
  EXPECT_EQ(ask.user_agent, "Mozilla/5.0 (X11)\tok");
  EXPECT_EQ(ask.client, (PeerAddress{link_local, 7u}));
  (void)ask.reply.send(true);
  ASSERT_TRUE(pending.get());
}

TEST_F(DownloadRoutes, UserAgentWithInvisibleBytesIsLeftOut) {
  start();
  auto pending = spawn(&handle_prepare_download, "/x", client_at(kBrowserIp), {Header{"User-Agent", "caf\xC3\xA9"}});
  auto event = next_event();
  ASSERT_TRUE(event);
  // The bytes C3 A9 are outside visible ASCII. The value is dropped as a whole, not trimmed to
  // "caf", and the opening still reaches the application.
  EXPECT_EQ(std::get<WebShareEvent::PrepareDownload>(event->value).user_agent, std::nullopt);
}

TEST_F(DownloadRoutes, RefusalAnswers403AndLeavesNoSession) {
  start();
  auto refused = open(client_at(kBrowserIp), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), R"(Message(403, "File transfer rejected."))");
  // Checked at once and not through wait_until: the refusal must have removed the pending entry by
  // the time the answer is out.
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(DownloadRoutes, AnotherAddressCannotUseAnAcceptedId) {
  start("1234");
  ASSERT_TRUE(open(client_at(kBrowserIp), true, "/x?pin=1234"));
  // The opening goes the full way: the PIN is asked for.
  auto opening = call(&handle_prepare_download, "/x?sessionId=192.168.1.20", client_at(kOtherIp));
  // The id belongs to an accepted session, yet from the other address it does not shorten the
  // opening. With no PIN in the target, the answer is 401 and not the file list.
  ASSERT_FALSE(opening);
  EXPECT_EQ(error_text(opening.error()), R"(Message(401, "PIN required"))");
  auto fetch = call(&handle_download, "/x?sessionId=192.168.1.20&fileId=f1", client_at(kOtherIp));
  ASSERT_FALSE(fetch);
  EXPECT_EQ(error_text(fetch.error()), R"(Message(403, "Invalid sessionId."))");
}

TEST_F(DownloadRoutes, DroppedAnswerOrClosedChannelGive500AndRemoveThePendingEntry) {
  start();
  auto pending = spawn(&handle_prepare_download, "/x", client_at(kBrowserIp));
  auto event = next_event();
  ASSERT_TRUE(event);
  event.reset();  // drops the reply
  auto dropped = pending.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(error_text(dropped.error()), "Status(500)");
  // Unlike after a refusal, the entry may go a little later than the answer, so the count is
  // polled.
  EXPECT_TRUE(wait_until([&] { return session_count() == 0; }));

  // Now the receiver itself is closed, so the question cannot be delivered at all. The client sees
  // the same 500 as for a dropped reply, and again no entry may stay behind.
  events_.close();
  auto closed = call(&handle_prepare_download, "/x", client_at(kBrowserIp));
  ASSERT_FALSE(closed);
  EXPECT_EQ(error_text(closed.error()), "Status(500)");
  EXPECT_TRUE(wait_until([&] { return session_count() == 0; }));
}

TEST_F(DownloadRoutes, AbandonedOpeningIsCleanedUpUnlessAcceptedMeanwhile) {
  start();
  // The false round comes first because it leaves the map empty; the count of 1 in the second
  // round relies on that.
  for (bool accepted_meanwhile : {false, true}) {
    asio::cancellation_signal abandon;
    auto request = make_request("POST", "/x");
    auto pending = asio::co_spawn(runtime_.executor(),
                                  call_owned(&handle_prepare_download, std::move(request), state_, client_at(kBrowserIp)),
                                  asio::bind_cancellation_slot(abandon.slot(), asio::use_future));
    auto event = next_event();
    ASSERT_TRUE(event);
    // The entry is already there when the question arrives, so an abandoned request does have
    // something to clean up.
    ASSERT_EQ(session_count(), 1u);
    if (accepted_meanwhile) {
      std::lock_guard lock(download_->sessions_mutex);
      // Sets the flag directly to bring about the narrow race: the session has been accepted, but
      // the request is cancelled before its handler gets the reply.
      download_->sessions.begin()->second.accepted = true;
    }
    // A coroutine started by co_spawn reacts to terminal cancellation by default and ignores the
    // weaker types. The wait for the reply then ends with an exception, which get() rethrows
    // below.
    asio::post(runtime_.executor(), [&] { abandon.emit(asio::cancellation_type::terminal); });
    EXPECT_ANY_THROW(pending.get());
    if (accepted_meanwhile) {
      // The clean-up task runs and must leave the accepted entry alone.
      auto probe = call(&handle_download, "/x?sessionId=192.168.1.20&fileId=nope", client_at(kBrowserIp));
      ASSERT_FALSE(probe);
      // The session check runs before the file check. "Invalid fileId." therefore proves that the
      // session was found and accepted; otherwise the text would be "Invalid sessionId."
      EXPECT_EQ(error_text(probe.error()), R"(Message(403, "Invalid fileId."))");
      EXPECT_EQ(session_count(), 1u);
    } else {
      EXPECT_TRUE(wait_until([&] { return session_count() == 0; }));
    }
  }
}

TEST_F(DownloadRoutes, DownloadChecksInOrder) {
  start();
  struct Step {
    const char* target;
    const char* error;
  };
  // Before any session exists.
  for (const Step& step : {Step{"/x?fileId=f1", R"(BadRequest("Missing sessionId."))"},
                           Step{"/x?sessionId=192.168.1.20&fileId=f1", R"(Message(403, "Invalid sessionId."))"}}) {
    auto result = call(&handle_download, step.target, client_at(kBrowserIp));
    ASSERT_FALSE(result) << step.target;
    EXPECT_EQ(error_text(result.error()), step.error) << step.target;
  }
  // A pending session is not enough.
  auto pending = spawn(&handle_prepare_download, "/x", client_at(kBrowserIp));
  auto event = next_event();
  ASSERT_TRUE(event);
  // The reply is still held in event, so the session exists but is pending. A fetch is refused
  // with the same text as for an unknown id, which does not tell the client that an opening is
  // under way.
  auto early = call(&handle_download, "/x?sessionId=192.168.1.20&fileId=f1", client_at(kBrowserIp));
  ASSERT_FALSE(early);
  EXPECT_EQ(error_text(early.error()), R"(Message(403, "Invalid sessionId."))");
  (void)std::get<WebShareEvent::PrepareDownload>(event->value).reply.send(true);
  ASSERT_TRUE(pending.get());

  for (const Step& step : {Step{"/x?sessionId=192.168.1.20", R"(BadRequest("Missing fileId."))"},
                           Step{"/x?sessionId=192.168.1.20&fileId=f3", R"(Message(403, "Invalid fileId."))"}}) {
    auto result = call(&handle_download, step.target, client_at(kBrowserIp));
    ASSERT_FALSE(result) << step.target;
    EXPECT_EQ(error_text(result.error()), step.error) << step.target;
  }
  // The one event so far was the opening question, already taken. None of the refused fetches
  // above reached the application.
  EXPECT_TRUE(no_event_waiting());

  // The application drops the reply: 500.
  auto fetch = spawn(&handle_download, "/x?sessionId=192.168.1.20&fileId=f1", client_at(kBrowserIp));
  auto ask = next_event();
  ASSERT_TRUE(ask);
  auto& file = std::get<WebShareEvent::DownloadFile>(ask->value);
  EXPECT_EQ(file.session_id, "192.168.1.20");
  EXPECT_EQ(file.file_id, "f1");
  EXPECT_EQ(file.file.file_name, "a/b c.txt");
  // Destroys the event together with its unused reply, which ends the handler's wait. The
  // reference named file points into this event and must not be used after this line.
  ask.reset();
  auto dropped = fetch.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(error_text(dropped.error()), "Status(500)");
}

// ---- over a real connection: the streamed body against Content-Length ----

class DownloadStream : public ::testing::Test {
 protected:
  static std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    // The process id keeps test programs that run side by side from overwriting each other's
    // files.
    auto path = std::filesystem::temp_directory_path() / ("webshare-" + std::to_string(::getpid()) + "-" + name);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // bytes are in the file before the path is handed out.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::string noise(std::size_t size) {
    // The fixed seed gives the same bytes on each run. Noise makes a lost, doubled or swapped
    // block visible, which a repeating pattern could hide.
    std::mt19937 gen(7);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
  }

  void serve(WebFileMap files, std::map<std::string, std::filesystem::path> paths) {
    // The application object must exist before the configuration, which takes its sender. The two
    // maps share their keys but differ in role: files holds what is announced, paths what is read
    // from disk, and the size tests set them at odds.
    app_.emplace(runtime_, web_testing::WebShareApp::Options{.accept = true, .paths = std::move(paths), .on_event = {}});
    WebShareConfig web;
    web.mode.value = WebShareModeConfig::Download{WebDownloadConfig{std::nullopt, std::move(files), app_->sender()}};
    server_.emplace(test_app_state(std::nullopt, std::move(web)), std::nullopt);
    ASSERT_TRUE(server_->ok());
  }

  void TearDown() override {
    // Removing a path that no longer exists is no error, so the case that deletes its file early
    // needs no special care.
    for (const auto& p : created_) std::filesystem::remove(p);
  }

  // Members are destroyed in reverse order: the server goes first, then the application, and last
  // the runtime that the application was built on.
  async::Runtime runtime_{2};
  std::optional<web_testing::WebShareApp> app_;
  std::optional<server_testing::TestServer> server_;
  std::vector<std::filesystem::path> created_;
};

TEST_F(DownloadStream, FileArrivesWhole) {
  // 1048577 is 1 MiB plus one byte, so no power-of-two buffer size divides it and the last read is
  // a partial one.
  const std::string content = noise(1048577);
  auto path = write_file("whole", content);
  created_.push_back(path);
  serve({{"f1", file_dto("f1", "r\xC3\xA9sum\xC3\xA9 1.bin", content.size())}}, {{"f1", path}});
  server_testing::TestConnection connection("127.0.0.1", server_->port());
  ASSERT_TRUE(connection.ok());
  auto opened = connection.request("POST", "/api/quillvane/v2/prepare-download");
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->status, 200) << opened->body;
  auto reply = connection.request("GET", "/api/quillvane/v2/download?sessionId=127.0.0.1&fileId=f1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(*reply->header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(*reply->header("Content-Disposition"), "attachment; filename=\"r%C3%A9sum%C3%A9%201.bin\"");
  EXPECT_EQ(*reply->header("Content-Length"), "1048577");
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of noise.
  EXPECT_TRUE(reply->body == content);
  // The connection is still in step.
  auto next = connection.request("GET", "/i18n.json");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

struct SizeCase {
  const char* name;
  std::size_t on_disk;
  std::uint64_t announced;
};
std::ostream& operator<<(std::ostream& out, const SizeCase& c) { return out << c.name; }

// DownloadStream is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class ChangedFile : public DownloadStream, public ::testing::WithParamInterface<SizeCase> {};

// A file that changed after it was offered never corrupts the HTTP stream:
// a longer one is cut at the announced size, a shorter one (or a missing
// one) aborts the response.
TEST_P(ChangedFile, NeverSendsOtherThanTheAnnouncedSize) {
  const auto& c = GetParam();
  const std::string content = noise(c.on_disk);
  auto path = write_file(c.name, content);
  created_.push_back(path);
  // A size of 0 on disk stands for a missing file: the path stays in the application's map, but
  // nothing is there to open.
  if (c.on_disk == 0) std::filesystem::remove(path);
  serve({{"f1", file_dto("f1", "f.bin", c.announced)}}, {{"f1", path}});
  server_testing::TestConnection connection("127.0.0.1", server_->port());
  ASSERT_TRUE(connection.ok());
  ASSERT_EQ(connection.request("POST", "/api/quillvane/v2/prepare-download")->status, 200);
  auto reply = connection.request("GET", "/api/quillvane/v2/download?sessionId=127.0.0.1&fileId=f1");
  // Decides which outcome is due. "Longer" has 1048676 bytes against 700000, so exactly the first
  // 700000 arrive and the connection stays usable. "Shorter" has 600000 against 1048576: the
  // status and length cannot be taken back by then, so ending the connection is the one way left
  // to show the failure.
  if (c.on_disk >= c.announced) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), c.announced);
    EXPECT_TRUE(reply->body == content.substr(0, c.announced));
    auto next = connection.request("GET", "/i18n.json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  } else {
    EXPECT_FALSE(reply);  // cut short: the connection ends before the announced length
    EXPECT_TRUE(connection.wait_closed());
  }
}

// "LongerByOneByte" matters because a single surplus byte would be read as the start of the next
// response. "EmptyAsAnnounced" has one byte on disk and must still give an empty body and a
// connection in step.
INSTANTIATE_TEST_SUITE_P(Sizes, ChangedFile,
                         ::testing::Values(SizeCase{"Longer", 1048576 + 100, 700000},
                                           SizeCase{"LongerByOneByte", 11, 10},
                                           SizeCase{"Shorter", 600000, 1048576},
                                           SizeCase{"Missing", 0, 1000},
                                           SizeCase{"EmptyAsAnnounced", 1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillvane::http::server::web
