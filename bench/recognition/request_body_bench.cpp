// Building the request body from image bytes, beside the floor (memcpy of the
// same bytes) and a well-known Base64 encoder (OpenSSL's EVP_EncodeBlock).
// Throughput is counted in image bytes for every row, so the rows compare.
//
//   build/bench/recognition/request_body_bench --benchmark_repetitions=10
//   (add --benchmark_report_aggregates_only=true for the medians alone)
#include "recognition/base64.h"
#include "recognition/form_encode.h"
#include "recognition/recognition.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Times each step of turning image bytes into a request body, at two input sizes. The benchmarks
// take their input from one cached buffer, filled before the timed loop starts, so generating it
// costs no measured time. The buffer is refilled when a different size is asked for, which changes
// the contents behind references returned earlier, so a benchmark must finish with one size before
// another is requested.
const std::string& RandomBytes(std::size_t size) {
  static std::string bytes;
  if (bytes.size() != size) {
    // The fixed seed gives every refill of a given size the same bytes, so rows and runs work on
    // equal input.
    std::mt19937_64 generator(20261222);
    bytes.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
      const std::uint64_t word = generator();
      // The last word is cut to fit: at size 10, the second pass has i = 8 and copies 2 bytes.
      std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
  }
  return bytes;
}

void Memcpy(benchmark::State& state) {
  const std::string& bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  std::vector<char> target(bytes.size());
  for (auto _ : state) {
    std::memcpy(target.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(target.data());
    // Makes the compiler treat the copied bytes as read; otherwise it could drop the copy as
    // unused.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void EvpEncodeBlock(benchmark::State& state) {
  const std::string& bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh output each time, as EncodeBase64 returns a fresh string.
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    // The encoder also writes a terminating NUL, hence the extra byte: 1 MiB needs 349526 * 4 + 1
    // = 1398105 bytes.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void EncodeBase64(benchmark::State& state) {
  const std::string& bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = ocrdesk::EncodeBase64(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void FormEncodeOfBase64(benchmark::State& state) {
  // Encoded once outside the loop, so only the form encoding is timed.
  const std::string text = ocrdesk::EncodeBase64(RandomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::string encoded = ocrdesk::FormEncode(text);
    benchmark::DoNotOptimize(encoded.data());
  }
  // Uses the image size, not text.size(), which is about a third larger.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BuildRequestBody(benchmark::State& state) {
  const std::string& bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The body is built and freed in each iteration, so its allocation is part of the time.
    std::string body = ocrdesk::BuildRequestBody("png", bytes);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(Memcpy)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(EvpEncodeBlock)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(EncodeBase64)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(FormEncodeOfBase64)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BuildRequestBody)->Arg(kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
