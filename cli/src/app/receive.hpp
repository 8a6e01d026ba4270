#pragma once
// Incoming requests and received files, shared by the interactive mode and
// the desktop bridge. The handling of a request decides what becomes of it
// (refused and why, a short text message shown, a paired device proven by
// its certificate taken at once, or a request that waits as the one pending
// request for the user's, or the front end's, answer) and each mode shows
// that decision its own way. An accepted request becomes the one active
// receive: each uploaded file is written to a temporary file in the
// destination folder and takes a free name there once it is whole, its
// outcome is followed by the mode's loop (and a large file's progress by a
// small task), and one result line ends it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/http/server/receive.hpp>
#include <quillvane/http/server/server.hpp>
#include <quillvane/model/transfer.hpp>

#include "app/app_event.hpp"
#include "app/incoming.hpp"
#include "app/keys.hpp"
#include "app/state.hpp"
#include "file_names.hpp"
#include "storage/identity.hpp"
#include "storage/paired.hpp"

namespace tallowmere_cli::app {

// ---- requests ----

// A request to the interactive mode or the desktop bridge: its decision, and
// what that decision asks (the reply, the pending request, the receive; a
// proven sender recorded for discovery). The decision is for the mode to show.
[[nodiscard]] IncomingDecision take_incoming_request(App& app, ServerEvent::PrepareUpload request,
                                                     RequestPolicy policy);

// The interactive mode's lines for a decision: a refusal's line, the
// message, or the prompt of the request that now waits.
void print_incoming_decision(App& app, const IncomingDecision& decision);

// Y, N or P on the pending request: a refusal, or the accepted receive
// (after pairing the sender, for P on a request that offered it).
void answer_incoming_request(App& app, AnswerChoice choice);

// ---- receiving ----

// A receive that has ended, for the mode to report.
struct FinishedReceive {
  ActiveReceive receive;
  bool cancelled_by_sender = false;
};

// Makes `receive` the app's receive (replacing any earlier one), first
// creating the destination folder with its parents when it is missing. A
// folder that cannot be made, or later takes no file, is said once, with
// what to do; every file of the receive then fails without a line of its
// own, and its end counts them as failed here even when the sender, after
// its failed upload, cancelled.
void accept_receive(App& app, ActiveReceive receive);

// What the server tells or asks besides requests: register notices,
// uploads, session ends, aborts, a peer's cancel of this device's send, the
// server's stop. A receive that ended meanwhile is handed back.
[[nodiscard]] std::optional<FinishedReceive> handle_server_event(App& app, ServerEvent event);

// An upload of the active receive starts: a temporary file of its own (also
// for a retry), a counter in flight, the reply, then its outcome followed by
// the loop (`App::uploads`) and, for a file of 1 MiB or more, the forwarder
// of its running counts in a task. An upload of no active receive has its
// reply dropped (the server refuses it).
[[nodiscard]] std::optional<FinishedReceive> handle_upload_started(
    App& app, const std::string& session_id, const std::string& file_id, const quillvane::model::FileDto& file,
    quillvane::async::OneshotSender<quillvane::http::server::UploadTarget> reply);

// Stores the running byte counts received into `counter`, the latest at
// most every 100 ms until `size` bytes are written; ends when the channel
// closes.
[[nodiscard]] boost::asio::awaitable<void> forward_receive_progress(quillvane::async::Receiver<std::uint64_t> progress,
                                                                    ByteCounter counter, std::uint64_t size);

// The outcome of one attempt (none: the file was received). A checksum
// mismatch that the sender may still retry counts for nothing yet.
[[nodiscard]] std::optional<FinishedReceive> record_file_outcome(App& app, const AppEvent::FileOutcome& outcome);

// Once the session has ended and no attempt is in flight: the result line
// (after a silent sender's, a line that says so, and every file not
// received counts as failed), and the receive handed back.
[[nodiscard]] std::optional<FinishedReceive> finish_receive_if_done(App& app);

// The user's cancel: the receive ends at once, and a task tells the server
// and the sender.
void cancel_active_receive(App& app);

// Drops the server's session, then asks the sender to cancel (5 s at most);
// best effort, nothing is reported.
[[nodiscard]] boost::asio::awaitable<void> cancel_receive_task(
    std::string session_id, IncomingSender sender, std::shared_ptr<quillvane::http::server::ServerHandle> server,
    std::shared_ptr<const storage::DeviceIdentity> identity);

// Ctrl+C on the transfers: the pending request declined, the send and the
// receive cancelled; false when there was none of them.
bool cancel_transfers(App& app);

// A run's end, in every mode that follows uploads: the transfers cancelled
// as by Ctrl+C, and the uploads the loop still follows handed to tasks that
// finish them (a file that arrives whole keeps it).
void end_transfers(App& app);

}  // namespace tallowmere_cli::app
