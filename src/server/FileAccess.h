#pragma once
// The route files' name for the one path guard of core (core/PathGuard.h).
#include "core/PathGuard.h"

namespace kelvox {

using FolderGuard = PathGuard;

}  // namespace kelvox
