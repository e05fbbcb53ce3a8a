#pragma once
// The ticket record. The store itself (list, counter, lock) is private to
// tickets.cpp: nothing but apiTickets ever touches it.

#include <chrono>
#include <cstdint>
#include <string>

// An instant with nanosecond precision and the UTC offset, in seconds east,
// of the zone it is shown in.
struct ZonedTime {
  std::chrono::sys_time<std::chrono::nanoseconds> Instant{};
  int OffsetSeconds = 0;
};

struct Ticket {
  std::int64_t ID = 0;
  std::string Owner;
  std::string Title;
  std::string Body;
  std::string Status;
  ZonedTime At;
};
