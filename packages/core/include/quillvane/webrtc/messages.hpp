#pragma once
// The JSON records the two peers of a WebRTC transfer exchange over the data
// channel: nonces, signed tokens, the PIN challenge and its verdicts, the
// file list and its answer, the pairing answer, and the per-file header and
// result. The sending peer offers the files (it makes the WebRTC offer); the
// receiving peer answers.
//
// Written compact, keys in the order of the fields below; an absent "error"
// is left out. The answer records are tagged by a "status" key that comes
// first when written and may stand anywhere when read; a variant's field
// follows it. Reading is strict (json/json.hpp): one JSON value and nothing
// after it, a repeated known key refused, unknown keys skipped, and the plain
// records also read from an array of their field values.
//
// Records follow the convention of json/json.hpp: `to_json` and `from_json`
// here, used through `json::write_record` / `json::parse_record<T>`.
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <quillvane/json/json.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::webrtc {

// The writer's random nonce, URL-safe base64 without padding.
struct RTCNonceMessage {
  std::string nonce{};
  friend bool operator==(const RTCNonceMessage&, const RTCNonceMessage&) = default;
};

// The sending peer's signed token over both nonces.
struct RTCTokenRequest {
  std::string token{};
  friend bool operator==(const RTCTokenRequest&, const RTCTokenRequest&) = default;
};

// The receiving peer's answer to the token: its own token, or none when the
// sending peer's token did not verify.
struct RTCTokenResponse {
  struct Ok {
    std::string token;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct PinRequired {
    std::string token;
    friend bool operator==(const PinRequired&, const PinRequired&) = default;
  };
  struct InvalidSignature {
    friend bool operator==(const InvalidSignature&, const InvalidSignature&) = default;
  };
  std::variant<Ok, PinRequired, InvalidSignature> value{};
  friend bool operator==(const RTCTokenResponse&, const RTCTokenResponse&) = default;
};

struct RTCPinMessage {
  std::string pin{};
  friend bool operator==(const RTCPinMessage&, const RTCPinMessage&) = default;
};

// The receiving peer's verdict on the sending peer's PIN.
struct RTCPinReceivingResponse {
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct PinRequired {
    friend bool operator==(const PinRequired&, const PinRequired&) = default;
  };
  struct TooManyAttempts {
    friend bool operator==(const TooManyAttempts&, const TooManyAttempts&) = default;
  };
  std::variant<Ok, PinRequired, TooManyAttempts> value{};
  friend bool operator==(const RTCPinReceivingResponse&, const RTCPinReceivingResponse&) = default;
};

// The sending peer's verdict on the receiving peer's PIN; `Ok` carries the
// offered files in the order of the offer.
struct RTCPinSendingResponse {
  struct Ok {
    std::vector<model::FileDto> files;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct PinRequired {
    friend bool operator==(const PinRequired&, const PinRequired&) = default;
  };
  struct TooManyAttempts {
    friend bool operator==(const TooManyAttempts&, const TooManyAttempts&) = default;
  };
  std::variant<Ok, PinRequired, TooManyAttempts> value{};
  friend bool operator==(const RTCPinSendingResponse&, const RTCPinSendingResponse&) = default;
};

// The receiving peer's answer to the file list. `Ok` maps each accepted file
// id to the token the sending peer presents for it (in no particular order);
// `Pair` carries the receiving peer's public key (PEM) when it asks to pair.
struct RTCFileListResponse {
  struct Ok {
    std::unordered_map<std::string, std::string> files;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Pair {
    std::string public_key;
    friend bool operator==(const Pair&, const Pair&) = default;
  };
  struct Declined {
    friend bool operator==(const Declined&, const Declined&) = default;
  };
  struct InvalidSignature {
    friend bool operator==(const InvalidSignature&, const InvalidSignature&) = default;
  };
  std::variant<Ok, Pair, Declined, InvalidSignature> value{};
  friend bool operator==(const RTCFileListResponse&, const RTCFileListResponse&) = default;
};

// The sending peer's answer to a pairing request; `Ok` returns the key.
struct RTCPairResponse {
  struct Ok {
    std::string public_key;
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct PairDeclined {
    friend bool operator==(const PairDeclined&, const PairDeclined&) = default;
  };
  struct InvalidSignature {
    friend bool operator==(const InvalidSignature&, const InvalidSignature&) = default;
  };
  std::variant<Ok, PairDeclined, InvalidSignature> value{};
  friend bool operator==(const RTCPairResponse&, const RTCPairResponse&) = default;
};

// Announces the bytes of one file; `token` is the file's token from the
// `RTCFileListResponse` `Ok` map.
struct RTCSendFileHeaderRequest {
  std::string id{};
  std::string token{};
  friend bool operator==(const RTCSendFileHeaderRequest&, const RTCSendFileHeaderRequest&) = default;
};

// The receiving peer's result for one file.
struct RTCSendFileResponse {
  std::string id{};
  bool success = false;
  std::optional<std::string> error{};
  friend bool operator==(const RTCSendFileResponse&, const RTCSendFileResponse&) = default;
};

nlohmann::ordered_json to_json(const RTCNonceMessage& record);
nlohmann::ordered_json to_json(const RTCTokenRequest& record);
nlohmann::ordered_json to_json(const RTCTokenResponse& record);
nlohmann::ordered_json to_json(const RTCPinMessage& record);
nlohmann::ordered_json to_json(const RTCPinReceivingResponse& record);
nlohmann::ordered_json to_json(const RTCPinSendingResponse& record);
nlohmann::ordered_json to_json(const RTCFileListResponse& record);
nlohmann::ordered_json to_json(const RTCPairResponse& record);
nlohmann::ordered_json to_json(const RTCSendFileHeaderRequest& record);
nlohmann::ordered_json to_json(const RTCSendFileResponse& record);

[[nodiscard]] Result<RTCNonceMessage> from_json(const json::Value& value, std::type_identity<RTCNonceMessage>);
[[nodiscard]] Result<RTCTokenRequest> from_json(const json::Value& value, std::type_identity<RTCTokenRequest>);
[[nodiscard]] Result<RTCTokenResponse> from_json(const json::Value& value, std::type_identity<RTCTokenResponse>);
[[nodiscard]] Result<RTCPinMessage> from_json(const json::Value& value, std::type_identity<RTCPinMessage>);
[[nodiscard]] Result<RTCPinReceivingResponse> from_json(const json::Value& value,
                                                        std::type_identity<RTCPinReceivingResponse>);
[[nodiscard]] Result<RTCPinSendingResponse> from_json(const json::Value& value,
                                                      std::type_identity<RTCPinSendingResponse>);
[[nodiscard]] Result<RTCFileListResponse> from_json(const json::Value& value, std::type_identity<RTCFileListResponse>);
[[nodiscard]] Result<RTCPairResponse> from_json(const json::Value& value, std::type_identity<RTCPairResponse>);
[[nodiscard]] Result<RTCSendFileHeaderRequest> from_json(const json::Value& value,
                                                         std::type_identity<RTCSendFileHeaderRequest>);
[[nodiscard]] Result<RTCSendFileResponse> from_json(const json::Value& value, std::type_identity<RTCSendFileResponse>);

}  // namespace quillvane::webrtc
