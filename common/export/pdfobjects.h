// The in-memory PDF object model: scalars (integers, booleans, reals, strings,
// names, nulls, references, far references, calculator operators), arrays,
// dictionaries and streams.
//
// Every object answers its kind, clones itself, hashes itself structurally
// (through TulnOrvo::IHashable, the second base of every concrete class) and
// writes itself as PostScript text. Scalars are immutable and may be shared
// between containers and threads; arrays, dictionaries and streams are mutable
// and lock themselves per operation with a spin lock. Containers keep their
// elements packed into 64-bit words (pdfstoredobject.h) and make objects for
// them only when asked.
//
// Containers may hold each other in a cycle (PostScript may put an array into
// itself): the walks (hashing, PostScript text, deep copies, the searches)
// raise error 128 when they meet a container they are already inside, and a
// cycle is freed once nothing outside it holds its members (cycles made
// through the raw element words of pdfstoredobject.h are not tracked).
//
// Names come from the name cache of the class factory they are made with when
// that factory has one (IKPLClassFactory::getCachedNameProvider; the SDK root
// object has).
#pragma once

#include <cstdint>
#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace KPL {
class IKPLClassFactory;
class IInputStream;
class IRAInputStream;
class IOutputStream;
}  // namespace KPL

namespace TulnOrvo {

// Kind codes; the same numbers are the kind bits of packed element words.
enum EPDFObjectType : int32_t {
    ePDFInteger = 0,
    ePDFBoolean = 1,
    ePDFReal = 2,
    ePDFString = 3,
    ePDFName = 4,
    ePDFArray = 5,
    ePDFDictionary = 6,
    ePDFNull = 7,
    ePDFReference = 8,
    ePDFFarReference = 9,
    ePDFStream = 10,
    ePDFOperator = 11,
};

// An indirect reference. A negative object number marks a reference an
// object store has reserved but not numbered yet.
struct PDFReferenceId {
    int32_t objectNumber = -1;
    int32_t generation = -1;

    constexpr bool operator==(const PDFReferenceId& o) const {
        return objectNumber == o.objectNumber && generation == o.generation;
    }
    constexpr bool operator<(const PDFReferenceId& o) const {
        return objectNumber != o.objectNumber ? objectNumber < o.objectNumber : generation < o.generation;
    }
};

// A reference into another object store: the two store words identify the store.
struct PDFFarReferenceId {
    uint64_t storeWord1 = 0;
    uint64_t storeWord2 = 0;
    int32_t objectNumber = -1;
    int32_t generation = -1;

    constexpr bool operator==(const PDFFarReferenceId& o) const {
        return storeWord1 == o.storeWord1 && storeWord2 == o.storeWord2 && objectNumber == o.objectNumber &&
               generation == o.generation;
    }
    // Store words (unsigned), then object number, then generation.
    constexpr bool operator<(const PDFFarReferenceId& o) const {
        if (storeWord1 != o.storeWord1) return storeWord1 < o.storeWord1;
        if (storeWord2 != o.storeWord2) return storeWord2 < o.storeWord2;
        if (objectNumber != o.objectNumber) return objectNumber < o.objectNumber;
        return generation < o.generation;
    }
};

// A PDF rectangle read from [a b c d]: left = a, bottom = b, top = d, right = c.
struct PDFRect {
    double left = 0.0;
    double bottom = 0.0;
    double top = 0.0;
    double right = 0.0;
};

// Structural hashing: equal content gives equal hashes, wherever it is held.
class IHashable {
public:
    virtual ~IHashable() = default;
    // hash() over a state that starts at 0.
    virtual uint64_t getHash() const = 0;
    // Feeds this object's bytes into the running state (KPL::hashData64).
    virtual void hash(uint64_t& state) const = 0;
};

class IPDFObject : public virtual KPL::IRCObject {
public:
    virtual EPDFObjectType getType() const = 0;
    // Scalars give themselves; containers copy their element lists, sharing the elements.
    virtual KPL::shared_ptr<IPDFObject> clone() const = 0;
    // As clone, but containers also deep-clone every element (references are copied, not resolved).
    virtual KPL::shared_ptr<IPDFObject> deepClone() const = 0;
    // Executable arrays, names and strings; operators always.
    virtual bool isExecutable() const = 0;
    virtual bool containsReferences() const = 0;
    // Appends the object as PostScript text; raises on a failed write.
    virtual bool writePostScript(const KPL::shared_ptr<KPL::IOutputStream>& out) const = 0;
    // Numeric reads: integers and reals only; false leaves the output alone
    // (except an integer that no float holds exactly, which gives 0).
    virtual bool getInt(int32_t& out) const = 0;
    virtual bool getFloat(float& out) const = 0;
    virtual bool getDouble(double& out) const = 0;
    // The bytes of a string or name.
    virtual bool getString(KPL::KPLSysString& out) const = 0;
};

class IPDFInteger : public IPDFObject {
public:
    virtual int32_t getValue() const = 0;
    static KPL::shared_ptr<IPDFInteger> create(int32_t value);
};

class IPDFBoolean : public IPDFObject {
public:
    virtual bool getValue() const = 0;
    static KPL::shared_ptr<IPDFBoolean> create(bool value);
};

class IPDFReal : public IPDFObject {
public:
    virtual double getValue() const = 0;
    // Any value, NaN and infinities included.
    static KPL::shared_ptr<IPDFReal> create(double value);
};

class IPDFNull : public IPDFObject {
public:
    static KPL::shared_ptr<IPDFNull> create();
};

class IPDFString : public IPDFObject {
public:
    // True when UTF-8 is permitted and the bytes are a UTF-8 mark (EF BB BF)
    // followed by well-formed UTF-8 (more than two bytes in all).
    virtual bool isUTF8() const = 0;
    virtual const KPL::KPLSysString& getStringRef() const = 0;
    // The bytes decoded as a PDF text string, as UTF-8; error 19 when they cannot be.
    virtual KPL::KPLSysString getUTF8Text() const = 0;

    static KPL::shared_ptr<IPDFString> create(std::string_view bytes, bool executable, bool utf8Permitted);
    // The rest of the stream after skipping `skip` bytes; error 11 when it cannot be read.
    static KPL::shared_ptr<IPDFString> createFromStream(const KPL::shared_ptr<KPL::IInputStream>& stream,
                                                        bool executable, bool utf8Permitted, int64_t skip);
    // UTF-8 text encoded as a PDF text string; error 19 for invalid text.
    static KPL::shared_ptr<IPDFString> createConverted(std::string_view utf8, bool executable, bool utf8Permitted);
};

class IPDFName : public IPDFObject {
public:
    virtual bool isUTF8() const = 0;
    // The characters without the leading slash.
    virtual const KPL::KPLSysString& getStringRef() const = 0;

    // The shared name for the text from the factory's name cache when it has
    // one, else a new non-executable name; error 16 for a null factory.
    static KPL::shared_ptr<IPDFName> create(KPL::IKPLClassFactory* factory, std::string_view text);
    static KPL::shared_ptr<IPDFName> createUncached(std::string_view text, bool executable);
};

class IPDFReference : public IPDFObject {
public:
    virtual const PDFReferenceId& getReference() const = 0;
    int32_t getObjectNumber() const { return getReference().objectNumber; }
    int32_t getGeneration() const { return getReference().generation; }
    static KPL::shared_ptr<IPDFReference> create(const PDFReferenceId& reference);
};

class IPDFFarReference : public IPDFObject {
public:
    virtual const PDFFarReferenceId& getFarReference() const = 0;
    static KPL::shared_ptr<IPDFFarReference> create(const PDFFarReferenceId& reference);
};

class IPDFOperator : public IPDFObject {
public:
    // Error 128 for an id not in the operator table.
    virtual KPL::KPLSysString getName() const = 0;
    virtual int32_t getId() const = 0;
    // Error 16 for a name not in the table (case matters).
    static KPL::shared_ptr<IPDFOperator> create(std::string_view name);
    static KPL::shared_ptr<IPDFOperator> createFromId(int32_t id);
};

// Operator ids of the calculator operators.
enum EPDFOperatorId : int32_t {
    ePDFOpAdd = 1, ePDFOpSub, ePDFOpMul, ePDFOpDiv, ePDFOpIdiv, ePDFOpMod, ePDFOpNeg, ePDFOpAbs,
    ePDFOpCeiling, ePDFOpFloor, ePDFOpRound, ePDFOpTruncate, ePDFOpSqrt, ePDFOpSin, ePDFOpCos,
    ePDFOpAtan, ePDFOpExp, ePDFOpLn, ePDFOpLog, ePDFOpCvi, ePDFOpCvr, ePDFOpEq, ePDFOpNe, ePDFOpGt,
    ePDFOpGe, ePDFOpLt, ePDFOpLe, ePDFOpAnd, ePDFOpOr, ePDFOpXor, ePDFOpNot, ePDFOpBitshift,
    ePDFOpTrue, ePDFOpFalse, ePDFOpIf, ePDFOpIfelse, ePDFOpPop, ePDFOpExch, ePDFOpDup, ePDFOpCopy,
    ePDFOpIndex, ePDFOpRoll,
};

// An integer when the value is a whole number in the int32 range, else a real.
KPL::shared_ptr<IPDFObject> createPDFNumber(double value);

class IPDFArray : public IPDFObject {
public:
    virtual uint32_t getSize() const = 0;
    // A Null object for an empty element; error 17 past the end.
    virtual KPL::shared_ptr<IPDFObject> get(uint32_t index) const = 0;
    virtual EPDFObjectType getElementType(uint32_t index) const = 0;
    // Grows the array when the index is past its end.
    virtual void set(uint32_t index, const KPL::shared_ptr<IPDFObject>& object) = 0;
    // index may equal the size; error 17 past it.
    virtual void insert(uint32_t index, const KPL::shared_ptr<IPDFObject>& object) = 0;
    // Error 16 past the end.
    virtual void erase(uint32_t index) = 0;
    virtual void append(const KPL::shared_ptr<IPDFObject>& object) = 0;
    // Copies an element of another array of this implementation (an object is shared).
    virtual void copyElement(uint32_t destination, const KPL::shared_ptr<IPDFArray>& source, uint32_t sourceIndex) = 0;
    // Every element as a double; false (and an emptied vector) at the first non-number.
    virtual bool getNumbers(KPL::CKPLVector<double>& out) const = 0;
    // Exactly four numbers [a b c d] as left a, bottom b, top d, right c.
    virtual bool getRect(PDFRect& out) const = 0;
    // A packed integer element; error 99 for anything else.
    virtual int32_t getIntegerAt(uint32_t index) const = 0;
    // Whether the container (an array, dictionary or stream) is held here at any depth.
    virtual bool containsContainer(const KPL::shared_ptr<IPDFObject>& container) const = 0;

    static KPL::shared_ptr<IPDFArray> create(uint32_t size, bool executable);
    static KPL::shared_ptr<IPDFArray> createFromVector(const KPL::CKPLVector<KPL::shared_ptr<IPDFObject>, 1>& objects,
                                                       bool executable);
};

class IPDFDictionary;

// A position in a dictionary's slots; empty slots are passed over.
struct PDFDictionaryIterator {
    uint32_t position = 0;
    uint32_t slotCount = 0;
    KPL::shared_ptr<IPDFDictionary> dictionary;

    // To the next occupied slot (or the end); error 103 when already at the end.
    PDFDictionaryIterator& operator++();
    KPL::shared_ptr<IPDFName> getKey() const;
    KPL::shared_ptr<IPDFObject> getValue() const;
    // Equal at the same position of the same dictionary.
    bool operator==(const PDFDictionaryIterator& o) const {
        return position == o.position && dictionary.get() == o.dictionary.get();
    }
};

class IPDFDictionary : public IPDFObject {
public:
    // Slot count, empty slots included.
    virtual uint32_t getLength() const = 0;
    // Null for an empty slot or one past the end.
    virtual KPL::shared_ptr<IPDFName> getKey(uint32_t slot) const = 0;
    virtual KPL::shared_ptr<IPDFObject> getValue(uint32_t slot) const = 0;
    // Error 103 for an empty slot or one past the end.
    virtual EPDFObjectType getValueType(uint32_t slot) const = 0;
    // Null when the key is absent.
    virtual KPL::shared_ptr<IPDFObject> get(const KPL::shared_ptr<IPDFName>& key) const = 0;
    virtual KPL::shared_ptr<IPDFObject> get(std::string_view key) const = 0;
    virtual KPL::shared_ptr<IPDFObject> get(const char* key) const = 0;
    // Replaces the value of an existing key in its slot, else fills the first empty slot or appends one.
    virtual void put(const KPL::shared_ptr<IPDFName>& key, const KPL::shared_ptr<IPDFObject>& value) = 0;
    virtual void put(std::string_view key, const KPL::shared_ptr<IPDFObject>& value) = 0;
    virtual void put(const char* key, const KPL::shared_ptr<IPDFObject>& value) = 0;
    // Empties the key's slot; nothing for an absent key. Slots never go away.
    virtual void remove(const KPL::shared_ptr<IPDFName>& key) = 0;
    virtual void remove(std::string_view key) = 0;
    virtual void remove(const char* key) = 0;
    // Copies one entry of another dictionary of this implementation (an object is shared).
    virtual void copyEntry(const KPL::shared_ptr<IPDFDictionary>& source, uint32_t slot) = 0;
    virtual void putInteger(const KPL::shared_ptr<IPDFName>& key, int32_t value) = 0;
    virtual void putReal(const KPL::shared_ptr<IPDFName>& key, double value) = 0;
    virtual bool containsContainer(const KPL::shared_ptr<IPDFObject>& container) const = 0;
    virtual PDFDictionaryIterator begin() const = 0;
    virtual PDFDictionaryIterator end() const = 0;

    // n empty slots; error 16 for a null factory.
    static KPL::shared_ptr<IPDFDictionary> create(KPL::IKPLClassFactory* factory, uint32_t slotHint);
};

class IPDFStream : public IPDFDictionary {
public:
    // An independent seekable reader over the data (a temporary copy when the data cannot seek).
    virtual KPL::shared_ptr<KPL::IRAInputStream> getRandomAccessStream() const = 0;
    // An independent reader over the data.
    virtual KPL::shared_ptr<KPL::IInputStream> getStream() const = 0;

    // The data stream may be null; the operations that need it then fail.
    static KPL::shared_ptr<IPDFStream> create(KPL::IKPLClassFactory* factory,
                                              const KPL::shared_ptr<KPL::IInputStream>& data, uint32_t slotHint);
};

// Implemented by the SDK root object: its shared cache of name objects.
class ICachedNameProvider : public virtual KPL::IRCObject {
public:
    // The one non-executable name for the text while it stays cached; thread-safe.
    virtual KPL::shared_ptr<IPDFName> getName(std::string_view text) = 0;
};

}  // namespace TulnOrvo
