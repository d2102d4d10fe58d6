// Pages: their print ticket and the fitting of open sides to their marks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "domjobtk.h"
#include "ijpfont.h"
#include "ijpin.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// The ticket's nodes as text: name{children}, a value as =value.
std::string dumpNode(const KPL::shared_ptr<KPL::IDOMNode>& node) {
    std::string out;
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (!out.empty()) out += " ";
        if (auto* n = dynamic_cast<KPL::IDOMJobTkNode*>(c.get())) {
            out += std::string(KPL::toUTF8SysString(n->getNameString()));
        } else if (auto* v = dynamic_cast<KPL::IDOMJobTkValue*>(c.get())) {
            const KPL::PValue value = v->getValue();
            out += "=" + (value.getTag() == KPL::PValue::kInt ? std::to_string(value.getInt()) : std::string("?"));
        }
        const std::string inner = dumpNode(c);
        if (!inner.empty()) out += "{" + inner + "}";
    }
    return out;
}

class IjpdsPages : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputStream> stream(const std::string& bytes) {
        held = std::make_unique<std::string>(bytes);
        return KPL::IInputStream::createFromMemory(f(), held->data(), int32_t(held->size()), false, false);
    }
    std::unique_ptr<std::string> held;
};

// Every page of a job carries the one page print ticket: one copy.
TEST_F(IjpdsPages, EveryPageCarriesThePagePrintTicket) {
    std::ifstream in(std::string(ORVO_IJPDS_JOBS) + "/fit.ijp", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    ASSERT_FALSE(bytes.str().empty());
    KPL::shared_ptr<CIJPSource> source = CIJPSource::create(root, nullptr, stream(bytes.str()), IJPConfig::create());
    source->scanAll();
    const uint32_t pages = source->document(0)->getNumPages();
    ASSERT_GE(pages, 2u);
    KPL::shared_ptr<KPL::IDOMJobTk> first;
    for (uint32_t i = 0; i < pages; ++i) {
        SCOPED_TRACE(i);
        KPL::shared_ptr<CPageLevelMetadata> m = source->document(0)->getPageLevelMetadata(i);
        ASSERT_TRUE(m && m->jobTicket && m->jobTicket->getContent());
        EXPECT_EQ(dumpNode(m->jobTicket->getContent()), "orvo:PageCopies{=1}");
        if (!first) first = m->jobTicket;
        EXPECT_EQ(m->jobTicket.get(), first.get());
    }
}

// A record of the code and body in a page's store (its length in host order).
void store(IParsedPage& page, uint8_t code, const std::string& body) {
    const uint16_t length = uint16_t(body.size() + 4);
    uint8_t* r = page.store->reserve(length);
    std::memcpy(r, &length, 2);
    r[2] = 0;
    r[3] = code;
    std::memcpy(r + 4, body.data(), body.size());
    page.store->commit(r);
}

std::string be16s(int32_t x, int32_t y) {
    return {char(x >> 8 & 0xFF), char(x & 0xFF), char(y >> 8 & 0xFF), char(y & 0xFF)};
}

// A side the job left open ends half an inch past the furthest mark when that
// is more than an inch inside the page or past its edge; a fixed side stays.
TEST_F(IjpdsPages, OpenSidesFitTheirMarks) {
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), stream(std::string(4096, '\0')), IJPConfig::create());
    struct Case {
        bool widthSet, heightSet;
        int32_t x, y;
        uint32_t width, height;
    };
    for (const Case& c : {Case{true, false, 10, 1000, 2550, 1150}, Case{true, false, 10, 3150, 2550, 3300},
                          Case{true, false, 10, 3400, 2550, 3550}, Case{true, false, 2600, 1000, 2550, 1150},
                          Case{false, false, 1000, 3200, 1150, 3300}, Case{false, true, 2600, 100, 2750, 3300},
                          Case{false, true, 2400, 100, 2550, 3300}, Case{true, true, 1000, 1000, 2550, 3300}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + (c.widthSet ? " width set" : "") +
                     (c.heightSet ? " height set" : ""));
        KPL::shared_ptr<IParsedPage> page = IParsedPage::create(f(), 2550, 3300, 300, 300);
        page->widthSet = c.widthSet;
        page->heightSet = c.heightSet;
        // A box of 5 by 5 dots above the furthest point.
        store(*page, 33, be16s(c.x - 5, c.y - 5));
        store(*page, 39, be16s(5, 5) + std::string(1, '\x01'));
        store(*page, 33, be16s(c.x, c.y));
        parser->renderPage(*page);
        EXPECT_EQ(page->width, c.width);
        EXPECT_EQ(page->height, c.height);
        ASSERT_TRUE(page->raster);
        EXPECT_EQ(page->raster->getWidth(), c.width);
        EXPECT_EQ(page->raster->getHeight(), c.height);
        const uint32_t bx = uint32_t(c.x - 5), by = uint32_t(c.y - 5);
        // Dots past the old sides were never drawn.
        if (bx + 5 < std::min(c.width, 2550u) && by + 5 < std::min(c.height, 3300u)) {
            EXPECT_TRUE(page->raster->dot(bx, by) && page->raster->dot(bx + 4, by + 4));
            EXPECT_FALSE(bx + 5 < c.width && page->raster->dot(bx + 5, by));
        }
    }
}

// Records (code, body) in one block of a job.
std::string oneBlock(const std::vector<std::pair<uint8_t, std::string>>& records) {
    std::string block(2, '\0');
    for (const auto& [code, body] : records) {
        const size_t n = body.size() + 4;
        block += char(n >> 8);
        block += char(n & 0xFF);
        block += '\0';
        block += char(code);
        block += body;
    }
    block[0] = char(block.size() >> 8);
    block[1] = char(block.size() & 0xFF);
    block.resize(4096, '\0');
    return block;
}

// Print heads of the resolution with one head of the jets.
std::string heads(int32_t resolution, int32_t jets) {
    return be16s(resolution, resolution) + be16s(1, jets) + std::string(6, '\0');
}

// A RIP without a page at a position gets a blank page as large as the
// largest first pages of the requested RIPs, at their largest resolutions.
TEST_F(IjpdsPages, BlankPagesTakeTheLargestFirstPages) {
    const std::string sdc(20, '\0');
    const std::string job = oneBlock({{36, std::string(11, '\0') + "\xC0" + std::string(1, '\0')},
                                      {35, std::string(1, '\0')},
                                      {38, heads(300, 100)},
                                      {58, std::string("\x00\xC8", 2)},
                                      {17, sdc},
                                      {17, sdc},
                                      {38, heads(300, 400)},
                                      {58, std::string("\x00\x32", 2)},
                                      {9, ""},
                                      {35, std::string(1, '\x01')},
                                      {38, heads(600, 150)},
                                      {58, std::string("\x00\x64", 2)},
                                      {17, sdc},
                                      {9, ""}});
    KPL::shared_ptr<IJPConfig> parameters = IJPConfig::create();
    parameters->set("collation", "byrip");
    KPL::shared_ptr<CIJPSource> source = CIJPSource::create(root, nullptr, stream(job), parameters);
    source->scanAll();
    ASSERT_EQ(source->document(0)->getNumPages(), 4u);
    struct Case {
        uint32_t page, width, height, resolution;
        int32_t rip;
    };
    for (const Case& c : {Case{0, 100, 200, 300, 0}, Case{1, 400, 50, 300, 0}, Case{2, 150, 100, 600, 1},
                          Case{3, 150, 200, 600, -1}}) {
        SCOPED_TRACE(c.page);
        KPL::shared_ptr<IRaster> r = KPL::dynamicCast<IRaster>(source->getPageRaster(0, c.page));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->getWidth(), c.width);
        EXPECT_EQ(r->getHeight(), c.height);
        EXPECT_EQ(r->getResolutionX(), c.resolution);
        EXPECT_EQ(r->getResolutionY(), c.resolution);
        EXPECT_EQ(r->getRipNumber(), c.rip);
    }
}

// A RIP record met while a page is replayed selects that RIP: a fixed file of
// RIP 0 that selects RIP 1 runs RIP 1's fixed file with its next record.
TEST_F(IjpdsPages, ARipRecordReplayedSelectsItsRip) {
    const std::string sdc(20, '\0'), rip0(1, '\0'), rip1(1, '\x01');
    const std::string job = oneBlock({{36, std::string(11, '\0') + "\xC0" + std::string(1, '\0')},
                                      {35, rip1},
                                      {38, heads(300, 64)},
                                      {58, std::string("\x00\x40", 2)},
                                      {1, std::string(2, '\0')},
                                      {39, be16s(4, 4) + std::string(1, '\x01')},
                                      {2, ""},
                                      {35, rip0},
                                      {38, heads(300, 64)},
                                      {58, std::string("\x00\x40", 2)},
                                      {1, std::string(2, '\0')},
                                      {35, rip1},
                                      {15, std::string("\x00\x01", 2)},
                                      {2, ""},
                                      {17, sdc},
                                      {14, std::string("\x00\xFF\x00\x00", 4)},
                                      {9, ""},
                                      {35, rip1},
                                      {17, sdc},
                                      {9, ""}});
    KPL::shared_ptr<CIJPSource> source = CIJPSource::create(root, nullptr, stream(job), IJPConfig::create());
    source->scanAll();
    ASSERT_EQ(source->document(0)->getNumPages(), 2u);
    KPL::shared_ptr<IRaster> r = KPL::dynamicCast<IRaster>(source->getPageRaster(0, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getRipNumber(), 0);
    EXPECT_TRUE(r->dot(0, 0) && r->dot(3, 3));
    EXPECT_FALSE(r->dot(4, 0) || r->dot(0, 4));
}

// A start of page replayed begins the content again: drawing goes back to
// mode 1 (OR) and the position to the origin.
TEST_F(IjpdsPages, AReplayedStartOfPageDrawsInModeOneAgain) {
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), stream(std::string(4096, '\0')), IJPConfig::create());
    KPL::shared_ptr<IParsedPage> page = IParsedPage::create(f(), 64, 64, 300, 300);
    page->heightSet = true;
    store(*page, 40, std::string(1, '\x03'));  // XOR
    store(*page, 39, be16s(4, 4) + std::string(1, '\x01'));
    store(*page, 17, std::string(20, '\0'));
    store(*page, 39, be16s(4, 4) + std::string(1, '\x01'));
    parser->renderPage(*page);
    ASSERT_TRUE(page->raster);
    EXPECT_TRUE(page->raster->dot(0, 0) && page->raster->dot(3, 3));
    EXPECT_EQ(page->raster->getCombineMode(), 1);
    EXPECT_EQ(page->positionY, 4);
}

// Glyphs are turned by the font's rotation and the page raster's own.
TEST_F(IjpdsPages, TextTurnsGlyphsByThePageRastersRotationToo) {
    struct Case {
        int32_t pageTurns;
        bool across, down;
    };
    for (const Case& c : {Case{0, true, false}, Case{1, false, true}}) {
        SCOPED_TRACE(c.pageTurns);
        KPL::shared_ptr<IParsedPage> page = IParsedPage::create(f(), 32, 32, 300, 300);
        page->raster = IRaster::create(32, 32, 300, 300, false);
        page->raster->setCombineMode(1);
        page->raster->setRotation(c.pageTurns);
        page->font = IIJPFont::create(f(), 0, 300, 300, 16, 0, 1, 0, 0, 0);
        IJPGlyph g;
        g.width = 2;
        g.height = 1;
        g.bitmap = IRaster::create(2, 1, 300, 300, false);
        g.bitmap->getBuffer()[0] = 0xC0;
        g.bitmap->setMarked(true);
        page->font->addGlyph('A', 0, g);
        page->positionX = 4;
        page->positionY = 4;
        const uint8_t codes[] = {'A'};
        CIJPParser::drawTextLine(*page, codes, 1);
        EXPECT_TRUE(page->raster->dot(4, 4));
        EXPECT_EQ(page->raster->dot(5, 4), c.across);
        EXPECT_EQ(page->raster->dot(4, 5), c.down);
    }
}

// A bitmap record that ends where its data would begin is a blank bitmap of
// its size: the cursor moves below it and the page goes on.
TEST_F(IjpdsPages, ABitmapWithNoDataBytesIsBlankAndMovesTheCursor) {
    KPL::shared_ptr<CIJPParser> parser = CIJPParser::create(f(), stream(std::string(4096, '\0')), IJPConfig::create());
    struct Case {
        uint8_t code;
        std::string fields;  // height and width, then what lies before the data
    };
    for (const Case& c : {Case{41, be16s(4, 8) + std::string(2, '\0')},
                          Case{62, be16s(4, 8) + std::string(8, '\0')}}) {
        SCOPED_TRACE(int(c.code));
        KPL::shared_ptr<IParsedPage> page = IParsedPage::create(f(), 64, 64, 300, 300);
        page->heightSet = true;
        store(*page, c.code, c.fields);
        store(*page, 39, be16s(2, 2) + std::string(1, '\x01'));
        parser->renderPage(*page);
        ASSERT_TRUE(page->raster);
        EXPECT_FALSE(page->raster->dot(0, 3));
        EXPECT_TRUE(page->raster->dot(0, 4) && page->raster->dot(1, 5));
    }
}

}  // namespace
}  // namespace TulnOrvo::test
