// Internals shared by the PDF object sources: error places, hash feeds,
// PostScript writing helpers and the dictionaries' internal entry access.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

#include "kplerror.h"
#include "kplhash.h"
#include "kpllock.h"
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

// --- Cycles of containers ---------------------------------------------------
// Containers may hold each other in a cycle (PostScript may put an array into
// itself). Such a cycle keeps its own reference counts up, so its members are
// marked when an insertion closes it, and the release of a marked member
// looks for members that nothing outside the cycle holds any more and frees
// them.

// What the cycle search needs of a container of this implementation.
class CContainerBase {
public:
    virtual ~CContainerBase() = default;

    // Set once the container was stored in an element word: a container never
    // stored cannot be reached from what is put into it.
    void markHeld() const noexcept { m_held.store(true, std::memory_order_release); }
    bool wasHeld() const noexcept { return m_held.load(std::memory_order_acquire); }
    // Set when an insertion put the container on a cycle.
    void markOnCycle() const noexcept { m_onCycle.store(true, std::memory_order_release); }
    bool onCycle() const noexcept { return m_onCycle.load(std::memory_order_acquire); }

    // The container's lock and its element words (a dictionary's values).
    virtual KPL::CKPLSpinLock& elementLock() const noexcept = 0;
    virtual KPL::CKPLVector<CStoredObject, 1>& elementWords() const noexcept = 0;
    // The reference count, and dropping one reference (see CRCContainer).
    virtual int32_t referenceCount() const noexcept = 0;
    virtual void dropReference() const noexcept = 0;

private:
    mutable std::atomic<bool> m_held{false};
    mutable std::atomic<bool> m_onCycle{false};
};

// The container behind an element's object; null for anything else.
const CContainerBase* containerOf(const IPDFObject* object) noexcept;
// Marks a container (of this implementation) as stored.
void markHeld(const IPDFObject& object) noexcept;
// Before the value is put into the container: when that closes a cycle (the
// value is the container, or reaches it), marks the members of the cycle.
// Called without the container's lock.
void noteCycle(const IPDFObject& container, const IPDFObject* value);
// The release of a reference to a marked container: when the container and
// what it reaches are held by nothing else, empties their element words
// (freeing the cycle) and drops the reference; answers true then. False when
// the caller must drop the reference as usual.
bool releaseCycleMember(const CContainerBase& container) noexcept;

// Reference counting of the container classes: that of KPL::CRCObjectSingle,
// with a release that frees a cycle no one else holds.
template <class T>
class CRCContainer final : public T {
public:
    template <class... Args>
    explicit CRCContainer(Args&&... args) : T(std::forward<Args>(args)...) {}

    void addRef() const noexcept override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    bool release() const noexcept override {
        if (this->onCycle() && releaseCycleMember(*this)) return true;
        dropReference();
        return true;
    }
    int32_t getRefCount() const noexcept override { return m_refCount.load(std::memory_order_relaxed); }
    int32_t referenceCount() const noexcept override { return m_refCount.load(std::memory_order_acquire); }
    void dropReference() const noexcept override {
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    mutable std::atomic<int32_t> m_refCount{0};
};

template <class C, class... Args>
KPL::shared_ptr<C> makeContainer(Args&&... args) {
    return KPL::shared_ptr<C>(new CRCContainer<C>(std::forward<Args>(args)...));
}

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
