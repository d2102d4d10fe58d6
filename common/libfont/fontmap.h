// The font map of installed fonts: which font file holds a face of a given
// name, kept in a text file so that later runs open only the font files that
// are new or changed since the map file was written.
//
// The map file is a sequence of two-line records, each line ended by CR LF:
// a font name and its file path (with ",N" for face N of a collection), then
// for each file that gives no font the line "-No Font-" and its path.
//
// Threads: a map has no lock; it is made, used and dropped by one thread. The
// map file is read and written whole under an exclusive file lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kplobject.h"

namespace KPL {

class IFontLibrary;

class CFontMap {
public:
    struct Entry {
        std::string path;
        int32_t face = -1;  // -1: the file is not a collection
    };
    // Byte order (a prefix first), as std::string compares.
    using NameTable = std::map<std::string, Entry>;
    using FileTable = std::map<std::string, bool>;  // true: the file gave at least one name

    // Error 2 without a factory, a path or a font library; 11 when the map
    // file cannot be created. A map file that ends inside a record is reset
    // with the warning "Corrupted font map encountered - resetting.".
    CFontMap(IKPLClassFactory* factory, const std::string& mapFilePath, bool skipRead);
    ~CFontMap();
    CFontMap(const CFontMap&) = delete;
    CFontMap& operator=(const CFontMap&) = delete;

    // Brings the tables up to date with the installed font folders.
    void scanFontFolders();
    // The same with the given folders in place of the installed ones.
    void scanFolders(const std::vector<std::string>& folders);
    // Writes the tables to the map file when they changed.
    void writeMapFile();

    const NameTable& names() const { return m_names; }
    const FileTable& files() const { return m_files; }
    bool changed() const { return m_changed; }
    const Entry* find(const std::string& name) const;

    // The font folders of this machine: the system's, then the user's.
    static std::vector<std::string> installedFontFolders();
    // Font files opened by every map of the process so far (scanning opens them; reading the map does not).
    static uint64_t fontFilesOpened() { return s_opened.load(); }

private:
    void readMapFile();
    void scanFolder(const std::string& folder, int depth, size_t& budget);
    void addFontFile(const std::string& path);
    int64_t modificationTime(const std::string& path) const;

    IKPLClassFactory* m_factory = nullptr;
    shared_ptr<IFontLibrary> m_library;
    std::string m_mapFilePath;
    NameTable m_names;
    FileTable m_files;
    bool m_changed = false;
    static std::atomic<uint64_t> s_opened;
};

}  // namespace KPL
