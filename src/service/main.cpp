#include <atomic>
#include <csignal>
#include <exception>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "service/engines/engine.h"
#include "service/options.h"
#include "service/pictures/picture.h"
#include "service/pictures/preprocess.h"
#include "service/recognize.h"
#include "service/service.h"

namespace {

using namespace ocrdesk;

// OpenMP reads its thread limit once, when the runtime loads with the engine library, so setting it
// from inside is too late: start afresh with it in the environment. Without it every engine starts a
// team per core and the workers spin against each other.
void RestartWithEngineThreadsLimited(char** argv) {
  if (EngineThreadsLimited()) return;
  LimitEngineThreads();
  // The real path, not /proc/self/exe, so the process keeps its own name in ps and the journal.
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    execv(self, argv);
  }
  std::cerr << "ocrdesk-service: warning: could not restart with OMP_THREAD_LIMIT=1; recognition will be "
               "slower\n";
}

void WarnWhenOthersCanReadTheKey(const std::string& keyFile) {
  struct stat keyStatus {};
  if (stat(keyFile.c_str(), &keyStatus) == 0 && (keyStatus.st_mode & 077) != 0)
    std::cerr << "ocrdesk-service: warning: the key " << keyFile
              << " can be read by other users; make it readable by the service alone (chmod 600)\n";
}

// Signals are taken by one thread alone, so a stop request can call into the server safely.
sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return stopSignals;
}

void SetUpProcessWideLimits(const ServiceOptions& options) {
  SilenceDecoderMessages();
  MapLargeBuffersAlone();
  // A decoded picture takes at most 4 bytes per pixel; the enlarged copy is bounded separately.
  CapPixelAllocations(std::max<std::uint64_t>(options.recognition.maxPixels * 4, EnlargeSettings{}.maxScaledPixels) +
                      (1u << 20));
}

int Serve(const ServiceOptions& options, sigset_t stopSignals) {
  try {
    RecognitionService service(options, std::cerr);
    std::atomic<bool> stopping{false};
    std::cout << "ocrdesk-service listening on https://" << options.listen.host << ":" << service.port()
              << std::endl;
    // The first signal starts a graceful stop; the drain is bounded, so later ones change nothing.
    std::thread stopper([&] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      if (!stopping) service.Drain();
    });
    // The signal thread is ended however serving ends: a thread still joinable at its end would
    // abort the process instead of reporting the failure.
    std::exception_ptr failure;
    try {
      service.Serve();
    } catch (...) {
      failure = std::current_exception();
    }
    stopping = true;
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (failure) std::rethrow_exception(failure);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "ocrdesk-service: " << e.what() << '\n';
    return 1;
  }
}

} // namespace

int main(int argc, char** argv) {
  RestartWithEngineThreadsLimited(argv);
  ServiceOptions options;
  try {
    std::string usage;
    if (!ParseServiceOptions(std::vector<std::string>(argv + 1, argv + argc), options, usage)) {
      std::cout << usage;
      return 0;
    }
  } catch (const std::invalid_argument& e) {
    std::cerr << "ocrdesk-service: " << e.what() << '\n';
    return 2;
  }
  WarnWhenOthersCanReadTheKey(options.listen.keyFile);
  const sigset_t stopSignals = BlockStopSignals();
  SetUpProcessWideLimits(options);
  return Serve(options, stopSignals);
}
