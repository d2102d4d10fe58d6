// The PCL5 page print tickets: the job's PJL settings and the page set-up
// commands seen in each page's ticket.
#include <gtest/gtest.h>

#include <string>

#include "domjobtk.h"
#include "kplerror.h"
#include "kplstring.h"
#include "orvodevice.h"
#include "orvoticket.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Builds small PCL5 jobs in memory, turns each page's print ticket into one line of text and
// compares it with an expected string. Two tests take the whole route: the fixture feeds the job
// to a source object, walks its pages and dumps each ticket through a recursive helper. The last
// test skips the parser, filling a ticket state by hand and then calling the device directly.
// Because the dump keeps the order of the tree, an expected string fixes the order of the features
// as well as their values.
const std::string E = "\x1b";
const std::string kUel = E + "%-12345X";
// A filled rectangle 100 units wide and high. It puts a mark on the page, so that the page is
// printed and has a ticket to look at.
const std::string kBox = E + "*c100a100b0P";

// The ticket's nodes as text: name{children}, a value as =value.
std::string dumpNode(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    // Only what lies below the node is written, never its own name. A PageCopies node holding the
    // integer 1 comes out as psk:PageCopies{=1}, since the recursive call returns "=1" and the
    // caller adds the braces.
    std::string out;
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!out.empty()) out += " ";
        if (auto* n = dynamic_cast<KPL::IDOMJobTkNode*>(c.get())) {
            out += std::string(KPL::toUTF8SysString(n->getNameString()));
        } else if (auto* v = dynamic_cast<KPL::IDOMJobTkValue*>(c.get())) {
            const KPL::PValue value = v->getValue();
            // Integers are printed as digits, and a value of another kind is read as a qualified
            // name, so a ticket value of a third kind would need its own branch here.
            out += "=" + std::string(KPL::toUTF8SysString(value.getTag() == KPL::PValue::kInt
                                                               ? KPL::toKPLString(std::to_string(value.getInt()))
                                                               : value.getQName().toString()));
        }
        const std::string inner = dumpNode(c);
        if (!inner.empty()) out += "{" + inner + "}";
    }
    return out;
}

class OrvoTicketTest : public RootTest {
protected:
    // The tickets of each page of the job, "|" after each.
    std::string tickets(const std::string& job) {
        // The stream gets a bare pointer to these bytes. Holding each string through a unique_ptr
        // in the fixture keeps that pointer valid when the vector grows and until the test ends.
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(
            root, nullptr,
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false),
            false);
        std::string out;
        // Pages are asked for in order from 0 until one does not exist, so a missing or surplus
        // page shows up as a wrong number of "|" marks.
        for (uint32_t p = 0; source->pageExists(0, p); ++p) {
            KPL::shared_ptr<CPageLevelMetadata> m = source->getPageLevelMetadata(0, p);
            // Stops at once but keeps the tickets gathered so far, so the failed comparison shows
            // which page had none.
            if (!m->jobTicket) return out + "no ticket";
            out += dumpNode(m->jobTicket->getContent()) + "|";
            // The page carries the same ticket.
            if (source->getFixedPage(0, p)->getJobTicket() == nullptr) out += "(page without ticket)";
        }
        return out;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(OrvoTicketTest, PjlSettingsAndPageSetUp) {
    const std::string head = kUel;
    const std::string pcl = "@PJL ENTER LANGUAGE = PCL\r\n";
    struct Case {
        std::string pjl, body;
        const char* tickets;
    };
    // Compared with whole dumps, so it ends in "|" like a single page. It must outlive the cases,
    // which keep only its c_str() pointer.
    const std::string defaults =
        "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{psk:AutoSelect} "
        "psk:PageOutputBin{orvo:Bin1} orvo:PagePCLMediaType{orvo:plain}|";
    // Several rows pin how settings interact: MANUALFEED = ON wins over the tray named by
    // MEDIASOURCE, COPIES = 0 leaves one copy, and OUTBIN = AUTO drops the PageOutputBin feature
    // altogether. PJL's TRAY3 appears as orvo:Tray5, so the tray numbers of the two sides must not
    // be assumed equal. In the last row the first page keeps its one-sided ticket, as the new
    // copies and duplex commands come after its form feed.
    const Case cases[] = {
        {"", kBox + "\f", defaults.c_str()},
        {"@PJL SET DUPLEX = ON\r\n@PJL SET BINDING = SHORTEDGE\r\n", kBox + "\f",
         "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedShortEdge} psk:PageInputBin{psk:AutoSelect} "
         "psk:PageOutputBin{orvo:Bin1} orvo:PagePCLMediaType{orvo:plain}|"},
        // The binding alone is one-sided.
        {"@PJL SET BINDING = SHORTEDGE\r\n", kBox + "\f", defaults.c_str()},
        {"@PJL SET COPIES = 0\r\n", kBox + "\f", defaults.c_str()},
        {"@PJL SET COPIES = 3\r\n", kBox + "\f",
         "psk:PageCopies{=3} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{psk:AutoSelect} "
         "psk:PageOutputBin{orvo:Bin1} orvo:PagePCLMediaType{orvo:plain}|"},
        {"@PJL SET MEDIASOURCE = TRAY2\r\n@PJL SET MANUALFEED = ON\r\n", kBox + "\f",
         "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{psk:Manual} "
         "psk:PageOutputBin{orvo:Bin1} orvo:PagePCLMediaType{orvo:plain}|"},
        {"@PJL SET MEDIASOURCE = TRAY3\r\n@PJL SET OUTBIN = AUTO\r\n@PJL SET MEDIATYPE = Glossy\r\n", kBox + "\f",
         "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{orvo:Tray5} "
         "orvo:PagePCLMediaType{orvo:glossy}|"},
        {"@PJL SET MEDIASOURCE = AUTOSELECT\r\n@PJL SET OUTBIN = LOWER\r\n", kBox + "\f",
         "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{psk:AutoSelect} "
         "psk:PageOutputBin{orvo:Bin2} orvo:PagePCLMediaType{orvo:plain}|"},
        // Page set-up commands change the tickets of the pages that follow.
        {"", kBox + "\f" + E + "&l2X" + E + "&l2S" + kBox + "\f",
         "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{psk:AutoSelect} "
         "psk:PageOutputBin{orvo:Bin1} orvo:PagePCLMediaType{orvo:plain}|"
         "psk:PageCopies{=2} orvo:PageDuplex{psk:TwoSidedShortEdge} psk:PageInputBin{psk:AutoSelect} "
         "psk:PageOutputBin{orvo:Bin1} orvo:PagePCLMediaType{orvo:plain}|"},
    };
    for (const Case& c : cases) EXPECT_EQ(tickets(head + c.pjl + pcl + c.body), c.tickets) << c.pjl << c.body;
}

// A called macro's paper source stays on the device when the call ends (only
// a changed page geometry sends the caller's set-up back at once). The next
// page end, and a set-up command that changes nothing, send the environment's
// set-up again: the page after it takes the environment's paper source again
// (automatic selection until the job names one).
TEST_F(OrvoTicketTest, TheEnvironmentsSetUpComesBackAfterAMacrosPaperSource) {
    // Defines macro 1 with paper source 4 as its only content, then calls it. The source is
    // recorded between the start (0X) and stop (1X) commands and takes effect at the call (3X).
    const std::string call = E + "&f1Y" + E + "&f0X" + E + "&l4H" + E + "&f1X" + E + "&f1Y" + E + "&f3X";
    // The input bin of each page.
    auto bins = [&](const std::string& body) {
        // The page size is set before each body, so that the case sending &l26A again really
        // repeats the current size.
        const std::string all = tickets(kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + E + "&l26A" + body);
        std::string out;
        for (size_t at = all.find("PageInputBin{"); at != std::string::npos; at = all.find("PageInputBin{", at + 1)) {
            // Skips the 13 characters of "PageInputBin{". The bin name has no children, so the
            // next closing brace ends it.
            const size_t from = at + 13;
            out += (out.empty() ? "" : " ") + all.substr(from, all.find('}', from) - from);
        }
        return out;
    };
    struct Case {
        const char* what;
        std::string body;
        const char* bins;
    };
    // Each body draws a box, calls the macro and draws again. The call ends the first page, which
    // keeps automatic selection, and with nothing in between the second box lands on Tray4. A
    // set-up command sent before the second box adds no page of its own, hence two bins and not
    // three. The row with &l1H ends on Tray1 because that command names a source itself.
    const Case cases[] = {
        {"left alone", kBox + call + kBox, "psk:AutoSelect orvo:Tray4"},
        {"page end", kBox + call + kBox + "\f" + kBox, "psk:AutoSelect orvo:Tray4 psk:AutoSelect"},
        {"the same paper source", kBox + call + E + "&l1H" + kBox, "psk:AutoSelect orvo:Tray1"},
        {"the same page size", kBox + call + E + "&l26A" + kBox, "psk:AutoSelect psk:AutoSelect"},
        {"the same custom width", kBox + call + E + "&f0I" + kBox, "psk:AutoSelect psk:AutoSelect"},
        {"the same custom height", kBox + call + E + "&f0J" + kBox, "psk:AutoSelect psk:AutoSelect"},
        {"media type 0 again", kBox + call + E + "&n1Wd" + kBox, "psk:AutoSelect psk:AutoSelect"},
    };
    for (const Case& c : cases) EXPECT_EQ(bins(c.body), c.bins) << c.what;
}

TEST_F(OrvoTicketTest, MediaTypes) {
    struct Case {
        int32_t code;
        std::string name;
        const char* item;  // empty: no media type feature
    };
    // A name is used with its case kept, an empty or unusable one falls back to the code's digits,
    // and code 13 without a name gives no media type feature.
    const Case cases[] = {
        {3, "Glossy", "orvo:PagePCLMediaType{orvo:Glossy}"},
        {42, "", "orvo:PagePCLMediaType{orvo:42}"},
        {13, "", ""},
        // Not UTF-8: the code instead.
        {5, "\xff", "orvo:PagePCLMediaType{orvo:5}"},
    };
    for (const Case& c : cases) {
        Pcl5PageTicketState s;
        s.mediaType = c.code;
        s.mediaName = c.name;
        s.outputBin = 0;
        s.paperSource = 7;
        const std::string dump = dumpNode(buildPcl5PageTicket(f(), s)->getContent());
        // Copies and duplex come from the state's initial values. Paper source 7 gives automatic
        // selection, and output bin 0 leaves the PageOutputBin feature out, so only the media type
        // varies between cases.
        const std::string base = "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided} psk:PageInputBin{psk:AutoSelect}";
        EXPECT_EQ(dump, *c.item ? base + " " + c.item : base) << c.code;
    }
    COrvoDevice device(f());
    // Zero copies is refused with an error, while a negative count is accepted and read back
    // unchanged.
    EXPECT_EQ(errorCodeOf([&] { device.setCopies(0); }), KPL::KPL_ERR_PCL5);
    device.setCopies(-2);
    EXPECT_EQ(device.copies(), -2);
    // The lookup finds the code for a name in capitals too. An empty name maps to 13, the code
    // that yields no media type feature in the cases above.
    EXPECT_EQ(COrvoDevice::mediaTypeCode("GLOSSY"), 3);
    EXPECT_EQ(COrvoDevice::mediaTypeCode(""), 13);
}

}  // namespace
}  // namespace TulnOrvo::test
