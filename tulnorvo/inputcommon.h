// The part every input shares: the root object and the progress monitor it
// was made with, and the document assembly it makes over a source.
// Errors: place "tulnorvo\\inputcommon"; 2 for a null root or source.
#pragma once

#include "assembly.h"
#include "kplerror.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnsource.h"

namespace TulnOrvo {

template <class I>
class CInputCommon : public I {
public:
    // The monitor is kept, null or not.
    void init(const KPL::shared_ptr<ITulnOrvo>& root, const KPL::shared_ptr<IProgressMonitor>& progressMonitor) {
        if (!root) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\inputcommon", __LINE__);
        m_root = root;
        m_progressMonitor = progressMonitor;
    }

protected:
    // The input keeps no reference to the assembly or its source.
    KPL::shared_ptr<IDocumentAssembly> createAssembly(const KPL::shared_ptr<ISource>& source) {
        if (!m_root || !source) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, "tulnorvo\\inputcommon", __LINE__);
        KPL::shared_ptr<CDocAssembly> assembly = KPL::makeObject<CDocAssembly>();
        assembly->init(m_root, source, m_progressMonitor);
        return assembly;
    }

    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
};

}  // namespace TulnOrvo
