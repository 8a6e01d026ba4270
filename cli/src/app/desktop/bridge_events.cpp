// What the bridge's loop turns into events: incoming requests, the end of a
// receive, progress snapshots, and the "ready" event.
#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <quillvane/http/server/server.hpp>

#include "app/receive.hpp"
#include "app/desktop/bridge.hpp"
#include "app/desktop/texts.hpp"

namespace tallowmere_cli::desktop {

namespace {

namespace server = quillvane::http::server;
using quillvane::model::FileDto;

}  // namespace

// ---- tasks ----

namespace {

// `task` with a count of the run's tracker held until it ends.
boost::asio::awaitable<void> counted_task(quillvane::async::TaskTracker::Token, boost::asio::awaitable<void> task) {
  co_await std::move(task);
}

}  // namespace

TaskHandle TaskHandle::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                             quillvane::async::TaskTracker& run_tasks) {
  TaskHandle handle;
  handle.tracker_.emplace();
  handle.tracker_->spawn(executor, counted_task(run_tasks.track(), std::move(task)));
  handle.tracker_->close();
  return handle;
}

bool TaskHandle::finished() const { return !tracker_ || tracker_->size() == 0; }

void TaskHandle::abort() {
  if (tracker_) tracker_->abort();
}

boost::asio::awaitable<void> TaskHandle::wait() const {
  if (tracker_) co_await tracker_->wait();
}

// ---- requests ----

bool desktop_busy(const app::App& app) {
  return app.pending_request.has_value() || app.active_receive.has_value() || app.active_send.has_value();
}

bool request_acceptable(const app::App& app, const server::ServerEvent::PrepareUpload& request) {
  if (desktop_busy(app) || !request.fingerprint) return false;
  if (request.files->empty() || request.files->size() > kMaxFiles) return false;
  return app::offered_total(*request.files).has_value();
}

EventObject incoming_event(const app::PendingRequest& request) {
  std::vector<const FileDto*> files;
  files.reserve(request.files->size());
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
  if (auto* request = std::get_if<server::ServerEvent::PrepareUpload>(&value)) {
    if (!request_acceptable(app, *request)) {
      (void)request->reply.send(std::nullopt);  // refused without a trace
      return {};
    }
    app::handle_server_event(app, std::move(event));
    if (!app.pending_request) return {};
    return write_event(incoming_event(*app.pending_request));
  }
  if (auto* aborted = std::get_if<server::ServerEvent::PendingAborted>(&value)) {
    const bool ours = app.pending_request && app.pending_request->session_id == aborted->session_id;
    app::handle_server_event(app, std::move(event));
    if (!ours) return {};
    return emit_transfer(Direction::Receive, TransferState::Failed, texts::kRequestWithdrawn, 0, 0);
  }
  if (std::holds_alternative<server::ServerEvent::ServerStopped>(value)) {
    app::handle_server_event(app, std::move(event));
    return emit_error(Operation::Receive, texts::kReceiveStopped);
  }
  app::handle_server_event(app, std::move(event));
  return {};
}

void emit_receive_finished(const app::ActiveReceive& receive, bool cancelled_by_sender) {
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
  return TransferSnapshot{Direction::Send, send.progress ? send.progress->load(std::memory_order_relaxed) : 0,
                          send.total};
}

TransferSnapshot receive_progress(const app::ActiveReceive& receive) {
  return TransferSnapshot{Direction::Receive, receive.received_bytes(), receive.total};
}

std::optional<TransferSnapshot> current_snapshot(const app::App& app) {
  if (app.active_send && app.active_send->session_id) return send_progress(*app.active_send);
  if (app.active_receive) return receive_progress(*app.active_receive);
  return std::nullopt;
}

// ---- ready ----

EventObject ready_event(const app::App& app) {
  EventObject event = EventObject::object();
  event["type"] = "ready";
  event["alias"] = app.settings.identity ? app.settings.identity->alias : std::string();
  event["port"] = app.server ? server::server_port(*app.server) : std::uint16_t{0};
  // A Linux path is bytes: ones that are not UTF-8 show as U+FFFD.
  event["destination"] = app.settings.destination.string();
  event["addresses"] = EventObject::array();
  if (app.server) {
    for (const server::SocketAddress& address : server::local_addresses(*app.server))
      event["addresses"].push_back(server::socket_address_text(address));
  }
  return event;
}

}  // namespace tallowmere_cli::desktop
