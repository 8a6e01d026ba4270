#pragma once
// Runs a sender as a child process of a benchmark, so that its peak resident
// memory is its own.
#include <string>
#include <vector>

namespace quillvane::bench {

struct ChildRun {
  double seconds = 0;      // from the start of the child to its exit
  double cpu_seconds = 0;  // user and system time of the child
  long peak_rss_kib = 0;   // the child's own peak (sampled while it runs)
  bool ok = false;         // exited with status 0
  std::string output;      // its standard output
};

// Runs argv (looked up on PATH) to its end; standard error is left as is.
ChildRun run_child(const std::vector<std::string>& args);

}  // namespace quillvane::bench
