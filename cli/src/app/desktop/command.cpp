// Reading one command line.
#include "app/desktop/command.hpp"

#include <array>
#include <utility>

#include <quillvane/json/json.hpp>

namespace tallowmere_cli::desktop {

namespace {

namespace json = quillvane::json;
using Value = json::Value;

// Turns one line of JSON into a typed command, or into nothing when the line does not fit.
// `deserialize_command` parses the text and chooses the object or the array reader by the root
// value. Both readers find the kind by its name, collect pointers to the field values in the order
// of `fields_of`, and leave the type checks to `build`. Those pointers lead into the parsed tree,
// so they must not outlive it. The `LineSplitter` members near the end look after the buffer of a
// line that arrives in pieces.
enum class Kind { Refresh, Probe, Send, Accept, Reject, Shutdown };

// The match is exact and case-sensitive: "Send" names no command.
std::optional<Kind> kind_named(std::string_view name) {
  if (name == "refresh") return Kind::Refresh;
  if (name == "probe") return Kind::Probe;
  if (name == "send") return Kind::Send;
  if (name == "accept") return Kind::Accept;
  if (name == "reject") return Kind::Reject;
  if (name == "shutdown") return Kind::Shutdown;
  return std::nullopt;
}

// The field names of a command, in the order of its array form.
std::vector<std::string_view> fields_of(Kind kind) {
  // The order is a contract: `build` reads the values by position and the array form is written in
  // it, so a change here must be made in `build` too.
  switch (kind) {
    case Kind::Probe: return {"address"};
    case Kind::Send: return {"device", "paths"};
    case Kind::Accept:
    case Kind::Reject: return {"id"};
    default: return {};
  }
}

// An absent value and a value of another type give the same answer, so the caller has one case to
// refuse.
std::optional<std::string> text_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return *value->as_string();
}

// One item that is not a string refuses the whole list. An empty array passes here and is refused
// later by `sendable_paths`.
std::optional<std::vector<std::string>> texts_of(const Value* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const Value& item : *value->as_array()) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(*item.as_string());
  }
  return texts;
}

// The command from its field values, each in the order of `fields_of`.
std::optional<Command> build(Kind kind, const std::vector<const Value*>& values) {
  // The indexes below are unchecked: both callers pass exactly one non-null pointer for each name
  // in `fields_of`.
  switch (kind) {
    case Kind::Refresh: return Command(Command::Refresh{});
    case Kind::Shutdown: return Command(Command::Shutdown{});
    case Kind::Probe: {
      std::optional<std::string> address = text_of(values[0]);
      if (!address) return std::nullopt;
      return Command(Command::Probe{std::move(*address)});
    }
    case Kind::Send: {
      std::optional<std::string> device = text_of(values[0]);
      std::optional<std::vector<std::string>> paths = texts_of(values[1]);
      if (!device || !paths) return std::nullopt;
      return Command(Command::Send{std::move(*device), std::move(*paths)});
    }
    case Kind::Accept:
    case Kind::Reject: {
      std::optional<std::string> id = text_of(values[0]);
      if (!id) return std::nullopt;
      if (kind == Kind::Accept) return Command(Command::Accept{std::move(*id)});
      return Command(Command::Reject{std::move(*id)});
    }
  }
  return std::nullopt;
}

// Goes over the members twice, because "type" may come after the fields it gives meaning to, as in
// {"id":"x","type":"accept"}.
std::optional<Command> from_object(const Value::Object& members) {
  const Value* type = nullptr;
  for (const json::Member& member : members) {
    if (member.key != "type") continue;
    if (type != nullptr) return std::nullopt;  // "type" given twice
    type = &member.value;
  }
  if (type == nullptr || !type->is_string()) return std::nullopt;
  const std::optional<Kind> kind = kind_named(*type->as_string());
  if (!kind) return std::nullopt;

  const std::vector<std::string_view> fields = fields_of(*kind);
  // A null entry marks a field not seen yet; it serves the check for repeats and the check for
  // gaps below.
  std::vector<const Value*> values(fields.size(), nullptr);
  for (const json::Member& member : members) {
    if (member.key == "type") continue;
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != member.key) ++i;
    if (i == fields.size()) {
      // A command without fields ignores other keys; one with fields takes none.
      if (fields.empty()) continue;
      return std::nullopt;
    }
    if (values[i] != nullptr) return std::nullopt;  // a repeated field
    values[i] = &member.value;
  }
  // No field is optional: {"type":"send","device":"d"} leaves the entry of "paths" null and is
  // refused.
  for (const Value* value : values) {
    if (value == nullptr) return std::nullopt;
  }
  return build(*kind, values);
}

std::optional<Command> from_array(const Value::Array& items) {
  if (items.empty() || !items[0].is_string()) return std::nullopt;
  const std::optional<Kind> kind = kind_named(*items[0].as_string());
  if (!kind) return std::nullopt;
  const std::vector<std::string_view> fields = fields_of(*kind);
  // A command without fields ignores further elements, as its object form
  // ignores further keys; a command with fields needs exactly its fields.
  if (!fields.empty() && items.size() != fields.size() + 1) return std::nullopt;
  std::vector<const Value*> values;
  // Element 0 is the name, so field i lies at i + 1: in ["send","d",["/a"]] the device is items[1]
  // and the paths are items[2].
  for (std::size_t i = 0; i < fields.size(); ++i) values.push_back(&items[i + 1]);
  return build(*kind, values);
}

// What the tree of one command line may take.
class LineBudget final : public json::MemoryBudget {
 public:
  bool take(std::size_t bytes) override {
    // Compared before subtracting, since `left_` is unsigned and would wrap round to a huge
    // budget.
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  std::size_t left_ = kMaxCommandLine;
};

// A line of this length or more gives its room back once handed on.
constexpr std::size_t kReleasedLine = 64u * 1024u;

}  // namespace

// Adds a piece to the unfinished line. Once the line has passed the limit, its later pieces are
// ignored until `line_done` clears the flag.
void LineSplitter::keep(std::string_view piece) {
  if (dropping_) return;
  const std::size_t needed = pending_.size() + piece.size();
  if (needed > limit_) {
    dropping_ = true;
    // Swapping with an empty vector gives the memory back; `clear` would keep the capacity.
    std::vector<char>().swap(pending_);
    return;
  }
  // Grown by doubling, but never past the limit.
  if (needed > pending_.capacity()) pending_.reserve(std::min(limit_, std::max(needed, 2 * pending_.capacity())));
  pending_.insert(pending_.end(), piece.begin(), piece.end());
}

// Must run after the line's callback has returned, because the view handed on may point into
// `pending_`.
void LineSplitter::line_done() {
  dropping_ = false;
  // The test is on the capacity, not on the last line's length, so one long line does not leave a
  // large buffer behind the short ones after it.
  if (pending_.capacity() >= kReleasedLine) {
    std::vector<char>().swap(pending_);
  } else {
    pending_.clear();
  }
}

std::optional<Command> deserialize_command(std::string_view line) {
  LineBudget budget;
  quillvane::Result<Value> parsed = json::parse(line, budget);
  if (!parsed) return std::nullopt;
  // A root that is neither object nor array, such as a bare "refresh" string, falls through to
  // nothing.
  if (const Value::Object* members = parsed->as_object()) return from_object(*members);
  if (const Value::Array* items = parsed->as_array()) return from_array(*items);
  return std::nullopt;
}

}  // namespace tallowmere_cli::desktop
