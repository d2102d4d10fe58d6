// Stream access: the raw (decrypted) bytes of a stream as a bounded view of
// the PDF file, the filter chain over it, and whole streams read into strings.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "filters.h"
#include "pdfprivate.h"

namespace {

// The name value of an entry, resolved, compared with a text.
bool nameEntryIs(VmContext* ctx, PdfFile* pf, VmDict* d, int key, const char* text) {
    // pdfDictGetResolved hands back a counted value, so any heap result is released here once the
    // comparison is done, whether or not it turned out to be a name. An error code is not a name
    // and compares as false.
    const VmValue v = pdfDictGetResolved(ctx, pf, d, key);
    const bool is = vmIsName(v) && nameLength(v) == std::strlen(text) && std::memcmp(nameText(v), text, nameLength(v)) == 0;
    if (vmIsHeap(v)) objRelease(ctx, v);
    return is;
}

// The security record that decrypts the stream, or none. A file whose
// handler leaves metadata unencrypted keeps XML metadata streams as written.
void* securityOf(VmContext* ctx, PdfFile* pf, VmValue stream) {
    // Without an encryption dictionary the answer is null, and the raw view is opened with no
    // decryption.
    if (!vmIsType(pf->sec.encrypt, VT_DICT)) return nullptr;
    if (pf->sec.plainMetadata) {
        VmDict* d = vmDictOf(pdfStreamOf(stream)->dict);
        // Both entries have to match: a /Metadata stream of another subtype is still decrypted.
        if (nameEntryIs(ctx, pf, d, SN_Type, "Metadata") && nameEntryIs(ctx, pf, d, SN_Subtype, "XML")) return nullptr;
    }
    return &pf->sec;
}

// Carries the PdfFile through the untyped data pointer of the filter hooks. Each instance is a
// local of the function that starts the chain, so the hooks may use it only while that call runs.
struct ChainData {
    PdfFile* pf;
};

// Streams named by filter parameters open streams of their own (whose
// parameters may name streams): a bound on that nesting ends a cycle.
constexpr int kMaxParameterStreams = 8;
// Counts the parameter streams being opened on this thread. It is raised only around the nested
// open in withStreamsAsFiles, so it measures depth and not the number of streams in a dictionary:
// eight levels may be open, and a ninth gives E_limitcheck.
thread_local int gParameterStreams = 0;

// The parameters as the filter reads them: a copy in which every stream
// (/JBIG2Globals) is a file over its decoded data. The file's dictionary
// keeps the stream: the next use of it opens the data afresh.
VmValue withStreamsAsFiles(VmContext* ctx, PdfFile* pf, VmValue dict) {
    // Takes over the caller's reference to dict. It is handed back as the result when nothing
    // needs copying, and released on the other paths, where the result is the copy or an error
    // code.
    VmDict* d = vmDictOf(dict);
    bool any = false;
    // A first pass only looks for a stream value, so a dictionary without one costs no copy. Empty
    // and null keys mark slots that hold no entry.
    for (uint32_t i = 0; i < d->storage->capacity && !any; ++i)
        any = d->storage->keys[i] != VM_EMPTY && d->storage->keys[i] != VM_NULL && pdfIsStream(d->storage->values[i]);
    if (!any) return dict;
    if (gParameterStreams >= kMaxParameterStreams) {
        objRelease(ctx, dict);
        return VmValue(E_limitcheck);
    }
    // The copy is made in the same VM, global or local, as the dictionary it stands for.
    VmDict* copy = vmNewDict(ctx, d->storage->count + 1, int(d->h.attrs & A_GLOBAL));
    int e = copy ? dictCopyInto(ctx, d, copy) : E_VMerror;
    for (uint32_t i = 0; !e && i < copy->storage->capacity; ++i) {
        const VmValue key = copy->storage->keys[i];
        const VmValue value = copy->storage->values[i];
        if (key == VM_EMPTY || key == VM_NULL || !pdfIsStream(value)) continue;
        ++gParameterStreams;
        // The buffered form reads the parameter stream's raw bytes into a string first. The
        // resulting file then does not depend on the position of the shared PDF file, which the
        // main data may be using.
        const VmValue file = pdfOpenStreamBuffered(ctx, pf, value);
        --gParameterStreams;
        if (vmIsCode(file)) {
            e = int(file);
        } else if ((e = dictPut(ctx, copy, key, file))) {
            // A successful put passes the file's reference to the copy. Only when the put fails is
            // it still held here and has to be released.
            objRelease(ctx, file);
        }
    }
    objRelease(ctx, dict);
    if (e) {
        if (copy) objRelease(ctx, vmVal(copy));
        return VmValue(e);
    }
    return vmVal(copy);
}

// Filter names and parameter entries are resolved; a parameter dictionary
// gets its own references replaced by what they resolve to.
VmValue resolveHook(VmContext* ctx, VmValue value, void* data) {
    PdfFile* pf = static_cast<ChainData*>(data)->pf;
    const VmValue r = pdfResolve(ctx, pf, value);
    // Error codes, names, numbers and arrays go back as resolved; only a dictionary needs work on
    // its entries.
    if (vmIsCode(r) || !vmIsType(r, VT_DICT)) return r;
    VmDict* d = vmDictOf(r);
    VmDictStorage* st = d->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue key = st->keys[i];
        if (key == VM_EMPTY || key == VM_NULL || !pdfIsRef(st->values[i])) continue;
        // The storing form leaves the object in the dictionary, which owns it. Its result is
        // therefore not released here, unlike that of pdfDictGetResolved.
        const VmValue got = pdfDictGetResolvedStore(ctx, pf, d, key);
        if (vmIsCode(got)) {
            objRelease(ctx, r);
            return got;
        }
        // The storage is fetched again after a store, so that the loop does not go on with a
        // pointer from before it.
        st = d->storage;
    }
    // This has to follow the loop above: the search for streams looks at direct values, and a
    // stream still behind a reference would be passed over.
    return withStreamsAsFiles(ctx, pf, r);
}

// /Crypt names the crypt filter of the decryption layer and makes no filter.
int specialHook(VmContext* ctx, VmValue* file, VmValue name, VmValue params, void*) {
    // Returning 0 leaves the name to the ordinary filter lookup; 1 tells the chain that the entry
    // has been dealt with.
    if (nameSystemIndex(ctx, name) != SN_Crypt) return 0;
    // Identity stands when the parameters are no dictionary or their /Name is not a name.
    VmValue cf = nameSystem(ctx, SN_Identity);
    if (vmIsType(params, VT_DICT)) {
        const VmValue n = dictGetSysName(ctx, vmDictOf(params), SN_Name);
        if (vmIsName(n)) cf = vmLiteral(n);
    }
    // The name is set on the file below this entry, which is where pdfOpenRawStream attached the
    // security record.
    filterSetCryptFilterName(*file, cf);
    return 1;
}

// A stream whose /Length is 0 that has bytes before "endstream" all the same.
bool zeroLengthHasData(VmContext* ctx, PdfFile* pf, const VmPdfStream* st) {
    // Eleven bytes hold the longest case, a two-byte line end and the nine letters of "endstream".
    // With k at most 2 the comparison stays inside the probe.
    uint8_t probe[11];
    const int64_t left = pf->length - st->dataPos;
    // The probe reads through the shared raw file and may move it, so a caller has to seek again
    // before it opens a view.
    if (left <= 11 || pdfReadAt(ctx, pdfRawFile(pf), st->dataPos, probe, 11) != 11) return false;
    int k = 0;
    if (probe[0] == 10) k = 1;
    else if (probe[0] == 13 && probe[1] == 10) k = 2;
    // "\r\nendstream" gives k = 2 and a match, so there are no data; "\nq 1 0 0" gives k = 1 and
    // no match, so the stream has data although its /Length is 0.
    return std::memcmp(probe + k, "endstream", 9) != 0;
}

// A reference held in an array replaced by its object, in the array's VM.
void storeResolved(VmContext* ctx, PdfFile* pf, VmArray* a, int32_t i) {
    const VmValue v = a->elems[i];
    if (!pdfIsRef(v)) return;
    const int global = (a->h.attrs & A_GLOBAL) ? 1 : 0;
    // The object is read with global allocation on if the array is global, since a global array
    // must not hold a local object. The former mode is put back straight after the read.
    const int was = pdfSetVMGlobal(ctx, global || ctx->allocMode);
    const VmValue r = pdfResolve(ctx, pf, v);
    pdfSetVMGlobal(ctx, was);
    // On failure the reference stays in the array. The filter chain meets it again through
    // resolveHook, which reports the error.
    if (vmIsCode(r) || r == VM_EMPTY) return;
    // The array's storage is saved before the element is changed; if that fails, or the object may
    // not be stored in global VM, the array is left as it was.
    if ((global && !vmStorableInGlobal(r)) || vmSaveArrayStorage(ctx, a)) {
        if (vmIsHeap(r)) objRelease(ctx, r);
        return;
    }
    // The array takes over the new object's reference, and the one it held on the old element is
    // then dropped.
    a->elems[i] = r;
    objRelease(ctx, v);
}

// Replaces the references among a dictionary's values by their objects; any other value is
// ignored. Results and errors are dropped here, because the aim is only to have the reading done
// early.
void storeResolvedEntries(VmContext* ctx, PdfFile* pf, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) return;
    VmDict* d = vmDictOf(dict);
    for (uint32_t i = 0; i < d->storage->capacity; ++i) {
        const VmValue key = d->storage->keys[i];
        if (key == VM_EMPTY || key == VM_NULL || !pdfIsRef(d->storage->values[i])) continue;
        pdfDictGetResolvedStore(ctx, pf, d, key);
    }
}

// The objects the filter entries name are read, and stored in their places,
// before the raw data are opened: reading one while the data are read would
// move the file under them.
void readFilterObjects(VmContext* ctx, PdfFile* pf, VmValue stream) {
    // A value that is no stream is passed over in silence: pdfOpenRawStream, called next, answers
    // it with E_typecheck.
    if (!pdfIsStream(stream)) return;
    VmDict* d = vmDictOf(pdfStreamOf(stream)->dict);
    for (int key : {SN_Filter, SN_DecodeParms, SN_DP}) {
        // The value belongs to the dictionary after the store, so no path in this loop releases
        // it.
        const VmValue v = pdfDictGetResolvedStore(ctx, pf, d, nameSystem(ctx, key));
        if (vmIsCode(v)) continue;
        if (vmIsType(v, VT_ARRAY)) {
            VmArray* a = vmArr(v);
            for (int32_t i = 0; i < a->h.length; ++i) {
                // The element comes first and its entries second: in [5 0 R] the parameter
                // dictionary can be searched for references only once it has replaced 5 0 R.
                storeResolved(ctx, pf, a, i);
                storeResolvedEntries(ctx, pf, a->elems[i]);
            }
        } else {
            storeResolvedEntries(ctx, pf, v);
        }
    }
}

}  // namespace

// Opens a bounded view of the stream's bytes in the shared PDF file, with decryption where the
// file calls for it. The view starts where the raw file is positioned, so /Length, which may be an
// indirect object elsewhere in the file, is resolved before the seek to dataPos.
VmValue pdfOpenRawStream(VmContext* ctx, PdfFile* pf, VmValue stream) {
    if (!pdfIsStream(stream)) return VmValue(E_typecheck);
    VmPdfStream* st = pdfStreamOf(stream);
    const VmValue lv = pdfDictGetResolved(ctx, pf, vmDictOf(st->dict), SN_Length);
    if (vmIsCode(lv)) return lv;
    int64_t length;
    float real;
    if (pdfIntValue(lv, &length)) {
    } else if (vmIsReal(lv) && pdfNumValue(lv, &real) && real > -1e15f && real < 1e15f) {
        // A real /Length is rounded to the nearest integer, halves away from zero: 12.5 becomes
        // 13, and -0.5 becomes -1, which is then refused. The bounds tested above keep the value
        // within what int64_t can hold.
        length = int64_t(real < 0 ? real - 0.5f : real + 0.5f);
    } else {
        if (vmIsHeap(lv)) objRelease(ctx, lv);
        return VmValue(E_typecheck);
    }
    if (vmIsHeap(lv)) objRelease(ctx, lv);
    // A negative length has no bytes to give.
    if (length < 0) return VmValue(E_rangecheck);
    VmFile* f = pdfRawFile(pf);
    if (fileSeek(ctx, f, st->dataPos)) return VmValue(E_ioerror);
    void* sec = securityOf(ctx, pf, stream);
    // With a positive length the view ends after that many bytes and no end marker is looked for.
    if (length > 0) return filterOpenSubFile(ctx, pf->file, nullptr, 0, length, sec, st->objNum, st->gen);
    // /Length 0: data despite it runs up to "endstream"; else the one line end.
    if (zeroLengthHasData(ctx, pf, st)) {
        // The probe has moved the raw file, so it is set back to the first data byte.
        if (fileSeek(ctx, f, st->dataPos)) return VmValue(E_ioerror);
        return filterOpenSubFile(ctx, pf->file, reinterpret_cast<const uint8_t*>("endstream"), 9, 0, sec, st->objNum,
                                 st->gen);
    }
    // The view starts one byte before the data and is one byte long: with dataPos 500 it is byte
    // 499, the end of the line that holds "stream". A position of 0 is not taken below 0.
    if (fileSeek(ctx, f, st->dataPos > 0 ? st->dataPos - 1 : 0)) return VmValue(E_ioerror);
    return filterOpenSubFile(ctx, pf->file, nullptr, 0, 1, sec, st->objNum, st->gen);
}

// Runs the whole chain with the hooks of this file. The reference to file stays with the caller,
// who releases it afterwards whether or not the chain could be built.
VmValue pdfApplyFilters(VmContext* ctx, PdfFile* pf, VmValue file, VmValue filters, VmValue params) {
    ChainData data{pf};
    const FilterChainHooks hooks{resolveHook, specialHook, &data};
    return filterApplyChain(ctx, file, filters, params, &hooks);
}

// Applies a single filter with the same hooks, which lets pdfApplyStreamFilters stop in the middle
// of a chain. Absent parameters are passed as null.
VmValue pdfApplyOneFilter(VmContext* ctx, PdfFile* pf, VmValue file, VmValue name, VmValue params) {
    ChainData data{pf};
    const FilterChainHooks hooks{resolveHook, specialHook, &data};
    return filterApplyOne(ctx, file, name, pdfAbsent(params) ? VM_NULL : params, &hooks);
}

namespace {
// The stream's filters over a file of its raw data (whose reference goes).
VmValue withStreamFilters(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue raw) {
    // An error from opening the raw data passes straight through, so callers can nest the two
    // calls without a test between them.
    if (vmIsCode(raw)) return raw;
    VmDict* d = vmDictOf(pdfStreamOf(stream)->dict);
    // The entries are taken unresolved; a reference left in them is resolved by the chain through
    // resolveHook.
    const VmValue filters = dictGetSysName(ctx, d, SN_Filter);
    // Without filters the raw file is itself the result, and its reference goes to the caller.
    if (pdfAbsent(filters)) return raw;
    const VmValue result = pdfApplyFilters(ctx, pf, raw, filters, dictGetSysName(ctx, d, SN_DecodeParms));
    objRelease(ctx, raw);
    return result;
}
}  // namespace

// Opens the decoded data as a view that reads the shared PDF file as it goes. Filter objects are
// read first for that reason; pdfOpenStreamBuffered serves where other objects are read in
// between.
VmValue pdfOpenStream(VmContext* ctx, PdfFile* pf, VmValue stream) {
    readFilterObjects(ctx, pf, stream);
    return withStreamFilters(ctx, pf, stream, pdfOpenRawStream(ctx, pf, stream));
}

namespace {
// Resolves the name first, so a filter given by reference is recognised too. An error while
// resolving counts as not JPX.
bool isJpx(VmContext* ctx, PdfFile* pf, VmValue name) {
    const VmValue n = pdfResolve(ctx, pf, name);
    const bool jpx = vmIsName(n) && nameSystemIndex(ctx, vmLiteral(n)) == SN_JPXDecode;
    if (vmIsHeap(n) && !vmIsCode(n)) objRelease(ctx, n);
    return jpx;
}

// The stream's filters over the raw data, every JPXDecode filter taking
// value as its parameters: the stream's own parameter array takes it in
// their places; without /DecodeParms an array of nulls and the value is made.
VmValue withStreamFiltersJPX(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue raw, VmValue value) {
    // Consumes the reference to raw as withStreamFilters does: it is released or returned on each
    // path.
    if (vmIsCode(raw)) return raw;
    VmDict* d = vmDictOf(pdfStreamOf(stream)->dict);
    const VmValue filtersRaw = dictGetSysName(ctx, d, SN_Filter);
    if (pdfAbsent(filtersRaw)) return raw;
    const VmValue filters = pdfResolve(ctx, pf, filtersRaw);
    VmValue params = pdfAbsent(dictGetSysName(ctx, d, SN_DecodeParms)) ? VM_NULL : pdfResolve(ctx, pf, dictGetSysName(ctx, d, SN_DecodeParms));
    int e = vmIsCode(filters) ? int(filters) : vmIsCode(params) ? int(params) : 0;
    VmValue made = VM_NULL;  // a parameter array made here (counted)
    if (!e && vmIsType(filters, VT_ARRAY)) {
        VmArray* names = vmArr(filters);
        // For [/FlateDecode /JPXDecode] without parameters the array made is [null value], one
        // element for each filter.
        if (pdfAbsent(params)) {
            VmArray* a = vmNewArray(ctx, names->h.length, vmAllocGlobal(ctx));
            if (!a) e = E_VMerror;
            for (int32_t i = 0; a && i < names->h.length; ++i) {
                a->elems[i] = VM_NULL;
                if (isJpx(ctx, pf, objArrayGet(names, i))) {
                    // Every array slot that holds the value needs a reference of its own.
                    objAddRef(value);
                    a->elems[i] = value;
                }
            }
            if (a) made = vmVal(a);
        } else if (vmIsType(params, VT_ARRAY)) {
            // This is the stream's own array, changed in place: the value stays in it after the
            // call, and a later call with another value replaces it.
            VmArray* a = vmArr(params);
            bool beyond = false;
            for (int32_t i = 0; !e && i < names->h.length; ++i) {
                if (!isJpx(ctx, pf, objArrayGet(names, i))) continue;
                if (i >= a->h.length) {
                    beyond = true;
                    continue;
                }
                if ((e = vmSaveArrayStorage(ctx, a))) break;
                // The new reference is taken before the old element is released. When the stream
                // is opened twice with the same value, both are one object, and the other order
                // could free it.
                objAddRef(value);
                const VmValue old = a->elems[i];
                a->elems[i] = value;
                objRelease(ctx, old);
            }
            // A JPX filter past the end of a shorter array: a longer copy holds the value.
            VmArray* longer = !e && beyond ? vmNewArray(ctx, names->h.length, vmAllocGlobal(ctx)) : nullptr;
            if (!e && beyond && !longer) e = E_VMerror;
            for (int32_t i = 0; longer && i < names->h.length; ++i) {
                // With three filters, JPXDecode last, and a parameter array of one element, the
                // copy is [first null value]. Elements within the old length are copied as they
                // are, since the loop above has already put the value there.
                const VmValue v = i < a->h.length ? objArrayGet(a, i) : isJpx(ctx, pf, objArrayGet(names, i)) ? value : VM_NULL;
                objAddRef(v);
                longer->elems[i] = v;
            }
            if (longer) made = vmVal(longer);
        }
    } else if (!e && isJpx(ctx, pf, filters)) {
        // A lone JPXDecode takes the value whatever /DecodeParms holds: JPXDecode reads no parameters of the file's.
        objAddRef(value);
        made = value;
    }
    VmValue result = VmValue(e);
    // A parameter made here takes precedence over what the dictionary gave.
    if (!e) result = pdfApplyFilters(ctx, pf, raw, filters, made != VM_NULL ? made : params);
    // All references taken here are dropped on success and on failure alike; an open filter keeps
    // what it needs by its own references.
    if (vmIsHeap(made)) objRelease(ctx, made);
    if (vmIsHeap(params) && !vmIsCode(params)) objRelease(ctx, params);
    if (vmIsHeap(filters) && !vmIsCode(filters)) objRelease(ctx, filters);
    objRelease(ctx, raw);
    return result;
}
}  // namespace

// As pdfOpenStream, with value handed to the JPXDecode filters; the filter objects are again read
// before the raw data are opened.
VmValue pdfOpenStreamJPX(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue value) {
    readFilterObjects(ctx, pf, stream);
    return withStreamFiltersJPX(ctx, pf, stream, pdfOpenRawStream(ctx, pf, stream), value);
}

// Applies the filters named in dict to a file the caller already has, ending before the filter
// named by stop if there is one. The caller keeps its reference to raw, and the result carries a
// separate one.
VmValue pdfApplyStreamFilters(VmContext* ctx, PdfFile* pf, VmValue raw, VmValue dict, VmValue stop) {
    if (!vmIsType(dict, VT_DICT)) return VmValue(E_typecheck);
    VmDict* d = vmDictOf(dict);
    const VmValue filters = pdfDictGetResolved(ctx, pf, d, SN_Filter);
    if (vmIsCode(filters)) return filters;
    // /DP is looked at only when /DecodeParms is absent.
    const int paramsKey = pdfAbsent(dictGetSysName(ctx, d, SN_DecodeParms)) ? SN_DP : SN_DecodeParms;
    VmValue params = pdfDictGetResolved(ctx, pf, d, paramsKey);
    if (vmIsCode(params)) {
        if (vmIsHeap(filters)) objRelease(ctx, filters);
        return params;
    }
    // Captures by reference, so the empty dictionary that may later be put in params is released
    // by the same call.
    auto release = [&] {
        if (vmIsHeap(filters)) objRelease(ctx, filters);
        if (vmIsHeap(params)) objRelease(ctx, params);
    };
    const bool filterArray = vmIsType(filters, VT_ARRAY);
    const bool paramsArray = vmIsType(params, VT_ARRAY);
    if ((!pdfAbsent(filters) && !vmIsName(filters) && !filterArray) ||
        (!pdfAbsent(params) && !paramsArray && !vmIsType(params, VT_DICT))) {
        release();
        return VmValue(E_typecheck);
    }
    // Taken only after the type checks, so the returns above have nothing to undo for raw. From
    // here on each failing path has to drop it.
    objAddRef(raw);
    if (pdfAbsent(filters)) {
        release();
        return raw;
    }
    // A lone JPXDecode always gets a dictionary: it stores what it reads there.
    if (vmIsName(filters) && !paramsArray && !vmIsType(params, VT_DICT) &&
        nameSystemIndex(ctx, vmLiteral(pdfFilterNameExpand(ctx, filters))) == SN_JPXDecode) {
        VmDict* empty = vmNewDict(ctx, 1, vmAllocGlobal(ctx));
        if (!empty) {
            objRelease(ctx, raw);
            release();
            return VmValue(E_VMerror);
        }
        // No reference is lost by this assignment: the tests above leave params absent at this
        // point.
        params = vmVal(empty);
    }
    const int32_t count = filterArray ? vmObj(filters)->length : 1;
    const int32_t paramCount = paramsArray ? vmObj(params)->length : pdfAbsent(params) ? 0 : 1;
    // Parameters have to match the filters one to one: two filters with a lone dictionary give 1
    // against 2 and E_rangecheck. No parameters, or an empty array, means null for each filter.
    if (paramCount > 0 && paramCount != count) {
        objRelease(ctx, raw);
        release();
        return VmValue(E_rangecheck);
    }
    // Both sides are expanded and made literal before they are compared, so a stop of /DCT also
    // matches /DCTDecode.
    const VmValue stopName = pdfAbsent(stop) ? VM_NULL : vmLiteral(pdfFilterNameExpand(ctx, stop));
    // current holds exactly one counted reference throughout the loop, or an error code, which
    // ends it.
    VmValue current = raw;
    for (int32_t i = 0; i < count; ++i) {
        const VmValue name = filterArray ? pdfResolve(ctx, pf, objArrayGet(vmArr(filters), i)) : filters;
        if (vmIsCode(name)) {
            objRelease(ctx, current);
            current = name;
            break;
        }
        // For [/A85 /DCT] with stop /DCTDecode, the first pass decodes the ASCII85 layer and the
        // second stops, so the result gives data still in DCT form.
        const bool stopHere = stopName != VM_NULL && vmIsName(name) && vmLiteral(pdfFilterNameExpand(ctx, name)) == stopName;
        VmValue next = current;
        if (!stopHere) {
            const VmValue p = paramCount == 0 ? VM_NULL : paramsArray ? objArrayGet(vmArr(params), i) : params;
            next = pdfApplyOneFilter(ctx, pf, current, name, p);
            // The new filter holds its own reference to its source. If the filter could not be
            // made, this release closes the account on the file below it.
            objRelease(ctx, current);
        }
        // A name resolved from an array element is counted; a lone name is the filters value
        // itself, which release() handles.
        if (filterArray && vmIsHeap(name)) objRelease(ctx, name);
        current = next;
        if (stopHere || vmIsCode(current)) break;
    }
    release();
    return current;
}

// Both the raw file and the filtered result are counted, so the raw reference is dropped here even
// when no filter was applied.
VmValue pdfOpenRawStreamFiltered(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue stop) {
    readFilterObjects(ctx, pf, stream);
    const VmValue raw = pdfOpenRawStream(ctx, pf, stream);
    if (vmIsCode(raw)) return raw;
    const VmValue result = pdfApplyStreamFilters(ctx, pf, raw, pdfStreamOf(stream)->dict, stop);
    objRelease(ctx, raw);
    return result;
}

// Reads a file to its end into a growing buffer and makes a string of it. expected sizes the first
// buffer and does not limit what is read; zero, negative or huge values start at 4096 bytes.
VmValue pdfReadWhole(VmContext* ctx, VmValue file, int64_t expected, int global) {
    VmFile* f = vmFileOf(file);
    size_t capacity = expected > 0 && expected < (int64_t(1) << 30) ? size_t(expected) : 4096;
    auto* buffer = static_cast<uint8_t*>(memAlloc(ctx, capacity));
    if (!buffer) return VmValue(E_VMerror);
    size_t n = 0;
    int error = 0;
    for (;;) {
        FileStream* s = f->stream;
        if (s->avail <= 0) {
            const int r = fileFillBuffer(ctx, f);
            // Both 0 and -1 are taken as the end of the data; values below -1 are failures.
            if (r == 0 || r == -1) break;
            // With repair on and 500 bytes expected, a failure at n = 500 still yields the string,
            // while one at 499 is E_ioerror.
            if (r < 0) {
                // Repair takes a failure after the expected bytes as the end.
                if (!(pdfRepairOn(ctx) && expected > 0 && int64_t(n) == expected)) error = E_ioerror;
                break;
            }
            // After a fill the buffer is tested again, so a fill that brought no bytes simply
            // leads to another.
            continue;
        }
        if (n + size_t(s->avail) > capacity) {
            // The capacity doubles until the bytes fit: with 4096 bytes, n = 4000 and 10000 more
            // available, it goes through 8192 to 16384. More than 2^31 bytes gives E_limitcheck.
            size_t grown = capacity * 2;
            while (grown < n + size_t(s->avail)) grown *= 2;
            if (grown > (size_t(1) << 31)) {
                error = E_limitcheck;
                break;
            }
            // The call works on a copy of the pointer, and buffer changes only on success, so the
            // memFree at the end still gets the right block after a failure.
            void* block = buffer;
            if (!memReallocPtr(ctx, &block, grown)) {
                error = E_VMerror;
                break;
            }
            buffer = static_cast<uint8_t*>(block);
            capacity = grown;
        }
        std::memcpy(buffer + n, s->cur, size_t(s->avail));
        n += size_t(s->avail);
        // The file's buffer is marked as used up, which makes the next pass ask for a fill.
        s->cur += s->avail;
        s->avail = 0;
    }
    VmValue result;
    if (error) {
        result = VmValue(error);
    } else {
        // The string has to hold its own copy of the bytes, as the buffer is freed below on
        // success and failure alike. After an error the bytes read so far are dropped.
        VmString* str = vmNewStringFrom(ctx, buffer, n, global);
        result = str ? vmVal(str) : VmValue(E_VMerror);
    }
    memFree(ctx, buffer);
    return result;
}

// Here expected is the size of the decoded data, not the stream's /Length.
VmValue pdfReadStreamString(VmContext* ctx, PdfFile* pf, VmValue stream, int64_t expected, int global) {
    const VmValue f = pdfOpenStream(ctx, pf, stream);
    if (vmIsCode(f)) return f;
    const VmValue s = pdfReadWhole(ctx, f, expected, global ? 8 : 0);
    objRelease(ctx, f);
    return s;
}

VmValue pdfReadRawStream(VmContext* ctx, PdfFile* pf, VmValue stream) {
    if (!pdfIsStream(stream)) return VmValue(E_typecheck);
    VmPdfStream* st = pdfStreamOf(stream);
    // A negative stored length means it is not known yet, and /Length is looked up. The value only
    // detects the empty stream and sizes the buffer: pdfOpenRawStream works out the bounds of the
    // view for itself.
    int64_t length = st->length;
    if (length < 0) {
        const VmValue lv = pdfDictGetResolved(ctx, pf, vmDictOf(st->dict), SN_Length);
        if (vmIsCode(lv)) return lv;
        const bool ok = pdfIntValue(lv, &length);
        if (vmIsHeap(lv)) objRelease(ctx, lv);
        if (!ok) return VmValue(E_typecheck);
        if (length < 0) return VmValue(E_rangecheck);
    }
    // An empty stream is an empty string (the raw view of one gives the line
    // end before "endstream"); data a /Length of 0 hides are kept.
    if (length == 0 && !zeroLengthHasData(ctx, pf, st)) {
        VmString* empty = vmNewStringFrom(ctx, nullptr, 0, vmAllocGlobal(ctx));
        return empty ? vmVal(empty) : VmValue(E_VMerror);
    }
    const VmValue raw = pdfOpenRawStream(ctx, pf, stream);
    if (vmIsCode(raw)) return raw;
    // For data hidden by a /Length of 0, length is 0 here and the read starts with the default
    // buffer.
    const VmValue s = pdfReadWhole(ctx, raw, length, vmAllocGlobal(ctx));
    objRelease(ctx, raw);
    return s;
}

// --- Abbreviations -----------------------------------------------------------------------

namespace {
// Pairs a short spelling with the system name index of the full one.
struct Abbrev {
    const char* from;
    int to;
};
const Abbrev kFilterAbbrevs[] = {{"AHx", SN_ASCIIHexDecode}, {"A85", SN_ASCII85Decode}, {"CCF", SN_CCITTFaxDecode},
                                 {"DCT", SN_DCTDecode},      {"Fl", SN_FlateDecode},     {"LZW", SN_LZWDecode},
                                 {"RL", SN_RunLengthDecode}};
const Abbrev kColourAbbrevs[] = {{"CMYK", SN_DeviceCMYK}, {"G", SN_DeviceGray}, {"RGB", SN_DeviceRGB}, {"I", SN_Indexed}};

// Replaces a name by its full form, and names inside arrays in place, so an array comes back as
// the same value with changed elements. Arrays nested more than eight deep are left alone, which
// also ends the descent into an array that contains itself.
template <size_t N>
VmValue expand(VmContext* ctx, VmValue v, const Abbrev (&table)[N], int depth) {
    if (vmIsName(v)) {
        const char* t = nameText(v);
        const size_t n = nameLength(v);
        // The length is compared first, so only whole names match and "Flx" is not taken for "Fl".
        // The executable bit of the name is carried over to the replacement.
        for (const Abbrev& a : table)
            if (std::strlen(a.from) == n && std::memcmp(a.from, t, n) == 0) return nameSystem(ctx, a.to) | (v & VM_EXECBIT);
        return v;
    }
    if (vmIsType(v, VT_ARRAY) && depth < 8) {
        VmArray* a = vmArr(v);
        for (int32_t i = 0; i < a->h.length; ++i) {
            const VmValue e = objArrayGet(a, i);
            const VmValue x = expand(ctx, e, table, depth + 1);
            if (x != e && vmSaveArrayStorage(ctx, a) == 0) a->elems[i] = x;  // names are not counted
        }
    }
    return v;
}
}  // namespace

VmValue pdfFilterNameExpand(VmContext* ctx, VmValue v) { return expand(ctx, v, kFilterAbbrevs, 0); }
// An inline colour space such as [/I /RGB 255 ...] becomes [/Indexed /DeviceRGB 255 ...]; numbers
// and strings pass unchanged.
VmValue pdfColourNameExpand(VmContext* ctx, VmValue v) { return expand(ctx, v, kColourAbbrevs, 0); }

namespace {
// Gives a file over a string that holds all of the stream's raw bytes. The reference to the string
// is dropped here, leaving the file to keep it alive.
VmValue rawCopyFile(VmContext* ctx, PdfFile* pf, VmValue stream) {
    const VmValue raw = pdfReadRawStream(ctx, pf, stream);
    if (vmIsCode(raw)) return raw;
    const VmValue file = fileOpenString(ctx, vmStr(raw), 0);
    objRelease(ctx, raw);
    return file;
}
}  // namespace

// Needs no readFilterObjects: the raw bytes are in memory before the chain resolves anything, so
// reading further objects may move the PDF file without harm to this stream.
VmValue pdfOpenStreamBuffered(VmContext* ctx, PdfFile* pf, VmValue stream) {
    return withStreamFilters(ctx, pf, stream, rawCopyFile(ctx, pf, stream));
}

VmValue pdfOpenStreamBufferedJPX(VmContext* ctx, PdfFile* pf, VmValue stream, VmValue value) {
    return withStreamFiltersJPX(ctx, pf, stream, rawCopyFile(ctx, pf, stream), value);
}

// --- Data that end at their fault --------------------------------------------------------

namespace {

// What pdfDataFaultOf reports. The record lies in the space fileNew reserves for the file's
// buffer, so it lasts as long as that file.
struct DataFault {
    int32_t failed;
    char filter[60];
};

// Lends the source's buffer: what it holds is handed out as this file's.
int upToFaultFill(VmContext* ctx, VmFile* f, uint8_t* buffer, int32_t count) {
    FileStream* s = f->stream;
    // A request that brings its own buffer is refused with a failure code unless it asks for
    // nothing, since this file only passes on its source's bytes.
    if (buffer) return count > 0 ? -2 : 0;
    // Once the end has been reached the source is not asked again, and the recorded fault stays as
    // it is.
    if (s->flags & (FS_CLOSED | FS_EOD)) return -1;
    auto* fault = static_cast<DataFault*>(s->priv);
    VmFile* in = vmFileOf(s->linked);
    FileStream* is = in->stream;
    // The position moves on by the size of the window just finished, so this has to come before
    // valid is cleared.
    s->basePos += s->valid;
    s->avail = s->valid = 0;
    // Bytes the source already holds are handed out before it is asked to fill.
    if (is->avail <= 0) {
        const int r = fileFillBuffer(ctx, in);
        if (r == 0) return 0;
        if (r < 0) {
            // A failure is turned into an ordinary end: the reader gets the bytes before it and
            // then -1, and has to ask pdfDataFaultOf to tell the two apart.
            s->flags |= FS_EOD;
            if (r != -1) {
                // The innermost filter that says it failed.
                fault->failed = 1;
                std::strcpy(fault->filter, "the data");
                VmFile* at = in;
                // The walk goes from the source down towards the raw data, and each failed filter
                // overwrites the name found before it, so the deepest one remains. If both
                // FlateDecode and the ASCII85Decode below it are marked, the latter is named. The
                // depth limit ends a chain that links back to itself.
                for (int depth = 0; at && at->stream && depth < 64; ++depth) {
                    FileStream* as = at->stream;
                    if ((as->flags & FS_ERROR) && as->kind == SK_FILTER && as->filterName != SN_None) {
                        const VmValue name = nameSystem(ctx, as->filterName);
                        std::snprintf(fault->filter, sizeof fault->filter, "%.*s", int(nameLength(name)), nameText(name));
                    }
                    if (!vmIsType(as->linked, VT_FILE)) break;
                    at = vmFileOf(as->linked);
                }
            }
            return -1;
        }
    }
    // The window points into the source's buffer without copying. It stays good because the source
    // is refilled only by the next fill here, when these bytes have been used.
    s->base = s->cur = is->cur;
    s->avail = s->valid = is->avail;
    // The source is marked as read to the end of its buffer, so the same bytes are not given out
    // twice.
    is->cur += is->avail;
    is->avail = 0;
    return 1;
}

// There is nothing to free: the record lies in the file's own space and the data buffer belongs to
// the source.
int upToFaultClose(VmContext*, VmFile*, int) { return 1; }

}  // namespace

// Wraps source in a file that ends quietly where the data fail. It takes over the caller's
// reference: the new file keeps it, or it is released if no file can be made. A value that is no
// file, such as an error code, comes back unchanged.
VmValue pdfOpenUpToFault(VmContext* ctx, VmValue source) {
    if (!vmIsType(source, VT_FILE)) return source;
    const VmValue fv = fileNew(ctx, "", -1, FM_READ, int32_t(sizeof(DataFault)));
    if (vmIsCode(fv)) {
        objRelease(ctx, source);
        return fv;
    }
    FileStream* s = vmFileOf(fv)->stream;
    // The wrapper gets the source's global attribute, because it holds a reference to the source.
    vmObj(fv)->attrs = (vmObj(fv)->attrs & ~A_GLOBAL) | (vmObj(source)->attrs & A_GLOBAL);
    auto* fault = reinterpret_cast<DataFault*>(s->base);
    std::memset(fault, 0, sizeof *fault);
    // The record moves from base to priv, and base is then cleared, because the fill function
    // points it at the source's buffer.
    s->priv = fault;
    s->base = s->cur = nullptr;
    s->avail = s->valid = 0;
    s->kind = SK_FILTER;
    s->linkKind = LK_SOURCE;
    s->linked = source;
    s->closeLinked = 1;
    // The fill function also serves as the mark by which pdfDataFaultOf knows these files.
    s->fill = upToFaultFill;
    s->close = upToFaultClose;
    return fv;
}

// Gives the name of the failed filter, or null if no fault has been met or the file was not made
// by pdfOpenUpToFault. The answer is final only after the file has been read to its end, and the
// text belongs to the file, so it must be used before that goes.
const char* pdfDataFaultOf(VmValue file) {
    if (!vmIsType(file, VT_FILE) || !vmFileOf(file)->stream) return nullptr;
    const FileStream* s = vmFileOf(file)->stream;
    if (s->fill != upToFaultFill) return nullptr;
    const auto* fault = static_cast<const DataFault*>(s->priv);
    return fault->failed ? fault->filter : nullptr;
}
