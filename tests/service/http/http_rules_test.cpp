// The request log line: one line per request, its fields in a fixed order.
#include <gtest/gtest.h>

#include "service/http/http_rules.h"

namespace ocrdesk {
namespace {

TEST(RequestLogLine, FieldsInOrderAndTheRarerOnesOnlyWhenTheyApply) {
  // Takes the fields that vary between cases; the rest are fixed, so a difference between expected
  // lines comes from these four.
  const auto record = [](int lines, int dropped, int error, bool abandoned) {
    RequestRecord r;
    r.method = "POST";
    r.target = "/aidemo";
    // An abandoned request has no status to report: 0 here is printed as "-".
    r.status = abandoned ? 0 : 200;
    r.size = 1500;
    r.kind = "png";
    r.lines = lines;
    r.dropped = dropped;
    r.elapsed = std::chrono::milliseconds(921);
    r.errorCode = error;
    r.abandoned = abandoned;
    return r;
  };
  // For lines, 0 and -1 differ: 0 is printed as a count, -1 as "-". An error is appended whatever
  // the status, which stays 200 in the last case.
  struct Case {
    RequestRecord record;
    const char* expect;
  } cases[] = {
      {record(3, 0, 0, false), "POST /aidemo status=200 size=1500 kind=png lines=3 ms=921"},
      {record(3, 2, 0, false), "POST /aidemo status=200 size=1500 kind=png lines=3 ms=921 dropped=2"},
      {record(0, 1, 0, true), "POST /aidemo status=- size=1500 kind=png lines=0 ms=921 dropped=1 abandoned"},
      {record(-1, 0, 216202, false), "POST /aidemo status=200 size=1500 kind=png lines=- ms=921 error=216202"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RequestLogLine(c.record), c.expect);
}

} // namespace
} // namespace ocrdesk
