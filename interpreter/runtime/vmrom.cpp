// The built-in ROM file systems: images packed by the build (romembed), read
// into trees once per process, their files inflated on first use; and the
// device table of a PDF job.
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vmdevicekinds.h"
#include "vmprivate.h"

// The images, linked in by the build (vmromdata.cpp).
extern "C" const uint8_t* const orvo_rom_begin[ROM_COUNT];
extern "C" const uint8_t* const orvo_rom_end[ROM_COUNT];

namespace {

// The position in this table is the image index, so its order has to agree with the ROM_*
// constants. The same string names the image and the device made from it.
const char* const kRomNames[ROM_COUNT] = {"%lib%", "%font%", "%resource%", "%ttfont%", "%tounicode%"};

// Puts the value together byte by byte, low byte first, so the pointer needs no alignment and the
// host's byte order doesn't matter: bytes 01 02 00 00 give 513.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// A directory under construction.
struct Node {
    std::string name;
    bool dir = false;
    // Points into the linked image; nothing is copied here or in freeze.
    const uint8_t* data = nullptr;
    int64_t stored = 0, raw = 0;
    std::vector<Node> kids;
};

// Finds or adds an entry by name. An existing entry is returned whatever its kind, so the caller
// has to check dir itself. The pointer leads into d.kids and can dangle once another entry is
// added to the same directory.
Node* child(Node& d, const std::string& name, bool dir) {
    for (Node& k : d.kids)
        if (k.name == name) return &k;
    d.kids.push_back(Node{});
    d.kids.back().name = name;
    d.kids.back().dir = dir;
    return &d.kids.back();
}

// Frozen copies live for the process.
RomDir* freeze(const Node& n, bool deflated) {
    auto* dir = new RomDir{int64_t(n.kids.size()), nullptr};
    // An empty directory still gets one element, while its count stays 0.
    dir->entries = new RomEntry[n.kids.size() ? n.kids.size() : 1];
    for (size_t i = 0; i < n.kids.size(); ++i) {
        const Node& k = n.kids[i];
        RomEntry& e = dir->entries[i];
        char* name = new char[k.name.size() + 1];
        std::memcpy(name, k.name.c_str(), k.name.size() + 1);
        e.name = name;
        e.created = e.referenced = 0;
        e.isDirectory = k.dir;
        if (k.dir) {
            const RomDir* sub = freeze(k, deflated);
            e.size = sub->count;
            e.data = sub;
            e.deflated = 0;
            e.rawSize = 0;
        } else {
            e.size = k.stored;
            e.data = k.data;
            e.deflated = deflated;
            e.rawSize = k.raw;
        }
        e.inflated.store(nullptr, std::memory_order_relaxed);
    }
    return dir;
}

bool readImage(int index, VmRomImage* out) {
    const uint8_t* b = orvo_rom_begin[index];
    const uint8_t* end = orvo_rom_end[index];
    // The header takes 16 bytes: an 8-byte mark, the flags and the record count. Records of 32
    // bytes follow it.
    if (!b || !end || end - b < 16 || std::memcmp(b, "ORVOROM1", 8) != 0) return false;
    const uint64_t size = uint64_t(end - b);
    const uint32_t flags = get32(b + 8), count = get32(b + 12);
    // Computed in 64 bits, so a huge count cannot wrap past the test. Three records need 3 * 32 +
    // 16 = 112 bytes.
    if (uint64_t(count) * 32 + 16 > size) return false;
    Node root;
    root.dir = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = b + 16 + size_t(i) * 32;
        const uint64_t po = get32(r), pl = get32(r + 4), dataAt = get64(r + 8), stored = get64(r + 16), raw = get64(r + 24);
        // The stored length is compared with what is left after dataAt, because adding the two
        // 64-bit values could wrap. po and pl come from 32-bit fields, so their sum cannot.
        if (po + pl > size || dataAt > size || stored > size - dataAt || pl == 0) return false;
        std::string path(reinterpret_cast<const char*>(b + po), size_t(pl));
        Node* d = &root;
        size_t start = 0;
        // Each part before a slash becomes a directory: "a/b/c" walks through a and b and leaves c
        // as the file name.
        for (;;) {
            const size_t slash = path.find('/', start);
            if (slash == std::string::npos) break;
            d = child(*d, path.substr(start, slash - start), true);
            if (!d->dir) return false;
            start = slash + 1;
        }
        // A path that occurs twice yields one entry, and the later record's data replaces the
        // earlier.
        Node* f = child(*d, path.substr(start), false);
        f->data = b + dataAt;
        f->stored = int64_t(stored);
        f->raw = int64_t(raw);
    }
    out->name = kRomNames[index];
    out->flags = flags;
    out->roots[0] = freeze(root, (flags & 1) != 0);
    out->roots[1] = nullptr;
    return true;
}

struct Images {
    VmRomImage images[ROM_COUNT];
    bool ok[ROM_COUNT];
    Images() {
        // An image that cannot be read only clears its own flag; the others stay usable.
        for (int i = 0; i < ROM_COUNT; ++i) ok[i] = readImage(i, &images[i]);
    }
};

Images& images() {
    static Images* all = new Images();  // lives for the process: contexts may outlive static destruction order
    return *all;
}

}  // namespace

const VmRomImage* vmRomImage(int index) {
    if (index < 0 || index >= ROM_COUNT) return nullptr;
    Images& im = images();
    return im.ok[index] ? &im.images[index] : nullptr;
}

// Returns the inflated bytes, which the entry keeps, so callers must not free them. Null means
// failure; it is not recorded, so the next call tries again.
const uint8_t* vmRomInflate(RomEntry* e) {
    const uint8_t* done = e->inflated.load(std::memory_order_acquire);
    if (done) return done;
    if (e->rawSize < 0 || e->rawSize > (int64_t(1) << 31)) return nullptr;
    auto* out = new (std::nothrow) uint8_t[size_t(e->rawSize) + 1];
    if (!out) return nullptr;
    uLongf n = uLongf(e->rawSize);
    // n goes in as the room available and comes back as the length produced. Anything but exactly
    // rawSize bytes is rejected.
    if (uncompress(out, &n, static_cast<const Bytef*>(e->data), uLong(e->size)) != Z_OK || int64_t(n) != e->rawSize) {
        delete[] out;
        return nullptr;
    }
    out[n] = 0;
    // The first copy published wins; a thread that lost the race drops its own.
    const uint8_t* expected = nullptr;
    // When the exchange fails, expected has been set to the winner's pointer, which is what gets
    // returned.
    if (!e->inflated.compare_exchange_strong(expected, out, std::memory_order_acq_rel)) {
        delete[] out;
        return expected;
    }
    return out;
}

// Fills out and returns the number of devices, not counting the null entry that ends the table.
// With both host file systems present that is 9, so out needs room for 10; with neither it is 6. A
// missing ROM image gives -1 and leaves the table without its end entry.
int vmPdfJobDevices(IODevice* out, HostFs* kpl, HostFs* vdxfont) {
    int n = 0;
    auto rom = [&](int index) {
        const VmRomImage* im = vmRomImage(index);
        if (!im) return false;
        out[n++] = IODevice{kRomNames[index], "", const_cast<VmRomImage*>(im), nullptr, kRomOverlayDevice, -1,
                          &romOverlayProcs};
        return true;
    };
    for (int i : {ROM_LIB, ROM_FONT, ROM_RESOURCE, ROM_TTFONT})
        if (!rom(i)) return -1;
    // %temp% and %kpl% are two names for the same host file system.
    if (kpl) out[n++] = IODevice{"%temp%", "", kpl, nullptr, 1, -1, &hostFsDeviceProcs};
    out[n++] = IODevice{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs};
    if (kpl) out[n++] = IODevice{"%kpl%", "", kpl, nullptr, 1, -1, &hostFsDeviceProcs};
    if (vdxfont) out[n++] = IODevice{"%vdxfont%", "", vdxfont, nullptr, 1, -1, &hostFsDeviceProcs};
    if (!rom(ROM_TOUNICODE)) return -1;
    out[n] = IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
    return n;
}
