// The render pipeline cache kept between runs: the driver's pipeline-cache
// data, with the keys of the pipelines made from it, in one file per device
// in the user's own cache folder ($XDG_CACHE_HOME/orvo, else ~/.cache/orvo),
// named after the device's pipeline-cache UUID.
//
// The file is another process's output and is read as hostile: sizes are
// checked before anything is allocated, and a file that is unreadable, cut,
// altered, of another device or not the user's own is ignored with a warning
// (KPL::reportWarningMessage) and written again at the end of the run. It is
// written whole into a temporary file and renamed, mode 0600 in a folder of
// mode 0700; a folder that is not the user's own is not used. Nothing here
// throws: every failure is a warning, and the run goes on without the file.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TulnOrvo {

// What a pipeline cache's data belongs to.
struct CVkRPipelineCacheDevice {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    uint8_t uuid[16] = {};
};

struct CVkRPipelineCacheContents {
    std::vector<uint8_t> data;  // the driver's data, its own header first
    std::set<uint64_t> keys;    // the pipelines made into it
};

// Sizes a file may have before it is read.
inline constexpr uint64_t kVkRPipelineCacheMaxData = uint64_t(256) << 20;
inline constexpr uint64_t kVkRPipelineCacheMaxKeys = 65536;

// The cache folder, or empty when neither XDG_CACHE_HOME (absolute) nor a
// home folder is known.
std::string pipelineCacheFolder();
// "pipelines-" and the UUID in 32 lower-case hexadecimal digits, ".bin".
std::string pipelineCacheFileName(const CVkRPipelineCacheDevice& device);

enum class EVkRPipelineCacheRead { kRead, kMissing, kIgnored };
// The file's contents for the device: kMissing (no warning) when there is no
// file, kIgnored (a warning naming why) when it cannot be used.
EVkRPipelineCacheRead readPipelineCacheFile(const std::string& path, const CVkRPipelineCacheDevice& device,
                                            CVkRPipelineCacheContents& out);
// Writes the file in the folder, making the folder (0700) and, when missing,
// the cache folder above it; false after a warning.
bool writePipelineCacheFile(const std::string& folder, const CVkRPipelineCacheDevice& device,
                            const CVkRPipelineCacheContents& contents);

// The file's bytes for the contents, and the check of such bytes (a text
// saying what is wrong with them, or empty).
std::vector<uint8_t> encodePipelineCacheFile(const CVkRPipelineCacheDevice& device,
                                             const CVkRPipelineCacheContents& contents);
std::string decodePipelineCacheFile(const std::vector<uint8_t>& bytes, const CVkRPipelineCacheDevice& device,
                                    CVkRPipelineCacheContents& out);

// A renderer's record of the pipelines it makes: the keys of the file it
// started from, the keys made since, and how many of those the file held.
class CVkRPipelineCacheRecord {
public:
    void setLoaded(std::set<uint64_t> keys);
    void noteMade(uint64_t key);
    struct CCounts {
        uint64_t made = 0;
        uint64_t fromFile = 0;
    };
    CCounts getCounts() const;
    // The keys to write: those loaded and those made, up to the limit; false
    // when nothing new was made.
    bool keysToWrite(std::set<uint64_t>& out) const;

private:
    mutable std::mutex m_lock;
    std::set<uint64_t> m_loaded;
    std::set<uint64_t> m_made;
    CCounts m_counts;
};

}  // namespace TulnOrvo
