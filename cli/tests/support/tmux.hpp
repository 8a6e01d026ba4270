#pragma once
// A tmux server of one test alone: the program in a pane is the program at a
// terminal, driven by keys and read back from the screen.
#include <unistd.h>

#include <string>

#include <fmt/format.h>

#include "support/netns.hpp"

namespace tallowmere_cli::testing {

class Tmux {
 public:
  Tmux() : socket_(fmt::format("tallowmere-e2e-{}", ::getpid())) {}
  ~Tmux() { (void)run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool available() { return quillvane::testing::run_command("command -v tmux") == 0; }

  int run(const std::string& arguments, std::string* output = nullptr) const {
    return quillvane::testing::run_command(fmt::format("tmux -L {} {}", socket_, arguments), output);
  }
  std::string screen(const std::string& session) const {
    std::string out;
    (void)run(fmt::format("capture-pane -p -t {}", session), &out);
    return out;
  }

 private:
  std::string socket_;
};

}  // namespace tallowmere_cli::testing
