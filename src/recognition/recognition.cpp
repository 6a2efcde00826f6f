#include "recognition/recognition.h"

#include "recognition/base64.h"
#include "recognition/build_settings.h"
#include "recognition/form_encode.h"
#include "recognition/text_codec.h"

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <charconv>

namespace ocrdesk {
namespace {

using Utf16 = rapidjson::UTF16<char16_t>;
using JsonDocument = rapidjson::GenericDocument<Utf16>;
using JsonValue = rapidjson::GenericValue<Utf16>;

constexpr std::string_view kRequestPrefix = "type=webimage&image=data%3Aimage%2F";
constexpr std::string_view kRequestInfix = "%3Bbase64%2C";
// Searched as plain bytes: its presence anywhere is what the service's
// success means, whatever the JSON around it says.
constexpr std::string_view kSuccessMarker = R"("msg":"success")";

// The comment and trailing-comma extensions are accepted because they cost
// nothing; no reply relies on them. Iterative parsing keeps deep nesting off
// the call stack.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseFullPrecisionFlag | rapidjson::kParseCommentsFlag |
                                 rapidjson::kParseTrailingCommasFlag;

// Writing a nested "words" value back out recurses, so replies nested deeper
// than this are treated as beyond the reader's limits (not JSON).
constexpr unsigned kMaxNesting = 512;

struct NestingLimit : rapidjson::BaseReaderHandler<Utf16, NestingLimit> {
  unsigned depth = 0;
  bool StartObject() { return ++depth <= kMaxNesting; }
  bool EndObject(rapidjson::SizeType) { return --depth, true; }
  bool StartArray() { return ++depth <= kMaxNesting; }
  bool EndArray(rapidjson::SizeType) { return --depth, true; }
};

void AppendAscii(std::u16string& out, std::string_view ascii) {
  out.append(ascii.begin(), ascii.end());
}

void AppendNumber(std::u16string& out, const JsonValue& value) {
  char buffer[64];
  std::to_chars_result written{};
  if (value.IsUint64()) {
    written = std::to_chars(buffer, buffer + sizeof buffer, value.GetUint64());
  } else if (value.IsInt64()) {
    written = std::to_chars(buffer, buffer + sizeof buffer, value.GetInt64());
  } else {
    // to_chars, not printf: the program runs under the user's locale, whose
    // decimal separator must not leak into the text.
    written =
        std::to_chars(buffer, buffer + sizeof buffer, value.GetDouble(), std::chars_format::general, 15);
  }
  AppendAscii(out, std::string_view(buffer, static_cast<std::size_t>(written.ptr - buffer)));
}

// Only the double quote, the backslash and the slash are escaped; line breaks
// and every other character stand as they are. This is the service client's
// established rendering of nested values, not JSON's own escaping.
void AppendQuoted(std::u16string& out, const char16_t* text, rapidjson::SizeType length) {
  out.push_back(u'"');
  for (rapidjson::SizeType i = 0; i < length; ++i) {
    const char16_t c = text[i];
    if (c == u'"' || c == u'\\' || c == u'/') out.push_back(u'\\');
    out.push_back(c);
  }
  out.push_back(u'"');
}

void AppendCompact(std::u16string& out, const JsonValue& value) {
  switch (value.GetType()) {
  case rapidjson::kNullType:
    AppendAscii(out, "null");
    break;
  case rapidjson::kFalseType:
    AppendAscii(out, "false");
    break;
  case rapidjson::kTrueType:
    AppendAscii(out, "true");
    break;
  case rapidjson::kNumberType:
    AppendNumber(out, value);
    break;
  case rapidjson::kStringType:
    AppendQuoted(out, value.GetString(), value.GetStringLength());
    break;
  case rapidjson::kArrayType: {
    out.push_back(u'[');
    bool first = true;
    for (const auto& element : value.GetArray()) {
      if (!first) out.push_back(u',');
      first = false;
      AppendCompact(out, element);
    }
    out.push_back(u']');
    break;
  }
  case rapidjson::kObjectType: {
    out.push_back(u'{');
    bool first = true;
    for (const auto& member : value.GetObject()) {
      if (!first) out.push_back(u',');
      first = false;
      AppendQuoted(out, member.name.GetString(), member.name.GetStringLength());
      out.push_back(u':');
      AppendCompact(out, member.value);
    }
    out.push_back(u'}');
    break;
  }
  }
}

void AppendWords(std::u16string& out, const JsonValue& element) {
  if (!element.IsObject()) return;
  const auto words = element.FindMember(u"words");
  if (words == element.MemberEnd()) return;
  if (words->value.IsString()) {
    out.append(words->value.GetString(), words->value.GetStringLength());
  } else {
    AppendCompact(out, words->value);
  }
}

const JsonValue* FindWordsResult(const JsonValue& root) {
  if (!root.IsObject()) return nullptr;
  const auto data = root.FindMember(u"data");
  if (data == root.MemberEnd() || !data->value.IsObject()) return nullptr;
  const auto lines = data->value.FindMember(u"words_result");
  if (lines == data->value.MemberEnd() || !lines->value.IsArray()) return nullptr;
  return &lines->value;
}

} // namespace

RecognitionEndpoint DefaultRecognitionEndpoint() {
  RecognitionEndpoint endpoint;
  endpoint.host = std::string(RecognitionHost);
  endpoint.port = RecognitionPort;
  endpoint.options.caPem = std::string(RecognitionCaPem);
  return endpoint;
}

std::string BuildRequestBody(std::string_view kind, std::string_view imageBytes) {
  const std::string encoded = FormEncode(EncodeBase64(imageBytes));
  std::string body;
  body.reserve(kRequestPrefix.size() + kind.size() + kRequestInfix.size() + encoded.size());
  body.append(kRequestPrefix).append(kind).append(kRequestInfix).append(encoded);
  return body;
}

std::string RecognizedText(std::string_view responseText) {
  if (responseText.find(kSuccessMarker) == std::string_view::npos) return std::string(responseText);

  const std::u16string wide = WidenNarrowText(responseText);
  {
    rapidjson::GenericStringStream<Utf16> stream(wide.c_str());
    rapidjson::GenericReader<Utf16, Utf16> reader;
    NestingLimit limit;
    if (reader.Parse<kParseFlags>(stream, limit).IsError()) return std::string(responseText);
  }
  JsonDocument document;
  document.Parse<kParseFlags>(wide.c_str());
  if (document.HasParseError()) return std::string(responseText);

  // A reply with the marker that parses but holds no data.words_result array
  // (top level not an object, data or the array missing, the wrong type) is
  // shown as it came: it tells the user more than an empty box would, and it
  // is what every other unusable reply shows.
  const JsonValue* lines = FindWordsResult(document);
  if (lines == nullptr) return std::string(responseText);

  std::string current;
  for (const auto& element : lines->GetArray()) {
    std::u16string line;
    AppendWords(line, element);
    line += u"\r\n";
    // Narrowing each element's line by itself equals narrowing the joined
    // 16-bit text after every element: narrowing writes well-formed UTF-8,
    // which widens back unchanged, and a line never ends inside a surrogate
    // pair because it ends in CR LF.
    current += NarrowWideText(line);
  }
  return current;
}

} // namespace ocrdesk
