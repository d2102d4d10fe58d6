// Composite TrueType glyphs followed into component nodes: nested
// components, records of every size, self-reference, depth, records past
// the end and entries that are not glyph data.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "distttglyphs.h"
#include "fonttest.h"
#include "pdfcheck.h"

namespace {

// Runs distCaptureGlyphComponents over glyph data from three sources: an array of PostScript
// strings, hand-built loca and glyf arrays, and sfnt bytes parsed by distSfntGlyphs. A
// DistTrueTypeGlyphs describes the source, and the capture adds the components it reaches to the
// glyph list of a DistFont. The tests turn that list into text or sorted numbers, compare it with
// the expected closure, then hand the record to freeNodes. The sfnt tests also call
// distTrueTypeGlyph directly, after distSfntGlyphs has filled the description it reads.
const char* const kDirectory = "[ <00010000000000100010> <00010000000000100010> <FFFF0000000000100010002000010000000000000000> <FFFF000000000010001000A10002000000004000000000004000000000040000> <00010000000000100010> <FFFF0000000000100010000000050000> <FFFF00000000001000100020000100> <FFFF0000000000100010002000080000000000010000> 42 <FFFF00000000001000100000000A0000> <FFFF00000000001000100000000B0000> <FFFF00000000001000100000000C0000> <FFFF00000000001000100000000D0000> <FFFF00000000001000100000000E0000> <FFFF00000000001000100000000F0000> <FFFF0000000000100010000000100000> <FFFF0000000000100010000000110000> <FFFF0000000000100010000000120000> <FFFF0000000000100010000000130000> <FFFF0000000000100010000000140000> <FFFF0000000000100010000000150000> <FFFF0000000000100010000000160000> <FFFF0000000000100010000000170000> <FFFF0000000000100010000000180000> <FFFF0000000000100010000000190000> <FFFF00000000001000100000001A0000> <FFFF00000000001000100000001B0000> <FFFF00000000001000100000001C0000> <FFFF00000000001000100000001D0000> <FFFF00000000001000100000001E0000> <FFFF00000000001000100000001F0000> <00010000000000100010> ]";

// The glyph indices of the root's nodes, in list order.
std::string indices(const DistFont& f) {
    // A space follows each index, the last one too, so the expected strings end in a space and an
    // empty list gives "".
    std::string s;
    for (const DistGlyphNode* n = f.glyphs; n; n = n->next) s += std::to_string(n->glyphIndex) + " ";
    return s;
}

// Nodes and hash table are released through the context they were captured with, so a filled
// record has to come here before it goes out of scope.
void freeNodes(VmContext* ctx, DistFont& f) {
    for (DistGlyphNode* n = f.glyphs; n;) {
        // The link is read first because the node is gone after distFreeGlyph.
        DistGlyphNode* next = n->next;
        distFreeGlyph(ctx, n);
        n = next;
    }
    f.glyphs = nullptr;
    distGlyphHashFree(ctx, &f.glyphTable);
}

TEST(TrueTypeComponents, CompositeGlyphsBringTheirComponents) {
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    job.job().clearStack();
    // The array's position is the glyph index: entry 8 is the integer 42, and entries 9 to 30 each
    // name the next entry, ending at the simple glyph 31.
    job.job().run(kDirectory);
    ASSERT_TRUE(vmHas(ctx, 1));
    const VmValue directory = vmArg(ctx, 0);
    // No loca or glyf here: the glyph data come from the directory array, which stays on the
    // operand stack until the end of the test.
    DistTrueTypeGlyphs glyphs{directory, nullptr, 0, nullptr, 0};
    // Node lists read newest first, and a component is added before its own components. Glyph 3
    // names 2, then 4: 2 goes in, its components 1 and 0 follow, then 4, which reads back as "4 0
    // 1 2". Glyph 3's first record has flags 00A1 (word arguments, more records, two-by-two
    // matrix), so it takes 4 + 4 + 8 = 16 bytes; a wrong size would lose glyph 4. The chain from 9
    // stops at 25, its sixteenth level, though the data go on to 31.
    const struct {
        const char* name;
        int32_t glyph;
        std::string nodes;
    } cases[] = {
        {"two simple components", 2, "0 1 "},
        {"a composite component brings its own; words and a matrix make 16 bytes", 3, "4 0 1 2 "},
        {"a glyph calling itself adds nothing", 5, ""},
        {"a record past the end of the data ends the walk", 6, ""},
        {"an entry that is not a string is skipped", 7, "1 "},
        {"a chain is followed 16 levels deep", 9, "25 24 23 22 21 20 19 18 17 16 15 14 13 12 11 10 "},
        {"a simple glyph has no components", 31, ""},
    };
    for (const auto& c : cases) {
        DistFont record{};
        ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, c.glyph), 0) << c.name;
        EXPECT_EQ(indices(record), c.nodes) << c.name;
        // Again: nothing more.
        ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, c.glyph), 0) << c.name;
        EXPECT_EQ(indices(record), c.nodes) << c.name << " (again)";
        for (const DistGlyphNode* n = record.glyphs; n; n = n->next) {
            EXPECT_EQ(n->advance, -1);
            // Length of the whole glyph entry: glyph 2 has a header of 10 bytes and two records of
            // 6, which is 22; the chain glyphs have one record, which is 16; the simple ones are a
            // bare header of 10.
            EXPECT_EQ(n->charstringLength, n->glyphIndex == 2 ? 22 : n->glyphIndex >= 10 ? 16 : 10) << n->glyphIndex;
        }
        freeNodes(ctx, record);
    }
    // From loca offsets into glyf bytes: glyph 1 is composite over glyph 0.
    const uint8_t glyf[] = {0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x10, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0x10, 0, 0x10,
                            0, 0, 0, 0, 0, 0};
    // One offset more than there are glyphs: glyph k lies between loca[k] and loca[k + 1], so
    // glyph 1 is bytes 10 to 25. The count passed below is therefore 2.
    const int64_t loca[3] = {0, 10, 26};
    DistTrueTypeGlyphs fromLoca{0, loca, 2, glyf, sizeof glyf};
    DistFont record{};
    ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &fromLoca, 1), 0);
    EXPECT_EQ(indices(record), "0 ");
    freeNodes(ctx, record);
    // Offsets past the glyf bytes give no data.
    const int64_t bad[3] = {0, 10, 400};
    // Glyph 1 would now end at 400 in an array of 26 bytes. The capture still returns 0, so
    // unusable data count as a glyph without components, not as an error.
    DistTrueTypeGlyphs broken{0, bad, 2, glyf, sizeof glyf};
    ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &broken, 1), 0);
    EXPECT_EQ(indices(record), "");
    job.job().clearStack();
}

TEST(TrueTypeComponents, ComponentsSharedAlongManyPathsAreWalkedOnce) {
    // Glyphs 0 to 15 each hold eight components, all glyph k + 1; glyph 16 is
    // simple: walked once a path, that is 8^15 walks.
    std::vector<uint8_t> glyf;
    std::vector<int64_t> loca;
    for (int k = 0; k <= 16; ++k) {
        // Taken before the glyph's bytes are appended, so it is the glyph's start: 0, 58, 116 and
        // so on, as a composite has 10 + 8 * 6 = 58 bytes.
        loca.push_back(int64_t(glyf.size()));
        const uint8_t header[10] = {uint8_t(k < 16 ? 0xFF : 0), uint8_t(k < 16 ? 0xFF : 1), 0, 0, 0, 0, 0, 0x10, 0,
                                    0x10};
        glyf.insert(glyf.end(), header, header + 10);
        if (k == 16) break;
        for (int r = 0; r < 8; ++r) {
            // Flag 0x20 says another record follows, so the eighth record leaves it clear to end
            // the list. The arguments are two single bytes, which makes 6 bytes a record.
            const uint8_t record[6] = {0, uint8_t(r < 7 ? 0x20 : 0), 0, uint8_t(k + 1), 0, 0};
            glyf.insert(glyf.end(), record, record + 6);
        }
    }
    // The closing offset gives the last glyph its end; without it glyph 16 would have no length.
    loca.push_back(int64_t(glyf.size()));
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    // Points into both vectors, so neither may grow from here on. The 18 offsets describe 17
    // glyphs.
    DistTrueTypeGlyphs glyphs{0, loca.data(), int32_t(loca.size() - 1), glyf.data(), glyf.size()};
    DistFont record{};
    ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, 0), 0);
    // Glyph 16 sits at level 16, just inside the depth limit, so the full chain appears, each
    // glyph once despite eight references to it.
    EXPECT_EQ(indices(record), "16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1 ");
    freeNodes(ctx, record);
}

// The glyf and loca tables of an sfnt program, read only inside its bytes.
TEST(TrueTypeComponents, SfntTablesReadInsideTheirBytes) {
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    using Bytes = std::vector<uint8_t>;
    // Sfnt numbers are big-endian, high byte first.
    auto u16 = [](Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); };
    auto u32 = [&](Bytes& b, uint32_t v) { u16(b, v >> 16), u16(b, v & 0xFFFF); };
    // Tables of the given tags, offsets and lengths; then the bytes given.
    auto program = [&](const std::vector<std::tuple<const char*, uint32_t, uint32_t>>& tables, const Bytes& body) {
        Bytes b;
        u32(b, 0x00010000);
        u16(b, uint32_t(tables.size()));
        // The three search fields of the header, left zero, as are the table checksums below.
        u16(b, 0), u16(b, 0), u16(b, 0);
        for (const auto& [tag, offset, length] : tables) {
            b.insert(b.end(), tag, tag + 4);
            // Offsets are written as given, counted from the start of the file, so callers must
            // allow for 12 bytes of header and 16 for each table.
            u32(b, 0), u32(b, offset), u32(b, length);
        }
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // After a directory of three tables (12 + 48 bytes): head (54 bytes, short offsets), loca of three
    // glyphs (offsets 0, 10, 10, 30 in words of 2), glyf of 60 bytes.
    Bytes body(54, 0);
    // Short offsets are stored halved: 5 stands for byte 10 and 15 for byte 30. The repeated 5
    // makes glyph 1 empty.
    for (uint32_t v : {0u, 5u, 5u, 15u}) u16(body, v);
    // Each glyf byte holds its own position, so the first byte of a glyph tells where it was read
    // from.
    for (int k = 0; k < 60; ++k) body.push_back(uint8_t(k));
    const Bytes good = program({{"head", 60, 54}, {"loca", 114, 8}, {"glyf", 122, 60}}, body);
    DistTrueTypeGlyphs g{};
    ASSERT_EQ(distSfntGlyphs(good.data(), good.size(), &g), 0);
    EXPECT_EQ(g.locaCount, 3);
    const uint8_t* bytes = nullptr;
    size_t length = 0;
    const struct {
        int32_t index;
        bool found;
        size_t length;
    } glyphs[] = {{0, true, 10}, {1, true, 0}, {2, true, 20}, {3, false, 0}, {-1, false, 0}};
    // An empty glyph is found with length 0, which differs from an index outside 0 to 2, where
    // nothing is found and the length is not looked at.
    for (const auto& k : glyphs) {
        EXPECT_EQ(distTrueTypeGlyph(ctx, &g, k.index, &bytes, &length), k.found) << k.index;
        if (k.found) {
            EXPECT_EQ(length, k.length) << k.index;
        }
    }
    EXPECT_TRUE(distTrueTypeGlyph(ctx, &g, 2, &bytes, &length) && bytes[0] == 10);  // after the empty glyph 1
    // Offsets past glyf give no glyph; tables that are missing or pass the end give no tables.
    Bytes far = body;
    // High byte of the fourth loca entry: 0x7F0F doubled is 65054, far beyond the 60 bytes of
    // glyf. Only glyph 2 ends there, so the tables are still accepted and glyph 0 can still be
    // read.
    far[54 + 6] = 0x7F;  // the last offset far past glyf
    const Bytes farProgram = program({{"head", 60, 54}, {"loca", 114, 8}, {"glyf", 122, 60}}, far);
    ASSERT_EQ(distSfntGlyphs(farProgram.data(), farProgram.size(), &g), 0);
    EXPECT_FALSE(distTrueTypeGlyph(ctx, &g, 2, &bytes, &length));
    EXPECT_TRUE(distTrueTypeGlyph(ctx, &g, 0, &bytes, &length));
    // A collection is read at its first font, whose table offsets count from the collection's start.
    auto collection = [&](uint32_t fonts, uint32_t first) {
        Bytes b = {'t', 't', 'c', 'f'};
        u32(b, 0x00010000), u32(b, fonts), u32(b, first);
        // The collection header takes 16 bytes, so each offset is 16 more than in the plain
        // program: 60 becomes 76.
        const Bytes inner = program({{"head", 76, 54}, {"loca", 130, 8}, {"glyf", 138, 60}}, body);
        b.insert(b.end(), inner.begin(), inner.end());
        return b;
    };
    const Bytes ttc = collection(1, 16);
    ASSERT_EQ(distSfntGlyphs(ttc.data(), ttc.size(), &g), 0);
    EXPECT_EQ(g.locaCount, 3);
    EXPECT_TRUE(distTrueTypeGlyph(ctx, &g, 2, &bytes, &length) && length == 20 && bytes[0] == 10);
    // The short head ends at 40, before the field at byte 50 that gives the loca format. The
    // directory case claims 200 tables, 3212 bytes with the header, in 14 bytes.
    const struct {
        const char* name;
        Bytes sfnt;
    } refused[] = {
        {"a collection of no font", collection(0, 16)},
        {"a collection's font past its end", collection(1, 100000)},
        {"no loca", program({{"head", 60, 54}, {"glyf", 122, 60}}, body)},
        {"glyf passing the end", program({{"head", 60, 54}, {"loca", 114, 8}, {"glyf", 122, 6000}}, body)},
        {"a head too short", program({{"head", 60, 40}, {"loca", 114, 8}, {"glyf", 122, 60}}, body)},
        {"a directory passing the end", Bytes{0, 1, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 'h', 'e'}},
        {"too short for a directory", Bytes{0, 1, 0}},
    };
    for (const auto& k : refused) {
        EXPECT_EQ(distSfntGlyphs(k.sfnt.data(), k.sfnt.size(), &g), E_invalidfont) << k.name;
        // g was filled by the collection above, so this also shows that a refused program leaves
        // no earlier loca table behind.
        EXPECT_EQ(g.locaTable, nullptr) << k.name;
    }
}

// Every composite glyph of DejaVu Sans, read from its glyf table, brings the
// component closure that fontTools finds in the same table.
TEST(TrueTypeComponents, DejaVuSansClosuresAgreeWithFontTools) {
    const char* const path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    // Prints a line for each composite: its index, then the indices of its closure in rising
    // order, without the glyph itself. The loop below builds the same text.
    const std::string script =
        "from fontTools.ttLib import TTFont\n"
        "f = TTFont('" + std::string(path) + "')\n"
        "g = f['glyf']\n"
        "order = f.getGlyphOrder()\n"
        "def closure(name, seen):\n"
        "    for c in g[name].getComponentNames(g):\n"
        "        if c not in seen:\n"
        "            seen.add(c)\n"
        "            closure(c, seen)\n"
        "    return seen\n"
        "for i, name in enumerate(order):\n"
        "    if g[name].isComposite():\n"
        "        print(i, *sorted(order.index(c) for c in closure(name, set()) - {name}))\n";
    const std::string file = "/tmp/ttclosure-" + std::to_string(::getpid()) + ".py";
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // python reads it.
    std::ofstream(file) << script;
    std::string expected;
    // Debian's python3-fonttools (scripts/install-deps.sh), for the system interpreter.
    ASSERT_EQ(disttest::runTool("/usr/bin/python3 " + file, &expected), 0) << expected;
    std::remove(file.c_str());
    fonttest::FontJob job;
    VmContext* ctx = job.ctx();
    const std::vector<uint8_t> ttf = fonttest::readFile(path);
    DistTrueTypeGlyphs glyphs{};
    ASSERT_EQ(distSfntGlyphs(ttf.data(), ttf.size(), &glyphs), 0);
    std::string found;
    size_t composites = 0;
    for (int32_t g = 0; g < glyphs.locaCount; ++g) {
        const uint8_t* bytes = nullptr;
        size_t length = 0;
        // The length test comes before the bytes are read, since an empty glyph is found with
        // length 0. A contour count of -1, bytes FF FF, marks a composite.
        if (!distTrueTypeGlyph(ctx, &glyphs, g, &bytes, &length) || length < 2 || bytes[0] != 0xFF || bytes[1] != 0xFF)
            continue;
        ++composites;
        DistFont record{};
        ASSERT_EQ(distCaptureGlyphComponents(ctx, nullptr, &record, &record, &glyphs, g), 0) << g;
        std::vector<int32_t> indices;
        for (const DistGlyphNode* n = record.glyphs; n; n = n->next) indices.push_back(n->glyphIndex);
        // The list is in capture order, so it is sorted to match the script's output.
        std::sort(indices.begin(), indices.end());
        found += std::to_string(g);
        for (int32_t i : indices) found += " " + std::to_string(i);
        found += "\n";
        freeNodes(ctx, record);
    }
    // Keeps the comparison from passing on two empty or nearly empty texts.
    EXPECT_GT(composites, 500u);
    EXPECT_EQ(found, expected);
}

}  // namespace
