// Stopping the service (SIGTERM, as systemd and scripts/run do) while requests are in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using namespace std::chrono_literals;

std::string Listing(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += "Line " + std::to_string(i) + " of a long listing that takes a while to read\n";
  text.pop_back();
  return text;
}

std::string RequestFor(const std::string& body) {
  return "POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

TEST(ServiceStop, RequestsInFlightAreAnsweredAndLoggedAndTheServiceExitsCleanly) {
  struct Case {
    const char* name;
    const char* drainTimeout;
    int clients;
    std::set<int> allowed;  // statuses a client may get
    std::set<int> expected; // statuses some client must get
  };
  // One worker: the first request runs while the others wait in the queue. The first drain limit
  // is well past what the running one takes while the other suites load the machine; a limit of
  // 1 ms cuts it short.
  const std::vector<Case> cases = {
      {"queued ones refused, the running one finished", "30000", 6, {200, 503}, {200, 503}},
      {"the running one past the drain limit", "1", 1, {503}, {503}},
  };
  TempDir dir;
  const auto part = dir.path() / "part.png";
  const auto file = dir.path() / "listing.png";
  RenderText({Listing(12), "DejaVu-Sans", 11, "black", "white"}, part);
  ASSERT_EQ(RunProgram({"convert", part.string(), part.string(), part.string(), part.string(), "-append",
                        "PNG24:" + file.string()}),
            0);
  const std::string request = RequestFor(BuildRequestBody("png", ReadFileBytes(file)));
  for (const Case& c : cases) {
    const TestCertificates certs;
    ServiceProcess service(certs, {"--engine", "tesseract", "--workers", "1", "--time-limit", "60000",
                                   "--drain-timeout", c.drainTimeout});
    const std::size_t loggedBefore = Count(service.LogText(), "POST /aidemo ");
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < c.clients; ++i) {
      clients.push_back(std::make_unique<RawConnection>(service.port()));
      ASSERT_TRUE(clients.back()->Handshake(certs)) << c.name;
      ASSERT_TRUE(clients.back()->Send(request)) << c.name;
    }
    // Time for every body to be read off its socket, even on a busy machine; 48 lines on the one
    // worker take longer than that to recognise.
    std::this_thread::sleep_for(500ms);
    std::vector<std::thread> readers;
    std::vector<HttpReply> replies(clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
      readers.emplace_back([&, i] { replies[i] = clients[i]->ReceiveReply(40s); });
    EXPECT_EQ(service.Terminate(40s), 0) << c.name;
    for (auto& reader : readers)
      reader.join();
    std::set<int> seen;
    for (const HttpReply& reply : replies) {
      EXPECT_TRUE(c.allowed.count(reply.status)) << c.name << ": " << reply.status << " " << reply.body;
      if (reply.status == 503) {
        EXPECT_EQ(reply.body.rfind("{\"error_code\":10,", 0), 0u) << c.name << ": " << reply.body;
      }
      seen.insert(reply.status);
    }
    for (int status : c.expected)
      EXPECT_TRUE(seen.count(status)) << c.name << ": no reply with " << status;
    const std::string log = service.LogText();
    EXPECT_EQ(Count(log, "POST /aidemo "), loggedBefore + clients.size()) << c.name << ":\n" << log;
    EXPECT_EQ(Count(log, "status=-"), 0u) << c.name << ":\n" << log;
  }
}

TEST(ServiceStop, IdleConnectionsAreClosedAndNewOnesRefused) {
  const TestCertificates certs;
  ServiceProcess service(certs, {"--keep-alive", "60", "--workers", "1"});
  RawConnection idle(service.port());
  ASSERT_TRUE(idle.Handshake(certs));
  ASSERT_TRUE(idle.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(idle.ReceiveReply(5s).status, 200);
  const int port = service.port();
  EXPECT_EQ(service.Terminate(20s), 0);
  EXPECT_TRUE(idle.ClosedByPeerWithin(1s));
  EXPECT_THROW(RawConnection{port}, std::runtime_error);
}

} // namespace
} // namespace ocrdesk
