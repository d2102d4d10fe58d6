// The framework the decoding filters share: the record every filter keeps
// in its stream's priv, the generic fill and close, reading the source in
// place, and the parameter readers.
#pragma once

#include "filters.h"

// What a decode step reports.
enum FilterStatus : int {
    FD_MORE = 0,   // progress made; call again for more
    FD_WAIT = 1,   // the source has no data yet (or frames were pushed to produce it)
    FD_END = 2,    // end of the filter's data
    FD_ERROR = 3,  // bad data or a failing source
};

struct FilterRec;
struct FilterOps {
    // Decodes into out (room bytes, room > 0), setting *produced; every call
    // that answers FD_MORE consumes input or produces output.
    int (*decode)(VmContext* ctx, FilterRec* r, uint8_t* out, int32_t room, int32_t* produced);
    // Releases the decoder's resources; runs at close and at the end, so it
    // must be safe to run twice. May be null.
    void (*finish)(VmContext* ctx, FilterRec* r);
};

inline constexpr uint32_t kFilterMagic = 0x46494c54;  // "FILT"

// The head of every filter's private record (the kinds extend it).
struct FilterRec {
    uint32_t magic;
    int32_t status;  // FD_END or FD_ERROR met, delivered after the bytes before it
    const FilterOps* ops;
    VmFile* file;    // the filter's own file (not counted)
};

// A new record of size bytes (zeroed) with its ops; null when memory runs out.
FilterRec* filterNewRec(VmContext* ctx, size_t size, const FilterOps* ops);
void filterFreeRec(VmContext* ctx, FilterRec* r);

// The file a filter reads from source: a file (a new reference; invalidaccess
// without read access), a string (a file reading it once) or a procedure
// (fileOpenProcedure); typecheck otherwise. In global VM a local source is
// invalidaccess.
VmValue filterSourceFile(VmContext* ctx, VmValue source);

// The file a filter of the interpreter's own reads (the scanner's ASCII85
// strings, eexec): made in local VM whatever the allocation mode, since the
// filter never outlives its reader.
VmValue filterPrivateSource(VmContext* ctx, VmValue source, uint32_t* savedMode);

// A filter file over sourceFile (whose reference it takes over, also on
// failure) with the record (owned from here on, freed on failure).
// closeSource sets the stream's closeLinked.
VmValue filterMakeFile(VmContext* ctx, VmValue sourceFile, int sysName, int closeSource, FilterRec* r,
                       int32_t bufferSize);

// The stream of file's chain that reads below directly, or null.
FileStream* filterLinkTo(VmValue file, VmValue below);

inline FilterRec* filterRecOf(VmFile* f) {
    auto* r = static_cast<FilterRec*>(f->stream->priv);
    return r && r->magic == kFilterMagic ? r : nullptr;
}
inline VmFile* filterSourceOf(FilterRec* r) { return vmFileOf(r->file->stream->linked); }

// The bytes buffered at the source, refilled when there are none: the count
// (> 0) with *p at them, 0 when it has no data yet, -1 at its end, -2 on error.
int32_t filterSourcePeek(VmContext* ctx, FilterRec* r, const uint8_t** p);
inline void filterSourceTake(FilterRec* r, int32_t n) {
    FileStream* s = filterSourceOf(r)->stream;
    s->cur += n;
    s->avail -= n;
}
// Maps a source answer of filterSourcePeek (<= 0) to a decode status.
inline int filterSourceStatus(int32_t n) { return n == 0 ? FD_WAIT : n == -1 ? FD_END : FD_ERROR; }

// PostScript white space, and the value of a hexadecimal digit or -1.
inline bool filterIsWhite(uint8_t c) { return c == 0 || c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }
inline int filterHexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Parameter readers: a missing entry leaves the default. typecheck for a
// value of another type, rangecheck for one outside [lo, hi].
int filterParamInt(VmContext* ctx, VmDict* d, int sysName, int64_t def, int64_t lo, int64_t hi, int64_t* out);
int filterParamBool(VmContext* ctx, VmDict* d, int sysName, bool def, bool* out);
// The parameter dictionary of a value: 0 with *d null for null or absent,
// typecheck for anything but a dictionary.
int filterParamDict(VmValue params, VmDict** d);

// The predictor stage over a decoding filter, when the parameters ask for one
// (/Predictor 2 or 10 to 15): it takes over file (also on failure) and is the
// result; the file itself otherwise. Bad predictor parameters are checked by
// filterCheckPredictor before anything is made.
int filterCheckPredictor(VmContext* ctx, VmDict* params);
VmValue filterWrapPredictor(VmContext* ctx, VmValue file, VmDict* params);

// The kinds, made over a source file (whose reference they take over).
struct FilterKind {
    int16_t name;       // the name looked up
    int16_t canonical;  // the full name, kept in the stream
    VmValue (*make)(VmContext* ctx, VmValue sourceFile, VmDict* params, int closeSource, int canonical);
};
const FilterKind* filterKindOf(int sysName);

VmValue filterMakeASCIIHex(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeASCII85(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeRunLength(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeFlate(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeLZW(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeDCT(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeJBIG2(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeJPX(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeCCITT(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeSubFile(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakePFB(VmContext*, VmValue, VmDict*, int, int);
VmValue filterMakeReusable(VmContext*, VmValue, VmDict*, int, int);

// SubFileDecode over a source file (reference taken over).
VmValue filterSubFileOver(VmContext* ctx, VmValue sourceFile, const uint8_t* endText, int32_t endLength, int64_t count,
                          int closeSource);

// ReusableStreamDecode: the filter operator makes it without reading, then
// loads it in a frame; filterReusableLoad reads what the source has: 1 when
// everything is stored, 0 when the source has no data yet, or an error code.
VmValue filterMakeReusableDeferred(VmContext* ctx, VmValue sourceFile, VmDict* params, int closeSource);
int filterReusableLoad(VmContext* ctx, VmFile* file);
bool filterIsReusableLoading(VmFile* file);
VmValue filterCopyReusable(VmContext* ctx, VmFile* file, int global);

VmValue filterNewASCII85Strict(VmContext* ctx, VmValue source);
int opFilter(VmContext* ctx, VmOperator* op);
