/*
 * Keeps a map from font names to font files, stored in a text file so that fonts need not be
 * reopened at each start. The constructor loads the map file, scanFolders brings it up to date
 * with the disk, and writeMapFile saves it if m_changed is set. m_names leads from a PostScript or
 * full name to a path and face; m_files lists the paths already examined, with true for those that
 * gave a name. The map file's modification time is the mark against which the scan judges files as
 * changed.
 */
#include "fontmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "domfont.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kplplatform.h"
#include "kplstream.h"
#include "kplstreamclasses.h"

namespace KPL {

// Counts the files tried as fonts, over all maps of the process; those turned away by their
// signature are not counted.
std::atomic<uint64_t> CFontMap::s_opened{0};

namespace {

const char* const kPlace = "common\\support\\fontmap";
const char* const kNoFont = "-No Font-";

// Bounds of the folder walk and of one file's faces: a font folder is a tree
// that may hold links and any number of files, a collection any face count.
constexpr int kMaxDepth = 16;
// One budget for a whole scan, shared by all its folders.
constexpr size_t kMaxFiles = 65536;
constexpr uint32_t kMaxFaces = 1024;

[[noreturn]] void fail(int code, int line) { throwKPLError(code, kPlace, line); }

// Error 1 (the SDK in an unstable state) is never swallowed.
void passPanic(const IKPLError& e) {
    // A bare throw passes on the exception being handled, so this may be called only from inside a
    // catch block.
    if (e.getErrorCode() == KPL_ERR_PANIC) throw;
}

// A name takes one whole line of the map file; a line end inside it would put the pairs of lines
// out of step.
std::string withoutLineEnds(const KPLSysString& text) {
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n') s += c;
    return s;
}

// The next line of the text from at: it ends at CR LF, LF CR, CR, LF or the end. False when none is left.
bool nextLine(const std::string& text, size_t& at, std::string& line) {
    if (at >= text.size()) return false;
    const size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) {
        line.assign(text, at, std::string::npos);
        at = text.size();
        return true;
    }
    line.assign(text, at, end - at);
    at = end + 1;
    // A second, different end character belongs to the same line end, so CR LF is one end, while
    // LF LF leaves an empty line between.
    if (at < text.size() && (text[at] == '\r' || text[at] == '\n') && text[at] != text[end]) ++at;
    return true;
}

// Whether the file starts as a TrueType or OpenType font or a collection of them: only those are
// OpenType DOM fonts.
bool sfntSignature(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[4] = {};
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    // A file shorter than four bytes cannot be a font.
    if (n != 4) return false;
    return std::memcmp(head, "\0\1\0\0", 4) == 0 || std::memcmp(head, "OTTO", 4) == 0 ||
           std::memcmp(head, "true", 4) == 0 || std::memcmp(head, "ttcf", 4) == 0;
}

}  // namespace

CFontMap::CFontMap(IKPLClassFactory* factory, const std::string& mapFilePath, bool skipRead)
    : m_factory(factory), m_mapFilePath(mapFilePath) {
    if (!factory || mapFilePath.empty()) fail(KPL_ERR_UNDEFINED, __LINE__);
    m_library = IFontLibrary::create(factory);
    if (!m_library) fail(KPL_ERR_UNDEFINED, __LINE__);
    // O_EXCL creates the file only if it is absent and leaves existing contents alone. It must
    // exist before scanFolders, which asks for its modification time.
    const int fd = ::open(mapFilePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    else if (errno != EEXIST) fail(KPL_ERR_IO, __LINE__);
    if (skipRead) {
        // Nothing was read, so the next writeMapFile must write even if a scan finds nothing.
        m_changed = true;
        return;
    }
    try {
        readMapFile();
        m_changed = false;
    } catch (const IKPLError& e) {
        // Only a malformed map is forgiven, as it can be rebuilt by scanning; read errors and the
        // like go to the caller.
        if (e.getErrorCode() != KPL_ERR_FONT_MAP) throw;
        reportWarningMessage("KPL::CFontMap::CFontMap", "Corrupted font map encountered - resetting.");
        // readMapFile fills the maps as it goes, so the pairs read before the error have to be
        // dropped.
        m_names.clear();
        m_files.clear();
        m_changed = true;
    }
}

CFontMap::~CFontMap() = default;

// The match is exact, case included. The pointer is into m_names and holds until a scan drops that
// entry; null means an unknown name.
const CFontMap::Entry* CFontMap::find(const std::string& name) const {
    const auto it = m_names.find(name);
    return it == m_names.end() ? nullptr : &it->second;
}

// The file is made of pairs of lines: a name, then its path with an optional ",face"; or the
// no-font mark, then the path of a file that gave no name. An odd number of lines is a corrupt
// map.
void CFontMap::readMapFile() {
    KPLSysString content;
    if (!kplReadFileLocked(m_mapFilePath.c_str(), content)) fail(KPL_ERR_IO, __LINE__);
    const std::string text(content.data(), content.size());
    size_t at = 0;
    std::string first, second;
    while (nextLine(text, at, first)) {
        if (!nextLine(text, at, second)) fail(KPL_ERR_FONT_MAP, __LINE__);
        if (first == kNoFont) {
            m_files[second] = false;
            continue;
        }
        Entry entry;
        entry.path = second;
        // The last comma counts, and only if a whole number follows: "/f/x.ttc,2" is face 2 of
        // "/f/x.ttc", while "/f/a,b.ttf" stays one path.
        const size_t comma = second.rfind(',');
        if (comma != std::string::npos) {
            // As strtol reads it, to the end of the line; an empty text reads as 0.
            const std::string tail = second.substr(comma + 1);
            // strtol reports overflow through errno but never clears it, so an old value would
            // spoil the test below.
            errno = 0;
            char* end = nullptr;
            const long v = std::strtol(tail.c_str(), &end, 10);
            if (end == tail.c_str() + tail.size() && errno == 0 && v >= INT32_MIN && v <= INT32_MAX) {
                entry.face = int32_t(v);
                entry.path = second.substr(0, comma);
            }
        }
        // Files that gave names have no record of their own; they are known again from the names
        // that point to them.
        m_files[entry.path] = true;
        m_names[first] = entry;
    }
}

int64_t CFontMap::modificationTime(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(KPL_ERR_IO, __LINE__);
    const time_t now = std::time(nullptr);
    if (now == time_t(-1)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // A time in the future counts as 0, so a file stamped ahead of the clock does not look changed
    // at each scan. If it is the map file that is ahead, each file with a time above 0 looks
    // changed instead.
    return st.st_mtime > now ? 0 : int64_t(st.st_mtime);
}

std::vector<std::string> CFontMap::installedFontFolders() {
    // The system's folders, then the user's (the data folder's, then the older one in the home folder).
    std::vector<std::string> folders = {"/usr/share/fonts/", "/usr/local/share/fonts/"};
    const char* home = std::getenv("HOME");
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, and the default under the home folder takes its place.
    if (data && *data == '/') folders.push_back(std::string(data) + "/fonts/");
    else if (home && *home == '/') folders.push_back(std::string(home) + "/.local/share/fonts/");
    if (home && *home == '/') folders.push_back(std::string(home) + "/.fonts/");
    return folders;
}

void CFontMap::scanFontFolders() { scanFolders(installedFontFolders()); }

// First drops or rereads the known files that have gone or changed, then walks the folders for new
// ones. Unchanged files are not opened again.
void CFontMap::scanFolders(const std::vector<std::string>& folders) {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    const int64_t t = modificationTime(m_mapFilePath);
    std::set<std::string> removed, changed;
    for (auto it = m_files.begin(); it != m_files.end();) {
        int64_t time = 0;
        bool gone = false;
        try {
            time = modificationTime(it->first);
        } catch (const IKPLError& e) {
            passPanic(e);
            gone = true;
        }
        if (gone) {
            m_changed = true;
            // Only a file that gave names can have entries in m_names to clear. The path is copied
            // before erase destroys the key.
            if (it->second) removed.insert(it->first);
            it = m_files.erase(it);
        } else if (time > t) {
            m_changed = true;
            changed.insert(it->first);
            // Must leave m_files, or addFontFile would return at once on finding it known.
            it = m_files.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_names.begin(); it != m_names.end();) {
        if (removed.count(it->second.path) || changed.count(it->second.path)) it = m_names.erase(it);
        else ++it;
    }
    // After the old names are cleared, since addFontFile does not replace a name that is present.
    for (const std::string& path : changed) addFontFile(path);
    try {
        size_t budget = kMaxFiles;
        // An error other than a panic ends the walk, later folders included, but keeps what was
        // found so far.
        for (const std::string& folder : folders) scanFolder(folder, 0, budget);
    } catch (const IKPLError& e) {
        passPanic(e);
    }
}

// Adds the files below one folder, going down at most 16 levels with the given one as level 0. A
// folder that cannot be opened is passed over.
void CFontMap::scanFolder(const std::string& given, int depth, size_t& budget) {
    if (given.empty()) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const std::string folder = given.back() == '/' ? given : given + "/";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    // All names are gathered and the handle closed before going down, so a deep tree does not hold
    // one open folder per level.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    // In byte order, so that the file that brings a name first is always the same one.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (budget == 0) return;
        const std::string path = folder + name;
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0) continue;
        // Links to folders are not followed: a folder linked into itself would be walked without end.
        if (S_ISDIR(link.st_mode)) {
            if (depth + 1 < kMaxDepth) scanFolder(path, depth + 1, budget);
            continue;
        }
        struct stat target {};
        // stat follows links, so a link to a regular file is taken, while one to a folder fails
        // the test.
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        // A path that holds a line end cannot be a record of the map file.
        if (path == m_mapFilePath || path.find_first_of("\r\n") != std::string::npos) continue;
        --budget;
        addFontFile(path);
    }
}

void CFontMap::addFontFile(const std::string& path) {
    if (!m_library || !m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    // Known files, fonts or not, are skipped here; this is what makes a repeated scan cheap.
    if (m_files.count(path)) return;
    shared_ptr<IDOMFontOpenType> font;
    if (sfntSignature(path)) {
        ++s_opened;
        try {
            shared_ptr<IInputStream> stream = IInputStream::createFromFile(m_factory, path);
            if (stream) font = IDOMFontOpenType::create(m_factory, stream);
        } catch (const IKPLError& e) {
            passPanic(e);
            font = nullptr;
        }
    }
    if (!font) {
        // Remembered as giving no font, so it is not opened again until its modification time
        // passes that of the map file.
        m_files[path] = false;
        m_changed = true;
        return;
    }
    const shared_ptr<IDOMFontSource> source = font;
    // Fetches both names of a face and returns false when the library refuses it, which is how the
    // loop below finds the end of a collection.
    auto names = [&](uint32_t face, std::string& postScript, std::string& full) {
        KPLSysString p, f;
        try {
            m_library->getFaceNames(source, p, f, face);
        } catch (const IKPLError& e) {
            passPanic(e);
            return false;
        }
        postScript = withoutLineEnds(p);
        full = withoutLineEnds(f);
        return true;
    };
    std::string postScript, full;
    // A file counts as a collection if its face 1 has both names. Otherwise only face 0 is taken
    // and its entry gets face -1, which is written without a number.
    const bool collection = names(1, postScript, full) && !postScript.empty() && !full.empty();
    bool added = false;
    for (uint32_t i = 0; i < kMaxFaces; ++i) {
        if (!names(i, postScript, full) || postScript.empty() || full.empty()) break;
        const Entry entry{path, collection ? int32_t(i) : -1};
        // The first file to bring a name keeps it; later ones do not replace it.
        if (!m_names.count(postScript)) {
            m_names[postScript] = entry;
            m_changed = added = true;
        }
        if (full != postScript && !m_names.count(full)) {
            m_names[full] = entry;
            m_changed = added = true;
        }
        if (!collection) break;
    }
    // A font whose names were all taken is stored like a file without a font, and so gets a
    // no-font record of its own.
    m_files[path] = added;
    if (!added) m_changed = true;
}

// Builds the whole text in memory and writes it in one locked call, so an error while building
// leaves the old file as it was.
void CFontMap::writeMapFile() {
    if (!m_factory) fail(KPL_ERR_UNDEFINED, __LINE__);
    if (!m_changed) return;
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(m_factory);
    if (!out) fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    try {
        out->open();
    } catch (const IKPLError& e) {
        passPanic(e);
        fail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    }
    auto line = [&](const std::string& text) {
        if (!out->completeWrite(text.data(), uint32_t(text.size())) || !out->completeWrite("\r\n", 2))
            fail(KPL_ERR_WRITE, __LINE__);
    };
    for (const auto& [name, entry] : m_names) {
        line(name);
        line(entry.face >= 0 ? entry.path + "," + std::to_string(entry.face) : entry.path);
    }
    for (const auto& [path, gave] : m_files) {
        // Files that gave names are already covered by the entries written above.
        if (gave) continue;
        line(kNoFont);
        line(path);
    }
    // Copied out before the stream is closed, so the write does not depend on its buffer.
    const std::string bytes(reinterpret_cast<const char*>(out->data()), out->size());
    out->close();
    if (!kplWriteFileLocked(m_mapFilePath.c_str(), bytes.data(), bytes.size())) fail(KPL_ERR_IO, __LINE__);
    // Reached only after a successful write; after a failure the map still counts as changed and
    // can be written again.
    m_changed = false;
}

}  // namespace KPL
