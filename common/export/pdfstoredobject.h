// The packed 64-bit element word of PDF arrays and dictionaries, also the
// operand cell of the PostScript calculator.
//
//   0                  empty: PDF null
//   bit 63 set         a packed scalar: kind code in bits 59..62, payload in bits 0..58
//   otherwise          the address of a PDF object of which the word holds one reference
//
// Every writer applies the same packing rule, so equal values always have the
// same form: integers, booleans and operators always pack; reals pack when the
// five lowest bits of the double are 0; references pack with a generation of
// at most 27 bits; far references pack when object number, generation and store
// word fit (24, 4 and 31 bits) and both store words are equal.
#pragma once

#include <cassert>
#include <cstdint>

#include "pdfobjects.h"

namespace TulnOrvo {

// An object's address must read as a positive signed word. x86-64 and AArch64
// user space lives far below 2^63.
static_assert(sizeof(void*) == sizeof(int64_t), "stored values need 64-bit pointers");
#if !defined(__x86_64__) && !defined(__aarch64__)
static_assert(sizeof(void*) == 0, "stored values assume user-space addresses below 2^63 on this platform");
#endif

class CStoredObject {
public:
    static constexpr uint64_t kPackedBit = 0x8000000000000000ull;
    static constexpr uint64_t kTagMask = 0xF800000000000000ull;  // bits 59..63
    static constexpr uint64_t kPayloadMask = 0x07FFFFFFFFFFFFFFull;
    static constexpr uint64_t kIntegerTag = 0x8000000000000000ull;
    static constexpr uint64_t kBooleanTag = 0x8800000000000000ull;
    static constexpr uint64_t kRealTag = 0x9000000000000000ull;
    static constexpr uint64_t kReferenceTag = 0xC000000000000000ull;
    static constexpr uint64_t kFarReferenceTag = 0xC800000000000000ull;
    static constexpr uint64_t kOperatorTag = 0xD800000000000000ull;

    CStoredObject() noexcept = default;
    CStoredObject(const CStoredObject& o) noexcept : m_word(o.m_word) { addRefHeld(); }
    CStoredObject(CStoredObject&& o) noexcept : m_word(o.m_word) { o.m_word = 0; }
    ~CStoredObject() { releaseHeld(); }

    // Takes a reference to the source's object (if any), then drops the old content.
    CStoredObject& operator=(const CStoredObject& o) noexcept {
        const int64_t word = o.m_word;
        if (word > 0) heldObject(word)->addRef();
        releaseHeld();
        m_word = word;
        return *this;
    }
    CStoredObject& operator=(CStoredObject&& o) noexcept {
        if (this != &o) {
            releaseHeld();
            m_word = o.m_word;
            o.m_word = 0;
        }
        return *this;
    }

    // Stores the object by the packing rule; error 16 for a null object or an
    // unknown kind (the word is then empty).
    void set(const KPL::shared_ptr<IPDFObject>& object);
    void setInteger(int32_t value) noexcept;
    void setReal(double value);
    static CStoredObject makeReal(double value);
    // Error 16 for a null object.
    void setFarReference(const KPL::shared_ptr<IPDFFarReference>& object);
    // Empties the word, releasing a held object.
    void clear() noexcept {
        releaseHeld();
        m_word = 0;
    }

    // A new reference: a Null for the empty word, a new scalar for a packed
    // word (every call makes another), else the held object.
    KPL::shared_ptr<IPDFObject> getObject() const;
    EPDFObjectType getType() const;
    // Typed reads; error 129 for content of another kind.
    bool getBoolean() const;
    int32_t getInteger() const;
    double getReal() const;  // a packed real or a Real object
    KPL::shared_ptr<IPDFFarReference> getFarReferenceObject() const;

    int64_t getWord() const noexcept { return m_word; }
    bool isEmpty() const noexcept { return m_word == 0; }
    bool isPacked() const noexcept { return m_word < 0; }
    bool isObject() const noexcept { return m_word > 0; }
    // The held object (not counted), or null for empty and packed words.
    IPDFObject* peekObject() const noexcept { return m_word > 0 ? heldObject(m_word) : nullptr; }
    // The kind bits of a packed word.
    int32_t packedKind() const noexcept { return int32_t((uint64_t(m_word) >> 59) & 0xF); }

private:
    static IPDFObject* heldObject(int64_t word) noexcept { return reinterpret_cast<IPDFObject*>(word); }
    void addRefHeld() const noexcept {
        if (m_word > 0) heldObject(m_word)->addRef();
    }
    void releaseHeld() noexcept {
        if (m_word > 0) heldObject(m_word)->release();
    }
    // Holds one new reference to the object; error 2 for an address that
    // does not read as a positive word.
    void holdObject(IPDFObject* object);

    int64_t m_word = 0;
};

// Releases the held object, if any, and empties the word.
inline void releaseTaggedValue(CStoredObject& value) noexcept { value.clear(); }

// Unlocked access to the element words of an array, for a single reader (the
// calculator) of an array no other thread changes.
class IPDFArrayInternal {
public:
    virtual ~IPDFArrayInternal() = default;
    // Error 17 past the end; valid until the array next changes.
    virtual CStoredObject* getStoredObject(uint32_t index) = 0;
};

}  // namespace TulnOrvo
