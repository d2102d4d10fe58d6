// ICC profiles found by their description: the profile files of the
// "%profiles%" device and of "/icc_profiles/" on "%ram%" are read (their
// header, tag directory and the desc or mluc element) and the first whose
// colour space and description equal the wanted ones is the result. Every
// count and offset read from a file is checked against the profile and the
// element before anything is allocated or read.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "distiller2.h"
#include "distshading.h"
#include "kplcodepage.h"
#include "pdfdocencoding.h"
#include "vmcore.h"

namespace {

// Profiles larger than this are not read.
constexpr uint32_t kMaxProfileBytes = 64u << 20;
constexpr size_t kPathArea = 516;
constexpr uint32_t kHeaderBytes = 128;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
constexpr uint32_t sig(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// The bytes of a profile file (at most the size its header gives), or null: VMerror in *error when
// memory runs out, ioerror when the file is not a profile.
uint8_t* readProfile(VmContext* ctx, VmValue file, uint32_t* size, int* error) {
    *error = E_ioerror;
    VmFile* f = vmFileOf(file);
    uint8_t header[kHeaderBytes + 4];
    for (uint32_t i = 0; i < sizeof header; ++i) {
        const int ch = fileGetc(ctx, f);
        if (ch < 0) return nullptr;
        header[i] = uint8_t(ch);
    }
    const uint32_t declared = be32(header);
    if (be32(header + 36) != sig("acsp") || declared < sizeof header || declared > kMaxProfileBytes) return nullptr;
    // The directory must fit in the size the header gives.
    const uint64_t directory = uint64_t(be32(header + kHeaderBytes)) * 12u;
    if (sizeof header + directory > declared) return nullptr;
    auto* bytes = static_cast<uint8_t*>(memAlloc(ctx, declared));
    if (!bytes) {
        *error = E_VMerror;
        return nullptr;
    }
    std::memcpy(bytes, header, sizeof header);
    uint32_t n = sizeof header;
    for (int ch; n < declared && (ch = fileGetc(ctx, f)) >= 0;) bytes[n++] = uint8_t(ch);
    if (n < declared) {
        // A file shorter than its header says is no profile.
        memFree(ctx, bytes);
        return nullptr;
    }
    *size = declared;
    *error = 0;
    return bytes;
}

struct Description {
    const uint16_t* units;
    uint32_t count;
};

bool same(const Description& d, const uint16_t* wanted, int32_t length) {
    if (int64_t(d.count) != int64_t(length)) return false;
    return length == 0 || std::memcmp(d.units, wanted, size_t(length) * 2) == 0;
}

// Big-endian 16-bit units of the element as machine units, a last zero dropped when asked.
bool unitsAt(VmContext* ctx, const uint8_t* p, uint32_t count, bool dropZero, uint16_t** out, uint32_t* n) {
    *out = static_cast<uint16_t*>(memAlloc(ctx, size_t(count ? count : 1) * 2));
    if (!*out) return false;
    for (uint32_t i = 0; i < count; ++i) (*out)[i] = be16(p + 2 * i);
    *n = count;
    if (dropZero && *n > 0 && (*out)[*n - 1] == 0) --*n;
    return true;
}

// 1 when an entry equals the wanted text, 0 when none does or the element is malformed, or VMerror.
int matchDesc(VmContext* ctx, const uint8_t* e, uint32_t length, const uint16_t* wanted, int32_t wantedLength) {
    uint32_t pos = 8;
    if (length < pos + 4) return 0;
    const uint32_t ascii = be32(e + pos);
    pos += 4;
    if (ascii > length - pos) return 0;
    int matched = 0;
    if (ascii >= 1) {
        uint16_t* u = static_cast<uint16_t*>(memAlloc(ctx, size_t(ascii) * 2));
        if (!u) return E_VMerror;
        for (uint32_t i = 0; i + 1 < ascii; ++i) u[i] = e[pos + i];
        matched = same({u, ascii - 1}, wanted, wantedLength);
        memFree(ctx, u);
    }
    pos += ascii;
    if (length - pos < 8) return matched;
    const uint32_t unicode = be32(e + pos + 4);
    pos += 8;
    if (unicode > (length - pos) / 2) return 0;
    if (unicode > 0 && !matched) {
        uint16_t* u = nullptr;
        uint32_t n = 0;
        if (!unitsAt(ctx, e + pos, unicode, true, &u, &n)) return E_VMerror;
        matched = same({u, n}, wanted, wantedLength);
        memFree(ctx, u);
    }
    pos += 2 * unicode;
    // A profile whose element ends before its ScriptCode part is taken as it is.
    if (length - pos < 3) return matched;
    const uint16_t script = be16(e + pos);
    const uint8_t count = e[pos + 2];
    pos += 3;
    if (count > 67 || count > length - pos) return 0;
    if (script == 0 && !matched) {
        uint32_t k = count;
        if (k > 0 && e[pos + k - 1] == 0) --k;
        try {
            const KPL::KPLString text =
                TulnOrvo::MacRomanStringToU16String(std::string_view(reinterpret_cast<const char*>(e + pos), k));
            const std::u16string_view view(text.data(), text.size());
            if (int64_t(view.size()) == int64_t(wantedLength)) {
                bool equal = true;
                for (size_t i = 0; i < view.size() && equal; ++i) equal = uint16_t(view[i]) == wanted[i];
                matched = equal;
            }
        } catch (const std::bad_alloc&) {
            return E_VMerror;
        } catch (...) {
            // A byte the table leaves undefined: this part names nothing.
        }
    }
    return matched;
}

int matchMluc(VmContext* ctx, const uint8_t* e, uint32_t length, const uint16_t* wanted, int32_t wantedLength) {
    if (length < 16) return 0;
    const uint32_t records = be32(e + 8);
    if (records > (length - 16) / 12) return 0;
    for (uint32_t r = 0; r < records; ++r) {
        const uint8_t* rec = e + 16 + 12 * r;
        const uint32_t bytes = be32(rec + 4), offset = be32(rec + 8);
        if (offset > length || bytes > length - offset) return 0;
        uint16_t* u = nullptr;
        uint32_t n = 0;
        if (!unitsAt(ctx, e + offset, bytes / 2, true, &u, &n)) return E_VMerror;
        const bool hit = same({u, n}, wanted, wantedLength);
        memFree(ctx, u);
        if (hit) return 1;
    }
    return 0;
}

struct Search {
    const uint16_t* wanted;
    int32_t length;
    uint32_t space;
    int found;
    char path[kPathArea];
};

// 1 when the profile matches, 0 when not, or an error (VMerror).
int matchProfile(VmContext* ctx, const uint8_t* p, uint32_t size, const Search& s) {
    if (be32(p + 16) != s.space) return 0;
    const uint32_t count = be32(p + kHeaderBytes);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = p + kHeaderBytes + 4 + 12 * i;
        if (be32(entry) != sig("desc")) continue;
        const uint32_t offset = be32(entry + 4), length = be32(entry + 8);
        if (offset > size || length > size - offset || length < 4) return 0;
        const uint8_t* e = p + offset;
        const uint32_t type = be32(e);
        if (type == sig("desc")) return matchDesc(ctx, e, length, s.wanted, s.length);
        if (type == sig("mluc")) return matchMluc(ctx, e, length, s.wanted, s.length);
        return 0;
    }
    return 0;
}

// Tests one file: 1 found, 0 go on, or an error that ends the search.
int tryFile(VmContext* ctx, const char* path, Search* s) {
    const VmValue file = fsOpenFile(ctx, path, FM_READ, 0);
    if (vmIsCode(file)) return int(file);
    uint32_t size = 0;
    int error = 0;
    uint8_t* bytes = readProfile(ctx, file, &size, &error);
    fileClose(ctx, vmFileOf(file), 0);
    objRelease(ctx, file);
    if (!bytes) return error == E_ioerror ? 0 : error;
    const int r = matchProfile(ctx, bytes, size, *s);
    memFree(ctx, bytes);
    if (r == 1) {
        s->found = 1;
        std::snprintf(s->path, sizeof s->path, "%s", path);
    }
    return r;
}

}  // namespace

int distSearchProfileDevice(VmContext* ctx, const char* device, const char* directory, void* search, int* found) {
    auto* s = static_cast<Search*>(search);
    *found = 0;
    IODevice* dev = fsFindDevice(ctx, device);
    if (!dev || !dev->procs || !dev->procs->enumerate) return 0;
    // The names first: opening a file may use the device's one cursor.
    size_t cap = 16, count = 0;
    char** names = static_cast<char**>(memAlloc(ctx, cap * sizeof(char*)));
    if (!names) return E_VMerror;
    int e = 0;
    dev->procs->enumerate(ctx, dev, -1, nullptr, nullptr, 0);
    for (size_t guard = 0; guard < 100000; ++guard) {
        const intptr_t r = dev->procs->enumerate(ctx, dev, 0, directory, "*", 1);
        if (r == 0 || vmIsCode(VmValue(uintptr_t(r)))) break;
        const char* name = reinterpret_cast<const char*>(r);
        if (count == cap) {
            char** grown = static_cast<char**>(memAlloc(ctx, cap * 2 * sizeof(char*)));
            if (!grown) {
                e = E_VMerror;
                break;
            }
            std::memcpy(grown, names, cap * sizeof(char*));
            memFree(ctx, names);
            names = grown;
            cap *= 2;
        }
        const size_t n = std::strlen(name);
        names[count] = static_cast<char*>(memAlloc(ctx, n + 1));
        if (!names[count]) {
            e = E_VMerror;
            break;
        }
        std::memcpy(names[count++], name, n + 1);
    }
    dev->procs->enumerate(ctx, dev, -1, nullptr, nullptr, 0);
    for (size_t i = 0; i < count && !e && !*found; ++i) {
        char path[kPathArea];
        const int n = std::snprintf(path, sizeof path, "%s%s%s", device, directory, names[i]);
        // A path longer than the search record holds is passed over.
        if (n < 0 || size_t(n) >= sizeof path) continue;
        const int r = tryFile(ctx, path, s);
        if (r == 1) *found = 1;
        else if (r) e = r;
    }
    for (size_t i = 0; i < count; ++i) memFree(ctx, names[i]);
    memFree(ctx, names);
    return e;
}

int distFindIccProfile(VmContext* ctx, const uint16_t* wanted, int32_t length, uint32_t space, char* path, size_t size,
                       int* found) {
    *found = 0;
    if (size > 0) path[0] = '\0';
    Search s{wanted, length, space, 0, {}};
    int hit = 0;
    if (int e = distSearchProfileDevice(ctx, "%profiles%", "/", &s, &hit)) return e;
    if (!hit)
        if (int e = distSearchProfileDevice(ctx, "%ram%", "/icc_profiles/", &s, &hit)) return e;
    // The system colour directory of the other platform has no counterpart here.
    if (!hit) return 0;
    *found = 1;
    if (size > 0) std::snprintf(path, size, "%s", s.path);
    return 0;
}

uint16_t* distTextToUtf16(VmContext* ctx, const uint8_t* bytes, int32_t n, int32_t* length) {
    const bool be = n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF;
    const bool le = n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE;
    const int32_t count = (be || le) ? (n - 2) / 2 : n;
    auto* out = static_cast<uint16_t*>(memAlloc(ctx, size_t(count + 1) * 2));
    if (!out) return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        if (be) {
            out[i] = uint16_t(bytes[2 + 2 * i] << 8 | bytes[3 + 2 * i]);
        } else if (le) {
            out[i] = uint16_t(bytes[3 + 2 * i] << 8 | bytes[2 + 2 * i]);
        } else {
            char16_t unit = 0;
            // A byte the encoding leaves undefined: control bytes stand for themselves, the others for 0.
            out[i] = KPL::pdfDocEncodingUnit(bytes[i], unit) ? uint16_t(unit) : bytes[i] < 0x80 ? bytes[i] : 0;
        }
    }
    out[count] = 0;
    *length = count;
    return out;
}
