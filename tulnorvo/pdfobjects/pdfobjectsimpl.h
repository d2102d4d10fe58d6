// Internals shared by the PDF object sources: error places, hash feeds,
// PostScript writing helpers and the dictionaries' internal entry access.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "kplerror.h"
#include "kplhash.h"
#include "kplstream.h"
#include "pdfobjects.h"
#include "pdfstoredobject.h"

namespace TulnOrvo {

// Gives dictionaries of this implementation (plain or stream) access to each
// other's entries.
class IDictStoredObjectProvider {
public:
    virtual ~IDictStoredObjectProvider() = default;
    // The slot's stored value; error 103 for an empty slot or one past the end.
    // Valid until the dictionary next changes.
    virtual CStoredObject* getStoredObject(uint32_t slot) = 0;
    // Copies the slot's key and value together under the dictionary's lock;
    // error 103 as for getStoredObject.
    virtual void copyStoredEntry(uint32_t slot, KPL::shared_ptr<IPDFName>& key, CStoredObject& value) const = 0;
};

namespace pdfimpl {

inline bool isContainerKind(EPDFObjectType t) { return t == ePDFArray || t == ePDFDictionary || t == ePDFStream; }

// What every object class here shares: no numeric or text reads (numbers,
// strings and names answer their own) and the hash over a state from 0.
template <class I>
class CPDFObjectImpl : public I, public IHashable {
public:
    bool getInt(int32_t&) const override { return false; }
    bool getFloat(float&) const override { return false; }
    bool getDouble(double&) const override { return false; }
    bool getString(KPL::KPLSysString&) const override { return false; }
    uint64_t getHash() const override {
        uint64_t state = 0;
        this->hash(state);
        return state;
    }
};

inline constexpr const char* kObjectsPlace = "tulnorvo\\pdfobjects-objects";
inline constexpr const char* kStoredObjectPlace = "tulnorvo\\pdfobjects-storedobject";

// How deep containers may nest for the walks that recurse through them
// (hashing, PostScript text, deep copies, searches).
inline constexpr uint32_t kMaxNesting = 1000;

// Keeps the containers the calling thread is walking through, so that a
// hostile nesting raises error 128 instead of running out of stack, and a
// walk that meets a container it is already inside raises 128 instead of
// taking that container's lock again. Made before the container's lock.
class CNestingGuard {
public:
    explicit CNestingGuard(const IPDFObject* container);
    ~CNestingGuard();
    CNestingGuard(const CNestingGuard&) = delete;
    CNestingGuard& operator=(const CNestingGuard&) = delete;
};

// Walks of a container's element words, under its lock; nested containers
// answer through their own (locked) walks.
bool elementsContainReferences(const KPL::CKPLVector<CStoredObject, 1>& elements);
// Whether an element is the container, or a container holding it at any depth.
bool elementsContainContainer(const KPL::CKPLVector<CStoredObject, 1>& elements,
                              const KPL::shared_ptr<IPDFObject>& container);

// Set once a container has been stored in an element word (of another
// container, or anywhere else): a container never stored cannot be reached
// from what is put into it, so putting things into it needs no search.
class CHeldFlag {
public:
    void markHeld() const noexcept { m_held.store(true, std::memory_order_release); }
    bool wasHeld() const noexcept { return m_held.load(std::memory_order_acquire); }

private:
    mutable std::atomic<bool> m_held{false};
};
// Marks a container (of this implementation) as stored.
void markHeld(const IPDFObject& object) noexcept;

// Error 128 when putting the value into the container would make the
// container hold itself: the value is the container, or a container that
// holds it at any depth. Called without the container's lock.
void refuseCycle(const IPDFObject& container, const IPDFObject* value);

// Empties a container's element words. Nested containers released meanwhile
// hand their elements to the same loop, so a deep nesting is torn down
// without recursing once per level.
void releaseElements(KPL::CKPLVector<CStoredObject, 1>& elements) noexcept;

// Raises code with its "%1" filled by the text.
[[noreturn]] void throwWithText(int code, const char* place, int line, const char* text);

#define PDFOBJ_THROW(code) ::KPL::throwKPLError((code), ::TulnOrvo::pdfimpl::kObjectsPlace, __LINE__)
#define PDFOBJ_THROW_TEXT(code, text) \
    ::TulnOrvo::pdfimpl::throwWithText((code), ::TulnOrvo::pdfimpl::kObjectsPlace, __LINE__, (text))

// One hash feed of exactly these bytes.
inline void feed(uint64_t& state, const void* data, size_t length) {
    KPL::hashData64(data, uint32_t(length), &state);
}
inline void feed(uint64_t& state, std::string_view bytes) { feed(state, bytes.data(), bytes.size()); }
template <class T>
inline void feedValue(uint64_t& state, const T& value) {
    feed(state, &value, sizeof(T));
}
// Hashes an object of this implementation into the state.
void hashObject(const IPDFObject& object, uint64_t& state);

// Output checks: a failed write is error 11.
void writeChecked(KPL::IOutputStream& out, std::string_view text);
inline void checkFormatted(int written) {
    if (written < 1) PDFOBJ_THROW(KPL::KPL_ERR_IO);
}
// Writes a name: a bare token when its bytes allow one (with a slash unless
// executable), else its bytes as a string converted with cvn (and run with
// cvx exec when executable).
void writeName(KPL::IOutputStream& out, std::string_view text, bool executable);
// Appends the bytes in the escaped string form: printable bytes other than
// % ( ) \ as they are, every other byte as \ and three octal digits.
void appendEscaped(KPL::KPLSysString& out, std::string_view bytes);

}  // namespace pdfimpl
}  // namespace TulnOrvo
