#pragma once
// File access shared by the files of the configuration folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quillvane/util/error.hpp>

namespace tallowmere_cli::storage {

// The whole file as UTF-8 text, or nothing when it does not exist. Other
// failures, text that is not UTF-8 included, give the system's error text.
[[nodiscard]] quillvane::Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents; folders made here are
// owner-only (0700). An existing folder is left as it is.
[[nodiscard]] quillvane::Result<void> create_private_folders(const std::filesystem::path& folder);

struct ReplaceFileError {
  enum class Stage { Write, Rename };
  Stage stage;  // Write: the temporary file; Rename: moving it into place
  quillvane::Error cause;
};

// Replaces `target` whole with `bytes` so that a crash leaves either the old
// or the new file, never a truncated one: the bytes go to a fresh owner-only
// (0600) `temp`, are flushed to disk and renamed over `target`. The file is
// never truncated in place. A failed temporary file is removed.
[[nodiscard]] std::expected<void, ReplaceFileError> replace_file(const std::filesystem::path& target,
                                                                const std::filesystem::path& temp,
                                                                std::string_view bytes);

}  // namespace tallowmere_cli::storage
