// A page of a PDF file as the peer (gs, from scripts/install-deps.sh)
// renders it: a binary PPM of 8-bit RGB, or "" when gs failed.
#pragma once

#include <cstdint>
#include <string>

namespace orvotest {

// Page `page` (from 0) at `resolution` dpi; with `antiAliased` text and
// graphics at 4-bit alpha.
std::string peerPage(const std::string& path, uint32_t resolution, uint32_t page, bool antiAliased = false);

}  // namespace orvotest
