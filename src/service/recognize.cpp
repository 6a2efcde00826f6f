/*
 * Carries one upload from its bytes to a single call of done. RecognizeUpload probes the header on
 * the caller's thread and submits a RecognitionJob; Begin then decodes, prepares and splits the
 * picture into lines, RunPart reads one line, and End gathers the readings and answers. The parts
 * share the layout read-only and write to separate slots, so the mutex guards just the failure.
 * The first failure makes later parts return at once and replaces the lines in the answer.
 */
#include "service/recognize.h"

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <numeric>

#include "service/pictures/picture.h"
#include "service/pictures/preprocess.h"

namespace ocrdesk {

namespace {

// Rethrows the stored exception to sort it by type: a RequestError keeps its own text, while
// others get a general message without their details.
RequestError ErrorOf(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RequestError& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return RequestError(RequestFault::Internal, "The service ran out of memory on this picture");
  } catch (...) {
    return RequestError(RequestFault::Internal, "The service failed on this picture");
  }
}

class RecognitionJob : public DispatchedJob {
public:
  RecognitionJob(PictureUpload upload, PictureHeader header, const RecognitionLimits& limits, Stop stop,
                 RecognitionDone done)
      : upload_(std::move(upload)), header_(header), limits_(limits), stop_(std::move(stop)),
        done_(std::move(done)) {}

  std::size_t Begin(Engine& engine) override {
    try {
      stop_.Check();
      Raster decoded = DecodePicture(upload_.bytes, header_);
      // Swapping with an empty vector frees the encoded bytes, where clear() would keep their
      // capacity through the whole recognition.
      std::vector<std::uint8_t>().swap(upload_.bytes);
      // Decoding counts against the request's time too.
      stop_.Check();
      const PreparedPicture prepared = PrepareForRecognition(decoded);
      decoded = Raster();
      layout_ = engine.FindLines(prepared, stop_);
      order_ = LongestFirst(*layout_);
      // Sized before a part runs, so that no part moves the vector while another writes to its
      // slot.
      readings_.resize(layout_->lines.size());
      return readings_.size();
    } catch (...) {
      Fail(std::current_exception());
      return 0;
    }
  }

  void RunPart(Engine& engine, std::size_t part) override {
    if (Failed()) return;
    try {
      // A part number is a rank in order_, not a line number. Storing by line lets End walk the
      // readings in layout order, whatever order they finished in.
      const std::size_t line = order_[part];
      readings_[line] = engine.ReadLine(*layout_, line, stop_);
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void End() override {
    RecognitionOutcome outcome;
    if (failure_) {
      outcome.error = ErrorOf(failure_);
    } else {
      for (LineReading& reading : readings_) {
        for (RecognizedLine& line : reading.lines)
          if (!line.words.empty()) outcome.lines.push_back(std::move(line));
        outcome.dropped += reading.dropped;
      }
    }
    // The layout and readings go before the trim, so their memory can be given back with the rest.
    layout_.reset();
    readings_.clear();
    readings_.shrink_to_fit();
    if (static_cast<std::uint64_t>(header_.width) * static_cast<std::uint64_t>(header_.height) >=
        limits_.trimAfterPixels)
      GiveBackMemory();
    done_(std::move(outcome));
  }

  void Refuse() override {
    done_({{}, RequestError(RequestFault::Overloaded, kStoppingMessage)});
  }

private:
  bool Failed() {
    std::lock_guard lock(mutex_);
    return failure_ != nullptr;
  }
  // Keeps the first failure; one that follows from it in another part does not replace it.
  void Fail(std::exception_ptr failure) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(failure);
  }

  PictureUpload upload_;
  PictureHeader header_;
  RecognitionLimits limits_;
  Stop stop_;
  RecognitionDone done_;
  std::shared_ptr<const PageLayout> layout_;
  std::vector<std::size_t> order_; // the line each part reads
  std::vector<LineReading> readings_; // one per line, each written by the part that reads it
  std::mutex mutex_;
  std::exception_ptr failure_;
};

} // namespace

// The layout's costs count only when there is one per line. Otherwise a 200 by 20 box gets 10, as
// does a 20 by 200 one, and a thickness of 0 is taken as 1. Lengths 4, 9, 9 give the order 1, 2,
// 0.
std::vector<std::size_t> LongestFirst(const PageLayout& layout) {
  std::vector<double> length = layout.costs;
  if (length.size() != layout.lines.size()) {
    length.clear();
    for (const LineBox& box : layout.lines) {
      const double longer = std::max(box.width, box.height), shorter = std::min(box.width, box.height);
      length.push_back(longer / std::max(1.0, shorter));
    }
  }
  std::vector<std::size_t> order(layout.lines.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so lines of one length keep their reading order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return length[a] > length[b]; });
  return order;
}

void GiveBackMemory() {
  malloc_trim(0);
}

// The bound is 1,048,576 bytes: a 1000 by 1000 grey raster stays under it, the same picture in RGB
// passes it.
void MapLargeBuffersAlone() {
  // Above the size of a line's buffers, below that of any picture worth the trouble.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void RecognizeUpload(Dispatcher& dispatcher, PictureUpload upload, const RecognitionLimits& limits, Stop stop,
                     RecognitionDone done) {
  PictureHeader header;
  try {
    header = ProbePicture(upload.bytes, limits.maxPixels);
  } catch (const RequestError& error) {
    return done({{}, error});
  }
  // Read before stop is moved into the job.
  const auto deadline = stop.deadline();
  // done is copied, not moved, because a refused submission still has to call it here.
  auto job = std::make_shared<RecognitionJob>(std::move(upload), header, limits, std::move(stop), done);
  if (!dispatcher.TrySubmit(job, deadline))
    done({{}, RequestError(RequestFault::Overloaded, kBusyMessage),
          dispatcher.RetryAfter()});
}

} // namespace ocrdesk
