#include "recognition/reply_text.h"

#include "common/recognition_contract.h"
#include "recognition/json.h"
#include "recognition/text_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

namespace ocrdesk {
namespace {

// JSON's grammar lets an escape name one half of a surrogate pair alone ("\uDFAA"), and 16-bit
// text can hold that unit as it stands. RapidJSON's own UTF-16 writer insists on whole characters
// (an assertion, so a debug build would abort), so the parser writes a lone half as its one unit;
// the narrowing later replaces it like any other unit that has no narrow form.
struct ReplyUtf16 : rapidjson::UTF16<char16_t> {
  template <typename OutputStream> static void Encode(OutputStream& os, unsigned codepoint) {
    if (codepoint >= 0xD800 && codepoint <= 0xDFFF)
      os.Put(static_cast<Ch>(codepoint));
    else
      rapidjson::UTF16<char16_t>::Encode(os, codepoint);
  }
};

using Utf16 = ReplyUtf16;
using JsonDocument = rapidjson::GenericDocument<Utf16>;
using JsonValue = rapidjson::GenericValue<Utf16>;

// The reply's field names in the parser's 16-bit units.
struct ReplyKeys {
  std::u16string data, lines, words;
};

const ReplyKeys& Keys() {
  const auto wide = [](std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); };
  static const ReplyKeys keys{wide(contract::kDataField), wide(contract::kLinesField),
                              wide(contract::kWordsField)};
  return keys;
}

// The comment and trailing-comma extensions are accepted because they cost
// nothing; no reply relies on them. Iterative parsing keeps deep nesting off
// the call stack. Numbers arrive as their text and are converted by
// NumberToValue: the library's own conversion of long decimals reads outside
// its power table and shifts by negative amounts for inputs such as a zero
// with many fraction digits. Parsing happens in place because this library
// version garbles a number's text when it copies it into 16-bit units.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag |
                                 rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag |
                                 rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag;

// Writing a nested "words" value back out recurses, so replies nested deeper
// than this are treated as beyond the reader's limits (not JSON).
constexpr unsigned kMaxNesting = 512;

// Decimal order of magnitude of a JSON number's text (digits before the point
// plus the exponent, less the zeros that lead the fraction), to tell an
// underflow from an overflow.
long long DecimalOrder(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    for (char c : digits)
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  std::string_view mantissa = number.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  long long order = 0;
  const std::size_t firstNonZero = mantissa.find_first_of("123456789");
  if (firstNonZero == std::string_view::npos) return std::numeric_limits<long long>::min();
  order = firstNonZero < point ? static_cast<long long>(point - firstNonZero)
                               : -static_cast<long long>(firstNonZero - point - 1);
  return order + exponent;
}

// Builds the document from the parser's events, converting numbers itself
// and refusing nesting beyond kMaxNesting.
class DocumentBuilder {
public:
  explicit DocumentBuilder(JsonDocument& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool RawNumber(const char16_t* text, rapidjson::SizeType length, bool) {
    std::string number(text, text + length);
    return NumberToValue(number);
  }
  bool String(const char16_t* text, rapidjson::SizeType length, bool copy) {
    return document_.String(text, length, copy);
  }
  bool Key(const char16_t* text, rapidjson::SizeType length, bool copy) {
    return document_.Key(text, length, copy);
  }
  bool StartObject() { return ++depth_ <= kMaxNesting && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType members) { return --depth_, document_.EndObject(members); }
  bool StartArray() { return ++depth_ <= kMaxNesting && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return --depth_, document_.EndArray(elements); }

private:
  // Integers within 64 bits keep every digit; everything else becomes the
  // nearest double. A number too large for a double is beyond the reader's
  // limits; one too small for it is zero.
  bool NumberToValue(const std::string& number) {
    const char* begin = number.data();
    const char* end = begin + number.size();
    if (number.find_first_of(".eE") == std::string::npos) {
      if (number.front() == '-') {
        std::int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec == std::errc() && ptr == end) return document_.Int64(value);
      } else {
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec == std::errc() && ptr == end) return document_.Uint64(value);
      }
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::general);
    if (ec == std::errc() && ptr == end) return document_.Double(value);
    if (ec == std::errc::result_out_of_range && DecimalOrder(number) < 0) {
      return document_.Double(number.front() == '-' ? -0.0 : 0.0);
    }
    return false;
  }

  JsonDocument& document_;
  unsigned depth_ = 0;
};

// Parses the first complete JSON value of the text, or gives nothing. The
// document's strings point into `text`, which it rewrites.
bool ParseReply(std::u16string& text, JsonDocument& document) {
  bool parsed = false;
  auto generate = [&](JsonDocument& target) {
    DocumentBuilder builder(target);
    rapidjson::GenericInsituStringStream<Utf16> stream(text.data());
    rapidjson::GenericReader<Utf16, Utf16> reader;
    parsed = !reader.Parse<kParseFlags>(stream, builder).IsError();
    return parsed;
  };
  document.Populate(generate);
  return parsed;
}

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

// The items between the brackets, separated by commas.
template <class Items, class AppendItem>
void AppendJoined(std::u16string& out, char16_t open, const Items& items, AppendItem appendItem,
                  char16_t close) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(u',');
    first = false;
    appendItem(item);
  }
  out.push_back(close);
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
  case rapidjson::kArrayType:
    AppendJoined(
        out, u'[', value.GetArray(), [&](const JsonValue& element) { AppendCompact(out, element); }, u']');
    break;
  case rapidjson::kObjectType:
    AppendJoined(
        out, u'{', value.GetObject(),
        [&](const auto& member) {
          AppendQuoted(out, member.name.GetString(), member.name.GetStringLength());
          out.push_back(u':');
          AppendCompact(out, member.value);
        },
        u'}');
    break;
  }
}

void AppendWords(std::u16string& out, const JsonValue& element) {
  if (!element.IsObject()) return;
  const auto words = element.FindMember(Keys().words.c_str());
  if (words == element.MemberEnd()) return;
  if (words->value.IsString()) {
    out.append(words->value.GetString(), words->value.GetStringLength());
  } else {
    AppendCompact(out, words->value);
  }
}

const JsonValue* FindWordsResult(const JsonValue& root) {
  if (!root.IsObject()) return nullptr;
  const auto data = root.FindMember(Keys().data.c_str());
  if (data == root.MemberEnd() || !data->value.IsObject()) return nullptr;
  const auto lines = data->value.FindMember(Keys().lines.c_str());
  if (lines == data->value.MemberEnd() || !lines->value.IsArray()) return nullptr;
  return &lines->value;
}

// The shown lines of a reply, or nothing when it does not parse. A reply
// that parses but holds no data.words_result array (top level not an object,
// data or the array missing, the wrong type) gives nothing too: shown as it
// came, it tells the user more than an empty box would, and it is what every
// other unusable reply shows.
std::optional<std::string> LinesOfReply(std::string_view responseText) {
  std::u16string wide = WidenNarrowText(responseText);
  JsonDocument document;
  if (!ParseReply(wide, document)) return std::nullopt;
  const JsonValue* lines = FindWordsResult(document);
  if (lines == nullptr) return std::nullopt;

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

} // namespace

ShownReply ShowReply(std::string_view responseText) {
  if (responseText.find(contract::kSuccessMarker) == std::string_view::npos) return {std::string(responseText)};
  try {
    if (auto lines = LinesOfReply(responseText)) return {*std::move(lines), true};
  } catch (const JsonAssumptionBroken&) {
    // The reader met text it was not written for: as far as the window is
    // concerned, no JSON, and never an abort.
  }
  return {std::string(responseText)};
}

std::string RecognizedText(std::string_view responseText) {
  return ShowReply(responseText).text;
}

} // namespace ocrdesk
