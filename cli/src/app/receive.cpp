#include "app/receive.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quillvane/util/peer_address.hpp>
#include <quillvane/util/utf8.hpp>

#include "app/discovery.hpp"
#include "app/mod.hpp"
#include "app/status.hpp"
#include "file_names.hpp"
#include "terminal/text.hpp"

namespace tallowmere_cli::app {

namespace {

namespace server = quillvane::http::server;
namespace util = quillvane::util;
using quillvane::model::FileDto;

constexpr std::size_t kMaxMessageBytes = 16384;
constexpr std::size_t kPromptFileLines = 20;
constexpr std::uint64_t kFollowedFileBytes = 1 << 20;

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// While a browser link is on the server speaks plain HTTP: no certificate
// proves who sent a request.
bool browser_link_on(const App& app) { return !app.link_mode.is_off(); }

std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// One file of the prompt, "  {name} ({size})", on one line of a terminal
// `width` columns wide under the printer's indent: a longer name is cut with
// "…", the size always shown.
std::string prompt_file_line(std::string_view file_name, std::uint64_t size, std::size_t width) {
  const std::string size_text = fmt::format(" ({})", format_size(size));
  // The printer's indent and this line's, and the last column, which a
  // full line would wrap past on some terminals.
  constexpr std::size_t kAround = 2 + 2 + 1;
  const std::size_t used = kAround + terminal::display_width(size_text);
  const std::size_t room = width > used ? width - used : 1;
  return fmt::format("  {}{}", terminal::cut_with_ellipsis(sanitize_display_name(file_name), room), size_text);
}

// The prompt: the name, the offer's count and size, at most 20 files largest
// first (equal sizes in the order the request's map gives them), and the
// keys that answer it.
std::string prompt_text(const std::string& name, const FileMap& files, bool proven, std::size_t width) {
  std::vector<const FileDto*> shown;
  shown.reserve(files.size());
  for (const auto& [id, file] : files) shown.push_back(&file);
  std::stable_sort(shown.begin(), shown.end(), [](const FileDto* a, const FileDto* b) { return a->size > b->size; });
  std::string text = name;
  const std::uint64_t total = offered_total(files).value_or(std::numeric_limits<std::uint64_t>::max());
  text += fmt::format("\n\nFiles ({}, {}):", files.size(), format_size(total));
  for (std::size_t i = 0; i < shown.size() && i < kPromptFileLines; ++i) {
    text += '\n' + prompt_file_line(shown[i]->file_name, shown[i]->size, width);
  }
  if (shown.size() > kPromptFileLines) text += fmt::format("\n  ... and {} more", shown.size() - kPromptFileLines);
  text += proven ? "\n\nAccept? Y/N/P (P = accept and pair)" : "\n\nAccept? Y/N";
  return text;
}

std::set<std::string> all_file_ids(const FileMap& files) {
  std::set<std::string> ids;
  for (const auto& [id, file] : files) ids.insert(id);
  return ids;
}

void handle_transfer_request(App& app, server::ServerEvent::PrepareUpload request) {
  if (request.reply.is_closed()) return;
  const bool proven = !browser_link_on(app) && request.fingerprint.has_value();
  const std::string host = util::peer_text(request.sender);
  if (proven) observe_request_sender(app, host, request.info);
  std::string name = sanitize_display_name(request.info.alias);
  // Refused as a declined request is: that is the answer a sender expects of
  // a person, and no prompt or total can show such an offer.
  if (!offered_total(*request.files)) {
    (void)request.reply.send(std::nullopt);
    app.printer.print_tagged(LineTag::R, fmt::format("{}: Declined the incoming request (its file sizes add up to "
                                                     "more than 18446744073709551615 bytes)",
                                                     name));
    return;
  }

  if (!app.desktop) {
    if (std::optional<std::string> text = text_message_preview(*request.files)) {
      (void)request.reply.send(std::set<std::string>{});
      app.printer.print_tagged(LineTag::R, fmt::format("{}: Message received\n{}", name, sanitize_message_text(*text)));
      return;
    }
  }

  IncomingSender sender{
      .host = host,
      .fingerprint = request.fingerprint.value_or(request.info.fingerprint),
      .port = request.info.port,
      .https = request.info.protocol == quillvane::model::ProtocolType::Https,
  };
  if (!app.desktop && proven && app.settings.paired.contains(sender.fingerprint)) {
    if (request.reply.send(all_file_ids(*request.files))) {
      accept_receive(app, new_active_receive(std::move(request.session_id), std::move(name), std::move(sender),
                                             std::move(request.files)));
    }
    return;
  }

  app.printer.print_tagged(LineTag::R, prompt_text(name, *request.files, proven, app.printer.width()));
  app.pending_request = PendingRequest{
      .session_id = std::move(request.session_id),
      .sender_name = std::move(name),
      .sender = std::move(sender),
      .files = std::move(request.files),
      .reply = std::move(request.reply),
      .proven = proven,
  };
}

}  // namespace

// ---- texts from peers ----

std::optional<char32_t> display_name_char(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return U' ';
  if (is_control(c) || terminal::is_bidi_control(c)) return std::nullopt;
  return c;
}

std::string sanitize_display_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const util::Utf8CodePoint& c : util::utf8_code_points(text)) {
    if (std::optional<char32_t> shown = display_name_char(c.value)) util::append_utf8(out, *shown);
  }
  return out;
}

std::string sanitize_message_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_carriage_return = false;
  for (const util::Utf8CodePoint& step : util::utf8_code_points(text)) {
    const char32_t c = step.value;
    const bool swallow = after_carriage_return && c == '\n';
    after_carriage_return = c == '\r';
    if (swallow) continue;
    if (c == '\r') {
      out += '\n';
    } else if (c == '\t' || c == '\n' || (!is_control(c) && !terminal::is_bidi_control(c))) {
      util::append_utf8(out, c);
    }
  }
  return out;
}

// ---- requests ----

std::optional<std::uint64_t> offered_total(const FileMap& files) {
  std::uint64_t total = 0;
  for (const auto& [id, file] : files) {
    if (file.size > std::numeric_limits<std::uint64_t>::max() - total) return std::nullopt;
    total += file.size;
  }
  return total;
}

std::optional<std::string> text_message_preview(const FileMap& files) {
  if (files.size() != 1) return std::nullopt;
  const FileDto& file = files.begin()->second;
  if (file.file_type != "text" && !file.file_type.starts_with("text/")) return std::nullopt;
  if (file.size > kMaxMessageBytes) return std::nullopt;
  if (!file.preview || file.preview->size() > kMaxMessageBytes) return std::nullopt;
  return *file.preview;
}

void handle_server_event(App& app, server::ServerEvent event) {
  auto& value = event.value;
  if (auto* notice = std::get_if<server::ServerEvent::Register>(&value)) {
    observe_request_sender(app, util::peer_text(notice->sender), notice->info);
  } else if (auto* request = std::get_if<server::ServerEvent::PrepareUpload>(&value)) {
    handle_transfer_request(app, std::move(*request));
  } else if (auto* upload = std::get_if<server::ServerEvent::UploadStarted>(&value)) {
    handle_upload_started(app, upload->session_id, upload->file_id, upload->file, std::move(upload->reply));
  } else if (auto* ended = std::get_if<server::ServerEvent::SessionEnded>(&value)) {
    if (app.active_receive && app.active_receive->session_id == ended->session_id) {
      app.active_receive->ended = ended->cancelled_by_sender;
      app.active_receive->sender_silent = ended->timed_out;
      finish_receive_if_done(app);
    }
  } else if (auto* aborted = std::get_if<server::ServerEvent::PendingAborted>(&value)) {
    if (app.pending_request && app.pending_request->session_id == aborted->session_id) {
      const std::string name = std::move(app.pending_request->sender_name);
      app.pending_request.reset();
      app.printer.print_tagged(LineTag::R, fmt::format("{}: Aborted by sender", name));
    }
  } else if (auto* cancel = std::get_if<server::ServerEvent::RemoteCancel>(&value)) {
    // Only the receiver of this device's send can cancel it.
    ActiveSend* send = app.active_send ? &*app.active_send : nullptr;
    if (send != nullptr && send->session_id == cancel->session_id && send->host == util::peer_text(cancel->sender)) {
      send->cancelled_by_receiver->store(true, std::memory_order_relaxed);
      send->cancel.cancel();
    }
  } else if (auto* stopped = std::get_if<server::ServerEvent::ServerStopped>(&value)) {
    app.printer.print_tagged(LineTag::R, fmt::format("Server stopped, no longer receiving: {}", stopped->message));
  }
}

// ---- receiving ----

std::uint64_t ActiveReceive::received_bytes() const {
  std::uint64_t bytes = completed_bytes;
  for (const auto& [attempt, counter] : in_flight) bytes = saturating_add(bytes, counter->load(std::memory_order_relaxed));
  return bytes;
}

ActiveReceive new_active_receive(std::string session_id, std::string sender_name, IncomingSender sender,
                                 SharedFileMap files) {
  // Offers that cannot be summed are refused before; a total held anyway stays at the largest value.
  const std::uint64_t total = offered_total(*files).value_or(std::numeric_limits<std::uint64_t>::max());
  return ActiveReceive{
      .session_id = std::move(session_id),
      .sender_name = std::move(sender_name),
      .sender = std::move(sender),
      .started = std::chrono::steady_clock::now(),
      .rate = RateMeter(),
      .files = std::move(files),
      .in_flight = {},
      .total = total,
      .done = 0,
      .failed = 0,
      .completed_bytes = 0,
      .ended = std::nullopt,
      .sender_silent = false,
      .attempts = {},
      .folder_error = std::nullopt,
  };
}

void accept_receive(App& app, ActiveReceive receive) {
  // A fresh machine often has no Downloads folder, and the default
  // destination is there.
  std::error_code ec;
  std::filesystem::create_directories(app.settings.destination, ec);
  if (ec) {
    receive.folder_error = quillvane::error_chain_text(
        quillvane::os_error(ec).context(fmt::format("Could not create {}", app.settings.destination.string())));
  }
  app.active_receive = std::move(receive);
}

void handle_upload_started(App& app, const std::string& session_id, const std::string& file_id, const FileDto& file,
                           quillvane::async::OneshotSender<server::UploadTarget> reply) {
  if (!app.active_receive || app.active_receive->session_id != session_id) return;  // the dropped reply refuses it
  ActiveReceive& receive = *app.active_receive;
  const std::uint32_t attempt = ++receive.attempts[file_id];
  if (receive.folder_error) {
    record_file_outcome(app, session_id, UploadAttempt{file_id, attempt}, UploadFailure{.text = *receive.folder_error});
    return;
  }
  // Each attempt writes a file of its own, so that a late outcome of an
  // earlier one never touches what a retry writes.
  quillvane::Result<IncompleteFile> incomplete = IncompleteFile::create(app.settings.destination, file.file_name);
  if (!incomplete) {
    record_file_outcome(app, session_id, UploadAttempt{file_id, attempt},
                        UploadFailure{.text = quillvane::error_chain_text(incomplete.error())});
    return;
  }

  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  receive.in_flight[UploadAttempt{file_id, attempt}] = counter;
  // A small file is written within a tick of the status line: its running
  // counts would show nothing, and their task costs more than its transfer.
  const bool followed = file.size >= kFollowedFileBytes;
  std::optional<quillvane::async::Sender<std::uint64_t>> progress_tx;
  quillvane::async::Receiver<std::uint64_t> progress_rx;
  if (followed) {
    auto [tx, rx] = quillvane::async::channel<std::uint64_t>(16);
    progress_tx = std::move(tx);
    progress_rx = std::move(rx);
  }
  auto [outcome_tx, outcome_rx] = quillvane::async::oneshot<std::optional<UploadFailure>>();
  // The reply first: the upload waits for it, while both channels keep what
  // is sent on them until their tasks run. A server that no longer waits
  // drops the target; the watcher then sees the outcome dropped too.
  (void)reply.send(server::UploadTarget{server::UploadTarget::File{.path = incomplete->path(),
                                                                   .done = std::move(outcome_tx),
                                                                   .progress = std::move(progress_tx),
                                                                   .opened = incomplete->take_descriptor()}});
  if (followed) app.tasks.spawn(app.executor, forward_receive_progress(std::move(progress_rx), counter, file.size));
  app.tasks.spawn(app.executor, watch_upload_task(app.events_tx, std::move(*incomplete), file.size, session_id,
                                                  UploadAttempt{file_id, attempt}, std::move(outcome_rx)));
}

void record_file_outcome(App& app, const std::string& session_id, const UploadAttempt& attempt,
                         const std::optional<UploadFailure>& error) {
  if (!app.active_receive || app.active_receive->session_id != session_id) return;
  ActiveReceive& receive = *app.active_receive;
  receive.in_flight.erase(attempt);
  const auto accepted = receive.files->find(attempt.file_id);
  if (error && error->kind == UploadFailure::Kind::ChecksumMismatch && attempt.attempt < kMaxUploadAttempts) {
    finish_receive_if_done(app);  // the server waits for the file again; its next attempt decides
    return;
  }
  if (!error) {
    ++receive.done;
    if (accepted != receive.files->end())
      receive.completed_bytes = saturating_add(receive.completed_bytes, accepted->second.size);
  } else {
    ++receive.failed;
    const std::string label = sanitize_display_name(accepted != receive.files->end() ? accepted->second.file_name
                                                                                     : attempt.file_id);
    app.printer.print_tagged(LineTag::R, fmt::format("{}: Failed to receive {}: {}", receive.sender_name, label,
                                                     sanitize_display_name(error->text)));
  }
  finish_receive_if_done(app);
}

void finish_receive_if_done(App& app) {
  if (!app.active_receive || !app.active_receive->ended || !app.active_receive->in_flight.empty()) return;
  ActiveReceive receive = std::move(*app.active_receive);
  app.active_receive.reset();
  const bool cancelled = *receive.ended;
  if (receive.sender_silent) {
    // The server gave up the files that never came.
    const std::uint64_t accepted = receive.files->size();
    receive.failed = std::max<std::uint64_t>(receive.failed, accepted > receive.done ? accepted - receive.done : 0);
    app.printer.print_tagged(LineTag::R, fmt::format("{}: Sender went silent; receive ended", receive.sender_name));
  }
  if (app.desktop && app.receive_finished) app.receive_finished(receive, cancelled);
  if (cancelled) {
    app.printer.print_tagged(LineTag::R, fmt::format("{}: Cancelled by sender ({} of {} files received)",
                                                     receive.sender_name, receive.done, receive.files->size()));
  } else {
    std::string line = fmt::format("{}: Received {} file{} ({}, took {})", receive.sender_name, receive.done,
                                   plural(receive.done), format_size(receive.completed_bytes),
                                   format_duration(std::chrono::steady_clock::now() - receive.started));
    if (receive.failed != 0) line += fmt::format(", {} failed", receive.failed);
    app.printer.print_tagged(LineTag::R, line);
  }
  render_status_line(app);
}

void cancel_active_receive(App& app) {
  if (!app.active_receive) return;
  ActiveReceive receive = std::move(*app.active_receive);
  app.active_receive.reset();
  app.tasks.spawn(app.executor,
                  cancel_receive_task(receive.session_id, receive.sender, app.server, app.settings.identity));
  app.printer.print_tagged(LineTag::R, fmt::format("{}: cancelled ({} of {} files received)", receive.sender_name,
                                                   receive.done, receive.files->size()));
  render_status_line(app);
}

}  // namespace tallowmere_cli::app
