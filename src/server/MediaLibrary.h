#pragma once
// The media library now lives in core, so the tools can share it.
#include "core/MediaLibrary.h"
