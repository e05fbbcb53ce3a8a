// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the LoopWatch of a stream's event loop (http/loop/loop_watch.h) keeps of
// each TlsStream, and all of the stream it touches besides the stream's
// public calls: the deadline and the progress that moves it, the state
// kept above the transport that it looks at, the buffers it may free while
// the stream waits idle, and the links of the loop's list of streams (an
// intrusive list, so a stream costs the watch no allocation). The stream
// owns its entry; both are used on the event loop's one thread.

#include <chrono>

namespace http {

class IdleBufferOwner;
class ProgressCheck;
class TlsStream;

struct WatchEntry {
  explicit WatchEntry(TlsStream& stream) : Stream(&stream) {}
  WatchEntry(const WatchEntry&) = delete;
  WatchEntry& operator=(const WatchEntry&) = delete;

  // Cut off (its pending read ended) and its idle buffers freed through its
  // public calls.
  TlsStream* Stream;
  // The time by which the peer must have sent what we wait for; with
  // ProgressWithin set, moved on by the watch whenever Moved.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::duration ProgressWithin{};  // zero: Deadline is fixed
  bool Moved = false;     // bytes moved either way since the watch last looked
  bool TimedOut = false;  // past the deadline: reads and waits fail from now on
  // In waitReadable with its buffers kept until the watch next ticks (a busy
  // connection), counted against the loop's bound.
  bool Kept = false;
  ProgressCheck* Check = nullptr;        // looked at once a second, when set
  IdleBufferOwner* IdleOwner = nullptr;  // while Kept: the caller's buffers, freed with the stream's
  WatchEntry* Prev = nullptr;            // the event loop's streams
  WatchEntry* Next = nullptr;
};

}  // namespace http
