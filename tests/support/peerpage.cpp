/*
 * Rasterizes one page by running gs through the shell into a temporary PPM file, then returns that
 * file's bytes and deletes it.
 */
#include "peerpage.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvotest {

std::string peerPage(const std::string& path, uint32_t resolution, uint32_t page, bool antiAliased) {
    namespace fs = std::filesystem;
    // The process id keeps test processes that run side by side from overwriting each other's
    // image; calls within one process reuse the name.
    const std::string out = (fs::temp_directory_path() / ("orvo-peer-page-" + std::to_string(::getpid()) + ".ppm")).string();
    // gs counts pages from 1, so page 0 is asked for as 1.
    const std::string command = "gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=ppmraw -r" + std::to_string(resolution) +
                                (antiAliased ? " -dTextAlphaBits=4 -dGraphicsAlphaBits=4" : "") +
                                " -dFirstPage=" + std::to_string(page + 1) + " -dLastPage=" + std::to_string(page + 1) +
                                " -o '" + out + "' '" + path + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return "";
    std::ifstream in(out, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    fs::remove(out);
    return s.str();
}

}  // namespace orvotest
