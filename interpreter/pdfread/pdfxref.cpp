// Cross-reference data: the chain of classic tables and cross-reference
// streams (hybrid files and /Prev included), the lazy parsing of classic
// entries, and the end offsets of incremental updates.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filters.h"
#include "pdfprivate.h"

// Finds a PDF's cross-reference sections and merges them into one PdfXref table indexed by object
// number. pdfFindStartxref reads the start offset from the file's tail; pdfReadXref then sizes the
// table from the newest trailer, and pdfReadXrefSection follows the links from newer to older
// sections, so the first section to fill an entry wins, apart from the hybrid-file case. Classic
// tables leave just the file position of each entry line, which pdfLoadXrefEntries parses later in
// blocks of 32, while stream rows are stored complete at once. A walk keeps its shared state in
// ChainReader, and the helpers depend on the current file position, so the order of their calls
// matters.
int (*pdfRepairHook)(VmContext* ctx, VmValue file, const PdfOpenOptions& options, PdfXref** table,
                     VmValue* trailer) = nullptr;

// --- Small file helpers ----------------------------------------------------------------------

int32_t pdfReadAt(VmContext* ctx, VmFile* f, int64_t pos, uint8_t* buffer, int32_t count) {
    // Gives -1 for a negative position or a failed seek. The end of the file just shortens the
    // count, so callers compare the result with what they asked for.
    if (pos < 0 || fileSeek(ctx, f, pos)) return -1;
    int32_t n = 0;
    while (n < count) {
        const int c = fileGetc(ctx, f);
        if (c < 0) break;
        buffer[n++] = uint8_t(c);
    }
    return n;
}

// The byte returned is already consumed; callers that want to read it again follow up with
// pdfStepBack. A negative result means the input ended.
int pdfSkipBlanks(VmContext* ctx, VmFile* f) {
    for (;;) {
        const int c = fileGetc(ctx, f);
        if (c < 0 || !pdfIsBlank(c)) return c;
    }
}

// Undoes one fileGetc by seeking; at position 0 it does nothing and reports success.
int pdfStepBack(VmContext* ctx, VmFile* f) {
    const int64_t p = fileTell(f);
    return p > 0 ? fileSeek(ctx, f, p - 1) : 0;
}

int64_t pdfFileLength(VmContext* ctx, VmFile* f) {
    if (fileSeek(ctx, f, 0)) return -1;
    // Measured from position 0. When the count is negative the bytes are read one by one instead,
    // so the position is not kept and callers seek again before reading.
    const int64_t n = fileBytesAvailable(ctx, f);
    if (n >= 0) return n;
    int64_t count = 0;
    while (fileGetc(ctx, f) >= 0) ++count;
    return count;
}

int pdfSkipLine(VmContext* ctx, VmFile* f) {
    for (;;) {
        const int c = fileGetc(ctx, f);
        if (c < 0) return 0;
        if (c == 10) return 0;
        // CR, LF and CR LF each count as one line end. After a lone CR the byte read ahead belongs
        // to the next line and is put back.
        if (c == 13) {
            const int d = fileGetc(ctx, f);
            if (d >= 0 && d != 10) return pdfStepBack(ctx, f);
            return 0;
        }
    }
}

// Integers come in two forms, immediate and boxed, and both are accepted. On false *out is
// untouched, which readStreamSection uses to keep its -1 for a /Length that is no integer.
bool pdfIntValue(VmValue v, int64_t* out) {
    if (vmIsInt(v)) {
        *out = vmIntOf(v);
        return true;
    }
    if (vmIsBoxedInt(v)) {
        *out = vmRealOf(v)->i;
        return true;
    }
    return false;
}

// Like pdfIntValue but also takes reals; large integers lose low digits in the conversion to
// float.
bool pdfNumValue(VmValue v, float* out) {
    if (vmIsInt(v)) *out = float(vmIntOf(v));
    else if (vmIsBoxedInt(v)) *out = float(vmRealOf(v)->i);
    else if (vmIsReal(v)) *out = vmRealOf(v)->f;
    else return false;
    return true;
}

VmValue pdfMakeInt(VmContext* ctx, int64_t n) {
    VmValue v;
    const int e = vmMakeInteger(ctx, n, &v);
    // An error travels in the value itself, so callers test the result with vmIsCode before using
    // it.
    return e ? VmValue(e) : v;
}

int pdfToOffset(VmValue v, int64_t* out) { return pdfIntValue(v, out) ? 1 : 0; }

namespace {

// Object numbers beyond the PDF's own limit are refused: a table is
// allocated for /Size entries before anything else is read.
constexpr int64_t kMaxXrefSize = 8388608;
// Sections of one chain; a longer chain is refused instead of recursing on.
constexpr int kMaxSections = 1024;

// The size must already be limited by kMaxXrefSize, as trailerSize and growTable do, because it is
// narrowed to 32 bits and multiplied here.
PdfXref* newTable(VmContext* ctx, int64_t size) {
    auto* t = static_cast<PdfXref*>(memAlloc(ctx, sizeof(PdfXref) + sizeof(PdfXrefEntry) * size_t(size)));
    if (!t) return nullptr;
    t->count = int32_t(size);
    // The three fields are position, generation and kind. A position of -1 means no section has
    // listed the object; a generation of -1 means no parsed entry is present yet.
    for (int64_t i = 0; i < size; ++i) t->entries[i] = PdfXrefEntry{-1, -1, -1};
    return t;
}

// The /Size of a trailer: typecheck for a non-integer, rangecheck beyond the limit.
int trailerSize(VmContext* ctx, VmValue trailer, int64_t* size) {
    const VmValue s = dictGetSysName(ctx, vmDictOf(trailer), SN_Size);
    if (!pdfIntValue(s, size)) return E_typecheck;
    if (*size < 0 || *size > kMaxXrefSize) return E_rangecheck;
    return 0;
}

// On a mismatch the position is restored, so a caller can test for "xref" and then read the same
// bytes as an object header. On success the file stands just past the text.
bool matchBytes(VmContext* ctx, VmFile* f, const char* text) {
    const int64_t back = fileTell(f);
    for (const char* p = text; *p; ++p) {
        if (fileGetc(ctx, f) != uint8_t(*p)) {
            fileSeek(ctx, f, back);
            return false;
        }
    }
    return true;
}

// One classic entry line at *pos (20 bytes; leading line ends and spaces,
// ten at a time, are moved past, and *pos with them): the offset, generation
// and kind (1 "n", 0 "f", -1 any other byte). False when it is no entry.
// A run of blanks longer than a padded line could hold is no entry either.
constexpr int kMaxBlankRounds = 64;

bool parseClassicLine(VmContext* ctx, VmFile* f, int64_t* pos, int64_t* offset, int32_t* gen, int32_t* kind) {
    for (int attempt = 0; attempt <= kMaxBlankRounds; ++attempt) {
        uint8_t line[20];
        const int32_t got = pdfReadAt(ctx, f, *pos, line, 20);
        // The fields end at index 17, so 18 bytes are enough and the last line of a file may lack
        // its line end.
        if (got < 18) return false;
        bool digits = true;
        for (int i = 0; i < 10; ++i) digits = digits && pdfIsDigit(line[i]);
        // With two stray blanks in front, the first round moves *pos on by 2 and the next round
        // reads a fresh 20 bytes from there. A first byte that is neither digit nor blank ends the
        // attempt.
        if (!digits) {
            int blanks = 0;
            while (blanks < 10 && pdfIsBlank(line[blanks])) ++blanks;
            if (blanks == 0) return false;
            *pos += blanks;
            continue;
        }
        for (int i = 11; i < 16; ++i)
            if (!pdfIsDigit(line[i])) return false;
        // For "0000000016 00007 n" this gives offset 16, generation 7 and kind 1. Ten digits fit
        // in 64 bits and five in 32, so neither sum can overflow.
        int64_t off = 0;
        for (int i = 0; i < 10; ++i) off = off * 10 + (line[i] - '0');
        int32_t g = 0;
        for (int i = 11; i < 16; ++i) g = g * 10 + (line[i] - '0');
        *offset = off;
        *gen = g;
        *kind = line[17] == 'n' ? 1 : line[17] == 'f' ? 0 : -1;
        return true;
    }
    return false;
}

// Skips the "n g" of an object header and "obj"; ioerror for anything else.
int skipToObj(VmContext* ctx, VmFile* f) {
    // The two numbers are passed over without being checked; at most 64 bytes are looked at. On
    // success the file stands just past "obj", ready for the dictionary scan.
    for (int guard = 0; guard < 64; ++guard) {
        const int c = fileGetc(ctx, f);
        if (c < 0) return E_ioerror;
        if (pdfIsDigit(c) || c == 9 || pdfIsBlank(c)) continue;
        if (c == 'o') {
            // The 'o' is put back so that matchBytes can compare the whole word.
            pdfStepBack(ctx, f);
            return matchBytes(ctx, f, "obj") ? 0 : E_ioerror;
        }
        return E_ioerror;
    }
    return E_ioerror;
}

}  // namespace

// --- Subsection headers ----------------------------------------------------------------------

static int pdfReadXrefSubsectionHeader(VmContext* ctx, VmFile* f, int64_t* first, int64_t* count) {
    // Reads a header such as "0 6" into first 0 and count 6. The word "trailer" instead of a
    // header gives -1 for both, which is how the calling loops know the subsections are over.
    int c;
    for (;;) {
        c = fileGetc(ctx, f);
        if (c == '%') {
            while (c >= 0 && c != 10 && c != 13) c = fileGetc(ctx, f);
            continue;
        }
        if (c < 0) return E_ioerror;
        if (!pdfIsBlank(c)) break;
    }
    char token[64];
    int n = 0;
    // Stopping at '<' lets "trailer<<" be recognised without a space between; the bound of 62
    // leaves room for the terminating zero.
    while (c >= 0 && !pdfIsBlank(c) && c != '<' && n < 62) {
        token[n++] = char(c);
        c = fileGetc(ctx, f);
    }
    token[n] = 0;
    if (std::strcmp(token, "trailer") == 0) {
        // The '<' just consumed is the first of the dictionary's opening pair, so it must be put
        // back for the scan that follows.
        if (c == '<') pdfStepBack(ctx, f);
        *first = *count = -1;
        return 0;
    }
    // An empty token fails on its first character. The cap of 2^40 keeps the callers' first +
    // count and 20 * count well inside 64 bits.
    auto number = [](const char* t, int64_t* out) {
        if (!pdfIsDigit(uint8_t(*t))) return false;
        int64_t v = 0;
        for (; *t; ++t) {
            if (!pdfIsDigit(uint8_t(*t))) return false;
            v = v * 10 + (*t - '0');
            if (v > (int64_t(1) << 40)) return false;
        }
        *out = v;
        return true;
    };
    if (!number(token, first)) return E_ioerror;
    while (c == ' ') c = fileGetc(ctx, f);
    n = 0;
    while (c >= 0 && !pdfIsBlank(c) && n < 62) {
        token[n++] = char(c);
        c = fileGetc(ctx, f);
    }
    token[n] = 0;
    if (!number(token, count)) return E_ioerror;
    while (c == ' ') c = fileGetc(ctx, f);
    if (c >= 0 && c != 10 && c != 13) return E_ioerror;  // a third token
    while (c == 10 || c == 13) c = fileGetc(ctx, f);
    if (c >= 0) pdfStepBack(ctx, f);
    return 0;
}

// --- The chain ------------------------------------------------------------------------------

namespace {

// State of one walk along the chain, passed by reference through the recursion.
struct ChainReader {
    VmContext* ctx;
    VmValue file;
    VmFile* f;
    // Go through this field and keep no copy across a hidden stream: growTable may free the block
    // and put a larger one here. pdfReadXref frees or hands out this pointer for the same reason.
    PdfXref* table;
    // Borrowed from pdfReadXref; a section that uses it as its own trailer adds a reference first.
    VmValue newestTrailer;
    // Null when the caller wants no update offsets; the checks of revisionEnd are then skipped as
    // well.
    PdfOffsetSet* offsets;
    // Sections read: offset, and whether as a section of the chain (not
    // only as the hidden stream a classic trailer names by /XRefStm).
    std::vector<std::pair<int64_t, bool>> seen;
    int64_t dataPos = -1;  // the data of the last cross-reference stream read
    int64_t dataLength = -1;
};

// An entry a classic table set while its section is read: its section's
// hidden stream may still replace it when the table lists it as free.
constexpr int32_t kSetByThisTable = -2;

// The first 64 values live inline and the rest on the heap, in insertion order. A value already
// present is an error that ends the walk.
int offsetSetAdd(VmContext* ctx, PdfOffsetSet* s, int64_t v) {
    for (int32_t i = 0; i < s->count; ++i) {
        const int64_t have = i < 64 ? s->inlineValues[i] : s->heap[i - 64];
        if (have == v) return E_ioerror;
    }
    if (s->count < 64) {
        s->inlineValues[s->count++] = v;
        return 0;
    }
    const int32_t k = s->count - 64;
    // With count at 64, k is 0 and the capacity still 0, so the first block of 64 is allocated.
    // The set's fields change only after that succeeds, and whoever owns the set frees the heap
    // part.
    if (k >= s->heapCapacity) {
        void* block = s->heap;
        if (!memReallocPtr(ctx, &block, sizeof(int64_t) * size_t(s->heapCapacity + 64))) return E_VMerror;
        s->heap = static_cast<int64_t*>(block);
        s->heapCapacity += 64;
    }
    s->heap[k] = v;
    ++s->count;
    return 0;
}

// Reads decimal digits up to a CR or LF.
bool readDecimalLine(VmContext* ctx, VmFile* f, int64_t* out) {
    int c = fileGetc(ctx, f);
    while (c == ' ') c = fileGetc(ctx, f);
    if (!pdfIsDigit(c)) return false;
    int64_t v = 0;
    while (pdfIsDigit(c)) {
        v = v * 10 + (c - '0');
        // Checked after each digit, so the multiplication cannot overflow. A number that runs into
        // the end of the file without a line end is refused below.
        if (v > (int64_t(1) << 50)) return false;
        c = fileGetc(ctx, f);
    }
    while (c == ' ') c = fileGetc(ctx, f);
    if (c != 10 && c != 13) return false;
    *out = v;
    return true;
}

// Is there a /Linearized dictionary in the first 1,024 bytes?
bool isLinearized(VmContext* ctx, VmFile* f) {
    // The position is saved and restored because revisionEnd calls this in the middle of reading
    // the lines after a trailer.
    const int64_t back = fileTell(f);
    uint8_t head[1024];
    const int32_t n = pdfReadAt(ctx, f, 0, head, 1024);
    bool found = false;
    // Starts at 1 since the byte before "obj" is examined. Only the first object header found this
    // way counts: whatever its dictionary holds, the loop ends there.
    for (int32_t i = 1; i + 3 < n && !found; ++i) {
        if (head[i - 1] != ' ' || std::memcmp(head + i, "obj", 3) != 0) continue;
        const uint8_t after = head[i + 3];
        if (after != ' ' && after != 13 && after != 10 && after != '<') continue;
        if (fileSeek(ctx, f, i + 3)) break;
        const VmValue d = pdfScanDictBefore(ctx, vmVal(f), "endobj");
        if (vmIsCode(d)) break;
        found = vmIsInt(dictGet(ctx, vmDictOf(d), nameFromCString(ctx, "Linearized")));
        objRelease(ctx, d);
        break;
    }
    fileSeek(ctx, f, back);
    return found;
}

// After an older section's trailer: checks its startxref and "%%EOF" line and
// answers the end offset of the revision (the position after that line).
int revisionEnd(ChainReader& r, int64_t sectionOffset, int64_t namingOffset, bool isStream, int64_t* end) {
    // The file position is the input for a classic section, which arrives just past its
    // "startxref"; a stream section is repositioned from r.dataPos. The result is 0, 1 or an error
    // code.
    VmContext* ctx = r.ctx;
    VmFile* f = r.f;
    if (isStream) {
        // From the end of the stream data: endstream, endobj, then startxref.
        bool keywordRead = false;
        // With a known length, "endstream" is still ahead and is checked in the text below.
        // Without one, the sub-file is drained up to that keyword, which consumes it, so the check
        // is left out.
        if (r.dataLength >= 0) {
            if (fileSeek(ctx, f, r.dataPos + r.dataLength)) return E_ioerror;
        } else {
            if (fileSeek(ctx, f, r.dataPos)) return E_ioerror;
            const VmValue skip = filterOpenSubFile(ctx, r.file, reinterpret_cast<const uint8_t*>("endstream"), 9, 0, nullptr, 0, 0);
            if (vmIsCode(skip)) return int(skip);
            while (fileGetc(ctx, vmFileOf(skip)) >= 0) {
            }
            objRelease(ctx, skip);
            keywordRead = true;
        }
        const VmValue sub = filterOpenSubFile(ctx, r.file, reinterpret_cast<const uint8_t*>("startxref"), 9, 0, nullptr, 0, 0);
        if (vmIsCode(sub)) return int(sub);
        std::string text;
        for (int c; text.size() < 4096 && (c = fileGetc(ctx, vmFileOf(sub))) >= 0;) text.push_back(char(c));
        objRelease(ctx, sub);
        size_t i = 0;
        auto skipEnds = [&] {
            while (i < text.size() && (text[i] == 10 || text[i] == 13)) ++i;
        };
        if (!keywordRead) {
            skipEnds();
            if (text.compare(i, 9, "endstream") != 0) return E_ioerror;
            i += 9;
        }
        skipEnds();
        if (text.compare(i, 6, "endobj") != 0) return E_ioerror;
        i += 6;
        skipEnds();
        // Further text may stand between "endobj" and "startxref" if it is at least two bytes long
        // and ends in a CR or LF, so that "startxref" begins a line.
        if (i != text.size()) {
            if (text.size() - i < 2) return E_ioerror;
            const char last = text.back();
            if (last != 10 && last != 13) return E_ioerror;
        }
    }
    int64_t value;
    const int first = pdfSkipBlanks(ctx, f);
    if (first < 0) return E_ioerror;
    pdfStepBack(ctx, f);
    if (!readDecimalLine(ctx, f, &value)) return E_ioerror;
    // The number should name this very section. The offset of the section that linked here is
    // accepted too, but only in a linearized file, and gives result 1.
    if (value != sectionOffset) {
        if (value != namingOffset || !isLinearized(ctx, f)) return E_ioerror;
    }
    const int c = pdfSkipBlanks(ctx, f);
    if (c != '%') return E_ioerror;
    // pdfSkipBlanks has consumed the first percent sign, so only the rest of "%%EOF" is compared.
    if (!matchBytes(ctx, f, "%EOF")) return E_ioerror;
    const int e = fileGetc(ctx, f);
    if (e == 13) {
        if (fileGetc(ctx, f) != 10) pdfStepBack(ctx, f);
    } else if (e != 10) {
        return E_ioerror;
    }
    *end = fileTell(f);
    return value == sectionOffset ? 0 : 1;  // 1: linearized first-page section
}

// Reads the section at offset, then its hidden stream and the older sections;
// a hidden stream (viaXRefStm) gives its own /Prev in *hiddenPrev instead
// (-1 none, -2 not a number).
int pdfReadXrefSection(ChainReader& r, int64_t offset, int64_t namingOffset, bool viaXRefStm, bool namingFollowedStm,
                int64_t* pending, int depth, int64_t* hiddenPrev);

// Starts just past "xref" and parses no entry line, noting only where each should begin. On
// success the caller owns *trailer and the file stands beyond the trailer dictionary.
int readClassic(ChainReader& r, VmValue* trailer, std::vector<std::pair<int64_t, int64_t>>* subsections) {
    VmContext* ctx = r.ctx;
    VmFile* f = r.f;
    pdfSkipLine(ctx, f);
    for (;;) {
        int64_t first, count;
        if (const int e = pdfReadXrefSubsectionHeader(ctx, f, &first, &count)) return e;
        if (first < 0) break;
        // This check comes before the pair is recorded, so the recorded ranges can later be used
        // as table indexes without another test.
        if (first + count > r.table->count) return E_rangecheck;
        const int64_t start = fileTell(f);
        if (count > 0) subsections->push_back({first, count});
        for (int64_t i = 0; i < count; ++i) {
            PdfXrefEntry& en = r.table->entries[first + i];
            // An entry that a newer section has set is left alone. With start 1000 and first 5,
            // object 7 gets position 1000 + 20 * 2 = 1040; parseClassicLine corrects for leading
            // blanks later.
            if (en.pos == -1) {
                en.pos = start + 20 * i;
                en.kind = kSetByThisTable;
            }
        }
        if (fileSeek(ctx, f, start + 20 * count)) return E_ioerror;
    }
    const VmValue t = pdfScanDictBefore(ctx, r.file, "startxref");
    if (vmIsCode(t)) return int(t);
    *trailer = t;
    return 0;
}

// A hybrid file's hidden stream may list objects past the /Size of the
// classic trailer that names it (older readers never see them): the table
// grows to the stream's own /Size.
int growTable(ChainReader& r, int64_t size) {
    if (size <= r.table->count) return 0;
    if (size > kMaxXrefSize) return E_rangecheck;
    PdfXref* grown = newTable(r.ctx, size);
    if (!grown) return E_VMerror;
    // Copies the marks of the current classic section along with the entries. The old block is
    // freed only after the new one exists, so a failure leaves r.table valid for the caller's
    // cleanup.
    for (int32_t i = 0; i < r.table->count; ++i) grown->entries[i] = r.table->entries[i];
    memFree(r.ctx, r.table);
    r.table = grown;
    return 0;
}

// The file must stand at the "n g obj" header. *trailer is set as soon as the dictionary is
// scanned, so the caller has to release it even when a later step fails.
int readStreamSection(ChainReader& r, VmValue* trailer, bool hidden) {
    VmContext* ctx = r.ctx;
    VmFile* f = r.f;
    if (const int e = skipToObj(ctx, f)) return e;
    const VmValue d = pdfScanDictBefore(ctx, r.file, "stream");
    if (vmIsCode(d)) return int(d);
    *trailer = d;
    VmDict* dict = vmDictOf(d);
    // Moves past the line end after "stream", so that the position saved below is the first data
    // byte.
    pdfSkipLine(ctx, f);
    int64_t size;
    if (!pdfIntValue(dictGetSysName(ctx, dict, SN_Size), &size)) return E_typecheck;
    if (hidden)
        if (const int e = growTable(r, size)) return e;
    const VmValue w = dictGetSysName(ctx, dict, SN_W);
    if (!vmIsType(w, VT_ARRAY) || vmObj(w)->length != 3) return E_typecheck;
    int64_t widths[3];
    for (int i = 0; i < 3; ++i) {
        if (!pdfIntValue(objArrayGet(vmArr(w), i), &widths[i])) return E_typecheck;
        // Eight bytes fill the 64-bit accumulator, and three such fields fill the 24-byte row
        // buffer exactly.
        if (widths[i] < 0 || widths[i] > 8) return E_rangecheck;
    }
    // Rows: the /Index pairs, or 0 .. /Size - 1.
    std::vector<int64_t> pairs;
    const VmValue index = dictGetSysName(ctx, dict, SN_Index);
    if (index == VM_EMPTY) {
        pairs = {0, size};
    } else {
        if (!vmIsType(index, VT_ARRAY)) return E_typecheck;
        VmArray* a = vmArr(index);
        // An unpaired last element of /Index is ignored.
        for (int32_t i = 0; i + 1 < a->h.length; i += 2) {
            int64_t first, count;
            if (!pdfIntValue(objArrayGet(a, i), &first) || !pdfIntValue(objArrayGet(a, i + 1), &count)) return E_typecheck;
            if (first < 0 || count < 0) return E_rangecheck;
            pairs.push_back(first);
            pairs.push_back(count);
        }
    }
    // Stays -1 when /Length is absent or not an integer itself; the data then runs up to
    // "endstream".
    int64_t length = -1;
    pdfIntValue(dictGetSysName(ctx, dict, SN_Length), &length);
    r.dataPos = fileTell(f);
    r.dataLength = length;
    const VmValue raw = length >= 0
        ? filterOpenSubFile(ctx, r.file, nullptr, 0, length, nullptr, 0, 0)
        : filterOpenSubFile(ctx, r.file, reinterpret_cast<const uint8_t*>("endstream"), 9, 0, nullptr, 0, 0);
    if (vmIsCode(raw)) return int(raw);
    VmValue data = raw;
    const VmValue filter = dictGetSysName(ctx, dict, SN_Filter);
    if (!pdfAbsent(filter)) {
        data = filterApplyChain(ctx, raw, filter, dictGetSysName(ctx, dict, SN_DecodeParms), nullptr);
        // Released whether or not the filters opened; from here on only data is held and must be
        // released.
        objRelease(ctx, raw);
        if (vmIsCode(data)) return int(data);
    }
    const int rowBytes = int(widths[0] + widths[1] + widths[2]);
    std::vector<std::pair<int64_t, PdfXrefEntry>> sameSection;
    int e = 0;
    for (size_t p = 0; p < pairs.size() && !e; p += 2) {
        for (int64_t k = 0; k < pairs[p + 1]; ++k) {
            const int64_t num = pairs[p] + k;
            if (num >= r.table->count) {
                e = E_rangecheck;
                break;
            }
            uint8_t row[24];
            // When all three widths are 0 there is nothing to read, and each row gets the default
            // kind.
            if (rowBytes)
                if (const int re = fileReadBytes(ctx, data, row, rowBytes)) {
                    e = re;
                    break;
                }
            int at = 0;
            // Big-endian. With widths 1, 2, 1 the row 01 02 F4 00 gives kind 1, position 0x02F4 =
            // 756 and generation 0. A field of width 0 gives 0.
            auto field = [&](int64_t width) {
                uint64_t v = 0;
                for (int64_t i = 0; i < width; ++i) v = (v << 8) | row[at++];
                return v;
            };
            // A first width of 0 means the rows carry no kind, and kind 1 is assumed.
            const uint64_t kind = widths[0] ? field(widths[0]) : 1;
            const uint64_t pos = field(widths[1]);
            const uint64_t gen = field(widths[2]);
            // Dropping the sign bits keeps position and generation from being negative, so a
            // stored row cannot look unlisted or unparsed. Kinds above 2 are folded into 3.
            const PdfXrefEntry given{int64_t(pos & 0x7FFFFFFFFFFFFFFFull), int32_t(uint32_t(gen) & 0x7FFFFFFF),
                                     kind > 2 ? 3 : int32_t(kind)};
            PdfXrefEntry& en = r.table->entries[num];
            if (en.pos == -1) {
                en = given;
            } else if (hidden && en.kind == kSetByThisTable) {
                // The naming table's line is read once the stream is done with the file.
                sameSection.emplace_back(num, given);
            }
        }
    }
    objRelease(ctx, data);
    if (e) return e;
    // A hybrid section's table lists the objects it hides in its stream as
    // free (older readers skip them); the stream's rows take those entries.
    for (const auto& [num, given] : sameSection) {
        PdfXrefEntry& en = r.table->entries[num];
        int64_t at = en.pos, offset;
        int32_t gen, kind;
        // Parsing seeks in the file, hence the wait until the data stream is released. An "n" line
        // or an unreadable one keeps the classic entry; only an "f" line gives way to the stream's
        // row.
        if (parseClassicLine(ctx, f, &at, &offset, &gen, &kind) && kind == 0) en = given;
    }
    return 0;
}

// Recursion goes from newer to older, so entries are filled on the way down and offsets are added
// on the way back. A namingOffset of -1 marks the newest section. *pending carries a revision end
// from a linearized first-page section to the next older one, and namingFollowedStm tells that the
// newer section also named a hidden stream.
int pdfReadXrefSection(ChainReader& r, int64_t offset, int64_t namingOffset, bool viaXRefStm, bool namingFollowedStm,
                int64_t* pending, int depth, int64_t* hiddenPrev) {
    VmContext* ctx = r.ctx;
    VmFile* f = r.f;
    if (depth > kMaxSections) return E_ioerror;
    bool readBefore = false;
    for (const auto& [s, asChain] : r.seen) {
        if (s != offset) continue;
        // Back to a section of the chain: a cycle. A stream read before only
        // as a hidden one is read again as a section of the chain.
        if (asChain || viaXRefStm) return E_ioerror;
        readBefore = true;
    }
    if (readBefore) {
        // From now on a further visit to this offset counts as a cycle.
        for (auto& seen : r.seen)
            if (seen.first == offset) seen.second = true;
    } else {
        r.seen.push_back({offset, !viaXRefStm});
    }
    if (fileSeek(ctx, f, offset)) return E_ioerror;
    const int c = pdfSkipBlanks(ctx, f);
    if (c < 0) return E_ioerror;
    pdfStepBack(ctx, f);
    VmValue trailer = 0;
    int e;
    const bool newest = namingOffset == -1 && !viaXRefStm;
    bool isStream = false;
    std::vector<std::pair<int64_t, int64_t>> subsections;
    if (matchBytes(ctx, f, "xref")) {
        e = readClassic(r, &trailer, &subsections);
        // pdfReadXref has already scanned this trailer, so the fresh copy is dropped for the
        // shared one. The added reference balances the release at the end.
        if (!e && newest) {
            objRelease(ctx, trailer);
            trailer = r.newestTrailer;
            objAddRef(trailer);
        }
    } else {
        isStream = true;
        e = readStreamSection(r, &trailer, viaXRefStm);
    }
    // The marks of the entries this table set last while its hidden stream is read.
    auto unmark = [&] {
        for (const auto& [first, count] : subsections)
            for (int64_t i = 0; i < count; ++i) {
                PdfXrefEntry& en = r.table->entries[first + i];
                if (en.kind == kSetByThisTable) en.kind = -1;
            }
        subsections.clear();
    };
    if (e) {
        unmark();
        // Still 0 when the section failed before its dictionary was scanned.
        if (trailer) objRelease(ctx, trailer);
        return e;
    }
    // The end of this revision, for the offsets of incremental updates; it is
    // added after the older revisions, so that the oldest comes first.
    int64_t revisionEndOffset = -1;
    bool addEnd = false;
    if (r.offsets && !newest && !viaXRefStm) {
        int64_t end = 0;
        // A waiting end offset is taken over as this section's own, without reading the lines
        // after its trailer.
        if (*pending >= 0) {
            revisionEndOffset = *pending;
            addEnd = !namingFollowedStm;
            *pending = -1;
        } else {
            // Result 1 postpones the end offset to the next older section; result 0 keeps it here.
            // In both cases where an end is kept, it is not added if the newer section named a
            // hidden stream.
            const int k = revisionEnd(r, offset, namingOffset, isStream, &end);
            if (k < 0 || (k != 0 && k != 1)) e = k;
            else if (k == 1) *pending = end;
            else revisionEndOffset = end, addEnd = !namingFollowedStm;
        }
        if (e) {
            unmark();
            objRelease(ctx, trailer);
            return e;
        }
    }
    VmDict* td = vmDictOf(trailer);
    const VmValue prev = dictGetSysName(ctx, td, SN_Prev);
    if (viaXRefStm) {
        // A hidden stream's own links are not the chain's: its /Prev is taken
        // only by a trailer that has none.
        int64_t p;
        *hiddenPrev = prev == VM_EMPTY ? -1 : pdfIntValue(prev, &p) && p >= 0 ? p : -2;
        unmark();
        objRelease(ctx, trailer);
        return 0;
    }
    int64_t next;
    bool followedStm = false;
    int64_t streamPrev = -1;
    const VmValue stm = dictGetSysName(ctx, td, SN_XRefStm);
    if (pdfIntValue(stm, &next)) {
        // Its rows come before the older sections'. A stream an earlier
        // trailer of the chain named too gives nothing new.
        bool known = false;
        for (const auto& seen : r.seen) known = known || seen.first == next;
        if (!known) e = pdfReadXrefSection(r, next, offset, true, false, pending, depth + 1, &streamPrev);
        followedStm = true;
    }
    // Has to come after the hidden stream, which looks for the marks, and before the older
    // sections, whose hidden streams must not replace this table's entries.
    unmark();
    if (!e) {
        // The trailer's own /Prev takes precedence; the hidden stream's link is followed only when
        // there is none. Neither link ends the chain.
        if (prev != VM_EMPTY) {
            if (!pdfIntValue(prev, &next)) e = E_ioerror;
            else e = pdfReadXrefSection(r, next, offset, false, followedStm, pending, depth + 1, nullptr);
        } else if (streamPrev == -2) {
            e = E_ioerror;
        } else if (streamPrev >= 0) {
            e = pdfReadXrefSection(r, streamPrev, offset, false, true, pending, depth + 1, nullptr);
        }
    }
    if (!e && addEnd) e = offsetSetAdd(ctx, r.offsets, revisionEndOffset);
    objRelease(ctx, trailer);
    return e;
}

}  // namespace

// The file must stand at the newest section. A first pass finds its trailer, because the table
// cannot be allocated before /Size is known; the second walks the chain from the same offset. On
// success the caller owns *table and *trailer; on failure both are released here and the two
// outputs stay unset.
int pdfReadXref(VmContext* ctx, VmValue file, PdfXref** table, VmValue* trailer, int64_t* newestOffset, int* isStream,
                PdfOffsetSet* offsets) {
    VmFile* f = vmFileOf(file);
    const int64_t depth = vmStackCount(ctx);
    const int64_t sectionOffset = fileTell(f);
    // Brings the interpreter's stack back to its height on entry, dropping whatever a failed scan
    // left there.
    auto fail = [&](int e) {
        while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
        return e;
    };
    const int c = pdfSkipBlanks(ctx, f);
    if (c < 0) return fail(E_ioerror);
    pdfStepBack(ctx, f);
    *newestOffset = fileTell(f);
    VmValue t;
    *isStream = 0;
    if (matchBytes(ctx, f, "xref")) {
        pdfSkipLine(ctx, f);
        for (;;) {
            int64_t first, count;
            if (const int e = pdfReadXrefSubsectionHeader(ctx, f, &first, &count)) return fail(e);
            if (first < 0) break;
            // The first pass only needs the trailer, so the entry lines are jumped over at 20
            // bytes each.
            if (fileSeek(ctx, f, fileTell(f) + 20 * count)) return fail(E_ioerror);
        }
        t = pdfScanDictBefore(ctx, file, "startxref");
        if (vmIsCode(t)) return fail(int(t));
    } else {
        if (const int e = skipToObj(ctx, f)) return fail(e);
        t = pdfScanDictBefore(ctx, file, "stream");
        if (vmIsCode(t)) return fail(int(t));
        *isStream = 1;
    }
    int64_t size;
    if (const int e = trailerSize(ctx, t, &size)) {
        objRelease(ctx, t);
        return fail(e);
    }
    PdfXref* tab = newTable(ctx, size);
    if (!tab) {
        objRelease(ctx, t);
        return fail(E_VMerror);
    }
    ChainReader r{ctx, file, f, tab, t, offsets, {}};
    int64_t pending = -1;
    const int e = pdfReadXrefSection(r, sectionOffset, -1, false, false, &pending, 0, nullptr);
    if (e) {
        // Frees r.table, not tab, which may be stale after growTable.
        memFree(ctx, r.table);
        objRelease(ctx, t);
        return fail(e);
    }
    *table = r.table;
    *trailer = t;
    return 0;
}

// --- Lazy classic entries ------------------------------------------------------------------

int pdfLoadXrefEntries(VmContext* ctx, PdfFile* pf, int32_t objNum) {
    PdfXref* t = pf->xref;
    if (objNum < 0 || objNum >= t->count) return E_rangecheck;
    // Already parsed, or filled from a stream row.
    if (t->entries[objNum].gen != -1) return 0;
    if (t->entries[objNum].pos < 0) return E_rangecheck;
    VmFile* f = pdfRawFile(pf);
    // Rounds down to a multiple of 32: object 70 gives 64 to 95, or 64 to 79 in a table of 80
    // entries. Neighbours are thus parsed in the same call.
    const int32_t start = objNum & ~31;
    const int32_t end = start + 32 < t->count ? start + 32 : t->count;
    for (int32_t n = start; n < end; ++n) {
        PdfXrefEntry& en = t->entries[n];
        if (en.gen != -1 || en.pos < 0 || en.kind != -1) continue;
        int64_t at = en.pos, offset;
        int32_t gen, kind;
        const bool ok = parseClassicLine(ctx, f, &at, &offset, &gen, &kind);
        // The position changes its meaning here, from that of the entry line to the offset in the
        // entry. On failure it keeps the place reached past any blanks, and the generation stays
        // -1.
        if (ok) en = PdfXrefEntry{offset, gen, kind};
        else en.pos = at;
        if (!ok) {
            // With repair on, an unreadable line of another object gives a warning and ends the
            // block with success; lines not reached stay unparsed for a later call. The requested
            // object's own bad line is a syntax error.
            if (n != objNum && pdfRepairOn(ctx)) {
                char text[160];
                // Every doubled percent sign prints as one, so each bracket of the message carries
                // two.
                std::snprintf(text, sizeof text,
                              "%%%%[ Warning: Could not load xref object %d ]%%%%\n%%%%[ Attempting recovery... ]%%%%\n", n);
                pdfMessage(ctx, text);
                return 0;
            }
            if (n >= objNum || !pdfRepairOn(ctx)) return E_syntaxerror;
        }
    }
    return t->entries[objNum].gen == -1 ? E_syntaxerror : 0;
}

int pdfXrefEntryInfo(VmContext* ctx, PdfFile* pf, int32_t objNum, int* kind, int64_t* position, int32_t* gen) {
    PdfXref* t = pf->xref;
    // A number outside the table is no error: it gives kind 4, and *position and *gen are not
    // written.
    if (objNum < 0 || objNum >= t->count) {
        *kind = 4;
        return 0;
    }
    // Classic entries are parsed on first use. Unknown kinds, such as the -1 of a line with
    // neither "n" nor "f", are reported as 3 below.
    if (t->entries[objNum].gen == -1)
        if (const int e = pdfLoadXrefEntries(ctx, pf, objNum)) return e;
    const PdfXrefEntry& en = t->entries[objNum];
    *kind = en.kind < 0 || en.kind > 2 ? 3 : en.kind;
    *position = en.pos;
    *gen = en.gen;
    return 0;
}

// --- Header and trailer ------------------------------------------------------------------

int64_t pdfFindStartxref(VmContext* ctx, VmFile* f, int64_t length) {
    // Only the last 4,096 bytes are searched, or the whole file if it is shorter.
    const int32_t n = int32_t(length < 4096 ? length : 4096);
    uint8_t tail[4096];
    if (pdfReadAt(ctx, f, length - n, tail, n) != n) return -1;
    // Searches backwards, so the last "%%" in the file decides: if it does not begin "%%EOF" the
    // result is -1, even when a proper marker stands earlier.
    int32_t i = n - 2;
    while (i >= 0 && !(tail[i] == '%' && tail[i + 1] == '%')) --i;
    if (i < 0 || i + 5 > n || std::memcmp(tail + i, "%%EOF", 5) != 0) return -1;
    // Nine bytes before the marker is the last place where the word fits. For "startxref", 1234
    // and "%%EOF" on three lines the result is 1234.
    int32_t k = i - 9;
    while (k >= 0 && std::memcmp(tail + k, "startxref", 9) != 0) --k;
    if (k < 0) return -1;
    k += 9;
    while (k < n && !pdfIsWhite(tail[k])) ++k;
    while (k < n && pdfIsBlank(tail[k])) ++k;
    int64_t v = 0;
    bool any = false;
    // The bound stops the loop long before the value could overflow. No digits, or the value 0,
    // gives -1.
    while (k < n && pdfIsDigit(tail[k]) && v < (int64_t(1) << 50)) {
        v = v * 10 + (tail[k++] - '0');
        any = true;
    }
    return any && v > 0 ? v : -1;
}

int pdfScanHeaderTrailer(VmContext* ctx, VmValue file, int64_t* offset) {
    // Success with *offset at -1 means that no start offset is available. An error is returned
    // only when the first 4,096 bytes hold no "%PDF-" at all.
    VmFile* f = vmFileOf(file);
    *offset = -1;
    const int64_t length = pdfFileLength(ctx, f);
    if (length < 0) return 0;
    uint8_t head[4096];
    const int32_t n = pdfReadAt(ctx, f, 0, head, int32_t(length < 4096 ? length : 4096));
    if (n < 0) return 0;
    if (n < 5 || std::memcmp(head, "%PDF-", 5) != 0) {
        // A header that does not start at byte 0 is accepted, but the trailer is then not searched
        // and *offset stays -1.
        for (int32_t i = 0; i + 5 <= n; ++i)
            if (std::memcmp(head + i, "%PDF-", 5) == 0) return 0;
        return E_ioerror;
    }
    *offset = pdfFindStartxref(ctx, f, length);
    return 0;
}

// Answers a new array of end offsets, oldest revision first, or an error code as the value. The
// newest section adds none, so a file without updates gives an empty array, as does a negative
// startxref.
VmValue pdfCollectUpdateOffsets(VmContext* ctx, VmValue file, int64_t startxref) {
    std::vector<int64_t> values;
    int first = 0;
    if (startxref >= 0) {
        PdfOffsetSet set{};
        PdfXref* table = nullptr;
        VmValue trailer = 0;
        int64_t newest;
        int isStream;
        VmFile* f = vmFileOf(file);
        first = fileSeek(ctx, f, startxref) ? E_ioerror
                                             : pdfReadXref(ctx, file, &table, &trailer, &newest, &isStream, &set);
        if (!first) {
            for (int32_t i = 0; i < set.count; ++i) values.push_back(i < 64 ? set.inlineValues[i] : set.heap[i - 64]);
            memFree(ctx, table);
            objRelease(ctx, trailer);
        }
        // Done on both paths, since a failed walk may already have filled the heap part.
        memFree(ctx, set.heap);
        if (first) {
            // A chain that reads without the checks fails with the first error.
            const int second = fileSeek(ctx, f, startxref) ? E_ioerror
                                                            : pdfReadXref(ctx, file, &table, &trailer, &newest, &isStream, nullptr);
            // With no offset set the checks after each trailer are skipped. If this walk succeeds,
            // one of those checks was the cause and its error is returned; if it fails too, the
            // result is an empty array.
            if (!second) {
                memFree(ctx, table);
                objRelease(ctx, trailer);
                return VmValue(first);
            }
        }
    }
    VmArray* a = vmNewArray(ctx, int64_t(values.size()), vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (size_t i = 0; i < values.size(); ++i) {
        const VmValue v = pdfMakeInt(ctx, values[i]);
        if (vmIsCode(v)) {
            // The array is not handed out half filled; the error value takes its place.
            objRelease(ctx, vmVal(a));
            return v;
        }
        a->elems[i] = v;
    }
    return vmVal(a);
}
