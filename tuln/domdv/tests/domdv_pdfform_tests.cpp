// Form XObjects through the PDF input job: one DOM form placed by every use
// of a form through the form cache, variants per graphics state sharing the
// DOM form when nothing visible differs, nested forms, transparency groups,
// private entries, eviction at the cost bound, and forms in soft masks.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "domdump.h"
#include "devices.h"
#include "domdvdevice.h"
#include "domform.h"
#include "dompage.h"
#include "pdffixture.h"
#include "pdfobjects.h"
#include "tulninstanceimpl.h"
#include "tulnorvo.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

// The helpers offer two views of one result: forms() and count() read the DOM tree of a page,
// while cached() and variants() read the device's form cache. The cache view shows the state at
// the moment of the call, so a test has to interpret its page first, through page() or dump().
class PdfFormTest : public PdfFixtureTest {
protected:
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        // The search resumes one character after the last hit, so overlapping matches count too:
        // "aa" occurs twice in "aaa".
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // The forms the instances of a page place, in document order.
    static std::vector<shared_ptr<IDOMForm>> forms(const shared_ptr<IDOMNode>& top) {
        std::vector<shared_ptr<IDOMForm>> out;
        // An explicit stack replaces recursion. A form is walked again at each placement, so a
        // form used twice within an outer form that is itself placed twice gives 2 + 2 * 2 = 6
        // entries. The top node must not be null, since each popped node is dereferenced; the
        // tests assert the page before they call this.
        std::vector<shared_ptr<IDOMNode>> pending{top};
        while (!pending.empty()) {
            shared_ptr<IDOMNode> n = pending.back();
            pending.pop_back();
            // The content of a form is reached through getForm(), so the form is queued as well as
            // recorded. Without that, instances nested inside forms would be missed.
            if (auto fi = dynamicCast<IDOMFormInstance>(n)) {
                out.push_back(fi->getForm());
                pending.push_back(fi->getForm());
            }
            std::vector<shared_ptr<IDOMNode>> children;
            for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) children.push_back(c);
            // Children go on in reverse because the stack is popped from its back: a, b, c are
            // pushed as c, b, a, and a comes off first. This keeps the result in document order,
            // on which tests that compare f[0] with f[1] rely.
            pending.insert(pending.end(), children.rbegin(), children.rend());
        }
        return out;
    }
    // The reused flags of the cached variants of a form XObject, in order.
    std::vector<bool> variants(int32_t objectNumber) {
        // A flag is false for a variant that kept the form captured for it, and true for one that
        // took over the form of another variant. The list is empty when the cache has no entry for
        // the object.
        std::vector<bool> out;
        for (const auto& v : cached(objectNumber)) out.push_back(v.reused);
        return out;
    }
    // Fetches the cache entry by the object number of the form XObject and returns its variants by
    // value, so the list stays usable if the entry later leaves the cache.
    std::vector<TulnOrvo::CDomDevice::CCachedForm::CGStateForm> cached(int32_t objectNumber) {
        // The device's address comes back through a void pointer and is cast without a check, so
        // the control code must be one that yields a CDomDevice. Starting from null makes a call
        // that writes nothing end in the empty list.
        void* d = nullptr;
        devControl(instance->getInterpreterContext(), 0x21001, &d, sizeof d);
        shared_ptr<TulnOrvo::CDomDevice::CCachedForm> entry;
        // The order of the tests matters: the device pointer is checked before its cache is asked,
        // and an entry that is found may still be null.
        if (!d || !static_cast<TulnOrvo::CDomDevice*>(d)->getFormCache().find(uint32_t(objectNumber), entry) || !entry)
            return {};
        return entry->variants;
    }
    // Makes a form with a 10 by 10 box. The extra entries land in the same dictionary, so they
    // must not repeat Type, Subtype or BBox. Without a Group among them the form is a plain one.
    static std::string form(const std::string& entries, const std::string& content) {
        return PdfFixture::streamObject("/Type /XObject /Subtype /Form /BBox [0 0 10 10] " + entries, content);
    }
};

TEST_F(PdfFormTest, OneDomFormIsPlacedByEveryUseOfTheForm) {
    PdfFixture fx;
    // The three uses differ only in their matrix, and the matrix goes to the instance, not to the
    // form. q and Q keep the scaling of the second use out of the third.
    fx.content = "/Fm1 Do q 20 0 0 20 30 0 cm /Fm1 Do Q q 1 0 0 1 0 50 cm /Fm1 Do Q";
    fx.xobjects = "/Fm1 5 0 R";
    // The fixture's objects are numbered from 5 in list order, so the first one here is what "5 0
    // R" names and what variants(5) looks up.
    fx.objects = {form("", "1 0 0 rg 0 0 5 5 re f")};
    EXPECT_EQ(dump(fx),
              "    FormInstance form=#1\n"
              "      Form #1 box=[0 0 10 10] {ObjectRef=<tag 8>}\n"
              "        Path fill=SolidColor(DeviceRGB) data=\"F1 M 0,0 L 5,0 5,5 0,5 Z\" {RenderingIntent=1}\n"
              "    FormInstance matrix=[20 0 0 20 30 0] form=#1\n"
              "    FormInstance matrix=[1 0 0 1 0 50] form=#1\n");
    // Captured once: the later uses were answered from the cache.
    EXPECT_EQ(variants(5), std::vector<bool>{false});
    // The form names its XObject in the job's document.
    std::vector<shared_ptr<IDOMForm>> f = forms(page(fx));
    // Three placements give three entries, although they all point to one form.
    ASSERT_EQ(f.size(), 3u);
    PValue v;
    ASSERT_TRUE(f[0]->getProperty("ObjectRef", v));
    auto* ref = dynamic_cast<TulnOrvo::IPDFFarReference*>(v.getObject().get());
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->getFarReference().objectNumber, 5);
    EXPECT_EQ(ref->getFarReference().generation, 0);
    EXPECT_EQ(ref->getFarReference().storeWord1, 7u);
}

TEST_F(PdfFormTest, StatesThatDifferOnlyInvisiblyShareTheForm) {
    // The form sets its own colour: the page's colour changes nothing in it.
    PdfFixture fx;
    // The line width changes as well as the colour. The form fills and never strokes, so that is
    // just as invisible in it. The states still differ, which is why a second variant appears at
    // all.
    fx.content = "/Fm1 Do 0 0 1 rg 2 w /Fm1 Do";
    fx.xobjects = "/Fm1 5 0 R";
    fx.objects = {form("", "1 0 0 rg 0 0 5 5 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMForm>> f = forms(p);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].get(), f[1].get());
    // Two variants, the second lending the first one's form.
    EXPECT_EQ(variants(5), (std::vector<bool>{false, true}));
}

TEST_F(PdfFormTest, AnInheritedColourMakesAVariantOfItsOwn) {
    PdfFixture fx;
    // The form sets no colour, so it paints in the page's: red, blue, then red again. The third
    // use matches the state of the first and gets its form back, which leaves two variants for
    // three uses.
    fx.content = "1 0 0 rg /Fm1 Do 0 0 1 rg /Fm1 Do 1 0 0 rg /Fm1 Do";
    fx.xobjects = "/Fm1 5 0 R";
    fx.objects = {form("", "0 0 5 5 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMForm>> f = forms(p);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_NE(f[0].get(), f[1].get());
    EXPECT_EQ(f[0].get(), f[2].get());
    const std::string d(dumpDOMTree(p.get()));
    // The dump writes a form's body once and refers to it as "form=#n" afterwards, so this pattern
    // counts distinct forms and not placements.
    EXPECT_EQ(count(d, "      Form #"), 2u) << d;
    EXPECT_EQ(variants(5), (std::vector<bool>{false, false}));
}

TEST_F(PdfFormTest, NestedFormsPlaceTheirInnerFormInsideTheOuter) {
    PdfFixture fx;
    // The page's move by 40 40 must show up on the outer instance alone. The inner instances keep
    // matrices relative to the outer form, such as [1 0 0 1 10 0], since one captured outer form
    // serves both placements.
    fx.content = "/Fm1 Do 1 0 0 1 40 40 cm /Fm1 Do";
    fx.xobjects = "/Fm1 5 0 R";
    fx.objects = {PdfFixture::streamObject("/Subtype /Form /BBox [0 0 40 40] /Resources << /XObject << /Fm2 6 0 R >> >>",
                                           "/Fm2 Do 1 0 0 1 10 0 cm /Fm2 Do"),
                  form("", "0 1 0 rg 0 0 5 5 re f")};
    EXPECT_EQ(dump(fx),
              "    FormInstance form=#1\n"
              "      Form #1 box=[0 0 40 40] {ObjectRef=<tag 8>}\n"
              "        FormInstance form=#2\n"
              "          Form #2 box=[0 0 10 10] {ObjectRef=<tag 8>}\n"
              "            Path fill=SolidColor(DeviceRGB) data=\"F1 M 0,0 L 5,0 5,5 0,5 Z\" {RenderingIntent=1}\n"
              "        FormInstance matrix=[1 0 0 1 10 0] form=#2\n"
              "    FormInstance matrix=[1 0 0 1 40 40] form=#1\n");
}

TEST_F(PdfFormTest, AGroupFormMarksItsGroupAndKeepsItsPrivateEntries) {
    // Each case gives the extra dictionary entries and the content of one form. The reused field
    // says whether the form is a group that may carry the mark, and privateKeys lists entries that
    // must survive in the DOM form's own dictionary.
    struct Case {
        const char* name;
        std::string entries;
        std::string content;
        bool reused;
        std::vector<std::string> privateKeys;
        bool privateDictionary;  // "GTS_" entries are copied, then removed from a group form's dictionary
    };
    // Group forms are forms of their own where encapsulated groups are reused.
    setenv("QV_REUSE_ENCAPSULATED_GROUPS", "1", 1);
    // The second case has GTS_Encapsulated as its one private entry. That entry is removed, yet a
    // dictionary is still expected on the form. In the last case there is no group, so the same
    // entry has to stay.
    const std::vector<Case> cases = {
        {"group alone", "/Group << /S /Transparency >> /PieceInfo << /A 1 >> /GTS_Encapsulated true", "0 0 5 5 re f",
         true, {"PieceInfo"}, true},
        {"group and a second mark", "/Group << /S /Transparency >> /GTS_Encapsulated true",
         "0 0 5 5 re f 1 1 m 2 2 l S", true, {}, true},
        {"no group", "/PieceInfo << /A 1 >> /GTS_Encapsulated true", "0 0 5 5 re f", false,
         {"PieceInfo", "GTS_Encapsulated"}, true},
    };
    for (const Case& c : cases) {
        PdfFixture fx;
        fx.content = "/Fm1 Do";
        fx.xobjects = "/Fm1 5 0 R";
        fx.objects = {form(c.entries, c.content)};
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p) << c.name;
        std::vector<shared_ptr<IDOMForm>> f = forms(p);
        ASSERT_EQ(f.size(), 1u) << c.name;
        shared_ptr<IDOMNode> first = f[0]->getFirstChild();
        ASSERT_TRUE(first) << c.name;
        PValue v;
        const bool marked = first->getProperty("OrvoReusedGroup", v);
        // The mark belongs on a transparency group that is the form's sole child. The shape is
        // read from the tree that was built, so a group form whose content came out as several
        // nodes, or as another type of node, must be unmarked.
        const bool single = !first->getNextSibling() && first->getNodeType() == eDOMTransparencyGroupNode;
        EXPECT_EQ(marked, c.reused && single) << c.name << "\n" << dumpDOMTree(p.get());
        auto extras = dynamicCast<TulnOrvo::IPDFDictionary>(f[0]->getPDFObject());
        EXPECT_EQ(bool(extras), c.privateDictionary) << c.name;
        for (const std::string& k : c.privateKeys) EXPECT_TRUE(extras && extras->get(k)) << c.name << " " << k;
        if (extras) { EXPECT_FALSE(c.reused && extras->get("GTS_Encapsulated")) << c.name; }
        // BBox is an ordinary form entry and must not be copied among the private ones.
        if (extras) { EXPECT_FALSE(extras->get("BBox")) << c.name; }
    }
    unsetenv("QV_REUSE_ENCAPSULATED_GROUPS");
}

TEST_F(PdfFormTest, AFormUnderASoftMaskIsCapturedWhereItLands) {
    // The mask stays where the page put it: each placement has its own form.
    PdfFixture fx;
    // The state is the same at both uses and only the matrix moves, by 20. Without a mask that
    // would be one variant, but here the mask covers a different part of the form each time.
    fx.content = "/GS1 gs /Fm1 Do 1 0 0 1 20 0 cm /Fm1 Do";
    fx.xobjects = "/Fm1 5 0 R";
    fx.resources = "/ExtGState << /GS1 << /SMask << /S /Luminosity /G 6 0 R >> >> >>";
    fx.objects = {form("", "0 0 5 5 re f"),
                  PdfFixture::streamObject("/Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS "
                                           "/DeviceGray >>",
                                           "1 g 0 0 10 10 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMForm>> f = forms(p);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NE(f[0].get(), f[1].get()) << dumpDOMTree(p.get());
    const auto v = cached(5);
    ASSERT_EQ(v.size(), 2u);
    // Only the bit of value 2 is tested here, so other bits of the class may be set. The second
    // variant must have kept its own capture instead of borrowing the first one's.
    EXPECT_EQ(v[0].contextClass & 2, 2);
    EXPECT_FALSE(v[1].reused);
}

TEST_F(PdfFormTest, FormsLeaveTheCacheAtItsCostBound) {
    const char* old = std::getenv("Q3_PDF_FORMCACHE_COUNT");
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // the old pointer serves only to tell an unset variable from an empty one.
    const std::string kept = old ? old : "";
    setenv("Q3_PDF_FORMCACHE_COUNT", "2", 1);
    PdfFixture fx;
    // Three forms of cost 1 each: the first is evicted and captured again.
    fx.content = "/Fa Do /Fb Do /Fc Do /Fa Do";
    fx.xobjects = "/Fa 5 0 R /Fb 6 0 R /Fc 7 0 R";
    fx.objects = {form("", "0 0 1 1 re f"), form("", "0 0 2 2 re f"), form("", "0 0 3 3 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    // The variable is put back before the first ASSERT, because a failing one returns from the
    // test at once and would leave the bound of 2 to later tests.
    if (old)
        setenv("Q3_PDF_FORMCACHE_COUNT", kept.c_str(), 1);
    else
        unsetenv("Q3_PDF_FORMCACHE_COUNT");
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMForm>> f = forms(p);
    ASSERT_EQ(f.size(), 4u);
    // With a bound of 2, /Fa and /Fb fill the cache and /Fc pushes /Fa out, so the last /Fa is a
    // new capture. The vector keeps both forms alive, so differing addresses really mean two
    // objects.
    EXPECT_NE(f[0].get(), f[3].get());
    const std::string d(dumpDOMTree(p.get()));
    // Four bodies: /Fa, /Fb, /Fc and /Fa once more.
    EXPECT_EQ(count(d, "      Form #"), 4u) << d;
}

TEST_F(PdfFormTest, FormsInSoftMasksPaint) {
    struct Case {
        const char* name;
        std::string content, resources, object, expected;
    };
    const std::vector<Case> cases = {
        {"soft mask", "/GS1 gs 50 50 40 40 re f", "/ExtGState << /GS1 << /SMask << /S /Luminosity /G 6 0 R >> >> >>",
         PdfFixture::streamObject("/Subtype /Form /BBox [0 0 100 100] /Group << /S /Transparency /CS /DeviceGray >> "
                                  "/Resources << /XObject << /Fm1 5 0 R >> >>",
                                  "/Fm1 Do 1 0 0 1 60 60 cm /Fm1 Do"),
         "mask=SoftMask"},
    };
    for (const Case& c : cases) {
        PdfFixture fx;
        fx.content = c.content;
        // The page can name the form too, but its content never places it. Both uses come from the
        // mask's group, object 6, through that group's own resources.
        fx.xobjects = "/Fm1 5 0 R";
        fx.resources = c.resources;
        fx.objects = {form("", "1 g 0 0 5 5 re f"), c.object};
        const std::string d = dump(fx);
        EXPECT_NE(d.find(c.expected), std::string::npos) << c.name << "\n" << d;
        // Captured inside the mask's content: masks there are not interchangeable.
        const auto v = cached(5);
        // One variant serves both uses although the second is moved by 60 60. This differs from a
        // form painted under a page's mask, where each position needs its own capture.
        ASSERT_EQ(v.size(), 1u) << c.name;
        EXPECT_EQ(v[0].contextClass, 2) << c.name;
    }
}

}  // namespace
}  // namespace KPL::test

namespace KPL::test {
namespace {

TEST_F(PdfFormTest, AFormInsideATilingCellPaintsInTheCell) {
    // The cell is recorded when the pattern is made: the form runs into that
    // recording, whether or not the page placed it already, and in a cell
    // filled inside another form.
    const std::string pattern = PdfFixture::streamObject(
        "/PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 /YStep 20 "
        "/Resources << /XObject << /F 5 0 R >> >>",
        "/F Do");
    // In turn: the cell alone, the form already cached by a use on the page, and the fill made
    // inside another form.
    for (const char* content : {"/Pattern cs /P scn 0 0 100 100 re f", "/F Do /Pattern cs /P scn 0 0 100 100 re f",
                                "/Outer Do"}) {
        SCOPED_TRACE(content);
        PdfFixture fx;
        fx.content = content;
        fx.xobjects = "/F 5 0 R /Outer 7 0 R";
        fx.resources = "/Pattern << /P 6 0 R >>";
        fx.objects = {form("", "1 0 0 rg 0 0 10 10 re f"), pattern,
                      PdfFixture::streamObject("/Subtype /Form /BBox [0 0 100 100] /Resources << /Pattern << /P 6 0 R "
                                               ">> >>",
                                               "/Pattern cs /P scn 0 0 100 100 re f")};
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p);
        // The tiling brush of the page's fill and the marks of its cell.
        shared_ptr<IDOMTilingPatternBrush> tiling;
        std::vector<shared_ptr<IDOMNode>> pending{p};
        while (!pending.empty() && !tiling) {
            shared_ptr<IDOMNode> n = pending.back();
            pending.pop_back();
            // The cast gives null for other brushes, such as the red fill of /F on the page, and
            // the search then goes on. The order of the walk is of no importance, as one tiling
            // brush is enough.
            if (auto path = dynamicCast<IDOMPathNode>(n)) tiling = objectCast<IDOMTilingPatternBrush>(path->getFill());
            if (auto fi = dynamicCast<IDOMFormInstance>(n)) pending.push_back(fi->getForm());
            for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) pending.push_back(c);
        }
        const std::string all(dumpDOMTree(p.get()));
        ASSERT_TRUE(tiling && tiling->getVisual()) << all;
        // The cell is dumped on its own. In the second case the page's tree holds the same red
        // rectangle from its direct use of /F, so a search of the whole dump would succeed even
        // with an empty cell.
        const std::string cell(dumpDOMTree(tiling->getVisual().get()));
        EXPECT_NE(cell.find("fill=SolidColor(DeviceRGB) data=\"F1 M 0,0 L 10,0 10,10 0,10 Z\""), std::string::npos)
            << cell;
    }
}

TEST_F(PdfFormTest, AFormPaintsWithThePatternItInherits) {
    // The capture starts from the colour in force: a pattern colour gives the
    // pattern's brush (not a solid colour of its space, which [/Pattern]
    // alone has none of).
    const std::string shading =
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 10 0] /Function "
        "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 1 0] /N 1 >> >> >>";
    const std::string uncoloured = PdfFixture::streamObject(
        "/PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 4 4] /XStep 4 /YStep 4 /Resources << >>", "0 0 2 2 re f");
    const struct {
        const char* content;
        eDOMBrushType brush;
    } cases[] = {
        {"/Pattern cs /S scn /Fm1 Do", eDOMShadingPatternType2Brush},
        {"/CS0 cs 0 0 1 /T scn /Fm1 Do", eDOMTilingPatternBrush},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        PdfFixture fx;
        fx.content = c.content;
        fx.xobjects = "/Fm1 5 0 R";
        fx.resources = "/Pattern << /S 6 0 R /T 7 0 R >> /ColorSpace << /CS0 [/Pattern /DeviceRGB] >>";
        fx.objects = {form("", "0 0 5 5 re f"), shading, uncoloured};
        shared_ptr<IDOMFixedPage> p = page(fx);
        ASSERT_TRUE(p);
        std::vector<shared_ptr<IDOMForm>> f = forms(p);
        ASSERT_EQ(f.size(), 1u) << dumpDOMTree(p.get());
        DOMNodeVector paths;
        f[0]->findChildrenOfType(eDOMPathNode, paths, true);
        // The tiling cell fills a rectangle too, but that one hangs from the brush and must not
        // turn up among the form's paths.
        ASSERT_EQ(paths.size(), 1u) << dumpDOMTree(p.get());
        shared_ptr<IDOMPathNode> path = dynamicCast<IDOMPathNode>(paths[0]);
        ASSERT_TRUE(path && path->getFill());
        EXPECT_EQ(path->getFill()->getBrushType(), c.brush) << dumpDOMTree(p.get());
    }
}

TEST_F(PdfFormTest, TransferFunctionsInForceKeyTheirOwnVariant) {
    // The interpreter holds transfer, black generation and undercolour
    // removal as procedures: they key a variant by their content.
    const std::string tr = "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>";
    PdfFixture fx;
    // The two uses under /G1 share a form despite the move between them. /G2 then replaces the
    // transfer function by four separate ones, the last an identity, and leaves the other entries
    // of /G1 in force.
    fx.content = "/G1 gs /Fm1 Do 1 0 0 1 20 0 cm /Fm1 Do /G2 gs 1 0 0 1 20 0 cm /Fm1 Do";
    fx.xobjects = "/Fm1 5 0 R";
    fx.resources = "/ExtGState << /G1 << /TR " + tr + " /BG " + tr + " /UCR " + tr + " >> /G2 << /TR [" + tr + " " +
                   tr + " " + tr + " /Identity] >> >>";
    fx.objects = {form("", "0.5 g 0 0 5 5 re f")};
    shared_ptr<IDOMFixedPage> p = page(fx);
    ASSERT_TRUE(p);
    std::vector<shared_ptr<IDOMForm>> f = forms(p);
    ASSERT_EQ(f.size(), 3u) << dumpDOMTree(p.get());
    EXPECT_EQ(f[0].get(), f[1].get());
    // The count shows that /G2 made a key of its own. The third form is not compared, since a
    // variant may borrow the form of another.
    EXPECT_EQ(cached(5).size(), 2u);
}

TEST_F(PdfFormTest, SuiteFormsArePlacedAsFormInstances) {
    struct Case {
        const char* file;
        uint32_t page;
        // Placements against distinct forms: 76 and 1 means a single form body that is placed 76
        // times.
        size_t instances, forms;
    };
    const std::vector<Case> cases = {
        {"radial-shading.pdf", 0, 76, 1},
        {"poster-icc-cmyk-smask-rtl.pdf", 0, 16, 8},
        {"shading-type4-function.pdf", 3, 36, 3},
        {"jpeg-linearized-unembedded-tt.pdf", 0, 1, 1},
    };
    for (const Case& c : cases) {
        std::ifstream in(std::string(ORVO_TESTFILES) + "/pdf-suite/" + c.file, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // The previous file's job has to end before the next one begins. The flag belongs to the
        // fixture class and is set again once the new job has started.
        if (m_open) instance->endJob();
        CTulnInstance::PdfInputSettings s;
        s.stream = dynamicCast<IRAInputStream>(memoryStream(bytes.str()));
        s.sourceId = 7;
        // Page indexes start at 0, so index 3 asks for a result of at least 4.
        ASSERT_GE(instance->beginPDFInputJob(nullptr, s), int32_t(c.page + 1)) << c.file;
        m_open = true;
        shared_ptr<IDOMFixedPage> p;
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { p = instance->getPage(c.page); }, &text), 0) << c.file << text;
        const std::string d(dumpDOMTree(p.get()));
        EXPECT_EQ(count(d, "FormInstance"), c.instances) << c.file;
        EXPECT_EQ(count(d, "Form #"), c.forms) << c.file;
    }
}

// The file's own version decides whether black point compensation is marked on what it paints.
class PdfDeviceTest : public PdfFixtureTest {};

TEST_F(PdfDeviceTest, BlackPointCompensationFollowsTheFilesVersion) {
    const struct {
        const char* header;
        int32_t compensation;
    } cases[] = {{"%PDF-1.7\n", -1}, {"%PDF-2.0\n", 1}};
    for (const auto& c : cases) {
        PdfFixture f;
        f.header = c.header;
        f.resources = "/ExtGState << /G << /UseBlackPtComp /ON >> >>";
        f.content = "/G gs 0 0 10 10 re f";
        shared_ptr<IDOMFixedPage> p = page(f);
        ASSERT_TRUE(p) << c.header;
        DOMNodeVector paths;
        p->findChildrenOfType(eDOMPathNode, paths, false);
        ASSERT_EQ(paths.size(), 1u) << c.header;
        EXPECT_EQ(dynamic_cast<IDOMPathNode*>(paths[0].get())->getBlackPointCompensation(), c.compensation)
            << c.header;
    }
}

}  // namespace
}  // namespace KPL::test
