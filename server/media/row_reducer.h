#pragma once
// Scaling a window of an image while its rows are decoded, so no full-size copy is
// ever held: each row is box-averaged (alpha-weighted) by the whole factor that leaves
// less than 2x to go, and the small result is Catmull-Rom scaled like resample().
#include <cstdint>
#include <optional>
#include <vector>

#include "media/image_codec.h"

namespace qirova::media {

class WindowReducer {
 public:
  // The w x h window at (x0, y0) of the source, to come out ow x oh.
  WindowReducer(int x0, int y0, int w, int h, int ow, int oh);
  // Every source row in order; rows outside the window are passed over.
  void row(int y, const uint8_t* rgba);
  // Straight RGBA, ow x oh.
  Image finish() const;

 private:
  void flush();
  int x0_, y0_, w_, h_, ow_, oh_, kx_, ky_, bw_, bh_;
  int rows_in_ = 0, by_ = 0;
  std::vector<uint64_t> acc_;  // per boxed column: sums of a*r, a*g, a*b and a
  Image small_;
};

// The derivatives' sink: the 128x128 centre square and, when asked and needed, the
// preview within 768x768, both reduced as the rows go by; tracks opacity.
class DerivativeRows final : public RowSink {
 public:
  explicit DerivativeRows(bool want_preview) : want_preview_(want_preview) {}
  bool begin(int width, int height) override;
  bool row(int y, const uint8_t* rgba) override;
  int width = 0, height = 0;
  bool opaque = true;
  Image thumb() const { return square_ ? square_->finish() : Image{}; }
  // Width 0 when the image needs no preview.
  Image preview() const { return fit_ ? fit_->finish() : Image{}; }

 private:
  bool want_preview_;
  std::optional<WindowReducer> square_, fit_;
};

}  // namespace qirova::media
