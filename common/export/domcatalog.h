// The DOM catalog: stable 64-bit DOM identifiers for the names DOM content
// refers to, URIs and PDF objects ("KPLDOMid_<object>_<generation>"), each
// identifier able to carry one registered object. The inputs make one per
// source and its pages share it. Identifiers come from the process-wide
// counter, so they are unique across catalogs and never 0.
//
// The catalog class (domcatalogimpl.h) also carries the node machinery of the
// DOM tree (properties, flags, user value, children, listeners) without being
// a node itself.
//
// Threads: every operation takes the catalog's lock.
// Errors: none; an identifier that is not registered gives false or 0.
#pragma once

#include <cstdint>
#include <string_view>

#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IDOMCatalog : public virtual IKPLObject {
public:
    // getId of makeObjectRefName (objectNumber, generation).
    virtual uint64_t getIdForObjectRef(int32_t objectNumber, int32_t generation) = 0;
    // The name's identifier; a new name is registered with a new identifier.
    virtual uint64_t getId(std::string_view name) = 0;
    // Registers the object against the identifier (replacing an earlier one);
    // false when the identifier is not registered.
    virtual bool setObject(uint64_t id, const shared_ptr<IRCObject>& object) = 0;
    // Binds the object's name to the given identifier: a name bound to
    // another identifier is rebound and that identifier's object dropped.
    virtual bool registerIdForObjectRef(uint64_t id, int32_t objectNumber, int32_t generation) = 0;
    virtual bool clearObject(uint64_t id) = 0;
    // Drops the object registered against the identifier; the identifier stays.
    bool releaseEntryObject(uint64_t id) { return clearObject(id); }
    // The registered object (null when none was set); false for an unknown identifier.
    virtual bool getObject(uint64_t id, shared_ptr<IRCObject>& out) = 0;
    virtual bool getName(uint64_t id, KPLSysString& out) = 0;
    // The name's identifier; for a new name, getId when create is set, else 0.
    virtual uint64_t findId(std::string_view name, bool create) = 0;
    virtual uint64_t findIdForObjectRef(int32_t objectNumber, int32_t generation, bool create) = 0;
    // The identifier the index-th registration's name maps to now; 0 past the end.
    virtual uint64_t getIdAt(uint32_t index) = 0;
    virtual uint32_t getEntryCount() = 0;
    // "KPLDOMid_%d_%d".
    virtual KPLSysString makeObjectRefName(int32_t objectNumber, int32_t generation) const = 0;
};

}  // namespace KPL
