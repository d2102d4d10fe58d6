// The stream classes: their class identifiers, creation records and the
// create functions of the stream kinds that have no place in kplstream.h.
//
// Every stream class is made through a class factory; a factory knows them
// once registerStreamClasses has entered them.
//
// Open and close: a stream made by a create function is closed; open (or
// tryOpen) opens it at its start, close closes it and a later open starts
// again at position 0. Opening an open stream does nothing. Reads of a closed
// stream fail (-1), writes of a closed stream fail (-1).
//
// Streams over another stream (flate, LZ4, subfile, predictor, UEL, TBCP, EPS
// preview, push-back) open their source when they open and it is not open
// yet, and close it again on close only when they opened it themselves
// (unless a close flag of their own says otherwise).
#pragma once

#include <cstdint>

#include "kplobject.h"
#include "kplstream.h"

namespace KPL {

// Enters every stream, temporary-store and IFileSpec class into the factory.
void registerStreamClasses(IKPLClassFactory* factory);

// --- Memory ----------------------------------------------------------------

// The creation record of the input memory stream.
class CInputMemoryParams : public CClassParams {
public:
    CInputMemoryParams() = default;
    CInputMemoryParams(const void* d, int32_t len, uint8_t c, uint8_t o) : data(d), length(len), copy(c), own(o) {}
    const void* data = nullptr;
    int32_t length = 0;
    uint8_t copy = 0;
    uint8_t own = 0;
};

// A random-access input stream over a memory block (made from a CInputMemoryParams).
class CInputMemoryStream {
public:
    static constexpr CClassID classID{0x26cac8f2, 0x726a432c, 0xb8399237, 0xea12d95f};
};

// A random-access memory stream with an output side and an input side: what
// is written can be read back (after a close and a new open, from position 0).
// Made through the class factory from its class identifier, without record;
// clones read a copy of the bytes.
class CIORAMemoryStream : public virtual IRAInputOutputStream {
public:
    static constexpr CClassID classID{0x7d1e5a90, 0x43c84f0b, 0x9a61c2e7, 0x1b5f08d4};
    // Made through the factory; empty when it cannot be made.
    static shared_ptr<CIORAMemoryStream> create(IKPLClassFactory* factory);
    // The bytes written so far (valid until the next write).
    virtual const uint8_t* data() const = 0;
    virtual size_t size() const = 0;
};

// --- User streams ------------------------------------------------------------

class CUserStreamReadParams : public CClassParams {
public:
    CUserStreamReadParams() = default;
    CUserStreamReadParams(IInputStream::UserReadFn f, void* u) : read(f), user(u) {}
    IInputStream::UserReadFn read = nullptr;
    void* user = nullptr;
};

class CUserStreamWriteParams : public CClassParams {
public:
    CUserStreamWriteParams() = default;
    CUserStreamWriteParams(IOutputStream::UserWriteFn f, void* u) : write(f), user(u) {}
    IOutputStream::UserWriteFn write = nullptr;
    void* user = nullptr;
};

// --- Composite -----------------------------------------------------------------

// Reads its member streams one after another (each opened when its turn comes
// and closed after it). Made through the factory without record.
class CCompositeStream : public virtual IInputStream {
public:
    static constexpr CClassID classID{0x3f0b6c21, 0x5e9d4a17, 0x8c27e4b3, 0x61d0a95e};
    static shared_ptr<CCompositeStream> create(IKPLClassFactory* factory);
    // Appends a member; false for a null stream.
    virtual bool addStream(const shared_ptr<IInputStream>& stream) = 0;
};

// --- Flate -----------------------------------------------------------------

// The flate-decoding input stream. Corrupt or truncated data raise error 1014
// ("Deflate error") from read, after the bytes inflated before it were delivered.
class CFlateInputStream : public virtual IInputStream {
public:
    static constexpr CClassID classID{0x0c5e2b7a, 0x6f134d88, 0xa1d39c54, 0x2e7b6f03};
    // A clone of the compressed stream beneath (positioned at its start); empty
    // when it cannot be cloned.
    virtual shared_ptr<IInputStream> getCompressedStream(IKPLClassFactory* factory) const = 0;
    virtual bool isRaw() const = 0;
};

// --- Subfile -------------------------------------------------------------------

class CPDFSubfileStream {
public:
    static constexpr CClassID classID{0x58c1e07d, 0x2a9f4b36, 0xb74d1e92, 0x0f6a3c85};
    // A subfile over (offset, length) of the source that checks, on open, that
    // the keyword "endstream" follows the range (after optional white space);
    // when it does not, the range is extended up to the line end before the
    // next "endstream" (the length was too small). Error 16 without factory or
    // source or for a negative offset or length; 11 when the factory makes none.
    static void create(shared_ptr<IRAInputStream>& out, IKPLClassFactory* factory,
                       const shared_ptr<IRAInputStream>& source, int64_t offset, int64_t length);
};

// --- Predictor ---------------------------------------------------------------

// Decodes PDF predictors: 1 (none), 2 (TIFF horizontal differencing) and 10 to
// 15 (PNG, a filter-type byte before every row). Colours 1 to 32, bits per
// component 1, 2, 4, 8 or 16, columns at least 1.
class CPredictInputStream {
public:
    static constexpr CClassID classID{0x6b2d90e4, 0x1c7f4e5a, 0x93b80d26, 0x4ae1f7c9};
    // Error 16 for a missing factory or stream; 6 "Failed to allocate input
    // stream" when none can be made (also for unsupported parameters).
    static shared_ptr<IInputStream> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& stream,
                                           uint8_t predictor, uint8_t colors, uint8_t bitsPerComponent,
                                           int32_t columns);
};

// --- EPS preview ---------------------------------------------------------------

// The PostScript section of an EPS file: with the DOS EPS binary header
// (C5 D0 D3 C6) only the PostScript section is delivered (the input must then
// be random access: error 11 "EPS input stream isn't random access" on open);
// without it the input is passed through. With closeInput set, closing the
// stream closes the input. Error 16 without input; 6 "Failed to allocate EPS
// preview stream".
class CEPSPreviewStream {
public:
    static constexpr CClassID classID{0x1e94c7b3, 0x7a0d4f62, 0xb5c83e19, 0x93f6d240};
    static shared_ptr<IInputStream> create(IKPLClassFactory* factory, const shared_ptr<IInputStream>& input,
                                           bool closeInput);
};

// The class identifiers of the other stream kinds.
namespace StreamClassIDs {
inline constexpr CClassID kInputFile{0x4c0f7e21, 0x9b3a4d15, 0x86e2c07f, 0x31d5a9b8};
inline constexpr CClassID kOutputFile{0x4c0f7e22, 0x9b3a4d15, 0x86e2c07f, 0x31d5a9b8};
inline constexpr CClassID kFlateOutput{0x0c5e2b7b, 0x6f134d88, 0xa1d39c54, 0x2e7b6f03};
inline constexpr CClassID kLz4Input{0x2d81f6a0, 0x47e34b9c, 0x8f0a5d17, 0xc3b69e24};
inline constexpr CClassID kLz4Output{0x2d81f6a1, 0x47e34b9c, 0x8f0a5d17, 0xc3b69e24};
inline constexpr CClassID kSubfile{0x58c1e07c, 0x2a9f4b36, 0xb74d1e92, 0x0f6a3c85};
inline constexpr CClassID kRASubfile{0x58c1e07e, 0x2a9f4b36, 0xb74d1e92, 0x0f6a3c85};
inline constexpr CClassID kPushback{0x7f2a18c6, 0x3d5e4b09, 0xa4c71e5b, 0x8e02d6f1};
inline constexpr CClassID kUserRead{0x15b7e3d9, 0x6c0a4f28, 0x9e41b7a3, 0x5d28c0e6};
inline constexpr CClassID kUserWrite{0x15b7e3da, 0x6c0a4f28, 0x9e41b7a3, 0x5d28c0e6};
inline constexpr CClassID kUEL{0x33e9a15c, 0x0b7d4c86, 0xa2f5618e, 0x7c4b93d0};
inline constexpr CClassID kTbcp{0x33e9a15d, 0x0b7d4c86, 0xa2f5618e, 0x7c4b93d0};
inline constexpr CClassID kSharedView{0x62c4d8f1, 0x1a9e4b73, 0x8d06f2c5, 0xe3b7a914};
}  // namespace StreamClassIDs

}  // namespace KPL
