// SPDX-License-Identifier: Apache-2.0
#pragma once
// The connections open on each event loop: what an accept loop looks at to
// hand a new connection to a loop with fewer, and what the orderly stop
// waits on. Each loop's count is on a cache line of its own, written only
// when one of its connections opens or closes.

#include <atomic>
#include <cstddef>
#include <memory>

namespace http {

class LoopLoads {
 public:
  explicit LoopLoads(std::size_t loops) : count_(loops), slots_(std::make_unique<Slot[]>(loops)) {}

  std::size_t loops() const { return count_; }
  std::atomic<std::size_t>& open(std::size_t loop) { return slots_[loop].Open; }
  std::size_t openOn(std::size_t loop) const { return slots_[loop].Open.load(std::memory_order_relaxed); }

  // The loop with the fewest open connections; `self` when none has fewer.
  std::size_t leastLoaded(std::size_t self) const {
    std::size_t best = self;
    std::size_t fewest = openOn(self);
    for (std::size_t i = 0; i < count_; ++i)
      if (std::size_t n = openOn(i); n < fewest) {
        best = i;
        fewest = n;
      }
    return best;
  }

  std::size_t total() const {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < count_; ++i) sum += slots_[i].Open.load();
    return sum;
  }

 private:
  struct alignas(64) Slot {
    std::atomic<std::size_t> Open{0};
  };
  std::size_t count_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace http
