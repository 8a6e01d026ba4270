#include "picker.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "platform/console.hpp"
#include "text_width.hpp"
#include "util.hpp"

namespace tallowmere_cli {

namespace {

namespace fs = std::filesystem;
using app::KeyEvent;
using app::KeyKind;
using quillvane::fail;
using quillvane::Result;

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kDarkGrey = "\x1b[90m";
constexpr std::string_view kHighlight = "\x1b[100;97m";  // dark grey background, white text
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kHint = " Type: filter  \u2190/\u2192: folder  Space: select  Enter: confirm  Esc: cancel";



std::string lower_case(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](char32_t c, std::string_view) {
    const utf8proc_int32_t lower = utf8proc_tolower(static_cast<utf8proc_int32_t>(c));
    utf8proc_uint8_t buffer[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(lower, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
  });
  return out;
}

// A name as it may be drawn: control characters (from the file system) would
// move the cursor, so they show as U+FFFD.
std::string drawable(std::string_view text) {
  std::string out;
  for_each_code_point(text, [&](char32_t c, std::string_view bytes) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      out += "\uFFFD";
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string path_text(const fs::path& path) { return drawable(path.string()); }

std::string spaces(std::size_t n) { return std::string(n, ' '); }

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A text cut to `columns`, ending with "…" when it had to be cut.
std::string fit_with_ellipsis(std::string_view text, std::size_t columns) {
  if (display_width(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  return cut_to_columns(text, columns - 1) + std::string(kEllipsis);
}

class TerminalSurface final : public DrawSurface {
 public:
  std::pair<std::uint16_t, std::uint16_t> size() const override {
    winsize window{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 0 && window.ws_row > 0) {
      return {window.ws_col, window.ws_row};
    }
    return {80, 24};
  }
  void draw(const std::vector<std::string>& rows) override {
    std::string frame;
    for (std::size_t row = 0; row < rows.size(); ++row) {
      frame += platform::move_to(0, static_cast<std::uint16_t>(row));
      frame += rows[row];
      frame += kReset;
      frame += "\x1b[K";
    }
    (void)platform::write_stdout(frame);  // a frame that cannot be drawn is not worth a failure
  }
};

// ---- the picker's steps ----

std::optional<std::size_t> current_entry(const FilePicker& picker) {
  if (!picker.highlighted || *picker.highlighted >= picker.visible.size()) return std::nullopt;
  return picker.visible[*picker.highlighted];
}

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
  picker.highlighted = picker.explorer.has_parent() && picker.visible.size() >= 2 ? 1 : 0;
  picker.scroll = 0;
}

// Hands `key` to the explorer on the current entry; a new folder starts
// with no filter and its own sizes.
void explorer_key(FilePicker& picker, const KeyEvent& key) {
  const fs::path before = picker.explorer.current();
  if (const std::optional<std::size_t> entry = current_entry(picker)) picker.explorer.select(*entry);
  picker.explorer.handle_key(key);
  if (picker.explorer.current() == before) return;
  picker.filter.clear();
  compute_sizes(picker);
  picker.highlighted.reset();
  refresh(picker);
  select_initial_entry(picker);
}

void move_by(FilePicker& picker, long step, bool wrap) {
  if (picker.visible.empty()) return;
  const long count = static_cast<long>(picker.visible.size());
  long position = static_cast<long>(picker.highlighted.value_or(0)) + step;
  if (wrap) {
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

// A border row: `left` and `right` corners around `fill`, with the titles
// laid over it from the left and from the right.
std::string border_row(std::size_t width, std::string_view left, std::string_view right, std::string left_title,
                       std::string right_title) {
  if (width < 2) return std::string(width, ' ');
  const std::size_t inner = width - 2;
  left_title = cut_to_columns(left_title, inner);
  const std::size_t left_width = display_width(left_title);
  right_title = cut_to_columns(right_title, inner - left_width);
  const std::size_t right_width = display_width(right_title);
  std::string row(left);
  row += left_title;
  row += repeat("\u2500", inner - left_width - right_width);
  row += right_title;
  row += right;
  return row;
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
    const std::size_t name_room = inner > size_width + 1 ? inner - size_width - 1 : 0;
    text = fit_with_ellipsis(name, name_room);
    used = display_width(text);
    const std::size_t gap = inner > used + size_width ? inner - used - size_width : 0;
    text += spaces(gap);
    used += gap;
  } else {
    text = fit_with_ellipsis(name, inner);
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
    if (!highlighted) row += std::string(kReset) + (is_marked(picker, entry.path) ? std::string(kBold) : "") + std::string(kDarkGrey);
    row += size_text;
    used += display_width(size_text);
  }
  if (used < inner) row += spaces(inner - used);
  row += kReset;
  return row;
}

}  // namespace

// ---- the explorer ----

Result<FileExplorer> FileExplorer::open(const fs::path& folder) {
  FileExplorer explorer;
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return fail(fmt::format("{}: {}", folder.string(), ec.message()));
  if (Result<void> changed = explorer.change_to(absolute.lexically_normal()); !changed) {
    return fail(std::move(changed.error()));
  }
  return explorer;
}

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
  const auto by_name = [](const ExplorerEntry& a, const ExplorerEntry& b) { return a.name < b.name; };
  std::sort(folders.begin(), folders.end(), by_name);
  std::sort(files.begin(), files.end(), by_name);
  std::vector<ExplorerEntry> entries;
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

std::unique_ptr<DrawSurface> terminal_surface() { return std::make_unique<TerminalSurface>(); }

std::unique_ptr<FilePicker> build_file_picker(std::optional<PickerTarget> target, FileExplorer explorer,
                                              std::unique_ptr<DrawSurface> surface) {
  auto picker = std::make_unique<FilePicker>();
  picker->explorer = std::move(explorer);
  picker->surface = surface ? std::move(surface) : terminal_surface();
  picker->target = std::move(target);
  compute_sizes(*picker);
  refresh(*picker);
  select_initial_entry(*picker);
  draw_file_picker(*picker);
  return picker;
}

Result<std::unique_ptr<FilePicker>> open_file_picker_inline(std::optional<PickerTarget> target) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return fail(fmt::format("Could not read the working folder: {}", ec.message()));
  Result<FileExplorer> explorer = FileExplorer::open(here);
  if (!explorer) return fail(std::move(explorer.error()));
  return build_file_picker(std::move(target), std::move(*explorer));
}

Result<std::unique_ptr<FilePicker>> open_file_picker(std::optional<PickerTarget> target) {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return fail(fmt::format("Could not read the working folder: {}", ec.message()));
  Result<FileExplorer> explorer = FileExplorer::open(here);
  if (!explorer) return fail(std::move(explorer.error()));
  if (Result<void> entered = enter_overlay_screen(); !entered) return fail(std::move(entered.error()));
  return build_file_picker(std::move(target), std::move(*explorer));
}

void close_file_picker(std::unique_ptr<FilePicker> picker) {
  leave_overlay_screen();
  picker.reset();
}

PickerOutcome picker_handle_key(FilePicker& picker, const KeyEvent& key) {
  switch (key.code.kind) {
    case KeyKind::Backspace:
      if (!picker.filter.empty()) {
        // The last whole character.
        std::size_t cut = picker.filter.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(picker.filter[cut]) & 0xC0) == 0x80) --cut;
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
        if (!picker.selected.empty()) return {PickerOutcome::Confirm{marked_paths(picker)}};
        return {PickerOutcome::Confirm{{current.path}}};
      }
      explorer_key(picker, key);
      break;
    }
    case KeyKind::Left: explorer_key(picker, key); break;
    case KeyKind::Right: {
      const std::optional<std::size_t> entry = current_entry(picker);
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
    case KeyKind::PageUp: move_by(picker, -static_cast<long>(kPickerPageStep), false); break;
    case KeyKind::PageDown: move_by(picker, static_cast<long>(kPickerPageStep), false); break;
    case KeyKind::Char:
      if (key.modifiers.control || key.modifiers.alt) break;
      if (key.code.character == U' ') {
        toggle_mark(picker);
      } else {
        utf8proc_uint8_t buffer[4];
        const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(key.code.character), buffer);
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
  draw_file_picker(picker);
  return {PickerOutcome::Continue{}};
}

std::vector<std::string> render_file_picker(FilePicker& picker, std::uint16_t columns, std::uint16_t rows) {
  const std::size_t width = columns;
  const std::size_t height = rows;
  std::vector<std::string> frame;
  if (height < 2 || width < 2) return frame;
  const std::size_t box_height = height - 2;
  const std::size_t inner = width - 2;

  std::string to_title = picker.target ? fmt::format(" To: {} ", drawable(picker.target->display_name))
                                       : std::string(" Share via link ");
  if (box_height >= 2) {
    frame.push_back(border_row(width, "\u250c", "\u2510", fmt::format(" {} ", path_text(picker.explorer.current())),
                               std::move(to_title)));
    const std::size_t list_rows = box_height - 2;
    // Keep the highlighted row in view.
    if (picker.highlighted) {
      const std::size_t at = *picker.highlighted;
      if (at < picker.scroll) picker.scroll = at;
      if (list_rows > 0 && at >= picker.scroll + list_rows) picker.scroll = at - list_rows + 1;
    }
    if (picker.scroll >= picker.visible.size()) picker.scroll = 0;
    for (std::size_t row = 0; row < list_rows; ++row) {
      const std::size_t position = picker.scroll + row;
      std::string line = "\u2502";
      if (position < picker.visible.size()) {
        line += entry_row(picker, picker.visible[position], picker.highlighted == position, inner);
      } else {
        line += spaces(inner);
      }
      line += "\u2502";
      frame.push_back(std::move(line));
    }
    std::string filter_title;
    if (!picker.filter.empty()) {
      const std::string count = picker.visible.empty()
                                    ? std::string(" no matches")
                                    : fmt::format(" {} of {}", picker.visible.size(), picker.explorer.entries().size());
      filter_title = fmt::format(" Filter: {} ({}) ", drawable(picker.filter), count);
    }
    frame.push_back(border_row(width, "\u2514", "\u2518", std::move(filter_title), {}));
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

void draw_file_picker(FilePicker& picker) {
  if (!picker.surface) return;
  const auto [columns, rows] = picker.surface->size();
  picker.surface->draw(render_file_picker(picker, columns, rows));
}

}  // namespace tallowmere_cli
