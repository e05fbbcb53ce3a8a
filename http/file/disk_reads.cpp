// SPDX-License-Identifier: Apache-2.0
#include "http/file/disk_reads.h"
#include "http/loop/process_cpus.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace http {
namespace asio = boost::asio;

namespace {

// Set once a filesystem refuses RWF_NOWAIT: reads then wait, as they must.
std::atomic<bool> nowaitRefused{false};

// The caller's handler, posted to its own executor once the pool is done.
struct Completion {
  virtual ~Completion() = default;
  virtual void post(bool queued) = 0;
};

// The loop counts the read as work until the handler has run, as it does
// its own operations: a loop with nothing else to do waits for it.
template <class Handler>
struct HandlerCompletion final : Completion {
  explicit HandlerCompletion(Handler h) : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
  void post(bool queued) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), queued]() mutable { std::move(h)(queued); });
    work.reset();
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// One per event loop: the handlers of its connections whose reads are with
// the pool. When the loop is destroyed (an orderly stop that cut
// connections off) they go with it, on its thread, and the pool posts
// nothing to it afterwards.
class DiskGate final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  struct State {
    std::mutex Mu;
    bool Closed = false;
    std::list<std::unique_ptr<Completion>> Waiting;
  };
  explicit DiskGate(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), state_(std::make_shared<State>()) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::list<std::unique_ptr<Completion>> gone;
    std::lock_guard lock(state_->Mu);
    state_->Closed = true;
    gone.swap(state_->Waiting);
  }
  std::shared_ptr<State> state_;
};

struct Job {
  DiskMiss Miss;  // holds the file open until the read is done
  std::shared_ptr<DiskGate::State> Gate;
  std::list<std::unique_ptr<Completion>>::iterator Entry;

  // Posts the handler to its loop, unless the loop has gone.
  void finish(bool queued) {
    std::lock_guard lock(Gate->Mu);
    if (Gate->Closed) return;
    std::unique_ptr<Completion> done = std::move(*Entry);
    Gate->Waiting.erase(Entry);
    done->post(queued);
  }
};

class DiskPool {
 public:
  ~DiskPool() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // False, with nothing taken, when diskReadLimit reads are in flight.
  bool submit(Job job) {
    std::lock_guard lock(mu_);
    if (inFlight_ >= diskReadLimit) {
      ++refused_;
      return false;
    }
    if (threads_.empty()) startThreads();
    ++inFlight_;
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }
  std::size_t inFlight() {
    std::lock_guard lock(mu_);
    return inFlight_;
  }
  std::size_t done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::size_t refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    ready_.notify_all();
  }

 private:
  void startThreads() {
    // Signals go to the loops' threads, which handle them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (std::size_t i = 0; i < diskReadThreads; ++i) threads_.emplace_back([this] { work(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void work() {
    // Started from a loop's thread, which is kept on one CPU; the pool's
    // threads may run on any the process may use.
    runOnProcessCpus();
    // The pages are what is wanted; the bytes are read again, from memory,
    // by the loop.
    std::vector<char> scratch(diskReadAhead);
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return stopping_ || (!queue_.empty() && !held_); });
      if (stopping_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // The later stretches first: the kernel reads them while this thread
      // waits for the one wanted now.
      for (const FileStretch& later : job.Miss.Later)
        ::posix_fadvise(job.Miss.File->fd(), static_cast<off_t>(later.Offset), static_cast<off_t>(later.Length),
                        POSIX_FADV_WILLNEED);
      std::size_t done = 0;
      while (done < job.Miss.Length) {
        ssize_t got = ::pread(job.Miss.File->fd(), scratch.data(), std::min(scratch.size(), job.Miss.Length - done),
                              static_cast<off_t>(job.Miss.Offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
      }
      job.finish(true);
      job = Job{};  // the file closes here if the reply has gone meanwhile
      lock.lock();
      --inFlight_;
      ++done_;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job> queue_;
  std::size_t inFlight_ = 0;
  std::size_t done_ = 0;
  std::size_t refused_ = 0;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

DiskPool& diskPool() {
  static DiskPool pool;
  return pool;
}

// Completes with true once the pool has read `miss`, false at once (posted)
// when the pool is full.
template <class Token>
auto asyncDiskRead(DiskMiss miss, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [](auto handler, DiskMiss miss) {
        auto ex = asio::get_associated_executor(handler);
        auto& gate = asio::use_service<DiskGate>(asio::query(ex, asio::execution::context));
        Job job{std::move(miss), gate.state(), {}};
        {
          std::lock_guard lock(job.Gate->Mu);
          job.Entry = job.Gate->Waiting.insert(
              job.Gate->Waiting.end(), std::make_unique<HandlerCompletion<decltype(handler)>>(std::move(handler)));
        }
        Job refused{{}, job.Gate, job.Entry};
        if (!diskPool().submit(std::move(job))) refused.finish(false);
      },
      token, std::move(miss));
}

}  // namespace

std::size_t readFileAt(const std::shared_ptr<FileHandle>& file, std::uint64_t offset, char* dst, std::size_t n,
                       std::uint64_t wanted, FileReads* reads) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = 0;
    const auto at = static_cast<off_t>(offset + done);
    if (reads && !nowaitRefused.load(std::memory_order_relaxed)) {
      ++reads->Made;
      iovec iov{dst + done, n - done};
      got = ::preadv2(file->fd(), &iov, 1, at, RWF_NOWAIT);
      if (got < 0 && errno == EAGAIN) {
        std::uint64_t rest = wanted - done;
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(rest, diskReadAhead));
        reads->Miss = {file, offset + done, now, {}};
        if (rest > now)
          reads->Miss.Later.push_back(
              {offset + done + now, static_cast<std::size_t>(std::min<std::uint64_t>(rest - now, diskReadAhead))});
        break;
      }
      if (got < 0 && errno == EOPNOTSUPP) {
        nowaitRefused.store(true, std::memory_order_relaxed);
        continue;
      }
    } else {
      if (reads) ++reads->Made;
      got = ::pread(file->fd(), dst + done, n - done, at);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

asio::awaitable<void> awaitDiskRead(DiskMiss miss) {
  bool queued = co_await asyncDiskRead(std::move(miss), asio::use_awaitable);
  if (queued) co_return;
  asio::steady_timer later(co_await asio::this_coro::executor, diskRetryDelay);
  co_await later.async_wait(asio::as_tuple(asio::use_awaitable));
}

void startDiskRead(DiskMiss miss, const asio::any_io_executor& ex, std::function<void()> done) {
  asyncDiskRead(std::move(miss), asio::bind_executor(ex, [ex, done = std::move(done)](bool queued) mutable {
    if (queued) return done();
    auto later = std::make_shared<asio::steady_timer>(ex, diskRetryDelay);
    later->async_wait([later, done = std::move(done)](const boost::system::error_code&) { done(); });
  }));
}

std::size_t diskReadsInFlight() { return diskPool().inFlight(); }
std::size_t diskReadsDone() { return diskPool().done(); }
std::size_t diskReadsRefused() { return diskPool().refused(); }
void holdDiskReads(bool held) { diskPool().hold(held); }

}  // namespace http
