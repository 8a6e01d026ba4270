#pragma once
// Test hosts in network namespaces (see scripts/netns). Every test that sends
// a datagram or a probe to anything but loopback runs on such hosts.
//
// Test programs named *_netns_test.cpp run, as a whole, inside a fresh
// namespace of their own with multicast routed over lo.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quillvane::testing {

// True when this process may create network namespaces (root, iproute2).
bool namespaces_available();

// True when this thread runs in a network namespace made for the test (the
// whole program under the *_netns_test main, or a thread in a test host),
// so that it may send datagrams.
bool in_private_network_namespace();

// Set by the *_netns_test main once the program has its own namespace.
extern std::atomic<bool> process_in_private_netns;

// For tests that send beyond loopback: skip unless the process runs in a
// namespace of its own (as *_netns_test programs do under CTest).
#define SKIP_UNLESS_PRIVATE_NETNS()                                                       \
  do {                                                                                    \
    if (!::quillvane::testing::in_private_network_namespace())                            \
      GTEST_SKIP() << "not inside a private network namespace (see scripts/netns run)"; \
  } while (0)

// For tests that build test hosts: skip where namespaces cannot be made.
#define SKIP_UNLESS_NAMESPACES()                                                  \
  do {                                                                            \
    if (!::quillvane::testing::namespaces_available())                            \
      GTEST_SKIP() << "network namespaces cannot be made here; test skipped"; \
  } while (0)

// Path of scripts/netns in the source tree.
std::string netns_script();

// Runs a shell command; returns its exit status and fills `output` (stdout+stderr).
int run_command(const std::string& command, std::string* output = nullptr);

// Hosts NAME-1..NAME-N joined by one bridge. Host i has 198.18.0.(10+i)/24
// and fd18::(10+i)/64 on eth0 (plus its link-local address), DAD off.
class NetnsHosts {
 public:
  explicit NetnsHosts(int count);
  ~NetnsHosts();
  NetnsHosts(const NetnsHosts&) = delete;
  NetnsHosts& operator=(const NetnsHosts&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  std::string host(int i) const;  // namespace name
  static std::string ipv4(int i);
  static std::string ipv6(int i);

  // Runs `fn` on a new thread that has entered host i's namespace, and waits
  // for it. Sockets made on that thread (or on threads it starts) live there.
  void run_in(int i, const std::function<void()>& fn) const;
  // The same, without waiting: the thread runs until `fn` returns.
  std::jthread spawn_in(int i, std::function<void()> fn) const;
  // A shell command on host i.
  int exec(int i, const std::string& command, std::string* output = nullptr) const;

 private:
  void enter(int i) const;
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace quillvane::testing
