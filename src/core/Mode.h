#pragma once
// The agent's operating mode; the numeric values are the levels the tool
// catalogue compares (a tool is allowed in its minimum mode and above).
#include <string>

namespace kelvox {

enum class Mode : int { Question = 0, Plan = 1, Agent = 2 };

// "question", "plan", "agent" in any ASCII case; anything else gives Question.
Mode modeFromString(const std::string& text);
// "Question", "Plan", "Agent", or "Unknown" for any other value.
const char* modeDisplayName(Mode mode);
// "question", "plan", "agent" (the stored form), "question" for other values.
const char* modeWord(Mode mode);

}  // namespace kelvox
