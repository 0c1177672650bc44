// The tool catalogue: built-in definitions, mode filtering, custom tools, the
// responses-API form and the printed lists. The catalogue is process-wide, so
// every test starts from (and leaves) the built-ins alone.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Json.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"
#include "tools/ToolRegistry.h"

namespace kelvox {
namespace {

std::string nameOf(const json& definition) {
    // Reads function.name from a chat-format definition.
    return definition["function"]["name"].get<std::string>();
}

std::vector<std::string> namesOf(const std::vector<json>& definitions) {
    // Keeps catalogue order, so comparisons check order as well as membership.
    std::vector<std::string> names;
    for (const json& d : definitions) names.push_back(nameOf(d));
    return names;
}

json customTool(const std::string& name, const std::string& description = "A custom tool") {
    // Two definitions built from the same name and description compare equal, which the
    // replacement check below relies on.
    return json{{"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", description},
                  {"parameters",
                   {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}}}}}};
}

// Written out here, independently of the catalogue's own table.
const std::set<std::string> kQuestionTools = {
    "read_file",          "search_files",      "list_directory", "glob_files",      "read_url",
    "read_project_notes", "add_memory",        "search_memory",  "forget_memory",   "web_search",
    "x_search",           "ask_user",          "search_assets",  "search_articles", "list_apps",
    "list_services",      "tail_service_logs", "list_subagents", "get_batch",       "list_batches",
    "get_batch_results"};
// Tools Plan adds on top of the Question set: 21 plus these 10 gives Plan's 31.
const std::set<std::string> kPlanTools = {
    "edit_file",         "write_file", "undo_edit",         "read_todos", "create_update_todo",
    "list_custom_tools", "vault_list", "list_api_registry", "db_query",   "app_token"};

// clang-format off
const std::vector<std::string> kCatalogueOrder = {
    "read_file", "search_files", "list_directory", "glob_files", "read_url", "read_project_notes",
    "add_memory", "search_memory", "forget_memory", "web_search", "x_search", "ask_user", "edit_file",
    "write_file", "undo_edit", "run_shell", "run_tests", "read_todos", "create_update_todo",
    "generate_image", "edit_image", "generate_video", "edit_video", "extend_video", "create_tool",
    "modify_tool", "delete_tool", "list_custom_tools", "research_api", "setup_api", "call_api",
    "list_api_registry", "vault_store", "vault_list", "vault_retrieve", "vault_remove", "search_assets",
    "summarize_and_new_chat", "db_query", "save_article", "search_articles", "create_app", "edit_app_file",
    "list_apps", "app_token", "app_db_execute", "app_db_set_cap", "create_service", "manage_service",
    "delete_service", "list_services", "tail_service_logs", "spawn_subagent", "wait_subagent",
    "cancel_subagent", "list_subagents", "batch_submit", "get_batch", "list_batches", "get_batch_results",
    "cancel_batch"};
// clang-format on

class ToolCatalogue : public ::testing::Test {
protected:
    // The catalogue is process-wide, so it is reset both before and after each test.
    void SetUp() override { ToolRegistry::resetForTesting(); }
    void TearDown() override { ToolRegistry::resetForTesting(); }
};

TEST_F(ToolCatalogue, BuiltinDefinitionsMatchGoldenFile) {
    ToolRegistry::registerAll();
    // The second call must neither duplicate nor reorder entries.
    ToolRegistry::registerAll();  // a second call adds nothing
    const std::vector<json> tools = ToolRegistry::getAllTools();
    ASSERT_EQ(tools.size(), 61u);
    EXPECT_EQ(namesOf(tools), kCatalogueOrder);

    std::string printed;
    // One compact JSON definition per line, each ending in a newline, compared whole against the
    // golden file.
    for (const json& t : tools) printed += dumpJson(t) + "\n";
    const std::string golden =
        test::readTextFile(std::string(KELVOX_TEST_DATA) + "/tools/builtin_tool_definitions.jsonl");
    // An empty golden text stops the test here rather than reporting a diff of the whole
    // catalogue.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(printed, golden);
}

TEST_F(ToolCatalogue, MakeToolAlwaysCarriesPropertiesAndRequired) {
    // Even with no properties and no required names, both keys are present. Object keys print in
    // sorted order.
    EXPECT_EQ(
        dumpJson(makeTool("t", "d", json::object(), {})),
        R"({"function":{"description":"d","name":"t","parameters":{"properties":{},"required":[],"type":"object"}},"type":"function"})");
    const json props = {{"path", {{"type", "string"}}}, {"start_line", {{"type", "integer"}}}};
    // The required names keep the order given; they are not sorted.
    EXPECT_EQ(
        dumpJson(makeTool("t", "d", props, {"start_line", "path"})["function"]["parameters"]["required"]),
        R"(["start_line","path"])");
}

TEST_F(ToolCatalogue, ModesOfferTheirToolsInCatalogueOrder) {
    struct Case {
        Mode mode;
        std::size_t count;
    };
    const Case cases[] = {
        {Mode::Question, 21}, {Mode::Plan, 31}, {Mode::Agent, 61}, {static_cast<Mode>(7), 21}};
    for (const Case& c : cases) {
        std::vector<std::string> expected;
        for (const std::string& name : kCatalogueOrder) {
            // The rule: Agent gets every tool, every mode gets the Question set, and Plan adds its
            // own set.
            const bool allowed = c.mode == Mode::Agent || kQuestionTools.count(name) ||
                                 (c.mode == Mode::Plan && kPlanTools.count(name));
            if (allowed) expected.push_back(name);
        }
        const std::vector<std::string> offered = namesOf(ToolRegistry::getToolsForMode(c.mode));
        EXPECT_EQ(offered.size(), c.count) << static_cast<int>(c.mode);
        EXPECT_EQ(offered, expected) << static_cast<int>(c.mode);
    }
}

// toolAllowedForMode is a rule on names alone, while hasTool also needs the name to be in the
// catalogue. So an uncatalogued name passes the rule in Agent yet is never found.
TEST_F(ToolCatalogue, ModeRuleAndLookup) {
    struct Case {
        std::string name;
        bool question, plan, agent;  // allowed by the rule
        bool inCatalogue;
    };
    const Case cases[] = {
        {"read_file", true, true, true, true},
        {"write_file", false, true, true, true},
        {"app_token", false, true, true, true},
        {"run_shell", false, false, true, true},
        {"cancel_subagent", false, false, true, true},
        {"update_project_notes", false, false, true, false},  // executor-only name, not offered
        {"custom_not_registered", false, false, true, false},
        {"Read_File", false, false, true, false},  // names are case-sensitive
    };
    const Mode outOfRange = static_cast<Mode>(-1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toolAllowedForMode(c.name, Mode::Question), c.question);
        EXPECT_EQ(toolAllowedForMode(c.name, Mode::Plan), c.plan);
        EXPECT_EQ(toolAllowedForMode(c.name, Mode::Agent), c.agent);
        // An out-of-range mode follows the Question rule.
        EXPECT_EQ(toolAllowedForMode(c.name, outOfRange), c.question);
        EXPECT_EQ(ToolRegistry::hasTool(c.name, Mode::Question), c.inCatalogue && c.question);
        EXPECT_EQ(ToolRegistry::hasTool(c.name, Mode::Plan), c.inCatalogue && c.plan);
        EXPECT_EQ(ToolRegistry::hasTool(c.name, Mode::Agent), c.inCatalogue && c.agent);
        // Only names in the catalogue count as built-in.
        EXPECT_EQ(isBuiltinToolName(c.name), c.inCatalogue);
    }
}

TEST_F(ToolCatalogue, CustomToolsAreAgentOnlyAndReplacedOnReRegistration) {
    ToolRegistry::registerAll();
    const auto level = spdlog::get_level();
    // Debug level is needed for the registration lines to be captured; the previous level is
    // restored afterwards.
    spdlog::set_level(spdlog::level::debug);
    {
        test::LogCapture log;
        ToolRegistry::registerCustomTool(customTool("custom_weather", "first"));
        ToolRegistry::registerCustomTool(customTool("custom_clock"));
        ToolRegistry::registerCustomTool(customTool("custom_weather", "second"));
        // A replacing registration logs the same line as a first one.
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{"debug ToolRegistry: Registered custom tool 'custom_weather'",
                                            "debug ToolRegistry: Registered custom tool 'custom_clock'",
                                            "debug ToolRegistry: Registered custom tool 'custom_weather'"}));
    }
    spdlog::set_level(level);

    const std::vector<json> all = ToolRegistry::getAllTools();
    // 61 built-ins plus 2 customs makes 63. Re-registering custom_weather moved it after
    // custom_clock, so custom_clock now sits at index 61.
    ASSERT_EQ(all.size(), 63u);
    EXPECT_EQ(nameOf(all[61]), "custom_clock");
    EXPECT_EQ(all[62], customTool("custom_weather", "second"));  // stored exactly as given, moved last
    EXPECT_TRUE(ToolRegistry::isCustomTool("custom_weather"));
    EXPECT_FALSE(ToolRegistry::isCustomTool("read_file"));

    const std::vector<std::string> agent = namesOf(ToolRegistry::getToolsForMode(Mode::Agent));
    ASSERT_EQ(agent.size(), 63u);
    EXPECT_EQ(agent.back(), "custom_weather");
    for (Mode mode : {Mode::Question, Mode::Plan}) {
        const std::vector<std::string> offered = namesOf(ToolRegistry::getToolsForMode(mode));
        EXPECT_EQ(std::count(offered.begin(), offered.end(), "custom_weather"), 0);
        EXPECT_FALSE(ToolRegistry::hasTool("custom_weather", mode));
    }
    EXPECT_TRUE(ToolRegistry::hasTool("custom_weather", Mode::Agent));

    ToolRegistry::removeCustomTool("custom_weather");
    ToolRegistry::removeCustomTool("custom_clock");
    // Removing a name that was never registered is a silent no-op.
    ToolRegistry::removeCustomTool("custom_never_registered");
    EXPECT_FALSE(ToolRegistry::isCustomTool("custom_weather"));
    EXPECT_FALSE(ToolRegistry::hasTool("custom_weather", Mode::Agent));
    // After the removals, the catalogue is back to exactly the built-ins in their order.
    EXPECT_EQ(namesOf(ToolRegistry::getAllTools()), kCatalogueOrder);
}

TEST_F(ToolCatalogue, RefusedRegistrationsLeaveTheCatalogueUnchanged) {
    const std::vector<json> before = ToolRegistry::getAllTools();
    // None of these has a string at function.name, so reading the name throws json::type_error
    // before anything is stored.
    const json malformed[] = {
        json("custom_x"),
        json::object(),
        json{{"type", "function"}},
        json{{"function", "custom_x"}},
        json{{"function", json::object()}},
        json{{"function", {{"name", 5}}}},
        json{{"function", {{"name", nullptr}}}},
    };
    for (const json& def : malformed) {
        EXPECT_THROW(ToolRegistry::registerCustomTool(def), json::type_error) << def.dump();
    }
    for (const char* builtin : {"run_shell", "read_file", "cancel_batch"}) {
        // A built-in name is refused with invalid_argument and is not recorded as custom.
        EXPECT_THROW(ToolRegistry::registerCustomTool(customTool(builtin)), std::invalid_argument) << builtin;
        EXPECT_FALSE(ToolRegistry::isCustomTool(builtin));
    }
    EXPECT_EQ(ToolRegistry::getAllTools(), before);
    // A failed attempt leaves the mode rules as they were: run_shell stays out of Plan.
    EXPECT_FALSE(ToolRegistry::hasTool("run_shell", Mode::Plan));
}

TEST_F(ToolCatalogue, RemovingABuiltinNameTakesItOutUntilAReset) {
    ToolRegistry::registerCustomTool(customTool("custom_weather"));
    // removeCustomTool also removes a built-in name. 61 built-ins minus read_file plus
    // custom_weather is again 61, now starting at search_files.
    ToolRegistry::removeCustomTool("read_file");
    const std::vector<std::string> names = namesOf(ToolRegistry::getAllTools());
    EXPECT_EQ(names.size(), 61u);
    EXPECT_EQ(names.front(), "search_files");
    EXPECT_FALSE(ToolRegistry::hasTool("read_file", Mode::Agent));
    EXPECT_FALSE(ToolRegistry::isCustomTool("read_file"));
    // The printed Question list is rebuilt without read_file.
    EXPECT_EQ(ToolRegistry::chatToolsJson(Mode::Question)->find(R"("name":"read_file")"), std::string::npos);

    // A reset restores every built-in and drops every custom tool.
    ToolRegistry::resetForTesting();
    EXPECT_EQ(namesOf(ToolRegistry::getAllTools()), kCatalogueOrder);
    EXPECT_FALSE(ToolRegistry::isCustomTool("custom_weather"));
    EXPECT_EQ(*ToolRegistry::chatToolsJson(Mode::Agent),
              dumpJson(json(ToolRegistry::getToolsForMode(Mode::Agent))));
}

// Each printed list is a shared handle. While the catalogue is unchanged the same handle comes
// back; a change yields a new text, while a handle already returned keeps its old text.
TEST_F(ToolCatalogue, PrintedListsArePrintedOncePerChange) {
    const Mode modes[] = {Mode::Question, Mode::Plan, Mode::Agent, static_cast<Mode>(7)};
    auto expectCurrent = [&](const char* when) {
        SCOPED_TRACE(when);
        for (Mode mode : modes) {
            const std::vector<json> tools = ToolRegistry::getToolsForMode(mode);
            EXPECT_EQ(*ToolRegistry::chatToolsJson(mode), dumpJson(json(tools)));
            EXPECT_EQ(*ToolRegistry::responsesToolsJson(mode),
                      dumpJson(json(ToolRegistry::toResponsesApiFormat(tools))));
        }
    };
    expectCurrent("built-ins");
    const auto agent = ToolRegistry::chatToolsJson(Mode::Agent);
    const auto question = ToolRegistry::responsesToolsJson(Mode::Question);
    const std::string agentText = *agent;
    // Comparing the handles themselves shows the text was not printed again.
    EXPECT_EQ(ToolRegistry::chatToolsJson(Mode::Agent), agent);  // the same text, not printed again

    ToolRegistry::registerCustomTool(customTool("custom_weather"));
    expectCurrent("with a custom tool");
    EXPECT_NE(*ToolRegistry::chatToolsJson(Mode::Agent), agentText);
    EXPECT_EQ(*agent, agentText);  // a text already handed out never changes
    // A custom tool never reaches Question mode, so its printed responses text stays the same.
    EXPECT_EQ(*ToolRegistry::responsesToolsJson(Mode::Question), *question);

    ToolRegistry::removeCustomTool("custom_weather");
    expectCurrent("after removing it");
    EXPECT_EQ(*ToolRegistry::chatToolsJson(Mode::Agent), agentText);
    const auto unchanged = ToolRegistry::chatToolsJson(Mode::Agent);
    ToolRegistry::removeCustomTool("custom_never_registered");
    // Removing an unknown name is not a change, so the same handle comes back.
    EXPECT_EQ(ToolRegistry::chatToolsJson(Mode::Agent), unchanged);
}

TEST_F(ToolCatalogue, ResponsesApiForm) {
    // In catalogue order these positions are read_file, web_search, x_search and ask_user.
    const json readFile = ToolRegistry::getAllTools()[0];
    const json webSearch = ToolRegistry::getAllTools()[9];
    const json xSearch = ToolRegistry::getAllTools()[10];
    const json askUser = ToolRegistry::getAllTools()[11];
    const json noDescription = json{{"type", "function"}, {"function", {{"name", "custom_bare"}}}};
    const json noName = json{{"function", {{"description", "d"}}}};
    // The two server-side entries always come first, even for an empty input.
    const std::string head = R"({"type":"web_search"}|{"type":"x_search"})";

    struct Case {
        std::vector<json> input;
        std::string expected;  // entries printed and joined by '|'
    };
    // In the second case, the web_search and x_search functions are dropped because the head
    // stands for them, and the rest flatten their function fields to the top level. In the third,
    // entries that are not objects or lack a function object are skipped, a missing description is
    // left out, and a missing name becomes "".
    const Case cases[] = {
        {{}, head},
        {{readFile, webSearch, xSearch, askUser},
         head + "|" +
             dumpJson(json{{"type", "function"},
                           {"name", "read_file"},
                           {"description", readFile["function"]["description"]},
                           {"parameters", readFile["function"]["parameters"]}}) +
             "|" +
             dumpJson(json{{"type", "function"},
                           {"name", "ask_user"},
                           {"description", askUser["function"]["description"]},
                           {"parameters", askUser["function"]["parameters"]}})},
        {{json{{"type", "function"}}, json("read_file"), json(42), noDescription, noName},
         head +
             R"(|{"name":"custom_bare","type":"function"}|{"description":"d","name":"","type":"function"})"},
    };
    for (const Case& c : cases) {
        std::string printed;
        for (const json& entry : ToolRegistry::toResponsesApiFormat(c.input))
            printed += (printed.empty() ? "" : "|") + dumpJson(entry);
        EXPECT_EQ(printed, c.expected);
    }

    const std::vector<json> agent =
        ToolRegistry::toResponsesApiFormat(ToolRegistry::getToolsForMode(Mode::Agent));
    // 61 functions minus the two search functions plus the two server-side entries again gives 61.
    EXPECT_EQ(agent.size(), 61u);  // two server-side entries replace the two search functions

    // A function that is not an object, or a name that is not a string, throws json::type_error
    // rather than being skipped.
    EXPECT_THROW(ToolRegistry::toResponsesApiFormat({json{{"function", "x"}}}), json::type_error);
    EXPECT_THROW(ToolRegistry::toResponsesApiFormat({json{{"function", {{"name", 1}}}}}), json::type_error);
}

}  // namespace
}  // namespace kelvox
