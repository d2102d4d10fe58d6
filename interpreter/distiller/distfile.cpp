// The output file with its header and identifier, spill files, and stream
// records with their encode filters.
#include <cstdio>
#include <cstring>

#include "diststate.h"
#include "filters.h"
#include "vmdigest.h"
#include "vmnames.h"

namespace {

// Open modes: spill files read, write, create, truncate and deleted on close;
// the output file write, create and truncate, or read and write in place for an update.
constexpr int kSpillMode = FM_READ | FM_WRITE | FM_CREATE | FM_TRUNCATE | FM_DELETE;
constexpr int kOutputMode = FM_WRITE | FM_CREATE | FM_TRUNCATE;
constexpr int kUpdateMode = FM_WRITE | FM_APPEND;
constexpr int kPermissions = 0666;

}  // namespace

// compatLevel holds major and minor version as two decimal digits: 14 gives 14 / 10 = 1 and 14 %
// 10 = 4, so the line reads %PDF-1.4. The range test comes before the first write, so a bad level
// leaves the file untouched.
int distWriteHeader(VmContext* ctx, DistState* state, VmValue file) {
    const int level = distParams(state)->compatLevel;
    if (level < 10 || level > 29) return E_rangecheck;
    char text[32];
    std::snprintf(text, sizeof text, "%%PDF-%d.%d\n", level / 10, level % 10);
    int e = fileWriteString(ctx, file, text);
    // A comment of four bytes above 127 tells transfer programs that the file is binary. Level 11
    // goes without it and has the version line alone.
    if (!e && level != 11) e = fileWriteString(ctx, file, "%\342\343\317\323\n");
    return e;
}

// Hashes the elapsed time, a random number and the output name into 16 bytes. An identifier
// already in the state is kept, so opening the output again within a job does not change it.
int distMakeFileId(VmContext* ctx, DistState* state) {
    if (state->fileId) return 0;
    DistMd5 md5;
    distMd5Init(&md5);
    uint8_t word[4];
    const auto put = [&](uint32_t v) {
        // The bytes are taken low end first by shifting, so the hashed input does not depend on
        // the machine's byte order.
        for (int i = 0; i < 4; ++i) word[i] = uint8_t(v >> (8 * i));
        distMd5Update(&md5, word, 4);
    };
    put(uint32_t(osElapsedMilliseconds(ctx, 0)));
    put(uint32_t(vmRandomNext(ctx)));
    if (state->outputName) distMd5Update(&md5, state->outputName, std::strlen(state->outputName));
    uint8_t digest[16];
    distMd5FinishDigest(&md5, digest);
    VmString* s = vmNewStringFrom(ctx, digest, 16, 8);
    if (!s) return E_VMerror;
    state->fileId = vmVal(s);
    return 0;
}

// The host's beginDocument runs once per job, guarded by DIST_JOB_BEGUN. It comes before
// outputName is tested, so a name it puts into the state is the one opened. The flag is set even
// when there is no hook.
int distOpenOutput(VmContext* ctx, DistState* state, int writeHeader) {
    if (!(state->jobFlags & DIST_JOB_BEGUN)) {
        if (state->host.beginDocument) state->host.beginDocument(ctx, state);
        state->jobFlags |= DIST_JOB_BEGUN;
    }
    if (!state->outputName) return E_undefinedfilename;
    const int mode = (state->jobFlags & DIST_JOB_SDK_NUMBERING) ? kUpdateMode : kOutputMode;
    DistGlobalAlloc global(ctx);
    const VmValue f = fsOpenFile(ctx, state->outputName, mode, kPermissions);
    // fsOpenFile gives a file or an error code in the same value, so the code must be sorted out
    // before the value is stored.
    if (vmIsCode(f)) return int(f);
    // The earlier output is closed only after the new open succeeded; a failed open leaves it
    // recorded in the state.
    if (vmIsType(state->outputFile, VT_FILE)) {
        fileClose(ctx, vmFileOf(state->outputFile), 0);
        objRelease(ctx, state->outputFile);
    }
    // Stored before the header is written, so that after a failed header distCloseOutput still
    // finds the file to close and release.
    state->outputFile = f;
    if (writeHeader) {
        const int e = distWriteHeader(ctx, state, f);
        if (e) return e;
    }
    return distMakeFileId(ctx, state);
}

// A failing close is reported, but the release, the reset and a pending deletion still happen.
// With outputFile set to 0, a second call has nothing to close.
int distCloseOutput(VmContext* ctx, DistState* state) {
    int e = 0;
    if (vmIsType(state->outputFile, VT_FILE)) {
        e = fileClose(ctx, vmFileOf(state->outputFile), 0);
        objRelease(ctx, state->outputFile);
    }
    state->outputFile = 0;
    // Deletion waits until the file is closed. Clearing the flag keeps a later close from deleting
    // a new output of the same name; the result of the deletion is not reported.
    if ((state->jobFlags & DIST_JOB_DELETE_OUTPUT) && state->outputName) {
        fsDeleteFile(ctx, state->outputName);
        state->jobFlags &= ~DIST_JOB_DELETE_OUTPUT;
    }
    return e;
}

// The percent signs of %temp% go in as an argument, so snprintf does not read them as a format.
// Prefix "ab" and base "cs12" give %temp%qabcs12. snprintf returns the length it needed, so n >=
// size means the name was cut, and a cut name is refused.
int distTempFileName(DistState* state, const char* base, char* buffer, size_t size) {
    const int n = std::snprintf(buffer, size, "%sq%s%s", "%temp%", state->spillPrefix ? state->spillPrefix : "", base);
    return n < 0 || size_t(n) >= size ? E_limitcheck : 0;
}

VmValue distOpenTempFile(VmContext* ctx, DistState* state, const char* base, int mode) {
    char name[512];
    const int e = distTempFileName(state, base, name, sizeof name);
    if (e) return VmValue(e);
    // Something left under this name is removed first when truncation is asked for; a failure here
    // is ignored and the open decides.
    if (mode & FM_TRUNCATE) fsDeleteFile(ctx, name);
    DistGlobalAlloc global(ctx);
    return fsOpenFile(ctx, name, mode | FM_DELETE, kPermissions);
}

VmValue distCreateTempFile(VmContext* ctx, DistState* state, const char* base) {
    return distOpenTempFile(ctx, state, base, kSpillMode);
}

// The name is built again from base and spillPrefix, so the prefix must be the one in force when
// the file was created.
int distDeleteTempFile(VmContext* ctx, DistState* state, const char* base) {
    char name[512];
    const int e = distTempFileName(state, base, name, sizeof name);
    return e ? e : fsDeleteFile(ctx, name);
}

int distChooseStreamFilters(VmContext*, DistState* state, DistObject* object, int room, int* count,
                            DistFilterPair* pairs) {
    *count = 0;
    const DistParams* p = distParams(state);
    const uint32_t f = object->flags;
    // An object's NO flag beats both its own positive flag and the job's switch; the same holds
    // for ASCII85 below. The compressor is put in pairs first and ASCII85 second, an order that
    // distBeginStream and putFilterKeys rely on.
    const bool compress = ((p->switches & DIST_SW_COMPRESS_PAGES) || (f & DIST_OBJ_COMPRESS)) && !(f & DIST_OBJ_NO_COMPRESS);
    const bool ascii85 = ((p->switches & DIST_SW_ASCII85_PAGES) || (f & DIST_OBJ_ASCII85)) && !(f & DIST_OBJ_NO_ASCII85);
    if (compress) {
        if (*count >= room) return E_limitcheck;
        // FlateDecode came with PDF 1.2, so level 11 gets LZW and level 12 gets Flate.
        pairs[(*count)++] = p->compatLevel < 12 ? DistFilterPair{SN_LZWEncode, SN_LZWDecode, VM_NULL}
                                                : DistFilterPair{SN_FlateEncode, SN_FlateDecode, VM_NULL};
    }
    if (ascii85) {
        if (*count >= room) return E_limitcheck;
        pairs[(*count)++] = DistFilterPair{SN_ASCII85Encode, SN_ASCII85Decode, VM_NULL};
    }
    return 0;
}

namespace {

// /Filter and /DecodeParms for the pairs: decoders in decoding order (the last encoder's first).
int putFilterKeys(VmContext* ctx, VmDict* d, const DistFilterPair* pairs, int count) {
    if (count == 0) return 0;
    bool params = false;
    for (int i = 0; i < count; ++i) params |= pairs[i].params != VM_NULL;
    // A single filter is written as a plain name, which PDF allows in place of an array of one.
    if (count == 1) {
        int e = dictPutSysName(ctx, d, SN_Filter, nameSystem(ctx, pairs[0].decode));
        if (!e && params) {
            // The reference is added for the dictionary to keep, and taken back when the put
            // fails.
            objAddRef(pairs[0].params);
            e = dictPutSysName(ctx, d, SN_DecodeParms, pairs[0].params);
            if (e) objRelease(ctx, pairs[0].params);
        }
        return e;
    }
    VmArray* names = vmNewArray(ctx, count, 8);
    if (!names) return E_VMerror;
    // Encoders {Flate, ASCII85} are written as [ASCII85Decode FlateDecode], because a reader must
    // undo the last encoding first.
    for (int i = 0; i < count; ++i) names->elems[i] = nameSystem(ctx, pairs[count - 1 - i].decode);
    int e = dictPutSysName(ctx, d, SN_Filter, vmVal(names));
    if (e) {
        objRelease(ctx, vmVal(names));
        return e;
    }
    if (!params) return 0;
    VmArray* parms = vmNewArray(ctx, count, 8);
    if (!parms) return E_VMerror;
    for (int i = 0; i < count; ++i) {
        // Same reversed order as the names. A pair without parameters contributes its null, which
        // keeps each entry beside its filter.
        parms->elems[i] = pairs[count - 1 - i].params;
        objAddRef(parms->elems[i]);
    }
    e = dictPutSysName(ctx, d, SN_DecodeParms, vmVal(parms));
    if (e) objRelease(ctx, vmVal(parms));
    return e;
}

}  // namespace

// Gives the object a dictionary, a spill file and a chain of encoders over it. A spill file
// already present means the stream was begun, and the call does nothing. The object's value must
// be null or a dictionary, since the filter keys go into it.
int distBeginStream(VmContext* ctx, DistState* state, DistObject* object) {
    if (object->spillFile) return 0;
    if (object->value != VM_NULL && !vmIsType(object->value, VT_DICT)) return E_VMerror;
    VmDict* d = distObjectDict(ctx, object, 8);
    if (!d) return E_VMerror;
    DistFilterPair pairs[2];
    int count = 0;
    if (!(object->flags & DIST_OBJ_UNFILTERED)) {
        const int e = distChooseStreamFilters(ctx, state, object, 2, &count, pairs);
        if (e) return e;
    }
    char base[24];
    std::snprintf(base, sizeof base, "cs%u", object->id);
    const VmValue spill = distCreateTempFile(ctx, state, base);
    if (vmIsCode(spill)) return int(spill);
    object->spillFile = spill;
    // The first pair's encoder is outermost: data passes it first, then the second's.
    VmValue top = spill;
    // The object holds one reference to the spill file and the chain being built holds another.
    objAddRef(top);
    // Built from the inside out: for {Flate, ASCII85} the ASCII85 encoder is laid over the spill
    // file, then Flate over that, so data written to the top is compressed before it is turned
    // into text.
    for (int i = count - 1; i >= 0; --i) {
        DistGlobalAlloc global(ctx);
        const VmValue f = filterCreateEncode(ctx, top, pairs[i].encode, pairs[i].params);
        objRelease(ctx, top);
        if (vmIsCode(f)) return int(f);
        top = f;
    }
    // Without filters this is the spill file itself, held by two references, one for each field.
    object->dataFile = top;
    return putFilterKeys(ctx, d, pairs, count);
}

DistObject* distNewStream(VmContext* ctx, DistState* state) {
    DistObject* o = distNewObject(ctx, state);
    if (o && distBeginStream(ctx, state, o) != 0) return nullptr;  // the record stays in the list
    return o;
}

// The results are cleared first, so a failure leaves them empty; dict and data may be null, out
// may not. The value given through data carries no added reference: it belongs to the object.
int distNewStreamObject(VmContext* ctx, DistState* state, DistObject** out, int32_t n, VmDict** dict, VmValue* data) {
    *out = nullptr;
    if (dict) *dict = nullptr;
    if (data) *data = 0;
    DistObject* o = distNewObject(ctx, state);
    if (!o) return E_VMerror;
    int e = distBeginStream(ctx, state, o);
    if (e) return e;
    VmDict* d = distObjectDict(ctx, o, n);
    if (!d) return E_VMerror;
    *out = o;
    if (dict) *dict = d;
    if (data) *data = o->dataFile;
    return 0;
}

// Each byte becomes two digits, so 0x4F is written as 4F and an empty string as <>. The loop ends
// at the first write error, and then the closing bracket is not written.
int distWriteHexString(VmContext* ctx, VmValue file, const VmString* string) {
    static const char kHex[] = "0123456789ABCDEF";
    int e = fileWriteString(ctx, file, "<");
    char pair[2];
    for (int32_t i = 0; !e && i < string->h.length; ++i) {
        pair[0] = kHex[string->chars[i] >> 4];
        pair[1] = kHex[string->chars[i] & 15];
        e = fileWriteBytes(ctx, file, reinterpret_cast<const uint8_t*>(pair), 2);
    }
    return e ? e : fileWriteString(ctx, file, ">");
}
