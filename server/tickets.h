// SPDX-License-Identifier: Apache-2.0
#pragma once
// The ticket record and the container the memory ledger keeps tickets in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/time.h"

namespace tidewatch {

struct Ticket {
  std::int64_t ID = 0;
  std::string Owner;
  std::string Title;
  std::string Body;
  std::string Status;
  ZonedTime At;
};

// A ticket as kept: its text lives in the store's blocks.
struct StoredTicket {
  std::int64_t ID = 0;
  std::string_view Owner;
  std::string_view Title;
  std::string_view Body;
  std::string_view Status;
  ZonedTime At;
};

// Tickets in the order they were added; never changed or removed. Records sit
// in chunks of a few thousand and their text in blocks of a megabyte, so
// adding one never moves what is stored, and millions of tickets are a few
// hundred large allocations instead of millions of small ones scattered
// through the heap (among which everything else the process allocates later
// got slower: a TLS handshake cost half as much again after two million
// tickets). Neither is written before it is used: each record is made in its
// slot when its ticket is added, so a fresh chunk's pages are faulted in one
// at a time as the store fills, not all together by the request that opens
// it (some 90 faults, over a millisecond where faults are slow, during which
// every other connection of the loop waits).
//
// Adding is two steps, so that many threads can add at once while holding a
// lock only for the first: reserve() takes the next slot and room for the
// text (a few pointer moves, under the caller's lock), fill() then copies the
// ticket there (outside it). Not thread-safe otherwise: reserve() and size()
// need the caller's lock, and a slot may be read once its fill() returned.
class TicketStore {
 public:
  TicketStore() = default;
  TicketStore(const TicketStore&) = delete;
  TicketStore& operator=(const TicketStore&) = delete;

  // Room for one ticket whose texts total `textBytes`.
  struct Reservation {
    void* Record = nullptr;
    char* Text = nullptr;
  };
  Reservation reserve(std::size_t textBytes);
  // Makes `t`'s record in `room` (from reserve(t's text size)).
  static const StoredTicket& fill(Reservation room, const Ticket& t);
  static std::size_t textSize(const Ticket& t) { return t.Owner.size() + t.Title.size() + t.Body.size() + t.Status.size(); }

  // Both steps at once, for a single thread.
  const StoredTicket& append(const Ticket& t) { return fill(reserve(textSize(t)), t); }
  std::size_t size() const { return count_; }
  const StoredTicket& operator[](std::size_t i) const { return chunks_[i / chunkSize][i % chunkSize].record(); }

 private:
  static constexpr std::size_t chunkSize = 4096;     // records per chunk
  static constexpr std::size_t blockSize = 1 << 20;  // bytes of text per block

  // Room for one record, left unwritten until fill makes the record in it.
  struct Slot {
    alignas(StoredTicket) unsigned char Bytes[sizeof(StoredTicket)];
    const StoredTicket& record() const { return *std::launder(reinterpret_cast<const StoredTicket*>(Bytes)); }
  };
  // Records are never destroyed, only their chunk's memory freed.
  static_assert(std::is_trivially_destructible_v<StoredTicket>);

  std::vector<std::unique_ptr<Slot[]>> chunks_;
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // the unused end of the newest full-size block
  std::size_t left_ = 0;
};

}  // namespace tidewatch
