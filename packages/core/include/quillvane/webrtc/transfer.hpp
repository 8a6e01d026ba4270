#pragma once
// The records a WebRTC transfer and its application exchange: what the two
// entries (`webrtc_send_session` on the offering peer, `webrtc_receive_session`
// on the answering peer) send and receive on the channels among their
// parameters, and the capacities of the channels the transfer makes itself.
//
// Parameters of `webrtc_send_session`, in order: the signaling connection
// (borrowed), the ICE server URLs, the target's participant id, this
// device's token signing key, an optional verifier of the peer's token, this
// side's optional `PinConfig`, the offered files, `status_tx`,
// `selection_tx`, `file_event_tx`, `pin_request_tx`, `pair_request_tx`,
// `send_files_rx`. Of `webrtc_receive_session`: the signaling connection, the
// ICE server URLs, the received offer, the signing key, the optional
// verifier, the optional `PinConfig`, `status_tx`, `file_list_tx`,
// `file_list_answer_rx`, `file_event_tx`, `pin_request_tx`,
// `incoming_file_tx`, `file_result_rx`.
//
// The application keeps the receivers of `status_tx` and `file_event_tx`
// alive and reads them (the transfer waits for room), answers every
// `PinRequest` and `PairRequest`, and on the sending side sends the
// `OutgoingFile`s with their bytes and then closes that channel; on the
// receiving side it answers the file list, reads every announced chunk
// channel to its end and sends one `FileResult` per file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <quillvane/async/channel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/model/transfer.hpp>

namespace quillvane::webrtc {

// The records have constructors: g++ 12 destroys twice an aggregate with a
// non-trivial member made inside a co_await expression, such as an argument
// of `co_await tx.send(...)`; with a constructor the type is not affected.

// The PIN one side demands of its peer. Absent wherever it is optional: this
// side demands none.
struct PinConfig {
  PinConfig() = default;
  PinConfig(std::string pin, std::uint8_t attempts) : expected_pin(std::move(pin)), max_attempts(attempts) {}
  std::string expected_pin{};    // compared byte for byte (in constant time)
  std::uint8_t max_attempts = 0;  // PIN messages the peer may send
  friend bool operator==(const PinConfig&, const PinConfig&) = default;
};

// What a transfer reports on `status_tx`, in declaration order.
struct WebRtcStatus {
  struct Connected {  // entries: offer and answer exchanged
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Authenticated {  // sessions: tokens and PINs done
    friend bool operator==(const Authenticated&, const Authenticated&) = default;
  };
  struct PinChallenge {  // PIN exchange: a round starts
    friend bool operator==(const PinChallenge&, const PinChallenge&) = default;
  };
  struct PinAttemptsExhausted {
    friend bool operator==(const PinAttemptsExhausted&, const PinAttemptsExhausted&) = default;
  };
  struct DeclinedByPeer {
    friend bool operator==(const DeclinedByPeer&, const DeclinedByPeer&) = default;
  };
  struct ErrorText {  // sessions, right before they end with this error
    std::string text;
    friend bool operator==(const ErrorText&, const ErrorText&) = default;
  };
  struct Finished {  // entries: the session ended or the connection was lost
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  using Value =
      std::variant<Connected, Authenticated, PinChallenge, PinAttemptsExhausted, DeclinedByPeer, ErrorText, Finished>;
  WebRtcStatus() = default;
  template <class Status>
    requires std::is_constructible_v<Value, Status>
  WebRtcStatus(Status status) : value(std::move(status)) {}  // NOLINT: a status converts from its kind
  Value value{};
  friend bool operator==(const WebRtcStatus&, const WebRtcStatus&) = default;
};

// Sending or receiving one file failed; the transfer goes on.
struct FileEvent {
  FileEvent() = default;
  FileEvent(std::string id, std::string text) : file_id(std::move(id)), message(std::move(text)) {}
  std::string file_id{};
  std::string message{};
  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

// Asks the application for the PIN the peer demands; dropping the reply
// sender unanswered means no PIN is given.
struct PinRequest {
  PinRequest() = default;
  explicit PinRequest(async::OneshotSender<std::string> sender) : reply(std::move(sender)) {}
  async::OneshotSender<std::string> reply{};
};

// Asks the application whether to pair with the receiving peer (yes/no);
// dropping the reply sender unanswered ends the session with an error.
struct PairRequest {
  PairRequest() = default;
  explicit PairRequest(async::OneshotSender<bool> sender) : reply(std::move(sender)) {}
  async::OneshotSender<bool> reply{};
};

// One file to send: its id and its bytes, in chunks of any size; the
// application closes the chunk channel at the end of the file.
struct OutgoingFile {
  OutgoingFile() = default;
  OutgoingFile(std::string id, async::Receiver<model::ByteChunk> bytes)
      : file_id(std::move(id)), chunks(std::move(bytes)) {}
  std::string file_id{};
  async::Receiver<model::ByteChunk> chunks{};
};

// One accepted file arriving: its id and its bytes, one block per received
// data-channel message; the channel closes when the file is complete.
struct IncomingFile {
  IncomingFile() = default;
  IncomingFile(std::string id, async::Receiver<std::vector<std::uint8_t>> bytes)
      : file_id(std::move(id)), blocks(std::move(bytes)) {}
  std::string file_id{};
  async::Receiver<std::vector<std::uint8_t>> blocks{};
};

// The application's outcome of one received file, in the order received;
// the fields of `RTCSendFileResponse`.
struct FileResult {
  FileResult() = default;
  FileResult(std::string id, bool ok, std::optional<std::string> text = std::nullopt)
      : file_id(std::move(id)), success(ok), error(std::move(text)) {}
  std::string file_id{};
  bool success = false;
  std::optional<std::string> error{};
  friend bool operator==(const FileResult&, const FileResult&) = default;
};

// The ids of the accepted files.
using Selection = std::unordered_set<std::string>;

// Channels that the transfer makes itself.
inline constexpr std::size_t kOpenSignalCapacity = 1;      // the sending peer's channel opened
inline constexpr std::size_t kChannelHandoffCapacity = 1;  // the receiving peer's opened channel
inline constexpr std::size_t kConnectionLossCapacity = 1;
inline constexpr std::size_t kFileChunkCapacity = 4;  // blocks of one incoming file

// The label of the transfer's one data channel.
inline constexpr std::string_view kDataChannelLabel = "data";

}  // namespace quillvane::webrtc
