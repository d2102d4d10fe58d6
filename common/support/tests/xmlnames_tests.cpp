// Interned names: one record per text in the process, the standard
// vocabulary in the lock-free static table, and the release when the last
// user leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kplxmlnames.h"

namespace KPL {
namespace {

// Holds one table user for the length of a test. Registration comes before the pre-interning, and
// the matching unregister releases the records, so no test may keep a record pointer beyond its
// end. The pairing also matters to NamesLifetime, which requires a user count of 0 when it starts.
class NamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        CKplNameTable::registerUser();
        internStandardXmlNames();
    }
    void TearDown() override { CKplNameTable::unregisterUser(); }
};

TEST_F(NamesTest, OneRecordPerTextAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kNames = 200;
    std::vector<std::vector<CKplNameData*>> seen(kThreads);
    // Holds the threads back until they have all been created, so that their interning overlaps
    // instead of running one thread after the other.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            // 7 and 200 share no factor, so i * 7 + t * 13 modulo 200 visits each name once per
            // thread: thread 0 takes 0, 7, 14 and so on, thread 1 takes 13, 20, 27.
            for (int i = 0; i < kNames; ++i) {
                // Every thread interns the same new names, in a different order, and a standard one.
                const int n = (i * 7 + t * 13) % kNames;
                // A thread appends to its own seen[t] only, and the outer vector has its full size
                // before the threads start, so no lock is needed here.
                seen[t].push_back(CKplNameTable::internName("threaded-" + std::to_string(n)));
                if (t == 0) internStandardXmlNames();  // a second root set up while others intern
                EXPECT_EQ(CKplNameTable::internName("FixedPage"), xmlName(EXmlName::FixedPage));
            }
        });
    go = true;
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kNames; ++i) {
        // Interning the text once more gives the reference pointer; the records the threads
        // collected under the same text, one from each of the 8, must be that very pointer.
        CKplNameData* first = CKplNameTable::internName("threaded-" + std::to_string(i));
        EXPECT_EQ(first->view(), "threaded-" + std::to_string(i));
        for (int t = 0; t < kThreads; ++t)
            for (CKplNameData* r : seen[t]) {
                if (r->view() == first->view()) {
                    EXPECT_EQ(r, first);
                }
            }
    }
}

TEST_F(NamesTest, StandardTextsNeverEnterTheDynamicTable) {
    const uint32_t before = CKplNameTable::getDynamicCount();
    for (const char* text : {"FixedPage", "Glyphs", "http://schemas.openxps.org/oxps/v1.0", "version"}) {
        SCOPED_TRACE(text);
        CKplNameData* r = CKplNameTable::internName(text);
        EXPECT_TRUE(CKplNameTable::getTable(true).contains(CKplNameKey{text, uint32_t(strlen(text))}));
        EXPECT_EQ(r->view(), text);
    }
    EXPECT_EQ(CKplNameTable::internName("FixedPage"), xmlName(EXmlName::FixedPage));
    EXPECT_EQ(CKplNameTable::getDynamicCount(), before);
    // A text outside the vocabulary raises the dynamic count by one and leaves the static table at
    // its fixed size.
    CKplNameTable::internName("not-a-standard-name");
    EXPECT_EQ(CKplNameTable::getDynamicCount(), before + 1);
    EXPECT_EQ(CKplNameTable::getTable(true).getCount(), kStandardXmlNameCount);
}

TEST_F(NamesTest, TextsCompareByLengthAndBytes) {
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {"", "", true},
        {"ab", std::string("ab\0", 3), false},
        {std::string("a\0b", 3), std::string("a\0b", 3), true},
        {"FlipY", "Flipy", false},
        {"Name", "name", false},
        {"x", "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + "/" + c.b);
        // The length is passed along, so a zero byte is part of the text: "ab" with length 2 and
        // "ab\0" with length 3 get two records.
        CKplNameData* a = CKplNameTable::internName(c.a.data(), uint32_t(c.a.size()));
        CKplNameData* b = CKplNameTable::internName(c.b.data(), uint32_t(c.b.size()));
        EXPECT_EQ(a == b, c.same);
        EXPECT_EQ(a->view(), c.a);
        EXPECT_EQ(b->view(), c.b);
    }
    // Two standard names that differ in case alone need separate records, or one spelling would be
    // read back as the other.
    EXPECT_NE(xmlName(EXmlName::FlipY), xmlName(EXmlName::Flipy));
    EXPECT_EQ(xmlName(EXmlName::FlipY)->view(), "FlipY");
    EXPECT_EQ(xmlName(EXmlName::Flipy)->view(), "Flipy");
}

TEST_F(NamesTest, ASecondPreInterningChangesNoPointer) {
    std::vector<CKplNameData*> first;
    for (uint32_t i = 0; i < kStandardXmlNameCount; ++i) {
        // Keeps the pointers of the first pre-interning, made in SetUp(), to compare with the
        // slots after the second.
        first.push_back(g_standardXmlNames[i].load());
        ASSERT_NE(first.back(), nullptr) << g_standardXmlNameTexts[i];
        EXPECT_EQ(first.back()->view(), g_standardXmlNameTexts[i]);
    }
    const uint32_t dynamic = CKplNameTable::getDynamicCount();
    EXPECT_TRUE(internStandardXmlNames());
    for (uint32_t i = 0; i < kStandardXmlNameCount; ++i) EXPECT_EQ(g_standardXmlNames[i].load(), first[i]) << i;
    EXPECT_EQ(CKplNameTable::getDynamicCount(), dynamic);
}

// Works without the fixture because it has to see the user count go from 0 to 1 and back by
// itself.
TEST(NamesLifetime, TheLastUserReleasesEveryRecordAndTheNextStartsAfresh) {
    ASSERT_EQ(CKplNameTable::getUserCount(), 0);
    // A text met before the first pre-interning keeps its record when the vocabulary arrives.
    CKplNameTable::registerUser();
    CKplNameData* early = CKplNameTable::internName("Canvas");
    internStandardXmlNames();
    EXPECT_EQ(xmlName(EXmlName::Canvas), early);
    EXPECT_EQ(CKplNameTable::internName("Canvas"), early);
    CKplNameTable::internName("dynamic-one");
    EXPECT_GT(CKplNameTable::getDynamicCount(), 0u);

    // Drops the count from 1 to 0 and with it the records, so early must not be followed from here
    // on.
    CKplNameTable::unregisterUser();
    EXPECT_EQ(CKplNameTable::getUserCount(), 0);
    EXPECT_EQ(CKplNameTable::getDynamicCount(), 0u);
    EXPECT_EQ(CKplNameTable::getTable(true).getCount(), 0u);
    // The slot is null again, so a lookup between two lifetimes cannot hand out a released record.
    EXPECT_EQ(xmlName(EXmlName::Canvas), nullptr);

    CKplNameTable::registerUser();
    internStandardXmlNames();
    EXPECT_EQ(CKplNameTable::getTable(true).getCount(), kStandardXmlNameCount);
    EXPECT_EQ(CKplNameTable::getDynamicCount(), 0u);
    ASSERT_NE(xmlName(EXmlName::Canvas), nullptr);
    EXPECT_EQ(xmlName(EXmlName::Canvas)->view(), "Canvas");
    CKplNameData* again = CKplNameTable::internName("dynamic-one");
    EXPECT_EQ(again->view(), "dynamic-one");
    // A count of 1 shows that the first "dynamic-one" left nothing behind. The pointers are not
    // compared, as a new record may get the old address.
    EXPECT_EQ(CKplNameTable::getDynamicCount(), 1u);
    // Unbalanced: nothing happens below zero.
    CKplNameTable::unregisterUser();
    CKplNameTable::unregisterUser();
    EXPECT_EQ(CKplNameTable::getUserCount(), 0);
}

}  // namespace
}  // namespace KPL
