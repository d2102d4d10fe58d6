/*
 * Runs PostScript through an interpreter job that draws into the domdv device and returns the
 * resulting page as DOM nodes or as dump text. The constructor wires the job record, the page
 * device and the colour operators to the context before it installs the device. A page then goes
 * through beginPage, run and endPage, which send control codes down the chain; the device leaves
 * the finished page in the exchange record, from which endPage takes it. The destructor ends the
 * job and checks that no unexpected blocks remain.
 */
#include "domdvtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "colour.h"
#include "domdump.h"
#include "domdv.h"
#include "fontprivate.h"
#include "kplsession.h"
#include "pdfobjectaccessor.h"
#include "fonts.h"
#include "forms.h"
#include "gfxtest.h"
#include "graphics.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace domdvtest {

using namespace KPL;

namespace {

// Test versions of the colour operators: they set the device family's components and tell the device.
int setDeviceColour(VmContext* ctx, uint32_t family, int n) {
    if (!vmHas(ctx, n)) return E_stackunderflow;
    GsState* gs = gsCurrent(ctx);
    ColourRecord& c = gs->colour;
    for (int i = 0; i < n; ++i) {
        float v;
        // Index 0 is the top of the stack, so the first component lies deepest: with three
        // operands, i = 0 reads index 2. The operands are popped after the whole set has
        // converted.
        if (!objGetFloat(vmArg(ctx, n - 1 - i), &v)) return E_typecheck;
        c.components[i] = v;
        // The component keeps the value as given, while this copy is clamped and scaled to
        // 0..65534: 0.5 gives 32767, and 1.5 gives 65534.
        const uint16_t q = uint16_t(std::lround(std::max(0.0f, std::min(1.0f, v)) * 65534));
        // CMYK is stored as the complement: full ink, 65534, becomes 0 and no ink becomes 65534.
        c.familyValues[i] = family == FAM_CMYK ? uint16_t(0xfffe - q) : q;
    }
    c.family = family;
    // The record owns its colour space, so the old one is released before the new name replaces
    // it.
    objRelease(ctx, c.space);
    c.space = nameSystem(ctx, family == FAM_CMYK ? SN_DeviceCMYK : family == FAM_RGB ? SN_DeviceRGB : SN_DeviceGray);
    vmPop(ctx, n);
    const int r = colourUpdateDeviceValues(ctx, &c, family, 0, 0);
    // VM_NOTHANDLED is no error for an operator here, so it is turned into success.
    return r == VM_NOTHANDLED ? 0 : r;
}
int opSetgray(VmContext* ctx, VmOperator*) { return setDeviceColour(ctx, FAM_GRAY, 1); }
int opSetrgbcolor(VmContext* ctx, VmOperator*) { return setDeviceColour(ctx, FAM_RGB, 3); }
int opSetcmykcolor(VmContext* ctx, VmOperator*) { return setDeviceColour(ctx, FAM_CMYK, 4); }

int documentOpen(VmContext*) { return 1; }
// The version of the file these jobs stand for.
float fileVersion(VmContext*) { return 1.7f; }

}  // namespace

DomDvJob::DomDvJob(float width, float height, const vmtest::JobOptions& options) {
    gfxtest::registerOnce();
    // Colours reach the device while a PDF document is open; these jobs stand for one.
    gsPdfDocumentOpen = documentOpen;
    TulnOrvo::CDomDevice::pdfVersionOf = fileVersion;
    // Counted after the shared registration and before the job exists, so the destructor's
    // difference covers this job.
    m_leakBase = vmLeakedBlocks();
    m_root = TulnOrvo::ITulnOrvo::create("", "", {});
    m_private.classFactory = m_root.get();
    m_private.session = m_root.get();
    m_private.domPage = &exchange;
    exchange.sourceID = 1;
    m_job = new vmtest::Job(options);
    VmContext* c = ctx();
    c->g->hostJob = &m_private;
    // The base matrix puts the origin at the top: with height 100, user y 1 lands on 99. At 72
    // dots per inch one user unit is one device unit.
    const float base[6] = {1, 0, 0, -1, 0, height}, identity[6] = {1, 0, 0, 1, 0, 0};
    std::copy(base, base + 6, m_pd.baseMatrix);
    std::copy(identity, identity + 6, m_pd.defaultMatrix);
    m_pd.processModel = 7;
    m_pd.xres = m_pd.yres = 72;
    m_pd.pageSize[0] = width;
    m_pd.pageSize[1] = height;
    // The job holds this clip path itself and releases it in the destructor.
    m_pd.defaultClip = pathOf(pathNewRect(c, 0, 0, width, height));
    gsCurrent(c)->pd = &m_pd;
    gsCurrent(c)->processModel = 7;
    vmDefineHostOperator(c, "setgray", opSetgray, 0);
    vmDefineHostOperator(c, "setrgbcolor", opSetrgbcolor, 0);
    vmDefineHostOperator(c, "setcmykcolor", opSetcmykcolor, 0);
    // The interpreter's display-list recorders, as its forms subsystem lists them.
    devAddBuiltin(&kDevPatternDisplayList);
    devAddBuiltin(&kDevFormDisplayList);
    EXPECT_EQ(TulnOrvo::domdvRegisterPassThroughs(c), 0);
    EXPECT_EQ(TulnOrvo::domdvInstall(c), 0);
    // The saved states take the device too, as they would a page device.
    devShareChainWithSaved(c, 7, &m_pd);
    m_job->run("initgraphics");
}

DomDvJob::~DomDvJob() {
    // The release needs the context, so it comes before the job is deleted; the blocks are counted
    // after that.
    pathRelease(ctx(), m_pd.defaultClip);
    delete m_job;
    m_job = nullptr;
    TulnOrvo::CDomDevice::pdfVersionOf = nullptr;
    const int64_t left = vmLeakedBlocks() - m_leakBase;
    // Fewer blocks than tolerated fail as well, so the allowance must be exact.
    if (left != toleratedLeaks) ADD_FAILURE() << left << " blocks were left when the context ended";
}

void DomDvJob::run(const std::string& code) {
    // Clearing first makes messages() speak of the latest run alone.
    m_job->messages.clear();
    m_job->run(code);
}

void DomDvJob::beginPage() {
    EXPECT_EQ(control(4, nullptr, 0), 0);
    // A fresh graphics state, set as the PDF input job's BeginPage procedure does.
    run("initgraphics 1 setflat false setstrokeadjust");
}

shared_ptr<IDOMFixedPage> DomDvJob::endPage() {
    control(2, nullptr, 0);
    // Moving the page out ends the exchange record's hold on it.
    shared_ptr<IDOMFixedPage> p = std::move(exchange.page);
    return p;
}

std::string DomDvJob::page(const std::string& code) {
    beginPage();
    run(code);
    shared_ptr<IDOMFixedPage> p = endPage();
    return p ? std::string(dumpDOMTree(p.get())) : std::string("(no page)");
}

int DomDvJob::control(int code, void* block, size_t size) { return devControl(ctx(), code, block, size); }

TulnOrvo::CDomDvInstance* DomDvJob::builder() const { return TulnOrvo::domdvCurrentBuilder(ctx()); }

TulnOrvo::CDomDevice* DomDvJob::device() const {
    void* d = nullptr;
    // The device writes its own address into d, which stays null if nothing answers.
    devControl(ctx(), 0x21001, &d, 8);
    return static_cast<TulnOrvo::CDomDevice*>(d);
}

shared_ptr<IDOMPathNode> pathNode(const shared_ptr<IDOMFixedPage>& page, int n) {
    DOMNodeVector paths;
    page->findChildrenOfType(eDOMPathNode, paths, false);
    // An index past the last path gives null, so tests can assert on the result.
    return n < int(paths.size()) ? objectCast<IDOMPathNode>(paths[n]) : nullptr;
}

std::string content(const shared_ptr<IDOMFixedPage>& page) {
    if (!page) return "(no page)";
    const std::string all(dumpDOMTree(page.get()));
    std::string out;
    size_t at = 0;
    int line = 0;
    while (at < all.size()) {
        const size_t end = all.find('\n', at);
        const std::string l = all.substr(at, end - at);
        at = end == std::string::npos ? all.size() : end + 1;
        // The first two lines are the page and its content group. Their children are indented by
        // four columns, which are cut off: six spaces become two.
        if (line++ < 2) continue;
        out += l.substr(std::min<size_t>(4, l.size())) + "\n";
    }
    return out;
}

VmValue plainFont(VmContext* ctx) {
    // Font records are freed by the fonts' release procedure.
    fontsRegister();
    FontData* d = fontDataNew(ctx, 1);
    const float m[6] = {0.001f, 0, 0, 0.001f, 0, 0};
    VmValue font = VM_NULL;
    EXPECT_EQ(fontMakeFromData(ctx, d, 1, m, VM_NULL, VM_NULL, 0, &font), 0);
    // The font has been made from the data by now, so the local reference can go; the caller owns
    // the returned font.
    fontDataRelease(ctx, d);
    return font;
}

void giveObjectAccessor(DomDvJob& job) {
    job.device()->setObjectAccessor(TulnOrvo::IPdfObjectAccessor::createForContext(
        KPL::shared_ptr<KPL::ISession>(job.root()), job.ctx()));
}

}  // namespace domdvtest
