// The adapter's host operators: registration and the page-size query.
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domadapter.h"
#include "domgroup.h"
#include "dompage.h"
#include "domtesthelpers.h"
#include "gfxtest.h"
#include "orvojob.h"
#include "vmcore.h"

using namespace KPL;

namespace {

// Gives back the reference pushHost took for the block. The pointer is cleared before the release,
// so a second call on the same block finds nothing to release.
int releaseHost(VmContext*, void* block, VmConfig*, size_t) {
    auto* host = static_cast<OrvoHostObject*>(block);
    if (IRCObject* o = host->object) {
        host->object = nullptr;
        o->release();
    }
    return 0;
}

class DomHostOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before a test pushes an object, so that a wrapped object's reference is released
        // when the VM frees its block.
        job.ctx()->g->config->userTypeFreeHook1 = releaseHost;
        ASSERT_TRUE(domRegisterHostOperators(job.ctx()));
    }
    void TearDown() override { job.job().clearStack(); }
    // Pushes a wrapped SDK object as the bridge does.
    void pushHost(const shared_ptr<IRCObject>& object) {
        auto* host = static_cast<OrvoHostObject*>(memAllocZero(job.ctx(), sizeof(OrvoHostObject)));
        ASSERT_NE(host, nullptr);
        host->h = VmObject{1, 0, VT_HOST1, 0, 0, int32_t(sizeof(OrvoHostObject))};
        // The block holds a raw pointer and needs a reference of its own: callers pass temporaries
        // whose shared_ptr is gone once the call is over. A null object leaves the zeroed pointer
        // as it is.
        if (object) object->addRef();
        host->object = object.get();
        ASSERT_EQ(vmPush(job.ctx(), vmVal(host)), 0);
    }
    gfxtest::TraceJob job;
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
};

TEST_F(DomHostOpsTest, EightOperatorsAreDefined) {
    // The names are looked up with where and not executed. A found name leaves 1, a missing one 0,
    // and seven adds sum the eight results.
    EXPECT_EQ(job.eval("[/OrvoDOMPage /OrvoDOMPaintNode /OrvoDOMGetPageSize /OrvoDOMLookupGlyph "
                       "/OrvoDOMGetGlyphMetrics /OrvoDOMGetGlyphColoredFlag /OrvoDOMGetFonts "
                       "/OrvoDOMFindBase35Font] { where { pop 1 } { 0 } ifelse } forall add add add add add add add"),
              "8");
    // The page operator needs the job's adapter state; the glyph lookup its
    // two operands, and then a handle the job was given.
    job.run("OrvoDOMPage");
    EXPECT_EQ(job.lastError(), "configurationerror");
    job.run("OrvoDOMLookupGlyph");
    EXPECT_EQ(job.lastError(), "stackunderflow");
    job.run("/A (0x1) OrvoDOMLookupGlyph");
    EXPECT_EQ(job.lastError(), "typecheck");
    // The font collection needs the job's record.
    job.job().clearStack();
    job.run("OrvoDOMGetFonts");
    EXPECT_EQ(job.lastError(), "configurationerror");
}

// Page units are 1/96 inch and points 1/72, a factor of 0.75: 816 becomes 612 and 1056 becomes
// 792. The height ends on top of the stack.
TEST_F(DomHostOpsTest, PageSizeInPoints) {
    pushHost(IDOMFixedPage::create(factory.get(), 816, 1056));
    job.run("OrvoDOMGetPageSize");
    EXPECT_EQ(job.job().stack(), "612.0 792.0");
    EXPECT_EQ(job.lastError(), "");
}

TEST_F(DomHostOpsTest, PageSizeRefusals) {
    std::vector<std::string> warnings;
    setWarningCallback(
        [](void* user, const char* function, const char* message) {
            static_cast<std::vector<std::string>*>(user)->push_back(std::string(function) + ": " + message);
            return 0;
        },
        &warnings);
    job.run("OrvoDOMGetPageSize");
    EXPECT_EQ(job.lastError(), "stackunderflow");
    job.run("5 OrvoDOMGetPageSize");
    EXPECT_EQ(job.lastError(), "typecheck");
    EXPECT_EQ(job.job().stack(), "5");  // a wrong kind stays
    job.job().clearStack();
    // Operand errors are reported through the error name alone; the warning is kept for a wrapped
    // object that turns out not to be a page.
    EXPECT_TRUE(warnings.empty());

    // A wrapped object that is not a page is consumed, with the warning.
    pushHost(createInstance<IDOMGroup>(factory.get()));
    job.run("OrvoDOMGetPageSize");
    EXPECT_EQ(job.lastError(), "typecheck");
    EXPECT_EQ(job.job().stack(), "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "DeziRoze::BOrvoDOMGetPageSize: NULL page!");

    // A size no float holds is refused before it reaches the page device.
    auto page = IDOMFixedPage::create(factory.get(), 100, 100);
    // Even scaled to points this is 7.5e299, far above the largest float of about 3.4e38.
    page->setWidth(1e300);
    pushHost(page);
    job.run("OrvoDOMGetPageSize");
    EXPECT_EQ(job.lastError(), "rangecheck");
    // The callback holds the address of the local vector, so it is withdrawn before the vector
    // goes out of scope.
    setWarningCallback(nullptr, nullptr);
}

}  // namespace

namespace {

// The mark is bit 11 of the node's flags, and a null node counts as unmarked. Begin and end reach
// the device as two controls without a block, and their order in the trace is what tells the
// device which nodes lie between them.
TEST(DomMarkedNodes, TheDeviceMarkFlagAndItsSignals) {
    gfxtest::TraceJob job;
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
    auto group = createInstance<IDOMGroup>(factory.get());
    ASSERT_TRUE(group);
    EXPECT_FALSE(domNodeHasDeviceMarkFlag(nullptr));
    EXPECT_FALSE(domNodeHasDeviceMarkFlag(group.get()));
    group->getFlags()->setFlag(10, true);  // a neighbouring bit is not the mark
    EXPECT_FALSE(domNodeHasDeviceMarkFlag(group.get()));
    group->getFlags()->setFlag(11, true);
    EXPECT_TRUE(domNodeHasDeviceMarkFlag(group.get()));

    // Emptied so that the searches below can find only what the two calls produce.
    job.trace.clear();
    EXPECT_EQ(domBeginMarkedNode(job.ctx()), 0);
    EXPECT_EQ(domEndMarkedNode(job.ctx()), 0);
    const size_t begin = job.trace.find("control 0x20001 size=0");
    const size_t end = job.trace.find("control 0x20002 size=0");
    ASSERT_NE(begin, std::string::npos) << job.trace;
    ASSERT_NE(end, std::string::npos) << job.trace;
    EXPECT_LT(begin, end);
}

}  // namespace
