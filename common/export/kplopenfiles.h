// The process-wide tracking of files open as inputs: while a source reads a
// file, writable file streams refuse to open it (error 131).
#pragma once

#include <string_view>

#include "kplstream.h"

namespace TulnOrvo {

// Registers the file behind the stream (its absolute path, else its file name
// made absolute); streams with neither are not tracked. Error 16 for null.
void registerOpenSourceStream(const KPL::shared_ptr<KPL::IInputStream>& stream);
// Removes one registration; error 16 for null, 99 when it was never registered.
void unregisterOpenSourceStream(const KPL::shared_ptr<KPL::IInputStream>& stream);
void registerOpenSourceFile(std::string_view path, bool isAbsolute);
void unregisterOpenSourceFile(std::string_view path, bool isAbsolute);
// True when the UTF-8 path names an existing file that is registered.
bool isOpenSourceFile(std::string_view path);
// The tracking switch (on by default); the root object sets it.
void setOpenSourceFileTracking(bool on);

}  // namespace TulnOrvo
