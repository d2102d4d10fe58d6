/*
 * Pins down what hashOf feeds into the 64-bit hash of a PDF object. A small builder chains the
 * expected feeds by hand: a type tag as text, then the payload in raw bytes, then an end tag for
 * arrays and dictionaries. The first tests compare that state with hashOf for scalars, arrays,
 * dictionaries and streams. The others compare two objects with each other, so that equal
 * structure gives equal hashes and a small difference gives another hash. A changed tag, field
 * width or feed order fails the exact comparisons.
 */
#include <cstring>

#include "kplhash.h"
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// Builds the expected state feed by feed.
struct CFeeds {
    // Each feed starts from the state the previous one left, so the same feeds in another order
    // give another result. A temporary CFeeds() begins again at 0.
    uint64_t state = 0;
    CFeeds& bytes(const void* p, size_t n) {
        KPL::hashData64(p, uint32_t(n), &state);
        return *this;
    }
    // Feeds the characters alone, without a terminator or a length.
    CFeeds& text(std::string_view s) { return bytes(s.data(), s.size()); }
    template <class T>
    CFeeds& value(T v) {
        // Feeds the value as it lies in memory, so its type fixes the width: int32_t gives four
        // bytes, uint8_t one and double eight. That is why the tests spell out the template
        // argument wherever a plain literal would have another width.
        return bytes(&v, sizeof v);
    }
};

}  // namespace

TEST(PDFHash, ScalarFeeds) {
    EXPECT_EQ(CFeeds().text("Int").value<int32_t>(-7).state, hashOf(I(-7)));
    EXPECT_EQ(CFeeds().text("Bool").value<uint8_t>(1).state, hashOf(IPDFBoolean::create(true)));
    EXPECT_EQ(CFeeds().text("Real").value(0.1).state, hashOf(R(0.1)));
    EXPECT_EQ(CFeeds().text("Null").state, hashOf(IPDFNull::create()));
    // The explicit length 3 keeps the zero byte and the "b" after it, which a plain literal would
    // lose. The two flag bytes come in reverse order of the arguments: 1 for the last one (true),
    // then 0 for the middle one (false).
    EXPECT_EQ(CFeeds().text("String").text(std::string_view("a\0b", 3)).value<uint8_t>(1).value<uint8_t>(0).state,
              hashOf(IPDFString::create(std::string_view("a\0b", 3), false, true)));
    EXPECT_EQ(CFeeds().text("Name").text("Type").value<uint8_t>(1).state, hashOf(IPDFName::createUncached("Type", true)));
    EXPECT_EQ(CFeeds().text("Reference").value<int32_t>(3).value<int32_t>(0).state,
              hashOf(IPDFReference::create({3, 0})));
    // A far reference shares the "Reference" tag and feeds object number and generation first,
    // although its initializer names them last. {9, 10, 3, 0} is thus fed as 3, 0, 9, 10, and only
    // the 16 extra bytes set it apart from the near reference (3 0).
    EXPECT_EQ(CFeeds()
                  .text("Reference")
                  .value<int32_t>(3)
                  .value<int32_t>(0)
                  .value<uint64_t>(9)
                  .value<uint64_t>(10)
                  .state,
              hashOf(IPDFFarReference::create({9, 10, 3, 0})));
    EXPECT_EQ(CFeeds().text("Operator").value<int32_t>(42).state, hashOf(IPDFOperator::createFromId(42)));
}

TEST(PDFHash, ArrayFeedsItsElementsAsObjects) {
    // The array's flag is fed as no bytes when false and as a single byte 1 when true, in front of
    // the elements.
    EXPECT_EQ(CFeeds().text("Array").bytes("", 0).text("EndArray").state, hashOf(IPDFArray::create(0, false)));
    const uint8_t one = 1;
    EXPECT_EQ(CFeeds().text("Array").bytes(&one, 1).text("EndArray").state, hashOf(IPDFArray::create(0, true)));
    // Packed and held elements feed what their objects feed.
    EXPECT_EQ(CFeeds().text("Array").bytes("", 0).text("Int").value<int32_t>(5).text("EndArray").state,
              hashOf(arrayOf({I(5)})));
    EXPECT_EQ(CFeeds().text("Array").bytes("", 0).text("Real").value(0.1).text("EndArray").state,
              hashOf(arrayOf({R(0.1)})));
    // 0.5 is exact in single precision and 0.1 is not, yet both must feed the eight bytes of a
    // double.
    EXPECT_EQ(CFeeds().text("Array").bytes("", 0).text("Real").value(0.5).text("EndArray").state,
              hashOf(arrayOf({R(0.5)})));
    // An array created with size 1 and never filled feeds its element as a null object.
    EXPECT_EQ(CFeeds().text("Array").bytes("", 0).text("Null").text("EndArray").state,
              hashOf(IPDFArray::create(1, false)));
}

TEST(PDFHash, DictionaryFeedsKeysInByteOrder) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 3);
    // Put in as b, ab, a but expected as a, ab, b: a key that is the beginning of another comes
    // first. Keys are fed as bare text without the "Name" tag, while the name "X" as a value has
    // its tag and flag byte.
    d->put("b", I(2));
    d->put("ab", I(1));
    d->put("a", IPDFName::create(root.get(), "X"));
    const uint64_t expected = CFeeds()
                                  .text("Dict")
                                  .text("a")
                                  .text("Name")
                                  .text("X")
                                  .value<uint8_t>(0)
                                  .text("ab")
                                  .text("Int")
                                  .value<int32_t>(1)
                                  .text("b")
                                  .text("Int")
                                  .value<int32_t>(2)
                                  .text("EndDict")
                                  .state;
    EXPECT_EQ(expected, hashOf(d));
}

TEST(PDFHash, EqualStructureHashesEqual) {
    auto root = makeRoot();
    auto a = IPDFDictionary::create(root.get(), 0);
    a->put("Type", IPDFName::create(root.get(), "Page"));
    a->put("Kids", arrayOf({IPDFReference::create({4, 0}), R(0.1)}));
    a->putInteger(IPDFName::create(root.get(), "Count"), 2);
    // Built to reach the same entries as the first dictionary by another path: a different create
    // argument, another order of insertion, an entry added and removed again, and an uncached
    // name. None of this may show in the hash.
    auto b = IPDFDictionary::create(root.get(), 5);
    b->put("Junk", I(0));
    b->put("Count", I(2));
    b->remove("Junk");
    b->put("Kids", arrayOf({IPDFReference::create({4, 0}), R(0.1)}));
    b->put("Type", IPDFName::createUncached("Page", false));
    EXPECT_EQ(hashOf(a), hashOf(b));
    EXPECT_EQ(hashOf(a), hashOf(a->clone()));
    EXPECT_EQ(hashOf(a), hashOf(a->deepClone()));
    // Large dictionaries (through the index) hash the same as small ones with the same entries.
    auto big = IPDFDictionary::create(root.get(), 600);
    for (uint32_t i = 0; i < a->getLength(); ++i) big->put(a->getKey(i), a->getValue(i));
    EXPECT_EQ(hashOf(a), hashOf(big));
}

TEST(PDFHash, ChangesThatMatterChangeTheHash) {
    auto root = makeRoot();
    // Each pair differs in one respect that the hash has to keep. I(1) and R(1.0) are equal as
    // numbers but differ in tag and payload. The far reference with zeros in front still feeds 16
    // more bytes than the near one. 0.0 and -0.0 compare equal as doubles, but their sign bits
    // differ and the bytes are what is fed.
    const std::pair<Obj, Obj> differing[] = {
        {I(1), R(1.0)},
        {IPDFReference::create({3, 0}), IPDFFarReference::create({0, 0, 3, 0})},
        {IPDFReference::create({3, 0}), IPDFReference::create({3, 1})},
        {IPDFFarReference::create({1, 1, 3, 0}), IPDFFarReference::create({1, 2, 3, 0})},
        {arrayOf({I(1)}, true), arrayOf({I(1)}, false)},
        {IPDFName::createUncached("A", false), IPDFString::create("A", false, false)},
        {IPDFName::createUncached("A", false), IPDFName::createUncached("A", true)},
        {IPDFString::create("A", false, false), IPDFString::create("A", false, true)},
        {IPDFString::create("A", false, false), IPDFString::create("A", true, false)},
        {IPDFBoolean::create(true), IPDFBoolean::create(false)},
        {arrayOf({I(1), I(2)}), arrayOf({I(2), I(1)})},
        {arrayOf({I(1)}), arrayOf({I(1), IPDFNull::create()})},
        {arrayOf({arrayOf({I(1)})}), arrayOf({arrayOf({I(2)})})},
        {IPDFOperator::createFromId(1), IPDFOperator::createFromId(2)},
        {R(0.0), R(-0.0)},
    };
    for (const auto& [x, y] : differing) EXPECT_NE(hashOf(x), hashOf(y)) << summary(x) << " vs " << summary(y);

    auto d1 = IPDFDictionary::create(root.get(), 0);
    d1->put("A", I(1));
    // The change goes into the clone. If the clone shared its entries with d1, both would hold 2
    // and the hashes would be equal.
    auto d2 = KPL::dynamicCast<IPDFDictionary>(d1->clone());
    d2->put("A", I(2));
    EXPECT_NE(hashOf(d1), hashOf(d2));
    auto d3 = KPL::dynamicCast<IPDFDictionary>(d1->clone());
    // An entry whose value is a null object still counts as an entry here.
    d3->put("B", IPDFNull::create());
    EXPECT_NE(hashOf(d1), hashOf(d3));
    auto d4 = IPDFDictionary::create(root.get(), 0);
    d4->put("a", I(1));
    EXPECT_NE(hashOf(d1), hashOf(d4));
}

TEST(PDFHash, StreamFeedsItsDictionaryAndContentHash) {
    auto root = makeRoot();
    auto s = IPDFStream::create(root.get(), makeByteStream("data", true), 0);
    s->put("Length", I(4));
    uint64_t content = 0;
    // The expected content hash comes from a second byte stream with the same bytes, so it depends
    // on the content and not on the stream object.
    ASSERT_TRUE(makeByteStream("data", true)->computeHash(content));
    const uint64_t expected =
        CFeeds().text("Stream").text("Dict").text("Length").text("Int").value<int32_t>(4).text("EndDict").value(content).state;
    EXPECT_EQ(expected, hashOf(s));
    // "date" is as long as "data", so both dictionaries hold Length 4 and only the content hash
    // can tell the streams apart.
    auto other = IPDFStream::create(root.get(), makeByteStream("date", true), 0);
    other->put("Length", I(4));
    EXPECT_NE(hashOf(s), hashOf(other));
    EXPECT_EQ(hashOf(s), hashOf(s->clone()));
    // A dictionary with the same entries is not a stream.
    auto d = IPDFDictionary::create(root.get(), 0);
    d->put("Length", I(4));
    EXPECT_NE(hashOf(s), hashOf(d));
    // With no byte stream there is no content to hash, and the statement must throw error 128
    // instead of giving a hash.
    EXPECT_KPL_ERROR(128, hashOf(IPDFStream::create(root.get(), nullptr, 0)));
}
