// The send task of one target.
#include "send_task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/race.hpp>

#include "app/peer_text.hpp"
#include "app/transfer_limits.hpp"
#include "read_ahead.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace async = quillvane::async;
namespace client = quillvane::http::client;
using quillvane::fail;
using quillvane::Result;
using quillvane::discovery::ChannelObservation;
using quillvane::discovery::HttpChannel;
using quillvane::model::ProtocolType;

// A cancel request must not hold up the end of a failed send: a receiver
// that has gone away gets this long to answer it.
constexpr std::chrono::seconds kCancelRequestTimeout{5};

// One accepted file: its id, its token and the offered description.
struct AcceptedFile {
  std::string id;
  std::string token;
  const quillvane::model::FileDto* file = nullptr;  // in the job's files, which outlive the send
};
using Accepted = std::vector<AcceptedFile>;

// Where the send goes: the receiver's display name, its best channel and,
// over HTTPS, the certificate it must present (the one discovery saw).
struct Peer {
  std::string name;
  HttpChannel channel;
  std::optional<std::string> expected_fingerprint;
};

// What the receiver took: its session and the accepted files in upload
// (file-name) order.
struct Acceptance {
  std::string session_id;
  Accepted files;
};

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

bool is_message(const SendJob& job) { return job.files.size() == 1 && job.files.begin()->second.preview.has_value(); }

asio::awaitable<void> request_cancel(const storage::DeviceIdentity& identity, const Peer& peer,
                                     const std::string& session_id) {
  auto cancel_client = client::create_client_v2(identity.key_pem, identity.cert_pem, peer.expected_fingerprint,
                                                std::chrono::duration_cast<client::Duration>(kCancelRequestTimeout));
  if (!cancel_client) co_return;
  // Its outcome changes nothing: the send has already failed.
  (void)co_await client::send_cancel(std::move(*cancel_client), peer.channel.protocol, peer.channel.host,
                                     peer.channel.port, session_id);
}

// How long a receiver told of the cancel has to end the upload that runs
// before it is stopped: one that had the file whole answers it, so that the
// file counts as sent as it counts as kept.
constexpr std::chrono::seconds kUploadEndGrace{1};

// The upload that runs, as the send's watch sees it.
struct RunningUpload {
  async::CancelToken cancel;  // stops the upload that runs now
  async::CancelToken ended;   // cancelled once it has ended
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
                                              std::shared_ptr<const storage::DeviceIdentity> identity, Peer peer,
                                              std::string session_id, std::shared_ptr<RunningUpload> upload,
                                              async::CancelToken watch, async::OneshotSender<bool> told) {
  co_await watch.cancelled();
  const bool tell = send_cancel.is_cancelled() && upload->running &&
                    !cancelled_by_receiver->load(std::memory_order_relaxed);
  if (tell) {
    co_await request_cancel(*identity, peer, session_id);
    const async::CancelToken ended = upload->ended;
    (void)co_await async::race(ended.cancelled(), async::Deadline::after(kUploadEndGrace));
  }
  upload->cancel.cancel();
  (void)told.send(tell);
}

// The receiver named by the device's best channel; none (after its line)
// when the device has no dialable address.
asio::awaitable<std::optional<Peer>> peer_of(SendJob& job) {
  const std::string name = sanitize_display_name(job.device.device.alias);
  const quillvane::discovery::DeviceChannel* best = job.device.best_channel();
  if (best == nullptr) {
    co_await post_log(job.tasks.events, fmt::format("{}: No dialable address", name));
    co_return std::nullopt;
  }
  Peer peer{.name = name, .channel = best->as_ref(), .expected_fingerprint = std::nullopt};
  if (peer.channel.protocol == ProtocolType::Https) peer.expected_fingerprint = job.device.device.fingerprint;
  co_return peer;
}

// The offer and the receiver's answer. What it took, or the send's end
// (after its result line): true for a message the receiver took from its
// preview alone.
asio::awaitable<std::variant<Acceptance, bool>> offer_files(SendJob& job, const Peer& peer,
                                                           const client::HttpClient& http) {
  // The offer is read where it is: a copy of a large one would be held
  // beside its text.
  const quillvane::http::RegisterDtoV2 info = storage::register_info(*job.identity);
  auto prepared = co_await client::send_prepare_upload(http, peer.channel.protocol, peer.channel.host,
                                                       peer.channel.port, std::nullopt, info, job.files,
                                                       std::nullopt, job.cancel);
  if (std::optional<ChannelObservation> observation = reachability_from_prepare(prepared)) {
    AppEvent event(AppEvent::PeerReachable{job.device.device.fingerprint, peer.channel, std::move(*observation)});
    (void)co_await job.tasks.events.send(std::move(event));
  }

  if (!prepared) {
    co_await post_log(job.tasks.events, fmt::format("{}: {}", peer.name, prepare_failure_text(prepared.error())));
    co_return false;
  }
  if (!prepared->response) {
    // Nothing taken: a message is shown from its preview alone.
    if (is_message(job)) {
      co_await post_log(job.tasks.events, fmt::format("{}: Message sent", peer.name));
      co_return true;
    }
    co_await post_log(job.tasks.events, fmt::format("{}: all files were declined", peer.name));
    co_return false;
  }
  if (!valid_answer(*prepared, job)) {
    co_await post_log(job.tasks.events, fmt::format("{}: Invalid prepare-upload response", peer.name));
    co_return false;
  }

  Acceptance accepted{prepared->response->session_id, {}};
  accepted.files.reserve(prepared->response->files.size());
  std::uint64_t accepted_total = 0;
  for (const auto& [id, token] : prepared->response->files) {
    const quillvane::model::FileDto& file = job.files.at(id);  // valid_answer: every id was offered
    accepted.files.push_back(AcceptedFile{id, token, &file});
    accepted_total = saturating_add(accepted_total, file.size);
  }
  {
    AppEvent event(AppEvent::SendAccepted{accepted.session_id, accepted_total});
    (void)co_await job.tasks.events.send(std::move(event));
  }
  if (accepted.files.size() < job.files.size()) {
    co_await post_log(job.tasks.events, fmt::format("{}: receiver accepted {} of {} files", peer.name,
                                                    accepted.files.size(), job.files.size()));
  }
  std::stable_sort(accepted.files.begin(), accepted.files.end(), [](const AcceptedFile& a, const AcceptedFile& b) {
    return a.file->file_name < b.file->file_name;
  });
  co_return accepted;
}

// The uploads of the accepted files, one at a time, under the send's watch.
class Uploads {
 public:
  Uploads(SendJob& job, const Peer& peer, const client::HttpClient& http, Acceptance accepted,
          const asio::any_io_executor& executor)
      : job_(job),
        peer_(peer),
        http_(http),
        accepted_(std::move(accepted)),
        bodies_(upload_order(accepted_), std::move(job.sources), job.progress, executor, job.tasks.tracker) {}

  // True when every accepted file arrived; every way out posts the result
  // line first.
  asio::awaitable<bool> run() {
    // Ended on every way out, this task's own cancellation too.
    const async::CancelToken watch = job_.cancel.child();
    struct EndWatch {
      const async::CancelToken& watch;
      ~EndWatch() { watch.cancel(); }
    } end_watch{watch};
    auto [told_tx, told_rx] = async::oneshot<bool>();
    told_rx_ = std::move(told_rx);
    job_.tasks.spawn(tell_receiver_then_stop(job_.cancel, job_.cancelled_by_receiver, job_.identity, peer_,
                                             accepted_.session_id, upload_, watch, std::move(told_tx)));

    const auto started = std::chrono::steady_clock::now();
    for (const auto& [id, token, described] : accepted_.files) {
      const quillvane::model::FileDto& file = *described;
      if (job_.cancel.is_cancelled()) co_return co_await end_cancelled_between_uploads();
      client::BodyStream body = co_await bodies_.next_body(bytes_sent_);
      if (job_.cancel.is_cancelled()) co_return co_await end_cancelled_between_uploads();  // while it was read ahead

      upload_->cancel = async::CancelToken();
      upload_->ended = async::CancelToken();
      upload_->running = true;
      auto uploaded = co_await client::send_upload(http_, peer_.channel.protocol, peer_.channel.host,
                                                   peer_.channel.port, std::nullopt, accepted_.session_id, id, token,
                                                   std::move(body), upload_->cancel, limits_);
      upload_->running = false;
      upload_->ended.cancel();
      bool told = false;
      if (job_.cancel.is_cancelled()) told = co_await told_by_watch();
      if (uploaded) {
        ++files_sent_;
        bytes_sent_ = saturating_add(bytes_sent_, file.size);
        job_.progress->store(bytes_sent_, std::memory_order_relaxed);
        if (!told) continue;
      }
      // A send cancelled meanwhile ends here, whatever the upload did after
      // the receiver was told.
      if (told || (!uploaded && uploaded.error().is_cancelled())) co_return co_await end_cancelled(told);
      co_return co_await end_failed(uploaded.error(), file);
    }

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    co_await post_log(job_.tasks.events,
                      fmt::format("{}: {}", peer_.name, sent_text(is_message(job_), files_sent_, bytes_sent_, took)));
    co_return true;
  }

 private:
  static std::vector<ReadAhead::File> upload_order(const Acceptance& accepted) {
    std::vector<ReadAhead::File> order;
    order.reserve(accepted.files.size());
    for (const AcceptedFile& accepted_file : accepted.files)
      order.push_back(ReadAhead::File{accepted_file.id, accepted_file.file->size});
    return order;
  }

  // Once the send is cancelled, whether the watch told the receiver (it
  // wakes at the cancellation, or once this task waits).
  asio::awaitable<bool> told_by_watch() {
    if (!watch_told_) watch_told_ = (co_await told_rx_.receive()).value_or(false);
    co_return *watch_told_;
  }

  // The end of a send cancelled between two uploads.
  asio::awaitable<bool> end_cancelled_between_uploads() {
    const bool told = co_await told_by_watch();
    co_return co_await end_cancelled(told);
  }

  // The end of a cancelled send: the receiver is told, unless it cancelled
  // or has been told already.
  asio::awaitable<bool> end_cancelled(bool told) {
    if (job_.cancelled_by_receiver->load(std::memory_order_relaxed)) {
      co_await post_log(job_.tasks.events,
                        fmt::format("{}: Cancelled by receiver ({} file(s) sent)", peer_.name, files_sent_));
      co_return false;
    }
    if (!told) co_await request_cancel(*job_.identity, peer_, accepted_.session_id);
    co_await post_log(job_.tasks.events, fmt::format("{}: Cancelled ({} file(s) sent)", peer_.name, files_sent_));
    co_return false;
  }

  // The end of an upload that failed: its line, then the cancel request.
  asio::awaitable<bool> end_failed(const client::ClientError& error, const quillvane::model::FileDto& file) {
    const client::TransportError* transport = error.as_transport();
    if (transport != nullptr && transport->kind == client::TransportKind::Stalled) {
      co_await post_log(job_.tasks.events, fmt::format("{}: Receiver took no data for {} ({} file(s) sent)",
                                                       peer_.name, format_duration(limits_.stall), files_sent_));
    } else if (transport != nullptr && transport->kind == client::TransportKind::NoAnswer) {
      co_await post_log(job_.tasks.events, fmt::format("{}: No answer from receiver for {} ({} file(s) sent)",
                                                       peer_.name, format_duration(limits_.answer), files_sent_));
    } else {
      co_await post_log(job_.tasks.events, fmt::format("{}: Failed to upload {}: {}", peer_.name, file.file_name,
                                                       sanitize_display_name(error.text())));
    }
    co_await request_cancel(*job_.identity, peer_, accepted_.session_id);
    co_return false;
  }

  SendJob& job_;
  const Peer& peer_;
  const client::HttpClient& http_;
  Acceptance accepted_;
  const client::UploadLimits limits_ = upload_limits();
  ReadAhead bodies_;
  std::shared_ptr<RunningUpload> upload_ = std::make_shared<RunningUpload>();
  async::OneshotReceiver<bool> told_rx_;
  std::optional<bool> watch_told_;
  std::uint64_t files_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
};

}  // namespace

// ---- starting ----

SendCancellation new_send_cancellation() {
  return SendCancellation{quillvane::async::CancelToken(), std::make_shared<std::atomic<bool>>(false)};
}

Result<std::string> dialable_channel(const quillvane::discovery::DeviceEntry& device) {
  if (const quillvane::discovery::DeviceChannel* best = device.best_channel()) return best->as_ref().host;
  return fail(fmt::format("{}: No dialable address", sanitize_display_name(device.device.alias)));
}

ActiveSend start_send_task(RunTasks& tasks, std::shared_ptr<const storage::DeviceIdentity> identity,
                           const quillvane::discovery::DeviceEntry& device, std::string host, FileOffer offer) {
  SendCancellation cancellation = new_send_cancellation();
  ActiveSend send{
      .target = sanitize_display_name(device.device.alias),
      .host = std::move(host),
      .session_id = std::nullopt,
      .rate = RateMeter(),
      .progress = std::make_shared<std::atomic<std::uint64_t>>(0),
      .cancel = cancellation.token,
      .cancelled_by_receiver = cancellation.cancelled_by_receiver,
      .total = offer.total,
  };
  SendJob job{
      .identity = std::move(identity),
      .device = device,
      .files = std::move(offer.files),
      .sources = std::move(offer.sources),
      .progress = send.progress,
      .cancel = send.cancel,
      .cancelled_by_receiver = send.cancelled_by_receiver,
      .tasks = tasks,
  };
  tasks.spawn(send_target_task(std::move(job)));
  return send;
}

Result<ActiveSend> start_file_send(TerminalPrinter& printer, RunTasks& tasks,
                                   std::shared_ptr<const storage::DeviceIdentity> identity,
                                   const quillvane::discovery::DeviceEntry& device,
                                   const std::vector<std::filesystem::path>& paths) {
  Result<std::string> host = dialable_channel(device);
  if (!host) return fail(std::move(host.error()));
  FileOffer offer = build_file_offer(printer, paths);
  if (offer.files.empty()) return fail("No files selected");
  return start_send_task(tasks, std::move(identity), device, std::move(*host), std::move(offer));
}

Result<ActiveSend> start_text_send(TerminalPrinter& printer, RunTasks& tasks,
                                   std::shared_ptr<const storage::DeviceIdentity> identity,
                                   const quillvane::discovery::DeviceEntry& device, std::string text) {
  Result<std::string> host = dialable_channel(device);
  if (!host) return fail(std::move(host.error()));
  FileOffer offer = build_text_offer(printer, std::move(text));
  return start_send_task(tasks, std::move(identity), device, std::move(*host), std::move(offer));
}

// ---- the task ----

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
  const std::optional<Peer> peer = co_await peer_of(job);
  if (!peer) co_return false;
  auto made = client::create_client_v2(job.identity->key_pem, job.identity->cert_pem, peer->expected_fingerprint,
                                       std::nullopt);
  if (!made) {
    co_await post_log(job.tasks.events,
                      fmt::format("{}: Failed to create HTTP client: {}", peer->name, made.error().text()));
    co_return false;
  }
  const client::HttpClient http = std::move(*made);
  std::variant<Acceptance, bool> offered = co_await offer_files(job, *peer, http);
  if (const bool* ended = std::get_if<bool>(&offered)) co_return *ended;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Uploads uploads(job, *peer, http, std::move(std::get<Acceptance>(offered)), executor);
  co_return co_await uploads.run();
}

asio::awaitable<void> report_send(quillvane::async::Sender<AppEvent> events, std::string target,
                                  asio::awaitable<bool> send) {
  bool success = false;
  std::optional<std::string> failure;
  try {
    success = co_await std::move(send);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the run aborts its tasks: nobody waits for a result
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure) co_await post_log(events, fmt::format("{}: Send failed: {}", target, sanitize_display_name(*failure)));
  AppEvent event(AppEvent::SendFinished{success});
  (void)co_await events.send(std::move(event));
}

asio::awaitable<void> send_target_task(SendJob job) {
  quillvane::async::Sender<AppEvent> events = job.tasks.events;
  std::string target = sanitize_display_name(job.device.device.alias);
  co_await report_send(std::move(events), std::move(target), send_to_target(job));
}

}  // namespace tallowmere_cli::app
