// The records the SDK keeps in interpreter memory for the running job:
// interpreter-side code (the devices of the bridge, the interpreter-to-DOM
// device) reaches the job's SDK objects through them from the context alone.
#pragma once

#include <cstdint>

#include "kplrcobject.h"
#include "vmcontext.h"

namespace TulnOrvo {
class IAbort;
class IProgressMonitor;
}  // namespace TulnOrvo

namespace KPL {

class ISession;
class IKPLClassFactory;
class IDOMFixedPage;
class IRAInputStream;

struct OrvoPrivate {
    ISession* session;
    IKPLClassFactory* classFactory;
    TulnOrvo::IAbort* abortQuery;  // held by the instance's progress monitor
    TulnOrvo::IProgressMonitor* progressMonitor;
    uint8_t interrupted;
    void* jobData;
    void* domPage;  // the OrvoDomPage of a PDF input or PDF-to-DOM job
    const char* conformanceMessage;
    uint64_t firstPage;
    uint64_t lastPage;
    uint8_t stopRequested;
    void* adapterState;  // the DOM adapter's KPL::DomAdapterState while a DOM job paints
};

// The record of a PDF input or PDF-to-DOM job through which the job and the
// interpreter-to-DOM device exchange pages and the file's security facts.
// Made with placement new (its smart pointers need construction).
struct OrvoDomPage {
    shared_ptr<IDOMFixedPage> page;  // the page the device finished last
    uint32_t pageObjectNumber = 0;
    uint32_t pageGeneration = 0;
    shared_ptr<IRAInputStream> inputStream;
    uint8_t decryptionFailed = 0;
    uint8_t encrypted = 0;
    uint8_t transformedFormCapture = 0;
    // The security details of control 36, in the order the block carries them.
    struct Security {
        uint64_t subFilter;  // an interpreter name value
        uint32_t flags;
        int32_t permissions;
        int32_t version;
        int32_t revision;
        int32_t keyLength;
        int32_t encryptMetadata;
    } security{};
    // The text of the handler's name (the /Filter of a public-key handler),
    // kept when the summary comes: the name itself lives in the context.
    KPLSysString securityHandler;
    uint64_t sourceID = 0;
    void* optionalContent = nullptr;  // the document's TulnOrvo::IOptionalContent, the input job holds it
    void* structure = nullptr;
    uint8_t remapIdentityType11 = 0;
    // The input's base-35 font table (a KPL::IBase35FontProvider), or null.
    shared_ptr<IRCObject> base35Fonts;
};

// A wrapped SDK object (type VT_HOST1): the header, then the SDK object it
// holds a reference to.
struct OrvoHostObject {
    VmObject h;
    IRCObject* object;
};

// The running job's record of a context, or null.
inline OrvoPrivate* orvoPrivateOf(VmContext* ctx) {
    if (!ctx || !ctx->g || ctx->g->hostJob == nullptr) return nullptr;
    return static_cast<OrvoPrivate*>(ctx->g->hostJob);
}
// The page record of the running job, or null.
inline OrvoDomPage* orvoDomPageOf(VmContext* ctx) {
    OrvoPrivate* p = orvoPrivateOf(ctx);
    return p ? static_cast<OrvoDomPage*>(p->domPage) : nullptr;
}

}  // namespace KPL
