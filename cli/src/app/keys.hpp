#pragma once
// Key presses of the interactive mode: the mapping of a key (decoded by the
// terminal layer) to the action it starts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "terminal/keys.hpp"

namespace tallowmere_cli::app {

using terminal::KeyCode;
using terminal::KeyDecoder;
using terminal::KeyEvent;
using terminal::KeyEventKind;
using terminal::KeyKind;
using terminal::KeyModifiers;

// The answers to an incoming request.
enum class AnswerChoice {
  Accept,         // Y
  Decline,        // N
  AcceptAndPair,  // P
};

// What a key does in the interactive mode.
struct KeyAction {
  struct Cancel {  // Ctrl+C
    friend bool operator==(const Cancel&, const Cancel&) = default;
  };
  struct Overlay {  // any key while an overlay is open, handed to it
    KeyEvent key;
    friend bool operator==(const Overlay&, const Overlay&) = default;
  };
  struct ShareLink {  // W then S
    friend bool operator==(const ShareLink&, const ShareLink&) = default;
  };
  struct ReceiveLink {  // W then R
    friend bool operator==(const ReceiveLink&, const ReceiveLink&) = default;
  };
  struct Answer {  // Y, N, P
    AnswerChoice choice;
    friend bool operator==(const Answer&, const Answer&) = default;
  };
  struct Devices {  // D
    friend bool operator==(const Devices&, const Devices&) = default;
  };
  struct SendTo {  // 1 to 9
    std::uint8_t digit = 0;
    friend bool operator==(const SendTo&, const SendTo&) = default;
  };
  using Variant = std::variant<Cancel, Overlay, ShareLink, ReceiveLink, Answer, Devices, SendTo>;
  Variant value;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  KeyAction(T&& action) : value(std::forward<T>(action)) {}  // NOLINT: each variant is an action
  friend bool operator==(const KeyAction&, const KeyAction&) = default;
};

std::ostream& operator<<(std::ostream& os, const KeyAction& action);

// The action of `key`, if any. Ctrl+C comes first, whatever is open; with an
// overlay open every other key goes to it. `chord` is the W-chord flag of
// the loop: a W arms it for exactly the next key, which disarms it. Letters
// count in either case.
std::optional<KeyAction> map_key(bool& chord, const KeyEvent& key, bool overlay_open);

}  // namespace tallowmere_cli::app
