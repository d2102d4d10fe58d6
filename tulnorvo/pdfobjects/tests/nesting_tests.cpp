// Containers nested far deeper than any real document: the recursive walks
// refuse them instead of running out of stack, and releasing them does not
// recurse once per level.
#include <functional>
#include <thread>
#include <vector>

#include "pdfobjectsimpl.h"
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// levels containers, alternately arrays and dictionaries, around an integer.
Obj nest(const KPL::shared_ptr<CTestRoot>& root, uint32_t levels) {
    // Built from the inside out in a loop, so making the nesting needs no deep stack. Level 0 is a
    // dictionary and the kinds alternate from there: 3 levels give a dictionary holding an array
    // holding a dictionary holding 1. An odd count therefore ends in a dictionary, an even one in
    // an array.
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

// Picks the interface that has the method. What is no array is taken to be a dictionary without a
// check, so only these two kinds may be passed in.
bool containsContainer(const Obj& in, const Obj& container) {
    if (auto a = KPL::dynamicCast<IPDFArray>(in)) return a->containsContainer(container);
    return KPL::dynamicCast<IPDFDictionary>(in)->containsContainer(container);
}

// Passes only if the walk raises the nesting error with its exact text. The text matters because a
// container that holds itself raises the same code 128 with other words.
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
    // The first depth that is refused, and one so deep that a walk going down level by level
    // without a limit would be likely to exhaust the stack.
    for (uint32_t levels : {pdfimpl::kMaxNesting + 1, 300000u}) {
        Obj deep = nest(root, levels);
        // Lies outside the nesting, so the search cannot end early by finding it and has to go
        // down to the limit.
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
    // The clone is made of other objects, so equal hashes mean that the hash follows the content
    // and not the addresses.
    EXPECT_EQ(hashOf(deep), hashOf(deep->deepClone()));
    EXPECT_FALSE(deep->containsReferences());
    EXPECT_FALSE(containsContainer(deep, IPDFArray::create(0, false)));
    const std::string text = postScript(deep);
    // The text opens with an array because the limit is an even number of levels. The 18
    // characters reach just past the first key.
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
    // The test's own handles go first, so that outer is the last holder of the stream and, through
    // it, of the whole nesting.
    deep.reset();
    stream.reset();
    // The leaf sits beside the nesting in outer. Its count falling by one shows that outer really
    // let go of its elements, and did not merely survive the reset.
    const int32_t before = leaf->getRefCount();
    outer.reset();
    EXPECT_EQ(before - 1, leaf->getRefCount());
}

// --- Containers that would hold themselves ----------------------------------------

namespace {

// A graph outer -> M -> middle -> [0] inner -> S -> stream, with a leaf at
// [1] of middle, where a closing insertion makes a cycle; the leaf shows
// whether the graph was freed.
struct Graph {
    // Declared first because the dictionaries and the stream below are created with it; members
    // are destroyed in reverse order, so it also goes last.
    KPL::shared_ptr<CTestRoot> root = makeRoot();
    KPL::shared_ptr<IPDFDictionary> outer = IPDFDictionary::create(root.get(), 0);
    KPL::shared_ptr<IPDFArray> middle = IPDFArray::create(0, false);
    KPL::shared_ptr<IPDFDictionary> inner = IPDFDictionary::create(root.get(), 0);
    KPL::shared_ptr<IPDFStream> stream = IPDFStream::create(root.get(), nullptr, 0);
    Obj leaf = S("leaf");
    // Holds outer but is held by nothing in the graph. It serves as the source for copyElement and
    // as an outside holder that is on no cycle.
    KPL::shared_ptr<IPDFArray> holder = IPDFArray::create(1, false);
    Graph() {
        inner->put("S", stream);
        middle->append(inner);
        middle->append(leaf);
        outer->put("M", middle);
        holder->set(0, outer);
    }
    // Gives up the handles on the containers; root and leaf stay. After this the graph lives only
    // through what a test still holds or through its own cycle.
    void dropAllButTheLeaf() {
        outer.reset();
        middle.reset();
        inner.reset();
        stream.reset();
        holder.reset();
    }
};

}  // namespace

TEST(PDFNesting, ACycleIsFreedOnceNothingOutsideHoldsIt) {
    struct Case {
        const char* what;
        // Makes the one insertion that closes the cycle. The cases go through the different
        // insertion methods, since each of them has to notice a container that comes to hold
        // itself.
        std::function<void(Graph&)> close;
    } cases[] = {
        {"array into itself", [](Graph& g) { g.middle->append(g.middle); }},
        {"dictionary into itself", [](Graph& g) { g.outer->put("Self", g.outer); }},
        {"outer into the innermost dictionary", [](Graph& g) { g.inner->put("Up", g.outer); }},
        {"outer into the stream, by name object",
         [](Graph& g) { g.stream->put(IPDFName::create(g.root.get(), "Up"), g.outer); }},
        {"middle under the inner dictionary's existing key", [](Graph& g) { g.inner->put("S", g.middle); }},
        {"outer set into the array", [](Graph& g) { g.middle->set(0, g.outer); }},
        {"outer inserted into the array", [](Graph& g) { g.middle->insert(0, g.outer); }},
        {"copyElement of outer into the array", [](Graph& g) { g.middle->copyElement(0, g.holder, 0); }},
        {"copyEntry of middle into the inner dictionary", [](Graph& g) { g.inner->copyEntry(g.outer, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Graph g;
        c.close(g);
        // Proves that the insertion did close a cycle that can be reached from outer; without one
        // the rest of the case would show only plain reference counting.
        EXPECT_KPL_ERROR(128, (void)hashOf(g.outer));
        // Moved out of the graph, so that the count reads 1 when only this handle is left and more
        // while middle still holds the leaf.
        const Obj leaf = g.leaf;
        g.leaf.reset();
        // Still held from outside: nothing is freed.
        KPL::shared_ptr<IPDFArray> keep = g.middle;
        g.dropAllButTheLeaf();
        EXPECT_GT(leaf->getRefCount(), 1);
        // The last outside reference goes: the whole graph goes with it.
        keep.reset();
        // Where outer holds itself, middle is not on the cycle. The count then gets down to 1 only
        // if outer, too, gave up its hold on middle.
        EXPECT_EQ(1, leaf->getRefCount());
    }
}

TEST(PDFNesting, ACycleHeldOnlyThroughAContainerOutsideItIsFreedWithThatContainer) {
    Graph g;
    g.inner->put("Up", g.outer);  // outer -> middle -> inner -> outer
    const Obj leaf = g.leaf;
    g.leaf.reset();
    KPL::shared_ptr<IPDFArray> holder = g.holder;  // holds outer, not on the cycle
    g.dropAllButTheLeaf();
    EXPECT_GT(leaf->getRefCount(), 1);
    EXPECT_EQ(1u, holder->getSize());
    holder.reset();
    EXPECT_EQ(1, leaf->getRefCount());
}

TEST(PDFNesting, BreakingACycleByHandStillWorks) {
    Graph g;
    g.middle->append(g.outer);
    EXPECT_KPL_ERROR(128, (void)g.outer->containsReferences());
    // The array is inner, leaf, outer at this point, so index 2 is the element that closed the
    // cycle. The walk after it must succeed, although the one before it raised.
    g.middle->erase(2);
    EXPECT_FALSE(g.outer->containsReferences());
    const Obj leaf = g.leaf;
    g.leaf.reset();
    g.dropAllButTheLeaf();
    EXPECT_EQ(1, leaf->getRefCount());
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
    // Writes the element word directly instead of calling the array's set, which gives dict -> A
    // -> array -> [0] dict.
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
            // The same code as for deep nesting but another text, so the walk has recognised the
            // container itself and has not just run into the depth limit.
            EXPECT_EQ("An invalid PDF object was encountered (A PDF container holds itself)", describe(e)) << c.what;
        }
    }
    // The locks were released on the way out, and the next walk starts afresh.
    EXPECT_EQ(1u, array->getSize());
    EXPECT_TRUE(array->containsContainer(dict)) << "found before the walk goes round";
    // Breaking the cycle releases both.
    raw->getStoredObject(0)->clear();
    // The raw pointer and the lambdas' captures hold no counts, so any number above 2 would mean
    // that a walk that raised had kept a reference.
    EXPECT_EQ(2, array->getRefCount()) << "here and in the dictionary";
}

TEST(PDFNesting, ReleasesOfCycleMembersFromManyThreads) {
    auto root = makeRoot();
    const Obj leaf = S("leaf");
    KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
    KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(root.get(), 0);
    d->put("A", a);
    d->put("Leaf", leaf);
    a->append(d);  // a <-> d
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each round takes a handle on both members of the cycle and drops them again. As a
            // and d are held outside all the while, none of these releases may free the pair.
            for (int i = 0; i < 2000; ++i) {
                Obj dict = a->get(0);
                auto back = KPL::dynamicCast<IPDFDictionary>(dict)->get("A");
                EXPECT_EQ(back.get(), static_cast<IPDFObject*>(a.get()));
            }
        });
    // The threads read a by reference, so the resets below have to wait until all of them have
    // ended.
    for (auto& t : threads) t.join();
    EXPECT_GT(leaf->getRefCount(), 1);
    d.reset();
    EXPECT_GT(leaf->getRefCount(), 1) << "a still holds the pair";
    a.reset();
    EXPECT_EQ(1, leaf->getRefCount());
}
