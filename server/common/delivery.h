#pragma once
// How a frame an area addresses to one client goes out through the gateway.

namespace qirova {

enum class Delivery {
  // May be dropped for a client that has fallen behind (its send queue is full).
  Event,
  // The answer to the client's own request, or a step of a negotiation it cannot go on
  // without: delivered, or the client's session is closed.
  Answer,
};

}  // namespace qirova
