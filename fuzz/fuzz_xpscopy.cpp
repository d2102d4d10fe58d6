// A package built over the input as an XPS source (either flavour, with and
// without the in-place archive), then committed into memory and the result
// read back as an archive.
#include "fuzzcommon.h"
#include "kplsession.h"
#include "kplzip.h"
#include "xpsoutpackage.h"

using namespace KPL;
using namespace TulnOrvo;

namespace {

// Copies the input into a new package, may change its pages, commits it and opens the result as a
// zip archive. Each mode does all of this inside one guarded call, so an exception on the way
// skips readBack(), which sees only the output of a commit that returned. The session is made once
// and shared by all inputs.
void readBack(const shared_ptr<CIORAMemoryStream>& out) {
    shared_ptr<IInputStream> back =
        IInputStream::createFromMemory(fuzz::factory(), out->data(), int32_t(out->size()), true, false);
    if (!back) return;
    shared_ptr<IZip> zip = IZip::create(fuzz::tempStore(), back, shared_ptr<IOutputStream>());
    CKPLVector<KPLSysString> names;
    zip->getEntryNames(names);
    // Each entry has its own guarded call, so a bad one does not stop the rest.
    for (uint32_t i = 0; i < names.size() && i < 16; ++i)
        fuzz::guarded([&] { fuzz::exercise(zip->openEntry(std::string(names[i].data(), names[i].size())), i); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static shared_ptr<ISession> session = [] {
        shared_ptr<ISession> s = createSession(fuzz::factory());
        s->setTempStore(fuzz::tempStore());
        return s;
    }();
    fuzz::Sources sources(data, size);
    for (int mode = 0; mode < 3; ++mode) {
        // Mode 0 sets neither flag, 1 only openXps and 2 only inPlace; the two are never combined.
        const bool openXps = mode == 1;
        const bool inPlace = mode == 2;
        fuzz::guarded([&] {
            shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(fuzz::factory());
            {
                shared_ptr<IXPSPackage> package = CXPSPackage::createFromPackage(
                    session, openXps, sources.make(fuzz::SourceKind::Memory), out, inPlace);
                // Change the copy a little before writing it.
                shared_ptr<IXPSDocumentSequencePart> sequence = package->getDocumentSequence();
                if (sequence->getDocumentCount() > 0) {
                    shared_ptr<IXPSFixedDocumentPart> document = sequence->getDocument(0);
                    // Asking for more than one page keeps this from emptying the document. Size 12
                    // removes a page and adds one, 9 only adds, 7 does neither.
                    if (document->getPageCount() > 1 && size % 2 == 0) document->removePage(0);
                    if (size % 3 == 0) document->addPage(nullptr)->releaseOutputStream();
                }
                package->commit();
            }
            readBack(out);
        });
    }
    return 0;
}
