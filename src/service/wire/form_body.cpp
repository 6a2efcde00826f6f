/*
 * Takes a form-encoded request body apart, step by step, until the uploaded picture's bytes are
 * left. ParseRecognitionBody runs the chain: the form fields are split and percent-decoded, the
 * type is checked, the image field is read as a data URL, and its payload is decoded from Base64.
 * A step throws RequestError at the first thing it cannot accept, so no partial result comes out.
 * The data URL's payload is a view into the form's image text, which has to stay alive and
 * unchanged until the decoding is done.
 */
#include "service/wire/form_body.h"

#include "common/ascii.h"
#include "common/base64_alphabet.h"
#include "common/recognition_contract.h"

#include <array>

namespace ocrdesk {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' || c == '#' ||
         c == '$' || c == '&' || c == '^' || c == '_' || c == '.' || c == '+' || c == '-';
}

// The longest media subtype we take; real ones are a few letters and the kind ends up in the log.
constexpr std::size_t kMaxKindLength = 32;

// Maps a byte value to its place in the alphabet, or to -1 when it is not in there; the element
// type is signed to hold that mark.
constexpr std::array<std::int8_t, 256> MakeBase64Table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table)
    v = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kBase64Table = MakeBase64Table();

[[noreturn]] void BadBase64(const std::string& why) {
  throw RequestError(RequestFault::BadBase64, "The picture's Base64 text is not valid: " + why);
}

} // namespace

std::string PercentDecode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Checking the bounds before each digit lets a text that ends in "%" or "%4" fail like one
      // with wrong digits. "%2B" gives 2 * 16 + 11 = 43, a "+".
      const int hi = i + 1 < encoded.size() ? HexValue(encoded[i + 1]) : -1;
      const int lo = i + 2 < encoded.size() ? HexValue(encoded[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        throw RequestError(RequestFault::NotFormBody,
                           "The request body is not form-encoded: a \"%\" is not followed by two hexadecimal "
                           "digits");
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

RecognitionForm ParseFormBody(std::string_view body) {
  if (body.empty())
    throw RequestError(RequestFault::NotFormBody,
                       "The request body is empty; the service expects the form fields type and image");
  RecognitionForm form;
  bool haveType = false;
  bool haveImage = false;
  std::size_t start = 0;
  // The body is split before anything is decoded, so a "%26" inside a value is no separator. With
  // <=, a body ending in "&" gets one more round with an empty field; after the last field start
  // is size + 1, which ends the loop.
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view field = body.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    // Without a "=", eq is npos and the whole field is the name; a bare "type" thus counts as
    // given, with an empty value. Names of ignored fields are decoded too, so a bad "%" there
    // refuses the request, while their values are left undecoded.
    const std::string name = PercentDecode(field.substr(0, eq));
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : field.substr(eq + 1);
    if (name == contract::kTypeField) {
      if (haveType)
        throw RequestError(RequestFault::MissingField, "The form field type is given more than once");
      form.type = PercentDecode(rawValue);
      haveType = true;
    } else if (name == contract::kImageField) {
      if (haveImage)
        throw RequestError(RequestFault::MissingField, "The form field image is given more than once");
      form.image = PercentDecode(rawValue);
      haveImage = true;
    }
  }
  if (!haveType) throw RequestError(RequestFault::MissingField, "The request lacks the form field type");
  if (!haveImage) throw RequestError(RequestFault::MissingField, "The request lacks the form field image");
  return form;
}

DataUrl ParseDataUrl(std::string_view url) {
  constexpr std::string_view scheme = contract::kDataUrlScheme;
  constexpr std::string_view image = contract::kPictureMediaType;
  if (!StartsWithAsciiNoCase(url, scheme))
    throw RequestError(RequestFault::BadDataUrl, "The form field image is not a data URL (it must start with "
                                                 "\"data:\")");
  std::string_view rest = url.substr(scheme.size());
  const std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos)
    throw RequestError(RequestFault::BadDataUrl, "The data URL has no \",\" before its data");
  std::string_view header = rest.substr(0, comma);
  DataUrl result;
  result.base64 = rest.substr(comma + 1);

  if (!StartsWithAsciiNoCase(header, image))
    throw RequestError(RequestFault::BadDataUrl, "The data URL's media type is not a picture (image/...)");
  header.remove_prefix(image.size());
  const std::size_t semicolon = header.find(';');
  const std::string_view kind = header.substr(0, semicolon);
  if (kind.empty() || kind.size() > kMaxKindLength)
    throw RequestError(RequestFault::BadDataUrl, "The data URL names no picture kind after \"image/\"");
  for (char c : kind) {
    if (!IsTokenChar(c))
      throw RequestError(RequestFault::BadDataUrl,
                         "The data URL's picture kind holds a character a media type "
                         "cannot have");
    result.kind.push_back(AsciiLower(c));
  }

  bool base64 = false;
  std::string_view params =
      semicolon == std::string_view::npos ? std::string_view{} : header.substr(semicolon);
  // At the top of each round params starts with ";". For ";a=b;base64" the first round takes "a=b"
  // and leaves ";base64"; the second takes "base64" and leaves nothing, as the last parameter
  // must.
  while (!params.empty()) {
    params.remove_prefix(1); // the ';'
    const std::size_t next = params.find(';');
    const std::string_view param = params.substr(0, next);
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next);
    // An empty parameter, as in ";;", fails on the missing "=" before front() is reached, which
    // needs a non-empty view.
    if (EqualsAsciiNoCase(param, contract::kBase64Parameter)) {
      if (!params.empty())
        throw RequestError(RequestFault::BadDataUrl,
                           "In the data URL, \";base64\" must come last before \",\"");
      base64 = true;
    } else if (param.find('=') == std::string_view::npos || param.front() == '=') {
      throw RequestError(RequestFault::BadDataUrl, "The data URL has a malformed parameter");
    }
  }
  if (!base64)
    throw RequestError(RequestFault::BadDataUrl,
                       "The data URL is not Base64-encoded (\";base64\" is missing)");
  return result;
}

std::vector<std::uint8_t> DecodeBase64Strict(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Once this passes, the text consists of whole groups of four, which keeps text[i + k] in range
  // below. Empty text passes and gives no bytes.
  if (text.size() % 4 != 0) {
    if (text.find(' ') != std::string_view::npos)
      BadBase64("it holds a blank (a \"+\" sent without percent-encoding becomes one)");
    BadBase64("its length is not a multiple of four");
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == kBase64Padding) {
        // Padding may fill only the third and fourth places of the last group, since a byte needs
        // at least two characters to carry it.
        if (!last || k < 2) BadBase64("\"=\" stands before the end");
        ++padding;
        values[k] = 0;
        continue;
      }
      // Catches a character after padding within the last group, as in "AB=C".
      if (padding > 0) BadBase64("\"=\" stands before the end");
      values[k] = kBase64Table[static_cast<unsigned char>(c)];
      if (values[k] < 0) {
        if (c == ' ') BadBase64("it holds a blank (a \"+\" sent without percent-encoding becomes one)");
        BadBase64("it holds a character outside the Base64 alphabet");
      }
    }
    const std::uint32_t group =
        (static_cast<std::uint32_t>(values[0]) << 18) | (static_cast<std::uint32_t>(values[1]) << 12) |
        (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    // Padding leaves bits that belong to no byte, and they must be zero so that the same bytes
    // have only one spelling. "TQ==" gives group 0x4D0000 and the byte 0x4D; "TR==" gives
    // 0x4D1000, whose low 16 bits are not zero, and is refused.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
      BadBase64("the bits after its last byte are not zero");
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

PictureUpload ParseRecognitionBody(std::string_view body) {
  RecognitionForm form = ParseFormBody(body);
  if (form.type != contract::kTypeValue)
    throw RequestError(RequestFault::WrongType,
                       "The form field type must be " + std::string(contract::kTypeValue));
  const DataUrl url = ParseDataUrl(form.image);
  PictureUpload upload;
  upload.kind = url.kind;
  upload.bytes = DecodeBase64Strict(url.base64);
  return upload;
}

} // namespace ocrdesk
