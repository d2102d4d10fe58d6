// The zip archive reader: the whole input is the archive. It is listed, each
// entry is opened decoded and raw and read to its end, the parts of pieced
// entries are opened whole, and the archive is updated into memory (an entry
// removed, one added) and the result read back once.
#include <string>

#include "fuzzcommon.h"
#include "kplzip.h"

using namespace KPL;

namespace {

constexpr size_t kMaxEntries = 64;

// The part a piece entry belongs to ("a/[3].piece" -> "a"); empty for others.
std::string partOf(const std::string& name) {
    const size_t slash = name.rfind("/[");
    if (slash == std::string::npos) return std::string();
    const std::string tail = name.substr(slash);
    if (tail.size() < 8 || tail.compare(tail.size() - 6, 6, ".piece") != 0) return std::string();
    return name.substr(0, slash);
}

void readEntries(const shared_ptr<IZip>& zip, uint32_t seed) {
    CKPLVector<KPLSysString> names;
    zip->getEntryNames(names);
    for (size_t i = 0; i < names.size() && i < kMaxEntries; ++i) {
        const std::string name(names[i].data(), names[i].size());
        uint32_t pieces = 0;
        (void)zip->hasEntry(name, pieces);
        fuzz::guarded([&] { fuzz::exercise(zip->openEntry(name), seed + uint32_t(i)); });
        fuzz::guarded([&] {
            bool compressed = false;
            uint64_t packed = 0, unpacked = 0;
            uint32_t crc = 0;
            fuzz::exercise(zip->openRawEntry(name, compressed, packed, unpacked, crc), seed);
        });
        const std::string part = partOf(name);
        if (!part.empty() && zip->hasEntry(part, pieces))
            fuzz::guarded([&] { fuzz::exercise(zip->openEntry(part), seed); });
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Sources sources(data, size);
    const uint32_t seed = uint32_t(size);
    // A sequential source is copied into the temporary store first.
    const fuzz::SourceKind kind = size % 4 == 3 ? fuzz::SourceKind::User : fuzz::SourceKind::Memory;
    fuzz::guarded([&] {
        shared_ptr<IZip> zip = IZip::create(fuzz::tempStore(), sources.make(kind, 4096), shared_ptr<IOutputStream>());
        readEntries(zip, seed);
    });
    fuzz::guarded([&] {
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(fuzz::factory());
        {
            shared_ptr<IZip> zip = IZip::create(fuzz::tempStore(), sources.make(fuzz::SourceKind::Memory), out);
            CKPLVector<KPLSysString> names;
            zip->getEntryNames(names);
            if (!names.empty()) zip->removeEntry(std::string(names[0].data(), names[0].size()));
            static const char kText[] = "added by the fuzz target";
            shared_ptr<IInputStream> added =
                IInputStream::createFromMemory(fuzz::factory(), kText, int32_t(sizeof(kText) - 1), true, false);
            zip->addEntry("added.txt", added, false, true);
            zip->finish();
        }
        shared_ptr<IInputStream> back = IInputStream::createFromMemory(fuzz::factory(), out->data(),
                                                                       int32_t(out->size()), true, false);
        if (!back) return;
        readEntries(IZip::create(fuzz::tempStore(), back, shared_ptr<IOutputStream>()), seed);
    });
    return 0;
}
