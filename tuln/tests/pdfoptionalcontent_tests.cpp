// Optional content of PDF pages on the DOM: an /OC bracket naming a group or
// a membership dictionary through the page's Properties, and an XObject with
// /OC, become groups carrying the membership; a bracket naming nothing, or
// something malformed, leaves its content in the parent.
#include <map>
#include <string>
#include <vector>

#include "domdump.h"
#include "domform.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "orvojob.h"
#include "pdfcontentdetails.h"
#include "../../tests/support/queryoptionalcontent.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

std::string pdfFile(const std::string& content, const std::vector<std::pair<int, std::string>>& more) {
    std::map<int, std::string> objects = {
        {1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [10 0 R 14 0 R] /D << >> >> >>"},
        {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
        {3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R /Resources << /Properties "
            "<< /L 10 0 R /M 11 0 R /Bad 12 0 R /Deep 13 0 R /Wide 18 0 R /None 17 0 R /Empty 40 0 R /Not2 41 0 R "
            "/Direct << /Type /OCG /Name (D) >> >> /XObject << /Fm 16 0 R >> >> >>"},
        {4, pdfStream("", content)},
    };
    for (const auto& [n, body] : more) objects[n] = body;
    return pdfWithTable(objects, "/Root 1 0 R");
}

// The optional content of the page: groups 10 and 14; 11 a membership of
// both with AllOff; 12 a membership whose OCGs is a number; 13 a visibility
// expression that refers to itself; 18 one that doubles at each of 20 levels.
std::vector<std::pair<int, std::string>> layers() {
    std::vector<std::pair<int, std::string>> objects = {
        {10, "<< /Type /OCG /Name (L) >>"},
        {11, "<< /Type /OCMD /OCGs [10 0 R 14 0 R] /P /AllOff >>"},
        {12, "<< /Type /OCMD /OCGs 5 >>"},
        {13, "<< /Type /OCMD /VE 15 0 R >>"},
        {14, "<< /Type /OCG /Name (K) >>"},
        {15, "[/Not 15 0 R]"},
        {16, pdfStream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /OC 10 0 R", "0 0 5 5 re f")},
        {18, "<< /Type /OCMD /VE 20 0 R >>"},
    };
    for (int k = 20; k < 39; ++k)
        objects.push_back({k, "[/And " + std::to_string(k + 1) + " 0 R " + std::to_string(k + 1) + " 0 R]"});
    objects.push_back({39, "[/Or 10 0 R 14 0 R]"});
    // 17 a group the document does not hold; 40 an empty conjunction; 41 a
    // negation of two operands.
    objects.push_back({17, "<< /Type /OCG /Name (N) >>"});
    objects.push_back({40, "<< /Type /OCMD /OCGs 10 0 R /VE [/And] >>"});
    objects.push_back({41, "<< /Type /OCMD /VE [/Not 10 0 R 14 0 R] >>"});
    return objects;
}

// A line per node: O for a group with a membership (its groups and policy),
// G for marked content with its tag, g for a plain group, P for a path.
std::string outline(const shared_ptr<IDOMNode>& node) {
    std::string s;
    for (shared_ptr<IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!s.empty()) s += " ";
        if (dynamicCast<IDOMPathNode>(c)) {
            s += "P";
        } else if (auto group = dynamicCast<IDOMGroup>(c)) {
            if (auto* m = group->getOptionalContentDetails().get()) {
                s += "O";
                for (const auto& r : m->getGroupReferences()) {
                    TulnOrvo::PDFFarReferenceId identity;
                    if (TulnOrvo::groupReferenceIdentity(r, identity)) s += std::to_string(identity.objectNumber);
                    s += ",";
                }
                s += "p" + std::to_string(m->getPolicy());
                if (auto e = m->getExpression())
                    s += "e" + std::to_string(e->getType()) + "/" + std::to_string(e->getOperands().size());
            } else if (auto details = group->getMarkedContentDetails()) {
                s += "G" + std::string(details->getTag());
            } else {
                s += "g";
            }
            s += "[" + outline(c) + "]";
        } else if (auto instance = dynamicCast<IDOMFormInstance>(c)) {
            s += outline(instance->getForm());  // a placed form: its content
        } else {
            s += outline(c);  // forms and the like: their content
        }
    }
    return s;
}

// The document's optional content: groups 10 and 14.
class CDocumentGroups : public orvotest::CQueryOnlyOptionalContent {
public:
    bool isGroupVisible(const TulnOrvo::PDFReferenceId&, uint32_t) const override { return true; }
    bool isGroupIgnored(const TulnOrvo::PDFReferenceId&, uint32_t) const override { return false; }
    bool hasGroup(const TulnOrvo::PDFReferenceId& g) const override {
        return g.generation == 0 && (g.objectNumber == 10 || g.objectNumber == 14);
    }
    KPL::CKPLVector<TulnOrvo::PDFReferenceId> getGroupIds() const override {
        KPL::CKPLVector<TulnOrvo::PDFReferenceId> ids;
        ids.push_back({10, 0});
        ids.push_back({14, 0});
        return ids;
    }
};

class PdfOptionalContentTest : public BridgeTest {
protected:
    shared_ptr<CDocumentGroups> groups = makeObject<CDocumentGroups>();
    bool withDocument = true;
    shared_ptr<TulnOrvo::ITulnOrvo> root = TulnOrvo::ITulnOrvo::create("", "", {});
    shared_ptr<CTulnInstance> instance = CTulnInstance::create(shared_ptr<ISession>(root));

    shared_ptr<IDOMFixedPage> page(const std::string& file) {
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(file));
        s.sourceId = 7;
        if (m_open) instance->endJob();
        m_open = true;
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { instance->beginPDFInputJob(nullptr, s); }, &text), 0) << text;
        // As the document hands the job its optional content.
        if (withDocument) orvoDomPageOf(instance->getInterpreterContext())->optionalContent = groups.get();
        shared_ptr<IDOMFixedPage> p;
        EXPECT_EQ(errorCodeOf([&] { p = instance->getPage(0); }, &text), 0) << text << instance->getMessageLog();
        return p;
    }
    ~PdfOptionalContentTest() override {
        if (m_open) instance->endJob();
    }
    bool m_open = false;
};

TEST_F(PdfOptionalContentTest, OptionalContentBecomesGroupsWithTheirMemberships) {
    struct CCase {
        const char* content;
        const char* page;
    };
    const CCase cases[] = {
        {"/OC /L BDC 0 0 5 5 re f EMC", "O10,p1[P]"},
        {"/OC /M BDC 0 0 5 5 re f EMC", "O10,14,p3[P]"},
        // Nothing named, or nothing usable named: the content stays, in the parent.
        {"/OC /Missing BDC 0 0 5 5 re f EMC", "P"},
        {"/OC /Bad BDC 0 0 5 5 re f EMC", "P"},
        // An expression looping through a reference, or doubling past the bound, is refused.
        {"/OC /Deep BDC 0 0 5 5 re f EMC", "P"},
        {"/OC /Wide BDC 0 0 5 5 re f EMC", "P"},
        // A form XObject with /OC is bracketed by its membership.
        {"/Fm Do", "O10,p1[P]"},
        {"/OC /L BDC /Span BMC 0 0 5 5 re f EMC EMC", "O10,p1[GSpan[P]]"},
        {"/OC /L BDC EMC 0 0 5 5 re f", "P"},
        // A group the document does not hold, or one given directly, names no membership.
        {"/OC /None BDC 0 0 5 5 re f EMC", "P"},
        {"/OC /Direct BDC 0 0 5 5 re f EMC", "P"},
        // An expression of no operands is a conjunction of none; a negation takes one.
        {"/OC /Empty BDC 0 0 5 5 re f EMC", "O10,p1e2/0[P]"},
        {"/OC /Not2 BDC 0 0 5 5 re f EMC", "P"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.content);
        shared_ptr<IDOMFixedPage> p = page(pdfFile(c.content, layers()));
        ASSERT_TRUE(p);
        EXPECT_EQ(outline(p->getFirstChild()), c.page) << dumpDOMTree(p.get());
    }
}


// Without the document's optional content nothing names a group.
TEST_F(PdfOptionalContentTest, NothingIsAGroupWithoutTheDocumentsOptionalContent) {
    withDocument = false;
    for (const char* content : {"/OC /L BDC 0 0 5 5 re f EMC", "/Fm Do"}) {
        SCOPED_TRACE(content);
        shared_ptr<IDOMFixedPage> p = page(pdfFile(content, layers()));
        ASSERT_TRUE(p);
        EXPECT_EQ(outline(p->getFirstChild()), "P") << dumpDOMTree(p.get());
    }
}

}  // namespace
}  // namespace KPL::test
