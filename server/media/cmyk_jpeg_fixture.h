#pragma once
// Test fixtures: four-component JPEGs written with libjpeg from an RGBA image, the way
// print tools write them. Adobe files (with the Adobe segment, as Photoshop and
// ImageMagick write them) store the inks inverted; YCCK files are always Adobe ones.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "media/image_codec.h"

namespace qirova::media::testfix {

enum class FourComponent { AdobeCMYK, PlainCMYK, YCCK };

// RGB to inks (0 = none) with the black taken out: k = 255 - max(r, g, b).
inline void rgb_to_inks(const uint8_t* rgb, uint8_t* ink) {
  unsigned mx = std::max({rgb[0], rgb[1], rgb[2]});
  ink[3] = uint8_t(255 - mx);
  for (int i = 0; i < 3; ++i) ink[i] = mx == 0 ? 0 : uint8_t(((mx - rgb[i]) * 255 + mx / 2) / mx);
}

inline std::string four_component_jpeg(const Image& img, FourComponent kind, int quality = 95) {
  const bool adobe = kind != FourComponent::PlainCMYK;
  std::vector<uint8_t> cmyk(size_t(img.width) * size_t(img.height) * 4);
  for (size_t i = 0; i < cmyk.size(); i += 4) {
    rgb_to_inks(&img.rgba[i], &cmyk[i]);
    if (adobe)
      for (int k = 0; k < 4; ++k) cmyk[i + size_t(k)] = uint8_t(255 - cmyk[i + size_t(k)]);
  }
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = JDIMENSION(img.width);
  c.image_height = JDIMENSION(img.height);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, kind == FourComponent::YCCK ? JCS_YCCK : JCS_CMYK);
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &cmyk[size_t(c.next_scanline) * size_t(img.width) * 4];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

}  // namespace qirova::media::testfix
