/*
 * Stores the driver's pipeline-cache data on disk in a layout that ends in a checksum, and reads
 * it back after matching magic, device, sizes, checksum and the driver's own header, in that
 * order. readPipelineCacheFile vets the opened file and hands its bytes to
 * decodePipelineCacheFile; writePipelineCacheFile prepares the folder, encodes, and renames a
 * finished temporary file into place. CVkRPipelineCacheRecord is the in-memory side: setLoaded
 * takes the keys a run starts from, noteMade adds keys as pipelines are made, and keysToWrite
 * merges both under one mutex.
 */
#include "vkrpipelinecachefile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kplerror.h"
#include "kplhash.h"

namespace TulnOrvo {

namespace {

constexpr char kMagic[8] = {'O', 'R', 'V', 'O', 'P', 'L', 'C', '1'};
constexpr const char* kFunction = "TulnOrvo::pipelineCacheFile";
// Magic, vendor, device, UUID, key count, data size.
constexpr size_t kHeader = 8 + 4 + 4 + 16 + 4 + 8;
// The driver's own header: length, version, vendor, device, UUID.
constexpr size_t kDriverHeader = 16 + 16;

void warn(const std::string& text) { KPL::reportWarningMessage(kFunction, text.c_str()); }

// Lowest byte first whatever the machine's byte order, so that get32 can undo it: 0x01020304 goes
// out as 04 03 02 01.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t checksum(const uint8_t* data, size_t size) {
    uint64_t sum = 0;
    KPL::hashData64(data, uint32_t(size), &sum);
    return sum;
}

// The folder is the user's own directory, not reached through a link; one
// that others may enter is closed to them.
bool ownFolder(const std::string& folder) {
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        warn("The pipeline cache folder " + folder + " is not a folder of this user's own; it is not used");
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
        warn("The pipeline cache folder " + folder + " is open to other users and cannot be closed; it is not used");
        return false;
    }
    return true;
}

// Gives an empty string where there is no parent to make: /a/b yields /a, while /a and a yield
// nothing.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string pipelineCacheFolder() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // Relative values are to be ignored.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/orvo";
    const char* home = std::getenv("HOME");
    std::string base = home && home[0] == '/' ? home : "";
    if (base.empty()) {
        if (const passwd* entry = getpwuid(geteuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
            base = entry->pw_dir;
    }
    return base.empty() ? std::string() : base + "/.cache/orvo";
}

std::string pipelineCacheFileName(const CVkRPipelineCacheDevice& device) {
    static const char kHex[] = "0123456789abcdef";
    std::string name = "pipelines-";
    for (uint8_t b : device.uuid) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name + ".bin";
}

// decodePipelineCacheFile relies on these offsets: magic 0, vendor 8, device 12, UUID 16, key
// count 32, data size 36, keys from 44, then the data and an 8-byte checksum of all before it. Two
// keys and 100 bytes of data make 44 + 16 + 100 + 8 = 168 bytes.
std::vector<uint8_t> encodePipelineCacheFile(const CVkRPipelineCacheDevice& device,
                                             const CVkRPipelineCacheContents& contents) {
    std::vector<uint8_t> out(kMagic, kMagic + 8);
    put32(out, device.vendorId);
    put32(out, device.deviceId);
    out.insert(out.end(), device.uuid, device.uuid + 16);
    put32(out, uint32_t(contents.keys.size()));
    put64(out, contents.data.size());
    for (uint64_t key : contents.keys) put64(out, key);
    out.insert(out.end(), contents.data.begin(), contents.data.end());
    put64(out, checksum(out.data(), out.size()));
    return out;
}

std::string decodePipelineCacheFile(const std::vector<uint8_t>& bytes, const CVkRPipelineCacheDevice& device,
                                    CVkRPipelineCacheContents& out) {
    out = CVkRPipelineCacheContents();
    if (bytes.size() < kHeader + 8 || std::memcmp(bytes.data(), kMagic, 8) != 0) return "not a pipeline cache file";
    const uint8_t* p = bytes.data();
    if (get32(p + 8) != device.vendorId || get32(p + 12) != device.deviceId ||
        std::memcmp(p + 16, device.uuid, 16) != 0)
        return "made for another device";
    const uint64_t keys = get32(p + 32), data = get64(p + 36);
    // The limits are tested before the sum is formed, so a huge stated size cannot wrap around and
    // match the real one.
    if (keys > kVkRPipelineCacheMaxKeys || data > kVkRPipelineCacheMaxData ||
        bytes.size() != kHeader + keys * 8 + data + 8)
        return "cut or of a wrong size";
    if (get64(p + bytes.size() - 8) != checksum(p, bytes.size() - 8)) return "damaged";
    // Data of size zero is accepted without a driver header. Otherwise the 32 header bytes must be
    // there before their fields are compared, and the length the header states must lie within the
    // data.
    const uint8_t* d = p + kHeader + keys * 8;
    // The driver's header must name this device too.
    if (data > 0 && (data < kDriverHeader || get32(d) < kDriverHeader || get32(d) > data || get32(d + 4) != 1 ||
                     get32(d + 8) != device.vendorId || get32(d + 12) != device.deviceId ||
                     std::memcmp(d + 16, device.uuid, 16) != 0))
        return "holding another device's data";
    // out is filled after the last check, so a refused file leaves it empty.
    for (uint64_t i = 0; i < keys; ++i) out.keys.insert(get64(p + kHeader + i * 8));
    out.data.assign(d, d + data);
    return {};
}

EVkRPipelineCacheRead readPipelineCacheFile(const std::string& path, const CVkRPipelineCacheDevice& device,
                                            CVkRPipelineCacheContents& out) {
    out = CVkRPipelineCacheContents();
    // O_NOFOLLOW makes a link in the last place of the path fail to open. The checks below use the
    // descriptor, so they apply to the very file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return EVkRPipelineCacheRead::kMissing;
        warn("The pipeline cache file " + path + " cannot be opened (" + std::strerror(errno) + "); it is ignored");
        return EVkRPipelineCacheRead::kIgnored;
    }
    std::string problem;
    struct stat st {};
    std::vector<uint8_t> bytes;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a plain file";
    } else if (st.st_uid != geteuid()) {
        problem = "another user's";
    } else if (uint64_t(st.st_size) > kHeader + kVkRPipelineCacheMaxKeys * 8 + kVkRPipelineCacheMaxData + 8) {
        problem = "too large";
    } else {
        bytes.resize(size_t(st.st_size));
        size_t done = 0;
        // read may return less than asked, so it is repeated up to the size fstat gave; a file
        // that has shrunk since returns 0 early and ends as unreadable.
        while (done < bytes.size()) {
            const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        if (done != bytes.size()) problem = "unreadable";
    }
    close(fd);
    if (problem.empty()) problem = decodePipelineCacheFile(bytes, device, out);
    if (problem.empty()) return EVkRPipelineCacheRead::kRead;
    out = CVkRPipelineCacheContents();
    warn("The pipeline cache file " + path + " is " + problem + "; it is ignored and written again");
    return EVkRPipelineCacheRead::kIgnored;
}

bool writePipelineCacheFile(const std::string& folder, const CVkRPipelineCacheDevice& device,
                            const CVkRPipelineCacheContents& contents) {
    if (folder.empty()) return false;
    // The cache folder above ours, then ours, when missing.
    const std::string base = parentOf(folder);
    if (!base.empty() && mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        warn("The cache folder " + base + " cannot be made (" + std::strerror(errno) + ")");
        return false;
    }
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        warn("The pipeline cache folder " + folder + " cannot be made (" + std::strerror(errno) + ")");
        return false;
    }
    // EEXIST above does not tell what is there, which may be a link or another user's folder, so
    // this comes before anything is written.
    if (!ownFolder(folder)) return false;
    const std::vector<uint8_t> bytes = encodePipelineCacheFile(device, contents);
    std::string temporary = folder + "/.pipelines-XXXXXX";
    // mkstemp replaces the X's inside temporary itself, and rename and unlink use the result.
    // Lying in the target folder keeps the rename within one file system.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        warn("The pipeline cache file cannot be written in " + folder + " (" + std::strerror(errno) + ")");
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // The bytes must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok) ok = fsync(fd) == 0;
    // Kept because close may set errno itself.
    const int error = errno;
    if (close(fd) != 0) ok = false;
    const std::string path = folder + "/" + pipelineCacheFileName(device);
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    warn("The pipeline cache file " + path + " cannot be written (" + std::strerror(ok ? errno : error) + ")");
    unlink(temporary.c_str());
    return false;
}

// --- The record of a renderer -----------------------------------------------------------

void CVkRPipelineCacheRecord::setLoaded(std::set<uint64_t> keys) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_loaded = std::move(keys);
}

void CVkRPipelineCacheRecord::noteMade(uint64_t key) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_counts.made;
    if (m_loaded.count(key)) ++m_counts.fromFile;
    // Past the limit the counts go on but new keys are dropped, so m_made alone never exceeds what
    // a file may hold.
    if (m_made.size() < kVkRPipelineCacheMaxKeys) m_made.insert(key);
}

CVkRPipelineCacheRecord::CCounts CVkRPipelineCacheRecord::getCounts() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_counts;
}

// out is filled even when the result is false. With 5 and 7 loaded and 5 and 9 made, out becomes
// 5, 7, 9 and the result is true because 9 was not loaded; with 5 alone made it is false.
bool CVkRPipelineCacheRecord::keysToWrite(std::set<uint64_t>& out) const {
    std::lock_guard<std::mutex> guard(m_lock);
    bool fresh = false;
    out = m_made;
    for (uint64_t key : m_made)
        if (!m_loaded.count(key)) fresh = true;
    // The keys of this run first; earlier ones while there is room.
    for (uint64_t key : m_loaded) {
        if (out.size() >= kVkRPipelineCacheMaxKeys) break;
        out.insert(key);
    }
    return fresh;
}

}  // namespace TulnOrvo
