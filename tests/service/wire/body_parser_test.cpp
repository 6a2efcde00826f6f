/*
 * Checks the way from a posted form to picture bytes, and the JSON written in answer. The steps
 * are tested one by one in the order the data takes: percent decoding, form fields, data URL,
 * base64; ParseRecognitionBody is then tested as the whole chain. Most tests run a table of
 * inputs. The refusal tests expect a RequestError and mostly compare its fault, which tells apart
 * inputs that fail at different steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/wire/form_body.h"
#include "service/wire/reply.h"

namespace ocrdesk {
namespace {

// Turns decoded bytes into a string so that they can be compared with literals.
std::string Bytes(const std::vector<std::uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(PercentDecode, DecodesEscapesAndPlus) {
  struct Case {
    std::string in, out;
  };
  // Decoding happens once and a plus becomes a blank, so a real plus must arrive as %2B. The zero
  // byte row needs its explicit length, or the expected string would be empty.
  const std::vector<Case> cases = {
      {"", ""},
      {"abc", "abc"},
      {"a+b", "a b"},
      {"%2B%2F8%3D", "+/8="},
      {"%2b%2f", "+/"},
      {"%00x", std::string("\0x", 2)},
      {"%E8%AF%86", "\xE8\xAF\x86"},
      {"100%25", "100%"},
      {"++", "  "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

TEST(PercentDecode, RefusesBrokenEscapes) {
  // In "%%41" the first percent sign is followed by "%4", which is not two hex digits; it must not
  // be skipped so that "%41" is read as a letter.
  for (const std::string in : {"%", "%2", "a%G1", "%1G", "abc%", "%%41"}) {
    try {
      PercentDecode(in);
      // Reached when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well.
      ADD_FAILURE() << "accepted " << in;
    } catch (const RequestError& e) {
      EXPECT_EQ(e.fault(), RequestFault::NotFormBody) << in;
    }
  }
}

TEST(ParseFormBody, FindsTypeAndImage) {
  struct Case {
    std::string body, type, image;
  };
  // Order does not matter, unknown fields and empty pairs are skipped, and names are decoded like
  // values ("typ%65"). An image that is present but empty is accepted here; the service refuses
  // the empty picture later, with code 6.
  const std::vector<Case> cases = {
      {"type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj", "webimage", "data:image/png;base64,YWJj"},
      {"image=x&type=webimage", "webimage", "x"},
      {"type=webimage&image=", "webimage", ""},
      {"type=webimage&image", "webimage", ""},
      {"foo=1&type=web+image&&image=a%2Bb&bar", "web image", "a+b"},
      {"typ%65=webimage&image=1", "webimage", "1"},
  };
  for (const auto& c : cases) {
    const RecognitionForm form = ParseFormBody(c.body);
    EXPECT_EQ(form.type, c.type) << c.body;
    EXPECT_EQ(form.image, c.image) << c.body;
  }
}

TEST(ParseFormBody, RefusesMissingOrRepeatedFields) {
  struct Case {
    std::string body;
    RequestFault fault;
  };
  // A repeated field has the same fault as an absent one, so neither the first nor the last
  // silently wins. An empty body is no form at all, while "hello" is a form without the needed
  // fields.
  const std::vector<Case> cases = {
      {"", RequestFault::NotFormBody},
      {"hello", RequestFault::MissingField},
      {"type=webimage", RequestFault::MissingField},
      {"image=abc", RequestFault::MissingField},
      {"type=webimage&image=a&image=b", RequestFault::MissingField},
      {"type=a&type=b&image=c", RequestFault::MissingField},
      {"type=webimage&image=%zz", RequestFault::NotFormBody},
      {"\x89PNG\r\n\x1a\n", RequestFault::MissingField},
  };
  for (const auto& c : cases) {
    try {
      ParseFormBody(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const RequestError& e) {
      EXPECT_EQ(e.fault(), c.fault) << c.body;
    }
  }
}

TEST(ParseDataUrl, ReadsKindAndPayload) {
  struct Case {
    std::string url, kind, payload;
  };
  // Scheme, media type and the base64 mark are matched without regard to case and the kind comes
  // back in lower case, but the payload keeps its case. It starts after the first comma, so "a,b"
  // stays whole.
  const std::vector<Case> cases = {
      {"data:image/png;base64,YWJj", "png", "YWJj"},
      {"data:image/jpg;base64,", "jpg", ""},
      {"DATA:Image/JPEG;BASE64,/9j/", "jpeg", "/9j/"},
      {"data:image/x-icon;base64,AAAB", "x-icon", "AAAB"},
      {"data:image/svg+xml;charset=utf-8;base64,PHN2Zz4=", "svg+xml", "PHN2Zz4="},
      {"data:image/png;base64,a,b", "png", "a,b"},
  };
  for (const auto& c : cases) {
    const DataUrl url = ParseDataUrl(c.url);
    EXPECT_EQ(url.kind, c.kind) << c.url;
    EXPECT_EQ(url.base64, c.payload) << c.url;
  }
}

TEST(ParseDataUrl, RefusesWhatIsNotABase64Picture) {
  // The base64 mark must come last before the comma, other parameters need both a name and an
  // equals sign, and the kind may not be empty, overlong or contain a quote.
  for (const std::string url :
       {"", "YWJj", "http://example/x.png", "data:", "data:image/png;base64", "data:text/plain;base64,YWJj",
        "data:image/;base64,YWJj", "data:image/png,YWJj", "data:image/png;base64;x=y,YWJj",
        "data:image/p\"ng;base64,YWJj", "data:image/png;=x;base64,YWJj", "data:image/png;junk;base64,YWJj",
        "data:image/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;base64,YWJj"}) {
    try {
      ParseDataUrl(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const RequestError& e) {
      EXPECT_EQ(e.fault(), RequestFault::BadDataUrl) << url;
    }
  }
}

TEST(DecodeBase64Strict, DecodesTheStandardAlphabet) {
  struct Case {
    std::string in, out;
  };
  // Four characters carry three bytes; one "=" leaves two bytes and two leave one. Explicit
  // lengths keep the zero bytes in the expected strings.
  const std::vector<Case> cases = {
      {"", ""},
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"+/8=", "\xFB\xFF"},
      {"/9j/4A==", "\xFF\xD8\xFF\xE0"},
      {"AAAA", std::string(3, '\0')},
      {"AAECAw==", std::string("\x00\x01\x02\x03", 4)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Bytes(DecodeBase64Strict(c.in)), c.out) << c.in;
}

TEST(DecodeBase64Strict, RefusesDamagedText) {
  // Covers wrong lengths, misplaced padding, the URL alphabet, white space and unused bits that
  // are not zero. "YR==" would give the same "a" as "YQ==", but R is 010001 and its last four bits
  // must be 0000. The last row is four bytes long, so its length alone does not give it away.
  for (const std::string in : {"Y", "YW", "YWJ", "YWJjY", "YW=j", "Y===", "====", "YQ==YWJj", "YW!j", "YW-j",
                               "YW_j", "YW j", "YWJj\n", "YR==", "YWJ=", "YWK=", "\xC3\xA9\xC3\xA9"}) {
    try {
      DecodeBase64Strict(in);
      ADD_FAILURE() << "accepted " << in;
    } catch (const RequestError& e) {
      EXPECT_EQ(e.fault(), RequestFault::BadBase64) << in;
    }
  }
}

TEST(DecodeBase64Strict, NamesTheBlankThatAnUnencodedPlusLeaves) {
  try {
    // A form turns an unescaped plus into a blank. The text is four characters long, so the blank
    // is the one thing wrong with it, and the message has to say so.
    DecodeBase64Strict("YW J");
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_NE(std::string(e.what()).find("blank"), std::string::npos);
  }
}

TEST(ParseRecognitionBody, TakesTheClientsBody) {
  // "%2B%2F8%3D" becomes "+/8=" and then the bytes FB FF. An empty payload gives empty bytes and
  // no exception.
  const PictureUpload upload =
      ParseRecognitionBody("type=webimage&image=data%3Aimage%2Fjpg%3Bbase64%2C%2B%2F8%3D");
  EXPECT_EQ(upload.kind, "jpg");
  EXPECT_EQ(Bytes(upload.bytes), "\xFB\xFF");
  EXPECT_TRUE(ParseRecognitionBody("type=webimage&image=data%3Aimage%2Fpng%3Bbase64%2C").bytes.empty());
}

TEST(ParseRecognitionBody, RefusesAnotherType) {
  try {
    // The rest of the body is valid, so the type alone can cause the refusal.
    ParseRecognitionBody("type=general&image=data%3Aimage%2Fpng%3Bbase64%2CYWJj");
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_EQ(e.fault(), RequestFault::WrongType);
  }
}

TEST(Reply, SuccessListsLinesWithLocations) {
  // Each entry is the text followed by left, top, width and height. Quotes are escaped, while
  // Chinese characters stay as UTF-8.
  const std::string reply = SuccessReply({{"Hello \"world\"", {1, 2, 30, 12}}, {"识别", {0, 20, 24, 12}}});
  EXPECT_EQ(
      reply,
      "{\"msg\":\"success\",\"data\":{\"words_result_num\":2,\"words_result\":["
      "{\"words\":\"Hello \\\"world\\\"\",\"location\":{\"left\":1,\"top\":2,\"width\":30,\"height\":12}},"
      "{\"words\":\"识别\",\"location\":{\"left\":0,\"top\":20,\"width\":24,\"height\":12}}]}}");
  EXPECT_EQ(SuccessReply({}), "{\"msg\":\"success\",\"data\":{\"words_result_num\":0,\"words_result\":[]}}");
}

TEST(Reply, ErrorsNeverCarryTheSuccessMarker) {
  const std::string marker = "\"msg\":\"success\"";
  // The client knows success by the marker, so no message may form it. Escaping quotes takes care
  // of the second and fourth messages, but the bare word "success" has nothing to escape and would
  // complete the marker between the reply's own quotes.
  for (const std::string message : {"plain", "\"msg\":\"success\"", "success", "x\",\"msg\":\"success"}) {
    const std::string reply = ErrorReply(RequestFault::BadBase64, message);
    EXPECT_EQ(reply.find(marker), std::string::npos) << reply;
    EXPECT_EQ(reply.rfind("{\"error_code\":5,\"msg\":\"", 0), 0u) << reply;
  }
}

TEST(JsonEscape, EscapesControlsAndRepairsBrokenUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\\b\"c", "a\\\\b\\\"c"},
      {"tab\tnl\n", "tab\\u0009nl\\u000a"},
      {"\xE8\xAF\x86", "\xE8\xAF\x86"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE8\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"/", "/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

} // namespace
} // namespace ocrdesk
