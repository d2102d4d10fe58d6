// Glyph tables of font records and the shared font operations.
#include <gtest/gtest.h>

#include "storefixture.h"

using disttest::Fixture;

namespace {

DistFont* addFont(Fixture& f, const char* key) {
    VmContext* c = f.ctx();
    DistState& s = f.state;
    if (s.fontCount == s.fontCapacity) {
        s.fontCapacity += 32;
        void* grown = s.fonts;
        EXPECT_EQ(memReallocPtr(c, &grown, sizeof(DistFont*) * size_t(s.fontCapacity)), 1);
        s.fonts = static_cast<DistFont**>(grown);
    }
    auto* font = static_cast<DistFont*>(memAllocZero(c, sizeof(DistFont)));
    font->index = s.fontCount;
    font->fontType = 2;
    font->cmapName = VM_EMPTY;
    font->descendantIndex = -1;
    font->parentIndex = -1;
    font->mergeParent = -1;
    font->fontKey = nameFromCString(c, key);
    s.fonts[s.fontCount++] = font;
    return font;
}

DistGlyphNode* glyph(Fixture& f, DistFont* font, VmValue key, VmValue fontKey, bool hash = true) {
    DistGlyphNode* g = distFontNewGlyph(f.ctx(), font, 4);
    EXPECT_TRUE(g);
    g->glyphKey = key;
    g->fontKey = fontKey;
    if (hash) {
        EXPECT_EQ(distGlyphHashInsert(f.ctx(), &font->glyphTable, g), 0);
    }
    return g;
}

TEST(GlyphTable, ListOnlyFirstInListOrderWins) {
    Fixture f;
    DistFont* font = addFont(f, "F");
    ASSERT_EQ(distGlyphHashInit(f.ctx(), &font->glyphTable, 0), 0);
    const VmValue a = nameFromCString(f.ctx(), "a"), instance = vmInt(77);
    DistGlyphNode* first = glyph(f, font, a, instance);
    DistGlyphNode* second = glyph(f, font, a, instance);
    DistGlyphNode* other = glyph(f, font, a, vmInt(78));
    EXPECT_EQ(font->glyphTable.entryCount, 0u);
    EXPECT_EQ(font->glyphs, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(first->glyphIndex, -1);
    EXPECT_EQ(first->charstringLength, 4);
    EXPECT_EQ(distFontFindGlyph(&f.content, font, a, instance, 0), first);
    EXPECT_EQ(distFontFindGlyph(&f.content, font, a, vmInt(78), 0), other);
    EXPECT_EQ(distFontFindGlyph(&f.content, font, nameFromCString(f.ctx(), "b"), instance, 0), nullptr);
    // Insert and remove do nothing on a list-only table.
    EXPECT_EQ(distGlyphHashRemove(f.ctx(), &font->glyphTable, first), 0);
}

TEST(GlyphTable, GrowsAtTheThousandTwentyFourthNode) {
    Fixture f;
    DistFont* font = addFont(f, "F");
    ASSERT_EQ(distGlyphHashInit(f.ctx(), &font->glyphTable, -5), 0);
    EXPECT_EQ(font->glyphTable.bucketCount, 256u);
    std::vector<DistGlyphNode*> nodes;
    for (int k = 0; k < 2100; ++k) {
        nodes.push_back(glyph(f, font, vmInt(k), vmInt(1)));
        const uint64_t expected = k + 1 < 1024 ? 256 : k + 1 < 2048 ? 512 : 768;
        ASSERT_EQ(font->glyphTable.bucketCount, expected) << k + 1;
    }
    EXPECT_EQ(font->glyphTable.entryCount, 2100u);
    for (int k = 0; k < 2100; ++k) ASSERT_EQ(distFontFindGlyph(&f.content, font, vmInt(k), vmInt(1), 0), nodes[size_t(k)]);
    // Removing unlinks the cell only; a node not in its chain is undefined.
    EXPECT_EQ(distGlyphHashRemove(f.ctx(), &font->glyphTable, nodes[5]), 0);
    EXPECT_EQ(distFontFindGlyph(&f.content, font, vmInt(5), vmInt(1), 0), nullptr);
    EXPECT_EQ(distGlyphHashRemove(f.ctx(), &font->glyphTable, nodes[5]), E_undefined);
    EXPECT_EQ(font->glyphTable.entryCount, 2099u);
    EXPECT_EQ(distFontFindGlyph(&f.content, font, vmInt(6), vmInt(1), 0), nodes[6]);
}

TEST(GlyphTable, FixedCountDoesNotGrowAndFreeResets) {
    Fixture f;
    DistFont* font = addFont(f, "F");
    ASSERT_EQ(distGlyphHashInit(f.ctx(), &font->glyphTable, 7), 0);
    for (int k = 0; k < 100; ++k) glyph(f, font, vmInt(k), vmInt(0));
    EXPECT_EQ(font->glyphTable.bucketCount, 7u);
    EXPECT_EQ(distFontFindGlyph(&f.content, font, vmInt(99), vmInt(0), 0)->glyphKey, vmInt(99));
    distGlyphHashFree(f.ctx(), &font->glyphTable);
    EXPECT_EQ(font->glyphTable.bucketCount, 0u);
    EXPECT_EQ(font->glyphTable.entryCount, 0u);
    EXPECT_EQ(font->glyphTable.flags, 0u);
    // The list still finds them.
    EXPECT_EQ(distFontFindGlyph(&f.content, font, vmInt(42), vmInt(0), 0)->glyphKey, vmInt(42));
}

TEST(GlyphTable, FollowRootFindsTheMergeParentsGlyphs) {
    Fixture f;
    DistFont* root = addFont(f, "Root");
    DistFont* middle = addFont(f, "Middle");
    DistFont* leaf = addFont(f, "Leaf");
    middle->mergeParent = root->index;
    leaf->mergeParent = middle->index;
    DistGlyphNode* g = glyph(f, root, vmInt(3), vmInt(9), false);
    EXPECT_EQ(distFontFindGlyph(&f.content, leaf, vmInt(3), vmInt(9), 0), nullptr);
    EXPECT_EQ(distFontFindGlyph(&f.content, leaf, vmInt(3), vmInt(9), 0x101), g);
    EXPECT_EQ(distFontFindGlyph(&f.content, leaf, vmInt(3), vmInt(9), 0x100), nullptr);
    // A merge chain that loops still ends.
    root->mergeParent = leaf->index;
    distFontFindGlyph(&f.content, leaf, vmInt(3), vmInt(9), 1);
}

TEST(GlyphTable, FreeGlyphReleasesItsUnicodeValue) {
    Fixture f;
    DistFont* font = addFont(f, "F");
    VmString* u = vmNewStringFrom(f.ctx(), "\x00\x41", 2, 0);
    DistGlyphNode* g = glyph(f, font, vmInt(1), vmInt(1), false);
    objAddRef(vmVal(u));
    g->unicode = vmVal(u);
    EXPECT_EQ(u->h.refs, 2);
    font->glyphs = nullptr;
    distFreeGlyph(f.ctx(), g);
    EXPECT_EQ(u->h.refs, 1);
    objRelease(f.ctx(), vmVal(u));
}

TEST(Fonts, MarkingFollowsDependenciesAndCompositeUsers) {
    Fixture f;
    VmContext* c = f.ctx();
    f.content.usedFonts = vmNewDict(c, 8, 0);
    DistFont* cid = addFont(f, "CIDFont");
    cid->fontType = 9;
    cid->fontKindFlags = DIST_FONTKIND_CID;
    DistFont* composite = addFont(f, "Composite");
    composite->fontType = 0;
    composite->cmapName = nameFromCString(c, "Identity-H");
    composite->descendantIndex = cid->index;
    DistFont* other = addFont(f, "OtherComposite");
    other->fontType = 0;
    other->cmapName = nameFromCString(c, "UniJIS-UCS2-H");
    other->descendantIndex = 99;
    DistFont* type3 = addFont(f, "Type3");
    DistFont* used = addFont(f, "UsedByType3");
    auto* dep = static_cast<DistFontDependency*>(memAllocZero(c, sizeof(DistFontDependency)));
    dep->index = used->index;
    type3->dependencies = dep;
    // A dependency back to the first record: marking still ends.
    auto* back = static_cast<DistFontDependency*>(memAllocZero(c, sizeof(DistFontDependency)));
    back->index = type3->index;
    used->dependencies = back;

    ASSERT_EQ(distMarkFontUsed(c, &f.content, cid->index), 0);
    EXPECT_TRUE(cid->captureFlags & DIST_FONT_USED);
    EXPECT_TRUE(composite->captureFlags & DIST_FONT_USED);
    EXPECT_FALSE(other->captureFlags & DIST_FONT_USED);
    const VmValue entry = dictGet(c, f.content.usedFonts, nameFromCString(c, "CIDFont"));
    EXPECT_EQ(entry, nameFromCString(c, "CIDFont") | VM_EXECBIT);

    ASSERT_EQ(distMarkFontUsed(c, &f.content, type3->index), 0);
    EXPECT_TRUE(type3->captureFlags & DIST_FONT_USED);
    EXPECT_TRUE(used->captureFlags & DIST_FONT_USED);
    EXPECT_EQ(distMarkFontUsed(c, &f.content, 50), E_rangecheck);
}

TEST(Fonts, EmbeddedCompositeWithoutCMapIsNotMarked) {
    Fixture f;
    DistFont* base = addFont(f, "Base");
    base->fontType = 0;
    base->captureFlags = DIST_FONT_EMBED;
    DistFont* derived = addFont(f, "Derived");
    derived->parentIndex = base->index;
    ASSERT_EQ(distMarkFontUsed(f.ctx(), &f.content, derived->index), 0);
    EXPECT_FALSE(derived->captureFlags & DIST_FONT_USED);
    base->cmapName = nameFromCString(f.ctx(), "Identity-H");
    ASSERT_EQ(distMarkFontUsed(f.ctx(), &f.content, derived->index), 0);
    EXPECT_TRUE(derived->captureFlags & DIST_FONT_USED);
}

TEST(Fonts, FreeingAllRecords) {
    Fixture f;
    DistFont* a = addFont(f, "A");
    addFont(f, "B");
    ASSERT_EQ(distGlyphHashInit(f.ctx(), &a->glyphTable, -1), 0);
    for (int k = 0; k < 10; ++k) glyph(f, a, vmInt(k), vmInt(0));
    distFreeFontRecords(f.ctx(), &f.content);
    EXPECT_EQ(f.state.fontCount, 0);
    EXPECT_EQ(f.state.fonts, nullptr);
}

TEST(Fonts, GlyphEntriesHoldTheirUnicodeValues) {
    Fixture f;
    VmContext* c = f.ctx();
    VmString* u = vmNewStringFromC(c, "u");
    auto* entries = static_cast<DistGlyphEntry*>(memAllocZero(c, 2 * sizeof(DistGlyphEntry)));
    DistGlyphEntry source[2]{};
    source[0].unicode = vmVal(u);
    source[0].outputCode = 0x104;
    source[1].unicode = vmInt(65);
    distCopyGlyphEntries(source, entries, 2);
    EXPECT_EQ(u->h.refs, 2);
    EXPECT_EQ(entries[0].outputCode, 0x104);
    distReleaseGlyphEntry(c, &entries[0]);
    EXPECT_EQ(u->h.refs, 1);
    EXPECT_EQ(entries[0].unicode, 0u);
    distCopyGlyphEntries(source, entries, 1);
    distFreeGlyphEntries(c, entries, 2);
    EXPECT_EQ(u->h.refs, 1);
    distClearGlyphEntry(&source[0]);
    EXPECT_EQ(source[0].outputCode, 0);
    objRelease(c, vmVal(u));
}

TEST(Fonts, SubsetPrefix) {
    const struct {
        const char* name;
        int prefixed;
    } cases[] = {{"ABCDEF+Times", 1}, {"ABCDEf+Times", 0}, {"ABCDE+Times", 0}, {"ABCDEF-Times", 0},
                 {"ABCDEF+", 1},      {"ABCDEF", 0},       {"", 0},            {nullptr, 0}};
    for (const auto& c : cases) EXPECT_EQ(distHasSubsetPrefix(c.name), c.prefixed) << (c.name ? c.name : "null");
}

TEST(Fonts, CharacterCollections) {
    Fixture f;
    VmContext* c = f.ctx();
    const struct {
        const char* name;
        int ok;
        const char* registry;
        const char* ordering;
        int supplement;
    } cases[] = {{"Reg-Japan1-6", 1, "Reg", "Japan1", 6}, {"Reg-GB1-x", 1, "Reg", "GB1", 0},
                 {"A-B-+12z", 1, "A", "B", 12},             {"Reg-Japan1", 0, "", "", 0},
                 {"Reg-Japan1-6-x", 0, "", "", 0},        {"Reg--6", 0, "", "", 0},
                 {"-Japan1-6", 0, "", "", 0},               {"Reg-Japan1-", 0, "", "", 0}};
    for (const auto& k : cases) {
        VmValue r = 0, o = 0;
        int32_t s = -1;
        EXPECT_EQ(distParseCharacterCollection(c, nameFromCString(c, k.name), &r, &o, &s), k.ok) << k.name;
        if (!k.ok) continue;
        EXPECT_EQ(std::string(nameText(r), nameLength(r)), k.registry);
        EXPECT_EQ(std::string(nameText(o), nameLength(o)), k.ordering);
        EXPECT_EQ(s, k.supplement);
    }
    VmValue r = 0, o = 0;
    int32_t s = 0;
    EXPECT_EQ(distParseCharacterCollection(c, vmInt(3), &r, &o, &s), 0);
}

TEST(Fonts, PredefinedCMapsByLevel) {
    Fixture f;
    VmContext* c = f.ctx();
    const struct {
        const char* cmap;
        int from;  // first level that has it
    } cases[] = {{"GB-EUC-H", 12}, {"H", 12},          {"UniJIS-UCS2-H", 13}, {"GBK2K-V", 14},
                 {"UniGB-UTF16-H", 15}, {"Identity-H", 99}, {"UniJIS-UCS2", 99}};
    for (const auto& k : cases)
        for (int level : {11, 12, 13, 14, 15, 16, 17, 18, 19, 20}) {
            f.state.compatLevel = level;
            const int expected = level < 18 || level == 20 ? (level >= k.from ? 1 : 0) : 0;
            EXPECT_EQ(distCMapIsPredefined(&f.content, nameFromCString(c, k.cmap)), expected) << k.cmap << " " << level;
        }
    f.state.compatLevel = 17;
    EXPECT_EQ(distCMapIsPredefined(&f.content, VM_EMPTY), 0);
    EXPECT_EQ(distCMapIsPredefined(&f.content, vmInt(1)), 0);
}

}  // namespace
