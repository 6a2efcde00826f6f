#include "service/service.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <future>
#include <mutex>
#include <optional>

#include "common/ascii.h"
#include "common/recognition_contract.h"
#include "service/connection_watchdog.h"
#include "service/dispatcher.h"
#include "service/form_body.h"
#include "service/recognize.h"
#include "service/reply.h"

namespace ocrdesk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJson = "application/json; charset=utf-8";

// Bytes of request bodies held at once, across all connections.
class ByteBudget {
public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  bool TryTake(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void Give(std::size_t n) {
    std::lock_guard lock(mutex_);
    used_ -= n;
  }

private:
  std::mutex mutex_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

class BudgetLease {
public:
  explicit BudgetLease(ByteBudget& budget) : budget_(budget) {}
  ~BudgetLease() { budget_.Give(held_); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;
  bool Grow(std::size_t n) {
    if (!budget_.TryTake(n)) return false;
    held_ += n;
    return true;
  }

private:
  ByteBudget& budget_;
  std::size_t held_ = 0;
};

// What one request's log line tells: never the picture or the recognised text.
struct RequestNote {
  Clock::time_point start;
  std::size_t size = 0;
  std::string kind = "-";
  int lines = -1;
  int errorCode = 0;
};

std::string MediaType(const std::string& contentType) {
  std::string media = contentType.substr(0, contentType.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
    media.pop_back();
  std::size_t lead = media.find_first_not_of(" \t");
  media.erase(0, lead == std::string::npos ? media.size() : lead);
  return AsciiLowered(media);
}

} // namespace

class ServiceHttp {
public:
  ServiceHttp(const ServiceOptions& options, Dispatcher& dispatcher, ConnectionWatchdog& watchdog,
              std::ostream& log)
      : options_(options), dispatcher_(dispatcher), watchdog_(watchdog), log_(log),
        server_(options.certFile.c_str(), options.keyFile.c_str()), budget_(options.bodyBudgetBytes) {}

  httplib::SSLServer& server() { return server_; }

  void Install() {
    const std::size_t threads = options_.connectionThreads;
    server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    const auto split = [](std::chrono::milliseconds ms) {
      return std::pair<time_t, time_t>(ms.count() / 1000, (ms.count() % 1000) * 1000);
    };
    const auto [rs, rus] = split(options_.readTimeout);
    const auto [ws, wus] = split(options_.writeTimeout);
    server_.set_read_timeout(rs, rus);
    server_.set_write_timeout(ws, wus);
    server_.set_keep_alive_timeout(options_.keepAlive.count());
    server_.set_keep_alive_max_count(100);
    // Our handler reads the body itself with its own limit and reply; this is the library's
    // backstop for any other route.
    server_.set_payload_max_length(options_.maxBodyBytes);

    server_.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
      Note() = RequestNote{};
      Note().start = Clock::now();
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that asks before sending its body learns at once that it is too large, and never
    // sends it.
    server_.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == contract::kPath && req.has_header("Content-Length") &&
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) >
              options_.maxBodyBytes) {
        Fail(res,
             RequestError(RequestFault::BodyTooLarge, "The request body is larger than the limit of " +
                                                          std::to_string(options_.maxBodyBytes) + " bytes"));
        // A client may send the body all the same; it must not be read as the next request.
        watchdog_.CloseCurrentSoon(std::chrono::milliseconds(500));
        return 413;
      }
      return 100;
    });
    server_.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok\n", "text/plain; charset=utf-8");
    });
    server_.Post(std::string(contract::kPath),
                 [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) { Recognize(req, res, reader); });
    server_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&,
                                                                      httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      RequestFault fault = RequestFault::NotFormBody;
      std::string message = "The request could not be read (HTTP status " + std::to_string(res.status) + ")";
      if (res.status == 404 || res.status == 405) {
        fault = RequestFault::NotFound;
        message = "The service answers POST " + std::string(contract::kPath) + " and GET /healthz only";
      } else if (res.status == 413) {
        fault = RequestFault::BodyTooLarge;
        message = "The request body is larger than the service takes";
      }
      Note().errorCode = CodeOf(fault).errorCode;
      res.set_content(ErrorReply(fault, message), kJson);
      return httplib::Server::HandlerResponse::Handled;
    }));
    server_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content(ErrorReply(RequestFault::Internal, "The service failed on this request"), kJson);
    });
    server_.set_logger([this](const httplib::Request& req, const httplib::Response& res) { Log(req, res); });
  }

private:
  static RequestNote& Note() {
    thread_local RequestNote note;
    return note;
  }

  void Fail(httplib::Response& res, const RequestError& error) {
    const FaultCode code = CodeOf(error.fault());
    res.status = code.httpStatus;
    Note().errorCode = code.errorCode;
    res.set_content(ErrorReply(error.fault(), error.what()), kJson);
  }

  // Replies without reading the body; the connection cannot be reused for the next request then.
  // The grace lets the reply reach the client before the socket goes.
  void FailUnread(httplib::Response& res, const RequestError& error) {
    Fail(res, error);
    res.set_header("Connection", "close");
    watchdog_.CloseCurrentSoon(std::chrono::milliseconds(500));
  }

  void Recognize(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    RequestNote& note = Note();
    if (req.has_header("Content-Type") &&
        MediaType(req.get_header_value("Content-Type")) != "application/x-www-form-urlencoded")
      return FailUnread(res, RequestError(RequestFault::NotFormBody,
                                          "The request body is not a form (expected the content type "
                                          "application/x-www-form-urlencoded)"));
    std::size_t declared = 0;
    if (req.has_header("Content-Length")) {
      const std::string text = req.get_header_value("Content-Length");
      const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
      if (value > options_.maxBodyBytes) {
        const RequestError error(RequestFault::BodyTooLarge, "The request body has " + std::to_string(value) +
                                                                 " bytes, more than the limit of " +
                                                                 std::to_string(options_.maxBodyBytes));
        // A client that is still sending when the socket closes gets a reset instead of the reply,
        // so a body a little over the limit is read and dropped first; a far larger one is not
        // worth the time and is cut off.
        if (value / 2 > options_.maxBodyBytes) return FailUnread(res, error);
        note.size = static_cast<std::size_t>(value);
        reader([](const char*, std::size_t) { return true; });
        return Fail(res, error);
      }
      declared = static_cast<std::size_t>(value);
    }
    BudgetLease lease(budget_);
    if (!lease.Grow(declared))
      return FailUnread(res,
                        RequestError(RequestFault::Overloaded, "The service is busy; try again shortly"));

    std::string body;
    body.reserve(declared);
    bool tooLarge = false;
    bool overBudget = false;
    const bool complete = reader([&](const char* data, std::size_t length) {
      if (length > options_.maxBodyBytes - body.size()) return tooLarge = true, false;
      if (body.size() + length > declared &&
          !lease.Grow(body.size() + length - std::max(declared, body.size())))
        return overBudget = true, false;
      body.append(data, length);
      return true;
    });
    note.size = body.size();
    if (tooLarge)
      return FailUnread(res, RequestError(RequestFault::BodyTooLarge,
                                          "The request body is larger than the limit of " +
                                              std::to_string(options_.maxBodyBytes) + " bytes"));
    if (overBudget)
      return FailUnread(res,
                        RequestError(RequestFault::Overloaded, "The service is busy; try again shortly"));
    if (!complete)
      return FailUnread(res, RequestError(RequestFault::NotFormBody, "The request body ended early"));

    try {
      PictureUpload upload = ParseRecognitionBody(body);
      std::string().swap(body);
      note.kind = upload.kind;
      auto promise = std::make_shared<std::promise<RecognitionOutcome>>();
      std::future<RecognitionOutcome> future = promise->get_future();
      RecognitionLimits limits;
      limits.maxPixels = options_.maxPixels;
      RecognizeUpload(dispatcher_, std::move(upload), limits, Stop(Clock::now() + options_.timeLimit),
                      [promise](RecognitionOutcome outcome) { promise->set_value(std::move(outcome)); });
      RecognitionOutcome outcome = future.get();
      if (outcome.error) throw *outcome.error;
      note.lines = static_cast<int>(outcome.lines.size());
      res.set_content(SuccessReply(outcome.lines), kJson);
    } catch (const RequestError& error) {
      Fail(res, error);
    } catch (const std::bad_alloc&) {
      Fail(res, RequestError(RequestFault::Internal, "The service ran out of memory on this request"));
    }
  }

  void Log(const httplib::Request& req, const httplib::Response& res) {
    RequestNote& note = Note();
    // A request the library refused before routing never passed the pre-routing handler.
    const std::string ms =
        note.start == Clock::time_point{}
            ? std::string("-")
            : std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - note.start).count());
    std::string line = req.method + " " + (req.path.size() > 64 ? req.path.substr(0, 64) + "..." : req.path) +
                       " status=" + std::to_string(res.status) + " size=" + std::to_string(note.size) +
                       " kind=" + note.kind +
                       " lines=" + (note.lines < 0 ? "-" : std::to_string(note.lines)) + " ms=" + ms;
    if (note.errorCode != 0) line += " error=" + std::to_string(note.errorCode);
    for (char& c : line)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    note = RequestNote{};
    std::lock_guard lock(logMutex_);
    log_ << line << '\n' << std::flush;
  }

  const ServiceOptions& options_;
  Dispatcher& dispatcher_;
  ConnectionWatchdog& watchdog_;
  std::ostream& log_;
  std::mutex logMutex_;
  httplib::SSLServer server_;
  ByteBudget budget_;
};

RecognitionService::RecognitionService(const ServiceOptions& options, std::ostream& log) : options_(options) {
  if (options_.workers == 0) options_.workers = DefaultWorkers(std::thread::hardware_concurrency());
  watchdog_ = std::make_unique<ConnectionWatchdog>(options_.connectionTime);
  const EngineSettings settings{options_.engine, options_.models, options_.languages, options_.tessdata};
  const EngineChoice engine =
      ChooseEngine(settings, ModelFolders(options_.models, std::getenv("XDG_DATA_HOME"), std::getenv("HOME")));
  log << engine.why << '\n' << std::flush;
  dispatcher_ = std::make_unique<Dispatcher>(options_.workers, options_.queueLength,
                                             [engine] { return MakeEngine(engine); });
  http_ = std::make_unique<ServiceHttp>(options_, *dispatcher_, *watchdog_, log);
  if (!http_->server().is_valid())
    throw std::runtime_error("Cannot load the certificate " + options_.certFile + " or the key " +
                             options_.keyFile);
  SSL_CTX* context = http_->server().ssl_context();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  watchdog_->Watch(context);
  http_->Install();
  if (options_.port == 0) {
    port_ = http_->server().bind_to_any_port(options_.host);
    if (port_ <= 0) throw std::runtime_error("Cannot bind " + options_.host + " to a free port");
  } else {
    if (!http_->server().bind_to_port(options_.host, options_.port))
      throw std::runtime_error("Cannot bind " + options_.host + ":" + std::to_string(options_.port) +
                               " (in use, or binding ports below 1024 needs root or cap_net_bind_service)");
    port_ = options_.port;
  }
}

RecognitionService::~RecognitionService() {
  Stop();
  http_.reset();       // joins the connection threads, which free every connection
  dispatcher_.reset(); // finishes queued jobs
  watchdog_.reset();
}

bool RecognitionService::Serve() {
  return http_->server().listen_after_bind();
}

void RecognitionService::Stop() {
  if (http_) http_->server().stop();
}

} // namespace ocrdesk
