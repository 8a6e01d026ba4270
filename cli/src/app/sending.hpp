#pragma once
// What a send offers. Every send, in every mode, is first turned into one
// `FileOffer`: the file descriptions of the prepare-upload request, where
// each file's bytes come from, and the total size. Files and folders become one description per regular file (folders
// walked recursively, links not followed); a text becomes one text file,
// which is a message when it is short enough to travel as its own preview.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <quillvane/model/transfer.hpp>
#include <quillvane/util/error.hpp>

#include "ui.hpp"

namespace tallowmere_cli::app {

// What a send carries.
struct SendInput {
  struct Text {
    std::string text;
  };
  struct Paths {
    std::vector<std::filesystem::path> paths;  // in command-line order
  };
  std::variant<Text, Paths> value;
};

// ---- the offer ----

inline constexpr std::size_t kMaxMessagePreviewBytes = 16384;
inline constexpr std::size_t kMaxTextInputBytes = 16'000'000;

// Where the bytes of one offered file come from.
struct OfferSource {
  struct Path {
    // Read when the file is uploaded. Kept as its text: an offer holds
    // one for every file, and a path's components took some 250 bytes
    // more for each.
    std::string path;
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

}  // namespace tallowmere_cli::app
