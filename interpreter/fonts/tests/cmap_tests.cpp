// CMap decoding tables over CMaps that the CIDInit procedure set defines:
// codespace ranges of one to four bytes, CID and notdef ranges, usecmap
// chains, and the ranges and chains that are refused.
#include <gtest/gtest.h>

#include "fontprivate.h"
#include "fonttest.h"

namespace {

using fonttest::FontJob;

// Defines a CMap from its body (the part between begincmap and endcmap).
std::string defineCMap(const std::string& name, const std::string& body) {
    return "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /" + name + " def " + body +
           " endcmap CMapName currentdict /CMap defineresource pop end end";
}

// The table of the CMap the code leaves: 0 and the table, or the error code of building it.
int tableOf(FontJob& job, const std::string& code, std::shared_ptr<CMapTable>* out) {
    job.eval("/.testcmap " + code + " def");
    VmContext* ctx = job.ctx();
    const VmValue d = dictGet(ctx, ctx->userdict, nameFromCString(ctx, ".testcmap"));
    if (!vmIsType(d, VT_DICT)) return -1;
    return cmapTableBuild(ctx, vmDictOf(d), out);
}
int table(FontJob& job, const std::string& name, std::shared_ptr<CMapTable>* out) {
    return tableOf(job, "/" + name + " /CMap findresource", out);
}

// Decodes the bytes: "cid/length" per code.
std::string decode(const CMapTable& t, const std::string& bytes) {
    std::string out;
    int32_t pos = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    while (pos < int32_t(bytes.size())) {
        uint32_t code;
        int len;
        const int32_t cid = cmapDecode(t, s, int32_t(bytes.size()), &pos, &code, &len);
        out += (out.empty() ? "" : " ") + std::to_string(cid) + "/" + std::to_string(len);
    }
    return out;
}

TEST(CMapTable, DecodesCodesOfTheirCodespaceRanges) {
    FontJob job;
    // A mixed one- and two-byte codespace, as the Shift-JIS kind of CMaps have.
    job.eval(defineCMap("Mixed",
                        "2 begincodespacerange <00> <80> <8140> <9FFC> endcodespacerange "
                        "2 begincidrange <20> <7E> 1 <8140> <817E> 633 endcidrange "
                        "1 begincidchar <8141> 9000 endcidchar "
                        "1 beginnotdefrange <00> <1F> 7 endnotdefrange"));
    std::shared_ptr<CMapTable> t;
    ASSERT_EQ(table(job, "Mixed", &t), 0);
    struct Case {
        const char* bytes;
        const char* cids;
    };
    const Case cases[] = {
        {"A", "34/1"},
        {"A\x81\x40" "B", "34/1 633/2 35/1"},
        {"\x81\x41", "9000/2"},  // a cidchar inside a cidrange wins
        {"\x81\x42", "635/2"},
        {"\x05", "7/1"},          // a notdef range
        {"\x81\xFD", "0/2"},      // in the codespace, mapped nowhere
        {"\xA0\x41", "0/1 34/1"},  // outside every range: one byte of notdef
        {"\x81", "0/1"},           // a two-byte code cut short
    };
    for (const Case& c : cases) EXPECT_EQ(decode(*t, c.bytes), c.cids) << c.bytes;

    // Four-byte codes.
    job.eval(defineCMap("Four", "1 begincodespacerange <00000000> <FFFFFFFF> endcodespacerange "
                                "1 begincidrange <00010000> <000100FF> 5 endcidrange"));
    ASSERT_EQ(table(job, "Four", &t), 0);
    EXPECT_EQ(decode(*t, std::string("\x00\x01\x00\x02", 4)), "7/4");
}

TEST(CMapTable, UsecmapChainsAndWritingMode) {
    FontJob job;
    job.eval(defineCMap("Base", "1 begincodespacerange <0000> <FFFF> endcodespacerange "
                                "1 begincidrange <0000> <00FF> 100 endcidrange"));
    job.eval(defineCMap("Over", "/Base usecmap /WMode 1 def 1 begincidchar <0001> 7 endcidchar"));
    std::shared_ptr<CMapTable> t;
    ASSERT_EQ(table(job, "Over", &t), 0);
    EXPECT_EQ(t->wmode, 1);
    EXPECT_EQ(decode(*t, std::string("\x00\x01\x00\x02", 4)), "7/2 102/2");
    // Identity-V from the resources: two-byte codes are CIDs, written vertically.
    ASSERT_EQ(table(job, "Identity-V", &t), 0);
    EXPECT_EQ(t->wmode, 1);
    EXPECT_EQ(decode(*t, "\x12\x34"), "4660/2");
}

TEST(CMapTable, BadRangesAndCyclesAreRefused) {
    FontJob job;
    struct Case {
        const char* body;
        int error;
    };
    const Case cases[] = {
        {"1 begincodespacerange <80> <20> endcodespacerange", E_rangecheck},
        {"1 begincodespacerange <00> <FFFF> endcodespacerange", E_rangecheck},
        {"1 begincodespacerange <0000000000> <FFFFFFFFFF> endcodespacerange", E_rangecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <50> <40> 0 endcidrange", E_rangecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <40> <50> -1 endcidrange", E_rangecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <40> <50> (x) endcidrange", E_typecheck},
        {"1 begincodespacerange <00> <FF> endcodespacerange 1 begincidrange <00> <FF> 2147483600 endcidrange",
         E_rangecheck},
        {"1 begincidrange <00> <FF> 0 endcidrange", E_rangecheck},  // no codespace
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "Bad" + std::to_string(n++);
        job.eval(defineCMap(name, c.body));
        std::shared_ptr<CMapTable> t;
        EXPECT_EQ(table(job, name, &t), c.error) << c.body;
    }
    // CMaps that use one another in a ring.
    std::shared_ptr<CMapTable> t;
    EXPECT_EQ(tableOf(job, "<< /CodeSpaceRange [<00> <FF>] >> dup dup /UseCMap exch put", &t), E_invalidfont);
    EXPECT_EQ(tableOf(job, "<< /CodeSpaceRange [<00> <FF>] >> dup << /UseCMap 3 index >> /UseCMap exch put", &t),
              E_invalidfont);
    // A chain longer than any real one.
    EXPECT_EQ(tableOf(job, "<< /CodeSpaceRange [<00> <FF>] >> 10 { << /UseCMap 3 -1 roll >> } repeat", &t),
              E_limitcheck);
}

}  // namespace
