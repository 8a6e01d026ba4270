#pragma once
// Table cases for the wire records: a text read as a record and written
// back, or the reading error's text.
#include <ostream>
#include <string>
#include <string_view>

#include <quillvane/json/json.hpp>

namespace quillvane::testing {

template <class T>
std::string reread(std::string_view text) {
  auto record = json::parse_record<T>(text);
  if (!record) return "error: " + record.error().text();
  return json::write_record(*record);
}

struct RecordCase {
  const char* record;
  std::string (*reread)(std::string_view);
  const char* input;
  std::string expected;  // the written-back text, or "error: " and the reading error
  friend std::ostream& operator<<(std::ostream& os, const RecordCase& c) { return os << c.record << " " << c.input; }
};

}  // namespace quillvane::testing

// The first two fields of a RecordCase for record type T.
#define RECORD(T) #T, &::quillvane::testing::reread<T>
