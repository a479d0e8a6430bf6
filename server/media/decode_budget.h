#pragma once
// What decoding an image will cost before any pixel is decoded, and the one
// process-wide gate that bounds the memory of all decodes in flight.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "common/result.h"

namespace qirova::media {

inline constexpr int64_t kDecodeCeiling = 268435456;     // 256 MiB per image
inline constexpr int64_t kMinDecodeCharge = 8388608;     // 8 MiB
inline constexpr int kMaxDecodeWaiters = 16;
inline constexpr int64_t kMaxEdge = 65535;
inline constexpr int64_t kProgressiveOverhead = 131072;

// The pixel layout a decoder will produce (as its header reports it).
enum class Layout { Paletted, Gray, Alpha, Gray16, Alpha16, RGBA, NRGBA, YCbCr, NYCbCrA, RGBA64, NRGBA64, CMYK, Other };
int64_t layoutBytesPerPixel(Layout l);

struct JpegSampling {
  int components = 0;
  std::array<int, 4> h{}, v{};
  bool valid() const;
};

struct HeadFacts {
  int orientation = 1;
  bool settled = false;
  bool progressive = false;
  bool doubled = false;
  int64_t minBytesPerPixel = 0;
  int64_t rowBits = 0;
  bool isJPEG = false;
  JpegSampling sampling;
};

std::pair<int64_t, int64_t> fitWithin(int64_t w, int64_t h, int64_t bound);
int64_t previewScalerBytes(int64_t w, int64_t h);
int64_t thumbScalerBytes(int64_t w, int64_t h);
int64_t progressiveJPEGBytes(int64_t w, int64_t h, const JpegSampling& s);
int64_t progressiveJPEGCost(Layout l, int64_t w, int64_t h, const HeadFacts& f);
int64_t decodePixelCost(Layout l, int64_t w, int64_t h, const HeadFacts& f);
// (need, fits): fits when the edges are within 1..65535 and need <= the ceiling.
std::pair<int64_t, bool> decodeNeed(Layout l, int64_t w, int64_t h, int64_t extra, const HeadFacts& f);

// A weighted semaphore granting in arrival order, with a bounded queue of waiters.
class DecodeGate {
 public:
  using Release = std::function<void()>;
  explicit DecodeGate(int64_t size);
  // Waits until `deadline` (or `cancelled` answers true, polled) for n bytes. Errors:
  // "the decode queue is full", "context deadline exceeded", "context canceled".
  Result<Release> acquire(int64_t n, std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& cancelled = {});
  int64_t in_use() const;
  int waiting() const;
  int64_t size() const { return size_; }

 private:
  void give(int64_t n);
  int64_t size_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;
  uint64_t next_ticket_ = 0;
  std::deque<std::pair<uint64_t, int64_t>> queue_;  // waiting tickets with their sizes, in order
};

// The process-wide gate (twice the ceiling).
DecodeGate& decodeGate();
// Charges max(need, 8 MiB) with a wait of `wait` (0: only when free at once).
Result<DecodeGate::Release> admitDecode(int64_t need, std::chrono::milliseconds wait,
                                        const std::function<bool()>& cancelled = {});

}  // namespace qirova::media
