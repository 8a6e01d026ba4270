/*
 * Converts file records to and from JSON, and file timestamps to and from RFC 3339 text. One way,
 * stat times pass through from_timespec and format_file_time into the strings of FileMetadata,
 * which to_json writes. The other way, from_json reads those strings as plain text, and only
 * file_times_from_metadata parses them as dates. Both ways rest on one pair of day-count
 * functions. A timestamp that cannot be converted is logged and left unset instead of failing the
 * whole record.
 */
#include <quillvane/model/transfer.hpp>

#include <fmt/format.h>

#include <quillvane/log/log.hpp>

namespace quillvane::model {

namespace {

constexpr std::string_view kTarget = "quillvane::model::transfer";

// These names match the keys to_json writes and from_json asks for, and their number matches the 7
// passed to RecordFields::open, so a new field has to be added in each place.
constexpr std::string_view kFileKeys[] = {"id", "fileName", "size", "fileType", "sha256", "preview", "metadata"};
constexpr std::string_view kMetadataKeys[] = {"modified", "accessed"};

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Proleptic Gregorian calendar <-> days since 1970-01-01, for any year.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so January and February belong to the year before and a leap day
  // falls at the very end, where it shifts no later month.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are moved down by 399 first; year -1 then
  // lands in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The five months from March to July have 153 days, and the same pattern repeats from August,
  // which gives the month starts without a table.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself era is 4 and doe 135080, so the result is 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil. Day -1 becomes 719467, which gives era 4, yoe 369, doy 305 and mp 9,
// hence 1969-12-31.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; otherwise the last days of the
  // era would give a year too many.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

Result<std::string> format_rfc3339(FileTime time) {
  std::int64_t seconds = time.seconds;
  std::uint32_t nanos = time.nanoseconds;
  // Carries whole seconds out of the nanoseconds: 2500000000 adds 2 seconds and leaves 500000000.
  if (nanos >= kNanosPerSecond) {
    if (__builtin_add_overflow(seconds, static_cast<std::int64_t>(nanos / kNanosPerSecond), &seconds))
      return fail("date-time value is out of range");
    nanos %= kNanosPerSecond;
  }
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t of_day = seconds % kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 needs a borrow from the day. Second -1
  // gives day 0 and -1, which becomes day -1 and 86399, or 23:59:59.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  // The text has room for four year digits and no sign.
  if (date.year < 0 || date.year > 9999)
    return fail(fmt::format("year {} is out of the range 0000-9999", date.year));
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                 of_day / 3600, of_day / 60 % 60, of_day % 60);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // Trims trailing zeros, so 500000000 is written as .5. The value is not zero here, so at least
    // one digit remains.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

// RFC 3339 date-time: YYYY-MM-DD ("T" | "t" | " ") hh:mm:ss[.frac] ("Z" | "z" | ±hh:mm).
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  // Consumes the text strictly from left to right. Date and time ranges are checked only after the
  // whole text has matched, so a malformed tail is reported before a bad month.
  Result<FileTime> read() {
    auto year = digits(4);
    if (!year) return fail(year.error());
    if (auto e = literal("-"); !e) return fail(e.error());
    auto month = digits(2);
    if (!month) return fail(month.error());
    if (auto e = literal("-"); !e) return fail(e.error());
    auto day = digits(2);
    if (!day) return fail(day.error());
    if (auto e = literal("Tt "); !e) return fail(e.error());
    auto hour = digits(2);
    if (!hour) return fail(hour.error());
    if (auto e = literal(":"); !e) return fail(e.error());
    auto minute = digits(2);
    if (!minute) return fail(minute.error());
    if (auto e = literal(":"); !e) return fail(e.error());
    auto second = digits(2);
    if (!second) return fail(second.error());

    std::uint32_t nanos = 0;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      std::size_t count = 0;
      while (pos_ < text_.size() && is_digit(text_[pos_])) {
        // Digits after the ninth add nothing.
        if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
        ++count;
        ++pos_;
      }
      // A point needs at least one digit: text ending there is too short, while another character
      // is invalid.
      if (count == 0) return fail(pos_ < text_.size() ? kInvalid : kTooShort);
      // Scales a short fraction to nanoseconds: .25 is read as 25 and multiplied by ten seven
      // times, giving 250000000.
      for (std::size_t i = count; i < 9; ++i) nanos *= 10;
    }

    std::int64_t offset = 0;
    if (pos_ >= text_.size()) return fail(kTooShort);
    char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
    } else if (sign == '+' || sign == '-') {
      ++pos_;
      auto oh = digits(2);
      if (!oh) return fail(oh.error());
      if (auto e = literal(":"); !e) return fail(e.error());
      auto om = digits(2);
      if (!om) return fail(om.error());
      if (*oh > 23 || *om > 59) return fail(kRange);
      // The offset is local time minus UTC, so it is subtracted at the end: 00:30 at +01:00 is
      // 23:30 UTC on the day before.
      offset = (*oh * 3600 + *om * 60) * (sign == '-' ? -1 : 1);
    } else {
      return fail(kInvalid);
    }
    if (pos_ != text_.size()) return fail("trailing input");

    // Must come before the day check, because days_in_month indexes its table by month.
    if (*month < 1 || *month > 12) return fail(kRange);
    if (*day < 1 || *day > days_in_month(*year, static_cast<unsigned>(*month))) return fail(kRange);
    // A leap second (60) counts as the first second of the next minute.
    if (*hour > 23 || *minute > 59 || *second > 60) return fail(kRange);

    const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const std::int64_t local = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
    return FileTime{local - offset, nanos};
  }

 private:
  static constexpr const char* kTooShort = "premature end of input";
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kRange = "input is out of range";

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reads exactly n digits, with no sign or blanks allowed. With n at most 4 here the value cannot
  // overflow.
  Result<std::int64_t> digits(std::size_t n) {
    std::int64_t value = 0;
    for (std::size_t i = 0; i < n; ++i, ++pos_) {
      if (pos_ >= text_.size()) return fail(kTooShort);
      if (!is_digit(text_[pos_])) return fail(kInvalid);
      value = value * 10 + (text_[pos_] - '0');
    }
    return value;
  }

  // One character out of `allowed`.
  Result<void> literal(std::string_view allowed) {
    if (pos_ >= text_.size()) return fail(kTooShort);
    if (allowed.find(text_[pos_]) == std::string_view::npos) return fail(kInvalid);
    ++pos_;
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

FileTime from_timespec(const struct ::timespec& ts) {
  return FileTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace

nlohmann::ordered_json to_json(const FileMetadata& metadata) {
  auto object = nlohmann::ordered_json::object();
  if (metadata.modified) object["modified"] = *metadata.modified;
  if (metadata.accessed) object["accessed"] = *metadata.accessed;
  return object;
}

// Unset optionals are left out rather than written as null. The ordered object keeps insertion
// order, so the order of these assignments is the order of the output.
nlohmann::ordered_json to_json(const FileDto& file) {
  auto object = nlohmann::ordered_json::object();
  object["id"] = file.id;
  object["fileName"] = file.file_name;
  object["size"] = file.size;
  object["fileType"] = file.file_type;
  if (file.sha256) object["sha256"] = *file.sha256;
  if (file.preview) object["preview"] = *file.preview;
  if (file.metadata) object["metadata"] = to_json(*file.metadata);
  return object;
}

// The type_identity argument only selects the overload, as C++ cannot overload on the return type
// alone.
Result<FileMetadata> from_json(const json::Value& value, std::type_identity<FileMetadata>) {
  auto fields =
      json::RecordFields::open(value, "struct FileMetadata", kMetadataKeys, {2, 2, "struct FileMetadata with 2 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  FileMetadata metadata{
      .modified = r.optional("modified", json::read_string),
      .accessed = r.optional("accessed", json::read_string),
  };
  return r.finish(std::move(metadata));
}

Result<FileDto> from_json(const json::Value& value, std::type_identity<FileDto>) {
  auto fields = json::RecordFields::open(value, "struct FileDto", kFileKeys, {7, 7, "struct FileDto with 7 elements"});
  if (!fields) return fail(fields.error());
  json::FieldReader r(*fields);
  // A braced initializer is evaluated from left to right, so the fields are read in this order
  // before finish produces the result.
  FileDto file{
      .id = r.required("id", json::read_string),
      .file_name = r.required("fileName", json::read_string),
      .size = r.required("size", json::read_u64),
      .file_type = r.required("fileType", json::read_string),
      .sha256 = r.optional("sha256", json::read_string),
      .preview = r.optional("preview", json::read_string),
      .metadata = r.optional("metadata", json::read_record<FileMetadata>),
  };
  return r.finish(std::move(file));
}

std::ostream& operator<<(std::ostream& os, const FileTime& time) {
  return os << time.seconds << "s+" << time.nanoseconds << "ns";
}

std::optional<std::string> format_file_time(FileTime time) {
  auto text = format_rfc3339(time);
  if (!text) {
    log::warn(kTarget, "Could not format file timestamp: {}", text.error().text());
    return std::nullopt;
  }
  return std::move(*text);
}

std::optional<FileTime> parse_file_time(std::string_view text) {
  auto time = Rfc3339Reader(text).read();
  if (!time) {
    log::warn(kTarget, "Could not parse file timestamp {}: {}", text, time.error().text());
    return std::nullopt;
  }
  return *time;
}

// The two times are converted independently, so one that cannot be formatted does not cost the
// other. Only when both fail is there no metadata.
std::optional<FileMetadata> file_metadata_from_times(const struct ::stat& status) {
  FileMetadata metadata{
      .modified = format_file_time(from_timespec(status.st_mtim)),
      .accessed = format_file_time(from_timespec(status.st_atim)),
  };
  if (!metadata.modified && !metadata.accessed) return std::nullopt;
  return metadata;
}

// Follows symbolic links, so the times are those of the target. A failed stat gives nullopt
// without a log entry.
std::optional<FileMetadata> file_metadata_from_path(const std::filesystem::path& path) {
  struct ::stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return file_metadata_from_times(status);
}

// A missing or unparsable time stays unset, and the other is still filled in.
FileTimes file_times_from_metadata(const FileMetadata& metadata) {
  FileTimes times;
  if (metadata.modified) times.modified = parse_file_time(*metadata.modified);
  if (metadata.accessed) times.accessed = parse_file_time(*metadata.accessed);
  return times;
}

}  // namespace quillvane::model
