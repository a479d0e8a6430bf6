/*
 * Reads image headers, decodes PNG, GIF and JPEG to RGBA, and encodes RGBA as PNG or JPEG.
 * decodeUploadConfig looks at header bytes only; decodeUploadRows pushes PNG and GIF rows into a
 * RowSink as they are decoded; decodeUpload collects such rows into one image and falls back to
 * the whole file when the row path declines. libjpeg and libpng report errors by longjmp, so their
 * calls sit in functions ending in _c that work with malloc'd buffers and return codes, and thin
 * C++ wrappers turn the outcome into a Result.
 */
#include "media/image_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include "common/log.h"

#include "media/bytes.h"

namespace qirova::media {
namespace {

const std::string_view kPngSig = kPngSignature;

// A short read gives a shorter string and an error an empty one, so callers check the length they
// got. pread leaves the file position alone.
std::string read_at(int fd, uint64_t off, size_t n) {
  std::string out(n, '\0');
  ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(off));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// The casts matter: where char is signed, a byte of 0xFF would compare as -1. An unknown start
// gives an empty string, which the decoders answer with "unknown format".
std::string sniff_kind(std::string_view head) {
  if (head.starts_with(kPngSig)) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.size() >= 3 && uint8_t(head[0]) == 0xFF && uint8_t(head[1]) == 0xD8 && uint8_t(head[2]) == 0xFF)
    return "image/jpeg";
  return "";
}

// ---- libjpeg: errors longjmp out of a C-style frame that holds no C++ objects.
struct JpegErr {
  // Must stay the first member: the library knows only a pointer to `pub`, and the handlers cast
  // that pointer back to JpegErr.
  jpeg_error_mgr pub;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
  int warned;
};
// libjpeg requires that this handler does not return. The text is formatted before the jump, while
// the library's state is still whole.
void jpeg_fail(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErr*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}
void jpeg_note(j_common_ptr c, int level) {
  // A warning (level -1) is corrupt or cut-off data: the decode counts as failed.
  if (level < 0) {
    auto* e = reinterpret_cast<JpegErr*>(c->err);
    // Keeps the first warning's text, as later ones often follow from it. Decoding goes on, and
    // `warned` is checked at the end.
    if (!e->warned) (*c->err->format_message)(c, e->msg);
    e->warned = 1;
  }
}

// CMYK to opaque RGBA in place. Files written by Adobe's tools (those with an Adobe
// segment) store the inks inverted: 255 means no ink.
void cmyk_row_to_rgba(unsigned char* p, JDIMENSION width, int inverted) {
  for (JDIMENSION x = 0; x < width; ++x, p += 4) {
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    // Brings plain files to the inverted form, so that one formula serves both.
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // With inverted inks a channel is ink times black over 255, and 127 rounds to nearest. Plain
    // inks (0, 255, 255, 0) become 255, 0, 0, 255 and give pure red; c = 255 with k = 128 gives
    // 32767 / 255 = 128.
    p[0] = static_cast<unsigned char>((c * k + 127) / 255);
    p[1] = static_cast<unsigned char>((m * k + 127) / 255);
    p[2] = static_cast<unsigned char>((y * k + 127) / 255);
    p[3] = 255;
  }
}

// Decodes into a malloc'd RGBA buffer; 0 on success, else the message is in err.
int jpeg_decode_c(const unsigned char* data, unsigned long size, long min_w, long min_h, unsigned char** out, int* w,
                  int* h, char* err) {
  jpeg_decompress_struct cinfo;
  JpegErr jerr;
  // volatile because it changes after setjmp: without it the value seen after a longjmp is
  // indeterminate, and the handler frees it.
  unsigned char* volatile buf = nullptr;
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jpeg_fail;
  jerr.pub.emit_message = jpeg_note;
  jerr.warned = 0;
  jerr.msg[0] = 0;
  // Errors raised by the library calls below land here. It must be armed before the first call
  // that can fail.
  if (setjmp(jerr.jump)) {
    std::snprintf(err, 200, "%s", jerr.msg);
    jpeg_destroy_decompress(&cinfo);
    std::free(buf);
    return 1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // Four-component files (CMYK, and YCCK which the library turns into CMYK) come out
  // as CMYK, four bytes a pixel like RGBA, and are converted row by row in place.
  const int cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const int inverted = cmyk && cinfo.saw_Adobe_marker;
  // Both layouts take four bytes a pixel, and the RGBA one is filled with alpha 255 by the
  // library, so one stride and one buffer size fit both.
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  // Takes the smallest of 1/8, 1/4 and 1/2 that still covers the floor on both sides, rounding up.
  // For 4000x3000 with a floor of 768x576, 1/8 gives 500x375 and is too small, 1/4 gives 1000x750
  // and is used. A floor of 0 keeps full size. The scale has to be set after the header is read
  // and before decompression starts.
  for (unsigned d = 8; d >= 2; d /= 2) {
    long sw = (long(cinfo.image_width) + d - 1) / d, sh = (long(cinfo.image_height) + d - 1) / d;
    if (min_w > 0 && min_h > 0 && sw >= min_w && sh >= min_h) {
      cinfo.scale_num = 1;
      cinfo.scale_denom = d;
      break;
    }
  }
  jpeg_start_decompress(&cinfo);
  // output_width and output_height are those after scaling, and are settled only once
  // decompression has started.
  size_t stride = size_t(cinfo.output_width) * 4;
  buf = static_cast<unsigned char*>(std::malloc(stride * cinfo.output_height));
  if (!buf) {
    std::snprintf(err, 200, "out of memory");
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = buf + stride * cinfo.output_scanline;
    if (jpeg_read_scanlines(&cinfo, &row, 1) == 1 && cmyk) cmyk_row_to_rgba(row, cinfo.output_width, inverted);
  }
  jpeg_finish_decompress(&cinfo);
  *w = int(cinfo.output_width);
  *h = int(cinfo.output_height);
  jpeg_destroy_decompress(&cinfo);
  // Checked only after the finish call, which can itself read on and warn. A picture with a
  // warning is discarded even though all its rows were filled.
  if (jerr.warned) {
    std::snprintf(err, 200, "%s", jerr.msg);
    std::free(buf);
    return 1;
  }
  *out = buf;
  return 0;
}

// `*out` must come in null: the library then allocates the buffer itself, and on success the
// caller releases it with free.
int jpeg_encode_c(const unsigned char* rgb, int w, int h, int quality, unsigned char** out, unsigned long* outsize,
                  char* err) {
  jpeg_compress_struct cinfo;
  JpegErr jerr;
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = jpeg_fail;
  jerr.msg[0] = 0;
  if (setjmp(jerr.jump)) {
    std::snprintf(err, 200, "%s", jerr.msg);
    jpeg_destroy_compress(&cinfo);
    return 1;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, outsize);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  // Two luma samples each way for every chroma sample. It must follow jpeg_set_defaults, which
  // sets the sampling factors itself.
  cinfo.comp_info[0].h_samp_factor = 2;  // 4:2:0
  cinfo.comp_info[0].v_samp_factor = 2;
  cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(rgb) + size_t(cinfo.next_scanline) * size_t(w) * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// ---- libpng, the same way.
struct PngSrc {
  const unsigned char* data;
  size_t size, pos;
};
void png_read_mem(png_structp p, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSrc*>(png_get_io_ptr(p));
  // Written as a subtraction so that a huge n cannot wrap around; pos never passes size, so the
  // right side cannot go below zero.
  if (n > s->size - s->pos) png_error(p, "unexpected end of data");
  std::memcpy(out, s->data + s->pos, n);
  s->pos += n;
}
void png_fail(png_structp p, png_const_charp msg) {
  // The error pointer is the `err` buffer given when the struct was created, so callers must
  // supply at least 200 bytes.
  std::snprintf(static_cast<char*>(png_get_error_ptr(p)), 200, "%s", msg);
  png_longjmp(p, 1);
}
// Warnings are dropped, so unlike a JPEG a PNG with a mere warning still decodes.
void png_warn(png_structp, png_const_charp) {}

int png_decode_c(const unsigned char* data, size_t size, unsigned char** out, int* w, int* h, char* err) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
  if (!p) return 1;
  png_infop info = png_create_info_struct(p);
  unsigned char* volatile buf = nullptr;
  png_bytep* volatile rows = nullptr;
  PngSrc src{data, size, 0};
  // A failed info struct and any later libpng error share this cleanup. Both pointers start as
  // null, so freeing them is valid however far the decode got.
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
    std::free(buf);
    std::free(rows);
    return 1;
  }
  // Sides over 65535 and chunks needing more than 8 MiB make the library raise an error. pngConfig
  // accepts larger sides, so such a file can pass the header check and still fail here.
  png_set_user_limits(p, 65535, 65535);
  png_set_chunk_malloc_max(p, 8u << 20);
  png_set_read_fn(p, &src, png_read_mem);
  png_read_info(p, info);
  // Together these bring every colour type to 8-bit RGBA: palettes, low-depth grey and
  // transparency chunks are expanded, 16-bit samples cut to 8, grey spread to three channels, and
  // an alpha of 255 added where there is none. The stride of four bytes a pixel depends on all of
  // them.
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xFF, PNG_FILLER_AFTER);
  // The pass count is not needed because png_read_image runs all the passes itself over the full
  // set of rows.
  int passes = png_set_interlace_handling(p);
  (void)passes;
  png_read_update_info(p, info);
  png_uint_32 ww = png_get_image_width(p, info), hh = png_get_image_height(p, info);
  size_t stride = size_t(ww) * 4;
  buf = static_cast<unsigned char*>(std::malloc(stride * hh));
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * hh));
  // png_error does not return; it jumps to the cleanup above, which frees whichever of the two was
  // allocated.
  if (!buf || !rows) png_error(p, "out of memory");
  for (png_uint_32 y = 0; y < hh; ++y) rows[y] = buf + stride * y;
  png_read_image(p, rows);
  // Reads through to the closing chunk, so a file cut off after its pixels fails too.
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  std::free(rows);
  *out = buf;
  *w = int(ww);
  *h = int(hh);
  return 0;
}

// PNG into memory: the sink grows a buffer the caller reserved up front.
struct PngSink {
  std::string* out;
};
void png_write_mem(png_structp p, png_bytep data, png_size_t n) {
  auto* s = static_cast<PngSink*>(png_get_io_ptr(p));
  s->out->append(reinterpret_cast<const char*>(data), n);
}
void png_flush_mem(png_structp) {}

int png_encode_c(const unsigned char* rgba, int w, int h, int level, std::string* out, char* err) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
  if (!p) return 1;
  png_infop info = png_create_info_struct(p);
  PngSink sink{out};
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, info ? &info : nullptr);
    return 1;
  }
  png_set_write_fn(p, &sink, png_write_mem, png_flush_mem);
  // A negative level leaves the library's default compression in place.
  if (level >= 0) png_set_compression_level(p, level);
  png_set_IHDR(p, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  for (int y = 0; y < h; ++y) png_write_row(p, const_cast<png_bytep>(rgba + size_t(y) * size_t(w) * 4));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return 0;
}

// The size comes from fstat, but one read may return less, hence the loop. If the file turns out
// shorter, the string is cut to what was read.
Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return fail("stat failed");
  }
  std::string s(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < s.size()) {
    ssize_t n = ::read(fd, s.data() + got, s.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  s.resize(got);
  return s;
}

bool all_opaque(const Image& img) {
  // Alpha is every fourth byte, starting at 3. The first one below 255 settles the answer.
  for (size_t i = 3; i < img.rgba.size(); i += 4)
    if (img.rgba[i] != 255) return false;
  return true;
}

Result<Image> decode_jpeg(const std::string& bytes, int64_t min_w, int64_t min_h) {
  unsigned char* out = nullptr;
  int w = 0, h = 0;
  char err[256] = {0};
  if (jpeg_decode_c(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), long(min_w), long(min_h), &out,
                    &w, &h, err))
    return fail(std::string(err[0] ? err : "invalid JPEG"));
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(out, out + size_t(w) * size_t(h) * 4);
  std::free(out);
  img.opaque = true;
  // Eight bytes a pixel: the malloc'd buffer and its copy in `rgba` exist side by side for a
  // moment, at four bytes each. 1000x750 counts as 6,000,000.
  img.held_bytes = int64_t(w) * h * 8;
  return img;
}

Result<Image> decode_png(const std::string& bytes) {
  unsigned char* out = nullptr;
  int w = 0, h = 0;
  char err[256] = {0};
  if (png_decode_c(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &out, &w, &h, err))
    return fail(std::string(err[0] ? err : "invalid PNG"));
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(out, out + size_t(w) * size_t(h) * 4);
  std::free(out);
  // The decoder has added alpha to files without it, so only the pixels can tell whether something
  // is transparent.
  img.opaque = all_opaque(img);
  img.held_bytes = int64_t(w) * h * 8;
  return img;
}

// ---- giflib: records are read one by one; nothing after the first frame is read.
int gif_read_file(GifFileType* g, GifByteType* out, int n) {
  // UserData is the FILE handed to DGifOpen. A count below n tells giflib that the data has ended.
  return int(std::fread(out, 1, size_t(n), static_cast<FILE*>(g->UserData)));
}

std::string gif_error(GifFileType* g) { return std::string("gif: ") + GifErrorString(g->Error); }

// The first frame's colour indexes into RGBA rows: an index past the table or the
// transparent one is a fully transparent pixel.
struct GifRows {
  // Borrowed from giflib, so it is valid only while the GIF file is open. `rgba` must already hold
  // width * 4 bytes when put is called.
  const ColorMapObject* cmap;
  int transparent;
  std::vector<uint8_t> rgba;
  bool put(const GifByteType* idx, int width, int y, RowSink& sink) {
    for (int x = 0; x < width; ++x) {
      int c = idx[x];
      uint8_t* px = &rgba[size_t(x) * 4];
      // The bound is tested before the lookup because the table holds only ColorCount entries:
      // index 7 in a table of four colours becomes transparent instead of reading past the end.
      if (c == transparent || c >= cmap->ColorCount) {
        px[0] = px[1] = px[2] = px[3] = 0;
      } else {
        px[0] = cmap->Colors[c].Red;
        px[1] = cmap->Colors[c].Green;
        px[2] = cmap->Colors[c].Blue;
        px[3] = 255;
      }
    }
    return sink.row(y, rgba.data());
  }
};

// The first frame into the sink; an interlaced frame is gathered as indexes first.
Status gif_frame(GifFileType* g, int transparent, RowSink& sink) {
  if (DGifGetImageDesc(g) == GIF_ERROR) return fail(gif_error(g));
  const GifImageDesc& d = g->Image;
  // The first frame must lie inside the logical screen.
  if (d.Width < 1 || d.Height < 1 || d.Left < 0 || d.Top < 0 || int64_t(d.Left) + d.Width > g->SWidth ||
      int64_t(d.Top) + d.Height > g->SHeight)
    return fail("gif: frame bounds larger than image bounds");
  // The frame's own colour table wins over the one shared by the whole file.
  GifRows rows{d.ColorMap ? d.ColorMap : g->SColorMap, transparent, {}};
  if (!rows.cmap) return fail("gif: no color table");
  rows.rgba.resize(size_t(d.Width) * 4);
  // The sink is told the frame's size, which can be smaller than the logical screen that gifConfig
  // reports.
  if (!sink.begin(d.Width, d.Height)) return fail("stopped");
  // One row is enough for a plain frame. A 100x50 frame takes 100 bytes this way and 5000 when
  // interlaced.
  std::vector<GifByteType> idx(size_t(d.Width) * size_t(d.Interlace ? d.Height : 1));
  if (d.Interlace) {
    // Rows are stored in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6, then 1, 3,
    // 5, 7, 9, so all are collected before the sink gets them from top to bottom.
    static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
      for (int y = start[pass]; y < d.Height; y += step[pass])
        if (DGifGetLine(g, idx.data() + size_t(y) * size_t(d.Width), d.Width) == GIF_ERROR) return fail(gif_error(g));
    for (int y = 0; y < d.Height; ++y)
      if (!rows.put(idx.data() + size_t(y) * size_t(d.Width), d.Width, y, sink)) return fail("stopped");
    return {};
  }
  for (int y = 0; y < d.Height; ++y) {
    if (DGifGetLine(g, idx.data(), d.Width) == GIF_ERROR) return fail(gif_error(g));
    if (!rows.put(idx.data(), d.Width, y, sink)) return fail("stopped");
  }
  return {};
}

Status gif_rows(FILE* f, RowSink& sink) {
  int e = 0;
  GifFileType* g = DGifOpen(f, gif_read_file, &e);
  if (!g) return fail(std::string("gif: ") + GifErrorString(e));
  // Closes the giflib handle on every return. The FILE itself was passed in through a read
  // callback and stays with the caller, who closes it.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e2;
      DGifCloseFile(g, &e2);
    }
  } closer{g};
  // -1 matches no colour index, as indexes run from 0 to 255.
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) == GIF_ERROR) return fail(gif_error(g));
    if (rt == TERMINATE_RECORD_TYPE) return fail("gif: no image");
    if (rt == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail(gif_error(g));
      // ext[0] is the block's length and is checked before the bytes after it are used. Bit 0 of
      // ext[1] says that a transparent index is present, and ext[4] holds it.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // The remaining sub-blocks have to be read even though they are not used, or the next record
      // type would be read from the middle of this extension.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail(gif_error(g));
      }
      continue;
    }
    if (rt == IMAGE_DESC_RECORD_TYPE) return gif_frame(g, transparent, sink);
  }
}

// ---- libpng row by row. 0: done; 1: error (in err); 2: interlaced, nothing sent.
typedef int (*png_begin_fn)(void* ctx, int w, int h);
// Non-zero from either callback stops the decode. The row pointer is reused for the next row, so a
// callback must copy what it wants to keep.
typedef int (*png_row_fn)(void* ctx, int y, const unsigned char* row);

int png_rows_c(FILE* f, void* ctx, png_begin_fn begin, png_row_fn row, char* err) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
  if (!p) return 1;
  png_infop info = png_create_info_struct(p);
  unsigned char* volatile buf = nullptr;
  if (!info || setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
    std::free(buf);
    return 1;
  }
  png_set_user_limits(p, 65535, 65535);
  png_set_chunk_malloc_max(p, 8u << 20);
  png_init_io(p, f);
  png_read_info(p, info);
  // Tested before the row buffer exists and before `begin` is called, so the sink is untouched and
  // the caller can start over with a whole-file decode.
  if (png_get_interlace_type(p, info) != PNG_INTERLACE_NONE) {
    png_destroy_read_struct(&p, &info, nullptr);
    return 2;
  }
  png_set_expand(p);
  png_set_strip_16(p);
  png_set_gray_to_rgb(p);
  png_set_add_alpha(p, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(p, info);
  png_uint_32 ww = png_get_image_width(p, info), hh = png_get_image_height(p, info);
  buf = static_cast<unsigned char*>(std::malloc(size_t(ww) * 4));
  if (!buf) png_error(p, "out of memory");
  // The callback has returned before png_error jumps, so the longjmp does not cross a C++ frame of
  // the sink.
  if (begin(ctx, int(ww), int(hh)) != 0) png_error(p, "stopped");
  for (png_uint_32 y = 0; y < hh; ++y) {
    png_read_row(p, buf, nullptr);
    if (row(ctx, int(y), buf) != 0) png_error(p, "stopped");
  }
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  std::free(buf);
  return 0;
}

// Turns the sink's "go on" (true) into the 0 that png_rows_c expects.
int png_sink_begin(void* ctx, int w, int h) { return static_cast<RowSink*>(ctx)->begin(w, h) ? 0 : 1; }
int png_sink_row(void* ctx, int y, const unsigned char* row) { return static_cast<RowSink*>(ctx)->row(y, row) ? 0 : 1; }

// Gathers the rows into one image.
class ImageSink final : public RowSink {
 public:
  Image img;
  bool begin(int w, int h) override {
    img.width = w;
    img.height = h;
    img.rgba.resize(size_t(w) * size_t(h) * 4);
    // Four bytes a pixel rather than the eight of the whole-file decoders: rows are written
    // straight into the image with no second full-size buffer.
    img.held_bytes = int64_t(img.rgba.size());
    return true;
  }
  bool row(int y, const uint8_t* rgba) override {
    const size_t n = size_t(img.width) * 4;
    std::memcpy(&img.rgba[size_t(y) * n], rgba, n);
    // Once a transparent pixel is found the flag stays false, and later rows skip the scan.
    for (size_t i = 3; i < n && img.opaque; i += 4) img.opaque = rgba[i] == 255;
    return true;
  }
};

// Depth matters only at 16 bits, and palette images are the same layout at any depth. The two
// types with alpha share the NRGBA layouts.
Layout png_layout(int type, int depth) {
  bool d16 = depth == 16;
  switch (type) {
    case 3: return Layout::Paletted;
    case 0: return d16 ? Layout::Gray16 : Layout::Gray;
    case 2: return d16 ? Layout::RGBA64 : Layout::RGBA;
    case 4:
    case 6: return d16 ? Layout::NRGBA64 : Layout::NRGBA;
    default: return Layout::Other;
  }
}

}  // namespace

Result<ImageConfig> pngConfig(std::string_view b) {
  // 33 bytes are the 8-byte signature plus the complete IHDR chunk: length 4, type 4, data 13,
  // checksum 4. The data starts at 16, which puts width at 16, height at 20, depth at 24 and
  // colour type at 25.
  if (b.size() < 33 || !b.starts_with(kPngSig) || b.substr(12, 4) != "IHDR") return fail("png: invalid format");
  ImageConfig c;
  c.width = be32(b, 16);
  c.height = be32(b, 20);
  if (c.width > 0x7fffffff || c.height > 0x7fffffff) return fail("png: invalid format");
  c.layout = png_layout(uint8_t(b[25]), uint8_t(b[24]));
  if (c.layout == Layout::Other) return fail("png: unsupported colour type");
  return c;
}

Result<ImageConfig> gifConfig(std::string_view b) {
  if (b.size() < 10 || !(b.starts_with("GIF87a") || b.starts_with("GIF89a"))) return fail("gif: can't recognize format");
  ImageConfig c;
  // Low byte first: 0x80, 0x02 is 640. This is the logical screen, not the first frame.
  c.width = uint8_t(b[6]) | (uint8_t(b[7]) << 8);
  c.height = uint8_t(b[8]) | (uint8_t(b[9]) << 8);
  c.layout = Layout::Paletted;
  return c;
}

// Walks from segment to segment through `read`, fetching only the four bytes at each marker and
// the frame header itself, so large metadata segments are skipped, not loaded.
Result<ImageConfig> jpegConfigFrom(const std::function<std::string(uint64_t, size_t)>& read) {
  std::string soi = read(0, 2);
  if (soi.size() < 2 || uint8_t(soi[0]) != 0xFF || uint8_t(soi[1]) != 0xD8) return fail("invalid JPEG format: missing SOI marker");
  uint64_t pos = 2;
  // The bound limits the number of reads on a file made of endless fill bytes or tiny segments.
  for (int guard = 0; guard < 100000; ++guard) {
    std::string m = read(pos, 4);
    // Two bytes are enough for a marker without a length; the other two are demanded further down,
    // where the length is used.
    if (m.size() < 2) return fail("unexpected EOF");
    if (uint8_t(m[0]) != 0xFF) return fail("invalid JPEG format: missing 0xff marker start");
    uint8_t marker = uint8_t(m[1]);
    if (marker == 0xFF) {
      ++pos;  // fill byte
      continue;
    }
    // These markers stand alone and carry no length, so only their own two bytes are skipped.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return fail("missing SOF marker");
    if (m.size() < 4) return fail("unexpected EOF");
    uint64_t len = (uint64_t(uint8_t(m[2])) << 8) | uint8_t(m[3]);
    // The length counts its own two bytes, so less than 2 is impossible. A segment at 2 with
    // length 16 is followed by the next marker at 2 + 2 + 16 = 20.
    if (len < 2) return fail("invalid JPEG format: short segment length");
    // C4, C8 and CC lie inside the range of frame markers but do not start a frame.
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) return fail("unsupported JPEG feature: SOF type");
      std::string p = read(pos + 4, size_t(len - 2));
      if (p.size() < 6 || p.size() != len - 2) return fail("unexpected EOF");
      int nf = uint8_t(p[5]);
      // The payload is six fixed bytes and three for each component, so a three-component frame
      // has exactly 15. This also guarantees that p[6], p[9] and p[12] exist below.
      if (p.size() != size_t(6 + 3 * nf) || (nf != 1 && nf != 3 && nf != 4)) return fail("invalid JPEG format: SOF has wrong length");
      ImageConfig c;
      c.height = (uint8_t(p[1]) << 8) | uint8_t(p[2]);
      c.width = (uint8_t(p[3]) << 8) | uint8_t(p[4]);
      // Component identifiers sit at p[6], p[9] and p[12]. Three components named R, G, B are
      // taken as RGB, others as YCbCr.
      if (nf == 1) c.layout = Layout::Gray;
      else if (nf == 4) c.layout = Layout::CMYK;
      else c.layout = (p[6] == 'R' && p[9] == 'G' && p[12] == 'B') ? Layout::RGBA : Layout::YCbCr;
      return c;
    }
    pos += 2 + len;
  }
  return fail("invalid JPEG format: too many segments");
}

Result<ImageConfig> decodeUploadConfig(const std::string& path, std::string_view mime) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  // 64 bytes cover the 33 that pngConfig needs and the 10 of gifConfig; the JPEG walk does its own
  // reads.
  std::string head = read_at(fd, 0, 64);
  // A declared type among these three decides the parser, even if the content differs, in which
  // case that parser fails. Other values are replaced by what the first bytes show.
  std::string kind = mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" ? std::string(mime) : sniff_kind(head);
  Result<ImageConfig> r = fail("image: unknown format");
  if (kind == "image/png") r = pngConfig(head);
  else if (kind == "image/gif") r = gifConfig(head);
  else if (kind == "image/jpeg") r = jpegConfigFrom([fd](uint64_t off, size_t n) { return read_at(fd, off, n); });
  ::close(fd);
  if (!r) return fail("decode header: " + r.error().message);
  return r;
}

Result<bool> decodeUploadRows(const std::string& path, std::string_view mime, RowSink& sink) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail(std::string(std::strerror(errno)));
  struct Closer {
    FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  // Has to come before the first read, as a stream's buffer may not be changed afterwards.
  std::setvbuf(f, nullptr, _IOFBF, size_t(1) << 16);
  std::string kind(mime);
  if (kind != "image/png" && kind != "image/gif" && kind != "image/jpeg") {
    char head[8];
    const size_t n = std::fread(head, 1, sizeof head, f);
    kind = sniff_kind(std::string_view(head, n));
    // The decoders check the signature themselves and need the stream back at its start.
    std::rewind(f);
  }
  if (kind == "image/png") {
    char err[256] = {0};
    const int rc = png_rows_c(f, &sink, png_sink_begin, png_sink_row, err);
    // False is not an error: the caller is to decode the whole file instead. JPEG and unrecognised
    // content get the same answer at the end.
    if (rc == 2) return false;
    if (rc != 0) return fail("decode: " + std::string(err[0] ? err : "invalid PNG"));
    return true;
  }
  if (kind == "image/gif") {
    if (auto st = gif_rows(f, sink); !st) return fail("decode: " + st.error().message);
    return true;
  }
  return false;
}

Result<Image> decodeUpload(const std::string& path, std::string_view mime, int64_t min_w, int64_t min_h) {
  // PNG and GIF come row by row into one image; JPEG and interlaced PNG from the whole file.
  ImageSink rows;
  auto streamed = decodeUploadRows(path, mime, rows);
  if (!streamed) return fail(streamed.error());
  if (*streamed) return std::move(rows.img);
  auto bytes = read_file(path);
  if (!bytes) return fail(bytes.error());
  std::string kind = mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" ? std::string(mime)
                                                                                         : sniff_kind(*bytes);
  // Reached only when no row was sent. A GIF does not get this far, and the size floor applies to
  // JPEG alone.
  Result<Image> r = fail("image: unknown format");
  if (kind == "image/jpeg") r = decode_jpeg(*bytes, min_w, min_h);
  else if (kind == "image/png") r = decode_png(*bytes);
  if (!r) return fail("decode: " + r.error().message);
  return r;
}

Result<std::string> encodeJPEG(const Image& img, int quality) {
  // Colours as a canvas holds them: premultiplied, so transparent areas turn black.
  std::vector<unsigned char> rgb(size_t(img.width) * size_t(img.height) * 3);
  for (size_t i = 0, n = size_t(img.width) * size_t(img.height); i < n; ++i) {
    unsigned a = img.rgba[i * 4 + 3];
    // Rounded to nearest-half below: 200 at alpha 128 gives 25727 / 255 = 100, while at alpha 255
    // each value stays as it is.
    for (int k = 0; k < 3; ++k) rgb[i * 3 + k] = static_cast<unsigned char>((img.rgba[i * 4 + k] * a + 127) / 255);
  }
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char err[256] = {0};
  int rc = jpeg_encode_c(rgb.data(), img.width, img.height, quality, &out, &size, err);
  if (rc) {
    std::free(out);
    return fail(std::string(err[0] ? err : "jpeg encode failed"));
  }
  std::string s(reinterpret_cast<char*>(out), size);
  std::free(out);
  return s;
}

Result<std::string> encodePNG(const Image& img, size_t reserve, int level) {
  std::string out;
  // `reserve` only saves regrowth; the string still grows past it, and 0 is valid.
  out.reserve(reserve);
  char err[256] = {0};
  if (png_encode_c(img.rgba.data(), img.width, img.height, level, &out, err) != 0)
    return fail(std::string(err[0] ? err : "png encode failed"));
  return out;
}

Status writeDerivedJPEG(const std::string& path, const Image& img) {
  // O_EXCL makes an existing file an error and leaves it alone. remove_partial is used only after
  // this open succeeded, so it deletes only a file created here.
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  auto remove_partial = [&] {
    if (::unlink(path.c_str()) != 0)
      log::info("[upload] could not remove a partial derived image \"" + path + "\": " + std::strerror(errno));
  };
  auto bytes = encodeJPEG(img, 85);
  if (!bytes) {
    // The file was opened before encoding, so a failed encode leaves an empty file that must be
    // removed.
    if (::close(fd) != 0) log::info("[upload] closing a failed derived image \"" + path + "\": " + std::strerror(errno));
    remove_partial();
    return fail(bytes.error());
  }
  const char* p = bytes->data();
  size_t left = bytes->size();
  while (left > 0) {
    // write may take only part of the data, so the loop moves on by what was accepted.
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      // Saved at once, because close and unlink can overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      remove_partial();
      return fail("write " + path + ": " + why);
    }
    p += n;
    left -= size_t(n);
  }
  // Some write errors surface only at close, so a failure here also removes the file and is
  // reported.
  if (::close(fd) != 0) {
    std::string why = std::strerror(errno);
    remove_partial();
    return fail("close " + path + ": " + why);
  }
  return {};
}

}  // namespace qirova::media
