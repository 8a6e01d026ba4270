#pragma once
// Runs of the program as an ordinary user, for what root would pass anyway
// (unreadable files, ports below 1024).
#include <string>

#include "support/subprocess.hpp"

namespace tallowmere_cli::testing {

inline constexpr int kNobody = 65534;

// Whether `uid` may run `program`: not when the clone lies below a folder
// only its owner may enter, such as /root.
inline bool user_can_run(int uid, const std::string& program) {
  const std::string id = std::to_string(uid);
  const ProcessResult ran = run_process(
      "/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/test", "-x", program},
      {{"PATH", "/usr/bin:/bin"}});
  return ran.status == 0;
}

}  // namespace tallowmere_cli::testing

// Skips the test when the user nobody cannot run the program, and says why.
#define SKIP_UNLESS_NOBODY_CAN_RUN_THE_PROGRAM()                                                     \
  do {                                                                                                \
    if (!::tallowmere_cli::testing::user_can_run(::tallowmere_cli::testing::kNobody, TALLOWMERE_CLI_BINARY)) \
      GTEST_SKIP() << "the user nobody cannot run " << TALLOWMERE_CLI_BINARY                          \
                   << " (a folder above it is closed to other users, as /root is); test skipped";     \
  } while (0)
