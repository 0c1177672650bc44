/*
 * Validates, repairs and cuts UTF-8 text, and guards JSON parsing against deep nesting.
 * validSequenceLength is the one decoder: isValidUtf8 steps through the text by the sequence
 * lengths it gives, and sanitizeUtf8 only rebuilds the text when that check fails. The bounded
 * parsers first scan brackets with tooDeepAt, so too deep a nesting is refused before nlohmann's
 * recursive parser sees it.
 */
#include "core/Json.h"

namespace kelvox {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    // lo and hi bound only the second byte. Narrowed per lead byte, they reject overlong forms
    // (E0, F0), UTF-16 surrogates (ED A0 80 fails since A0 > 9F) and code points above U+10FFFF
    // (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // counts as invalid rather than being read past the end.
    if (i + len > s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

// Offset of the first '[' or '{' that opens a level deeper than `maxDepth`
// (strings skipped), or npos. Malformed text is left to the parser, which
// agrees with this scan on every prefix it accepts.
std::size_t tooDeepAt(std::string_view text, std::size_t maxDepth) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // A backslash skips the byte after it, so an escaped quote does not end the
                // string.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Example with maxDepth 2: in "[[[" the third bracket reaches depth 3, and its offset
            // 2 is returned.
            if (++depth > maxDepth) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = validSequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitizeUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = validSequenceLength(text, i);
        if (n == 0) {
            // One replacement per bad byte, then the scan resumes at the next byte: "a\xFFb"
            // becomes a, U+FFFD, b.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string utf8Truncate(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // text.size() > maxBytes here, so text[cut] is a real byte, the first one dropped. Example:
    // "é" is C3 A9; with maxBytes 1, text[1] is the continuation A9, so cut falls to 0 and the
    // result is empty.
    std::size_t cut = maxBytes;
    // Step back over continuation bytes so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

std::string dumpJson(const json& value, int indent) {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

json parseJsonOrDiscarded(std::string_view text) {
    return parseJsonBoundedOrDiscarded(text, kJsonMaxDepth);
}

json parseJsonBounded(std::string_view text, std::size_t maxDepth) {
    const std::size_t at = tooDeepAt(text, maxDepth);
    if (at != std::string_view::npos) {
        // position_t counts characters read starting at 1, so the error points at the offending
        // bracket. Id 101 is the id json::parse gives its own syntax errors.
        const nlohmann::detail::position_t position{at + 1, at + 1, 0};
        throw json::parse_error::create(
            101, position, "nesting deeper than " + std::to_string(maxDepth) + " levels", nullptr);
    }
    return json::parse(text.begin(), text.end());
}

json parseJsonBoundedOrDiscarded(std::string_view text, std::size_t maxDepth) {
    if (tooDeepAt(text, maxDepth) != std::string_view::npos) return json(json::value_t::discarded);
    // With no callback and exceptions off, nlohmann returns a discarded value for malformed text.
    return json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace kelvox
