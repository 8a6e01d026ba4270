/*
 * Carries out the steps around a transfer session: making the connection, watching the running
 * session and tearing everything down. report_session_end wraps the session and sends its outcome
 * through a oneshot channel to await_session_or_loss, which weighs it against a lost connection
 * and a channel that does not open. end_transfer then stops the session before it closes the data
 * channel and the connection.
 */
#include "webrtc/entry_support.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/log/log.hpp>
#include "webrtc/session_support.hpp"

namespace quillvane::webrtc::detail {

namespace asio = boost::asio;

// `options` is held by reference across the await, so it must live until the connection is made.
asio::awaitable<Result<PeerConnectionSetup>> make_peer_connection(const EntryOptions& options,
                                                                  std::vector<std::string> ice_servers) {
  if (options.make_connection) co_return co_await options.make_connection(std::move(ice_servers));
  co_return co_await create_peer_connection(std::move(ice_servers));
}

asio::awaitable<void> report_session_end(asio::awaitable<Result<void>> session, async::OneshotSender<SessionEnd> done) {
  SessionEnd end;
  try {
    end.result = co_await std::move(session);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the entry stopped it: nobody waits for the end
    end.crash = e.what();
  } catch (const std::exception& e) {
    end.crash = e.what();
  }
  (void)done.send(std::move(end));
}

namespace {

Result<void> session_outcome(std::optional<SessionEnd> end, std::string_view side) {
  // No value arrives when the task dropped its sender without sending, as a cancelled session
  // does; that is treated as a crash.
  if (!end) {
    SessionEnd lost;
    lost.crash = "the session task ended without a result";
    end = std::move(lost);
  }
  // Checked before the result, which after an exception still has its default value, a success.
  if (end->crash) {
    log::error(kTarget, "{} error: {}", side, *end->crash);
    return fail(fmt::format("{} error: {}", side, *end->crash));
  }
  if (!end->result) return std::move(end->result);
  log::debug(kTarget, "{} done.", side);
  return {};
}

}  // namespace

asio::awaitable<Result<void>> await_session_or_loss(async::OneshotReceiver<SessionEnd>& session_end,
                                                    async::Receiver<ConnectionLoss>& connection_loss_rx,
                                                    async::Receiver<ChannelOpen>& opened, EntryOptions options,
                                                    std::string_view side, bool& session_running) {
  auto open_deadline = async::Deadline::after(options.channel_open);
  bool open = false;
  for (;;) {
    if (!open) {
      // Indexes follow the argument order: 0 session end, 1 loss, 2 opened, 3 deadline. Index 1
      // has no branch of its own and falls through to the loss handling below.
      auto got = co_await async::select(session_end, connection_loss_rx, opened, open_deadline);
      if (got.index() == 0) co_return session_outcome(std::move(std::get<0>(got)), side);
      if (got.index() == 2) {
        // Later passes leave `opened` out of the select, since a receiver whose sender is gone
        // would be ready again at once and keep the loop spinning.
        open = true;  // opened, or its handler is gone: the loss or the session's end tells the rest
        continue;
      }
      if (got.index() == 3) {
        co_return fail(fmt::format("The data channel did not open within {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(options.channel_open).count()));
      }
    } else {
      auto got = co_await async::select(session_end, connection_loss_rx);
      if (got.index() == 0) co_return session_outcome(std::move(std::get<0>(got)), side);
    }
    // The connection is lost (its signal, or its handlers are gone). A peer
    // that closed the channel ends the session at once; a session still
    // running after the grace period did not finish the transfer.
    if (side == "Receiving") log::debug(kTarget, "Peer connection remotely closed.");
    // A loss is not yet a failure: if the session ends within the grace period its own outcome is
    // returned, even a success.
    auto got = co_await async::select(session_end, async::Deadline::after(options.loss_grace));
    if (got.index() == 0) co_return session_outcome(std::move(std::get<0>(got)), side);
    // Set on this path only, so the caller must start it as false. After an open timeout it stays
    // untouched although the session may still run.
    session_running = true;
    co_return fail("Connection to the peer lost before the transfer was complete");
  }
}

asio::awaitable<Result<void>> end_transfer(async::TaskTracker& session, std::shared_ptr<DataChannel> channel,
                                           std::shared_ptr<PeerConnection> connection, bool leave_session) {
  session.close();
  if (!leave_session) {
    session.abort();  // a session that has ended is not affected
    // Waiting here keeps a cancelled session from using the channel while it is being closed
    // below.
    co_await session.wait();
  }
  if (channel) {
    // A failed channel close is only logged, so that the connection is still closed and its error
    // is the one returned.
    if (auto closed = channel->close(); !closed) {
      log::error(kTarget, "Failed to close data channel: {}", closed.error().text());
    }
  }
  if (!connection) co_return Result<void>{};
  co_return co_await connection->close();
}

// Has no successful outcome: a close that works still ends in the "channel closed" failure.
asio::awaitable<Result<void>> fail_without_status_receiver(PeerConnection& connection) {
  if (auto closed = co_await connection.close(); !closed) co_return fail(closed.error());
  co_return fail("channel closed");
}

}  // namespace quillvane::webrtc::detail
