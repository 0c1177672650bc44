// read_file, search_files, list_directory and glob_files: the read-only tools
// over the files of the workspace (and, by absolute path, beyond it, except
// the data folder).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/FileUtil.h"
#include "core/Json.h"
#include "core/Paths.h"
#include "core/ProcessRunner.h"
#include "tools/ToolSupport.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// Glob walks stop at 200 matches. The check runs on entering each folder, after each subfolder and
// after each match.
constexpr std::size_t kGlobLimit = 200;
// The most text read_file answers with in one call.
constexpr std::size_t kReadLimit = 64u << 20;

// Links are followed, and any error reads as "not a directory".
bool isDirectory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The folders a walk has entered, by device and inode, so that a symbolic
// link back to "." or to a parent is not followed round again.
class VisitedFolders {
public:
    // True the first time `folder` (links followed) is seen.
    bool enter(const fs::path& folder) {
        // stat follows links, so a folder and a link to it give the same key. A folder that cannot
        // be stat'ed returns false and is never walked.
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return false;
        return seen_.emplace(st.st_dev, st.st_ino).second;
    }

private:
    std::set<std::pair<dev_t, ino_t>> seen_;
};

// The fallback search: a plain substring test over each file's whole text. It runs when grep is
// not used or cannot answer.
struct SearchWalk {
    std::string query;
    bool recursive = true;
    DataFolderCheck dataFolder;
    VisitedFolders visited;
    std::vector<std::string> matches;

    void walk(const fs::path& folder) {
        std::error_code ec;
        // A folder is marked as entered before it is listed, so a link loop ends the second time
        // the same folder is reached.
        if (!fs::is_directory(folder, ec) || !visited.enter(folder)) return;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            const std::string name = entry.filename().string();
            // Hidden names are skipped, both files and folders.
            if (name.starts_with(".")) continue;
            // is_directory follows links, so a link to a folder is walked like the folder itself.
            // Skipped names and the data folder are never entered.
            if (fs::is_directory(entry, ec)) {
                if (recursive && !isSkippedDir(name) && !dataFolder.contains(entry.string())) walk(entry);
            } else if (!ec && fs::is_regular_file(entry, ec)) {
                // A file reached through a link that points into the data folder is passed over.
                if (it->is_symlink(ec) && dataFolder.contains(entry.string())) continue;
                std::string content;
                // readFile's result is not checked. The query is looked for in whatever text
                // `content` holds afterwards.
                readFile(entry.string(), content);
                // The match is reported as the walked path, folder plus name, not the link's
                // target.
                if (content.find(query) != std::string::npos) matches.push_back((folder / name).string());
            }
            // An error ends the listing of this folder only; the caller's level goes on with its
            // next entry.
            if (ec) return;
        }
    }
};

struct GlobWalk {
    fs::path searchFolder;
    std::string pattern;      // as given
    std::string namePattern;  // without a leading "**/"
    DataFolderCheck dataFolder;
    VisitedFolders visited;
    std::vector<std::string> matches;

    void walk(const fs::path& folder) {
        std::error_code ec;
        if (matches.size() >= kGlobLimit || !fs::is_directory(folder, ec) || !visited.enter(folder)) return;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path entry = it->path();
            const std::string name = entry.filename().string();
            if (name.starts_with(".")) continue;
            if (fs::is_directory(entry, ec)) {
                if (!isSkippedDir(name) && !dataFolder.contains(entry.string())) walk(entry);
                // Once a subfolder fills the limit, this level stops too, so the stop climbs back
                // to the top.
                if (matches.size() >= kGlobLimit) return;
            } else if (!ec && fs::is_regular_file(entry, ec)) {
                if (it->is_symlink(ec) && dataFolder.contains(entry.string())) continue;
                bool match = globMatch(name, namePattern);
                if (!match) {
                    // If the relative path cannot be formed, the rest of this folder is given up.
                    fs::path relative = fs::relative(entry, searchFolder, ec);
                    if (ec) return;
                    match = globMatch(relative.generic_string(), pattern);
                }
                if (match) {
                    matches.push_back((folder / name).string());
                    if (matches.size() >= kGlobLimit) return;
                }
            }
            if (ec) return;
        }
    }
};

constexpr int kGrepTimeoutSeconds = 120;

// Runs grep over `folder` for the search tool; nullopt when grep could not
// answer (not installed, killed, timed out), so the walk takes over. The
// query and the folder travel as arguments, never through a shell line; the
// fixed wrapper only sends grep's complaints to /dev/null.
std::optional<std::vector<std::string>> grepSearch(const std::string& query, const std::string& folder) {
    // The sh wrapper runs grep with every argument after $0 ("sh") through "$@". "-rl" searches
    // recursively and prints only the names of matching files. "-e" keeps a query that starts with
    // "-" from being read as an option, and "--" does the same for the folder.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec grep \"$@\" 2>/dev/null", "sh", "-rl"};
    // Each name in SKIP_DIRS is excluded at any depth.
    for (const char* dir : SKIP_DIRS) argv.push_back(std::string("--exclude-dir=") + dir);
    for (const char* pattern : {"*.o", "*.a", "*.so"}) argv.push_back(std::string("--exclude=") + pattern);
    argv.insert(argv.end(), {"-e", query, "--", folder});

    const ShellResult run = runProgram(".", argv, kGrepTimeoutSeconds);
    // sh answers 127 when grep cannot be found. Other exit codes are kept, so grep's "no match"
    // exit gives an empty list rather than the walk.
    if (run.timedOut || run.exitCode < 0 || run.exitCode == 127) return std::nullopt;
    std::vector<std::string> matches;
    std::size_t start = 0;
    // grep's output is split at line feeds, with trailing "\r" removed and empty lines dropped:
    // "a\nb\n" gives {"a", "b"}.
    while (start < run.output.size()) {
        std::size_t end = run.output.find('\n', start);
        if (end == std::string::npos) end = run.output.size();
        std::string line = run.output.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) matches.push_back(std::move(line));
        start = end + 1;
    }
    return matches;
}

}  // namespace

// '?' matches any one character and '*' matches any run, including "/". On a mismatch the match
// goes back to the last '*' and lets it take one more character. For "ab.cpp" against "*.cpp", the
// star takes "", then "a", then "ab" before ".cpp" matches.
bool globMatch(const std::string& text, const std::string& pattern) {
    std::size_t t = 0, p = 0;
    std::size_t star = std::string::npos, starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == text[t] || pattern[p] == '?')) {
            ++t;
            ++p;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starText = t;
        } else if (star == std::string::npos) {
            return false;
        } else {
            p = star + 1;
            t = ++starText;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string toolReadFile(ToolExecutor& ex, const json& args) {
    const std::string path = resolveWorkspacePath(ex.workspace, getStringArg(args, "path"));
    const int startLine = getIntArg(args, "start_line", 1);
    // 2147483647, the largest int, stands for "to the end of the file".
    const int endLine = getIntArg(args, "end_line", 2147483647);
    if (auto refusal = dataFolderRefusal(path)) return *refusal;

    // O_NONBLOCK: opening a FIFO that has no writer must not wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return toolError("Cannot open file: " + path);
    // The descriptor is closed on every return, including those through the catch blocks.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return toolError("Cannot open file: " + path);
    // Directories, FIFOs and devices are refused after opening.
    if (!S_ISREG(st.st_mode)) return toolError("Not a regular file: " + path);

    const std::string tooLarge = "File too large to read in one call (more than 64 MB): " + path +
                                 "; read it in parts with start_line and end_line";
    // Only a whole-file read is refused up front by size. A range is checked against kReadLimit as
    // its text grows.
    const bool whole = startLine <= 1 && endLine == 2147483647;
    if (whole && static_cast<std::uint64_t>(st.st_size) > kReadLimit) return toolError(tooLarge);

    // Lines are cut at "\n"; only the selected ones are kept, so a range of a
    // large file needs no more memory than the range itself.
    try {
        std::string content;
        long long number = 1;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                return toolError("Cannot read file: " + path);
            }
            if (n == 0) break;
            for (std::size_t at = 0; at < static_cast<std::size_t>(n) && number <= endLine;) {
                const char* end = static_cast<const char*>(std::memchr(buf + at, '\n', n - at));
                const std::size_t stop =
                    end ? static_cast<std::size_t>(end - buf) + 1 : static_cast<std::size_t>(n);
                if (number >= startLine) content.append(buf + at, stop - at);
                // The check runs after each piece is appended, so a long range is refused once its
                // text passes 64 MB.
                if (content.size() > kReadLimit) return toolError(tooLarge);
                at = stop;
                if (end) ++number;
            }
            if (number > endLine) break;
        }
        // A last line without a line feed still ends with one.
        if (!content.empty() && content.back() != '\n') content += '\n';
        return toolResult({{"content", content}, {"path", path}});
    } catch (const std::bad_alloc&) {
        return toolError("Not enough memory to read " + path +
                         "; read it in parts with start_line and end_line");
    } catch (const std::length_error&) {
        return toolError("Not enough memory to read " + path +
                         "; read it in parts with start_line and end_line");
    }
}

// A non-empty query is required, so the walk's substring test never matches an empty query.
std::string toolSearchFiles(ToolExecutor& ex, const json& args) {
    const std::string query = getStringArg(args, "query");
    if (query.empty()) return R"({"error": "query is required"})";
    const std::string folder = resolveWorkspacePath(ex.workspace, getStringArg(args, "directory", "."));
    const bool recursive = getBoolArg(args, "recursive", true);
    if (auto refusal = dataFolderRefusal(folder)) return *refusal;

    SearchWalk search;
    // grep would descend into the data folder when it lies below the search
    // folder; the walk skips it.
    if (recursive && isDirectory(folder) && !search.dataFolder.isBelow(folder)) {
        // grep's paths are returned as it printed them, starting with the folder as given.
        if (auto found = grepSearch(query, folder)) return toolResult({{"matches", *found}});
    }
    search.query = query;
    search.recursive = recursive;
    // walk returns at once for anything that is not a folder, so a file path yields no matches.
    search.walk(folder);
    return toolResult({{"matches", search.matches}});
}

std::string toolListDirectory(ToolExecutor& ex, const json& args) {
    const std::string path = resolveWorkspacePath(ex.workspace, getStringArg(args, "path", "."));
    if (auto refusal = dataFolderRefusal(path)) return *refusal;
    if (!isDirectory(path)) return toolError("Not a directory: " + path);
    json entries = json::array();
    // This form of directory_iterator throws if the folder cannot be listed. It lists hidden names
    // too, in no set order.
    for (const auto& entry : fs::directory_iterator(path))
        entries.push_back(entry.path().filename().string());
    return toolResult({{"entries", entries}, {"path", path}});
}

std::string toolGlobFiles(ToolExecutor& ex, const json& args) {
    const std::string pattern = getStringArg(args, "pattern");
    if (pattern.empty()) return R"({"error": "pattern required"})";
    const std::string folder = resolveWorkspacePath(ex.workspace, getStringArg(args, "directory", "."));
    if (auto refusal = dataFolderRefusal(folder)) return *refusal;

    GlobWalk glob;
    glob.searchFolder = folder;
    glob.pattern = pattern;
    glob.namePattern = pattern.starts_with("**/") ? pattern.substr(3) : pattern;
    glob.walk(folder);
    return toolResult({{"count", glob.matches.size()}, {"matches", glob.matches}});
}

}  // namespace kelvox
