#pragma once

// Small metafiles written record by record, so each test states the drawing it converts.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace ocrdesk::test {

class Bytes {
public:
  Bytes& u16(unsigned v) {
    b_.push_back(static_cast<std::uint8_t>(v));
    b_.push_back(static_cast<std::uint8_t>(v >> 8));
    return *this;
  }
  Bytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Bytes& s16(int v) { return u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }
  Bytes& s32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  Bytes& append(const std::vector<std::uint8_t>& more) {
    b_.insert(b_.end(), more.begin(), more.end());
    return *this;
  }
  const std::vector<std::uint8_t>& get() const { return b_; }
  std::size_t size() const { return b_.size(); }

private:
  std::vector<std::uint8_t> b_;
};

struct WmfSpec {
  int left = 0, top = 0, right = 200, bottom = 100; // placeable box, in units
  unsigned inch = 96;                               // units per inch
  bool placeable = true;
  bool bad_checksum = false;
  // Logical units of the window (and the drawing) per unit of the box.
  int window_scale = 1;
};

// A red rectangle over the middle half of the box: window origin and extent, a brush, a rectangle.
struct WmfParts {
  std::vector<std::uint8_t> file;
  std::vector<std::size_t> record_starts; // offsets of each record, the last being the end record
};

inline WmfParts MakeWmf(const WmfSpec& spec = {}) {
  const int w = (spec.right - spec.left) * spec.window_scale,
            h = (spec.bottom - spec.top) * spec.window_scale;
  std::vector<std::vector<std::uint8_t>> records;
  const auto rec = [&](unsigned function, std::initializer_list<int> params) {
    Bytes r;
    r.u32(static_cast<std::uint32_t>(3 + params.size())).u16(function);
    for (int p : params)
      r.s16(p);
    records.push_back(r.get());
  };
  rec(0x020B, {spec.top, spec.left}); // SetWindowOrg (y, x)
  rec(0x020C, {h, w});                // SetWindowExt (y, x)
  {
    Bytes brush; // CreateBrushIndirect: solid, red (COLORREF 0x00BBGGRR), no hatch
    brush.u32(7).u16(0x02FC).u16(0).u32(0x000000FF).u16(0);
    records.push_back(brush.get());
  }
  rec(0x012D, {0}); // SelectObject
  rec(0x041B,
      {spec.top + h * 3 / 4, spec.left + w * 3 / 4, spec.top + h / 4, spec.left + w / 4}); // Rectangle
  rec(0x0000, {});                                                                         // end of file
  std::size_t recordBytes = 0;
  for (const auto& r : records)
    recordBytes += r.size();

  Bytes out;
  if (spec.placeable) {
    Bytes head;
    head.u32(0x9AC6CDD7)
        .u16(0)
        .s16(spec.left)
        .s16(spec.top)
        .s16(spec.right)
        .s16(spec.bottom)
        .u16(spec.inch)
        .u32(0);
    unsigned checksum = 0;
    for (std::size_t i = 0; i < head.size(); i += 2)
      checksum ^= head.get()[i] | head.get()[i + 1] << 8;
    if (spec.bad_checksum) checksum ^= 1;
    out.append(head.get()).u16(checksum);
  }
  // Header: disk metafile, 9 words, version 3.0, size in words, one object, largest record, no params.
  out.u16(1).u16(9).u16(0x0300).u32(static_cast<std::uint32_t>((18 + recordBytes) / 2)).u16(1).u32(7).u16(0);
  WmfParts parts;
  for (const auto& r : records) {
    parts.record_starts.push_back(out.size());
    out.append(r);
  }
  parts.file = out.get();
  return parts;
}

struct EmfSpec {
  int width = 200, height = 100; // device pixels of the drawing
  // The frame, in hundredths of a millimetre; by default the drawing's size at 96 dpi.
  std::int32_t frame_right = -1, frame_bottom = -1;
  std::uint32_t signature = 0x464D4520;
  // The reference device has this many times the pixels of a 96-dpi screen on the same millimetres;
  // the drawing is given in its pixels.
  int device_scale = 1;
  // Bounds as GDI records them, around what is drawn, instead of the whole picture.
  bool bounds_of_drawing = false;
};

struct EmfParts {
  std::vector<std::uint8_t> file;
  std::vector<std::size_t> record_starts;
};

// A green rectangle over the middle half: brush, select, rectangle, end.
inline EmfParts MakeEmf(const EmfSpec& spec = {}) {
  const int w = spec.width * spec.device_scale, h = spec.height * spec.device_scale;
  std::vector<std::vector<std::uint8_t>> records;
  records.push_back(
      Bytes().u32(39).u32(24).u32(1).u32(0).u32(0x0000FF00).u32(0).get()); // CreateBrushIndirect
  records.push_back(Bytes().u32(37).u32(12).u32(1).get());                 // SelectObject
  records.push_back(
      Bytes().u32(43).u32(24).s32(w / 4).s32(h / 4).s32(w * 3 / 4).s32(h * 3 / 4).get()); // Rectangle
  records.push_back(Bytes().u32(14).u32(20).u32(0).u32(16).u32(20).get());                // EOF
  std::size_t recordBytes = 0;
  for (const auto& r : records)
    recordBytes += r.size();
  const std::uint32_t headerSize = 108;
  const std::int32_t fr = spec.frame_right >= 0 ? spec.frame_right : (spec.width * 2540 + 48) / 96;
  const std::int32_t fb = spec.frame_bottom >= 0 ? spec.frame_bottom : (spec.height * 2540 + 48) / 96;
  Bytes out;
  out.u32(1).u32(headerSize);
  if (spec.bounds_of_drawing) // inclusive, device pixels
    out.s32(w / 4).s32(h / 4).s32(w * 3 / 4).s32(h * 3 / 4);
  else
    out.s32(0).s32(0).s32(w - 1).s32(h - 1);
  out.s32(0).s32(0).s32(fr).s32(fb); // frame
  out.u32(spec.signature).u32(0x10000).u32(static_cast<std::uint32_t>(headerSize + recordBytes));
  out.u32(static_cast<std::uint32_t>(records.size() + 1)).u16(2).u16(0);
  out.u32(0).u32(0).u32(0); // no description, no palette
  out.s32(1920 * spec.device_scale).s32(1080 * spec.device_scale).s32(508).s32(286); // pixels, millimetres
  out.u32(0).u32(0).u32(0);    // no pixel format, no OpenGL
  out.s32(508000).s32(286000); // micrometres
  EmfParts parts;
  for (const auto& r : records) {
    parts.record_starts.push_back(out.size());
    out.append(r);
  }
  parts.file = out.get();
  return parts;
}

} // namespace ocrdesk::test
