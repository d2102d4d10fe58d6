// The readers and writers of the SDK, made by format code, and the check an
// output makes that a source document's security settings allow writing it.
//
// Errors: place "tulnorvo\\iofactory"; 100 a format the factory does not
// make, 2 an output format whose maker gives nothing, 16 a null assembly,
// 114 a source document whose permissions forbid the writing.
#pragma once

#include <cstdint>

#include "domsecurity.h"
#include "kplrcobject.h"
#include "progressmonitor.h"

namespace TulnOrvo {

class ITulnOrvo;

// The format codes of both factories.
enum EFormat : uint32_t {
    eFormatPDF = 0,
    eFormatXPS = 1,
    eFormatPostScript = 2,
    eFormatEPS = 3,
    eFormatSVG = 4,
    eFormatPCL5 = 5,
    eFormatPCLXL = 6,
    eFormatIJPDS = 7,
    eFormatPPML = 8,
    eFormatOpenXPS = 9,
    eFormatPRN = 10,
};

// An opened job: its documents and their pages.
class IDocumentAssembly : public virtual KPL::IRCObject {
public:
    // The security information of the source document, or null; error 2 when the query fails.
    virtual KPL::shared_ptr<KPL::IDOMPDFSecurityInfo> getSecurityInfo() = 0;
};

class IInput : public virtual KPL::IRCObject {
public:
    // The input of the format, from the format's own maker (null passed through).
    static KPL::shared_ptr<IInput> create(const KPL::shared_ptr<ITulnOrvo>& root, uint32_t format,
                                          const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
};

class IOutput : public virtual KPL::IRCObject {
public:
    static KPL::shared_ptr<IOutput> create(const KPL::shared_ptr<ITulnOrvo>& root, uint32_t format,
                                           const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    // Returns when the assembly may be written: it has no standard security,
    // allowed is 0xFFC, it was opened with owner rights, or one of the
    // permissions named in allowed (PDF P bits 0x4 to 0x800) is granted.
    static void checkSourcePermissions(const KPL::shared_ptr<IDocumentAssembly>& assembly, int32_t allowedPermissions);
};

}  // namespace TulnOrvo
