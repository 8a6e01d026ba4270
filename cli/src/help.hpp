#pragma once
// The language of the command-line help: how it is chosen, and its texts.
// Only the help screens follow it; every other text of the program is fixed.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallowmere_cli {

enum class Language { PtBr, En, Es };

inline constexpr std::array<Language, 3> all_languages{Language::PtBr, Language::En, Language::Es};

// "pt-BR", "en" or "es": the names the command line shows and accepts.
std::string_view language_name(Language language);

// The help texts of one language, numbered as below.
using HelpTexts = std::array<std::string_view, 20>;

namespace help_text {
inline constexpr std::size_t about = 0;
inline constexpr std::size_t send_about = 1;
inline constexpr std::size_t usage_title = 2;
inline constexpr std::size_t commands_title = 3;
inline constexpr std::size_t options_title = 4;
inline constexpr std::size_t arguments_title = 5;
inline constexpr std::size_t examples_title = 6;
inline constexpr std::size_t help_command = 7;
inline constexpr std::size_t help_flag = 8;
inline constexpr std::size_t version_flag = 9;
inline constexpr std::size_t lang_option = 10;
inline constexpr std::size_t alias_option = 11;
inline constexpr std::size_t port_option = 12;
inline constexpr std::size_t destination_option = 13;
inline constexpr std::size_t to_option = 14;
inline constexpr std::size_t text_option = 15;
inline constexpr std::size_t path_argument = 16;
inline constexpr std::size_t shortcuts_title = 17;
inline constexpr std::size_t shortcuts_block = 18;
inline constexpr std::size_t quoting_hint = 19;
}  // namespace help_text

const HelpTexts& help_texts(Language language);

// The examples block of both help screens, the same in every language.
extern const std::string_view help_examples;

// A language tag or locale name ("en_US.UTF-8", " es ", "pt-PT") by its
// primary subtag: pt, en or es, ASCII case ignored; anything else gives none.
std::optional<Language> parse_language_tag(std::string_view tag);

// The first of LC_ALL, LC_MESSAGES and LANG that is set, text and not blank,
// through the tag rule. Only that one variable counts.
std::optional<Language> language_from_locale_env();

// The user's default locale as the system configures it, through the tag rule.
std::optional<Language> system_locale_language();

// TALLOWMERE_LANG, the locale variables, the system locale, else pt-BR.
Language detect_help_language();

// The value of the first `--lang` argument (before any "--"), compared whole
// with the three names, ASCII case ignored. Runs before the parser, so the
// help of a refused command line is still in the asked language.
std::optional<Language> scan_lang_argument(std::span<const std::string> raw_arguments);

}  // namespace tallowmere_cli
