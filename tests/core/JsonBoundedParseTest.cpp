// The bounded JSON parsers: nesting past the limit counts as not parseable,
// so a parsed value can always be printed again.
#include <gtest/gtest.h>

#include <string>

#include "core/Json.h"

namespace kelvox {
namespace {

std::string nested(std::size_t depth, const std::string& inner = "1") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"k\":";
    text += inner;
    for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
    return text;
}

TEST(JsonBoundedParse, NestingPastTheLimitIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    const Case cases[] = {
        {"at the limit", nested(kJsonMaxDepth), true},
        {"one level past", nested(kJsonMaxDepth + 1), false},
        {"100,000 levels", nested(100000), false},
        {"100,000 unclosed", std::string(100000, '['), false},
        {"brackets inside strings do not count", nested(10, '"' + std::string(2000, '[') + "\\\"{\""), true},
        {"malformed", "{\"a\":", false},
        {"scalar", "\"x\"", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        json value = parseJsonBoundedOrDiscarded(tc.text);
        EXPECT_EQ(!value.is_discarded(), tc.parses);
        if (tc.parses) {
            EXPECT_EQ(dumpJson(value), tc.text);  // printing a value that was accepted is safe
            EXPECT_EQ(parseJsonBounded(tc.text), value);
        } else {
            EXPECT_THROW(parseJsonBounded(tc.text), json::parse_error);
        }
    }
    EXPECT_TRUE(parseJsonBoundedOrDiscarded("[[1]]", 1).is_discarded());
    EXPECT_FALSE(parseJsonBoundedOrDiscarded("[[1]]", 2).is_discarded());
}

}  // namespace
}  // namespace kelvox
