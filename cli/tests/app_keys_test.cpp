/*
 * Checks two independent steps of key input: KeyDecoder turning raw terminal bytes into key
 * events, and map_key turning a key event into an action. The decoder keeps state between calls:
 * feed returns the keys that are complete, pending tells whether bytes are held back, and flush
 * turns the held bytes into keys. map_key has no decoder behind it here and gets hand-built
 * events. Its chord flag belongs to the caller and is changed in place, so the tests set it before
 * a call and check it afterwards.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "app/keys.hpp"

namespace tallowmere_cli::app {
namespace {

// The flags stand in the order shift, control, alt. The braced values here and in the tests depend
// on it, so a reordered struct would still compile but mean other keys.
constexpr KeyModifiers kNone{};
constexpr KeyModifiers kShift{true, false, false};
constexpr KeyModifiers kCtrl{false, true, false};
constexpr KeyModifiers kAlt{false, false, true};

KeyEvent key(KeyKind kind, KeyModifiers modifiers = kNone) { return {KeyCode::of(kind), modifiers, KeyEventKind::Press}; }
KeyEvent ch(char32_t c, KeyModifiers modifiers = kNone) { return {KeyCode::of_char(c), modifiers, KeyEventKind::Press}; }
// A function key carries its number in the third member and leaves the character at 0.
KeyEvent fn(std::uint8_t n, KeyModifiers modifiers = kNone) {
  return {KeyCode{KeyKind::Function, 0, n}, modifiers, KeyEventKind::Press};
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::vector<KeyEvent> keys;
  // Names the case in a failure message, where the raw bytes would send control sequences to the
  // terminal.
  friend std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }
};

class DecodeKeys : public ::testing::TestWithParam<DecodeCase> {};

// The whole input goes in with one feed. The pending check proves that dropped bytes are gone and
// not merely held back for the next call.
TEST_P(DecodeKeys, BytesGiveKeys) {
  KeyDecoder decoder;
  EXPECT_EQ(decoder.feed(GetParam().bytes), GetParam().keys);
  EXPECT_FALSE(decoder.pending());
}

// In the modified sequences the number after the semicolon is 1 plus shift 1, alt 2 and control 4:
// "1;5C" is 1 + 4, so Right with control, and "3;3~" is 1 + 2, so Delete with alt. The literal
// "\xff" is closed before the "a" because a hex escape takes in every hex digit that follows. The
// rows with dropped sequences end in a plain q, which shows that decoding picks up right after
// them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeKeys,
    ::testing::Values(
        DecodeCase{"ctrl_c", "\x03", {ch(U'c', kCtrl)}},
        DecodeCase{"letters", "aY1", {ch(U'a'), ch(U'Y', kShift), ch(U'1')}},
        DecodeCase{"enter_tab_backspace", "\r\n\t\x7f\x08",
                   {key(KeyKind::Enter), key(KeyKind::Enter), key(KeyKind::Tab), key(KeyKind::Backspace),
                    key(KeyKind::Backspace)}},
        DecodeCase{"utf8", "é☕😀", {ch(U'é'), ch(U'☕'), ch(U'😀')}},
        DecodeCase{"invalid_utf8_dropped", "\xff" "a\xc0\x80", {ch(U'a')}},
        DecodeCase{"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D",
                   {key(KeyKind::Up), key(KeyKind::Down), key(KeyKind::Right), key(KeyKind::Left)}},
        DecodeCase{"application_mode_arrows_and_f1", "\x1bOA\x1bOH\x1bOP",
                   {key(KeyKind::Up), key(KeyKind::Home), fn(1)}},
        DecodeCase{"tilde_keys", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[7~\x1b[8~",
                   {key(KeyKind::Home), key(KeyKind::Insert), key(KeyKind::Delete), key(KeyKind::End),
                    key(KeyKind::PageUp), key(KeyKind::PageDown), key(KeyKind::Home), key(KeyKind::End)}},
        DecodeCase{"function_keys", "\x1b[15~\x1b[17~\x1b[24~\x1b[[A", {fn(5), fn(6), fn(12), fn(1)}},
        DecodeCase{"modified_cursor_keys", "\x1b[1;5C\x1b[1;2A\x1b[3;3~",
                   {key(KeyKind::Right, kCtrl), key(KeyKind::Up, kShift), key(KeyKind::Delete, kAlt)}},
        DecodeCase{"back_tab", "\x1b[Z", {key(KeyKind::BackTab, kShift)}},
        DecodeCase{"csi_u", "\x1b[99;5u\x1b[13u", {ch(U'c', kCtrl), key(KeyKind::Enter)}},
        DecodeCase{"alt_letter", "\x1bx", {ch(U'x', kAlt)}},
        DecodeCase{"double_escape", "\x1b\x1b[A", {key(KeyKind::Esc), key(KeyKind::Up)}},
        DecodeCase{"mouse_and_focus_dropped", "\x1b[<0;3;4M\x1b[Iq", {ch(U'q')}},
        DecodeCase{"unknown_sequences_dropped", "\x1b[99~\x1bOzq", {ch(U'q')}}),
    [](const auto& info) { return std::string(info.param.name); });

// Held bytes are joined with the next feed, for escape sequences as well as for a UTF-8 character:
// the first two of the three bytes of ☕ give nothing until the last one arrives.
TEST(KeyDecoder, SequenceSplitAcrossReadsIsJoined) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.pending());
  EXPECT_TRUE(decoder.feed("[1;").empty());
  EXPECT_EQ(decoder.feed("5D"), std::vector<KeyEvent>{key(KeyKind::Left, kCtrl)});
  EXPECT_TRUE(decoder.feed("\xe2\x98").empty());
  EXPECT_EQ(decoder.feed("\x95"), std::vector<KeyEvent>{ch(U'☕')});
}

// An escape byte may be the key or the start of a sequence, so feed holds it. The caller settles
// the question by calling flush.
TEST(KeyDecoder, LoneEscapeIsTheEscKeyOnceNothingFollows) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_EQ(decoder.flush(), std::vector<KeyEvent>{key(KeyKind::Esc)});
  EXPECT_FALSE(decoder.pending());
}

TEST(KeyDecoder, UnfinishedSequenceFlushesAsPlainKeys) {
  KeyDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[").empty());
  EXPECT_EQ(decoder.flush(), (std::vector<KeyEvent>{key(KeyKind::Esc), ch(U'[')}));
  // The second escape settles the first as a key at once, and is then held itself until the flush.
  EXPECT_TRUE(decoder.feed("\x1b\x1b").size() == 1);
  EXPECT_EQ(decoder.flush(), std::vector<KeyEvent>{key(KeyKind::Esc)});
}

TEST(MapKey, CtrlCCancelsAndDisarmsTheChordEvenWithAnOverlay) {
  for (bool overlay : {false, true}) {
    // Starts armed, so that the check below sees it being cleared.
    bool chord = true;
    EXPECT_EQ(map_key(chord, ch(U'c', kCtrl), overlay), KeyAction(KeyAction::Cancel{}));
    EXPECT_FALSE(chord);
  }
}

TEST(MapKey, OnlyLowerCaseCWithControlCancels) {
  bool chord = false;
  // Control with shift and a capital C is no cancel, while alt added to control and a small c, two
  // lines on, still is one.
  EXPECT_EQ(map_key(chord, ch(U'C', KeyModifiers{true, true, false}), false), std::nullopt);
  EXPECT_EQ(map_key(chord, ch(U'c'), false), std::nullopt);
  EXPECT_EQ(map_key(chord, ch(U'c', KeyModifiers{false, true, true}), false), KeyAction(KeyAction::Cancel{}));
}

TEST(MapKey, EveryBindingInEitherCaseWithTheChordArmedOrNot) {
  const KeyModifiers shift{true, false, false};
  struct Case {
    KeyEvent key;
    bool chord_before;
    std::optional<KeyAction> action;
    // Rows that leave this out expect the chord disarmed afterwards, so a new row for a key that
    // arms it has to say true.
    bool chord_after = false;
  };
  for (const Case& c : {
           Case{ch(U'y'), false, KeyAction::Answer{AnswerChoice::Accept}},
           Case{ch(U'Y', shift), false, KeyAction::Answer{AnswerChoice::Accept}},
           Case{ch(U'n'), true, KeyAction::Answer{AnswerChoice::Decline}},
           Case{ch(U'N', shift), false, KeyAction::Answer{AnswerChoice::Decline}},
           Case{ch(U'p'), false, KeyAction::Answer{AnswerChoice::AcceptAndPair}},
           Case{ch(U'P', shift), false, KeyAction::Answer{AnswerChoice::AcceptAndPair}},
           Case{ch(U'd'), false, KeyAction::Devices{}},
           Case{ch(U'D', shift), true, KeyAction::Devices{}},
           Case{ch(U'1'), false, KeyAction::SendTo{1}},
           Case{ch(U'9'), true, KeyAction::SendTo{9}},
           Case{ch(U'0'), false, std::nullopt},
           Case{ch(U'w'), false, std::nullopt, true},
           Case{ch(U'W', shift), false, std::nullopt, true},
           Case{ch(U'w'), true, std::nullopt, true},
           Case{ch(U's'), true, KeyAction::ShareLink{}},
           Case{ch(U'S', shift), true, KeyAction::ShareLink{}},
           Case{ch(U's'), false, std::nullopt},
           Case{ch(U'r'), true, KeyAction::ReceiveLink{}},
           Case{ch(U'R', shift), true, KeyAction::ReceiveLink{}},
           Case{ch(U'r'), false, std::nullopt},
           Case{ch(U'x'), true, std::nullopt},  // any other key disarms the chord
           Case{key(KeyKind::Up), true, std::nullopt},
           Case{ch(U'q'), false, std::nullopt},
           Case{ch(U'\u00fd'), false, std::nullopt},  // ý is not y
           Case{key(KeyKind::Enter), false, std::nullopt},
       }) {
    bool chord = c.chord_before;
    EXPECT_EQ(map_key(chord, c.key, false), c.action) << c.key << " chord " << c.chord_before;
    EXPECT_EQ(chord, c.chord_after) << c.key << " chord " << c.chord_before;
  }
}

TEST(MapKey, WThenXThenSDoesNothing) {
  bool chord = false;
  EXPECT_EQ(map_key(chord, ch(U'w'), false), std::nullopt);
  EXPECT_EQ(map_key(chord, ch(U'x'), false), std::nullopt);
  EXPECT_EQ(map_key(chord, ch(U's'), false), std::nullopt);
  // A fresh W arms the chord again, so the X has spoiled only the first attempt.
  EXPECT_EQ(map_key(chord, ch(U'w'), false), std::nullopt);
  EXPECT_EQ(map_key(chord, ch(U's'), false), KeyAction(KeyAction::ShareLink{}));
}

// The key is passed on whole inside the action, and an armed chord is not spent by it.
TEST(MapKey, WithAnOverlayOpenEveryKeyButCtrlCGoesToIt) {
  for (const KeyEvent& k : {ch(U'y'), ch(U'd'), ch(U'1'), key(KeyKind::Esc), key(KeyKind::Up), ch(U's')}) {
    bool chord = true;
    EXPECT_EQ(map_key(chord, k, true), KeyAction(KeyAction::Overlay{k})) << k;
    EXPECT_TRUE(chord) << k;  // left as it was
  }
}

}  // namespace
}  // namespace tallowmere_cli::app
