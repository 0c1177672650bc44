#pragma once
// The settings file settings.json in the data folder: one JSON object that the
// settings pages write and the server, the platform settings and the key
// lookups read.
//
// Readers call loadServeSettingsJson, which never fails and never throws.
// Writers go through updateServeSettingsJson only: it takes the file's lock,
// reads the current object, lets the caller change it (keys the caller does
// not touch, unknown ones included, are kept), serialises and replaces the
// file atomically with mode 0600. Any thread may call either.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kelvox {

// <data folder>/settings.json
std::string serveSettingsFilePath();

// The file's object; an empty object when the file is missing, unreadable,
// not JSON, or holds another type at its top level.
nlohmann::json loadServeSettingsJson();

// Read-modify-write of the settings file under its lock. Creates the data
// folder (0700), loads the object as loadServeSettingsJson does and calls
// `change` on it; when `change` returns false nothing is written. A value that
// cannot be serialised (text that is not valid UTF-8) leaves the file exactly
// as it was. Returns false, with a reason in `error` when given, when the
// folder cannot be made, the object cannot be serialised or the write fails;
// true otherwise (also when `change` chose not to write).
bool updateServeSettingsJson(const std::function<bool(nlohmann::json&)>& change,
                             std::string* error = nullptr);

}  // namespace kelvox
