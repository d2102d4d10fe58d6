// Object writing into the output file, the free list, the classic
// cross-reference table and the trailer.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "distiller2.h"
#include "diststate.h"
#include "filters.h"
#include "vmnames.h"

namespace {

// Stands in for an object number where nothing may be encrypted. distWriteStreamRange then creates
// no cipher and writes the data as it is.
constexpr int32_t kNoEncryption = -2;
// The largest offset that fits the ten digits of a classic cross-reference entry.
constexpr int64_t kMaxOffset = 9999999999LL;
constexpr int32_t kChunk = 16384;

// Values that cannot be a whole object are refused before anything reaches the file.
bool writableValue(VmValue v) {
    // Integers, booleans and null live in the value itself, so they need no look at their type. A
    // heap real passes only when A_INT64 says it holds a 64-bit integer, which is the only real
    // distWriteObjectBody can print.
    if (!vmIsHeap(v)) return true;
    if (vmIsType(v, VT_REAL)) return (vmObj(v)->attrs & A_INT64) != 0;
    return vmIsType(v, VT_ARRAY) || vmIsType(v, VT_STRING) || vmIsType(v, VT_DICT);
}

int64_t outputPosition(DistState* state) { return fileTell(vmFileOf(state->outputFile)); }

// Opens the output file on first need, so it must run before outputPosition, which takes the
// output file for granted.
int ensureOutput(VmContext* ctx, DistState* state) {
    if (vmIsType(state->outputFile, VT_FILE)) return 0;
    return distOpenOutput(ctx, state, !(state->jobFlags & DIST_JOB_SDK_NUMBERING));
}

}  // namespace

// Ends writing to the stream and leaves its bytes complete in the spill file. The data end is
// either an encoder of its own, closed here so that it passes on what it holds back, or the spill
// file under a second reference, which is only dropped. The final flush lets fileTell on the spill
// file give the full length.
int distCloseStreamData(VmContext* ctx, DistObject* object) {
    if (vmIsType(object->dataFile, VT_FILE) && object->dataFile != object->spillFile) {
        const int e = fileClose(ctx, vmFileOf(object->dataFile), 0);
        objRelease(ctx, object->dataFile);
        // Cleared before the error is returned, so a later call can't close or release the same
        // file twice.
        object->dataFile = 0;
        if (e) return e;
    } else if (object->dataFile == object->spillFile && object->dataFile) {
        objRelease(ctx, object->dataFile);  // the data end was the spill file itself
        object->dataFile = 0;
    }
    return vmIsType(object->spillFile, VT_FILE) ? fileFlushChain(ctx, vmFileOf(object->spillFile)) : 0;
}

// Writes dictionary, "stream", data and "endstream" for a stream whose bytes are the given range
// of the source file. It changes the object's dictionary by storing /Length, and it moves the
// source's read position. The data is copied as it stands, so any filter must have been applied
// already.
int distWriteStreamRange(VmContext* ctx, DistContent* content, VmValue file, DistObject* object, int32_t number,
                         VmValue source, int64_t start, int64_t length) {
    int e = 0;
    // A secured job encrypts the data under the object's key; /Length is the encrypted length.
    DistCipher* cipher = nullptr;
    int64_t written = length;
    if (number != kNoEncryption && distHasSecurity(ctx, content->job)) {
        e = distObjectCryptContext(ctx, content->job, number, &cipher);
        if (e) return e;
        // /Length goes out before the data, so the encrypted size has to be worked out ahead from
        // the plain length. A cipher without outputLength keeps the length unchanged.
        written = cipher->outputLength ? cipher->outputLength(ctx, cipher->state, length) : length;
        // The error is only noted, not returned, because the cipher now exists and the code has to
        // reach distEndObjectCrypt below.
        if (written < 0) e = E_ioerror;
    }
    VmValue lengthValue = 0;
    if (!e) e = vmMakeInteger(ctx, written, &lengthValue);
    if (!e) e = dictPutSysName(ctx, vmDictOf(object->value), SN_Length, lengthValue);
    if (!e) e = distWriteDict(ctx, content, number, file, vmDictOf(object->value), 1);
    if (!e) e = fileWriteString(ctx, file, "stream\n");
    if (!e) e = fileSeek(ctx, vmFileOf(source), start);
    uint8_t buffer[kChunk];
    // Room for a chunk, an initialisation vector and the blocks held back and completed.
    uint8_t coded[kChunk + 64];
    // Copies in chunks so that memory use doesn't grow with the stream: 40000 bytes go as 16384,
    // 16384 and 7232.
    for (int64_t left = length; !e && left > 0;) {
        const int32_t n = int32_t(left < kChunk ? left : kChunk);
        e = fileReadBytes(ctx, source, buffer, n);
        if (!e && cipher) {
            int64_t out = 0;
            e = cipher->encrypt(ctx, cipher->state, coded, &out, int64_t(sizeof coded), buffer, n);
            if (!e) e = fileWriteBytes(ctx, file, coded, int32_t(out));
        } else if (!e) {
            e = fileWriteBytes(ctx, file, buffer, n);
        }
        left -= n;
    }
    if (!e && cipher) {
        // The cipher may still hold bytes from the last chunk. Without this call the data would
        // fall short of the /Length already written.
        int64_t out = 0;
        e = cipher->finish(ctx, cipher->state, coded, &out, int64_t(sizeof coded));
        if (!e) e = fileWriteBytes(ctx, file, coded, int32_t(out));
    }
    // Reached after success and after every failure since the cipher was made, with a null cipher
    // when nothing is encrypted.
    distEndObjectCrypt(ctx, cipher);
    // This newline is not counted in /Length; it only separates the data from the keyword.
    if (!e && !(content->job->outputSwitches & DIST_OUT_NO_EOL_BEFORE_ENDSTREAM)) e = fileWriteString(ctx, file, "\n");
    if (!e) e = fileWriteString(ctx, file, "endstream\n");
    return e;
}

namespace {

// A stream record's data: the data end closed (its encoders flushed into the spill file),
// the spill file's length as /Length, then dictionary, "stream", data and "endstream".
int writeStream(VmContext* ctx, DistContent* content, VmValue file, DistObject* object, int32_t number) {
    int e = distCloseStreamData(ctx, object);
    if (e) return e;
    VmFile* spill = vmFileOf(object->spillFile);
    // The spill file's position is its length here, because everything was appended and then
    // flushed. It is read as an argument, before distWriteStreamRange seeks back to 0.
    e = distWriteStreamRange(ctx, content, file, object, number, object->spillFile, 0, fileTell(spill));
    if (!e) {
        // The spill file goes only after a successful write; on an error the object still owns it.
        fileClose(ctx, spill, 0);  // deleted on close
        objRelease(ctx, object->spillFile);
        object->spillFile = 0;
    }
    return e;
}

}  // namespace

static bool objectStreamsOn(DistState* state) {
    const DistParams* p = distParams(state);
    // Object streams need PDF 1.5. Jobs that take their numbers from the SDK never use them.
    return p->compatLevel > 14 && p->compressObjects == 2 && !(state->jobFlags & DIST_JOB_SDK_NUMBERING);
}

// Decides once whether an object is written inside an object stream and records the answer in its
// flags. Later calls repeat that answer even if the object or the parameters have changed since.
int distInObjectStream(DistState* state, DistObject* object) {
    if (object->flags & DIST_OBJ_IN_OBJSTM) return 1;
    if (object->flags & DIST_OBJ_DIRECT) return 0;
    const uint32_t kind = distObjectKind(object);
    // PDF forbids streams inside an object stream, so an object with a data file, a spill file or
    // staged data is kept out. The encryption dictionary must also stay outside, since a reader
    // needs it before it can decrypt the container.
    bool in = objectStreamsOn(state) && !object->dataFile && !object->spillFile && !(object->flags & DIST_OBJ_STAGED) &&
              kind != DIST_KIND_OBJSTM && kind != DIST_KIND_XREFSTM && kind != DIST_KIND_ENCRYPT &&
              kind != DIST_KIND_CATALOG && object != state->catalog;
    // With the optimise switch on, page objects are written directly too.
    if (in && (distParams(state)->switches & DIST_SW_OPTIMIZE) && kind == DIST_KIND_PAGE) in = false;
    object->flags |= in ? DIST_OBJ_IN_OBJSTM : DIST_OBJ_DIRECT;
    return in ? 1 : 0;
}

int distNewObjectStream(VmContext* ctx, DistState* state, DistObject** out) {
    *out = nullptr;
    DistObject* o = nullptr;
    VmDict* d = nullptr;
    int e = distNewObjectWithDict(ctx, state, &o, 5, &d);
    if (e) return e;
    distSetObjectKind(o, DIST_KIND_OBJSTM);
    // The direct flag makes distInObjectStream answer 0 for the container, so it can never be put
    // into another object stream.
    o->flags |= DIST_OBJ_COMPRESS | DIST_OBJ_DIRECT;
    e = dictPutSysName(ctx, d, SN_Type, nameFromCString(ctx, "ObjStm"));
    if (e) return e;
    auto* c = static_cast<DistObjStm*>(memAllocZero(ctx, sizeof(DistObjStm)));
    if (!c) return E_VMerror;
    o->objstm = c;
    // The count and the indexes are held in 8 bits, so a capacity must not exceed 255.
    const uint8_t capacity = (distParams(state)->switches & DIST_SW_OPTIMIZE) ? 100 : 200;
    c->members = static_cast<DistObject**>(memAlloc(ctx, capacity * sizeof(DistObject*)));
    c->offsets = static_cast<int64_t*>(memAlloc(ctx, capacity * sizeof(int64_t)));
    c->numbers = static_cast<int32_t*>(memAlloc(ctx, capacity * sizeof(int32_t)));
    if (!c->members || !c->offsets || !c->numbers) return E_VMerror;
    c->capacity = capacity;
    *out = o;
    return 0;
}

// Trims the three arrays of a container that is less than three quarters full. With room for 200,
// a count of 149 is trimmed (596 < 600) and a count of 150 is left alone. Afterwards capacity
// equals count, so distEmitObject treats the container as full and starts a new one for the next
// object.
void distShrinkObjectStream(VmContext* ctx, DistObject* objstm) {
    DistObjStm* c = objstm ? objstm->objstm : nullptr;
    if (!c || c->count == 0 || c->count * 4 >= c->capacity * 3) return;
    auto* members = static_cast<DistObject**>(memAlloc(ctx, c->count * sizeof(DistObject*)));
    auto* offsets = static_cast<int64_t*>(memAlloc(ctx, c->count * sizeof(int64_t)));
    auto* numbers = static_cast<int32_t*>(memAlloc(ctx, c->count * sizeof(int32_t)));
    // All three copies are needed before any old array is freed. If one allocation fails, the
    // container stays as it was and can still be used.
    if (!members || !offsets || !numbers) {
        memFree(ctx, members);
        memFree(ctx, offsets);
        memFree(ctx, numbers);
        return;
    }
    std::memcpy(members, c->members, c->count * sizeof(DistObject*));
    std::memcpy(offsets, c->offsets, c->count * sizeof(int64_t));
    std::memcpy(numbers, c->numbers, c->count * sizeof(int32_t));
    memFree(ctx, c->members);
    memFree(ctx, c->offsets);
    memFree(ctx, c->numbers);
    c->members = members;
    c->offsets = offsets;
    c->numbers = numbers;
    c->capacity = c->count;
}

// Hands out the temporary file that collects the members' text, creating it on the first call. The
// container keeps ownership, and distFinishObjectStream closes the file.
int distObjectStreamBody(VmContext* ctx, DistState* state, DistObject* objstm, VmValue* out) {
    DistObjStm* c = objstm->objstm;
    if (!c) return E_undefined;
    if (!c->body) {
        char base[24];
        // The name is built from the id because the container gets its object number only when it
        // is emitted.
        std::snprintf(base, sizeof base, "co%u", objstm->id);
        const VmValue f = distCreateTempFile(ctx, state, base);
        if (vmIsCode(f)) return int(f);
        c->body = f;
    }
    *out = c->body;
    return 0;
}

namespace {

// Copies a spill file whole, from its start, into a file.
int copyWhole(VmContext* ctx, VmValue from, VmValue to) {
    VmFile* f = vmFileOf(from);
    int e = fileFlushChain(ctx, f);
    // The length is the write position after the flush, so it must be read before the seek to 0.
    // The caller must leave the file positioned at its end.
    const int64_t length = e ? 0 : fileTell(f);
    if (!e) e = fileSeek(ctx, f, 0);
    uint8_t buffer[kChunk];
    for (int64_t left = length; !e && left > 0;) {
        const int32_t n = int32_t(left < kChunk ? left : kChunk);
        e = fileReadBytes(ctx, from, buffer, n);
        if (!e) e = fileWriteBytes(ctx, to, buffer, n);
        left -= n;
    }
    return e;
}

void closeSpill(VmContext* ctx, VmValue* file) {
    if (vmIsType(*file, VT_FILE)) {
        fileClose(ctx, vmFileOf(*file), 0);
        objRelease(ctx, *file);
    }
    *file = 0;
}

}  // namespace

// Turns a filled container into an ordinary stream object: the index of numbers and offsets first,
// then the members' text. Afterwards the bookkeeping is freed and objstm is null, so a second call
// returns at once.
int distFinishObjectStream(VmContext* ctx, DistContent* content, DistObject* objstm) {
    DistState* state = content->job;
    DistObjStm* c = objstm->objstm;
    if (!c) return 0;
    VmDict* d = distObjectDict(ctx, objstm, 5);
    if (!d) return E_VMerror;
    int e = distBeginStream(ctx, state, objstm);
    if (e) return e;
    char base[24];
    std::snprintf(base, sizeof base, "ci%u", objstm->id);
    // The index is built in a file of its own because /First needs its size. The lines "12 0" and
    // "15 37" take 5 and 6 bytes with their newlines, so /First is 11 and the second member starts
    // at 11 + 37 = 48 in the decoded data.
    VmValue index = distCreateTempFile(ctx, state, base);
    if (vmIsCode(index)) return int(index);
    char line[48];
    for (uint8_t i = 0; !e && i < c->count; ++i) {
        std::snprintf(line, sizeof line, "%d %" PRId64 "\n", c->numbers[i], c->offsets[i]);
        e = fileWriteString(ctx, index, line);
    }
    if (!e) e = fileFlushChain(ctx, vmFileOf(index));
    if (!e) e = dictPutSysName(ctx, d, SN_N, vmInt(c->count));
    if (!e) e = dictPutSysName(ctx, d, SN_First, vmInt(int32_t(fileTell(vmFileOf(index)))));
    if (!e) e = copyWhole(ctx, index, objstm->dataFile);
    if (!e && c->body) e = copyWhole(ctx, c->body, objstm->dataFile);
    // Both temporary files are closed whether or not the copying worked; the arrays are freed only
    // on success.
    closeSpill(ctx, &index);
    closeSpill(ctx, &c->body);
    if (e) return e;
    memFree(ctx, c->members);
    memFree(ctx, c->numbers);
    memFree(ctx, c->offsets);
    memFree(ctx, c);
    objstm->objstm = nullptr;
    return 0;
}

// Writes the object's value in PDF syntax, with the "obj" and "endobj" lines only when it stands
// on its own. With release set, the value is dropped after a successful write and becomes null, so
// it can't be written again with its contents.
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
    // Members of an object stream are not encrypted one by one, because the container's data is
    // encrypted as a whole.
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
        // A spill file holds the data of a stream record. Otherwise a staged object's data is a
        // range of the job's stage file, and a dictionary with neither is written without stream
        // data.
        if (object->spillFile)
            e = writeStream(ctx, content, file, object, number);
        else if ((object->flags & DIST_OBJ_STAGED) && content->job->file)
            e = distWriteStreamRange(ctx, content, file, object, number, content->job->file->stage,
                                     object->stageOffset, object->stageLength);
        else
            e = distWriteDict(ctx, content, number, file, vmDictOf(v), 1);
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

// Gives an object its number, writes it and records where it went. The written flag is set only at
// the very end, so a second call on a finished object does nothing. In a linearised job the object
// is handed to distLinStage before any numbering.
int distEmitObject(VmContext* ctx, DistContent* content, DistObject* object, int release) {
    if (object->flags & DIST_OBJ_WRITTEN) return 0;
    DistState* state = content->job;
    DistFileState* fs = state->file;
    if (fs) fs->objectStreamsOn = objectStreamsOn(state) ? 1 : 0;
    if (!writableValue(object->value)) return E_undefined;  // refused before it takes a number
    int e = 0;
    if (distObjectKind(object) == DIST_KIND_OBJSTM) {
        // Done before the linearised branch, so a container is already a plain stream with its
        // data when it is staged.
        e = distFinishObjectStream(ctx, content, object);
        if (e) return e;
    }
    // A linearised job numbers and writes everything at its end.
    if (distLinearised(state)) return distLinStage(ctx, content, object);
    // An object that already has a number keeps it, so references written earlier stay valid.
    if (object->number <= 0) {
        if (state->jobFlags & DIST_JOB_SDK_NUMBERING) {
            if (!state->sdk || !state->sdk->newNumber) return E_undefined;
            e = state->sdk->newNumber(ctx, state, &object->number, &object->generation);
            if (e) return e;
        } else {
            const int32_t n = distReserveObjectNumber(ctx, state);
            if (n < 0) return E_VMerror;
            object->number = n;
        }
    }
    if (fs && distInObjectStream(state, object)) {
        DistObject* stm = fs->objectStream;
        if (stm && stm->objstm && stm->objstm->count == stm->objstm->capacity) {
            // The full container is detached before it is emitted. The nested call writes it
            // directly, since containers carry the direct flag, so the recursion goes one level
            // deep.
            fs->objectStream = nullptr;
            e = distEmitObject(ctx, content, stm, 1);
            if (e) return e;
            stm = nullptr;
        }
        if (!stm) {
            e = distNewObjectStream(ctx, state, &stm);
            if (e) return e;
            fs->objectStream = stm;
        }
        DistObjStm* c = stm->objstm;
        VmValue body = 0;
        e = distObjectStreamBody(ctx, state, stm, &body);
        // The flush makes fileTell below count everything written so far; that position is this
        // member's offset in the index.
        if (!e) e = fileFlushChain(ctx, vmFileOf(body));
        if (e) return e;
        const uint8_t index = c->count;
        c->members[index] = object;
        c->numbers[index] = object->number;
        c->offsets[index] = fileTell(vmFileOf(body));
        e = distWriteObjectBody(ctx, content, body, object, 1, release);
        if (e) return e;
        // The count rises only after the body is written, so a failed member never appears in the
        // index.
        ++c->count;
        object->container = stm;
        object->index = int16_t(index);
        DistXrefEntry* entry = distXrefEntry(state, object->number);
        if (!entry) return E_rangecheck;
        // For a compressed object the entry holds its index in the container, and the container's
        // id rather than its number, which isn't assigned yet. The third member gets offset 2;
        // entryFields turns the id into a number later.
        entry->offset = index;
        entry->second = int64_t(stm->id);
        object->flags |= DIST_OBJ_WRITTEN;
        return 0;
    }
    e = ensureOutput(ctx, state);
    if (e) return e;
    // Taken before writing, so it points at the first digit of the "obj" line, which is what the
    // cross-reference entry must give.
    const int64_t offset = outputPosition(state);
    e = distWriteObjectBody(ctx, content, state->outputFile, object, 0, release);
    if (e) return e;
    if (!(state->jobFlags & DIST_JOB_SDK_NUMBERING)) {
        DistXrefEntry* entry = distXrefEntry(state, object->number);
        if (!entry) return E_rangecheck;
        entry->offset = offset;
        // Zero marks an object that stands directly in the file; any other value names a
        // container.
        entry->second = 0;
    } else if (state->sdk && state->sdk->recordPlace) {
        state->sdk->recordPlace(ctx, state, object->number, object->generation, offset, nullptr);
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

// Writes one entry of exactly 20 bytes, the fixed size that lets readers jump to an entry by its
// number. Offset 1234 gives "0000001234 00000 n", then a space and a newline. Values too wide for
// their columns fail with E_limitcheck, because they would shift all later entries.
int distWriteXrefEntry(VmContext* ctx, VmValue file, int64_t offset, int32_t generation, char kind) {
    if (offset < 0 || offset > kMaxOffset || generation < 0 || generation > 65535) return E_limitcheck;
    char line[32];
    std::snprintf(line, sizeof line, "%010" PRId64 " %05d %c \n", offset, generation, kind);
    return fileWriteString(ctx, file, line);
}

// Writes the classic table as one section from 0 to the last number. The free list must already be
// linked, as distWriteEndOfFile does, because free entries are printed from those links.
int distWriteXref(VmContext* ctx, DistContent* content, VmValue file, int64_t) {
    DistState* state = content->job;
    const int32_t last = state->xrefLast;
    char line[48];
    std::snprintf(line, sizeof line, "xref\n0 %d\n", last + 1);
    int e = fileWriteString(ctx, file, line);
    const DistXrefEntry* head = distXrefEntry(state, 0);
    // Entry 0 heads the free list, and its generation is 65535 by the PDF rules. Its offset is
    // minus the first free number, so the sign is turned back here.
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
    // The information dictionary is optional and is named only if it was given a number.
    if (!e && state->info && state->info->number > 0) {
        std::snprintf(line, sizeof line, "/Info %d 0 R\n", state->info->number);
        e = fileWriteString(ctx, file, line);
    }
    if (!e && vmIsType(state->fileId, VT_STRING)) {
        e = fileWriteString(ctx, file, "/ID[");
        // The ID is a pair of strings. Both halves are the same here, as is usual for a newly
        // created file.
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

namespace {

// Gives the fewest bytes that hold the value, at least 1: 0 and 255 need 1, 256 needs 2. The limit
// of 8 also keeps the shift below 64 bits, where it would be undefined.
int bytesFor(uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
}

// The three fields of an entry: type, offset or stream number or next free, index or 0.
void entryFields(DistState* state, const DistXrefEntry* entry, int32_t n, uint64_t f[3]) {
    // The container has to be tested first. The first member of an object stream has offset 0,
    // which the later tests would take for a free entry.
    if (entry->second != 0) {
        const DistObject* stm = distObjectById(state, uint32_t(entry->second));
        f[0] = 2;
        f[1] = stm ? uint64_t(uint32_t(stm->number)) : 0;
        f[2] = uint64_t(entry->offset);
    } else if (entry->offset > 0 && n != 0) {
        f[0] = 1;
        f[1] = uint64_t(entry->offset);
        f[2] = 0;
    } else {
        f[0] = 0;
        f[1] = uint64_t(-entry->offset);
        f[2] = 0;
    }
}

}  // namespace

int distBeginXrefStreamData(VmContext* ctx, DistState* state, DistObject* stream, VmDict* d, int columns) {
    // The rows, through Flate with the up predictor over one row of the three widths.
    stream->flags |= DIST_OBJ_UNFILTERED;
    int e = distBeginStream(ctx, state, stream);
    if (e || (stream->flags & DIST_OBJ_NO_COMPRESS)) return e;
    DistGlobalAlloc global(ctx);
    VmDict* parms = vmNewDict(ctx, 2, 8);
    if (!parms) return E_VMerror;
    // Predictor 12 is PNG "up": each row is stored as its difference from the row above.
    // Neighbouring entries are much alike, so this compresses well, but only if the columns match
    // the row width exactly.
    dictPutSysName(ctx, parms, SN_Predictor, vmInt(12));
    dictPutSysName(ctx, parms, SN_Columns, vmInt(columns));
    const VmValue f = filterCreateEncode(ctx, stream->spillFile, SN_FlateEncode, vmVal(parms));
    if (vmIsCode(f)) {
        objRelease(ctx, vmVal(parms));
        return int(f);
    }
    objRelease(ctx, stream->dataFile);
    // The encoder replaces the plain data end and writes on into the spill file.
    // distCloseStreamData closes it later, before the length is taken.
    stream->dataFile = f;
    e = dictPutSysName(ctx, d, SN_Filter, nameSystem(ctx, SN_FlateDecode));
    if (!e) e = dictPutSysName(ctx, d, SN_DecodeParms, vmVal(parms));
    if (e) objRelease(ctx, vmVal(parms));
    return e;
}

// Goes over the entries twice: first to find the narrowest field widths, then to write the rows.
// The entries must not change in between, or a value could outgrow its width and lose its high
// bytes.
int distFillXrefStream(VmContext* ctx, DistContent* content, DistObject* stream, VmDict* d, int32_t first, int32_t last) {
    DistState* state = content->job;
    uint64_t largest[3] = {0, 0, 0};
    bool allDirect = true;
    for (int32_t n = first; n <= last; ++n) {
        uint64_t f[3];
        entryFields(state, distXrefEntry(state, n), n, f);
        if (f[0] != 1) allDirect = false;
        for (int k = 0; k < 3; ++k)
            if (f[k] > largest[k]) largest[k] = f[k];
    }
    // A width of 0 leaves a field out and lets its default apply: type 1 for the first field, 0
    // for the third. With all three types present, a largest offset of 70000 and a largest index
    // of 199, the widths are 1, 3 and 1, so a row takes 5 bytes.
    const int w[3] = {allDirect ? 0 : bytesFor(largest[0]), bytesFor(largest[1]), largest[2] ? bytesFor(largest[2]) : 0};
    VmArray* wa = vmNewArray(ctx, 3, 8);
    if (!wa) return E_VMerror;
    for (int k = 0; k < 3; ++k) wa->elems[k] = vmInt(w[k]);
    int e = dictPutSysName(ctx, d, SN_W, vmVal(wa));
    if (e) {
        objRelease(ctx, vmVal(wa));
        return e;
    }
    e = dictPutSysName(ctx, d, SN_Size, vmInt(last + 1));
    // Without /Index a reader assumes that the rows start at 0, so it is needed only for a later
    // start.
    if (!e && first != 0) {
        VmArray* ia = vmNewArray(ctx, 2, 8);
        if (!ia) return E_VMerror;
        ia->elems[0] = vmInt(first);
        ia->elems[1] = vmInt(last - first + 1);
        e = dictPutSysName(ctx, d, SN_Index, vmVal(ia));
        if (e) objRelease(ctx, vmVal(ia));
    }
    if (e) return e;
    e = distBeginXrefStreamData(ctx, state, stream, d, w[0] + w[1] + w[2]);
    // Room for three fields of at most 8 bytes each.
    uint8_t row[24];
    for (int32_t n = first; !e && n <= last; ++n) {
        uint64_t f[3];
        entryFields(state, distXrefEntry(state, n), n, f);
        int at = 0;
        for (int k = 0; k < 3; ++k)
            for (int b = w[k] - 1; b >= 0; --b) row[at++] = uint8_t(f[k] >> (8 * b));
        e = fileWriteBytes(ctx, stream->dataFile, row, at);
    }
    return e;
}

// Finishes the file. Everything that still has to be written goes out first, then the free list is
// linked, and last comes either the classic table with its trailer or a cross-reference stream. A
// linearised job takes its own path.
int distWriteEndOfFile(VmContext* ctx, DistContent* content) {
    DistState* state = content->job;
    if (distLinearised(state)) return distWriteLinearizedFile(ctx, content);
    const bool streams = objectStreamsOn(state);
    int e = ensureOutput(ctx, state);
    if (e) return e;
    DistObject* xref = nullptr;
    if (streams) {
        e = distNewXrefStreamObject(ctx, state, &xref);
        if (e) return e;
    }
    DistObject* encryption = nullptr;
    if (distHasSecurity(ctx, state)) {
        e = distWriteEncryptDict(ctx, content, &encryption);
        if (e) return e;
        if (!encryption) return E_undefinedresult;  // a secured file without its dictionary could not be read
    }
    if (state->file && state->file->objectStream) {
        // The last container is usually only partly full and still pending. It must be written
        // before the table is built, because its members' entries need its object number and it
        // needs an entry itself.
        DistObject* stm = state->file->objectStream;
        state->file->objectStream = nullptr;
        e = distEmitObject(ctx, content, stm, 1);
        if (e) return e;
    }
    // Entry 0 exists even when nothing was numbered.
    if (state->xrefCapacity == 0) {
        // Reserving a number makes the table exist; the last number is then set back to 0 so that
        // only entry 0 is listed.
        if (distReserveObjectNumber(ctx, state) < 0) return E_VMerror;
        state->xrefLast = 0;
    }
    // Nothing more is written before the table or the cross-reference stream, so this position is
    // the one startxref must give.
    const int64_t start = outputPosition(state);
    // The free list: entry 0 first, then every number reserved and never written.
    DistXrefEntry* previous = distXrefEntry(state, 0);
    previous->offset = 0;
    previous->second = 0;
    for (int32_t n = 1; n <= state->xrefLast; ++n) {
        DistXrefEntry* entry = distXrefEntry(state, n);
        // An offset of -1 with no container marks a number that was reserved but never written. If
        // 3 and 7 are such numbers, entry 0 gets -3, entry 3 gets -7 and entry 7 gets 0, which
        // ends the list.
        if (entry->offset != -1 || entry->second != 0) continue;
        previous->offset = -int64_t(n);
        previous = entry;
    }
    previous->offset = 0;
    if (!streams) {
        e = distWriteXref(ctx, content, state->outputFile, 0);
        if (!e) e = distWriteTrailer(ctx, state, state->outputFile, state->xrefLast + 1, start, encryption);
        return e;
    }
    // The stream's own number is the next one; it lists the numbers before it.
    const int32_t last = state->xrefLast;
    VmDict* d = vmDictOf(xref->value);
    // A cross-reference stream also serves as the trailer, so the catalog, information and
    // encryption references go into its dictionary.
    if (state->catalog) e = dictPutSysName(ctx, d, SN_Root, distObjectRefName(ctx, state, state->catalog));
    if (!e && state->info && state->info->number > 0)
        e = dictPutSysName(ctx, d, SN_Info, distObjectRefName(ctx, state, state->info));
    if (!e && encryption) e = dictPutSysName(ctx, d, SN_Encrypt, distObjectRefName(ctx, state, encryption));
    if (!e) e = distFillXrefStream(ctx, content, xref, d, 0, last);
    if (!e) e = distEmitObject(ctx, content, xref, 1);
    if (!e) {
        char line[48];
        std::snprintf(line, sizeof line, "startxref\n%" PRId64 "\n%%%%EOF\n", start);
        e = fileWriteString(ctx, state->outputFile, line);
    }
    return e;
}
