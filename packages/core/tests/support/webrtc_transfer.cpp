/*
 * Runs a whole transfer between two hosts and gathers what both sides saw. `TransferHosts::run`
 * joins both sides to one relay, gives each a key and a verifier, starts the two applications and
 * spawns the entries on their own runtimes. The test thread then waits for both futures against
 * one shared deadline, lets the applications finish and reads their reports. `FileSet` supplies
 * files with predictable content and the hashes to compare against.
 */
#include "support/webrtc_transfer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/async/select.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/util/error.hpp>
#include <quillvane/webrtc/entry.hpp>

namespace quillvane::testing {

namespace asio = boost::asio;
using namespace quillvane::webrtc;
using namespace std::chrono_literals;

crypto::TokenSigningKey new_token_key() { return std::move(*crypto::generate_token_key()); }

// Built from the public half of `key` alone, so the key itself stays with the caller, who can
// still move it into an entry.
std::unique_ptr<crypto::TokenVerifier> verifier_for(const crypto::TokenSigningKey& key) {
  return std::move(*crypto::ed25519_token_verifier(*crypto::token_public_key(key)));
}

// Leaves the application without these ends, so it can be called once per application; the same
// holds for `receiver_channels`.
detail::SenderChannels sender_channels(SendingApp& app) {
  return {.status_tx = std::move(app.status_tx),
          .selection_tx = std::move(app.selection_tx),
          .file_event_tx = std::move(app.file_event_tx),
          .pin_request_tx = std::move(app.pin_request_tx),
          .pair_request_tx = std::move(app.pair_request_tx),
          .send_files_rx = std::move(app.send_files_rx)};
}

detail::ReceiverChannels receiver_channels(ReceivingApp& app) {
  return {.status_tx = std::move(app.status_tx),
          .file_list_tx = std::move(app.file_list_tx),
          .file_list_answer_rx = std::move(app.file_list_answer_rx),
          .file_event_tx = std::move(app.file_event_tx),
          .pin_request_tx = std::move(app.pin_request_tx),
          .incoming_file_tx = std::move(app.incoming_file_tx),
          .file_result_rx = std::move(app.file_result_rx)};
}

namespace {

// Wrong checks against a fresh key that neither side signs with; None gives a null verifier.
std::unique_ptr<crypto::TokenVerifier> verifier(Verify verify, const crypto::TokenSigningKey& peer_key) {
  if (verify == Verify::Right) return verifier_for(peer_key);
  if (verify == Verify::Wrong) return verifier_for(new_token_key());
  return nullptr;
}

std::string text_of(const Result<void>& result) { return result ? "ok" : error_chain_text(result.error()); }

// The receiving application: the first offer that arrives starts the entry.
asio::awaitable<Result<void>> receive_first_offer(detail::EntryOptions options,
                                                  signaling::SignalingConnection& connection,
                                                  crypto::TokenSigningKey key,
                                                  std::unique_ptr<crypto::TokenVerifier> peer_verifier,
                                                  std::optional<PinConfig> pin, ReceivingApp& app) {
  // `connection` and `app` are held by reference and must stay alive until this coroutine ends.
  auto& messages = connection.server_messages_rx;
  for (;;) {
    // The 60 s start anew on every pass, so a message that is not an offer extends the wait. Index
    // 1 is the deadline; index 0 with an empty value means the channel has closed.
    auto got = co_await async::select(messages, async::Deadline::after(60s));
    if (got.index() == 1) co_return fail("no offer within 60 s");
    if (!std::get<0>(got)) co_return fail("the signaling connection closed");
    if (auto* offer = std::get_if<signaling::ServerOffer>(&*std::get<0>(got))) {
      // Moving the parameters inside the loop is sound because this branch always returns: no
      // second pass can find them empty.
      detail::ReceiveTransfer transfer{.signaling_connection = connection,
                                       .received_offer = offer->message,
                                       .identity_key = std::move(key),
                                       .peer_verifier = std::move(peer_verifier),
                                       .pin_config = std::move(pin)};
      detail::ReceiverChannels channels = receiver_channels(app);
      co_return co_await detail::receive_session_with(std::move(options), std::move(transfer), std::move(channels));
    }
  }
}

// Holds the lock through `permit` while looking at the callbacks, because the entry's side may
// change them on runtime threads.
asio::awaitable<bool> has_pending_answers(const signaling::SignalingConnection& connection) {
  auto permit = co_await connection.pending_answers->lock.acquire();
  co_return !connection.pending_answers->callbacks.empty();
}

}  // namespace

TransferHosts::TransferHosts() {
  if (!hosts_.ok()) return;
  // Each runtime is created inside its host so that its threads belong to that namespace. If the
  // hosts failed, both pointers stay null and `ok()` is false.
  hosts_.run_in(1, [&] { sender_ = std::make_unique<async::Runtime>(2); });
  hosts_.run_in(2, [&] { receiver_ = std::make_unique<async::Runtime>(2); });
}

TransferHosts::~TransferHosts() {
  // Both runtimes go here, while `hosts_` still exists, since their threads live in its
  // namespaces.
  sender_.reset();
  receiver_.reset();
}

TransferRun TransferHosts::run(TransferPlan plan, std::chrono::seconds limit) {
  TransferRun out;
  SignalingRelay relay(sender_->executor());
  relay.answers(plan.answers, plan.forged_sdp);
  auto sender_connection = relay.join(sender_->executor(), "sender");
  auto receiver_connection = relay.join(receiver_->executor(), "receiver");

  auto sender_key = new_token_key();
  auto receiver_key = new_token_key();
  // Each side checks the other side's key. The verifiers are made now because both keys are moved
  // into the transfers further down.
  auto sender_side_verifier = verifier(plan.sender_verifies, receiver_key);
  auto receiver_side_verifier = verifier(plan.receiver_verifies, sender_key);

  // Replaces whatever the caller put in `sending.offered`, so the application and the entry work
  // from the same list.
  plan.sending.offered = plan.files;
  SendingApp sending(std::move(plan.sending));
  ReceivingApp receiving(std::move(plan.receiving));
  sending.start(sender_->executor());
  receiving.start(receiver_->executor());

  const auto start = std::chrono::steady_clock::now();
  std::future<Result<void>> received;
  if (plan.start_receiver) {
    // The receiver is spawned first, though it does nothing but wait until an offer arrives
    // through the relay.
    received = asio::co_spawn(receiver_->executor(),
                              receive_first_offer(plan.receiver_options, receiver_connection, std::move(receiver_key),
                                                  std::move(receiver_side_verifier), plan.receiver_pin, receiving),
                              asio::use_future);
  }
  detail::SendTransfer transfer{.signaling_connection = sender_connection,
                                .target_id = receiver_connection.own_info.id,
                                .identity_key = std::move(sender_key),
                                .peer_verifier = std::move(sender_side_verifier),
                                .pin_config = plan.sender_pin,
                                .offered_files = plan.files};
  detail::SenderChannels channels = sender_channels(sending);
  auto sent = asio::co_spawn(sender_->executor(),
                             detail::send_session_with(plan.sender_options, std::move(transfer), std::move(channels)),
                             asio::use_future);

  // One deadline covers both waits. With a limit of 180 s and a sender that ends after 50 s, the
  // receiver has 130 s left; if the sender uses up all 180, the receiver is only checked for being
  // ready already.
  const auto deadline = start + limit;
  if (sent.wait_until(deadline) == std::future_status::ready) {
    out.sender = text_of(sent.get());
  } else {
    out.sender = "did not end";
  }
  // Has to be tested before the wait: without a receiver, `received` holds no state and must not
  // be waited on.
  if (!plan.start_receiver) {
    out.receiver = "not started";
  } else if (received.wait_until(deadline) == std::future_status::ready) {
    out.receiver = text_of(received.get());
  } else {
    out.receiver = "did not end";
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read after both waits, so a callback found here was left behind at the end of the run.
  out.pending_answers_left = sender_->block_on(has_pending_answers(sender_connection));
  // An application is finished only if its entry ended, and the reports are taken after that.
  if (out.sender != "did not end") (void)sender_->block_on(sending.finish());
  if (out.receiver != "did not end" && plan.start_receiver) (void)receiver_->block_on(receiving.finish());
  out.sent = sending.report();
  out.received = receiving.report();
  return out;
}

FileSet::FileSet() {
  std::string templ = (std::filesystem::temp_directory_path() / "webrtc-files-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer. On failure `folder_` stays empty, which
  // the destructor takes as nothing to remove.
  if (mkdtemp(templ.data()) != nullptr) folder_ = templ;
}

FileSet::~FileSet() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal without throwing, as a destructor
  // must not let an exception out.
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// Writes and hashes the same blocks in one pass, so the file is never read back. Size 0 skips the
// loop and gives an empty file with the hash of no bytes. Ids should differ: a repeated one adds a
// second entry to `files_` but replaces the file, its path and its hash.
void FileSet::add(const std::string& id, std::uint64_t size) {
  model::FileDto file;
  file.id = id;
  file.file_name = id + ".bin";
  file.size = size;
  file.file_type = "application/octet-stream";
  const std::string path = folder_ + "/" + file.file_name;
  std::ofstream out(path, std::ios::binary);
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> block(1 << 20);
  for (std::uint64_t written = 0; written < size;) {
    // The last block may be short: 2.5 MiB is written as 1, 1 and 0.5 MiB.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - written));
    // The byte depends on its offset in the file and on the size, cut to 8 bits. For size 10,
    // offset 3 gives 3 * 7 + 10 = 31; for size 100, offset 30 gives 310, stored as 54. The pattern
    // repeats every 256 bytes.
    for (std::size_t i = 0; i < take; ++i) block[i] = static_cast<std::uint8_t>((written + i) * 7 + size);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(take));
    hasher.update(std::span<const std::uint8_t>(block.data(), take));
    written += take;
  }
  files_.push_back(file);
  paths_[id] = path;
  sha256_[id] = crypto::write_lower_hex(hasher.finish());
}

}  // namespace quillvane::testing
