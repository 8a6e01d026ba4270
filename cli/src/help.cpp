/*
 * Holds the command line's help in three languages and works out which one to show. The texts are
 * constant tables picked by a Language value, and the rest turns outside text into such a value.
 * Two matchers do this: a strict one for the --lang argument, which wants a full language name,
 * and a loose one for environment variables and the system locale, which looks only at the primary
 * part of a tag. Detection goes from the program's own variable through the locale variables to
 * the system locale and ends at Portuguese, so it gives a language whatever the surroundings hold.
 */
#include "help.hpp"

#include <cstdint>
#include <cstdlib>

#include <quillvane/util/utf8.hpp>

#include "platform/locale.hpp"
#include "platform/os_text.hpp"

namespace tallowmere_cli {
namespace {

// Entries are matched to the fields of HelpTexts by position, so all three tables must keep the
// same order. Adjacent literals join into one string: the first entry spans two lines, and a comma
// lost between entries would merge them and shift what follows. Facts such as port 53317 and the
// variable names are repeated in each table and have to be changed in all three.
constexpr HelpTexts pt_br_texts{
    "Transfira arquivos e mensagens entre dispositivos na rede local. Abra sem argumentos para usar o modo "
    "interativo.",
    "Envie arquivos, pastas ou uma mensagem de texto.",
    "Uso",
    "Comandos",
    "Opções",
    "Argumentos",
    "Exemplos",
    "Mostre este guia ou a ajuda de um comando.",
    "Mostre este guia.",
    "Mostre a versão.",
    "Escolha o idioma da ajuda entre pt-BR, en e es.",
    "Nome que os outros dispositivos veem. Padrão do config.toml ou nome do computador.",
    "Porta do servidor local. Padrão do config.toml ou 53317.",
    "Pasta dos arquivos recebidos. Padrão do config.toml ou pasta Downloads.",
    "Dispositivo de destino, pelo nome exato ou endereço IP.",
    "Envie uma mensagem. Use - para ler da entrada padrão.",
    "Arquivos ou pastas. O envio de uma pasta inclui seu conteúdo.",
    "Atalhos do modo interativo",
    "  1–9     Enviar para o dispositivo desse número.\n"
    "  D       Ver dispositivos descobertos e pareados.\n"
    "  W+S     Alternar o envio por link no navegador via HTTP sem criptografia.\n"
    "  W+R     Alternar o recebimento por link no navegador via HTTP sem criptografia.\n"
    "  Y/N/P   Aceitar, recusar ou aceitar e parear um pedido.\n"
    "  Ctrl+C  Cancelar a operação atual ou sair quando estiver ocioso.\n"
    "\n"
    "Variáveis de ambiente\n"
    "  TALLOWMERE_LANG define o idioma padrão da ajuda no terminal.\n"
    "  QUILLVANE_ALIAS, QUILLVANE_PORT e QUILLVANE_DESTINATION configuram o dispositivo.\n"
    "  XDG_CONFIG_HOME define a pasta base da configuração.",
    "Use aspas em nomes com espaços. Use -- antes de caminhos que começam com hífen.",
};

constexpr HelpTexts en_texts{
    "Transfer files and messages between devices on your local network. Run without arguments for interactive "
    "mode.",
    "Send files, folders, or a text message.",
    "Usage",
    "Commands",
    "Options",
    "Arguments",
    "Examples",
    "Show this guide or help for a command.",
    "Show this guide.",
    "Show the version.",
    "Choose the help language from pt-BR, en, and es.",
    "Name shown to other devices. Defaults to config.toml or the computer name.",
    "Local server port. Defaults to config.toml or 53317.",
    "Folder for received files. Defaults to config.toml or Downloads.",
    "Target device by its exact name or IP address.",
    "Send a message. Use - to read from standard input.",
    "Files or folders. Sending a folder includes its contents.",
    "Interactive shortcuts",
    "  1–9     Send to the device with that number.\n"
    "  D       Show discovered and paired devices.\n"
    "  W+S     Toggle browser link sharing over unencrypted HTTP.\n"
    "  W+R     Toggle receiving through a browser link over unencrypted HTTP.\n"
    "  Y/N/P   Accept, decline, or accept and pair an incoming request.\n"
    "  Ctrl+C  Cancel the current operation or quit when idle.\n"
    "\n"
    "Environment variables\n"
    "  TALLOWMERE_LANG sets the default help language in the terminal.\n"
    "  QUILLVANE_ALIAS, QUILLVANE_PORT, and QUILLVANE_DESTINATION configure the device.\n"
    "  XDG_CONFIG_HOME sets the base configuration folder.",
    "Quote names containing spaces. Use -- before paths that begin with a hyphen.",
};

constexpr HelpTexts es_texts{
    "Transfiere archivos y mensajes entre dispositivos en tu red local. Ejecuta sin argumentos para usar el modo "
    "interactivo.",
    "Envía archivos, carpetas o un mensaje de texto.",
    "Uso",
    "Comandos",
    "Opciones",
    "Argumentos",
    "Ejemplos",
    "Muestra esta guía o la ayuda de un comando.",
    "Muestra esta guía.",
    "Muestra la versión.",
    "Elige el idioma de la ayuda entre pt-BR, en y es.",
    "Nombre que ven los otros dispositivos. Se usa config.toml o el nombre del equipo.",
    "Puerto del servidor local. Se usa config.toml o 53317.",
    "Carpeta de archivos recibidos. Se usa config.toml o la carpeta Descargas.",
    "Dispositivo de destino, por su nombre exacto o dirección IP.",
    "Envía un mensaje. Usa - para leer desde la entrada estándar.",
    "Archivos o carpetas. Al enviar una carpeta, se incluye su contenido.",
    "Atajos del modo interactivo",
    "  1–9     Enviar al dispositivo con ese número.\n"
    "  D       Ver dispositivos detectados y vinculados.\n"
    "  W+S     Alternar el envío mediante enlace en el navegador por HTTP sin cifrar.\n"
    "  W+R     Alternar la recepción mediante enlace en el navegador por HTTP sin cifrar.\n"
    "  Y/N/P   Aceptar, rechazar o aceptar y vincular una solicitud.\n"
    "  Ctrl+C  Cancelar la operación actual o salir cuando no hay actividad.\n"
    "\n"
    "Variables de entorno\n"
    "  TALLOWMERE_LANG define el idioma de ayuda predeterminado del terminal.\n"
    "  QUILLVANE_ALIAS, QUILLVANE_PORT y QUILLVANE_DESTINATION configuran el dispositivo.\n"
    "  XDG_CONFIG_HOME define la carpeta base de configuración.",
    "Pon entre comillas los nombres con espacios. Usa -- antes de rutas que empiezan con guion.",
};

// Folds only A to Z, whatever the process locale; other bytes must match exactly. The length check
// up front also keeps b[i] in range.
bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Unicode's White_Space property.
bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `text` without white space at both ends; `text` must be valid UTF-8.
std::string_view trim_unicode(std::string_view text) {
  // The start values mean that nothing but white space has been seen: no character can begin at
  // text.size(). For "  pt " begin becomes 2 and end 4, which gives "pt".
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (const quillvane::util::Utf8CodePoint& c : quillvane::util::utf8_code_points(text)) {
    if (!is_unicode_space(c.value)) {
      if (begin == text.size()) begin = c.offset;
      // Moves on with each character that is not white space, so spaces inside the text are kept
      // and only the trailing ones fall away.
      end = c.offset + c.length;
    }
  }
  // Empty or all-blank text leaves end at 0, so the test fails and an empty view is returned.
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// The variable's value when it is set and is text.
std::optional<std::string_view> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::is_text(value)) return std::nullopt;
  // The view points into the environment's own storage, so it must be used before anything changes
  // that variable.
  return std::string_view(value);
}

// Takes a whole name in any ASCII case: "PT-br" matches, while "pt" and "pt_BR" do not.
std::optional<Language> language_by_name(std::string_view value) {
  for (Language language : all_languages) {
    if (equals_ascii_ignoring_case(value, language_name(language))) return language;
  }
  return std::nullopt;
}

}  // namespace

const std::string_view help_examples =
    "  tallowmere-cli send --to 192.168.1.20 -- \"report.pdf\"\n"
    "  tallowmere-cli send --to \"Notebook\" --text \"Hello\"\n"
    "  tallowmere-cli send --help";

std::string_view language_name(Language language) {
  switch (language) {
    case Language::PtBr: return "pt-BR";
    case Language::En: return "en";
    case Language::Es: return "es";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new language lacks its case.
  return "pt-BR";
}

const HelpTexts& help_texts(Language language) {
  switch (language) {
    case Language::PtBr: return pt_br_texts;
    case Language::En: return en_texts;
    case Language::Es: return es_texts;
  }
  return pt_br_texts;
}

// The region, encoding and modifier are ignored: "pt_BR.UTF-8" is cut at '_' to "pt", and
// "C.UTF-8" becomes "C", which matches nothing. The text check has to come before the trim, which
// needs valid UTF-8.
std::optional<Language> parse_language_tag(std::string_view tag) {
  if (!platform::is_text(tag)) return std::nullopt;
  std::string_view primary = trim_unicode(tag);
  // Without a separator the search gives npos, and substr then keeps the whole text.
  primary = primary.substr(0, primary.find_first_of("-_.@"));
  if (equals_ascii_ignoring_case(primary, "pt")) return Language::PtBr;
  if (equals_ascii_ignoring_case(primary, "en")) return Language::En;
  if (equals_ascii_ignoring_case(primary, "es")) return Language::Es;
  return std::nullopt;
}

// The first variable that is not blank decides, even when its language has no table: LC_ALL=fr_FR
// with LANG=es_ES gives no language, not Spanish.
std::optional<Language> language_from_locale_env() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = env_text(name);
    if (value && !trim_unicode(*value).empty()) return parse_language_tag(*value);
  }
  return std::nullopt;
}

std::optional<Language> system_locale_language() {
  const auto name = platform::user_locale_name();
  if (!name) return std::nullopt;
  return parse_language_tag(*name);
}

// A source that names no supported language is passed over like one that is unset, so a mistyped
// TALLOWMERE_LANG falls through to the locale variables.
Language detect_help_language() {
  if (const auto value = env_text("TALLOWMERE_LANG")) {
    if (const auto language = parse_language_tag(*value)) return *language;
  }
  if (const auto language = language_from_locale_env()) return *language;
  if (const auto language = system_locale_language()) return *language;
  return Language::PtBr;
}

// Reads the raw arguments by itself, without a parser's result. The first --lang that has a text
// value settles the outcome, and an unknown name there gives nothing, with no look at later ones.
std::optional<Language> scan_lang_argument(std::span<const std::string> raw_arguments) {
  // Index 0 is the program's name. Starting at 1 also makes an empty span give nothing.
  for (std::size_t i = 1; i < raw_arguments.size(); ++i) {
    const std::string_view argument = raw_arguments[i];
    if (!platform::is_text(argument)) continue;
    // What follows "--" is operands, so a file called "--lang=en" there is not taken for the
    // option.
    if (argument == "--") return std::nullopt;
    if (argument == "--lang") {
      if (i + 1 < raw_arguments.size() && platform::is_text(raw_arguments[i + 1])) {
        return language_by_name(raw_arguments[i + 1]);
      }
      // The value is missing or not text. The scan goes on, and a value that is not text is
      // skipped by the check above on the next round.
      continue;
    }
    // 7 is the length of "--lang=", so "--lang=es" leaves "es"; an empty rest matches no language.
    if (argument.starts_with("--lang=")) return language_by_name(argument.substr(7));
  }
  return std::nullopt;
}

}  // namespace tallowmere_cli
