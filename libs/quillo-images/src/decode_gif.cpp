/*
 * Reads GIFs from memory through giflib, one record at a time. open attaches a Reader to giflib,
 * and walk then steps through the records and calls back for each image, so scanning and decoding
 * differ only in what their callbacks do with the lines. Scanning decodes lines into a reused
 * buffer and counts frames; decoding paints the first frame onto an RGBA canvas of the logical
 * screen's size and stops.
 */
#include <gif_lib.h>

#include <cstring>
#include <memory>

#include "decoders.hpp"

namespace quillo::images::detail {
namespace {

struct Reader {
  std::string_view bytes;
  size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* out, int n) {
  auto* r = static_cast<Reader*>(gif->UserData);
  // Clamped to what is left, so pos never passes the end; at the end this returns 0, which giflib
  // takes as a failed read.
  size_t take = std::min<size_t>(static_cast<size_t>(n), r->bytes.size() - r->pos);
  std::memcpy(out, r->bytes.data() + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int e = 0;
    DGifCloseFile(g, &e);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

Error gif_error(int code) {
  const char* text = GifErrorString(code);
  return Error(std::string("gif: ") + (text ? text : "decoding failed"));
}

// giflib keeps the address of reader, so it must outlive the handle. Callers declare it first, and
// it is therefore destroyed last. Opening already reads the header, so the screen size is
// available afterwards.
Result<GifPtr> open(Reader& reader) {
  int err = 0;
  GifFileType* g = DGifOpen(&reader, read_fn, &err);
  if (!g) return gif_error(err);
  return GifPtr(g);
}

// Walks the records; for each image calls on_frame(gif, transparent index) after its descriptor,
// which must read the frame's lines. Stops when on_frame returns false.
template <class F>
Status walk(GifFileType* g, F&& on_frame) {
  // -1 means no transparent colour; it can't equal a pixel's index, which is 0 to 255.
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return gif_error(g->Error);
    if (type == TERMINATE_RECORD_TYPE) return {};
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return gif_error(g->Error);
      // ext[0] is the block's length, so ext[4] is read only when the block has four data bytes.
      // Bit 0 of ext[1] says whether the index in ext[4] applies.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) transparent = (ext[1] & 1) ? ext[4] : -1;
      // The remaining sub-blocks have to be read up to the null that ends them, or the next record
      // would be looked for in the middle of the extension.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return gif_error(g->Error);
      }
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) == GIF_ERROR) return gif_error(g->Error);
      Result<bool> more = on_frame(g, transparent);
      if (!more.ok()) return std::move(more).error();
      // A graphics control block applies only to the image after it, so its index must not carry
      // over to a later frame.
      transparent = -1;
      if (!*more) return {};
      continue;
    }
    return Error("gif: unexpected record");
  }
}

Status check_frame(const GifFileType* g, uint64_t max_frame_pixels) {
  uint64_t fw = static_cast<uint64_t>(g->Image.Width), fh = static_cast<uint64_t>(g->Image.Height);
  if (g->Image.Width <= 0 || g->Image.Height <= 0) return Error("gif: frame has zero size");
  if (fw * fh > max_frame_pixels) return Error("gif: frame of " + std::to_string(fw) + "x" + std::to_string(fh) + " exceeds the pixel limit");
  return {};
}

}  // namespace

Result<GifScan> gif_screen_impl(std::string_view bytes) {
  Reader r;
  r.bytes = bytes;
  auto g = open(r);
  if (!g.ok()) return std::move(g).error();
  return GifScan{static_cast<uint32_t>((*g)->SWidth), static_cast<uint32_t>((*g)->SHeight), 0};
}

Result<GifScan> gif_scan_frames_impl(std::string_view bytes, uint32_t max_frames, uint64_t max_frame_pixels) {
  Reader r;
  r.bytes = bytes;
  auto opened = open(r);
  if (!opened.ok()) return std::move(opened).error();
  GifFileType* g = opened->get();
  GifScan scan{static_cast<uint32_t>(g->SWidth), static_cast<uint32_t>(g->SHeight), 0};
  // Shared by all frames and resized for each, as frames may differ in width.
  std::vector<GifPixelType> line;
  Status st = walk(g, [&](GifFileType* gif, int) -> Result<bool> {
    QUILLO_TRY(check_frame(gif, max_frame_pixels));
    line.resize(static_cast<size_t>(gif->Image.Width));
    for (int y = 0; y < gif->Image.Height; ++y)
      if (DGifGetLine(gif, line.data(), gif->Image.Width) == GIF_ERROR) return gif_error(gif->Error);
    ++scan.frames;
    return scan.frames < max_frames;
  });
  if (!st.ok()) return std::move(st).error();
  return scan;
}

Result<DecodedImage> decode_gif(std::string_view bytes, const DecodeLimits& limits) {
  Reader r;
  r.bytes = bytes;
  auto opened = open(r);
  if (!opened.ok()) return std::move(opened).error();
  GifFileType* g = opened->get();
  uint32_t w = static_cast<uint32_t>(g->SWidth), h = static_cast<uint32_t>(g->SHeight);
  // The canvas has the logical screen's size, which the file sets apart from its frames, so it is
  // checked here and each frame separately below.
  if (auto s = check_size(w, h, 4, limits); !s.ok()) return Error("gif: " + s.error().message());
  DecodedImage img;
  img.width = w;
  img.height = h;
  img.source = SourceColor::Rgba;
  img.channels = 4;
  bool got = false;
  Status st = walk(g, [&](GifFileType* gif, int transparent) -> Result<bool> {
    // Four bytes a pixel: the default budget of 134217728 bytes allows a frame of 33554432 pixels.
    QUILLO_TRY(check_frame(gif, limits.max_bytes / 4));
    // A frame's own colour map takes precedence over the one for the whole file.
    const ColorMapObject* cmap = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
    if (!cmap) return Error("gif: frame has no colour map");
    int fw = gif->Image.Width, fh = gif->Image.Height;
    // All zero is fully transparent, which is what stays wherever the frame does not reach or a
    // pixel is skipped.
    img.pixels.assign(uint64_t(w) * h * 4, 0);
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    auto put_row = [&](int row) {
      // A frame may extend past the screen. Its lines are still read in full, and what lies
      // outside is dropped here and in the column test.
      int y = gif->Image.Top + row;
      if (y < 0 || static_cast<uint32_t>(y) >= h) return;
      for (int x = 0; x < fw; ++x) {
        int cx = gif->Image.Left + x;
        if (cx < 0 || static_cast<uint32_t>(cx) >= w) continue;
        int idx = line[static_cast<size_t>(x)];
        if (idx == transparent || idx >= cmap->ColorCount) continue;
        uint8_t* p = img.pixels.data() + (uint64_t(y) * w + static_cast<uint32_t>(cx)) * 4;
        p[0] = cmap->Colors[idx].Red;
        p[1] = cmap->Colors[idx].Green;
        p[2] = cmap->Colors[idx].Blue;
        p[3] = 255;
      }
    };
    if (gif->Image.Interlace) {
      // Interlaced lines arrive in four passes. For 8 rows the order is 0, then 4, then 2 and 6,
      // then 1, 3, 5 and 7.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int row = start[pass]; row < fh; row += step[pass]) {
          if (DGifGetLine(gif, line.data(), fw) == GIF_ERROR) return gif_error(gif->Error);
          put_row(row);
        }
    } else {
      for (int row = 0; row < fh; ++row) {
        if (DGifGetLine(gif, line.data(), fw) == GIF_ERROR) return gif_error(gif->Error);
        put_row(row);
      }
    }
    got = true;
    // Ends the walk, so damage after the first frame does not fail the decode.
    return false;
  });
  if (!st.ok()) return std::move(st).error();
  // The walk also succeeds when the terminator comes before any image, and pixels would then be
  // empty.
  if (!got) return Error("gif: no image in the file");
  return img;
}

}  // namespace quillo::images::detail
