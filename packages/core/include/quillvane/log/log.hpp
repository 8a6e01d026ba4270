#pragma once
// Log events of the core: a level, a target (the module path of the code that
// emits them, e.g. "quillvane::http::server") and a rendered message.
// Nothing is shown unless a sink is attached; tests attach a `Capture`.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillvane::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG"

struct Record {
  Level level;
  std::string target;
  std::string message;
  friend bool operator==(const Record&, const Record&) = default;
};

namespace detail {
extern std::atomic<int> attached_sinks;
void emit(Level level, std::string_view target, std::string message);
}  // namespace detail

// True while at least one sink listens; messages are not even rendered otherwise.
inline bool enabled() { return detail::attached_sinks.load(std::memory_order_relaxed) > 0; }

template <class... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  if (enabled()) detail::emit(level, target, fmt::format(text, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  write(Level::Error, target, text, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  write(Level::Warn, target, text, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  write(Level::Info, target, text, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> text, Args&&... args) {
  write(Level::Debug, target, text, std::forward<Args>(args)...);
}

// Collects every event emitted while it lives (from any thread).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The events of one target, in order.
  std::vector<Record> of_target(std::string_view target) const;
  // How many events carry exactly this message.
  std::size_t count(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillvane::log
