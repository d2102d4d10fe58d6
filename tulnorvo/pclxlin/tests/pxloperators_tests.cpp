// The operator table: its size and order, the flags of the structure
// operators, and the tags between operators that are none.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "pxloperators.h"

namespace TulnOrvo::test {
namespace {

TEST(PxlOperatorTest, TableShape) {
    size_t count = 0;
    const CPxlOperatorEntry* table = getPxlOperatorTable(count);
    ASSERT_EQ(count, 90u);
    std::set<std::string> names;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(table[i].name);
        // The table's names carry the prefix ePO, while pxlOperatorName gives them without it, as
        // the lookup test expects.
        EXPECT_EQ(std::strncmp(table[i].name, "ePO", 3), 0);
        EXPECT_TRUE(names.insert(table[i].name).second);
        // Strictly rising tags also rule out a tag that occurs twice. The first entry has no
        // neighbour to compare with.
        if (i) {
            EXPECT_GT(table[i].tag, table[i - 1].tag);
        }
        // The flag is 0 up to EndPage, 0x44, and 1 for the tags after it.
        EXPECT_EQ(table[i].flag, table[i].tag <= 0x44 ? 0u : 1u);
        // Comparing addresses shows that the lookup returns the table's own entry.
        EXPECT_EQ(findPxlOperator(table[i].tag), &table[i]);
    }
}

TEST(PxlOperatorTest, Lookup) {
    struct Case {
        uint32_t tag;
        const char* name;  // null: no operator
    };
    // Tags in the gaps and beyond both ends must give null. 0x141 has 0x41 as its low byte, so a
    // lookup that cut the tag to eight bits would find BeginSession.
    const Case cases[] = {
        {0x41, "BeginSession"}, {0x44, "EndPage"},      {0x45, nullptr},         {0x46, nullptr},
        {0x4A, nullptr},        {0x4E, nullptr},        {0x59, nullptr},         {0x5A, nullptr},
        {0x84, "CloseSubPath"}, {0x87, nullptr},        {0x90, nullptr},         {0x91, "ArcPath"},
        {0x9A, nullptr},        {0x9B, "LinePath"},     {0x9C, nullptr},         {0xA3, "RoundRectanglePath"},
        {0xA4, nullptr},        {0xA7, nullptr},        {0xB7, nullptr},         {0xB9, "ScanLineRel"},
        {0xBA, nullptr},        {0xBE, nullptr},        {0xBF, "Passthrough"},   {0x00, nullptr},
        {0x40, nullptr},        {0xC0, nullptr},        {0xFF, nullptr},         {0x141, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const CPxlOperatorEntry* e = findPxlOperator(c.tag);
        if (!c.name) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_STREQ(pxlOperatorName(*e), c.name);
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test
