#pragma once
// Sets environment variables for one test and puts the old values back.
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace tallowmere_cli::testing {

class ScopedEnv {
 public:
  // Every variable of `names` is unset, then each of `values` is set.
  ScopedEnv(std::initializer_list<const char*> names, const std::map<std::string, std::string>& values) {
    for (const char* name : names) remember_and_unset(name);
    for (const auto& [name, value] : values) {
      remember_and_unset(name);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember_and_unset(const std::string& name) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tallowmere_cli::testing
