/*
 * Reads codes and texts along an error's chain of causes, outermost error first, and builds errors
 * from system codes. The errno and Boost forms of os_error lead to the std::error_code form, which
 * writes the text.
 */
#include <quillvane/util/error.hpp>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace quillvane {

// The first non-zero code from the outside wins, so an outer error without a code shows that of
// its cause.
std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause())
    if (e->code_) return e->code_;
  return {};
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> texts;
  for (const Error* e = this; e != nullptr; e = e->cause()) texts.push_back(e->text());
  return texts;
}

// Only the texts count: errors with equal texts and different codes are equal.
bool operator==(const Error& a, const Error& b) { return a.chain() == b.chain(); }

std::string error_chain_text(const Error& error) {
  std::string line = error.text();
  for (const Error* e = error.cause(); e != nullptr; e = e->cause()) {
    line += ": ";
    line += e->text();
  }
  return line;
}

Error os_error(int errno_value) { return os_error(std::error_code(errno_value, std::system_category())); }

Error os_error(std::error_code code) {
  // Only these two categories hold errno values, so only they get the number, as in "Permission
  // denied (os error 13)".
  const bool numbered = code.category() == std::system_category() || code.category() == std::generic_category();
  if (!numbered) return Error(code.message(), code);
  return Error(fmt::format("{} (os error {})", code.message(), code.value()), code);
}

Error os_error(const boost::system::error_code& code) {
  // Boost's own system and generic categories become the standard ones, so
  // that the code compares with std::errc.
  if (code.category() == boost::system::system_category())
    return os_error(std::error_code(code.value(), std::system_category()));
  if (code.category() == boost::system::generic_category())
    return os_error(std::error_code(code.value(), std::generic_category()));
  return Error(code.message(), std::error_code(code));
}

}  // namespace quillvane
