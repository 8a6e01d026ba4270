// What a send offers: files and folders from disk, texts, and the MIME guess.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/sending.hpp"
#include "support/temp_folder.hpp"
#include "support/terminal_text.hpp"

namespace tallowmere_cli::app {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::write_file;

// A printer whose lines the test reads back.
struct CapturedPrinter {
  std::ostringstream out;
  TerminalPrinter printer{out, [] { return std::uint16_t{80}; }};
  std::vector<std::string> lines() const { return testing::terminal_lines(out.str()); }
};

// Transfer name to source path of every offered file; checks the offer's
// own consistency on the way.
std::map<std::string, fs::path> names_of(const FileOffer& offer) {
  std::map<std::string, fs::path> names;
  std::uint64_t total = 0;
  for (const auto& [id, file] : offer.files) {
    EXPECT_EQ(file.id, id);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_FALSE(file.sha256);
    EXPECT_FALSE(file.preview);
    EXPECT_TRUE(file.metadata && file.metadata->modified);
    const auto* source = std::get_if<OfferSource::Path>(&offer.sources.at(id).value);
    EXPECT_NE(source, nullptr);
    if (source == nullptr) continue;
    EXPECT_EQ(file.size, fs::file_size(source->path));
    names.emplace(file.file_name, source->path);
    total += file.size;
  }
  EXPECT_EQ(offer.sources.size(), offer.files.size());
  EXPECT_EQ(offer.total, total);
  return names;
}

class SendOffer : public ::testing::Test {
 protected:
  fs::path make(const std::string& relative, std::string_view content = "x") {
    const fs::path path = root.path() / relative;
    fs::create_directories(path.parent_path());
    write_file(path, content);
    return path;
  }
  TempFolder root;
  CapturedPrinter captured;
};

TEST_F(SendOffer, AFolderIsWalkedWithRelativeNamesAndWithoutLinksOrEmptyFolders) {
  make("photos/b.jpg", "bb");
  make("photos/2024/a.jpg", "aaa");
  make("photos/2024/deeper/c.png");
  fs::create_directories(root.path() / "photos/empty");
  fs::create_symlink(root.path() / "photos/b.jpg", root.path() / "photos/link.jpg");
  fs::create_directory_symlink(root.path() / "photos/2024", root.path() / "photos/linked-folder");
  const fs::path single = make("notes.txt", "hello");

  const FileOffer offer = build_file_offer(captured.printer, {root.path() / "photos", single});
  const std::map<std::string, fs::path> expected{
      {"photos/2024/a.jpg", root.path() / "photos/2024/a.jpg"},
      {"photos/2024/deeper/c.png", root.path() / "photos/2024/deeper/c.png"},
      {"photos/b.jpg", root.path() / "photos/b.jpg"},
      {"notes.txt", single},
  };
  EXPECT_EQ(names_of(offer), expected);
  EXPECT_EQ(offer.total, 2u + 3u + 1u + 5u);
  EXPECT_TRUE(captured.lines().empty());
}

TEST_F(SendOffer, AFolderGivenWithoutANameIsNamedAfterItsCanonicalPath) {
  make("album/x.txt");
  const fs::path before = fs::current_path();
  fs::current_path(root.path() / "album");
  const FileOffer dot = build_file_offer(captured.printer, {".", "./"});
  fs::current_path(before);
  std::vector<std::string> names;
  for (const auto& [id, file] : dot.files) names.push_back(file.file_name);
  EXPECT_EQ(names, (std::vector<std::string>{"album/x.txt", "album/x.txt"}));

  const FileOffer parent = build_file_offer(captured.printer, {root.path() / "album/.."});
  ASSERT_EQ(parent.files.size(), 1u);
  EXPECT_EQ(parent.files.begin()->second.file_name, root.path().filename().string() + "/album/x.txt");
}

TEST_F(SendOffer, WalkedEntriesComeInFileNameOrder) {
  for (const char* name : {"b", "a/2", "a/1", "C", "c"}) make(std::string("order/") + name);
  std::vector<std::string> names;
  for (const CollectedEntry& entry : collect_send_files(root.path() / "order"))
    names.push_back(std::get<CollectedFile>(entry).name);
  EXPECT_EQ(names, (std::vector<std::string>{"order/C", "order/a/1", "order/a/2", "order/b", "order/c"}));
}

// Ids are drawn for many files at a time: each still a distinct random
// version 4 UUID, past the end of one draw.
TEST_F(SendOffer, EveryFileGetsItsOwnRandomVersion4Id) {
  for (int i = 0; i < 150; ++i) make(fmt::format("many/{:03}", i));
  const FileOffer offer = build_file_offer(captured.printer, {root.path() / "many"});
  ASSERT_EQ(offer.files.size(), 150u);
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (const auto& [id, file] : offer.files) {
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    EXPECT_EQ(file.id, id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 150u);
}

TEST_F(SendOffer, UnusablePathsAreReportedAndTheRestIsStillOffered) {
  const fs::path missing = root.path() / "missing.txt";
  const fs::path fifo = root.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path kept = make("kept.txt");
  const FileOffer offer = build_file_offer(captured.printer, {missing, fifo, "/", kept});
  EXPECT_EQ(names_of(offer), (std::map<std::string, fs::path>{{"kept.txt", kept}}));
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{
                "S Skipping unreadable path: " + missing.string() + " (No such file or directory (os error 2))",
                "S Skipping unreadable path: " + fifo.string() + " (not a regular file or directory)",
                "S Skipping unreadable path: / (directory has no transferable name)",
            }));
}

TEST_F(SendOffer, AFileThatCannotBeOpenedIsSkippedWithItsLine) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file; the end-to-end test covers this as another user";
  const fs::path locked = make("locked.txt");
  fs::permissions(locked, fs::perms::none);
  const FileOffer offer = build_file_offer(captured.printer, {locked});
  EXPECT_TRUE(offer.files.empty());
  EXPECT_EQ(captured.lines(), (std::vector<std::string>{"S Skipping unreadable file: " + locked.string()}));
}

TEST_F(SendOffer, AWalkErrorNamesTheEntry) {
  const WalkEntry failed{root.path() / "f/closed", fs::file_type::none, "Permission denied (os error 13)"};
  auto entry = walk_entry_to_file("f", root.path() / "f", failed);
  ASSERT_TRUE(entry);
  const auto& error = std::get<CollectedError>(*entry);
  EXPECT_EQ(error.path, root.path() / "f/closed");
  EXPECT_EQ(error.error, "Permission denied (os error 13)");
  const WalkEntry unnamed{fs::path(), fs::file_type::none, "Input/output error (os error 5)"};
  EXPECT_EQ(std::get<CollectedError>(*walk_entry_to_file("f", root.path() / "f", unnamed)).path, root.path() / "f");
  EXPECT_FALSE(walk_entry_to_file("f", root.path() / "f", {root.path() / "f/sub", fs::file_type::directory, {}}));
  EXPECT_FALSE(walk_entry_to_file("f", root.path() / "f", {root.path() / "f/l", fs::file_type::symlink, {}}));
}

TEST_F(SendOffer, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  const fs::path odd = make("odd-\xff.bin");
  const FileOffer offer = build_file_offer(captured.printer, {odd});
  ASSERT_EQ(offer.files.size(), 1u);
  EXPECT_EQ(offer.files.begin()->second.file_name, "odd-\uFFFD.bin");
  EXPECT_EQ(offer.files.begin()->second.file_type, "application/octet-stream");
}

struct MimeCase {
  const char* path;
  const char* type;
  friend std::ostream& operator<<(std::ostream& os, const MimeCase& c) { return os << c.path; }
};

class MimeGuess : public ::testing::TestWithParam<MimeCase> {};

TEST_P(MimeGuess, FromTheExtensionTable) {
  EXPECT_EQ(mime_type_for_extension(path_extension_text(GetParam().path)), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(Cases, MimeGuess,
                         ::testing::Values(MimeCase{"a.txt", "text/plain"}, MimeCase{"b.JPG", "image/jpeg"},
                                           MimeCase{"dir.d/c.png", "image/png"},
                                           MimeCase{"d.tar.gz", "application/gzip"},
                                           MimeCase{"e.mp4", "video/mp4"}, MimeCase{"f.pdf", "application/pdf"},
                                           MimeCase{"g.html", "text/html"},
                                           // listed under two types: the first one
                                           MimeCase{"h.art", "image/x-jg"},
                                           MimeCase{"README", "application/octet-stream"},
                                           MimeCase{".bashrc", "application/octet-stream"},
                                           MimeCase{"i.", "application/octet-stream"},
                                           MimeCase{"j.no-such-extension", "application/octet-stream"}));

TEST(TextOffer, AShortTextIsAMessageALongerOneAFile) {
  for (const std::size_t size : {std::size_t{1}, kMaxMessagePreviewBytes, kMaxMessagePreviewBytes + 1}) {
    CapturedPrinter captured;
    const std::string text(size, 'm');
    const FileOffer offer = build_text_offer(captured.printer, text);
    ASSERT_EQ(offer.files.size(), 1u);
    const auto& [id, file] = *offer.files.begin();
    EXPECT_EQ(file.file_name, id + ".txt");
    EXPECT_EQ(file.size, size);
    EXPECT_EQ(offer.total, size);
    EXPECT_EQ(file.file_type, "text/plain");
    EXPECT_FALSE(file.sha256);
    EXPECT_FALSE(file.metadata);
    EXPECT_EQ(std::get<OfferSource::Text>(offer.sources.at(id).value).text, text);
    if (size <= kMaxMessagePreviewBytes) {
      EXPECT_EQ(file.preview, text);
      EXPECT_TRUE(captured.lines().empty());
    } else {
      EXPECT_FALSE(file.preview);
      EXPECT_EQ(captured.lines(), (std::vector<std::string>{"S Text too long for a message, sending it as a file"}));
    }
  }
}

struct LineEndCase {
  std::string text;
  std::string stripped;
  friend std::ostream& operator<<(std::ostream& os, const LineEndCase& c) { return os << ::testing::PrintToString(c.text); }
};

class StripLineEnd : public ::testing::TestWithParam<LineEndCase> {};

TEST_P(StripLineEnd, RemovesOneLineEnd) {
  std::string text = GetParam().text;
  strip_line_end(text);
  EXPECT_EQ(text, GetParam().stripped);
}

INSTANTIATE_TEST_SUITE_P(Cases, StripLineEnd,
                         ::testing::Values(LineEndCase{"a", "a"}, LineEndCase{"a\n", "a"}, LineEndCase{"a\r\n", "a"},
                                           LineEndCase{"a\n\n", "a\n"}, LineEndCase{"a\r", "a\r"},
                                           LineEndCase{"a\n\r", "a\n\r"}, LineEndCase{"\n", ""}, LineEndCase{"", ""}));

// Text read from a pipe that a writer thread fills with `input`.
quillvane::Result<std::string> read_from_pipe(const std::string& input) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return quillvane::fail("pipe failed");
  std::thread writer([&] {
    std::string_view left = input;
    while (!left.empty()) {
      const ssize_t n = ::write(fds[1], left.data(), left.size());
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fds[1]);
  });
  auto text = read_text_input(fds[0]);
  ::close(fds[0]);
  writer.join();
  return text;
}

TEST(TextInput, AtMost16MillionBytesOfUtf8WithOneLineEndRemoved) {
  auto exact = read_from_pipe(std::string(kMaxTextInputBytes, 'a'));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), kMaxTextInputBytes);

  auto longer = read_from_pipe(std::string(kMaxTextInputBytes + 1, 'a'));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "Input is longer than 16 MB; save it to a file and send the file instead");

  auto binary = read_from_pipe("caf\xe9\n");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().text(), "Input is not UTF-8 text; save it to a file and send the file instead");

  EXPECT_EQ(read_from_pipe("two\nlines\r\n").value_or("?"), "two\nlines");
  EXPECT_EQ(read_from_pipe("\n").value_or("?"), "");
}

TEST(TextArgument, AGivenTextIsTakenAsItIsButMustNotBeEmpty) {
  EXPECT_EQ(resolve_text_argument("hello\n").value_or("?"), "hello\n");
  EXPECT_EQ(resolve_text_argument("   ").value_or("?"), "   ");
  auto empty = resolve_text_argument("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Nothing to send: the text is empty");
}

}  // namespace
}  // namespace tallowmere_cli::app
