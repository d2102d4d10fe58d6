// The job ticket: page ranges of equal media, the entries made from the page
// device, and the written ticket whose dictionaries are indirect objects.
#include <gtest/gtest.h>

#include "domadapter.h"
#include "paintfixture.h"

using painttest::Paint;

namespace {

class Ticket : public Paint {
public:
    Ticket() {
        ticket = distJobTicketNew(ctx());
        EXPECT_NE(ticket, nullptr);
    }
    ~Ticket() { distJobTicketFree(ctx(), ticket); }
    int page(const std::string& pageDevice, int32_t n) {
        const VmValue pd = eval(pageDevice);
        const int e = distJobTicketPageDeviceOf(ctx(), ticket, pd, n);
        if (ticket->pageDevice) objRelease(ctx(), ticket->pageDevice);
        ticket->pageDevice = pd;  // the page device the ticket closes its last range with
        return e;
    }
    std::string write() {
        DistContent* c = Paint::page();
        DistObject* o = nullptr;
        const int e = distWriteJobTicket(ctx(), c, ticket, &o);
        if (e) return "error " + std::to_string(e);
        return output();
    }
    DistJobTicket* ticket = nullptr;
};

const char* kLetter = "<< /PageSize [612 792] /HWResolution [300 300] >>";
const char* kWide = "<< /PageSize [792 612] /HWResolution [300 300] >>";

TEST(DistJobTicket, PagesOfEqualMediaShareARange) {
    Ticket t;
    ASSERT_EQ(t.page(kLetter, 1), 0);
    ASSERT_EQ(t.page("<< /PageSize [612 792] /HWResolution [600 600] >>", 2), 0);  // resolution not compared
    ASSERT_EQ(t.page(kWide, 3), 0);
    EXPECT_EQ(t.ticket->rangeCount, 1);
    const std::string all = t.write();
    EXPECT_NE(all.find("/W[0 1]"), std::string::npos) << all;
    EXPECT_NE(all.find("/W[2 2]"), std::string::npos) << all;
    EXPECT_NE(all.find("/MB[0 0 612 792]"), std::string::npos) << all;
    EXPECT_NE(all.find("/MB[0 0 792 612]"), std::string::npos) << all;
    EXPECT_NE(all.find("/JTF 0"), std::string::npos) << all;
    EXPECT_NE(all.find("/R[300 300]"), std::string::npos) << all;
    EXPECT_NE(all.find("/Type/JobTicketContents"), std::string::npos) << all;
    EXPECT_NE(all.find("/V 1.1"), std::string::npos) << all;
    EXPECT_NE(all.find("/Dt(D:"), std::string::npos) << all;
    EXPECT_NE(all.find("/Fi/This"), std::string::npos) << all;
    EXPECT_EQ(all.find("<<\n<<"), std::string::npos) << all;  // no dictionary written inside another
}

TEST(DistJobTicket, EntriesFromThePageDevice) {
    Ticket t;
    ASSERT_EQ(t.page("<< /PageSize [612 792] /Staple << /Position 1 >> /Trim true /ManualFeed true "
                     "/MediaColor (white) /MediaType (plain) /MediaWeight 75 /MediaPosition 2 /MirrorPrint false "
                     "/Duplex true /Tumble true >>",
                     1),
              0);
    ASSERT_EQ(t.page("<< /PageSize [300 400] >>", 2), 0);
    const std::string all = t.write();
    for (const char* piece : {"/O(Staple)", "/O(Trim)", "/Position 1", "/MF true", "/Po 2", "/MC(white)",
                              "/Ct(plain)", "/We 75", "/MP false", "/CTM[-1 0 0 -1 612 792]", "/CTM[1 0 0 1 0 0]",
                              "/Dm[300 400 612 792]"})
        EXPECT_NE(all.find(piece), std::string::npos) << piece << "\n" << all;
    EXPECT_EQ(all.find("/NP"), std::string::npos) << all;
}

TEST(DistJobTicket, ParameterMakesAndFreesTheRecord) {
    Paint p;
    const VmValue on = p.eval("<< /CreateJobTicket true >>");
    ASSERT_EQ(distSetParams(p.ctx(), &p.state, vmDictOf(on), 0), 0);
    objRelease(p.ctx(), on);
    EXPECT_NE(p.state.jobTicket, nullptr);
    const VmValue off = p.eval("<< /CreateJobTicket false >>");
    ASSERT_EQ(distSetParams(p.ctx(), &p.state, vmDictOf(off), 0), 0);
    objRelease(p.ctx(), off);
    EXPECT_EQ(p.state.jobTicket, nullptr);
}

TEST(DistJobTicket, NoPageRangesUnderTheAdapter) {
    Ticket t;
    ASSERT_EQ(t.page(kLetter, 1), 0);
    ASSERT_EQ(KPL::domMakeAdapterState(t.ctx(), 0), 0);
    const VmValue pd = t.eval(kWide);
    EXPECT_EQ(distJobTicketPage(t.ctx(), t.ticket, pd), E_configurationerror);
    objRelease(t.ctx(), pd);
    KPL::domFreeAdapterState(t.ctx());
    EXPECT_EQ(t.page(kLetter, 0), E_rangecheck);
}

}  // namespace
