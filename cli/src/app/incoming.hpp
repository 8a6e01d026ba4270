#pragma once
// The transfers other devices start: what becomes of a request (refused and
// why, a short text message shown, a paired device proven by its
// certificate taken at once, or a request that waits for an answer), and
// what a run holds of them: the one request waiting for its answer and the
// one accepted receive.
#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/http/server/receive.hpp>
#include <quillvane/http/server/server.hpp>

#include "storage/paired.hpp"

#include "util.hpp"

namespace tallowmere_cli::app {

using quillvane::http::server::FileMap;
using quillvane::http::server::SharedFileMap;
using quillvane::http::server::UploadFailure;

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
  std::optional<std::string> folder_error;      // why the destination folder takes no file (said once)

  // Completed bytes plus what the attempts in flight have written.
  [[nodiscard]] std::uint64_t received_bytes() const;
};

[[nodiscard]] ActiveReceive new_active_receive(std::string session_id, std::string sender_name, IncomingSender sender,
                                               SharedFileMap files);

// ---- what becomes of a request ----

// The most files one desktop request or one desktop send may hold.
inline constexpr std::size_t kMaxDesktopFiles = 256;

// The modes take requests their own ways.
enum class RequestPolicy {
  Interactive,  // messages shown, paired devices taken at once, the rest asked about
  Desktop,      // the front end answers every request it can take
  OneShot,      // every request declined while the send runs
};

// Why a request is refused.
enum class Refusal {
  BusySending,    // the one-shot send declines every request
  Busy,           // the desktop bridge: a request waits or a transfer runs
  Unproven,       // the desktop bridge: no client certificate proves the sender
  FileCount,      // the desktop bridge: no file, or more than 256
  TotalTooLarge,  // the sizes add up past the largest unsigned 64-bit value (every mode)
};

// What became of an incoming request.
struct IncomingDecision {
  struct Gone {};  // the requester no longer waits: nothing to answer
  struct Refuse {
    Refusal why;
  };
  struct ShowMessage {  // a short text message: taken with no file, and shown
    std::string text;   // as the peer sent it
  };
  struct AcceptPaired {};  // a paired device proven by its certificate: taken at once
  struct Ask {};           // waits as the pending request for its answer
  std::variant<Gone, Refuse, ShowMessage, AcceptPaired, Ask> value;
  std::string sender_name;  // the sanitized alias
  bool proven = false;      // the sender's certificate proves its fingerprint
};

// What the run's state says of a request.
struct RequestContext {
  RequestPolicy policy = RequestPolicy::Interactive;
  bool busy = false;             // a request waits or a transfer runs
  bool browser_link_on = false;  // plain HTTP then: no certificate proves a sender
  const storage::PairedStore* paired = nullptr;
};

// The decision alone, changing nothing.
[[nodiscard]] IncomingDecision decide_incoming(const quillvane::http::server::ServerEvent::PrepareUpload& request,
                                               const RequestContext& context);

// The line of a refusal, "{name}: Declined the incoming request ({why})";
// none for the desktop bridge's refusals, which leave no trace.
[[nodiscard]] std::optional<std::string> refusal_line(const IncomingDecision& decision, Refusal why);

// ---- what a run holds ----

// A run's incoming transfers.
struct Incoming {
  std::optional<PendingRequest> pending;  // waits for Y, N or P (or the front end's answer)
  std::optional<ActiveReceive> receive;
};

}  // namespace tallowmere_cli::app
