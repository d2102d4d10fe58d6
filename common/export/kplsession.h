// The session: the class factory, temporary directories and temporary store
// of everything made from one root object.
#pragma once

#include <cstdint>

#include "kplobject.h"
#include "kplstring.h"

namespace KPL {

class IKPLTempStore;      // streams and temporary storage
class IMessageHandler;    // messages
class ILiteMessageHandler;
class ISession;

struct CTempStoreSettings {
    uint64_t memoryLimit = 250ull << 20;  // 250 MiB of blocks in memory
    uint64_t diskLimit = 10ull << 30;     // 10 GiB on disk
    uint32_t blockSize = 4096;
};

// How a session makes its temporary store. A session uses, in this order:
// the maker it was given (CSession), the temporary store class of its class
// factory (IKPLTempStore::classID, entered by registerStreamClasses), and
// the process-wide maker set here (a fallback for sessions with neither).
using KPLTempStoreMaker = shared_ptr<IKPLTempStore> (*)(ISession* session, const CTempStoreSettings& settings);
void setTempStoreMaker(KPLTempStoreMaker maker);
KPLTempStoreMaker getTempStoreMaker();

class ISession : public virtual IRCObject {
public:
    virtual CClassID getSessionClassID() const = 0;
    virtual void setClassFactory(IKPLClassFactory* factory) = 0;
    // Not counted for the caller; may be null (callers that need one raise error 2).
    virtual IKPLClassFactory* getClassFactory() const = 0;
    // Made on first request.
    virtual shared_ptr<IMessageHandler> getMessageHandler() = 0;
    virtual shared_ptr<ILiteMessageHandler> getLiteMessageHandler() = 0;
    // UTF-8 path; false for an empty one.
    virtual bool setTempDirectory(std::string_view path) = 0;
    // False when none is set.
    virtual bool getTempDirectory(KPLSysString& path) const = 0;
    // Made on first request (see KPLTempStoreMaker for how); error 99 when it
    // cannot be made.
    virtual shared_ptr<IKPLTempStore> getTempStore() = 0;
    // A zero keeps the current value; limits are rounded down to whole blocks;
    // any change drops the current store (a new one is made on next request).
    virtual void setTempStoreSettings(uint64_t memoryLimit, uint64_t diskLimit, uint32_t blockSize) = 0;
    virtual CTempStoreSettings getTempStoreSettings() const = 0;
    // Error 16 for a null store.
    virtual void setTempStore(const shared_ptr<IKPLTempStore>& store) = 0;
    // The second (cache) directory; false when empty.
    virtual bool setCacheDirectory(std::string_view path) = 0;
    virtual bool getCacheDirectory(KPLSysString& path) const = 0;
};

// A plain session over a class factory (the root object builds on the same class).
shared_ptr<ISession> createSession(IKPLClassFactory* factory);

}  // namespace KPL
