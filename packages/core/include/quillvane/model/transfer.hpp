#pragma once
// One offered file (`FileDto`), its times (`FileMetadata`), and the text form
// of a file time: RFC 3339 in UTC, "2024-03-05T14:07:09.5Z", the fraction only
// when not zero and without trailing zeros, years 0000 to 9999 only.
//
// Records follow the convention of json/json.hpp (`to_json` / `from_json`).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <quillvane/json/json.hpp>
#include <quillvane/util/error.hpp>

namespace quillvane::model {

struct FileMetadata {
  std::optional<std::string> modified{};
  std::optional<std::string> accessed{};
  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;
};

struct FileDto {
  std::string id{};
  std::string file_name{};
  std::uint64_t size = 0;
  std::string file_type{};  // MIME type
  std::optional<std::string> sha256{};
  std::optional<std::string> preview{};
  std::optional<FileMetadata> metadata{};
  friend bool operator==(const FileDto&, const FileDto&) = default;
};

nlohmann::ordered_json to_json(const FileMetadata& metadata);
nlohmann::ordered_json to_json(const FileDto& file);
[[nodiscard]] Result<FileMetadata> from_json(const json::Value& value, std::type_identity<FileMetadata>);
[[nodiscard]] Result<FileDto> from_json(const json::Value& value, std::type_identity<FileDto>);

// A file-system time as stat and utimensat carry it: whole seconds since
// 1970-01-01T00:00:00Z (negative before) and the nanoseconds past them.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999999999
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

std::ostream& operator<<(std::ostream& os, const FileTime& time);

// The text form, or nullopt (with a WARN event) outside the years 0000-9999.
std::optional<std::string> format_file_time(FileTime time);
// Any RFC 3339 date-time, any offset and fraction length; nullopt (with a
// WARN event) for anything else.
std::optional<FileTime> parse_file_time(std::string_view text);

// The modification and access times of a file; nullopt when neither can be
// written.
std::optional<FileMetadata> file_metadata_from_times(const struct ::stat& status);
// The same for the file at `path` (links followed); nullopt when it cannot be
// read, without a log event.
std::optional<FileMetadata> file_metadata_from_path(const std::filesystem::path& path);

struct FileTimes {
  std::optional<FileTime> modified{};
  std::optional<FileTime> accessed{};
  friend bool operator==(const FileTimes&, const FileTimes&) = default;
};

// The times of a received `FileMetadata`; an unreadable one is absent (WARN).
FileTimes file_times_from_metadata(const FileMetadata& metadata);

}  // namespace quillvane::model
