// Show requests handed to the device whole: the characters of the string,
// their glyphs, advances and offsets in hundredths of the em, where the runs
// start and end, and where the current point goes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "devices.h"
#include "domdvfonttype3.h"
#include "domdvinstance.h"
#include "domfonttype3.h"
#include "domdvtest.h"
#include "fontprivate.h"
#include "fonts.h"
#include "graphics.h"
#include "kplerror.h"
#include "vmcore.h"

namespace {

using namespace KPL;
using domdvtest::DomDvJob;
using TulnOrvo::DomDvMatrix;

const char* const kFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// The face's glyphs of A, B and the space.
constexpr int32_t kA = 36, kB = 37, kSpace = 3;

int errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const IKPLError& e) {
        return e.getErrorCode();
    }
    return 0;
}

// A text entry that keeps the runs handed to it.
class CRunsKept : public TulnOrvo::IDomDvTextState {
public:
    struct Run {
        shared_ptr<IGlyphsClusters> clusters;
        bool sideways;
        DomDvMatrix m;
        PointTmpl<double> origin, endPoint;
    };
    void finishInto(const shared_ptr<IDOMNode>&) override {}
    int32_t getKind() const override { return TulnOrvo::eDomDvTextState; }
    shared_ptr<IDOMNode> getContainer() override { return nullptr; }
    bool isContinuation() const override { return false; }
    void beginInvisible() override {}
    void endInvisible() override {}
    bool isMarkedContentEndDeferred() const override { return false; }
    void deferMarkedContentEnd() override {}
    bool takeDeferredMarkedContent(TulnOrvo::DomDvMarkedContentRecord&) override { return false; }
    void deferMarkedContentBegin(const TulnOrvo::DomDvMarkedContentRecord*) override {}
    shared_ptr<TulnOrvo::IDomDvTextState> makeContinuation() override { return nullptr; }
    void addGlyphRun(const shared_ptr<IDOMFont>&, const shared_ptr<IGlyphsClusters>& clusters, bool sideways,
                     const shared_ptr<IDOMBrush>&, const DomDvMatrix& m, const PointTmpl<double>& origin,
                     const PointTmpl<double>& endPoint) override {
        Run r{nullptr, sideways, m, origin, endPoint};
        clusters->clone(r.clusters);
        runs.push_back(r);
    }
    void moveContentTo(const shared_ptr<TulnOrvo::IDomDvState>&) override {}
    std::vector<Run> runs;
};

struct FontSetup {
    bool embedded = true;
    bool twoByte = false;
    float size = 10;
    // Widths of the document (glyph space: ems for this face) from code first; none when empty.
    int32_t first = 0;
    std::vector<float> widths;
    bool singularInner = false;
    bool vertical = false;
    bool swapAB = false;  // A shows the glyph of B and B that of A
    bool noProgram = false;  // nothing the device can make a DOM font of
};

class ShowRequest : public ::testing::Test {
protected:
    // The font operators go into the interpreter the job starts: registered
    // before the fixture (and its job) is made, so a test run alone has them.
    static void SetUpTestSuite() { fontsRegister(); }
    void SetUp() override {
        ASSERT_FALSE(std::ifstream(kFace).fail());
        job.beginPage();
    }
    void TearDown() override { job.endPage(); }

    void useFont(const FontSetup& setup) {
        VmContext* ctx = job.ctx();
        std::ifstream in(kFace, std::ios::binary);
        FontData* d = fontDataNew(ctx, 42);
        d->sfnt.assign(std::istreambuf_iterator<char>(in), {});
        if (setup.twoByte) {
            d->twoByte = 1;
            d->cidToGlyph = {0, kA, kB, kSpace};
            d->cidOrdering = "Identity";
            d->cmapName = "Identity-H";
            d->cidUnicodes = {0, 'A', 'B', ' '};
            d->substitute = setup.embedded ? 0 : 1;
        } else {
            d->codeToGlyph.assign(256, 0);
            d->codeToGlyph['A'] = setup.swapAB ? kB : kA;
            d->codeToGlyph['B'] = setup.swapAB ? kA : kB;
            // The space of a substitute shows as its .notdef.
            d->codeToGlyph[' '] = setup.embedded ? kSpace : 0;
            if (!setup.embedded) {
                d->substitute = 1;
                d->substituteFor = "Helv";
            }
        }
        if (setup.vertical) d->vertical = 1;
        if (setup.noProgram) d->sfnt.clear();
        if (setup.singularInner) {
            d->hasInner = 1;
            for (float& v : d->inner) v = 0;
        }
        if (!setup.widths.empty()) {
            const size_t n = setup.widths.size();
            PdfFontRecord* r = pdfFontRecordNew(ctx, -1, setup.twoByte ? PFR_CID : PFR_SIMPLE, VM_NULL, n * sizeof(float));
            ASSERT_TRUE(r);
            auto* w = reinterpret_cast<float*>(r + 1);
            for (size_t i = 0; i < n; ++i) w[i] = setup.widths[i];
            if (setup.twoByte) {
                r->cidFirst = setup.first;
                r->cidLastW = setup.first + int32_t(n) - 1;
                r->dw = 1;
                r->dw2[0] = 0.88f;
                r->dw2[1] = -1;
                r->cidWidths = w;
            } else {
                r->first = setup.first;
                r->last = setup.first + int32_t(n) - 1;
                r->missing = 0;
                r->widths = w;
            }
            d->pdfRecord = vmVal(r);
        }
        const float matrix[6] = {setup.size, 0, 0, setup.size, 0, 0};
        VmValue f = VM_NULL;
        ASSERT_EQ(fontMakeFromData(ctx, d, 42, matrix, nameFromCString(ctx, "Face"), VM_NULL, 0, &f), 0);
        fontDataRelease(ctx, d);
        ASSERT_EQ(fontSetCurrent(ctx, f), 0);
        job.builder()->setFont();
    }

    void moveTo(float x, float y) {
        GsState* gs = gsCurrent(job.ctx());
        gs->cp[0] = x;
        gs->cp[1] = y;
        gs->stateFlags |= SF_CURPOINT;
    }
    PointTmpl<double> point() const {
        const GsState* gs = gsCurrent(job.ctx());
        return PointTmpl<double>(gs->cp[0], gs->cp[1]);
    }

    // The show request of the string; its answer.
    bool show(const std::string& text, float ax = 0, float ay = 0, int32_t code = -1, float cx = 0, float cy = 0,
              int64_t extension = 0) {
        VmString* s = vmNewStringFrom(job.ctx(), text.data(), text.size(), 0);
        GlyphRun run{};
        run.glyphs = vmVal(s);
        run.charAdjust[0] = ax;
        run.charAdjust[1] = ay;
        run.charCode = code;
        run.glyphAdjust[0] = cx;
        run.glyphAdjust[1] = cy;
        run.pass[0] = extension;
        bool answer = false;
        try {
            answer = job.builder()->showGlyphs(&run);
        } catch (...) {
            objRelease(job.ctx(), vmVal(s));
            throw;
        }
        objRelease(job.ctx(), vmVal(s));
        return answer;
    }

    // Runs go to a text entry of the test's own.
    CRunsKept& keepRuns() {
        kept = makeObject<CRunsKept>();
        job.builder()->pushState(kept);
        return *kept;
    }

    static const CIndicesGlyph& glyphOf(const CRunsKept::Run& r, uint32_t i) {
        return r.clusters->getCluster(i).glyphs[0];
    }

    // A Type 3 font as the reader makes one: offered for capture, its glyphs
    // captured (d1 uncoloured, d0 coloured), then set at size 10.
    struct Type3Glyph {
        const char* name;
        float wx;  // glyph space
        bool coloured = false;
    };
    struct Type3Setup {
        const char* matrix = "[0.001 0 0 0.001 0 0]";
        const char* encoding = "[/a /b /c]";
        std::vector<Type3Glyph> glyphs;
        // The document's widths from code first, as the reader keeps a Type 3
        // font's: over the length of its matrix's x axis. None when empty.
        int32_t first = 0;
        std::vector<float> widths;
    };
    TulnOrvo::CDomDvType3Font* useType3Font(const Type3Setup& setup) {
        VmContext* ctx = job.ctx();
        job.run(std::string("/T3 << /FontType 3 /FontMatrix ") + setup.matrix +
                " /FontBBox [0 0 1000 1000] /Encoding " + setup.encoding + " /BuildGlyph { pop pop } >> definefont");
        if (!vmHas(ctx, 1) || !job.messages().empty()) {
            ADD_FAILURE() << job.messages();
            return nullptr;
        }
        VmValue font = vmArg(ctx, 0);
        VmValue offered = font;
        EXPECT_EQ(job.control(0x29, &offered, sizeof offered), VM_NOTHANDLED);
        for (const Type3Glyph& g : setup.glyphs) {
            struct {
                VmValue font, name;
            } begin{font, nameFromCString(ctx, g.name)};
            EXPECT_EQ(job.control(0x30, &begin, sizeof begin), VM_NOTHANDLED) << g.name;
            struct {
                int32_t kind;
                float wx, llx, lly, urx, ury;
            } metrics{g.coloured ? 0 : 1, g.wx, 0, 0, 400, 600};
            EXPECT_EQ(job.control(0x31, &metrics, sizeof metrics), VM_NOTHANDLED) << g.name;
            job.run("0 0 400 600 rectfill");
            EXPECT_EQ(job.control(0x32, nullptr, 0), VM_NOTHANDLED) << g.name;
        }
        if (!setup.widths.empty()) {
            const size_t n = setup.widths.size();
            PdfFontRecord* r = pdfFontRecordNew(ctx, -1, PFR_SIMPLE, VM_NULL, n * sizeof(float));
            EXPECT_TRUE(r);
            if (!r) return nullptr;
            auto* w = reinterpret_cast<float*>(r + 1);
            for (size_t i = 0; i < n; ++i) w[i] = setup.widths[i];
            r->first = setup.first;
            r->last = setup.first + int32_t(n) - 1;
            r->widths = w;
            FontData* d = fontRecOf(font)->data;
            if (vmIsHeap(d->pdfRecord)) objRelease(ctx, d->pdfRecord);
            d->pdfRecord = vmVal(r);
        }
        TulnOrvo::CDomDvType3Font* made = TulnOrvo::findType3Font(*job.device(), fontRecOf(font));
        EXPECT_TRUE(made);
        job.run("10 scalefont setfont");
        EXPECT_TRUE(job.messages().empty()) << job.messages();
        EXPECT_EQ(job.builder()->getCurrentFont().get(), made);
        return made;
    }

    DomDvJob job{200, 100};
    shared_ptr<CRunsKept> kept;
};

TEST_F(ShowRequest, NegativeAdvancesCarryIntoTheNextGlyphsOffset) {
    struct Row {
        const char* name;
        std::vector<float> widths;  // of A, B, C... codes from 'A'
        std::string text;
        std::vector<float> advances, uOffsets;
    };
    const Row rows[] = {
        {"-30 then 50", {-0.3f, 0.5f}, "AB", {0, 20}, {0, -30}},
        {"two negatives keep carrying", {-0.3f, -0.2f}, "ABA", {0, 0, 0}, {0, -30, -50}},
        {"positive widths stay", {0.6f, 0.7f}, "AB", {60, 70}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FontSetup setup;
        setup.first = 'A';
        setup.widths = row.widths;
        useFont(setup);
        CRunsKept& runs = keepRuns();
        moveTo(20, 50);
        ASSERT_TRUE(show(row.text));
        ASSERT_EQ(runs.runs.size(), 1u);
        const CRunsKept::Run& r = runs.runs[0];
        ASSERT_EQ(r.clusters->getCount(), row.text.size());
        for (uint32_t i = 0; i < row.text.size(); ++i) {
            const CIndicesGlyph& g = glyphOf(r, i);
            EXPECT_TRUE(g.hasAdvance) << i;
            EXPECT_NEAR(g.advance, row.advances[i], 1e-3) << i;
            EXPECT_GE(g.advance, 0) << i;
            EXPECT_EQ(g.hasUOffset, row.uOffsets[i] != 0) << i;
            EXPECT_NEAR(g.uOffset, row.uOffsets[i], 1e-3) << i;
        }
        // The current point moves by the widths themselves, negative ones too.
        float total = 0;
        for (char c : row.text) total += row.widths[size_t(c - 'A')];
        EXPECT_NEAR(point().x - 20, 10 * total, 1e-3);
        job.builder()->popState();
    }
}

TEST_F(ShowRequest, ABlankNotdefBetweenLettersSplitsTheRun) {
    FontSetup setup;
    setup.embedded = false;
    setup.first = ' ';
    setup.widths.assign('B' - ' ' + 1, 0);
    setup.widths[0] = 0.3f;
    setup.widths['A' - ' '] = 0.6f;
    setup.widths['B' - ' '] = 0.7f;
    useFont(setup);
    CRunsKept& runs = keepRuns();
    moveTo(20, 50);
    ASSERT_TRUE(show("A B"));
    ASSERT_EQ(runs.runs.size(), 2u);
    const CRunsKept::Run& first = runs.runs[0];
    const CRunsKept::Run& second = runs.runs[1];
    ASSERT_EQ(first.clusters->getCount(), 1u);
    ASSERT_EQ(second.clusters->getCount(), 1u);
    EXPECT_EQ(glyphOf(first, 0).index, kA);
    EXPECT_EQ(glyphOf(second, 0).index, kB);
    // The first starts at the start, the second where the space left the point.
    const PointTmpl<double> start = first.m.transform(first.origin);
    const PointTmpl<double> expected = job.builder()->getInverseBaseMatrix().transform(PointTmpl<double>(20, 50));
    EXPECT_NEAR(start.x, expected.x, 1e-3);
    EXPECT_NEAR(start.y, expected.y, 1e-3);
    EXPECT_NEAR(second.origin.x - first.origin.x, 0.9, 1e-5);
    EXPECT_NEAR(second.origin.y, first.origin.y, 1e-9);
    // Each run holds one glyph: it ends at its own origin.
    EXPECT_NEAR(first.endPoint.x, first.origin.x, 1e-9);
    EXPECT_NEAR(second.endPoint.x, second.origin.x, 1e-9);
    EXPECT_NEAR(point().x - 20, 16, 1e-3);
}

TEST_F(ShowRequest, AStringOfBlanksOrNothingMakesNoRun) {
    FontSetup setup;
    setup.embedded = false;
    setup.first = ' ';
    setup.widths = {0.25f};
    useFont(setup);
    CRunsKept& runs = keepRuns();
    moveTo(20, 50);
    ASSERT_TRUE(show(""));
    EXPECT_EQ(point().x, 20);
    // Blanks advance by their widths and the displacement, and show nothing.
    ASSERT_TRUE(show("  ", 1, 0));
    EXPECT_TRUE(runs.runs.empty());
    EXPECT_NEAR(point().x - 20, 2 * (2.5 + 1), 1e-3);
}

TEST_F(ShowRequest, TheFontsOwnWidthLeavesTheAdvanceToTheDom) {
    FontSetup setup;  // no widths of a document
    useFont(setup);
    CRunsKept& runs = keepRuns();
    moveTo(20, 50);
    ASSERT_TRUE(show("AB"));
    ASSERT_TRUE(show("AB", 2, 0));
    ASSERT_EQ(runs.runs.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(glyphOf(runs.runs[0], i).hasAdvance);
        // Character spacing of 2 device units is a fifth of the em at size 10.
        const CIndicesGlyph& spaced = glyphOf(runs.runs[1], i);
        ASSERT_TRUE(spaced.hasAdvance);
        EXPECT_GT(spaced.advance, 20);
    }
    // The program's own advance of A (DejaVu: 1401 of 2048 units) and the spacing.
    EXPECT_NEAR(glyphOf(runs.runs[1], 0).advance, 100 * (1401.0 / 2048 + 0.2), 0.1);
}

TEST_F(ShowRequest, TheWidthshowCodeAloneGetsTheSecondDisplacement) {
    struct Row {
        const char* name;
        bool twoByte;
        std::string text;
        int32_t code;
        std::vector<float> advances;
    };
    // Widths 0.5 for every code; cx of 3 device units is 0.3 em, ax of 1 is 0.1 em.
    const Row rows[] = {
        {"one-byte codes", false, "ABA", 'A', {90, 60, 90}},
        {"a code no character has", false, "AB", 'C', {60, 60}},
        {"two-byte codes compare the CID", true, std::string("\0\1\0\2\0\1", 6), 1, {90, 60, 90}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FontSetup setup;
        setup.twoByte = row.twoByte;
        setup.first = row.twoByte ? 0 : 'A';
        setup.widths.assign(4, 0.5f);
        useFont(setup);
        CRunsKept& runs = keepRuns();
        moveTo(20, 50);
        ASSERT_TRUE(show(row.text, 1, 0, row.code, 3, 0));
        ASSERT_EQ(runs.runs.size(), 1u);
        ASSERT_EQ(runs.runs[0].clusters->getCount(), row.advances.size());
        float moved = 0;
        for (uint32_t i = 0; i < row.advances.size(); ++i) {
            EXPECT_NEAR(glyphOf(runs.runs[0], i).advance, row.advances[i], 1e-3) << i;
            moved += row.advances[i] / 10;
        }
        EXPECT_NEAR(point().x - 20, moved, 1e-3);
        job.builder()->popState();
    }
}

TEST_F(ShowRequest, CompositeCodesGiveTheirCidsAndCodes) {
    FontSetup setup;
    setup.twoByte = true;
    useFont(setup);
    TulnOrvo::CDomDvInstance* b = job.builder();
    VmString* s = vmNewStringFrom(job.ctx(), "\0\1\0\2\3", 5, 0);
    GlyphRun run{};
    run.glyphs = vmVal(s);
    run.charCode = -1;
    const TulnOrvo::CharacterDetailsVector details = b->buildCharacterDetails(fontCurrentRec(job.ctx()), &run);
    objRelease(job.ctx(), vmVal(s));
    // The odd byte at the end is a code of its own.
    ASSERT_EQ(details.size(), 3u);
    EXPECT_EQ(details[0].selector, 1);
    EXPECT_EQ(details[1].selector, 2);
    EXPECT_EQ(details[2].selector, 3);
    EXPECT_EQ(details[0].code, 1u);
    EXPECT_EQ(details[2].code, 3u);
    EXPECT_TRUE(details[0].codeValid && details[1].codeValid && details[2].codeValid);
    // Nothing to decode: no glyph is an error of the font.
    VmString* empty = vmNewStringFrom(job.ctx(), "", 0, 0);
    run.glyphs = vmVal(empty);
    EXPECT_EQ(errorOf([&] { b->buildCharacterDetails(fontCurrentRec(job.ctx()), &run); }), 2402);
    objRelease(job.ctx(), vmVal(empty));
    EXPECT_EQ(errorOf([&] { b->buildCharacterDetails(nullptr, &run); }), 2);
}

TEST_F(ShowRequest, MatricesAndDisplacementsThatCannotBeShown) {
    struct Row {
        const char* name;
        FontSetup setup;
        float ax, ay;
        int64_t extension;
        int error;
    };
    FontSetup singularText;
    singularText.size = 0;
    singularText.first = 'A';
    singularText.widths = {0.5f};
    FontSetup singularFont;
    singularFont.twoByte = true;
    singularFont.singularInner = true;
    FontSetup plain;
    plain.first = 'A';
    plain.widths = {0.5f};
    const Row rows[] = {
        {"a singular text matrix shows at the origin", singularText, 2, 0, 0, 0},
        {"a singular font matrix", singularFont, 0, 0, 0, 2402},
        {"spacing across the baseline", plain, 0, 1, 0, 2},
        {"spacing across the baseline under a thousandth", plain, 0, 0.005f, 0, 0},
        {"a request with an extension", plain, 0, 0, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        useFont(row.setup);
        CRunsKept& runs = keepRuns();
        moveTo(20, 50);
        const std::string text = row.setup.twoByte ? std::string("\0\1", 2) : "A";
        EXPECT_EQ(errorOf([&] { show(text, row.ax, row.ay, -1, 0, 0, row.extension); }), row.error);
        if (row.error == 0 && row.setup.size == 0) {
            ASSERT_EQ(runs.runs.size(), 1u);
            EXPECT_EQ(runs.runs[0].origin.x, 0);
            EXPECT_EQ(runs.runs[0].origin.y, 0);
            // No added displacement in the advance; the point still moves by it.
            EXPECT_NEAR(glyphOf(runs.runs[0], 0).advance, 50, 1e-3);
            EXPECT_NEAR(point().x - 20, 2, 1e-3);
        }
        job.builder()->popState();
    }
    EXPECT_EQ(errorOf([&] { job.builder()->showGlyphs(nullptr); }), 16);
}

TEST_F(ShowRequest, VerticalTextIsOneSidewaysRunDownTheColumn) {
    struct Row {
        const char* name;
        bool embedded;
        std::string text;
        uint32_t clusters;  // 0: no run
    };
    const Row rows[] = {
        {"two CIDs", true, std::string("\0\1\0\2", 4), 2},
        {"CID 0 of a substitute alone is left out", false, std::string("\0\0", 2), 0},
        {"CID 0 among others stays", false, std::string("\0\0\0\1", 4), 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FontSetup setup;
        setup.twoByte = true;
        setup.vertical = true;
        setup.embedded = row.embedded;
        setup.widths.assign(4, 0.5f);
        useFont(setup);
        CRunsKept& runs = keepRuns();
        moveTo(20, 50);
        ASSERT_TRUE(show(row.text, 0, 1));
        const uint32_t characters = uint32_t(row.text.size() / 2);
        // Down the column by the default advance of an em at size 10 (y grows downwards), and the spacing.
        EXPECT_NEAR(point().x, 20, 1e-4);
        EXPECT_NEAR(point().y - 50, characters * (10 + 1), 1e-3);
        if (row.clusters == 0) {
            EXPECT_TRUE(runs.runs.empty());
        } else {
            ASSERT_EQ(runs.runs.size(), 1u);
            const CRunsKept::Run& r = runs.runs[0];
            EXPECT_TRUE(r.sideways);
            ASSERT_EQ(r.clusters->getCount(), row.clusters);
            for (uint32_t i = 0; i < row.clusters; ++i) {
                const CIndicesGlyph& g = glyphOf(r, i);
                EXPECT_TRUE(g.hasAdvance);
                EXPECT_NEAR(g.advance, 110, 1e-3) << i;
                EXPECT_EQ(g.hasUOffset, g.uOffset != 0);
                EXPECT_EQ(g.hasVOffset, g.vOffset != 0);
            }
            // The run ends at the last glyph's origin, one step down from its start.
            EXPECT_NEAR(std::hypot(r.endPoint.x - r.origin.x, r.endPoint.y - r.origin.y), 1.1 * (characters - 1), 1e-4);
        }
        job.builder()->popState();
    }
}

// The show operators hand the request over: one glyphs node for the string,
// and the current point where the device left it.
TEST_F(ShowRequest, TheShowOperatorsHandTheWholeStringOver) {
    FontSetup setup;
    setup.first = ' ';
    setup.widths.assign('B' - ' ' + 1, 0);
    setup.widths[0] = 0.3f;
    setup.widths['A' - ' '] = 0.6f;
    setup.widths['B' - ' '] = 0.7f;
    useFont(setup);
    job.run("20 50 moveto 1 0 32 0.5 0 (A B) awidthshow");
    EXPECT_NEAR(point().x - 20, 16 + 3 * 0.5 + 1, 1e-3);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    job.beginPage();
    ASSERT_TRUE(page);
    std::vector<shared_ptr<IDOMGlyphs>> nodes;
    std::function<void(const shared_ptr<IDOMNode>&)> walk = [&](const shared_ptr<IDOMNode>& n) {
        if (auto g = dynamicCast<IDOMGlyphs>(n)) nodes.push_back(g);
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) walk(c);
    };
    walk(page);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(toUTF8SysString(nodes[0]->getUnicodeString()), "A B");
}

// grestore gives the interpreter its earlier font back without a set-font
// call: the string still shows in that font, its glyph and its own width.
TEST_F(ShowRequest, TheFontGrestoreGivesBackIsTheOneShown) {
    FontSetup plain;
    FontSetup swapped;
    swapped.swapAB = true;
    useFont(plain);
    CRunsKept& runs = keepRuns();
    moveTo(20, 50);
    ASSERT_TRUE(show("A"));
    useFont(swapped);
    moveTo(20, 50);
    ASSERT_TRUE(show("A"));
    const float swappedX = float(point().x);
    job.run("gsave");
    useFont(plain);
    job.run("grestore");
    moveTo(20, 50);
    ASSERT_TRUE(show("A"));
    ASSERT_EQ(runs.runs.size(), 3u);
    const CIndicesGlyph& own = glyphOf(runs.runs[0], 0);
    const CIndicesGlyph& reference = glyphOf(runs.runs[1], 0);
    const CIndicesGlyph& restored = glyphOf(runs.runs[2], 0);
    EXPECT_EQ(own.index, kA);
    EXPECT_EQ(reference.index, kB);
    // The two glyphs differ in width (DejaVu: 1401 and 1405 of 2048 units).
    ASSERT_GT(std::fabs(reference.advance - own.advance), 0.1);
    EXPECT_EQ(restored.index, kB);
    EXPECT_NEAR(restored.advance, reference.advance, 1e-4);
    EXPECT_NEAR(point().x, swappedX, 1e-4);
}

// Control 55 asks the current domdv font for the glyph a CID was remapped
// to; a font the device cannot make one of is a font error.
TEST_F(ShowRequest, TheCidQueryAsksTheCurrentFont) {
    struct Row {
        const char* name;
        bool noProgram;
        int32_t cid;
        int error;
    };
    const Row rows[] = {
        {"an embedded program remaps nothing", false, 1, 0},
        {"a negative CID has no glyph", false, -1, 0},
        {"no DOM font to ask", true, 1, 2402},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FontSetup setup;
        setup.twoByte = true;
        setup.noProgram = row.noProgram;
        useFont(setup);
        EXPECT_EQ(!job.builder()->getCurrentFont(), row.noProgram);
        uint32_t glyph = 0;
        EXPECT_EQ(errorOf([&] { glyph = job.builder()->getGlyphIdForCid(row.cid); }), row.error);
        if (!row.error) {
            EXPECT_EQ(glyph, 0xFFFFFFFFu);
        }
    }
}

// A Type 3 string whose glyphs were all captured uncoloured is one run of
// the captured glyphs; a coloured glyph or one never captured leaves the
// whole string to the interpreter before anything is made or moved.
TEST_F(ShowRequest, AType3StringIsOneRunOfItsCapturedGlyphs) {
    struct Row {
        const char* name;
        Type3Setup setup;
        std::string text;
        bool taken;
        std::vector<uint16_t> indices;
        std::vector<float> advances;  // none: the captured glyph's own
        float moved;                  // device units
    };
    Type3Setup own;
    own.glyphs = {{"a", 500}, {"b", 300}};
    Type3Setup widths = own;
    widths.matrix = "[0.002 0 0 0.001 0 0]";
    // Widths 600 and 300 of glyph space: 1.2 and 0.6 em.
    widths.widths = {600 / 0.002f, 300 / 0.002f};
    Type3Setup coloured = own;
    coloured.glyphs[1].coloured = true;
    const Row rows[] = {
        {"the captured widths", own, std::string("\0\1\0", 3), true, {0, 1, 0}, {}, 13},
        {"the document's widths through the font matrix", widths, std::string("\0\1\0", 3), true, {0, 1, 0},
         {120, 60, 120}, 30},
        {"a coloured glyph", coloured, std::string("\0\1", 2), false, {}, {}, 0},
        {"a glyph never captured", own, std::string("\0\2", 2), false, {}, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(useType3Font(row.setup));
        CRunsKept& runs = keepRuns();
        moveTo(20, 50);
        EXPECT_EQ(show(row.text), row.taken);
        EXPECT_NEAR(point().x - 20, row.moved, 1e-3);
        EXPECT_EQ(point().y, 50);
        if (!row.taken) {
            EXPECT_TRUE(runs.runs.empty());
        } else {
            ASSERT_EQ(runs.runs.size(), 1u);
            const CRunsKept::Run& r = runs.runs[0];
            ASSERT_EQ(r.clusters->getCount(), row.indices.size());
            for (uint32_t i = 0; i < row.indices.size(); ++i) {
                const CIndicesGlyph& g = glyphOf(r, i);
                EXPECT_TRUE(g.hasIndex) << i;
                EXPECT_EQ(g.index, row.indices[i]) << i;
                EXPECT_EQ(g.hasAdvance, !row.advances.empty()) << i;
                if (!row.advances.empty()) {
                    EXPECT_NEAR(g.advance, row.advances[i], 1e-3) << i;
                }
            }
            // The run starts at the current point and ends at the last glyph's origin.
            const PointTmpl<double> start = r.m.transform(r.origin);
            const PointTmpl<double> expected =
                job.builder()->getInverseBaseMatrix().transform(PointTmpl<double>(20, 50));
            EXPECT_NEAR(start.x, expected.x, 1e-3);
            EXPECT_NEAR(start.y, expected.y, 1e-3);
            const double last = row.advances.empty() ? 0.8 : 1.8;
            EXPECT_NEAR(r.endPoint.x - r.origin.x, last, 1e-5);
        }
        job.builder()->popState();
    }
}

// The show operator hands a Type 3 string over whole: one glyphs node of the
// DOM Type 3 font, the interpreter's glyph procedures not run.
TEST_F(ShowRequest, TheShowOperatorHandsAType3StringOverWhole) {
    Type3Setup setup;
    setup.glyphs = {{"a", 500}, {"b", 300}};
    ASSERT_TRUE(useType3Font(setup));
    job.run("20 50 moveto (\\000\\001\\000) show");
    ASSERT_TRUE(job.messages().empty()) << job.messages();
    EXPECT_NEAR(point().x - 20, 13, 1e-3);
    shared_ptr<IDOMFixedPage> page = job.endPage();
    job.beginPage();
    ASSERT_TRUE(page);
    std::vector<shared_ptr<IDOMGlyphs>> nodes;
    std::function<void(const shared_ptr<IDOMNode>&)> walk = [&](const shared_ptr<IDOMNode>& n) {
        if (auto g = dynamicCast<IDOMGlyphs>(n)) nodes.push_back(g);
        for (shared_ptr<IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) walk(c);
    };
    walk(page);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_TRUE(dynamic_cast<IDOMType3Font*>(nodes[0]->getFont().get()));
    shared_ptr<IGlyphsClusters> clusters = nodes[0]->getClusters();
    ASSERT_TRUE(clusters);
    EXPECT_EQ(clusters->getCount(), 3u);
}

// A blank whose glyph 0 the DOM Type 3 font does not hold is left out, as a
// substitute's .notdef is; the point still moves past it.
TEST_F(ShowRequest, AType3BlankWithoutGlyph0IsLeftOut) {
    struct Row {
        const char* name;
        bool glyphsGone;
        std::vector<uint16_t> indices;
        double origin;  // of the run, from the start (ems)
    };
    const Row rows[] = {
        {"glyph 0 held: shown", false, {0, 33}, 0},
        {"glyph 0 not held: left out", true, {33}, 0.25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Names that say nothing: each code stands for itself; the space
        // shares the glyph of code 0.
        Type3Setup setup;
        setup.encoding = "[/g7 31 {/.notdef} repeat /g7 /g9]";
        setup.glyphs = {{"g7", 250}, {"g9", 500}};
        setup.first = 32;
        setup.widths = {250 / 0.001f, 500 / 0.001f};
        TulnOrvo::CDomDvType3Font* t3 = useType3Font(setup);
        ASSERT_TRUE(t3);
        ASSERT_TRUE(t3->codesAreUnicode());
        if (row.glyphsGone) t3->getDOMType3Font()->clearGlyphs();
        CRunsKept& runs = keepRuns();
        moveTo(20, 50);
        const PointTmpl<double> start = job.builder()->getInverseBaseMatrix().transform(PointTmpl<double>(20, 50));
        ASSERT_TRUE(show(" !"));
        EXPECT_NEAR(point().x - 20, 7.5, 1e-3);
        ASSERT_EQ(runs.runs.size(), 1u);
        const CRunsKept::Run& r = runs.runs[0];
        ASSERT_EQ(r.clusters->getCount(), row.indices.size());
        for (uint32_t i = 0; i < row.indices.size(); ++i) EXPECT_EQ(glyphOf(r, i).index, row.indices[i]) << i;
        const PointTmpl<double> at = r.m.transform(r.origin);
        EXPECT_NEAR(at.x - start.x, 10 * row.origin, 1e-3);
        job.builder()->popState();
    }
}

// The interpreter's font is a Type 3 one but the builder's current font is
// not: the request is refused as undefined, nothing shown or moved.
TEST_F(ShowRequest, AType3FontShownWithAnotherKindOfCurrentFontIsUndefined) {
    FontSetup plain;
    useFont(plain);
    ASSERT_TRUE(job.builder()->getCurrentFont());
    job.run("/T3 << /FontType 3 /FontMatrix [0.001 0 0 0.001 0 0] /FontBBox [0 0 1000 1000] "
            "/Encoding [/a] /BuildGlyph { pop pop } >> definefont 10 scalefont");
    ASSERT_TRUE(vmHas(job.ctx(), 1)) << job.messages();
    // Put in place under the device, which is not told.
    GsState* gs = gsCurrent(job.ctx());
    const VmValue t3 = vmArg(job.ctx(), 0);
    objAddRef(t3);
    const VmValue was = gs->font;
    gs->font = t3;
    CRunsKept& runs = keepRuns();
    moveTo(20, 50);
    EXPECT_EQ(errorOf([&] { show(std::string("\0", 1)); }), 2);
    EXPECT_TRUE(runs.runs.empty());
    EXPECT_EQ(point().x, 20);
    gs->font = was;
    objRelease(job.ctx(), t3);
    job.builder()->popState();
    job.run("pop");
}

}  // namespace
