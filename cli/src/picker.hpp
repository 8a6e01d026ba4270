#pragma once
// The file picker: a full-screen overlay listing one folder at a time, in
// which the user filters by typing, moves with the arrow and page keys,
// enters and leaves folders, marks files with Space and confirms with Enter.
// It takes its keys from the loop one at a time and redraws after each.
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

#include "app/keys.hpp"
#include "text_width.hpp"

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
  void handle_key(const app::KeyEvent& key);

 private:
  [[nodiscard]] quillvane::Result<void> change_to(const std::filesystem::path& folder);

  std::filesystem::path current_;
  std::vector<ExplorerEntry> entries_;
  std::size_t selected_ = 0;
};

// ---- the drawing surface ----

// Where a frame goes: the terminal, or nothing (tests).
class DrawSurface {
 public:
  virtual ~DrawSurface() = default;
  // Columns and rows.
  virtual std::pair<std::uint16_t, std::uint16_t> size() const = 0;
  // One whole frame, one styled text per row.
  virtual void draw(const std::vector<std::string>& rows) = 0;
};

// Draws nothing, of a fixed size; keeps the last frame for a look at it.
class NullSurface final : public DrawSurface {
 public:
  NullSurface(std::uint16_t columns, std::uint16_t rows) : columns_(columns), rows_(rows) {}
  std::pair<std::uint16_t, std::uint16_t> size() const override { return {columns_, rows_}; }
  void draw(const std::vector<std::string>& rows) override { last_frame = rows; }
  std::vector<std::string> last_frame;

 private:
  std::uint16_t columns_;
  std::uint16_t rows_;
};

// Standard output, sized by the terminal (80 x 24 when it tells nothing).
[[nodiscard]] std::unique_ptr<DrawSurface> terminal_surface();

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
  std::unique_ptr<DrawSurface> surface;
  std::vector<SelectedFile> selected;  // in the order they were marked
  std::string filter;
  std::vector<std::size_t> visible;                  // indexes into the explorer's entries
  std::vector<std::optional<std::uint64_t>> sizes;   // one per explorer entry; none for folders
  std::optional<PickerTarget> target;
  std::optional<std::size_t> highlighted;  // a position in `visible`
  std::size_t scroll = 0;                  // the first listed position
};

// On the working folder, on the overlay screen; fails when the folder cannot
// be read or the screen cannot be switched.
[[nodiscard]] quillvane::Result<std::unique_ptr<FilePicker>> open_file_picker(std::optional<PickerTarget> target);
// The same on a screen some overlay already holds.
[[nodiscard]] quillvane::Result<std::unique_ptr<FilePicker>> open_file_picker_inline(
    std::optional<PickerTarget> target);
// The picker on `explorer`, drawn on `surface` (the terminal when null).
[[nodiscard]] std::unique_ptr<FilePicker> build_file_picker(std::optional<PickerTarget> target,
                                                            FileExplorer explorer,
                                                            std::unique_ptr<DrawSurface> surface = nullptr);

[[nodiscard]] PickerOutcome picker_handle_key(FilePicker& picker, const app::KeyEvent& key);

void draw_file_picker(FilePicker& picker);
// The rows of one frame of `columns` x `rows` cells.
[[nodiscard]] std::vector<std::string> render_file_picker(FilePicker& picker, std::uint16_t columns,
                                                          std::uint16_t rows);

// Leaves the overlay screen and drops the picker.
void close_file_picker(std::unique_ptr<FilePicker> picker);


}  // namespace tallowmere_cli
