// The device's text pieces that need no document: font name clean-up, and
// control 55 answering the glyph a substitute remapped a CID to.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "domdvfonts.h"
#include "domdvfonttype3.h"
#include "domdvinstance.h"
#include "domfonttype3.h"
#include "graphics.h"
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
    // The provider: a wrapped class factory; anything else is refused. It is
    // set before the font is (setfont makes the domdv font).
    auto provider = KPL::makeObject<CCountingFactory>(job.root().get());
    KPL::OrvoHostObject host{};
    host.h = VmObject{1, 0, VT_HOST1, 0, 0, int32_t(sizeof host)};
    host.object = provider.get();
    VmValue wrapped = vmVal(&host.h);
    EXPECT_EQ(job.control(0x21005, &wrapped, 4), E_rangecheck);
    VmValue notHost = vmInt(3);
    EXPECT_EQ(job.control(0x21005, &notHost, sizeof notHost), E_typecheck);
    ASSERT_EQ(job.control(0x21005, &wrapped, sizeof wrapped), 0);
    ASSERT_EQ(fontSetCurrent(job.ctx(), substituteFont(job.ctx(), false)), 0);
    // The blocks: one pointer, given.
    EXPECT_EQ(job.control(0x21004, &got, 4), E_rangecheck);
    EXPECT_EQ(job.control(0x21004, nullptr, sizeof got), E_undefined);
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

namespace {

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const KPL::IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// A Type 3 font of the PostScript side (the reader's are offered the same way).
VmValue type3Font(domdvtest::DomDvJob& job, const char* matrix = "[0.001 0 0 0.001 0 0]") {
    job.run(std::string("/T3 << /FontType 3 /FontMatrix ") + matrix +
            " /FontBBox [0 0 1000 1000] /Encoding [/a /b /a] /BuildGlyph { pop pop } >> definefont");
    EXPECT_TRUE(vmHas(job.ctx(), 1)) << job.messages();
    return vmArg(job.ctx(), 0);
}

// Two interpreter fonts of one program and one mapping are one domdv font;
// each identity keeps its entry, and asking again gives the same object.
TEST(DomDvFontTable, FontsOfOneProgramAndMappingShareOneDomDvFont) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    TulnOrvo::CDomDevice* device = job.device();
    ASSERT_TRUE(device);
    const VmValue first = substituteFont(job.ctx(), false), second = substituteFont(job.ctx(), false);
    ASSERT_NE(fontRecIdentity(fontRecOf(first)), fontRecIdentity(fontRecOf(second)));
    KPL::shared_ptr<TulnOrvo::IDomDvFont> a = device->getDomDvFont(first, true);
    KPL::shared_ptr<TulnOrvo::IDomDvFont> b = device->getDomDvFont(second, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(device->fontTableSize(), 2u);
    EXPECT_EQ(device->fontsByHashSize(), 1u);
    EXPECT_EQ(device->getDomDvFont(first, false).get(), a.get());
    EXPECT_TRUE(a->getDOMFont());
    EXPECT_EQ(a->computeHash(), b->computeHash());
    EXPECT_DOUBLE_EQ(a->getHorizontalScale(), 1.0);
    // CID 1 of the substitute is glyph 36 (A) with its advance.
    KPL::CKPLVector<uint32_t, 5> text;
    int32_t glyph = -2;
    TulnOrvo::CCharacterDetails one;
    one.selector = 1;
    a->mapCharacter(job.ctx(), fontRecOf(first), one, text, glyph);
    EXPECT_EQ(glyph, 36);
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], uint32_t('A'));
    bool own = false;
    EXPECT_GT(a->getCharWidth(1, own), 0.5f);
    EXPECT_TRUE(own);
    EXPECT_EQ(a->getRemappedGlyphId(1), 0xFFFFFFFFu);
    vmPop(job.ctx(), 0);
    job.endPage();
}

TEST(DomDvFontTable, WhatIsNoFontOrHasNoDomDvFontIsRefused) {
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    TulnOrvo::CDomDevice* device = job.device();
    ASSERT_TRUE(device);
    const VmValue t3 = type3Font(job);
    // A font without identity: the same program record, its serial cleared.
    job.run("/T4 << /FontType 3 /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [] /BuildGlyph {} >> definefont");
    const VmValue anonymous = vmArg(job.ctx(), 0);
    fontRecOf(anonymous)->data->identity = 0;
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"no font object", [&] { device->getDomDvFont(VM_NULL, true); }, 16},
        {"an integer", [&] { device->getDomDvFont(vmInt(3), true); }, 16},
        {"no identity", [&] { device->getDomDvFont(anonymous, true); }, 16},
        {"a Type 3 font never registered", [&] { device->getDomDvFont(t3, true); }, 2},
        {"registering a font without identity", [&] { device->registerType3Font(job.builder(), anonymous); }, 2402},
        {"registering what is no font", [&] { device->registerType3Font(job.builder(), VM_NULL); }, 2402},
        {"a composite of no composite", [&] { device->makeCidFont(fontRecOf(t3)); }, 16},
        {"a composite of no record", [&] { device->makeCidFont(nullptr); }, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(errorOf(c.call), c.code) << c.what;
    EXPECT_EQ(device->fontTableSize(), 0u);
    vmPop(job.ctx(), 2);
    job.endPage();
}

// The registration answers whether the font was known; the Type 3 font's
// slots: no hash, the length of the glyph x axis as its scale, no remapping.
TEST(DomDvFontTable, AType3FontIsRegisteredOnceAndAnswersItsOwnSlots) {
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    TulnOrvo::CDomDevice* device = job.device();
    const VmValue t3 = type3Font(job, "[0.003 0.004 0 0.001 0 0]");
    EXPECT_FALSE(device->registerType3Font(job.builder(), t3));
    EXPECT_TRUE(device->registerType3Font(job.builder(), t3));
    // Offered again through the control: taken (0), nothing to capture.
    VmValue offered = t3;
    EXPECT_EQ(job.control(0x29, &offered, sizeof offered), 0);
    KPL::shared_ptr<TulnOrvo::IDomDvFont> font = device->getDomDvFont(t3, true);
    auto* type3 = dynamic_cast<TulnOrvo::IDomDvType3Font*>(font.get());
    ASSERT_TRUE(type3);
    EXPECT_EQ(errorOf([&] { font->computeHash(); }), 2);
    EXPECT_NEAR(font->getHorizontalScale(), 0.005, 1e-9);
    EXPECT_EQ(font->getRemappedGlyphId(5), 0xFFFFFFFFu);
    EXPECT_NEAR(font->getFontMatrix().xy, 0.004, 1e-9);
    EXPECT_TRUE(dynamic_cast<KPL::IDOMType3Font*>(font->getDOMFont().get()));
    EXPECT_FALSE(type3->isColouredGlyph(2));
    EXPECT_EQ(errorOf([&] { type3->isColouredGlyph(3); }), 17);
    // Nothing captured yet: the codes have no glyph.
    KPL::CKPLVector<uint32_t, 5> text;
    int32_t glyph = 0;
    TulnOrvo::CCharacterDetails zero;
    font->mapCharacter(job.ctx(), fontRecOf(t3), zero, text, glyph);
    EXPECT_EQ(glyph, -1);
    bool own = false;
    EXPECT_EQ(font->getCharWidth(0, own), 0.0f);
    EXPECT_TRUE(own);
    EXPECT_EQ(device->fontsByHashSize(), 0u);
    vmPop(job.ctx(), 1);
    job.endPage();
}

// A glyph capture begins only for a font registered as a Type 3 font.
TEST(DomDvFontTable, AGlyphOfAFontNeverOfferedIsNotCaptured) {
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    const VmValue t3 = type3Font(job);
    DeviceNode* base = devHead(job.ctx());
    struct {
        VmValue font, name;
    } begin{t3, nameFromCString(job.ctx(), "a")};
    EXPECT_EQ(job.control(0x30, &begin, sizeof begin), E_undefined);
    EXPECT_EQ(devHead(job.ctx()), base);
    vmPop(job.ctx(), 1);
    job.endPage();
}

// setfont makes the current font's domdv font the builder's; a font whose
// domdv font cannot be made, or no font, leaves none and the page goes on.
TEST(DomDvFontTable, SetFontPicksTheCurrentFontsDomDvFont) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    TulnOrvo::CDomDvInstance* builder = job.builder();
    ASSERT_TRUE(builder);
    EXPECT_EQ(errorOf([&] { builder->setFont(); }), 0);
    EXPECT_FALSE(builder->getCurrentFont());
    ASSERT_EQ(fontSetCurrent(job.ctx(), substituteFont(job.ctx(), false)), 0);
    ASSERT_TRUE(builder->getCurrentFont());
    EXPECT_EQ(builder->getCurrentFont().get(),
              job.device()->getDomDvFont(gsCurrent(job.ctx())->font, true).get());
    // A Type 3 font nobody offered for capture: no domdv font, no error.
    const VmValue t3 = type3Font(job);
    objAddRef(t3);  // the graphics state takes a reference; the stack keeps its own
    ASSERT_EQ(fontSetCurrent(job.ctx(), t3), 0);
    EXPECT_FALSE(builder->getCurrentFont());
    vmPop(job.ctx(), 1);
    job.endPage();
}

}  // namespace

namespace {

// A composite font made before its ToUnicode map was registered is made
// again when asked without reuse, and then holds the map; setfont hands the
// registered map to the current font.
TEST(DomDvFontTable, ACompositeFontIsMadeAgainOnceItsToUnicodeMapIsRegistered) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    domdvtest::DomDvJob job;
    domdvtest::giveObjectAccessor(job);  // registrations read through the job's accessor
    job.beginPage();
    TulnOrvo::CDomDevice* device = job.device();
    const VmValue font = substituteFont(job.ctx(), false);
    KPL::shared_ptr<TulnOrvo::IDomDvFont> first = device->getDomDvFont(font, false);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->getToUnicode());
    device->registerToUnicode(TulnOrvo::fontIdentityOf(fontRecOf(font)), nameFromCString(job.ctx(), "Identity-H"),
                              false, false);
    ASSERT_TRUE(device->hasToUnicode(font));
    EXPECT_EQ(device->getDomDvFont(font, true).get(), first.get());
    KPL::shared_ptr<TulnOrvo::IDomDvFont> again = device->getDomDvFont(font, false);
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), first.get());
    EXPECT_EQ(again->getToUnicode().get(), device->getToUnicode(font).get());
    // Asked again without reuse: the map is the registered one, the font stays.
    EXPECT_EQ(device->getDomDvFont(font, false).get(), again.get());
    EXPECT_EQ(device->getDomDvFont(font, true).get(), again.get());
    // setfont gives the current font the registered map.
    first->setToUnicode(nullptr);
    ASSERT_EQ(fontSetCurrent(job.ctx(), font), 0);
    ASSERT_TRUE(job.builder()->getCurrentFont());
    EXPECT_EQ(job.builder()->getCurrentFont()->getToUnicode().get(), device->getToUnicode(font).get());
    job.endPage();
}

}  // namespace

namespace {

// A Type 3 font's codes take their text from its ToUnicode map before their
// glyph names: names that say nothing (g1, g2) under a map that does keep
// their names; the encoding registered for the font goes when it is made.
TEST(DomDvFontTable, AType3FontsTextComesFromItsToUnicodeMapFirst) {
    fontsRegister();
    domdvtest::DomDvJob job;
    domdvtest::giveObjectAccessor(job);  // registrations read through the job's accessor
    job.beginPage();
    TulnOrvo::CDomDevice* device = job.device();
    const char* code = "/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
                       "/Encoding [/g0 /g1 /g2] /CharProcs << /g0 {} /g1 {} /g2 {} >> /BuildGlyph { pop pop } >> "
                       "definefont";
    job.run(code);
    job.run(code);
    ASSERT_TRUE(vmHas(job.ctx(), 2)) << job.messages();
    const VmValue mapped = vmArg(job.ctx(), 1), plain = vmArg(job.ctx(), 0);
    const uint64_t id = TulnOrvo::fontIdentityOf(fontRecOf(mapped));
    device->registerToUnicode(id, nameFromCString(job.ctx(), "Identity-H"), false, true);
    device->registerEncoding(id, nameFromCString(job.ctx(), "WinAnsiEncoding"));
    ASSERT_TRUE(device->hasEncoding(mapped));
    struct Case {
        VmValue font;
        bool codesAreUnicode;
    } cases[] = {{mapped, false}, {plain, true}};
    for (const Case& c : cases) {
        EXPECT_FALSE(device->registerType3Font(job.builder(), c.font));
        auto* t3 = TulnOrvo::findType3Font(*device, fontRecOf(c.font));
        ASSERT_TRUE(t3);
        EXPECT_EQ(t3->codesAreUnicode(), c.codesAreUnicode);
    }
    EXPECT_FALSE(device->hasEncoding(mapped));
    vmPop(job.ctx(), 2);
    job.endPage();
}

}  // namespace

namespace {

// What the font builders know of a font from its record.
TEST(DomDvFontDescription, ItIsFilledFromTheFontRecord) {
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    struct Case {
        const char* name;
        bool standard;
    } cases[] = {{"Times-Roman", true}, {"Courier-BoldOblique", true}, {"Symbol", false}, {"Times-Roman-X", false}};
    for (const Case& c : cases) {
        job.run(std::string("/F << /FontType 3 /FontName /") + c.name +
                " /FontMatrix [1 0 0 1 0 0] /FontBBox [0 0 1 1] /Encoding [] /BuildGlyph {} >> definefont");
        ASSERT_TRUE(vmHas(job.ctx(), 1)) << job.messages();
        TulnOrvo::CDomDvFontDescription d;
        TulnOrvo::fillFontDescription(job.device(), vmArg(job.ctx(), 0), d);
        EXPECT_EQ(d.fontType, 3) << c.name;
        EXPECT_EQ(d.flags[0], 1) << c.name;
        EXPECT_EQ(d.flags[1], c.standard ? 1 : 0) << c.name;
        EXPECT_EQ(d.names[1], c.name);
        EXPECT_EQ(d.names[2], "Regular");
        EXPECT_EQ(d.names[7], "Version 1.00");
        EXPECT_EQ(d.index, -1);
        vmPop(job.ctx(), 1);
    }
    TulnOrvo::CDomDvFontDescription none;
    EXPECT_EQ(errorOf([&] { TulnOrvo::fillFontDescription(job.device(), VM_NULL, none); }), 16);
    EXPECT_EQ(errorOf([&] { TulnOrvo::fillFontDescription(nullptr, VM_NULL, none); }), 16);
    job.endPage();
}

}  // namespace

namespace {

// A composite font of the reader (two-byte codes over one descendant's data).
VmValue compositeFont(VmContext* ctx, int type, bool withProgram, bool secondDescendant) {
    FontData* d = fontDataNew(ctx, type);
    d->twoByte = 1;
    if (withProgram) {
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        d->sfnt.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (secondDescendant) d->parts.push_back(fontDataNew(ctx, type));
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    VmValue font = VM_NULL;
    EXPECT_EQ(fontMakeFromData(ctx, d, 42, identity, nameFromCString(ctx, "C"), VM_NULL, 0, &font), 0);
    fontDataRelease(ctx, d);
    return font;
}

// A composite font stands on one descendant of outlines the device can rebuild.
TEST(DomDvFontTable, CompositeFontsNeedOneDescendantOfAKindWithABuilder) {
    ASSERT_FALSE(std::ifstream("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").fail());
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    TulnOrvo::CDomDevice* device = job.device();
    struct Case {
        const char* what;
        int type;
        bool program, second;
        int code;  // of getDomDvFont; 0: a font
    } cases[] = {
        {"TrueType outlines", 42, true, false, 0},
        {"two descendants", 42, true, true, 2},
        {"a CIDFontType 1 (no outlines of a kind with a builder)", 10, false, false, 2402},
        {"a Type 1 descendant", 1, false, false, 2402},
    };
    for (const Case& c : cases) {
        const VmValue font = compositeFont(job.ctx(), c.type, c.program, c.second);
        KPL::shared_ptr<TulnOrvo::IDomDvFont> made;
        EXPECT_EQ(errorOf([&] { made = device->getDomDvFont(font, true); }), c.code) << c.what;
        EXPECT_EQ(bool(made), c.code == 0) << c.what;
        objRelease(job.ctx(), font);
    }
    job.endPage();
}

}  // namespace

namespace {

// A simple font's codes map to the glyphs the document gave them; the
// advance of a code is its glyph's, a code without glyph has none.
TEST(DomDvFontTable, ASimpleFontMapsItsCodesThroughTheDocumentsGlyphs) {
    std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
    ASSERT_TRUE(in.good());
    fontsRegister();
    domdvtest::DomDvJob job;
    job.beginPage();
    FontData* d = fontDataNew(job.ctx(), 42);
    d->sfnt.assign(std::istreambuf_iterator<char>(in), {});
    d->codeToGlyph.assign(256, 0);
    d->codeToGlyph[65] = 36;  // A
    d->codeToGlyph[73] = 44;  // I
    const float identity[6] = {1, 0, 0, 1, 0, 0};
    VmValue font = VM_NULL;
    ASSERT_EQ(fontMakeFromData(job.ctx(), d, 42, identity, nameFromCString(job.ctx(), "S"), VM_NULL, 0, &font), 0);
    fontDataRelease(job.ctx(), d);
    KPL::shared_ptr<TulnOrvo::IDomDvFont> f = job.device()->getDomDvFont(font, true);
    ASSERT_TRUE(f);
    struct Case {
        uint16_t code;
        int32_t glyph;
        bool wide;  // an advance of more than half an em
    } cases[] = {{65, 36, true}, {73, 44, false}};
    for (const Case& c : cases) {
        TulnOrvo::CCharacterDetails ch;
        ch.selector = c.code;
        KPL::CKPLVector<uint32_t, 5> text;
        int32_t glyph = -2;
        f->mapCharacter(job.ctx(), fontRecOf(font), ch, text, glyph);
        EXPECT_EQ(glyph, c.glyph) << c.code;
        bool own = false;
        const float w = f->getCharWidth(c.code, own);
        EXPECT_TRUE(own);
        EXPECT_GT(w, 0.0f) << c.code;
        EXPECT_EQ(w > 0.5f, c.wide) << c.code << " " << w;
    }
    objRelease(job.ctx(), font);
    job.endPage();
}

}  // namespace
