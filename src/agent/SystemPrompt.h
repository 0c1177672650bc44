#pragma once
// The two texts the agent loops build at the start of every run: the system
// prompt (the workspace's VEDA_SYSTEM_PROMPT.md or the built-in one, plus an
// environment section) and the bounded session context snapshot (project
// notes, open to-dos, session memory, recent edits). Read-only, stateless,
// callable from any thread; nothing here throws on missing or malformed files.
// Text read from files is made valid UTF-8 and cut on character boundaries.
#include <cstdint>
#include <string>

namespace kelvox {

// The built-in prompt (Markdown, every line ends with "\n").
extern const char* const DEFAULT_SYSTEM_PROMPT;

// Heading of the user message that carries the snapshot.
inline constexpr const char* SESSION_CONTEXT_HEADING =
    "## Current Session State (refreshed at the start of each run)\n";

// The file's text, cut to at most `maxBytes` bytes and followed by
// "\n... (truncated)" when longer; empty when there is no readable file.
std::string readFileContents(const std::string& path, std::uint64_t maxBytes);

// The prompt file of the workspace, else of its parent folder, else the
// built-in prompt; then "\n\n## Environment\n- Workspace: <workspace>\n".
std::string buildUnifiedPrompt(const std::string& workspace);

// The snapshot; empty when no section has content. With an empty session id
// the project's VEDA_TODOS.json stands for the to-dos and no session memory
// or edit history is read.
std::string loadContextSnapshot(const std::string& workspace, const std::string& sessionId);

}  // namespace kelvox
