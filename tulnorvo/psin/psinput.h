// The PostScript and EPS input (format codes 2 and 3): the whole job
// distilled to PDF by the distiller front end into the root's temporary
// store when it is opened, and that PDF opened by a new PDF input, whose
// document assembly is the result.
//
// Threads: no lock; each open runs its own interpreter instance on the
// calling thread. Errors: place "tulnorvo\\psin\\psin"; 16 without a stream
// or for a root that is not the SDK's own, 2 without a root, 110 for
// getParameterObject; the job's and the PDF input's errors unchanged.
#pragma once

#include <optional>
#include <string_view>

#include "kplerror.h"
#include "kpllock.h"
#include "tulnio.h"

namespace TulnOrvo {

class IDistiller;

// An input whose jobs can end in an interpreter error after they made
// output: open keeps those pages and the error waits here.
class IJobErrorInput : public virtual KPL::IRCObject {
public:
    // Raises the interpreter error the last opened job ended with after it
    // had made output; returns for a job that ran whole.
    virtual void throwJobError() const = 0;
};

class IPSInput : public IInput, public IJobErrorInput {
public:
    // The job ends at the next UEL sequence.
    virtual void setUELTerminated(bool terminated) = 0;
    // PostScript run before the job, in the same interpreter job (null: none).
    virtual void setPrologStream(const KPL::shared_ptr<KPL::IInputStream>& stream) = 0;
};

// The first job error of the PostScript jobs run for the parts of one job
// (a printer job's parts, a package's marks), shared by the input and the
// source that reads the parts, so that the input can raise it afterwards.
class CJobErrorRecord {
public:
    // Keeps the error the part's last job ended with, unless one is kept.
    void keep(const IPSInput& part);
    // Raises the kept error; returns when there is none.
    void throwError() const;

private:
    mutable KPL::CKPLCriticalSection m_lock;
    std::optional<KPL::CKPLError> m_error;
};

class CPSInput : public IPSInput {
public:
    static KPL::shared_ptr<IPSInput> create(const KPL::shared_ptr<ITulnOrvo>& root, bool eps,
                                            const KPL::shared_ptr<IProgressMonitor>& progressMonitor);

    CPSInput(const KPL::shared_ptr<ITulnOrvo>& root, bool eps, const KPL::shared_ptr<IProgressMonitor>& progressMonitor);
    KPL::shared_ptr<IDocumentAssembly> open(const KPL::shared_ptr<KPL::IInputStream>& stream) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::u16string_view path) override;
    KPL::shared_ptr<IDocumentAssembly> open(std::string_view utf8Path) override { return openPath(utf8Path); }
    KPL::shared_ptr<IDocumentAssembly> openPath(std::string_view utf8Path);
    void setFlag(bool) override {}
    KPL::shared_ptr<KPL::IRCObject> getParameterObject() override;
    void setUELTerminated(bool terminated) override { m_uelTerminated = terminated; }
    void setPrologStream(const KPL::shared_ptr<KPL::IInputStream>& stream) override { m_prologStream = stream; }
    bool isEPS() const { return m_eps; }
    void throwJobError() const override;
    // The front end's settings of an open (the others keep its defaults).
    static void configureDistiller(IDistiller& distiller, bool eps, bool uelTerminated,
                                   const KPL::shared_ptr<KPL::IInputStream>& prologStream);

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    KPL::shared_ptr<IProgressMonitor> m_creationMonitor;
    uint8_t m_eps;
    uint8_t m_uelTerminated = 0;
    KPL::shared_ptr<KPL::IInputStream> m_prologStream;
    KPL::shared_ptr<IProgressMonitor> m_progressMonitor;
    std::optional<KPL::CKPLError> m_jobError;
};

}  // namespace TulnOrvo
