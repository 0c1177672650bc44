/*
 * Turns one self-contained HTML document into an editable UI folder, and serves files and the
 * themed index page back out of such a folder. extractDocument hands the document to
 * splitDocument, writes each piece through writeOrThrow, and writes a generated index.html that
 * links those pieces under /ui/. serveFile maps a request path to a file below the folder's
 * canonical root and picks its type from the extension. The only shared state is function-local
 * static tables and regexes, built once and then only read.
 */
#include "server/UIFileServer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <unordered_map>

#include "core/EmbeddedFiles.h"
#include "core/FileUtil.h"
#include "core/Paths.h"

namespace kelvox {

namespace fs = std::filesystem;

namespace {

// The whitespace set used both by trimBlanks and to drop blanks left at the front of the style
// after the palette is cut out.
constexpr std::string_view kBlanks = " \t\n\r";

// An empty or all-blank input gives an empty view; "  ab \n" gives first=2, last=3 and so "ab".
std::string_view trimBlanks(std::string_view s) {
    auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

// True when `inner` names something strictly below `root` (both canonical).
bool isStrictlyInside(const fs::path& inner, const fs::path& root) {
    // Appending '/' keeps "/srv/ui2/x" from matching root "/srv/ui", and requiring a longer string
    // rejects the root itself; an empty root matches nothing.
    std::string r = root.native();
    std::string i = inner.native();
    if (r.empty()) return false;
    if (r.back() != '/') r += '/';
    return i.size() > r.size() && i.compare(0, r.size(), r) == 0;
}

// The five pieces the folder layout is made of.
struct DocumentParts {
    // A piece whose markers are missing stays empty and is still written out as an (almost) empty
    // file.
    std::string palette, style, script, body, headScripts;
};

// Each piece is cut at the first occurrence of its markers, so repeated markers later in the
// document are ignored.
DocumentParts splitDocument(std::string_view doc) {
    DocumentParts p;
    // Palette: from the first ":root{" to the first "}" after it.
    if (auto start = doc.find(":root{"); start != std::string_view::npos) {
        if (auto end = doc.find('}', start); end != std::string_view::npos)
            p.palette = std::string(doc.substr(start, end - start + 1));
    }
    // Style: between the first <style> and </style>, palette removed.
    if (auto open = doc.find("<style>"); open != std::string_view::npos) {
        // 7 is the length of "<style>".
        auto from = open + 7;
        if (auto close = doc.find("</style>", from); close != std::string_view::npos) {
            p.style = std::string(doc.substr(from, close - from));
            // The palette gets its own file, so it is cut out of the style to avoid defining it
            // twice; only the first copy is removed.
            if (!p.palette.empty()) {
                if (auto at = p.style.find(p.palette); at != std::string::npos) {
                    p.style.erase(at, p.palette.size());
                    auto first = p.style.find_first_not_of(kBlanks);
                    if (first != std::string::npos) p.style.erase(0, first);
                }
            }
        }
    }
    // The inline script: "<script>" followed (after at most one line break)
    // by "(function(){", ending at the document's last "</script>".
    std::size_t inlineOpen = std::string_view::npos;
    std::size_t scriptStart = 0;
    // Each "<script>" is tried in turn, so external script tags are skipped; 8 is the length of
    // "<script>", and a single "\n" or "\r\n" before "(function(){" is allowed.
    for (auto at = doc.find("<script>"); at != std::string_view::npos; at = doc.find("<script>", at + 1)) {
        auto after = at + 8;
        std::size_t skip = 0;
        if (doc.compare(after, 2, "\r\n") == 0) skip = 2;
        else if (doc.compare(after, 1, "\n") == 0) skip = 1;
        if (doc.compare(after + skip, 12, "(function(){") == 0) {
            inlineOpen = at;
            scriptStart = after + skip;
            break;
        }
    }
    // The script runs to the last "</script>" in the document, not the first one after it, so
    // closing tags inside the script body stay in app.js.
    auto lastClose = doc.rfind("</script>");
    if (inlineOpen != std::string_view::npos && lastClose != std::string_view::npos && lastClose >= scriptStart)
        p.script = std::string(doc.substr(scriptStart, lastClose - scriptStart));
    // Body: between "<body>" and the inline script's opening tag.
    if (auto body = doc.find("<body>"); body != std::string_view::npos && inlineOpen != std::string_view::npos &&
                                        inlineOpen >= body + 6)
        p.body = std::string(trimBlanks(doc.substr(body + 6, inlineOpen - body - 6)));
    // External scripts with an absolute http(s) address, closed at once; the
    // tag may carry further attributes (integrity, crossorigin).
    static const std::regex headScript(R"re(<script\s+src="(https?://[^"]+)"(\s+[^<>]*)?></script>)re");
    // sregex_iterator needs std::string iterators, hence the copy; each matched tag is kept whole
    // and ends with a newline.
    std::string whole(doc);
    for (std::sregex_iterator it(whole.begin(), whole.end(), headScript), end; it != end; ++it)
        p.headScripts += it->str() + "\n";
    return p;
}

// Turns a failed atomic write into an exception naming the path; extractDocument catches it, so
// the first failure stops extraction and leaves the files already written in place.
void writeOrThrow(const std::string& path, const std::string& content) {
    std::string error;
    if (!writeFileAtomic(path, content, 0644, &error)) throw std::runtime_error(path + ": " + error);
}

}  // namespace

std::string UIFileServer::defaultUiDir() {
    return joinPath(joinPath(userHomeDirectoryOrFallback(), ".kelvox"), "ui");
}

bool UIFileServer::isValidUiDir(const std::string& dir) {
    std::error_code ec;
    // The error_code overload makes an unreadable or bad path count as invalid instead of
    // throwing.
    return fs::exists(fs::path(dir) / "index.html", ec);
}

std::string UIFileServer::resolveUiDir(const std::string& dir) {
    if (dir.empty()) return defaultUiDir();
    std::error_code ec;
    // canonical needs the path to exist; a folder not yet created falls back to its absolute form,
    // and if even that fails the text is returned as given.
    fs::path canonical = fs::canonical(dir, ec);
    if (!ec) return canonical.string();
    fs::path absolute = fs::absolute(dir, ec);
    return ec ? dir : absolute.string();
}

std::string UIFileServer::mimeForExtension(const std::string& extension) {
    static const std::unordered_map<std::string, std::string> table = {
        {".html", "text/html"},          {".htm", "text/html"},
        {".css", "text/css"},            {".js", "application/javascript"},
        {".mjs", "application/javascript"}, {".json", "application/json"},
        {".png", "image/png"},           {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
        {".svg", "image/svg+xml"},       {".ico", "image/x-icon"},
        {".webp", "image/webp"},         {".woff", "font/woff"},
        {".woff2", "font/woff2"},        {".ttf", "font/ttf"},
        {".otf", "font/otf"},            {".map", "application/json"},
        {".txt", "text/plain"},          {".xml", "application/xml"},
        {".webm", "video/webm"},         {".mp4", "video/mp4"},
        {".mp3", "audio/mpeg"},          {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},
    };
    // ASCII letters only are lowered by adding 32, so ".CSS" becomes ".css" and maps to
    // "text/css".
    std::string lower = extension;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    auto it = table.find(lower);
    return it == table.end() ? "application/octet-stream" : it->second;
}

std::optional<UIFileServer::ServedFile> UIFileServer::serveFile(const std::string& root,
                                                                const std::string& requestPath) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec)) return std::nullopt;
    std::string relative = requestPath;
    // "/ui/css/style.css" becomes "css/style.css" and "/favicon.ico" becomes "favicon.ico"; only
    // one leading slash is removed otherwise.
    if (relative.size() >= 4 && relative.compare(0, 4, "/ui/") == 0) relative.erase(0, 4);
    else if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    // Any ".." substring is refused, including harmless names such as "a..b".
    if (relative.find("..") != std::string::npos) return std::nullopt;
    if (relative.find('\0') != std::string::npos) return std::nullopt;

    // If the rest is still absolute ("/ui//etc/x" gives "/etc/x"), operator/ drops root; the
    // canonical check below refuses such a result.
    fs::path file = fs::path(root) / relative;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    // Both sides are canonical, so links are resolved before the prefix test.
    fs::path realFile = fs::canonical(file, ec);
    if (ec) return std::nullopt;
    fs::path realRoot = fs::canonical(root, ec);
    if (ec || !isStrictlyInside(realFile, realRoot)) return std::nullopt;

    // readFile refuses anything that is not a regular file, so a swap after
    // the checks above still cannot make it read a folder or a device.
    std::string content;
    if (!readFile(realFile.string(), content)) return std::nullopt;
    std::string name = file.filename().string();
    auto dot = name.rfind('.');
    // The type comes from the requested name, not a link target's; "a.tar.gz" gives ".gz", which
    // is unknown, and a name without a dot gets "application/octet-stream".
    std::string type = dot == std::string::npos ? mimeForExtension("") : mimeForExtension(name.substr(dot));
    return ServedFile{std::move(content), std::move(type)};
}

bool UIFileServer::isValidThemeName(const std::string& theme) {
    if (theme.empty() || theme.size() > 64) return false;
    return std::all_of(theme.begin(), theme.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> UIFileServer::getIndexFromDisk(const std::string& dir, const std::string& theme) {
    std::string page;
    if (!readFile(joinPath(dir, "index.html"), page)) return std::nullopt;
    // The name goes into an attribute of the page: anything but a plain name
    // falls back to the default theme, which is the page unchanged.
    if (theme.empty() || theme == "default" || !isValidThemeName(theme)) return page;
    static const std::regex themeLink(R"re(href="/ui/themes/[^"]*\.css")re");
    // Every theme stylesheet link is rewritten: theme "dark" turns href="/ui/themes/default.css"
    // into href="/ui/themes/dark.css".
    return std::regex_replace(page, themeLink, "href=\"/ui/themes/" + theme + ".css\"");
}

bool UIFileServer::extractEmbeddedUI(const std::string& dir) {
    return extractDocument(embeddedUiDocument(), dir);
}

bool UIFileServer::extractDocument(std::string_view document, const std::string& dir) {
    try {
        fs::path root(dir);
        // create_directories throws on failure, which the catch below turns into false.
        for (const char* sub : {"css", "js", "themes"}) fs::create_directories(root / sub);
        DocumentParts p = splitDocument(document);
        // index.html is written last, so a failed extraction leaves no new index.html for
        // isValidUiDir to accept.
        writeOrThrow((root / "css/variables.css").string(), "/* Kelvox Theme Variables */\n" + p.palette + "\n");
        writeOrThrow((root / "css/style.css").string(), "/* Kelvox UI Styles */\n" + p.style + "\n");
        writeOrThrow((root / "js/app.js").string(), p.script + "\n");
        writeOrThrow((root / "themes/default.css").string(), "/* Default theme \xE2\x80\x94 no overrides */\n");
        // The page loads the written files from their /ui/ paths, keeps the theme link that
        // getIndexFromDisk rewrites, and loads app.js after the body markup.
        std::string index =
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1,maximum-scale=1,"
            "interactive-widget=resizes-content,viewport-fit=cover\">\n"
            "<title>Kelvox</title>\n"
            "<link rel=\"stylesheet\" href=\"/ui/css/variables.css\">\n"
            "<link rel=\"stylesheet\" href=\"/ui/css/style.css\">\n"
            "<link id=\"theme-css\" rel=\"stylesheet\" href=\"/ui/themes/default.css\">\n" +
            p.headScripts + "</head>\n<body>\n" + p.body + "\n<script src=\"/ui/js/app.js\"></script>\n</body>\n</html>\n";
        writeOrThrow((root / "index.html").string(), index);
        spdlog::info("Extracted embedded UI to {}", dir);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("Failed to extract UI: {}", e.what());
        return false;
    }
}

}  // namespace kelvox
