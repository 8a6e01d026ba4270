#pragma once
// The file picker: a full-screen overlay listing one folder at a time, in
// which the user filters by typing, moves with the arrow and page keys,
// enters and leaves folders, marks files with Space and confirms with Enter.
// It takes its keys from the loop one at a time and gives back an outcome;
// its owner draws its frame (after each key that keeps it open).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quillvane/util/error.hpp>

#include "terminal/frame.hpp"
#include "terminal/keys.hpp"

namespace tallowmere_cli {

// ---- the explorer widget ----

struct ExplorerEntry {
  std::string name;  // as listed: "../" for the parent, a folder with a trailing "/"
  std::filesystem::path path;
  bool is_dir = false;
};

// One folder's listing: the parent entry first when the folder has one,
// then its folders, then its other entries, each group in name order;
// hidden entries included. Links count as what they point to.
class FileExplorer {
 public:
  [[nodiscard]] static quillvane::Result<FileExplorer> open(const std::filesystem::path& folder);

  const std::vector<ExplorerEntry>& entries() const { return entries_; }
  const std::filesystem::path& current() const { return current_; }
  bool has_parent() const { return current_.has_relative_path(); }
  std::size_t selected() const { return selected_; }
  void select(std::size_t index) { selected_ = index < entries_.size() ? index : 0; }

  // Enter or Right enters the selected folder (the parent entry goes up),
  // Left goes to the parent folder; a folder that cannot be read is not
  // entered. Other keys do nothing.
  void handle_key(const terminal::KeyEvent& key);

 private:
  [[nodiscard]] quillvane::Result<void> change_to(const std::filesystem::path& folder);

  std::filesystem::path current_;
  std::vector<ExplorerEntry> entries_;
  std::size_t selected_ = 0;
};

// ---- the picker ----

// The device the picked files go to; none: they are shared by link.
struct PickerTarget {
  std::string device_key;  // fingerprint
  std::string display_name;
};

struct SelectedFile {
  std::filesystem::path path;
  std::uint64_t size = 0;  // 0 when it could not be read
};

struct PickerOutcome {
  struct Continue {};
  struct Confirm {
    std::vector<std::filesystem::path> paths;
  };
  struct Dismiss {};
  std::variant<Continue, Confirm, Dismiss> value;
};

inline constexpr std::size_t kPickerPageStep = 12;

struct FilePicker {
  FileExplorer explorer;
  std::vector<SelectedFile> selected;  // in the order they were marked
  std::string filter;
  std::vector<std::size_t> visible;                  // indexes into the explorer's entries
  std::vector<std::optional<std::uint64_t>> sizes;   // one per explorer entry; none for folders
  std::optional<PickerTarget> target;
  std::optional<std::size_t> highlighted;  // a position in `visible`
  std::size_t scroll = 0;                  // the first listed position
};

// On the working folder; fails when the folder cannot be read. The screen
// is the owner's.
[[nodiscard]] quillvane::Result<std::unique_ptr<FilePicker>> open_file_picker(std::optional<PickerTarget> target);
// The picker on `explorer`.
[[nodiscard]] std::unique_ptr<FilePicker> build_file_picker(std::optional<PickerTarget> target,
                                                            FileExplorer explorer);

// The key's outcome; after every Continue the picker is to be drawn again.
[[nodiscard]] PickerOutcome picker_handle_key(FilePicker& picker, const terminal::KeyEvent& key);

// The rows of one frame of `columns` x `rows` cells.
[[nodiscard]] terminal::Frame render_file_picker(FilePicker& picker, std::uint16_t columns, std::uint16_t rows);

}  // namespace tallowmere_cli
