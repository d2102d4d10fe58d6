// One CJK face stands in for the unembedded CID fonts of the Adobe Japan1,
// GB1, CNS1 and Korea1 orderings: each CID reaches a glyph of the face
// through its Unicode value, taken from the ordering's CID-to-Unicode map in
// %tounicode%. The face and the maps are read once per process.
#include "pdfcjkface.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "vmdevicekinds.h"

const char* const kPdfCjkFacePath = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

namespace {

constexpr int kOrderings = 4;
const char* const kOrderingNames[kOrderings] = {"Japan1", "GB1", "CNS1", "Korea1"};
constexpr uint32_t kCids = 65536;

// The bytes of a file of the %tounicode% ROM, or null.
const uint8_t* romFile(const char* name, size_t* size) {
    const VmRomImage* im = vmRomImage(ROM_TOUNICODE);
    if (!im || !im->roots[0]) return nullptr;
    const RomDir* dir = im->roots[0];
    for (int64_t i = 0; i < dir->count; ++i) {
        RomEntry& e = dir->entries[i];
        if (e.isDirectory || std::strcmp(e.name, name) != 0) continue;
        const uint8_t* data =
            e.deflated ? vmRomInflate(&e) : static_cast<const uint8_t*>(e.data);
        if (!data) return nullptr;
        *size = size_t(e.deflated ? e.rawSize : e.size);
        return data;
    }
    return nullptr;
}

// The first code point of a UTF-16BE destination held as hex digits.
uint32_t firstCodePoint(const std::string& hex) {
    auto unit = [&](size_t at) -> uint32_t {
        if (hex.size() < at + 4) return 0xFFFFFFFF;
        return uint32_t(std::stoul(hex.substr(at, 4), nullptr, 16));
    };
    const uint32_t a = unit(0);
    if (a == 0xFFFFFFFF) return 0;
    if (a >= 0xD800 && a < 0xDC00) {
        const uint32_t b = unit(4);
        if (b >= 0xDC00 && b < 0xE000) return 0x10000 + ((a - 0xD800) << 10) + (b - 0xDC00);
        return 0;
    }
    return a;
}

// The bfchar and bfrange sections of a CID-to-Unicode map: Unicode values by CID.
// Read as text, never run; what does not fit is skipped.
std::vector<uint32_t> readUnicodes(const uint8_t* p, size_t n) {
    std::vector<uint32_t> out(kCids, 0);
    enum { None, Chars, Ranges } mode = None;
    std::vector<std::string> hexes;  // the operands of the entry being read
    bool inArray = false;
    uint32_t arrayAt = 0, arrayEnd = 0;
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        if (c == '%') {
            while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
        } else if (c == '<') {
            std::string h;
            for (++i; i < n && p[i] != '>'; ++i)
                if (std::isxdigit(p[i])) h += char(p[i]);
            ++i;
            if (mode == None) continue;
            if (inArray) {
                if (arrayAt <= arrayEnd && arrayAt < kCids) out[arrayAt] = firstCodePoint(h);
                ++arrayAt;
                continue;
            }
            hexes.push_back(h);
            const size_t need = mode == Chars ? 2 : 3;
            if (hexes.size() == need) {
                const std::string& lo = hexes[0];
                const uint32_t first = lo.size() && lo.size() <= 4 ? uint32_t(std::stoul(lo, nullptr, 16)) : kCids;
                if (mode == Chars) {
                    if (first < kCids) out[first] = firstCodePoint(hexes[1]);
                } else {
                    const std::string& hi = hexes[1];
                    const uint32_t last = hi.size() && hi.size() <= 4 ? uint32_t(std::stoul(hi, nullptr, 16)) : 0;
                    const uint32_t base = firstCodePoint(hexes[2]);
                    for (uint32_t cid = first; base && cid <= last && cid < kCids; ++cid) out[cid] = base + (cid - first);
                }
                hexes.clear();
            }
        } else if (c == '[') {
            ++i;
            if (mode == Ranges && hexes.size() == 2 && hexes[0].size() <= 4 && hexes[1].size() <= 4 &&
                !hexes[0].empty() && !hexes[1].empty()) {
                inArray = true;
                arrayAt = uint32_t(std::stoul(hexes[0], nullptr, 16));
                arrayEnd = uint32_t(std::stoul(hexes[1], nullptr, 16));
            }
        } else if (c == ']') {
            ++i;
            inArray = false;
            hexes.clear();
        } else if (std::isalpha(c)) {
            size_t j = i;
            while (j < n && std::isalnum(p[j])) ++j;
            const std::string word(reinterpret_cast<const char*>(p + i), j - i);
            i = j;
            if (word == "beginbfchar") mode = Chars;
            else if (word == "beginbfrange") mode = Ranges;
            else if (word == "endbfchar" || word == "endbfrange") mode = None;
            hexes.clear();
        } else {
            ++i;
        }
    }
    return out;
}

struct Faces {
    std::once_flag faceOnce;
    std::vector<uint8_t> sfnt;
    bool faceOk = false;
    std::once_flag mapOnce[kOrderings];
    std::vector<uint16_t> maps[kOrderings];
    bool mapOk[kOrderings] = {};
};

Faces& faces() {
    static Faces* all = new Faces();  // for the process: fonts may outlive static destruction
    return *all;
}

void buildMap(Faces& f, int ordering) {
    const std::string name = std::string("Adobe-") + kOrderingNames[ordering] + "-UCS2";
    size_t size = 0;
    const uint8_t* text = romFile(name.c_str(), &size);
    if (!text) return;
    const std::vector<uint32_t> unicodes = readUnicodes(text, size);
    FT_Library lib;
    if (FT_Init_FreeType(&lib)) return;
    FT_Face face;
    if (FT_New_Memory_Face(lib, f.sfnt.data(), FT_Long(f.sfnt.size()), 0, &face) == 0) {
        if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) == 0) {
            std::vector<uint16_t>& map = f.maps[ordering];
            map.assign(kCids, 0);
            for (uint32_t cid = 0; cid < kCids; ++cid)
                if (unicodes[cid]) map[cid] = uint16_t(FT_Get_Char_Index(face, unicodes[cid]));
            f.mapOk[ordering] = true;
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
}

}  // namespace

bool pdfCjkFaceFor(const char* ordering, PdfCjkFace* out) {
    int k = -1;
    for (int i = 0; i < kOrderings && ordering; ++i)
        if (std::strcmp(ordering, kOrderingNames[i]) == 0) k = i;
    if (k < 0) return false;
    Faces& f = faces();
    std::call_once(f.faceOnce, [&f] {
        std::ifstream in(kPdfCjkFacePath, std::ios::binary);
        if (!in) return;
        f.sfnt.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        f.faceOk = !f.sfnt.empty();
    });
    if (!f.faceOk) return false;
    std::call_once(f.mapOnce[k], [&f, k] { buildMap(f, k); });
    if (!f.mapOk[k]) return false;
    out->sfnt = &f.sfnt;
    out->cidToGlyph = &f.maps[k];
    return true;
}
