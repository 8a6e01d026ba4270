#pragma once
// The strict JSON record layer.
//
// `parse` reads exactly one JSON document into a `Value` tree that keeps
// object members in their order and keeps repeated keys, so that record
// readers can refuse a repeated known key while skipping unknown ones.
// `RecordFields` opens a value as one record (object form, or the array form
// where a record allows it) and the `read_*` helpers read typed fields with
// the reader's error texts ("missing field `port`", "invalid type: ...").
// Writing goes through nlohmann's ordered_json, keys in insertion order.
//
// Record convention. Every record type T with a JSON form provides, in T's
// own namespace (found by argument-dependent lookup):
//   nlohmann::ordered_json to_json(const T&);                 // keys in wire order
//   Result<T> from_json(const json::Value&, std::type_identity<T>);  // strict reader
// Generic code (server answers and bodies, client requests and answers) uses
//   json::write_record(record)      -> std::string, compact text
//   json::read_record<T>(value)     -> Result<T>
//   json::parse_record<T>(text)     -> Result<T>, exactly one document
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <quillvane/util/error.hpp>

namespace quillvane::json {

class Value;

struct Member;

class Value {
 public:
  struct Null {};
  struct Float {
    double value;
    std::string text;  // as it stood in the document
  };
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Defined below `Member`: building the variant needs every alternative
  // complete (clang insists).
  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value unsigned_integer(std::uint64_t u);
  static Value floating(double d, std::string text);
  static Value string(std::string s);
  static Value array(Array a);
  static Value object(Object o);

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  // Any number written without fraction or exponent.
  bool is_integer() const { return std::holds_alternative<std::int64_t>(v_) || std::holds_alternative<std::uint64_t>(v_); }
  bool is_float() const { return std::holds_alternative<Float>(v_); }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  const Object* as_object() const { return std::get_if<Object>(&v_); }
  // The members, writable: for a reader that owns the tree and takes it apart.
  Object* mutable_object() { return std::get_if<Object>(&v_); }
  // The integer as signed / unsigned when it has that sign.
  std::optional<std::int64_t> as_negative() const;
  std::optional<std::uint64_t> as_unsigned() const;

  // What the value is, for error texts: "null", "boolean `true`",
  // "integer `3`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  // The first member with this key (objects only), or nullptr.
  const Value* find(std::string_view key) const;

  // This value as nlohmann JSON (repeated keys: the last one wins).
  nlohmann::ordered_json to_nlohmann() const;

 private:
  using Storage = std::variant<Null, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object>;
  explicit Value(Storage v);
  Storage v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value(Storage v) : v_(std::move(v)) {}
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool b) { return Value(Storage(b)); }
inline Value Value::integer(std::int64_t i) { return Value(Storage(i)); }
inline Value Value::unsigned_integer(std::uint64_t u) { return Value(Storage(u)); }
inline Value Value::floating(double d, std::string text) { return Value(Storage(Float{d, std::move(text)})); }
inline Value Value::string(std::string s) { return Value(Storage(std::move(s))); }

// Exactly one JSON document; blanks around it are allowed, anything else
// after it is an error. Nesting deeper than 128 levels is refused.
[[nodiscard]] Result<Value> parse(std::string_view text);

// The memory a parse may give its tree. A `Value` costs several times the
// bytes of its text (a `0,` of two bytes becomes a 48-byte value), so a
// parser of outside input bounds it: `take` is asked before the tree grows
// by `bytes` and refuses what would go over the budget.
class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  [[nodiscard]] virtual bool take(std::size_t bytes) = 0;
};

// `parse`, charging `budget` for every value, key, string and list as the
// tree grows. A refusal ends the parse with kBudgetExceeded as its text.
[[nodiscard]] Result<Value> parse(std::string_view text, MemoryBudget& budget);
inline constexpr std::string_view kBudgetExceeded = "the document needs more memory than it may use";

// ---- error texts of the record readers ----
Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value(const Value& got, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// ---- one record ----
struct ArrayForm {
  std::size_t min_length = 0;  // 0: the record has no array form
  std::size_t max_length = 0;
  std::string length_expectation;  // e.g. "struct MulticastMessageV2 with 8 elements"
};

class RecordFields {
 public:
  // Opens `value` as a record with these keys (in declaration order).
  // Object form: unknown keys skipped, a repeated known key refused.
  // Array form (when `array.min_length > 0`): values by position.
  // Any other value is refused as invalid type, expecting `expectation`
  // (e.g. "struct MulticastMessageV2").
  [[nodiscard]] static Result<RecordFields> open(const Value& value, std::string_view expectation,
                                                 std::span<const std::string_view> keys, const ArrayForm& array = {});

  // The value of a key, or nullptr when the key is missing.
  const Value* get(std::string_view key) const;

 private:
  std::span<const std::string_view> keys_;
  std::vector<const Value*> values_;  // by key index
};

// ---- typed fields ----
// Required fields: a missing key gives "missing field `key`".
[[nodiscard]] Result<std::string> read_string(const Value& v);
[[nodiscard]] Result<bool> read_bool(const Value& v);
[[nodiscard]] Result<std::uint16_t> read_u16(const Value& v);
[[nodiscard]] Result<std::uint64_t> read_u64(const Value& v);

[[nodiscard]] Result<std::string> required_string(const RecordFields& f, std::string_view key);
[[nodiscard]] Result<std::uint16_t> required_u16(const RecordFields& f, std::string_view key);

// Reads the typed fields of one opened record and keeps the first error, so a
// reader can read every field in one expression and check once at the end:
//   FieldReader r(fields);
//   T record{.a = r.required("a", read_string), .b = r.optional("b", read_string)};
//   return r.finish(std::move(record));
// `read` is any function `const Value& -> Result<X>`.
class FieldReader {
 public:
  explicit FieldReader(const RecordFields& fields) : fields_(fields) {}

  // Missing key: "missing field `key`".
  template <class Read>
  auto required(std::string_view key, Read read) {
    using T = typename std::invoke_result_t<Read, const Value&>::value_type;
    const Value* v = fields_.get(key);
    if (v == nullptr) {
      note(missing_field(key));
      return T{};
    }
    return take(read(*v));
  }

  // Missing or null: absent.
  template <class Read>
  auto optional(std::string_view key, Read read) {
    using T = typename std::invoke_result_t<Read, const Value&>::value_type;
    const Value* v = fields_.get(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    return std::optional<T>(take(read(*v)));
  }

  // Missing: `fallback`; a present value (null too) goes to `read`.
  template <class Read, class T>
  T or_default(std::string_view key, T fallback, Read read) {
    const Value* v = fields_.get(key);
    if (v == nullptr) return fallback;
    return take(read(*v));
  }

  // The record, or the first error met while reading it.
  template <class T>
  [[nodiscard]] Result<T> finish(T record) {
    if (error_) return std::unexpected(std::move(*error_));
    return record;
  }

 private:
  void note(Error e) {
    if (!error_) error_ = std::move(e);
  }
  template <class T>
  T take(Result<T> r) {
    if (r) return std::move(*r);
    note(std::move(r.error()));
    return T{};
  }

  const RecordFields& fields_;
  std::optional<Error> error_;
};

// A JSON object read as a map from key to value; a repeated key keeps its
// later value. Anything but an object: "invalid type: ..., expected a map".
template <class Read>
[[nodiscard]] auto read_map(const Value& value, Read read)
    -> Result<std::unordered_map<std::string, typename std::invoke_result_t<Read, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Value&>::value_type;
  const auto* members = value.as_object();
  if (members == nullptr) return std::unexpected(invalid_type(value, "a map"));
  std::unordered_map<std::string, T> out;
  out.reserve(members->size());
  for (const auto& m : *members) {
    auto item = read(m.value);
    if (!item) return std::unexpected(std::move(item.error()));
    out.insert_or_assign(m.key, std::move(*item));
  }
  return out;
}

// `read_map` over a tree the caller owns: each member's value is freed once
// read, so that a large map is never whole twice, as a tree and as the map.
template <class Read>
[[nodiscard]] auto read_map_releasing(Value& value, Read read)
    -> Result<std::unordered_map<std::string, typename std::invoke_result_t<Read, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Value&>::value_type;
  auto* members = value.mutable_object();
  if (members == nullptr) return std::unexpected(invalid_type(value, "a map"));
  std::unordered_map<std::string, T> out;
  out.reserve(members->size());
  for (auto& m : *members) {
    auto item = read(std::as_const(m.value));
    if (!item) return std::unexpected(std::move(item.error()));
    m.value = Value();
    out.insert_or_assign(std::move(m.key), std::move(*item));
  }
  return out;
}

// Compact text: no blanks, UTF-8 as it is, only the escapes JSON requires.
std::string dump(const nlohmann::ordered_json& value);

// Appends a member without looking for an existing one (ordered_json's own
// insertion searches, which makes large maps quadratic). The caller
// guarantees that `key` is not present yet.
void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

// ---- the record convention (see the top of this file) ----
template <class T>
std::string write_record(const T& record) {
  return dump(to_json(record));
}

template <class T>
[[nodiscard]] Result<T> read_record(const Value& value) {
  return from_json(value, std::type_identity<T>{});
}

template <class T>
[[nodiscard]] Result<T> parse_record(std::string_view text) {
  auto value = parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record<T>(*value);
}

}  // namespace quillvane::json
