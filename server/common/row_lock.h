#pragma once
// Per-row ordering locks. A write to a row and the queueing of the events it causes
// both happen under that row's lock, so every session gets one row's events in the
// order their writes committed (an update is never announced after the delete).
// Striped: writes to different rows rarely share a lock, and nothing is allocated
// per row. Take at most one row lock of a kind at a time; the order of the kinds and of
// every other lock held with them is common/lock_order.h.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "common/lock_order.h"

namespace qirova::common {

// In lock order (common/lock_order.h); a message's comes after the account's hold.
enum class RowKind : uint8_t {
  Channel,
  ChannelGroup,
  UserGroup,
  Badge,
  ForumPost,
  Pack,  // sticker and sound packs, keyed "<noun>:<pack id>" (a personal pack's id is its owner's)
  App,
  User,
  Message,
};

RankedMutex& RowLock(RowKind kind, std::string_view id);
RankedMutex& RowLock(RowKind kind, int64_t id);

// An account's writes against its lock-out (striped by account id). A write made by
// the account holds it shared from before its store through the queueing of its
// events; a ban or removal holds it alone from before its commit through its events.
// So a write that committed before the ban is announced before USER_BANNED, one after
// it is refused by the store, and writes never wait for each other. After every row lock
// but a message's (common/lock_order.h), and never while holding a second account's.
RankedSharedMutex& AccountWriteLock(std::string_view user_id);

}  // namespace qirova::common
