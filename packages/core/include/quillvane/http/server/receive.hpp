#pragma once
// What the application sees of the receive side of the server: the settings
// that turn receiving on, the events the server sends it (some with a
// one-shot reply) and where the bytes of an upload go. The session itself
// and its clean-up stay inside the server.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/http/dto_v2.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/platform/file_descriptor.hpp>
#include <quillvane/util/peer_address.hpp>

namespace quillvane::http::server {

using util::IpAddress;
using util::IpAddressLess;
using util::PeerAddress;

// The bytes of one piece of a request or response body.
using Bytes = std::vector<std::uint8_t>;

using FileMap = std::unordered_map<std::string, model::FileDto>;  // by file id
// The offered files, read-only and shared by the session and the application:
// a large offer is held once.
using SharedFileMap = std::shared_ptr<const FileMap>;

// How an upload attempt that did not succeed ended, as the server tells the
// application.
struct UploadFailure {
  enum class Kind : std::uint8_t {
    Failed,            // the file is given up
    ChecksumMismatch,  // the bytes differ from the announced SHA-256: the sender may send them again
    Stalled,           // the body brought no byte for the stall limit
  };
  Kind kind = Kind::Failed;
  std::string text;  // "Checksum mismatch", "Upload aborted", the writer's error, ...
  friend bool operator==(const UploadFailure&, const UploadFailure&) = default;
};

// Where the bytes of one upload go: the application's answer to UploadStarted.
struct UploadTarget {
  struct File {
    std::string path;                                       // its folder must exist
    async::OneshotSender<std::optional<UploadFailure>> done;  // none for success
    std::optional<async::Sender<std::uint64_t>> progress;  // running byte totals, offered
    // The file at `path`, when the application has just made it (empty) and
    // hands it over open for writing: the server then writes it without
    // opening `path` again. Empty: the server opens or creates `path`.
    platform::FileDescriptor opened{};
  };
  // `result` is the application's word on the bytes it took; the server
  // checks their checksum itself, so a failure here has no kind to tell.
  struct Stream {
    async::Sender<Bytes> chunks;                               // closed at the end of the body
    async::OneshotReceiver<std::optional<std::string>> result;  // none for success, else the error text
  };
  std::variant<File, Stream> kind;
};

// A request or notice from the server to the application.
struct ServerEvent {
  struct Register {  // offered; dropped when the channel is full
    PeerAddress sender;
    RegisterDtoV2 info;
  };
  struct PrepareUpload {
    std::string session_id;
    PeerAddress sender;
    RegisterDtoV2 info;
    std::optional<std::string> fingerprint;  // proven for this request
    SharedFileMap files;                     // every offered file, names in NFC; never null
    async::OneshotSender<std::optional<std::set<std::string>>> reply;  // none: declined
  };
  struct UploadStarted {
    std::string session_id;
    std::string file_id;
    std::shared_ptr<const model::FileDto> file;  // never null: the offer's own description
    async::OneshotSender<UploadTarget> reply;
  };
  struct SessionEnded {
    std::string session_id;
    bool cancelled_by_sender = false;
    // The sender went silent (no upload for the idle limit, or an upload's
    // body stalled): the files not received failed.
    bool timed_out = false;
  };
  struct PendingAborted {
    std::string session_id;
  };
  struct RemoteCancel {
    std::string session_id;
    PeerAddress sender;
  };
  struct ServerStopped {  // offered; dropped when the channel is full
    std::string message;
  };
  using Variant = std::variant<Register, PrepareUpload, UploadStarted, SessionEnded, PendingAborted, RemoteCancel,
                               ServerStopped>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  ServerEvent(T&& value) : value(std::forward<T>(value)) {}  // NOLINT: each variant is an event

  Variant value;
};

// An accepted session in which no upload has run for this long ends: the
// sender has gone, and the next one must not be refused for ever.
inline constexpr std::chrono::milliseconds kIdleSessionTimeout{30000};
// An upload whose body brings no byte for this long fails; its session then
// ends, unless another upload of it is still running.
inline constexpr std::chrono::milliseconds kUploadStallTimeout{60000};

// Given to start_server to turn receiving on.
struct ReceiveSettings {
  std::optional<std::string> pin;
  async::Sender<ServerEvent> events;
  bool verify_checksum = true;
  std::chrono::milliseconds idle_session_timeout = kIdleSessionTimeout;
  std::chrono::milliseconds upload_stall_timeout = kUploadStallTimeout;
};

// The server's receive state (its single session, the PIN attempts); shared
// by the server and its handle.
struct ReceiveState;
using SharedReceiveState = std::shared_ptr<ReceiveState>;

}  // namespace quillvane::http::server
