// Start-up: the help language, the command line, the runtime, the mode, and
// the exit status.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/mod.hpp"
#include <quillvane/async/runtime.hpp>
#include "cli.hpp"
#include "help.hpp"
#include <quillvane/util/error.hpp>

namespace {

namespace asio = boost::asio;
using quillvane::Result;
using tallowmere_cli::Args;

Result<void> run_on_runtime(Args args) {
  try {
    // The main thread blocks until the dispatcher completes; the runtime is
    // shut down (its destructor) before the exit status is produced.
    //
    // One runtime thread: the program's tasks hand work to each other at
    // every step of a transfer, and between several runtime threads each
    // hand-over wakes another thread (a small file cost some 28 futex calls
    // on the receiving side). Blocking work (files) runs on the blocking
    // pool, so its threads still overlap disk, hashing and TLS.
    quillvane::async::Runtime runtime(1);
    return runtime.block_on(tallowmere_cli::app::app_run(std::move(args)));
  } catch (const std::exception& e) {
    return quillvane::fail(e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> raw_arguments(argv, argv + argc);
  const tallowmere_cli::Language default_language = tallowmere_cli::detect_help_language();
  Args args = tallowmere_cli::parse_command_line(raw_arguments, default_language);
  const Result<void> result = run_on_runtime(std::move(args));
  if (result) return 0;
  fmt::print(stderr, "Error: {}\n", tallowmere_cli::render_error(result.error()));
  return 1;
}
