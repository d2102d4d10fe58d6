// Object writing into the output file, the free list, the classic
// cross-reference table and the trailer.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "diststate.h"
#include "vmnames.h"

namespace {

constexpr int32_t kNoEncryption = -2;
constexpr int64_t kMaxOffset = 9999999999LL;
constexpr int32_t kChunk = 16384;

int64_t outputPosition(DistState* state) { return fileTell(vmFileOf(state->outputFile)); }

int ensureOutput(VmContext* ctx, DistState* state) {
    if (vmIsType(state->outputFile, VT_FILE)) return 0;
    return distOpenOutput(ctx, state, !(state->jobFlags & DIST_JOB_SDK_NUMBERING));
}

// A stream record's data: the data end closed (its encoders flushed into the spill file),
// the spill file's length as /Length, then dictionary, "stream", data and "endstream".
int writeStream(VmContext* ctx, DistContent* content, VmValue file, DistObject* object, int32_t number) {
    if (vmIsType(object->dataFile, VT_FILE) && object->dataFile != object->spillFile) {
        const int e = fileClose(ctx, vmFileOf(object->dataFile), 0);
        objRelease(ctx, object->dataFile);
        object->dataFile = 0;
        if (e) return e;
    } else if (object->dataFile == object->spillFile && object->dataFile) {
        objRelease(ctx, object->dataFile);  // the data end was the spill file itself
        object->dataFile = 0;
    }
    VmFile* spill = vmFileOf(object->spillFile);
    int e = fileFlushChain(ctx, spill);
    if (e) return e;
    const int64_t length = fileTell(spill);
    VmValue lengthValue = 0;
    e = vmMakeInteger(ctx, length, &lengthValue);
    if (!e) e = dictPutSysName(ctx, vmDictOf(object->value), SN_Length, lengthValue);
    if (!e) e = distWriteDict(ctx, content, number, file, vmDictOf(object->value), 1);
    if (!e) e = fileWriteString(ctx, file, "stream\n");
    if (!e) e = fileSeek(ctx, spill, 0);
    uint8_t buffer[kChunk];
    for (int64_t left = length; !e && left > 0;) {
        const int32_t n = int32_t(left < kChunk ? left : kChunk);
        e = fileReadBytes(ctx, object->spillFile, buffer, n);
        if (!e) e = fileWriteBytes(ctx, file, buffer, n);
        left -= n;
    }
    if (!e && !(content->job->outputSwitches & DIST_OUT_NO_EOL_BEFORE_ENDSTREAM)) e = fileWriteString(ctx, file, "\n");
    if (!e) e = fileWriteString(ctx, file, "endstream\n");
    if (!e) {
        fileClose(ctx, spill, 0);  // deleted on close
        objRelease(ctx, object->spillFile);
        object->spillFile = 0;
    }
    return e;
}

}  // namespace

int distInObjectStream(DistState* state, DistObject* object) {
    if (object->flags & DIST_OBJ_IN_OBJSTM) return 1;
    if (object->flags & DIST_OBJ_DIRECT) return 0;
    // Object streams are not written yet: every record is written directly.
    (void)state;
    object->flags |= DIST_OBJ_DIRECT;
    return 0;
}

namespace {

// Values that cannot be a whole object are refused before anything reaches the file.
bool writableValue(VmValue v) {
    if (!vmIsHeap(v)) return true;
    if (vmIsType(v, VT_REAL)) return (vmObj(v)->attrs & A_INT64) != 0;
    return vmIsType(v, VT_ARRAY) || vmIsType(v, VT_STRING) || vmIsType(v, VT_DICT);
}

}  // namespace

int distWriteObjectBody(VmContext* ctx, DistContent* content, VmValue file, DistObject* object, int inObjectStream,
                        int release) {
    char line[64];
    int e = 0;
    if (!writableValue(object->value)) return E_undefined;
    if (!inObjectStream) {
        std::snprintf(line, sizeof line, "%d %d obj\n", object->number, object->generation);
        e = fileWriteString(ctx, file, line);
        if (e) return e;
    }
    const int32_t number = (inObjectStream || (object->flags & DIST_OBJ_NO_ENCRYPT)) ? kNoEncryption : object->number;
    const VmValue v = object->value;
    if (vmIsInt(v)) {
        std::snprintf(line, sizeof line, "%d\n", vmIntOf(v));
        e = fileWriteString(ctx, file, line);
    } else if (v == VM_TRUE || v == VM_FALSE) {
        e = fileWriteString(ctx, file, v == VM_TRUE ? "true\n" : "false\n");
    } else if (!vmIsHeap(v)) {
        e = fileWriteString(ctx, file, "null\n");
    } else if (vmIsType(v, VT_REAL)) {
        if (!(vmObj(v)->attrs & A_INT64)) return E_undefined;
        std::snprintf(line, sizeof line, "%" PRId64 "\n", int64_t(vmRealOf(v)->i));
        e = fileWriteString(ctx, file, line);
    } else if (vmIsType(v, VT_ARRAY) || vmIsType(v, VT_STRING)) {
        e = distWriteValue(ctx, content, number, file, v, 0);
        if (!e) e = fileWriteString(ctx, file, "\n");
    } else if (vmIsType(v, VT_DICT)) {
        e = object->spillFile ? writeStream(ctx, content, file, object, number)
                              : distWriteDict(ctx, content, number, file, vmDictOf(v), 1);
    } else {
        return E_undefined;
    }
    if (e) return e;
    if (release) {
        objRelease(ctx, object->value);
        object->value = VM_NULL;
    }
    return inObjectStream ? 0 : fileWriteString(ctx, file, "endobj\n");
}

int distEmitObject(VmContext* ctx, DistContent* content, DistObject* object, int release) {
    if (object->flags & DIST_OBJ_WRITTEN) return 0;
    DistState* state = content->job;
    distParams(state);
    if (!writableValue(object->value)) return E_undefined;  // refused before it takes a number
    if (object->number <= 0) {
        if (state->jobFlags & DIST_JOB_SDK_NUMBERING) {
            if (!state->sdk || !state->sdk->newNumber) return E_undefined;
            const int e = state->sdk->newNumber(ctx, state, &object->number, &object->generation);
            if (e) return e;
        } else {
            const int32_t n = distReserveObjectNumber(ctx, state);
            if (n < 0) return E_VMerror;
            object->number = n;
        }
    }
    distInObjectStream(state, object);
    int e = ensureOutput(ctx, state);
    if (e) return e;
    const int64_t offset = outputPosition(state);
    e = distWriteObjectBody(ctx, content, state->outputFile, object, 0, release);
    if (e) return e;
    if (!(state->jobFlags & DIST_JOB_SDK_NUMBERING)) {
        DistXrefEntry* entry = distXrefEntry(state, object->number);
        if (!entry) return E_rangecheck;
        entry->offset = offset;
        entry->second = 0;
    }
    object->flags |= DIST_OBJ_WRITTEN;
    return 0;
}

int distWriteObject(VmContext* ctx, DistContent* content, DistObject* object) {
    return distEmitObject(ctx, content, object, 1);
}

int distWriteObjectKeepValue(VmContext* ctx, DistContent* content, DistObject* object) {
    return distEmitObject(ctx, content, object, 0);
}

int distWriteXrefEntry(VmContext* ctx, VmValue file, int64_t offset, int32_t generation, char kind) {
    if (offset < 0 || offset > kMaxOffset || generation < 0 || generation > 65535) return E_limitcheck;
    char line[32];
    std::snprintf(line, sizeof line, "%010" PRId64 " %05d %c \n", offset, generation, kind);
    return fileWriteString(ctx, file, line);
}

int distWriteXref(VmContext* ctx, DistContent* content, VmValue file, int64_t) {
    DistState* state = content->job;
    const int32_t last = state->xrefLast;
    char line[48];
    std::snprintf(line, sizeof line, "xref\n0 %d\n", last + 1);
    int e = fileWriteString(ctx, file, line);
    const DistXrefEntry* head = distXrefEntry(state, 0);
    if (!e) e = distWriteXrefEntry(ctx, file, head ? -head->offset : 0, 65535, 'f');
    for (int32_t n = 1; !e && n <= last; ++n) {
        const DistXrefEntry* entry = distXrefEntry(state, n);
        if (entry->offset > 0)  // written; free entries hold minus the next free number
            e = distWriteXrefEntry(ctx, file, entry->offset, 0, 'n');
        else
            e = distWriteXrefEntry(ctx, file, -entry->offset, 0, 'f');
    }
    return e;
}

int distWriteTrailer(VmContext* ctx, DistState* state, VmValue file, int32_t size, int64_t startxref,
                     DistObject* encryption) {
    char line[64];
    std::snprintf(line, sizeof line, "trailer\n<<\n/Size %d\n", size);
    int e = fileWriteString(ctx, file, line);
    if (!e && state->catalog) {
        std::snprintf(line, sizeof line, "/Root %d 0 R\n", state->catalog->number);
        e = fileWriteString(ctx, file, line);
    }
    if (!e && encryption) {
        std::snprintf(line, sizeof line, "/Encrypt %d 0 R\n", encryption->number);
        e = fileWriteString(ctx, file, line);
    }
    if (!e && state->info && state->info->number > 0) {
        std::snprintf(line, sizeof line, "/Info %d 0 R\n", state->info->number);
        e = fileWriteString(ctx, file, line);
    }
    if (!e && vmIsType(state->fileId, VT_STRING)) {
        e = fileWriteString(ctx, file, "/ID[");
        if (!e) e = distWriteHexString(ctx, file, vmStr(state->fileId));
        if (!e) e = distWriteHexString(ctx, file, vmStr(state->fileId));
        if (!e) e = fileWriteString(ctx, file, "]\n");
    }
    if (!e) {
        std::snprintf(line, sizeof line, ">>\nstartxref\n%" PRId64 "\n%%%%EOF\n", startxref);
        e = fileWriteString(ctx, file, line);
    }
    return e;
}

int distWriteEndOfFile(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    distParams(state);
    int e = ensureOutput(ctx, state);
    if (e) return e;
    // Entry 0 exists even when nothing was numbered.
    if (state->xrefCapacity == 0) {
        const int32_t n = distReserveObjectNumber(ctx, state);
        if (n < 0) return E_VMerror;
        state->xrefLast = 0;
    }
    const int64_t start = outputPosition(state);
    // The free list: entry 0 first, then every number reserved and never written.
    DistXrefEntry* previous = distXrefEntry(state, 0);
    previous->offset = 0;
    previous->second = 0;
    for (int32_t n = 1; n <= state->xrefLast; ++n) {
        DistXrefEntry* entry = distXrefEntry(state, n);
        if (entry->offset != -1) continue;
        previous->offset = -int64_t(n);
        previous = entry;
    }
    previous->offset = 0;
    e = distWriteXref(ctx, content, state->outputFile, 0);
    if (!e) e = distWriteTrailer(ctx, state, state->outputFile, state->xrefLast + 1, start, nullptr);
    return e;
}
