// The names received files are written under.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <quillvane/util/utf8.hpp>

#include "file_names.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli {
namespace {

namespace fs = std::filesystem;

struct CandidateCase {
  std::string offered;
  std::vector<std::string> first;  // the first candidates, as names in the folder
  friend std::ostream& operator<<(std::ostream& os, const CandidateCase& c) { return os << c.offered; }
};

class Candidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(Candidates, PlainNameThenNumberedStem) {
  FileNameCandidates candidates = file_name_candidates("/d", GetParam().offered);
  for (const std::string& name : GetParam().first) EXPECT_EQ(candidates.next(), fs::path("/d") / name);
  EXPECT_EQ(target_file_path("/d", GetParam().offered), fs::path("/d") / GetParam().first.front());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Candidates,
    ::testing::Values(CandidateCase{"docs/report.pdf", {"report.pdf", "report (1).pdf", "report (2).pdf"}},
                      CandidateCase{"archive.tar.gz", {"archive.tar.gz", "archive.tar (1).gz"}},
                      CandidateCase{".profile", {".profile", ".profile (1)"}},
                      CandidateCase{"README", {"README", "README (1)", "README (2)"}},
                      CandidateCase{"dir\\sub\\a.txt", {"a.txt", "a (1).txt"}},
                      CandidateCase{"../../etc/passwd", {"passwd", "passwd (1)"}},
                      CandidateCase{"trailing.", {"trailing.", "trailing (1)."}}));

std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const auto& c : quillvane::util::utf8_code_points(text)) n += c.valid() ? 1 : 1000;  // an invalid step fails it
  return n;
}

TEST(NumberedCandidate, ALongNameLosesTheEndOfItsStemOnACharacterBoundary) {
  // 84 three-byte characters: a 252-byte stem, so " (1)" and ".txt" do not fit.
  std::string stem;
  for (int i = 0; i < 84; ++i) stem += "\u20ac";
  const std::string name = numbered_candidate(stem, ".txt", "/d", 1).filename().string();
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.ends_with(" (1).txt")) << name;
  // 255 - 8 = 247 bytes of stem room: 82 whole characters (246 bytes), no part of the 83rd.
  EXPECT_EQ(name.size(), 246u + 8u);
  EXPECT_EQ(characters(name), 82u + 8u);

  // A counter with more digits takes more of the stem.
  const std::string later = numbered_candidate(stem, ".txt", "/d", 123456).filename().string();
  EXPECT_EQ(later.size(), 240u + 13u);  // 242 bytes of room: 80 whole characters
  EXPECT_TRUE(later.ends_with(" (123456).txt"));

  // A name that fits keeps its whole stem.
  EXPECT_EQ(numbered_candidate("short", ".txt", "/d", 2), fs::path("/d/short (2).txt"));

  // An extension that leaves no room for the stem is shortened itself.
  const std::string huge_extension = "." + std::string(253, 'e');
  const std::string tiny = numbered_candidate("a", huge_extension, "/d", 1).filename().string();
  EXPECT_EQ(tiny.size(), 255u);
  EXPECT_TRUE(tiny.starts_with(" (1).eee")) << tiny;
}

TEST(NumberedCandidate, ALongestNameNumberedAlreadyIsNotGivenAgain) {
  // 255 bytes whose stem ends in " (12)": the 12th numbered variant loses
  // those five bytes of its stem and would be the plain name itself.
  const std::string name = std::string(240, 's') + " (12)" + ".ext" + std::string(6, 'e');
  ASSERT_EQ(name.size(), 255u);
  FileNameCandidates candidates = file_name_candidates("/d", name);
  std::set<fs::path> seen;
  for (int i = 0; i <= 20; ++i) EXPECT_TRUE(seen.insert(candidates.next()).second) << i;
  EXPECT_TRUE(seen.contains(fs::path("/d") / (std::string(240, 's') + " (13).exteeeeee")));
}

TEST(ReserveFreeFileName, TakesTheFirstFreeNameAndCreatesItEmpty) {
  testing::TempFolder folder;
  const fs::path d = folder.path();
  testing::write_file(d / "report.pdf", "first");
  testing::write_file(d / "report (1).pdf", "second");
  auto reserved = reserve_free_file_name(d, "docs/report.pdf");
  ASSERT_TRUE(reserved) << reserved.error().text();
  EXPECT_EQ(*reserved, d / "report (2).pdf");
  EXPECT_TRUE(fs::is_regular_file(*reserved));
  EXPECT_EQ(fs::file_size(*reserved), 0u);
  EXPECT_EQ(testing::read_file(d / "report.pdf"), "first");
  EXPECT_EQ(testing::read_file(d / "report (1).pdf"), "second");
  // Reserved names are taken: the next of the same name goes on counting.
  EXPECT_EQ(reserve_free_file_name(d, "report.pdf").value(), d / "report (3).pdf");

  // A link, even one that points nowhere, holds its name.
  fs::create_symlink(d / "nowhere", d / "link.txt");
  EXPECT_EQ(reserve_free_file_name(d, "link.txt").value(), d / "link (1).txt");
  EXPECT_FALSE(fs::exists(d / "nowhere"));
  // So does a folder.
  fs::create_directory(d / "box");
  EXPECT_EQ(reserve_free_file_name(d, "box").value(), d / "box (1)");
}

TEST(ReserveFreeFileName, TheCreatedFileCanBeKeptOpenForWriting) {
  testing::TempFolder folder;
  const fs::path d = folder.path();
  testing::write_file(d / "notes.txt", "kept");
  auto created = create_free_file(d, "notes.txt");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->path, d / "notes (1).txt");
  ASSERT_TRUE(created->file);
  ASSERT_EQ(::write(created->file.get(), "new", 3), 3);
  EXPECT_EQ(testing::read_file(created->path), "new");
  EXPECT_EQ(testing::read_file(d / "notes.txt"), "kept");
}

TEST(ReserveFreeFileName, ManyOfOneNameGetDistinctNames) {
  testing::TempFolder folder;
  std::set<fs::path> names;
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
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  if (::geteuid() != 0) {
    fs::create_directory(folder.path() / "locked");
    fs::permissions(folder.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    auto locked = reserve_free_file_name(folder.path() / "locked", "a.txt");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().text(), "Permission denied (os error 13)");
  }
}

TEST(SplitStemExtension, AtTheLastDotUnlessNothingComesBeforeIt) {
  EXPECT_EQ(split_stem_extension("a.b.c").stem, "a.b");
  EXPECT_EQ(split_stem_extension("a.b.c").extension, ".c");
  EXPECT_EQ(split_stem_extension(".profile").stem, ".profile");
  EXPECT_EQ(split_stem_extension(".profile").extension, "");
  EXPECT_EQ(split_stem_extension("plain").extension, "");
}

}  // namespace
}  // namespace tallowmere_cli
