#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recognition/recognition.h"
#include "service_harness.h"

namespace ocrdesk {
namespace {

using namespace test;

std::string ManyLines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    text += "Line " + std::to_string(i) + " of a long listing in a small font\n";
  text.pop_back();
  return text;
}

std::string Rendered(const TempDir& dir, const TextPicture& picture) {
  const auto file = dir.path() / "picture.png";
  RenderText(picture, file);
  return ReadFileBytes(file);
}

bool IsError(const HttpReply& reply, int status, int errorCode) {
  return reply.status == status && reply.body.find(kSuccessMarker) == std::string::npos &&
         reply.body.rfind("{\"error_code\":" + std::to_string(errorCode) + ",\"msg\":\"", 0) == 0;
}

TEST(ServiceLimits, FullQueueAnswersBusyAndTheRestAreServed) {
  TempDir dir;
  const TestCertificates certs;
  // The queue is what is tested; the engine is named so that the time it takes per picture, and
  // so the clients' patience, does not depend on which models the machine has.
  ServiceProcess service(certs, {"--workers", "1", "--queue", "1", "--engine", "tesseract"});
  const std::string body =
      BuildRequestBody("png", Rendered(dir, {ManyLines(12), "DejaVu-Sans", 11, "black", "white"}));
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < 8; ++i)
    replies.push_back(std::async(std::launch::async, [&] { return Post(certs, service.port(), body); }));
  int served = 0, busy = 0;
  for (auto& f : replies) {
    const HttpReply reply = f.get();
    if (reply.status == 200 && reply.body.find(kSuccessMarker) != std::string::npos)
      ++served;
    else if (IsError(reply, 503, 10))
      ++busy;
    else
      ADD_FAILURE() << reply.status << " " << reply.body;
  }
  EXPECT_GE(served, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(served + busy, 8);
  EXPECT_EQ(Post(certs, service.port(), body).status, 200);
}

// Requests that could not be served within their time are refused when they come, not after it.
TEST(ServiceLimits, AQueueThatCannotFinishInTimeRefusesAtOnce) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  TempDir dir;
  const TestCertificates certs;
  constexpr milliseconds kLimit{4000};
  ServiceProcess service(certs, {"--workers", "1", "--queue", "64", "--engine", "tesseract", "--time-limit",
                                 std::to_string(kLimit.count())});
  const std::string body =
      BuildRequestBody("png", Rendered(dir, {ManyLines(12), "DejaVu-Sans", 11, "black", "white"}));
  // What one request takes alone, which the service learns as well.
  milliseconds alone = kLimit;
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(Post(certs, service.port(), body).status, 200);
    alone = std::min(alone, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  }
  // Three times what fits in the time limit, one after another on the one worker.
  const int count = static_cast<int>(std::clamp<long>(3 * kLimit / std::max(alone, milliseconds(1)), 8, 48));
  struct Answer {
    HttpReply reply;
    milliseconds took;
  };
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < count; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      const auto start = Clock::now();
      HttpReply reply = Post(certs, service.port(), body);
      return Answer{reply, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
    }));
  int served = 0, refused = 0, late = 0;
  for (auto& f : answers) {
    const Answer answer = f.get();
    if (answer.reply.status == 200) {
      ++served;
    } else if (IsError(answer.reply, 503, 10)) {
      ++refused;
      EXPECT_LT(answer.took, kLimit / 2) << "a refusal that came late";
      EXPECT_GE(std::atoi(answer.reply.retryAfter.c_str()), 1) << "Retry-After: " << answer.reply.retryAfter;
    } else if (IsError(answer.reply, 504, 11)) {
      ++late;
    } else {
      ADD_FAILURE() << answer.reply.status << " " << answer.reply.body;
    }
  }
  RecordProperty("alone_ms", std::to_string(alone.count()));
  RecordProperty("served_refused_late", std::to_string(served) + " " + std::to_string(refused) + " " +
                                            std::to_string(late));
  EXPECT_GE(served, 1);
  EXPECT_GE(refused, count / 3) << served << " served, " << late << " late";
  // The estimate is of recent times, so the last requests let in may still miss their time.
  EXPECT_LE(late, count / 4) << served << " served, " << refused << " refused";
}

TEST(ServiceLimits, RecognitionPastItsTimeLimitIsAnErrorReply) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--workers", "1", "--time-limit", "20"});
  const auto part = dir.path() / "part.png";
  const auto whole = dir.path() / "whole.png";
  RenderText({ManyLines(12), "DejaVu-Sans", 11, "black", "white"}, part);
  ASSERT_EQ(RunProgram({"convert", part.string(), part.string(), part.string(), part.string(), "-append",
                        "PNG24:" + whole.string()}),
            0);
  const std::string body = BuildRequestBody("png", ReadFileBytes(whole));
  const HttpReply reply = Post(certs, service.port(), body);
  EXPECT_TRUE(IsError(reply, 504, 11)) << reply.status << " " << reply.body;
  EXPECT_EQ(Get(certs, service.port(), "/healthz").status, 200);
  EXPECT_TRUE(service.Running());
}

TEST(ServiceLimits, BodiesInFlightShareOneBudget) {
  TempDir dir;
  const TestCertificates certs;
  ServiceProcess service(certs, {"--max-body", "600000", "--body-budget", "700000"});
  // One client sends most of a large body and pauses: what it has sent holds part of the budget.
  std::optional<RawConnection> holder(std::in_place, service.port());
  ASSERT_TRUE(holder->Handshake(certs));
  ASSERT_TRUE(holder->Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                           "application/x-www-form-urlencoded\r\nContent-Length: 500000\r\n\r\ntype=webimage" +
                           std::string(450'000, 'x')));
  const std::string body = BuildRequestBody("png", std::string(300'000, 'x'));
  HttpReply reply;
  for (int attempt = 0; attempt < 50 && reply.status != 503; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reply = Post(certs, service.port(), body);
  }
  EXPECT_TRUE(IsError(reply, 503, 10)) << reply.status << " " << reply.body;
  // Once that client is gone, the same request is taken (and found not to be a picture).
  holder.reset();
  HttpReply after;
  for (int attempt = 0; attempt < 50 && after.status != 415; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = Post(certs, service.port(), body);
  }
  EXPECT_TRUE(IsError(after, 415, 6)) << after.status << " " << after.body;
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

TEST(ServiceLimits, HugeClaimedBodyIsRefusedWithoutWaitingForIt) {
  const TestCertificates certs;
  // A long keep-alive, so only the service's own decision closes the connection within the wait.
  ServiceProcess service(certs, {"--max-body", "1000000", "--keep-alive", "60"});
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.Handshake(certs));
  ASSERT_TRUE(
      connection.Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                      "application/x-www-form-urlencoded\r\nContent-Length: 1000000000000\r\n\r\ntype="));
  const std::string reply = connection.ReceiveUntilClosed(std::chrono::seconds(30));
  // The unread body must not be taken for the next request: the connection is closed, not kept.
  EXPECT_TRUE(connection.ClosedByPeerWithin(std::chrono::seconds(1)));
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"error_code\":8,\"msg\":\"The request body has 1000000000000 bytes"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.find(kSuccessMarker), std::string::npos);
}

} // namespace
} // namespace ocrdesk

namespace ocrdesk {
namespace {

TEST(ServiceLimits, ClientThatAsksFirstIsToldTheBodyIsTooLarge) {
  const TestCertificates certs;
  ServiceProcess service(certs, {"--max-body", "1000000", "--keep-alive", "60"});
  RawConnection connection(service.port());
  ASSERT_TRUE(connection.Handshake(certs));
  ASSERT_TRUE(connection.Send("POST /aidemo HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nExpect: 100-continue\r\nContent-Length: "
                              "2000000\r\n\r\n"));
  const std::string reply = connection.ReceiveUntilClosed(std::chrono::seconds(30));
  EXPECT_TRUE(connection.ClosedByPeerWithin(std::chrono::seconds(1)));
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_NE(reply.find("{\"error_code\":8,\"msg\":\""), std::string::npos) << reply;
}

} // namespace
} // namespace ocrdesk
