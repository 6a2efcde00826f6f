#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ocrdesk {

// The most that one picture file may bring into memory. The exchange holds the
// bytes several times over (Base64 at 4/3, its form encoding at up to 3 times
// that), so a larger file would exhaust memory rather than reach the service.
inline constexpr std::uint64_t MaxPictureFileBytes = 256ull * 1024 * 1024;

// All bytes of a regular file. Throws ocrdesk::Error "Cannot open file "NAME". WHY"
// with the system's description of the failure.
std::vector<std::uint8_t> ReadWholeFile(const std::string& fileName);

// The system's description of an errno value without its trailing blanks, line
// breaks and full stops.
std::string SystemErrorDescription(int errorNumber);

} // namespace ocrdesk
