// The stand-in ROM devices: read-only files over texts held in the program.
#include "tulnrom.h"

#include <cstring>

#include "vmcore.h"

namespace KPL {

namespace {

// Serves five named devices out of zero-terminated texts in the program. tulnRomDevice puts a file
// table into the entry's params, romOpen looks the name up there and hangs the table row on the
// new stream, and romFill then copies from that row's text by file position. The tables are
// constant and shared by every job, so no lock is needed, and writing, deleting and renaming are
// refused.
struct RomFile {
    const char* name;
    const char* text;
};

// A row with a null name ends a table; findFile would run past the array without it.
const RomFile kLibFiles[] = {{"init.ps", ""}, {nullptr, nullptr}};
const RomFile kNoFiles[] = {{nullptr, nullptr}};

const char* const kNames[kTulnRomCount] = {"%lib%", "%font%", "%resource%", "%ttfont%", "%tounicode%"};
const RomFile* const kFiles[kTulnRomCount] = {kLibFiles, kNoFiles, kNoFiles, kNoFiles, kNoFiles};

const RomFile* findFile(const IODevice* dev, const char* name) {
    const char* rel = fsSkipDevicePrefix(name);
    for (const auto* f = static_cast<const RomFile*>(dev->params); f && f->name; ++f)
        if (std::strcmp(f->name, rel) == 0) return f;
    return nullptr;
}

int romFill(VmContext*, VmFile* file, uint8_t* buffer, int32_t count) {
    FileStream* s = file->stream;
    const auto* f = static_cast<const RomFile*>(s->priv);
    const int64_t len = int64_t(std::strlen(f->text));
    // basePos is the file offset of s->base, so adding the bytes already consumed gives the offset
    // of the next byte.
    const int64_t pos = s->basePos + (s->cur - s->base);
    const int64_t left = len - pos;
    // A direct read bypasses the stream buffer. With a text of 10 bytes, pos 8 and count 5, two
    // bytes are copied, basePos becomes 10 and the answer is -2 for a short read.
    if (buffer) {
        const int32_t n = int32_t(left < count ? (left > 0 ? left : 0) : count);
        std::memcpy(buffer, f->text + pos, size_t(n));
        s->basePos = pos + n;
        s->cur = s->base;
        s->avail = s->valid = 0;
        return n == count ? n : -2;
    }
    // An empty text such as "init.ps" ends here on its first refill.
    if (left <= 0 || !s->base) {
        s->flags |= FS_EOD;
        return -1;
    }
    const int32_t n = int32_t(left < s->size ? left : s->size);
    std::memcpy(s->base, f->text + pos, size_t(n));
    s->basePos = pos;
    s->cur = s->base;
    s->avail = s->valid = n;
    return 1;
}

int romClose(VmContext*, VmFile*, int) { return 1; }

VmValue romOpen(VmContext* ctx, IODevice* dev, const char* name, const char* displayName, int mode, int, int) {
    const RomFile* f = findFile(dev, name);
    if (!f) return VmValue(E_undefinedfilename);
    // Tested after the lookup, so writing to an unknown name answers E_undefinedfilename.
    if (mode & (FM_WRITE | FM_APPEND)) return VmValue(E_invalidfileaccess);
    const VmValue fv = fileNew(ctx, displayName ? displayName : name, -1, FM_READ, 1024);
    if (vmIsCode(fv)) return fv;
    FileStream* s = vmFileOf(fv)->stream;
    // Points into a constant table, which is why romClose has nothing to free.
    s->priv = const_cast<RomFile*>(f);
    s->fill = romFill;
    s->close = romClose;
    return fv;
}

int romStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t* pages, int64_t* referenced,
              int64_t* created, int* isDirectory) {
    const RomFile* f = findFile(dev, name);
    if (!f) return E_undefinedfilename;
    if (bytes) *bytes = int64_t(std::strlen(f->text));
    if (pages) *pages = 1;
    if (referenced) *referenced = 0;
    if (created) *created = 0;
    if (isDirectory) *isDirectory = 0;
    return 0;
}

int romRefuse(VmContext*, IODevice*, const char*) { return E_invalidfileaccess; }
int romRefuseRename(VmContext*, IODevice*, const char*, IODevice*, const char*) { return E_invalidfileaccess; }

const IODeviceProcs kRomProcs = {nullptr, nullptr, romOpen, romStatus, romRefuse, romRefuseRename, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

const char* tulnRomName(int index) { return index >= 0 && index < kTulnRomCount ? kNames[index] : nullptr; }

IODevice tulnRomDevice(int index) {
    if (index < 0 || index >= kTulnRomCount) return IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
    return IODevice{kNames[index], nullptr, const_cast<RomFile*>(kFiles[index]), nullptr, 1, -1, &kRomProcs};
}

}  // namespace KPL
