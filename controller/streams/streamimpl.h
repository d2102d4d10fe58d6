// Shared pieces of the stream classes: internal creation records, the source
// link of streams over other streams, and creation helpers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kplerror.h"
#include "kplobject.h"
#include "kplstream.h"
#include "kplstreamclasses.h"
#include "kplstring.h"

namespace KPL {

inline constexpr const char* kStreamPlace = "controller\\cstream";

// --- Internal creation records --------------------------------------------

class CFileStreamParams : public CClassParams {
public:
    KPLSysString path;  // UTF-8
    int mode = 0;
};

// A stream over one source stream.
class CSourceParams : public CClassParams {
public:
    shared_ptr<IInputStream> source;
    bool flag = false;  // raw (flate), close source (push-back, EPS)
    int32_t flags = 0;  // TBCP flags
};

class CFlateOutputParams : public CClassParams {
public:
    shared_ptr<IOutputStream> target;
    int level = 6;
    bool raw = false;
};

class CLz4OutputParams : public CClassParams {
public:
    shared_ptr<IOutputStream> target;
    bool closeTarget = false;
};

class CSubfileParams : public CClassParams {
public:
    shared_ptr<IInputStream> source;
    int64_t offset = 0;
    int64_t length = 0;
    bool checkEndstream = false;
};

class CPredictParams : public CClassParams {
public:
    shared_ptr<IInputStream> source;
    int predictor = 1;
    int colors = 1;
    int bitsPerComponent = 8;
    int32_t columns = 1;
};

class CSharedViewParams : public CClassParams {
public:
    shared_ptr<IRAInputStream> stream;
};

// --- Helpers -----------------------------------------------------------------

template <class C>
shared_ptr<IKPLObject> creatorOf(const CClassParams*, IKPLClassFactory*) {
    return makeObject<C>();
}

// Makes an object of class C through the factory, or directly when there is
// none (clones made without a factory).
template <class C>
shared_ptr<IKPLObject> makeThrough(IKPLClassFactory* factory, const CClassID& id, const CClassParams* record) {
    shared_ptr<IKPLObject> obj;
    if (factory) {
        if (!factory->createInstance(obj, id, record)) return shared_ptr<IKPLObject>();
        return obj;
    }
    obj = makeObject<C>();
    if (record && !obj->init(*record)) return shared_ptr<IKPLObject>();
    return obj;
}

inline shared_ptr<IInputStream> cloneInput(const shared_ptr<IInputStream>& s, IKPLClassFactory* factory) {
    if (!s) return shared_ptr<IInputStream>();
    shared_ptr<IKPLObject> c;
    if (!s->clone(c, factory) || !c) return shared_ptr<IInputStream>();
    return objectCast<IInputStream>(std::move(c));
}

[[noreturn]] void throwStreamError(int code, const char* place, int line, const char* text);

// The source of a stream over another stream. The source is opened when it
// is not open yet (and then closed again by close); when it was open already,
// a random-access source is put back to where it was at the first open.
class CSourceLink {
public:
    shared_ptr<IInputStream> stream;

    void open();
    void close();
    bool ownsOpen() const { return m_opened; }

private:
    bool m_opened = false;
    bool m_everOpened = false;
    int64_t m_start = -1;
};

// Reads up to length bytes, looping over short reads; returns the count (less
// only at the end), -1 when a read failed.
int64_t readFully(IInputStream& in, void* buffer, uint64_t length);

// Runs f in the "C" locale of the calling thread.
int vformatCLocale(char* buffer, size_t size, const char* format, va_list ap);

// The temporary store of a factory's session (error 16 when the factory has no session).
class IKPLTempStore;
shared_ptr<IKPLTempStore> tempStoreOf(IKPLClassFactory* factory);

// Class registration of the pieces (one function a source file).
void registerMemoryStreamClasses(IKPLClassFactory* f);
void registerFileStreamClasses(IKPLClassFactory* f);
void registerFlateStreamClasses(IKPLClassFactory* f);
void registerLz4StreamClasses(IKPLClassFactory* f);
void registerSubfileStreamClasses(IKPLClassFactory* f);
void registerFilterStreamClasses(IKPLClassFactory* f);
void registerJobStreamClasses(IKPLClassFactory* f);
void registerFileSpecClasses(IKPLClassFactory* f);

}  // namespace KPL
