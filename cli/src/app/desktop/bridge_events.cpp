// What the bridge's loop turns into events: incoming requests, the end of a
// receive, progress snapshots, and the "ready" event.
#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <quillvane/http/server/server.hpp>

#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"
#include "app/receive.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace server = quillvane::http::server;
using quillvane::model::FileDto;

}  // namespace

// ---- tasks ----

namespace {

// `task` with a count of the run's tracker held until it ends.
boost::asio::awaitable<void> counted_task(quillvane::async::TaskTracker::Token, boost::asio::awaitable<void> task) {
  // The unnamed token lives in this coroutine's frame, so the run's count drops only when the
  // frame goes, whether the task ended or was aborted.
  co_await std::move(task);
}

}  // namespace

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                             quillvane::async::TaskTracker& run_tasks) {
  TaskHandle handle;
  handle.tracker_.emplace();
  // The task is counted twice: the handle's own tracker lets `abort` and `wait` touch this task
  // alone, while the token from `run_tasks` makes the end of the run wait for it too.
  handle.tracker_->spawn(executor, counted_task(run_tasks.track(), std::move(task)));
  handle.tracker_->close();
  return handle;
}

// A default handle has no tracker and counts as finished, so a caller can test it before anything
// was spawned. Otherwise the tracker holds one task, and a size of 0 means it has ended.
bool TaskHandle::finished() const { return !tracker_ || tracker_->size() == 0; }

void TaskHandle::abort() {
  if (tracker_) tracker_->abort();
}

boost::asio::awaitable<void> TaskHandle::wait() const {
  // Without a tracker there is nothing to wait for, and this returns at once.
  if (tracker_) co_await tracker_->wait();
}

// ---- requests ----

bool desktop_busy(const app::App& app) { return !app::idle(app); }

EventObject incoming_event(const app::PendingRequest& request) {
  std::vector<const FileDto*> files;
  files.reserve(request.files->size());
  // Pointers into the request's own map avoid copying the file entries; they hold only while
  // `request` is unchanged, which covers this function. The sort is stable, so two files offered
  // under one name keep the map's order.
  for (const auto& [id, file] : *request.files) files.push_back(&file);
  // By the name as offered; the event shows it cleaned.
  std::stable_sort(files.begin(), files.end(),
                   [](const FileDto* a, const FileDto* b) { return a->file_name < b->file_name; });
  EventObject event = EventObject::object();
  event["type"] = "incoming";
  event["id"] = request.session_id;
  event["alias"] = request.sender_name;
  event["files"] = EventObject::array();
  for (const FileDto* file : files) event["files"].push_back(file_entry_json(*file));
  return event;
}

quillvane::Result<void> emit_incoming(app::App& app, server::ServerEvent event) {
  auto& value = event.value;
  // `value` refers into `event`, so each branch reads what it needs before the event is moved on.
  if (auto* request = std::get_if<server::ServerEvent::PrepareUpload>(&value)) {
    const app::IncomingDecision decision =
        app::take_incoming_request(app, std::move(*request), app::RequestPolicy::Desktop);
    // Only a request that was left for the user to answer, and is stored as pending, is shown. The
    // event is built from the stored copy because `request` has been moved from.
    if (!std::holds_alternative<app::IncomingDecision::Ask>(decision.value) || !app.incoming.pending) return {};
    return write_event(incoming_event(*app.incoming.pending));
  }
  if (auto* aborted = std::get_if<server::ServerEvent::PendingAborted>(&value)) {
    // Compared before `handle_server_event` takes the event, since `aborted` points into it. With
    // "a" pending, a withdrawal of "b" gives false and nothing is written for it.
    const bool ours = app.incoming.pending && app.incoming.pending->session_id == aborted->session_id;
    (void)app::handle_server_event(app, std::move(event));
    if (!ours) return {};
    // The request was still waiting for its answer, so no bytes had moved: both counts are 0.
    return emit_transfer(Direction::Receive, TransferState::Failed, texts::kRequestWithdrawn, 0, 0);
  }
  if (std::holds_alternative<server::ServerEvent::ServerStopped>(value)) {
    (void)app::handle_server_event(app, std::move(event));
    return emit_error(Operation::Receive, texts::kReceiveStopped);
  }
  // The other server events yield a value only when they end a receive; the rest update `app` and
  // write nothing.
  if (std::optional<app::FinishedReceive> ended = app::handle_server_event(app, std::move(event)))
    emit_receive_finished(ended->receive, ended->cancelled_by_sender);
  return {};
}

void emit_receive_finished(const app::ActiveReceive& receive, bool cancelled_by_sender) {
  // With 3 files, `done` at 3 is a completed receive and `done` at 2 a failed one. A cancel by the
  // sender makes it failed even at 3 of 3.
  const bool completed = !cancelled_by_sender && receive.done == receive.files->size();
  if (completed) {
    (void)emit_transfer(Direction::Receive, TransferState::Completed,
                        fmt::format(fmt::runtime(texts::kReceiveCompleted), receive.sender_name),
                        receive.completed_bytes, receive.total);
  } else {
    (void)emit_transfer(Direction::Receive, TransferState::Failed, texts::kReceiveFailed, receive.completed_bytes,
                        receive.total);
  }
}

// ---- progress ----

TransferSnapshot send_progress(const app::ActiveSend& send) {
  // Relaxed order is enough, as the count is only reported and no other data is read on the
  // strength of it. A send without a counter reports 0.
  return TransferSnapshot{Direction::Send, send.progress ? send.progress->load(std::memory_order_relaxed) : 0,
                          send.total};
}

TransferSnapshot receive_progress(const app::ActiveReceive& receive) {
  return TransferSnapshot{Direction::Receive, receive.received_bytes(), receive.total};
}

std::optional<TransferSnapshot> current_snapshot(const app::App& app) {
  // A send without a session id has not been accepted yet, so it does not hide a receive. When
  // both qualify, the send wins and the receive goes unreported for that tick.
  if (app.run.send && app.run.send->session_id) return send_progress(*app.run.send);
  if (app.incoming.receive) return receive_progress(*app.incoming.receive);
  return std::nullopt;
}

// ---- ready ----

EventObject ready_event(const app::App& app) {
  EventObject event = EventObject::object();
  event["type"] = "ready";
  const std::shared_ptr<server::ServerHandle>& running = app.run.services.server;
  // Without an identity the alias is an empty string, and without a server the port is 0, so the
  // fields are present either way.
  event["alias"] = app.run.settings.identity ? app.run.settings.identity->alias : std::string();
  event["port"] = running ? server::server_port(*running) : std::uint16_t{0};
  // A Linux path is bytes: ones that are not UTF-8 show as U+FFFD.
  event["destination"] = app.run.settings.destination.string();
  // Set to an array before the server is checked, so the front end gets an empty list rather than
  // a missing field when no server runs.
  event["addresses"] = EventObject::array();
  if (running) {
    for (const server::SocketAddress& address : server::local_addresses(*running))
      event["addresses"].push_back(server::socket_address_text(address));
  }
  return event;
}

}  // namespace tallowmere_cli::desktop
