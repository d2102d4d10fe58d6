// The XPS package writer's part parsers: the input as the content types, a
// relationship part (of the package and of a page), a document sequence and
// a fixed document of either flavour; a few names are looked up in the
// content types read.
#include "fuzzcommon.h"
#include "kpluri.h"
#include "xpspartparsers.h"

using namespace KPL;
using namespace TulnOrvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = initUri();
    if (!started) fuzz::finding("no URI engine");
    fuzz::Sources sources(data, size);
    fuzz::guarded([&] {
        CXPSParsedContentTypes types(sources.make(fuzz::SourceKind::Memory));
        static const char* const kNames[] = {"/FixedDocSeq.fdseq", "/Documents/1/Pages/1.FPAGE", "/a.", "/",
                                             "noextension", "/x/y.z/w"};
        for (const char* name : kNames) fuzz::guarded([&] { (void)types.getContentType(name); });
    });
    fuzz::guarded([&] {
        KPLSysString name;
        CXPSParsedRels rels(sources.make(fuzz::SourceKind::User), name);
    });
    fuzz::guarded([&] {
        KPLSysString name("/Documents/1/Pages/1.fpage");
        CXPSParsedRels rels(sources.fromBits(uint8_t(size)), name);
    });
    for (bool openXps : {false, true}) {
        fuzz::guarded([&] {
            KPLSysString name("/FixedDocSeq.fdseq");
            CXPSParsedDocumentSequence sequence(sources.make(fuzz::SourceKind::Memory), name, openXps);
        });
        fuzz::guarded([&] {
            KPLSysString name("/Documents/1/FixedDocument.fdoc");
            CXPSParsedFixedDocument document(sources.make(fuzz::SourceKind::Memory), name, openXps);
        });
    }
    return 0;
}
