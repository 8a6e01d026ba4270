/*
 * Checks how the paired-device store is loaded from, changed in and saved to its JSON file,
 * working on real files in a temporary folder. The tests drive the store through insert, update
 * and remove, then compare three views: the store in memory, the text on disk and a second store
 * loaded from that text. A table of malformed texts covers loading errors, and blocked paths cover
 * failed saves. The last test follows channels out to probing and in from discovery, where ranking
 * and protocol decide what is kept.
 */
#include <sys/stat.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <quillvane/discovery/store.hpp>
#include "storage/paired.hpp"
#include "support/temp_folder.hpp"

namespace tallowmere_cli::storage {
namespace {

namespace fs = std::filesystem;
using quillvane::model::ProtocolType;
using testing::TempFolder;
using testing::read_file;
using testing::write_file;
using testing::mode_of;

// Two distinct 64-character keys; A sorts before B, which the ordering checks below rely on.
const std::string kFpA(64, 'A');
const std::string kFpB(64, 'B');

// The members depend on their order: `file` and `temp` are initialised from `folder`, so it has to
// be declared first.
class PairedTest : public ::testing::Test {
 protected:
  TempFolder folder;
  fs::path file = folder.path() / "paired-v2.json";
  fs::path temp = folder.path() / "paired-v2.json.tmp";

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
  // failed load the test is marked failed but carries on with an empty store, so nothing
  // dereferences an error result.
  PairedStore load() {
    auto store = load_paired_store(folder.path());
    EXPECT_TRUE(store) << quillvane::error_chain_text(store.error());
    return store ? std::move(*store) : PairedStore(file, {});
  }
};

TEST_F(PairedTest, NoFileIsAnEmptyStoreAndTheFirstPairingCreatesIt) {
  PairedStore store = load();
  EXPECT_EQ(store.file().version, 1u);
  EXPECT_TRUE(store.iter().empty());
  // Loading alone must leave the disk untouched; the file appears with the first insert.
  EXPECT_FALSE(fs::exists(file));

  ASSERT_TRUE(store.insert(kFpA, "Phone", {{"192.168.1.20", 53317, ProtocolType::Https}}));
  // Compared byte for byte, so the two-space indent, the order of the fields, the upper-case
  // protocol name and the absence of a final line break are all part of the format.
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"devices\": {\n"
            "    \"" + kFpA + "\": {\n"
            "      \"alias\": \"Phone\",\n"
            "      \"channels\": [\n"
            "        {\n"
            "          \"host\": \"192.168.1.20\",\n"
            "          \"port\": 53317,\n"
            "          \"protocol\": \"HTTPS\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(PairedTest, WritesInFingerprintOrderAndReadsBack) {
  PairedStore store = load();
  // B goes in before A, so finding A first in the text shows that the order comes from the key and
  // not from insertion.
  ASSERT_TRUE(store.insert(kFpB, "Desk", {}));
  // The ports 1 and 65535 are the two ends of the usable range, and the first host carries a scope
  // suffix; all of it has to survive the round trip.
  ASSERT_TRUE(store.insert(kFpA, "Phone",
                           {{"fe80::1%3", 1, ProtocolType::Http}, {"10.0.0.2", 65535, ProtocolType::Https}}));
  const std::string text = read_file(file);
  EXPECT_LT(text.find(kFpA), text.find(kFpB));
  EXPECT_NE(text.find("\"channels\": []"), std::string::npos);

  PairedStore again = load();
  EXPECT_EQ(again.iter(), store.iter());
  EXPECT_EQ(paired_devices_json(PairedDevicesFile{}), "{\n  \"version\": 1,\n  \"devices\": {}\n}");
}

// One malformed text and the error expected for it. `name` becomes the suffix of the generated
// test's name, so it must be unique and hold only characters that gtest accepts there.
struct LoadErrorCase {
  std::string name;
  std::string text;
  bool invalid;       // true: "Invalid paired devices file: {}" over a cause; false: the version text
  std::string cause;  // a part of the cause
  friend std::ostream& operator<<(std::ostream& os, const LoadErrorCase& c) { return os << c.name; }
};

// Takes the folder and paths from PairedTest and adds only the parameter, so every case starts in
// a fresh temporary folder.
class PairedLoadErrorTest : public PairedTest, public ::testing::WithParamInterface<LoadErrorCase> {};

TEST_P(PairedLoadErrorTest, NamesThePath) {
  const auto& c = GetParam();
  write_file(file, c.text);
  auto store = load_paired_store(folder.path());
  ASSERT_FALSE(store);
  if (c.invalid) {
    EXPECT_EQ(store.error().text(), "Invalid paired devices file: " + file.string());
    // Fatal, because the next line dereferences the cause.
    ASSERT_NE(store.error().cause(), nullptr);
    EXPECT_NE(store.error().cause()->text().find(c.cause), std::string::npos) << store.error().cause()->text();
  } else {
    // The version is judged before the rest of the content: {"version": 2, "devices": 5} must give
    // this message and not a complaint about the type of `devices`.
    EXPECT_EQ(store.error().text(), file.string() +
                                        " has version 2, but this build supports only version 1. Was it written by "
                                        "a newer Quillvane CLI?");
    EXPECT_EQ(store.error().cause(), nullptr);
  }
  EXPECT_EQ(read_file(file), c.text);  // never rewritten
}

// The start of a JSON member, key and colon, to which a case appends the device object.
const std::string kDevice = "\"" + std::string(64, 'A') + "\": ";

INSTANTIATE_TEST_SUITE_P(
    Cases, PairedLoadErrorTest,
    ::testing::Values(
        LoadErrorCase{"EmptyObject", "{}", true, "missing field `version`"},
        LoadErrorCase{"NotJson", "not json", true, ""},
        LoadErrorCase{"Empty", "", true, ""},
        LoadErrorCase{"TrailingText", "{\"version\": 1, \"devices\": {}} x", true, ""},
        LoadErrorCase{"NewerVersion", "{\"version\": 2, \"devices\": {}}", false, ""},
        LoadErrorCase{"NewerVersionOtherwiseUnreadable", "{\"version\": 2, \"devices\": 5}", false, ""},
        LoadErrorCase{"VersionText", "{\"version\": \"1\", \"devices\": {}}", true, "invalid type"},
        LoadErrorCase{"VersionNegative", "{\"version\": -1, \"devices\": {}}", true, "invalid value"},
        LoadErrorCase{"NoDevices", "{\"version\": 1}", true, "missing field `devices`"},
        LoadErrorCase{"DevicesArray", "{\"version\": 1, \"devices\": []}", true, "invalid type: sequence"},
        LoadErrorCase{"NoAlias", "{\"version\": 1, \"devices\": {" + kDevice + "{\"channels\": []}}}", true,
                      "missing field `alias`"},
        LoadErrorCase{"LowerCaseProtocol",
                      "{\"version\": 1, \"devices\": {" + kDevice +
                          "{\"alias\": \"a\", \"channels\": [{\"host\": \"h\", \"port\": 1, \"protocol\": "
                          "\"https\"}]}}}",
                      true, "unknown variant `https`"},
        LoadErrorCase{"PortTooLarge",
                      "{\"version\": 1, \"devices\": {" + kDevice +
                          "{\"alias\": \"a\", \"channels\": [{\"host\": \"h\", \"port\": 70000, \"protocol\": "
                          "\"HTTP\"}]}}}",
                      true, "invalid value: integer `70000`"},
        LoadErrorCase{"NoHost",
                      "{\"version\": 1, \"devices\": {" + kDevice +
                          "{\"alias\": \"a\", \"channels\": [{\"port\": 1, \"protocol\": \"HTTP\"}]}}}",
                      true, "missing field `host`"},
        LoadErrorCase{"RepeatedVersion", "{\"version\": 1, \"version\": 1, \"devices\": {}}", true,
                      "duplicate field `version`"}),
    [](const auto& info) { return info.param.name; });

TEST_F(PairedTest, ExtraKeysAreIgnoredAndDroppedOnSave) {
  // Unknown keys sit at all three levels: beside the version, inside the device and inside its
  // channel.
  write_file(file, "{\"note\": 1, \"version\": 1, \"devices\": {" + kDevice +
                       "{\"alias\": \"Phone\", \"x\": null, \"channels\": [{\"host\": \"10.0.0.9\", \"port\": 1, "
                       "\"protocol\": \"HTTP\", \"y\": [1]}]}}}");
  PairedStore store = load();
  ASSERT_TRUE(store.contains(kFpA));
  EXPECT_EQ(store.iter().at(kFpA), (PairedDevice{"Phone", {{"10.0.0.9", 1, ProtocolType::Http}}}));
  // Adding another device forces a save, which writes out the whole store, Phone included, from
  // the known fields alone.
  ASSERT_TRUE(store.insert(kFpB, "Desk", {}));
  const std::string text = read_file(file);
  for (const char* gone : {"note", "\"x\"", "\"y\""}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST_F(PairedTest, MutatorsWriteOnlyOnChange) {
  PairedStore store = load();
  const std::vector<PairedChannel> two = {{"10.0.0.1", 1, ProtocolType::Https}, {"10.0.0.2", 2, ProtocolType::Https}};
  ASSERT_TRUE(store.insert(kFpA, "Phone", two));

  // Insert of a paired fingerprint replaces it whole.
  ASSERT_TRUE(store.insert(kFpA, "Phone 2", {two[1]}));
  EXPECT_EQ(store.iter().at(kFpA), (PairedDevice{"Phone 2", {two[1]}}));

  // Nothing written: deleting the file shows whether a save happened.
  fs::remove(file);
  EXPECT_FALSE(store.remove(kFpB));
  ASSERT_TRUE(store.update_device(kFpA, "Phone 2", {two[1]}));
  // Updating a fingerprint that is not paired succeeds without adding it, as the checks below
  // confirm; only insert creates an entry.
  ASSERT_TRUE(store.update_device(kFpB, "Other", two));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.contains(kFpB));

  // A different order of the same channels is a change.
  ASSERT_TRUE(store.insert(kFpA, "Phone", two));
  fs::remove(file);
  ASSERT_TRUE(store.update_device(kFpA, "Phone", {two[1], two[0]}));
  EXPECT_TRUE(fs::exists(file));
  // Loaded afresh, so this checks the order on disk and not just the one in memory.
  EXPECT_EQ(load().iter().at(kFpA).channels, (std::vector<PairedChannel>{two[1], two[0]}));

  auto removed = store.remove(kFpA);
  ASSERT_TRUE(removed);
  // The result carries the removed device together with the outcome of the save, so a caller can
  // tell that the device is gone even when writing failed.
  EXPECT_TRUE(removed->saved);
  EXPECT_EQ(removed->device.alias, "Phone");
  EXPECT_TRUE(load().iter().empty());
}

TEST_F(PairedTest, SaveReplacesTheFileWithoutTruncatingIt) {
  PairedStore store = load();
  ASSERT_TRUE(store.insert(kFpA, "Phone", {}));
  const std::string before = read_file(file);
  // A second name for the old file: an in-place rewrite would show through it.
  fs::path old_link = folder.path() / "old";
  // Both names refer to the same inode. Renaming a new file over `file` repoints only that name,
  // so `old` keeps the earlier content.
  fs::create_hard_link(file, old_link);
  // A leftover temporary file of another mode does not make the new file readable by others.
  write_file(temp, "stale");
  // A mode given at creation has no effect on a file that already exists, so simply reopening this
  // leftover would carry 0666 over to the final file.
  fs::permissions(temp, fs::perms(0666));

  ASSERT_TRUE(store.insert(kFpB, "Desk", {}));
  EXPECT_EQ(read_file(old_link), before);
  EXPECT_NE(read_file(file), before);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(PairedTest, FailedSavesAreReportedAndKeptInMemory) {
  // The temporary file cannot be created.
  fs::path gone = folder.path() / "gone";
  // The folder does not exist, yet loading succeeds with an empty store; the trouble shows only at
  // the first save.
  auto store = load_paired_store(gone);
  ASSERT_TRUE(store);
  auto saved = store->insert(kFpA, "Phone", {});
  ASSERT_FALSE(saved);
  // The error names the temporary file here, and the final file in the rename case below, which
  // tells the two stages apart.
  EXPECT_EQ(saved.error().text(), "Could not write " + (gone / "paired-v2.json.tmp").string());
  EXPECT_NE(saved.error().cause(), nullptr);
  EXPECT_TRUE(store->contains(kFpA));

  // The rename fails: a folder stands where the file should be.
  fs::create_directories(file / "blocker");
  // Built directly instead of through load(), since a folder now stands at the path. The temporary
  // file can still be written, so the save gets as far as the rename.
  PairedStore blocked(file, {});
  auto renamed = blocked.insert(kFpA, "Phone", {});
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().text(), "Could not write " + file.string());
  EXPECT_TRUE(blocked.contains(kFpA));
  // A failed rename must also clean up the temporary file.
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(PairedTest, ChannelsForProbingAndPairing) {
  PairedStore store = load();
  const PairedChannel a1{"10.0.0.1", 1, ProtocolType::Https}, a2{"10.0.0.2", 2, ProtocolType::Http},
      b1{"fe80::1%2", 3, ProtocolType::Https};
  ASSERT_TRUE(store.insert(kFpB, "B", {b1}));
  ASSERT_TRUE(store.insert(kFpA, "A", {a1, a2}));
  // Devices come in fingerprint order, so A's channels precede B's although B was inserted first;
  // within a device the stored order holds. The plain HTTP channel a2 is included, as probing does
  // not filter by protocol.
  const std::vector<quillvane::discovery::HttpChannel> probe = {
      {a1.host, a1.port, a1.protocol}, {a2.host, a2.port, a2.protocol}, {b1.host, b1.port, b1.protocol}};
  EXPECT_EQ(store.probe_channels(), probe);

  // Pairing stores discovery's ranking: the reachable channel before the
  // failed one. A channel over plain HTTP, where anyone may answer with the
  // device's fingerprint, is never stored, however it ranks.
  using quillvane::discovery::ChannelOutcome;
  using quillvane::discovery::DeviceChannel;
  quillvane::discovery::DeviceEntry entry;
  const auto now = std::chrono::system_clock::now();
  const PairedChannel reachable{"10.0.0.3", 3, ProtocolType::Https};
  // DeviceChannel::Http wraps HTTPS channels as well; the protocol inside is what counts. All
  // three outcomes share one time, so it cannot decide the ranking.
  entry.channels[DeviceChannel::Http({a1.host, a1.port, a1.protocol})].outcome = {ChannelOutcome::Kind::Failed, now};
  entry.channels[DeviceChannel::Http({a2.host, a2.port, a2.protocol})].outcome = {ChannelOutcome::Kind::Reachable,
                                                                                 now};
  entry.channels[DeviceChannel::Http({reachable.host, reachable.port, reachable.protocol})].outcome = {
      ChannelOutcome::Kind::Reachable, now};
  // Of the three, a2 is reachable but plain HTTP and drops out; a1 failed but is HTTPS, so it
  // stays, behind the reachable one.
  EXPECT_EQ(paired_channels_of(entry), (std::vector<PairedChannel>{reachable, a1}));
  EXPECT_TRUE(paired_channels_of(quillvane::discovery::DeviceEntry{}).empty());
}

}  // namespace
}  // namespace tallowmere_cli::storage
