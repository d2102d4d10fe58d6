/*
 * Checks the scalar PDF objects: kinds and flags, number conversions, operator lookup, the name
 * cache, string decoding, cloning and reference values. The conversion tests preload their outputs
 * with marker values, because what a refused conversion leaves behind is part of the contract. The
 * name tests compare object addresses, since equal texts from one root are meant to share an
 * object while they stay cached. Where two addresses must differ, both objects are kept alive, so
 * that a freed address cannot be reused and blur the result.
 */
#include <cmath>
#include <limits>
#include <set>
#include <string_view>
#include <thread>

#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

// Operators are executable by kind, while strings, names and arrays take the flag from their
// creator. The containers here are empty, so these rows say nothing about containers that hold
// references.
TEST(PDFScalars, KindsAndExecutableFlags) {
    auto root = makeRoot();
    struct Case {
        KPL::shared_ptr<IPDFObject> object;
        EPDFObjectType type;
        bool executable;
        bool references;
    } cases[] = {
        {IPDFInteger::create(1), ePDFInteger, false, false},
        {IPDFBoolean::create(true), ePDFBoolean, false, false},
        {IPDFReal::create(1.5), ePDFReal, false, false},
        {IPDFString::create("a", false, false), ePDFString, false, false},
        {IPDFString::create("a", true, false), ePDFString, true, false},
        {IPDFName::create(root.get(), "N"), ePDFName, false, false},
        {IPDFName::createUncached("n", true), ePDFName, true, false},
        {IPDFNull::create(), ePDFNull, false, false},
        {IPDFReference::create({3, 0}), ePDFReference, false, true},
        {IPDFFarReference::create({1, 1, 3, 0}), ePDFFarReference, false, true},
        {IPDFOperator::createFromId(ePDFOpAdd), ePDFOperator, true, false},
        {IPDFArray::create(0, false), ePDFArray, false, false},
        {IPDFArray::create(0, true), ePDFArray, true, false},
        {IPDFDictionary::create(root.get(), 0), ePDFDictionary, false, false},
        {IPDFStream::create(root.get(), nullptr, 0), ePDFStream, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.type, c.object->getType());
        EXPECT_EQ(c.executable, c.object->isExecutable()) << c.type;
        EXPECT_EQ(c.references, c.object->containsReferences()) << c.type;
    }
}

TEST(PDFScalars, IntegerConversions) {
    int32_t i = 0;
    float f = 7.0f;
    double d = 0;
    auto big = IPDFInteger::create(16777217);
    // A float has 24 significant bits, so 16777217, which is 2^24 + 1, has no exact float and is
    // refused. The output is set to 0 here, unlike the refused conversions of reals below, which
    // leave it alone.
    EXPECT_FALSE(big->getFloat(f));
    EXPECT_EQ(0.0f, f);
    EXPECT_TRUE(big->getInt(i));
    EXPECT_EQ(16777217, i);
    EXPECT_TRUE(big->getDouble(d));
    EXPECT_EQ(16777217.0, d);
    EXPECT_TRUE(IPDFInteger::create(16777216)->getFloat(f));
    EXPECT_EQ(16777216.0f, f);
    // The size of the integer is not what matters: INT32_MIN is a power of two and converts
    // exactly.
    EXPECT_TRUE(IPDFInteger::create(INT32_MIN)->getFloat(f));
    EXPECT_EQ(-2147483648.0f, f);
}

// A real converts only if it is a whole number within the int32_t range; nothing is rounded or
// clamped. NaN and infinity are refused, and negative zero becomes plain 0.
TEST(PDFScalars, RealToInt) {
    struct Case {
        double value;
        bool ok;
        int32_t result;
    } cases[] = {
        {3.0, true, 3},
        {3.5, false, 0},
        {2147483648.0, false, 0},
        {2147483647.0, true, INT32_MAX},
        {-2147483648.0, true, INT32_MIN},
        {-2147483649.0, false, 0},
        {-0.0, true, 0},
        {std::nan(""), false, 0},
        {std::numeric_limits<double>::infinity(), false, 0},
    };
    for (const Case& c : cases) {
        // The marker 12345 shows that a refused conversion does not touch the output, not even to
        // set it to 0.
        int32_t out = 12345;
        EXPECT_EQ(c.ok, IPDFReal::create(c.value)->getInt(out)) << c.value;
        EXPECT_EQ(c.ok ? c.result : 12345, out) << c.value;
    }
}

// Here range counts and precision does not: 3.4e38 is rounded to the nearest float and accepted,
// while 1e39 is beyond the largest float. NaN and infinity are refused as floats, but NaN passes
// through getDouble.
TEST(PDFScalars, RealToFloat) {
    float out = 9.0f;
    EXPECT_FALSE(IPDFReal::create(1e39)->getFloat(out));
    EXPECT_FALSE(IPDFReal::create(-1e39)->getFloat(out));
    EXPECT_FALSE(IPDFReal::create(std::nan(""))->getFloat(out));
    EXPECT_FALSE(IPDFReal::create(std::numeric_limits<double>::infinity())->getFloat(out));
    EXPECT_EQ(9.0f, out);
    EXPECT_TRUE(IPDFReal::create(3.4e38)->getFloat(out));
    EXPECT_EQ(3.4e38f, out);
    EXPECT_TRUE(IPDFReal::create(3.4028234663852886e38)->getFloat(out));
    EXPECT_EQ(std::numeric_limits<float>::max(), out);
    double d = 0;
    EXPECT_TRUE(IPDFReal::create(std::nan(""))->getDouble(d));
    EXPECT_TRUE(std::isnan(d));
}

// Conversions go by kind and not by content: the string and the name "5" are not parsed as
// numbers, and the integer 5 does not turn into text. A refusal leaves the output as it was.
TEST(PDFScalars, NonNumbersAnswerFalseAndLeaveOutputs) {
    auto root = makeRoot();
    KPL::shared_ptr<IPDFObject> objects[] = {IPDFBoolean::create(true), IPDFNull::create(),
                                             IPDFString::create("5", false, false), IPDFName::create(root.get(), "5"),
                                             IPDFOperator::createFromId(1), IPDFArray::create(1, false)};
    for (const auto& o : objects) {
        int32_t i = 42;
        float f = 4.2f;
        double d = 4.2;
        EXPECT_FALSE(o->getInt(i));
        EXPECT_FALSE(o->getFloat(f));
        EXPECT_FALSE(o->getDouble(d));
        EXPECT_EQ(42, i);
        EXPECT_EQ(4.2f, f);
        EXPECT_EQ(4.2, d);
    }
    KPL::KPLSysString s("keep");
    EXPECT_FALSE(IPDFInteger::create(5)->getString(s));
    EXPECT_EQ("keep", str(s));
    // The explicit length 3 carries the zero byte through; a plain literal would end at it.
    EXPECT_TRUE(IPDFString::create(std::string_view("a\0b", 3), false, false)->getString(s));
    EXPECT_EQ(std::string("a\0b", 3), str(s));
    EXPECT_TRUE(IPDFName::createUncached("Nm", false)->getString(s));
    EXPECT_EQ("Nm", str(s));
}

// A value becomes an integer when int32_t holds it exactly, otherwise a real. So 1e10 is whole but
// stays real, and -0.0 becomes an integer and loses its sign.
TEST(PDFScalars, CreatePDFNumber) {
    struct Case {
        double value;
        EPDFObjectType type;
    } cases[] = {{2.0, ePDFInteger}, {2.5, ePDFReal}, {1e10, ePDFReal}, {-2147483648.0, ePDFInteger},
                 {2147483647.0, ePDFInteger}, {2147483648.0, ePDFReal}, {std::nan(""), ePDFReal}, {-0.0, ePDFInteger}};
    for (const Case& c : cases) EXPECT_EQ(c.type, createPDFNumber(c.value)->getType()) << c.value;
    int32_t i = 0;
    EXPECT_TRUE(createPDFNumber(2.0)->getInt(i));
    EXPECT_EQ(2, i);
    double d = 0;
    EXPECT_TRUE(createPDFNumber(1e10)->getDouble(d));
    EXPECT_EQ(1e10, d);
}

// Lookup compares the whole text, case and length included: "Add", the prefix "ad" and "add"
// followed by a zero byte and more all raise error 16.
TEST(PDFScalars, OperatorsByNameAndId) {
    EXPECT_EQ(42, IPDFOperator::create("roll")->getId());
    EXPECT_EQ(1, IPDFOperator::create("add")->getId());
    EXPECT_EQ(8, IPDFOperator::create("abs")->getId());
    EXPECT_EQ(30, IPDFOperator::create("xor")->getId());
    EXPECT_EQ("ifelse", str(IPDFOperator::create("ifelse")->getName()));
    EXPECT_KPL_ERROR(16, IPDFOperator::create("Add"));
    EXPECT_KPL_ERROR(16, IPDFOperator::create(""));
    EXPECT_KPL_ERROR(16, IPDFOperator::create("ad"));
    EXPECT_KPL_ERROR(16, IPDFOperator::create(std::string_view("add\0x", 5)));
    // Every id 1..42 has a name that finds the id again.
    for (int32_t id = 1; id <= 42; ++id) {
        // If two ids shared a name, the lookup would give back one id for both and the comparison
        // would fail for the other.
        KPL::KPLSysString name = IPDFOperator::createFromId(id)->getName();
        EXPECT_EQ(id, IPDFOperator::create(name)->getId()) << str(name);
    }
}

// The ids just outside 1 to 42 are accepted on creation and can be read back. The error waits
// until the name is asked for, so code that holds an operator cannot assume it has one.
TEST(PDFScalars, OperatorWithUnknownIdRaises128) {
    for (int32_t id : {0, 43, -1}) {
        auto op = IPDFOperator::createFromId(id);
        EXPECT_EQ(id, op->getId());
        try {
            op->getName();
            // Without this line the test would pass silently if getName returned normally.
            ADD_FAILURE() << id;
        } catch (const KPL::IKPLError& e) {
            EXPECT_EQ(128, e.getErrorCode());
            EXPECT_EQ("An invalid PDF object was encountered (Invalid operator id present in IPDFOperator object)",
                      describe(e));
            EXPECT_STREQ("tulnorvo\\pdfobjects-objects", e.getPlace());
        }
    }
}

TEST(PDFScalars, NameIdentityFromTheCache) {
    auto root = makeRoot();
    auto a = IPDFName::create(root.get(), "Type");
    // Passing the same text from a std::string shows that the cache goes by content and not by the
    // address of the characters.
    auto b = IPDFName::create(root.get(), std::string("Type"));
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), IPDFName::create(root.get(), "Typ").get());
    EXPECT_FALSE(a->isExecutable());
    // Another root has a cache of its own.
    auto other = makeRoot();
    EXPECT_NE(a.get(), IPDFName::create(other.get(), "Type").get());
    // A factory that is no name provider makes a new name every time.
    auto plain = KPL::createClassFactory();
    // Both names stay alive through the comparison, so the second cannot land on the address of
    // the first.
    auto p1 = IPDFName::create(plain.get(), "Type");
    auto p2 = IPDFName::create(plain.get(), "Type");
    EXPECT_NE(p1.get(), p2.get());
    EXPECT_EQ("Type", str(p1->getStringRef()));
    EXPECT_FALSE(p1->isExecutable());
    // Uncached names are always new.
    EXPECT_NE(a.get(), IPDFName::createUncached("Type", false).get());
    EXPECT_KPL_ERROR(16, IPDFName::create(nullptr, "Type"));
}

// The cache must compare by length: cut at the zero byte, all three texts would read as "A" and
// share one object.
TEST(PDFScalars, NameCacheKeepsTextsWithNulBytesApart) {
    auto root = makeRoot();
    auto a = IPDFName::create(root.get(), std::string_view("A\0B", 3));
    auto b = IPDFName::create(root.get(), std::string_view("A\0C", 3));
    auto c = IPDFName::create(root.get(), "A");
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(3u, a->getStringRef().size());
    EXPECT_EQ(a.get(), IPDFName::create(root.get(), std::string_view("A\0B", 3)).get());
}

// The cache holds 10,000 names and drops the least recently used one, where a lookup counts as a
// use. A name that falls out while someone still holds it stays valid, but the next request for
// its text makes a different object.
TEST(PDFScalars, NameCacheKeepsTheTenThousandNamesUsedLast) {
    auto root = makeRoot();
    auto name = [&](int i) { return IPDFName::create(root.get(), "N" + std::to_string(i)); };
    KPL::shared_ptr<IPDFName> first = name(0);
    IPDFName* firstSeen = first.get();
    // Dropping this reference leaves N0 to the cache alone, so finding the same address later
    // shows that the cache kept it. The raw pointer is only compared, not followed.
    first.reset();
    // With N0 already there, these 9,999 names fill the cache exactly.
    for (int i = 1; i < 10000; ++i) name(i);
    EXPECT_EQ(root->getCachedNameCount(), 10000u);
    // Looked up again, N0 becomes the most recently used: N10000 evicts N1.
    KPL::shared_ptr<IPDFName> again = name(0);
    EXPECT_EQ(again.get(), firstSeen);
    KPL::shared_ptr<IPDFName> second = IPDFName::create(root.get(), "N1");  // still cached
    IPDFName* secondSeen = second.get();
    second.reset();
    // The lookups above made N0 and N1 the most recent, so N2 and N3 are now the oldest and make
    // room for the two new names.
    for (int i = 10000; i < 10002; ++i) name(i);  // evicts N2 and N3
    EXPECT_EQ(root->getCachedNameCount(), 10000u);
    EXPECT_EQ(name(0).get(), firstSeen);
    EXPECT_EQ(name(1).get(), secondSeen);
    // 10,001 other names push N0 out: asking again gives a new object.
    for (int i = 20000; i < 30001; ++i) name(i);
    EXPECT_EQ(root->getCachedNameCount(), 10000u);
    KPL::shared_ptr<IPDFName> fresh = name(0);
    // The old N0 is still held by "again", so the new object cannot have its address and the
    // inequality is reliable.
    EXPECT_NE(fresh.get(), again.get());
    EXPECT_EQ(str(fresh->getStringRef()), "N0");
}

TEST(PDFScalars, NameKeysFollowTheLookup3PrefixAndTailRule) {
    // The same rule gives the published structural hash of DeviceRGB.
    EXPECT_EQ(CCachedNameProvider::nameKey("DeviceRGBColorSpace"), 0x063601CAE7399C9Aull);
    EXPECT_EQ(CCachedNameProvider::nameKey(""), 0xdeadbeefdeadbeefull);
    // Lengths 1, 3, 4 and 5: a tail byte more or less changes the key.
    std::set<uint64_t> keys;
    for (std::string_view t : {"T", "Typ", "Type", "Type1"}) keys.insert(CCachedNameProvider::nameKey(t));
    EXPECT_EQ(keys.size(), 4u);
    // The texts differ only in a trailing zero byte, so a key that padded short tails with zeros
    // and ignored the length would confuse them.
    EXPECT_NE(CCachedNameProvider::nameKey(std::string_view("Typ\0", 4)), CCachedNameProvider::nameKey("Typ"));
}

// Eight threads ask one root for the same 50 names at once. However the first requests interleave,
// each text must end up as one object.
TEST(PDFScalars, NameCacheFromManyThreads) {
    auto root = makeRoot();
    constexpr int kThreads = 8;
    // Sized up front so that each thread writes its own 50 slots: no slot is shared and the vector
    // does not move, so no lock is needed.
    std::vector<IPDFName*> seen(kThreads * 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The returned reference is dropped at once and just the address is kept. It stays
            // comparable because the cache, far below its limit, holds the names.
            for (int i = 0; i < 50; ++i) seen[t * 50 + i] = IPDFName::create(root.get(), "K" + std::to_string(i)).get();
        });
    }
    for (auto& th : threads) th.join();
    // The row of thread 0 is the yardstick for the other seven.
    for (int t = 1; t < kThreads; ++t)
        for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], seen[t * 50 + i]);
}

TEST(PDFScalars, NameIsUTF8) {
    EXPECT_TRUE(IPDFName::createUncached("", false)->isUTF8());
    EXPECT_TRUE(IPDFName::createUncached("caf\xC3\xA9", false)->isUTF8());
    // E9 opens a three-byte UTF-8 sequence, but nothing follows it.
    EXPECT_FALSE(IPDFName::createUncached("caf\xE9", false)->isUTF8());
}

// A string counts as UTF-8 only with the permission flag, the full three-byte mark and valid UTF-8
// after it. Plain "ABC" therefore answers false, while the mark alone answers true.
TEST(PDFScalars, StringIsUTF8) {
    struct Case {
        std::string bytes;
        bool permitted;
        bool expected;
    } cases[] = {
        {"\xEF\xBB\xBF" "A", true, true},
        {"\xEF\xBB\xBF" "A", false, false},
        {"\xEF\xBB\xBF", true, true},
        {"\xEF\xBB", true, false},
        {"\xEF\xBB\xBF\xFF", true, false},
        {"ABC", true, false},
        {"\xEF\xBB\xBF\xC3\xA9", true, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, IPDFString::create(c.bytes, false, c.permitted)->isUTF8()) << c.bytes;
}

// The leading bytes choose the decoding: FE FF or FF FE for UTF-16 in either byte order, EF BB BF
// for UTF-8 if permitted, otherwise PDFDocEncoding. In the second row 00 41 gives A and 00 E9
// gives U+00E9, which is C3 A9 in UTF-8. Literals are split so that a hex escape does not swallow
// the letter after it.
TEST(PDFScalars, StringTextDecoding) {
    struct Case {
        std::string bytes;
        bool permitted;
        std::string utf8;
    } cases[] = {
        {"Hello", false, "Hello"},
        {std::string("\xFE\xFF\x00" "A\x00\xE9", 6), false, "A\xC3\xA9"},
        {std::string("\xFF\xFE" "A\x00\xE9\x00", 6), false, "A\xC3\xA9"},
        {"\xEF\xBB\xBF" "caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"", false, ""},
        {"caf\xE9", false, "caf\xC3\xA9"},
        {"\x80\xA0\x18", false, "\xE2\x80\xA2\xE2\x82\xAC\xCB\x98"},  // PDFDocEncoding: bullet, euro, breve
    };
    for (const Case& c : cases) EXPECT_EQ(c.utf8, str(IPDFString::create(c.bytes, false, c.permitted)->getUTF8Text()));
    // An odd UTF-16 length or a lone surrogate cannot be decoded.
    EXPECT_KPL_ERROR(19, IPDFString::create(std::string("\xFE\xFF\x00", 3), false, false)->getUTF8Text());
    // D8 00 is the first half of a surrogate pair with no second half.
    EXPECT_KPL_ERROR(19, IPDFString::create(std::string("\xFE\xFF\xD8\x00", 4), false, false)->getUTF8Text());
    // A UTF-8 mark without permission is not taken as UTF-8.
    EXPECT_NE("caf\xC3\xA9", str(IPDFString::create("\xEF\xBB\xBF" "caf\xC3\xA9", true, false)->getUTF8Text()));
    // Once the permitted mark is seen, bad UTF-8 after it is an error; there is no fallback to
    // PDFDocEncoding.
    EXPECT_KPL_ERROR(19, IPDFString::create("\xEF\xBB\xBF\xFF", false, true)->getUTF8Text());
    // Bytes PDFDocEncoding leaves undefined.
    EXPECT_KPL_ERROR(19, IPDFString::create("a\x7F", false, false)->getUTF8Text());
    EXPECT_KPL_ERROR(19, IPDFString::create("\xAD", false, false)->getUTF8Text());
}

// Conversion picks the shortest form that loses nothing: one byte per character if PDFDocEncoding
// has them all, otherwise UTF-16BE. Input that is not valid UTF-8 raises error 19.
TEST(PDFScalars, CreateConverted) {
    auto ascii = IPDFString::createConverted("Title 1", true, true);
    EXPECT_EQ("Title 1", str(ascii->getStringRef()));
    EXPECT_TRUE(ascii->isExecutable());
    // Characters PDFDocEncoding has take one byte each.
    auto single = IPDFString::createConverted("\xE2\x82\xAC" "1\xC3\xA9", false, false);
    EXPECT_EQ("\xA0" "1\xE9", str(single->getStringRef()));
    EXPECT_EQ("\xE2\x82\xAC" "1\xC3\xA9", str(single->getUTF8Text()));
    // Any other character makes the whole text UTF-16BE with its mark, and it reads back.
    auto wide = IPDFString::createConverted("\xE4\xB8\xAD" "1", false, false);
    // Two mark bytes, then 4E 2D for U+4E2D and 00 31 for the digit: six bytes, with the digit
    // widened too.
    EXPECT_EQ(std::string("\xFE\xFF\x4E\x2D\x00" "1", 6), str(wide->getStringRef()));
    EXPECT_EQ("\xE4\xB8\xAD" "1", str(wide->getUTF8Text()));
    // This character lies above U+FFFF, so UTF-16 needs a surrogate pair for it, and reading back
    // must join the pair again.
    auto emoji = IPDFString::createConverted("\xF0\x9F\x98\x80", false, false);
    EXPECT_EQ("\xF0\x9F\x98\x80", str(emoji->getUTF8Text()));
    EXPECT_KPL_ERROR(19, IPDFString::createConverted("\xC3", false, false));
    // ED A0 80 would encode the surrogate U+D800, which UTF-8 does not allow.
    EXPECT_KPL_ERROR(19, IPDFString::createConverted("\xED\xA0\x80", false, false));
}

// The last argument is the start position: 4 skips "0123". Both 0 and -3 give the whole content of
// a fresh stream.
TEST(PDFScalars, CreateFromStream) {
    auto s = IPDFString::createFromStream(makeByteStream("0123456789", false), true, false, 4);
    EXPECT_EQ("456789", str(s->getStringRef()));
    EXPECT_TRUE(s->isExecutable());
    EXPECT_EQ("0123", str(IPDFString::createFromStream(makeByteStream("0123", true), false, false, 0)->getStringRef()));
    EXPECT_EQ("0123", str(IPDFString::createFromStream(makeByteStream("0123", true), false, false, -3)->getStringRef()));
    EXPECT_KPL_ERROR(11, IPDFString::createFromStream(nullptr, false, false, 0));
}

// Cloning a real adds a reference to the same object instead of copying it, so a caller must not
// expect a clone to have an identity of its own.
TEST(PDFScalars, ClonesOfScalarsAreTheObjectItself) {
    auto real = IPDFReal::create(0.25);
    const int32_t before = real->getRefCount();
    {
        auto c = real->clone();
        EXPECT_EQ(static_cast<IPDFObject*>(real.get()), c.get());
        EXPECT_EQ(before + 1, real->getRefCount());
        auto d = real->deepClone();
        EXPECT_EQ(c.get(), d.get());
    }
    // Both clones have gone out of scope, so the count must be back where it began.
    EXPECT_EQ(before, real->getRefCount());
}

TEST(PDFScalars, ReferenceValues) {
    auto r = IPDFReference::create({12, 3});
    EXPECT_EQ(12, r->getObjectNumber());
    EXPECT_EQ(3, r->getGeneration());
    EXPECT_EQ((PDFReferenceId{12, 3}), r->getReference());
    PDFFarReferenceId far{10, 11, 12, 13};
    EXPECT_EQ(far, IPDFFarReference::create(far)->getFarReference());
    // A default id uses -1 for its numbers, which keeps it apart from a real object 0 or
    // generation 0.
    PDFFarReferenceId unset;
    EXPECT_EQ(0u, unset.storeWord1);
    EXPECT_EQ(-1, unset.objectNumber);
    PDFReferenceId unsetRef;
    EXPECT_EQ(-1, unsetRef.generation);
}
