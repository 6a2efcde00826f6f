// Hostile clients on loopback, each kind bounded in count and time, against a service with short
// deadlines: while each attack runs a good request is answered promptly, the service cuts the
// attackers off by its own deadlines, and afterwards it holds no more threads or descriptors
// than before.
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Connections = std::vector<std::unique_ptr<RawConnection>>;

// Attackers come from many loopback addresses, so that they meet the deadlines rather than the
// per-address cap (which has a test of its own below).
std::string Attacker(std::size_t i) {
  return "127.0.0." + std::to_string(2 + i % 50);
}

// The first bytes a TLS client sends: its ClientHello.
std::string ClientHello() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_connect(ssl);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<std::size_t>(length));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

struct Attack {
  const char* name;
  std::size_t count;
  // Opens one attacker's connection and sends what it sends at once; false when that failed.
  std::function<bool(RawConnection&, const TestCertificates&)> open;
  // Once a second, for each connection: the attacker's next step (may be empty).
  std::function<void(RawConnection&, int second)> tick;
};

constexpr const char* kHeader = "POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n";

std::vector<Attack> Attacks() {
  const auto handshake = [](RawConnection& c, const TestCertificates& certs) { return c.Handshake(certs); };
  const auto idle = [](RawConnection&, int) {};
  std::string pipelined;
  for (int i = 0; i < 50; ++i)
    pipelined += "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string hello = ClientHello();
  return {
      {"header byte per second", 200, handshake,
       [](RawConnection& c, int second) { c.Send(std::string(1, kHeader[second % 40])); }},
      {"body byte per second", 64,
       [](RawConnection& c, const TestCertificates& certs) { return c.Handshake(certs) && c.Send(kHeader); },
       [](RawConnection& c, int) { c.Send("t"); }},
      {"no TLS at all", 300, [](RawConnection&, const TestCertificates&) { return true; }, idle},
      {"half a ClientHello", 300,
       [hello](RawConnection& c, const TestCertificates&) {
         return c.Send(hello.substr(0, hello.size() / 2));
       },
       idle},
      {"50 requests, never read", 200,
       [pipelined](RawConnection& c, const TestCertificates& certs) {
         return c.Handshake(certs) && c.Send(pipelined);
       },
       idle},
  };
}

class AttackTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    certs_ = new TestCertificates;
    service_ =
        new ServiceProcess(*certs_, {"--workers", "2", "--handshake-timeout", "3000", "--header-timeout",
                                     "3000", "--read-timeout", "2000", "--keep-alive", "2"});
    const auto file = dir_->path() / "good.png";
    RenderText({kGoodText, "DejaVu-Sans", 12, "black", "white"}, file);
    goodBody_ = new std::string(BuildRequestBody("png", ReadFileBytes(file)));
  }
  static void TearDownTestSuite() {
    delete goodBody_;
    delete service_;
    delete certs_;
    delete dir_;
  }

  // The good request's time, which must be its recognition time alone.
  static Clock::duration AskGood() {
    const auto start = Clock::now();
    const HttpReply reply = Post(*certs_, service_->port(), *goodBody_);
    const auto took = Clock::now() - start;
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_LE(CharacterErrorRate(std::string(kGoodText) + "\r\n", RecognizedText(reply.body)), 0.15)
        << reply.body;
    return took;
  }

  static constexpr const char* kGoodText = "Still answering everyone";
  static inline TempDir* dir_ = nullptr;
  static inline TestCertificates* certs_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
  static inline std::string* goodBody_ = nullptr;
};

Connections OpenAll(const Attack& attack, int port, const TestCertificates& certs) {
  Connections connections;
  for (std::size_t i = 0; i < attack.count; ++i) {
    connections.push_back(std::make_unique<RawConnection>(port, Attacker(i)));
    EXPECT_TRUE(attack.open(*connections.back(), certs)) << attack.name << " #" << i;
  }
  return connections;
}

std::size_t StillOpen(const Connections& connections) {
  std::size_t open = 0;
  for (const auto& c : connections)
    open += c->PeerHasClosed() ? 0 : 1;
  return open;
}

// Waits for what the service holds to come back to what it held before.
void ExpectNothingLeft(const ServiceProcess& service, std::size_t threads, std::size_t descriptors,
                       const char* name) {
  const auto giveUp = Clock::now() + 5s;
  while (Clock::now() < giveUp && (service.Threads() != threads || service.Descriptors() != descriptors))
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.Threads(), threads) << name;
  EXPECT_EQ(service.Descriptors(), descriptors) << name;
}

TEST_F(AttackTest, EachAttackLeavesTheServiceAnswering) {
  // Warm up (workers and their engines are made when work finds the others busy), then take what
  // the service holds when nobody is connected.
  std::vector<std::thread> warmUp;
  for (int i = 0; i < 4; ++i)
    warmUp.emplace_back([] { AskGood(); });
  for (auto& t : warmUp)
    t.join();
  const Clock::duration alone = std::min({AskGood(), AskGood(), AskGood()});
  std::this_thread::sleep_for(300ms);
  RecordProperty("good request alone ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()));
  const std::size_t threads = service_->Threads();
  const std::size_t descriptors = service_->Descriptors();
  for (const Attack& attack : Attacks()) {
    Connections connections = OpenAll(attack, service_->port(), *certs_);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      for (int second = 0; !stop; ++second) {
        for (auto& c : connections)
          attack.tick(*c, second);
        for (int i = 0; i < 10 && !stop; ++i)
          std::this_thread::sleep_for(100ms);
      }
    });
    const Clock::duration took = AskGood();
    RecordProperty(std::string(attack.name) + " good request ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LE(took, alone + 2s) << attack.name << ": "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
    // Every attacker is cut off by a deadline of the service (the longest is 3 s).
    const auto giveUp = Clock::now() + 8s;
    while (Clock::now() < giveUp && StillOpen(connections) > 0)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(StillOpen(connections), 0u) << attack.name;
    stop = true;
    ticker.join();
    connections.clear();
    ExpectNothingLeft(*service_, threads, descriptors, attack.name);
    EXPECT_TRUE(service_->Running()) << attack.name;
  }
}

TEST(ServiceConnectionCaps, PastAnAddressCapTheNewestIsClosedAtOnce) {
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "1", "--connections", "12", "--connections-per-client", "4"});
  const auto refusedAtOnce = [&](const std::string& from) {
    RawConnection connection(service.port(), from);
    const auto start = Clock::now();
    const bool handshake = connection.Handshake(certs);
    return !handshake && Clock::now() - start < 1s;
  };
  Connections held;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<RawConnection>(service.port(), from));
      ASSERT_TRUE(held.back()->Handshake(certs)) << from << " #" << i;
    }
    EXPECT_TRUE(refusedAtOnce(from)) << from;
  }
  // Each of the held connections is still served, and a slot given back is taken again.
  ASSERT_TRUE(held.front()->Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(held.front()->ReceiveReply(5s).status, 200);
  held.pop_back();
  bool taken = false;
  for (int attempt = 0; attempt < 20 && !taken; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    RawConnection again(service.port(), "127.0.0.3");
    taken = again.Handshake(certs);
  }
  EXPECT_TRUE(taken);
}

// Connections that have not sent a whole request fill every slot; a good client still gets in,
// because the oldest of them is closed to make room, while a client that has sent its request is
// never closed for it.
TEST(ServiceConnectionCaps, AtTheCapTheOldestWaitingConnectionMakesRoom) {
  struct Case {
    const char* name;
    std::function<bool(RawConnection&, const TestCertificates&)> open;
  };
  const std::vector<Case> cases = {
      {"no TLS", [](RawConnection&, const TestCertificates&) { return true; }},
      {"TLS and nothing", [](RawConnection& c, const TestCertificates& certs) { return c.Handshake(certs); }},
      {"half a header",
       [](RawConnection& c, const TestCertificates& certs) {
         return c.Handshake(certs) && c.Send("POST /aidemo HTTP/1.1\r\nHost: loc");
       }},
  };
  TempDir dir;
  const auto file = dir.path() / "good.png";
  RenderText({"Room for one more", "DejaVu-Sans", 12, "black", "white"}, file);
  const std::string body = BuildRequestBody("png", ReadFileBytes(file));
  for (const Case& c : cases) {
    const TestCertificates certs;
    ServiceProcess service(certs, {"--workers", "1", "--connections", "40", "--keep-alive", "60"});
    // A client with a request being served holds its slot through all of this. It asks first, so
    // that the service is known to have read its head before the others come: sent but unread, it
    // would still count as waiting, and as the oldest.
    RawConnection served(service.port(), "127.0.0.60");
    ASSERT_TRUE(served.Handshake(certs));
    ASSERT_TRUE(served.Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                            "application/x-www-form-urlencoded\r\nExpect: 100-continue\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_EQ(served.ReceiveReply(20s).status, 100) << c.name;
    ASSERT_TRUE(served.Send(body));
    Connections attackers;
    for (std::size_t i = 0; i < 39; ++i) {
      attackers.push_back(std::make_unique<RawConnection>(service.port(), Attacker(i)));
      ASSERT_TRUE(c.open(*attackers.back(), certs)) << c.name << " #" << i;
    }
    for (int round = 0; round < 3; ++round) {
      const HttpReply reply = Post(certs, service.port(), body);
      EXPECT_EQ(reply.status, 200) << c.name << " round " << round << ": " << reply.body;
    }
    EXPECT_EQ(served.ReceiveReply(20s).status, 200) << c.name;
    EXPECT_TRUE(attackers.front()->ClosedByPeerWithin(2s)) << c.name;
    EXPECT_FALSE(attackers.back()->PeerHasClosed()) << c.name;
  }
}

// A client that goes while its request waits for a worker gives its slot back at once, not when
// a worker comes to its request.
TEST(ServiceConnectionCaps, AClientThatGoesFreesItsSlotWhileItsRequestWaits) {
  TempDir dir;
  const auto part = dir.path() / "part.png";
  const auto file = dir.path() / "long.png";
  std::string lines;
  for (int i = 0; i < 12; ++i)
    lines += "Line " + std::to_string(i) + " of a listing that keeps the one worker busy\n";
  RenderText({lines, "DejaVu-Sans", 11, "black", "white"}, part);
  std::vector<std::string> convert = {"convert"};
  for (int i = 0; i < 8; ++i)
    convert.push_back(part.string());
  convert.insert(convert.end(), {"-append", "PNG24:" + file.string()});
  ASSERT_EQ(RunProgram(convert), 0);
  const std::string body = BuildRequestBody("png", ReadFileBytes(file));
  const std::string request = "POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--engine", "tesseract", "--workers", "1", "--time-limit", "60000",
                                 "--connections-per-client", "2"});
  // Ninety-six lines on the one worker: seconds, while the rest happens.
  RawConnection busy(service.port(), "127.0.0.3");
  ASSERT_TRUE(busy.Handshake(certs));
  ASSERT_TRUE(busy.Send(request));
  std::this_thread::sleep_for(200ms);
  {
    Connections leaving;
    for (int i = 0; i < 2; ++i) {
      leaving.push_back(std::make_unique<RawConnection>(service.port(), "127.0.0.2"));
      ASSERT_TRUE(leaving.back()->Handshake(certs));
      ASSERT_TRUE(leaving.back()->Send(request));
    }
    std::this_thread::sleep_for(200ms);
  }
  bool back = false;
  for (int attempt = 0; attempt < 10 && !back; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    RawConnection again(service.port(), "127.0.0.2");
    back = again.Handshake(certs) && again.Send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n") &&
           again.ReceiveReply(2s).status == 200;
  }
  EXPECT_TRUE(back);
  EXPECT_FALSE(busy.PeerHasClosed()) << "the long request ended before the check";
  EXPECT_EQ(busy.ReceiveReply(60s).status, 200);
}

// Refused connections are logged, but a flood of them is not a flood of lines.
TEST(ServiceConnectionCaps, RefusalsAreLoggedOnceASecondWithTheirCount) {
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "1", "--connections-per-client", "4"});
  Connections held;
  for (int i = 0; i < 24; ++i)
    held.push_back(std::make_unique<RawConnection>(service.port(), "127.0.0.2"));
  std::size_t refused = 0;
  std::size_t lines = 0;
  const auto giveUp = Clock::now() + 5s;
  while (refused < 20 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(100ms);
    refused = lines = 0;
    const std::string log = service.LogText();
    const std::string marker = "connections refused: ";
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      refused += std::stoul(log.substr(at + marker.size()));
      ++lines;
    }
  }
  EXPECT_EQ(refused, 20u) << service.LogText();
  EXPECT_LE(lines, 3u) << service.LogText();
}

// What one address sends, or only claims it will send, does not leave another without memory.
TEST(ServiceBodyBudget, BodiesHeldFromOneAddressLeaveRoomForAnother) {
  struct Case {
    const char* name;
    std::size_t sent; // of the 1000000 bytes each of its requests declares
  };
  TempDir dir;
  const auto file = dir.path() / "good.png";
  RenderText({"Memory for everyone", "DejaVu-Sans", 12, "black", "white"}, file);
  const std::string body = BuildRequestBody("png", ReadFileBytes(file));
  for (const Case c : {Case{"declares and sends nothing", 0}, Case{"sends most and stalls", 900'000}}) {
    const TestCertificates certs;
    ServiceProcess service(certs, {"--workers", "1", "--max-body", "1000000", "--body-budget", "8000000"});
    Connections holders;
    for (int i = 0; i < 9; ++i) {
      holders.push_back(std::make_unique<RawConnection>(service.port(), "127.0.0.2"));
      ASSERT_TRUE(holders.back()->Handshake(certs)) << c.name;
    }
    std::vector<std::thread> senders;
    for (auto& holder : holders)
      senders.emplace_back([&holder, &c] {
        // Past its share a holder is stopped, so its sending may fail.
        holder->Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\n" +
                     std::string(c.sent, 'x'));
      });
    for (auto& sender : senders)
      sender.join();
    const HttpReply reply = Post(certs, service.port(), body);
    EXPECT_EQ(reply.status, 200) << c.name << ": " << reply.body;
    EXPECT_NE(reply.body.find("Memory"), std::string::npos) << c.name << ": " << reply.body;
  }
}

} // namespace
} // namespace ocrdesk
