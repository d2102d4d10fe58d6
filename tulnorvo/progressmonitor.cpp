// The progress monitor: the caller's abort object and progress tick, kept as given.
#include "progressmonitor.h"

namespace TulnOrvo {

namespace {

// Holds one tick and one abort object as shared references and hands them back through const
// getters, calling neither itself. Both factories below build this class. The references are set
// only in the constructor, so a monitor reports the same pair for its whole life.
class CProgressMonitor : public IProgressMonitor {
public:
    CProgressMonitor(KPL::shared_ptr<IProgressTick> tick, KPL::shared_ptr<IAbort> abort)
        : m_tick(std::move(tick)), m_abort(std::move(abort)) {}
    ~CProgressMonitor() override {
        m_abort.reset();
        m_tick.reset();
    }
    KPL::shared_ptr<IProgressTick> getProgressTick() const override { return m_tick; }
    KPL::shared_ptr<IAbort> getAbort() const override { return m_abort; }

private:
    KPL::shared_ptr<IProgressTick> m_tick;
    KPL::shared_ptr<IAbort> m_abort;
};

}  // namespace

// The tick is an empty pointer here, so getProgressTick on this monitor returns null.
KPL::shared_ptr<IProgressMonitor> IProgressMonitor::create(const KPL::shared_ptr<IAbort>& abort) {
    return KPL::makeObject<CProgressMonitor>(KPL::shared_ptr<IProgressTick>(), abort);
}

KPL::shared_ptr<IProgressMonitor> IProgressMonitor::createWithContext(const KPL::shared_ptr<IProgressTick>& tick,
                                                                      const KPL::shared_ptr<IAbort>& abort) {
    return KPL::makeObject<CProgressMonitor>(tick, abort);
}

}  // namespace TulnOrvo
