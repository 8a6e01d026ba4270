/*
 * Joins an entry of this side to a peer in another process by carrying signaling lines between the
 * two. Both directions spawn the entry on the given runtime and return its future once offer and
 * answer have changed hands, so the transfer itself may still be running at that point. The
 * runtime and the signaling object must therefore outlive that future's completion. A step that
 * fails after the spawn goes through `give_up`.
 */
#include "support/webrtc_peer_entries.hpp"

#include <chrono>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <quillvane/webrtc/entry.hpp>
#include "support/webrtc_transfer.hpp"

namespace quillvane::testing {

namespace asio = boost::asio;
using namespace quillvane::webrtc;
using namespace std::chrono_literals;

namespace {

// The entry borrows the signaling connection: a setup that fails once the
// entry runs lets it end (its own waits are bounded) before the caller's
// objects go.
Result<std::future<Result<void>>> give_up(std::future<Result<void>>& done, const std::string& error) {
  (void)done.wait_for(60s);
  // The caller gets the text of the setup step that failed; the entry's own outcome is dropped
  // even if it ended in time.
  return fail(error);
}

}  // namespace

PeerHosts::PeerHosts() {
  // Built inside host 1 so that its threads start there. When the hosts could not be set up,
  // `runtime` stays null, so `hosts.ok()` has to be checked before it is used.
  if (hosts.ok()) hosts.run_in(1, [&] { runtime = std::make_unique<async::Runtime>(2); });
}

Result<std::future<Result<void>>> receive_from_peer(async::Runtime& runtime, LineSignaling& signaling,
                                                    PeerProcess& peer, ReceivingApp& app) {
  auto offer_line = peer.read_line_starting("offer ", 30s);
  if (!offer_line) return fail("the peer made no offer");
  // The line comes back without its prefix, which is put back here for the parser.
  auto offer = parse_signaling_line("offer " + *offer_line);
  if (!offer || !std::holds_alternative<signaling::ServerOffer>(*offer)) return fail("the peer's offer does not read");
  // The entry can start only now because it needs the offer's message, so the failures above
  // return at once with no entry to wait for. The application's ends are moved out, so one `app`
  // serves one call.
  auto done = asio::co_spawn(
      runtime.executor(),
      webrtc_receive_session(signaling.connection(), {}, std::get<signaling::ServerOffer>(*offer).message,
                             new_token_key(), nullptr, std::nullopt, std::move(app.status_tx),
                             std::move(app.file_list_tx), std::move(app.file_list_answer_rx),
                             std::move(app.file_event_tx), std::move(app.pin_request_tx),
                             std::move(app.incoming_file_tx), std::move(app.file_result_rx)),
      asio::use_future);
  auto answer = signaling.next_line();
  if (!answer) return give_up(done, "the receiving entry sent no answer");
  if (!peer.write_line(*answer)) return give_up(done, "the peer took no answer");
  return done;
}

Result<std::future<Result<void>>> send_to_peer(async::Runtime& runtime, LineSignaling& signaling, PeerProcess& peer,
                                               SendingApp& app, std::vector<model::FileDto> offered) {
  const signaling::Uuid anyone{};  // the lines reach the peer whatever the id
  // Here the entry starts first, since it makes the offer that is passed on to the peer.
  auto done = asio::co_spawn(
      runtime.executor(),
      webrtc_send_session(signaling.connection(), {}, anyone, new_token_key(), nullptr, std::nullopt,
                          std::move(offered), std::move(app.status_tx), std::move(app.selection_tx),
                          std::move(app.file_event_tx), std::move(app.pin_request_tx), std::move(app.pair_request_tx),
                          std::move(app.send_files_rx)),
      asio::use_future);
  auto offer = signaling.next_line();
  if (!offer) return give_up(done, "the sending entry made no offer");
  if (!peer.write_line(*offer)) return give_up(done, "the peer took no offer");
  auto answer = peer.read_line_starting("answer ", 30s);
  if (!answer) return give_up(done, "the peer gave no answer");
  if (!signaling.deliver("answer " + *answer)) return give_up(done, "the peer's answer does not read");
  return done;
}

// Fills in the description only; nothing is created on disk.
model::FileDto offered_file(std::string id, std::uint64_t size) {
  model::FileDto file;
  file.id = std::move(id);
  file.file_name = file.id + ".bin";
  file.size = size;
  file.file_type = "application/octet-stream";
  return file;
}

std::string result_text(const Result<void>& result) { return result ? "ok" : error_chain_text(result.error()); }

}  // namespace quillvane::testing
