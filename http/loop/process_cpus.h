// SPDX-License-Identifier: Apache-2.0
#pragma once
// The CPUs the process may use, as they were before serving kept each event
// loop's thread on one of them (listenAndServe). A thread started from a
// loop's thread inherits that loop's one CPU; a pool's thread that should
// run anywhere the process may calls runOnProcessCpus() first.

#include <pthread.h>
#include <sched.h>

#include <atomic>

namespace http {

namespace detail {
inline cpu_set_t processCpus;
inline std::atomic<bool> processCpusKnown{false};
}  // namespace detail

// Called by listenAndServe before it keeps any thread on one CPU.
inline void rememberProcessCpus() {
  if (sched_getaffinity(0, sizeof detail::processCpus, &detail::processCpus) == 0) detail::processCpusKnown = true;
}

// Lets the calling thread run on every CPU the process may use.
inline void runOnProcessCpus() {
  if (detail::processCpusKnown) pthread_setaffinity_np(pthread_self(), sizeof detail::processCpus, &detail::processCpus);
}

}  // namespace http
