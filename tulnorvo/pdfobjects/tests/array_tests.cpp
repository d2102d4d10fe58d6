/*
 * Checks PDF arrays mainly from the outside, through their public calls. The random test applies
 * the same edits to an array and to a plain vector that serves as the model, and compares the two
 * after each step. Its values cover both ways an element can be held, packed into the slot or kept
 * as an object, because the two take different paths yet must look alike to callers. The remaining
 * tests pin down fixed cases: error codes, number and rectangle reading, cloning, searching nested
 * containers, and use from several threads at once.
 */
#include <random>
#include <thread>

#include "pdfstoredobject.h"
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// Values of every kind, packed and held as objects.
class CValueMaker {
public:
    // The tests pass a fixed seed, so with the same standard library a failing step number can be
    // reached again by a rerun.
    explicit CValueMaker(uint32_t seed) : m_rng(seed) {}
    Obj make() {
        switch (pick(12)) {
            case 0: return I(int32_t(m_rng()));
            case 1: return IPDFBoolean::create(pick(2) == 1);
            // Eighths such as 12.5 are exact in binary, while values ending in .1 are not. Drawing
            // both kinds puts reals through both forms of storage.
            case 2: return R(double(pick(1000)) / 8.0);  // packs
            case 3: return R(double(pick(1000)) + 0.1);   // stays an object
            case 4: return IPDFNull::create();
            // Generation 0 gives a reference that packs and -1 one that stays an object. The far
            // references in the next case do the same: 7 with 7 packs, 7 with 8 does not.
            case 5: return IPDFReference::create({int32_t(pick(100)), pick(2) ? 0 : -1});
            case 6: return IPDFFarReference::create({7, pick(2) ? 7u : 8u, int32_t(pick(100)), 0});
            case 7: return IPDFOperator::createFromId(int32_t(1 + pick(42)));
            case 8: return S(("s" + std::to_string(pick(50))).c_str());
            case 9: return IPDFName::createUncached("n" + std::to_string(pick(50)), pick(2) == 1);
            case 10: return arrayOf({I(int32_t(pick(9))), S("in")}, pick(2) == 1);
            default: return m_shared;
        }
    }
    // Returns 0 to n - 1, so n must be at least 1: with 0 the unsigned n - 1 would wrap around.
    // Callers add to the size or check it first.
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng); }
    // One object handed out again and again, so its reference count shows whether arrays release
    // what they hold. It is public because the test reads that count.
    Obj m_shared = S("shared");

private:
    std::mt19937 m_rng;
};

// A null in the model stands for a gap that the array filled by growing, and is expected to read
// as a PDF null. The ASSERT macros leave just this function, so the caller has to check for a
// fatal failure itself.
void expectMatches(const std::vector<Obj>& model, const KPL::shared_ptr<IPDFArray>& array, int step) {
    ASSERT_EQ(model.size(), array->getSize()) << "step " << step;
    for (uint32_t i = 0; i < model.size(); ++i) {
        const Obj expected = model[i] ? model[i] : Obj(IPDFNull::create());
        const Obj actual = array->get(i);
        ASSERT_EQ(summary(expected), summary(actual)) << "step " << step << " index " << i;
        ASSERT_EQ(expected->getType(), array->getElementType(i));
        // Kinds that never pack come back as the very object stored.
        const EPDFObjectType t = expected->getType();
        if (t == ePDFString || t == ePDFName || t == ePDFArray) {
            ASSERT_EQ(expected.get(), actual.get());
        }
    }
}

}  // namespace

TEST(PDFArray, RandomEditsFollowAModel) {
    CValueMaker values(20240611);
    // Taken before the inner block creates arrays and models. All of them are gone at the block's
    // end, so the count must then be back at this value; one kept reference would show up as a
    // difference.
    const int32_t sharedBefore = values.m_shared->getRefCount();
    {
        auto array = IPDFArray::create(0, false);
        auto other = IPDFArray::create(0, false);
        std::vector<Obj> model, otherModel;
        for (int step = 0; step < 3000; ++step) {
            const uint32_t size = uint32_t(model.size());
            // Above 60 elements a seventh outcome becomes possible and also erases, so 2 picks in
            // 7 remove an element instead of 1 in 6. This slows the growth and keeps the full
            // comparison after each step affordable.
            switch (values.pick(size > 60 ? 7 : 6)) {
                case 0: {  // set, growing past the end now and then
                    // The index may lie up to three past the end. With 5 elements and index 7 the
                    // model grows to 8, and slots 5 and 6 stay null, matching the nulls the array
                    // must put there.
                    const uint32_t index = values.pick(size + 4);
                    Obj v = values.make();
                    array->set(index, v);
                    if (index >= size) model.resize(index + 1);
                    model[index] = v;
                    break;
                }
                case 1: {
                    // Size itself is a valid position here, so inserting at the end is covered
                    // too.
                    const uint32_t index = values.pick(size + 1);
                    Obj v = values.make();
                    array->insert(index, v);
                    model.insert(model.begin() + index, v);
                    break;
                }
                case 2:
                case 6:
                    if (size) {
                        const uint32_t index = values.pick(size);
                        array->erase(index);
                        model.erase(model.begin() + index);
                    }
                    break;
                case 3: {
                    Obj v = values.make();
                    array->append(v);
                    model.push_back(v);
                    break;
                }
                case 4: {  // copy from the other array
                    // The other array grows on each such step, even when there is nothing to copy
                    // to, so picking a source index from it never gets an empty range.
                    Obj v = values.make();
                    other->append(v);
                    otherModel.push_back(v);
                    if (size) {
                        const uint32_t from = values.pick(uint32_t(otherModel.size()));
                        const uint32_t to = values.pick(size);
                        array->copyElement(to, other, from);
                        model[to] = otherModel[from];
                    }
                    break;
                }
                case 5:  // out-of-range edits change nothing
                    // The codes differ by call: a bad index gives 17 for insert and the getters,
                    // 16 for erase, and 103 for copyElement on either the target or the source
                    // side. The comparison after the switch proves that the refused calls left the
                    // array alone.
                    EXPECT_KPL_ERROR(17, array->insert(size + 1, I(1)));
                    EXPECT_KPL_ERROR(16, array->erase(size));
                    EXPECT_KPL_ERROR(17, array->get(size));
                    EXPECT_KPL_ERROR(17, array->getElementType(size));
                    EXPECT_KPL_ERROR(103, array->copyElement(size, other, 0));
                    EXPECT_KPL_ERROR(103, array->copyElement(0, other, uint32_t(otherModel.size())));
                    break;
            }
            expectMatches(model, array, step);
            if (HasFatalFailure()) return;
        }
        // The second array is compared once, after the last step; -1 in a failure message marks
        // this check.
        expectMatches(otherModel, other, -1);
        // Copies share object elements: the stored object and the copy are one.
        EXPECT_GT(values.m_shared->getRefCount(), sharedBefore);
    }
    EXPECT_EQ(sharedBefore, values.m_shared->getRefCount());
}

TEST(PDFArray, NewArraysHoldNulls) {
    // The argument is a size, not a reserved capacity: the three elements exist at once and read
    // as nulls.
    auto a = IPDFArray::create(3, false);
    EXPECT_EQ(3u, a->getSize());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ePDFNull, a->getElementType(i));
    EXPECT_EQ(ePDFNull, a->get(1)->getType());
    a = IPDFArray::create(2, false);
    // Setting index 5 of a two-element array grows it to six, and slots 2 to 4 become nulls like
    // the first two.
    a->set(5, I(7));
    EXPECT_EQ(6u, a->getSize());
    EXPECT_EQ("[null null null null null I7]", summary(a));
    // A null pointer is not taken as a PDF null: set, insert and append all refuse it and leave
    // the size at 6, and createFromVector refuses a list that contains one.
    EXPECT_KPL_ERROR(16, a->set(0, nullptr));
    EXPECT_KPL_ERROR(16, a->insert(0, nullptr));
    EXPECT_KPL_ERROR(16, a->append(nullptr));
    EXPECT_EQ(6u, a->getSize());
    a->insert(6, I(8));
    EXPECT_EQ("I8", summary(a->get(6)));
    KPL::CKPLVector<Obj, 1> withNull;
    withNull.push_back(I(1));
    withNull.push_back(nullptr);
    EXPECT_KPL_ERROR(16, IPDFArray::createFromVector(withNull, false));
}

TEST(PDFArray, NumbersAndRects) {
    // Filled with 9s first, so that each field checked below must have been written by the call.
    // The array order is left, bottom, right, top, and integers and reals may be mixed.
    PDFRect r{9, 9, 9, 9};
    EXPECT_TRUE(arrayOf({I(0), I(0), I(612), R(792.5)})->getRect(r));
    EXPECT_EQ(0.0, r.left);
    EXPECT_EQ(0.0, r.bottom);
    EXPECT_EQ(792.5, r.top);
    EXPECT_EQ(612.0, r.right);
    // Three elements, five elements or a non-number all fail, and the caller's rectangle keeps its
    // values, so a default can be set beforehand.
    PDFRect keep{1, 2, 3, 4};
    EXPECT_FALSE(arrayOf({I(0), I(0), I(612)})->getRect(keep));
    EXPECT_FALSE(arrayOf({I(0), I(0), S("a"), I(1)})->getRect(keep));
    EXPECT_FALSE(arrayOf({I(0), I(0), I(1), I(2), I(3)})->getRect(keep));
    EXPECT_EQ(1.0, keep.left);
    EXPECT_EQ(4.0, keep.right);

    KPL::CKPLVector<double> numbers;
    EXPECT_TRUE(arrayOf({I(1), R(0.1), R(-2.5)})->getNumbers(numbers));
    ASSERT_EQ(3u, numbers.size());
    EXPECT_EQ(0.1, numbers[1]);
    // Failing on the second element also empties the output, so the 1 before it is not left behind
    // as a partial result.
    EXPECT_FALSE(arrayOf({I(1), S("a")})->getNumbers(numbers));
    EXPECT_EQ(0u, numbers.size());
    // The two failures below treat the output differently. An empty array returns false and leaves
    // the 5 in place, while an array holding a null returns false and clears it.
    numbers.push_back(5);
    EXPECT_FALSE(IPDFArray::create(0, false)->getNumbers(numbers));
    EXPECT_EQ(1u, numbers.size());
    EXPECT_FALSE(IPDFArray::create(1, false)->getNumbers(numbers));
    EXPECT_EQ(0u, numbers.size());
}

TEST(PDFArray, IntegerAt) {
    // Just true integers count: the real 2.0 is refused with code 99 although its value is whole,
    // as are the string and the null. An index past the end gives 17 instead.
    auto a = arrayOf({I(-4), R(2.0), S("x"), IPDFNull::create()});
    EXPECT_EQ(-4, a->getIntegerAt(0));
    for (uint32_t i = 1; i < 4; ++i) {
        try {
            a->getIntegerAt(i);
            ADD_FAILURE() << i;
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(99, e.getErrorCode());
            EXPECT_EQ("A general error occurred: PDF Object not found", describe(e));
        }
    }
    EXPECT_KPL_ERROR(17, a->getIntegerAt(4));
}

TEST(PDFArray, CopyElementRules) {
    auto a = arrayOf({I(1), S("s")});
    auto b = IPDFArray::create(2, false);
    // The source must be a different array, and it must not be null; both cases give 16, while a
    // bad index gives 103.
    EXPECT_KPL_ERROR(16, a->copyElement(0, a, 1));
    EXPECT_KPL_ERROR(16, a->copyElement(0, nullptr, 1));
    EXPECT_KPL_ERROR(103, b->copyElement(0, a, 2));
    b->copyElement(1, a, 1);
    EXPECT_EQ(a->get(1).get(), b->get(1).get());
    b->copyElement(0, a, 0);
    EXPECT_EQ("[I1 (s)]", summary(b));
}

// Each thread locks onto the same two arrays from opposite sides, so an implementation holding one
// array's lock while waiting for the other's could hang here. The result does not depend on
// timing: index 1 is only read, so a[0] must end as 4 and b[0] as 2.
TEST(PDFArray, CopyElementBothWaysFromTwoThreads) {
    auto a = arrayOf({I(1), I(2)});
    auto b = arrayOf({I(3), I(4)});
    std::thread t1([&] {
        for (int i = 0; i < 2000; ++i) a->copyElement(0, b, 1);
    });
    std::thread t2([&] {
        for (int i = 0; i < 2000; ++i) b->copyElement(0, a, 1);
    });
    t1.join();
    t2.join();
    EXPECT_EQ("[I4 I2]", summary(a));
    EXPECT_EQ("[I2 I4]", summary(b));
}

TEST(PDFArray, CloneSharesInnerContainersDeepCloneDoesNot) {
    auto inner = arrayOf({I(1)});
    auto outer = arrayOf({inner, R(0.1), S("s")}, true);
    auto shallow = KPL::dynamicCast<IPDFArray>(outer->clone());
    auto deep = KPL::dynamicCast<IPDFArray>(outer->deepClone());
    ASSERT_TRUE(shallow && deep);
    EXPECT_TRUE(shallow->isExecutable());
    EXPECT_TRUE(deep->isExecutable());
    EXPECT_NE(outer.get(), shallow.get());
    EXPECT_EQ(inner.get(), shallow->get(0).get());
    EXPECT_NE(inner.get(), deep->get(0).get());
    // The change to the inner array shows in the shallow clone, which holds the same object, and
    // not in the deep one. The braces in the expected text mark an executable array.
    inner->append(I(2));
    EXPECT_EQ("{[I1 I2] R0.10000000000000001 (s)}", summary(shallow));
    EXPECT_EQ("{[I1] R0.10000000000000001 (s)}", summary(deep));
    // Changing the clone's own list leaves the source alone.
    shallow->append(I(9));
    EXPECT_EQ(3u, outer->getSize());
}

TEST(PDFArray, DeepCloneKeepsReferencesUnresolved) {
    // One reference that packs and one that is held as an object, so both forms go through the
    // deep clone.
    auto a = arrayOf({IPDFReference::create({5, 0}), IPDFReference::create({6, -1})});
    auto deep = a->deepClone();
    EXPECT_EQ("[5 0 R 6 -1 R]", summary(deep));
    EXPECT_TRUE(deep->containsReferences());
}

TEST(PDFArray, ContainsContainerAndReferences) {
    auto root = makeRoot();
    auto target = arrayOf({I(1)});
    auto dict = IPDFDictionary::create(root.get(), 0);
    dict->put("A", target);
    // The target sits two levels down, in a dictionary inside the array, so the search must
    // descend into nested containers. It matches by identity: an equal array built separately is
    // not found.
    auto holder = arrayOf({I(0), dict});
    EXPECT_TRUE(holder->containsContainer(target));
    EXPECT_TRUE(holder->containsContainer(dict));
    EXPECT_FALSE(holder->containsContainer(arrayOf({I(1)})));
    EXPECT_FALSE(target->containsContainer(holder));
    EXPECT_KPL_ERROR(16, holder->containsContainer(nullptr));
    EXPECT_KPL_ERROR(16, holder->containsContainer(I(1)));
    auto stream = IPDFStream::create(root.get(), nullptr, 0);
    // Here the path runs from array to stream to a further array, so entries of a stream's
    // dictionary have to be searched as well.
    stream->put("K", arrayOf({target}));
    EXPECT_TRUE(arrayOf({stream})->containsContainer(target));

    EXPECT_FALSE(holder->containsReferences());
    EXPECT_TRUE(arrayOf({I(1), IPDFReference::create({1, 0})})->containsReferences());       // packed
    EXPECT_TRUE(arrayOf({IPDFReference::create({1, -1})})->containsReferences());            // object
    EXPECT_TRUE(arrayOf({IPDFFarReference::create({1, 2, 3, 4})})->containsReferences());    // object
    EXPECT_TRUE(arrayOf({IPDFFarReference::create({1, 1, 3, 4})})->containsReferences());    // packed
    // The holder itself does not change, but a reference put into its nested dictionary must be
    // found, so the answer cannot be one remembered from the earlier call.
    dict->put("R", IPDFReference::create({2, 0}));
    EXPECT_TRUE(holder->containsReferences());
}

TEST(PDFArray, InternalElementAccess) {
    auto a = arrayOf({I(5), S("s")});
    auto* internal = dynamic_cast<IPDFArrayInternal*>(a.get());
    ASSERT_NE(nullptr, internal);
    EXPECT_EQ(5, internal->getStoredObject(0)->getInteger());
    // getStoredObject gives access to the slot itself, so writing a packed integer through it
    // changes what get returns afterwards.
    internal->getStoredObject(0)->setInteger(6);
    EXPECT_EQ("I6", summary(a->get(0)));
    EXPECT_EQ(ePDFString, internal->getStoredObject(1)->getType());
    EXPECT_KPL_ERROR(17, internal->getStoredObject(2));
}

TEST(PDFArray, ConcurrentAppendsAndReads) {
    auto a = IPDFArray::create(0, false);
    constexpr int kThreads = 6, kEach = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // The array only grows while the threads run, so the last index read from getSize
            // stays valid for the get that follows. Odd threads append their own number, even ones
            // a string.
            for (int i = 0; i < kEach; ++i) {
                a->append(t % 2 ? I(t) : S("s"));
                (void)a->get(a->getSize() - 1);
                (void)a->containsReferences();
            }
        });
    // Hashing and cloning walk the entire array while others append to it, which covers readers
    // that overlap with growth.
    std::thread reader([&] {
        for (int i = 0; i < 100; ++i) {
            (void)hashOf(a);
            (void)a->clone();
        }
    });
    for (auto& th : threads) th.join();
    reader.join();
    ASSERT_EQ(uint32_t(kThreads * kEach), a->getSize());
    // Counts the integers per thread. Threads 1, 3 and 5 must each show 400, so no append was lost
    // or written twice, which the total of 6 * 400 = 2400 alone would not prove.
    int counts[kThreads] = {};
    for (uint32_t i = 0; i < a->getSize(); ++i) {
        Obj e = a->get(i);
        if (e->getType() == ePDFInteger) ++counts[dynamic_cast<IPDFInteger&>(*e).getValue()];
    }
    for (int t = 1; t < kThreads; t += 2) EXPECT_EQ(kEach, counts[t]);
}
