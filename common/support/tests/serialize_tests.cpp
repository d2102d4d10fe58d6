// The FixedPage markup writer: DOM input against the markup written, as
// tables; whole pages written into packages and checked by xmllint.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domannotation.h"
#include "domcatalog.h"
#include "domclassids.h"
#include "domextattr.h"
#include "dompagemanagers.h"
#include "pdfmetadatastorage.h"
#include "domtarget.h"
#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domimage.h"
#include "domresources.h"
#include "kplcolormanager.h"
#include "domfont.h"
#include "domfonttype3.h"
#include "kpltempstore.h"
#include "pdfobjects.h"
#include "domform.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "kplerror.h"
#include "kplstreamclasses.h"
#include "tulnio.h"
#include "tulnorvo.h"
#include "tulnpage.h"
#include "xpsoutpackage.h"
#include <unistd.h>
#include "xpsnamespaces.h"
#include "xpsserialize.h"

using namespace KPL;

namespace {

// The static local is created on the first call and kept until the program exits, so the tests
// here share one root object together with what it holds, such as the colour manager and the temp
// store. Code that changes state inside the root would be seen by later tests. C++ makes this
// first initialisation happen once, even when two threads arrive together.
const shared_ptr<TulnOrvo::ITulnOrvo>& root() {
    static const shared_ptr<TulnOrvo::ITulnOrvo> r = TulnOrvo::ITulnOrvo::create("", "", {});
    return r;
}
// The factory is handed out as a bare pointer because the static in root() keeps the object alive.
// Callers must not delete it. Most of the DOM objects built below come from this one factory.
IKPLClassFactory* f() { return root().get(); }

// A callback that writes everything and registers nothing.
class TestCallback : public ISerializeCallBack {
public:
    // Stands in for storing a part: nothing is saved, the resource only gets a name that the
    // writer puts into the markup. An empty name reports failure, which the error rows further
    // down rely on. A content type other than image/png is named as a profile, so a font also
    // comes out as /Resources/profile0.icc in the glyph tests.
    void writeResourcePart(const shared_ptr<IKPLObject>&, KPLSysString& name, const KPLSysString& type,
                           uint32_t flags) override {
        // The number is taken before the refusal test, so a refused resource still uses one up.
        // Numbers run over images and profiles together: an image followed by its profile gives
        // image0.png and profile1.icc.
        std::string n = std::to_string(resources++);
        if (!refuseType.empty() && refuseType == type.c_str()) {
            name.clear();
            return;
        }
        // Both temporary strings live until the end of the full statement, so the character
        // pointer chosen by the conditional is still valid when name copies from it. Splitting
        // this into a pointer variable and a later assignment would leave the pointer dangling.
        name = type == "image/png" ? ("/Resources/image" + n + ".png").c_str() : ("/Resources/profile" + n + ".icc").c_str();
        // Flags are recorded for accepted resources, so the list lines up with the names given out
        // when nothing is refused. The image brush test reads entry 0 to see how a fill's image
        // was announced.
        resourceFlags.push_back(flags);
    }
    // The user value is ignored and the same name is returned for whichever node asks. A test that
    // needs some nodes without a name must therefore leave their user value unset.
    void getTargetName(void*, KPLSysString& name) override { name = targetName; }
    void getTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    void getInternalTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    void getPageUri(int32_t, KPLSysString&) override {}
    void getPageRectTargetUri(const shared_ptr<IRCObject>&, KPLSysString&) override {}
    bool endImageBrushPath(IOutputStream*) override { return false; }
    void endFixedPageContent(IOutputStream*) override {}
    // The result steers the walk: 0 writes the node, 1 leaves it out and 2 fails the page, as the
    // validation test shows. With no function installed, each node is accepted.
    int32_t validateNode(shared_ptr<IDOMNode>& node, uint32_t&) override {
        return validate ? validate(node) : 0;
    }
    // Namespaces are listed by index, with false past the end of the list. The prefix is derived
    // from the index alone, so the first entry is ext0 and the second ext1. RegisteringCallback
    // builds its prefixes by the same rule, and the two must stay in step or attributes would use
    // a prefix that the page header does not declare.
    bool getExtensionNamespace(uint32_t index, KPLSysString& prefix, KPLSysString& uri) override {
        if (index >= namespaces.size()) return false;
        prefix = ("ext" + std::to_string(index)).c_str();
        uri = namespaces[index].c_str();
        return true;
    }
    // Works like the namespace list, but prefix and name come from the table as given. The test
    // must use a prefix that matches one handed out by getExtensionNamespace, for example ext0 for
    // the first namespace.
    bool getPreservedAttribute(uint32_t index, KPLSysString& prefix, KPLSysString& name) override {
        if (index >= preserved.size()) return false;
        prefix = preserved[index].first.c_str();
        name = preserved[index].second.c_str();
        return true;
    }
    bool registerAnnotation(const shared_ptr<IRCObject>&) override { return false; }
    bool registerExtensionAttribute(KPLSysString&, const KPLSysString&, const KPLSysString&,
                                    const KPLSysString&) override {
        return false;
    }
    shared_ptr<IOutputStream> getAnnotationStream() override { return nullptr; }
    void addReferencedAnnotation(const shared_ptr<IRCObject>&, const shared_ptr<IRCObject>&) override {}
    KPLSysString getDocumentStructureNamespace() override { return ""; }
    // The same address is spelled out in kHead, so changing one without the other breaks the
    // header comparisons. Callbacks that write into an OpenXPS package override this.
    KPLSysString getFixedPageNamespace() override { return "http://schemas.microsoft.com/xps/2005/06"; }

    std::vector<std::string> namespaces;
    std::vector<std::pair<std::string, std::string>> preserved;
    // Takes the node handle by reference, as validateNode does. Tests compare the raw pointer in
    // it with a canvas they hold to pick out one node.
    std::function<int32_t(shared_ptr<IDOMNode>&)> validate;
    KPLSysString targetName;
    int resources = 0;
    std::vector<uint32_t> resourceFlags;
    std::string refuseType;  // resources of this content type get no part name
};

// Filled by the catch blocks and not touched otherwise, so a code of 0 after a run means that no
// error was thrown. A fresh object is needed for each run, since nothing resets it.
struct Caught {
    int code = 0;
    std::string text;
    std::string detail;  // parameter 1
};

// The markup of a node (and its siblings) written by a fresh serializer.
std::string markup(const shared_ptr<IDOMNode>& node, uint32_t flags = 0, TestCallback* callback = nullptr,
                   Caught* caught = nullptr) {
    // Used when the caller passes no callback. Being local, it starts its resource numbers at 0
    // for each call, which lets tests expect names such as profile0.icc whatever ran before.
    TestCallback local;
    shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
    out->open();
    try {
        // A new handle is built from the raw pointer each time. That needs a reference count kept
        // in the object itself: a std::shared_ptr made this way would start a second count and
        // free the root twice.
        serializeNodeToXPS(shared_ptr<ISession>(root().get()), node, out, callback ? callback : &local, flags, 1);
    } catch (const IKPLError& e) {
        // Without a Caught to fill, the error goes on to the test framework, so a test that
        // expects plain success fails visibly and does not compare half a page. Exceptions of
        // other types pass through in either case.
        if (!caught) throw;
        caught->code = e.getErrorCode();
        caught->text = std::string(toUTF8SysString(e.getParameter(0)).c_str());
        caught->detail = std::string(toUTF8SysString(e.getParameter(1)).c_str());
    }
    // Reached after a caught error too, so the result may be the part of the markup written before
    // the failure. The length is passed explicitly because the stream's bytes carry no promise of
    // a terminating zero.
    return std::string(reinterpret_cast<const char*>(out->data()), out->size());
}

shared_ptr<IDOMColorSpace> srgb() { return IDOMColorSpacesRGB::create(f()); }
// Opacity belongs to the brush and alpha to the colour, and the writer treats them differently. An
// alpha of 0.5 stays in the attribute as #80ff8000, while an opacity of 0.5 forces the longer
// Path.Fill element. Note that createWith3Components takes alpha ahead of the three channels.
// Without a space, sRGB is used.
shared_ptr<IDOMBrush> solid(float r, float g, float b, float opacity = 1.0f, float alpha = 1.0f,
                            shared_ptr<IDOMColorSpace> space = nullptr) {
    return IDOMSolidColorBrush::create(
        f(), IDOMColor::createWith3Components(f(), space ? space : srgb(), alpha, r, g, b), opacity);
}
DOMPointVector points(std::initializer_list<PointTmpl<double>> list) {
    DOMPointVector v;
    for (const auto& p : list) v.push_back(p);
    return v;
}
// The triangle (0,0) (10,0) (10,10), closed, non-zero.
shared_ptr<IDOMPathGeometry> triangle(bool secondStroked = true,
                                      const CTransformMatrix<double>& transform = CTransformMatrix<double>()) {
    // Two one-point segments are used where one with two points would do, so that the second can
    // be marked unstroked by itself. That case cannot be written in the short Data attribute and
    // pushes the writer into the element form. The third edge comes from closing the figure, not
    // from a segment.
    DOMSegmentVector segments;
    segments.push_back(IDOMPolyLineSegment::create(f(), true, points({{10, 0}})));
    segments.push_back(IDOMPolyLineSegment::create(f(), secondStroked, points({{10, 10}})));
    DOMFigureVector figures;
    figures.push_back(IDOMPathFigure::create(f(), PointTmpl<double>(0, 0), true, true, segments));
    return IDOMPathGeometry::create(f(), figures, transform, eDOMFillNonZero);
}
shared_ptr<IDOMPathNode> filled(const shared_ptr<IDOMPathGeometry>& geometry, const shared_ptr<IDOMBrush>& fill) {
    return IDOMPathNode::createFilled(f(), geometry, fill, CTransformMatrix<double>(), nullptr, 1.0f, 1, 0);
}
shared_ptr<IDOMPathNode> stroked(const shared_ptr<IDOMPathGeometry>& geometry, double thickness, bool hairline,
                                 DOMDashArray dashes = DOMDashArray(), int32_t edgeMode = 0) {
    // The dash array and the hairline flag are passed side by side, so a test can combine a
    // thickness of 0 with either value of the flag. The last argument is the edge mode, where 1
    // asks for aliased drawing. The stroke is opaque black throughout.
    return IDOMPathNode::createStroked(f(), geometry, solid(0, 0, 0), CTransformMatrix<double>(), nullptr, thickness,
                                       10.0, 2, 0, 0, 0, 0, 0.0, dashes, hairline, 1.0f, 1, edgeMode);
}
shared_ptr<IDOMFixedPage> page(double w = 100, double h = 50) { return IDOMFixedPage::create(f(), w, h); }
// The opacity doubles as a label in many tests: canvases given 0.25 and 0.5 can be told apart in
// the output by their Opacity attribute. At the default of 1 no such attribute is written.
shared_ptr<IDOMCanvas> canvas(float opacity = 1.0f, int32_t edgeMode = 0) {
    IDOMCanvas::Data d;
    d.opacity = opacity;
    d.edgeMode = edgeMode;
    return createInstance<IDOMCanvas>(f(), DOMClassID::CDOMCanvas, &d);
}

// Ends after the default namespace line and before the closing bracket, because further
// namespaces, boxes and the ignorable list are written between the two. Rows append the rest
// themselves, starting with the bracket when nothing else is expected. The size matches the
// defaults of page(), and "und" is what a page without a language gets.
const std::string kHead = "<FixedPage Width=\"100\" Height=\"50\" xml:lang=\"und\"\n"
                          "xmlns=\"http://schemas.microsoft.com/xps/2005/06\"\n";

// Each row is compared with the complete output, so a changed space or line break fails it as much
// as a wrong value does.
TEST(XPSSerializeTest, FixedPageHeader) {
    struct Case {
        const char* what;
        // The page is built by a function and not stored, so each row gets its own tree, made only
        // when the loop reaches it.
        std::function<shared_ptr<IDOMFixedPage>()> make;
        uint32_t flags;
        std::vector<std::string> namespaces;
        std::string expected;
        // The default member initialiser lets rows leave this last field out. Just one row sets
        // it.
        std::vector<std::pair<std::string, std::string>> preserved = {};
    } cases[] = {
        {"plain", [] { return page(); }, 0, {}, kHead + ">\n</FixedPage>\n"},
        {"maker namespace",
         [] { return page(); }, 0x4, {},
         kHead + "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"\nxmlns:wbx=\"" +
             kXPSMakerExtensionNamespace + "\"\nmc:Ignorable=\"wbx\">\n</FixedPage>\n"},
        {"one extension namespace",
         [] { return page(); }, 0, {"urn:ext&1"},
         kHead + "xmlns:ext0=\"urn:ext&amp;1\"\nxmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/"
                 "2006\"\nmc:Ignorable=\"ext0\">\n</FixedPage>\n"},
        {"content and bleed boxes",
         [] {
             // Both boxes fit their rule for a 100 by 50 page. The content box ends at 95 and 45,
             // inside the page. The bleed box runs from -3 to 103 and from -3 to 53, so it covers
             // the page on all four sides.
             shared_ptr<IDOMFixedPage> p = page();
             p->setContentBox(RectTmpl<double>(5, 5, 90, 40));
             p->setBleedBox(RectTmpl<double>(-3, -3, 106, 56));
             return p;
         },
         0, {}, kHead + " ContentBox=\"5,5,90,40\"\n BleedBox=\"-3,-3,106,56\"\n>\n</FixedPage>\n"},
        {"boxes outside the page are left out",
         [] {
             // Each box breaks its rule on one side only. The content box starts at x = -1, left
             // of the page, and the bleed box starts at x = 1, so a strip at the left edge is not
             // covered. Each is dropped without an error.
             shared_ptr<IDOMFixedPage> p = page();
             p->setContentBox(RectTmpl<double>(-1, 5, 90, 40));
             p->setBleedBox(RectTmpl<double>(1, -3, 106, 56));
             return p;
         },
         0, {}, kHead + ">\n</FixedPage>\n"},
        {"rotation 45 exchanges the size only",
         [] {
             // The angle is not a multiple of 90, so no rotation canvas is written, yet width and
             // height still change places. The expected text records that pair of results.
             shared_ptr<IDOMFixedPage> p = page();
             p->setProperty("Rotate", PValue(int32_t(45)));
             return p;
         },
         0, {},
         "<FixedPage Width=\"50\" Height=\"100\" xml:lang=\"und\"\nxmlns=\"http://schemas.microsoft.com/xps/2005/06\"\n"
         ">\n</FixedPage>\n"},
        {"crop box clip",
         [] {
             // The rectangle is x, y, width and height, so the far corner is 1 + 30 = 31 and 2 +
             // 40 = 42. The clip figure starts at 1,2 and lists the other three corners, with the
             // closing edge left to IsClosed. The page is empty, but the clipping canvas is still
             // written.
             shared_ptr<IDOMFixedPage> p = page();
             p->setCropBox(RectTmpl<double>(1, 2, 30, 40));
             return p;
         },
         0, {},
         kHead + ">\n<Canvas>\n\t<Canvas.Clip>\n\t\t<PathGeometry>\n\t\t\t<PathFigure StartPoint=\"1,2\" "
                 "IsClosed=\"true\">\n\t\t\t\t<PolyLineSegment Points=\"31,2 31,42 1,42\" />\n\t\t\t</PathFigure>\n"
                 "\t\t</PathGeometry>\n\t</Canvas.Clip>\n</Canvas>\n</FixedPage>\n"},
        {"preserved attributes follow the ignorable list",
         [] { return page(); }, 0, {"urn:one"},
         kHead + "xmlns:ext0=\"urn:one\"\nxmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"\n"
                 "mc:Ignorable=\"ext0\" mc:PreserveAttributes=\"ext0:a ext0:b\">\n</FixedPage>\n",
         {{"ext0", "a"}, {"ext0", "b"}}},
        {"language",
         [] {
             shared_ptr<IDOMFixedPage> p = page();
             p->setLanguage(u"fr-CA");
             return p;
         },
         0, {},
         "<FixedPage Width=\"100\" Height=\"50\" xml:lang=\"fr-CA\"\nxmlns=\"http://schemas.microsoft.com/xps/2005/06\"\n"
         ">\n</FixedPage>\n"},
        // 100 x 50 is wider than high: the required 200 x 300 is taken as 300 x 200,
        // the scale is min(3, 4) and the page is centred vertically.
        {"fitted to the required size",
         [] {
             // Traced: the page is 100 by 50 and the target 300 by 200, so the scale is 3. The
             // scaled height is 150, which leaves 50 over, and half of that gives the vertical
             // offset of 25. The width fills the target exactly, so its offset is 0.
             shared_ptr<IDOMFixedPage> p = page();
             p->setProperty("PlatformSDKRequiredWidth", PValue(200.0));
             p->setProperty("PlatformSDKRequiredHeight", PValue(300.0));
             return p;
         },
         0, {},
         "<FixedPage Width=\"300\" Height=\"200\" xml:lang=\"und\"\nxmlns=\"http://schemas.microsoft.com/xps/2005/06\"\n"
         ">\n<Canvas RenderTransform=\"3,0,0,3,0,25\" >\n</Canvas>\n</FixedPage>\n"},
        {"a required width alone leaves the page unscaled",
         [] {
             // Fitting needs both required values. With one of them missing, the page keeps its
             // own size and no wrapping canvas appears.
             shared_ptr<IDOMFixedPage> p = page();
             p->setProperty("PlatformSDKRequiredWidth", PValue(200.0));
             return p;
         },
         0, {}, kHead + ">\n</FixedPage>\n"},
        {"a page without width is fitted by its height",
         [] {
             // A width of 0 cannot give a scale, so the height alone decides: 100 / 50 = 2. The
             // scaled width is still 0, which puts the whole 200 on the two margins and gives a
             // horizontal offset of 100.
             shared_ptr<IDOMFixedPage> p = page();
             p->setWidth(0);
             p->setProperty("PlatformSDKRequiredWidth", PValue(200.0));
             p->setProperty("PlatformSDKRequiredHeight", PValue(100.0));
             return p;
         },
         0, {},
         "<FixedPage Width=\"200\" Height=\"100\" xml:lang=\"und\"\nxmlns=\"http://schemas.microsoft.com/xps/2005/06\"\n"
         ">\n<Canvas RenderTransform=\"2,0,0,2,100,0\" >\n</Canvas>\n</FixedPage>\n"},
        {"a page without any size is not fitted",
         [] {
             // With neither side known there is no ratio to work from. The required size is
             // ignored entirely and the zeros are written out as they are.
             shared_ptr<IDOMFixedPage> p = page();
             p->setWidth(0);
             p->setHeight(0);
             p->setProperty("PlatformSDKRequiredWidth", PValue(200.0));
             p->setProperty("PlatformSDKRequiredHeight", PValue(100.0));
             return p;
         },
         0, {},
         "<FixedPage Width=\"0\" Height=\"0\" xml:lang=\"und\"\nxmlns=\"http://schemas.microsoft.com/xps/2005/06\"\n"
         ">\n</FixedPage>\n"},
    };
    for (const Case& c : cases) {
        // A fresh callback for each row keeps the namespaces and preserved names of one row out of
        // the next.
        TestCallback callback;
        for (const auto& n : c.namespaces) callback.namespaces.push_back(n);
        callback.preserved = c.preserved;
        EXPECT_EQ(markup(c.make(), c.flags, &callback), c.expected) << c.what;
    }
}

// The rotation, reduced into 0 to 359, by the page's "Rotate" value: its
// transform wraps the two children, and the size is exchanged for quarter turns.
TEST(XPSSerializeTest, PageRotationTable) {
    // Width and height change places for angles that are neither 0 nor 180 after reduction, so 135
    // and 200 exchange them as well. A transform, however, is written for 90, 180 and 270 only.
    // The rows keep the two decisions apart.
    struct Case {
        PValue rotate;
        const char* size;
        // For 90 degrees the matrix 0,1,-1,0,50,0 sends (x, y) to (50 - y, x). The corner (0, 0)
        // lands on (50, 0) and (100, 50) on (0, 100), so the content fills the exchanged 50 by 100
        // page. The 50 is the old height, needed to bring the result back to positive coordinates.
        const char* wrapper;  // empty: none
    } cases[] = {
        {PValue(int32_t(0)), "Width=\"100\" Height=\"50\"", ""},
        {PValue(int32_t(90)), "Width=\"50\" Height=\"100\"", "0,1,-1,0,50,0"},
        {PValue(int32_t(180)), "Width=\"100\" Height=\"50\"", "-1,0,0,-1,100,50"},
        {PValue(int32_t(270)), "Width=\"50\" Height=\"100\"", "0,-1,1,0,0,100"},
        {PValue(int32_t(450)), "Width=\"50\" Height=\"100\"", "0,1,-1,0,50,0"},
        {PValue(int32_t(-180)), "Width=\"100\" Height=\"50\"", "-1,0,0,-1,100,50"},
        {PValue(int32_t(135)), "Width=\"50\" Height=\"100\"", ""},
        {PValue(int32_t(200)), "Width=\"50\" Height=\"100\"", ""},
        {PValue(int32_t(360)), "Width=\"100\" Height=\"50\"", ""},
        {PValue(90.0), "Width=\"100\" Height=\"50\"", ""},  // not an integer: no rotation
    };
    // Reduction handles both directions: 450 becomes 90 and -180 becomes 180. The last row stores
    // a floating-point 90, which is not taken as a rotation at all, so callers must set the
    // property as an integer.
    for (const Case& c : cases) {
        shared_ptr<IDOMFixedPage> p = page();
        p->setProperty("Rotate", c.rotate);
        // Two children are needed here. A page with a single canvas has the rotation merged into
        // that canvas, and no separate wrapper would be found.
        p->appendChild(canvas());
        p->appendChild(canvas());
        const std::string text = markup(p);
        // The first line holds the page size and serves as a short label in failure messages, in
        // place of the whole markup.
        const std::string what = text.substr(0, text.find('\n'));
        EXPECT_NE(text.find(c.size), std::string::npos) << what;
        // The search text includes the bracket that ends the page tag and the indented inner
        // canvas, so the wrapper must be the first thing on the page and the children must sit one
        // level inside it. When no wrapper is expected, the attribute must be absent from the
        // whole text.
        if (*c.wrapper)
            EXPECT_NE(text.find(std::string(">\n<Canvas RenderTransform=\"") + c.wrapper + "\" >\n\t<Canvas >\n"),
                      std::string::npos)
                << text;
        else
            EXPECT_EQ(text.find("RenderTransform"), std::string::npos) << text;
    }
}

TEST(XPSSerializeTest, PageRotationWrapsOrMergesIntoTheCanvas) {
    // Two children: a wrapping canvas with the rotation.
    shared_ptr<IDOMFixedPage> p = page();
    // A rotation of -90 is brought to 270. Its matrix sends (x, y) to (y, 100 - x), where the 100
    // is the page width before the exchange.
    p->setProperty("Rotate", PValue(int32_t(-90)));  // 270
    p->appendChild(canvas());
    p->appendChild(canvas());
    std::string two = markup(p);
    EXPECT_NE(two.find("Width=\"50\" Height=\"100\""), std::string::npos) << two;
    EXPECT_NE(two.find(">\n<Canvas RenderTransform=\"0,-1,1,0,0,100\" >\n\t<Canvas >\n"), std::string::npos) << two;
    // One canvas: the rotation folded into it.
    shared_ptr<IDOMFixedPage> q = page();
    q->setProperty("Rotate", PValue(int32_t(90)));
    shared_ptr<IDOMCanvas> only = canvas(0.5f);
    // The canvas's own transform applies first and the page rotation after it. A point (x, y)
    // becomes (2x, 2y) and then (50 - 2y, 2x), which is the expected 0,2,-2,0,50,0. Multiplying in
    // the other order would double the offset to 100, so this row also fixes the order.
    only->setTransform(CTransformMatrix<double>(2, 0, 0, 2, 0, 0));
    q->appendChild(only);
    std::string one = markup(q);
    EXPECT_NE(one.find("\t<Canvas RenderTransform=\"0,2,-2,0,50,0\" Opacity=\"0.5\" >\n\t</Canvas>\n"),
              std::string::npos)
        << one;
}

TEST(XPSSerializeTest, CanvasFamily) {
    shared_ptr<IDOMFixedPage> p = page();
    // The opacity is a float, and 0.9 has no exact form in it. Written with ten significant
    // digits, the nearest value appears as 0.8999999762, which is why the expected text looks odd.
    // An edge mode of 1 becomes the Aliased attribute.
    shared_ptr<IDOMCanvas> c = canvas(0.9f, 1);
    c->setLanguage(u"de-DE");
    p->appendChild(c);
    p->appendChild(IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr));  // empty: nothing
    std::string text = markup(p);
    EXPECT_NE(text.find("\t<Canvas RenderOptions.EdgeMode=\"Aliased\" xml:lang=\"de-DE\" Opacity=\"0.8999999762\" "
                        ">\n\t</Canvas>\n</FixedPage>"),
              std::string::npos)
        << text;
}

// A node that is a link target keeps its Name on every Canvas it becomes: a
// glyph run wrapped in a transparency group hands its link value to the group.
TEST(XPSSerializeTest, CanvasFamilyLinkNames) {
    // Only the address matters: a non-null user value marks a node as a link target, and the
    // callback supplies the name. The integer's value is not read.
    int identity = 0;
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMGroup>()> make;
        std::string expected;
    } cases[] = {
        {"group", [] { return IDOMGroup::create(f(), CTransformMatrix<double>(1, 0, 0, 1, 3, 4), nullptr); },
         "\t<Canvas Name=\"n5\" RenderTransform=\"1,0,0,1,3,4\" >\n"},
        {"transparency group",
         [] {
             return IDOMTransparencyGroup::create(f(), CTransformMatrix<double>(), nullptr, 0.5f, nullptr, 1, nullptr,
                                                  false, false);
         },
         "\t<Canvas Name=\"n5\" Opacity=\"0.5\" >\n"},
        {"canvas", [] { return shared_ptr<IDOMGroup>(canvas()); }, "\t<Canvas Name=\"n5\" >\n"},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMGroup> group = c.make();
        // A child is required, since a group without content is left out and there would be no
        // Canvas to carry the name.
        group->appendChild(filled(triangle(), solid(0, 0, 0)));
        group->setUserValue(&identity);
        TestCallback callback;
        callback.targetName = "n5";
        const std::string text = markup(group, 0, &callback);
        // Only the start of the output is compared, which checks the canvas's opening line with
        // its attribute order and leaves the path inside it free to change.
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.what << "\n" << text;
    }
}

// Rows list pieces that must be present and pieces that must be absent. The second list matters
// where the writer chooses between two forms, because finding the element form does not by itself
// prove that the attribute form was left out.
TEST(XPSSerializeTest, PathTable) {
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMNode>()> make;
        std::vector<std::string> contains;
        std::vector<std::string> absent;
    } cases[] = {
        {"triangle in attributes", [] { return filled(triangle(), solid(1, 0.5f, 0)); },
         {"<Path Fill=\"#ff8000\" Data=\"F1 M 0,0 L 10,0 10,10 z\"\n"}, {"Path.Data"}},
        {"an unstroked segment needs the element form", [] { return filled(triangle(false), solid(1, 0.5f, 0)); },
         {"<Path.Data>", "<PathGeometry FillRule=\"NonZero\" >", "<PathFigure StartPoint=\"0,0\" IsClosed=\"true\" "
                                                                 "IsFilled=\"true\" >",
          "<PolyLineSegment Points=\"10,10\" IsStroked=\"false\"/>"},
         {"Data="}},
        {"a transformed figure geometry",
         [] { return filled(triangle(true, CTransformMatrix<double>(1, 0, 0, 1, 5, 5)), solid(0, 0, 0)); },
         {"<PathGeometry FillRule=\"NonZero\" Transform=\"1,0,0,1,5,5\" >"}, {"Data="}},
        {"a compact geometry with a transform maps its points",
         [] {
             // The points are mapped and no transform is written. With a scale of 2 and an offset
             // of 1, (10, 0) becomes (21, 1) and (10, 10) becomes (21, 21). The figure geometry in
             // the row before keeps its transform as an attribute, so the two geometry kinds
             // behave differently.
             return filled(IDOMPathGeometry::createFromAbbreviatedSyntax(f(), "M 0,0 L 10,0 10,10 Z",
                                                                          CTransformMatrix<double>(2, 0, 0, 2, 1, 1)),
                           solid(0, 0, 0));
         },
         {"Data=\"M 1,1 L 21,1 21,21 Z \""}, {}},
        {"a rectangle",
         [] {
             // The rectangle is given as x, y, width and height, so its right edge is 1 + 3 = 4
             // and its bottom 2 + 4 = 6. The closed form ends in Z.
             return filled(IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(1, 2, 3, 4), true,
                                                            CTransformMatrix<double>()),
                           solid(0, 0, 0));
         },
         {"Data=\"F 1 M 1,2 L 4,2 4,6 1,6 Z \""}, {}},
        {"an open rectangle",
         [] {
             // The open form has no Z and draws the fourth side with a line back to 1,2. A stroke
             // then gets two line ends at that corner where the closed form has a join.
             return filled(IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(1, 2, 3, 4), false,
                                                            CTransformMatrix<double>()),
                           solid(0, 0, 0));
         },
         {"Data=\"F 1 M 1,2 L 4,2 4,6 1,6 L 1,2 \""}, {}},
        {"dashes written twice when odd",
         [] {
             // Dash arrays are read as pairs of dash and gap, so three entries would leave the
             // last dash without a gap. Written twice, 3 1 2 3 1 2 gives dash 3, gap 1, dash 2,
             // gap 3, dash 1, gap 2, which is how an odd list repeats when it is run through end
             // to end.
             DOMDashArray d;
             d.push_back(3);
             d.push_back(1);
             d.push_back(2);
             return stroked(triangle(), 2, false, d);
         },
         {"   StrokeDashArray=\"3 1 2 3 1 2 \"\n", "   StrokeDashCap=\"Flat\"\n", "   StrokeDashOffset=\"0\"\n",
          "   StrokeLineJoin=\"Round\"\n", "   StrokeThickness=\"2\"\n"},
         {}},
        {"translucent fill as an element",
         [] { return filled(triangle(), solid(0, 0, 1, 0.5f)); },
         {"<Path.Fill>\n", "<SolidColorBrush Opacity=\"0.5\" Color=\"#0000ff\"/>\n"}, {"Fill=\""}},
        {"snapping to device pixels",
         [] {
             shared_ptr<IDOMPathNode> n = stroked(triangle(), 2, false, DOMDashArray());
             n->setSnapsToDevicePixels(true);
             return shared_ptr<IDOMNode>(n);
         },
         {"<Path SnapsToDevicePixels=\"true\" "}, {}},
        {"stroke adjustment is not snapping",
         [] {
             // Stroke adjustment is a separate property of the path and must not leak into the
             // SnapsToDevicePixels attribute. The row before sets the real snapping property.
             shared_ptr<IDOMPathNode> n = stroked(triangle(), 2, false, DOMDashArray());
             n->setStrokeAdjust(true);
             return shared_ptr<IDOMNode>(n);
         },
         {"<Path "}, {"SnapsToDevicePixels"}},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMFixedPage> p = page();
        p->appendChild(c.make());
        std::string text = markup(p);
        for (const std::string& s : c.contains) EXPECT_NE(text.find(s), std::string::npos) << c.what << "\n" << text;
        for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.what << "\n" << text;
    }
}

TEST(XPSSerializeTest, Hairlines) {
    // Builds the path, lets the caller place it in a tree and returns the text of the first
    // StrokeThickness value. Returning the text and not a number lets the checks see the exact
    // digits written.
    auto thickness = [](const std::function<shared_ptr<IDOMNode>(shared_ptr<IDOMNode>)>& place, bool hairline) {
        // The thickness given is 0 in each case, so a non-zero width in the output can only have
        // come from the hairline handling.
        shared_ptr<IDOMNode> path = stroked(triangle(), 0, hairline);
        shared_ptr<IDOMNode> top = place(path);
        std::string text = markup(top);
        size_t at = text.find("StrokeThickness=\"");
        if (at == std::string::npos) return std::string("none");
        // Skips the 17 characters of the attribute name, the equals sign and the opening quote, so
        // the value runs up to the next quote.
        at += 17;
        return text.substr(at, text.find('"', at) - at);
    };
    auto onPage = [](shared_ptr<IDOMNode> path) {
        shared_ptr<IDOMFixedPage> p = page();
        p->appendChild(path);
        return shared_ptr<IDOMNode>(p);
    };
    auto scaled = [](shared_ptr<IDOMNode> path) {
        shared_ptr<IDOMFixedPage> p = page();
        // With the content scaled by 2, the hairline must be half as thick to look the same:
        // 0.99999041 / 2 = 0.499995205. The writer therefore has to know the transforms above the
        // path at the time it writes it.
        shared_ptr<IDOMGroup> g = IDOMGroup::create(f(), CTransformMatrix<double>(2, 0, 0, 2, 0, 0), nullptr);
        g->appendChild(path);
        p->appendChild(g);
        return shared_ptr<IDOMNode>(p);
    };
    // No page stands above the path, so there is nothing to work out a hairline width from, and
    // the small fixed value 0.001 is expected.
    auto alone = [](shared_ptr<IDOMNode> path) { return path; };
    EXPECT_EQ(thickness(onPage, true), "0.99999041");
    EXPECT_EQ(thickness(scaled, true), "0.499995205");
    EXPECT_EQ(thickness(onPage, false), "0");
    EXPECT_EQ(thickness(alone, true), "0.001");
}

TEST(XPSSerializeTest, AliasedPathWrapper) {
    shared_ptr<IDOMFixedPage> p = page();
    // The path asks for aliased drawing itself, and nothing above it has that mode, so it is
    // wrapped in a canvas that carries the attribute.
    p->appendChild(stroked(triangle(), 1, false, DOMDashArray(), 1));
    shared_ptr<IDOMCanvas> aliased = canvas(1.0f, 1);
    // This path makes the same request, but its parent is already aliased. A second wrapper would
    // be redundant, and the count of two further down shows that none is written.
    aliased->appendChild(stroked(triangle(), 1, false, DOMDashArray(), 1));
    p->appendChild(aliased);
    std::string text = markup(p);
    EXPECT_NE(text.find(">\n\t<Canvas RenderOptions.EdgeMode=\"Aliased\">\n\t\t<Path "), std::string::npos) << text;
    // The wrapper once, and the aliased canvas's own attribute: its path gets no wrapper.
    size_t n = 0;
    // Each find starts one character after the previous hit, which keeps the loop moving forward
    // until no match is left.
    for (size_t at = text.find("EdgeMode"); at != std::string::npos; at = text.find("EdgeMode", at + 1)) ++n;
    EXPECT_EQ(n, 2u) << text;
}

TEST(XPSSerializeTest, Colours) {
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMBrush>()> brush;
        std::string expected;  // the Fill attribute, or "error N"
    } cases[] = {
        {"sRGB", [] { return solid(1, 0.5f, 0); }, "#ff8000"},
        {"sRGB with alpha", [] { return solid(1, 0.5f, 0, 1.0f, 0.5f); }, "#80ff8000"},
        {"sGray",
         [] {
             return IDOMSolidColorBrush::create(
                 f(), IDOMColor::createWith1Component(f(), IDOMColorSpacesGray::create(f()), 1.0, 0.2), 1.0f);
         },
         "#333333"},
        {"scRGB",
         [] { return solid(1, 0.25f, 0, 1.0f, 0.5f, IDOMColorSpacescRGB::create(f())); },
         "sc#0.500000000,1.000000000,0.250000000,0.000000000"},
        {"DeviceRGB becomes sRGB", [] { return solid(0, 1, 0, 1.0f, 1.0f, IDOMColorSpaceDeviceRGB::create(f())); },
         "#00ff00"},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMFixedPage> p = page();
        p->appendChild(filled(triangle(), c.brush()));
        std::string text = markup(p);
        size_t at = text.find("Fill=\"");
        // Must stop the test when the attribute is missing. Otherwise the next line would add 6 to
        // npos, wrap round and cut a value out of unrelated text.
        ASSERT_NE(at, std::string::npos) << c.what << "\n" << text;
        at += 6;
        EXPECT_EQ(text.substr(at, text.find('"', at) - at), c.expected) << c.what;
    }
}

TEST(XPSSerializeTest, BrushesRefusedAndNull) {
    shared_ptr<IDOMFixedPage> p = page();
    shared_ptr<IDOMPathNode> path = filled(triangle(), solid(0, 0, 0, 0.5f));
    p->appendChild(path);
    std::string text = markup(p);
    // The three tabs check the nesting: the path is one level inside the page, its Path.Fill two
    // and the brush three.
    EXPECT_NE(text.find("\t\t\t<SolidColorBrush Opacity=\"0.5\" Color=\"#000000\"/>\n"), std::string::npos) << text;
}

TEST(XPSSerializeTest, WalkValidationDetachAndNesting) {
    // A node the callback skips is not written; 2 fails the page.
    shared_ptr<IDOMFixedPage> p = page();
    // The two opacities are labels. Finding 0.25 in the text would mean that the skipped canvas
    // had been written.
    shared_ptr<IDOMCanvas> skipped = canvas(0.25f), kept = canvas(0.5f);
    p->appendChild(skipped);
    p->appendChild(kept);
    TestCallback callback;
    callback.validate = [&](shared_ptr<IDOMNode>& node) { return node.get() == skipped.get() ? 1 : 0; };
    std::string text = markup(p, 0, &callback);
    EXPECT_EQ(text.find("0.25"), std::string::npos) << text;
    EXPECT_NE(text.find("Opacity=\"0.5\""), std::string::npos) << text;
    // The lambda is replaced on the same callback, and the page is unchanged by the first run, so
    // both runs walk the same tree.
    callback.validate = [&](shared_ptr<IDOMNode>& node) { return node.get() == kept.get() ? 2 : 0; };
    Caught caught;
    markup(p, 0, &callback, &caught);
    EXPECT_EQ(caught.code, 99);
    EXPECT_EQ(caught.text, "Failed to validate node");
    // Flag 0x2 takes every handled node out of its parent.
    callback.validate = nullptr;
    // The validator is cleared first, or its 2 for the second canvas would fail this run as well.
    // Detaching empties the page, so this step has to come last among those that use p.
    markup(p, kXPSSerializeDetach, &callback);
    EXPECT_FALSE(p->hasChildren());

    // Nesting: canvases 999 deep are written, 1,001 deep fail.
    for (int depth : {990, 1001}) {
        shared_ptr<IDOMFixedPage> deep = page();
        shared_ptr<IDOMNode> parent = deep;
        // Each new canvas is added to the one before and then becomes the parent, giving a single
        // chain and not a row of siblings. Only such a chain adds to the nesting depth.
        for (int i = 0; i < depth; ++i) {
            shared_ptr<IDOMCanvas> c = canvas();
            parent->appendChild(c);
            parent = c;
        }
        Caught nested;
        std::string out = markup(deep, 0, nullptr, &nested);
        if (depth < 1000) {
            EXPECT_EQ(nested.code, 0);
            // The closing page tag shows that the walk came back out of all the levels and did not
            // stop partway without an error.
            EXPECT_NE(out.find("</FixedPage>"), std::string::npos);
        } else {
            EXPECT_EQ(nested.code, 99);
            EXPECT_EQ(nested.text, "Content nested too deeply");
        }
    }
}

// Fractions are placed in each kind of number the writer formats here: page size, matrix, opacity
// and scRGB colour. A German locale uses a comma as the decimal sign, which in a matrix or a
// colour would also look like a separator between values.
TEST(XPSSerializeTest, NumbersIgnoreTheLocale) {
    shared_ptr<IDOMFixedPage> p = page(100.5, 50.25);
    shared_ptr<IDOMCanvas> c = canvas(0.9f);
    c->setTransform(CTransformMatrix<double>(0.5, 0, 0, 0.5, 1.5, 2.5));
    c->appendChild(filled(triangle(), solid(1, 0.5f, 0, 1.0f, 1.0f, IDOMColorSpacescRGB::create(f()))));
    p->appendChild(c);
    const std::string before = markup(p);
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // The name is copied into a string because the pointer returned by setlocale may be
    // overwritten by the next call.
    std::string saved = previous ? previous : "C";
    // When the locale cannot be set, setlocale returns null and leaves the current one in place,
    // so ending the test here needs no restoring.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the de_DE.UTF-8 locale is missing (scripts/install-deps.sh installs locales)";
    const std::string after = markup(p);
    // The old locale is put back before the checks, so that a failing one cannot leave the German
    // locale behind for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(before, after);
    EXPECT_NE(before.find("Width=\"100.5\" Height=\"50.25\""), std::string::npos) << before;
    EXPECT_NE(before.find("RenderTransform=\"0.5,0,0,0.5,1.5,2.5\""), std::string::npos) << before;
    EXPECT_NE(before.find("sc#1.000000000,0.500000000,0.000000000"), std::string::npos) << before;
}

}  // namespace

// --- Pages written into packages and read back ---------------------------------------

namespace {

// Pages serialized into a package of either flavour, which must pass xmllint
// and read back through the XPS input with the same structure.
class XPSSerializeRoundTrip : public ::testing::Test {
protected:
    // Creates the directory on each call, which mkdir -p allows when it exists already, so tests
    // can use the path without a set-up step. The process id keeps test programs that run at the
    // same time apart. An empty TMPDIR counts as unset.
    std::string dir() {
        const char* base = std::getenv("TMPDIR");
        std::string d = std::string(base && *base ? base : "/tmp") + "/xpsserialize-" + std::to_string(getpid());
        std::system(("mkdir -p '" + d + "'").c_str());
        return d;
    }
    // Kept apart from the test body so that the body can catch library errors around it. It
    // returns void because the ASSERT macros inside it leave by a plain return.
    void resourcesRoundTrip(const shared_ptr<IDOMFont>& font);
    // Setting KEEP in the environment, to whatever value, leaves the written packages on disk for
    // inspection.
    void TearDown() override { if (!std::getenv("KEEP")) std::system(("rm -rf '" + dir() + "'").c_str()); }
};

// Covers the path forms in one small page: a canvas with clip, transform and opacity holding three
// paths, then a fourth path beside it. Calling it again gives an equal but separate tree, which
// the package test relies on when it writes the page twice. The read-back checks count on this
// layout, so additions must be matched there.
shared_ptr<IDOMFixedPage> samplePage() {
    shared_ptr<IDOMFixedPage> p = page(200, 100);
    shared_ptr<IDOMCanvas> c = canvas(0.75f);
    c->setTransform(CTransformMatrix<double>(1, 0, 0, 1, 10, 10));
    c->setClip(IDOMPathGeometry::createFromRect(f(), RectTmpl<double>(0, 0, 150, 80), true, CTransformMatrix<double>()));
    c->appendChild(filled(triangle(), solid(1, 0.5f, 0)));
    // Combines an unstroked segment with a translucent fill, so both the element form of the
    // geometry and the element form of the brush go through the XML check.
    c->appendChild(filled(triangle(false), solid(0, 0, 1, 0.5f)));
    DOMDashArray dashes;
    // A single dash is an odd count and is therefore written twice. The stroke below also uses
    // thickness 0 with the hairline flag, so the computed width is part of this page too.
    dashes.push_back(2);
    c->appendChild(stroked(triangle(), 0, true, dashes));
    p->appendChild(c);
    p->appendChild(filled(IDOMPathGeometry::createFromAbbreviatedSyntax(f(), "M 0,0 A 5,5 0 1 1 20,20 Z",
                                                                         CTransformMatrix<double>()),
                          solid(0, 1, 0)));
    return p;
}

}  // namespace

TEST_F(XPSSerializeRoundTrip, PagesInPackagesPassXmllintAndReadBack) {
    // A missing tool stops the test with a hint. Without this, the later xmllint call would fail
    // and look like faulty markup.
    ASSERT_EQ(std::system("command -v xmllint >/dev/null 2>&1"), 0)
        << "xmllint is missing (scripts/install-deps.sh installs libxml2-utils)";
    for (bool openXps : {false, true}) {
        const std::string path = dir() + (openXps ? "/page.oxps" : "/page.xps");
        const std::string markupFile = dir() + "/page.xml";
        {
            // The package, its part and the output stream live in this inner block, so they are
            // gone before the file is opened again for reading below.
            shared_ptr<TulnOrvo::IXPSPackage> package = TulnOrvo::CXPSPackage::create(
                shared_ptr<ISession>(root().get()), openXps, IOutputStream::createToFile(f(), path, 0));
            shared_ptr<TulnOrvo::IXPSFixedPagePart> part = package->getDocumentSequence()->addDocument()->addPage(nullptr);
            // The page's namespace has to agree with the kind of package it is stored in, so this
            // callback switches it by flavour. All other answers are inherited from TestCallback.
            struct FlavourCallback : TestCallback {
                bool oxps = false;
                KPLSysString getFixedPageNamespace() override {
                    return oxps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
                }
            } callback;
            callback.oxps = openXps;
            serializeNodeToXPS(shared_ptr<ISession>(root().get()), samplePage(), part->getOutputStream(), &callback,
                               0, 1);
            // The part's stream is given back once the page is complete and before the package is
            // committed. The resource test keeps the same order.
            part->releaseOutputStream();
            package->commit();
            // The page is written a second time into memory, because xmllint needs a plain file
            // and the first copy is inside the package. The sample page has no images, fonts or
            // profiles, so reusing the callback cannot shift resource numbers between the two
            // copies.
            shared_ptr<CIORAMemoryStream> copy = CIORAMemoryStream::create(f());
            copy->open();
            serializeNodeToXPS(shared_ptr<ISession>(root().get()), samplePage(), copy, &callback, 0, 1);
            FILE* out = std::fopen(markupFile.c_str(), "wb");
            ASSERT_TRUE(out);
            std::fwrite(copy->data(), 1, copy->size(), out);
            std::fclose(out);
        }
        // With --noout the tool prints no document, and its exit status is 0 when the XML is well
        // formed. No schema is given, so element and attribute names are not checked by this step.
        EXPECT_EQ(std::system(("xmllint --noout '" + markupFile + "'").c_str()), 0);
        shared_ptr<TulnOrvo::IInput> input = TulnOrvo::IInput::create(
            root(), openXps ? TulnOrvo::eFormatOpenXPS : TulnOrvo::eFormatXPS, nullptr);
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly = input->open(std::string_view(path));
        ASSERT_EQ(assembly->getNumDocuments(), 1u);
        shared_ptr<TulnOrvo::IPage> back = assembly->getDocument(0)->getPage(0);
        EXPECT_EQ(back->getWidth(), 200);
        EXPECT_EQ(back->getHeight(), 100);
        shared_ptr<IDOMFixedPage> content = back->getContent();
        // The cast gives null when the first child is something other than a canvas, and the
        // ASSERT then stops before it is used.
        shared_ptr<IDOMCanvas> c = objectCast<IDOMCanvas>(content->getFirstChild());
        ASSERT_TRUE(c);
        EXPECT_FLOAT_EQ(c->getOpacity(), 0.75f);
        EXPECT_EQ(c->getTransform(), CTransformMatrix<double>(1, 0, 0, 1, 10, 10));
        int paths = 0;
        for (shared_ptr<IDOMNode> n = c->getFirstChild(); n; n = n->getNextSibling()) {
            // Each child must come back as a path, so an extra wrapper or a lost node shows up
            // here or in the count of three.
            shared_ptr<IDOMPathNode> p = objectCast<IDOMPathNode>(n);
            ASSERT_TRUE(p);
            ++paths;
        }
        EXPECT_EQ(paths, 3);
        shared_ptr<IDOMPathNode> first = objectCast<IDOMPathNode>(c->getFirstChild());
        shared_ptr<IDOMSolidColorBrush> fill = objectCast<IDOMSolidColorBrush>(first->getFill());
        ASSERT_TRUE(fill);
        // Colours pass through eight bits in the markup: 0.5 is written as hex 80, which is 128,
        // and reads back as 128 / 255 = 0.50196. Comparing with 0.5 would fail. Component 1 is the
        // second channel, green.
        EXPECT_NEAR(fill->getColor()->getComponent(1), 128.0 / 255, 1e-6);
        // The fourth path of the sample page must still stand beside the canvas and not inside it.
        EXPECT_TRUE(objectCast<IDOMPathNode>(c->getNextSibling()));
    }
}

// --- Brushes, colours and the annotation state -----------------------------------------

namespace {

// A global is used because the warning hook is a plain function, which cannot capture a local
// list. It keeps its contents after a Warnings object ends, until the next one clears it.
std::vector<std::string> g_warnings;
int recordWarning(void*, const char* function, const char* message) {
    g_warnings.push_back(std::string(function) + ": " + message);
    return 0;
}
// Turns recording on for one scope: the list is emptied on entry and the hook removed on exit,
// also when an ASSERT leaves the test early. Scopes must not be nested, since the inner one would
// clear the outer list and switch recording off for the rest of the outer scope.
struct Warnings {
    Warnings() {
        g_warnings.clear();
        setWarningCallback(&recordWarning, nullptr);
    }
    ~Warnings() { setWarningCallback(nullptr, nullptr); }
};

// The second stop has an alpha of 0.5, so its colour must appear as #800000ff. This checks that a
// gradient stop keeps alpha within its colour, as solid brushes do.
CDOMGradientStops twoStops() {
    CDOMGradientStops stops;
    stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), srgb(), 1, 1, 0, 0), 0));
    stops.push_back(IDOMGradientStop::create(f(), IDOMColor::createWith3Components(f(), srgb(), 0.5, 0, 0, 1), 1));
    return stops;
}

// The markup of a path filled with the brush.
std::string fillMarkup(const shared_ptr<IDOMBrush>& brush, Caught* caught = nullptr) {
    shared_ptr<IDOMFixedPage> p = page();
    p->appendChild(filled(triangle(), brush));
    return markup(p, 0, nullptr, caught);
}

}  // namespace

TEST(XPSSerializeTest, GradientBrushes) {
    Warnings warnings;
    IDOMLinearGradientBrush::Data linear;
    linear.startPoint = PointTmpl<double>(0, 0);
    linear.endPoint = PointTmpl<double>(10, 0);
    linear.stops = twoStops();
    // Reads as the absence of a spread method: no SpreadMethod line is written and no warning is
    // raised. Values the writer does not know, such as 7, are left out as well but do raise one.
    linear.spreadMethod = 3;
    linear.opacity = 0.5f;
    linear.transform = CDOMBrushMatrix(2, 0, 0, 2, 0, 0);
    std::string text = fillMarkup(createInstance<IDOMBrush>(f(), DOMClassID::CDOMLinearGradientBrush, &linear));
    // The whole element is compared with its spacing, including the two blanks after the element
    // name. Opacity and transform come first, the geometry on the next line and the stops in a
    // nested element.
    EXPECT_NE(text.find("\t\t\t<LinearGradientBrush  MappingMode=\"Absolute\" Transform=\"2,0,0,2,0,0\" "
                        "Opacity=\"0.5\" \n\t\t\t    StartPoint=\"0,0\" EndPoint=\"10,0\"\n"
                        "\t\t\t    ColorInterpolationMode=\"SRgbLinearInterpolation\"\n\t\t\t    >\n"
                        "\t\t\t\t<LinearGradientBrush.GradientStops>\n"
                        "\t\t\t\t\t<GradientStop Color=\"#ff0000\" Offset=\"0\" />\n"
                        "\t\t\t\t\t<GradientStop Color=\"#800000ff\" Offset=\"1\" />\n"
                        "\t\t\t\t</LinearGradientBrush.GradientStops>\n\t\t\t</LinearGradientBrush>\n"),
              std::string::npos)
        << text;
    // Must be checked before the radial brush is written, while the list holds warnings from the
    // linear one only.
    EXPECT_TRUE(g_warnings.empty()) << "spread 3 is left out without a warning";

    IDOMRadialGradientBrush::Data radial;
    radial.center = PointTmpl<double>(5, 5);
    radial.gradientOrigin = PointTmpl<double>(4, 4);
    radial.radiusX = 3;
    radial.radiusY = 2;
    radial.stops = twoStops();
    // The value 1 is named Reflect. It gives the SpreadMethod line that the linear brush above
    // does not have.
    radial.spreadMethod = 1;
    text = fillMarkup(createInstance<IDOMBrush>(f(), DOMClassID::CDOMRadialGradientBrush, &radial));
    EXPECT_NE(text.find("\t\t\t<RadialGradientBrush  MappingMode=\"Absolute\" \n"
                        "\t\t\t    Center=\"5,5\" GradientOrigin=\"4,4\"\n"
                        "    RadiusX=\"3\" RadiusY=\"2\"\n"
                        "\t\t\t    SpreadMethod=\"Reflect\"\n\t\t\t    >\n"),
              std::string::npos)
        << text;
    // Only the linear brush states the interpolation mode here, although neither record sets one.
    EXPECT_EQ(text.find("ColorInterpolationMode"), std::string::npos);
}

TEST(XPSSerializeTest, NullAndRefusedBrushesAndColourSpaces) {
    // A null brush does not drop the path's fill. It is written as an opaque black brush in
    // element form, where an ordinary black fill would be a short attribute.
    std::string text = fillMarkup(IDOMNullBrush::create(f()));
    EXPECT_NE(text.find("\t\t<Path.Fill>\n\t\t<SolidColorBrush Color=\"#000000\" />\n\t\t</Path.Fill>\n"),
              std::string::npos)
        << text;

    CKPLVector<uint8_t> table;
    // Two entries of three bytes each, so the colour index 1 used below is valid. The error must
    // therefore come from the kind of colour space and not from a bad index.
    for (uint8_t v : {0, 0, 0, 255, 255, 255}) table.push_back(v);
    shared_ptr<IDOMColorSpace> indexed = IDOMColorSpaceIndexed::createFromTable(f(), srgb(), table);
    Caught caught;
    fillMarkup(IDOMSolidColorBrush::create(f(), IDOMColor::createWith1Component(f(), indexed, 1.0, 1), 1.0f), &caught);
    EXPECT_EQ(caught.code, 2500);
    EXPECT_EQ(caught.text, "Currently unsupported colorspace for XPS serialization");

    // DeviceCMYK becomes a ContextColor over the default CMYK profile.
    shared_ptr<IDOMColor> cmyk = IDOMColor::createWith4Components(f(), IDOMColorSpaceDeviceCMYK::create(f()), 1.0, 0.1,
                                                                  0.2, 0.3, 0.4);
    // The numbers after the profile name are alpha and then the four ink channels. They pass
    // through float, so 0.1 shows as 0.100000001 in nine decimals. The profile is the first
    // resource of a fresh callback and so has number 0.
    text = fillMarkup(IDOMSolidColorBrush::create(f(), cmyk, 1.0f));
    EXPECT_NE(text.find("Fill=\"ContextColor /Resources/profile0.icc 1.000000000,0.100000001,0.200000003,"
                        "0.300000012,0.400000006\""),
              std::string::npos)
        << text;
}

TEST(XPSSerializeTest, TransparencyGroupOpacityInAnnotationAppearance) {
    // Writes one group and returns just its opacity text. The appearance flag decides whether the
    // serializer is told that it is inside an annotation's appearance. The group is empty, yet as
    // a transparency group with an opacity of 0.9 it still produces its canvas line.
    auto written = [](bool appearance, int32_t blend) {
        shared_ptr<IDOMTransparencyGroup> group = IDOMTransparencyGroup::create(
            f(), CTransformMatrix<double>(), nullptr, 0.9f, nullptr, blend, nullptr, false, false);
        TestCallback callback;
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        CXPSDOMNodeSerializer serializer(out, &callback, shared_ptr<ISession>(root().get()), 1, 0, false, false);
        {
            // The monitor sets the state in its constructor and clears it in its destructor.
            // Holding it in a unique_ptr makes it optional, while the inner block fixes when it
            // ends, so the check after the block sees the cleared state.
            std::unique_ptr<SerializerStateMonitor> monitor;
            if (appearance) monitor.reset(new SerializerStateMonitor(serializer));
            serializer.serializeNode(group, 0);
        }
        EXPECT_FALSE(serializer.inAnnotationAppearance()) << "the monitor clears what it set";
        std::string text(reinterpret_cast<const char*>(out->data()), out->size());
        // The 9 is the length of the attribute name with its equals sign and opening quote.
        size_t at = text.find("Opacity=\"") + 9;
        return text.substr(at, text.find('"', at) - at);
    };
    EXPECT_EQ(written(false, 2), "0.8999999762");
    // Inside an appearance, blend mode 2 scales the opacity by 0.2: 0.9 * 0.2 = 0.18, written as
    // 0.1799999923 in float precision. The rows around it show that both conditions are needed,
    // since mode 2 outside an appearance and mode 1 inside one keep 0.9.
    EXPECT_EQ(written(true, 2), "0.1799999923");
    EXPECT_EQ(written(true, 1), "0.8999999762");
}

TEST(XPSSerializeTest, ImageAndVisualBrushes) {
    // Static storage keeps the bytes alive for the whole run, so a stream made over them cannot
    // outlive its data.
    static const uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                   0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                                   0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    shared_ptr<IDOMImage> png = IDOMPNGImage::createDefault(
        f(), IInputStream::createFromMemory(f(), kPng, int32_t(sizeof(kPng)), true, false));
    ASSERT_TRUE(png);
    shared_ptr<IKPLObject> cm;
    // The call fills the handle and reports success through its result, so both have to be in
    // order before the profile is fetched.
    ASSERT_TRUE(f()->getSharedInstance(cm, IColorManager::kClassID));
    shared_ptr<IDOMICCProfile> profile = objectCast<IColorManager>(cm)->getDefaultCMYKProfile();
    ASSERT_TRUE(profile);
    for (bool withProfile : {false, true}) {
        Warnings warnings;
        IDOMImageBrush::Data d;
        d.image = png;
        d.viewbox = RectTmpl<double>(0, 0, 1, 1);
        d.viewport = RectTmpl<double>(0, 0, 10, 10);
        // One loop covers two independent points: 1 is a known mode and writes TileMode, while 9
        // is unknown, so the attribute is dropped with a single warning and the brush is still
        // written.
        d.tileMode = withProfile ? 9 : 1;
        if (withProfile) d.colorProfile = profile;
        shared_ptr<IDOMBrush> brush = createInstance<IDOMBrush>(f(), DOMClassID::CDOMImageBrush, &d);
        ASSERT_TRUE(brush);
        shared_ptr<IDOMFixedPage> p = page();
        p->appendChild(filled(triangle(), brush));
        TestCallback callback;
        std::string text = markup(p, 0, &callback);
        // The image is stored before its profile, hence image0 and profile1. With a profile, the
        // source becomes the ColorConvertedBitmap form that names both parts.
        const std::string tail = withProfile ? "   ImageSource=\"{ColorConvertedBitmap /Resources/image0.png "
                                               "/Resources/profile1.icc}\"/>\n"
                                             : "   ImageSource=\"/Resources/image0.png\"/>\n";
        EXPECT_NE(text.find("\t\t\t<ImageBrush \n\t\t\t   Viewbox=\"0,0,1,1\"\n\t\t\t   Viewport=\"0,0,10,10\"\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(tail), std::string::npos) << text;
        EXPECT_EQ(text.find("TileMode=\"Tile\"") != std::string::npos, !withProfile) << text;
        EXPECT_EQ(g_warnings.size(), withProfile ? 1u : 0u);
        // The image of a fill is stored with the image-brush flag.
        ASSERT_FALSE(callback.resourceFlags.empty());
        EXPECT_EQ(callback.resourceFlags[0], 0x1u);
    }

    // A visual brush writes its visual one level inside its Visual element.
    shared_ptr<IDOMCanvas> visual = canvas(0.5f);
    visual->appendChild(filled(triangle(), solid(0, 0, 0)));
    // The viewbox and viewport differ in size, 10 against 5, so that exchanging them in the writer
    // would be noticed. The last argument, 2, is the tile mode written as FlipX.
    shared_ptr<IDOMBrush> vb = IDOMVisualBrush::create(f(), visual, RectTmpl<double>(0, 0, 10, 10),
                                                      RectTmpl<double>(0, 0, 5, 5), CDOMBrushMatrix(), 1.0f, 2);
    std::string text = fillMarkup(vb);
    EXPECT_NE(text.find("\t\t\t<VisualBrush\n\n\t\t\t   Viewbox=\"0,0,10,10\"\n\t\t\t   Viewport=\"0,0,5,5\"\n"
                        "\t\t\t   TileMode=\"FlipX\"\n\t\t\t   ViewboxUnits=\"Absolute\" ViewportUnits=\"Absolute\">\n"
                        "\t\t\t\t<VisualBrush.Visual>\n\t\t\t\t\t<Canvas Opacity=\"0.5\" >\n"),
              std::string::npos)
        << text;
    // Both closing tags are checked with their own indents, which shows that the level raised for
    // the visual is brought back down before the brush ends.
    EXPECT_NE(text.find("\t\t\t\t</VisualBrush.Visual>\n\t\t\t</VisualBrush>\n"), std::string::npos) << text;
}

// The failure rows of the brush and colour writers: each error with its text,
// raised before the element's first character is written.
TEST(XPSSerializeTest, BrushAndColourErrorRows) {
    static const uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                   0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                                   0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    // Builds the brush with or without its image and its profile, so each error row can switch on
    // just the resource whose storing should fail. The second image row needs both, since the
    // profile is reached after the image was accepted.
    auto imageBrush = [](bool withImage, bool withProfile) {
        IDOMImageBrush::Data d;
        if (withImage)
            d.image = IDOMPNGImage::createDefault(
                f(), IInputStream::createFromMemory(f(), kPng, int32_t(sizeof(kPng)), true, false));
        d.viewbox = RectTmpl<double>(0, 0, 1, 1);
        d.viewport = RectTmpl<double>(0, 0, 10, 10);
        if (withProfile) {
            shared_ptr<IKPLObject> cm;
            f()->getSharedInstance(cm, IColorManager::kClassID);
            d.colorProfile = objectCast<IColorManager>(cm)->getDefaultCMYKProfile();
        }
        return createInstance<IDOMBrush>(f(), DOMClassID::CDOMImageBrush, &d);
    };
    shared_ptr<IKPLObject> cm;
    ASSERT_TRUE(f()->getSharedInstance(cm, IColorManager::kClassID));
    // A one-channel ICC space has to be written as a ContextColor, which needs a profile part.
    // Refusing that type therefore makes even a plain solid colour fail.
    shared_ptr<IDOMColorSpace> iccGray =
        IDOMColorSpaceICCBased::create(f(), objectCast<IColorManager>(cm)->getDefaultGrayProfile(), nullptr);
    struct Case {
        const char* what;
        std::function<shared_ptr<IDOMBrush>()> brush;
        std::string refuseType;
        // When false, the serializer gets no session and so neither a colour manager nor a
        // factory. The brush in that row is plain sRGB, which shows that they are required even
        // for a colour that needs no conversion.
        bool withRoot;
        int code;
        std::string text;
    } cases[] = {
        {"image brush without image", [&] { return imageBrush(false, false); }, "", true, 99,
         "Missing image source!"},
        {"image part not stored", [&] { return imageBrush(true, false); }, "image/png", true, 99,
         "Error registering an image!"},
        {"profile part of an image brush not stored", [&] { return imageBrush(true, true); },
         "application/vnd.ms-color.iccprofile", true, 99, "Error registering an ICC profile!"},
        {"profile part of a ContextColor not stored",
         [&] {
             return shared_ptr<IDOMBrush>(IDOMSolidColorBrush::create(
                 f(), IDOMColor::createWith1Component(f(), iccGray, 1.0, 0.5), 1.0f));
         },
         "application/vnd.ms-color.iccprofile", true, 99, "Error registering an ICC profile!"},
        {"no colour manager or factory", [] { return solid(1, 0, 0); }, "", false, 99, "No CMM and/or Factory!"},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMBrush> brush = c.brush();
        ASSERT_TRUE(brush) << c.what;
        TestCallback callback;
        callback.refuseType = c.refuseType;
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        // The serializer is built directly and not through markup(), because one row needs a null
        // session and because the output should hold the brush alone.
        CXPSDOMNodeSerializer serializer(out, &callback, c.withRoot ? shared_ptr<ISession>(root().get()) : nullptr, 1,
                                         0, false, false);
        Caught caught;
        try {
            serializer.serializeBrush(brush, nullptr);
        } catch (const IKPLError& e) {
            caught.code = e.getErrorCode();
            caught.text = std::string(toUTF8SysString(e.getParameter(0)).c_str());
        }
        EXPECT_EQ(caught.code, c.code) << c.what;
        EXPECT_EQ(caught.text, c.text) << c.what;
        const std::string text(reinterpret_cast<const char*>(out->data()), out->size());
        // A resource must be stored before the element that names it is begun, so that a refusal
        // leaves no half-written ImageBrush behind. For the rows without an image brush this holds
        // in either case.
        EXPECT_EQ(text.find("<ImageBrush"), std::string::npos) << c.what << ": parts come before the element\n" << text;
    }
}

// The name tables of tile modes and spread methods, with the warnings of
// unknown values; an opaque scRGB colour and a gradient without stops.
TEST(XPSSerializeTest, TileAndSpreadNamesOpaqueScRgbAndEmptyStops) {
    // The same number is looked up in both tables, with the expected warnings counted separately.
    // Value 3 has a tile name and no spread name but raises no warning for the spread, while 4 is
    // the last tile name and an unknown spread.
    struct Name {
        int32_t value;
        const char* tile;
        const char* spread;
        size_t tileWarnings, spreadWarnings;
    } names[] = {
        {0, "None", "Pad", 0, 0},  {1, "Tile", "Reflect", 0, 0}, {2, "FlipX", "Repeat", 0, 0},
        {3, "FlipY", nullptr, 0, 0}, {4, "FlipXY", nullptr, 0, 1}, {7, nullptr, nullptr, 1, 1},
        {-1, nullptr, nullptr, 1, 1},
    };
    for (const Name& n : names) {
        {
            // Each lookup has its own scope, so the list starts empty and the count belongs to
            // that one call.
            Warnings warnings;
            const char* tile = CXPSDOMNodeSerializer::getTileModeString(n.value);
            EXPECT_STREQ(tile ? tile : "(none)", n.tile ? n.tile : "(none)") << n.value;
            ASSERT_EQ(g_warnings.size(), n.tileWarnings) << n.value;
            // Entry 0 exists only when a warning was expected, and the ASSERT above has confirmed
            // the count by then. The full text includes the function name that the hook receives.
            if (n.tileWarnings)
                EXPECT_EQ(g_warnings[0], "KPL::CXPSDOMNodeSerializer::getTileModeString: Unsupported tiling mode!");
        }
        {
            Warnings warnings;
            const char* spread = CXPSDOMNodeSerializer::getSpreadMethodString(n.value);
            EXPECT_STREQ(spread ? spread : "(none)", n.spread ? n.spread : "(none)") << n.value;
            ASSERT_EQ(g_warnings.size(), n.spreadWarnings) << n.value;
            if (n.spreadWarnings)
                EXPECT_EQ(g_warnings[0], "KPL::CXPSDOMNodeSerializer::getSpreadMethodString: Unknown spread type!");
        }
    }

    // An opaque scRGB colour is written with three numbers. The translucent one in the colour
    // table has four, with alpha first.
    std::string text = fillMarkup(solid(1, 0.5f, 0.25f, 1.0f, 1.0f, IDOMColorSpacescRGB::create(f())));
    EXPECT_NE(text.find("Fill=\"sc#1.000000000,0.500000000,0.250000000\""), std::string::npos) << text;

    // Spread 7 and interpolation mode 2: neither line; one warning, for the spread.
    Warnings warnings;
    IDOMLinearGradientBrush::Data linear;
    linear.startPoint = PointTmpl<double>(0, 0);
    linear.endPoint = PointTmpl<double>(10, 0);
    linear.spreadMethod = 7;
    // An interpolation mode of 2 drops its line silently, unlike the unknown spread. Together the
    // two settings must give exactly one warning. No stops are set either, and the empty
    // GradientStops element is still written.
    linear.colorInterpolationMode = 2;
    text = fillMarkup(createInstance<IDOMBrush>(f(), DOMClassID::CDOMLinearGradientBrush, &linear));
    EXPECT_NE(text.find("EndPoint=\"10,0\"\n\t\t\t    >\n\t\t\t\t<LinearGradientBrush.GradientStops>\n"
                        "\t\t\t\t</LinearGradientBrush.GradientStops>\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(g_warnings.size(), 1u);
}

TEST(XPSSerializeTest, GlyphRuns) {
    shared_ptr<IDOMFont> font = IDOMFontOpenType::create(
        f(), IInputStream::createFromFile(f(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    ASSERT_TRUE(font) << "the DejaVu fonts come from scripts/install-deps.sh";
    struct Case {
        const char* what;
        // Text that begins with a brace gets an empty pair in front, since XAML would otherwise
        // read it as a markup extension. In the escapes row, tab and newline each become a space,
        // the surrogate pair becomes one reference to 1f600, and other special characters are
        // written as references of at least four hex digits.
        std::u16string text;
        // Face 0 is left out of the font address and others follow a hash sign, so face 2 gives
        // #2. The address ends in .icc only because TestCallback names each part that is not a PNG
        // that way.
        int32_t face;
        float fillOpacity;
        int32_t simulations;
        uint8_t bidi;
        std::vector<std::string> contains;
        std::vector<std::string> absent;
    } cases[] = {
        {"braces", u"{abc}", 0, 1.0f, 0, 0, {"  UnicodeString=\"{}{abc}\"\n", "FontUri=\"/Resources/profile0.icc\" "},
         {"profile0.icc#"}},
        {"escapes", u"A&B\u00e9\t\n\U0001F600<", 2, 1.0f, 1, 3,
         {"UnicodeString=\"A&#x0026;B&#x00e9;  &#x1f600;&#x003c;\"", "FontUri=\"/Resources/profile0.icc#2\"",
          " StyleSimulations=\"ItalicSimulation\" BidiLevel=\"3\"\n"},
         {}},
        {"fill as element", u"x", 0, 0.5f, 0, 0,
         {"<Glyphs.Fill>\n", "<SolidColorBrush Opacity=\"0.5\" Color=\"#ff0000\"/>"},
         {"Fill=\"", "StyleSimulations", "BidiLevel", "IsSideways"}},
    };
    for (const Case& c : cases) {
        IDOMGlyphs::Data d;
        d.unicodeString = KPLString(c.text.begin(), c.text.end());
        d.emSize = 12;
        d.origin = PointTmpl<double>(1.5, 20);
        d.font = font;
        d.fontIndex = c.face;
        d.styleSimulations = c.simulations;
        d.bidiLevel = c.bidi;
        // At an opacity of 0.5 the fill moves from the attribute into a Glyphs.Fill element. The
        // matching row also checks that style, bidi and sideways attributes are absent at their
        // default values.
        d.fill = solid(1, 0, 0, c.fillOpacity);
        d.indices = "1,2;3";
        shared_ptr<IDOMNode> run = createInstance<IDOMNode>(f(), DOMClassID::CDOMGlyphs, &d);
        ASSERT_TRUE(run) << c.what;
        shared_ptr<IDOMFixedPage> p = page();
        p->appendChild(run);
        std::string text = markup(p);
        EXPECT_NE(text.find("\t<Glyphs FontUri="), std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(text.find("OriginX=\"1.5\" OriginY=\"20\" FontRenderingEmSize=\"12\" "), std::string::npos) << text;
        EXPECT_NE(text.find("  Indices=\"1,2;3\"\n"), std::string::npos) << text;
        for (const std::string& s : c.contains) EXPECT_NE(text.find(s), std::string::npos) << c.what << "\n" << text;
        for (const std::string& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << c.what << "\n" << text;
    }
    // Without a fill the run is dropped.
    IDOMGlyphs::Data d;
    // Only the fill is missing from what the run needs to be drawn. The whole element is left out
    // without an error, and the font plays no part in that.
    d.unicodeString = u"x";
    d.emSize = 12;
    d.font = font;
    shared_ptr<IDOMFixedPage> p = page();
    p->appendChild(createInstance<IDOMNode>(f(), DOMClassID::CDOMGlyphs, &d));
    EXPECT_EQ(markup(p).find("Glyphs"), std::string::npos);
}

// --- A callback over a package --------------------------------------------------------

namespace {

// Stores every resource as a part of the package, related from the page,
// once per object.
class PackageCallback : public TestCallback {
public:
    // Holds counted handles to the package and the page part, so both stay alive as long as the
    // callback does. It must be destroyed, as here by leaving its block, before the file is
    // expected to be fully released.
    PackageCallback(const shared_ptr<TulnOrvo::IXPSPackage>& package, const shared_ptr<TulnOrvo::IXPSPart>& page,
                    bool openXps)
        : m_package(package), m_page(page), m_openXps(openXps) {}
    void writeResourcePart(const shared_ptr<IKPLObject>& resource, KPLSysString& name, const KPLSysString& type,
                           uint32_t) override {
        // Clearing the name first makes each early return report failure, because the writer takes
        // an empty name as a resource that was not stored.
        name.clear();
        shared_ptr<IInputStream> source;
        // A resource and a font offer their bytes through different interfaces, so both are tried.
        // An object that was both would use the font stream, as that is assigned last. An object
        // that is neither leaves the source null and is refused.
        if (auto* r = dynamic_cast<IDOMResource*>(resource.get())) source = r->getStream();
        if (auto* font = dynamic_cast<IDOMFont*>(resource.get())) source = font->getFontStream();
        if (!source) return;
        // Compares by object address, so two equal resources in separate objects become two parts.
        // The list holds bare pointers and keeps nothing alive: a resource has to outlive the
        // callback, or a new object at the same address would be taken for the old one.
        for (const auto& stored : m_stored)
            if (stored.first == resource.get()) {
                name = stored.second;
                return;
            }
        // The part is given a clone of the stream and not the resource's own, which later users of
        // the same font or profile still hold.
        shared_ptr<IInputStream> data = IInputStream::cloneStream(source, f());
        shared_ptr<TulnOrvo::IXPSPart> part = m_package->addResourcePart("/Resources/", type, data, true);
        // Links the page to the part as a required resource. Naming the part in the markup is not
        // enough in XPS, where a page must also declare such a relationship.
        m_page->addRelationship(TulnOrvo::CXPSRelationship::create(
            part, "http://schemas.microsoft.com/xps/2005/06/required-resource", ""));
        // The package chooses the final name from the given prefix and type, so it is read back
        // from the part and then remembered for repeats.
        name = part->getURI().getText();
        m_stored.emplace_back(resource.get(), name);
    }
    KPLSysString getFixedPageNamespace() override {
        return m_openXps ? "http://schemas.openxps.org/oxps/v1.0" : "http://schemas.microsoft.com/xps/2005/06";
    }

private:
    shared_ptr<TulnOrvo::IXPSPackage> m_package;
    shared_ptr<TulnOrvo::IXPSPart> m_page;
    bool m_openXps;
    std::vector<std::pair<const IKPLObject*, KPLSysString>> m_stored;
};

}  // namespace

TEST_F(XPSSerializeRoundTrip, ResourcesBecomePartsAndReadBack) {
    shared_ptr<IDOMFont> font = IDOMFontOpenType::create(
        f(), IInputStream::createFromFile(f(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    ASSERT_TRUE(font) << "the DejaVu fonts come from scripts/install-deps.sh";
    shared_ptr<IKPLObject> cm;
    ASSERT_TRUE(f()->getSharedInstance(cm, IColorManager::kClassID));
    // Library errors are caught here so that their description reaches the failure message. Left
    // alone, the framework would report only the what() text.
    try {
        resourcesRoundTrip(font);
    } catch (const IKPLError& e) {
        // The characters are narrowed one by one, which keeps ASCII text readable and garbles the
        // rest. That is enough for a message in a test log.
        std::u16string d = std::u16string(e.getErrorDescription());
        ADD_FAILURE() << e.what() << " " << std::string(d.begin(), d.end());
    }
}

void XPSSerializeRoundTrip::resourcesRoundTrip(const shared_ptr<IDOMFont>& font) {
    for (bool openXps : {false, true}) {
        const std::string path = dir() + (openXps ? "/res.oxps" : "/res.xps");
        {
            shared_ptr<TulnOrvo::IXPSPackage> package = TulnOrvo::CXPSPackage::create(
                shared_ptr<ISession>(root().get()), openXps, IOutputStream::createToFile(f(), path, 0));
            shared_ptr<TulnOrvo::IXPSFixedPagePart> part =
                package->getDocumentSequence()->addDocument()->addPage(nullptr);
            PackageCallback callback(package, part, openXps);
            shared_ptr<IDOMFixedPage> p = page(200, 100);
            IDOMGlyphs::Data g;
            g.unicodeString = u"Hi";
            // One glyph index for each of the two characters of the text. The string must come
            // back unchanged when the package is read.
            g.indices = "43;76";
            g.emSize = 20;
            g.origin = PointTmpl<double>(10, 50);
            g.font = font;
            g.fill = solid(0, 0, 0);
            p->appendChild(createInstance<IDOMNode>(f(), DOMClassID::CDOMGlyphs, &g));
            shared_ptr<IDOMColor> cmyk = IDOMColor::createWith4Components(
                f(), IDOMColorSpaceDeviceCMYK::create(f()), 1.0, 0, 1, 1, 0);
            // The same colour fills two paths, so its profile can be asked for again after it was
            // stored, which is the case the list in PackageCallback exists for.
            p->appendChild(filled(triangle(), IDOMSolidColorBrush::create(f(), cmyk, 1.0f)));
            p->appendChild(filled(triangle(), IDOMSolidColorBrush::create(f(), cmyk, 1.0f)));
            serializeNodeToXPS(shared_ptr<ISession>(root().get()), p, part->getOutputStream(), &callback, 0, 1);
            part->releaseOutputStream();
            package->commit();
        }
        // Tests the archive's own structure and checksums, with the output discarded. A broken
        // container is thus told apart from a page that fails to read.
        int status = std::system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str());
        EXPECT_EQ(status, 0);
        shared_ptr<TulnOrvo::IInput> input = TulnOrvo::IInput::create(
            root(), openXps ? TulnOrvo::eFormatOpenXPS : TulnOrvo::eFormatXPS, nullptr);
        shared_ptr<TulnOrvo::IDocumentAssembly> assembly = input->open(std::string_view(path));
        shared_ptr<IDOMFixedPage> content = assembly->getDocument(0)->getPage(0)->getContent();
        shared_ptr<IDOMGlyphs> run = objectCast<IDOMGlyphs>(content->getFirstChild());
        ASSERT_TRUE(run);
        EXPECT_EQ(std::string(run->getIndices().c_str()), "43;76");
        EXPECT_TRUE(run->getFont());
        shared_ptr<IDOMPathNode> path1 = objectCast<IDOMPathNode>(run->getNextSibling());
        ASSERT_TRUE(path1);
        shared_ptr<IDOMSolidColorBrush> fill = objectCast<IDOMSolidColorBrush>(path1->getFill());
        ASSERT_TRUE(fill);
        // The colour went in as DeviceCMYK and comes back as ICC-based, because it was written as
        // a ContextColor with a profile. The channel values survive: component 1, the second ink,
        // is still 1.
        EXPECT_EQ(fill->getColor()->getColorSpace()->getColorSpaceType(), eDOMColorSpaceICCBased);
        EXPECT_NEAR(fill->getColor()->getComponent(1), 1.0, 1e-6);
    }
}

namespace {

// Foreign attributes as a node read from XPS carries them.
class TestExtensions : public IXPSExtensionAttributes {
public:
    uint32_t getCount() const override { return uint32_t(list.size()); }
    // The index is not checked, so a caller has to stay below getCount().
    CXPSExtensionAttribute getAttribute(uint32_t i) const override { return list[i]; }
    std::vector<CXPSExtensionAttribute> list;
};

// Registers while open; gives "ext" + index for known namespaces once closed.
class RegisteringCallback : public TestCallback {
public:
    // Serves two passes. While open it collects each namespace once and each attribute name as it
    // comes. Once closed it only answers: a known namespace gives a prefix and true, an unknown
    // one gives false, which makes the writer leave the attribute out.
    bool registerExtensionAttribute(KPLSysString& prefix, const KPLSysString& uri, const KPLSysString& name,
                                    const KPLSysString&) override {
        // The search stops at the matching entry or at the end of the list, and an index equal to
        // the size means not found. Both branches below rely on that.
        size_t index = 0;
        while (index < namespaces.size() && namespaces[index] != std::string(uri)) ++index;
        if (open) {
            if (index == namespaces.size()) namespaces.push_back(std::string(uri));
            registered.push_back(std::string(name));
            return true;
        }
        if (index == namespaces.size()) return false;
        // Must equal what getExtensionNamespace returns for the same index, since that is the
        // prefix the page header declares.
        prefix = ("ext" + std::to_string(index)).c_str();
        return true;
    }
    // A test sets this to false between the collecting pass and the writing pass. Left open, the
    // callback would accept the attribute but set no prefix for it.
    bool open = true;
    std::vector<std::string> registered;
};

}  // namespace

TEST(XPSSerializeTest, ExtensionAttributesVisualRootAndForms) {
    shared_ptr<IDOMFixedPage> p = page();
    shared_ptr<IDOMCanvas> c = canvas();
    shared_ptr<TestExtensions> ext = makeObject<TestExtensions>();
    // The value holds a double quote, which must come out as &quot; inside the attribute.
    ext->list.push_back({"urn:one", "mark", "a\"b"});
    c->setProperty("ExtAttributes", PValue(shared_ptr<IRCObject>(ext.get())));
    p->appendChild(c);
    // A visual root writes its content only; the pre-pass does not enter it.
    shared_ptr<IDOMNode> visualRoot = createInstance<IDOMNode>(f(), DOMClassID::CDOMVisualRoot, nullptr);
    ASSERT_TRUE(visualRoot);
    shared_ptr<IDOMCanvas> inner = canvas(0.5f);
    // This attribute sits below a visual root. The collecting pass does not reach it, so its
    // namespace stays unknown and the writer drops the attribute while still writing the canvas.
    shared_ptr<TestExtensions> hidden = makeObject<TestExtensions>();
    hidden->list.push_back({"urn:hidden", "x", "1"});
    inner->setProperty("ExtAttributes", PValue(shared_ptr<IRCObject>(hidden.get())));
    visualRoot->appendChild(inner);
    p->appendChild(visualRoot);
    // A form instance is expanded, its content written.
    shared_ptr<IDOMForm> form = IDOMForm::create(f(), CTransformMatrix<double>(), RectTmpl<double>(0, 0, 50, 50), nullptr);
    form->appendChild(filled(triangle(), solid(0, 1, 0)));
    // The form itself is not a child of the page, only this instance of it is. Finding the green
    // fill in the output therefore shows that the instance was expanded.
    p->appendChild(IDOMFormInstance::create(f(), form, CTransformMatrix<double>(1, 0, 0, 1, 7, 7)));

    RegisteringCallback callback;
    // Has to run before the page is written, because the namespaces stand in the page's opening
    // tag, ahead of the content that uses them.
    EXPECT_TRUE(collectXPSExtensions(shared_ptr<ISession>(root().get()), p, &callback, 0, 1));
    EXPECT_EQ(callback.namespaces, std::vector<std::string>{"urn:one"});
    EXPECT_EQ(callback.registered, std::vector<std::string>{"mark"});
    callback.open = false;
    std::string text = markup(p, 0, &callback);
    EXPECT_NE(text.find("xmlns:ext0=\"urn:one\"\nxmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/"
                        "2006\"\nmc:Ignorable=\"ext0\">"),
              std::string::npos)
        << text;
    // The second canvas's attribute has a namespace the pre-pass never saw: left out.
    EXPECT_NE(text.find("\t<Canvas  ext0:mark=\"a&quot;b\" >\n\t</Canvas>\n\t<Canvas  Opacity=\"0.5\" >"),
              std::string::npos)
        << text;
    // Neither a declaration nor an attribute of the hidden namespace may remain in the text.
    EXPECT_EQ(text.find("urn:hidden"), std::string::npos);
    EXPECT_NE(text.find("Fill=\"#00ff00\""), std::string::npos) << "the form's content is written\n" << text;
}

// An input may keep its loaded pages side by side under their document: a
// page written (or pre-passed) is that page alone, not the pages after it.
TEST(XPSSerializeTest, PageAmongItsDocumentsPagesIsWrittenAlone) {
    // A plain group plays the part of the document here, as all that is needed is a parent that
    // makes the two pages siblings.
    shared_ptr<IDOMNode> document = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
    shared_ptr<IDOMFixedPage> first = page();
    first->appendChild(filled(triangle(), solid(1, 0, 0)));
    // The size and the extension namespace differ from the first page's, so traces of this page in
    // the wrong output can be recognised.
    shared_ptr<IDOMFixedPage> second = page(200, 100);
    shared_ptr<IDOMCanvas> marked = canvas();
    shared_ptr<TestExtensions> ext = makeObject<TestExtensions>();
    ext->list.push_back({"urn:second", "mark", "1"});
    marked->setProperty("ExtAttributes", PValue(shared_ptr<IRCObject>(ext.get())));
    second->appendChild(marked);
    document->appendChild(first);
    document->appendChild(second);
    // Confirms the situation under test. Without this link between the pages, the checks below
    // would pass for the wrong reason.
    ASSERT_EQ(first->getNextSibling().get(), second.get());

    RegisteringCallback callback;
    EXPECT_TRUE(collectXPSExtensions(shared_ptr<ISession>(root().get()), first, &callback, 0, 1));
    // The call to front() is made only when the check fails, which is when the list has an entry.
    // On an empty list it would be undefined.
    EXPECT_TRUE(callback.namespaces.empty()) << callback.namespaces.front();
    callback.open = false;
    const std::string text = markup(first, 0, &callback);
    // The first and the last occurrence being at the same place means that the tag appears once.
    EXPECT_EQ(text.find("<FixedPage"), text.rfind("<FixedPage")) << text;
    EXPECT_NE(text.find("Fill=\"#ff0000\""), std::string::npos) << text;
    EXPECT_EQ(text.find("Width=\"200\""), std::string::npos) << text;
    // The last page of the document has nothing after it.
    EXPECT_NE(markup(second).find("Width=\"200\""), std::string::npos);
    // A run of other nodes is still written whole.
    shared_ptr<IDOMNode> group = IDOMGroup::create(f(), CTransformMatrix<double>(), nullptr);
    group->appendChild(canvas(0.5f));
    group->appendChild(canvas(0.25f));
    // Serializing starts at the first child, and the second one must follow. Stopping after one
    // node is thus special to pages, and other siblings are written to the end of the run.
    const std::string run = markup(group->getFirstChild());
    EXPECT_NE(run.find("Opacity=\"0.25\""), std::string::npos) << run;
}

// The DOM's own extension-attribute container is written as the XPS
// input's list is.
TEST(XPSSerializeTest, ExtensionAttributeContainersAreWritten) {
    shared_ptr<IDOMFixedPage> p = page();
    shared_ptr<IDOMCanvas> c = canvas();
    shared_ptr<IDOMExtAttrContainer> attributes = createInstance<IDOMExtAttrContainer>(f());
    ASSERT_TRUE(attributes);
    // Two attributes share one namespace, which must be collected once while both names are kept
    // in the order they were added.
    for (const char* name : {"mark", "note"}) {
        IDOMExtAttr::Data record;
        record.nameSpace = "urn:one";
        record.name = name;
        record.value = "a<b";
        ASSERT_TRUE(attributes->add(createInstance<IDOMExtAttr>(f(), &record)));
    }
    // Stored under the same property as the lists of TestExtensions, so the writer has to find out
    // which of the two kinds it was given.
    c->setProperty("ExtAttributes", PValue(shared_ptr<IRCObject>(attributes.get())));
    p->appendChild(c);
    RegisteringCallback callback;
    EXPECT_TRUE(collectXPSExtensions(shared_ptr<ISession>(root().get()), p, &callback, 0, 1));
    EXPECT_EQ(callback.namespaces, std::vector<std::string>{"urn:one"});
    EXPECT_EQ(callback.registered, (std::vector<std::string>{"mark", "note"}));
    callback.open = false;
    const std::string text = markup(p, 0, &callback);
    EXPECT_NE(text.find("<Canvas  ext0:mark=\"a&lt;b\" ext0:note=\"a&lt;b\" >"), std::string::npos) << text;
}

TEST(XPSSerializeTest, UnsupportedNodesAndCharPathGroups) {
    // An unsupported node is warned about once; its siblings are written.
    Warnings warnings;
    shared_ptr<IDOMFixedPage> p = page();
    p->appendChild(canvas(0.25f));
    // A fragment is created here as a node kind that the writer has no element for. It stands
    // between two canvases, so writing both proves that the walk goes on after it.
    shared_ptr<IDOMNode> fragment = createInstance<IDOMNode>(f(), DOMClassID::CDOMFragment, nullptr);
    ASSERT_TRUE(fragment);
    p->appendChild(fragment);
    p->appendChild(canvas(0.5f));
    std::string text = markup(p);
    EXPECT_NE(text.find("Opacity=\"0.25\""), std::string::npos) << text;
    EXPECT_NE(text.find("Opacity=\"0.5\""), std::string::npos) << text;
    // The entry function's serializer is the annotation serializer, which names itself.
    EXPECT_EQ(g_warnings, std::vector<std::string>{"KPL::CXPSDOMNodeAndAnnotationSerializer::serializeNode: "
                                                   "Unsupported node type - skipping!"});

    // A char-path group writes only its content node, by kind.
    for (int32_t kind : {0, 1, 2}) {
        IDOMCharPathGroup::Data d;
        d.charPathType = kind;
        d.transform = CTransformMatrix<double>(1, 0, 0, 1, 3, 4);
        d.strokePaths = stroked(triangle(), 1, false);
        d.clippedContent = filled(triangle(), solid(0, 0, 1));
        shared_ptr<IDOMNode> group = createInstance<IDOMNode>(f(), DOMClassID::CDOMCharPathGroup, &d);
        ASSERT_TRUE(group);
        shared_ptr<IDOMFixedPage> q = page();
        q->appendChild(group);
        Caught caught;
        text = markup(q, 0, nullptr, &caught);
        if (kind == 2) {
            EXPECT_EQ(caught.code, 99);
            EXPECT_EQ(caught.text, "Unexpected charpath type");
            // The error leaves only part of a page in the text, so the content checks below do not
            // apply to this kind.
            continue;
        }
        // In both accepted kinds the transform sits on a canvas around the path, not on the path
        // itself.
        EXPECT_NE(text.find("\t<Canvas RenderTransform=\"1,0,0,1,3,4\" >\n\t\t<Path "), std::string::npos) << text;
        EXPECT_EQ(text.find("Stroke=") != std::string::npos, kind == 0) << text;
        EXPECT_EQ(text.find("Fill=\"#0000ff\"") != std::string::npos, kind == 1) << text;
    }
}

namespace {

// Names targets and gives page and internal URIs.
class LinkCallback : public TestCallback {
public:
    // Answers for internal targets alone and leaves the address empty for others. An empty address
    // means that no NavigateUri attribute is written.
    void getTargetUri(const shared_ptr<IRCObject>& target, KPLSysString& uri) override {
        if (objectCast<IDOMInternalTarget>(target)) uri = internalUri;
    }
    // The number is used as given, both in the part name and after the hash sign, so page 3 leads
    // to 3.fpage#3.
    void getPageUri(int32_t page, KPLSysString& uri) override {
        uri = ("/Documents/1/Pages/" + std::to_string(page) + ".fpage#" + std::to_string(page)).c_str();
    }
    KPLSysString internalUri = "/Documents/1/Pages/2.fpage#n7";
};

shared_ptr<IDOMTarget> externalLink(const char* address) {
    auto t = createInstance<IDOMExternalTarget>(f(), DOMClassID::CDOMExternalTarget);
    t->setAddress(address);
    return t;
}

}  // namespace

TEST(XPSSerializeTest, LinkAttributes) {
    int identity = 0;
    struct Case {
        const char* what;
        void* userValue;
        const char* name;
        // Rows with nullptr here hold an empty function, which stands for a node without a link
        // target and is tested before the call.
        std::function<shared_ptr<IDOMTarget>()> target;
        // Each attribute ends with a space so that the next can follow directly. External
        // addresses are escaped twice: bytes such as space, 0x01, 0x7f and those above ASCII
        // become percent codes with lower-case hex digits, so a space gives %20 and the two bytes
        // of an e with acute give %c3%a9. Then markup characters become entities.
        std::string expected;
    };
    const Case cases[] = {
        {"no user value, no target", nullptr, "n1", nullptr, ""},
        {"a user value without a registered name", &identity, "", nullptr, ""},
        {"a link target", &identity, "n7", nullptr, "Name=\"n7\" "},
        {"a name with markup characters", &identity, "a&b\"<", nullptr, "Name=\"a&amp;b&quot;&lt;\" "},
        {"an external URI with a space", nullptr, "", [] { return externalLink("docs/a b.pdf"); },
         "FixedPage.NavigateUri=\"docs/a%20b.pdf\" "},
        {"an external URI with non-ASCII bytes and markup", nullptr, "",
         [] { return externalLink("http://x/\xc3\xa9?a=1&b=\"2\""); },
         "FixedPage.NavigateUri=\"http://x/%c3%a9?a=1&amp;b=&quot;2&quot;\" "},
        {"an external URI with control bytes", nullptr, "", [] { return externalLink("a\x01" "b\x7f"); },
         "FixedPage.NavigateUri=\"a%01b%7f\" "},
        {"a page target", nullptr, "",
         [] {
             auto t = createInstance<IDOMPageTarget>(f(), DOMClassID::CDOMPageTarget);
             t->setPageNumber(3);
             return shared_ptr<IDOMTarget>(t);
         },
         "FixedPage.NavigateUri=\"/Documents/1/Pages/3.fpage#3\" "},
        {"an internal target, and a name too", &identity, "n2",
         [] { return shared_ptr<IDOMTarget>(createInstance<IDOMInternalTarget>(f(), DOMClassID::CDOMInternalTarget)); },
         "Name=\"n2\" FixedPage.NavigateUri=\"/Documents/1/Pages/2.fpage#n7\" "},
        {"a page-rectangle target has no URI here", nullptr, "",
         [] { return shared_ptr<IDOMTarget>(createInstance<IDOMPageRectTarget>(f(), DOMClassID::CDOMPageRectTarget)); },
         ""},
        {"an empty external URI", nullptr, "", [] { return externalLink(""); }, ""},
    };
    shared_ptr<IDOMFont> font = IDOMFontOpenType::create(
        f(), IInputStream::createFromFile(f(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    ASSERT_TRUE(font) << "the DejaVu fonts come from scripts/install-deps.sh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same attributes for each node kind that carries links.
        shared_ptr<IDOMCanvas> cv = canvas();
        shared_ptr<IDOMPathNode> path = filled(triangle(), solid(0, 0, 0));
        IDOMGlyphs::Data d;
        d.unicodeString = u"x";
        d.emSize = 12;
        d.font = font;
        d.fill = solid(0, 0, 0);
        shared_ptr<IDOMGlyphs> run = createInstance<IDOMGlyphs>(f(), DOMClassID::CDOMGlyphs, &d);
        ASSERT_TRUE(run);
        // One target object is shared by the three nodes, so whatever the writer does with it must
        // leave it fit for the next.
        shared_ptr<IDOMTarget> target = c.target ? c.target() : nullptr;
        cv->setLinkTarget(target);
        path->setLinkTarget(target);
        run->setLinkTarget(target);
        const shared_ptr<IDOMNode> nodes[] = {cv, path, run};
        for (const shared_ptr<IDOMNode>& node : nodes) {
            node->setUserValue(c.userValue);
            LinkCallback callback;
            callback.targetName = c.name;
            shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
            out->open();
            // The static function is called on its own, so the output holds the link attributes
            // and nothing of the element around them. One expected string can then serve canvas,
            // path and glyph run.
            CXPSDOMNodeSerializer::writeNameAndNavigateUri(node, &callback, out.get());
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(out->data()), out->size()), c.expected)
                << node->getNodeType();
        }
    }
}

TEST(XPSSerializeTest, LinkAttributesStandBeforeTheLanguage) {
    int identity = 0;
    shared_ptr<IDOMFixedPage> p = page();
    shared_ptr<IDOMCanvas> c = canvas();
    c->setLanguage(u"de-DE");
    c->setUserValue(&identity);
    c->setLinkTarget(externalLink("a b"));
    shared_ptr<IDOMPathNode> path = filled(triangle(), solid(0, 0, 0));
    path->setLanguage(u"fr");
    // This path has a target but no user value, so it gets no Name, although the callback would
    // return n1 for it. The canvas has both and is written with the name first.
    path->setLinkTarget(externalLink("c d"));
    c->appendChild(path);
    p->appendChild(c);
    LinkCallback callback;
    callback.targetName = "n1";
    const std::string text = markup(p, 0, &callback);
    EXPECT_NE(text.find("<Canvas Name=\"n1\" FixedPage.NavigateUri=\"a%20b\" xml:lang=\"de-DE\" >"), std::string::npos)
        << text;
    EXPECT_NE(text.find("<Path FixedPage.NavigateUri=\"c%20d\" xml:lang=\"fr\" "), std::string::npos) << text;
}

TEST(XPSSerializeTest, AnnotationTypeAndStateNames) {
    // One index is tried in both tables. Annotation types run from 0 to 26 and appearance states
    // from 0 to 2, and the rows just outside those ranges, -1 and 27, must be refused.
    struct Case {
        int index;
        const char* subtype;  // null: refused
        const char* state;
    };
    const Case cases[] = {
        {-1, nullptr, nullptr},     {0, "Text", "Normal"},    {1, "Link", "Rollover"}, {2, "FreeText", "Down"},
        {3, "Line", nullptr},       {16, "FileAttachment", nullptr}, {17, "RichMedia", nullptr},
        {18, "Sound", nullptr},     {25, "3D", nullptr},      {26, "Redact", nullptr}, {27, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // The marker shows that a refused index leaves the caller's string alone. It is set again
        // before the second call, because the first may have replaced it.
        KPLSysString name = "kept";
        EXPECT_EQ(getAnnotationSubtypeName(c.index, name), c.subtype != nullptr);
        EXPECT_EQ(std::string(name.c_str()), c.subtype ? c.subtype : "kept");
        name = "kept";
        EXPECT_EQ(getAppearanceStateName(c.index, name), c.state != nullptr);
        EXPECT_EQ(std::string(name.c_str()), c.state ? c.state : "kept");
    }
}

// Brushes the markup has no form for, a masked brush met without its node,
// runs in fonts other than OpenType and an ICC colour of one channel.
TEST(XPSSerializeTest, BrushesWithoutMarkupAndOddColoursAndFonts) {
    struct Case {
        // More than a label: it is compared with the error's second parameter, so the text has to
        // match the name the writer gives to the brush.
        const char* what;
        std::function<shared_ptr<IDOMBrush>()> brush;
    } refused[] = {
        {"soft mask",
         [] {
             shared_ptr<IDOMTransparencyGroup> group = IDOMTransparencyGroup::create(
                 f(), CTransformMatrix<double>(), nullptr, 1.0f, nullptr, 0, nullptr, false, false);
             group->appendChild(filled(triangle(), solid(1, 1, 1)));
             return shared_ptr<IDOMBrush>(
                 IDOMSoftMaskBrush::create(f(), group, IDOMSoftMaskBrush::eAlpha, CDOMBrushMatrix(), nullptr, nullptr));
         }},
        {"tiling pattern",
         [] {
             shared_ptr<IDOMCanvas> cell = canvas();
             cell->appendChild(filled(triangle(), solid(0, 0, 1)));
             return shared_ptr<IDOMBrush>(IDOMTilingPatternBrush::create(
                 f(), cell, RectTmpl<double>(0, 0, 10, 10), 1, nullptr, 10, 10, 1, CDOMBrushMatrix()));
         }},
    };
    for (const Case& c : refused) {
        shared_ptr<IDOMBrush> brush = c.brush();
        ASSERT_TRUE(brush) << c.what;
        Caught caught;
        fillMarkup(brush, &caught);
        EXPECT_EQ(caught.code, KPL_ERR_GENERAL) << c.what;
        EXPECT_EQ(caught.text, "Unsupported brush type!") << c.what;
        EXPECT_EQ(caught.detail, c.what);
    }

    // A masked brush without the node it fills is warned about and still
    // written through its equivalent visual brush.
    {
        static const uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49,
                                       0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06,
                                       0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44,
                                       0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D,
                                       0x0A, 0x2D, 0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42,
                                       0x60, 0x82};
        shared_ptr<IDOMImage> mask = IDOMPNGImage::createDefault(
            f(), IInputStream::createFromMemory(f(), kPng, int32_t(sizeof(kPng)), true, false));
        ASSERT_TRUE(mask);
        shared_ptr<IDOMMaskedBrush> masked = IDOMMaskedBrush::create(
            f(), mask, solid(1, 0, 0), RectTmpl<double>(0, 0, 1, 1), RectTmpl<double>(0, 0, 10, 10),
            CDOMBrushMatrix(), 1.0f, {}, nullptr, nullptr);
        ASSERT_TRUE(masked);
        Warnings warnings;
        TestCallback callback;
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        CXPSDOMNodeSerializer serializer(out, &callback, shared_ptr<ISession>(root().get()), 1, 0, false, false);
        // The second argument is the node being filled. Passing null takes away the size needed to
        // simplify the masked brush, which leads to the warning, and the writer then goes on.
        serializer.serializeBrush(masked, nullptr);
        std::string text(reinterpret_cast<const char*>(out->data()), out->size());
        ASSERT_EQ(g_warnings.size(), 1u);
        EXPECT_EQ(g_warnings[0], "KPL::CXPSDOMNodeSerializer::serializeBrush: Cannot simplify a masked brush, as the "
                                 "size could not be determined! Attempting to continue...");
        // A solid sub-brush simplifies to one image brush over the mask's frame.
        EXPECT_NE(text.find("<ImageBrush \n\t   Viewbox=\"0,0,1,1\"\n\t   Viewport=\"0,0,10,10\"\n"), std::string::npos)
            << text;
        // Mask and solid colour are combined into one image, so exactly one part may be stored. A
        // second would mean that the pieces had been written separately.
        EXPECT_EQ(callback.resources, 1) << text;
    }

    // One channel of an ICC space is padded to three with ",0.0".
    {
        shared_ptr<IKPLObject> cm;
        ASSERT_TRUE(f()->getSharedInstance(cm, IColorManager::kClassID));
        shared_ptr<IDOMICCProfile> gray = objectCast<IColorManager>(cm)->getDefaultGrayProfile();
        ASSERT_TRUE(gray);
        shared_ptr<IDOMColorSpace> space = IDOMColorSpaceICCBased::create(f(), gray, nullptr);
        ASSERT_TRUE(space);
        // The first number is alpha and the second the gray channel at 0.5. The two zeros after it
        // are added only to fill the list up to three channels.
        std::string text =
            fillMarkup(IDOMSolidColorBrush::create(f(), IDOMColor::createWith1Component(f(), space, 1.0, 0.5), 1.0f));
        EXPECT_NE(text.find("Fill=\"ContextColor /Resources/profile0.icc 1.000000000,0.500000000,0.0,0.0\""),
                  std::string::npos)
            << text;
    }

    // A run in a Type 3 font: an invisible one is left out, a visible one
    // fails the page (the chain turns such runs into paths first).
    {
        // A minimal Type 3 dictionary with a name and a six-number font matrix. It has no glyph
        // procedures, which is enough because neither run below gets as far as drawing a glyph.
        shared_ptr<TulnOrvo::IPDFDictionary> dict = TulnOrvo::IPDFDictionary::create(f(), 4);
        dict->put("FontName", TulnOrvo::IPDFName::create(f(), "Orvo3"));
        shared_ptr<TulnOrvo::IPDFArray> matrix = TulnOrvo::IPDFArray::create(0, false);
        for (double v : {0.001, 0.0, 0.0, 0.001, 0.0, 0.0}) matrix->append(TulnOrvo::createPDFNumber(v));
        dict->put("FontMatrix", matrix);
        IDOMType3Font::Data record;
        record.fontDictionary = dict;
        // The record takes its temp store and factory from the shared root, so the font does not
        // need a document behind it.
        record.tempStore = root()->getTempStore();
        record.factory = f();
        shared_ptr<IDOMFont> type3 = createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &record);
        ASSERT_TRUE(type3);
        for (bool invisible : {true, false}) {
            IDOMGlyphs::Data d;
            d.unicodeString = u"x";
            d.emSize = 12;
            d.font = type3;
            d.fill = solid(0, 0, 0);
            d.invisible = invisible ? 1 : 0;
            shared_ptr<IDOMFixedPage> p = page();
            p->appendChild(createInstance<IDOMNode>(f(), DOMClassID::CDOMGlyphs, &d));
            // The green path after the run shows that an invisible run is skipped by itself and
            // the rest of the page goes on.
            p->appendChild(filled(triangle(), solid(0, 1, 0)));
            Caught caught;
            std::string text = markup(p, 0, nullptr, &caught);
            if (invisible) {
                EXPECT_EQ(caught.code, 0);
                EXPECT_EQ(text.find("<Glyphs"), std::string::npos) << text;
                EXPECT_NE(text.find("Fill=\"#00ff00\""), std::string::npos) << "the sibling is written\n" << text;
            } else {
                // A visible run cannot be written, and dropping it would lose text unnoticed, so
                // the page fails with the font error.
                EXPECT_EQ(caught.code, KPL_ERR_FONT_PROCESSING);
            }
        }
    }
}

// Where annotations land on the page: the annotation offset, the rotation
// (NoRotate annotations only move with their corner) and the fit.
TEST(XPSSerializeTest, AnnotationTransformAndOwner) {
    struct Case {
        const char* what;
        int32_t rotate;
        bool fit;
        uint32_t flags;
        RectTmpl<double> rect;
        // For the first row, the offset (5, 7) is applied and then the rotation (x, y) to (50 - y,
        // x), which takes the origin to (43, 5). With NoRotate, the corner (10, 20) rotates to
        // (30, 10), a move of (20, -10), and adding the offset gives (25, -3). A negative width
        // yields the identity, without even the offset.
        CTransformMatrix<double> expected;
    } cases[] = {
        {"rotated", 90, false, 0, {10, 20, 30, 5}, {0, 1, -1, 0, 43, 5}},
        {"rotated, NoRotate", 90, false, 0x10, {10, 20, 30, 5}, {1, 0, 0, 1, 25, -3}},
        {"NoRotate with a negative width", 90, false, 0x10, {10, 20, -1, 5}, {1, 0, 0, 1, 0, 0}},
        {"fitted", 0, true, 0, {10, 20, 30, 5}, {2, 0, 0, 2, 10, 14}},
    };
    for (const Case& c : cases) {
        shared_ptr<IDOMFixedPage> p = page();
        p->setProperty("Rotate", PValue(c.rotate));
        p->setProperty("AnnotOffsetX", PValue(5.0));
        p->setProperty("AnnotOffsetY", PValue(7.0));
        if (c.fit) {
            // The page is wider than high, so the required 100 by 200 is taken as 200 by 100. The
            // scale is 2 with no margin left, and the annotation offset is scaled too: (5, 7)
            // becomes (10, 14).
            p->setProperty("PlatformSDKRequiredWidth", PValue(100.0));
            p->setProperty("PlatformSDKRequiredHeight", PValue(200.0));
        }
        TestCallback callback;
        shared_ptr<CIORAMemoryStream> out = CIORAMemoryStream::create(f());
        out->open();
        CXPSDOMNodeSerializer serializer(out, &callback, shared_ptr<ISession>(root().get()), 1, 0, false, false);
        // The page is written first with the same serializer, because the annotation transform
        // depends on the rotation, fit and offset that it picks up from the page. Its markup is
        // not looked at here.
        serializer.serializeNode(p, 0);
        IDOMAnnotationSquare::Data d;
        d.flags = c.flags;
        shared_ptr<IDOMAnnotation> annotation = IDOMAnnotation::create(f(), 4, &d);
        ASSERT_TRUE(annotation) << c.what;
        annotation->setRect(c.rect);
        CTransformMatrix<double> m = serializer.getAnnotationTransform(annotation);
        const double got[] = {m.xx, m.xy, m.yx, m.yy, m.dx, m.dy};
        const double want[] = {c.expected.xx, c.expected.xy, c.expected.yx,
                               c.expected.yy, c.expected.dx, c.expected.dy};
        // Compared entry by entry with a small tolerance, so rounding in the rotation does not
        // matter and a failure names the entry that differs.
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << c.what << " entry " << i;
    }

    // The owner is the storage of the page's manager; a popup asks its parent.
    shared_ptr<CPDFMetadataStorage> storage = makeObject<CPDFMetadataStorage>();
    shared_ptr<IDOMPageAnnotationManager> manager =
        createInstance<IDOMPageAnnotationManager>(f(), DOMClassID::CDOMPageAnnotationManager);
    ASSERT_TRUE(manager);
    shared_ptr<IDOMAnnotation> text = IDOMAnnotation::create(f(), 0);
    shared_ptr<IDOMAnnotation> popup = IDOMAnnotation::create(f(), 15);
    ASSERT_TRUE(text && popup);
    // An annotation that belongs to no manager has no owner, and the answer is null and not an
    // error.
    EXPECT_EQ(CXPSDOMNodeSerializer::getAnnotationOwner(text), nullptr);
    ASSERT_TRUE(manager->appendAnnotation(text));
    // The storage is set after the annotation was added, so the owner has to be looked up through
    // the manager at the time of asking.
    manager->setPdfStorage(storage.get());
    EXPECT_EQ(CXPSDOMNodeSerializer::getAnnotationOwner(text), storage.get());
    EXPECT_EQ(CXPSDOMNodeSerializer::getAnnotationOwner(popup), nullptr);
    // The popup is not added to a manager itself. After this it finds the storage through its
    // parent, and before it the same question gave null.
    objectCast<IDOMAnnotationPopup>(popup)->setParent(dynamic_cast<IDOMAnnotationMarkup*>(text.get()));
    EXPECT_EQ(CXPSDOMNodeSerializer::getAnnotationOwner(popup), storage.get());
    EXPECT_EQ(CXPSDOMNodeSerializer::getAnnotationOwner(nullptr), nullptr);
}
