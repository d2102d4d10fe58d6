// The root object's system font map: the OpenType, TrueType and collection
// files of the machine's font folders, each face known by the PostScript
// and full names the font library reports. The folders are walked once per
// root object, on the first query, without following links to folders and
// within bounds of depth and count; a file the library cannot read is
// passed over.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "domfont.h"
#include "fontlibrary.h"
#include "kplerror.h"
#include "kplstream.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tulnorvo\\systemfonts";

constexpr int kMaxDepth = 16;
constexpr size_t kMaxFiles = 65536;
constexpr uint32_t kMaxFaces = 256;

std::vector<std::string> fontFolders() {
    std::vector<std::string> folders = {"/usr/share/fonts", "/usr/local/share/fonts"};
    const char* home = std::getenv("HOME");
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') folders.push_back(std::string(data) + "/fonts");
    else if (home && *home == '/') folders.push_back(std::string(home) + "/.local/share/fonts");
    if (home && *home == '/') folders.push_back(std::string(home) + "/.fonts");
    return folders;
}

bool fontFile(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext == "otf" || ext == "ttf" || ext == "ttc" || ext == "otc";
}

// The faces a file holds: a collection's count (at most kMaxFaces), else 1; 0 when it cannot be read.
uint32_t faceCount(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    unsigned char head[12] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (n < 4) return 0;
    if (head[0] != 't' || head[1] != 't' || head[2] != 'c' || head[3] != 'f') return 1;
    if (n < 12) return 0;
    const uint32_t count = uint32_t(head[8]) << 24 | uint32_t(head[9]) << 16 | uint32_t(head[10]) << 8 | head[11];
    return count < kMaxFaces ? count : kMaxFaces;
}

}  // namespace

void CTulnOrvo::scanSystemFonts() {
    KPL::shared_ptr<KPL::IKPLObject> shared;
    KPL::shared_ptr<KPL::IFontLibrary> library;
    if (getSharedInstance(shared, KPL::IFontLibrary::classID)) library = KPL::objectCast<KPL::IFontLibrary>(std::move(shared));
    if (!library) return;
    std::vector<std::pair<std::string, int>> folders;
    for (const std::string& f : fontFolders()) folders.emplace_back(f, 0);
    size_t files = 0;
    while (!folders.empty() && files < kMaxFiles) {
        const auto [folder, depth] = folders.back();
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) continue;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        ::closedir(d);
        // In name order, so that a name two faces report always goes to the same one.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = folder + "/" + name;
            struct stat link {};
            if (::lstat(path.c_str(), &link) != 0) continue;
            // Links to folders are not followed: a folder linked into itself would be walked without end.
            if (S_ISDIR(link.st_mode)) {
                if (depth + 1 < kMaxDepth) folders.emplace_back(path, depth + 1);
                continue;
            }
            struct stat target {};
            if (!fontFile(name) || ::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
            if (++files > kMaxFiles) break;
            const uint32_t faces = faceCount(path);
            try {
                KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(this, path);
                KPL::shared_ptr<KPL::IDOMFontOpenType> font = KPL::IDOMFontOpenType::create(this, stream);
                for (uint32_t i = 0; i < faces; ++i) {
                    KPL::KPLSysString postScript, full;
                    library->getFaceNames(font, postScript, full, i);
                    // The first face of a name keeps it.
                    for (const std::string& n : {fontNameWithoutLineEnds(postScript), fontNameWithoutLineEnds(full)})
                        if (!n.empty()) m_systemFonts.emplace(n, SystemFace{path, i});
                }
            } catch (const KPL::IKPLError&) {
                // A file the library cannot read names no font.
            }
        }
    }
}

void CTulnOrvo::findFont(std::string_view name, KPL::shared_ptr<KPL::IDOMFontSource>& source, uint32_t& index) {
    SystemFace face;
    {
        KPL::CKPLLock l(m_systemFontsLock);
        if (!m_systemFontsScanned) {
            scanSystemFonts();
            m_systemFontsScanned = true;
        }
        const auto it = m_systemFonts.find(name);
        if (it == m_systemFonts.end()) KPL::throwKPLError(KPL::KPL_ERR_FONT_NOT_FOUND, kPlace, __LINE__);
        face = it->second;
    }
    KPL::shared_ptr<KPL::IInputStream> stream = KPL::IInputStream::createFromFile(this, face.path);
    source = KPL::IDOMFontOpenType::create(this, stream);
    index = face.index;
}

}  // namespace TulnOrvo
