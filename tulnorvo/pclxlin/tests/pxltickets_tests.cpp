// Page and document print tickets: their items for simplex pages,
// duplex by orientation and binding, page sides, bins and media types, the
// page boxes, and the document duplex from PJL.
#include <gtest/gtest.h>

#include <string>

#include "domjobtk.h"
#include "pxltickets.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// The ticket's nodes as text: name{children}, a value as =value.
std::string dumpNode(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    // Walks the children of the node and never prints the node itself, so passing the ticket's
    // content lists its items. Siblings are parted by a space, in document order, which makes the
    // order of items part of what the tests compare.
    std::string out;
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!out.empty()) out += " ";
        // A named node prints its name and a value node prints "=" and its value, so a PageCopies
        // item holding the integer 1 becomes psk:PageCopies{=1}.
        if (auto* n = dynamic_cast<KPL::IDOMJobTkNode*>(c.get())) {
            out += std::string(KPL::toUTF8SysString(n->getNameString()));
        } else if (auto* v = dynamic_cast<KPL::IDOMJobTkValue*>(c.get())) {
            // Integers are converted to text; a value with another tag is read as a qualified
            // name, such as psk:FaceDown.
            const KPL::PValue value = v->getValue();
            out += "=" + std::string(KPL::toUTF8SysString(value.getTag() == KPL::PValue::kInt
                                                               ? KPL::toKPLString(std::to_string(value.getInt()))
                                                               : value.getQName().toString()));
        }
        // Recursion adds the braces only when there is something inside, so a leaf option appears
        // as its bare name.
        const std::string inner = dumpNode(c);
        if (!inner.empty()) out += "{" + inner + "}";
    }
    return out;
}

class PxlTicketTest : public RootTest {
protected:
    // The ticket builder wants a reader, but these tests supply everything through the settings.
    // The single byte is there only because a memory stream cannot be empty.
    KPL::shared_ptr<CPxlStream> reader() {
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), "-", 1, true, false), true);
        s->open();
        KPL::shared_ptr<CPxlStream> r = KPL::makeObject<CPxlStream>();
        r->open(root, s, true);
        return r;
    }
};

TEST_F(PxlTicketTest, PageTickets) {
    struct Case {
        const char* name;
        std::function<void(CPxlPageSettings&)> set;
        std::string items;
    };
    // What untouched settings produce: one copy, one-sided, and no items for side, bins or media
    // type. Cases about those append to this text.
    const std::string simplex = "psk:PageCopies{=1} orvo:PageDuplex{psk:OneSided}";
    // Numbered trays and bins are offsets: source 8 is ExternalTray1 and 255 is ExternalTray248
    // (minus 7), destination 5 is ExternalBin1 and 255 is ExternalBin251 (minus 4). Lower numbers
    // have names of their own. A duplex value other than 0 or 1 leaves the duplex item out, and a
    // media type that is not valid UTF-8 drops only its own item.
    const Case cases[] = {
        {"simplex", [](CPxlPageSettings&) {}, simplex},
        {"copies", [](CPxlPageSettings& s) { s.copies = 3; }, "psk:PageCopies{=3} orvo:PageDuplex{psk:OneSided}"},
        {"duplex portrait", [](CPxlPageSettings& s) { s.duplex = 1; },
         "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedLongEdge}"},
        {"duplex landscape",
         [](CPxlPageSettings& s) {
             // With the same default binding as the portrait case, turning the page to landscape
             // moves the bound edge from the long side to the short one.
             s.duplex = 1;
             s.orientation = 1;
         },
         "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedShortEdge}"},
        {"duplex reverse portrait, horizontal binding",
         [](CPxlPageSettings& s) {
             // Reverse portrait binds like portrait, so here it is the binding value 0 that gives
             // the short edge.
             s.duplex = 1;
             s.orientation = 2;
             s.duplexBinding = 0;
         },
         "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedShortEdge}"},
        {"back side",
         [](CPxlPageSettings& s) {
             s.duplex = 1;
             // The side number counts only when this flag is set; the plain duplex cases leave it
             // unset and get no side item.
             s.pageSideGiven = true;
             s.pageSide = 1;
         },
         "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedLongEdge} orvo:PageForceBackSide{orvo:ForceBackSide}"},
        {"front side",
         [](CPxlPageSettings& s) {
             s.duplex = 1;
             // The side keeps its default here, which must come out as the front.
             s.pageSideGiven = true;
         },
         "psk:PageCopies{=1} orvo:PageDuplex{psk:TwoSidedLongEdge} psk:PageForceFrontSide{psk:ForceFrontSide}"},
        {"duplex mode neither simplex nor duplex", [](CPxlPageSettings& s) { s.duplex = 2; }, "psk:PageCopies{=1}"},
        {"side on simplex",
         [](CPxlPageSettings& s) {
             // A page side has no meaning on a one-sided page, so the result equals the default
             // ticket.
             s.pageSideGiven = true;
             s.pageSide = 1;
         },
         simplex},
        {"auto select", [](CPxlPageSettings& s) { s.mediaSource = 1; }, simplex + " psk:PageInputBin{psk:AutoSelect}"},
        {"manual feed", [](CPxlPageSettings& s) { s.mediaSource = 2; }, simplex + " psk:PageInputBin{psk:Manual}"},
        {"multi-purpose tray", [](CPxlPageSettings& s) { s.mediaSource = 3; },
         simplex + " psk:PageInputBin{orvo:MultiPurposeTray}"},
        {"lower cassette", [](CPxlPageSettings& s) { s.mediaSource = 5; },
         simplex + " psk:PageInputBin{orvo:LowerCassette}"},
        {"envelope tray", [](CPxlPageSettings& s) { s.mediaSource = 6; },
         simplex + " psk:PageInputBin{orvo:EnvelopeTray}"},
        {"third cassette", [](CPxlPageSettings& s) { s.mediaSource = 7; },
         simplex + " psk:PageInputBin{orvo:ThirdCassette}"},
        {"upper cassette", [](CPxlPageSettings& s) { s.mediaSource = 4; },
         simplex + " psk:PageInputBin{orvo:UpperCassette}"},
        {"tray 8", [](CPxlPageSettings& s) { s.mediaSource = 8; }, simplex + " psk:PageInputBin{orvo:ExternalTray1}"},
        {"tray 255", [](CPxlPageSettings& s) { s.mediaSource = 255; },
         simplex + " psk:PageInputBin{orvo:ExternalTray248}"},
        {"face down", [](CPxlPageSettings& s) { s.mediaDestination = 1; },
         simplex + " psk:PageOutputBin{orvo:FaceDownBin{psk:FeedFace{=psk:FaceDown}}}"},
        {"face up", [](CPxlPageSettings& s) { s.mediaDestination = 2; },
         simplex + " psk:PageOutputBin{orvo:FaceUpBin{psk:FeedFace{=psk:FaceUp}}}"},
        {"job offset", [](CPxlPageSettings& s) { s.mediaDestination = 3; },
         simplex + " psk:PageOutputBin{orvo:JobOffsetBin}"},
        {"bin 4", [](CPxlPageSettings& s) { s.mediaDestination = 4; },
         simplex + " psk:PageOutputBin{orvo:UnspecifiedBin4}"},
        {"bin 5", [](CPxlPageSettings& s) { s.mediaDestination = 5; }, simplex + " psk:PageOutputBin{orvo:ExternalBin1}"},
        {"bin 255", [](CPxlPageSettings& s) { s.mediaDestination = 255; },
         simplex + " psk:PageOutputBin{orvo:ExternalBin251}"},
        {"media type", [](CPxlPageSettings& s) { s.mediaType = "Plain"; },
         simplex + " orvo:PageXLMediaType{orvo:Plain}"},
        {"media type not UTF-8", [](CPxlPageSettings& s) { s.mediaType = "Pl\xe9"; }, simplex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh settings for each case, so one case's changes cannot leak into the next.
        CPxlPageSettings s;
        c.set(s);
        KPL::shared_ptr<CPageLevelMetadata> m = buildPxlPageTicket(root, s, *reader());
        ASSERT_TRUE(m->jobTicket);
        EXPECT_EQ(dumpNode(m->jobTicket->getContent()), c.items);
        EXPECT_NE(m->pageId, 0u);
    }
}

TEST_F(PxlTicketTest, PageBoxes) {
    CPxlPageSettings s;
    s.orientation = 1;
    KPL::shared_ptr<CPageLevelMetadata> m = buildPxlPageTicket(root, s, *reader());
    // The default page is 210 x 297 mm, turned by the landscape orientation. The media box is in
    // 1/72 inch, 297 / 25.4 x 72 = 841.89, and the crop box in 1/96 inch, 297 / 25.4 x 96 =
    // 1122.52.
    EXPECT_DOUBLE_EQ(m->boxes.mediaBox.width, 841.8897637795276);
    EXPECT_DOUBLE_EQ(m->boxes.mediaBox.height, 595.2755905511812);
    EXPECT_DOUBLE_EQ(m->boxes.cropBox.width, 1122.5196850393702);
    EXPECT_DOUBLE_EQ(m->boxes.cropBox.height, 793.7007874015749);
    EXPECT_EQ(m->boxes.cropBox.x, 0);
    // Orientation 2 is upside-down portrait, so width and height swap back.
    s.orientation = 2;
    m = buildPxlPageTicket(root, s, *reader());
    EXPECT_DOUBLE_EQ(m->boxes.cropBox.width, 793.7007874015749);
    EXPECT_DOUBLE_EQ(m->boxes.cropBox.height, 1122.5196850393702);
    // Identical settings must still give a new page id, as the id marks the page and not its
    // contents.
    KPL::shared_ptr<CPageLevelMetadata> other = buildPxlPageTicket(root, s, *reader());
    EXPECT_NE(other->pageId, m->pageId);
}

TEST_F(PxlTicketTest, DocumentTickets) {
    struct Case {
        std::string pjl;
        std::string items;  // empty: no ticket
    };
    // Binding matters only while duplex is on; alone it yields no ticket. A missing or unknown
    // binding falls back to the long edge, and the lower-case "on" is accepted as well.
    const Case cases[] = {
        {"@PJL SET DUPLEX = ON\n@PJL SET BINDING = SHORTEDGE\n", "psk:DocumentDuplex{psk:TwoSidedShortEdge}"},
        {"@PJL SET DUPLEX = on\n", "psk:DocumentDuplex{psk:TwoSidedLongEdge}"},
        {"@PJL SET DUPLEX = ON\n@PJL SET BINDING = SIDEWAYS\n", "psk:DocumentDuplex{psk:TwoSidedLongEdge}"},
        {"@PJL SET DUPLEX = OFF\n@PJL SET BINDING = SHORTEDGE\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pjl);
        KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
        // The stream header follows the PJL lines so that the parser can recognise the language;
        // without it the check on the parse result below could not hold.
        const std::string job = c.pjl + ") HP-PCL XL;2;0\n";
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), job.data(), int32_t(job.size()), true, false), true);
        s->open();
        ASSERT_EQ(pjl->parse(s), IPJLParser::eLangPCLXL);
        KPL::shared_ptr<CDocumentLevelMetadata> m = buildPxlDocumentTicket(root, pjl.get());
        // The metadata object is returned even when there is nothing to say; only its ticket is
        // then null.
        ASSERT_TRUE(m);
        if (c.items.empty()) {
            EXPECT_FALSE(m->jobTicket);
        } else {
            ASSERT_TRUE(m->jobTicket);
            EXPECT_EQ(dumpNode(m->jobTicket->getContent()), c.items);
        }
    }
    // A null parser is an argument error, code 16, unlike a parser that found no duplex settings.
    EXPECT_EQ(errorCodeOf([&] { buildPxlDocumentTicket(root, nullptr); }), 16);
}

}  // namespace
}  // namespace TulnOrvo::test
