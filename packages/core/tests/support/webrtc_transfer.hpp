#pragma once
// One WebRTC transfer end to end: the sending entry on test host 1, the
// receiving entry on test host 2 (each on a runtime whose threads live in
// its host), joined by the in-memory signaling relay; the applications of
// both sides are those of webrtc_apps.hpp.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <quillvane/async/runtime.hpp>
#include <quillvane/crypto/token.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/webrtc/transfer.hpp>
#include "support/netns.hpp"
#include "support/signaling_relay.hpp"
#include "support/webrtc_apps.hpp"
#include "webrtc/entry_support.hpp"

namespace quillvane::testing {

enum class Verify { None, Right, Wrong };

struct TransferPlan {
  std::vector<model::FileDto> files{};
  std::optional<webrtc::PinConfig> sender_pin{};
  Verify sender_verifies = Verify::None;
  SendingPlan sending{};
  std::optional<webrtc::PinConfig> receiver_pin{};
  Verify receiver_verifies = Verify::None;
  ReceivingPlan receiving{.decide = accept_all()};
  webrtc::detail::EntryOptions sender_options{};
  webrtc::detail::EntryOptions receiver_options{};
  RelayAnswers answers = RelayAnswers::Deliver;
  std::string forged_sdp{};
  bool start_receiver = true;
};

struct TransferRun {
  std::string sender;  // "ok" or the error's chain text
  std::string receiver;
  SendingReport sent;
  ReceivingReport received;
  double seconds = 0;  // from the start to the end of both entries
  bool pending_answers_left = false;  // a callback still registered on the sender's connection
};

class TransferHosts {
 public:
  TransferHosts();  // check ok()
  ~TransferHosts();
  bool ok() const { return hosts_.ok() && sender_ && receiver_; }
  const std::string& error() const { return hosts_.error(); }
  async::Runtime& sender_runtime() { return *sender_; }
  async::Runtime& receiver_runtime() { return *receiver_; }

  // Runs one transfer and waits (at most `limit`) for both entries.
  TransferRun run(TransferPlan plan, std::chrono::seconds limit = std::chrono::seconds(180));

 private:
  NetnsHosts hosts_{2};
  std::unique_ptr<async::Runtime> sender_;
  std::unique_ptr<async::Runtime> receiver_;
};

// The application's ends of the channels, moved out as the entries take them.
webrtc::detail::SenderChannels sender_channels(SendingApp& app);
webrtc::detail::ReceiverChannels receiver_channels(ReceivingApp& app);

crypto::TokenSigningKey new_token_key();
std::unique_ptr<crypto::TokenVerifier> verifier_for(const crypto::TokenSigningKey& key);

// Files on disk in a fresh folder (removed with it), their SHA-256 by id.
class FileSet {
 public:
  FileSet();
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // A file of `size` pattern bytes, offered as `id`.
  void add(const std::string& id, std::uint64_t size);
  const std::vector<model::FileDto>& files() const { return files_; }
  const std::map<std::string, std::string>& paths() const { return paths_; }
  const std::map<std::string, std::string>& sha256() const { return sha256_; }

 private:
  std::string folder_;
  std::vector<model::FileDto> files_;
  std::map<std::string, std::string> paths_;
  std::map<std::string, std::string> sha256_;
};

}  // namespace quillvane::testing
