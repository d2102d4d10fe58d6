// One interpreter instance: an interpreter context the SDK runs jobs in, one
// job at a time. A job starts from idle (the context is restarted, or
// rebooted when an earlier job ran in it), binds the caller's progress
// monitor, makes the calling thread the context's owning thread and ends with
// endJob, after which the instance is idle again.
//
// Threads: one thread at a time drives an instance (the pools lend it to one
// user); each job operation makes its caller the owning thread.
// Errors (KPL::CKPLError): 2 a wrong state or a missing context, 16 bad
// arguments, 6 interpreter memory exhausted, 15 an interrupted job, 2000 an
// interpreter error ("Internal RIP error: %1" with the error's text and the
// interpreter's messages, scrubbed of passwords), 2403 and 2404 PDF/A and
// PDF/X conformance failures.
#pragma once

#include <cstdint>

#include "kplrcobject.h"
#include "kplstring.h"
#include "kplvector.h"

namespace TulnOrvo {
class IProgressMonitor;
}

namespace KPL {

class IDOMColorSpace;
class IInputStream;
class IKPLTempStoreObject;
class IOutputStream;

class ITulnInstance : public virtual IRCObject {
public:
    // Sends "<< /TrueTypeNotDef true|false >> setuserparams" to the running job.
    virtual void setTrueTypeNotDef(bool flag) = 0;
    virtual void setCompressTemporaryRasters(bool flag) = 0;

    // The decompression job: starts it (the instance must be idle; the monitor may be null).
    virtual void beginDecompressionJob(const shared_ptr<TulnOrvo::IProgressMonitor>& monitor) = 0;
    // Binds the stream as "decompressionstream<n>.bin" on the "%kpl%" device
    // (n counts every stream the instance ever bound) and returns its
    // interpreter path ("%kpl%" and the name); error 2 without a stream or
    // outside the decompression job.
    virtual KPLSysString addDecompressionStream(const shared_ptr<IInputStream>& stream) = 0;

    // Decodes the input through the filter chain (names such as "/FlateDecode",
    // each with the PostScript text of its parameters, or empty) into a new
    // temporary object. expectedLength (above 0) is the size of the decoded
    // data: a filter that fails after delivering that much has succeeded.
    // Errors: 16 bad arguments, 2 outside the decompression job, 10 a failed
    // write, 11 a decode that failed short of the expected length, 2000 an
    // interpreter error (a bad filter name or parameter).
    virtual shared_ptr<IKPLTempStoreObject> decompress(const CKPLVector<KPLSysString, 1>& names,
                                                       const CKPLVector<KPLSysString, 1>& parameters,
                                                       const shared_ptr<IInputStream>& input,
                                                       int64_t expectedLength) = 0;

    // What the JPX data of the input say of themselves, read through the
    // filters given (those before JPXDecode; the lists may be empty): their
    // colour space (DeviceGray, DeviceRGB, DeviceCMYK, an ICCBased space of
    // the data's profile, or Lab) and bits per component. With a soft-mask
    // output and a mode of 1 or 2 the data's soft mask (one sample a pixel
    // at that depth, opaque when the data have none) is written to it.
    // Errors: 2 a missing input, outside the decompression job or an
    // unexpected answer, 100 an unsupported space name, 2500 no or a bad
    // colour space, 11 a failing output, 2000 an interpreter error (data
    // that are not JPX, for instance).
    virtual void getJPXColorInfo(const shared_ptr<IInputStream>& input, const CKPLVector<KPLSysString, 1>& names,
                                 const CKPLVector<KPLSysString, 1>& parameters, shared_ptr<IDOMColorSpace>& colorSpace,
                                 int32_t& bitsPerComponent, int32_t softMaskMode,
                                 const shared_ptr<IOutputStream>& softMaskOutput) = 0;

    // Ends the running job (error 2 when idle).
    virtual void endJob() = 0;
    // The error recorded from the interpreter's messages: 0 none, 1 not one of
    // the named ones, 2 undefined, 3 interrupt, 4 invalidfont, 5 limitcheck,
    // 6 rangecheck, 7 typecheck, 8 VMerror, 9 ioerror, 10 undefinedfilename,
    // 11 undefinedresource.
    virtual uint32_t getErrorCode() const = 0;
};

}  // namespace KPL
