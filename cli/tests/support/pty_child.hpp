#pragma once
// In a child just forked: the pseudo-terminal's slave becomes the child's
// controlling terminal and its standard input, output and error; the master
// is the parent's alone.
#include <sys/ioctl.h>
#include <unistd.h>

namespace tallowmere_cli::testing {

inline void become_pty_child(int master, int slave) {
  ::close(master);
  ::setsid();
  ::ioctl(slave, TIOCSCTTY, 0);
  ::dup2(slave, STDIN_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  ::dup2(slave, STDERR_FILENO);
  if (slave > STDERR_FILENO) ::close(slave);
}

}  // namespace tallowmere_cli::testing
