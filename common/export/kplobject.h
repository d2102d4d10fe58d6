// SDK objects, class identifiers, creation records and the class factory.
//
// Objects are made by static create functions that fill a creation record
// (a `Data` type derived from CClassParams) and ask the class factory for an
// instance of a class identifier; the factory calls the registered creator and
// then IKPLObject::init with the record.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplrcobject.h"
#include "kplstring.h"

namespace TulnOrvo {
class ICachedNameProvider;
}

namespace KPL {

// A 128-bit class identifier (four 32-bit words); equal when all four words are.
struct CClassID {
    uint32_t w[4] = {0, 0, 0, 0};

    constexpr CClassID() = default;
    constexpr CClassID(uint32_t a, uint32_t b, uint32_t c, uint32_t d) : w{a, b, c, d} {}

    constexpr bool operator==(const CClassID& o) const {
        return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3];
    }
    constexpr bool operator<(const CClassID& o) const {
        for (int i = 0; i < 4; ++i)
            if (w[i] != o.w[i]) return w[i] < o.w[i];
        return false;
    }
    constexpr bool isNull() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }

    // The 16 bytes in memory order as "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
    KPLSysString toString() const;
    // Prints 16 bytes in memory order as the 16 arguments of a printf format;
    // returns false when the text does not fit.
    static bool formatBytes(const unsigned char bytes[16], char* buffer, size_t size, const char* format);
};

// The polymorphic base of every creation record.
class CClassParams {
public:
    virtual ~CClassParams() = default;
};

class IKPLClassFactory;

class IKPLObject : public virtual IRCObject {
public:
    virtual CClassID getClassID() const = 0;
    // Copies a creation record of the class's own type (or one derived from it)
    // into the object; false for a record of another type or a refused value.
    virtual bool init(const CClassParams& record) = 0;
    // An independent copy made through the factory; false when none can be made.
    virtual bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const = 0;
};

// A creator makes an uninitialised object; the factory runs init afterwards.
using KPLCreatorFn = shared_ptr<IKPLObject> (*)(const CClassParams* record, IKPLClassFactory* factory);

// Thread-safe: every operation runs under the factory's lock.
class IKPLClassFactory : public virtual IRCObject {
public:
    // Enters (or replaces) the creator of a class; returns true.
    virtual bool registerClass(const CClassID& id, KPLCreatorFn creator) = 0;
    // The creator used for identifiers without one of their own (none by default).
    virtual void setDefaultCreator(KPLCreatorFn creator) = 0;
    virtual bool registerClassName(std::string_view name, const CClassID& id) = 0;
    // The same; without replace, a name already entered keeps its identifier (false).
    virtual bool registerClassName(std::string_view name, const CClassID& id, bool replace) {
        CClassID existing;
        if (!replace && getClassIDFromName(name, existing)) return false;
        return registerClassName(name, id);
    }
    virtual bool getClassIDFromName(std::string_view name, CClassID& out) const = 0;

    // A new object of the class; with a record, init runs and a refusal gives
    // empty. Empty when no creator is registered or the creator gives nothing.
    virtual bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record) = 0;
    // The same, handing the creator the given factory (a class factory that
    // forwards to this one passes itself, so the new object belongs to it).
    // A null factory means this one.
    virtual bool createInstance(shared_ptr<IKPLObject>& out, const CClassID& id, const CClassParams* record,
                                IKPLClassFactory* factory) {
        (void)factory;
        return createInstance(out, id, record);
    }

    // Marks a class as shared: its one instance is made by its creator on the
    // first getSharedInstance and kept for the factory's life.
    virtual void registerSharedClass(const CClassID& id) = 0;
    // Installs a ready-made shared instance.
    virtual void setSharedInstance(const CClassID& id, const shared_ptr<IKPLObject>& object) = 0;
    // The shared instance (the same object on every call), or empty.
    virtual bool getSharedInstance(shared_ptr<IKPLObject>& out, const CClassID& id) = 0;

    // The PDF name cache that comes with this factory (the SDK root object's),
    // null when there is none. A factory that is also a
    // TulnOrvo::CCachedNameProvider answers that provider.
    virtual TulnOrvo::ICachedNameProvider* getCachedNameProvider() { return nullptr; }
};

// Makes the foundation's class factory (with the foundation classes registered).
shared_ptr<IKPLClassFactory> createClassFactory();
// Enters the foundation's own classes (the session) into a factory.
void registerFoundationClasses(IKPLClassFactory* factory);

// Process-wide meta factory: class factories by key. The first one made in the
// process also creates the process-wide thread pool.
class IKPLMetaFactory {
public:
    virtual ~IKPLMetaFactory() = default;
    // The factory for the key, made when absent and `create` is set; the
    // returned pointer is not counted for the caller.
    virtual IKPLClassFactory* getClassFactory(int32_t a, int32_t b, uint8_t c, bool create) = 0;
};
IKPLMetaFactory* createMetaFactory();  // owned by the caller

// Typed helpers.
template <class T>
shared_ptr<T> createInstance(IKPLClassFactory* factory, const CClassID& id, const CClassParams* record = nullptr) {
    if (!factory) return shared_ptr<T>();
    shared_ptr<IKPLObject> obj;
    if (!factory->createInstance(obj, id, record)) return shared_ptr<T>();
    return objectCast<T>(std::move(obj));
}

[[noreturn]] void throwCloneFailed();

// Clone, then cast to T; error 2 when the clone fails or is not a T, and
// without a factory (the object is not asked then).
template <class T, class U>
shared_ptr<T> cloneAs(const shared_ptr<U>& object, IKPLClassFactory* factory) {
    if (!factory) throwCloneFailed();
    const IKPLObject* o = dynamic_cast<const IKPLObject*>(object.get());
    shared_ptr<IKPLObject> copy;
    if (!o || !o->clone(copy, factory) || !copy) throwCloneFailed();
    shared_ptr<T> result = objectCast<T>(std::move(copy));
    if (!result) throwCloneFailed();
    return result;
}

// The next value of a process-wide 64-bit counter (first value 1); never repeats.
uint64_t generateUniqueID() noexcept;

}  // namespace KPL
