#pragma once
// The task of one send to one device: a client that presents this device's
// certificate and pins the receiver's (over HTTPS), the prepare-upload
// request, the accepted files uploaded one at a time in file-name order, a
// cancel request when it fails or is cancelled, and one result line. The
// task prints nothing: it posts its lines (tag S) and state changes to the
// mode's event channel, so every mode runs the same task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/discovery/store.hpp>
#include <quillvane/http/client/client.hpp>
#include <quillvane/http/client/v2.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/model/transfer.hpp>

#include "app/sending.hpp"
#include "storage/identity.hpp"

namespace tallowmere_cli::app {

// What the task owns.
struct SendJob {
  std::shared_ptr<const storage::DeviceIdentity> identity;
  quillvane::discovery::DeviceEntry device;
  std::unordered_map<std::string, quillvane::model::FileDto> files;
  std::unordered_map<std::string, OfferSource> sources;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  quillvane::async::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> cancelled_by_receiver;
  quillvane::async::Sender<AppEvent> events;
};

// `send_to_target`, then `SendFinished` with its outcome.
[[nodiscard]] boost::asio::awaitable<void> send_target_task(SendJob job);

// The send itself; true when it succeeded. Every way out posts exactly one
// result line first.
[[nodiscard]] boost::asio::awaitable<bool> send_to_target(SendJob& job);

// What the prepare-upload outcome says about the channel: reachable when the
// peer answered (even with an error status or an unreadable body), failed
// when the request did not get through, nothing otherwise.
[[nodiscard]] std::optional<quillvane::discovery::ChannelObservation> reachability_from_prepare(
    const quillvane::http::client::ClientResult<quillvane::http::client::PrepareUploadOutcome>& result);

// The display text of a refusal by status.
[[nodiscard]] std::string status_refusal_text(const quillvane::http::client::StatusCodeError& error);

// The upload body of one file; every chunk handed over adds its length to
// this file's count and stores `already_sent` plus that count in `progress`.
// A text is one chunk.
[[nodiscard]] quillvane::http::client::BodyStream upload_body(OfferSource source,
                                                              std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                                              std::uint64_t already_sent,
                                                              const boost::asio::any_io_executor& executor);

// The body of a file whose whole content has been read already.
[[nodiscard]] quillvane::http::client::BodyStream upload_body_of(quillvane::model::ByteChunk content,
                                                                 std::shared_ptr<std::atomic<std::uint64_t>> progress,
                                                                 std::uint64_t already_sent);

// Posts `Log` with `text` and tag S, waiting for room; a closed channel is
// ignored.
[[nodiscard]] boost::asio::awaitable<void> post_log(quillvane::async::Sender<AppEvent>& events, std::string text);

}  // namespace tallowmere_cli::app
