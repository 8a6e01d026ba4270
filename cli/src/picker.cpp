/*
 * Runs an interactive file chooser as functions over one mutable FilePicker, with FileExplorer
 * reading folders from disk. Sizes run parallel to the explorer's entries, while visible lists the
 * entry indexes that pass the filter; highlighted and scroll are positions in visible, not entry
 * indexes. A key enters through picker_handle_key, which edits the filter, moves the highlight,
 * toggles a mark or hands folder changes to explorer_key. Once the folder changes, sizes and
 * visible must be rebuilt before the next lookup or drawing. Marks are stored as paths and so
 * outlive such changes. Drawing writes state too: it moves scroll to follow the highlight.
 */
#include "picker.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "terminal/style.hpp"
#include "terminal/text.hpp"
#include "util.hpp"

namespace tallowmere_cli {

namespace {

namespace fs = std::filesystem;
using terminal::KeyEvent;
using terminal::KeyKind;
using terminal::cut_to_columns;
using terminal::cut_with_ellipsis;
using terminal::display_width;
using terminal::drawable;
using terminal::lower_case;
using quillvane::fail;
using quillvane::Result;

// Folders in cyan, marked files bold, sizes in dark grey, the highlighted
// row white on dark grey.
const std::string kCyan = terminal::foreground(terminal::Colour::Cyan);
const std::string kDarkGrey = terminal::foreground(terminal::Colour::DarkGrey);
const std::string kHighlight = terminal::select_graphic(
    {terminal::background_code(terminal::Colour::DarkGrey), terminal::foreground_code(terminal::Colour::White)});
constexpr std::string_view kBold = terminal::kBold;
constexpr std::string_view kReset = terminal::kReset;
constexpr std::string_view kHint = " Type: filter  \u2190/\u2192: folder  Space: select  Enter: confirm  Esc: cancel";

std::string path_text(const fs::path& path) { return drawable(path.string()); }

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// ---- the picker's steps ----

std::optional<std::size_t> current_entry(const FilePicker& picker) {
  if (!picker.highlighted || *picker.highlighted >= picker.visible.size()) return std::nullopt;
  return picker.visible[*picker.highlighted];
}

// Must run whenever the explorer's entries are replaced: entry_row and toggle_mark index sizes by
// entry without a bounds check. Folders and unreadable files get an empty slot, so both lists keep
// the same length.
void compute_sizes(FilePicker& picker) {
  picker.sizes.clear();
  for (const ExplorerEntry& entry : picker.explorer.entries()) {
    std::optional<std::uint64_t> size;
    if (!entry.is_dir) {
      std::error_code ec;
      const std::uintmax_t length = fs::file_size(entry.path, ec);
      if (!ec) size = static_cast<std::uint64_t>(length);
    }
    picker.sizes.push_back(size);
  }
}

// Rebuilds visible and keeps the highlight on the same entry, not the same position. With entry 3
// highlighted, a filter that leaves entries 1 and 3 makes visible {1, 3} and highlighted 1. If
// that entry is filtered out, the first match is highlighted.
void refresh(FilePicker& picker) {
  const std::optional<std::size_t> kept = current_entry(picker);
  const std::string wanted = lower_case(picker.filter);
  picker.visible.clear();
  const auto& entries = picker.explorer.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (wanted.empty() || lower_case(entries[i].name).find(wanted) != std::string::npos) picker.visible.push_back(i);
  }
  picker.highlighted.reset();
  if (picker.visible.empty()) return;
  picker.highlighted = 0;
  if (kept) {
    const auto at = std::find(picker.visible.begin(), picker.visible.end(), *kept);
    if (at != picker.visible.end()) picker.highlighted = static_cast<std::size_t>(at - picker.visible.begin());
  }
}

void select_initial_entry(FilePicker& picker) {
  if (picker.visible.empty()) {
    picker.highlighted.reset();
    return;
  }
  // Skips the parent entry, listed first when there is one. Both callers have an empty filter, so
  // position 1 is the first real entry; a folder with nothing else highlights "../".
  picker.highlighted = picker.explorer.has_parent() && picker.visible.size() >= 2 ? 1 : 0;
  picker.scroll = 0;
}

// Hands `key` to the explorer on the current entry; a new folder starts
// with no filter and its own sizes.
void explorer_key(FilePicker& picker, const KeyEvent& key) {
  // A copy, since handle_key may replace the path that current() refers to. An unchanged folder
  // afterwards means the filter and highlight stay.
  const fs::path before = picker.explorer.current();
  // The explorer acts on its own selected index, which does not follow the picker's highlight, so
  // it is set here.
  if (const std::optional<std::size_t> entry = current_entry(picker)) picker.explorer.select(*entry);
  picker.explorer.handle_key(key);
  if (picker.explorer.current() == before) return;
  picker.filter.clear();
  compute_sizes(picker);
  // The old position would resolve, through the old visible list, to an index that means a
  // different entry in the new folder.
  picker.highlighted.reset();
  refresh(picker);
  select_initial_entry(picker);
}

void move_by(FilePicker& picker, long step, bool wrap) {
  if (picker.visible.empty()) return;
  const long count = static_cast<long>(picker.visible.size());
  long position = static_cast<long>(picker.highlighted.value_or(0)) + step;
  if (wrap) {
    // A negative remainder stays negative in C++, hence the added count: from position 0 of 5, a
    // step of -1 gives -1, then 4.
    position = ((position % count) + count) % count;
  } else {
    position = std::clamp(position, 0L, count - 1);
  }
  picker.highlighted = static_cast<std::size_t>(position);
}

void toggle_mark(FilePicker& picker) {
  const std::optional<std::size_t> entry = current_entry(picker);
  if (!entry) return;
  const ExplorerEntry& file = picker.explorer.entries()[*entry];
  if (file.is_dir) return;
  // Matched by path, because an entry index means something else in another folder. Erasing keeps
  // the other marks in order.
  const auto marked = std::find_if(picker.selected.begin(), picker.selected.end(),
                                   [&](const SelectedFile& s) { return s.path == file.path; });
  if (marked != picker.selected.end()) {
    picker.selected.erase(marked);
  } else {
    picker.selected.push_back(SelectedFile{file.path, picker.sizes[*entry].value_or(0)});
  }
}

std::vector<fs::path> marked_paths(const FilePicker& picker) {
  std::vector<fs::path> paths;
  for (const SelectedFile& file : picker.selected) paths.push_back(file.path);
  return paths;
}

bool is_marked(const FilePicker& picker, const fs::path& path) {
  return std::any_of(picker.selected.begin(), picker.selected.end(),
                     [&](const SelectedFile& s) { return s.path == path; });
}

// ---- drawing ----

// Where the files go, the title that must not be lost: whole while the
// border holds it, the device's name cut with "…" past that.
std::string where_title(const std::optional<PickerTarget>& target, std::size_t room) {
  if (!target) return cut_to_columns(" Share via link ", room);
  const std::string name = drawable(target->display_name);
  const std::string whole = fmt::format(" To: {} ", name);
  constexpr std::size_t kFrame = 6;  // " To: " and the closing blank
  // With room 20, a long name is cut to 14 columns and the frame takes the other 6. At 6 or less
  // no name would fit, so the whole title is cut.
  if (display_width(whole) <= room || room <= kFrame) return cut_to_columns(whole, room);
  return fmt::format(" To: {} ", cut_with_ellipsis(name, room - kFrame));
}

// The current folder in the room the other title leaves, cut at its start
// (its own name is at the end); nothing when not even "…" and one
// character fit.
std::string folder_title(const fs::path& folder, std::size_t room) {
  if (room < 4) return {};
  return fmt::format(" {} ", terminal::cut_start_with_ellipsis(path_text(folder), room - 2));
}

std::string entry_row(const FilePicker& picker, std::size_t entry_index, bool highlighted, std::size_t inner) {
  const ExplorerEntry& entry = picker.explorer.entries()[entry_index];
  const std::optional<std::uint64_t>& size = picker.sizes[entry_index];
  const std::string name = drawable(entry.name);
  std::string text;
  std::string size_text;
  std::size_t used = 0;
  if (size) {
    size_text = format_size(*size);
    const std::size_t size_width = display_width(size_text);
    // One column is kept as a gap. With inner 20 and a 6-column size, the name gets 13; a 5-column
    // name is followed by 20 - 5 - 6 = 9 blanks. Each subtraction is guarded because unsigned
    // values would wrap in a narrow window.
    const std::size_t name_room = inner > size_width + 1 ? inner - size_width - 1 : 0;
    text = cut_with_ellipsis(name, name_room);
    used = display_width(text);
    const std::size_t gap = inner > used + size_width ? inner - used - size_width : 0;
    text += spaces(gap);
    used += gap;
  } else {
    text = cut_with_ellipsis(name, inner);
    used = display_width(text);
  }
  std::string style;
  if (highlighted) {
    style = kHighlight;
  } else if (entry.is_dir) {
    style = kCyan;
  }
  if (!entry.is_dir && is_marked(picker, entry.path)) style += kBold;
  std::string row = style + text;
  if (size) {
    // The reset ends the name's style, so bold must be put back for a marked file. On the
    // highlighted row the style simply runs on, which keeps the bar unbroken.
    if (!highlighted) row += std::string(kReset) + (is_marked(picker, entry.path) ? std::string(kBold) : "") + kDarkGrey;
    row += size_text;
    used += display_width(size_text);
  }
  // Padding goes before the reset so that the highlight's background reaches the right edge.
  if (used < inner) row += spaces(inner - used);
  row += kReset;
  return row;
}

}  // namespace

// ---- the explorer ----

Result<FileExplorer> FileExplorer::open(const fs::path& folder) {
  FileExplorer explorer;
  std::error_code ec;
  // Going up uses parent_path, which works on the path's text; a relative path, or one holding
  // "..", would not lead to the real parent.
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  if (Result<void> changed = explorer.change_to(absolute.lexically_normal()); !changed) {
    return fail(std::move(changed.error()));
  }
  return explorer;
}

// Reads into local lists and assigns the members at the very end, so a failure leaves the previous
// folder, listing and selection in place.
Result<void> FileExplorer::change_to(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  std::vector<ExplorerEntry> folders;
  std::vector<ExplorerEntry> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code type_ec;
    const bool is_dir = fs::is_directory(path, type_ec);  // links followed
    std::string name = path.filename().string();
    if (is_dir) {
      folders.push_back(ExplorerEntry{name + "/", path, true});
    } else {
      files.push_back(ExplorerEntry{std::move(name), path, false});
    }
  }
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  // Compares bytes, so "Z" precedes "a"; folders are compared with their slash, so "a-b/" precedes
  // "a/".
  const auto by_name = [](const ExplorerEntry& a, const ExplorerEntry& b) { return a.name < b.name; };
  std::sort(folders.begin(), folders.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  std::vector<ExplorerEntry> entries;
  // Added after sorting to stay at index 0, as select_initial_entry expects. The root has no
  // relative part and gets none.
  if (folder.has_relative_path()) entries.push_back(ExplorerEntry{"../", folder.parent_path(), true});
  entries.insert(entries.end(), std::make_move_iterator(folders.begin()), std::make_move_iterator(folders.end()));
  entries.insert(entries.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  current_ = folder;
  entries_ = std::move(entries);
  selected_ = 0;
  return {};
}

void FileExplorer::handle_key(const KeyEvent& key) {
  switch (key.code.kind) {
    case KeyKind::Enter:
    case KeyKind::Right:
      if (selected_ < entries_.size() && entries_[selected_].is_dir) {
        const fs::path target = entries_[selected_].path;
        (void)change_to(target);  // an unreadable folder is simply not entered
      }
      break;
    case KeyKind::Left:
      if (has_parent()) (void)change_to(current_.parent_path());
      break;
    default: break;
  }
}

// ---- the picker ----

std::unique_ptr<FilePicker> build_file_picker(std::optional<PickerTarget> target, FileExplorer explorer) {
  auto picker = std::make_unique<FilePicker>();
  picker->explorer = std::move(explorer);
  picker->target = std::move(target);
  compute_sizes(*picker);
  refresh(*picker);
  select_initial_entry(*picker);
  return picker;
}

Result<std::unique_ptr<FilePicker>> open_file_picker(std::optional<PickerTarget> target) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return fail(fmt::format("Could not read the working folder: {}", ec.message()));
  Result<FileExplorer> explorer = FileExplorer::open(here);
  if (!explorer) return fail(std::move(explorer.error()));
  return build_file_picker(std::move(target), std::move(*explorer));
}

PickerOutcome picker_handle_key(FilePicker& picker, const KeyEvent& key) {
  switch (key.code.kind) {
    case KeyKind::Backspace:
      if (!picker.filter.empty()) {
        // The last whole character.
        std::size_t cut = picker.filter.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(picker.filter[cut]) & 0xC0) == 0x80) --cut;
        // cut now stands on the character's first byte; UTF-8 continuation bytes start with the
        // bits 10. For "aé" (61 C3 A9) it goes from 2 to 1, leaving "a".
        picker.filter.erase(cut);
        refresh(picker);
      }
      break;
    case KeyKind::Enter: {
      const std::optional<std::size_t> entry = current_entry(picker);
      if (!entry) {
        if (!picker.selected.empty()) return {PickerOutcome::Confirm{marked_paths(picker)}};
        break;
      }
      const ExplorerEntry& current = picker.explorer.entries()[*entry];
      if (!current.is_dir) {
        // Marks win over the highlight: when there are some, the highlighted file is returned only
        // if marked too.
        if (!picker.selected.empty()) return {PickerOutcome::Confirm{marked_paths(picker)}};
        return {PickerOutcome::Confirm{{current.path}}};
      }
      explorer_key(picker, key);
      break;
    }
    case KeyKind::Left: explorer_key(picker, key); break;
    case KeyKind::Right: {
      const std::optional<std::size_t> entry = current_entry(picker);
      // With no entry, explorer_key would leave the explorer's earlier selection in place and
      // could enter a folder the filter hides.
      if (entry && picker.explorer.entries()[*entry].is_dir) explorer_key(picker, key);
      break;
    }
    case KeyKind::Up: move_by(picker, -1, true); break;
    case KeyKind::Down: move_by(picker, 1, true); break;
    case KeyKind::Home:
      if (!picker.visible.empty()) picker.highlighted = 0;
      break;
    case KeyKind::End:
      if (!picker.visible.empty()) picker.highlighted = picker.visible.size() - 1;
      break;
    // Cast before negating: the step is an unsigned std::size_t, and its negation would wrap.
    case KeyKind::PageUp: move_by(picker, -static_cast<long>(kPickerPageStep), false); break;
    case KeyKind::PageDown: move_by(picker, static_cast<long>(kPickerPageStep), false); break;
    case KeyKind::Char:
      if (key.modifiers.control || key.modifiers.alt) break;
      if (key.code.character == U' ') {
        toggle_mark(picker);
      } else {
        utf8proc_uint8_t buffer[4];
        const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(key.code.character), buffer);
        // utf8proc writes at most 4 bytes and returns 0 for a value beyond Unicode's range, which
        // is ignored here.
        if (n <= 0) break;
        picker.filter.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        refresh(picker);
      }
      break;
    case KeyKind::Esc:
      if (picker.filter.empty()) return {PickerOutcome::Dismiss{}};
      picker.filter.clear();
      refresh(picker);
      break;
    default: break;
  }
  return {PickerOutcome::Continue{}};
}

terminal::Frame render_file_picker(FilePicker& picker, std::uint16_t columns, std::uint16_t rows) {
  const std::size_t width = columns;
  const std::size_t height = rows;
  std::vector<std::string> frame;
  if (height < 2 || width < 2) return frame;
  // The last two rows hold the status and the hint. Of 24 rows the box takes 22, its borders 2 and
  // the list 20; under 4 rows there is no box.
  const std::size_t box_height = height - 2;
  const std::size_t inner = width - 2;

  if (box_height >= 2) {
    // Built first because the folder's title gets the remaining room; the unsigned subtraction
    // relies on this title being no wider than inner.
    const std::string to_title = where_title(picker.target, inner);
    frame.push_back(terminal::box_top(width, folder_title(picker.explorer.current(), inner - display_width(to_title)),
                                      to_title));
    const std::size_t list_rows = box_height - 2;
    // Keep the highlighted row in view.
    if (picker.highlighted) {
      const std::size_t at = *picker.highlighted;
      if (at < picker.scroll) picker.scroll = at;
      // Scrolls just far enough to make the highlight the last row: with 20 rows, position 25 and
      // scroll 0, scroll becomes 25 - 20 + 1 = 6.
      if (list_rows > 0 && at >= picker.scroll + list_rows) picker.scroll = at - list_rows + 1;
    }
    // A highlight already keeps scroll inside the list; this handles an emptied list, where scroll
    // may be left over from before.
    if (picker.scroll >= picker.visible.size()) picker.scroll = 0;
    for (std::size_t row = 0; row < list_rows; ++row) {
      const std::size_t position = picker.scroll + row;
      frame.push_back(terminal::box_side(position < picker.visible.size()
                                             ? entry_row(picker, picker.visible[position],
                                                         picker.highlighted == position, inner)
                                             : spaces(inner)));
    }
    std::string filter_title;
    if (!picker.filter.empty()) {
      const std::string count = picker.visible.empty()
                                    ? std::string(" no matches")
                                    : fmt::format(" {} of {}", picker.visible.size(), picker.explorer.entries().size());
      filter_title = fmt::format(" Filter: {} ({}) ", drawable(picker.filter), count);
    }
    frame.push_back(terminal::box_bottom(width, filter_title));
  }
  std::uint64_t total = 0;
  for (const SelectedFile& file : picker.selected) total += file.size;
  const std::string status =
      picker.selected.empty()
          ? std::string(" No files selected")
          : fmt::format(" Selected: {} file{}, {}", picker.selected.size(), picker.selected.size() == 1 ? "" : "s",
                        format_size(total));
  frame.push_back(cut_to_columns(status, width));
  frame.push_back(cut_to_columns(kHint, width));
  return frame;
}

}  // namespace tallowmere_cli
