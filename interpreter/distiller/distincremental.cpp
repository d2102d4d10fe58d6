// The end of an incremental update: the objects the SDK's update map lists
// get a cross-reference section (or stream) and a trailer whose /Prev names
// the previous section, appended after the existing file.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "diststate.h"
#include "vmnames.h"

namespace {

// Chooses between the two forms of the section: a cross-reference stream when true, the classic
// table with a trailer when false. The writers below each ask again, so the parameters must not
// change during an update.
bool streamsOn(DistState* state) {
    const DistParams* p = distParams(state);
    return p->compatLevel >= 15 && p->compressObjects == 2;
}

// A line formatted into the 512-byte buffer; rangecheck when it does not fit.
template <typename... Args>
int writeLine(VmContext* ctx, VmValue file, const char* format, Args... args) {
    char line[512];
    const int n = std::snprintf(line, sizeof line, format, args...);
    // snprintf returns the length it wanted to write, so a value of 512 or more means the line was
    // cut. Nothing is written then, as half a line would spoil the section.
    if (n < 0 || size_t(n) >= sizeof line) return E_rangecheck;
    return fileWriteString(ctx, file, line);
}

// Needs an open output file; distWriteUpdateXref opens it before asking for a position.
int64_t position(DistState* state) { return fileTell(vmFileOf(state->outputFile)); }

// The list, checked: numbers rise (the last of equal numbers stands for them), offsets fit ten digits.
int readList(VmContext* ctx, DistState* state, const DistUpdateEntry** entries, int32_t* count) {
    *entries = nullptr;
    *count = 0;
    // The list remains the SDK's: callers here read it and do not free it.
    int e = state->sdk->updateList(ctx, state, entries, count);
    if (e) return e;
    if (*count < 0 || (*count > 0 && !*entries)) return E_rangecheck;
    for (int32_t i = 0; i < *count; ++i) {
        const DistUpdateEntry& x = (*entries)[i];
        if (x.number <= 0 || x.generation < 0 || x.generation > 65535 || x.offset < 0) return E_rangecheck;
        // Equal neighbours pass and a falling number is refused. The search for runs and the test
        // in superseded both rely on this order.
        if (i > 0 && x.number < (*entries)[i - 1].number) return E_rangecheck;
        if (x.offset > 9999999999LL) return E_limitcheck;
    }
    return 0;
}

// Whether entry i is superseded by the next one of the same number.
bool superseded(const DistUpdateEntry* entries, int32_t count, int32_t i) {
    // Looking one entry ahead is enough, because equal numbers are adjacent in the rising list. Of
    // three entries for object 5 the first two are superseded and the last is written.
    return i + 1 < count && entries[i + 1].number == entries[i].number;
}

// The three fields of an entry: an object-stream member, a removed object (free, as the
// classic table writes it) or a written one.
void fields(const DistUpdateEntry& x, uint64_t f[3]) {
    // The member test must come first: a member's offset is its index in the object stream, and
    // index 0 would otherwise be taken for a removed object.
    if (x.objstm) {
        f[0] = 2;
        f[1] = uint64_t(uint32_t(x.objstm->number));
        f[2] = uint64_t(x.offset);
    } else if (x.offset == 0) {
        f[0] = 0;
        f[1] = 0;
        f[2] = 65535;
    } else {
        f[0] = 1;
        f[1] = uint64_t(x.offset);
        f[2] = uint64_t(x.generation);
    }
}

// The number of bytes that hold v, at least one: 0 and 255 need 1, 256 needs 2, 70000 needs 3. The
// bound of 8 also keeps the shift below 64 bits.
int bytesFor(uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

// Turns a number and generation from an SDK callback into a reference name. A missing callback or
// a number of 0 gives VM_NULL with *number not above 0, so callers test the number before using
// the result.
VmValue sdkRef(VmContext* ctx, DistState* state, void (*which)(VmContext*, DistState*, int32_t*, int32_t*),
               int32_t* number) {
    int32_t n = 0, g = 0;
    if (which) which(ctx, state, &n, &g);
    *number = n;
    return n > 0 ? distSdkRefName(ctx, state, n, g) : VM_NULL;
}

// The /Encrypt dictionary the host gives; undefinedresult when it gives none.
VmValue hostEncryptDict(VmContext* ctx, DistState* state) {
    // On success the caller owns the dictionary and must release it or put it into another one. A
    // result of another type is released here before the error is returned.
    if (!state->host.encryptDict) return VmValue(E_undefinedresult);
    const VmValue d = state->host.encryptDict(ctx, state, state->host.userData);
    if (vmIsCode(d)) return d;
    if (!vmIsType(d, VT_DICT)) {
        if (d) objRelease(ctx, d);
        return VmValue(E_undefinedresult);
    }
    return d;
}

}  // namespace

// Writes the /ID pair in hexadecimal, or nothing when the SDK has no identifiers. Bytes 10 and 255
// appear as "0AFF".
int distWriteUpdateId(VmContext* ctx, DistState* state, VmValue file) {
    if (!state->sdk || !state->sdk->fileIds) return 0;
    const uint8_t* ids[2] = {nullptr, nullptr};
    int32_t lengths[2] = {0, 0};
    state->sdk->fileIds(ctx, state, &ids[0], &lengths[0], &ids[1], &lengths[1]);
    if ((lengths[0] <= 0 || !ids[0]) && (lengths[1] <= 0 || !ids[1])) return 0;
    int e = fileWriteString(ctx, file, "/ID[");
    // Both strings are written even if only one is given; the absent one becomes "<>", so the
    // array still has two elements.
    for (int k = 0; !e && k < 2; ++k) {
        e = fileWriteString(ctx, file, "<");
        char pair[3];
        for (int32_t i = 0; !e && ids[k] && i < lengths[k]; ++i) {
            std::snprintf(pair, sizeof pair, "%02X", ids[k][i]);
            e = fileWriteString(ctx, file, pair);
        }
        if (!e) e = fileWriteString(ctx, file, ">");
    }
    return e ? e : fileWriteString(ctx, file, "]\n");
}

// Writes the end of the section. With streams on, the cross-reference stream's dictionary already
// serves as the trailer, so only the startxref lines and the end marker follow.
int distWriteUpdateTrailer(VmContext* ctx, DistContent* content, VmValue file, int32_t size, int64_t previous,
                           int64_t startxref) {
    DistState* state = content->job;
    const DistSdkServices* sdk = state->sdk;
    int e = 0;
    if (!streamsOn(state)) {
        int32_t n = 0, g = 0;
        e = writeLine(ctx, file, "trailer\n<<\n/Size %d\n", size);
        if (sdk->rootRef) sdk->rootRef(ctx, state, &n, &g);
        if (!e) e = writeLine(ctx, file, "/Root %d %d R\n", n, g);
        // Cleared so that an infoRef that sets nothing doesn't repeat the numbers of the /Root
        // object.
        n = g = 0;
        if (sdk->infoRef) sdk->infoRef(ctx, state, &n, &g);
        if (!e && n != 0) e = writeLine(ctx, file, "/Info %d %d R\n", n, g);
        if (!e && distHasSecurity(ctx, state)) {
            n = g = 0;
            if (sdk->encryptRef) sdk->encryptRef(ctx, state, &n, &g);
            // A reference from the SDK is preferred; without one the host's dictionary is written
            // directly into the trailer.
            if (n > 0) {
                e = writeLine(ctx, file, "/Encrypt %d %d R\n", n, g);
            } else {
                const VmValue d = hostEncryptDict(ctx, state);
                if (vmIsCode(d)) return int(d);
                e = fileWriteString(ctx, file, "/Encrypt ");
                // Written without encryption, since a reader needs this dictionary before it can
                // decrypt anything. The dictionary is released afterwards whether or not the write
                // succeeded.
                if (!e) e = distWriteDict(ctx, content, kDistNoEncryption, file, vmDictOf(d), 1);
                objRelease(ctx, d);
            }
        }
        if (!e) e = writeLine(ctx, file, "/Prev %" PRIu64 "\n", uint64_t(previous));
        if (!e) e = distWriteUpdateId(ctx, state, file);
        if (!e) e = fileWriteString(ctx, file, ">>\n");
    }
    // startxref is where the section begins, measured by the caller before writing it. The doubled
    // percent signs print as "%%EOF".
    if (!e) e = writeLine(ctx, file, "startxref\n%" PRId64 "\n%%%%EOF\n", startxref);
    return e;
}

// Goes over the list twice: once to find the column widths and the number of runs, then, after the
// dictionary is filled and the data begun, to write one fixed-width row per object. Both passes
// skip superseded entries, so the rows match /Index.
int distFillUpdateXrefStream(VmContext* ctx, DistContent* content, DistObject* stream, VmDict* d) {
    DistState* state = content->job;
    const DistUpdateEntry* entries = nullptr;
    int32_t count = 0;
    int e = readList(ctx, state, &entries, &count);
    if (e) return e;
    // First pass: the widths and the runs of consecutive numbers.
    uint64_t largest[3] = {0, 0, 0};
    bool allDirect = true;
    // Object numbers start at 1, so -1 makes the first entry open a run. Objects 3, 4 and 7 give
    // two runs and later the /Index array 3 2 7 1.
    int32_t runs = 0, previous = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (superseded(entries, count, i)) continue;
        uint64_t f[3];
        fields(entries[i], f);
        if (f[0] != 1) allDirect = false;
        for (int k = 0; k < 3; ++k)
            if (f[k] > largest[k]) largest[k] = f[k];
        if (entries[i].number != previous + 1) ++runs;
        previous = entries[i].number;
    }
    // A width of 0 leaves a column out, and readers then take type 1 and a third field of 0. If
    // every object is written directly with generation 0 and the largest offset is 70000, /W is 0
    // 3 0 and a row has three bytes.
    const int w[3] = {allDirect ? 0 : bytesFor(largest[0]), bytesFor(largest[1]), largest[2] ? bytesFor(largest[2]) : 0};
    VmArray* wa = vmNewArray(ctx, 3, 8);
    VmArray* index = vmNewArray(ctx, int64_t(runs) * 2, 8);
    if (!wa || !index) {
        if (wa) objRelease(ctx, vmVal(wa));
        if (index) objRelease(ctx, vmVal(index));
        return E_VMerror;
    }
    for (int k = 0; k < 3; ++k) wa->elems[k] = vmInt(w[k]);
    // Starts two below zero so the first run lands at index 0. The run test is the one used in the
    // first pass, so the array allocated from runs is filled exactly.
    int64_t at = -2;
    previous = -1;
    for (int32_t i = 0; i < count; ++i) {
        if (superseded(entries, count, i)) continue;
        if (entries[i].number != previous + 1) {
            at += 2;
            index->elems[at] = vmInt(entries[i].number);
            index->elems[at + 1] = vmInt(0);
        }
        index->elems[at + 1] = vmInt(vmIntOf(index->elems[at + 1]) + 1);
        previous = entries[i].number;
    }
    e = dictPutSysName(ctx, d, SN_W, vmVal(wa));
    if (e) objRelease(ctx, vmVal(wa));
    if (!e) e = dictPutSysName(ctx, d, SN_Size, vmInt(state->sdk->size(ctx, state)));
    // The index array must end up either in the dictionary or released: the inner release covers a
    // failed put, the other branch an error that came earlier.
    if (!e) {
        e = dictPutSysName(ctx, d, SN_Index, vmVal(index));
        if (e) objRelease(ctx, vmVal(index));
    } else {
        objRelease(ctx, vmVal(index));
    }
    if (!e) e = distBeginXrefStreamData(ctx, state, stream, d, w[0] + w[1] + w[2]);
    // Second pass: the rows, big-endian in their widths.
    uint8_t row[24];
    for (int32_t i = 0; !e && i < count; ++i) {
        if (superseded(entries, count, i)) continue;
        uint64_t f[3];
        fields(entries[i], f);
        // Three fields of at most eight bytes fit the 24-byte row. The highest byte goes first:
        // 70000 in three bytes is 1, 17, 112. A column of width 0 adds nothing.
        int n = 0;
        for (int k = 0; k < 3; ++k)
            for (int b = w[k] - 1; b >= 0; --b) row[n++] = uint8_t(f[k] >> (8 * b));
        e = fileWriteBytes(ctx, stream->dataFile, row, n);
    }
    return e;
}

// Completes the stream's dictionary with the trailer entries, records the stream in the update
// map, fills in the rows and writes the object. Does nothing when streams are off.
int distWriteUpdateXrefStream(VmContext* ctx, DistContent* content, VmValue file, DistObject* stream,
                              int64_t previous) {
    DistState* state = content->job;
    if (!streamsOn(state)) return 0;
    const DistSdkServices* sdk = state->sdk;
    VmDict* d = distObjectDict(ctx, stream, 5);
    if (!d) return E_VMerror;
    VmValue prev = 0;
    int e = vmMakeInteger(ctx, previous, &prev);
    if (!e) e = dictPutSysName(ctx, d, SN_Prev, prev);
    int32_t n = 0;
    VmValue root = sdkRef(ctx, state, sdk->rootRef, &n);
    // The first error is kept; later steps test e, so a failed /Prev is not hidden by a good
    // /Root.
    if (!e && vmIsCode(root)) e = int(root);
    if (!e && n > 0) e = dictPutSysName(ctx, d, SN_Root, root);
    const VmValue info = sdkRef(ctx, state, sdk->infoRef, &n);
    if (!e && vmIsCode(info)) e = int(info);
    if (!e && n > 0) e = dictPutSysName(ctx, d, SN_Info, info);
    // The stream's dictionary is the update's trailer: a secured update names its /Encrypt there.
    if (!e && distHasSecurity(ctx, state)) {
        const VmValue encrypt = sdkRef(ctx, state, sdk->encryptRef, &n);
        if (vmIsCode(encrypt)) e = int(encrypt);
        else if (n > 0) e = dictPutSysName(ctx, d, SN_Encrypt, encrypt);
        else {
            // Used when the SDK has no reference to give. Once put, the dictionary belongs to d;
            // only a failed put leaves it to be released here.
            const VmValue inline_ = hostEncryptDict(ctx, state);
            if (vmIsCode(inline_)) e = int(inline_);
            else if ((e = dictPutSysName(ctx, d, SN_Encrypt, inline_)) != 0) objRelease(ctx, inline_);
        }
    }
    if (e) return e;
    // The stream lists itself.
    if (sdk->recordPlace) sdk->recordPlace(ctx, state, stream->number, stream->generation, position(state), nullptr);
    (void)file;
    // Must come after recordPlace, because it fetches the update list anew and the stream's own
    // entry has to be in it.
    e = distFillUpdateXrefStream(ctx, content, stream, d);
    return e ? e : distWriteObject(ctx, content, stream);
}

// Writes the whole section for the update and returns 0 without writing when there is no update
// map. The callbacks it can't do without are checked first, before any output.
int distWriteUpdateXref(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    const DistSdkServices* sdk = state->sdk;
    if (!sdk || !sdk->hasUpdateMap || !sdk->hasUpdateMap(ctx, state)) return 0;
    if (!sdk->updateList || !sdk->size || !sdk->prevOffset || !sdk->rootRef) return E_undefined;
    const bool streams = streamsOn(state);
    int e = 0;
    if (!vmIsType(state->outputFile, VT_FILE)) {
        e = distOpenOutput(ctx, state, 0);
        if (e) return e;
    }
    DistObject* xref = nullptr;
    if (streams) {
        VmDict* d = nullptr;
        // The stream's object is made before the size is asked for below, so its number can be
        // counted in /Size.
        e = distNewObjectWithDict(ctx, state, &xref, 5, &d);
        if (e) return e;
        distSetObjectKind(xref, DIST_KIND_XREFSTM);
        // A cross-reference stream must stay unencrypted, as readers need it to find everything
        // else, the /Encrypt dictionary included.
        xref->flags |= DIST_OBJ_NO_ENCRYPT | DIST_OBJ_DIRECT;
        e = dictPutSysName(ctx, d, SN_Type, nameFromCString(ctx, "XRef"));
        const uint8_t* ids[2] = {nullptr, nullptr};
        int32_t lengths[2] = {0, 0};
        if (!e && sdk->fileIds) sdk->fileIds(ctx, state, &ids[0], &lengths[0], &ids[1], &lengths[1]);
        if (!e && ((ids[0] && lengths[0] > 0) || (ids[1] && lengths[1] > 0))) {
            VmArray* pair = vmNewArray(ctx, 2, 8);
            if (!pair) return E_VMerror;
            // An absent identifier becomes an empty string, so /ID has two elements as in
            // distWriteUpdateId.
            for (int k = 0; k < 2; ++k) {
                VmString* s = vmNewStringFrom(ctx, ids[k], ids[k] && lengths[k] > 0 ? size_t(lengths[k]) : 0,
                                              8);
                if (!s) {
                    objRelease(ctx, vmVal(pair));
                    return E_VMerror;
                }
                pair->elems[k] = vmVal(s);
            }
            e = dictPutSysName(ctx, d, SN_ID, vmVal(pair));
            if (e) objRelease(ctx, vmVal(pair));
        }
        if (e) return e;
    }
    const int32_t size = sdk->size(ctx, state);
    const int64_t previous = sdk->prevOffset(ctx, state);
    if (streams) {
        // An object stream still being filled has to be written before the section that lists its
        // members. It is detached from the file first, so nothing more is added to it.
        if (state->file && state->file->objectStream) {
            DistObject* stm = state->file->objectStream;
            state->file->objectStream = nullptr;
            e = distWriteObject(ctx, content, stm);
            if (e) return e;
        }
        // Taken after the pending object stream is written, so that startxref points at the
        // cross-reference stream and not at the one before it.
        const int64_t offset = position(state);
        e = distWriteUpdateXrefStream(ctx, content, state->outputFile, xref, previous);
        return e ? e : distWriteUpdateTrailer(ctx, content, state->outputFile, size, previous, offset);
    }
    const DistUpdateEntry* entries = nullptr;
    int32_t count = 0;
    e = readList(ctx, state, &entries, &count);
    if (e) return e;
    const VmValue file = state->outputFile;
    const int64_t offset = position(state);
    e = fileWriteString(ctx, file, "xref\n");
    // For objects 3, 4, 4 and 7 the first round covers three entries, writes the heading "3 2" and
    // two rows, and the second writes "7 1" and one row. The first live entry never breaks the
    // inner loop, so each round moves forward.
    for (int32_t i = 0; !e && i < count;) {
        // One subsection per run of consecutive numbers.
        int32_t end = i, rows = 0, last = -1;
        for (; end < count; ++end) {
            if (superseded(entries, count, end)) continue;
            if (last >= 0 && entries[end].number != last + 1) break;
            last = entries[end].number;
            ++rows;
        }
        // The run may open with a superseded entry, so the heading's number is taken from the
        // first entry that will be written.
        int32_t first = -1;
        for (int32_t k = i; k < end; ++k)
            if (!superseded(entries, count, k)) {
                first = entries[k].number;
                break;
            }
        if (rows > 0) e = writeLine(ctx, file, "%d %d\n", first, rows);
        for (int32_t k = i; !e && k < end; ++k) {
            const DistUpdateEntry& x = entries[k];
            if (superseded(entries, count, k)) continue;
            if (x.objstm) e = E_undefined;  // a member needs a cross-reference stream
            else if (x.offset == 0) e = distWriteXrefEntry(ctx, file, 0, 65535, 'f');
            else e = distWriteXrefEntry(ctx, file, x.offset, x.generation, 'n');
        }
        i = end;
    }
    return e ? e : distWriteUpdateTrailer(ctx, content, file, size, previous, offset);
}

// The strict form of distWriteUpdateXref: a missing update map, which that function passes over
// with 0, is an error here.
int distFinishUpdate(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    // Without the SDK's update map the update would end without a section that points back.
    if (!state->sdk || !state->sdk->hasUpdateMap || !state->sdk->hasUpdateMap(ctx, state)) return E_undefined;
    return distWriteUpdateXref(ctx, content);
}
