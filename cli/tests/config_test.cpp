/*
 * Exercises the path from environment and config.toml to finished settings: finding the
 * configuration folder, parsing strictly, merging options over file values over defaults, and
 * loading identity and paired devices. The tests call the storage and platform functions directly,
 * on real files below a temporary folder, with HOME and XDG_CONFIG_HOME replaced for the time of a
 * test. Tables of named cases cover the single steps, while the resolve_settings and load_settings
 * tests cover their combination and order. The environment is shared by the whole process, so
 * ScopedEnv objects have to nest, and these tests cannot run on parallel threads.
 */
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/folders.hpp"
#include "platform/host_name.hpp"
#include "storage/config.hpp"
#include "storage/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::storage {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::read_file;
using testing::mode_of;

// Makes the parent folders too, so a test can name a deep path without preparing it. A failed
// write is not reported here; it shows up only in the checks that follow.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // code under test reads the full text.
  std::ofstream(p, std::ios::binary) << text;
}

// Every test runs with HOME in a temporary folder and no XDG_CONFIG_HOME.
class ConfigTest : public ::testing::Test {
 protected:
  // The order of these three members matters: home is built from root, and env from home.
  TempFolder root;
  fs::path home = root.path() / "home";
  // The first list names variables to unset, the second gives values to set. XDG_CONFIG_HOME is
  // only in the first, so a value from the developer's own session cannot leak into a test.
  ScopedEnv env{{"HOME", "XDG_CONFIG_HOME"}, {{"HOME", home.string()}}};

  void SetUp() override { fs::create_directories(home); }
};

// ---- configuration folder ----

struct ConfigDirCase {
  // Also becomes the test's name through the generator of the suite, so it must be unique and hold
  // only letters, digits and underscores.
  std::string name;
  // nullopt leaves the variable unset, while an empty string sets it to nothing. Both are cases of
  // their own.
  std::optional<std::string> xdg;   // "{root}" stands for the temporary folder
  std::optional<std::string> home;  // the same
  std::string expected;
  // Lets googletest print the case's name on a failure instead of the raw bytes of the struct.
  friend std::ostream& operator<<(std::ostream& os, const ConfigDirCase& c) { return os << c.name; }
};

// ConfigTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ConfigDirTest : public ConfigTest, public ::testing::WithParamInterface<ConfigDirCase> {};

// Replaces the first marker only; 6 is the length of "{root}". With root /tmp/a, "{root}/cfg"
// becomes "/tmp/a/cfg", and a text without the marker comes back unchanged.
std::string with_root(std::string text, const fs::path& root) {
  if (auto pos = text.find("{root}"); pos != std::string::npos) text.replace(pos, 6, root.string());
  return text;
}

TEST_P(ConfigDirTest, FindsTheFolder) {
  const auto& c = GetParam();
  // Passes nullopt through, so that an unset variable is not turned into an empty one.
  auto value = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v) return with_root(*v, root.path());
    return std::nullopt;
  };
  std::map<std::string, std::string> values;
  if (auto v = value(c.xdg)) values["XDG_CONFIG_HOME"] = *v;
  if (auto v = value(c.home)) values["HOME"] = *v;
  // Both names are listed for unsetting, so a variable left out of values is really absent, even
  // the HOME that the fixture has set.
  ScopedEnv case_env({"HOME", "XDG_CONFIG_HOME"}, values);
  EXPECT_EQ(config_dir(), fs::path(with_root(c.expected, root.path())));
}

// An absolute XDG_CONFIG_HOME wins, then HOME with .config, then the working folder.
// EmptyHomeIsNoHome falls through both steps: "rel" is not absolute and HOME is empty, which
// leaves "./tallowmere-cli".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigDirTest,
    ::testing::Values(
        ConfigDirCase{"AbsoluteXdg", "{root}/cfg", "{root}/home", "{root}/cfg/tallowmere-cli"},
        ConfigDirCase{"NoXdg", std::nullopt, "{root}/home", "{root}/home/.config/tallowmere-cli"},
        ConfigDirCase{"EmptyXdgIgnored", "", "{root}/home", "{root}/home/.config/tallowmere-cli"},
        ConfigDirCase{"RelativeXdgIgnored", "cfg/rel", "{root}/home", "{root}/home/.config/tallowmere-cli"},
        ConfigDirCase{"NoHome", std::nullopt, std::nullopt, "./tallowmere-cli"},
        ConfigDirCase{"EmptyHomeIsNoHome", "rel", "", "./tallowmere-cli"},
        ConfigDirCase{"AbsoluteXdgWithoutHome", "{root}/cfg", std::nullopt, "{root}/cfg/tallowmere-cli"}),
    [](const auto& info) { return info.param.name; });

// ---- config.toml ----

TEST_F(ConfigTest, MissingFileIsCreatedFromTheTemplate) {
  fs::path folder = root.path() / "cfg";
  // load_or_create_config writes the file but does not make its folder, so the folder has to exist
  // for the template to appear.
  fs::create_directories(folder);
  auto first = load_or_create_config(folder);
  ASSERT_TRUE(first) << quillvane::error_chain_text(first.error());
  // The fields are optionals, so this tests presence and not value: a port of 0 would count as set
  // and fail here.
  EXPECT_FALSE(first->alias || first->port || first->destination);
  // The comparison below has config_template on one side and its copy on the other, so it cannot
  // notice a changed template. This size can, and has to be updated with a deliberate edit.
  EXPECT_EQ(config_template.size(), 391u);
  EXPECT_EQ(read_file(folder / "config.toml"), config_template);

  // The template holds only comments: a second run gets the same defaults.
  auto second = load_or_create_config(folder);
  ASSERT_TRUE(second) << quillvane::error_chain_text(second.error());
  EXPECT_FALSE(second->alias || second->port || second->destination);
}

TEST_F(ConfigTest, FailedTemplateWriteIsIgnored) {
  // A missing folder makes the write fail for root as well, which removed write permission would
  // not.
  fs::path folder = root.path() / "missing";  // cannot be written into
  auto config = load_or_create_config(folder);
  ASSERT_TRUE(config) << quillvane::error_chain_text(config.error());
  EXPECT_FALSE(config->alias || config->port || config->destination);
  EXPECT_FALSE(fs::exists(folder));
}

// One config.toml text with either the values it must give or a part of the error it must cause.
struct ParseCase {
  std::string name;
  std::string text;
  std::optional<Config> expected;  // nullopt: refused
  std::string error;               // a part of the error text
  friend std::ostream& operator<<(std::ostream& os, const ParseCase& c) { return os << c.name; }
};

class ParseConfigTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseConfigTest, ReadsStrictly) {
  const auto& c = GetParam();
  auto config = parse_config(c.text);
  if (c.expected) {
    ASSERT_TRUE(config) << quillvane::error_chain_text(config.error());
    // Compared field by field, so a failure tells which key went wrong.
    EXPECT_EQ(config->alias, c.expected->alias);
    EXPECT_EQ(config->port, c.expected->port);
    EXPECT_EQ(config->destination, c.expected->destination);
  } else {
    ASSERT_FALSE(config);
    // Only a part is compared, which leaves room for other text around it. An empty error would
    // match anything, so a refused case must give one.
    EXPECT_NE(config.error().text().find(c.error), std::string::npos) << config.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseConfigTest,
    ::testing::Values(
        ParseCase{"Empty", "", Config{}, ""},
        ParseCase{"AllKeys", "alias = \"Desk\"\nport = 8080\ndestination = \"~/Inbox\"\n",
                  Config{"Desk", 8080, "~/Inbox"}, ""},
        ParseCase{"PortZeroAndMax", "port = 0\n", Config{std::nullopt, 0, std::nullopt}, ""},
        ParseCase{"PortMax", "port = 65535\n", Config{std::nullopt, 65535, std::nullopt}, ""},
        ParseCase{"PortTooLarge", "port = 70000\n", std::nullopt, "invalid value: integer `70000`, expected u16"},
        ParseCase{"PortNegative", "port = -1\n", std::nullopt, "invalid value: integer `-1`, expected u16"},
        ParseCase{"PortText", "port = \"53317\"\n", std::nullopt, "invalid type: string \"53317\", expected u16"},
        ParseCase{"PortFloat", "port = 1.5\n", std::nullopt, "invalid type: floating point"},
        ParseCase{"PortHex", "port = 0x10\n", std::nullopt, "not written in decimal"},
        ParseCase{"PortOctal", "port = 0o20\n", std::nullopt, "not written in decimal"},
        ParseCase{"PortBinary", "port = 0b10000\n", std::nullopt, "not written in decimal"},
        ParseCase{"PortLeadingZero", "port = 010\n", std::nullopt, "line 1"},
        ParseCase{"PortBlank", "port = \n", std::nullopt, "line 1"},
        ParseCase{"UnknownKey", "alias = \"a\"\nextra = 1\n", std::nullopt,
                  "unknown field `extra`, expected one of `alias`, `port`, `destination`"},
        ParseCase{"AliasNumber", "alias = 5\n", std::nullopt, "invalid type: integer `5`, expected a string"},
        ParseCase{"AliasTable", "[alias]\nx = 1\n", std::nullopt, "invalid type: map"},
        ParseCase{"DestinationArray", "destination = [\"a\"]\n", std::nullopt, "invalid type: sequence"},
        ParseCase{"RepeatedKey", "alias = \"a\"\nalias = \"b\"\n", std::nullopt, "line 2"},
        ParseCase{"NotToml", "alias\n", std::nullopt, "line 1"}),
    [](const auto& info) { return info.param.name; });

// An error has two levels: the outer text names the file and the cause says what happened. Bytes
// that are not UTF-8 count as a failed read, not as an invalid config.
TEST_F(ConfigTest, ReadErrorsNameThePath) {
  fs::path folder = root.path() / "cfg";
  fs::path file = folder / "config.toml";
  struct Case {
    std::string content;  // empty: config.toml is a folder
    std::string outer;
    std::string cause;
  };
  const Case cases[] = {
      {"port = 70000\n", "Invalid config file: " + file.string(), "invalid value"},
      {"alias = \"\xff\"\n", "Could not read " + file.string(), "stream did not contain valid UTF-8"},
      {"", "Could not read " + file.string(), "Is a directory"},
  };
  for (const auto& c : cases) {
    // The cases share one path. Without this, the last case could not make a folder where the case
    // before it left a file.
    fs::remove_all(folder);
    if (c.content.empty())
      fs::create_directories(file);
    else
      write_file(file, c.content);
    auto config = load_or_create_config(folder);
    ASSERT_FALSE(config) << c.outer;
    EXPECT_EQ(config.error().text(), c.outer);
    // Stops the test before the next line would dereference a null cause.
    ASSERT_NE(config.error().cause(), nullptr);
    EXPECT_NE(config.error().cause()->text().find(c.cause), std::string::npos) << config.error().cause()->text();
  }
}

// ---- merging ----

struct ResolveCase {
  std::string name;
  // Holds alias, port and destination in this order, each optional; {} gives none of them.
  DeviceOptions options;
  std::string file;  // config.toml
  std::optional<std::string> alias;  // nullopt: the default alias
  std::uint16_t port;
  std::string destination;  // "{home}" stands for the home folder
  friend std::ostream& operator<<(std::ostream& os, const ResolveCase& c) { return os << c.name; }
};

class ResolveTest : public ConfigTest, public ::testing::WithParamInterface<ResolveCase> {};

TEST_P(ResolveTest, OptionThenFileThenDefault) {
  const auto& c = GetParam();
  fs::path folder = root.path() / "cfg";
  // The file is written even when c.file is empty. An empty config.toml is valid and sets nothing,
  // so such a case goes on to the defaults.
  write_file(folder / "config.toml", c.file);
  auto settings = resolve_settings(folder, c.options);
  ASSERT_TRUE(settings) << quillvane::error_chain_text(settings.error());
  // The default alias comes from the host name, so it is computed at run time and not written into
  // the table.
  EXPECT_EQ(settings->alias, c.alias.value_or(default_alias()));
  EXPECT_EQ(settings->port, c.port);
  std::string destination = c.destination;
  if (auto pos = destination.find("{home}"); pos != std::string::npos) destination.replace(pos, 6, home.string());
  EXPECT_EQ(settings->destination, fs::path(destination));
}

// NothingValidated shows that presence decides, not value: the alias "" and the port 0 are given
// as options and are kept, although defaults exist. The tilde cases show that expansion applies to
// a destination from the file and from an option alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveTest,
    ::testing::Values(
        ResolveCase{"Defaults", {}, "", std::nullopt, 53317, "{home}/Downloads"},
        ResolveCase{"FileValues", {}, "alias = \"Desk\"\nport = 8080\ndestination = \"/srv/in\"\n", "Desk", 8080,
                    "/srv/in"},
        ResolveCase{"OptionsWin", {"Lap", 9000, "/opt/in"}, "alias = \"Desk\"\nport = 8080\ndestination = \"/srv\"\n",
                    "Lap", 9000, "/opt/in"},
        ResolveCase{"NothingValidated", {"", 0, std::nullopt}, "", "", 0, "{home}/Downloads"},
        ResolveCase{"FileTildeExpanded", {}, "destination = \"~/Inbox\"\n", std::nullopt, 53317, "{home}/Inbox"},
        ResolveCase{"OptionTildeIsHome", {std::nullopt, std::nullopt, "~"}, "", std::nullopt, 53317, "{home}"},
        ResolveCase{"OtherUserUnchanged", {std::nullopt, std::nullopt, "~user/x"}, "", std::nullopt, 53317,
                    "~user/x"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigTest, ResolveReturnsTheFileError) {
  fs::path folder = root.path() / "cfg";
  write_file(folder / "config.toml", "extra = 1\n");
  // The options give all three values, so nothing from the file would be needed, yet its error
  // still ends the call.
  auto settings = resolve_settings(folder, {"Lap", 1, "/x"});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(), "Invalid config file: " + (folder / "config.toml").string());
}

TEST_F(ConfigTest, DefaultDestinationWithoutHomeIsTheWorkingFolder) {
  fs::path folder = root.path() / "cfg";
  fs::create_directories(folder);
  // Hides the HOME of the fixture until the end of the test. The folder is passed in directly, so
  // only the default destination depends on it.
  ScopedEnv no_home({"HOME"}, {});
  auto settings = resolve_settings(folder, {});
  ASSERT_TRUE(settings) << quillvane::error_chain_text(settings.error());
  EXPECT_EQ(settings->destination, fs::path("."));
}

// Only a lone "~" or a leading "~/" is expanded. A user name after the tilde, or a tilde further
// inside the path, stays as written.
TEST_F(ConfigTest, ExpandTilde) {
  const std::pair<std::string, fs::path> cases[] = {
      {"~", home},          {"~/Inbox", home / "Inbox"}, {"~/a/b", home / "a/b"},
      {"~user/x", "~user/x"}, {"a/~", "a/~"},              {"/~/x", "/~/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_tilde(in), out) << in;
  // Has to come after the table, whose expected values need HOME. Without it the path is returned
  // unexpanded.
  ScopedEnv no_home({"HOME"}, {});
  EXPECT_EQ(expand_tilde("~/Inbox"), fs::path("~/Inbox"));
}

// Stripping repeats until the suffix is gone and minds the case of letters. "box.local.local"
// loses two suffixes and gives "box", and ".local" leaves an empty name.
TEST(DefaultAlias, StripsEveryTrailingLocal) {
  const std::pair<std::string, std::string> cases[] = {
      {"box.local", "box"}, {"box.local.local", "box"}, {"box.LOCAL", "box.LOCAL"},
      {"box", "box"},       {".local", ""},             {"local.box", "local.box"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_local_suffix(in), out) << in;
  EXPECT_EQ(default_alias(), strip_local_suffix(platform::host_name()));
}

// Cut to 16 bits, 65536 would become 0 and 70000 would become 4464, so both must be refused and
// not wrapped. "0" is fine, but a leading zero before other digits is not.
TEST(DecimalPort, OnlyPlainDigits) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"0", 0},           {"53317", 53317},       {"65535", 65535},     {"65536", std::nullopt},
      {"70000", std::nullopt}, {"010", std::nullopt}, {"0x10", std::nullopt}, {"", std::nullopt},
      {" 1", std::nullopt},    {"1 ", std::nullopt},  {"+1", std::nullopt},   {"-1", std::nullopt},
      {"1e3", std::nullopt},   {"000000", std::nullopt}, {"123456", std::nullopt},
  };
  // The quotes make a leading or trailing space visible in the failure text.
  for (const auto& [in, out] : cases) EXPECT_EQ(parse_decimal_port(in), out) << "'" << in << "'";
}

// ---- the Downloads folder ----

TEST_F(ConfigTest, DownloadsFolderFromUserDirs) {
  // A comment line or a relative path gives the default folder, and of two entries the last wins.
  // The Documents case also covers indentation, spaces around the equals sign and escaped quotes
  // inside the value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "{home}/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n", "{home}/Dl"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"# XDG_DOWNLOAD_DIR=\"/x\"\n", "{home}/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"rel\"\n", "{home}/Downloads"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\n",
       "{home}/My \"Files\""},
      {"XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
  };
  fs::path file = home / ".config" / "user-dirs.dirs";
  for (const auto& [content, expected] : cases) {
    // Clears the file of the case before, so empty content means that there is no file at all.
    // Removing a file that does not exist is no error.
    fs::remove(file);
    if (!content.empty()) write_file(file, content);
    std::string want = expected;
    if (auto pos = want.find("{home}"); pos != std::string::npos) want.replace(pos, 6, home.string());
    EXPECT_EQ(platform::downloads_folder(), fs::path(want)) << content;
  }

  // user-dirs.dirs lives in the configuration base.
  fs::path xdg = root.path() / "xdg";
  write_file(xdg / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from/xdg\"\n");
  // The empty first list leaves HOME alone. The file under home still says "/b" from the last
  // case, so "/from/xdg" proves which of the two is read.
  ScopedEnv with_xdg({}, {{"XDG_CONFIG_HOME", xdg.string()}});
  EXPECT_EQ(platform::downloads_folder(), fs::path("/from/xdg"));

  // XDG_CONFIG_HOME still points at a file with an absolute path, yet without HOME there is no
  // result.
  ScopedEnv no_home({"HOME"}, {});
  EXPECT_EQ(platform::downloads_folder(), std::nullopt);
}

// ---- load_settings ----

TEST_F(ConfigTest, LoadSettingsCreatesTheFolderAndItsFiles) {
  // Neither "new" nor "xdg" exists, so load_settings has to make three levels, counting its own
  // folder.
  fs::path xdg = root.path() / "new" / "xdg";
  ScopedEnv with_xdg({}, {{"XDG_CONFIG_HOME", xdg.string()}});
  auto settings = load_settings({"Lap", 4242, "~/Inbox"});
  ASSERT_TRUE(settings) << quillvane::error_chain_text(settings.error());

  fs::path folder = xdg / "tallowmere-cli";
  EXPECT_EQ(settings->config_folder, folder);
  EXPECT_EQ(settings->destination, home / "Inbox");
  EXPECT_TRUE(settings->paired.iter().empty());
  // A missing paired-devices file means an empty store, and loading does not write one.
  EXPECT_FALSE(fs::exists(folder / "paired-v2.json"));
  ASSERT_NE(settings->identity, nullptr);
  EXPECT_EQ(settings->identity->alias, "Lap");
  EXPECT_EQ(settings->identity->port, 4242);
  EXPECT_EQ(settings->identity->fingerprint.size(), 64u);

  // Every folder made here is owner-only; the key file too.
  EXPECT_EQ(mode_of(root.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(xdg), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(read_file(folder / "config.toml"), config_template);
  EXPECT_EQ(mode_of(folder / "identity.pem"), 0600u);

  // A second run keeps the identity; alias and port follow the run.
  auto again = load_settings({"Pc", std::nullopt, std::nullopt});
  ASSERT_TRUE(again) << quillvane::error_chain_text(again.error());
  EXPECT_EQ(again->identity->fingerprint, settings->identity->fingerprint);
  EXPECT_EQ(again->identity->alias, "Pc");
  EXPECT_EQ(again->identity->port, kDefaultPort);
}

TEST_F(ConfigTest, LoadSettingsLeavesAnExistingFolderAsItIs) {
  fs::path folder = home / ".config" / "tallowmere-cli";
  fs::create_directories(folder);
  // Set explicitly, because the mode of a newly made folder depends on the umask.
  fs::permissions(folder, fs::perms(0755));
  write_file(folder / "config.toml", "alias = \"Desk\"\n");
  auto settings = load_settings({});
  ASSERT_TRUE(settings) << quillvane::error_chain_text(settings.error());
  // 0755 is wider than the 0700 of a folder made by load_settings, so this shows that an existing
  // folder is not tightened.
  EXPECT_EQ(mode_of(folder), 0755u);
  EXPECT_EQ(settings->identity->alias, "Desk");
}

TEST_F(ConfigTest, LoadSettingsErrorsEndIt) {
  // A regular file where a parent folder is needed: nothing can be created below it.
  fs::path blocker = root.path() / "file";
  write_file(blocker, "x");
  {
    // Lives in its own block so that XDG_CONFIG_HOME is unset again for the second half, which
    // works under home.
    ScopedEnv with_xdg({}, {{"XDG_CONFIG_HOME", blocker.string()}});
    auto settings = load_settings({});
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().text(), "Could not create " + (blocker / "tallowmere-cli").string());
    ASSERT_NE(settings.error().cause(), nullptr);
  }
  // A broken paired-devices file stops the run before any identity is made.
  fs::path folder = home / ".config" / "tallowmere-cli";
  // Well-formed JSON, but not a valid paired-devices file, so the refusal is about its content.
  write_file(folder / "paired-v2.json", "{}");
  auto settings = load_settings({});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text(), "Invalid paired devices file: " + (folder / "paired-v2.json").string());
  EXPECT_FALSE(fs::exists(folder / "identity.pem"));
}

}  // namespace
}  // namespace tallowmere_cli::storage
