/*
 * Converts between Mode and its text forms. Parsing lower-cases ASCII letters and falls back to
 * Question, and the two printers return fixed strings.
 */
#include "core/Mode.h"

namespace kelvox {

Mode modeFromString(const std::string& text) {
    std::string lower = text;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "plan") return Mode::Plan;
    if (lower == "agent") return Mode::Agent;
    return Mode::Question;
}

const char* modeDisplayName(Mode mode) {
    switch (mode) {
        case Mode::Question: return "Question";
        case Mode::Plan: return "Plan";
        case Mode::Agent: return "Agent";
    }
    // Reached only for a value outside the three enumerators, such as a cast integer.
    return "Unknown";
}

const char* modeWord(Mode mode) {
    switch (mode) {
        case Mode::Plan: return "plan";
        case Mode::Agent: return "agent";
        default: return "question";
    }
}

}  // namespace kelvox
