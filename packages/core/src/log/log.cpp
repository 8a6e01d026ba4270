/*
 * Log events pass through one spdlog logger per target into a single shared sink, which copies
 * each event into the records of every registered capture. A capture registers its state on
 * construction and withdraws it on destruction, so it sees only what is logged in between. Locks
 * are taken in one direction, from the sink's list to a capture's state, and readers take only the
 * state's lock.
 */
#include <quillvane/log/log.hpp>

#include <algorithm>
#include <map>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace quillvane::log {

// Owned jointly by the capture and the sink's list; the mutex guards records, which logging
// threads append to while the capture's owner reads or clears them.
struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace detail {
std::atomic<int> attached_sinks{0};
}

namespace {

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    default: return Level::Debug;
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
  }
  return spdlog::level::debug;
}

// Hands every event to the live captures.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void add(std::shared_ptr<Capture::State> s) {
    std::lock_guard lock(captures_mutex_);
    captures_.push_back(std::move(s));
  }
  void remove(const Capture::State* s) {
    std::lock_guard lock(captures_mutex_);
    std::erase_if(captures_, [s](const auto& c) { return c.get() == s; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    Record record{from_spdlog(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                  std::string(msg.payload.data(), msg.payload.size())};
    // The base sink already holds its own mutex here, but add and remove do not take that one, so
    // the list needs this second lock.
    std::lock_guard lock(captures_mutex_);
    for (const auto& c : captures_) {
      std::lock_guard state_lock(c->mutex);
      c->records.push_back(record);
    }
  }
  void flush_() override {}

 private:
  std::mutex captures_mutex_;
  std::vector<std::shared_ptr<Capture::State>> captures_;
};

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a string for each
  // event.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: events may come from late threads
  return *r;
}

// One logger per target, each writing to the shared capture sink.
std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  // A new spdlog logger starts at info, which would drop debug events before they reach the sink.
  logger->set_level(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "DEBUG";
}

void detail::emit(Level level, std::string_view target, std::string message) {
  // The text goes in as a finished string view, not as a format string, so braces in a message
  // stay as they are.
  logger_for(target)->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

Capture::Capture() : state_(std::make_shared<State>()) {
  registry().sink->add(state_);
  detail::attached_sinks.fetch_add(1);
}

Capture::~Capture() {
  // Reverse of the constructor: the count drops before the state leaves the sink, so it never
  // exceeds the number of registered captures.
  detail::attached_sinks.fetch_sub(1);
  registry().sink->remove(state_.get());
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Filters a snapshot from records(), so the lock is not held while comparing; order of arrival is
// kept.
std::vector<Record> Capture::of_target(std::string_view target) const {
  std::vector<Record> out;
  for (auto& r : records())
    if (r.target == target) out.push_back(r);
  return out;
}

std::size_t Capture::count(std::string_view message) const {
  auto all = records();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Record& r) { return r.message == message; }));
}

void Capture::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace quillvane::log
