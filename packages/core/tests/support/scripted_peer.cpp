/*
 * Answers the requests of a sending client from three coroutine routes that share one State. The
 * setters write that State under its mutex, and the routes copy out what they need under the same
 * mutex, so a setting counts for requests that read it afterwards. Two cancel tokens act as gates
 * on which uploads wait suspended. The routes are plain functions, so they find the State through
 * a file-wide pointer, set before the server starts and cleared after it is gone.
 */
#include "support/scripted_peer.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <quillvane/async/cancel.hpp>
#include <quillvane/http/dto_v2.hpp>
#include "http/server/common/collect_to_json.hpp"
#include "http/server/router.hpp"
#include "support/server_harness.hpp"

namespace quillvane::server_testing {

namespace asio = boost::asio;
namespace hs = http::server;

// The mutex guards the scripted answer, the two flags and the request list; the tokens and the
// server are used without it.
struct ScriptedPeer::State {
  mutable std::mutex mutex;
  std::uint16_t prepare_status = 200;
  std::string prepare_body;
  bool hold_uploads = false;
  bool take_uploads_at_cancel = false;
  async::CancelToken release;
  async::CancelToken cancelled;
  std::vector<std::string> requests;
  std::optional<TestServer> server;

  void record(std::string request) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(request));
  }
};

namespace {

// The routes reach the peer's state through this; one scripted peer at a time.
std::shared_ptr<ScriptedPeer::State> g_state;

asio::awaitable<hs::HandlerResult> scripted_prepare(hs::Request& request, const hs::AppState&,
                                                    const hs::RequestClientInfo&) {
  // This copy keeps the State alive across the suspension below, whatever happens to g_state
  // meanwhile.
  const auto state = g_state;
  auto body = co_await hs::collect_to_json<http::PrepareUploadRequestDtoV2>(std::move(request.body));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Recorded after parsing, so a body that can't be read leaves no "prepare" entry.
  state->record("prepare");
  std::string text;
  std::uint16_t status;
  {
    std::lock_guard lock(state->mutex);
    text = state->prepare_body;
    status = state->prepare_status;
  }
  // With the first offered id "f1", a scripted "{id}" becomes "f1". One occurrence is replaced,
  // and the 4 is the length of "{id}".
  if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, body->files.begin()->first);
  co_return hs::text_response(status, std::move(text), "application/json");
}

asio::awaitable<hs::HandlerResult> scripted_upload(hs::Request& request, const hs::AppState&,
                                                   const hs::RequestClientInfo&) {
  const auto state = g_state;
  const auto query = hs::decode_query(request.query());
  // Recorded before any waiting, so a test can see an upload that is still held.
  state->record("upload " + query.at("fileId"));
  bool hold;
  bool take_at_cancel;
  {
    // The lock ends with this block: held across a co_await, it would block the setters and other
    // requests, and might be unlocked on another thread.
    std::lock_guard lock(state->mutex);
    hold = state->hold_uploads;
    take_at_cancel = state->take_uploads_at_cancel;
  }
  // Tested first, so this mode wins when both flags are set.
  if (take_at_cancel) {
    co_await state->cancelled.cancelled();
    co_return hs::text_response(200, "", "text/plain");
  }
  if (hold) co_await state->release.cancelled();
  co_return hs::text_response(500, R"({"message":"Disk full"})", "application/json");
}

asio::awaitable<hs::HandlerResult> scripted_cancel(hs::Request& request, const hs::AppState&,
                                                   const hs::RequestClientInfo&) {
  // The request is recorded before the token fires, so an upload answered because of it finds the
  // cancel already listed.
  g_state->record("cancel " + hs::decode_query(request.query()).at("sessionId"));
  g_state->cancelled.cancel();
  co_return hs::text_response(200, "", "text/plain");
}

}  // namespace

ScriptedPeer::ScriptedPeer() : state_(std::make_shared<State>()) {
  g_state = state_;
  state_->server.emplace(test_app_state(std::nullopt, {},
                                        std::vector<hs::Route>{
                                            {"POST", "/api/quillvane/v2/prepare-upload", hs::RouteGate::None,
                                             scripted_prepare},
                                            {"POST", "/api/quillvane/v2/upload", hs::RouteGate::None, scripted_upload},
                                            {"POST", "/api/quillvane/v2/cancel", hs::RouteGate::None, scripted_cancel},
                                        }),
                         server_tls());
}

ScriptedPeer::~ScriptedPeer() {
  // Lets waiting uploads finish before the server goes away.
  release();
  state_->server.reset();
  g_state.reset();
}

bool ScriptedPeer::ok() const { return state_->server->ok(); }
std::uint16_t ScriptedPeer::port() const { return state_->server->port(); }

void ScriptedPeer::answer(std::uint16_t status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->prepare_status = status;
  state_->prepare_body = std::move(body);
}

void ScriptedPeer::hold_uploads() {
  std::lock_guard lock(state_->mutex);
  state_->hold_uploads = true;
}

void ScriptedPeer::take_uploads_at_cancel() {
  std::lock_guard lock(state_->mutex);
  state_->take_uploads_at_cancel = true;
}

void ScriptedPeer::release() {
  // Both gates open: held uploads go on to their 500, those waiting for a cancel to their 200,
  // though no cancel was recorded.
  state_->release.cancel();
  state_->cancelled.cancel();
}

std::vector<std::string> ScriptedPeer::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace quillvane::server_testing
