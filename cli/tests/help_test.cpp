// Choosing the help language, and the text of a failed run.
#include "help.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "platform/locale.hpp"
#include "support/scoped_env.hpp"

namespace tallowmere_cli {

void PrintTo(Language language, std::ostream* os) { *os << language_name(language); }

namespace {

using testing::ScopedEnv;

std::string show(const std::optional<Language>& language) {
  return language ? std::string(language_name(*language)) : "none";
}

// --- the tag rule ---

struct TagCase {
  std::string tag;
  std::optional<Language> expected;
  friend std::ostream& operator<<(std::ostream& os, const TagCase& c) {
    return os << '"' << c.tag << "\" -> " << show(c.expected);
  }
};

class LanguageTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(LanguageTag, GivesTheLanguageOfThePrimarySubtag) {
  EXPECT_EQ(parse_language_tag(GetParam().tag), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Tags, LanguageTag,
                         ::testing::Values(TagCase{"EN_us.UTF-8", Language::En}, TagCase{"  es  ", Language::Es},
                                           TagCase{"pt-PT", Language::PtBr}, TagCase{"pt_BR.UTF-8", Language::PtBr},
                                           TagCase{"es@euro", Language::Es}, TagCase{"en.ISO-8859-1", Language::En},
                                           TagCase{"\u00a0en\u3000\t", Language::En}, TagCase{"fr", std::nullopt},
                                           TagCase{"fr-FR", std::nullopt}, TagCase{"", std::nullopt},
                                           TagCase{"   ", std::nullopt}, TagCase{"C", std::nullopt},
                                           TagCase{"english", std::nullopt}, TagCase{"-en", std::nullopt},
                                           TagCase{"e n", std::nullopt}, TagCase{"en\xff", std::nullopt}));

// --- the default language from the environment ---

// Stands for whatever the system's locale configuration gives.
constexpr const char* system_locale = "<system>";

struct DetectCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::string expected;  // a language name, or `system_locale`
  friend std::ostream& operator<<(std::ostream& os, const DetectCase& c) { return os << c.name; }
};

class DetectHelpLanguage : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectHelpLanguage, TakesTheFirstSourceThatNamesALanguage) {
  const ScopedEnv env({"TALLOWMERE_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}, GetParam().env);
  const std::string expected = GetParam().expected == system_locale
                                   ? std::string(language_name(system_locale_language().value_or(Language::PtBr)))
                                   : GetParam().expected;
  EXPECT_EQ(language_name(detect_help_language()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environment, DetectHelpLanguage,
    ::testing::Values(
        DetectCase{"own variable", {{"TALLOWMERE_LANG", "EN_us.UTF-8"}, {"LANG", "es_ES"}}, "en"},
        DetectCase{"own variable with blanks", {{"TALLOWMERE_LANG", "  es  "}}, "es"},
        DetectCase{"own variable pt-PT", {{"TALLOWMERE_LANG", "pt-PT"}, {"LANG", "en_US"}}, "pt-BR"},
        DetectCase{"own variable unsupported", {{"TALLOWMERE_LANG", "fr"}, {"LANG", "es_ES.UTF-8"}}, "es"},
        DetectCase{"own variable empty", {{"TALLOWMERE_LANG", ""}, {"LC_MESSAGES", "en_GB"}}, "en"},
        DetectCase{"own variable not text", {{"TALLOWMERE_LANG", "en\xff"}, {"LANG", "es"}}, "es"},
        DetectCase{"blank LC_ALL is skipped", {{"LC_ALL", "  "}, {"LC_MESSAGES", "es_ES.UTF-8"}}, "es"},
        DetectCase{"LC_ALL not text is skipped", {{"LC_ALL", "\xfe"}, {"LANG", "en_US"}}, "en"},
        DetectCase{"LC_ALL before LANG", {{"LC_ALL", "es_ES"}, {"LANG", "en_US"}}, "es"},
        DetectCase{"only the first set variable counts", {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, system_locale},
        DetectCase{"unsupported LANG", {{"LANG", "fr_FR.UTF-8"}}, system_locale},
        DetectCase{"nothing set", {}, system_locale}));

// --- the system locale ---

struct LocaleFilesCase {
  std::string name;
  std::vector<std::optional<std::string>> files;  // contents; nullopt = missing
  std::optional<std::string> expected;
  friend std::ostream& operator<<(std::ostream& os, const LocaleFilesCase& c) { return os << c.name; }
};

class LocaleFiles : public ::testing::TestWithParam<LocaleFilesCase> {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("locale-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_P(LocaleFiles, GiveTheConfiguredLocaleName) {
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < GetParam().files.size(); ++i) {
    paths.push_back(folder_ / ("locale" + std::to_string(i)));
    if (const auto& contents = GetParam().files[i]) std::ofstream(paths.back()) << *contents;
  }
  EXPECT_EQ(platform::locale_name_from_files(paths), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocaleFiles,
    ::testing::Values(
        LocaleFilesCase{"plain assignment", {"LANG=es_ES.UTF-8\n"}, "es_ES.UTF-8"},
        LocaleFilesCase{"comments and double quotes", {"# generated\n\nLANG=\"en_US.UTF-8\"\n"}, "en_US.UTF-8"},
        LocaleFilesCase{"export and single quotes", {"export LANG='pt_BR.UTF-8'"}, "pt_BR.UTF-8"},
        LocaleFilesCase{"LC_MESSAGES before LANG", {"LANG=en_US.UTF-8\nLC_MESSAGES=es_ES.UTF-8\n"}, "es_ES.UTF-8"},
        LocaleFilesCase{"LC_ALL first", {"LC_MESSAGES=es_ES\nLC_ALL=en_US\n"}, "en_US"},
        LocaleFilesCase{"last assignment wins", {"LANG=en_US\nLANG=es_ES\n"}, "es_ES"},
        LocaleFilesCase{"other keys only: next file", {"LANGUAGE=es\nLC_TIME=es_ES\n", "LANG=en_GB"}, "en_GB"},
        LocaleFilesCase{"empty value: next file", {"LANG=\n", "LANG=es"}, "es"},
        LocaleFilesCase{"missing first file", {std::nullopt, "LANG=C.UTF-8"}, "C.UTF-8"},
        LocaleFilesCase{"no file", {std::nullopt, std::nullopt}, std::nullopt}));

// --- the `--lang` scan before parsing ---

struct ScanCase {
  std::vector<std::string> arguments;  // after the program name
  std::optional<Language> expected;
  friend std::ostream& operator<<(std::ostream& os, const ScanCase& c) {
    for (const auto& a : c.arguments) os << '[' << a << ']';
    return os << " -> " << show(c.expected);
  }
};

class ScanLangArgument : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanLangArgument, FindsTheFirstLangValue) {
  std::vector<std::string> raw{"tallowmere-cli"};
  raw.insert(raw.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  EXPECT_EQ(scan_lang_argument(raw), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ScanLangArgument,
    ::testing::Values(ScanCase{{"--lang=EN"}, Language::En}, ScanCase{{"--lang=PT-br"}, Language::PtBr},
                      ScanCase{{"--lang", "pt"}, std::nullopt}, ScanCase{{"--lang"}, std::nullopt},
                      ScanCase{{"--lang="}, std::nullopt}, ScanCase{{"--", "--lang", "en"}, std::nullopt},
                      ScanCase{{"--lang", "es", "--lang", "en"}, Language::Es},
                      ScanCase{{"--lang", "fr", "--lang", "en"}, std::nullopt},
                      ScanCase{{"send", "--lang", "es", "--help"}, Language::Es},
                      ScanCase{{"--lang", "\xff", "--lang", "en"}, Language::En},
                      ScanCase{{"\xff", "--lang=es"}, Language::Es}, ScanCase{{"--LANG=en"}, std::nullopt},
                      ScanCase{{"--language=en"}, std::nullopt}, ScanCase{{"--lang", "es-ES"}, std::nullopt},
                      ScanCase{{}, std::nullopt}));

TEST(ScanLangArgument, IgnoresTheProgramName) {
  const std::vector<std::string> raw{"--lang=es"};
  EXPECT_EQ(scan_lang_argument(raw), std::nullopt);
}

// --- the error of a failed run ---

struct ErrorCase {
  std::string name;
  std::vector<std::string> chain;  // outermost first
  std::string expected;
  friend std::ostream& operator<<(std::ostream& os, const ErrorCase& c) { return os << c.name; }
};

class RenderError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RenderError, ListsTheCausesUnderTheOutermostText) {
  const auto& chain = GetParam().chain;
  quillvane::Error error(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) error = std::move(error).context(*it);
  EXPECT_EQ(render_error(error), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, RenderError,
    ::testing::Values(
        ErrorCase{"no cause", {"Desktop mode has no CLI subcommand"}, "Desktop mode has no CLI subcommand"},
        ErrorCase{"one cause",
                  {"Could not read /c/config.toml", "Permission denied"},
                  "Could not read /c/config.toml\n\nCaused by:\n    Permission denied"},
        ErrorCase{"two causes", {"outer", "middle", "inner"}, "outer\n\nCaused by:\n    0: middle\n    1: inner"},
        ErrorCase{"multi-line single cause", {"outer", "first\nsecond"}, "outer\n\nCaused by:\n    first\n    second"},
        ErrorCase{
            "multi-line among several", {"outer", "a\nb", "c"}, "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
        ErrorCase{"eleven causes",
                  {"o", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
                  "o\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
                  "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10"}));

}  // namespace
}  // namespace tallowmere_cli
