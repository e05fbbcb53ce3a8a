// SPDX-License-Identifier: Apache-2.0
#pragma once
// A reply its handler finishes after it returns: the handler asks its writer
// for one (ResponseWriter::replyLater), hands it to whatever does the slow
// work (another thread, say), and returns at once; that work fills the
// reply's own writer and calls finish(). The connection's loop goes on with
// other work meanwhile and sends the reply once it is finished, on its own
// executor. HTTP/1.1 still answers in request order; an HTTP/2 stream's
// reply goes out when it is ready, whatever the other streams do.
//
// Either side may go first or go away: finish() may come before the loop
// waits, or after the connection has gone (then nothing happens, and
// whatever the work did, such as storing something, stands).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "http/core/response_writer.h"

namespace http {

class LaterReply : public std::enable_shared_from_this<LaterReply> {
 public:
  // For the work, until it calls finish(): the reply to fill. Its body must
  // be bytes in memory (write), not files.
  ResponseWriter& writer() { return w_; }

  // Hands the reply to the loop; call once, from any thread, after the last
  // change to writer().
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    if (ready_) post();
  }

  // For the work: runs `f` on the loop that waits for this reply, which is
  // then alive to run it, and returns true; false, running nothing, when no
  // loop waits. Lets work finish a batch of one loop's replies there, with
  // one wake-up for the batch (the replies' own finish() then posts on the
  // loop's own thread, without waking anyone).
  template <class F>
  bool runOnWaitingLoop(F&& f) {
    std::lock_guard lock(mu_);
    if (!ready_) return false;
    boost::asio::post(ex_, std::forward<F>(f));
    return true;
  }

  // For the loop, on its executor. Whether finish() has been called: then
  // writer() is the loop's to take.
  bool finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  // Runs `ready` on `ex` once the reply is finished (soon, when it already
  // is), unless abandon() comes first. Call once.
  void whenFinished(boost::asio::any_io_executor ex, std::function<void()> ready) {
    std::lock_guard lock(mu_);
    ex_ = std::move(ex);
    ready_ = std::move(ready);
    if (finished_) post();
  }
  // The loop no longer waits (its stream or connection ended): `ready` is
  // never run. Must be called on the loop's executor.
  void abandon() {
    std::lock_guard lock(mu_);
    ready_ = nullptr;
  }

 private:
  // Under mu_. `ready` runs on the loop's executor, as abandon() does, so
  // it runs only while the loop still wants it.
  void post() {
    boost::asio::post(ex_, [self = shared_from_this()] {
      std::function<void()> ready;
      {
        std::lock_guard lock(self->mu_);
        ready = std::move(self->ready_);
        self->ready_ = nullptr;
      }
      if (ready) ready();
    });
  }

  mutable std::mutex mu_;
  ResponseWriter w_;
  bool finished_ = false;
  boost::asio::any_io_executor ex_;
  std::function<void()> ready_;
};

// The loop's hold on a later reply: when it goes (the reply was taken, the
// stream closed, the connection ended), the reply is abandoned.
class AwaitedReply {
 public:
  AwaitedReply() = default;
  explicit AwaitedReply(std::shared_ptr<LaterReply> later) : later_(std::move(later)) {}
  AwaitedReply(AwaitedReply&& other) noexcept : later_(std::move(other.later_)) {}
  AwaitedReply& operator=(AwaitedReply&& other) noexcept {
    if (this != &other) {
      drop();
      later_ = std::move(other.later_);
    }
    return *this;
  }
  ~AwaitedReply() { drop(); }

  explicit operator bool() const { return later_ != nullptr; }
  LaterReply* operator->() const { return later_.get(); }
  // Moves the finished reply into `w` (which keeps its file opener) and lets
  // go of it.
  void moveInto(ResponseWriter& w) {
    w.adopt(std::move(later_->writer()));
    drop();
  }
  void drop() {
    if (later_) later_->abandon();
    later_.reset();
  }

 private:
  std::shared_ptr<LaterReply> later_;
};

}  // namespace http
