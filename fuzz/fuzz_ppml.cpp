// Hostile PPML jobs: the input bytes as the PPML entry (main.ppml) of a
// fixed package whose other entries are the small PDF, PostScript, PCL5,
// PCL XL and JPEG data of the generated marks.zip (also under the root as
// picture.jpg and boxes.pdf, with resource.ps and data/uses.ps); every page
// of every document made and its DOM dumped. Seeds: corpus/ppml (the PPML entries of the packages
// of tests/ppml/make_ppml.py).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "domdump.h"
#include "fuzzcommon.h"
#include "kplzip.h"
#include "ppmlinput.h"
#include "tulnorvo.h"

using namespace KPL;

namespace {

struct Entry {
    std::string name, bytes;
};

std::string readAll(IInputStream& s) {
    std::string out;
    char block[4096];
    for (int32_t n; (n = s.read(block, sizeof block)) > 0;) out.append(block, size_t(n));
    return out;
}

// The data entries of marks.zip, read once.
const std::vector<Entry>& dataEntries(IKPLClassFactory* factory) {
    static std::vector<Entry> entries;
    if (!entries.empty()) return entries;
    const std::string path = std::string(ORVO_PPML_PACKAGES) + "/marks.zip";
    try {
        shared_ptr<IZip> zip = IZip::create(factory, IInputStream::createFromFile(factory, path), nullptr);
        CKPLVector<KPLSysString> names;
        zip->getEntryNames(names);
        for (const KPLSysString& n : names) {
            const std::string name(n.data(), n.size());
            if (name.find(".ppml") != std::string::npos) continue;
            shared_ptr<IInputStream> s = zip->openEntry(name);
            s->open();
            entries.push_back({name, readAll(*s)});
            const size_t slash = name.rfind('/');
            const std::string leaf = name.substr(slash + 1);
            if (leaf == "picture.jpg" || leaf == "boxes.pdf") entries.push_back({leaf, entries.back().bytes});
        }
        entries.push_back({"resource.ps", "/ppmlbox { 1 0 0 setrgbcolor 50 50 100 100 rectfill } def\n"});
        entries.push_back({"data/uses.ps", "%!PS-Adobe-3.0\nppmlbox showpage\n"});
    } catch (const IKPLError&) {
        std::fprintf(stderr, "fuzz_ppml: cannot read %s (the build writes it)\n", path.c_str());
        std::abort();
    }
    return entries;
}

std::string package(IKPLClassFactory* factory, const std::string& ppml) {
    shared_ptr<CIORAMemoryStream> sink = CIORAMemoryStream::create(factory);
    shared_ptr<IZip> zip = IZip::createNew(fuzz::tempStore(), sink);
    auto memory = [&](const std::string& s) {
        return IInputStream::createFromMemory(factory, s.empty() ? " " : s.data(), int32_t(s.empty() ? 1 : s.size()),
                                              true, false);
    };
    zip->addEntry("main.ppml", memory(ppml), false, true);
    for (const Entry& e : dataEntries(factory)) zip->addEntry(e.name, memory(e.bytes), false, false);
    zip->finish();
    return std::string(reinterpret_cast<const char*>(sink->data()), sink->size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    if (size == 0) return 0;
    const std::string bytes = package(root.get(), std::string(reinterpret_cast<const char*>(data), size));
    fuzz::guarded([&] {
        shared_ptr<IInputStream> stream =
            IInputStream::createFromMemory(root.get(), bytes.data(), int32_t(bytes.size()), false, false);
        shared_ptr<TulnOrvo::CPPMLSource> source = TulnOrvo::CPPMLSource::create(root, nullptr, stream);
        // Bounded: DocumentCopies and page lists could otherwise ask for a long run.
        for (uint32_t d = 0; d < 8; ++d) {
            bool exists = false;
            fuzz::guarded([&] { exists = source->documentExists(d); });
            if (!exists) break;
            for (uint32_t p = 0; p < 32; ++p) {
                bool page = false;
                fuzz::guarded([&] { page = source->pageExists(d, p); });
                if (!page) break;
                fuzz::guarded([&] {
                    (void)dumpDOMTree(source->getFixedPage(d, p).get());
                    (void)source->getPageLevelMetadata(d, p);
                });
            }
        }
    });
    return 0;
}
