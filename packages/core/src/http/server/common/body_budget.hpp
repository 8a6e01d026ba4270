#pragma once
// The memory that JSON request bodies may hold while they are read and
// parsed, across every connection of the process. A parsed tree costs many
// times its text, so without a bound a few large bodies at once take
// gigabytes.
//
// Each request leases from the budget: the first `allowance` bytes of a
// lease are its own (so small records, the register and nonce bodies, are
// always served: the connection limit bounds their sum); beyond that it
// draws from one shared pool, and a lease that would go over the pool is
// refused and its request answered 503.
#include <atomic>
#include <cstddef>

#include <quillvane/json/json.hpp>

namespace quillvane::http::server {

class BodyBudget {
 public:
  static constexpr std::size_t kSharedCapacity = 256u * 1024u * 1024u;
  static constexpr std::size_t kAllowance = 1024u * 1024u;

  explicit BodyBudget(std::size_t shared_capacity = kSharedCapacity, std::size_t allowance = kAllowance)
      : capacity_(shared_capacity), allowance_(allowance) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The budget of the server's JSON bodies. Its first use also makes the C
  // library hand blocks of 1 MiB and more back to the system when they are
  // freed (M_MMAP_THRESHOLD).
  static BodyBudget& process();

  class Lease final : public json::MemoryBudget {
   public:
    explicit Lease(BodyBudget& budget) : budget_(&budget) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() override { give_back(used_); }

    // Adds `bytes` to the lease; false (nothing taken, `refused()` set) when
    // the shared pool cannot give its part.
    [[nodiscard]] bool take(std::size_t bytes) override;
    void give_back(std::size_t bytes);
    std::size_t used() const { return used_; }
    std::size_t peak() const { return peak_; }
    bool refused() const { return refused_; }

   private:
    std::size_t shared_part(std::size_t used) const { return used > budget_->allowance_ ? used - budget_->allowance_ : 0; }
    BodyBudget* budget_;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
    bool refused_ = false;
  };

  // What the leases hold of the shared pool now.
  std::size_t shared_in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return capacity_; }
  std::size_t allowance() const { return allowance_; }

 private:
  bool draw(std::size_t bytes);
  void repay(std::size_t bytes);

  const std::size_t capacity_;
  const std::size_t allowance_;
  std::atomic<std::size_t> in_use_{0};
};

// Hands the memory that the C library keeps after a large document back to
// the system: after a lease whose peak was `peak` bytes, when that is large.
void give_memory_back_after(std::size_t peak);

}  // namespace quillvane::http::server
