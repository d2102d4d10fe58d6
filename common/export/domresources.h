// DOM resources: named page content backed by an input stream (images and
// ICC profiles), and the ICC profile resource.
//
// Every operation of a resource runs under the resource's own re-entrant lock.
// Errors: place "dom\\domresources".
#pragma once

#include <cstdint>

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

}  // namespace KPL
