/*
 * Plays the application behind a receiving server: one coroutine takes the server's events in
 * order, answers them as the test has set, and records a line of text for each. An upload may
 * start a second coroutine that records a line of its own when the data or the result comes. The
 * test's thread and the coroutines meet in one shared state under a mutex; each new line wakes the
 * test's waits. Settings hold for events handled later, so a test makes them before it causes the
 * event. The rest supplies temporary directories, repeatable bytes and file access.
 */
#include "support/receive_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <quillvane/async/select.hpp>
#include <quillvane/crypto/hash.hpp>
#include <quillvane/util/filename.hpp>

namespace quillvane::receive_testing {

namespace asio = boost::asio;
namespace hs = quillvane::http::server;

// Held by `ReceiveApp` and by each coroutine it starts, so a coroutine that ends after the app
// still finds it alive. The mutex guards the fields; the `stop` token is the exception and is used
// without it.
struct ReceiveApp::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  std::function<Selection(const hs::ServerEvent::PrepareUpload&)> decide;
  bool hold = false;
  bool paused = false;
  bool parked = false;  // the consumer has seen the pause and takes no events
  UploadAnswer upload = UploadAnswer::File;
  std::vector<async::OneshotSender<Selection>> held;
  // Kept because destroying a sender would end the wait for its result.
  std::vector<async::OneshotSender<std::optional<std::string>>> kept_results;  // never answered
  std::optional<hs::ServerEvent::PrepareUpload> last_prepare;  // without its reply
  std::optional<hs::ServerEvent::Register> last_register;
  async::CancelToken stop;
  async::CancelToken resume;  // replaced on pause

  // For each line, the index of the "UploadStarted" line it answers (a
  // file's result), or npos.
  std::vector<std::size_t> answers;

  // The new line's index.
  std::size_t add(std::string line, std::size_t answering = std::string::npos) {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      index = lines.size();
      lines.push_back(std::move(line));
      // Grows with `lines` under the same lock, so one index serves both.
      answers.push_back(answering);
    }
    changed.notify_all();
    return index;
  }
};

namespace {

asio::awaitable<void> watch_done(std::shared_ptr<ReceiveApp::Shared> shared, std::string file_id, std::size_t started,
                                 async::OneshotReceiver<std::optional<hs::UploadFailure>> done) {
  auto got = co_await done.receive();
  // Two levels: no value means the sender was destroyed without a result, an empty inner value
  // means success, and a filled one is the failure.
  if (!got) {
    shared->add(fmt::format("Done {} dropped", file_id), started);
  } else if (!*got) {
    shared->add(fmt::format("Done {} ok", file_id), started);
  } else {
    // A failure of its own kind says so after its text.
    const hs::UploadFailure& failure = **got;
    std::string kind;
    if (failure.kind == hs::UploadFailure::Kind::ChecksumMismatch) kind = " [checksum mismatch]";
    if (failure.kind == hs::UploadFailure::Kind::Stalled) kind = " [stalled]";
    shared->add(fmt::format("Done {} {}{}", file_id, failure.text, kind), started);
  }
}

asio::awaitable<void> discard_all(std::shared_ptr<ReceiveApp::Shared> shared, std::string file_id, std::size_t started,
                                   async::Receiver<hs::Bytes> chunks,
                                   async::OneshotSender<std::optional<std::string>> result) {
  std::uint64_t total = 0;
  while (auto chunk = co_await chunks.receive()) total += chunk->size();
  (void)result.send(std::nullopt);
  // Recorded after the result is sent, so the uploader may have its answer before this line
  // exists; tests wait for the line.
  shared->add(fmt::format("Done {} ok", file_id), started);
}

asio::awaitable<void> take_one_chunk(std::shared_ptr<ReceiveApp::Shared> shared, async::Receiver<hs::Bytes> chunks) {
  auto first = co_await chunks.receive();
  shared->add(first ? "StreamChunk" : "StreamEmpty");
  // the receiver goes here
}

// Runs within the consumer, so the next event waits until this returns; anything long goes to a
// coroutine of its own. `event` is held by value, and a reply not moved out or sent is destroyed
// with it.
void handle(const std::shared_ptr<ReceiveApp::Shared>& shared, const std::filesystem::path& dir,
            const asio::any_io_executor& executor, hs::ServerEvent event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, hs::ServerEvent::Register>) {
          {
            std::lock_guard lock(shared->mutex);
            // Stored before the line is added, so a test woken by the line finds the event.
            shared->last_register = e;
          }
          shared->add(fmt::format("Register {} {}", util::peer_text(e.sender), e.info.alias));
        } else if constexpr (std::is_same_v<E, hs::ServerEvent::PrepareUpload>) {
          std::function<Selection(const hs::ServerEvent::PrepareUpload&)> decide;
          bool hold;
          {
            std::lock_guard lock(shared->mutex);
            // Copied, to be called without the lock: the function may use the app's own methods,
            // which take it.
            decide = shared->decide;
            hold = shared->hold;
            shared->last_prepare.emplace(hs::ServerEvent::PrepareUpload{
                .session_id = e.session_id,
                .sender = e.sender,
                .info = e.info,
                .fingerprint = e.fingerprint,
                .files = e.files,
                .reply = {},
            });
          }
          // Recorded once the answer is held, and before an answer is sent,
          // so that a caller which has its answer finds the event recorded.
          if (hold) {
            {
              std::lock_guard lock(shared->mutex);
              shared->held.push_back(std::move(e.reply));
            }
            shared->add(fmt::format("PrepareUpload {}", e.session_id));
          } else {
            Selection selection;
            if (decide) {
              selection = decide(e);
            } else {
              // With no decision function every offered file is chosen. `emplace` matters: without
              // it the selection would have no value, which differs from an empty set.
              selection.emplace();
              for (const auto& [id, file] : *e.files) selection->insert(id);
            }
            shared->add(fmt::format("PrepareUpload {}", e.session_id));
            (void)e.reply.send(std::move(selection));
          }
        } else if constexpr (std::is_same_v<E, hs::ServerEvent::UploadStarted>) {
          UploadAnswer answer;
          {
            std::lock_guard lock(shared->mutex);
            answer = shared->upload;
          }
          // The index lets the later result be tied to this line, even when uploads overlap.
          const std::size_t started = shared->add(fmt::format("UploadStarted {} {}", e.session_id, e.file_id));
          // The reply is destroyed unsent as the event goes.
          if (answer == UploadAnswer::DropReply) return;
          if (answer == UploadAnswer::StreamDiscard) {
            auto [tx, rx] = async::channel<hs::Bytes>(16);
            auto [result_tx, result_rx] = async::oneshot<std::optional<std::string>>();
            hs::UploadTarget target{hs::UploadTarget::Stream{std::move(tx), std::move(result_rx)}};
            // Started apart from the consumer, which goes on taking events while the chunks
            // arrive.
            asio::co_spawn(executor, discard_all(shared, e.file_id, started, std::move(rx), std::move(result_tx)),
                           asio::detached);
            (void)e.reply.send(std::move(target));
            return;
          }
          if (answer == UploadAnswer::StreamDropAfterFirst) {
            auto [tx, rx] = async::channel<hs::Bytes>(4);
            auto [result_tx, result_rx] = async::oneshot<std::optional<std::string>>();
            {
              std::lock_guard lock(shared->mutex);
              shared->kept_results.push_back(std::move(result_tx));
            }
            hs::UploadTarget target{hs::UploadTarget::Stream{std::move(tx), std::move(result_rx)}};
            asio::co_spawn(executor, take_one_chunk(shared, std::move(rx)), asio::detached);
            (void)e.reply.send(std::move(target));
            return;
          }
          auto [done_tx, done_rx] = async::oneshot<std::optional<hs::UploadFailure>>();
          // The name comes from the sender; only its last path component is joined to `dir`.
          const auto name = util::last_path_component(e.file->file_name, util::target_name_rules());
          hs::UploadTarget target{hs::UploadTarget::File{dir / name, std::move(done_tx), std::nullopt}};
          asio::co_spawn(executor, watch_done(shared, e.file_id, started, std::move(done_rx)), asio::detached);
          (void)e.reply.send(std::move(target));
        } else if constexpr (std::is_same_v<E, hs::ServerEvent::SessionEnded>) {
          shared->add(fmt::format("SessionEnded {} {}{}", e.session_id, e.cancelled_by_sender,
                                  e.timed_out ? " timed-out" : ""));
        } else if constexpr (std::is_same_v<E, hs::ServerEvent::PendingAborted>) {
          shared->add(fmt::format("PendingAborted {}", e.session_id));
        } else if constexpr (std::is_same_v<E, hs::ServerEvent::RemoteCancel>) {
          shared->add(fmt::format("RemoteCancel {} {}", e.session_id, util::peer_text(e.sender)));
        } else {
          // Takes every event type not named above, so a new type needs its own branch before this
          // one.
          shared->add("ServerStopped");
        }
      },
      event.value);
}

asio::awaitable<void> consume(std::shared_ptr<ReceiveApp::Shared> shared, std::filesystem::path dir,
                              async::Receiver<hs::ServerEvent> events) {
  async::CancelToken stop = shared->stop;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    async::CancelToken resume;
    bool paused;
    {
      std::lock_guard lock(shared->mutex);
      // Both are read under one lock. If the setting changes after this, the token read here is
      // the one cancelled, and the select below returns at once, so no change is missed.
      paused = shared->paused;
      resume = shared->resume;
    }
    if (paused) {
      {
        std::lock_guard lock(shared->mutex);
        shared->parked = true;
      }
      shared->changed.notify_all();
      // Only a stop or a new pause setting ends this wait; events are left in their channel.
      auto woke = co_await async::select(stop, resume);
      {
        std::lock_guard lock(shared->mutex);
        shared->parked = false;
      }
      if (woke.index() == 0) co_return;
      continue;
    }
    auto next = co_await async::select(events, stop, resume);
    if (next.index() == 1) co_return;
    if (next.index() == 2) continue;  // the pause setting changed
    auto& item = std::get<0>(next);
    if (!item) co_return;  // the server is gone
    handle(shared, dir, executor, std::move(*item));
  }
}

}  // namespace

ReceiveApp::ReceiveApp(asio::any_io_executor executor, async::Receiver<hs::ServerEvent> events,
                       std::filesystem::path dir)
    : shared_(std::make_shared<Shared>()), dir_(std::move(dir)) {
  // Detached: nothing waits for the consumer's end, and the shared state lives as long as it does.
  asio::co_spawn(executor, consume(shared_, dir_, std::move(events)), asio::detached);
}

ReceiveApp::~ReceiveApp() {
  shared_->stop.cancel();
  std::lock_guard lock(shared_->mutex);
  // Replies still held are destroyed, which releases whoever waits for them.
  shared_->held.clear();
  shared_->kept_results.clear();
}

void ReceiveApp::set_decision(std::function<Selection(const hs::ServerEvent::PrepareUpload&)> decide) {
  std::lock_guard lock(shared_->mutex);
  shared_->decide = std::move(decide);
}

void ReceiveApp::set_hold_prepare(bool hold) {
  std::lock_guard lock(shared_->mutex);
  shared_->hold = hold;
}

void ReceiveApp::set_upload_answer(UploadAnswer answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->upload = answer;
}

void ReceiveApp::set_paused(bool paused) {
  async::CancelToken old;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->paused = paused;
    // The new setting and a fresh token are in place before the old token is cancelled. The other
    // way round, the woken consumer could pick up the cancelled token again and go round without
    // rest.
    old = shared_->resume;
    shared_->resume = async::CancelToken();
  }
  old.cancel();
  // Once this returns no event is taken: the consumer may still have been
  // about to take one when the pause came.
  if (!paused) return;
  std::unique_lock lock(shared_->mutex);
  // Needs the consumer to run meanwhile, so a call from its executor's only thread would sit out
  // the 10 s, as it does when the consumer has already ended.
  shared_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->parked; });
}

bool ReceiveApp::answer_held(Selection selection) {
  std::optional<async::OneshotSender<Selection>> reply;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->held.empty()) return false;
    reply.emplace(std::move(shared_->held.front()));
    shared_->held.erase(shared_->held.begin());
  }
  (void)reply->send(std::move(selection));
  return true;
}

bool ReceiveApp::drop_held() {
  std::optional<async::OneshotSender<Selection>> reply;
  std::lock_guard lock(shared_->mutex);
  if (shared_->held.empty()) return false;
  // Destroying the sender tells its receiver that no answer will come.
  shared_->held.erase(shared_->held.begin());
  return true;
}

std::vector<std::string> ReceiveApp::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

std::vector<std::string> ReceiveApp::lines_by_upload(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> written;
  std::vector<std::size_t> answers;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, timeout, [&] { return shared_->lines.size() >= count; });
    written = shared_->lines;
    answers = shared_->answers;
  }
  // Each line, followed by the results that answer it.
  std::vector<std::vector<std::size_t>> followers(written.size());
  for (std::size_t i = 0; i < written.size(); ++i)
    if (answers[i] != std::string::npos) followers[answers[i]].push_back(i);
  std::vector<std::string> ordered;
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Already placed behind its start line, which has a lower index, since it is recorded first.
    if (answers[i] != std::string::npos) continue;
    ordered.push_back(written[i]);
    for (std::size_t f : followers[i]) ordered.push_back(written[f]);
  }
  return ordered;
}

bool ReceiveApp::wait_for(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  // A line recorded before the call counts too, so a second equal line cannot be waited for this
  // way.
  return shared_->changed.wait_for(lock, timeout, [&] {
    return std::find(shared_->lines.begin(), shared_->lines.end(), line) != shared_->lines.end();
  });
}

std::optional<std::string> ReceiveApp::wait_for_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(shared_->mutex);
  std::optional<std::string> found;
  shared_->changed.wait_for(lock, timeout, [&] {
    for (const auto& l : shared_->lines)
      if (l.starts_with(prefix)) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

std::size_t ReceiveApp::count_prefix(const std::string& prefix) const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::count_if(shared_->lines.begin(), shared_->lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
}

std::optional<hs::ServerEvent::Register> ReceiveApp::last_register_copy() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_register;
}

std::optional<hs::ServerEvent::PrepareUpload> ReceiveApp::last_prepare_copy() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->last_prepare) return std::nullopt;
  const auto& p = *shared_->last_prepare;
  // Built field by field, with an empty reply: the real one went to whoever answers.
  return hs::ServerEvent::PrepareUpload{.session_id = p.session_id,
                                        .sender = p.sender,
                                        .info = p.info,
                                        .fingerprint = p.fingerprint,
                                        .files = p.files,
                                        .reply = {}};
}

// `capacity` is how many events can wait while the app is paused.
ReceiveWiring receive_wiring(std::size_t capacity) {
  auto [tx, rx] = async::channel<hs::ServerEvent>(capacity);
  return ReceiveWiring{std::move(tx), std::move(rx)};
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "receive-test-XXXXXX").string();
  // `mkdtemp` writes the name it chose over the X's, so the path is taken from `pattern`
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there instead of throwing, which a
  // destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> noise(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 generate(seed);
  // The standard fixes this generator's sequence, so a seed gives the same bytes on every
  // platform; the low 8 bits of each number are used.
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generate());
  return bytes;
}

std::string sha256_of(const std::vector<std::uint8_t>& bytes) { return crypto::sha256_hex(bytes); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A file that cannot be opened gives an empty string, the same as an empty file.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quillvane::receive_testing
