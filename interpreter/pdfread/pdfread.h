// The interpreter's PDF reader: the PDF file object (cross-reference data,
// object caches, security record), object loading, stream access, page lookup
// and resource sets, the file and page query operators and the content-stream
// machinery. Procedures take the context first and answer 0 or an error code;
// procedures that produce an object answer it or an error code in the same
// word (vmIsCode). A PDF file object belongs to one context; nothing here
// takes a lock.
#pragma once

#include <cstdint>

#include "vmcore.h"
#include "vmpdfscan.h"

// --- Installation ----------------------------------------------------------------------------
// Registers the reader's operators, destructors and seams with the runtime.
// Once per process, before vmInitialise (later calls do nothing).
void pdfReadInstall();
// The standard security handler as the configuration's PDF hooks (open,
// decrypt through the stream-request hook, close).
void pdfInstallSecurityHandler(VmConfig* cfg);

// --- The PDF file object (type 27) -----------------------------------------------------------
struct PdfXrefEntry {
    int64_t pos;  // kind 1 offset, kind 0 next free, kind 2 object stream; unparsed: line offset or -1
    int32_t gen;  // kind 0/1 generation, kind 2 index; -1 unparsed
    int32_t kind; // 0 free, 1 in use, 2 compressed, -1 unknown
};
struct PdfXref {
    int32_t count;
    PdfXrefEntry entries[1];
};

struct PdfFile;
// Handed to the security handler (and to the scanner and the decrypting
// layers as their "security record").
struct PdfSecurity {
    PdfFile* file;
    VmValue encrypt;   // the /Encrypt dictionary (counted) or VM_NULL
    VmValue fileId;    // the first string of /ID (counted) or VM_NULL
    uint8_t* password; // memAlloc'd copy, or null
    int32_t passwordLength;
    VmValue certData;  // string or VM_NULL
    void* handler;     // the handler's state once opened
    // Set by the handler when the file keeps its XML metadata streams unencrypted.
    int32_t plainMetadata;
};

struct PdfStreamCacheEntry {
    PdfStreamCacheEntry* older;
    PdfStreamCacheEntry* newer;
    int32_t objNum;
    int64_t first;   // /First and /N of the object stream
    int64_t count;
    // The decoded data, in memory of its own: VM restores of page runs do not reach it.
    uint8_t* bytes;
    int64_t size;
};
struct PdfStreamCache {
    int64_t limit;
    int64_t held;
    PdfStreamCacheEntry* newest;
    PdfStreamCacheEntry* oldest;
};

enum : uint32_t {
    PDFF_PDFWRITER = 0x1,
    PDFF_PAGE_TRANSPARENCY = 0x2,
    PDFF_REPAIRED = 0x4,
    PDFF_XREFSTREAM = 0x8,
    PDFF_SPOTPROCSET = 0x10,  // the spot-function procset was looked for
};

inline constexpr int kPdfCacheBuckets = 1024;

struct PdfFile {
    VmObject h;
    float version;
    uint32_t flags;
    VmValue file;        // counted
    PdfXref* xref;       // memAlloc'd
    PdfSecurity sec;
    VmValue pageRoot;    // counted dictionary
    VmValue cache[kPdfCacheBuckets];  // counted dictionaries
    VmValue pageResources;            // counted dictionary
    VmValue spotProcset, cidSubstProcset, fauxProcset;
    VmValue trailer;     // counted
    VmValue ocProperties, ocDefault;  // counted, or VM_EMPTY
    int64_t newestOffset;
    PdfStreamCache* objStreams;
    const void* transparency[3];  // @transparencyfront, @transparencyfront2, @transparency
    int64_t length;      // bytes of the file
    int32_t loading[8];  // object streams being loaded (nested through their /Length)
    int32_t loadingCount;
    // Counted dictionaries made at open, by object number: for a file in global
    // memory the prepared forms that hold only global objects (forms), for a
    // file in local memory every prepared form (localForms; a restore takes
    // the entries made since its save out again); VM_NULL for the other.
    VmValue forms;
    VmValue localForms;
    struct PdfProfileNumbers* profiles;  // ICC streams handed to the devices, or null
    // The fonts made for the file, by font key (a counted dictionary made at
    // open, in the file's VM), and a touched mark per bucket of keys.
    VmValue fontList;
    uint8_t fontTouched[4097];
};
// Frees the file's table of ICC profile numbers.
void pdfProfileNumbersFree(PdfFile* pf);

inline PdfFile* pdfFileOf(VmValue v) { return reinterpret_cast<PdfFile*>(vmObj(v)); }
inline bool pdfIsFile(VmValue v) { return vmIsType(v, VT_PDFFILE); }
inline bool pdfIsStream(VmValue v) { return vmIsType(v, VT_PDFSTREAM); }
inline bool pdfIsRef(VmValue v) { return vmIsType(v, VT_PDFREF); }
inline VmPdfStream* pdfStreamOf(VmValue v) { return reinterpret_cast<VmPdfStream*>(vmObj(v)); }
inline VmPdfRef* pdfRefOf(VmValue v) { return reinterpret_cast<VmPdfRef*>(vmObj(v)); }
inline bool pdfAbsent(VmValue v) { return v == 0 || v == VM_EMPTY || vmLiteral(v) == VM_NULL; }

// Options of opening a file.
struct PdfOpenOptions {
    const uint8_t* password = nullptr;
    int32_t passwordLength = 0;
    VmValue certData = VM_NULL;  // the certificate file's content, or null
};

// Opens a PDF over a readable, positionable file (a reference is taken):
// the PDF file object (one reference) or an error code with /errorinfo set.
VmValue pdfOpenFile(VmContext* ctx, VmValue file, const PdfOpenOptions& options);

// --- Cross-reference data (pdfxref.cpp) --------------------------------------------------------
struct PdfOffsetSet {
    int32_t count;
    int64_t inlineValues[64];
    int64_t* heap;
    int32_t heapCapacity;
};
int pdfReadXref(VmContext* ctx, VmValue file, PdfXref** table, VmValue* trailer, int64_t* newestOffset, int* isStream,
                PdfOffsetSet* offsets);
int pdfLoadXrefEntries(VmContext* ctx, PdfFile* pf, int32_t objNum);
// kind: 0 free, 1 in use, 2 compressed, 3 unknown kind, 4 number out of range.
int pdfXrefEntryInfo(VmContext* ctx, PdfFile* pf, int32_t objNum, int* kind, int64_t* position, int32_t* gen);
int pdfToOffset(VmValue v, int64_t* out);
// The startxref offset of a file (-1 for none) after checking its header:
// ioerror when no "%PDF-" is in its first 4,096 bytes.
int pdfScanHeaderTrailer(VmContext* ctx, VmValue file, int64_t* offset);
// The end offsets of the earlier revisions, oldest first (a new array).
VmValue pdfCollectUpdateOffsets(VmContext* ctx, VmValue file, int64_t startxref);

// --- Objects (pdfobjects.cpp) ------------------------------------------------------------------
VmValue pdfResolve(VmContext* ctx, PdfFile* pf, VmValue v);
VmValue pdfResolveEx(VmContext* ctx, PdfFile* pf, VmValue v, int useCache);
inline VmValue pdfResolveUncached(VmContext* ctx, PdfFile* pf, VmValue v) { return pdfResolveEx(ctx, pf, v, 0); }
VmValue pdfLoadObject(VmContext* ctx, PdfFile* pf, VmPdfRef* ref);
// The entry under a system name, resolved; the caller owns the result.
VmValue pdfDictGetResolved(VmContext* ctx, PdfFile* pf, VmDict* dict, int sysName);
// The entry under a key; a reference is replaced in the dictionary by what it
// resolves to. No reference is taken for the caller.
VmValue pdfDictGetResolvedStore(VmContext* ctx, PdfFile* pf, VmDict* dict, VmValue key);
int pdfCachePut(VmContext* ctx, PdfFile* pf, int32_t objNum, VmValue v);
VmValue pdfCacheGet(VmContext* ctx, PdfFile* pf, int32_t objNum);  // no reference taken; VM_EMPTY on a miss
int pdfStreamCacheCreate(VmContext* ctx, PdfStreamCache** out);
int pdfStreamCacheInsert(VmContext* ctx, PdfStreamCache* c, int32_t objNum, int64_t first, int64_t count, VmValue data,
                         PdfStreamCacheEntry** out);
int pdfStreamCacheUnlink(PdfStreamCache* c, PdfStreamCacheEntry* e);
void pdfStreamCacheFree(VmContext* ctx, PdfStreamCache* c);
int64_t pdfStreamCacheLimit();
// Sets the allocation mode and answers the previous one (0 local, 1 global).
int pdfSetVMGlobal(VmContext* ctx, int global);
// A copy with every reference replaced by what it resolves to (streams by
// their dictionaries); cycles end at the object met again.
VmValue pdfDeepResolve(VmContext* ctx, PdfFile* pf, VmValue v);

// --- Streams (pdfstream.cpp) -------------------------------------------------------------------
VmValue pdfOpenRawStream(VmContext* ctx, PdfFile* pf, VmValue stream);
VmValue pdfOpenStream(VmContext* ctx, PdfFile* pf, VmValue stream);
VmValue pdfApplyFilters(VmContext* ctx, PdfFile* pf, VmValue file, VmValue filters, VmValue params);
// One filter over the file: the name and the parameters resolved, each
// reference inside the parameters replaced by its object; /Crypt names the
// crypt filter of a decryption layer and makes no filter.
VmValue pdfApplyOneFilter(VmContext* ctx, PdfFile* pf, VmValue file, VmValue name, VmValue params);
VmValue pdfReadRawStream(VmContext* ctx, PdfFile* pf, VmValue stream);
// The raw data wrapped in the filters of the stream dictionary (/DecodeParms,
// else /DP), up to the filter named stop (null: all of them): a parameter
// list must hold one element per filter. For partly decoded data.
VmValue pdfApplyStreamFilters(VmContext* ctx, PdfFile* pf, VmValue raw, VmValue dict, VmValue stop);
VmValue pdfOpenRawStreamFiltered(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue stop);
// As pdfOpenStream over a copy of the raw data: other objects may be read
// from the file while it is read (content streams, image data).
VmValue pdfOpenStreamBuffered(VmContext* ctx, PdfFile* pf, VmValue stream);
// As pdfOpenStream, every JPXDecode filter of the chain taking value as its
// parameters (an image's dictionary, in which the filter stores /JPXVals):
// a parameter array of the stream takes the value in the JPX places, without
// /DecodeParms a new array holds it there; a lone JPXDecode takes it whatever
// /DecodeParms holds. The buffered form reads a copy of the raw data.
VmValue pdfOpenStreamJPX(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue value);
VmValue pdfOpenStreamBufferedJPX(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue value);
// A file reading `source` (a new reference; the source's reference is taken
// over) whose read error ends the data instead: for an image drawn from what
// decodes of its data. pdfDataFaultOf answers the filter that failed (the
// data themselves: "the data") once one has, else null; null also for any
// other file.
VmValue pdfOpenUpToFault(VmContext* ctx, VmValue source);
const char* pdfDataFaultOf(VmValue file);
// Reads a file to its end into a string (expected length: a first guess, 0 none).
VmValue pdfReadWhole(VmContext* ctx, VmValue file, int64_t expected, int global);
VmValue pdfReadStreamString(VmContext* ctx, PdfFile* pf, VmValue stream, int64_t expected, int global);
VmValue pdfFilterNameExpand(VmContext* ctx, VmValue v);
VmValue pdfColourNameExpand(VmContext* ctx, VmValue v);

// --- Pages and resources (pdfpages.cpp) --------------------------------------------------------
enum PdfResourceCategory : int {
    PDFR_FONT = 0, PDFR_COLORSPACE, PDFR_XOBJECT, PDFR_PATTERN, PDFR_EXTGSTATE, PDFR_SHADING, PDFR_PROPERTIES,
    PDFR_COUNT
};
struct PdfResourceSet {
    PdfResourceSet* enclosing;  // counted
    int32_t refs;
    VmValue resources;          // not counted; VM_EMPTY when none
    VmValue category[PDFR_COUNT];  // counted, or VM_EMPTY
    VmValue labTemplate;        // counted or VM_NULL
    VmValue fonts;              // counted dictionary of font dictionaries by object number, or VM_EMPTY
    VmValue spaces;             // counted dictionary of ColorSpace resources in interpreter form by name, or VM_EMPTY
    VmValue shadings;           // counted dictionary of the Shading resources sh prepared, by name, or VM_EMPTY
};
// The page dictionary (a new reference) of page number (from 1), and its object number (-1 when direct).
VmValue pdfFindPage(VmContext* ctx, PdfFile* pf, int32_t pageNumber, int32_t* objNum);
int pdfResourceSetForPage(VmContext* ctx, PdfFile* pf, VmValue page, int32_t objNum, PdfResourceSet** out);
int pdfResourceSetFromDict(VmContext* ctx, PdfFile* pf, VmValue resources, PdfResourceSet** out);
void pdfResourceSetRelease(VmContext* ctx, PdfResourceSet* set);
VmValue pdfFindResource(VmContext* ctx, PdfResourceSet* set, int category, VmValue key);
int pdfPageBox(VmContext* ctx, PdfFile* pf, VmValue page, float box[4], int keySysName);
// The box under the key as the page (or an ancestor) gives it, without a
// fallback; present is false when it is absent or not four numbers.
int pdfPageBoxIfPresent(VmContext* ctx, PdfFile* pf, VmValue page, float box[4], int keySysName, bool* present);
float pdfPageUserUnit(VmContext* ctx, PdfFile* pf, VmValue page);
int32_t pdfPageRotation(VmContext* ctx, PdfFile* pf, VmValue page);
VmValue pdfFindFieldByTitle(VmContext* ctx, PdfFile* pf, VmValue field, VmValue rootFields);

// --- Fonts outside content (pdfcontent.cpp) ----------------------------------------------------
// A content state that stands alone, off the execution stack, for loading a
// file's fonts where no content stream runs (the DOM adapter's collection of
// form-field fonts). It is made over the file and the resources of page
// pageNumber (from 1) or, for 0 or less, the document's default resources
// (the interactive form's /DR; none when the file has no such dictionary),
// with every parameter at its initial value (both colours DeviceGray).
struct PdfContentState;
int pdfFontStateOpen(VmContext* ctx, VmValue file, int32_t pageNumber, PdfContentState** out);
// Releases what the state holds and frees it. Null does nothing.
void pdfFontStateFree(VmContext* ctx, PdfContentState* cs);
// Makes cs (or none) the reader's current content state, which the font
// loaders read; answers the state it replaces.
PdfContentState* pdfSwapCurrentState(VmContext* ctx, PdfContentState* cs);
// Loads a font dictionary in the state, which must be current, and makes it
// the current font at size 1: 0, VM_PUSHED when the loading goes on in frames
// (the font is current once they end), or an error. The operand stack is
// left as it was. objectNumber is the dictionary's (-1 for a direct one): its
// PDF font record carries it.
int pdfFontStateLoad(VmContext* ctx, PdfContentState* cs, VmValue font, int32_t objectNumber = -1);
// For the host's operators that run while a font is looked up by name: the PDF
// font dictionary being loaded by the current content state, and its
// FontDescriptor (resolved); VM_NULL when there is none (no reference taken).
VmValue pdfLoadingFontDict(VmContext* ctx);
VmValue pdfLoadingFontDescriptor(VmContext* ctx);

// --- Security (pdfsecurity.cpp) ----------------------------------------------------------------
int pdfSecurityHookOpen(VmContext* ctx, PdfSecurity* sec);
void pdfSecurityHookClose(VmContext* ctx, PdfSecurity* sec);

// --- Messages and parameters -------------------------------------------------------------------
bool pdfRepairOn(VmContext* ctx);
bool pdfParamOn(VmContext* ctx, const char* name);
