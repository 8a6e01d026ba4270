// What a send offers: files and folders, or a text.
#include "app/sending.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <quillvane/util/utf8.hpp>

#include "app/mime_table.hpp"
#include "platform/console.hpp"
#include "platform/os_text.hpp"
#include "util.hpp"

namespace tallowmere_cli::app {

namespace {

namespace fs = std::filesystem;
using quillvane::fail;
using quillvane::Result;
using quillvane::model::FileDto;

constexpr std::string_view kOctetStream = "application/octet-stream";

// The system's message with its number: code 2 gives "No such file or directory (os error 2)".
// Callers pass a saved or fresh errno, as any call in between may change it.
std::string os_error_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

// Path bytes as text, each invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) { return quillvane::util::replace_invalid_utf8(bytes); }

// A fresh random version 4 UUID from the system's generator, whose bytes
// are fetched for many ids at a time: a system call per id cost a folder of
// small files more than the rest of their offer.
std::string random_uuid() {
  constexpr std::size_t kIdBytes = 16;
  // 1024 bytes, enough for 64 ids. Each thread has its own pool and position, so no lock is needed
  // and no two threads hand out the same bytes.
  thread_local std::array<std::uint8_t, kIdBytes * 64> pool{};
  // Starting at the end marks the pool as used up, so a thread's first call fills it.
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for at this size, so the rest is fetched until
    // the pool is full. On a failure `used` stays at the end, and the next call tries to fill the
    // pool again.
    while (filled < pool.size()) {
      const ssize_t n = ::getrandom(pool.data() + filled, pool.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return boost::uuids::to_string(boost::uuids::random_generator()());  // which reports the failure
      filled += static_cast<std::size_t>(n);
    }
    used = 0;
  }
  boost::uuids::uuid id{};
  std::memcpy(id.data, pool.data() + used, kIdBytes);
  used += kIdBytes;
  // The upper half of the byte becomes 4 and the lower half stays random: 0xAB turns into 0x4B.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  // The two top bits become 10 and six stay random: 0xFF turns into 0xBF.
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

bool is_normal_component(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != ".." && text != "/";
}

// The last component of `path` when it is a name: "." components and a
// trailing separator are passed over, and a path ending in ".." or at a root
// has none.
std::optional<std::string> last_name(const fs::path& path) {
  std::vector<fs::path> components(path.begin(), path.end());
  while (!components.empty() && (components.back().empty() || components.back() == ".")) components.pop_back();
  if (components.empty() || !is_normal_component(components.back())) return std::nullopt;
  return lossy_text(components.back().native());
}

// The type a directory entry tells; none when the file system does not tell
// it there.
std::optional<fs::file_type> entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    // DT_UNKNOWN ends here too; walk_folder then asks for the entry's own status.
    default: return std::nullopt;
  }
}

// Every entry below `folder`, each folder's entries in file-name order,
// without following links. The type comes from the directory entry, as a
// rule without a stat of each file.
void walk_folder(const fs::path& folder, std::vector<WalkEntry>& out) {
  DIR* listing = ::opendir(folder.c_str());
  // A folder that cannot be opened becomes an entry with an error, so the walk of its siblings
  // goes on.
  if (listing == nullptr) {
    out.push_back(WalkEntry{folder, fs::file_type::none, os_error_text(errno)});
    return;
  }
  // All names are read and the listing closed before any subfolder is entered, so a deep tree
  // holds just one directory open at a time.
  std::vector<std::pair<std::string, unsigned char>> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // only a cleared errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name, entry->d_type);
  }
  // Saved before closedir, which may overwrite errno.
  const int read_error = errno;
  ::closedir(listing);
  // The names read before the error are still walked below; the error is reported in addition to
  // them.
  if (read_error != 0) out.push_back(WalkEntry{folder, fs::file_type::none, os_error_text(read_error)});
  // The order of readdir is up to the file system. Sorting makes it repeatable, by bytes: "B"
  // comes before "a".
  std::sort(names.begin(), names.end());
  for (auto& [name, d_type] : names) {
    fs::path path = folder / name;
    std::optional<fs::file_type> type = entry_type(d_type);
    if (!type) {
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      if (ec) {
        out.push_back(WalkEntry{std::move(path), fs::file_type::none, os_error_text(ec.value())});
        continue;
      }
      type = status.type();
    }
    out.push_back(WalkEntry{path, *type, std::nullopt});
    // A link to a folder has the type symlink here and is not entered, so links that form a loop
    // cannot make this recursion endless.
    if (*type == fs::file_type::directory) walk_folder(path, out);
  }
}

// A file that can be offered: a regular file (links followed) that opens for
// reading; its metadata.
std::optional<struct ::stat> readable_file(const fs::path& path) {
  struct ::stat status {};
  // The type is checked before the open because opening a FIFO for reading would block until a
  // writer appears.
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return status;
}

}  // namespace

// ---- text ----

void strip_line_end(std::string& text) {
  // Takes off one line end at most: "a\r\n" becomes "a", "a\n\n" becomes "a\n", and a "\r" without
  // "\n" after it stays.
  if (!text.ends_with('\n')) return;
  text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
}

Result<std::string> read_text_input(int fd) {
  std::string text;
  // One byte more than allowed: input of exactly the maximum stays below this limit and passes,
  // while longer input reaches it and is refused without being read to its end.
  const std::size_t limit = kMaxTextInputBytes + 1;
  std::size_t used = 0;
  while (used < limit) {
    // The buffer starts at 65536 bytes and then grows to twice what was read, up to the limit. It
    // is larger than `used` each time, so read is never asked for zero bytes and a result of 0
    // means the end of the input.
    text.resize(std::min(limit, std::max<std::size_t>(used * 2, 65536)));
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  // Cuts off the unread rest of the buffer, whose zero bytes would otherwise count as text.
  text.resize(used);
  if (used == limit) {
    return fail(fmt::format("Input is longer than {} MB; save it to a file and send the file instead",
                            kMaxTextInputBytes / 1'000'000));
  }
  // Checked on the whole input, since a character's bytes can be split between two reads.
  if (!platform::is_text(text)) return fail("Input is not UTF-8 text; save it to a file and send the file instead");
  strip_line_end(text);
  return text;
}

Result<std::string> resolve_text_argument(std::string_view value) {
  std::string text;
  if (value == "-") {
    if (platform::stdin_is_terminal()) {
      std::fputs("Reading the text from stdin, end it with Ctrl+D (Ctrl+Z, Enter on Windows)\n", stderr);
      std::fflush(stderr);
    }
    Result<std::string> read = read_text_input(STDIN_FILENO);
    if (!read) return read;
    text = std::move(*read);
  } else {
    text = std::string(value);
  }
  // Checked after the line end is gone, so an input of a bare newline counts as empty too. Text
  // given as the argument itself keeps its line end.
  if (text.empty()) return fail("Nothing to send: the text is empty");
  return text;
}

// ---- paths ----

std::optional<std::string> directory_transfer_name(const fs::path& folder) {
  std::error_code ec;
  // Makes the path absolute and resolves "..", "." and links, so "." takes the name of the working
  // directory. The root still has no name.
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  return last_name(canonical);
}

// Builds the offered name from the folder's name and the path below it, joined by "/": with the
// folder "/home/photos" sent as "photos", "/home/photos/a/b.jpg" becomes "photos/a/b.jpg". An
// entry with an error is passed on, and one that is neither that nor a regular file gives nothing,
// which silently leaves out links, folders and devices.
std::optional<CollectedEntry> walk_entry_to_file(std::string_view folder_name, const fs::path& folder,
                                                 const WalkEntry& entry) {
  if (entry.error) {
    const fs::path& named = entry.path.empty() ? folder : entry.path;
    return CollectedEntry(CollectedError{named, *entry.error});
  }
  if (entry.type != fs::file_type::regular) return std::nullopt;
  std::string name(folder_name);
  for (const fs::path& component : entry.path.lexically_relative(folder)) {
    // Keeps "." and ".." out of the name the receiver gets.
    if (!is_normal_component(component)) continue;
    name += '/';
    name += lossy_text(component.native());
  }
  return CollectedEntry(CollectedFile{entry.path, std::move(name)});
}

std::vector<CollectedEntry> collect_send_files(const fs::path& path) {
  struct ::stat status {};
  // stat follows links, so a link named by the user is sent as the file or folder it points to,
  // under the link's own name; links found inside a folder are left out instead.
  if (::stat(path.c_str(), &status) != 0) return {CollectedError{path, os_error_text(errno)}};
  if (S_ISREG(status.st_mode)) return {CollectedFile{path, last_name(path).value_or("unnamed")}};
  if (!S_ISDIR(status.st_mode)) return {CollectedError{path, "not a regular file or directory"}};

  std::optional<std::string> name = last_name(path);
  // For paths such as "." or "photos/..", whose own last component is no name.
  if (!name) name = directory_transfer_name(path);
  if (!name) return {CollectedError{path, "directory has no transferable name"}};
  std::vector<WalkEntry> walked;
  walk_folder(path, walked);
  std::vector<CollectedEntry> entries;
  for (const WalkEntry& entry : walked) {
    if (auto collected = walk_entry_to_file(*name, path, entry)) entries.push_back(std::move(*collected));
  }
  // A folder without regular files gives an empty list, which is not an error.
  return entries;
}

std::string path_extension_text(const fs::path& path) {
  const std::string extension = path.extension().native();
  // "a.tar.gz" gives "gz". A name ending in a dot has the extension ".", which counts as none, as
  // does one that is not valid text; ".profile" has none to begin with.
  if (extension.size() <= 1 || !platform::is_text(extension)) return {};
  return extension.substr(1);  // without the dot
}

std::string mime_type_for_extension(std::string_view extension) {
  if (extension.empty()) return std::string(kOctetStream);
  std::string key(extension);
  // Lowers ASCII letters only, whatever the locale: "JPG" is looked up as "jpg", and other bytes
  // stay as they are.
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  if (const std::string_view* type = find_mime_type(key)) return std::string(*type);
  return std::string(kOctetStream);
}

// ---- offers ----

FileOffer build_file_offer(TerminalPrinter& printer, const std::vector<fs::path>& paths) {
  // Stays empty, with a total of 0, when every path is skipped. A path given twice is offered
  // twice, as each file gets its own id.
  FileOffer offer;
  for (const fs::path& given : paths) {
    for (CollectedEntry& entry : collect_send_files(given)) {
      if (auto* error = std::get_if<CollectedError>(&entry)) {
        printer.print_tagged(LineTag::S,
                             fmt::format("Skipping unreadable path: {} ({})", error->path.string(), error->error));
        continue;
      }
      auto& file = std::get<CollectedFile>(entry);
      // Checked again just before it is offered, and opened once: a file that
      // cannot be read would otherwise fail the whole send after the
      // receiver accepted it.
      const std::optional<struct ::stat> status = readable_file(file.path);
      if (!status) {
        printer.print_tagged(LineTag::S, fmt::format("Skipping unreadable file: {}", file.path.string()));
        continue;
      }
      const auto size = static_cast<std::uint64_t>(status->st_size);
      FileDto dto{
          .id = random_uuid(),
          .file_name = std::move(file.name),
          .size = size,
          .file_type = mime_type_for_extension(path_extension_text(file.path)),
          .sha256 = std::nullopt,
          .preview = std::nullopt,
          .metadata = quillvane::model::file_metadata_from_times(*status),
      };
      // Stops at the largest value instead of wrapping round to a small total.
      offer.total = saturating_add(offer.total, size);
      std::string id = dto.id;
      // Files and sources share the id as their key. The source keeps the path's own bytes, so a
      // file whose offered name had invalid bytes replaced can still be opened.
      offer.sources.emplace(id, OfferSource{OfferSource::Path{file.path.native()}});
      offer.files.emplace(std::move(id), std::move(dto));
    }
  }
  return offer;
}

// Offers the text as one file, with the text itself as its preview when it is short enough to be a
// message. The source holds the text in both cases. Sizes count bytes, not characters.
FileOffer build_text_offer(TerminalPrinter& printer, std::string text) {
  FileDto dto{
      .id = random_uuid(),
      .file_name = {},
      .size = text.size(),
      .file_type = "text/plain",
      .sha256 = std::nullopt,
      .preview = std::nullopt,
      .metadata = std::nullopt,
  };
  if (text.size() <= kMaxMessagePreviewBytes) {
    dto.preview = text;
  } else {
    printer.print_tagged(LineTag::S, "Text too long for a message, sending it as a file");
  }
  // Named after the id, so that two texts do not share a file name.
  dto.file_name = fmt::format("{}.txt", dto.id);
  FileOffer offer;
  offer.total = dto.size;
  // Copied first, because `dto` is moved into the offer below together with its id.
  std::string id = dto.id;
  offer.sources.emplace(id, OfferSource{OfferSource::Text{std::move(text)}});
  offer.files.emplace(std::move(id), std::move(dto));
  return offer;
}

}  // namespace tallowmere_cli::app
