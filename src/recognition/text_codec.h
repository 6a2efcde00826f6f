#pragma once

#include <string>
#include <string_view>

namespace ocrdesk {

// The reply's own UTF-8 reading: one- to three-byte forms only, each giving
// exactly one 16-bit code unit (no surrogate pairs are made), over-long forms
// and surrogate code units taken as they come, first bytes 80-BF read as
// two-byte (80-9F) or three-byte (A0-BF) forms and F0-FF as three-byte forms.
// It fails only when a lead byte 80-FF ends the input, when the second byte of
// a three-byte form ends the input, or when a continuation position holds a
// byte outside 80-BF; then the whole result is empty, nothing partial.
std::u16string DecodeUtf8Units(std::string_view bytes);

// Narrow text is the locale's character set, and that is always UTF-8: Qt 6
// refuses any other locale encoding and switches to C.UTF-8. Widening reads
// strict UTF-8 and puts U+FFFD for each maximal ill-formed subsequence;
// narrowing writes UTF-8, pairing surrogates and putting U+FFFD for a lone
// one. Neither ever fails, so no text is silently dropped.
std::u16string WidenNarrowText(std::string_view narrow);
std::string NarrowWideText(std::u16string_view wide);

// What the HTTPS routine makes of the reply body: the units of
// DecodeUtf8Units narrowed, or the raw bytes unchanged when that gives
// nothing (a body that breaks the UTF-8 rules, or an empty one).
std::string ResponseBytesToText(std::string_view bytes);

} // namespace ocrdesk
