/*
 * Serves recognition and a health check over HTTP. The constructor picks the engine, then builds
 * dispatcher, routes and server in that order, as the routes refer to the dispatcher and the
 * server to the routes. Route judges a request by its head alone; Serve parses the body and passes
 * the picture to RecognizeUpload, whose outcome ReplyOf turns into the HTTP reply, often on a
 * worker thread. On the way down the server stops first but is freed last, because finishing jobs
 * still answer to it.
 */
#include "service/service.h"

#include <cstdlib>
#include <optional>

#include "common/ascii.h"
#include "common/recognition_contract.h"
#include "service/dispatcher.h"
#include "service/wire/form_body.h"
#include "service/http/http_server.h"
#include "service/recognize.h"
#include "service/wire/reply.h"

namespace ocrdesk {

namespace {

// Drops parameters, outer blanks and case, so "Text/Plain ; charset=utf-8" becomes "text/plain".
// Without a semicolon, find gives npos and substr keeps the whole string.
std::string MediaType(const std::string& contentType) {
  std::string media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.pop_back();
  std::size_t lead = media.find_first_not_of(" \t");
  media.erase(0, lead == std::string::npos ? media.size() : lead);
  return AsciiLowered(media);
}

HttpReply Failure(const RequestError& error, const std::string& kind = "-") {
  HttpReply reply = FaultReply(error.fault(), error.what());
  reply.kind = kind;
  return reply;
}

HttpReply ReplyOf(const RecognitionOutcome& outcome, const std::string& kind) {
  if (outcome.error) {
    HttpReply reply = Failure(*outcome.error, kind);
    // Stays 0 unless the outcome came from a busy dispatcher, the one case that sets it.
    reply.retryAfter = outcome.retryAfter;
    return reply;
  }
  HttpReply reply = JsonReply(200, SuccessReply(outcome.lines));
  reply.kind = kind;
  reply.lines = static_cast<int>(outcome.lines.size());
  reply.dropped = outcome.dropped;
  return reply;
}

// "/healthz?x=1" gives "/healthz", so a query never changes the route.
std::string PathOf(const std::string& target) {
  return target.substr(0, target.find('?'));
}

} // namespace

// POST /aidemo and GET /healthz; recognition runs on the dispatcher's workers.
class RecognitionRoutes : public RequestRoutes {
public:
  RecognitionRoutes(const RecognitionLimits& limits, Dispatcher& dispatcher)
      : limits_(limits), dispatcher_(dispatcher) {}

  // An empty optional means the head is acceptable and the body is wanted; a reply settles the
  // request without it. The path and method are checked before the content type, so an unknown
  // path gets NotFound whatever it sends.
  std::optional<HttpReply> Route(const RequestHead& head) override {
    const std::string path = PathOf(head.target);
    if (path == "/healthz" && head.method == "GET") {
      HttpReply reply;
      reply.contentType = "text/plain; charset=utf-8";
      reply.body = "ok\n";
      return reply;
    }
    if (path != contract::kPath || head.method != "POST")
      return Failure(RequestError(RequestFault::NotFound, "The service answers POST " +
                                                              std::string(contract::kPath) +
                                                              " and GET /healthz only"));
    // A request that names no content type is let through, and parsing its body decides.
    if (!head.contentType.empty() && MediaType(head.contentType) != "application/x-www-form-urlencoded")
      return Failure(RequestError(RequestFault::NotFormBody,
                                  "The request body is not a form (expected the content "
                                  "type application/x-www-form-urlencoded)"));
    return std::nullopt;
  }

  void Serve(const RequestHead&, std::string body, const RequestWork& work,
             std::function<void(HttpReply)> answer) override {
    // Stays "-" until the body has been parsed, so a failure in parsing is answered with no kind.
    std::string kind = "-";
    try {
      PictureUpload upload = ParseRecognitionBody(body);
      // Frees the form text now that the upload is parsed, so it is not held while the picture is
      // probed and submitted.
      std::string().swap(body);
      kind = upload.kind;
      // The callback holds copies of answer and kind, since it may run on a worker after Serve has
      // returned. The originals stay usable in the handlers below.
      RecognizeUpload(dispatcher_, std::move(upload), limits_, Stop(work.deadline, work.cancelled),
                      [answer, kind](RecognitionOutcome outcome) { answer(ReplyOf(outcome, kind)); });
    } catch (const RequestError& error) {
      answer(Failure(error, kind));
    } catch (const std::bad_alloc&) {
      answer(Failure(RequestError(RequestFault::Internal, "The service ran out of memory on this request"),
                     kind));
    }
  }

private:
  // Both are references: the limits live in the service's own options_ and the dispatcher in
  // dispatcher_, so the routes must not be used once either is gone.
  const RecognitionLimits& limits_;
  Dispatcher& dispatcher_;
};

RecognitionService::RecognitionService(const ServiceOptions& options, std::ostream& log) : options_(options) {
  const unsigned cores = UsableCores();
  // 0 workers asks for a number derived from the usable cores.
  if (options_.dispatch.workers == 0) options_.dispatch.workers = DefaultWorkers(cores);
  const EngineSettings& settings = options_.engine;
  const EngineChoice engine = ChooseEngine(
      settings, ModelFolders(settings.models, std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
  log << engine.why << '\n' << std::flush;
  ShareEngineThreads(engine, cores);
  // The factory captures the engine choice by value, because it may be called after this
  // constructor's local is gone.
  dispatcher_ = std::make_unique<Dispatcher>(options_.dispatch.workers, options_.dispatch.queueLength,
                                             [engine] { return MakeEngine(engine); });
  routes_ = std::make_unique<RecognitionRoutes>(options_.recognition, *dispatcher_);
  http_ = std::make_unique<HttpServer>(options_.listen, options_.http, *routes_, log);
  port_ = http_->port();
}

RecognitionService::~RecognitionService() {
  Stop();
  // Queued jobs finish and hand their answers to the stopped server, which then frees them with
  // its connections.
  dispatcher_.reset();
  http_.reset();
}

void RecognitionService::Serve() {
  http_->Serve();
}

void RecognitionService::Stop() {
  if (http_) http_->Stop();
}

void RecognitionService::Drain() {
  // Queued jobs first, so that none is taken between the two steps.
  dispatcher_->Drain();
  http_->Drain(options_.http.drainTimeout);
}

} // namespace ocrdesk
