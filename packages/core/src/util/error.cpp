#include <quillvane/util/error.hpp>

namespace quillvane {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> texts;
  for (const Error* e = this; e != nullptr; e = e->cause()) texts.push_back(e->text());
  return texts;
}

bool operator==(const Error& a, const Error& b) { return a.chain() == b.chain(); }

std::string error_chain_text(const Error& error) {
  std::string line = error.text();
  for (const Error* e = error.cause(); e != nullptr; e = e->cause()) {
    line += ": ";
    line += e->text();
  }
  return line;
}

}  // namespace quillvane
