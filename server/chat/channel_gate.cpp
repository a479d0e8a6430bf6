/*
 * Keeps a gate per channel id that many sends or a single removal can hold, with the state of all
 * channels under one mutex and one condition variable. The Enter functions wait until the
 * channel's entry allows them in, record themselves there and return a pass; releasing the pass
 * undoes the record and wakes the waiters.
 */
#include "chat/channel_gate.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace qirova::chat {
namespace {

struct Entry {
  int senders = 0;
  int waiting_removals = 0;
  bool removing = false;
  bool idle() const { return senders == 0 && waiting_removals == 0 && !removing; }
};

// One table for the process; an entry lives only while someone holds or waits.
struct Gates {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<std::string, Entry> entries;
  int waiters = 0;  // threads asleep on cv, so a release wakes only when someone waits

  void wait(std::unique_lock<std::mutex>& lk, auto ready) {
    ++waiters;
    cv.wait(lk, ready);
    --waiters;
  }
  void settle(const std::string& id, Entry& e) {
    if (e.idle()) entries.erase(id);
    // All waiters share cv whatever their channel, so waking just one could pick a thread that
    // still cannot enter and leave the right one asleep.
    if (waiters) cv.notify_all();
  }
};

Gates& gates() {
  static Gates g;
  return g;
}

}  // namespace

ChannelGatePass::ChannelGatePass(ChannelGatePass&& o) noexcept
    : channel_id_(std::move(o.channel_id_)), removal_(o.removal_), held_(o.held_) {
  o.held_ = false;
}

ChannelGatePass& ChannelGatePass::operator=(ChannelGatePass&& o) noexcept {
  if (this != &o) {
    release();
    channel_id_ = std::move(o.channel_id_);
    removal_ = o.removal_;
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void ChannelGatePass::release() {
  if (!held_) return;
  held_ = false;
  Gates& g = gates();
  std::lock_guard lk(g.mu);
  Entry& e = g.entries[channel_id_];
  if (removal_) e.removing = false;
  else --e.senders;
  g.settle(channel_id_, e);
}

ChannelGatePass EnterChannelForSend(std::string_view channel_id) {
  Gates& g = gates();
  std::string id(channel_id);
  std::unique_lock lk(g.mu);
  auto free = [&] {
    // Looked up anew on each wake: a waiting send is not counted in the entry, so settle may have
    // erased it meanwhile, and a kept reference would dangle.
    const Entry& e = g.entries[id];
    return !e.removing && e.waiting_removals == 0;
  };
  if (!free()) g.wait(lk, free);
  ++g.entries[id].senders;
  return ChannelGatePass(std::move(id), false);
}

ChannelGatePass EnterChannelForRemoval(std::string_view channel_id) {
  Gates& g = gates();
  std::string id(channel_id);
  std::unique_lock lk(g.mu);
  // Announced before waiting, so new sends hold back; otherwise overlapping sends could keep
  // senders above 0 and the removal waiting.
  ++g.entries[id].waiting_removals;
  g.wait(lk, [&] {
    const Entry& e = g.entries[id];
    return !e.removing && e.senders == 0;
  });
  Entry& e = g.entries[id];
  --e.waiting_removals;
  e.removing = true;
  return ChannelGatePass(std::move(id), true);
}

}  // namespace qirova::chat
