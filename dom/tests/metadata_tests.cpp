// The metadata object: per-category tables made on first write, copies, and
// enumerators that survive changes to the table.
#include <set>

#include "dommetadata.h"
#include "domtesthelpers.h"

namespace KPL::test {
namespace {

// The tests address a category by its bare index. Indexes 0 to 4 are valid, and a table belongs to
// one index only, so the same name can hold separate values in two categories.
class MetadataTest : public DOMTest {};

std::string utf8(const PValue& v) { return std::string(toUTF8SysString(v.getString())); }

TEST_F(MetadataTest, TablesAreMadePerCategoryOnFirstWrite) {
    shared_ptr<IDOMMetadata> md = IDOMMetadata::create(f());
    ASSERT_TRUE(md);
    PValue v;
    EXPECT_FALSE(md->getProperty(0, "Title", v));
    EXPECT_TRUE(md->removeProperty(0, "Title"));  // no table: still true
    // Neither the failed lookup nor the removal may make a table, so the enumerator is still null
    // here. Line by line, the same is then shown for category 0 after a write to category 3.
    EXPECT_FALSE(md->getPropertyEnumerator(0));
    EXPECT_TRUE(md->setProperty(3, "Title", PValue(u"Olvand PDF Output Test Suite")));
    EXPECT_FALSE(md->getProperty(0, "Title", v));
    EXPECT_FALSE(md->getPropertyEnumerator(0));
    ASSERT_TRUE(md->getProperty(3, "Title", v));
    EXPECT_EQ(utf8(v), "Olvand PDF Output Test Suite");
    EXPECT_TRUE(md->setProperty(3, "Title", PValue(int32_t(7))));  // replaces
    ASSERT_TRUE(md->getProperty(3, "Title", v));
    EXPECT_EQ(v.getInt(), 7);
    EXPECT_TRUE(md->removeProperty(3, "Title"));
    EXPECT_FALSE(md->getProperty(3, "Title", v));
}

TEST_F(MetadataTest, CategoriesOutsideTheFiveStoreNothing) {
    shared_ptr<IDOMMetadata> md = IDOMMetadata::create(f());
    PValue v;
    EXPECT_FALSE(md->setProperty(5, "x", PValue(int32_t(1))));
    // The largest 32-bit value would read as -1 if the index were treated as signed, and would
    // then pass a check against the upper bound alone.
    EXPECT_FALSE(md->setProperty(0xFFFFFFFFu, "x", PValue(int32_t(1))));
    EXPECT_FALSE(md->getProperty(5, "x", v));
    // True here does not mean that something was removed, only that the name is not there
    // afterwards.
    EXPECT_TRUE(md->removeProperty(5, "x"));
    EXPECT_FALSE(md->getPropertyEnumerator(5));
}

TEST_F(MetadataTest, CloneCopiesEveryTable) {
    shared_ptr<IDOMMetadata> md = IDOMMetadata::create(f());
    md->setProperty(0, "Title", PValue(u"T\u00e9st"));
    md->setProperty(0, "Subject", PValue(u"S"));
    md->setProperty(4, "Count", PValue(int32_t(3)));
    // A bare CClassParams is refused, and the refusal must leave the tables as they were: the copy
    // made next is expected to hold both categories.
    EXPECT_FALSE(md->init(CClassParams()));
    shared_ptr<IDOMMetadata> copy = cloneAs<IDOMMetadata>(md, f());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy.get(), md.get());
    PValue v;
    ASSERT_TRUE(copy->getProperty(0, "Title", v));
    EXPECT_EQ(v.getString(), u"T\u00e9st");
    ASSERT_TRUE(copy->getProperty(4, "Count", v));
    EXPECT_EQ(v.getInt(), 3);
    EXPECT_FALSE(copy->getProperty(1, "Title", v));
    // Independent tables.
    md->setProperty(0, "Title", PValue(u"changed"));
    ASSERT_TRUE(copy->getProperty(0, "Title", v));
    EXPECT_EQ(v.getString(), u"T\u00e9st");
}

TEST_F(MetadataTest, EnumeratorListsTheNamesAndSurvivesChanges) {
    shared_ptr<IDOMMetadata> md = IDOMMetadata::create(f());
    for (const char* n : {"Title", "Subject", "Author"}) md->setProperty(0, n, PValue(int32_t(1)));
    shared_ptr<IInputEnumRC<KPLSysString>> names = md->getPropertyEnumerator(0);
    ASSERT_TRUE(names);
    EXPECT_EQ(names->getCount(), 3u);
    // The table changes under the enumerator, and the object goes.
    for (int i = 0; i < 200; ++i) md->setProperty(0, "k" + std::to_string(i), PValue(int32_t(i)));
    // Title has not been read from the enumerator yet, so it can still turn up below only if the
    // enumerator does not look names up in the live table.
    md->removeProperty(0, "Title");
    md.reset();
    std::set<std::string> seen;
    KPLSysString n;
    while (names->next(&n)) seen.insert(std::string(n));
    EXPECT_EQ(seen, (std::set<std::string>{"Title", "Subject", "Author"}));
    names->reset();
    // Only three names exist, so skipping four fails. The reset that follows puts the position
    // back at the start whatever the failed skip did to it.
    EXPECT_FALSE(names->skip(4));
    names->reset();
    EXPECT_TRUE(names->skip(0));
    // Skipping exactly to the end still succeeds; the next read then reports the end, with a null
    // output pointer allowed.
    EXPECT_TRUE(names->skip(3));
    EXPECT_FALSE(names->next(nullptr));
}

}  // namespace
}  // namespace KPL::test
