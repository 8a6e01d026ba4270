/*
 * Turns JSON text into a Value tree and reads typed fields out of it, with errors that say what
 * was found and what was expected. Parsing runs on nlohmann's SAX events: a builder keeps a stack
 * of open containers, charges an optional memory budget as they grow, and adds each finished value
 * to the container above it. RecordFields then matches an object's members, or an array's
 * positions, to a list of keys, and the read and required functions check the type and range of
 * what it found. Trees also convert to nlohmann's ordered type, which is what gets written out as
 * text.
 */
#include <quillvane/json/json.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace quillvane::json {

Value Value::array(Array a) { return Value(Storage(std::move(a))); }
Value Value::object(Object o) { return Value(Storage(std::move(o))); }

// Gives a value only below zero, so together with as_unsigned each integer is reported by exactly
// one of the two.
std::optional<std::int64_t> Value::as_negative() const {
  if (auto* i = std::get_if<std::int64_t>(&v_); i && *i < 0) return *i;
  return std::nullopt;
}

// Accepts both integer storages: a signed 5 and an unsigned 5 both give 5, while a signed -1 gives
// nothing.
std::optional<std::uint64_t> Value::as_unsigned() const {
  if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  if (auto* i = std::get_if<std::int64_t>(&v_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// Supplies the "got" part of the type and value errors. Arrays and objects are named only by kind,
// so a message does not grow with their contents.
std::string Value::describe() const {
  struct Describe {
    std::string operator()(const Null&) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(const Float& f) const { return fmt::format("floating point `{}`", f.text); }
    // Going through dump quotes and escapes the text and copes with invalid UTF-8, so a quote or
    // line break in the input cannot break up the message.
    std::string operator()(const std::string& s) const { return fmt::format("string {}", dump(nlohmann::ordered_json(s))); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Describe{}, v_);
}

// Scans in document order and returns the first match, so for {"a":1,"a":2} the key a finds 1. The
// pointer leads into this value and lasts only as long as the tree is unchanged. Null means either
// no such key or not an object.
const Value* Value::find(std::string_view key) const {
  if (auto* o = as_object())
    for (const auto& m : *o)
      if (m.key == key) return &m.value;
  return nullptr;
}

// Copies the tree recursively. Only a float's number is carried over, not its source text.
nlohmann::ordered_json Value::to_nlohmann() const {
  struct Convert {
    nlohmann::ordered_json operator()(const Null&) const { return nullptr; }
    nlohmann::ordered_json operator()(bool b) const { return b; }
    nlohmann::ordered_json operator()(std::int64_t i) const { return i; }
    nlohmann::ordered_json operator()(std::uint64_t u) const { return u; }
    nlohmann::ordered_json operator()(const Float& f) const { return f.value; }
    nlohmann::ordered_json operator()(const std::string& s) const { return s; }
    nlohmann::ordered_json operator()(const Array& a) const {
      auto out = nlohmann::ordered_json::array();
      for (const auto& v : a) out.push_back(v.to_nlohmann());
      return out;
    }
    nlohmann::ordered_json operator()(const Object& o) const {
      auto out = nlohmann::ordered_json::object();
      // Assigning by key merges repeated members: {"a":1,"a":2} becomes {"a":2}, the last value at
      // the first one's place. Use append_member where repeats must survive.
      for (const auto& m : o) out[m.key] = m.value.to_nlohmann();
      return out;
    }
  };
  return std::visit(Convert{}, v_);
}

namespace {

// Counts containers open at the same time: the 128th nested one is accepted and the 129th refused.
// This also bounds the recursion of to_nlohmann over a parsed tree.
constexpr std::size_t kMaxDepth = 128;

// What a heap block of a string costs beside its characters (the C
// library's own header, roughly); short strings live inside their object.
constexpr std::size_t kBlockOverhead = 16;
// Capacities up to this count as stored inside the string object and cost nothing extra.
constexpr std::size_t kShortString = 15;

// Charges by capacity, not length, because that is the size of the block held. A capacity of 30
// costs 30 + 1 for the terminator + 16 = 47 bytes.
std::size_t string_cost(const std::string& s) {
  return s.capacity() > kShortString ? s.capacity() + 1 + kBlockOverhead : 0;
}

// Builds a Value tree from nlohmann's SAX events, keeping repeated keys.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // A null budget means no limit. The builder keeps only the pointer, so the budget must outlive
  // the parse.
  explicit TreeBuilder(MemoryBudget* budget) : budget_(budget) {}

  bool null() override { return add(Value::null()); }
  bool boolean(bool b) override { return add(Value::boolean(b)); }
  bool number_integer(number_integer_t i) override { return add(Value::integer(i)); }
  bool number_unsigned(number_unsigned_t u) override { return add(Value::unsigned_integer(u)); }
  bool number_float(number_float_t d, const string_t& text) override {
    // The text is charged by its size before it is copied into the value: 20 characters cost 20 +
    // 1 + 16 = 37 bytes.
    return charge(text.size() > kShortString ? text.size() + 1 + kBlockOverhead : 0) &&
           add(Value::floating(d, text));
  }
  // The charge comes first, so a refused string never enters the tree. Returning false from an
  // event makes nlohmann stop parsing.
  bool string(string_t& s) override { return charge(string_cost(s)) && add(Value::string(std::move(s))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Frame{Value::Object{}, {}, true}); }
  bool key(string_t& k) override {
    if (!charge(string_cost(k))) return false;
    // Waits in the object's frame until its value is complete. A nested container pushes a frame
    // of its own, so inner keys cannot overwrite this one.
    stack_.back().pending_key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Frame{Value::Array{}, {}, false}); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // nlohmann prefixes "[json.exception.parse_error.101] "; keep the description.
    std::string_view what = ex.what();
    // Cuts at the first "] " only, so brackets later in the description stay.
    if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
    return fail_with(std::string(what));
  }

  // Set once the outermost value is complete; until then it is empty, even if inner values are
  // already built.
  std::optional<Value> result;
  std::optional<Error> error;  // the first failure

 private:
  // A container that is still open. is_object must agree with the alternative held in items, since
  // close and add choose by it; pending_key is used for objects only.
  struct Frame {
    std::variant<Value::Object, Value::Array> items;
    std::string pending_key;
    bool is_object;
  };

  // Always returns false, so a caller can record the failure and stop the parse in one statement.
  // Later failures do not replace the first.
  bool fail_with(std::string text) {
    if (!error) error.emplace(std::move(text));
    return false;
  }
  // Zero bytes skip the budget, so values without a heap block pass even when nothing is left in
  // it.
  bool charge(std::size_t bytes) {
    if (budget_ == nullptr || bytes == 0 || budget_->take(bytes)) return true;
    return fail_with(std::string(kBudgetExceeded));
  }
  // A list that is full doubles: the new block is charged before it exists.
  template <class List>
  bool make_room(List& list) {
    if (list.size() < list.capacity()) return true;
    const std::size_t grown = std::max<std::size_t>(4, list.capacity() * 2);
    // Only the added slots are charged, since the older ones were paid for earlier. An empty list
    // pays for 4 slots and one block overhead; growing from 4 to 8 pays for 4 more slots and
    // another overhead.
    if (!charge((grown - list.capacity()) * sizeof(typename List::value_type) + kBlockOverhead)) return false;
    list.reserve(grown);
    return true;
  }
  bool open(Frame f) {
    // Checked before the push, so the stack never holds more than kMaxDepth frames.
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    stack_.push_back(std::move(f));
    return true;
  }
  // A closed list keeps only the room it fills: its doubling leaves up to
  // half of it empty, and a large document holds many small objects (a
  // 5-member object would keep room for 8). The block was charged as it grew;
  // the charge stays, so what the budget refuses does not change.
  template <class List>
  static void fit(List& list) {
    if (list.capacity() > list.size()) list.shrink_to_fit();
  }
  bool close() {
    // The frame must leave the stack before add runs, because add puts the finished container into
    // whatever is then on top: its parent, or result if the stack is empty.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.is_object) {
      auto& members = std::get<Value::Object>(f.items);
      fit(members);
      return add(Value::object(std::move(members)));
    }
    auto& items = std::get<Value::Array>(f.items);
    fit(items);
    return add(Value::array(std::move(items)));
  }
  // Takes every finished value, scalar or container. Inside an object, the key event must already
  // have filled pending_key, which is moved out here.
  bool add(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (top.is_object) {
      auto& members = std::get<Value::Object>(top.items);
      // Room is made first, so the push_back below cannot reallocate on its own and go past the
      // budget uncharged.
      if (!make_room(members)) return false;
      members.push_back(Member{std::move(top.pending_key), std::move(v)});
    } else {
      auto& items = std::get<Value::Array>(top.items);
      if (!make_room(items)) return false;
      items.push_back(std::move(v));
    }
    return true;
  }

  // Not owned; null when the parse has no limit.
  MemoryBudget* budget_;
  std::vector<Frame> stack_;
};

// The final true makes the parse strict: anything but whitespace after the first value is an
// error. Exceptions thrown while parsing become an error result too.
Result<Value> parse_with(std::string_view text, MemoryBudget* budget) {
  TreeBuilder builder(budget);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The builder's own error explains a refusal, such as a spent budget or too much nesting; the
  // general text serves only when none was recorded.
  if (!ok || !builder.result) return fail(builder.error.value_or(Error("invalid JSON")));
  return std::move(*builder.result);
}

}  // namespace

Result<Value> parse(std::string_view text) { return parse_with(text, nullptr); }

Result<Value> parse(std::string_view text, MemoryBudget& budget) { return parse_with(text, &budget); }

// For a value of the wrong kind: a null where text is wanted gives "invalid type: null, expected a
// string".
Error invalid_type(const Value& got, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", got.describe(), expected));
}

// For a value of the right kind but out of range, such as "invalid value: integer `70000`,
// expected u16".
Error invalid_value(const Value& got, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", got.describe(), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  // Two names read "`a` or `b`"; other counts are listed, as in "one of `a`, `b`, `c`".
  if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", got, list));
}

// Matches a record's fields to keys, with values_[i] belonging to keys[i] and null for a field
// that is absent. The slots point into value, so it must outlive the returned RecordFields.
// Members whose key is not in the list are ignored, even when repeated.
Result<RecordFields> RecordFields::open(const Value& value, std::string_view expectation,
                                        std::span<const std::string_view> keys, const ArrayForm& array) {
  RecordFields f;
  f.keys_ = keys;
  f.values_.assign(keys.size(), nullptr);
  if (const auto* members = value.as_object()) {
    for (const auto& m : *members) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != m.key) continue;
        // A filled slot means the key came before. A member holding JSON null fills its slot as
        // well, so null followed by a number is still a duplicate.
        if (f.values_[i] != nullptr) return fail(duplicate_field(m.key));
        f.values_[i] = &m.value;
        break;
      }
    }
    return f;
  }
  // A min_length of 0 turns the array form off, and an array then ends as an invalid type below.
  if (const auto* items = value.as_array(); items && array.min_length > 0) {
    if (items->size() < array.min_length) return fail(invalid_length(items->size(), array.length_expectation));
    if (items->size() > array.max_length) return fail(invalid_length(items->size(), "fewer elements in array"));
    // Fields go by position, so the order of keys matters here. With three keys and an allowed
    // length of 2 to 3, an array of two leaves the third slot null, as if the field were absent.
    for (std::size_t i = 0; i < items->size() && i < keys.size(); ++i) f.values_[i] = &(*items)[i];
    return f;
  }
  return fail(invalid_type(value, expectation));
}

// Null covers both an absent field and a key that was not in the list given to open, so a misspelt
// key looks like a missing field.
const Value* RecordFields::get(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return values_[i];
  return nullptr;
}

Result<std::string> read_string(const Value& v) {
  if (const auto* s = v.as_string()) return *s;
  return fail(invalid_type(v, "a string"));
}

Result<bool> read_bool(const Value& v) {
  if (const auto* b = v.as_bool()) return *b;
  return fail(invalid_type(v, "a boolean"));
}

namespace {
template <class T>
Result<T> read_unsigned(const Value& v, std::string_view name) {
  // Two kinds of failure are kept apart: a float or string is the wrong type, while a negative or
  // too large integer is an invalid value. For u16, 65535 passes and 65536 does not.
  if (!v.is_integer()) return fail(invalid_type(v, name));
  auto u = v.as_unsigned();
  if (!u || *u > std::numeric_limits<T>::max()) return fail(invalid_value(v, name));
  return static_cast<T>(*u);
}

// Only an absent field is reported as missing. A field present as null goes to read, which the
// string and u16 readers refuse as an invalid type.
template <class T, class Read>
Result<T> required(const RecordFields& f, std::string_view key, Read read) {
  const Value* v = f.get(key);
  if (v == nullptr) return fail(missing_field(key));
  return read(*v);
}
}  // namespace

Result<std::uint16_t> read_u16(const Value& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint64_t> read_u64(const Value& v) { return read_unsigned<std::uint64_t>(v, "u64"); }

Result<std::string> required_string(const RecordFields& f, std::string_view key) {
  return required<std::string>(f, key, read_string);
}
Result<std::uint16_t> required_u16(const RecordFields& f, std::string_view key) {
  return required<std::uint16_t>(f, key, read_u16);
}

// Writes compact text and leaves non-ASCII characters unescaped. With the replace handler, invalid
// UTF-8 becomes the replacement character instead of raising an exception.
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Appends without looking for the key, so a repeated key is kept and members stay in call order.
// Anything that is not an object, null included, is first replaced by an empty object and its old
// content is lost.
void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value) {
  if (!object.is_object()) object = nlohmann::ordered_json::object();
  object.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(std::move(key), std::move(value));
}

}  // namespace quillvane::json
