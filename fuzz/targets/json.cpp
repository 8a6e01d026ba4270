// The JSON layer: any bytes parse to a tree or an error, never more; a tree
// written back parses again to the same text; a budget bounds the tree.
#include <quillvane/json/json.hpp>

#include "check.hpp"

namespace {

struct Budget final : quillvane::json::MemoryBudget {
  std::size_t left;
  explicit Budget(std::size_t bytes) : left(bytes) {}
  bool take(std::size_t bytes) override {
    if (bytes > left) return false;
    left -= bytes;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = quillvane::json;
  const auto text = fuzz::text_of(data, size);
  auto value = json::parse(text);
  // Within a small budget the same text parses the same way or runs out.
  Budget small(4096);
  auto bounded = json::parse(text, small);
  if (bounded) fuzz::require(value.has_value(), "a bounded parse succeeds only where a free one does");
  if (!value) return 0;
  if (!bounded)
    fuzz::require(bounded.error().text() == json::kBudgetExceeded, "a bounded parse fails only for its budget");
  (void)value->describe();
  const std::string once = json::dump(value->to_nlohmann());
  auto again = json::parse(once);
  fuzz::require(again.has_value(), "written JSON parses");
  fuzz::require(json::dump(again->to_nlohmann()) == once, "written JSON is written the same way again");
  return 0;
}
