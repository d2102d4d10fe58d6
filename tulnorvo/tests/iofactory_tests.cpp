// The input and output factories' code table, the outputs' permission check
// and the progress monitor.
#include "assembly.h"
#include "domclassids.h"
#include "domstructure.h"
#include "roottest.h"
#include "tulnio.h"
#include "tulnpsoutput.h"

namespace TulnOrvo::test {
namespace {

// Formats that have a maker are named in the two conditions and so left out of the refusals; the
// lines after the loop create a number of them. A format that gains a maker has to be added to its
// condition. EPS, PPML, PRN and IJPDS are in the input condition alone, so as outputs they must
// still be refused.
TEST_F(RootTest, FormatCodesWithoutAMakerAreRefused) {
    // Unsupported cells, codes past the table, and formats whose input or
    // output is not built yet are all refused as unimplemented.
    for (uint32_t code : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 0xFFFFFFFFu}) {
        if (code != eFormatPDF && code != eFormatXPS && code != eFormatOpenXPS && code != eFormatPostScript &&
            code != eFormatEPS && code != eFormatPCLXL && code != eFormatPCL5 && code != eFormatPPML &&
            code != eFormatPRN && code != eFormatIJPDS) {
            EXPECT_EQ(errorCodeOf([&] { IInput::create(root, code, nullptr); }), KPL::KPL_ERR_UNSUPPORTED) << code;
        }
        if (code != eFormatPDF && code != eFormatPCL5 && code != eFormatPCLXL && code != eFormatXPS &&
            code != eFormatOpenXPS && code != eFormatPostScript) {
            EXPECT_EQ(errorCodeOf([&] { IOutput::create(root, code, nullptr); }), KPL::KPL_ERR_UNSUPPORTED) << code;
        }
    }
    // Code 0 makes the PDF output, with its own setters.
    KPL::shared_ptr<IOutput> pdf = IOutput::create(root, eFormatPDF, nullptr);
    ASSERT_TRUE(pdf);
    // The cast shows that the table's cell led to the PDF maker, not just to some output.
    EXPECT_TRUE(dynamic_cast<IPDFOutput*>(pdf.get()));
    // Code 2 the PostScript output.
    KPL::shared_ptr<IOutput> ps = IOutput::create(root, eFormatPostScript, nullptr);
    ASSERT_TRUE(ps);
    EXPECT_TRUE(dynamic_cast<IPSOutput*>(ps.get()));
    EXPECT_TRUE(IInput::create(root, eFormatPDF, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatXPS, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatOpenXPS, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatPostScript, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatEPS, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatPCLXL, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatPCL5, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatPRN, nullptr));
    EXPECT_TRUE(IInput::create(root, eFormatIJPDS, nullptr));
}

// Security information with the standard handler's interface, where revision, permission bits and
// owner access come from the test and the rest is fixed. init and clone just report failure, as
// the tests construct the object directly.
class CTestSecurity : public KPL::IDOMStandardPDFSecurityInfo {
public:
    CTestSecurity(int32_t revision, uint32_t permissions, bool owner)
        : m_revision(revision), m_permissions(permissions), m_owner(owner) {}
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    KPL::KPLSysString getHandlerName() const override { return "Standard"; }
    int32_t getVersion() const override { return 2; }
    int32_t getKeyLength() const override { return 128; }
    int32_t getRevision() const override { return m_revision; }
    KPL::KPLSysString getPassword() const override { return {}; }
    bool getEncryptMetadata() const override { return true; }
    bool hasOwnerAccess() const override { return m_owner; }
    uint32_t getPermissions() const override { return m_permissions; }

private:
    int32_t m_revision;
    uint32_t m_permissions;
    bool m_owner;
};

// Security information of another kind than the standard handler's.
class CTestOtherSecurity : public KPL::IDOMPDFSecurityInfo {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    // Unlike the class above, this one has neither permission bits nor an owner flag to offer, so
    // a permission check finds nothing to compare.
    KPL::KPLSysString getHandlerName() const override { return "Other"; }
    int32_t getVersion() const override { return 1; }
    int32_t getKeyLength() const override { return 40; }
    int32_t getRevision() const override { return 3; }
};

// An assembly whose job node carries the security information, as an input gives it.
KPL::shared_ptr<IDocumentAssembly> assemblyWith(const KPL::shared_ptr<ITulnOrvo>& root,
                                               const KPL::shared_ptr<KPL::IDOMSecurityInfo>& info) {
    // The job node's source object is the place where the check finds the security information; a
    // null info stands for a document without restrictions.
    KPL::IDOMDocumentSequence::Data record;
    record.sourceObject = info;
    auto sequence = KPL::createInstance<KPL::IDOMDocumentSequence>(root.get(), KPL::DOMClassID::CDOMDocumentSequence,
                                                                   &record);
    auto assembly = KPL::makeObject<CDocAssembly>();
    // Nothing but the root and the job node is given, which is enough for the permission check.
    assembly->initFromDocuments(root, nullptr, nullptr, {}, sequence, nullptr);
    return assembly;
}

// allowed is a set of permissions of which the document must grant at least one: with P 0x4,
// allowed 0x804 passes on the printing bit although 0x800 is missing. The bits are read by
// revision, so the same P can pass at 3 and fail at 2, as P 0x200 does. Owner access and the full
// set 0xFFC pass even with P 0.
TEST_F(RootTest, CheckSourcePermissionsTable) {
    const struct {
        int32_t revision;
        uint32_t p;
        bool owner;
        int32_t allowed;
        bool passes;
    } cases[] = {
        {3, 0x4, false, 0x4, true},      // printing granted
        {3, 0x4, false, 0x800, false},   // high quality needs P 0x800 from revision 3 on
        {3, 0x4, false, 0x804, true},
        {2, 0x4, false, 0x800, true},    // at revision 2 it is plain printing
        {4, 0x20, false, 0x100, true},   // form filling through annotations
        {4, 0x100, false, 0x100, true},
        {2, 0x100, false, 0x100, false}, // revision 2 does not know P 0x100
        {2, 0x8, false, 0x100, true},    // ... and fills forms with modify
        {1, 0x100, false, 0x100, false}, // neither does revision 1
        {3, 0x200, false, 0x200, true},
        {2, 0x200, false, 0x200, false},
        {3, 0x400, false, 0x400, true},
        {2, 0x8, false, 0x400, true},
        {3, 0x0, false, 0x0, false},     // nothing allowed refuses every restricted document
        {3, 0x0, true, 0x0, true},       // ... except with owner rights
        {3, 0x0, false, 0xFFC, true},    // every bit: no check
        {3, 0xFFFFFFFF, false, 0x2, false},  // a bit that names no permission
    };
    for (const auto& c : cases) {
        auto assembly = assemblyWith(root, KPL::makeObject<CTestSecurity>(c.revision, c.p, c.owner));
        // For the row {2, 0x4, false, 0x800, true} the high quality bit counts as plain printing
        // at revision 2, P has 0x4, and errorCodeOf gives 0, its result when nothing is thrown.
        const int code = errorCodeOf([&] { IOutput::checkSourcePermissions(assembly, c.allowed); });
        EXPECT_EQ(code, c.passes ? 0 : KPL::KPL_ERR_SECURITY_PERMISSIONS)
            << "R " << c.revision << " P " << c.p << " allowed " << c.allowed;
    }
    // Neither document carries the standard handler's permissions, so both pass even with allowed
    // 0, which in the table above refuses a standard document without owner rights.
    for (int32_t allowed : {0, 0x4, 0xFFC}) {
        EXPECT_EQ(errorCodeOf([&] { IOutput::checkSourcePermissions(assemblyWith(root, nullptr), allowed); }), 0);
        EXPECT_EQ(errorCodeOf([&] {
                      IOutput::checkSourcePermissions(
                          assemblyWith(root, KPL::makeObject<CTestOtherSecurity>()), allowed);
                  }),
                  0);
    }
    // A missing assembly is a wrong call, not an unrestricted document.
    EXPECT_EQ(errorCodeOf([&] { IOutput::checkSourcePermissions(nullptr, 0); }), KPL::KPL_ERR_BAD_ARGUMENTS);
}

// Does nothing: the monitor test compares its address and reference count and expects no tick.
class CTick : public IProgressTick {
public:
    void setTotal(uint64_t) override {}
    void tick() override {}
    void tickPage() override {}
};
class CAbort : public IAbort {
public:
    bool isAborted() override { return true; }
};

TEST(ProgressMonitor, HoldsWhatItWasGiven) {
    KPL::shared_ptr<IProgressMonitor> none = IProgressMonitor::create(nullptr);
    EXPECT_FALSE(none->getAbort());
    EXPECT_FALSE(none->getProgressTick());
    auto abort = KPL::makeObject<CAbort>();
    auto tick = KPL::makeObject<CTick>();
    // The tick comes first here, while create() takes the abort alone.
    KPL::shared_ptr<IProgressMonitor> m = IProgressMonitor::createWithContext(tick, abort);
    EXPECT_EQ(m->getAbort().get(), abort.get());
    EXPECT_EQ(m->getProgressTick().get(), tick.get());
    // This monitor is a temporary and dies with the statement, so it adds nothing to the counts
    // below.
    EXPECT_EQ(IProgressMonitor::create(abort)->getAbort().get(), abort.get());
    m.reset();
    // With m gone, the one reference left is the test's own pointer; 2 would mean that a monitor
    // had kept its hold.
    EXPECT_EQ(abort->getRefCount(), 1);
    EXPECT_EQ(tick->getRefCount(), 1);
}

}  // namespace
}  // namespace TulnOrvo::test
