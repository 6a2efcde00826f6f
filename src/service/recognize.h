#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "service/dispatcher.h"
#include "service/engines/engine.h"
#include "service/wire/form_body.h"
#include "service/wire/reply.h"
#include "service/wire/request_error.h"

namespace ocrdesk {

struct RecognitionOutcome {
  std::vector<RecognizedLine> lines; // in reading order
  std::optional<RequestError> error;
  std::chrono::seconds retryAfter{0}; // of a refusal for want of time: when to ask again
  int dropped = 0;                    // regions whose text the engine gave up
};

using RecognitionDone = std::function<void(RecognitionOutcome)>;

struct RecognitionLimits {
  std::uint64_t maxPixels = 40'000'000;
  // Pictures at least this large give their memory back to the system when done, so a few big
  // pages do not leave the idle service large.
  std::uint64_t trimAfterPixels = 2'000'000;
};

// One request's picture from its bytes to its lines: header check, then on the dispatcher's
// workers decoding, preparation and the engine, with the lines of the picture spread over the
// workers' engines. done runs exactly once: before this returns when the header is refused or every
// worker is busy, otherwise on a worker thread when the last line is read or the work stopped.
void RecognizeUpload(Dispatcher& dispatcher, PictureUpload upload, const RecognitionLimits& limits, Stop stop,
                     RecognitionDone done);

// The order a picture's lines are handed to the workers in: costliest first (by the layout's
// costs, or else by the length of each line over its thickness), so the last line read is a short
// one and no worker is left with a long line while the others wait.
std::vector<std::size_t> LongestFirst(const PageLayout& layout);

// Hands freed memory back to the system (the allocator keeps what it once held otherwise).
void GiveBackMemory();

// Picture-sized buffers come straight from the system and go straight back when freed. The
// allocator would otherwise raise that bound after the first large free and carve later pictures
// out of its heaps, where freed pages stay scattered between small live ones. Process-wide; call
// once at start.
void MapLargeBuffersAlone();

} // namespace ocrdesk
