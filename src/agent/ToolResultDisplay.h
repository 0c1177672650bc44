#pragma once
// Short, human-readable account of one tool result for the transcript. The
// model always receives the full result; this text is only shown. Stateless,
// thread-safe, never throws.
#include <string>

#include "core/AgentEvent.h"

namespace kelvox {

// "[Tool] <name>: " followed by the essentials of a few workspace tools'
// results (exit code and output, file content, matches, directory entries) or
// the raw text cut short. `verbose` picks the long limits. Cuts never split a
// UTF-8 character. Reads the outcome's parsed value; parses nothing itself.
std::string formatToolResultForDisplay(const std::string& name, const ToolOutcome& outcome, bool verbose);

}  // namespace kelvox
