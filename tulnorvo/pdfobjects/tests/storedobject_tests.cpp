/*
 * Checks CStoredObject, which keeps a PDF value in one 64-bit word. A set top bit marks a packed
 * value, with the kind in bits 59 to 62 and the payload in the 59 bits below; a positive word is
 * the address of a counted object, and zero is null. The tests compare exact words, then read each
 * value back through the typed getters and getObject. Values that do not fit the payload must stay
 * objects and come back unchanged, and reference counts must balance through copies, moves and
 * overwrites.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "pdfstoredobject.h"
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// Comparing bits instead of doubles tells -0.0 from 0.0 and lets a NaN equal itself.
uint64_t bitsOf(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}
double fromBits(uint64_t b) {
    double d;
    std::memcpy(&d, &b, 8);
    return d;
}
// The unsigned form matches the hex literals, since packed words are negative as signed numbers.
uint64_t word(const CStoredObject& s) { return uint64_t(s.getWord()); }

CStoredObject storedOf(const KPL::shared_ptr<IPDFObject>& o) {
    CStoredObject s;
    s.set(o);
    return s;
}

// An object of a kind this model does not know.
class CForeignObject : public IPDFObject {
public:
    // The kind is what matters here: set must refuse a kind it has no case for. The other
    // overrides are stubs.
    EPDFObjectType getType() const override { return EPDFObjectType(12); }
    KPL::shared_ptr<IPDFObject> clone() const override { return nullptr; }
    KPL::shared_ptr<IPDFObject> deepClone() const override { return nullptr; }
    bool isExecutable() const override { return false; }
    bool containsReferences() const override { return false; }
    bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>&) const override { return false; }
    bool getInt(int32_t&) const override { return false; }
    bool getFloat(float&) const override { return false; }
    bool getDouble(double&) const override { return false; }
    bool getString(KPL::KPLSysString&) const override { return false; }
};

}  // namespace

// The low 32 bits hold the value in two's complement and are not sign-extended: -1 gives FFFFFFFF
// below and leaves the tag above intact. Extending the sign would overwrite the kind bits.
TEST(StoredObject, IntegersPackWithExactBits) {
    struct Case {
        int32_t value;
        uint64_t word;
    } cases[] = {
        {0, 0x8000000000000000ull},
        {1, 0x8000000000000001ull},
        {-1, 0x80000000FFFFFFFFull},
        {INT32_MAX, 0x800000007FFFFFFFull},
        {INT32_MIN, 0x8000000080000000ull},
    };
    for (const Case& c : cases) {
        CStoredObject s = storedOf(IPDFInteger::create(c.value));
        EXPECT_EQ(c.word, word(s)) << c.value;
        EXPECT_EQ(ePDFInteger, s.getType());
        EXPECT_EQ(c.value, s.getInteger());
        auto back = KPL::dynamicCast<IPDFInteger>(s.getObject());
        ASSERT_TRUE(back);
        EXPECT_EQ(c.value, back->getValue());
        // Storing the number directly must give the same word as storing an integer object, so the
        // two paths can be mixed.
        CStoredObject direct;
        direct.setInteger(c.value);
        EXPECT_EQ(c.word, word(direct));
    }
}

// Booleans use kind 1, hence the leading 88, with the value in bit 0.
TEST(StoredObject, BooleansPack) {
    EXPECT_EQ(0x8800000000000001ull, word(storedOf(IPDFBoolean::create(true))));
    EXPECT_EQ(0x8800000000000000ull, word(storedOf(IPDFBoolean::create(false))));
    EXPECT_TRUE(storedOf(IPDFBoolean::create(true)).getBoolean());
    EXPECT_FALSE(storedOf(IPDFBoolean::create(false)).getBoolean());
    auto b = KPL::dynamicCast<IPDFBoolean>(storedOf(IPDFBoolean::create(true)).getObject());
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->getValue());
}

// Packing shifts the bits of the double right by five to make room for the top bit and the four
// kind bits. That loses nothing only if the low five bits are zero, which depends on the bit
// pattern and not on size: infinities and some NaNs pack too.
TEST(StoredObject, RealsPackWhenTheLowFiveBitsAreZero) {
    const double packed[] = {1.0,
                             0.5,
                             -2.75,
                             0.0,
                             -0.0,
                             0x1p1000,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             fromBits(0xFFFFFFFFFFFFFFE0ull),  // a NaN with every high bit set
                             fromBits(0x0000000000000020ull),  // smallest packable subnormal
                             fromBits(0x7FEFFFFFFFFFFFE0ull)};
    for (double d : packed) {
        CStoredObject s = storedOf(IPDFReal::create(d));
        ASSERT_TRUE(s.isPacked()) << d;
        EXPECT_EQ((bitsOf(d) >> 5) | 0x9000000000000000ull, word(s));
        EXPECT_EQ(ePDFReal, s.getType());
        EXPECT_EQ(bitsOf(d), bitsOf(s.getReal()));
        auto back = KPL::dynamicCast<IPDFReal>(s.getObject());
        ASSERT_TRUE(back);
        EXPECT_EQ(bitsOf(d), bitsOf(back->getValue()));
        EXPECT_EQ(word(s), word(CStoredObject::makeReal(d)));
    }
    // For 1.0 the shifted pattern is 01FF800000000000, and the tag makes it 91FF800000000000.
    EXPECT_EQ(0x9000000000000000ull | (0x3FF0000000000000ull >> 5), word(storedOf(IPDFReal::create(1.0))));
}

// 0.1 ends in the byte 9A, whose low five bits are 11010, so shifting would change the value. The
// third case has just bit 4 set, the highest bit that still blocks packing.
TEST(StoredObject, RealsThatCannotPackStayObjects) {
    const double unpacked[] = {0.1, fromBits(0x0000000000000001ull), fromBits(0x3FF0000000000010ull),
                               fromBits(0x7FF800000000001Full)};
    for (double d : unpacked) {
        auto real = IPDFReal::create(d);
        CStoredObject s = storedOf(real);
        ASSERT_TRUE(s.isObject()) << d;
        // The stored word points to the very object passed in, not to a copy.
        EXPECT_EQ(static_cast<IPDFObject*>(real.get()), s.peekObject());
        EXPECT_EQ(bitsOf(d), bitsOf(s.getReal()));
        EXPECT_EQ(ePDFReal, s.getType());
        CStoredObject made = CStoredObject::makeReal(d);
        ASSERT_TRUE(made.isObject());
        EXPECT_EQ(bitsOf(d), bitsOf(made.getReal()));
        CStoredObject viaSet;
        viaSet.setReal(d);
        EXPECT_TRUE(viaSet.isObject());
    }
    EXPECT_EQ(0x3FB999999999999Aull, bitsOf(0.1));
}

// The object number takes the low 32 bits and the generation the 27 above them. So {-5, 3} gives
// 00000003 and FFFFFFFB under the tag C0. Negative object numbers fit, but generation 134217728,
// which is 2^27, would reach the kind bits, and negative generations are refused.
TEST(StoredObject, ReferencesPackUpTo27BitGenerations) {
    struct Case {
        PDFReferenceId id;
        bool packs;
        uint64_t word;
    } cases[] = {
        {{12, 0}, true, 0xC00000000000000Cull},
        {{INT32_MAX, 134217727}, true, 0xC7FFFFFF7FFFFFFFull},
        {{-5, 3}, true, 0xC0000003FFFFFFFBull},
        {{INT32_MIN, 0}, true, 0xC000000080000000ull},
        {{12, 134217728}, false, 0},
        {{-1, -1}, false, 0},
        {{7, INT32_MAX}, false, 0},
    };
    for (const Case& c : cases) {
        auto ref = IPDFReference::create(c.id);
        CStoredObject s = storedOf(ref);
        EXPECT_EQ(c.packs, s.isPacked()) << c.id.objectNumber << " " << c.id.generation;
        if (c.packs)
            EXPECT_EQ(c.word, word(s));
        else
            EXPECT_EQ(static_cast<IPDFObject*>(ref.get()), s.peekObject());
        EXPECT_EQ(ePDFReference, s.getType());
        auto back = KPL::dynamicCast<IPDFReference>(s.getObject());
        ASSERT_TRUE(back);
        EXPECT_EQ(c.id, back->getReference());
    }
}

// The payload has 24 bits of object number, 4 bits for the last field and 31 bits for the store
// word: 7 shifted up by 28 plus 5 gives 70000005. There is room for one store word, so both must
// be equal to pack.
TEST(StoredObject, FarReferencesPackOnlyWhenEveryFieldFits) {
    struct Case {
        PDFFarReferenceId id;
        bool packs;
        uint64_t word;
    } cases[] = {
        {{7, 7, 5, 0}, true, 0xC800000070000005ull},
        {{0x7FFFFFFF, 0x7FFFFFFF, 0xFFFFFF, 15}, true, 0xCFFFFFFFFFFFFFFFull},
        {{0, 0, 0, 0}, true, 0xC800000000000000ull},
        {{7, 8, 5, 0}, false, 0},
        {{7, 7, 16777216, 0}, false, 0},
        {{7, 7, 5, 16}, false, 0},
        {{7, 7, -1, 0}, false, 0},
        {{7, 7, 5, -1}, false, 0},
        {{0x80000000ull, 0x80000000ull, 5, 0}, false, 0},
        {{0x100000007ull, 7, 5, 0}, false, 0},
        {{7, 0x100000007ull, 5, 0}, false, 0},
    };
    for (const Case& c : cases) {
        auto far = IPDFFarReference::create(c.id);
        CStoredObject viaSet = storedOf(far);
        CStoredObject direct;
        // The direct setter must make the same choice between packing and keeping the object as
        // set does.
        direct.setFarReference(far);
        for (const CStoredObject* s : {&viaSet, &direct}) {
            EXPECT_EQ(c.packs, s->isPacked()) << c.id.storeWord1 << "/" << c.id.storeWord2 << " " << c.id.objectNumber;
            if (c.packs) {
                EXPECT_EQ(c.word, word(*s));
            }
            EXPECT_EQ(ePDFFarReference, s->getType());
            EXPECT_EQ(c.id, s->getFarReferenceObject()->getFarReference());
            auto back = KPL::dynamicCast<IPDFFarReference>(s->getObject());
            ASSERT_TRUE(back);
            EXPECT_EQ(c.id, back->getFarReference());
        }
        if (!c.packs) {
            // An unpacked far reference comes back as the same object, while a packed one is
            // rebuilt from its bits.
            EXPECT_EQ(far.get(), viaSet.getFarReferenceObject().get());
        }
    }
}

TEST(StoredObject, OperatorsAndNullsPack) {
    // 42 is 2A in the low bits. The id is not checked against the known operators, so -1 packs as
    // well.
    CStoredObject op = storedOf(IPDFOperator::createFromId(42));
    EXPECT_EQ(0xD80000000000002Aull, word(op));
    EXPECT_EQ(ePDFOperator, op.getType());
    auto back = KPL::dynamicCast<IPDFOperator>(op.getObject());
    ASSERT_TRUE(back);
    EXPECT_EQ(42, back->getId());
    EXPECT_EQ(0xD8000000FFFFFFFFull, word(storedOf(IPDFOperator::createFromId(-1))));

    CStoredObject null = storedOf(IPDFNull::create());
    // A null object is not kept; it becomes the zero word, the same as a value that was never set.
    EXPECT_EQ(0, null.getWord());
    CStoredObject empty;
    EXPECT_EQ(ePDFNull, empty.getType());
    // An empty value hands out a null PDF object and not a null pointer, so callers can use the
    // result directly.
    EXPECT_EQ(ePDFNull, empty.getObject()->getType());
}

// Follows the reference count step by step. Each stored word that points to the object owns one
// reference, so copying adds one, moving passes it on, and overwriting or destroying gives it
// back.
TEST(StoredObject, ObjectKindsAreHeldWithOneReference) {
    auto root = makeRoot();
    KPL::shared_ptr<IPDFObject> objects[] = {IPDFString::create("s", false, false), IPDFName::create(root.get(), "N"),
                                             IPDFArray::create(0, false), IPDFDictionary::create(root.get(), 0),
                                             IPDFStream::create(root.get(), nullptr, 0)};
    for (const auto& o : objects) {
        const int32_t before = o->getRefCount();
        {
            CStoredObject s = storedOf(o);
            EXPECT_EQ(o.get(), s.peekObject());
            EXPECT_GT(s.getWord(), 0);
            EXPECT_EQ(before + 1, o->getRefCount());
            CStoredObject copy(s);
            EXPECT_EQ(before + 2, o->getRefCount());
            CStoredObject moved(std::move(copy));
            EXPECT_EQ(before + 2, o->getRefCount());
            // The source must be emptied, or both destructors would release the one reference that
            // was moved.
            EXPECT_TRUE(copy.isEmpty());
            moved = s;  // same object: stays at two stored references
            EXPECT_EQ(before + 2, o->getRefCount());
            moved.setInteger(3);
            EXPECT_EQ(before + 1, o->getRefCount());
            // Self-assignment must not release the object before taking it again.
            s = s;
            EXPECT_EQ(before + 1, o->getRefCount());
            EXPECT_EQ(o.get(), s.getObject().get());
            EXPECT_EQ(o->getType(), s.getType());
        }
        EXPECT_EQ(before, o->getRefCount());
    }
}

TEST(StoredObject, SetReleasesOldContent) {
    auto str = IPDFString::create("x", false, false);
    const int32_t before = str->getRefCount();
    CStoredObject s = storedOf(str);
    s.set(IPDFInteger::create(1));
    EXPECT_EQ(before, str->getRefCount());
    s.set(str);
    // The word must be zero after the release, so that the destructor does not give the reference
    // back a second time.
    releaseTaggedValue(s);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(before, str->getRefCount());
    // A null object is refused before anything changes; an unknown kind after the word was cleared.
    s.setInteger(5);
    EXPECT_KPL_ERROR(16, s.set(nullptr));
    EXPECT_EQ(5, s.getInteger());
    EXPECT_KPL_ERROR(16, s.setFarReference(nullptr));
    EXPECT_EQ(5, s.getInteger());
    EXPECT_KPL_ERROR(16, s.set(KPL::makeObject<CForeignObject>()));
    EXPECT_TRUE(s.isEmpty());
}

// The typed getters do not convert: an integer 2 is not readable as a real, nor a real 2.0 as an
// integer. An empty value raises error 129 too instead of answering 0 or false.
TEST(StoredObject, TypedGettersRefuseOtherKinds) {
    CStoredObject real = CStoredObject::makeReal(2.0);
    CStoredObject integer;
    integer.setInteger(2);
    CStoredObject empty;
    CStoredObject boolean = storedOf(IPDFBoolean::create(true));
    CStoredObject str = storedOf(IPDFString::create("s", false, false));
    CStoredObject packedRef = storedOf(IPDFReference::create({1, 0}));

    EXPECT_KPL_ERROR(129, real.getInteger());
    EXPECT_KPL_ERROR(129, integer.getReal());
    EXPECT_KPL_ERROR(129, empty.getInteger());
    EXPECT_KPL_ERROR(129, empty.getBoolean());
    EXPECT_KPL_ERROR(129, empty.getReal());
    EXPECT_KPL_ERROR(129, empty.getFarReferenceObject());
    EXPECT_KPL_ERROR(129, integer.getBoolean());
    EXPECT_KPL_ERROR(129, boolean.getInteger());
    EXPECT_KPL_ERROR(129, str.getReal());
    EXPECT_KPL_ERROR(129, str.getInteger());
    EXPECT_KPL_ERROR(129, str.getFarReferenceObject());
    EXPECT_KPL_ERROR(129, packedRef.getFarReferenceObject());
    // Objects of packed kinds never appear, so an Integer object is never read as one.
    try {
        integer.getReal();
        ADD_FAILURE() << "an Integer object read as a real";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(129, e.getErrorCode());
        EXPECT_STREQ("tulnorvo\\pdfobjects-storedobject", e.getPlace());
    }
}

// A packed word has no object behind it, so each getObject call builds one. Callers must compare
// such results by value and not by address.
TEST(StoredObject, EveryObjectOfAPackedWordIsNew) {
    CStoredObject s;
    s.setInteger(9);
    auto a = s.getObject();
    auto b = s.getObject();
    EXPECT_NE(a.get(), b.get());
    int32_t va = 0, vb = 0;
    EXPECT_TRUE(a->getInt(va));
    EXPECT_TRUE(b->getInt(vb));
    EXPECT_EQ(va, vb);
}

TEST(StoredObject, UnknownPackedKindIsAnInvalidObject) {
    // Kinds that never pack (String here) cannot be decoded.
    CStoredObject s;
    // Builds a word that set would not produce: the packed bit together with the kind of a string,
    // which is otherwise held as an object.
    const uint64_t stringTag = 0x8000000000000000ull | (uint64_t(ePDFString) << 59);
    static_assert(sizeof(CStoredObject) == sizeof(int64_t));
    int64_t raw = int64_t(stringTag | 5);
    // Writing the raw word goes around set. No reference is lost, because the value was still
    // empty.
    std::memcpy(static_cast<void*>(&s), &raw, sizeof raw);
    // getType just reads the kind bits, so it answers even here; getObject has to build something
    // of that kind and fails.
    EXPECT_EQ(ePDFString, s.getType());
    try {
        s.getObject();
        ADD_FAILURE();
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(128, e.getErrorCode());
        EXPECT_EQ("An invalid PDF object was encountered (Invalid object type)", describe(e));
    }
    // Puts the word back to empty before the destructor runs.
    std::memset(static_cast<void*>(&s), 0, sizeof s);
}

// The sign of the word tells addresses from packed values, so an address with the top bit set
// would be read as packed. The growing lengths vary the allocations that are tried.
TEST(StoredObject, ObjectAddressesReadAsPositiveWords) {
    for (int i = 0; i < 100; ++i) {
        CStoredObject s = storedOf(IPDFString::create(std::string(size_t(i), 'x'), false, false));
        EXPECT_GT(s.getWord(), 0);
    }
}
