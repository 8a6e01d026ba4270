/*
 * Turns the program's arguments into `Args`, or into a `CommandLineExit` with a status and the
 * text to print. `match_command_line` picks the language first, builds a CLI11 parser whose help
 * is already translated, parses, and then has `args_from_matches` check the values, which until
 * then are plain text in `Matches`. Help and version therefore win over a bad value.
 * `TemplateFormatter` draws the help screens from the layouts, and `parse_command_line` is the
 * wrapper that prints and ends the process. `render_error` stands apart and formats an error with
 * its causes.
 */
#include "cli.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "platform/os_text.hpp"
#include "storage/config.hpp"

namespace tallowmere_cli {
namespace {

namespace ht = help_text;

// Filled in two passes: `fill_slots` puts the translated titles into the five "{}" in order, then
// `TemplateFormatter` replaces the named placeholders when the help is drawn. The order of the
// slots has to match the list in `render_localized_help`.
constexpr std::string_view main_layout =
    "{about}\n\n{}\n  {usage}\n\n{}\n  send  {}\n  help  {}\n\n{}\n{options}\n\n{after-help}\n";
// Three slots here: the titles for usage, arguments and options, in the order
// `localize_send_command` passes them.
constexpr std::string_view send_layout =
    "{about}\n\n{}\n  {usage}\n\n{}\n{positionals}\n\n{}\n{options}\n\n{after-help}\n";

// `layout` with its "{}" slots filled in order; named placeholders are kept.
std::string fill_slots(std::string_view layout, std::initializer_list<std::string_view> texts) {
  // Texts put in here are not scanned again by this loop, but the result becomes the formatter's
  // layout, so a translation containing "{usage}", say, would be replaced there.
  std::string out;
  auto next = texts.begin();
  for (std::size_t i = 0; i < layout.size(); ++i) {
    // Once the texts run out, a further "{}" is copied as it stands.
    if (layout.compare(i, 2, "{}") == 0 && next != texts.end()) {
      out += *next++;
      ++i;
    } else {
      out += layout[i];
    }
  }
  return out;
}

// `left` carries its own indentation, so `render_rows` pads on the right only.
struct HelpRow {
  std::string left;
  std::string description;
};

// Descriptions start two columns after the longest left part: with left parts of 10 and 14
// characters they all begin after 16. The width is counted in bytes, so the left column lines up
// as long as it is ASCII.
std::string render_rows(const std::vector<HelpRow>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += '\n';
    out += row.left;
    // A row without a description gets no padding, which avoids trailing spaces.
    if (!row.description.empty()) out += std::string(width - row.left.size() + 2, ' ') + row.description;
  }
  return out;
}

// In CLI11 an option or subcommand with an empty group is left out of the help; this file uses
// that as its mark for hidden ones.
bool is_hidden(const CLI::Option* option) { return option->get_group().empty(); }

// The help screen of one command from a layout with the placeholders
// {about}, {usage}, {options}, {positionals} and {after-help}.
class TemplateFormatter : public CLI::Formatter {
 public:
  explicit TemplateFormatter(std::string layout) : layout_(std::move(layout)) {}

  // Walks the layout once and replaces known placeholders; what they expand to is not scanned
  // again. A brace without a closing one and an unknown key are copied unchanged.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string out;
    for (std::size_t i = 0; i < layout_.size(); ++i) {
      const std::size_t close = layout_[i] == '{' ? layout_.find('}', i) : std::string::npos;
      if (close == std::string::npos) {
        out += layout_[i];
        continue;
      }
      const std::string_view key = std::string_view(layout_).substr(i + 1, close - i - 1);
      if (key == "about") {
        out += app->get_description();
      } else if (key == "usage") {
        out += usage(app, name);
      } else if (key == "options") {
        out += options(app);
      } else if (key == "positionals") {
        out += positionals(app);
      } else if (key == "after-help") {
        out += app->get_footer();
      } else {
        out += layout_.substr(i, close - i + 1);
      }
      // Continues at the closing brace; the loop's own increment then steps past it.
      i = close;
    }
    return out;
  }

 private:
  // The line names just what exists and is visible. For the main command that gives "[OPTIONS]
  // [COMMAND]", for `send` "[OPTIONS] [PATH]...".
  static std::string usage(const CLI::App* app, const std::string& name) {
    std::string line = name;
    const auto shown = app->get_options([](const CLI::Option* o) { return o->nonpositional() && !is_hidden(o); });
    if (!shown.empty()) line += " [OPTIONS]";
    for (const CLI::Option* positional : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      line += fmt::format(" [{}]...", positional->get_name(true, false));
    }
    // `help` has an empty group and is not counted here, so it is `send` that brings "[COMMAND]"
    // into the line.
    const auto commands = app->get_subcommands([](const CLI::App* c) { return !c->get_group().empty(); });
    if (!commands.empty()) line += " [COMMAND]";
    return line;
  }

  static std::string options(const CLI::App* app) {
    std::vector<HelpRow> rows;
    for (const CLI::Option* option :
         app->get_options([](const CLI::Option* o) { return o->nonpositional() && !is_hidden(o); })) {
      const auto& shorts = option->get_snames();
      // Six spaces take the place of "  -h, ", so long names line up whether or not an option has
      // a short one.
      std::string left = shorts.empty() ? "      " : fmt::format("  -{}, ", shorts.front());
      // Relies on a long name: an option defined with a short name alone would make `front()` read
      // from an empty list.
      left += "--" + option->get_lnames().front();
      if (!option->get_type_name().empty()) left += fmt::format(" <{}>", option->get_type_name());
      rows.push_back({std::move(left), option->get_description()});
    }
    return render_rows(rows);
  }

  static std::string positionals(const CLI::App* app) {
    std::vector<HelpRow> rows;
    for (const CLI::Option* positional : app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
      rows.push_back({fmt::format("  [{}]...", positional->get_name(true, false)), positional->get_description()});
    }
    return render_rows(rows);
  }

  std::string layout_;
};

// Where the parser leaves what it matched.
struct Matches {
  // The strings alone don't tell whether an option was given, since an empty value is possible;
  // the code asks the option's `count()` for that.
  std::string language;
  std::string send_language;
  bool desktop_json = false;
  bool desktop_no_multicast = false;
  std::string alias;
  std::string port;
  std::string destination;
  std::string to;
  std::string text;
  std::vector<std::string> paths;
  std::vector<std::string> help_topics;
  std::vector<std::string> after_separator;  // everything after the first "--"
  std::array<std::string, 3> misplaced;      // the device options after `send`
};

// The command-line definition together with the places its matches go.
struct Command {
  // The parser writes through references into `matches`, and the raw pointers below belong to
  // `app`. A `Command` must therefore stay where it was built, which is why it is handed around in
  // a `unique_ptr`.
  std::unique_ptr<CLI::App> app = std::make_unique<CLI::App>();
  Matches matches;
  CLI::App* send = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* language = nullptr;
  CLI::Option* send_language = nullptr;
  CLI::Option* alias = nullptr;
  CLI::Option* port = nullptr;
  CLI::Option* destination = nullptr;
  CLI::Option* to = nullptr;
  CLI::Option* text = nullptr;
  CLI::Option* paths = nullptr;
  std::array<CLI::Option*, 3> misplaced{};  // hidden: --alias, --port, --destination of `send`
};

// Options that take one value keep every occurrence, so that a repeated one
// is refused in plain words (`args_from_matches`) rather than by the parser.
CLI::Option* add_value_option(CLI::App& app, const std::string& name, std::string& into, const std::string& type) {
  return app.add_option(name, into)->type_name(type)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Shared by the main command and `send`, so that `--lang` is accepted on either side of the word
// "send".
CLI::Option* add_language_option(CLI::App& app, std::string& into) {
  return add_value_option(app, "--lang", into, "LANGUAGE");
}

// The program's command line with its help texts still empty. Values are
// kept as text here and checked in `args_from_matches`, after help and
// version: a bad QUILLVANE_PORT must not hide the help. The environment
// variables are read there too, so that an error names the variable.
std::unique_ptr<Command> base_command() {
  auto command = std::make_unique<Command>();
  CLI::App& app = *command->app;
  Matches& m = command->matches;
  app.name(std::string(program_name));
  // Subcommands copy the parent's help flag when they are added; each
  // command gets its own localized one instead.
  app.set_help_flag("");
  // One subcommand at most, so that a path named "help" after `send` stays a path.
  app.require_subcommand(0, 1);

  command->language = add_language_option(app, m.language);
  // Hidden; the parser names hidden options in no message, so their
  // relation is checked in `args_from_matches`.
  app.add_flag("--desktop-json", m.desktop_json)->group("")->disable_flag_override();
  app.add_flag("--desktop-no-multicast", m.desktop_no_multicast)->group("")->disable_flag_override();
  command->alias = add_value_option(app, "--alias", m.alias, "ALIAS");
  command->port = add_value_option(app, "--port", m.port, "PORT");
  command->destination = add_value_option(app, "--destination", m.destination, "DESTINATION");

  CLI::App* send = app.add_subcommand("send");
  command->send = send;
  command->send_language = add_language_option(*send, m.send_language);
  command->to = add_value_option(*send, "--to", m.to, "TARGET");
  // `needs` makes the parser itself refuse `--text` without `--to`; the relation between text and
  // paths is checked later in `send_from_matches`.
  command->text = add_value_option(*send, "--text", m.text, "TEXT")->needs(command->to);
  command->paths = send->add_option("PATH", m.paths)->type_name("PATH");
  // The device options belong before `send` ("--port 0 send", never "send
  // --port 0"); after it they are matched only to say where they go.
  const std::array<CLI::Option*, 3> device_options{command->alias, command->port, command->destination};
  // The same index is used for the option, its twin after `send` and the string it fills. The name
  // and type are read from the visible option, because a hidden one reports no name.
  for (std::size_t i = 0; i < device_options.size(); ++i) {
    command->misplaced[i] = add_value_option(*send, device_options[i]->get_name(), m.misplaced[i],
                                             device_options[i]->get_type_name())
                                ->group("");
  }

  // `help [COMMAND]`: listed by the layout itself, so hidden from the parser's lists.
  CLI::App* help = app.add_subcommand("help")->group("")->fallthrough();
  // `fallthrough` lets options that `help` doesn't know reach the main command, so `help --lang
  // es` works.
  command->help = help;
  // Takes any number of words, so that `help_topic` can name the one it doesn't know.
  help->add_option("COMMAND", m.help_topics);
  return command;
}

void localized_help_flag(CLI::App& app, const HelpTexts& t) {
  app.set_help_flag("-h,--help", std::string(t[ht::help_flag]));
}

// Adds the texts to what `base_command` defined. The footer appears where the layout has
// {after-help}.
void localize_send_command(Command& command, const HelpTexts& t) {
  CLI::App& send = *command.send;
  send.description(std::string(t[ht::send_about]));
  send.formatter(std::make_shared<TemplateFormatter>(
      fill_slots(send_layout, {t[ht::usage_title], t[ht::arguments_title], t[ht::options_title]})));
  localized_help_flag(send, t);
  command.send_language->description(std::string(t[ht::lang_option]));
  command.to->description(std::string(t[ht::to_option]));
  command.text->description(std::string(t[ht::text_option]));
  command.paths->description(std::string(t[ht::path_argument]));
  send.footer(fmt::format("{}\n{}\n\n{}", t[ht::examples_title], help_examples, t[ht::quoting_hint]));
}

// Returns a parser ready to use, not a text. The texts have to be in place before parsing, since
// the help is drawn from this same object when the parser meets `--help`.
std::unique_ptr<Command> render_localized_help(Language language) {
  const HelpTexts& t = help_texts(language);
  auto command = base_command();
  CLI::App& app = *command->app;
  app.description(std::string(t[ht::about]));
  app.formatter(std::make_shared<TemplateFormatter>(fill_slots(
      main_layout,
      {t[ht::usage_title], t[ht::commands_title], t[ht::send_about], t[ht::help_command], t[ht::options_title]})));
  app.footer(fmt::format("{}\n{}\n\n{}\n{}", t[ht::examples_title], help_examples, t[ht::shortcuts_title],
                         t[ht::shortcuts_block]));
  command->language->description(std::string(t[ht::lang_option]));
  command->alias->description(std::string(t[ht::alias_option]));
  command->port->description(std::string(t[ht::port_option]));
  command->destination->description(std::string(t[ht::destination_option]));
  // The help and version flags are added after the other options and so come last in the list.
  localized_help_flag(app, t);
  app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, program_version),
                       std::string(t[ht::version_flag]));
  localize_send_command(*command, t);
  return command;
}

std::string main_help_of(const Command& command) {
  return command.app->get_formatter()->make_help(command.app.get(), std::string(program_name),
                                                 CLI::AppFormatMode::Normal);
}

// The name is passed in full because the formatter prints it as given; the subcommand's own name
// is just "send".
std::string send_help_of(const Command& command) {
  return command.send->get_formatter()->make_help(command.send, fmt::format("{} send", program_name),
                                                  CLI::AppFormatMode::Normal);
}

// Status 2 with the message for standard error; standard output stays empty, so a script reading
// it gets no error text.
CommandLineExit usage_error(std::string message) {
  return {2, "", fmt::format("{}\nRun with --help for more information.\n", message)};
}

// The first value option of `options` that was given more than once.
std::optional<CommandLineExit> repeated_option(std::initializer_list<const CLI::Option*> options) {
  // With several repeated options the order of this list decides which one is reported, not the
  // command line. The `--lang` of `send` is an option of its own, so one before and one after
  // `send` are not a repeat.
  for (const CLI::Option* option : options) {
    if (option->count() > 1) {
      return usage_error(fmt::format("The option {} may be given only once", option->get_name()));
    }
  }
  return std::nullopt;
}

// A device option's value: from the command line, else from its environment
// variable (set and not empty).
struct GivenValue {
  std::string value;
  std::optional<std::string_view> variable;  // set when the value came from it
};

std::optional<GivenValue> given_value(const CLI::Option* option, const std::string& value,
                                      std::string_view variable) {
  // Being given counts, not the content: `--alias=` has a count of 1 and yields an empty alias
  // even when the variable is set.
  if (option->count() > 0) return GivenValue{value, std::nullopt};
  // `getenv` needs a terminated string, which a `string_view` doesn't promise, hence the copy.
  const char* from_environment = std::getenv(std::string(variable).c_str());
  if (from_environment == nullptr || *from_environment == '\0') return std::nullopt;
  return GivenValue{from_environment, variable};
}

// The result has three cases: an error for invalid UTF-8, an empty optional when the option is
// absent, and the text otherwise. This overload serves `--to` and `--text`, which have no
// environment variable.
std::expected<std::optional<std::string>, CommandLineExit> text_value(const CLI::Option* option,
                                                                      const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  if (!platform::is_text(value)) return std::unexpected(usage_error(option->get_name() + ": invalid UTF-8"));
  return value;
}

// For values that may come from the environment: the message names the variable in that case,
// since the user may not have typed the option at all.
std::expected<std::optional<std::string>, CommandLineExit> text_value(const CLI::Option* option,
                                                                      std::optional<GivenValue> given) {
  if (!given) return std::nullopt;
  if (!platform::is_text(given->value)) {
    if (given->variable) {
      return std::unexpected(usage_error(fmt::format("The environment variable {} is not valid UTF-8", *given->variable)));
    }
    return std::unexpected(usage_error(option->get_name() + ": invalid UTF-8"));
  }
  return std::move(given->value);
}

std::expected<std::optional<std::uint16_t>, CommandLineExit> port_value(std::optional<GivenValue> given) {
  if (!given) return std::nullopt;
  if (const auto number = storage::parse_decimal_port(given->value)) return *number;
  // A variable can be set far from this command, so its message also says how to get rid of the
  // value; a bad `--port` is visible on the command line.
  if (given->variable) {
    return std::unexpected(usage_error(
        fmt::format("The environment variable {} holds '{}', which is not a port number; set it to a whole number "
                    "from 0 to 65535 or unset it",
                    *given->variable, given->value)));
  }
  return std::unexpected(
      usage_error(fmt::format("--port: invalid value '{}' (a whole number from 0 to 65535)", given->value)));
}

std::expected<std::optional<Language>, CommandLineExit> language_value(const CLI::Option* option,
                                                                       const std::string& value) {
  if (option->count() == 0) return std::nullopt;
  for (Language language : all_languages) {
    const std::string_view name = language_name(language);
    // Case is ignored, so "PT-br" selects pt-BR. The sizes are compared first because `std::equal`
    // reads as many characters of `name` as `value` has. The casts are needed because `tolower` is
    // undefined for negative values.
    if (value.size() == name.size() && std::equal(value.begin(), value.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return language;
    }
  }
  // The languages are written out here and not taken from `all_languages`, so a new language has
  // to be added to this text too.
  return std::unexpected(
      usage_error(fmt::format("--lang: invalid value '{}' (possible values: pt-BR, en, es)", value)));
}

std::expected<Send, CommandLineExit> send_from_matches(const Command& command) {
  const Matches& m = command.matches;
  Send send;
  auto to = text_value(command.to, m.to);
  if (!to) return std::unexpected(to.error());
  send.to = std::move(*to);
  auto text = text_value(command.text, m.text);
  if (!text) return std::unexpected(text.error());
  send.text = std::move(*text);
  // Paths found by the parser come first, then those after "--", which keeps the order of the
  // command line. Neither group is checked for UTF-8 here.
  for (const auto& path : m.paths) send.paths.emplace_back(path);
  for (const auto& path : m.after_separator) send.paths.emplace_back(path);
  // Exactly one of text and paths has to be present. An empty `--text=` still counts as a text,
  // because the optional is set.
  if (send.text && !send.paths.empty()) return std::unexpected(usage_error("--text excludes PATH"));
  if (!send.text && send.paths.empty()) return std::unexpected(usage_error("PATH is required unless --text is given"));
  return send;
}

// The first failing check gives the message, so the order is deliberate: misplaced and repeated
// options come before the values, which could otherwise cause a less helpful error.
std::expected<Args, CommandLineExit> args_from_matches(const Command& command) {
  const Matches& m = command.matches;
  for (const CLI::Option* misplaced : command.misplaced) {
    // For `send --port 0` the message reads "The option --port goes before send", followed by the
    // usage with <PORT>.
    if (misplaced->count() > 0) {
      // (The parser gives hidden options no name of their own.)
      return std::unexpected(usage_error(fmt::format("The option --{0} goes before send: {1} --{0} <{2}> send …",
                                                     misplaced->get_lnames().front(), program_name,
                                                     misplaced->get_type_name())));
    }
  }
  if (auto repeated = repeated_option({command.language, command.alias, command.port, command.destination,
                                       command.send_language, command.to, command.text})) {
    return std::unexpected(std::move(*repeated));
  }
  Args args;
  auto language = language_value(command.language, m.language);
  if (!language) return std::unexpected(language.error());
  args.language = *language;
  args.desktop_json = m.desktop_json;
  args.desktop_no_multicast = m.desktop_no_multicast;
  if (args.desktop_no_multicast && !args.desktop_json) {
    return std::unexpected(usage_error("--desktop-no-multicast requires --desktop-json"));
  }
  auto alias = text_value(command.alias, given_value(command.alias, m.alias, "QUILLVANE_ALIAS"));
  if (!alias) return std::unexpected(alias.error());
  args.alias = std::move(*alias);
  auto port = port_value(given_value(command.port, m.port, "QUILLVANE_PORT"));
  if (!port) return std::unexpected(port.error());
  args.port = *port;
  // Unlike the alias, the destination is passed on without a UTF-8 check.
  if (auto destination = given_value(command.destination, m.destination, "QUILLVANE_DESTINATION")) {
    args.destination = std::move(destination->value);
  }
  // Values of `send` are looked at only when it was used; otherwise `args.subcommand` keeps its
  // default.
  if (command.send->parsed()) {
    // `--lang` after `send` is the same option; the later one counts.
    auto send_language = language_value(command.send_language, m.send_language);
    if (!send_language) return std::unexpected(send_language.error());
    if (*send_language) args.language = *send_language;
    auto send = send_from_matches(command);
    if (!send) return std::unexpected(send.error());
    args.subcommand = std::move(*send);
  }
  return args;
}

// What `help [COMMAND]` prints.
std::expected<std::string, CommandLineExit> help_topic(const Command& command) {
  const auto& topics = command.matches.help_topics;
  // `help` and `help help` both show the main screen.
  if (topics.empty() || (topics.size() == 1 && topics.front() == "help")) return main_help_of(command);
  if (topics.size() == 1 && topics.front() == "send") return send_help_of(command);
  // Reports the word that doesn't fit: "x" for `help send x`, "foo" for `help foo bar`.
  // `topics[1]` exists here because a lone "send" has already returned.
  const std::string& unknown = topics.front() == "send" ? topics[1] : topics.front();
  return std::unexpected(usage_error(fmt::format("unrecognized subcommand '{}'", unknown)));
}

// The parser's "{option}: 1 required {TYPE} missing", for an option that
// ends the command line, in plain words; its other texts as they are.
std::string mismatch_text(const Command& command, std::string_view text) {
  // "--port: 1 required PORT missing" becomes "The option --port needs a value: --port <PORT>". A
  // text of another shape, or with a name that neither command knows, is returned unchanged.
  const std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos || !text.ends_with(" missing")) return std::string(text);
  const std::string name(text.substr(0, colon));
  const CLI::Option* option = command.app->get_option_no_throw(name);
  if (option == nullptr) option = command.send->get_option_no_throw(name);
  if (option == nullptr) return std::string(text);
  return fmt::format("The option {} needs a value: {} <{}>", name, name, option->get_type_name());
}

// Has to list the long name of every option made by `add_value_option`. One left out would have
// its empty `--name=` passed on unsplit to the parser.
bool takes_value(std::string_view long_name) {
  for (std::string_view name : {"lang", "alias", "port", "destination", "to", "text"}) {
    if (long_name == name) return true;
  }
  return false;
}

// The arguments as the parser takes them: after the program name, last one
// first. Two gaps of the parser are closed here: it ends a subcommand at a
// "--" that follows one of its positional values, so the arguments after the
// first "--" are set aside as paths; and it reads `--alias=` as a missing
// value (taking the next argument instead), so an empty value after "=" is
// passed as an argument of its own.
std::vector<std::string> prepare_arguments(std::span<const std::string> raw_arguments,
                                           std::vector<std::string>& after_separator) {
  std::vector<std::string> arguments;
  for (std::size_t i = 1; i < raw_arguments.size(); ++i) {
    const std::string& argument = raw_arguments[i];
    if (argument == "--") {
      // Starts one past the separator, so "--" itself is dropped, and later occurrences of "--"
      // are kept as paths.
      after_separator.assign(raw_arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, raw_arguments.end());
      break;
    }
    // For `--alias=`, 8 characters long, the name is the 5 characters from position 2, "alias".
    // With `--text=a=` the name would be "text=a", which is not in the list, so the argument goes
    // through whole.
    if (argument.starts_with("--") && argument.ends_with("=") &&
        takes_value(std::string_view(argument).substr(2, argument.size() - 3))) {
      arguments.push_back(argument.substr(0, argument.size() - 1));
      arguments.emplace_back();
      continue;
    }
    arguments.push_back(argument);
  }
  // The split name and value were added in reading order, so this one reversal puts them right for
  // the parser, which takes its arguments from the back.
  std::reverse(arguments.begin(), arguments.end());
  return arguments;
}

}  // namespace

// The unexpected side doesn't always mean failure: help and version also end up there, with status
// 0 and their text in `out`.
std::expected<Args, CommandLineExit> match_command_line(std::span<const std::string> raw_arguments,
                                                        Language default_language) {
  // The language is searched for ahead of parsing, because the parser can't be built without its
  // help texts.
  const Language language = scan_lang_argument(raw_arguments).value_or(default_language);
  auto command = render_localized_help(language);
  CLI::App& app = *command->app;

  std::vector<std::string> reversed = prepare_arguments(raw_arguments, command->matches.after_separator);
  try {
    // The handlers run from the specific to the general: the other three exception types derive
    // from `ParseError`, so its handler has to stay last or it would turn `--help` into a usage
    // error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(
        CommandLineExit{0, command->send->parsed() ? send_help_of(*command) : main_help_of(*command), ""});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(CommandLineExit{0, std::string(version.what()) + "\n", ""});
  } catch (const CLI::ArgumentMismatch& error) {
    return std::unexpected(usage_error(mismatch_text(*command, error.what())));
  } catch (const CLI::ParseError& error) {
    return std::unexpected(usage_error(error.what()));
  }
  // Only `send` takes arguments after "--".
  const auto& after_separator = command->matches.after_separator;
  // The parser never saw these arguments, so they have to be refused here; otherwise they would
  // vanish without a word.
  if (!command->send->parsed() && !after_separator.empty()) {
    return std::unexpected(
        usage_error(fmt::format("The following argument was not expected: {}", after_separator.front())));
  }
  // Handled before `args_from_matches`, so `help` works even with an invalid QUILLVANE_PORT.
  if (command->help->parsed()) {
    auto text = help_topic(*command);
    if (!text) return std::unexpected(text.error());
    return std::unexpected(CommandLineExit{0, std::move(*text), ""});
  }
  return args_from_matches(*command);
}

// Returns only when there is something to run. Otherwise it ends the process through `std::exit`,
// which doesn't run the destructors of local objects, so it belongs at the very start of the
// program.
Args parse_command_line(std::span<const std::string> raw_arguments, Language default_language) {
  auto args = match_command_line(raw_arguments, default_language);
  if (args) return std::move(*args);
  std::fputs(args.error().out.c_str(), stdout);
  std::fputs(args.error().err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(args.error().status);
}

// Gives the error's own text, then its causes from the nearest to the deepest. A single cause is
// indented by four spaces; several are numbered from 0.
std::string render_error(const quillvane::Error& error) {
  std::string out = error.text();
  std::vector<std::string> causes;
  for (const quillvane::Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    causes.push_back(cause->text());
  }
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // Seven spaces match the width of the number column: five for the right-aligned index and two
    // for the colon and space.
    const std::string indent = causes.size() == 1 ? "    " : "       ";
    out += '\n';
    out += causes.size() == 1 ? indent : fmt::format("{:>5}: ", i);
    // Later lines of a multi-line cause line up with its first.
    for (char c : causes[i]) {
      out += c;
      if (c == '\n') out += indent;
    }
  }
  return out;
}

}  // namespace tallowmere_cli
