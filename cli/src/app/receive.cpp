#include "app/receive.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <quillvane/util/peer_address.hpp>

#include "app/discovery.hpp"
#include "app/peer_text.hpp"
#include "app/run_events.hpp"
#include "app/status.hpp"
#include "file_names.hpp"
#include "terminal/text.hpp"

namespace tallowmere_cli::app {

namespace {

namespace server = quillvane::http::server;
namespace util = quillvane::util;
using quillvane::model::FileDto;

constexpr std::size_t kPromptFileLines = 20;
constexpr std::uint64_t kFollowedFileBytes = 1 << 20;

std::string plural(std::uint64_t count) { return count == 1 ? "" : "s"; }

// One file of the prompt, "  {name} ({size})", with the whole name: the
// line the user answers Y or N to must not hide the end of it (an
// extension). A line wider than the terminal is wrapped, its continuation
// indented further so that it cannot pass for another file.
std::string prompt_file_line(std::string_view file_name, std::uint64_t size, std::size_t width) {
  const std::string line = fmt::format("{} ({})", sanitize_display_name(file_name), format_size(size));
  // The printer's indent before each line, and the last column, which a
  // full line would wrap past on some terminals.
  constexpr std::size_t kAround = 2 + 1;
  constexpr std::string_view kFirstIndent = "  ";
  constexpr std::string_view kNextIndent = "    ";
  std::string out;
  std::string_view rest = line;
  while (!rest.empty()) {
    const std::string_view indent = out.empty() ? kFirstIndent : kNextIndent;
    const std::size_t used = kAround + indent.size();
    std::string piece = terminal::cut_to_columns(rest, width > used ? width - used : 0);
    // A character wider than the room still goes, so that the text ends.
    if (piece.empty()) piece = std::string(terminal::next_text_unit(rest));
    if (!out.empty()) out += '\n';
    out += indent;
    out += piece;
    rest.remove_prefix(piece.size());
  }
  return out;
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

IncomingSender sender_of(const server::ServerEvent::PrepareUpload& request) {
  return IncomingSender{
      .host = util::peer_text(request.sender),
      .fingerprint = request.fingerprint.value_or(request.info.fingerprint),
      .port = request.info.port,
      .https = request.info.protocol == quillvane::model::ProtocolType::Https,
  };
}

// A failure to create a file in the destination folder that no other name
// would escape: the folder's own (its permissions, a read-only file system,
// a folder that went away).
bool is_folder_failure(const quillvane::Error& error) {
  const std::error_code code = error.code();
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
         code == std::errc::read_only_file_system || code == std::errc::not_a_directory ||
         code == std::errc::no_such_file_or_directory;
}

// The receive's folder cannot take its files: said once, with what to do,
// and every file of the receive fails without a line of its own.
void report_folder_failure(App& app, ActiveReceive& receive, std::string_view what, const quillvane::Error& error) {
  receive.folder_error = fmt::format("{} {}: {}", what, app.run.settings.destination.string(),
                                     quillvane::error_chain_text(error));
  app.run.printer.print_tagged(
      LineTag::R,
      fmt::format("{}; choose another folder with --destination or fix its permissions", *receive.folder_error));
}

// The desktop bridge refuses these before anything else is done with the
// request, and without a trace.
bool refused_unseen(const IncomingDecision& decision, RequestPolicy policy) {
  return policy == RequestPolicy::Desktop && std::holds_alternative<IncomingDecision::Refuse>(decision.value);
}

}  // namespace

// ---- requests ----

IncomingDecision take_incoming_request(App& app, server::ServerEvent::PrepareUpload request, RequestPolicy policy) {
  const RequestContext context{
      .policy = policy,
      .busy = !idle(app),
      .browser_link_on = !app.link.mode.is_off(),
      .paired = &app.run.settings.paired,
  };
  IncomingDecision decision = decide_incoming(request, context);
  if (std::holds_alternative<IncomingDecision::Gone>(decision.value)) return decision;
  if (refused_unseen(decision, policy)) {
    (void)request.reply.send(std::nullopt);
    return decision;
  }
  if (decision.proven) observe_request_sender(app.run, util::peer_text(request.sender), request.info);

  if (std::holds_alternative<IncomingDecision::Refuse>(decision.value)) {
    (void)request.reply.send(std::nullopt);
  } else if (std::holds_alternative<IncomingDecision::ShowMessage>(decision.value)) {
    (void)request.reply.send(std::set<std::string>{});
  } else if (std::holds_alternative<IncomingDecision::AcceptPaired>(decision.value)) {
    if (request.reply.send(all_file_ids(*request.files))) {
      accept_receive(app, new_active_receive(std::move(request.session_id), decision.sender_name,
                                             sender_of(request), std::move(request.files)));
    }
  } else {
    IncomingSender sender = sender_of(request);
    app.incoming.pending = PendingRequest{
        .session_id = std::move(request.session_id),
        .sender_name = decision.sender_name,
        .sender = std::move(sender),
        .files = std::move(request.files),
        .reply = std::move(request.reply),
        .proven = decision.proven,
    };
  }
  return decision;
}

void print_incoming_decision(App& app, const IncomingDecision& decision) {
  TerminalPrinter& printer = app.run.printer;
  if (const auto* refused = std::get_if<IncomingDecision::Refuse>(&decision.value)) {
    if (std::optional<std::string> line = refusal_line(decision, refused->why)) printer.print_tagged(LineTag::R, *line);
  } else if (const auto* message = std::get_if<IncomingDecision::ShowMessage>(&decision.value)) {
    printer.print_tagged(LineTag::R, fmt::format("{}: Message received\n{}", decision.sender_name,
                                                 sanitize_message_text(message->text)));
  } else if (std::holds_alternative<IncomingDecision::Ask>(decision.value) && app.incoming.pending) {
    printer.print_tagged(LineTag::R,
                         prompt_text(decision.sender_name, *app.incoming.pending->files, decision.proven,
                                     printer.width()));
  }
}

void answer_incoming_request(App& app, AnswerChoice choice) {
  if (!app.incoming.pending) return;
  PendingRequest request = std::move(*app.incoming.pending);
  app.incoming.pending.reset();
  TerminalPrinter& printer = app.run.printer;
  const std::string& name = request.sender_name;
  if (choice == AnswerChoice::Decline) {
    (void)request.reply.send(std::nullopt);  // a requester that is gone is declined all the same
    printer.print_tagged(LineTag::R, fmt::format("{}: You declined", name));
    return;
  }
  printer.print_tagged(LineTag::R, fmt::format("{}: You accepted", name));
  if (choice == AnswerChoice::AcceptAndPair && request.proven) {
    const std::shared_ptr<quillvane::discovery::Discovery>& discovery = app.run.services.discovery;
    std::vector<storage::PairedChannel> channels;
    if (discovery) {
      if (std::optional<quillvane::discovery::DeviceEntry> device = discovery->find_device(request.sender.fingerprint))
        channels = storage::paired_channels_of(*device);
    }
    quillvane::Result<void> saved = app.run.settings.paired.insert(request.sender.fingerprint, name, std::move(channels));
    if (discovery) discovery->keep_device(request.sender.fingerprint);
    if (saved) {
      printer.print_tagged(LineTag::R, fmt::format("{}: Paired. Future requests are auto-accepted.", name));
    } else {
      printer.print_tagged(LineTag::R, fmt::format("{}: Paired for this run, but saving failed: {}", name,
                                                   quillvane::error_chain_text(saved.error())));
    }
  }
  if (!request.reply.send(all_file_ids(*request.files))) {
    printer.print_tagged(LineTag::R, fmt::format("{}: request already ended", name));
    return;
  }
  accept_receive(app, new_active_receive(std::move(request.session_id), std::move(request.sender_name),
                                         std::move(request.sender), std::move(request.files)));
}

// ---- receiving ----

std::optional<FinishedReceive> handle_server_event(App& app, server::ServerEvent event) {
  auto& value = event.value;
  TerminalPrinter& printer = app.run.printer;
  if (auto* notice = std::get_if<server::ServerEvent::Register>(&value)) {
    observe_request_sender(app.run, util::peer_text(notice->sender), notice->info);
  } else if (auto* request = std::get_if<server::ServerEvent::PrepareUpload>(&value)) {
    print_incoming_decision(app, take_incoming_request(app, std::move(*request), RequestPolicy::Interactive));
  } else if (auto* upload = std::get_if<server::ServerEvent::UploadStarted>(&value)) {
    return handle_upload_started(app, upload->session_id, upload->file_id, *upload->file, std::move(upload->reply));
  } else if (auto* ended = std::get_if<server::ServerEvent::SessionEnded>(&value)) {
    std::optional<ActiveReceive>& receive = app.incoming.receive;
    if (receive && receive->session_id == ended->session_id) {
      receive->ended = ended->cancelled_by_sender;
      receive->sender_silent = ended->timed_out;
      return finish_receive_if_done(app);
    }
  } else if (auto* aborted = std::get_if<server::ServerEvent::PendingAborted>(&value)) {
    std::optional<PendingRequest>& pending = app.incoming.pending;
    if (pending && pending->session_id == aborted->session_id) {
      const std::string name = std::move(pending->sender_name);
      pending.reset();
      printer.print_tagged(LineTag::R, fmt::format("{}: Aborted by sender", name));
    }
  } else if (auto* cancel = std::get_if<server::ServerEvent::RemoteCancel>(&value)) {
    cancel_send_for_receiver(app.run, *cancel);
  } else if (auto* stopped = std::get_if<server::ServerEvent::ServerStopped>(&value)) {
    printer.print_tagged(LineTag::R, fmt::format("Server stopped, no longer receiving: {}", stopped->message));
  }
  return std::nullopt;
}

void accept_receive(App& app, ActiveReceive receive) {
  // A fresh machine often has no Downloads folder, and the default
  // destination is there.
  std::error_code ec;
  std::filesystem::create_directories(app.run.settings.destination, ec);
  app.incoming.receive = std::move(receive);
  if (ec) report_folder_failure(app, *app.incoming.receive, "Could not create", quillvane::os_error(ec));
}

std::optional<FinishedReceive> handle_upload_started(App& app, const std::string& session_id,
                                                     const std::string& file_id, const FileDto& file,
                                                     quillvane::async::OneshotSender<server::UploadTarget> reply) {
  std::optional<ActiveReceive>& active = app.incoming.receive;
  if (!active || active->session_id != session_id) return std::nullopt;  // the dropped reply refuses it
  ActiveReceive& receive = *active;
  const std::uint32_t attempt = ++receive.attempts[file_id];
  auto failed = [&](std::string error) {
    return record_file_outcome(app, AppEvent::FileOutcome{.session_id = session_id,
                                                          .file_id = file_id,
                                                          .error = UploadFailure{.text = std::move(error)},
                                                          .attempt = attempt,});
  };
  // Each attempt writes a file of its own, so that a late outcome of an
  // earlier one never touches what a retry writes.
  std::optional<IncompleteFile> incomplete;
  if (!receive.folder_error) {
    quillvane::Result<IncompleteFile> created = IncompleteFile::create(app.run.settings.destination, file.file_name);
    if (created) {
      incomplete.emplace(std::move(*created));
    } else if (is_folder_failure(created.error())) {
      report_folder_failure(app, receive, "Could not write to", created.error());
    } else {
      return failed(quillvane::error_chain_text(created.error()));
    }
  }
  if (!incomplete) {
    ++receive.failed;  // the folder's failure was said once: no line per file
    return finish_receive_if_done(app);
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
  // is sent on them until they are read. A server that no longer waits
  // drops the target; the loop then sees the outcome dropped too.
  (void)reply.send(server::UploadTarget{server::UploadTarget::File{.path = incomplete->path(),
                                                                   .done = std::move(outcome_tx),
                                                                   .progress = std::move(progress_tx),
                                                                   .opened = incomplete->take_descriptor()}});
  if (followed) app.run.tasks.spawn(forward_receive_progress(std::move(progress_rx), counter, file.size));
  app.uploads.watch(WatchedUpload{.file = std::move(*incomplete),
                                  .size = file.size,
                                  .session_id = session_id,
                                  .attempt = UploadAttempt{file_id, attempt},
                                  .outcome = std::move(outcome_rx)});
  return std::nullopt;
}

std::optional<FinishedReceive> record_file_outcome(App& app, const AppEvent::FileOutcome& outcome) {
  std::optional<ActiveReceive>& active = app.incoming.receive;
  if (!active || active->session_id != outcome.session_id) return std::nullopt;
  ActiveReceive& receive = *active;
  receive.in_flight.erase(UploadAttempt{outcome.file_id, outcome.attempt});
  const auto accepted = receive.files->find(outcome.file_id);
  if (outcome.error && outcome.error->kind == UploadFailure::Kind::ChecksumMismatch &&
      outcome.attempt < kMaxUploadAttempts) {
    return finish_receive_if_done(app);  // the server waits for the file again; its next attempt decides
  }
  if (!outcome.error) {
    ++receive.done;
    if (accepted != receive.files->end())
      receive.completed_bytes = saturating_add(receive.completed_bytes, accepted->second.size);
  } else {
    ++receive.failed;
    const std::string label = sanitize_display_name(accepted != receive.files->end() ? accepted->second.file_name
                                                                                     : outcome.file_id);
    app.run.printer.print_tagged(LineTag::R, fmt::format("{}: Failed to receive {}: {}", receive.sender_name, label,
                                                         sanitize_display_name(outcome.error->text)));
  }
  return finish_receive_if_done(app);
}

std::optional<FinishedReceive> finish_receive_if_done(App& app) {
  std::optional<ActiveReceive>& active = app.incoming.receive;
  if (!active || !active->ended || !active->in_flight.empty()) return std::nullopt;
  const bool cancelled = *active->ended;
  FinishedReceive finished{.receive = std::move(*active), .cancelled_by_sender = cancelled};
  active.reset();
  ActiveReceive& receive = finished.receive;
  TerminalPrinter& printer = app.run.printer;
  // A sender that cancels after the folder failed its files only gave up on
  // this side's failure: the files that never came failed here.
  const bool folder_failed = receive.folder_error.has_value();
  if (receive.sender_silent || folder_failed) {
    const std::uint64_t accepted = receive.files->size();
    receive.failed = std::max<std::uint64_t>(receive.failed, accepted > receive.done ? accepted - receive.done : 0);
  }
  if (receive.sender_silent) {
    // The server gave up the files that never came.
    printer.print_tagged(LineTag::R, fmt::format("{}: Sender went silent; receive ended", receive.sender_name));
  }
  if (finished.cancelled_by_sender && !folder_failed) {
    printer.print_tagged(LineTag::R, fmt::format("{}: Cancelled by sender ({} of {} files received)",
                                                 receive.sender_name, receive.done, receive.files->size()));
  } else {
    std::string line = fmt::format("{}: Received {} file{} ({}, took {})", receive.sender_name, receive.done,
                                   plural(receive.done), format_size(receive.completed_bytes),
                                   format_duration(std::chrono::steady_clock::now() - receive.started));
    if (receive.failed != 0) line += fmt::format(", {} failed", receive.failed);
    printer.print_tagged(LineTag::R, line);
  }
  render_status_line(app);
  (void)remove_stale_incomplete_files(app.run.settings.destination);
  return finished;
}

void cancel_active_receive(App& app) {
  std::optional<ActiveReceive>& active = app.incoming.receive;
  if (!active) return;
  ActiveReceive receive = std::move(*active);
  active.reset();
  app.run.tasks.spawn(
      cancel_receive_task(receive.session_id, receive.sender, app.run.services.server, app.run.settings.identity));
  app.run.printer.print_tagged(LineTag::R, fmt::format("{}: cancelled ({} of {} files received)", receive.sender_name,
                                                       receive.done, receive.files->size()));
  render_status_line(app);
  (void)remove_stale_incomplete_files(app.run.settings.destination);
}

bool cancel_transfers(App& app) {
  bool found = false;
  if (app.incoming.pending) {
    answer_incoming_request(app, AnswerChoice::Decline);
    found = true;
  }
  if (app.run.send) {
    app.run.send->cancel.cancel();  // the send task reports how it ended
    found = true;
  }
  if (app.incoming.receive) {
    cancel_active_receive(app);
    found = true;
  }
  return found;
}

void end_transfers(App& app) {
  (void)cancel_transfers(app);
  hand_over_uploads(app.uploads, app.run.tasks);
}

}  // namespace tallowmere_cli::app
