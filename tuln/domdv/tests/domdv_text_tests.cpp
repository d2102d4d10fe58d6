// The device's text pieces that need no document: font name clean-up, and
// control 55 answering the glyph a substitute remapped a CID to.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "domdvfonts.h"
#include "domdvfonttype3.h"
#include "domdvtest.h"
#include "fontprivate.h"
#include "vmcore.h"

namespace {

// Each name goes to the last code naming it plus one, .notdef to 0; what is
// not a name counts no code of its own but keeps its place.
TEST(DomDvGlyphNameCodes, EachNameTakesItsLastCodePlusOne) {
    domdvtest::DomDvJob job;
    job.run("[/a /b /a /.notdef 5 null /c]");
    ASSERT_EQ(job.messages(), "");
    std::map<VmValue, int32_t> codes{{VmValue(1), 99}};
    TulnOrvo::buildGlyphNameCodeMap(job.ctx(), vmArg(job.ctx(), 0), codes);
    std::map<std::string, int32_t> byText;
    for (const auto& [name, code] : codes) byText[std::string(nameText(name), nameLength(name))] = code;
    EXPECT_EQ(byText, (std::map<std::string, int32_t>{{"a", 3}, {"b", 2}, {".notdef", 0}, {"c", 7}}));
    vmPop(job.ctx(), 1);
    int code = 0;
    try {
        TulnOrvo::buildGlyphNameCodeMap(job.ctx(), VM_NULL, codes);
    } catch (const KPL::IKPLError& e) {
        code = e.getErrorCode();
    }
    EXPECT_EQ(code, 16);
}

TEST(DomDvFontNames, DecorationsAreRemoved) {
    struct CCase {
        const char* in;
        bool removeBlanks;
        const char* out;
        bool subset;
    };
    const CCase cases[] = {
        {"TulnEmbedded_ABCDEF+Times Bold*12", true, "TimesBold", true},
        {"ABCDEF+", true, "Fallback", true},
        {"ABCDEf+Font", true, "ABCDEf+Font", false},
        {"Font*", true, "Font*", false},
        {"*12", true, "*12", false},
        {"Font*1a", true, "Font*1a", false},
        {"A*1*23", true, "A*1", false},
        {"", true, "Fallback", false},
        {"Times Bold", false, "Times Bold", false},
        {"TulnEmbedded_", true, "Fallback", false},
    };
    for (const CCase& c : cases) {
        std::string name = c.in;
        bool subset = !c.subset;
        TulnOrvo::normaliseFontName(name, subset, "Fallback", c.removeBlanks);
        EXPECT_EQ(name, c.out) << c.in;
        EXPECT_EQ(subset, c.subset) << c.in;
    }
}

// A font over DejaVu Sans as the PDF reader makes a substitute: CIDs 1 to
// 3 are glyphs 36 to 38 (A, B, C), CIDs 1 and 2 stand for B and A.
VmValue substituteFont(VmContext* ctx, bool substitute) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    FontData* d = fontDataNew(ctx, 42);
    d->sfnt.assign(std::istreambuf_iterator<char>(in), {});
    d->twoByte = 1;
    d->cidToGlyph = {0, 36, 37, 38};
    d->substitute = substitute;
    d->cidOrdering = "Identity";
    d->cmapName = "Identity-H";
    d->cidUnicodes = {0, 'B', 'A', 0};
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    VmValue font = VM_NULL;
    EXPECT_EQ(fontMakeFromData(ctx, d, 42, identity, nameFromCString(ctx, "Sub"), VM_NULL, 0, &font), 0);
    fontDataRelease(ctx, d);
    return font;
}

struct GlyphQuery {
    VmValue cid;
    uint32_t glyph;
};

TEST(DomDvRemappedGlyphs, Control55AnswersTheGlyphOfACidRemappedThroughTheFace) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    struct Case {
        bool substitute, allowed;
        uint32_t cid, glyph;
    };
    const Case cases[] = {
        {true, true, 1, 37},           // remapped to its character's glyph
        {true, true, 3, 38},           // a CID without a character keeps its glyph
        {true, true, 70000, 0xFFFFFFFF},  // outside the map
        {true, false, 1, 0xFFFFFFFF},  // the PDF input does not allow the remap
        {false, true, 1, 0xFFFFFFFF},  // an embedded font is never remapped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cid) + (c.substitute ? " substitute" : " embedded") + (c.allowed ? "" : " not allowed"));
        domdvtest::DomDvJob job;
        job.exchange.remapIdentityType11 = c.allowed;
        job.beginPage();
        ASSERT_EQ(fontSetCurrent(job.ctx(), substituteFont(job.ctx(), c.substitute)), 0);
        GlyphQuery q{vmInt(int32_t(c.cid)), 12345};
        EXPECT_EQ(job.control(55, &q, sizeof q), 10);
        EXPECT_EQ(q.glyph, c.glyph);
        // Anything but an integer is not asked about.
        GlyphQuery name{nameFromCString(job.ctx(), "A"), 12345};
        EXPECT_EQ(job.control(55, &name, sizeof name), 0);
        EXPECT_EQ(name.glyph, 12345u);
        job.endPage();
    }
}

// A class factory that counts the objects made through it and forwards to
// the root: a font provider whose use can be seen.
class CCountingFactory : public KPL::IKPLClassFactory {
public:
    explicit CCountingFactory(KPL::IKPLClassFactory* real) : m_real(real) {}
    bool registerClass(const KPL::CClassID& id, KPL::KPLCreatorFn creator) override {
        return m_real->registerClass(id, creator);
    }
    void setDefaultCreator(KPL::KPLCreatorFn creator) override { m_real->setDefaultCreator(creator); }
    bool registerClassName(std::string_view name, const KPL::CClassID& id) override {
        return m_real->registerClassName(name, id);
    }
    bool getClassIDFromName(std::string_view name, KPL::CClassID& out) const override {
        return m_real->getClassIDFromName(name, out);
    }
    bool createInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id,
                        const KPL::CClassParams* record) override {
        ++made;
        return m_real->createInstance(out, id, record, this);
    }
    void registerSharedClass(const KPL::CClassID& id) override { m_real->registerSharedClass(id); }
    void setSharedInstance(const KPL::CClassID& id, const KPL::shared_ptr<KPL::IKPLObject>& object) override {
        m_real->setSharedInstance(id, object);
    }
    bool getSharedInstance(KPL::shared_ptr<KPL::IKPLObject>& out, const KPL::CClassID& id) override {
        return m_real->getSharedInstance(out, id);
    }
    int made = 0;

private:
    KPL::IKPLClassFactory* m_real;
};

TEST(DomDvFontQuery, Control21004AnswersTheDomFontOfTheCurrentFontMadeWithTheProvider) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    KPL::IDOMFont* got = reinterpret_cast<KPL::IDOMFont*>(uintptr_t(1));
    // Without a current font there is no font to answer with.
    ASSERT_EQ(fontRecOf(gsCurrent(job.ctx())->font), nullptr);
    EXPECT_EQ(job.control(0x21004, &got, sizeof got), E_invalidfont);
    ASSERT_EQ(fontSetCurrent(job.ctx(), substituteFont(job.ctx(), false)), 0);
    // The blocks: one pointer, given.
    EXPECT_EQ(job.control(0x21004, &got, 4), E_rangecheck);
    EXPECT_EQ(job.control(0x21004, nullptr, sizeof got), E_undefined);
    // The provider: a wrapped class factory; anything else is refused.
    auto provider = KPL::makeObject<CCountingFactory>(job.root().get());
    KPL::OrvoHostObject host{};
    host.h = VmObject{1, 0, VT_HOST1, 0, 0, int32_t(sizeof host)};
    host.object = provider.get();
    VmValue wrapped = vmVal(&host.h);
    EXPECT_EQ(job.control(0x21005, &wrapped, 4), E_rangecheck);
    VmValue notHost = vmInt(3);
    EXPECT_EQ(job.control(0x21005, &notHost, sizeof notHost), E_typecheck);
    ASSERT_EQ(job.control(0x21005, &wrapped, sizeof wrapped), 0);
    got = nullptr;
    ASSERT_EQ(job.control(0x21004, &got, sizeof got), 0);
    ASSERT_TRUE(got);
    EXPECT_TRUE(dynamic_cast<KPL::IDOMFontOpenType*>(got));
    EXPECT_GT(provider->made, 0);
    // The same interpreter font answers the same DOM font, with a reference for each answer.
    KPL::IDOMFont* again = nullptr;
    ASSERT_EQ(job.control(0x21004, &again, sizeof again), 0);
    EXPECT_EQ(again, got);
    KPL::shared_ptr<KPL::IDOMFont>::attach(got);
    KPL::shared_ptr<KPL::IDOMFont>::attach(again);
    job.endPage();
}

// sfntfileoffset: which program of the sfnts the DOM font is rebuilt from
// (DejaVu Sans at 0, DejaVu Sans Mono after it, its table offsets counted
// from the start of the whole); an entry that is no offset gives no DOM font.
TEST(DomDvType42Fonts, SfntfileoffsetSelectsTheProgramTheFontIsRebuiltFrom) {
    auto bytesOf = [](const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::vector<uint8_t> sans = bytesOf("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    const std::vector<uint8_t> mono = bytesOf("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
    ASSERT_GT(sans.size(), 1000u) << "scripts/install-deps.sh installs the DejaVu fonts";
    ASSERT_GT(mono.size(), 1000u) << "scripts/install-deps.sh installs the DejaVu fonts";
    auto glyphCount = [](const std::vector<uint8_t>& font) {
        for (uint32_t i = 0, n = uint32_t(font[4]) << 8 | font[5]; i < n; ++i) {
            const uint8_t* r = font.data() + 12 + 16 * i;
            if (std::string(reinterpret_cast<const char*>(r), 4) != "maxp") continue;
            const uint32_t o = uint32_t(r[8]) << 24 | uint32_t(r[9]) << 16 | uint32_t(r[10]) << 8 | r[11];
            return uint16_t(font[o + 4] << 8 | font[o + 5]);
        }
        return uint16_t(0);
    };
    ASSERT_NE(glyphCount(sans), glyphCount(mono));
    std::vector<uint8_t> both = sans;
    both.resize((both.size() + 3) & ~size_t(3), 0);
    const uint32_t at = uint32_t(both.size());
    both.insert(both.end(), mono.begin(), mono.end());
    for (uint32_t i = 0, n = uint32_t(mono[4]) << 8 | mono[5]; i < n; ++i) {
        uint8_t* r = both.data() + at + 12 + 16 * i + 8;
        const uint32_t o = (uint32_t(r[0]) << 24 | uint32_t(r[1]) << 16 | uint32_t(r[2]) << 8 | r[3]) + at;
        for (int k = 0; k < 4; ++k) r[k] = uint8_t(o >> (24 - 8 * k));
    }
    fontsRegister();
    struct Case {
        std::string entry;
        uint16_t glyphs;  // 0: no DOM font
    };
    const Case cases[] = {
        {"", glyphCount(sans)},
        {"/sfntfileoffset " + std::to_string(at), glyphCount(mono)},
        {"/sfntfileoffset (x)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        domdvtest::DomDvJob job;
        VmContext* ctx = job.ctx();
        const size_t piece = 65534, n = (both.size() + piece - 1) / piece;
        VmArray* a = vmNewArray(ctx, int64_t(n), 0);
        ASSERT_NE(a, nullptr);
        for (size_t i = 0; i < n; ++i) {
            VmString* str = vmNewStringFrom(ctx, both.data() + i * piece, std::min(piece, both.size() - i * piece), 0);
            ASSERT_NE(str, nullptr);
            a->elems[i] = vmVal(str);
        }
        ASSERT_EQ(dictPut(ctx, ctx->userdict, nameFromCString(ctx, "TwoSfnts"), vmVal(a)), 0);
        job.beginPage();
        job.run("/Two << /FontType 42 /FontMatrix [1 0 0 1 0 0] /Encoding [/A] /FontName /Two "
                "/CharStrings << /.notdef 0 /A 36 >> /sfnts TwoSfnts " + c.entry + " >> definefont setfont");
        ASSERT_EQ(job.messages(), "");
        KPL::IDOMFont* got = nullptr;
        ASSERT_EQ(job.control(0x21004, &got, sizeof got), 0);
        if (!c.glyphs) {
            // Its glyphs stay paths.
            EXPECT_FALSE(got);
            EXPECT_EQ(TulnOrvo::CDomDvFontCache::of(*job.device()).refused(), 1u);
        } else {
            ASSERT_TRUE(got);
            TulnOrvo::CDomDvFont* held = TulnOrvo::CDomDvFontCache::of(*job.device()).fontOf(got);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->glyphCount, c.glyphs);
            KPL::shared_ptr<KPL::IDOMFont>::attach(got);
        }
        job.endPage();
    }
}

}  // namespace
