// DOM resources: named page content backed by an input stream (images, ICC
// profiles, print tickets, audio and raw data files, resource dictionaries).
//
// Every operation of a resource runs under the resource's own re-entrant lock.
// Errors: place "dom\\domresources".
#pragma once

#include <cstdint>
#include <string_view>

#include "kplobject.h"
#include "kplstream.h"
#include "kplstring.h"

namespace KPL {

class IDOMResource : public virtual IKPLObject {
public:
    // A clone of the stored stream with a read position of its own, or empty
    // when none is stored; error 99 "Unable to clone resource stream".
    virtual shared_ptr<IInputStream> getStream() const = 0;
    // Stores the stream; the length becomes 0 (unknown).
    virtual void setStream(const shared_ptr<IInputStream>& stream) = 0;
    virtual uint64_t getStreamLength() const = 0;
    virtual const KPLSysString& getName() const = 0;
    virtual void setName(const KPLSysString& name) = 0;
};

// An ICC profile in a stream. Questions about the profile are answered by the
// colour manager of the class factory that made the resource; without a
// factory they raise error 2.
class IDOMICCProfile : public IDOMResource, public virtual IDOMHashable {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        shared_ptr<IInputStream> stream;  // the whole profile
        uint64_t length = 0;
        uint32_t reserved = 0;
    };

    // Error 16 without factory or stream. A length of 0 is measured: a
    // random-access stream tells it (99 "Unable to open ICC profile stream",
    // 99 "Unable to determine profile length"), another stream is opened
    // (error 4 when it cannot be) and skipped through (error 11 on a failed
    // skip). Error 6 when no object is made, 2 when init refuses.
    static shared_ptr<IDOMICCProfile> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                             uint64_t length, const KPLSysString& name);

    // Cached after the first answer that is not 0.0.
    virtual void getVersion(uint8_t& major, uint8_t& minor) = 0;
    virtual uint32_t getProfileClass() = 0;
    virtual uint32_t getColorSpaceSignature() = 0;
    virtual uint32_t getPCS() = 0;
    virtual bool isIntentSupported(int32_t intent, bool input) = 0;
    virtual KPLSysString getDescription() = 0;
};

// A print ticket kept as its bytes (the markup of a package part).
class IDOMPrintTicket : public IDOMResource {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        shared_ptr<IInputStream> stream;  // random access, shared by every reader
        uint64_t length = 0;
    };
};

// SDK objects by name. The name is compared byte for byte (case matters).
class IDOMResourceDictionary : public IDOMResource {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        shared_ptr<IInputStream> stream;
        uint64_t length = 0;
    };
    // The object stored under the key, or empty.
    virtual shared_ptr<IKPLObject> lookup(std::string_view key) const = 0;
    // Error 2 "Resource dictionary entry already exists" when the key is
    // taken; the entry stays as it was.
    virtual void add(std::string_view key, const shared_ptr<IKPLObject>& object) = 0;
};

// Data carried without being interpreted (a package part nobody reads).
class IDOMRawDataFile : public IDOMResource {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        shared_ptr<IInputStream> stream;
        uint64_t length = 0;
        KPLSysString contentType;
    };
    virtual const KPLSysString& getContentType() const = 0;
};

// A sound. Over raw samples (rawAudio set and a format other than 0) its
// stream is a RIFF/WAVE file: a 44-byte header, then the samples with
// 16- and 32-bit ones turned little-endian, then a pad byte after an odd
// count; its length counts the header. Each getStream reads it afresh.
// Audio formats: 0 none (the stream as given), 1 and 2 linear PCM, 3 A-law,
// 4 mu-law.
class IDOMAudioFile : public IDOMResource {
public:
    class Data : public CClassParams {
    public:
        KPLSysString name;
        shared_ptr<IInputStream> stream;
        uint64_t length = 0;  // of the samples when rawAudio is set
        int32_t audioFormat = 0;
        int32_t sampleRate = 0;
        int32_t channels = 0;
        int32_t bitsPerSample = 0;
        bool rawAudio = false;  // big-endian samples to be presented as WAVE
    };
};

}  // namespace KPL
