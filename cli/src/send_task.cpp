// The send task of one target.
#include "send_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <quillvane/async/oneshot.hpp>
#include <quillvane/async/runtime.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/model/file_source.hpp>
#include <quillvane/platform/file_descriptor.hpp>

#include "app/mod.hpp"
#include "app/receive.hpp"
#include "app/transfer_limits.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

namespace asio = boost::asio;
namespace client = quillvane::http::client;
using quillvane::discovery::ChannelObservation;
using quillvane::discovery::HttpChannel;
using quillvane::model::ProtocolType;

// A cancel request must not hold up the end of a failed send: a receiver
// that has gone away gets this long to answer it.
constexpr std::chrono::seconds kCancelRequestTimeout{5};

using Accepted = std::vector<std::pair<std::string, std::string>>;  // (file id, token)

// A next file of at most one read is read ahead while the file before it is
// sent (it holds at most this much meanwhile).
constexpr std::uint64_t kPrefetchedFileBytes = quillvane::model::kFileChunkSize;

// Runs of small files are read ahead together, in one blocking job: a job
// per file woke a pool thread, and then this one, for every file, which
// cost a small file more than its read and its upload. At most two runs are
// held at once (the one being sent and the next).
constexpr std::uint64_t kBatchedFileBytes = 64 * 1024;
constexpr std::size_t kBatchFiles = 64;
constexpr std::uint64_t kBatchBytes = 1024 * 1024;

// The whole content of a file that holds exactly `size` bytes; nothing when
// it does not, or cannot be read: that file is then read the usual way, which
// reports what is wrong with it.
std::optional<quillvane::model::ByteChunk> read_whole_file(const std::filesystem::path& path, std::uint64_t size) {
  quillvane::platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != size)
    return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);  // one more: the end must be where the size says
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == bytes.size()) return std::nullopt;  // longer than offered
  }
  if (got != size) return std::nullopt;
  bytes.resize(got);
  return quillvane::model::ByteChunk(std::move(bytes));
}

// A run of small files read ahead: files [first, first + count) of the
// send's order, each with its content or nothing once `pending` has given
// them.
struct ReadAhead {
  std::size_t first = 0;
  std::size_t count = 0;
  quillvane::async::OneshotReceiver<std::vector<std::optional<quillvane::model::ByteChunk>>> pending;
  std::optional<std::vector<std::optional<quillvane::model::ByteChunk>>> contents;
};

// Reads the files on the blocking pool; the result goes to `done` (nobody
// may wait for it any more when the send has ended).
asio::awaitable<void> read_ahead_task(std::vector<std::pair<std::filesystem::path, std::uint64_t>> files,
                                      quillvane::async::OneshotSender<std::vector<std::optional<quillvane::model::ByteChunk>>> done) {
  auto read_all = [files = std::move(files)] {
    std::vector<std::optional<quillvane::model::ByteChunk>> contents;
    contents.reserve(files.size());
    for (const auto& [path, size] : files) contents.push_back(read_whole_file(path, size));
    return contents;
  };
  auto contents = co_await quillvane::async::BlockingPool::shared().run(std::move(read_all));
  (void)done.send(std::move(contents));
}

// The answer with a body is usable only when it names a session and at least
// one offered file, each with a token.
bool valid_answer(const client::PrepareUploadOutcome& outcome, const SendJob& job) {
  const auto& answer = *outcome.response;
  if (outcome.status != 200 || answer.session_id.empty() || answer.files.empty()) return false;
  return std::all_of(answer.files.begin(), answer.files.end(), [&](const auto& accepted) {
    return job.files.contains(accepted.first) && !accepted.second.empty();
  });
}

asio::awaitable<void> request_cancel(const SendJob& job, const HttpChannel& channel,
                                     const std::optional<std::string>& expected_fingerprint,
                                     const std::string& session_id) {
  auto cancel_client = client::create_client_v2(job.identity->key_pem, job.identity->cert_pem, expected_fingerprint,
                                                std::chrono::duration_cast<client::Duration>(kCancelRequestTimeout));
  if (!cancel_client) co_return;
  // Its outcome changes nothing: the send has already failed.
  (void)co_await client::send_cancel(std::move(*cancel_client), channel.protocol, channel.host, channel.port,
                                     session_id);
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

  quillvane::http::PrepareUploadRequestDtoV2 request{storage::register_info(*job.identity), job.files};
  auto prepared = co_await client::send_prepare_upload(http, channel.protocol, channel.host, channel.port,
                                                       std::nullopt, std::move(request), std::nullopt, job.cancel);
  if (std::optional<ChannelObservation> observation = reachability_from_prepare(prepared)) {
    AppEvent event(AppEvent::PeerReachable{job.device.device.fingerprint, channel, std::move(*observation)});
    (void)co_await job.events.send(std::move(event));
  }

  if (!prepared) {
    const client::ClientError& error = prepared.error();
    std::string line;
    if (error.is_cancelled()) {
      line = fmt::format("{}: Cancelled", name);
    } else if (const client::StatusCodeError* status = error.as_status_code()) {
      line = fmt::format("{}: {}", name, status_refusal_text(*status));
    } else {
      line = fmt::format("{}: {}", name, sanitize_display_name(error.text()));
    }
    co_await post_log(job.events, std::move(line));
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
  for (const auto& [id, token] : accepted) accepted_total += job.files.at(id).size;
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
  // The body of a small next file starts reading while the file before it
  // is sent: handing the read to another thread costs a small file more
  // than its upload, and this way its bytes are ready when its request is.
  auto body_of = [&](std::size_t index, std::uint64_t sent_before) {
    auto source = job.sources.extract(accepted[index].first);
    return upload_body(std::move(source.mapped()), job.progress, sent_before, executor);
  };
  auto small_path = [&](std::size_t index) -> const std::filesystem::path* {
    const auto& id = accepted[index].first;
    if (job.files.at(id).size > kBatchedFileBytes) return nullptr;
    const auto found = job.sources.find(id);
    if (found == job.sources.end()) return nullptr;
    const auto* path = std::get_if<OfferSource::Path>(&found->second.value);
    return path != nullptr ? &path->path : nullptr;
  };
  // Starts reading the run of small files that begins at `from`, if one does.
  auto start_read_ahead = [&](std::size_t from) -> std::optional<ReadAhead> {
    std::vector<std::pair<std::filesystem::path, std::uint64_t>> run;
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < accepted.size() && run.size() < kBatchFiles; ++i) {
      const std::filesystem::path* path = small_path(i);
      const std::uint64_t size = job.files.at(accepted[i].first).size;
      if (path == nullptr || (!run.empty() && bytes + size > kBatchBytes)) break;
      run.emplace_back(*path, size);
      bytes += size;
    }
    if (run.size() < 2) return std::nullopt;  // a lone small file is read ahead the usual way
    auto [tx, rx] = quillvane::async::oneshot<std::vector<std::optional<quillvane::model::ByteChunk>>>();
    ReadAhead ahead{.first = from, .count = run.size(), .pending = std::move(rx), .contents = std::nullopt};
    // Awaited through its one-shot while the send goes on; once the send has
    // ended it finishes its reads on its own and drops what it read.
    quillvane::async::spawn_detached(executor, read_ahead_task(std::move(run), std::move(tx)));
    return ahead;
  };
  std::optional<ReadAhead> current_run;  // the run that holds this file
  std::optional<ReadAhead> next_run;     // the run after it, read meanwhile
  std::optional<client::BodyStream> next_body;
  for (std::size_t index = 0; index < accepted.size(); ++index) {
    const auto& [id, token] = accepted[index];
    const quillvane::model::FileDto& file = job.files.at(id);
    if (current_run && index >= current_run->first + current_run->count) current_run.reset();
    if (!current_run && next_run && next_run->first == index) {
      current_run = std::move(next_run);
      next_run.reset();
    }
    if (!current_run && !next_body) current_run = start_read_ahead(index);
    std::optional<client::BodyStream> body;
    if (current_run) {
      if (index == current_run->first && !next_run) next_run = start_read_ahead(current_run->first + current_run->count);
      if (!current_run->contents) {
        auto got = co_await current_run->pending.receive();
        current_run->contents = got ? std::move(*got)
                                    : std::vector<std::optional<quillvane::model::ByteChunk>>(current_run->count);
      }
      auto& content = (*current_run->contents)[index - current_run->first];
      if (content) {
        job.sources.erase(id);
        body.emplace(upload_body_of(std::move(*content), job.progress, bytes_sent));
      }
    }
    if (!body) body.emplace(next_body ? std::move(*next_body) : body_of(index, bytes_sent));
    next_body.reset();
    const std::size_t following = index + 1;
    if (following < accepted.size()) {
      bool following_read = (current_run && following < current_run->first + current_run->count) ||
                            (next_run && next_run->first == following);
      if (!following_read && !next_run) {
        next_run = start_read_ahead(following);
        following_read = next_run.has_value();
      }
      if (!following_read && job.files.at(accepted[following].first).size <= kPrefetchedFileBytes)
        next_body.emplace(body_of(following, bytes_sent + file.size));
    }
    auto uploaded = co_await client::send_upload(http, channel.protocol, channel.host, channel.port, std::nullopt,
                                                 session_id, id, token, std::move(*body), job.cancel, limits);
    if (uploaded) {
      ++files_sent;
      bytes_sent += file.size;
      job.progress->store(bytes_sent, std::memory_order_relaxed);
      continue;
    }
    if (uploaded.error().is_cancelled()) {
      if (job.cancelled_by_receiver->load(std::memory_order_relaxed)) {
        co_await post_log(job.events, fmt::format("{}: Cancelled by receiver ({} file(s) sent)", name, files_sent));
        co_return false;
      }
      co_await request_cancel(job, channel, expected_fingerprint, session_id);
      co_await post_log(job.events, fmt::format("{}: Cancelled ({} file(s) sent)", name, files_sent));
      co_return false;
    }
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
    co_await request_cancel(job, channel, expected_fingerprint, session_id);
    co_return false;
  }

  if (is_message && files_sent == 1) {
    co_await post_log(job.events, fmt::format("{}: Message sent", name));
  } else {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    co_await post_log(job.events, fmt::format("{}: Sent {} file{} ({}, took {})", name, files_sent,
                                              files_sent == 1 ? "" : "s", format_size(bytes_sent),
                                              format_duration(took)));
  }
  co_return true;
}

asio::awaitable<void> send_target_task(SendJob job) {
  const bool success = co_await send_to_target(job);
  AppEvent event(AppEvent::SendFinished{success});
  (void)co_await job.events.send(std::move(event));
}

}  // namespace tallowmere_cli::app
