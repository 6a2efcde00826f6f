#pragma once

// The one way into RapidJSON. The library checks its own assumptions with
// RAPIDJSON_ASSERT, which is plain assert() unless defined first: a debug
// build then aborts on a reply the library was not written for (a lone low
// surrogate escape did, before the reply's own encoding took it in hand),
// and a release build carries on past the broken assumption. Here a broken
// assumption throws in every build, and the reply's decoding takes it as
// JSON it cannot read.
#if defined(RAPIDJSON_RAPIDJSON_H_)
#error "recognition/json.h must come before any RapidJSON header"
#endif

#include <stdexcept>

namespace ocrdesk {

struct JsonAssumptionBroken : std::logic_error {
  using std::logic_error::logic_error;
};

} // namespace ocrdesk

#define RAPIDJSON_ASSERT(x) \
  ((x) ? static_cast<void>(0) : throw ::ocrdesk::JsonAssumptionBroken("RapidJSON assumption: " #x))

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stream.h>
