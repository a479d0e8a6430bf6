// Linked into ws_send_load_nomon ahead of the ws library: recording returns at once,
// so paired runs show what the traffic monitor costs the gateway.
#include "ws/monitor.h"

namespace qirova::ws {

void Monitor::Record(bool, std::shared_ptr<const MonitorIdentity>, Frame) {}
void Monitor::RecordWritten(const std::shared_ptr<const MonitorIdentity>&, std::span<const Frame>) {}

}  // namespace qirova::ws
