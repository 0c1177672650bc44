#pragma once
// Fixture for the tool tests: an executor over the fixture's workspace, and
// helpers to call a tool and read its result.
#include <memory>
#include <string>

#include "core/Json.h"
#include "support/TestEnv.h"
#include "tools/ToolExecutor.h"

namespace kelvox::test {

// A custom tool's script: prints {"result": <its input>} and exits with the
// input's "code" (default 0).
inline constexpr const char* kEchoScript = R"(import json, sys
data = json.load(open(sys.argv[1]))
print(json.dumps({"result": data}))
sys.exit(int(data.get("code", 0)) if isinstance(data, dict) else 0)
)";


class ToolTest : public KelvoxTest {
protected:
    void SetUp() override {
        KelvoxTest::SetUp();
        ex = std::make_unique<ToolExecutor>(workspace, Mode::Agent, ToolExecutor::AskUserCallback{});
    }

    // The raw result text of one call.
    std::string call(const std::string& name, const json& args) { return ex->execute(name, args.dump()); }
    // The result parsed; a result that is not JSON fails the test.
    json callJson(const std::string& name, const json& args) {
        std::string text = call(name, args);
        json parsed = parseJsonOrDiscarded(text);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }
    std::string ws(const std::string& relative) const { return workspace + "/" + relative; }

    std::unique_ptr<ToolExecutor> ex;
};

}  // namespace kelvox::test
