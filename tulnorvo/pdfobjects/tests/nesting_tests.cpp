// Containers nested far deeper than any real document: the recursive walks
// refuse them instead of running out of stack, and releasing them does not
// recurse once per level.
#include <functional>

#include "pdfobjectsimpl.h"
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// levels containers, alternately arrays and dictionaries, around an integer.
Obj nest(const KPL::shared_ptr<CTestRoot>& root, uint32_t levels) {
    Obj current = IPDFInteger::create(1);
    for (uint32_t i = 0; i < levels; ++i) {
        if (i % 2) {
            auto a = IPDFArray::create(0, false);
            a->append(current);
            current = a;
        } else {
            auto d = IPDFDictionary::create(root.get(), 0);
            d->put("K", current);
            current = d;
        }
    }
    return current;
}

bool containsContainer(const Obj& in, const Obj& container) {
    if (auto a = KPL::dynamicCast<IPDFArray>(in)) return a->containsContainer(container);
    return KPL::dynamicCast<IPDFDictionary>(in)->containsContainer(container);
}

void expectTooDeep(const char* what, const std::function<void()>& walk) {
    try {
        walk();
        ADD_FAILURE() << what << " walked a nesting past the limit";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(128, e.getErrorCode()) << what;
        EXPECT_EQ("An invalid PDF object was encountered (PDF objects nested too deeply)", describe(e)) << what;
    }
}

}  // namespace

TEST(PDFNesting, WalksStopAtTheLimit) {
    auto root = makeRoot();
    for (uint32_t levels : {pdfimpl::kMaxNesting + 1, 300000u}) {
        Obj deep = nest(root, levels);
        auto probe = IPDFArray::create(0, false);
        expectTooDeep("hash", [&] { (void)hashOf(deep); });
        expectTooDeep("writePostScript", [&] {
            CTextOutputHandle out;
            deep->writePostScript(out.stream);
        });
        expectTooDeep("deepClone", [&] { (void)deep->deepClone(); });
        expectTooDeep("containsReferences", [&] { (void)deep->containsReferences(); });
        expectTooDeep("containsContainer", [&] { (void)containsContainer(deep, probe); });
        // Shallow copies do not walk.
        EXPECT_EQ(deep->getType(), deep->clone()->getType());
    }
}

TEST(PDFNesting, NestingUpToTheLimitWorks) {
    auto root = makeRoot();
    Obj deep = nest(root, pdfimpl::kMaxNesting);
    EXPECT_EQ(hashOf(deep), hashOf(deep->deepClone()));
    EXPECT_FALSE(deep->containsReferences());
    EXPECT_FALSE(containsContainer(deep, IPDFArray::create(0, false)));
    const std::string text = postScript(deep);
    EXPECT_EQ("[ 1 dict begin\n/K ", text.substr(0, 18));
    // The walks leave nothing behind: the next walk starts from the top again.
    EXPECT_EQ(hashOf(deep), hashOf(deep));
}

TEST(PDFNesting, ReleasingADeepNestingDoesNotRecursePerLevel) {
    auto root = makeRoot();
    Obj deep = nest(root, 300000);
    auto stream = IPDFStream::create(root.get(), nullptr, 0);
    stream->put("Deep", deep);
    auto leaf = IPDFString::create("leaf", false, false);
    auto outer = IPDFArray::create(0, false);
    outer->append(leaf);
    outer->append(stream);
    deep.reset();
    stream.reset();
    const int32_t before = leaf->getRefCount();
    outer.reset();
    EXPECT_EQ(before - 1, leaf->getRefCount());
}

// --- Containers that would hold themselves ----------------------------------------

TEST(PDFNesting, PuttingAContainerIntoItselfIsRefused) {
    auto root = makeRoot();
    auto outer = IPDFDictionary::create(root.get(), 0);
    auto middle = IPDFArray::create(0, false);
    auto inner = IPDFDictionary::create(root.get(), 0);
    auto stream = IPDFStream::create(root.get(), nullptr, 0);
    inner->put("S", stream);
    middle->append(inner);
    outer->put("M", middle);
    auto holder = IPDFArray::create(1, false);
    holder->set(0, outer);
    struct Case {
        const char* what;
        std::function<void()> put;
    } cases[] = {
        {"array into itself", [&] { middle->append(middle); }},
        {"dictionary into itself", [&] { outer->put("Self", outer); }},
        {"outer into the innermost dictionary", [&] { inner->put("Up", outer); }},
        {"outer into the stream, by name object", [&] { stream->put(IPDFName::create(root.get(), "Up"), outer); }},
        {"middle into the inner dictionary's existing key", [&] { inner->put("S", middle); }},
        {"outer set into the array", [&] { middle->set(0, outer); }},
        {"outer inserted into the array", [&] { middle->insert(0, outer); }},
        {"copyElement of outer into the array", [&] { middle->copyElement(0, holder, 0); }},
        {"copyEntry of middle into the inner dictionary", [&] { inner->copyEntry(outer, 0); }},
    };
    for (const Case& c : cases) {
        try {
            c.put();
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(128, e.getErrorCode()) << c.what;
            EXPECT_EQ("An invalid PDF object was encountered (A PDF container would hold itself)", describe(e))
                << c.what;
        }
    }
    // Nothing changed: every walk still ends, and releasing the graph leaves nothing (asan build).
    EXPECT_EQ(1u, middle->getSize());
    EXPECT_EQ(inner.get(), KPL::dynamicCast<IPDFDictionary>(middle->get(0)).get());
    EXPECT_FALSE(outer->containsReferences());
    EXPECT_TRUE(outer->containsContainer(stream));
    // Putting the same containers elsewhere is fine.
    auto elsewhere = IPDFArray::create(0, false);
    elsewhere->append(outer);
    elsewhere->append(middle);
    EXPECT_EQ(2u, elsewhere->getSize());
}

TEST(PDFNesting, WalksThatMeetAContainerTheyAreInsideRaise128) {
    // A cycle can still be made through the raw element words; the walks then
    // refuse it instead of taking the same lock again.
    auto root = makeRoot();
    auto array = IPDFArray::create(1, false);
    auto dict = IPDFDictionary::create(root.get(), 0);
    dict->put("A", array);
    auto* raw = dynamic_cast<IPDFArrayInternal*>(array.get());
    ASSERT_TRUE(raw);
    raw->getStoredObject(0)->set(dict);
    auto probe = IPDFArray::create(0, false);
    struct Case {
        const char* what;
        std::function<void()> walk;
    } cases[] = {
        {"hash", [&] { (void)hashOf(array); }},
        {"writePostScript",
         [&] {
             CTextOutputHandle out;
             dict->writePostScript(out.stream);
         }},
        {"deepClone", [&] { (void)array->deepClone(); }},
        {"containsReferences", [&] { (void)dict->containsReferences(); }},
        {"containsContainer", [&] { (void)array->containsContainer(probe); }},
    };
    for (const Case& c : cases) {
        try {
            c.walk();
            ADD_FAILURE() << c.what << " walked round the cycle";
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(128, e.getErrorCode()) << c.what;
            EXPECT_EQ("An invalid PDF object was encountered (A PDF container holds itself)", describe(e)) << c.what;
        }
    }
    // The locks were released on the way out, and the next walk starts afresh.
    EXPECT_EQ(1u, array->getSize());
    EXPECT_TRUE(array->containsContainer(dict)) << "found before the walk goes round";
    // Breaking the cycle releases both.
    raw->getStoredObject(0)->clear();
    EXPECT_EQ(2, array->getRefCount()) << "here and in the dictionary";
}
