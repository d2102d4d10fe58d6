// The temporary store for large intermediate data: memory first, spilling to
// private files (mode 0600, unique names) in the session's temporary
// directory beyond its memory limit; files are removed when released.
#pragma once

#include <cstdint>

#include "kplrcobject.h"
#include "kplsession.h"
#include "kplstream.h"

namespace KPL {

// One temporary object: its bytes live while the object or any stream over it
// is referenced.
class IKPLTempStoreObject : public virtual IRCObject {
public:
    virtual uint64_t getId() const = 0;
    // A random-access reader over the bytes written so far.
    virtual shared_ptr<IRAInputStream> createReader() = 0;
    // A writer with random-access positioning.
    virtual shared_ptr<IRAOutputStream> createWriter() = 0;
    // Error 11 "Failed to create temp store reader/writer" when it cannot.
    virtual shared_ptr<IRAInputOutputStream> createReaderWriter() = 0;
};

class IKPLTempStore : public virtual IRCObject {
public:
    // The class of the store that registerStreamClasses enters into a class
    // factory; sessions make their store through it (see CSession).
    static constexpr CClassID classID{0x7e3b5a10, 0x2c6d4f81, 0x9a0e3b57, 0xd41c86f2};

    ~IKPLTempStore() override = default;

    virtual shared_ptr<IKPLTempStoreObject> createTempObject() = 0;
    // A new temporary object's reader and writer: what is written (after the
    // writer is opened, until it is closed) is read back through the reader.
    virtual void createTempStreams(shared_ptr<IRAInputStream>& reader, shared_ptr<IOutputStream>& writer) = 0;
    // Copies everything the stream delivers into a new temporary object and
    // returns a random-access reader positioned at its start.
    virtual shared_ptr<IRAInputStream> makeRandomAccessCopy(const shared_ptr<IInputStream>& stream) = 0;

    // A store spilling to files in directory (UTF-8) beyond the memory limit.
    static shared_ptr<IKPLTempStore> create(IKPLClassFactory* factory, std::string_view directory,
                                            const CTempStoreSettings& settings);
};

// The creation record of a store made through a class factory: the spill
// directory (UTF-8; empty: the process's temporary directory) and the limits.
class CTempStoreClassParams : public CClassParams {
public:
    KPLSysString directory;
    CTempStoreSettings settings;
};

// The maker of a store in the session's temporary directory (else the
// process's) with the given settings; what a session uses when given no other.
shared_ptr<IKPLTempStore> makeSessionTempStore(ISession* session, const CTempStoreSettings& settings);

// Installs makeSessionTempStore as the process-wide fallback of sessions that
// have neither a maker of their own nor a factory with the store class.
// Sessions of a factory with the stream classes need no installation.
void installTempStoreMaker();

}  // namespace KPL
