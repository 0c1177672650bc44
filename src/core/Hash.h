#pragma once
// SHA-256 digests as 64 lower-case hex digits; the empty text means failure.
#include <string>
#include <vector>

namespace kelvox {

std::string sha256Hex(const std::string& data);
std::string sha256File(const std::string& path);
// sha256Hex of the concatenation of sha256File(path) + "|" for each path in order.
std::string sha256Files(const std::vector<std::string>& paths);
// Lower-case hex of raw bytes.
std::string toHex(const unsigned char* bytes, std::size_t count);

// Standard base64 (with "=" padding) of `bytes`.
std::string base64Encode(const std::string& bytes);

}  // namespace kelvox
