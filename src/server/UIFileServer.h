#pragma once
// The web UI's files: names and checks the UI folder, serves a file out of it
// without ever leaving it, reads its index page with the chosen theme linked,
// and splits the compiled-in document into an editable folder (--ui-init).
//
// Static functions only, no shared mutable state: any thread may call them at
// any time. Refusals and missing files come back as std::nullopt; nothing here
// throws for a bad request path. Nothing is cached, so edits in the folder
// show on the next request.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kelvox {

class UIFileServer {
public:
    // A served file: its bytes and its content type.
    using ServedFile = std::pair<std::string, std::string>;

    // <home>/.kelvox/ui
    static std::string defaultUiDir();
    // True when dir/index.html exists (any kind of entry, links followed).
    static bool isValidUiDir(const std::string& dir);
    // defaultUiDir() for an empty text; else the canonical form of dir, or its
    // absolute form when it cannot be canonicalised. Never fails.
    static std::string resolveUiDir(const std::string& dir);
    // Content type for an extension with its leading dot (".css"), case-blind;
    // "application/octet-stream" when unknown.
    static std::string mimeForExtension(const std::string& extension);
    // The file named by a request path ("/ui/css/style.css", "/favicon.ico")
    // under root. Refuses any ".." in the path, anything that is not a regular
    // file, and anything whose real path lies outside root (absolute paths
    // after the prefix, symbolic links leading out, sibling folders sharing
    // root's name as prefix).
    static std::optional<ServedFile> serveFile(const std::string& root, const std::string& requestPath);
    // dir/index.html with its theme link pointed at /ui/themes/<theme>.css.
    // An empty theme, "default", or a name that is not 1-64 characters of
    // letters, digits, "_" and "-" leaves the page unchanged.
    static std::optional<std::string> getIndexFromDisk(const std::string& dir, const std::string& theme);
    // Writes index.html, css/variables.css, css/style.css, js/app.js and
    // themes/default.css into dir from the compiled-in document. False (and an
    // error log line) when a folder or one of the files cannot be written.
    static bool extractEmbeddedUI(const std::string& dir);
    // The same split applied to any document (the compiled-in one above).
    static bool extractDocument(std::string_view document, const std::string& dir);

    // True for a usable theme name: 1-64 of [A-Za-z0-9_-].
    static bool isValidThemeName(const std::string& theme);
};

}  // namespace kelvox
