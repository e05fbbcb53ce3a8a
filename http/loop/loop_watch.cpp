// SPDX-License-Identifier: Apache-2.0
#include "http/loop/loop_watch.h"

#include <malloc.h>

#include <chrono>

#include "http/loop/buffer_pool.h"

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
      for (WatchEntry* s = head_; s; s = s->Next) {
        cutOff(s, now);
        if (s->Check) s->Check->checkProgress(now);
        if (s->Kept) {  // its coroutine is parked in waitReadable
          stopKeeping(s);
          s->Stream->releaseBuffers();
          if (s->IdleOwner) s->IdleOwner->releaseIdleBuffers();
        }
      }
    }
    tick();
  });
}

void LoopWatch::cutOff(WatchEntry* s, Clock::time_point now) {
  if (s->Moved && s->ProgressWithin != Clock::duration::zero()) s->Deadline = now + s->ProgressWithin;
  s->Moved = false;
  bool waitingForRequest = s->Deadline != Clock::time_point::max() && s->ProgressWithin == Clock::duration::zero();
  bool due = s->Deadline <= now || (stopping_ && waitingForRequest);
  if (!s->TimedOut && due) {
    s->TimedOut = true;
    s->Stream->cancelRead();  // completes the pending read later, never in here
  }
}

void stopStreams(asio::io_context& loop) { asio::use_service<LoopWatch>(loop).beginStop(); }

}  // namespace http
