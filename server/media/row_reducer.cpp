/*
 * Shrinks image windows as rows arrive, so memory follows the output size and not the source
 * height. DerivativeRows passes each row to one or two WindowReducers; each sums boxes of pixels,
 * flushes a finished line of boxes into a small image, and finish() resamples that to the exact
 * size. begin() must come before row(), and rows must come in order.
 */
#include "media/row_reducer.h"

#include <algorithm>

#include "media/decode_budget.h"
#include "media/derivatives.h"

namespace qirova::media {

WindowReducer::WindowReducer(int x0, int y0, int w, int h, int ow, int oh)
    : x0_(x0), y0_(y0), w_(w), h_(h), ow_(ow), oh_(oh), kx_(std::max(1, w / ow)), ky_(std::max(1, h / oh)) {
  // Rounds up so a partial last box is kept: 3000 to 128 gives boxes of 23 and 131 of them, the
  // last 10 wide.
  bw_ = (w_ + kx_ - 1) / kx_;
  bh_ = (h_ + ky_ - 1) / ky_;
  acc_.assign(size_t(bw_) * 4, 0);
  small_.width = bw_;
  small_.height = bh_;
  small_.rgba.assign(size_t(bw_) * size_t(bh_) * 4, 0);
}

void WindowReducer::row(int y, const uint8_t* rgba) {
  if (y < y0_ || y >= y0_ + h_) return;
  const uint8_t* p = rgba + size_t(x0_) * 4;
  uint64_t* a = acc_.data();
  for (int bx = 0; bx < bw_; ++bx, a += 4) {
    const int n = std::min(kx_, w_ - bx * kx_);
    // One row of one box: at most 65,535 pixels of 255 x 255, inside 32 bits.
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < n; ++i, p += 4) {
      const uint32_t al = p[3];
      s0 += p[0] * al;
      s1 += p[1] * al;
      s2 += p[2] * al;
      s3 += al;
    }
    a[0] += s0;
    a[1] += s1;
    a[2] += s2;
    a[3] += s3;
  }
  // The window's last row flushes even a box line that is not full.
  if (++rows_in_ == ky_ || y == y0_ + h_ - 1) flush();
}

void WindowReducer::flush() {
  uint8_t* out = &small_.rgba[size_t(by_) * size_t(bw_) * 4];
  uint64_t* a = acc_.data();
  for (int bx = 0; bx < bw_; ++bx, a += 4, out += 4) {
    const uint64_t n = uint64_t(std::min(kx_, w_ - bx * kx_)) * uint64_t(rows_in_), sa = a[3];
    if (sa == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
    } else {
      // Dividing by the alpha sum keeps transparent pixels from darkening the colour: red 200 at
      // alpha 255 beside a clear pixel stays 200, with alpha 128.
      for (int c = 0; c < 3; ++c) out[c] = uint8_t((a[c] + sa / 2) / sa);
      out[3] = uint8_t((sa + n / 2) / n);
      if (out[3] != 255) small_.opaque = false;
    }
    a[0] = a[1] = a[2] = a[3] = 0;
  }
  rows_in_ = 0;
  ++by_;
}

Image WindowReducer::finish() const {
  // The last box of a row or column may be partial: only the window's own share of
  // the small image is scaled.
  return resampleRegion(small_, float(double(w_) / (double(kx_) * bw_)), float(double(h_) / (double(ky_) * bh_)),
                        ow_, oh_);
}

bool DerivativeRows::begin(int w, int h) {
  width = w;
  height = h;
  const int m = std::min(w, h);
  // For 4000x3000 the square starts at x 500 and is 3000 wide.
  square_.emplace(h >= w ? 0 : (w - h) / 2, h >= w ? (h - w) / 2 : 0, m, m, 128, 128);
  if (want_preview_ && (w > 768 || h > 768)) {
    auto [pw, ph] = fitWithin(w, h, 768);
    fit_.emplace(0, 0, w, h, int(pw), int(ph));
  }
  return true;
}

bool DerivativeRows::row(int y, const uint8_t* rgba) {
  if (opaque) {
    uint8_t all = 255;
    for (int x = 0; x < width; ++x) all &= rgba[size_t(x) * 4 + 3];
    opaque = all == 255;
  }
  square_->row(y, rgba);
  if (fit_) fit_->row(y, rgba);
  return true;
}

}  // namespace qirova::media
