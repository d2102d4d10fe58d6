// A job of the interpreter whose chain is the "domdv" device: PostScript in,
// the DOM of the page (as the DOM dump) out. The job record and the page
// record are the test's own; the page device is a plain record of the
// given size at 72 dots per inch, y downwards.
#pragma once

#include <string>

#include "devices.h"
#include "domdvdevice.h"
#include "domdvinstance.h"
#include "dompage.h"
#include "harness.h"
#include "orvojob.h"

namespace domdvtest {

class DomDvJob {
public:
    // With options, the interpreter job starts with them (its devices: the
    // start-up library and resources).
    explicit DomDvJob(float width = 200, float height = 100, const vmtest::JobOptions& options = {});
    ~DomDvJob();
    DomDvJob(const DomDvJob&) = delete;
    DomDvJob& operator=(const DomDvJob&) = delete;

    // Runs the code (the messages of the run are in messages()).
    void run(const std::string& code);
    // Starts a page as the page device does (the graphics reset).
    void beginPage();
    // Ends the page; the page the device handed over (null when none).
    KPL::shared_ptr<KPL::IDOMFixedPage> endPage();
    // beginPage, run, endPage: the dump of the page.
    std::string page(const std::string& code);
    // A control call down the chain.
    int control(int code, void* block, size_t size);

    VmContext* ctx() const { return m_job->ctx; }
    vmtest::Job& job() { return *m_job; }
    const std::string& messages() const { return m_job->messages; }
    TulnOrvo::CDomDvInstance* builder() const;
    TulnOrvo::CDomDevice* device() const;
    const KPL::shared_ptr<TulnOrvo::ITulnOrvo>& root() const { return m_root; }
    PageDeviceRecord& pageDevice() { return m_pd; }
    KPL::OrvoDomPage exchange;
    // Blocks the job may leave at its end that are not the code under test's
    // (measured by the test on a plain job doing the same).
    int64_t toleratedLeaks = 0;

private:
    KPL::shared_ptr<TulnOrvo::ITulnOrvo> m_root;
    KPL::OrvoPrivate m_private{};
    PageDeviceRecord m_pd{};
    vmtest::Job* m_job = nullptr;
    int64_t m_leakBase = 0;
};

// The accessor a job gives the device outside a PDF file: it reads direct values.
void giveObjectAccessor(DomDvJob& job);

// A font record with an identity of its own and no program (a new reference).
VmValue plainFont(VmContext* ctx);

// The nth path node of a page in document order, or null.
KPL::shared_ptr<KPL::IDOMPathNode> pathNode(const KPL::shared_ptr<KPL::IDOMFixedPage>& page, int n);

// The dump of a page's content group's children, one level shallower: what
// the marks became, without the page and content-group lines.
std::string content(const KPL::shared_ptr<KPL::IDOMFixedPage>& page);

}  // namespace domdvtest
