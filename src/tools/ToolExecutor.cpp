#include "tools/ToolExecutor.h"

#include <exception>
#include <utility>

#include "core/Json.h"
#include "tools/ToolRegistry.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace {

using ToolBlock = std::string (*)(ToolExecutor&, const json&);

struct BlockEntry {
    const char* name;
    ToolBlock run;
};

// The tool blocks in their fixed dispatch order. A custom tool runs in place
// of any built-in that comes after the test runner, never before it.
constexpr BlockEntry kBlocksBeforeCustom[] = {
    {"read_file", toolReadFile},
    {"search_files", toolSearchFiles},
    {"list_directory", toolListDirectory},
    {"glob_files", toolGlobFiles},
    {"read_url", toolReadUrl},
    {"web_search", toolWebSearch},
    {"x_search", toolXSearch},
    {"read_project_notes", toolReadProjectNotes},
    {"update_project_notes", toolUpdateProjectNotes},
    {"add_memory", toolAddMemory},
    {"search_memory", toolSearchMemory},
    {"forget_memory", toolForgetMemory},
    {"read_todos", toolReadTodos},
    {"create_update_todo", toolCreateUpdateTodo},
    {"ask_user", toolAskUser},
    {"edit_file", toolEditFile},
    {"write_file", toolWriteFile},
    {"undo_edit", toolUndoEdit},
    {"run_shell", toolRunShell},
    {"run_tests", toolRunTests},
};

constexpr BlockEntry kBlocksAfterCustom[] = {
    {"generate_image", toolGenerateImage},
    {"edit_image", toolEditImage},
    {"generate_video", toolGenerateVideo},
    {"edit_video", toolEditVideo},
    {"extend_video", toolExtendVideo},
    {"summarize_and_new_chat", toolSummarizeAndNewChat},
    {"create_tool", toolCreateTool},
    {"modify_tool", toolModifyTool},
    {"delete_tool", toolDeleteTool},
    {"list_custom_tools", toolListCustomTools},
    // Asset search, outside APIs, vault, knowledge base and database.
    {"search_assets", toolSearchAssets},
    {"research_api", toolResearchApi},
    {"setup_api", toolSetupApi},
    {"call_api", toolCallApi},
    {"list_api_registry", toolListApiRegistry},
    {"vault_store", toolVaultStore},
    {"vault_list", toolVaultList},
    {"vault_retrieve", toolVaultRetrieve},
    {"vault_remove", toolVaultRemove},
    {"db_query", toolDbQuery},
    {"save_article", toolSaveArticle},
    {"search_articles", toolSearchArticles},
    {"spawn_subagent", toolSpawnSubagent},
    {"wait_subagent", toolWaitSubagent},
    {"cancel_subagent", toolCancelSubagent},
    {"list_subagents", toolListSubagents},
    {"batch_submit", toolBatchSubmit},
    {"get_batch", toolGetBatch},
    {"list_batches", toolListBatches},
    {"get_batch_results", toolGetBatchResults},
    {"cancel_batch", toolCancelBatch},
    {"create_app", toolCreateApp},
    {"edit_app_file", toolEditAppFile},
    {"list_apps", toolListApps},
    {"app_token", toolAppToken},
    {"app_db_execute", toolAppDbExecute},
    {"app_db_set_cap", toolAppDbSetCap},
    {"create_service", toolCreateService},
    {"manage_service", toolManageService},
    {"list_services", toolListServices},
    {"delete_service", toolDeleteService},
    {"tail_service_logs", toolTailServiceLogs},
};

std::string dispatch(ToolExecutor& ex, const std::string& name, const std::string& arguments,
                     const json& args) {
    for (const auto& block : kBlocksBeforeCustom)
        if (name == block.name) return block.run(ex, args);
    if (ToolRegistry::isCustomTool(name)) return runCustomTool(ex, name, arguments, args);
    for (const auto& block : kBlocksAfterCustom)
        if (name == block.name) return block.run(ex, args);
    // A name the catalogue holds but this build has no block for (tool
    // families not available yet) answers like an unknown tool.
    return toolError("Unknown tool: " + name);
}

}  // namespace

ToolExecutor::ToolExecutor(const std::string& workspace, Mode mode, AskUserCallback askUser)
    : workspace(workspace), mode(mode), askUser(std::move(askUser)) {}

ToolExecutor::~ToolExecutor() = default;

std::string ToolExecutor::execute(const std::string& name, const std::string& arguments) {
    if (!ToolRegistry::hasTool(name, mode)) return toolError("Unknown tool: " + name);

    json args = json::object();
    if (!arguments.empty()) {
        try {
            args = parseJsonBounded(arguments);
        } catch (const json::exception& e) {
            return toolError(std::string("Invalid JSON arguments: ") + e.what());
        }
    }

    try {
        return dispatch(*this, name, arguments, args);
    } catch (const std::exception& e) {
        return toolError(e.what());
    } catch (...) {
        return toolError("Tool failed with an unknown error");
    }
}

ToolOutcome ToolExecutor::run(const std::string& name, const std::string& arguments) {
    return ToolOutcome::fromText(execute(name, arguments));
}

}  // namespace kelvox
