// The appearances widgets build for themselves: the DA colour and font
// readers, the inset, word splitting, the single-line and multiline text
// layout with quadding and rotation, check boxes, radio buttons, push
// buttons, combo and list boxes, and the errors of each.
#include <cmath>
#include <fstream>
#include <functional>
#include <vector>

#include "dombrush.h"
#include "domclassids.h"
#include "domcolorspace.h"
#include "domdump.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompath.h"
#include "fontlibrary.h"
#include "formsimpl.h"
#include "interactivesupport.h"
#include "kplstream.h"
#include "pdfcontentdetails.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;
using KPL::RectTmpl;

// Given to every store made here and to both store words of every far reference, so that
// references and stores carry the same identity.
constexpr uint64_t kDoc = 7;
const PDFRect kLetter{0, 0, 792, 612};
const char kFontPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The font is loaded on the first call and shared by all later ones. A failed load is remembered
// as well: the null pointer stays for the rest of the run.
KPL::shared_ptr<KPL::IDOMFont> testFont() {
    static KPL::shared_ptr<KPL::IDOMFont> font = [] {
        std::ifstream in(kFontPath, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that cannot be opened and an empty file both end here as no bytes, which gives
        // null instead of an attempt to parse them.
        if (bytes.empty()) return KPL::shared_ptr<KPL::IDOMFont>();
        return KPL::shared_ptr<KPL::IDOMFont>(KPL::IDOMFontOpenType::create(
            factory(), KPL::IInputStream::createFromMemory(factory(), bytes.data(), int32_t(bytes.size()), true, false)));
    }();
    return font;
}

// The font's advance of the text at size 1.
double emWidth(std::string_view text) {
    // Each byte of the text is taken as one code point, so only ASCII samples are measured
    // correctly.
    auto library = KPL::IFontLibrary::create(factory());
    double w = 0;
    for (char c : text) {
        KPL::IDOMGlyph::Data d;
        library->getGlyphMetrics(testFont(), 0, library->getGlyphIndexForUnicode(testFont(), 0, uint8_t(c)), d);
        // The advance is narrowed to float before the double sum, so the result carries float
        // rounding; comparisons against it need a tolerance.
        w += float(d.advance);
    }
    return w;
}

using Store = KPL::shared_ptr<CObjectStore>;

// Each call makes a separate store holding one dictionary as its root, under the given object
// number and generation 0. The reference is reserved before it is handed to setRoot.
Store storeAt(int32_t number, const Dict& d) {
    auto store = KPL::makeObject<CObjectStore>(factory(), kDoc);
    KPL::shared_ptr<IPDFReference> r = IPDFReference::create(PDFReferenceId{number, 0});
    store->reserveReference(r);
    store->setRoot(d, r);
    return store;
}

Obj far(int32_t number) { return IPDFFarReference::create(PDFFarReferenceId{kDoc, kDoc, number, 0}); }

// A top-level widget (object 20) of a form whose DA is the given one.
struct Widget {
    KPL::shared_ptr<IForm> form;
    KPL::shared_ptr<IWidgetAnnotation> widget;
};

// The widget and its form live in two stores, as objects 20 and 1. Entries given by the test go
// into the widget's dictionary, while formDA goes to the form, so a widget without a DA entry has
// to inherit it.
Widget make(std::initializer_list<std::pair<const char*, Obj>> entries, const char* formDA = "/Helv 10 Tf 0 g") {
    Dict d = D(entries);
    d->put("Subtype", N("Widget"));
    // A rectangle from the test is kept; otherwise the widget is 100 by 20 points, the size the
    // quadding and push button numbers are worked out from.
    if (!d->get("Rect")) d->put("Rect", A({I(0), I(0), I(100), I(20)}));
    auto catalog = KPL::createInstance<KPL::IDOMCatalog>(factory(), KPL::DOMClassID::CDOMCatalog);
    Widget w;
    w.widget = KPL::dynamicCast<IWidgetAnnotation>(IAnnotation::createFromStore(root(), catalog, storeAt(20, d), kLetter, 1));
    // The number in far(20) must equal the one passed to storeAt for the widget, since the form's
    // Fields array names the widget only by it.
    w.form = IForm::create(root(), storeAt(1, D({{"Fields", A({far(20)})}, {"DA", S(formDA)}})), {});
    return w;
}

// `on` names the selected state of check boxes and radio buttons. `pushSize` is in units of 1/96
// inch, so 16 gives a caption of 12 points.
void build(Widget& w, std::string_view on = "Yes", int32_t pushSize = 12) {
    w.widget->createBasicAppearances(w.form, on, testFont(), 0, pushSize);
}

// A null node gives an empty list, so a missing appearance fails a size check instead of crashing
// the test.
std::vector<KPL::shared_ptr<KPL::IDOMNode>> children(const KPL::shared_ptr<KPL::IDOMNode>& n) {
    std::vector<KPL::shared_ptr<KPL::IDOMNode>> out;
    for (auto c = n ? n->getFirstChild() : nullptr; c; c = c->getNextSibling()) out.push_back(c);
    return out;
}

// The glyph runs of a text or choice appearance: form > content group > text group.
std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> runsOf(const KPL::shared_ptr<KPL::IDOMForm>& form,
                                                     KPL::shared_ptr<KPL::IDOMGroup>* textGroup = nullptr) {
    std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> runs;
    auto content = children(form);
    // Anything but exactly one content group gives no runs, so a test that expects runs fails on
    // its count.
    if (content.size() != 1) return runs;
    for (const auto& c : children(content[0])) {
        auto g = KPL::dynamicCast<KPL::IDOMGroup>(c);
        // The text group is recognised by its marked content; other children of the content group
        // are passed over. `textGroup` is left unset when there is no such group.
        if (!g || !g->getMarkedContentDetails()) continue;
        if (textGroup) *textGroup = g;
        for (const auto& r : children(g))
            if (auto glyphs = KPL::dynamicCast<KPL::IDOMGlyphs>(r)) runs.push_back(glyphs);
    }
    return runs;
}

// Text, choice and push button fields use the empty state; check boxes and radio buttons need a
// state name such as "Yes" or "Off". The appearance must exist, since the result is dereferenced
// at once.
KPL::shared_ptr<KPL::IDOMForm> normal(const Widget& w, std::string_view state = "") {
    return w.widget->getAppearance(IAnnotationAppearance::eAppearanceNormal, state)->getContent();
}

std::string text(const KPL::shared_ptr<KPL::IDOMGlyphs>& g) {
    return std::string(std::string_view(KPL::toUTF8SysString(g->getUnicodeString())));
}

// Returns 0 when nothing is thrown. Exceptions other than SDK errors pass through and fail the
// test.
int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// An empty result can mean that nothing was thrown or that the parameter itself is empty, so it
// only proves something against a non-empty text. It runs the call again when used beside errorOf,
// so the call must fail the same way twice.
std::string parameterOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return std::string(std::string_view(KPL::toUTF8SysString(e.getParameter(0))));
    }
    return "";
}

class WidgetAppearance : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, which would otherwise use a null font.
    void SetUp() override { ASSERT_TRUE(testFont()) << kFontPath << " missing (run scripts/install-deps.sh)"; }
};

// --- Building blocks --------------------------------------------------------------------------

TEST(WidgetAppearanceParts, DefaultAppearanceColours) {
    struct Case {
        const char* da;
        int space;  // -1: no colour
        std::vector<float> components;
    };
    // The rows fix what counts as a colour: an operator with too few operands gives none, as in "1
    // 0 rg". The operator must be a whole token, so "gx" is passed over and the later "0.5 g"
    // counts, while a slash directly after "rg" does end the token.
    const Case cases[] = {
        {"/Helv 0 Tf 0 g", KPL::eDOMColorSpaceDeviceGray, {0}},
        {"/Helv 10 Tf 1 0 0 rg", KPL::eDOMColorSpaceDeviceRGB, {1, 0, 0}},
        {"/Helv 10 Tf", -1, {}},
        {"0 g /Helv 10 Tf", KPL::eDOMColorSpaceDeviceGray, {0}},
        {"/Helv 10 Tf -1 g", KPL::eDOMColorSpaceDeviceGray, {1}},  // the 10, clamped to the range
        {"/Helv 12 Tf 0.5 g", KPL::eDOMColorSpaceDeviceGray, {0.5f}},
        {"/GS0 gs /ZaDb 0 Tf 0 g", KPL::eDOMColorSpaceDeviceGray, {0}},
        {"0 0 0 1 k", KPL::eDOMColorSpaceDeviceCMYK, {0, 0, 0, 1}},
        {"1 0 rg", -1, {}},
        {"g", -1, {}},
        {".5 .25 1 rg/Helv 9 Tf", KPL::eDOMColorSpaceDeviceRGB, {0.5f, 0.25f, 1}},
        {"1 gx 0.5 g", KPL::eDOMColorSpaceDeviceGray, {0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.da);
        auto color = CWidgetAnnotation::parseDefaultAppearanceColor(factory(), c.da);
        if (c.space < 0) {
            EXPECT_FALSE(color);
            continue;
        }
        ASSERT_TRUE(color);
        EXPECT_EQ(c.space, color->getColorSpace()->getColorSpaceType());
        // Compares just the components listed in the row, so each row must list all that its
        // colour space has.
        for (size_t i = 0; i < c.components.size(); ++i) EXPECT_FLOAT_EQ(c.components[i], color->getComponent(uint8_t(i)));
    }
}

TEST(WidgetAppearanceParts, DefaultAppearanceFont) {
    struct Case {
        const char* da;
        const char* name;  // null: error 99
        float size;
    };
    // The name needs its slash, the size must not be negative, and white space must part the size
    // from the operator: "10Tf" fails. Text directly after "Tf" does no harm, as "TfX" shows. Size
    // 0 is returned as it stands; the default is chosen later, when the appearance is built.
    const Case cases[] = {
        {"/Helv 0 Tf 0 g", "Helv", 0},     {"0 g /Helv 10 Tf", "Helv", 10}, {"/F1 7.5 Tf", "F1", 7.5f},
        {"/Helv 10 Tf", "Helv", 10},       {"/Helv 10Tf", nullptr, 0},     {"Helv 10 Tf", nullptr, 0},
        {"/Helv", nullptr, 0},             {"/Helv 10", nullptr, 0},       {"/Helv 10 Tj", nullptr, 0},
        {"/Helv -10 Tf", nullptr, 0},      {"/Helv 12 TfX", "Helv", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.da);
        KPL::KPLSysString name;
        // Starts at a value no row expects, so a reader that forgets to set the size is caught
        // even in the rows that expect 0.
        float size = -1;
        const auto call = [&] { CWidgetAnnotation::parseDefaultAppearanceFont(c.da, name, size); };
        if (!c.name) {
            EXPECT_EQ(KPL::KPL_ERR_GENERAL, errorOf(call));
            EXPECT_EQ("Could not determine the font details from the Text object Default Appearance Stream",
                      parameterOf(call));
            continue;
        }
        call();
        EXPECT_EQ(c.name, std::string(std::string_view(name)));
        EXPECT_FLOAT_EQ(c.size, size);
    }
}

TEST(WidgetAppearanceParts, InsetAndSplit) {
    struct InsetCase {
        RectTmpl<double> in;
        double d;
        RectTmpl<double> out;
    };
    // A side shorter than twice the inset collapses to its middle instead of turning negative:
    // width 3 with inset 2 gives x 1.5 and width 0, while height 20 still becomes 16. A rectangle
    // with negative sizes is left unchanged.
    const InsetCase insets[] = {{{0, 0, 100, 20}, 2, {2, 2, 96, 16}},
                                {{0, 0, 3, 20}, 2, {1.5, 2, 0, 16}},
                                {{0, 0, -1, -1}, 2, {0, 0, -1, -1}}};
    for (const auto& c : insets) {
        RectTmpl<double> r = c.in;
        r.inset(c.d, c.d);
        EXPECT_DOUBLE_EQ(c.out.x, r.x);
        EXPECT_DOUBLE_EQ(c.out.y, r.y);
        EXPECT_DOUBLE_EQ(c.out.width, r.width);
        EXPECT_DOUBLE_EQ(c.out.height, r.height);
    }
    CWidgetAnnotation::CFormWord word;
    for (uint32_t c : {'a', 'b', 'c'}) word.glyphs.push_back({c, 0.4f});
    struct SplitCase {
        double width;
        size_t first, second;
    };
    // The last width is the total advance, summed as the split sums it.
    const double total = double(0.4f) + double(0.4f) + double(0.4f);
    // With width 1.0, two glyphs make 0.8 and a third would make 1.2, so the split is 2 and 1.
    // Width 0.3 holds no glyph and leaves the first part empty, a case line breaking must handle
    // to make progress. A width equal to the total counts as fitting.
    for (const SplitCase& c : {SplitCase{1.0, 2, 1}, SplitCase{0.3, 0, 3}, SplitCase{total, 3, 0}}) {
        CWidgetAnnotation::CFormWord a, b;
        word.split(c.width, a, b);
        EXPECT_EQ(c.first, a.glyphs.size()) << c.width;
        EXPECT_EQ(c.second, b.glyphs.size()) << c.width;
    }
    CWidgetAnnotation::CFormWord newline;
    newline.newline = true;
    CWidgetAnnotation::CFormWord a, b;
    // A carriage return is a word of its own without glyphs to divide, so asking to split one is
    // an internal error and not an empty result.
    EXPECT_EQ("Internal Error: Carriage return being split", parameterOf([&] { newline.split(1, a, b); }));
    // Leading white space is not visible width.
    CWidgetAnnotation::CFormWord spaced;
    // The whole word measures 0.75: 0.25 of leading space and 0.5 that is visible.
    spaced.glyphs = {{' ', 0.25f}, {'x', 0.5f}};
    EXPECT_FLOAT_EQ(0.5f, spaced.getVisibleWidth());
    EXPECT_FLOAT_EQ(0.25f, spaced.leadingWidth());
}

TEST_F(WidgetAppearance, WordsBreakAtOpportunitiesAndCarriageReturns) {
    std::vector<CWidgetAnnotation::CFormWord> words;
    KPL::U32String text;
    ASSERT_TRUE(KPL::convertUTF8ToU32String("ab cd\r\nef\r", text));
    // The space stays at the end of the word before it, and each carriage return becomes an entry
    // of its own, including the one that ends the text.
    CWidgetAnnotation::splitTextIntoWords(factory(), words, text, testFont(), 0);
    std::vector<std::string> seen;
    for (const auto& w : words) {
        // A carriage return is shown by its flag, so it cannot be mistaken for the line feed,
        // which appears as a real character.
        std::string s = w.newline ? "CR" : "";
        for (const auto& e : w.glyphs) s += char(e.codePoint);
        seen.push_back(s);
    }
    // The line feed is an ordinary character: a word, not a line break.
    EXPECT_EQ((std::vector<std::string>{"ab ", "cd", "CR", "\n", "ef", "CR"}), seen);
    // The comparison above looks only at code points and would pass with advances left at zero;
    // this checks that they were filled in from the font.
    EXPECT_GT(words[0].glyphs[0].advance, 0.3f);
}

// --- Text fields ------------------------------------------------------------------------------

TEST_F(WidgetAppearance, SingleLineQuadding) {
    // A 100 by 20 point field at size 10: R = (2, 2, 96, 16), baseline 14, 9.8 em to the box's edge.
    const double w = emWidth("Hi");
    // Quadding 0, 1 and 2 are left, centred and right; 3 is outside the defined values and is laid
    // out as left.
    for (int32_t q : {0, 1, 2, 3}) {
        SCOPED_TRACE(q);
        Widget f = make({{"FT", N("Tx")}, {"V", S("Hi")}, {"Q", I(q)}});
        build(f);
        auto form = normal(f);
        KPL::PValue asIs;
        EXPECT_TRUE(form->getProperty("OrvoAppearanceAsIs", asIs));
        KPL::shared_ptr<KPL::IDOMGroup> tx;
        auto runs = runsOf(form, &tx);
        ASSERT_EQ(1u, runs.size());
        EXPECT_EQ("Tx", std::string(std::string_view(tx->getMarkedContentDetails()->getTag())));
        EXPECT_EQ("Hi", text(runs[0]));
        EXPECT_NEAR(14.0, runs[0]->getOriginY(), 1e-4);
        EXPECT_DOUBLE_EQ(10.0, runs[0]->getFontRenderingEmSize());
        // The free space is 9.8 - w em, or ten times that in points, and centring takes half of
        // it. For a text 1 em wide this gives 46 centred and 90 right. Right-aligned text thus
        // ends at 100, the edge of the box, not at 98, the edge of R.
        const double expected = q == 1 ? 2 + (9.8 - w) * 5 : q == 2 ? 2 + (9.8 - w) * 10 : 2;
        EXPECT_NEAR(expected, runs[0]->getOriginX(), 1e-3);
    }
}

TEST_F(WidgetAppearance, TextTakesSizeAndColourFromTheInheritedDA) {
    struct Case {
        const char* da;
        double size;
        std::vector<float> rgb;  // empty: grey 0
    };
    // Size 0 becomes 12 points, and a DA without a colour operator paints in grey 0, which is
    // black.
    const Case cases[] = {
        {"/Helv 0 Tf 0 g", 12, {}},
        {"/Helv 10 Tf 1 0 0 rg", 10, {1, 0, 0}},
        {"/Helv 10 Tf", 10, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.da);
        Widget f = make({{"FT", N("Tx")}, {"V", S("x")}}, c.da);
        build(f);
        auto runs = runsOf(normal(f));
        ASSERT_EQ(1u, runs.size());
        EXPECT_DOUBLE_EQ(c.size, runs[0]->getFontRenderingEmSize());
        auto brush = KPL::dynamicCast<KPL::IDOMSolidColorBrush>(runs[0]->getFill());
        ASSERT_TRUE(brush);
        auto color = brush->getColor();
        if (c.rgb.empty()) {
            EXPECT_EQ(KPL::eDOMColorSpaceDeviceGray, color->getColorSpace()->getColorSpaceType());
            EXPECT_FLOAT_EQ(0.0f, color->getComponent(0));
        } else {
            EXPECT_EQ(KPL::eDOMColorSpaceDeviceRGB, color->getColorSpace()->getColorSpaceType());
            for (uint8_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(c.rgb[i], color->getComponent(i));
        }
    }
    // The widget's own DA comes before the form's.
    Widget own = make({{"FT", N("Tx")}, {"V", S("x")}, {"DA", S("/Helv 7 Tf")}});
    // The form still says size 10, so 7 can only come from the widget. This DA names no colour,
    // which must not stop its size from being used.
    build(own);
    EXPECT_DOUBLE_EQ(7.0, runsOf(normal(own))[0]->getFontRenderingEmSize());
}

TEST_F(WidgetAppearance, MultilineBreaking) {
    struct Case {
        const char* value;
        std::vector<std::string> lines;
    };
    // A closing carriage return starts no further run, and an empty value gives none at all. After
    // "\r\n" the line feed stays in the text of the second line.
    const Case cases[] = {
        {"a\rb", {"a", "b"}},
        {"a\r\nb", {"a", "\nb"}},
        {"a\r", {"a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // 0x1000 is the multiline flag; without it the value would be laid out as a single line.
        Widget f = make({{"FT", N("Tx")}, {"Ff", I(0x1000)}, {"V", S(c.value)}, {"Rect", A({I(0), I(0), I(100), I(60)})}});
        build(f);
        auto runs = runsOf(normal(f));
        // Must be fatal, because the loop indexes the expected lines by run.
        ASSERT_EQ(c.lines.size(), runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(c.lines[i], text(runs[i]));
            // First baseline at R.y + fs, then a line height of 12 each.
            EXPECT_NEAR(12.0 + 12.0 * double(i), runs[i]->getOriginY(), 1e-4);
        }
    }
}

TEST_F(WidgetAppearance, LongWordsSplitOverLinesAndWideGlyphsStandAlone) {
    // 30 points wide at size 10: the line holds 2.8 em.
    Widget f = make({{"FT", N("Tx")}, {"Ff", I(0x1000)}, {"V", S("mmmmmmmmmm")}, {"Rect", A({I(0), I(0), I(30), I(200)})}});
    build(f);
    auto runs = runsOf(normal(f));
    // Ensures that the word was really broken more than once, so the width check below has several
    // lines to work on.
    ASSERT_GT(runs.size(), 2u);
    std::string joined;
    for (const auto& r : runs) {
        joined += text(r);
        EXPECT_LE(emWidth(text(r)), 2.8 + 1e-6) << text(r);
    }
    // Joining the runs again proves that splitting neither dropped nor repeated a glyph.
    EXPECT_EQ("mmmmmmmmmm", joined);
    // Every glyph wider than the field (4 points at size 10: 0.2 em): each on a line of its own.
    Widget narrow = make({{"FT", N("Tx")}, {"Ff", I(0x1000)}, {"V", S("WW W")}, {"Rect", A({I(0), I(0), I(4), I(200)})}});
    build(narrow);
    std::vector<std::string> lines;
    for (const auto& r : runsOf(normal(narrow))) lines.push_back(text(r));
    // Even the space gets its own line. Each line must take at least one glyph although none fits,
    // or the layout would never reach the end of the text.
    EXPECT_EQ((std::vector<std::string>{"W", "W", " ", "W"}), lines);
}

TEST_F(WidgetAppearance, RotationLaysTextAlongTheHeight) {
    Widget f = make({{"FT", N("Tx")}, {"V", S("x")}, {"MK", D({{"R", I(90)}})}, {"Rect", A({I(0), I(0), I(30), I(120)})}});
    build(f);
    auto form = normal(f);
    // The page rectangle is 30 wide and 120 high; a quarter turn swaps the sides, so the text is
    // laid out in a box 120 by 30.
    const auto box = form->getBounds(false, false);
    EXPECT_NEAR(120.0, box.width, 1e-9);
    EXPECT_NEAR(30.0, box.height, 1e-9);
    const auto t = form->getTransform();
    // 4/3 is the scale from points to units of 1/96 inch. A quarter turn moves the scale from the
    // diagonal to xy and yx, so the sign of xy tells 90 from 270, and an unturned form has 0
    // there.
    EXPECT_NEAR(-4.0 / 3.0, t.xy, 1e-12);
    // -90 is drawn as 270 and 450 as 90 (both along the height); 45 as 0.
    struct Case {
        int32_t r;
        double width, xy;
    };
    // Angles are brought into one turn first: -90 + 360 = 270 and 450 - 360 = 90. 45 is no quarter
    // turn, so the width stays 30.
    for (const Case& c : {Case{-90, 120, 4.0 / 3.0}, Case{450, 120, -4.0 / 3.0}, Case{45, 30, 0}}) {
        Widget g = make({{"FT", N("Tx")}, {"V", S("x")}, {"MK", D({{"R", I(c.r)}})}, {"Rect", A({I(0), I(0), I(30), I(120)})}});
        build(g);
        EXPECT_NEAR(c.width, normal(g)->getBounds(false, false).width, 1e-9) << c.r;
        EXPECT_NEAR(c.xy, normal(g)->getTransform().xy, 1e-12) << c.r;
    }
}

TEST_F(WidgetAppearance, TextFieldErrors) {
    struct Case {
        const char* what;
        Widget w;
        int code;
        const char* parameter;
    };
    // The widgets are made here, outside errorOf, so the errors expected below can come only from
    // building the appearances.
    Case cases[] = {
        {"DA without slash", make({{"FT", N("Tx")}, {"DA", S("10 Tf")}}), KPL::KPL_ERR_GENERAL,
         "Could not determine the font details from the Text object Default Appearance Stream"},
        {"value not UTF-8", make({{"FT", N("Tx")}, {"V", S("\xfe\xff\xd8")}}), KPL::KPL_ERR_INVALID_UNICODE, nullptr},
        {"signature", make({{"FT", N("Sig")}}), KPL::KPL_ERR_UNSUPPORTED, nullptr},
        {"no type anywhere", make({}), KPL::KPL_ERR_GENERAL, "No field type for widget found in field parents"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.code, errorOf([&] { build(c.w); }));
        // A null parameter means that only the code is compared. This second build also checks
        // that the first failure left the widget in a state that fails alike.
        if (c.parameter) { EXPECT_EQ(c.parameter, parameterOf([&] { build(c.w); })); }
        EXPECT_TRUE(c.w.widget->getAppearances().empty()) << "a failed build adds nothing";
    }
    Widget w = make({{"FT", N("Tx")}});
    // The type is known here, so the missing font is what fails the call.
    EXPECT_EQ(KPL::KPL_ERR_UNDEFINED, errorOf([&] { w.widget->createBasicAppearances(w.form, "", nullptr, 0, 0); }));
    // Without a form there is nowhere to look for an inherited type, which counts as a bad
    // argument. With a form, the same widget gives the "No field type" error in the table above.
    Widget untyped = make({});
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS,
              errorOf([&] { untyped.widget->createBasicAppearances(nullptr, "", testFont(), 0, 0); }));
}

// --- Buttons ----------------------------------------------------------------------------------

TEST_F(WidgetAppearance, CheckBoxBorderAndCross) {
    // 20 by 20 DOM units: B = (0, 0, 15, 15).
    Widget f = make({{"FT", N("Btn")}, {"Rect", A({I(0), I(0), I(15), I(15)})}, {"MK", D({{"BG", A({I(1)})}})}});
    build(f, "Yes");
    const auto appearances = f.widget->getAppearances();
    // One appearance for the on state, under the name given, and one for "Off".
    ASSERT_EQ(2u, appearances.size());
    auto on = normal(f, "Yes"), off = normal(f, "Off");
    EXPECT_NEAR(15.0, on->getBounds(false, false).width, 1e-9);
    auto onNodes = children(on), offNodes = children(off);
    ASSERT_EQ(3u, onNodes.size());  // background, border, cross
    // The off state shares the background and border and lacks only the cross.
    ASSERT_EQ(2u, offNodes.size());
    auto border = KPL::dynamicCast<KPL::IDOMPathNode>(onNodes[1]);
    auto cross = KPL::dynamicCast<KPL::IDOMPathNode>(onNodes[2]);
    ASSERT_TRUE(border && cross);
    // The cross is stroked at half the width of the border. The 2.25 points are 3 units of 1/96
    // inch.
    EXPECT_DOUBLE_EQ(2.25, border->getStrokeThickness());
    EXPECT_DOUBLE_EQ(1.125, cross->getStrokeThickness());
    // The on state needs a name, since the two appearances are told apart by it.
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { build(f, ""); }));
    // Without Ff of its own and without a form the button kind is unknown.
    EXPECT_EQ("Attempting to created button appearance, but form not provided and the field flags are inherited",
              parameterOf([&] { f.widget->createBasicAppearances(nullptr, "Yes", testFont(), 0, 0); }));
}

TEST_F(WidgetAppearance, RadioRingAndDot) {
    // 0x8000 is the radio flag; the same field type without it is drawn as a check box. There is
    // no MK entry, so no background comes before the ring.
    Widget f = make({{"FT", N("Btn")}, {"Ff", I(0x8000)}, {"Rect", A({I(0), I(0), I(15), I(15)})}});
    build(f, "1");
    auto on = children(normal(f, "1")), off = children(normal(f, "Off"));
    // The ring is drawn in both states and comes first; the dot is added for the on state only.
    ASSERT_EQ(2u, on.size());
    ASSERT_EQ(1u, off.size());
    auto dot = KPL::dynamicCast<KPL::IDOMPathNode>(on[1]);
    ASSERT_TRUE(dot && dot->getFill());
    RectTmpl<double> b;
    dot->getGeometry()->getBounds(b, false);
    // The dot is inset equally on both sides: 15 - 2 * 3.9375 leaves a diameter of 7.125, and
    // 3.9375 + 7.125 / 2 = 7.5 is the middle of the box.
    EXPECT_NEAR(3.9375, b.x, 1e-6);
    EXPECT_NEAR(15 - 2 * 3.9375, b.width, 1e-6);
}

TEST_F(WidgetAppearance, PushButtonAppearances) {
    struct Case {
        const char* what;
        Dict mk;
        size_t count;
    };
    // CA, RC and AC are the normal, rollover and down captions. Each of the other two gets an
    // appearance only when its caption is given, while the normal one is made even without any.
    const Case cases[] = {
        {"three captions", D({{"CA", S("N")}, {"RC", S("R")}, {"AC", S("D")}}), 3},
        {"only the normal caption", D({{"CA", S("N")}}), 1},
        {"no characteristics", nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Widget f = make({{"FT", N("Btn")}, {"Ff", I(0x10000)}});
        // Added after the widget is made, so that the null row leaves MK out entirely; the build
        // reads the dictionary as it is then.
        if (c.mk) KPL::dynamicCast<CWidgetAnnotation>(f.widget)->getDictionary()->put("MK", c.mk);
        build(f, "", 16);
        const auto appearances = f.widget->getAppearances();
        ASSERT_EQ(c.count, appearances.size());
        auto group = children(appearances[0]->getContent());
        ASSERT_EQ(1u, group.size());
        auto inside = children(group[0]);
        // Appearance 0 is still there with its content group, but there is nothing to draw in it,
        // so the caption checks do not apply.
        if (!c.mk) {
            EXPECT_TRUE(inside.empty()) << "no caption, no background: an empty group";
            continue;
        }
        // No row gives a background, so the caption is the only node in the group.
        ASSERT_EQ(1u, inside.size());
        auto caption = KPL::dynamicCast<KPL::IDOMGlyphs>(inside[0]);
        ASSERT_TRUE(caption);
        EXPECT_DOUBLE_EQ(12.0, caption->getFontRenderingEmSize());
        // Centred: the caption's bounds sit on the box's centre.
        const auto b = caption->getBounds(false, false);
        // The box is 100 by 20, so its centre is (50, 10). The bounds of the glyphs are centred,
        // not their origin or advance.
        EXPECT_NEAR(50.0, b.x + b.width / 2, 0.01);
        EXPECT_NEAR(10.0, b.y + b.height / 2, 0.01);
    }
}

TEST_F(WidgetAppearance, PushButtonBackgroundAndRefusals) {
    Widget f = make({{"FT", N("Btn")}, {"Ff", I(0x10000)}, {"MK", D({{"CA", S("N")}, {"BG", A({I(1), I(0), I(0)})}})}});
    build(f, "", 16);
    const auto appearances = f.widget->getAppearances();
    ASSERT_EQ(1u, appearances.size());
    auto inside = children(children(appearances[0]->getContent())[0]);
    // The background comes first so that the caption is painted over it.
    ASSERT_EQ(2u, inside.size());
    auto back = KPL::dynamicCast<KPL::IDOMPathNode>(inside[0]);
    ASSERT_TRUE(back && back->getFill());
    RectTmpl<double> b;
    back->getGeometry()->getBounds(b, false);
    // Unlike the text area of a field, the background is not inset by 2 points on each side.
    EXPECT_NEAR(100.0, b.width, 1e-9) << "the whole box, in points";
    EXPECT_NEAR(20.0, b.height, 1e-9);
    EXPECT_EQ(1, int(back->getRenderingIntent()));
    auto caption = KPL::dynamicCast<KPL::IDOMGlyphs>(inside[1]);
    ASSERT_TRUE(caption);
    EXPECT_EQ(1, int(caption->getRenderingIntent()));

    // A caption without a size, and a type beyond down, are refused with the appearances left as they were.
    Widget g = make({{"FT", N("Btn")}, {"Ff", I(0x10000)}, {"MK", D({{"CA", S("N")}})}});
    // There is no default caption size: 0 is refused, unlike size 0 in a DA, which becomes 12.
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { build(g, "", 0); }));
    EXPECT_TRUE(g.widget->getAppearances().empty());
    auto widget = KPL::dynamicCast<CWidgetAnnotation>(g.widget);
    // Goes through the implementation class to pass a type directly. The types run from 0 for
    // normal to 2 for down, so 3 is the first one out of range.
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { widget->createPushButtonAppearance(g.form, 3, testFont(), 0, 16); }));
    // A missing font is a bad argument here, while createBasicAppearances on a text field reports
    // it as undefined.
    EXPECT_EQ(KPL::KPL_ERR_BAD_ARGUMENTS, errorOf([&] { widget->createPushButtonAppearance(g.form, 0, nullptr, 0, 16); }));
    EXPECT_TRUE(g.widget->getAppearances().empty());
}

// --- Choice fields ----------------------------------------------------------------------------

TEST_F(WidgetAppearance, ComboShowsTheValueAsGiven) {
    // 0x20000 is the combo flag. The Opt pair holds the export value "1" and the display text
    // "One"; the value matches the export half, yet it is drawn as it stands and not replaced by
    // "One".
    Widget f = make({{"FT", N("Ch")}, {"Ff", I(0x20000)}, {"V", S("1")}, {"Opt", A({A({S("1"), S("One")})})}});
    build(f);
    auto runs = runsOf(normal(f));
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("1", text(runs[0]));
    // The text starts 8/3 points from the edge, not at 2 as in a text field; list boxes use the
    // same margin.
    EXPECT_NEAR(2.6666666666666665, runs[0]->getOriginX(), 1e-12);
}

TEST_F(WidgetAppearance, ChoiceTextsThatAreNotUtf8AreRefused) {
    // The bytes FE and FF never occur in UTF-8, so the conversion must fail.
    const char* bad = "\xfe\xff\xd8";
    struct Case {
        const char* what;
        Widget w;
    };
    // The pair has a valid export value and a bad display text, which shows that the display half
    // is checked too.
    Case cases[] = {
        {"combo value", make({{"FT", N("Ch")}, {"Ff", I(0x20000)}, {"V", S(bad)}})},
        {"list option", make({{"FT", N("Ch")}, {"Opt", A({S("A"), S(bad)})}})},
        {"list option pair", make({{"FT", N("Ch")}, {"Opt", A({A({S("e"), S(bad)})})}})},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KPL::KPL_ERR_INVALID_UNICODE, errorOf([&] { build(c.w); }));
        EXPECT_TRUE(c.w.widget->getAppearances().empty()) << "a failed build adds nothing";
    }
}

TEST_F(WidgetAppearance, ListBoxHighlights) {
    struct Case {
        const char* what;
        std::initializer_list<std::pair<const char*, Obj>> extra;
        std::vector<double> highlightTops;  // y of each highlight, in points
    };
    // The line height is multiplied in float and then widened, so it carries float rounding; that
    // is why positions are compared with a tolerance.
    const double ry = 2.6666666666666665, lh = double(10.0f * 1.2f);
    const Case cases[] = {
        {"value B", {{"V", S("B")}}, {ry + lh}},
        {"export value selects", {{"V", S("e")}}, {ry + 2 * lh}},
        {"I (2, 0)", {{"V", S("B")}, {"I", A({I(2), I(0)})}}, {ry, ry + 2 * lh}},
        {"TI 1 moves up a line", {{"V", S("B")}, {"TI", I(1)}}, {ry}},
        {"nothing selected", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Widget f = make({{"FT", N("Ch")}, {"Opt", A({S("A"), S("B"), A({S("e"), S("C")})})}, {"Rect", A({I(0), I(0), I(100), I(60)})}});
        // Written straight into the widget's dictionary, which has to happen before build for the
        // entries to affect the appearance.
        for (const auto& [k, v] : c.extra) KPL::dynamicCast<CWidgetAnnotation>(f.widget)->getDictionary()->put(k, v);
        build(f);
        KPL::shared_ptr<KPL::IDOMGroup> tx;
        auto runs = runsOf(normal(f), &tx);
        // All three options yield a run in every row, even when the top index scrolls the first
        // one up.
        ASSERT_EQ(3u, runs.size());
        EXPECT_EQ("C", text(runs[2]));
        KPL::PValue force;
        EXPECT_TRUE(runs[0]->getProperty("ForceEndTextObject", force));
        const int32_t ti = f.widget->getTopIndex();
        // The first baseline lies 10 points, the font size, below the top of its line: 12.667
        // unscrolled and 0.667 with top index 1.
        EXPECT_NEAR(ry - ti * lh + 10, runs[0]->getOriginY(), 1e-4);
        std::vector<double> tops;
        // The highlight bars are paths in the same group as the glyph runs; runsOf skips them, so
        // they are collected here in drawing order.
        for (const auto& n : children(tx))
            if (auto p = KPL::dynamicCast<KPL::IDOMPathNode>(n)) {
                RectTmpl<double> b;
                p->getGeometry()->getBounds(b, false);
                EXPECT_NEAR(0.0, b.x, 1e-9);
                EXPECT_NEAR(100 - 2 * ry, b.width, 1e-9);
                tops.push_back(b.y);
            }
        // Fatal, because the loop reads both lists by the same index; it also covers the row that
        // expects no highlight.
        ASSERT_EQ(c.highlightTops.size(), tops.size());
        for (size_t i = 0; i < tops.size(); ++i) EXPECT_NEAR(c.highlightTops[i], tops[i], 1e-4);
    }
}

}  // namespace
}  // namespace interactivetest
