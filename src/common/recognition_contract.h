#pragma once

#include <cstdint>
#include <string_view>

// What the program and the recognition service agree on: where a request goes, what its form holds
// and how a reply that succeeded reads. Both sides build their texts from these names, so neither can
// change one alone.
namespace ocrdesk::contract {

inline constexpr std::string_view kPath = "/aidemo";
inline constexpr std::uint16_t kPort = 443;

// The form body, form-encoded: type=webimage&image=data:image/KIND;base64,BASE64
inline constexpr std::string_view kTypeField = "type";
inline constexpr std::string_view kTypeValue = "webimage";
inline constexpr std::string_view kImageField = "image";
inline constexpr std::string_view kDataUrlScheme = "data:";
inline constexpr std::string_view kPictureMediaType = "image/";
inline constexpr std::string_view kBase64Parameter = "base64";

// The reply: {"msg":"success","data":{"words_result_num":N,"words_result":[{"words":TEXT,
// "location":{...}},...]}}. The marker, searched as plain bytes, is what success means to the
// program, whatever the JSON around it says.
inline constexpr std::string_view kSuccessMarker = R"("msg":"success")";
inline constexpr std::string_view kDataField = "data";
inline constexpr std::string_view kLineCountField = "words_result_num";
inline constexpr std::string_view kLinesField = "words_result";
inline constexpr std::string_view kWordsField = "words";
inline constexpr std::string_view kLocationField = "location";

} // namespace ocrdesk::contract
