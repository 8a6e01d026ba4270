// The command line: what it parses into, and what the program prints and
// returns for help, version and usage errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "help.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace tallowmere_cli {
namespace {

using testing::ScopedEnv;

// --- parsing in-process ---

struct ParseCase {
  // These suites pass no name generator, so GoogleTest numbers the cases; this name shows up
  // through operator<< when a case is printed.
  std::string name;
  std::vector<std::string> arguments;  // after the program name
  std::map<std::string, std::string> env;
  std::optional<Args> expected;  // nullopt: a usage error
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
};

// Options of send go in the first argument, top-level ones in the second: with_send({.to = "N",
// .text = "Hello"}, {.port = 1}) is what --port 1 send --text Hello --to N should give.
Args with_send(Send send, Args args = {}) {
  args.subcommand = std::move(send);
  return args;
}

// The iterator range turns each name into a path. On POSIX the bytes are kept as they are, which
// lets a case use a name that is not UTF-8.
std::vector<std::filesystem::path> paths(std::initializer_list<const char*> names) {
  return {names.begin(), names.end()};
}

class ParseCommandLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseCommandLine, GivesArgsOrAUsageError) {
  // The parser also takes option values from these variables, so they are set up before it runs,
  // and the named object lives until the test ends. A temporary would be gone before the parse.
  const ScopedEnv env({"QUILLVANE_ALIAS", "QUILLVANE_PORT", "QUILLVANE_DESTINATION"}, GetParam().env);
  // The parser expects the program name first, as in argv; a case lists only what follows it.
  std::vector<std::string> raw{"tallowmere-cli"};
  raw.insert(raw.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const auto result = match_command_line(raw, Language::En);
  if (GetParam().expected) {
    // ASSERT leaves the test on failure, so the next line never dereferences a result that holds
    // an error.
    ASSERT_TRUE(result.has_value()) << result.error().err;
    EXPECT_EQ(*result, *GetParam().expected);
  } else {
    ASSERT_FALSE(result.has_value());
    // A usage error is status 2 with a message for standard error and nothing for standard output.
    // Here the message only has to exist; the Program cases look at what it says.
    EXPECT_EQ(result.error().status, 2);
    EXPECT_EQ(result.error().out, "");
    EXPECT_NE(result.error().err, "");
  }
}

// An option overrides its variable, and the overridden value does no harm: --port 2000 passes
// although QUILLVANE_PORT is 70000. A --lang after send wins over one before it. Empty is a value
// of its own: --alias= gives an empty alias, not an unset one. The first -- ends the options and
// is dropped, and what follows is taken as paths, so "a -- --to --" gives a, --to and --. A text
// of - comes out of the parse unchanged.
INSTANTIATE_TEST_SUITE_P(
    Accepted, ParseCommandLine,
    ::testing::Values(
        ParseCase{"nothing", {}, {}, Args{}},
        ParseCase{"lang ignores ASCII case", {"--lang", "PT-br"}, {}, Args{.language = Language::PtBr}},
        ParseCase{"lang with equals", {"--lang=ES"}, {}, Args{.language = Language::Es}},
        ParseCase{"lang after send",
                  {"send", "--lang", "en", "a"},
                  {},
                  with_send({.paths = paths({"a"})}, {.language = Language::En})},
        ParseCase{"lang after send is the later one",
                  {"--lang", "es", "send", "--lang", "en", "a"},
                  {},
                  with_send({.paths = paths({"a"})}, {.language = Language::En})},
        ParseCase{"desktop flags",
                  {"--desktop-json", "--desktop-no-multicast"},
                  {},
                  Args{.desktop_json = true, .desktop_no_multicast = true}},
        ParseCase{"device options",
                  {"--alias", "Desk", "--port", "53318", "--destination", "~/Inbox"},
                  {},
                  Args{.alias = "Desk", .port = 53318, .destination = "~/Inbox"}},
        ParseCase{"empty alias", {"--alias="}, {}, Args{.alias = ""}},
        ParseCase{"port 0", {"--port", "0"}, {}, Args{.port = 0}},
        ParseCase{"port 65535", {"--port=65535"}, {}, Args{.port = 65535}},
        ParseCase{"device options from the environment",
                  {},
                  {{"QUILLVANE_ALIAS", "Lap"}, {"QUILLVANE_PORT", "1024"}, {"QUILLVANE_DESTINATION", "/srv/in"}},
                  Args{.alias = "Lap", .port = 1024, .destination = "/srv/in"}},
        ParseCase{"option beats its variable",
                  {"--alias", "Pc", "--port", "2000"},
                  {{"QUILLVANE_ALIAS", "Lap"}, {"QUILLVANE_PORT", "70000"}},
                  Args{.alias = "Pc", .port = 2000}},
        ParseCase{"paths in order",
                  {"send", "--to", "Notebook", "a.txt", "b.txt"},
                  {},
                  with_send({.to = "Notebook", .paths = paths({"a.txt", "b.txt"})})},
        ParseCase{"paths around an option",
                  {"send", "a.txt", "--to", "Notebook", "b.txt"},
                  {},
                  with_send({.to = "Notebook", .paths = paths({"a.txt", "b.txt"})})},
        ParseCase{"path after --",
                  {"send", "--to", "Notebook", "--", "-notes.txt"},
                  {},
                  with_send({.to = "Notebook", .paths = paths({"-notes.txt"})})},
        ParseCase{"option name after -- behind a path",
                  {"send", "--to", "N", "a", "--", "--to", "--"},
                  {},
                  with_send({.to = "N", .paths = paths({"a", "--to", "--"})})},
        ParseCase{"empty text after equals", {"send", "--to=N", "--text="}, {}, with_send({.to = "N", .text = ""})},
        ParseCase{"paths named like commands",
                  {"send", "help", "send", "-"},
                  {},
                  with_send({.paths = paths({"help", "send", "-"})})},
        ParseCase{"path that is not UTF-8", {"send", "caf\xe9.txt"}, {}, with_send({.paths = paths({"caf\xe9.txt"})})},
        ParseCase{"paths without a target", {"send", "a"}, {}, with_send({.paths = paths({"a"})})},
        ParseCase{"text from standard input",
                  {"send", "--to", "192.168.1.20", "--text", "-"},
                  {},
                  with_send({.to = "192.168.1.20", .text = "-"})},
        ParseCase{"device options before send",
                  {"--port", "1", "send", "--text", "Hello", "--to", "N"},
                  {},
                  with_send({.to = "N", .text = "Hello"}, {.port = 1})}));

// A port is plain decimal from 0 to 65535: 010, 0x10, +80 and a value with blanks are refused.
// --lang may stand both before and after send, but not twice in one place. "--alias= Desk" fails
// because the alias already has its empty value and Desk is left over as a command. send needs
// paths or text; text needs --to and excludes paths, while paths without a target are accepted.
// Device options belong before send.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, ParseCommandLine,
    ::testing::Values(
        ParseCase{"unknown option", {"--bogus"}, {}, std::nullopt},
        ParseCase{"unknown subcommand", {"receive"}, {}, std::nullopt},
        ParseCase{"lang pt", {"--lang", "pt"}, {}, std::nullopt},
        ParseCase{"lang empty", {"--lang="}, {}, std::nullopt},
        ParseCase{"lang without value", {"--lang"}, {}, std::nullopt},
        ParseCase{"lang twice", {"--lang", "es", "--lang", "en"}, {}, std::nullopt},
        ParseCase{"bad lang after send", {"send", "--lang", "fr", "a"}, {}, std::nullopt},
        ParseCase{"port 70000", {"--port", "70000"}, {}, std::nullopt},
        ParseCase{"port negative", {"--port=-1"}, {}, std::nullopt},
        ParseCase{"port with leading zero", {"--port", "010"}, {}, std::nullopt},
        ParseCase{"port in hexadecimal", {"--port", "0x10"}, {}, std::nullopt},
        ParseCase{"port with blanks", {"--port", " 80"}, {}, std::nullopt},
        ParseCase{"port with sign", {"--port", "+80"}, {}, std::nullopt},
        ParseCase{"port empty", {"--port="}, {}, std::nullopt},
        ParseCase{"port text", {"--port", "http"}, {}, std::nullopt},
        ParseCase{"port variable out of range", {}, {{"QUILLVANE_PORT", "70000"}}, std::nullopt},
        ParseCase{"port variable with blanks", {}, {{"QUILLVANE_PORT", "80 "}}, std::nullopt},
        ParseCase{"alias without value", {"--alias"}, {}, std::nullopt},
        ParseCase{"empty alias does not take the next argument", {"--alias=", "Desk"}, {}, std::nullopt},
        ParseCase{"arguments after -- without send", {"--", "send"}, {}, std::nullopt},
        ParseCase{"help with arguments after --", {"help", "--", "send"}, {}, std::nullopt},
        ParseCase{"text with paths after --", {"send", "--to", "N", "--text", "Hi", "--", "a"}, {}, std::nullopt},
        ParseCase{"flag given a value", {"--desktop-json=false"}, {}, std::nullopt},
        ParseCase{"alias not UTF-8", {"--alias", "B\xf6x"}, {}, std::nullopt},
        ParseCase{"alias variable not UTF-8", {}, {{"QUILLVANE_ALIAS", "B\xf6x"}}, std::nullopt},
        ParseCase{"target not UTF-8", {"send", "--to", "\xff", "a"}, {}, std::nullopt},
        ParseCase{"no multicast without desktop", {"--desktop-no-multicast"}, {}, std::nullopt},
        ParseCase{"text without target", {"send", "--text", "Hello"}, {}, std::nullopt},
        ParseCase{"text with paths", {"send", "--to", "N", "--text", "Hello", "a.txt"}, {}, std::nullopt},
        ParseCase{"send with nothing", {"send"}, {}, std::nullopt},
        ParseCase{"send with only a target", {"send", "--to", "N"}, {}, std::nullopt},
        ParseCase{"device option after send", {"send", "--alias", "x", "a"}, {}, std::nullopt},
        ParseCase{"version after send", {"send", "--version"}, {}, std::nullopt},
        ParseCase{"help of an unknown command", {"help", "receive"}, {}, std::nullopt},
        ParseCase{"help of two commands", {"help", "send", "send"}, {}, std::nullopt}));

// --- the program's faces, through the real binary ---

std::string golden(const std::string& name) {
  // The directory is fixed at build time, so the working directory does not matter, and binary
  // mode keeps the bytes for an exact comparison.
  std::ifstream in(std::filesystem::path(CLI_TEST_SOURCE_DIR) / "golden" / name, std::ios::binary);
  // ASSERT cannot be used in a function that returns a value, so a missing file is reported here
  // and the function goes on to return an empty string.
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// OutIs is an exact match and ErrHas a substring search, so the wording of an error may change
// around its fragment without failing a case.
enum class Expect {
  OutIs,   // standard output is `text` (a golden file when it ends in .txt); nothing on stderr
  ErrHas,  // standard error contains `text`; nothing on stdout
};

struct RunCase {
  std::string name;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> env;
  // The cases use 0 for help and version, 2 for a usage error and 1 for a run that failed after
  // parsing.
  int status;
  Expect expect;
  std::string text;
  friend std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.name; }
};

// The main help in whatever language the system locale gives.
constexpr const char* system_main_help = "<system>";

class Program : public ::testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Cases within one
    // process share the path, which works because they run one after another and TearDown removes
    // it each time.
    home_ = std::filesystem::temp_directory_path() / ("cli-args-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  std::filesystem::path home_;
};

TEST_P(Program, PrintsAndExitsAsExpected) {
  const RunCase& c = GetParam();
  // A bare environment: nothing of the machine's own locale or settings.
  std::map<std::string, std::string> env{{"HOME", home_.string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}};
  // Applied after the defaults, so an entry with the same key replaces them. The cases here add
  // only language, locale and port variables.
  for (const auto& [key, value] : c.env) env[key] = value;
  const auto result = testing::run_process(TALLOWMERE_CLI_BINARY, c.arguments, env);

  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  switch (c.expect) {
    case Expect::OutIs: {
      // A copy, because the next two steps may replace it: first the system marker by a file name,
      // then a file name by the file's content. The order matters, as the marker turns into a name
      // ending in .txt.
      std::string expected = c.text;
      if (expected == system_main_help) {
        // The answer depends on the machine, so the file is picked at run time; when no language
        // is found it is the Brazilian Portuguese one.
        const Language language = system_locale_language().value_or(Language::PtBr);
        expected = "main-" + std::string(language_name(language)) + ".txt";
      }
      // A text without this ending is compared literally, as in the Version cases.
      if (expected.ends_with(".txt")) expected = golden(expected);
      EXPECT_EQ(result.out, expected);
      EXPECT_EQ(result.err, "");
      break;
    }
    case Expect::ErrHas:
      EXPECT_NE(result.err.find(c.text), std::string::npos) << result.err;
      EXPECT_EQ(result.out, "");
      break;
  }
}

// --lang beats TALLOWMERE_LANG. The variable is looser than the option: pt and pt_BR.UTF-8 both
// give pt-BR there, while --lang pt is an error. A blank LC_ALL is passed over, so LC_MESSAGES
// decides, but LC_ALL=C counts as set, so LANG=en_US.UTF-8 has no effect and the system locale
// gives the language. Help also goes ahead of other checks: send -h works without paths, and a
// port variable of 70000 does not stop --help.
INSTANTIATE_TEST_SUITE_P(
    Help, Program,
    ::testing::Values(
        RunCase{"main help in Spanish by --lang", {"--lang", "es", "--help"}, {}, 0, Expect::OutIs, "main-es.txt"},
        RunCase{"main help in English by variable",
                {"--help"},
                {{"TALLOWMERE_LANG", "en"}},
                0,
                Expect::OutIs,
                "main-en.txt"},
        RunCase{"main help in pt-BR by -h",
                {"-h"},
                {{"TALLOWMERE_LANG", "pt_BR.UTF-8"}},
                0,
                Expect::OutIs,
                "main-pt-BR.txt"},
        RunCase{"--lang beats the variable",
                {"--lang=EN", "-h"},
                {{"TALLOWMERE_LANG", "es"}},
                0,
                Expect::OutIs,
                "main-en.txt"},
        RunCase{"help command", {"help"}, {{"TALLOWMERE_LANG", "en"}}, 0, Expect::OutIs, "main-en.txt"},
        RunCase{"help of send", {"help", "send"}, {{"TALLOWMERE_LANG", "en"}}, 0, Expect::OutIs, "send-en.txt"},
        RunCase{
            "send help in pt-BR", {"send", "--help"}, {{"TALLOWMERE_LANG", "pt"}}, 0, Expect::OutIs, "send-pt-BR.txt"},
        RunCase{"send help in Spanish by --lang after send",
                {"send", "--lang", "es", "--help"},
                {},
                0,
                Expect::OutIs,
                "send-es.txt"},
        RunCase{"send help needs no paths", {"send", "-h"}, {{"LANG", "es_ES.UTF-8"}}, 0, Expect::OutIs, "send-es.txt"},
        RunCase{"language from LC_MESSAGES",
                {"--help"},
                {{"LC_ALL", " "}, {"LC_MESSAGES", "es_ES.UTF-8"}},
                0,
                Expect::OutIs,
                "main-es.txt"},
        RunCase{"only the first locale variable counts",
                {"--help"},
                {{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}},
                0,
                Expect::OutIs,
                system_main_help},
        RunCase{"help wins over a bad port variable",
                {"--help"},
                {{"TALLOWMERE_LANG", "en"}, {"QUILLVANE_PORT", "70000"}},
                0,
                Expect::OutIs,
                "main-en.txt"}));

// The version number is written out here and in banner_test.cpp, so both have to change with it.
// The whole line is compared, newline included.
INSTANTIATE_TEST_SUITE_P(
    Version, Program,
    ::testing::Values(RunCase{"--version", {"--version"}, {}, 0, Expect::OutIs, "tallowmere-cli 1.19.0\n"},
                      RunCase{"-V", {"-V"}, {}, 0, Expect::OutIs, "tallowmere-cli 1.19.0\n"}));

// A fragment is the refused value, such as 70000 or 010, or the name of what is missing or in
// conflict: --desktop-json, --to, PATH. No case sets a language variable, so a fragment must not
// depend on the language the message is printed in.
INSTANTIATE_TEST_SUITE_P(
    UsageErrors, Program,
    ::testing::Values(
        RunCase{"unknown option", {"--bogus"}, {}, 2, Expect::ErrHas, "--bogus"},
        RunCase{"lang pt", {"--lang", "pt"}, {}, 2, Expect::ErrHas, "pt"},
        RunCase{"port variable out of range", {}, {{"QUILLVANE_PORT", "70000"}}, 2, Expect::ErrHas, "70000"},
        RunCase{"port in octal form", {"--port", "010"}, {}, 2, Expect::ErrHas, "010"},
        RunCase{"no multicast without desktop", {"--desktop-no-multicast"}, {}, 2, Expect::ErrHas, "--desktop-json"},
        RunCase{"text without target", {"send", "--text", "Hi"}, {}, 2, Expect::ErrHas, "--to"},
        RunCase{"text with paths", {"send", "--to", "N", "--text", "Hi", "a"}, {}, 2, Expect::ErrHas, "PATH"},
        RunCase{"send without paths or text", {"send", "--to", "N"}, {}, 2, Expect::ErrHas, "PATH"}));

// A command line the parser accepts goes on to the run, whose failure is
// printed as "Error: ..." with status 1. The arguments are ones that no mode
// may act on (the desktop bridge refuses a subcommand before loading
// anything), so this never reaches the network.
INSTANTIATE_TEST_SUITE_P(
    PastTheParser, Program,
    ::testing::Values(RunCase{
        "failed run", {"--desktop-json", "send", "--to", "N", "--text", "Hi"}, {}, 1, Expect::ErrHas, "Error: "}));

}  // namespace
}  // namespace tallowmere_cli
