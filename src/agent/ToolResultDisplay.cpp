/*
 * Builds the transcript line for one tool result: a "[Tool] <name>: " header followed by either a
 * per-tool summary or the raw result text cut to a limit. formatToolResultForDisplay picks the
 * compact or verbose limit set. It handles results with no parsed value, non-object values and
 * "error" members first, then asks appendSpecialForm for a per-tool form. Helpers that meet a
 * member of an unexpected kind throw UnexpectedShape. The catch in formatToolResultForDisplay
 * turns any such exception into the generic raw-text form, so a partly built special form is
 * discarded.
 */
#include "agent/ToolResultDisplay.h"

#include <cstdint>
#include <stdexcept>

#include "core/Json.h"

namespace kelvox {

namespace {

// Per-mode caps: entries and matches count list items shown, while content, output and raw count
// bytes of text.
struct DisplayLimits {
    std::size_t entries;
    std::size_t matches;
    std::size_t content;
    std::size_t output;
    std::size_t raw;
};

// Compact: 12 directory entries, 8 matches, 400 bytes of file content, 500 of shell output and 200
// of raw text. Verbose raises the counts to 200 and the text caps to 64 KiB.
constexpr DisplayLimits kCompact{12, 8, 400, 500, 200};
constexpr DisplayLimits kVerbose{200, 200, 65536, 65536, 65536};

// Thrown when a parsed result has a shape the special forms cannot show; the
// caller then falls back to the generic form.
struct UnexpectedShape : std::runtime_error {
    UnexpectedShape() : std::runtime_error("unexpected result shape") {}
};

// Only text longer than `raw` bytes is cut and gets "..."; for example, 250 bytes with raw 200
// shows at most 200 bytes followed by "...".
std::string genericForm(const std::string& header, const std::string& result, std::size_t raw) {
    if (result.size() <= raw) return header + result;
    return header + utf8Truncate(result, raw) + "...";
}

// Returns a reference into the json value. Any non-string throws, so the whole special form is
// abandoned.
const std::string& asString(const json& value) {
    if (!value.is_string()) throw UnexpectedShape();
    return value.get_ref<const std::string&>();
}

// Items of a "matches"/"entries" member: an array's elements; null and an
// empty object hold none; anything else cannot be listed.
const json::array_t* listItems(const json& value) {
    // Static so the returned pointer stays valid after return; every call shares it and nothing
    // writes to it.
    static const json::array_t kNone;
    if (value.is_null()) return &kNone;
    if (value.is_array()) return &value.get_ref<const json::array_t&>();
    if (value.is_object() && value.empty()) return &kNone;
    throw UnexpectedShape();
}

// Prefixes each line with four spaces, leaves empty lines empty and drops a final newline:
// "a\n\nb\n" gives "    a\n\n    b", because the loop stops once start passes the end.
std::string indentBlock(const std::string& text) {
    std::string block;
    std::size_t start = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (!first) block += '\n';
        first = false;
        if (end > start) block += "    " + text.substr(start, end - start);
        start = end + 1;
    }
    return block;
}

// A string error is shown as is. An object's "message" must be a string, or UnexpectedShape is
// thrown. Anything else is printed as JSON text.
std::string errorText(const json& error) {
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object()) {
        auto it = error.find("message");
        if (it != error.end()) return asString(*it);
    }
    return dumpJson(error);
}

// Booleans map to 1 or 0, and floats are truncated toward zero (2.9 becomes 2); any other kind
// throws.
std::int64_t exitCodeValue(const json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
    throw UnexpectedShape();
}

// Returns false when the name has no special form for this object.
bool appendSpecialForm(std::string& out, const std::string& name, const json& obj, const DisplayLimits& lim) {
    // "ok" depends only on a "status" member existing, not on its value. An object with neither
    // member shows the header alone.
    if (name == "edit_file") {
        if (obj.contains("status")) out += "ok";
        if (auto it = obj.find("path"); it != obj.end()) out += " (" + asString(*it) + ")";
        return true;
    }
    if (name == "run_shell" || name == "run_tests") {
        if (auto it = obj.find("exit_code"); it != obj.end())
            out += "exit " + std::to_string(exitCodeValue(*it));
        if (auto it = obj.find("stdout"); it != obj.end()) {
            std::string text = asString(*it);
            // The marker line goes through indentBlock too, so it ends up indented by eight spaces
            // under the four-space output lines.
            if (text.size() > lim.output) text = utf8Truncate(text, lim.output) + "\n    ...";
            std::string block = indentBlock(text);
            if (!block.empty()) out += "\n" + block;
        }
        return true;
    }
    if (name == "read_file" || name == "read_project_notes") {
        if (auto it = obj.find("content"); it != obj.end()) {
            std::string text = asString(*it);
            // File content is not indented; the truncation marker sits on its own line.
            if (text.size() > lim.content) text = utf8Truncate(text, lim.content) + "\n...";
            out += "\n" + text;
        }
        return true;
    }
    if (name == "search_files") {
        auto it = obj.find("matches");
        // Without the member, returning false sends the caller to the generic form.
        if (it == obj.end()) return false;
        const auto* items = listItems(*it);
        for (std::size_t i = 0; i < items->size() && i < lim.matches; ++i)
            out += "\n    " + asString((*items)[i]);
        // "..." appears only when there are more matches than the limit, not when the count equals
        // it.
        if (items->size() > lim.matches) out += "\n    ...";
        return true;
    }
    if (name == "list_directory") {
        auto it = obj.find("entries");
        if (it == obj.end()) return false;
        const auto* items = listItems(*it);
        for (std::size_t i = 0; i < items->size() && i < lim.entries; ++i)
            out += (i == 0 ? "\n    " : " ") + asString((*items)[i]);
        if (items->size() > lim.entries) out += " ...";
        return true;
    }
    return false;
}

// For these tools a parsed value that is not an object shows the header with no text; search_files
// and list_directory instead show raw text.
bool headerOnlyWhenNotObject(const std::string& name) {
    return name == "edit_file" || name == "run_shell" || name == "run_tests" || name == "read_file" ||
           name == "read_project_notes";
}

}  // namespace

std::string formatToolResultForDisplay(const std::string& name, const ToolOutcome& outcome, bool verbose) {
    const DisplayLimits& lim = verbose ? kVerbose : kCompact;
    const std::string header = "[Tool] " + name + ": ";
    const std::string& result = outcome.text;
    // Without a parsed value the raw text is the only source.
    if (!outcome.value) return genericForm(header, result, lim.raw);
    const json& parsed = *outcome.value;
    try {
        if (!parsed.is_object()) {
            return headerOnlyWhenNotObject(name) ? header : genericForm(header, result, lim.raw);
        }
        // An "error" member takes precedence over the special form for every tool name.
        if (auto it = parsed.find("error"); it != parsed.end()) {
            return header + "error: " + errorText(*it);
        }
        std::string out = header;
        // On false, the partly built `out` is dropped and the generic form is built from the
        // original text.
        if (appendSpecialForm(out, name, parsed, lim)) return out;
    } catch (const std::exception&) {
        // Unexpected member kinds: show the raw text instead.
    }
    return genericForm(header, result, lim.raw);
}

}  // namespace kelvox
