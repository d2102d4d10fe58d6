// The resource id caches and the macro caches, the alphanumeric id command,
// macros named by string, permanent macros passed from one job to the next,
// and source transparency on raster images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <cstdlib>

#include "dombrush.h"
#include "domdump.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "dompage.h"
#include "dompath.h"
#include "kplimageframe.h"
#include "kplerror.h"
#include "pcl5idcache.h"
#include "pcl5input.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";

uint32_t hashOf(const std::string& s) {
    return pcl5HashString(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

Pcl5MacroData bytes(const std::string& s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

Pcl5MacroId numeric(uint16_t id) {
    Pcl5MacroId m;
    m.id = id;
    return m;
}

Pcl5MacroId named(const std::string& s) {
    Pcl5MacroId m;
    m.byString = true;
    m.string = s;
    return m;
}

class Pcl5IdCacheTest : public RootTest {
protected:
    std::unique_ptr<CPcl5Interpreter> run(const std::string& job, const KPL::shared_ptr<KPL::IRCObject>& store = {}) {
        jobs.push_back(std::make_unique<std::string>(job));
        KPL::shared_ptr<KPL::IInputStream> s = KPL::IInputStream::createFromMemory(
            f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), s, true);
        p->open();
        Pcl5JobDefaults defaults;
        defaults.macroStore = store;
        auto interpreter = std::make_unique<CPcl5Interpreter>(f(), p, defaults);
        pages.clear();
        // The last pages may come with the end of the job.
        for (bool more = true; more;) {
            more = interpreter->parsePages() == 2;
            while (KPL::shared_ptr<KPL::IDOMFixedPage> page = interpreter->device().takeCompletedPage(nullptr))
                pages.push_back(page);
        }
        return interpreter;
    }
    std::string lastPage() const {
        return pages.empty() ? std::string() : std::string(KPL::dumpDOMTree(pages.back().get()));
    }
    // The last page's text is in a downloaded font: a run in a Type 3 font.
    bool lastPageInType3Font() const {
        if (pages.empty()) return false;
        for (auto n = pages.back()->getFirstChild(); n; n = n->getNextSibling())
            if (auto run = KPL::dynamicCast<KPL::IDOMGlyphs>(n); run && KPL::dynamicCast<KPL::IDOMType3Font>(run->getFont()))
                return true;
        return false;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
    std::vector<KPL::shared_ptr<KPL::IDOMFixedPage>> pages;
};

const std::string kBox = E + "*c30a30b0P";

// ESC & n # W with the operation byte and string.
std::string alphanumeric(uint8_t operation, const std::string& string) {
    return E + "&n" + std::to_string(string.size() + 1) + "W" + std::string(1, char(operation)) + string;
}

TEST_F(Pcl5IdCacheTest, BucketsAndStringHashes) {
    CPcl5IdCache ids;
    Pcl5CacheEntry a, b;
    a.data = bytes("a");
    b.data = bytes("b");
    ids.insert(5, a);
    ids.insert(42, b);
    // 5 and 42 share bucket 5; both are found, and 65541 is id 5 as a 16-bit value.
    EXPECT_EQ(ids.chainLength(5), 2u);
    ASSERT_TRUE(ids.find(5) && ids.find(42));
    EXPECT_EQ(*ids.find(5)->data, std::vector<uint8_t>{'a'});
    EXPECT_EQ(*ids.find(42)->data, std::vector<uint8_t>{'b'});
    EXPECT_EQ(ids.find(65541), ids.find(5));
    EXPECT_EQ(ids.find(79), nullptr);  // bucket 5 as well, absent
    EXPECT_THROW(ids.insert(5, Pcl5CacheEntry()), KPL::CKPLError);
    ids.remove(5);
    EXPECT_EQ(ids.find(5), nullptr);
    EXPECT_NE(ids.find(42), nullptr);

    // PJW hashes modulo 37: abc is 26499, ABC is 17763.
    EXPECT_EQ(hashOf("abc"), 7u);
    EXPECT_EQ(hashOf("ABC"), 3u);
    // Long strings fold their top bits back in.
    const std::string longer(40, '\xff');
    uint32_t h = 0;
    for (char c : longer) {
        h = h * 16 + uint8_t(c);
        h ^= (h >> 28) * 0x10000010u;
    }
    EXPECT_EQ(hashOf(longer), h % 37);
    EXPECT_THROW(pcl5HashString(reinterpret_cast<const uint8_t*>("x"), 0), KPL::CKPLError);
    EXPECT_THROW(pcl5HashString(nullptr, 3), KPL::CKPLError);

    CPcl5StringIdCache strings;
    Pcl5CacheEntry first;
    first.data = bytes("1");
    strings.insert("abc", first);
    Pcl5CacheEntry second;
    second.data = bytes("2");
    strings.insert("abc", second);  // replaces the first
    EXPECT_EQ(strings.chainLength(7), 1u);
    EXPECT_EQ(*strings.find("abc")->data, std::vector<uint8_t>{'2'});
    EXPECT_EQ(strings.find("abd"), nullptr);
    EXPECT_EQ(strings.find(""), nullptr);
    strings.remove("abc");
    EXPECT_EQ(strings.find("abc"), nullptr);
}

TEST_F(Pcl5IdCacheTest, MacroAssociationsAndRemovals) {
    CPcl5MacroCaches caches;
    caches.define(numeric(5))->data = bytes("five");
    // A string associated with a numeric macro runs it.
    caches.define(named("logo"))->data = nullptr;  // an alias entry, no data
    caches.associate(numeric(5), "logo");
    ASSERT_TRUE(caches.open(named("logo")));
    EXPECT_EQ(*caches.open(named("logo")), *bytes("five"));
    EXPECT_EQ(caches.strings().find("logo")->id, 5);
    // A second association of a linked string does nothing.
    caches.define(numeric(6))->data = bytes("six");
    caches.associate(numeric(6), "logo");
    EXPECT_EQ(*caches.open(named("logo")), *bytes("five"));
    // Removing the association drops the alias, keeps the macro.
    caches.deleteAssociation(named("logo"));
    EXPECT_EQ(caches.strings().find("logo"), nullptr);
    EXPECT_TRUE(caches.open(numeric(5)));

    // A numeric id associated with a string macro is an alias of it.
    caches.define(named("form"))->data = bytes("form");
    caches.associate(numeric(9), "form");
    ASSERT_TRUE(caches.ids().find(9));
    EXPECT_FALSE(caches.ids().find(9)->data);
    EXPECT_EQ(*caches.open(numeric(9)), *bytes("form"));
    // A string macro with a numeric id runs only through its partner's name.
    EXPECT_FALSE(caches.open(named("form")));
    // Redefining the string frees the old macro and its alias.
    caches.define(named("form"))->data = bytes("new");
    EXPECT_EQ(caches.ids().find(9), nullptr);
    EXPECT_FALSE(caches.open(named("form")));  // not linked to itself
    caches.associate(named("form"), "form");
    EXPECT_EQ(*caches.open(named("form")), *bytes("new"));
    // A string naming another string.
    caches.define(named("other"))->data = nullptr;
    // A string naming another string: the self-link of "form" gives way.
    caches.associate(named("form"), "other");
    EXPECT_EQ(caches.strings().find("other")->link, caches.strings().find("form"));
    EXPECT_EQ(*caches.open(named("other")), *bytes("new"));

    // Empty data counts as no macro.
    caches.define(numeric(3));
    EXPECT_FALSE(caches.open(numeric(3)));

    // Temporary macros go on a reset; permanent ones and their partners stay.
    caches.setPermanent(numeric(5), true);
    caches.setPermanent(named("other"), true);  // and its partner "form"
    caches.removeAll(false);
    EXPECT_TRUE(caches.open(numeric(5)));
    EXPECT_EQ(caches.ids().find(6), nullptr);
    EXPECT_EQ(caches.ids().find(3), nullptr);
    EXPECT_EQ(*caches.open(named("other")), *bytes("new"));
    caches.removeAll(true);
    EXPECT_TRUE(caches.ids().entries().empty());
    EXPECT_TRUE(caches.strings().entries().empty());
}

TEST_F(Pcl5IdCacheTest, AlphanumericIdCounts) {
    // Count 1 carries only the operation: operation 4 with an empty string does nothing.
    auto one = run(E + "&f7Y" + E + "&n1W\x04");
    EXPECT_FALSE(one->currentMacroId().byString);
    EXPECT_EQ(one->currentMacroId().id, 7);
    // A string of 254 bytes or more is skipped and changes nothing; what follows is PCL again.
    auto skipped = run(alphanumeric(4, std::string(299, 'm')) + kBox);
    EXPECT_FALSE(skipped->currentMacroId().byString);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(lastPage(), "Path"), 1u);
    // 600 reads 512 bytes; the other 88 are read as PCL: a box and padding.
    std::string rest = kBox + std::string(88 - kBox.size(), '\0');
    auto capped = run(E + "&n600W\x04" + std::string(511, 'm') + rest);
    EXPECT_FALSE(capped->currentMacroId().byString);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(lastPage(), "Path"), 1u);
    // 253 string bytes are a string id.
    auto longest = run(alphanumeric(4, std::string(253, 'm')));
    EXPECT_TRUE(longest->currentMacroId().byString);
    EXPECT_EQ(longest->currentMacroId().string.size(), 253u);
    // Data that ends early changes nothing and stops the job.
    int error = 0;
    try {
        run(E + "&n9W\x04" + "ab");
    } catch (const KPL::IKPLError& e) {
        error = int(e.getErrorCode());
    }
    EXPECT_EQ(error, 124);
    // Operation 100 selects the media by name; an unknown operation is ignored.
    auto media = run(alphanumeric(100, "glossy") + alphanumeric(77, "x"));
    EXPECT_EQ(media->device().mediaType(), 3);
    EXPECT_EQ(media->pageInfo().media_type, 3);
    auto plain = run(alphanumeric(100, "glossy") + E + "&n1W" + std::string(1, char(100)));
    EXPECT_EQ(plain->pageInfo().media_type, 0);
}

TEST_F(Pcl5IdCacheTest, MediaNamesStayOneString) {
    // A media name is the job's text: parentheses and backslashes in it neither end the set-up's
    // string nor add keys (a page size here) to the device's set-up.
    const std::string names[] = {"Plain (recycled)", "x)/PCL5PageSize 2/PCLOrientation 1/PCL5MediaType(",
                                 "x)/PCL5PageSize 2(", "back\\slash\\", ")", "(("};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto media = run(alphanumeric(100, name) + kBox);
        EXPECT_EQ(media->device().mediaName(), name);
        EXPECT_EQ(media->pageInfo().page_size, 26);
        EXPECT_EQ(media->pageInfo().orientation, 0);
        EXPECT_EQ(pages.size(), 1u);
    }
}

TEST_F(Pcl5IdCacheTest, MacrosNamedByString) {
    const std::string define = alphanumeric(4, "logo") + E + "&f0X" + E + "*p300x300Y" + kBox + E + "&f1X";
    // A string macro runs by itself only once linked to itself (operation 5 with its own name).
    auto unlinked = run(define + E + "&f2X");
    EXPECT_TRUE(unlinked->macroDefined("logo"));
    EXPECT_TRUE(pages.empty());
    run(define + alphanumeric(5, "logo") + E + "&f2X" + E + "&f3X");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(lastPage(), "Path"), 2u);
    // A numeric id associated with the string runs it; operation 21 dissolves the link.
    run(define + E + "&f12Y" + alphanumeric(5, "logo") + E + "&f2X");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(lastPage(), "Path"), 1u);
    run(define + E + "&f12Y" + alphanumeric(5, "logo") + E + "&n1W" + std::string(1, char(21)) + E + "&f2X");
    EXPECT_TRUE(pages.empty());
    // The string is the current macro until ESC & f # Y names a number; deletion by string.
    auto deleted = run(define + E + "&f8X");
    EXPECT_FALSE(deleted->macroDefined("logo"));
    // A string id set inside a run does not outlive it.
    auto scoped = run(E + "&f1Y" + E + "&f0X" + alphanumeric(4, "inner") + E + "&f1X" + E + "&f2X");
    EXPECT_FALSE(scoped->currentMacroId().byString);
    EXPECT_EQ(scoped->currentMacroId().id, 1);
    // A font string id set inside a call does not outlive it; one set inside an execute does.
    const std::string setsFont = E + "&f2Y" + E + "&f0X" + alphanumeric(0, "inner") + E + "&f1X";
    EXPECT_EQ(run(alphanumeric(0, "outer") + setsFont + E + "&f3X")->fontStringId(), "outer");
    EXPECT_EQ(run(alphanumeric(0, "outer") + setsFont + E + "&f2X")->fontStringId(), "inner");
    // ESC E removes temporary string macros.
    auto reset = run(define + E + "E");
    EXPECT_FALSE(reset->macroDefined("logo"));
    // A plot entered inside a definition and ended by ESC E resets the printer: the definition goes with it.
    auto plotted = run(E + "&f3Y" + E + "&f0X" + E + "%0BIN;PU100,100;" + E + "E" + E + "&f3Y" + E + "&f1X" + E +
                       "&f2X" + E + "*p300x300Y" + kBox);
    EXPECT_FALSE(plotted->macroDefining());
    EXPECT_FALSE(plotted->macroDefined(3));
    EXPECT_EQ(pages.size(), 1u);
}

TEST_F(Pcl5IdCacheTest, PermanentMacrosPassToTheNextJob) {
    KPL::shared_ptr<CPcl5MacroResourceCache> store = CPcl5MacroResourceCache::create();
    const std::string body = E + "&f0X" + E + "*p300x300Y" + kBox + E + "&f1X";
    run(E + "&f5Y" + body + E + "&f10X" + E + "&f6Y" + body + alphanumeric(4, "perm") + body +
            alphanumeric(5, "perm") + E + "&f10X" + alphanumeric(4, "temp") + body,
        store);
    EXPECT_EQ(store->size(), 2u);
    // The next job runs the permanent macros; the temporary ones are gone.
    // A string macro comes back unlinked: linked to itself again, it runs.
    auto next = run(E + "&f5Y" + E + "&f2X" + alphanumeric(4, "perm") + alphanumeric(5, "perm") + E + "&f2X", store);
    EXPECT_TRUE(next->macroDefined(5));
    EXPECT_FALSE(next->macroDefined(6));
    EXPECT_TRUE(next->macroDefined("perm"));
    EXPECT_FALSE(next->macroDefined("temp"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(count(lastPage(), "Path"), 2u);
    // Loading empties the store; the second job stored them again at its end.
    EXPECT_EQ(store->size(), 2u);
    // A string macro does not become numeric macro 0 in the next job.
    run(E + "&f0Y" + E + "&f2X", store);
    EXPECT_TRUE(pages.empty());
    // An associated number comes back linked.
    KPL::shared_ptr<CPcl5MacroResourceCache> linked = CPcl5MacroResourceCache::create();
    run(alphanumeric(4, "form") + body + E + "&f10X" + E + "&f20Y" + alphanumeric(5, "form"), linked);
    run(E + "&f20Y" + E + "&f2X", linked);
    EXPECT_EQ(pages.size(), 1u);
    // Without a store nothing survives; a job ending inside a definition keeps its permanent macros.
    KPL::shared_ptr<CPcl5MacroResourceCache> open = CPcl5MacroResourceCache::create();
    run(E + "&f5Y" + body + E + "&f10X" + E + "&f6Y" + E + "&f0X" + kBox, open);
    EXPECT_EQ(open->size(), 1u);
    auto after = run(E + "&f6Y" + E + "&f2X", open);
    EXPECT_FALSE(after->macroDefined(6));
    EXPECT_TRUE(after->macroDefined(5));
}

TEST_F(Pcl5IdCacheTest, PermanentMacrosAcrossTheDocumentsOfASource) {
    const std::string uel = E + "%-12345X";
    jobs.push_back(std::make_unique<std::string>(uel + "@PJL ENTER LANGUAGE = PCL\r\n" + E + "&f3Y" + E + "&f0X" +
                                                 kBox + E + "&f1X" + E + "&f10X" + E + "&f4Y" + E + "&f0X" + kBox +
                                                 E + "&f1X" + uel + "@PJL ENTER LANGUAGE = PCL\r\n" + E + "&f3Y" + E +
                                                 "&f2X" + E + "&f4Y" + E + "&f2X" + uel));
    KPL::shared_ptr<KPL::IInputStream> s =
        KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, s, false);
    ASSERT_TRUE(source->pageExists(1, 0));
    // The permanent macro 3 draws; the temporary 4 was gone with its document.
    EXPECT_EQ(count(std::string(KPL::dumpDOMTree(source->getFixedPage(1, 0).get())), "Path"), 1u);
}

TEST_F(Pcl5IdCacheTest, FontsNamedByStringIds) {
    // A format 0 bitmap font (12 points, 10 pitch, bound to 8U) with a 16 x 16 dot cell at code 65.
    std::string header(64, '\0');
    header[1] = 64;
    header[3] = 1;
    header[15] = char(277 & 0xFF), header[14] = char(277 >> 8);
    header[17] = char(120), header[19] = char(200);
    std::string cell = {4, 0, 14, 1, 0, 0, 0, 0, 0, 16, 0, 16, 0, 16, 0, 120};
    cell += std::string(32, '\xFF');
    const std::string download =
        E + ")s64W" + header + E + "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" + cell;
    const std::string print = E + "*p300x300YA\f";
    run(E + "*c5D" + download + E + "(5X" + print);
    ASSERT_EQ(pages.size(), 1u);
    ASSERT_TRUE(lastPageInType3Font());
    run(print);
    ASSERT_FALSE(lastPageInType3Font());
    struct Case {
        const char* what;
        std::string job;
        bool soft;  // printed in the downloaded font
    } const cases[] = {
        {"downloaded and selected by string", alphanumeric(0, "F1") + download + alphanumeric(2, "F1") + print, true},
        {"selected as secondary, shifted out", alphanumeric(0, "F1") + download + alphanumeric(3, "F1") +
                                                   E + "*p300x300Y\x0e" + "A\f", true},
        {"an unknown string keeps the font", alphanumeric(0, "F1") + download + alphanumeric(2, "F2") + print, false},
        // Operation 1: the current numeric font id names the font of the string.
        {"numeric alias", alphanumeric(0, "F1") + download + E + "*c7D" + alphanumeric(1, "F1") + E + "(7X" + print,
         true},
        {"numeric alias deleted", alphanumeric(0, "F1") + download + E + "*c7D" + alphanumeric(1, "F1") + E +
                                      "&n1W" + std::string(1, char(20)) + E + "(7X" + print,
         false},
        {"string alias", alphanumeric(0, "F1") + download + alphanumeric(0, "other") + alphanumeric(1, "F1") +
                             alphanumeric(2, "other") + print,
         true},
        // ESC E clears the aliases.
        {"alias after a reset", alphanumeric(0, "F1") + download + E + "*c5F" + E + "*c7D" + alphanumeric(1, "F1") +
                                    E + "E" + E + "(7X" + print,
         false},
    };
    for (const Case& c : cases) {
        run(c.job);
        ASSERT_EQ(pages.size(), 1u) << c.what;
        EXPECT_EQ(lastPageInType3Font(), c.soft) << c.what << lastPage();
    }
}

TEST_F(Pcl5IdCacheTest, SourceTransparencyOnRasterImages) {
    const std::string image = E + "*r8S" + E + "*r1A" + E + "*b1W\xF0" + E + "*rB";
    struct Case {
        std::string setup;
        bool group;
        const char* flags;  // in the group's properties, when a group; "Masked(" for a stencil
    } const cases[] = {
        // Transparent white under S or P in a solid colour: a stencil of the ones in that colour.
        {"", false, "Masked("},
        {E + "*v1O" + E + "*v1T", false, "Masked("},
        // White paint under pattern transparency, a pattern: flattened.
        {E + "*v1T", true, "RopGroup=252, SourceTransparent=true, PaintTransparent=true"},
        {E + "*c50G" + E + "*v2T", true, "RopGroup=252, SourceTransparent=true"},
        {E + "*v1N", false, ""},
        {E + "*v1N" + E + "*l204O", false, ""},
        {E + "*v1N" + E + "*l90O", true, "RopGroup=90"},
        {E + "*v0N" + E + "*l204O", true, "RopGroup=204, SourceTransparent=true"},
        // White paint under pattern transparency.
        {E + "*v1N" + E + "*v1T", true, "RopGroup=252, PaintTransparent=true"},
    };
    for (const Case& c : cases) {
        run(c.setup + image + "\f");
        ASSERT_EQ(pages.size(), 1u) << c.setup;
        const std::string dump = lastPage();
        if (!c.group) {
            EXPECT_EQ(count(dump, "Group"), 0u) << c.setup << dump;
            EXPECT_EQ(count(dump, "Path"), 1u) << c.setup << dump;
            EXPECT_EQ(count(dump, "Masked("), std::string(c.flags) == "Masked(" ? 1u : 0u) << c.setup << dump;
            continue;
        }
        EXPECT_NE(dump.find(c.flags), std::string::npos) << c.setup << dump;
        // The pattern copy first, then the image as the source.
        const size_t paint = dump.find("RopPaint=true"), source = dump.find("RopSource=true");
        EXPECT_NE(paint, std::string::npos) << dump;
        EXPECT_NE(source, std::string::npos) << dump;
        EXPECT_LT(paint, source) << dump;
        if (std::string(c.flags).find("SourceTransparent") == std::string::npos) {
            EXPECT_EQ(dump.find("SourceTransparent"), std::string::npos) << c.setup << dump;
        }
    }
}

// A 1-bit raster of the rows (each of the width's bytes), at 300 dpi.
std::string monoRaster(uint32_t width, const std::vector<std::string>& rows) {
    std::string job = E + "*t300R" + E + "*r" + std::to_string(width) + "S" + E + "*r1A";
    for (const std::string& row : rows) job += E + "*b" + std::to_string(row.size()) + "W" + row;
    return job + E + "*rB\f";
}

// The image of the page's first raster-operation group, or its first stencil given as the gray samples
// of the image it stands for, as its frame decodes it.
std::vector<uint8_t> sourceRows(KPL::IKPLClassFactory* f, const KPL::shared_ptr<KPL::IDOMFixedPage>& page) {
    std::vector<uint8_t> rows;
    KPL::PValue flag;
    KPL::shared_ptr<KPL::IDOMNode> n = page->getFirstChild();
    if (KPL::objectCast<KPL::IDOMGroup>(n))
        for (n = n->getFirstChild(); n && !n->getProperty("RopSource", flag);) n = n->getNextSibling();
    auto* node = dynamic_cast<KPL::IDOMPathNode*>(n.get());
    auto* brush = node ? dynamic_cast<KPL::IDOMImageBrush*>(node->getFill().get()) : nullptr;
    if (!brush) return rows;
    KPL::shared_ptr<KPL::IImageFrame> frame = brush->getImage()->getImageFrame(f);
    const uint32_t stride = frame->getRawBytesPerRow();
    rows.resize(size_t(stride) * frame->getHeight());
    for (uint32_t y = 0; y < frame->getHeight(); ++y) frame->readScanLine(rows.data() + size_t(y) * stride, stride);
    if (dynamic_cast<KPL::IDOMMaskedBrush*>(brush))
        for (uint8_t& b : rows) b = uint8_t(~b);
    return rows;
}

TEST_F(Pcl5IdCacheTest, TrivialImagesAndTheImageStore) {
    auto rowsOf = [](uint32_t width, uint32_t height) {
        std::vector<std::string> rows;
        for (uint32_t y = 0; y < height; ++y) {
            std::string row;
            for (uint32_t x = 0; x < (width + 7) / 8; ++x) row += char(uint8_t(x * 37 + y * 11));
            rows.push_back(row);
        }
        return rows;
    };
    auto expected = [](const std::vector<std::string>& rows) {
        std::vector<uint8_t> out;
        for (const std::string& r : rows)
            for (char c : r) out.push_back(uint8_t(~uint8_t(c)));  // ones are black: gray samples are the complement
        return out;
    };
    struct Case {
        uint32_t width, height;
        const char* limit;  // ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS, null unset
        const char* kind;
    } const cases[] = {
        // Black and white under source transparency: stencils.
        {64, 64, nullptr, "Masked(Trivial"},  // 4096 pixels
        {64, 65, nullptr, "Masked(PCL"},
        {64, 64, "0", "Masked(PCL"},
        {8, 2, "16", "Masked(Trivial"},
        {8, 3, "16", "Masked(PCL"},
        {200, 120, nullptr, "Masked(PCL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        if (c.limit)
            setenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS", c.limit, 1);
        else
            unsetenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS");
        const std::vector<std::string> rows = rowsOf(c.width, c.height);
        auto i = run(monoRaster(c.width, rows));
        unsetenv("ORVO_PCL5_MAX_TRIVIAL_IMAGE_PIXELS");
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_NE(lastPage().find(c.kind), std::string::npos) << lastPage();
        // Stored images read back through the LZ4 store as they were sent.
        EXPECT_EQ(sourceRows(f(), pages[0]), expected(rows));
        EXPECT_EQ(i->device().storedImageBytes() > 0, std::string(c.kind) == "Masked(PCL");
    }
    // The store holds the bytes compressed.
    auto blank = run(monoRaster(800, std::vector<std::string>(400, std::string(100, '\0'))));
    EXPECT_GT(blank->device().storedImageBytes(), 0u);
    EXPECT_LT(blank->device().storedImageBytes(), 40000u / 10);
}

TEST(Pcl5StringIdOrder, ComparesBytesThenLengths) {
    struct Case {
        std::string a, b;
        int32_t result;
    };
    const Case cases[] = {
        {"ab", "abc", -1}, {"abc", "ab", 1}, {"abc", "abc", 0}, {"abd", "abc", 1},
        // Bytes compare as unsigned values.
        {"\xff", "a", 0xFF - 'a'}, {"a", "\xff", 'a' - 0xFF}, {"", "", 0}, {"", "xy", -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pcl5CompareStringIds(reinterpret_cast<const uint8_t*>(c.a.data()), int32_t(c.a.size()),
                                       reinterpret_cast<const uint8_t*>(c.b.data()), int32_t(c.b.size())),
                  c.result)
            << c.a << " " << c.b;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
