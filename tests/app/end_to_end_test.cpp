/*
 * Runs a real window against a local HTTPS server and checks both sides of a recognition: the
 * request body the server receives and the text that ends up in Memo1. The EndToEnd tests start
 * from opening a file, while the Recognize tests fill ImageStream themselves and call the window
 * directly. ImageStream is shared with the program rather than owned by a test, so several tests
 * also check that it is left empty. Server handlers run on another thread than the window, which
 * is why their counters are atomic.
 */
#include "TfrmMain.h"
#include "helpers/window_under_test.h"
#include "memory_stream.h"
#include "shared_objects.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace ocrdesk {
namespace {

using namespace test;
using namespace std::chrono_literals;

// From a click on Button1 to the lines in Memo1, over real HTTPS.
TEST(EndToEnd, OpenedPictureReachesTheServerAndItsLinesMemo1) {
  WindowUnderTest t;
  std::atomic<int> handled{0};
  t.server.SetHandler([&](const ReceivedRequest& request) {
    ++handled;
    const std::string expected = ExpectedBody("png", FileBytes(DataFile(QStringLiteral("scan.PNG"))));
    // A wrong body gets a reply without the success marker, which Memo1 would show.
    if (request.body != expected) return Reply::Text(400, "body differs");
    return Reply::Text(200, TwoLineReply());
  });
  t.OpenFile(DataFile(QStringLiteral("scan.PNG")));
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(t.window->Memo1->toPlainText(), TwoLineText());
  EXPECT_TRUE(t.driver.Messages().empty());
  const std::vector<ReceivedRequest> requests = t.server.Requests();
  // Stops the test here if the count is wrong, since the next line indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(ImageStream->Size(), 0);
}

TEST(EndToEnd, ClosedPortEmptiesMemo1WithoutAMessage) {
  WindowUnderTest t;
  // Only the port of the working endpoint is changed, so the failure can come from nothing but the
  // connection.
  RecognitionEndpoint closed = t.window->Endpoint();
  closed.port = UnusedLocalPort();
  t.window->SetRecognitionEndpoint(closed);
  // The old text makes the check meaningful: Memo1 must be emptied by the failed request, not
  // merely have been empty from the start.
  t.window->Memo1->setPlainText(QStringLiteral("before"));
  t.OpenFile(DataFile(QStringLiteral("photo.jpg")));
  EXPECT_EQ(t.window->Memo1->toPlainText(), QString());
  EXPECT_TRUE(t.driver.Messages().empty());
  // The picture stays loaded although its recognition failed.
  EXPECT_EQ(t.window->Image1->CurrentPicture()->NaturalSize(), QSize(16, 16));
  EXPECT_EQ(ImageStream->Size(), 0);
}

TEST(EndToEnd, UntrustedServerIsRefusedLikeAClosedPort) {
  WindowUnderTest t;
  RecognitionEndpoint endpoint = t.window->Endpoint();
  // The server still listens, but its certificate does not chain to this CA. The TLS handshake
  // therefore fails before any HTTP is sent, and the server's request list stays empty.
  endpoint.options.caPem = t.pki.OtherCaPem();
  t.window->SetRecognitionEndpoint(endpoint);
  t.OpenFile(DataFile(QStringLiteral("photo.jpg")));
  EXPECT_EQ(t.window->Memo1->toPlainText(), QString());
  EXPECT_TRUE(t.server.Requests().empty());
  EXPECT_TRUE(t.driver.Messages().empty());
}

TEST(Recognize, ReplyWithoutTheMarkerIsShownAsItCame) {
  WindowUnderTest t;
  const std::string reply = "{\"error_code\":17,\"error_msg\":\"Open api daily request limit reached\"}";
  t.server.SetReply(Reply::Text(200, reply));
  ImageStream->Assign({'a', 'b', 'c'});
  const std::string text = t.window->Recognize(ImageStream, "png");
  EXPECT_EQ(text, reply);
  EXPECT_EQ(t.window->Memo1->toPlainText().toStdString(), reply);
  ASSERT_EQ(t.server.Requests().size(), 1u);
  // The bytes "abc" are YWJj in base64. The data URI around them is percent-encoded as a form
  // value, so ":" becomes %3A, "/" %2F, ";" %3B and "," %2C.
  EXPECT_EQ(t.server.Requests()[0].body, "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj");
}

TEST(Recognize, EmptyStreamStillSendsARequest) {
  WindowUnderTest t;
  ImageStream->Clear();
  t.window->Recognize(ImageStream, "png");
  ASSERT_EQ(t.server.Requests().size(), 1u);
  EXPECT_EQ(t.server.Requests()[0].body, "type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C");
}

TEST(Recognize, ReturnsTheLinesWithTheirLineEnds) {
  WindowUnderTest t;
  // These two bytes encode to "+/8=", which has both special base64 letters and padding. They must
  // arrive as %2B, %2F and %3D, because a bare "+" in a form body reads as a space.
  ImageStream->Assign({0xFB, 0xFF});
  EXPECT_EQ(t.window->Recognize(ImageStream, "jpg"), "第一行文字\r\nsecond line\r\n");
  EXPECT_EQ(t.server.Requests()[0].body, "type=webimage&image=data%3Aimage%2Fjpg%3Bbase64%2C%2B%2F8%3D");
  EXPECT_EQ(ImageStream->Size(), 0);
  EXPECT_EQ(ImageStream->Position(), 0);
  // A capacity of zero shows that the buffer itself was released, not just its size reset.
  EXPECT_EQ(ImageStream->Bytes().capacity(), 0u);
}

TEST(Recognize, ShowsTheStatusTextAndRunsNothingElseDuringTheRequest) {
  WindowUnderTest t;
  std::atomic<int> ticks{0};
  QTimer timer;
  timer.setInterval(1);
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start();
  // The start value of -1 can never equal a tick count, so the comparison fails if the handler did
  // not run.
  std::atomic<int> ticksAtArrival{-1};
  QString memoDuringRequest;
  t.server.SetHandler([&](const ReceivedRequest&) {
    ticksAtArrival = ticks.load();
    // The window's thread is blocked inside the request here, so reading its
    // text from this thread races with nothing.
    memoDuringRequest = t.window->Memo1->toPlainText();
    // With a 1 ms timer, this pause gives a window that still ran its event loop many chances to
    // raise the count.
    std::this_thread::sleep_for(200ms);
    return Reply::Text(200, TwoLineReply());
  });
  std::atomic<int> ticksAfterReply{-1};
  ImageStream->Assign({'x'});
  t.window->Recognize(ImageStream, "png");
  // Read before the test runs any event loop of its own, which would let the overdue timer fire.
  ticksAfterReply = ticks.load();
  timer.stop();
  EXPECT_EQ(memoDuringRequest, QStringLiteral("识别中..."));
  // No timer of the window's thread fired from the request's arrival to its answer.
  EXPECT_EQ(ticksAfterReply.load(), ticksAtArrival.load());
  EXPECT_EQ(t.window->Memo1->toPlainText(), TwoLineText());
}

} // namespace
} // namespace ocrdesk
