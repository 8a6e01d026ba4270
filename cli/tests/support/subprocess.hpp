#pragma once
// Runs a program to its end with exactly the given environment and captures
// what it writes.
#include <map>
#include <string>
#include <vector>

namespace tallowmere_cli::testing {

struct ProcessResult {
  int status = -1;  // exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// `arguments` excludes the program name; standard input is empty.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& environment);

}  // namespace tallowmere_cli::testing
