#pragma once

#include "metafile/metafile.h"

#include <span>
#include <string>

namespace ocrdesk {

// The library call itself, in the calling process: libwmf for a placeable WMF, libemf2svg for an EMF.
// Throws Error("Metafile is not valid") when the library reports failure. Meant for the helper
// program and the fuzz target only: on a hostile file these libraries may crash or never return.
// A bitmap inside a WMF larger than this (64 MiB as RGBA) is taken for a hostile claim.
inline constexpr std::int64_t kMaxWmfBitmapPixels = std::int64_t{1} << 24;

std::string ConvertMetafileInProcess(const MetafileHeader& header, std::span<const std::uint8_t> file);

} // namespace ocrdesk
