#pragma once
// Image files: our own header readers (no pixels), full decoders (libjpeg-turbo,
// libpng, giflib; first GIF frame only), and the JPEG writer of derivatives.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "media/decode_budget.h"

namespace qirova::media {

// Straight (not premultiplied) RGBA, rows packed.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  bool opaque = true;  // every pixel has alpha 255
  // What the decoder held at its peak for this image (for the gate's charge).
  int64_t held_bytes = 0;
};

struct ImageConfig {
  Layout layout = Layout::Other;
  int64_t width = 0, height = 0;
};

// The header alone. Errors are "decode header: ...".
Result<ImageConfig> decodeUploadConfig(const std::string& path, std::string_view mime);
// The whole image. Errors are "decode: ...". Orientation is never applied here. A JPEG
// may come out shrunk by DCT scaling (1/2 to 1/8) while it stays at least min_w x min_h.
Result<Image> decodeUpload(const std::string& path, std::string_view mime, int64_t min_w = 0, int64_t min_h = 0);

// Receives an image row by row, top to bottom, as straight RGBA. begin() comes once
// before the first row; a false answer from either stops the decode ("decode: stopped").
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool begin(int width, int height) = 0;
  virtual bool row(int y, const uint8_t* rgba) = 0;
};
// Decodes a PNG or GIF (the first frame) into `sink` holding one row at a time (an
// interlaced GIF holds its colour indexes, one byte a pixel). Answers false, having
// sent nothing, for what cannot come row by row: JPEG, an interlaced PNG, anything else.
// Errors are "decode: ...", as decodeUpload's.
Result<bool> decodeUploadRows(const std::string& path, std::string_view mime, RowSink& sink);

// Header readers over bytes (exposed for the fuzz targets and tests).
Result<ImageConfig> pngConfig(std::string_view bytes);
Result<ImageConfig> gifConfig(std::string_view bytes);
// JPEG: the frame header may lie anywhere before the first scan; `read` gives the
// bytes at an offset (fewer at the end of the file).
Result<ImageConfig> jpegConfigFrom(const std::function<std::string(uint64_t off, size_t n)>& read);

// Encodes RGBA (colours premultiplied by alpha, as a canvas holds them) as a JPEG at
// quality 85, 4:2:0, no metadata, into a file created exclusively with mode 0644.
Status writeDerivedJPEG(const std::string& path, const Image& img);
// The same encoding into memory (quality q).
Result<std::string> encodeJPEG(const Image& img, int quality);
// Straight RGBA as a PNG (zlib level 0-9; -1: the encoder's default), into a buffer
// of `reserve` bytes made ready up front.
Result<std::string> encodePNG(const Image& img, size_t reserve, int level = -1);

}  // namespace qirova::media
