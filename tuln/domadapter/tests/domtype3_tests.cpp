// Type 3 glyphs through the adapter: the glyph queries of the glyph procedure
// and DOM Type 3 runs painted through "dombuildglyph".
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "domtext.h"
#include "filters.h"
#include "fonts.h"
#include "fontlibrary.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "kplstreamclasses.h"
#include "pdfobjects.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

class DomType3Test : public ::testing::Test {
protected:
    // The font operators, and the filter the font program is read through.
    static void SetUpTestSuite() {
        fontsRegister();
        filterInstall();
    }
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMBrush> solid(float r, float g, float b) const {
        const float v[3] = {r, g, b};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceRGB::create(f()), 1, v);
    }
    // A font of glyph space 1000 units to the em.
    shared_ptr<IDOMType3Font> type3() const {
        auto d = TulnOrvo::IPDFDictionary::create(f(), 4);
        d->put("FontName", TulnOrvo::IPDFName::create(f(), "Fixture3"));
        auto m = TulnOrvo::IPDFArray::create(0, false);
        for (double v : {0.001, 0.0, 0.0, 0.001, 0.0, 0.0}) m->append(TulnOrvo::createPDFNumber(v));
        d->put("FontMatrix", m);
        auto b = TulnOrvo::IPDFArray::create(0, false);
        for (double v : {0.0, 0.0, 1000.0, 1000.0}) b->append(TulnOrvo::createPDFNumber(v));
        d->put("FontBBox", b);
        IDOMType3Font::Data record;
        record.fontDictionary = d;
        record.tempStore = session->getTempStore();
        record.factory = f();
        return createInstance<IDOMType3Font>(f(), DOMClassID::CDOMType3Font, &record);
    }
    // A glyph whose procedure fills a box (glyph space) with the brush; the
    // metrics in ems, as the DOM device captures them.
    shared_ptr<IDOMGlyph> glyph(const char* name, char32_t code, bool coloured, const shared_ptr<IDOMBrush>& brush,
                                RectTmpl<double> box = {0.1, 0, 0.4, 0.7}) const {
        IDOMGlyph::Data d;
        d.glyphIndex = uint16_t(code);
        d.unicode.push_back(code);
        d.advance = d.fontAdvance = 0.75;
        d.glyphName = IFontLibrary::create(f())->getGlyphName(KPLSysString(name));
        if (!coloured) d.bounds = box;
        d.metricsFlag = coloured;
        auto g = IDOMGlyph::create(f(), d);
        auto content = IDOMGroup::create(f(), {0.001, 0, 0, 0.001, 0, 0}, nullptr);
        content->appendChild(IDOMPathNode::createFilled(
            f(), IDOMPathGeometry::createFromRect(f(), {100, 0, 400, 700}, true, {}), brush, {}, nullptr, 1,
            kDOMBlendModeNormal, 0));
        g->appendChild(content);
        return g;
    }
    shared_ptr<IDOMGlyphs> run(const char16_t* text, const shared_ptr<IDOMFont>& font,
                               const shared_ptr<IDOMBrush>& brush) const {
        return IDOMGlyphs::create(f(), KPLString(std::u16string_view(text)), 20, {10, 50}, brush, font, 0, 0, {},
                                  nullptr, 1.0f);
    }
    std::string paint(PageJob& j, const shared_ptr<IDOMNode>& node) {
        auto page = IDOMFixedPage::create(f(), 200, 200);
        page->appendChild(node);
        const std::string t = j.paint(page);
        paintError = j.error();
        for (const std::string& w : j.warnings) paintWarnings += w + "\n";
        return t;
    }
    // Pushes a wrapped SDK object.
    static void pushHost(PageJob& j, IRCObject* object) { ASSERT_EQ(domPushHostObject(j.ctx(), object), 0); }
    // The program of the font handed to the job, as the adapter hands it.
    static void issue(PageJob& j, const shared_ptr<IDOMType3Font>& font) {
        ASSERT_EQ(domPushFont(j.ctx(), font.get()), 0);
        vmPop(j.ctx(), 1);
    }
    static std::string handleOf(const shared_ptr<IDOMType3Font>& font) {
        char text[64];
        std::snprintf(text, sizeof text, "(%p)", static_cast<const void*>(font.get()));
        return text;
    }

    std::string paintError, paintWarnings;
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        registerFontLibrary(fac.get());
        return fac;
    }();
    shared_ptr<ISession> session = createSession(factory.get());
};

// A Type 3 font whose program stream holds nothing. The DOM's own Type 3 font
// always writes its dictionary, so only another implementation gets here.
class EmptyProgramFont : public IDOMFont {
public:
    explicit EmptyProgramFont(const shared_ptr<IInputStream>& program) : m_program(program) {}
    CClassID getClassID() const override { return {}; }
    bool init(const CClassParams&) override { return true; }
    bool clone(shared_ptr<IKPLObject>&, IKPLClassFactory*) const override { return false; }
    bool computeHash(uint64_t& hash) override {
        hash = 3;
        return true;
    }
    int32_t getFontSourceType() const override { return 0; }
    const KPLSysString& getFontSourceName() const override { return m_name; }
    int32_t getFontType() const override { return eDOMFontType3; }
    shared_ptr<IDOMFontSource> getFontSource() const override { return nullptr; }
    void setFontSource(const shared_ptr<IDOMFontSource>&) override {}
    shared_ptr<IInputStream> getFontStream() const override { return m_program; }
    void getCharacterMap(DOMCharacterMap&, uint32_t) override {}

private:
    shared_ptr<IInputStream> m_program;
    KPLSysString m_name;
};

TEST_F(DomType3Test, AnEmptyProgramIsATypecheckWithItsWarning) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    session->getTempStore()->createTempStreams(reader, writer);
    ASSERT_TRUE(reader && writer);
    writer->open();
    writer->close();
    auto font = makeObject<EmptyProgramFont>(shared_ptr<IInputStream>(reader));
    VmContext* c = j.ctx();
    const VmValue* top = c->top;
    EXPECT_EQ(domPushFont(c, font.get()), E_typecheck);
    EXPECT_EQ(c->top, top);  // nothing pushed
    ASSERT_EQ(j.warnings.size(), 1u);
    EXPECT_EQ(j.warnings[0], "domPushFont: Empty font!");
    // The landed Type 3 font gives a program, so it is pushed as a string.
    auto real = type3();
    ASSERT_TRUE(real);
    ASSERT_EQ(domPushFont(c, real.get()), 0);
    EXPECT_TRUE(vmIsType(c->top[0], VT_STRING));
    vmPop(c, 1);
    EXPECT_EQ(j.warnings.size(), 1u);
}

TEST_F(DomType3Test, LookupResolvesOnlyHandlesTheJobWasGiven) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    auto font = type3();
    ASSERT_TRUE(font);
    font->addGlyph(glyph("A", U'A', false, IDOMNullBrush::create(f())));
    const std::string handle = handleOf(font);

    // Not yet given to the job: refused like any other string.
    j.trace.run("/A " + handle + " OrvoDOMLookupGlyph");
    EXPECT_EQ(j.error(), "typecheck");
    j.trace.job().clearStack();

    issue(j, font);
    EXPECT_EQ(j.trace.eval("/A " + handle + " OrvoDOMLookupGlyph type"), "userdef1type");
    EXPECT_EQ(j.error(), "");
    EXPECT_EQ(j.trace.job().stack(), "");

    const struct {
        const char* code;
        const char* error;
        const char* stack;  // what the failure leaves
    } kRefusals[] = {
        {"/B HANDLE OrvoDOMLookupGlyph", "undefined", "/B HANDLE"},  // no glyph of the name
        {"/A (0x1) OrvoDOMLookupGlyph", "typecheck", "/A (0x1)"},
        {"(A) HANDLE OrvoDOMLookupGlyph", "typecheck", "(A) HANDLE"},
        {"HANDLE /A OrvoDOMLookupGlyph", "typecheck", "HANDLE /A"},
        {"HANDLE OrvoDOMLookupGlyph", "stackunderflow", "HANDLE"},
    };
    for (const auto& c : kRefusals) {
        auto withHandle = [&](std::string s) {
            for (size_t at; (at = s.find("HANDLE")) != std::string::npos;) s.replace(at, 6, handle);
            return s;
        };
        SCOPED_TRACE(c.code);
        j.trace.run(withHandle(c.code));
        EXPECT_EQ(j.error(), c.error);
        EXPECT_EQ(j.trace.job().stack(), withHandle(c.stack));
        j.trace.job().clearStack();
    }
}

TEST_F(DomType3Test, MetricsAndColouredFlagOfAGlyph) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    const struct {
        const char* name;
        bool coloured;
        RectTmpl<double> box;
        const char* metrics;
    } kCases[] = {
        {"boxed", false, {0.125, -0.25, 0.5, 0.75}, "0.75 0.0 0.125 -0.25 0.625 0.5 false"},
        // A coloured glyph has no box: the advance and four zeros.
        {"coloured", true, {}, "0.75 0.0 0.0 0.0 0.0 0.0 true"},
        // A box of negative extent is no box either.
        {"inverted", false, {0.5, 0.5, -0.25, 0.5}, "0.75 0.0 0.0 0.0 0.0 0.0 false"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        auto g = glyph(c.name, U'A', c.coloured, IDOMNullBrush::create(f()), c.box);
        pushHost(j, g.get());
        j.trace.run("dup OrvoDOMGetGlyphMetrics 7 -1 roll OrvoDOMGetGlyphColoredFlag");
        EXPECT_EQ(j.error(), "");
        EXPECT_EQ(j.trace.job().stack(), c.metrics);
        j.trace.job().clearStack();
    }
    // Anything but a wrapped glyph.
    for (const char* code : {"5 OrvoDOMGetGlyphMetrics", "5 OrvoDOMGetGlyphColoredFlag"}) {
        j.trace.run(code);
        EXPECT_EQ(j.error(), "typecheck") << code;
        EXPECT_EQ(j.trace.job().stack(), "5");
        j.trace.job().clearStack();
    }
    pushHost(j, IDOMFixedPage::create(f(), 10, 10).get());
    j.trace.run("OrvoDOMGetGlyphMetrics");
    EXPECT_EQ(j.error(), "typecheck");
    j.trace.job().clearStack();
    j.trace.run("OrvoDOMGetGlyphColoredFlag");
    EXPECT_EQ(j.error(), "stackunderflow");
}

// An uncoloured glyph paints its outline in the run's colour once and comes
// from the glyph cache after; a coloured one paints its own colour every
// time. Images are not cropped while the procedures paint.
TEST_F(DomType3Test, GlyphsPaintThroughTheirProcedures) {
    PageJob j(DOM_PAINT_RENDER, f(), 200, 200, true);
    j.state()->grossClipImages = 1;
    std::string inProcedures;  // the flag at each control sent inside a glyph procedure (56 ... 57)
    bool inside = false;
    j.onControl = [&](int code, void*, size_t, int*) {
        if (code == 56) inside = true;
        if (inside) inProcedures += std::to_string(j.state()->grossClipImages);
        if (code == 57) inside = false;
        return false;
    };
    auto font = type3();
    font->addGlyph(glyph("A", U'A', false, IDOMNullBrush::create(f())));
    font->addGlyph(glyph("B", U'B', true, solid(1, 0, 0)));
    const std::string t = paint(j, run(u"AAB", font, solid(0, 0, 1)));
    EXPECT_EQ(paintError, "") << j.trace.job().messages << paintWarnings;

    std::string marks;
    std::istringstream in(t.substr(t.find("showglyphs")));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("setcolour", 0) == 0)
            marks += line.substr(0, line.find(" dev=")) + "\n";
        else if (line.rfind("setpath", 0) == 0 || line == "fill" || line.rfind("glyphmasks", 0) == 0)
            marks += line + "\n";
    }
    EXPECT_EQ(marks,
              "setpath rule=0 M 9 112.5 L 15 112.5 L 15 123 L 9 123 Z\n"
              "fill\n"
              "glyphmasks 1 20,123 6x11\n"
              "setcolour 0 DeviceRGB fam=0x3 values=fffe,0000,0000,0000\n"
              "setpath rule=0 M 31.5 112.5 L 37.5 112.5 L 37.5 123 L 31.5 123 Z\n"
              "fill\n"
              "setcolour 1 DeviceRGB fam=0x3 values=0000,0000,fffe,0000\n")
        << t;
    // Ten controls, and the notices around the two glyphs the procedures drew.
    EXPECT_EQ(inProcedures, "000000000000");
    EXPECT_EQ(j.state()->grossClipImages, 1);
    // The font was defined once, its handle given to the job.
    EXPECT_EQ(j.trace.eval("userdict /FontPtrMap get length"), "1");
}

}  // namespace
