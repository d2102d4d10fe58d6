// XMP packets over arbitrary bytes: loaded loosely and strictly, every edit
// made, written, and the written packet read again, which must succeed.
#include <string>

#include "dombase.h"
#include "fuzzcommon.h"
#include "kpltime.h"
#include "xmpimpl.h"

using namespace KPL;

namespace {

// Takes an XMP object through reading, editing and writing, once with strict false and once with
// it true. Env holds the session, made once and shared by all inputs. Each edit runs in its own
// guarded call, so one that throws does not keep the next from running on the same object, in
// whatever state it was left. Writing and reading again are held to more: an empty result, an
// IKPLError or an unclosed packet is a finding.
struct Env {
    shared_ptr<ISession> session;
    Env() {
        IKPLClassFactory* f = fuzz::factory();
        registerDOMClasses(f);
        f->registerClass(IKPLTime::classID, &createKPLTime);
        session = createSession(f);
        session->setTempStore(fuzz::tempStore());
    }
};

std::string readAll(const shared_ptr<IInputStream>& s) {
    std::string out;
    s->open();
    char buffer[4096];
    // A negative count ends the loop just as the end of the data does, and what was read before it
    // is kept.
    for (int32_t n; (n = s->read(buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
    s->close();
    return out;
}

shared_ptr<IDOMMetadata> documentInfo(IKPLClassFactory* f) {
    shared_ptr<IDOMMetadata> md = IDOMMetadata::create(f);
    shared_ptr<IKPLTime> t = IKPLTime::create(f, nullptr);
    t->fromPDFString("D:20240102030405+01'00'");
    // The & and < have to be escaped in the packet, or the second read would fail on them.
    md->setProperty(1, "Producer", PValue(u"P & <p>"));
    md->setProperty(1, "Creator", PValue(u"C"));
    md->setProperty(1, "CreationDate", PValue(shared_ptr<IKPLObject>(t)));
    md->setProperty(1, "ModDate", PValue(shared_ptr<IKPLObject>(t)));
    md->setProperty(1, "Trapped", PValue(true));
    return md;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static Env* env = new Env;
    IKPLClassFactory* f = fuzz::factory();
    // The remainders by 3 and by 5 vary independently, so all 15 pairs occur. A first byte of 7
    // gives 'A' (0x41) and 2, hence 0x04100000 | 0x00020000 = 0x04120000.
    const uint32_t compliance = size ? uint32_t("\0AX"[data[0] % 3]) << 20 | uint32_t(data[0] % 5) << 16 : 0;
    for (bool strict : {false, true}) {
        shared_ptr<IInputStream> source = IInputStream::createFromMemory(f, data, int32_t(size), false, false);
        shared_ptr<IXmp> xmp;
        fuzz::guarded([&] { xmp = IXmp::create(env->session, source, compliance, strict); });
        if (!xmp) fuzz::finding("no XMP object for a packet");
        fuzz::guarded([&] { xmp->updateDocumentInfo(IDOMMetadata::create(f)); });
        fuzz::guarded([&] { (void)xmp->getConformanceIdentification(); });
        fuzz::guarded([&] { xmp->setPDFAIdentification(sysStr("2"), sysStr("B")); });
        fuzz::guarded([&] { xmp->setPDFUAIdentification(); });
        fuzz::guarded([&] { xmp->setPDFXVersion(sysStr("PDF/X-4")); });
        fuzz::guarded([&] { xmp->ensureMediaManagementIds(); });
        fuzz::guarded([&] { xmp->updateFromDocumentInfo(documentInfo(f)); });
        // The removals follow the setters and documentInfo(), so Trapped, PDF/X and PDF/UA have
        // been asked for before they are taken out.
        fuzz::guarded([&] { xmp->removeHistory(); });
        fuzz::guarded([&] { xmp->removeTrapped(); });
        fuzz::guarded([&] { xmp->removePDFXIdentification(); });
        fuzz::guarded([&] { xmp->removePDFUAIdentification(); });
        if (size % 2) {
            fuzz::guarded([&] { xmp->removePDFAIdentification(); });
            fuzz::guarded([&] { xmp->removeMediaManagement(); });
        }
        std::string written;
        // If serialize throws, written stays empty and the check below reports it.
        fuzz::guarded([&] { written = readAll(xmp->serialize(size % 3 == 0 ? 0 : 100)); });
        if (written.empty()) fuzz::finding("a packet that was not written");
        // What the writer makes must read back as XML.
        CXMPParser parser(nullptr);
        shared_ptr<IInputStream> again =
            IInputStream::createFromMemory(f, written.data(), int32_t(written.size()), false, false);
        try {
            parser.parse(again);
        } catch (const IKPLError& e) {
            std::fprintf(stderr, "%s\n%s\n", std::string(toUTF8SysString(e.getErrorDescription())).c_str(), written.c_str());
            fuzz::finding("a written packet that does not read back");
        }
        // A parse that throws nothing may still end before the packet is closed, so this is asked
        // separately.
        if (!parser.isComplete()) fuzz::finding("a written packet left open");
    }
    return 0;
}
