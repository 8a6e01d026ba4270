// The send task of one target.
#include "send_task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/model/file_source.hpp>

#include "app/mod.hpp"
#include "app/receive.hpp"
#include "app/transfer_limits.hpp"
#include "read_ahead.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace client = quillvane::http::client;
using quillvane::discovery::ChannelObservation;
using quillvane::discovery::HttpChannel;
using quillvane::model::ProtocolType;

// A cancel request must not hold up the end of a failed send: a receiver
// that has gone away gets this long to answer it.
constexpr std::chrono::seconds kCancelRequestTimeout{5};

using Accepted = std::vector<std::pair<std::string, std::string>>;  // (file id, token)

// The answer with a body is usable only when it names a session and at least
// one offered file, each with a token.
bool valid_answer(const client::PrepareUploadOutcome& outcome, const SendJob& job) {
  const auto& answer = *outcome.response;
  if (outcome.status != 200 || answer.session_id.empty() || answer.files.empty()) return false;
  return std::all_of(answer.files.begin(), answer.files.end(), [&](const auto& accepted) {
    return job.files.contains(accepted.first) && !accepted.second.empty();
  });
}

// Why the prepare-upload request came to nothing.
std::string prepare_failure_text(const client::ClientError& error) {
  if (error.is_cancelled()) return "Cancelled";
  if (const client::StatusCodeError* status = error.as_status_code()) return status_refusal_text(*status);
  return sanitize_display_name(error.text());
}

// The result of a send whose every accepted file arrived.
std::string sent_text(bool is_message, std::uint64_t files_sent, std::uint64_t bytes_sent,
                      std::chrono::duration<double> took) {
  if (is_message && files_sent == 1) return "Message sent";
  return fmt::format("Sent {} file{} ({}, took {})", files_sent, files_sent == 1 ? "" : "s", format_size(bytes_sent),
                     format_duration(took));
}

asio::awaitable<void> request_cancel(const storage::DeviceIdentity& identity, const HttpChannel& channel,
                                     const std::optional<std::string>& expected_fingerprint,
                                     const std::string& session_id) {
  auto cancel_client = client::create_client_v2(identity.key_pem, identity.cert_pem, expected_fingerprint,
                                                std::chrono::duration_cast<client::Duration>(kCancelRequestTimeout));
  if (!cancel_client) co_return;
  // Its outcome changes nothing: the send has already failed.
  (void)co_await client::send_cancel(std::move(*cancel_client), channel.protocol, channel.host, channel.port,
                                     session_id);
}

// The upload that runs, as the send's watch sees it.
struct RunningUpload {
  async::CancelToken cancel;  // stops the upload that runs now
  bool running = false;
};

// The watch of one send: once the send is cancelled (and not by the
// receiver, which knows) while a file uploads, the receiver is told first
// and only then is the upload stopped. A receiver that saw the upload break
// off first would end its session as failed before the cancel request came.
// Sends true on `told` once the request has been made, false when the send
// ended (`watch`, a child of the send's token, cancelled then too) or was
// cancelled between two uploads. One watch for the whole send, not one per
// file: a task per file cost a small file more than its upload.
asio::awaitable<void> tell_receiver_then_stop(async::CancelToken send_cancel,
                                              std::shared_ptr<std::atomic<bool>> cancelled_by_receiver,
                                              std::shared_ptr<const storage::DeviceIdentity> identity,
                                              HttpChannel channel, std::optional<std::string> expected_fingerprint,
                                              std::string session_id, std::shared_ptr<RunningUpload> upload,
                                              async::CancelToken watch, async::OneshotSender<bool> told) {
  co_await watch.cancelled();
  const bool tell = send_cancel.is_cancelled() && upload->running &&
                    !cancelled_by_receiver->load(std::memory_order_relaxed);
  if (tell) co_await request_cancel(*identity, channel, expected_fingerprint, session_id);
  upload->cancel.cancel();
  (void)told.send(tell);
}

}  // namespace

asio::awaitable<void> post_log(quillvane::async::Sender<AppEvent>& events, std::string text) {
  AppEvent event(AppEvent::Log{std::move(text), LineTag::S});
  (void)co_await events.send(std::move(event));
}

std::optional<ChannelObservation> reachability_from_prepare(
    const client::ClientResult<client::PrepareUploadOutcome>& result) {
  if (result) return ChannelObservation::reachable();
  const client::ClientError& error = result.error();
  switch (error.kind()) {
    case client::ClientError::Kind::StatusCode: return ChannelObservation::reachable();
    case client::ClientError::Kind::Transport:
      if (client::is_transport_failure(error)) return ChannelObservation::failed(error.text());
      return ChannelObservation::reachable();  // it answered, with a body that could not be read
    default: return std::nullopt;
  }
}

std::string status_refusal_text(const client::StatusCodeError& error) {
  switch (error.status) {
    case 401: return "PIN required (not supported by the CLI)";
    case 403: return "Declined";
    case 409: return "Blocked by another session";
    case 429: return "Too many requests";
    default: break;
  }
  std::string message = error.message ? ": " + sanitize_display_name(*error.message) : std::string();
  return fmt::format("Request failed with status {}{}", error.status, message);
}

asio::awaitable<bool> send_to_target(SendJob& job) {
  const std::string name = sanitize_display_name(job.device.device.alias);
  const quillvane::discovery::DeviceChannel* best = job.device.best_channel();
  if (best == nullptr) {
    co_await post_log(job.events, fmt::format("{}: No dialable address", name));
    co_return false;
  }
  const HttpChannel channel = best->as_ref();
  // Over HTTPS the receiver must present the certificate discovery saw.
  std::optional<std::string> expected_fingerprint;
  if (channel.protocol == ProtocolType::Https) expected_fingerprint = job.device.device.fingerprint;

  auto made = client::create_client_v2(job.identity->key_pem, job.identity->cert_pem, expected_fingerprint,
                                       std::nullopt);
  if (!made) {
    co_await post_log(job.events, fmt::format("{}: Failed to create HTTP client: {}", name, made.error().text()));
    co_return false;
  }
  const client::HttpClient http = std::move(*made);
  const bool is_message = job.files.size() == 1 && job.files.begin()->second.preview.has_value();

  // The offer is read where it is: a copy of a large one would be held
  // beside its text.
  const quillvane::http::RegisterDtoV2 info = storage::register_info(*job.identity);
  auto prepared = co_await client::send_prepare_upload(http, channel.protocol, channel.host, channel.port,
                                                       std::nullopt, info, job.files, std::nullopt, job.cancel);
  if (std::optional<ChannelObservation> observation = reachability_from_prepare(prepared)) {
    AppEvent event(AppEvent::PeerReachable{job.device.device.fingerprint, channel, std::move(*observation)});
    (void)co_await job.events.send(std::move(event));
  }

  if (!prepared) {
    co_await post_log(job.events, fmt::format("{}: {}", name, prepare_failure_text(prepared.error())));
    co_return false;
  }
  if (!prepared->response) {
    // Nothing taken: a message is shown from its preview alone.
    if (is_message) {
      co_await post_log(job.events, fmt::format("{}: Message sent", name));
      co_return true;
    }
    co_await post_log(job.events, fmt::format("{}: all files were declined", name));
    co_return false;
  }
  if (!valid_answer(*prepared, job)) {
    co_await post_log(job.events, fmt::format("{}: Invalid prepare-upload response", name));
    co_return false;
  }

  const std::string session_id = prepared->response->session_id;
  Accepted accepted(prepared->response->files.begin(), prepared->response->files.end());
  std::uint64_t accepted_total = 0;
  for (const auto& [id, token] : accepted) accepted_total = saturating_add(accepted_total, job.files.at(id).size);
  {
    AppEvent event(AppEvent::SendAccepted{session_id, accepted_total});
    (void)co_await job.events.send(std::move(event));
  }
  if (accepted.size() < job.files.size()) {
    co_await post_log(job.events,
                      fmt::format("{}: receiver accepted {} of {} files", name, accepted.size(), job.files.size()));
  }
  std::stable_sort(accepted.begin(), accepted.end(), [&](const auto& a, const auto& b) {
    return job.files.at(a.first).file_name < job.files.at(b.first).file_name;
  });

  const auto executor = co_await asio::this_coro::executor;
  const client::UploadLimits limits = upload_limits();
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t files_sent = 0;
  std::uint64_t bytes_sent = 0;
  std::vector<ReadAhead::File> order;
  order.reserve(accepted.size());
  for (const auto& [id, token] : accepted) order.push_back(ReadAhead::File{id, job.files.at(id).size});
  ReadAhead bodies(std::move(order), std::move(job.sources), job.progress, executor);
  // The end of a cancelled send: the receiver is told, unless it cancelled
  // or has been told already.
  auto end_cancelled = [&](bool told) -> asio::awaitable<bool> {
    if (job.cancelled_by_receiver->load(std::memory_order_relaxed)) {
      co_await post_log(job.events, fmt::format("{}: Cancelled by receiver ({} file(s) sent)", name, files_sent));
      co_return false;
    }
    if (!told) co_await request_cancel(*job.identity, channel, expected_fingerprint, session_id);
    co_await post_log(job.events, fmt::format("{}: Cancelled ({} file(s) sent)", name, files_sent));
    co_return false;
  };
  // Ended on every way out, this task's own cancellation too.
  const async::CancelToken watch = job.cancel.child();
  struct EndWatch {
    const async::CancelToken& watch;
    ~EndWatch() { watch.cancel(); }
  } end_watch{watch};
  auto upload = std::make_shared<RunningUpload>();
  auto [told_tx, told_rx] = async::oneshot<bool>();
  async::spawn_detached(executor, tell_receiver_then_stop(job.cancel, job.cancelled_by_receiver, job.identity, channel,
                                                          expected_fingerprint, session_id, upload, watch,
                                                          std::move(told_tx)));
  // Once the send is cancelled, whether the watch told the receiver (it
  // wakes at the cancellation, or once this task waits).
  std::optional<bool> watch_told;
  auto told_by_watch = [&]() -> asio::awaitable<bool> {
    if (!watch_told) watch_told = (co_await told_rx.receive()).value_or(false);
    co_return *watch_told;
  };
  for (const auto& [id, token] : accepted) {
    const quillvane::model::FileDto& file = job.files.at(id);
    if (job.cancel.is_cancelled()) {
      const bool told = co_await told_by_watch();
      co_return co_await end_cancelled(told);
    }
    client::BodyStream body = co_await bodies.next_body(bytes_sent);
    if (job.cancel.is_cancelled()) {  // while the body was read ahead
      const bool told = co_await told_by_watch();
      co_return co_await end_cancelled(told);
    }
    upload->cancel = async::CancelToken();
    upload->running = true;
    auto uploaded = co_await client::send_upload(http, channel.protocol, channel.host, channel.port, std::nullopt,
                                                 session_id, id, token, std::move(body), upload->cancel, limits);
    upload->running = false;
    bool told = false;
    if (job.cancel.is_cancelled()) told = co_await told_by_watch();
    if (uploaded) {
      ++files_sent;
      bytes_sent = saturating_add(bytes_sent, file.size);
      job.progress->store(bytes_sent, std::memory_order_relaxed);
      if (!told) continue;
    }
    // A send cancelled meanwhile ends here, whatever the upload did after the
    // receiver was told.
    if (told || (!uploaded && uploaded.error().is_cancelled())) co_return co_await end_cancelled(told);
    const client::TransportError* transport = uploaded.error().as_transport();
    if (transport != nullptr && transport->kind == client::TransportKind::Stalled) {
      co_await post_log(job.events, fmt::format("{}: Receiver took no data for {} ({} file(s) sent)", name,
                                                format_duration(limits.stall), files_sent));
    } else if (transport != nullptr && transport->kind == client::TransportKind::NoAnswer) {
      co_await post_log(job.events, fmt::format("{}: No answer from receiver for {} ({} file(s) sent)", name,
                                                format_duration(limits.answer), files_sent));
    } else {
      co_await post_log(job.events, fmt::format("{}: Failed to upload {}: {}", name, file.file_name,
                                                sanitize_display_name(uploaded.error().text())));
    }
    co_await request_cancel(*job.identity, channel, expected_fingerprint, session_id);
    co_return false;
  }

  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  co_await post_log(job.events, fmt::format("{}: {}", name, sent_text(is_message, files_sent, bytes_sent, took)));
  co_return true;
}

asio::awaitable<void> send_target_task(SendJob job) {
  const bool success = co_await send_to_target(job);
  AppEvent event(AppEvent::SendFinished{success});
  (void)co_await job.events.send(std::move(event));
}

}  // namespace tallowmere_cli::app
