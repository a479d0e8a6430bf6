#pragma once
// Per-row ordering locks. A write to a row and the queueing of the events it causes
// both happen under that row's lock, so every session gets one row's events in the
// order their writes committed (an update is never announced after the delete).
// Striped: writes to different rows rarely share a lock, and nothing is allocated
// per row. Take at most one row lock of a kind at a time; when a write needs locks
// of several kinds, take them in the order the enum lists them.
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qirova::common {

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

std::mutex& RowLock(RowKind kind, std::string_view id);
std::mutex& RowLock(RowKind kind, int64_t id);

}  // namespace qirova::common
