#include "telemetry/stats_buffer.h"

namespace qirova::telemetry {
namespace {
std::atomic<StatsBuffer*> g_buffer{nullptr};
}

StatsBuffer* GetStatsBuffer() { return g_buffer.load(std::memory_order_acquire); }
void SetStatsBuffer(StatsBuffer* b) { g_buffer.store(b, std::memory_order_release); }

}  // namespace qirova::telemetry
