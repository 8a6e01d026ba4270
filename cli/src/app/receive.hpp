#pragma once
// Incoming requests and received files, shared by the interactive mode and
// the desktop bridge. A short text message is shown and answered at once, a
// request from a paired device proven by its certificate is accepted without
// asking, and any other request waits as the one pending request for the
// user's (or the front end's) answer. An accepted request becomes the one
// active receive: each uploaded file is written to a temporary file in the
// destination folder and takes a free name there once it is whole, its
// progress and outcome are followed by two small tasks, and one result line
// ends it.
//
// Every text from a peer (aliases, file names, messages, error messages)
// passes through `sanitize_display_name` or `sanitize_message_text` before it
// reaches the terminal or the desktop front end, so that a peer can neither
// break a line, nor send terminal control sequences, nor reorder what is
// shown around its text.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/http/server/receive.hpp>
#include <quillvane/http/server/server.hpp>
#include <quillvane/model/transfer.hpp>

#include "file_names.hpp"
#include "storage/identity.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

struct App;
struct AppEvent;
using quillvane::http::server::FileMap;
using quillvane::http::server::SharedFileMap;
using quillvane::http::server::UploadFailure;

// ---- texts from peers ----

// The per-character rule of `sanitize_display_name`: tab, line feed and
// carriage return become a space, every other control character (Unicode
// category Cc) and every bidirectional control (`terminal::is_bidi_control`)
// is dropped (nothing), any other character stays.
std::optional<char32_t> display_name_char(char32_t c);

// A one-line display text: every character through `display_name_char`. No
// trimming, no length limit. Bytes that are not UTF-8 show as U+FFFD.
std::string sanitize_display_name(std::string_view text);

// A multi-line display text: tab and line feed stay, a carriage return
// becomes a line feed and swallows one line feed right after it (CR LF and a
// lone CR each give one line feed), every other control character and every
// bidirectional control is dropped. Bytes that are not UTF-8 show as U+FFFD.
std::string sanitize_message_text(std::string_view text);

// ---- requests ----

// The message text when the offer is a text message: exactly one file, of
// type "text" or "text/...", of at most 16384 bytes, carrying a preview of at
// most 16384 bytes (the text).
[[nodiscard]] std::optional<std::string> text_message_preview(const FileMap& files);

// The sum of the offered files' sizes, or nothing when it passes the
// largest unsigned 64-bit value: such an offer is refused, in every mode.
[[nodiscard]] std::optional<std::uint64_t> offered_total(const FileMap& files);

// Where a request came from: where a cancel for its transfer is sent and
// what pairing stores.
struct IncomingSender {
  std::string host;         // the requester's IP address as the connection saw it
  std::string fingerprint;  // of its client certificate, else the one it announces
  std::uint16_t port = 0;   // as announced
  bool https = false;       // it announces protocol https
};

// The one request waiting for an answer; the server holds it open meanwhile.
struct PendingRequest {
  std::string session_id;
  std::string sender_name;  // sanitized alias
  IncomingSender sender;
  SharedFileMap files;  // the offer, shared with the server's session; never null
  quillvane::async::OneshotSender<std::optional<std::set<std::string>>> reply;  // none: refused
  bool proven = false;  // its certificate proves the fingerprint: pairing is offered
};

// ---- receiving ----

// How many times the server takes one file: a checksum mismatch before the
// last attempt lets the sender send the file again.
inline constexpr std::uint32_t kMaxUploadAttempts = 3;

// One upload of one file; a file sent again after a checksum mismatch is a
// new attempt, so a late outcome of an earlier one never counts for it.
struct UploadAttempt {
  std::string file_id;
  std::uint32_t attempt = 1;
  friend auto operator<=>(const UploadAttempt&, const UploadAttempt&) = default;
};

// Bytes written so far by one attempt; stored by its progress forwarder.
using ByteCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// The one accepted incoming transfer.
struct ActiveReceive {
  std::string session_id;
  std::string sender_name;
  IncomingSender sender;
  std::chrono::steady_clock::time_point started;
  RateMeter rate;
  SharedFileMap files;                          // accepted, by file id (the whole offer); never null
  std::map<UploadAttempt, ByteCounter> in_flight;  // attempts being written
  std::uint64_t total = 0;                      // bytes of the accepted files
  std::uint64_t done = 0;
  std::uint64_t failed = 0;
  std::uint64_t completed_bytes = 0;            // offered sizes of the files received
  std::optional<bool> ended;                    // set at the session's end: true when the sender cancelled
  bool sender_silent = false;                   // the server ended the session: the sender went silent
  // By file id, the number of its latest attempt.
  std::unordered_map<std::string, std::uint32_t> attempts;
  std::optional<std::string> folder_error;      // the destination folder could not be made

  // Completed bytes plus what the attempts in flight have written.
  [[nodiscard]] std::uint64_t received_bytes() const;
};

[[nodiscard]] ActiveReceive new_active_receive(std::string session_id, std::string sender_name, IncomingSender sender,
                                               SharedFileMap files);

// Makes `receive` the app's receive (replacing any earlier one), first
// creating the destination folder with its parents when it is missing; when
// that fails, every file of the receive fails with that error.
void accept_receive(App& app, ActiveReceive receive);

// What the server asks or tells: requests, uploads, session ends, aborts,
// a peer's cancel of this device's send, the server's stop.
void handle_server_event(App& app, quillvane::http::server::ServerEvent event);

// An upload of the active receive starts: a temporary file of its own (also
// for a retry), a counter in flight, the reply, then the watcher and, for a
// file of 1 MiB or more, the forwarder of its running counts. An upload of
// no active receive has its reply dropped (the server refuses it).
void handle_upload_started(App& app, const std::string& session_id, const std::string& file_id,
                           const quillvane::model::FileDto& file,
                           quillvane::async::OneshotSender<quillvane::http::server::UploadTarget> reply);

// Stores the running byte counts received into `counter`, the latest at
// most every 100 ms until `size` bytes are written; ends when the channel
// closes.
[[nodiscard]] boost::asio::awaitable<void> forward_receive_progress(quillvane::async::Receiver<std::uint64_t> progress,
                                                                    ByteCounter counter, std::uint64_t size);

// Waits for the attempt's outcome ("Upload aborted" when the server drops it);
// a file received whole, `size` bytes, takes its free final name, any other
// is removed; then posts `FileOutcome`.
[[nodiscard]] boost::asio::awaitable<void> watch_upload_task(
    quillvane::async::Sender<AppEvent> events, IncompleteFile file, std::uint64_t size, std::string session_id,
    UploadAttempt attempt, quillvane::async::OneshotReceiver<std::optional<UploadFailure>> outcome);

// The outcome of one attempt (none: the file was received). A checksum
// mismatch that the sender may still retry counts for nothing yet.
void record_file_outcome(App& app, const std::string& session_id, const UploadAttempt& attempt,
                         const std::optional<UploadFailure>& error);

// Once the session has ended and no attempt is in flight: the result line
// (after a silent sender's, a line that says so, and every file not
// received counts as failed).
void finish_receive_if_done(App& app);

// The user's cancel: the receive ends at once, and a task tells the server
// and the sender.
void cancel_active_receive(App& app);

// Drops the server's session, then asks the sender to cancel (5 s at most);
// best effort, nothing is reported.
[[nodiscard]] boost::asio::awaitable<void> cancel_receive_task(
    std::string session_id, IncomingSender sender, std::shared_ptr<quillvane::http::server::ServerHandle> server,
    std::shared_ptr<const storage::DeviceIdentity> identity);

}  // namespace tallowmere_cli::app
