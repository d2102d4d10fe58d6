// Glyph runs through the interpreter: fonts defined once per job and face,
// the standard codes of simple fonts, placements and style simulations,
// visibility, CID fonts and char-path groups.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dombrush.h"
#include "domcolor.h"
#include "domcolorspace.h"
#include "domfont.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompagejob.h"
#include "dompath.h"
#include "domtesthelpers.h"
#include "domtext.h"
#include "fontlibrary.h"
#include "fonts.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::linesWith;
using domadaptertest::PageJob;

namespace {

std::u16string u16(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class DomGlyphsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fontsRegister(); }
    IKPLClassFactory* f() const { return factory.get(); }
    shared_ptr<IDOMFont> font(const char* path = kSans) const {
        return IDOMFontOpenType::create(f(), IInputStream::createFromFile(f(), path));
    }
    shared_ptr<IDOMBrush> black() const {
        const float v[1] = {0};
        return IDOMSolidColorBrush::create(f(), IDOMColorSpaceDeviceGray::create(f()), 1, v);
    }
    shared_ptr<IDOMGlyphs> run(const char* text, const shared_ptr<IDOMFont>& fnt, double em = 20,
                               PointTmpl<double> origin = {10, 50}, int32_t styles = 0,
                               const CTransformMatrix<double>& m = {}) const {
        return IDOMGlyphs::create(f(), KPLString(std::u16string_view(u16(text))), em, origin, black(), fnt, 0, styles, m, nullptr, 1.0f);
    }
    std::string paint(PageJob& j, const std::vector<shared_ptr<IDOMNode>>& nodes) {
        auto page = IDOMFixedPage::create(f(), 200, 200);
        for (auto& n : nodes) page->appendChild(n);
        const std::string t = j.paint(page);
        paintError = j.error();
        return t;
    }
    std::string paintError;
    shared_ptr<IKPLClassFactory> factory = [] {
        shared_ptr<IKPLClassFactory> fac = test::makeFactory();
        registerStreamClasses(fac.get());
        registerFontLibrary(fac.get());
        return fac;
    }();
};

TEST_F(DomGlyphsTest, SmokeSimpleFontPaints) {
    PageJob j(DOM_PAINT_RENDER, f());
    auto fnt = font();
    const std::string t = paint(j, {run("AB", fnt)});
    EXPECT_EQ(paintError, "") << j.trace.job().messages;
    for (auto& w : j.warnings) ADD_FAILURE() << w;
    EXPECT_NE(t.find("glyph"), std::string::npos) << t;
    std::printf("%s\n", t.c_str());
}

}  // namespace
namespace {
TEST(DomGlyphsProbe, Probe) {
    fontsRegister();
    auto fac = test::makeFactory();
    PageJob j(DOM_PAINT_RENDER, fac.get(), 200, 200, true);
    std::ifstream in(kSans, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    VmContext* c = j.ctx();
    dictPut(c, c->userdict, nameFromCString(c, "Data"), vmVal(vmNewStringFrom(c, bytes.data(), bytes.size(), 0)));
    std::printf("[%s]\n", j.trace.eval("<< /DataSource Data /Index 0 /CIDFont true >> definesfntfontset 0 get /F exch def F /FontType get /K /Identity-H [F] composefont dup /FontType get exch 20 scalefont setfont 10 10 moveto { <00240025> [10 0 10 0] xyshow } stopped").c_str());
    std::printf("%s\n", j.trace.job().messages.c_str());
}
}
