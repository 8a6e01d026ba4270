#pragma once
// What a send offers and how a send starts. Every send, in every mode, is
// first turned into one `FileOffer`: the file descriptions of the
// prepare-upload request, where each file's bytes come from, and the total
// size. Files and folders become one description per regular file (folders
// walked recursively, links not followed); a text becomes one text file,
// which is a message when it is short enough to travel as its own preview.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <quillvane/async/cancel.hpp>
#include <quillvane/async/channel.hpp>
#include <quillvane/async/tracker.hpp>
#include <quillvane/discovery/store.hpp>
#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>

#include "storage/identity.hpp"
#include "ui.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

struct AppEvent;

// ---- the offer ----

inline constexpr std::size_t kMaxMessagePreviewBytes = 16384;
inline constexpr std::size_t kMaxTextInputBytes = 16'000'000;

// Where the bytes of one offered file come from.
struct OfferSource {
  struct Path {
    std::filesystem::path path;  // read when the file is uploaded
  };
  struct Text {
    std::string text;
  };
  std::variant<Path, Text> value;
};

struct FileOffer {
  std::unordered_map<std::string, quillvane::model::FileDto> files;  // by file id
  std::unordered_map<std::string, OfferSource> sources;              // the same ids
  std::uint64_t total = 0;                                           // bytes of all files
};

// The `--text` value as the message text: "-" reads standard input (with a
// hint on standard error when it is a terminal). An empty text fails with
// "Nothing to send: the text is empty".
[[nodiscard]] quillvane::Result<std::string> resolve_text_argument(std::string_view value);

// Reads `fd` to its end: at most 16,000,000 bytes of UTF-8 text, one trailing
// line end removed.
[[nodiscard]] quillvane::Result<std::string> read_text_input(int fd);

// Removes one trailing "\n", and then one "\r" before it.
void strip_line_end(std::string& text);

// One entry of what a path contributes: a file with its transfer name, or a
// path that cannot be offered with the reason.
struct CollectedFile {
  std::filesystem::path path;
  std::string name;  // "/"-separated below a given folder
};
struct CollectedError {
  std::filesystem::path path;
  std::string error;
};
using CollectedEntry = std::variant<CollectedFile, CollectedError>;

// A file gives itself; a folder every regular file below it (in file-name
// order, links not followed); anything else, or a path whose metadata cannot
// be read, one error entry.
[[nodiscard]] std::vector<CollectedEntry> collect_send_files(const std::filesystem::path& path);

// The last component of the canonical path of a folder given without one
// (".", ".."); nothing when there is none.
[[nodiscard]] std::optional<std::string> directory_transfer_name(const std::filesystem::path& folder);

// One entry of a folder walk: a path with its own type (links not
// followed), or the error of reading a folder.
struct WalkEntry {
  std::filesystem::path path;
  std::filesystem::file_type type = std::filesystem::file_type::none;
  std::optional<std::string> error;
};

// A regular file below the folder as (path, folder name + "/" + its relative
// path); an error as an error entry; folders and links give nothing.
[[nodiscard]] std::optional<CollectedEntry> walk_entry_to_file(std::string_view folder_name,
                                                               const std::filesystem::path& folder,
                                                               const WalkEntry& entry);

// Every given path in order; unusable paths and files are reported with tag
// S and skipped, so the offer may be empty.
[[nodiscard]] FileOffer build_file_offer(TerminalPrinter& printer, const std::vector<std::filesystem::path>& paths);

// One "text/plain" file named after its id; a text of at most 16384 bytes is
// also its preview (a message), a longer one travels as a file only.
[[nodiscard]] FileOffer build_text_offer(TerminalPrinter& printer, std::string text);

// The extension of the file name as text; empty when there is none or it is
// not UTF-8.
[[nodiscard]] std::string path_extension_text(const std::filesystem::path& path);

// The first type the extension table lists for `extension` (ASCII case
// ignored), else "application/octet-stream".
[[nodiscard]] std::string mime_type_for_extension(std::string_view extension);

// ---- starting a send ----

// The one outgoing transfer a mode keeps while its task runs.
struct ActiveSend {
  std::string target;                      // the receiver's display name
  std::string host;                        // of its best channel at the start
  std::optional<std::string> session_id;   // once the receiver accepted
  RateMeter rate;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;  // bytes sent, written by the task
  quillvane::async::CancelToken cancel;
  std::shared_ptr<std::atomic<bool>> cancelled_by_receiver;  // set before `cancel` fires
  std::uint64_t total = 0;  // the offer's, then the accepted files'
};

struct SendCancellation {
  quillvane::async::CancelToken token;
  std::shared_ptr<std::atomic<bool>> cancelled_by_receiver;
};
[[nodiscard]] SendCancellation new_send_cancellation();

// Where send tasks run, and the tracker the mode drains at its end.
struct SendSpawner {
  boost::asio::any_io_executor executor;
  quillvane::async::TaskTracker tasks;
};

// The host of the device's best channel, or "{name}: No dialable address".
[[nodiscard]] quillvane::Result<std::string> dialable_channel(const quillvane::discovery::DeviceEntry& device);

// Looks up the channel, builds the offer from `paths` ("No files selected"
// when it holds no file) and starts the task.
[[nodiscard]] quillvane::Result<ActiveSend> start_file_send(
    TerminalPrinter& printer, std::shared_ptr<const storage::DeviceIdentity> identity,
    const quillvane::discovery::DeviceEntry& device, const std::vector<std::filesystem::path>& paths,
    quillvane::async::Sender<AppEvent> events, SendSpawner& spawner);

// The same with a text.
[[nodiscard]] quillvane::Result<ActiveSend> start_text_send(TerminalPrinter& printer,
                                                            std::shared_ptr<const storage::DeviceIdentity> identity,
                                                            const quillvane::discovery::DeviceEntry& device,
                                                            std::string text,
                                                            quillvane::async::Sender<AppEvent> events,
                                                            SendSpawner& spawner);

// Builds the `ActiveSend` and spawns the task that sends `offer` to `device`.
[[nodiscard]] ActiveSend start_send_task(std::shared_ptr<const storage::DeviceIdentity> identity,
                                         const quillvane::discovery::DeviceEntry& device, std::string host,
                                         FileOffer offer, quillvane::async::Sender<AppEvent> events,
                                         SendSpawner& spawner);

// ---- sending from the interactive mode ----

struct App;

// A digit 1 to 9: the preselected paths go to the device holding it, or,
// without any, the file picker opens for it; "No device on [{}]" when no
// visible device holds it.
void send_to_numbered_device(App& app, std::uint8_t digit);

// Sends `paths` to the visible device `key`: "A send is already in
// progress" while one runs; a device no longer visible starts nothing. The
// one way the interactive mode starts a send (digit, device list, picker).
void start_send_to_device(App& app, const std::string& key, const std::vector<std::filesystem::path>& paths);

}  // namespace tallowmere_cli::app
