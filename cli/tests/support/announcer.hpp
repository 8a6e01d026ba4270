#pragma once
// Multicast announcements of a made-up device, sent from a test host by a
// small Python script: a device heard, whether or not it can be reached.
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/temp_folder.hpp"

namespace tallowmere_cli::testing {

// The shell command that announces `message` from the host whose IPv4
// address is `from`, `count` times 0.2 s apart, or until `stop` exists; the
// script and the message are written into `folder`.
inline std::string announce_command(const std::filesystem::path& folder, const std::string& message, int count,
                                    const std::string& from, const std::filesystem::path& stop = "/nonexistent") {
  static int made = 0;
  const std::filesystem::path script = folder / "announce.py";
  if (!std::filesystem::exists(script)) {
    write_file(script,
               "import os, socket, sys, time\n"
               "m = open(sys.argv[1], 'rb').read()\n"
               "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
               "s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[4]))\n"
               "for _ in range(int(sys.argv[2])):\n"
               "    if os.path.exists(sys.argv[3]): break\n"
               "    s.sendto(m, ('224.0.0.167', 53317))\n"
               "    time.sleep(0.2)\n");
  }
  const std::filesystem::path body = folder / fmt::format("message-{}.json", ++made);
  write_file(body, message);
  return fmt::format("/usr/bin/python3 {} {} {} {} {}", script.string(), body.string(), count, stop.string(), from);
}

}  // namespace tallowmere_cli::testing
