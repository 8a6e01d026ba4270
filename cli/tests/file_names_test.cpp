// The names received files are written under.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <quillvane/util/utf8.hpp>

#include "file_names.hpp"
#include "platform/fatal_signals.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;

// One offered name and the start of the sequence of names it leads to. `first` must not be empty,
// because the test also takes its front as the plain target path.
struct CandidateCase {
  std::string offered;
  std::vector<std::string> first;  // the first candidates, as names in the folder
  friend std::ostream& operator<<(std::ostream& os, const CandidateCase& c) { return os << c.offered; }
};

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, PlainNameThenNumberedStem) {
  // The generator keeps its place between calls, so one object is asked repeatedly and the order
  // of `first` is the order in which names are tried.
  FileNameCandidates candidates = file_name_candidates("/d", GetParam().offered);
  for (const std::string& name : GetParam().first) EXPECT_EQ(candidates.next(), fs::path("/d") / name);
  // target_file_path has to agree with the generator's first step, the name that carries no number
  // yet.
  EXPECT_EQ(target_file_path("/d", GetParam().offered), fs::path("/d") / GetParam().first.front());
}

// The number goes before the last dot: archive.tar.gz splits into archive.tar and .gz. A leading
// dot starts no extension, so .profile is numbered at its end, while a closing dot counts as one
// and stays last. Both kinds of slash separate folders, and of ../../etc/passwd just passwd is
// left.
INSTANTIATE_TEST_SUITE_P(
    Cases, Candidates,
    ::testing::Values(CandidateCase{"docs/report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
                      CandidateCase{"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
                      CandidateCase{".profile", {".profile", ".profile (1)"}},
                      CandidateCase{"README", {"README", "README (1)", "README (2)"}},
                      CandidateCase{"dir\\sub\\a.txt", {"a.txt", "a (1).txt"}},
                      CandidateCase{"../../etc/passwd", {"passwd", "passwd (1)"}},
                      CandidateCase{"trailing.", {"trailing.", "trailing (1)."}}));

// Counts code points, adding 1000 for an invalid one. A name of at most 255 bytes holds at most
// 255 valid code points, so a total of 1000 or more means that a character was cut.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const auto& c : quillvane::util::utf8_code_points(text)) n += c.valid() ? 1 : 1000;  // an invalid step fails it
  return n;
}

TEST(NumberedCandidate, ALongNameLosesTheEndOfItsStemOnACharacterBoundary) {
  // 84 three-byte characters: a 252-byte stem, so " (1)" and ".txt" do not fit.
  std::string stem;
  for (int i = 0; i < 84; ++i) stem += "\u20ac";
  // Uncut, this would be 252 + 4 + 4 = 260 bytes against a limit of 255 for one name. filename()
  // drops "/d", which does not count towards that limit.
  const std::string name = numbered_candidate(stem, ".txt", "/d", 1).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(" (1).txt")) << name;
  // 255 - 8 = 247 bytes of stem room: 82 whole characters (246 bytes), no part of the 83rd.
  EXPECT_EQ(name.size(), 246u + 8u);
  // The eight bytes of " (1).txt" are ASCII, so they are eight characters as well. A stray byte of
  // the 83rd character would push the count past 1000.
  EXPECT_EQ(characters(name), 82u + 8u);

  // A counter with more digits takes more of the stem.
  const std::string later = numbered_candidate(stem, ".txt", "/d", 123456).filename().string();
  // " (123456)" is 9 bytes and ".txt" 4, which leaves 255 - 13 = 242 for the stem; 80 characters
  // take 240 and the last 2 bytes stay unused.
  EXPECT_EQ(later.size(), 240u + 13u);  // 242 bytes of room: 80 whole characters
  EXPECT_TRUE(later.ends_with(" (123456).txt"));

  // A name that fits keeps its whole stem.
  EXPECT_EQ(numbered_candidate("short", ".txt", "/d", 2), fs::path("/d/short (2).txt"));

  // An extension that leaves no room for the stem is shortened itself.
  const std::string huge_extension = "." + std::string(253, 'e');
  // " (1)" and the 254-byte extension come to 258 bytes, so the stem goes entirely and the
  // extension still loses 3 bytes. The number itself is kept whole, as it is what tells the
  // variants apart.
  const std::string tiny = numbered_candidate("a", huge_extension, "/d", 1).filename().string();
  EXPECT_EQ(tiny.size(), 255u);
  EXPECT_TRUE(tiny.starts_with(" (1).eee")) << tiny;
}

TEST(NumberedCandidate, ALongestNameNumberedAlreadyIsNotGivenAgain) {
  // 255 bytes whose stem ends in " (12)": the 12th numbered variant loses
  // those five bytes of its stem and would be the plain name itself.
  const std::string name = std::string(240, 's') + " (12)" + ".ext" + std::string(6, 'e');
  // The case rests on the plain name filling the limit exactly: 240 + 5 + 10 = 255. With a shorter
  // name nothing would be cut and number 12 would not collide.
  ASSERT_EQ(name.size(), 255u);
  FileNameCandidates candidates = file_name_candidates("/d", name);
  std::set<fs::path> seen;
  // insert() reports false for a path already in the set, so a repeat fails at its own index. The
  // 21 calls give the plain name and 20 numbered ones, well past the place where 12 has to be
  // skipped.
  for (int i = 0; i <= 20; ++i) EXPECT_TRUE(seen.insert(candidates.next()).second) << i;
  EXPECT_TRUE(seen.contains(fs::path("/d") / (std::string(240, 's') + " (13).exteeeeee")));
}

TEST(ReserveFreeFileName, TakesTheFirstFreeNameAndCreatesItEmpty) {
  testing::TempFolder folder;
  const fs::path d = folder.path();
  testing::write_file(d / "report.pdf", "first");
  testing::write_file(d / "report (1).pdf", "second");
  // The plain name and number 1 exist already, so the search has to pass both before it creates
  // anything.
  auto reserved = reserve_free_file_name(d, "docs/report.pdf");
  ASSERT_TRUE(reserved) << reserved.error().text();
  EXPECT_EQ(*reserved, d / "report (2).pdf");
  EXPECT_TRUE(fs::is_regular_file(*reserved));
  // The empty file is what holds the name: until the caller writes to it, its presence alone keeps
  // a later search from choosing the same path.
  EXPECT_EQ(fs::file_size(*reserved), 0u);
  EXPECT_EQ(testing::read_file(d / "report.pdf"), "first");
  EXPECT_EQ(testing::read_file(d / "report (1).pdf"), "second");
  // Reserved names are taken: the next of the same name goes on counting.
  EXPECT_EQ(reserve_free_file_name(d, "report.pdf").value(), d / "report (3).pdf");

  // A link, even one that points nowhere, holds its name.
  fs::create_symlink(d / "nowhere", d / "link.txt");
  EXPECT_EQ(reserve_free_file_name(d, "link.txt").value(), d / "link (1).txt");
  // exists() follows links, so this would be true if the file had been created through the link
  // instead of beside it.
  EXPECT_FALSE(fs::exists(d / "nowhere"));
  // So does a folder.
  fs::create_directory(d / "box");
  EXPECT_EQ(reserve_free_file_name(d, "box").value(), d / "box (1)");
}

TEST(ReserveFreeFileName, TheCreatedFileCanBeKeptOpenForWriting) {
  testing::TempFolder folder;
  const fs::path d = folder.path();
  testing::write_file(d / "notes.txt", "kept");
  // Searches as reserve_free_file_name does, but hands back the open descriptor together with the
  // path, so the caller need not open the new file a second time by name.
  auto created = create_free_file(d, "notes.txt");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->path, d / "notes (1).txt");
  ASSERT_TRUE(created->file);
  ASSERT_EQ(::write(created->file.get(), "new", 3), 3);
  // Written through the descriptor and read back through the path: both must refer to the same
  // file.
  EXPECT_EQ(testing::read_file(created->path), "new");
  EXPECT_EQ(testing::read_file(d / "notes.txt"), "kept");
}

TEST(ReserveFreeFileName, ManyOfOneNameGetDistinctNames) {
  testing::TempFolder folder;
  std::set<fs::path> names;
  // Each call leaves its file behind, which is why the next one moves on. Twelve calls give
  // same.bin and then the numbers 1 to 11.
  for (int i = 0; i < 12; ++i) names.insert(reserve_free_file_name(folder.path(), "same.bin").value());
  EXPECT_EQ(names.size(), 12u);
  EXPECT_TRUE(names.contains(folder.path() / "same (11).bin"));
}

TEST(ReserveFreeFileName, ALongNumberedNameStillFits) {
  testing::TempFolder folder;
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "\u20ac";
  const std::string name = stem + ".txt";  // 253 bytes: clean as it is, too long once numbered
  auto first = reserve_free_file_name(folder.path(), name);
  ASSERT_TRUE(first) << first.error().text();
  // The second try needs 253 + 4 = 257 bytes, so the stem is cut to 82 characters: 246 + 8 = 254
  // bytes. Without the cut the system would refuse the name as too long and the search would end
  // in an error.
  auto second = reserve_free_file_name(folder.path(), name);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_NE(*first, *second);
  EXPECT_LE(second->filename().string().size(), 255u);
  EXPECT_TRUE(second->filename().string().ends_with(" (1).txt")) << second->filename();
}

TEST(ReserveFreeFileName, OtherErrorsEndTheSearch) {
  testing::TempFolder folder;
  auto missing = reserve_free_file_name(folder.path() / "missing", "a.txt");
  ASSERT_FALSE(missing);
  // Just a name that is taken moves the search on. A missing folder would fail for every number,
  // so the system's first error is returned as it is.
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // Root is not held back by the permission bits, so the refusal below can be provoked only as
  // another user.
  if (::geteuid() != 0) {
    fs::create_directory(folder.path() / "locked");
    // Read and execute without write: names in the folder can be looked up, but no file can be
    // created there.
    fs::permissions(folder.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = reserve_free_file_name(folder.path() / "locked", "a.txt");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "Permission denied (os error 13)");
  }
}

// `label` names the case in the output, because some of the names are too long to be readable
// there.
struct IncompleteCase {
  std::string label;
  std::string cleaned;
  std::uint32_t tag;
  std::string expected;
  friend std::ostream& operator<<(std::ostream& os, const IncompleteCase& c) { return os << c.label; }
};

class IncompleteName : public ::testing::TestWithParam<IncompleteCase> {};

TEST_P(IncompleteName, TheCleanedNameThenTheTagThenTheSuffix) {
  const std::string name = incomplete_file_name(GetParam().cleaned, GetParam().tag);
  EXPECT_EQ(name, GetParam().expected);
  EXPECT_LE(name.size(), 255u);
  // characters() adds 1000 for an invalid code point, so a lower count shows that the shortening
  // stopped between two characters.
  EXPECT_LT(characters(name), 1000u) << "cut inside a character";
}

// 84 characters of three bytes each, 252 bytes, so that a cut at an arbitrary byte would usually
// fall inside a character.
const std::string kEuros84 = [] {
  std::string text;
  for (int i = 0; i < 84; ++i) text += "\u20ac";
  return text;
}();

// The tag is written as eight lowercase hex digits, padded with zeros. With its dot and
// ".incomplete" it takes 1 + 8 + 11 = 20 bytes, which leaves 255 - 20 = 235 for the cleaned name.
// That name is cut at its end, extension included, while the tag and suffix stay whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncompleteName,
    ::testing::Values(IncompleteCase{"short", "big.bin", 0x1a2b3c, "big.bin.001a2b3c.incomplete"},
                      IncompleteCase{"dot-first", ".profile", 0xffffffff, ".profile.ffffffff.incomplete"},
                      // 252 bytes: 235 bytes of room leave 78 whole characters (234 bytes).
                      IncompleteCase{"long-multibyte", kEuros84, 7, kEuros84.substr(0, 234) + ".00000007.incomplete"},
                      IncompleteCase{"longest", std::string(255, 'n'), 1,
                                     std::string(235, 'n') + ".00000001.incomplete"}));

// What a killed receiver left goes; everything else in the folder stays:
// other names, fresh temporaries of a run still writing, links and folders.
TEST(StaleTemporaries, OnlyThisProgramsUnwrittenTemporaryFilesGo) {
  testing::TempFolder folder;
  const fs::path outside = folder.path() / "outside";
  fs::create_directories(outside);
  // Taken from the file system's own clock, so that it can be passed to last_write_time. Eleven
  // minutes must count as stale, while a file written just now must not.
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
  // `stale` asks for a modification time set back by eleven minutes; `removed` is what the cleanup
  // should have done with the entry.
  struct Entry {
    std::string name;
    enum Kind { File, Link, Folder } kind;
    bool stale;
    bool removed;
  };
  // A file goes when its name has something before the tag, a tag of exactly eight lowercase hex
  // digits and the suffix at the very end, and when it is old as well. Each entry that stays
  // misses one of these or is no regular file.
  const std::vector<Entry> entries{
      {"big.bin.001a2b3c.incomplete", Entry::File, true, true},
      {".profile.ffffffff.incomplete", Entry::File, true, true},
      {"live.bin.0000abcd.incomplete", Entry::File, false, false},  // another run writes it
      {"big.bin", Entry::File, true, false},
      {"x.incomplete", Entry::File, true, false},
      {".00000001.incomplete", Entry::File, true, false},  // no name before the tag
      {"a.1234567.incomplete", Entry::File, true, false},
      {"a.0000000g.incomplete", Entry::File, true, false},
      {"a.ABCDEF01.incomplete", Entry::File, true, false},
      {"a.00000001.incomplete.bak", Entry::File, true, false},
      {"link.00000002.incomplete", Entry::Link, true, false},
      {"dir.00000003.incomplete", Entry::Folder, true, false},
  };
  for (const Entry& e : entries) {
    const fs::path path = folder.path() / e.name;
    if (e.kind == Entry::File) testing::write_file(path, "x");
    if (e.kind == Entry::Folder) fs::create_directory(path);
    if (e.kind == Entry::Link) {
      // The target has a matching name and an old time itself. That it survives shows that the
      // cleanup neither follows the link nor goes down into subfolders.
      testing::write_file(outside / "target.00000004.incomplete", "kept");
      fs::last_write_time(outside / "target.00000004.incomplete", old);
      fs::create_symlink(outside / "target.00000004.incomplete", path);
    } else if (e.stale) {
      // Has to come after the file is written, since writing sets the modification time to now.
      fs::last_write_time(path, old);
    }
  }
  EXPECT_EQ(remove_stale_incomplete_files(folder.path()), 2u);
  for (const Entry& e : entries) {
    // symlink_status looks at the link itself; a plain exists() would answer for its target.
    EXPECT_EQ(fs::exists(fs::symlink_status(folder.path() / e.name)), !e.removed) << e.name;
  }
  EXPECT_EQ(testing::read_file(outside / "target.00000004.incomplete"), "kept");
  // A folder that is not there counts as having nothing to remove; it is no error.
  EXPECT_EQ(remove_stale_incomplete_files(folder.path() / "missing"), 0u);
}

class ReceivedFile : public ::testing::Test {
 protected:
  std::set<std::string> names() const { return testing::names_in(folder.path()); }
  // A file of `bytes` as the writer leaves it; none when it cannot be made.
  std::optional<IncompleteFile> written(const std::string& offered, const std::string& bytes) {
    auto made = IncompleteFile::create(folder.path(), offered);
    if (!made) return std::nullopt;
    // The descriptor moves into a local that ends with this function, so the tests work with a
    // file that the writer is done with.
    quillvane::platform::FileDescriptor file = made->take_descriptor();
    // A short write gives no file either. `made` still owns the temporary one on this path and
    // removes it when it goes out of scope. For empty `bytes` the call returns 0, which matches
    // the size.
    if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
    return std::move(*made);
  }
  testing::TempFolder folder;
};

TEST_F(ReceivedFile, IsWrittenUnderATemporaryNameOfItsOwnAndTakesAFreeNameOnlyWhole) {
  testing::write_file(folder.path() / "report.pdf", "first");
  // Two transfers of one offered name are held at the same time, so their temporary names have to
  // differ by the tag.
  std::optional<IncompleteFile> whole = written("docs/report.pdf", "12345");
  std::optional<IncompleteFile> other = written("docs/report.pdf", "");
  ASSERT_TRUE(whole && other);
  EXPECT_NE(whole->path(), other->path());
  for (const IncompleteFile* made : {&*whole, &*other}) {
    const fs::path path = made->path();
    EXPECT_EQ(path.parent_path(), folder.path());
    EXPECT_TRUE(path.filename().string().starts_with("report.pdf.")) << path;
    EXPECT_TRUE(path.filename().string().ends_with(".incomplete")) << path;
  }
  // report.pdf and the two temporaries. The final name is not reserved while the data is still
  // coming in.
  EXPECT_EQ(names().size(), 3u);
  other.reset();  // dropped before it was whole: removed
  EXPECT_EQ(names().size(), 2u);

  // The size differs from the offer: removed, under no name.
  std::optional<IncompleteFile> short_one = written("short.txt", "1234");
  ASSERT_TRUE(short_one);
  // finish() compares the size on disk with the offered size before it looks for a name, so 4
  // bytes against 5 take none.
  auto refused = short_one->finish(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Expected 5 bytes, the written file holds 4");
  // An empty path means that the guard holds no file any more, after a refusal as well as after
  // success.
  EXPECT_TRUE(short_one->path().empty());

  auto named = whole->finish(5);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(*named, folder.path() / "report (1).pdf");
  EXPECT_EQ(testing::read_file(*named), "12345");
  EXPECT_EQ(testing::read_file(folder.path() / "report.pdf"), "first");
  EXPECT_TRUE(whole->path().empty());
  whole.reset();  // a finished file is no longer the guard's to remove
  // The whole folder is compared, so this also shows that the refused short.txt left nothing
  // behind.
  EXPECT_EQ(names(), (std::set<std::string>{"report.pdf", "report (1).pdf"}));
}

TEST_F(ReceivedFile, NeverReplacesANameThatIsTaken) {
  // Files, links (even dangling ones) and folders all hold their names.
  testing::write_file(folder.path() / "a.txt", "old");
  // A plain rename would replace this link without an error, so finish() must not rely on one to
  // notice that the name is taken.
  fs::create_symlink(folder.path() / "nowhere", folder.path() / "a (1).txt");
  fs::create_directory(folder.path() / "a (2).txt");
  std::optional<IncompleteFile> file = written("a.txt", "new");
  ASSERT_TRUE(file);
  // a.txt and the numbers 1 and 2 are held by a file, a link and a folder, so number 3 is the
  // first that is free.
  auto named = file->finish(3);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(*named, folder.path() / "a (3).txt");
  EXPECT_EQ(testing::read_file(folder.path() / "a.txt"), "old");
  EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
  EXPECT_TRUE(fs::is_directory(folder.path() / "a (2).txt"));
  EXPECT_EQ(testing::read_file(*named), "new");
}

TEST_F(ReceivedFile, ManyOfOneNameTakeDistinctNames) {
  std::vector<IncompleteFile> files;
  for (int i = 0; i < 12; ++i) {
    std::optional<IncompleteFile> file = written("same.bin", "x");
    ASSERT_TRUE(file) << i;
    // Ownership moves into the vector, which moves its elements again as it grows. A moved-from
    // guard must not remove the file, or the finish() calls below would find nothing.
    files.push_back(std::move(*file));
  }
  std::set<fs::path> taken;
  for (IncompleteFile& file : files) {
    // The names are chosen here, one after the other, not when the temporaries were created.
    auto named = file.finish(1);
    ASSERT_TRUE(named) << named.error().text();
    taken.insert(*named);
  }
  EXPECT_EQ(taken.size(), 12u);
  EXPECT_TRUE(taken.contains(folder.path() / "same (11).bin"));
  EXPECT_EQ(names().size(), 12u);  // no temporary file left
}

TEST_F(ReceivedFile, ErrorsAreTheSystemsAndLeaveNothing) {
  auto missing = IncompleteFile::create(folder.path() / "missing", "a.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // A file whose temporary name has gone cannot be named, and no name is taken.
  std::optional<IncompleteFile> file = written("b.txt", "b");
  ASSERT_TRUE(file);
  // Takes the file away behind the guard's back, so that finish() fails when it first looks at it.
  ASSERT_EQ(::unlink(file->path().c_str()), 0);
  auto named = file->finish(1);
  ASSERT_FALSE(named);
  // find() giving 0 means that the text begins with these words; the system's reason follows in
  // the chain.
  EXPECT_EQ(quillvane::error_chain_text(named.error()).find("Could not read "), 0u)
      << quillvane::error_chain_text(named.error());
  // No name may have been reserved before the failure, or an empty b.txt would be left here.
  EXPECT_EQ(names(), std::set<std::string>{});
}

// From its creation until it is named or removed, a fatal signal would
// remove the file (the signals themselves: received_files_e2e_test).
TEST_F(ReceivedFile, IsRegisteredForRemovalOnAFatalSignalUntilNamedOrRemoved) {
  // The armed state belongs to the process, not to one file, so this case needs every earlier
  // guard to be gone.
  ASSERT_FALSE(platform::fatal_signal_handlers_armed());
  std::optional<IncompleteFile> named = written("a.txt", "a");
  std::optional<IncompleteFile> removed = written("b.txt", "b");
  ASSERT_TRUE(named && removed);
  IncompleteFile moved = std::move(*named);
  // Destroys the moved-from guard, which must neither remove the file nor end the registration
  // that moved on with it.
  named.reset();
  EXPECT_TRUE(platform::fatal_signal_handlers_armed());
  ASSERT_TRUE(moved.finish(1));
  EXPECT_TRUE(platform::fatal_signal_handlers_armed());  // b is still held
  removed->remove();
  // Holds only if finish() gave up its registration as well: a file still registered under a.txt's
  // temporary name would keep the handlers armed.
  EXPECT_FALSE(platform::fatal_signal_handlers_armed());
}

TEST(SplitStemExtension, AtTheLastDotUnlessNothingComesBeforeIt) {
  // The extension keeps its dot, so stem and extension joined give the name back. With no dot, or
  // just a leading one, the extension is empty and a number goes at the end.
  EXPECT_EQ(split_stem_extension("a.b.c").stem, "a.b");
  EXPECT_EQ(split_stem_extension("a.b.c").extension, ".c");
  EXPECT_EQ(split_stem_extension(".profile").stem, ".profile");
  EXPECT_EQ(split_stem_extension(".profile").extension, "");
  EXPECT_EQ(split_stem_extension("plain").extension, "");
}

}  // namespace
}  // namespace tallowmere_cli
