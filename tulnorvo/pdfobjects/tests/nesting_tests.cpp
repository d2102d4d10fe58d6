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
