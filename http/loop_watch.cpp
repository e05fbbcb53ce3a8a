// SPDX-License-Identifier: Apache-2.0
#include "http/loop_watch.h"

#include <malloc.h>

#include <chrono>

#include "http/buffer_pool.h"

namespace http {

void LoopWatch::giveMemoryBack() {
  if (closedSinceTrim_ == 0) return;
  closedSinceTrim_ = 0;
  BufferPool::freeSpares();
  ::malloc_trim(0);
}

void LoopWatch::tick() {
  ticking_ = true;
  timer_->expires_after(std::chrono::seconds(1));
  timer_->async_wait([this](error_code ec) {
    ticking_ = false;
    if (!timer_) return;  // shut down
    if (!head_) {         // the loop has gone quiet
      if (!ec) giveMemoryBack();
      return;
    }
    if (!ec) {
      auto now = Clock::now();
      BufferPool::trimSpares();
      if (added_ == 0) giveMemoryBack();
      added_ = 0;
      // One walk does everything: with thousands of connections each
      // stream visited is a few cache misses.
      for (TlsStream* s = head_; s; s = s->watchNext_) {
        cutOff(s, now);
        if (s->progressCheck_) s->progressCheck_->checkProgress(now);
        if (s->idle_) {  // its coroutine is parked in waitReadable
          stopKeeping(s);
          s->releaseBuffers();
          if (s->idleOwner_) s->idleOwner_->releaseIdleBuffers();
        }
      }
    }
    tick();
  });
}

void LoopWatch::cutOff(TlsStream* s, Clock::time_point now) {
  if (s->moved_ && s->progressWithin_ != Clock::duration::zero()) s->deadline_ = now + s->progressWithin_;
  s->moved_ = false;
  bool waitingForRequest = s->deadline_ != Clock::time_point::max() && s->progressWithin_ == Clock::duration::zero();
  bool due = s->deadline_ <= now || (stopping_ && waitingForRequest);
  if (!s->timedOut_ && due) {
    s->timedOut_ = true;
    s->cancelRead();  // completes the pending read later, never in here
  }
}

void stopStreams(asio::io_context& loop) { asio::use_service<LoopWatch>(loop).beginStop(); }

}  // namespace http
