/*
 * Estimates the bytes a decode will take from header facts alone and makes decodes wait until that
 * much is free. decodeNeed adds the pixel cost, row buffers and the caller's scaler bytes and
 * compares the sum with the ceiling; progressive JPEGs go through progressiveJPEGCost. The caller
 * then passes its charge to admitDecode, which queues on the one process-wide DecodeGate and
 * returns a Release to be called when the memory is free again. The gate's counter and queue are
 * shared under mu_, and waiters are served strictly by ticket order.
 */
#include "media/decode_budget.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace qirova::media {
namespace {

// Meant for a of zero or more and b above zero.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

int64_t layoutBytesPerPixel(Layout l) {
  switch (l) {
    case Layout::Paletted:
    case Layout::Gray:
    case Layout::Alpha:
      return 1;
    case Layout::Gray16:
    case Layout::Alpha16:
      return 2;
    case Layout::RGBA:
    case Layout::NRGBA:
    case Layout::YCbCr:
    case Layout::NYCbCrA:
      return 4;
    // Unlisted layouts, the 64-bit ones, CMYK and Other, take the highest figure.
    default:
      return 8;
  }
}

// A default JpegSampling has 0 components and fails here, which sends progressiveJPEGCost to its
// worst case.
bool JpegSampling::valid() const {
  if (components != 1 && components != 3 && components != 4) return false;
  for (int i = 0; i < components; ++i)
    for (int f : {h[i], v[i]})
      if (f != 1 && f != 2 && f != 4) return false;
  if (components == 1) return true;
  if (components == 3) {
    if (v[0] == 4 || h[1] != h[2] || v[1] != v[2]) return false;
    // Makes the divisions by the chroma factors in progressiveJPEGBytes exact; 2 over 1 passes, 1
    // over 2 does not.
    if (h[0] % h[1] != 0 || v[0] % v[1] != 0) return false;
    std::pair<int, int> r{h[0] / h[1], v[0] / v[1]};
    for (auto ok : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}, std::pair{2, 2}, std::pair{4, 1}, std::pair{4, 2}})
      if (r == ok) return true;
    return false;
  }
  bool first = (h[0] == 1 && v[0] == 1) || (h[0] == 2 && v[0] == 2);
  return first && h[1] == 1 && v[1] == 1 && h[2] == 1 && v[2] == 1 && h[3] == h[0] && v[3] == v[0];
}

// Does not enlarge. The longer edge becomes the bound and the shorter one is rounded but kept at 1
// or more.
std::pair<int64_t, int64_t> fitWithin(int64_t w, int64_t h, int64_t bound) {
  if (bound >= w && bound >= h) return {w, h};
  auto scaled = [&](int64_t s, int64_t l) {
    return std::max<int64_t>(1, static_cast<int64_t>(std::llround(double(bound) * double(s) / double(l))));
  };
  if (w >= h) return {std::max<int64_t>(1, bound), scaled(h, w)};
  return {scaled(w, h), std::max<int64_t>(1, bound)};
}

int64_t previewScalerBytes(int64_t w, int64_t h) {
  if (w <= 768 && h <= 768) return 0;
  auto [pw, ph] = fitWithin(w, h, 768);
  return pw * h * 32 + (w + h + pw + ph) * 64;
}

int64_t thumbScalerBytes(int64_t w, int64_t h) {
  int64_t m = std::min(w, h);
  return m * 4096 + (2 * m + 256) * 64;
}

// Needs factors that passed valid() or were built by progressiveJPEGCost, since a zero factor
// would divide by zero.
int64_t progressiveJPEGBytes(int64_t w, int64_t h, const JpegSampling& s) {
  int n = s.components;
  int64_t hmax = n == 1 ? 1 : s.h[0], vmax = n == 1 ? 1 : s.v[0];
  // Edges round up to whole units: with factor 2 a unit is 16 pixels, so a height of 3000 takes
  // 188 units and is stored as 3008.
  int64_t mxx = ceil_div(w, 8 * hmax), myy = ceil_div(h, 8 * vmax);
  int64_t blocks = 1;
  if (n != 1) {
    blocks = 0;
    for (int i = 0; i < n; ++i) blocks += int64_t(s.h[i]) * s.v[i];
  }
  int64_t total = mxx * myy * blocks * 256;
  int64_t y = (8 * hmax * mxx) * (8 * vmax * myy);
  total += y + kProgressiveOverhead;
  if (n >= 2) {
    int64_t rh = hmax / s.h[1], rv = vmax / s.v[1];
    int64_t cw = ceil_div(8 * hmax * mxx, rh), ch = ceil_div(8 * vmax * myy, rv);
    total += 2 * cw * ch;
  }
  if (n == 4) total += y;
  if (n >= 3) total += 4 * w * h;
  return total;
}

int64_t progressiveJPEGCost(Layout l, int64_t w, int64_t h, const HeadFacts& f) {
  int n = l == Layout::Gray ? 1 : (l == Layout::YCbCr || l == Layout::RGBA) ? 3 : 4;
  // The header's factors count only when their number of components agrees with the layout.
  if (f.sampling.components == n && f.sampling.valid()) return progressiveJPEGBytes(w, h, f.sampling);
  auto make = [](int n, std::array<int, 4> hh, std::array<int, 4> vv) {
    JpegSampling s;
    s.components = n;
    s.h = hh;
    s.v = vv;
    return s;
  };
  if (n == 1) return progressiveJPEGBytes(w, h, make(1, {1, 0, 0, 0}, {1, 0, 0, 0}));
  if (n == 3) return progressiveJPEGBytes(w, h, make(3, {4, 4, 4, 0}, {2, 2, 2, 0}));
  // These are the two shapes valid() accepts for four components; the dearer one is taken.
  return std::max(progressiveJPEGBytes(w, h, make(4, {1, 1, 1, 1}, {1, 1, 1, 1})),
                  progressiveJPEGBytes(w, h, make(4, {2, 1, 1, 2}, {2, 1, 1, 2})));
}

int64_t decodePixelCost(Layout l, int64_t w, int64_t h, const HeadFacts& f) {
  if (f.progressive) {
    // Avoids a division by zero for an empty image.
    if (w <= 0 || h <= 0) return 1;
    return ceil_div(progressiveJPEGCost(l, w, h, f), w * h);
  }
  if (f.isJPEG && l == Layout::RGBA) return 8;
  int64_t b = std::max(layoutBytesPerPixel(l), f.minBytesPerPixel);
  return f.doubled ? 2 * b : b;
}

std::pair<int64_t, bool> decodeNeed(Layout l, int64_t w, int64_t h, int64_t extra, const HeadFacts& f) {
  // Comes first so that the products below stay well within 64 bits.
  if (w < 1 || h < 1 || w > kMaxEdge || h > kMaxEdge) return {0, false};
  int64_t pixels = f.progressive ? progressiveJPEGCost(l, w, h, f) : decodePixelCost(l, w, h, f) * w * h;
  int64_t rows = f.rowBits ? ((w * f.rowBits + 7) / 8) * 2 + 2 : 0;
  int64_t need = pixels + rows + extra;
  // A need equal to the ceiling still fits.
  return {need, need <= kDecodeCeiling};
}

DecodeGate::DecodeGate(int64_t size) : size_(size) {}

int64_t DecodeGate::in_use() const {
  std::lock_guard lk(mu_);
  return used_;
}

int DecodeGate::waiting() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(queue_.size());
}

void DecodeGate::give(int64_t n) {
  std::lock_guard lk(mu_);
  used_ -= n;
  // Wakes everyone because only the front ticket may proceed, and a single wake-up could reach
  // another thread.
  cv_.notify_all();
}

Result<DecodeGate::Release> DecodeGate::acquire(int64_t n, std::chrono::steady_clock::time_point deadline,
                                                const std::function<bool()>& cancelled) {
  // A request above the gate's size is cut to the whole gate; uncut, it could never be granted.
  // The cut amount is also what is given back.
  n = std::clamp<int64_t>(n, 1, size_);
  std::unique_lock lk(mu_);
  // Must run with mu_ held. Copies of the Release share one flag, so the amount goes back once,
  // but dropping it uncalled gives nothing back. The gate must outlive it.
  auto grant = [&]() -> Release {
    used_ += n;
    auto once = std::make_shared<std::once_flag>();
    return [this, n, once] { std::call_once(*once, [&] { give(n); }); };
  };
  // The queue must be empty too, or a small newcomer could overtake a large waiter.
  if (queue_.empty() && used_ + n <= size_) return grant();
  if (static_cast<int>(queue_.size()) + 1 > kMaxDecodeWaiters) return fail("the decode queue is full");
  uint64_t ticket = next_ticket_++;
  queue_.emplace_back(ticket, n);
  // Also wakes the others, as the next ticket may now be at the front and fit.
  auto leave = [&] {
    queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](auto& e) { return e.first == ticket; }));
    cv_.notify_all();
  };
  for (;;) {
    // Checked before cancellation and deadline, so a front waiter with enough room is granted even
    // at its deadline.
    if (queue_.front().first == ticket && used_ + n <= size_) {
      leave();
      return grant();
    }
    // Called with mu_ held, so the callback must not call back into this gate.
    if (cancelled && cancelled()) {
      leave();
      return fail("context canceled");
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      leave();
      return fail("context deadline exceeded");
    }
    // Polled in short steps so a caller whose request ended leaves the queue soon.
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
}

DecodeGate& decodeGate() {
  static DecodeGate g(2 * kDecodeCeiling);
  return g;
}

Result<DecodeGate::Release> admitDecode(int64_t need, std::chrono::milliseconds wait,
                                        const std::function<bool()>& cancelled) {
  // The minimum charge limits the number of decodes too: 512 MiB at 8 MiB each allows 64 at once.
  return decodeGate().acquire(std::max(need, kMinDecodeCharge), std::chrono::steady_clock::now() + wait, cancelled);
}

}  // namespace qirova::media
