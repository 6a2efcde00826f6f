#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/dispatcher.h"
#include "service/engines/engine.h"
#include "service/http/http_limits.h"
#include "service/recognize.h"

namespace ocrdesk {

// Each part's settings in a struct of its own, so that a part is handed only what is its own.
struct ServiceOptions {
  HttpEndpoint listen;
  HttpLimits http;
  EngineSettings engine;
  DispatcherSettings dispatch;
  RecognitionLimits recognition;
};

// Throws std::invalid_argument with a message fit for the terminal. Returns false when --help was
// asked for (the usage is then in usage).
bool ParseServiceOptions(const std::vector<std::string>& args, ServiceOptions& options, std::string& usage);

std::string ServiceUsage();

// A service beside a person's desktop should not take every core (nor an engine's memory for each):
// one worker per core, at most four.
std::size_t DefaultWorkers(unsigned cores);

// The cores this process may run on: its affinity mask (taskset, a cgroup's cpuset), which the
// machine's core count overstates for a pinned service. At least 1.
unsigned UsableCores();

} // namespace ocrdesk
