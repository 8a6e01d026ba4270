#pragma once
// The task of one send to one device: a client that presents this device's
// certificate and pins the receiver's (over HTTPS), the prepare-upload
// request, the accepted files uploaded one at a time in file-name order, a
// cancel request when it fails or is cancelled, and one result line. The
// task prints nothing: it posts its lines (tag S) and state changes to the
// mode's event channel, so every mode runs the same task.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/discovery/store.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>

#include "app/app_event.hpp"
#include "app/run_tasks.hpp"
#include "app/sending.hpp"
#include "storage/identity.hpp"
#include "ui.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

// ---- the send a mode keeps ----

// The one outgoing transfer a mode keeps while its task runs.
struct ActiveSend {
  std::string target;                      // the receiver's display name
  std::string host;                        // of its best channel at the start
  std::optional<std::string> session_id;   // once the receiver accepted
  RateMeter rate;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;  // bytes sent, written by the task
  quillvane::async::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> cancelled_by_receiver;  // set before `cancel` fires
  std::uint64_t total = 0;  // the offer's, then the accepted files'
};

struct SendCancellation {
  quillvane::async::CancelToken token;
  std::shared_ptr<std::atomic<bool>> cancelled_by_receiver;
};
[[nodiscard]] SendCancellation new_send_cancellation();

// The host of the device's best channel, or "{name}: No dialable address".
[[nodiscard]] quillvane::Result<std::string> dialable_channel(const quillvane::discovery::DeviceEntry& device);

// Builds the `ActiveSend` and starts, among the run's tasks, the task that
// sends `offer` to `device`.
[[nodiscard]] ActiveSend start_send_task(RunTasks& tasks, std::shared_ptr<const storage::DeviceIdentity> identity,
                                         const quillvane::discovery::DeviceEntry& device, std::string host,
                                         FileOffer offer);

// Looks up the channel, builds the offer from `paths` ("No files selected"
// when it holds no file) and starts the task.
[[nodiscard]] quillvane::Result<ActiveSend> start_file_send(TerminalPrinter& printer, RunTasks& tasks,
                                                            std::shared_ptr<const storage::DeviceIdentity> identity,
                                                            const quillvane::discovery::DeviceEntry& device,
                                                            const std::vector<std::filesystem::path>& paths);

// The same with a text.
[[nodiscard]] quillvane::Result<ActiveSend> start_text_send(TerminalPrinter& printer, RunTasks& tasks,
                                                            std::shared_ptr<const storage::DeviceIdentity> identity,
                                                            const quillvane::discovery::DeviceEntry& device,
                                                            std::string text);

// ---- the task ----

// What the task owns.
struct SendJob {
  std::shared_ptr<const storage::DeviceIdentity> identity;
  quillvane::discovery::DeviceEntry device;
  std::unordered_map<std::string, quillvane::model::FileDto> files;
  std::unordered_map<std::string, OfferSource> sources;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  quillvane::async::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> cancelled_by_receiver;
  RunTasks tasks;  // where it reports, and where its helpers run
};

// `send_to_target` through `report_send`.
[[nodiscard]] boost::asio::awaitable<void> send_target_task(SendJob job);

// Runs the send of `target` (its display name) and reports its end, however
// it ends: a send that throws posts "{target}: Send failed: {what}" as its
// result line; then `SendFinished` with the outcome. Only the abort of the
// run's tasks ends it without a report (the run is ending then).
[[nodiscard]] boost::asio::awaitable<void> report_send(quillvane::async::Sender<AppEvent> events, std::string target,
                                                       boost::asio::awaitable<bool> send);

// The send itself; true when it succeeded. Every way out posts exactly one
// result line first.
[[nodiscard]] boost::asio::awaitable<bool> send_to_target(SendJob& job);

// What the prepare-upload outcome says about the channel: reachable when the
// peer answered (even with an error status or an unreadable body), failed
// when the request did not get through, nothing otherwise.
[[nodiscard]] std::optional<quillvane::discovery::ChannelObservation> reachability_from_prepare(
    const quillvane::http::client::ClientResult<quillvane::http::client::PrepareUploadOutcome>& result);

// The display text of a refusal by status.
[[nodiscard]] std::string status_refusal_text(const quillvane::http::client::StatusCodeError& error);

// Posts `Log` with `text` and tag S, waiting for room; a closed channel is
// ignored.
[[nodiscard]] boost::asio::awaitable<void> post_log(quillvane::async::Sender<AppEvent>& events, std::string text);

}  // namespace tallowmere_cli::app
