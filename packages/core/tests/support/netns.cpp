/*
 * Builds and removes test hosts by running the netns script in a shell, and moves threads into
 * them. A constructor that fails to make the hosts leaves `ok()` false and the reason in `error()`
 * instead of throwing. Entering a namespace affects one thread, so code for a host runs on a
 * thread made for it, or as a separate command through `exec`.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

namespace quillvane::testing {

std::string netns_script() { return std::string(TEST_SOURCE_DIR) + "/../../../scripts/netns"; }

int run_command(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  std::string text;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) text.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (output) *output = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool namespaces_available() {
  static const bool available = run_command(netns_script() + " check") == 0;
  return available;
}

std::atomic<bool> process_in_private_netns{false};
namespace {
thread_local bool thread_in_test_host = false;
}

bool in_private_network_namespace() { return process_in_private_netns.load() || thread_in_test_host; }

NetnsHosts::NetnsHosts(int count) {
  static std::atomic<int> serial{0};
  // Process id and serial keep sets of hosts apart: the second set of process 4242 is tmt4242x1,
  // and its host 3 is tmt4242x1-3.
  name_ = fmt::format("tmt{}x{}", ::getpid(), serial++);
  if (!namespaces_available()) {
    error_ = "network namespaces cannot be made here";
    return;
  }
  std::string out;
  if (run_command(fmt::format("{} up {} {}", netns_script(), name_, count), &out) != 0) {
    error_ = "could not make test hosts: " + out;
    // Clears what the failed `up` may have left, as the destructor does so only when `ok_` is set.
    run_command(fmt::format("{} down {}", netns_script(), name_));
    return;
  }
  ok_ = true;
}

NetnsHosts::~NetnsHosts() {
  if (ok_) run_command(fmt::format("{} down {}", netns_script(), name_));
}

std::string NetnsHosts::host(int i) const { return fmt::format("{}-{}", name_, i); }
std::string NetnsHosts::ipv4(int i) { return fmt::format("198.18.0.{}", 10 + i); }
std::string NetnsHosts::ipv6(int i) { return fmt::format("fd18::{}", 10 + i); }

void NetnsHosts::enter(int i) const {
  std::string path = "/run/netns/" + host(i);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot enter " + path);
  }
  ::close(fd);
  thread_in_test_host = true;
}

void NetnsHosts::run_in(int i, const std::function<void()>& fn) const {
  std::exception_ptr failure;
  // The caller's thread stays in its own namespace; an exception is carried back by hand because
  // one that leaves a thread's function ends the program.
  std::thread t([&] {
    try {
      enter(i);
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

std::jthread NetnsHosts::spawn_in(int i, std::function<void()> fn) const {
  // Reads the host's name through `this`, so the object must outlive the thread's start.
  return std::jthread([this, i, fn = std::move(fn)] {
    enter(i);
    fn();
  });
}

int NetnsHosts::exec(int i, const std::string& command, std::string* output) const {
  return run_command(fmt::format("ip netns exec {} {}", host(i), command), output);
}

}  // namespace quillvane::testing
