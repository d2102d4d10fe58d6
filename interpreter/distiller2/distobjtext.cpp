// The PDF text of values: numbers with their decimals rules, names with "#"
// escapes, references, dictionaries and arrays, and the MSB-first bit writer.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "distiller2.h"
#include "distprivate.h"

namespace {

// Empty text returns before the file is touched, so callers can pass a length that came out as
// zero.
int writeText(VmContext* ctx, VmValue file, const char* text, size_t length) {
    if (length == 0) return 0;
    return fileWriteBytes(ctx, file, reinterpret_cast<const uint8_t*>(text), int32_t(length));
}
int writeText(VmContext* ctx, VmValue file, const char* text) { return writeText(ctx, file, text, std::strlen(text)); }

// 10^n built as a single-precision float by repeated squaring.
float powerOfTen(int n) {
    // The squares 10, 100, 10^4 and so on are multiplied in where n has a one bit: n = 5 (binary
    // 101) gives 10 * 10^4. A negative n would become a huge unsigned count, so callers keep n at
    // zero or more.
    float result = 1.0f, base = 10.0f;
    for (unsigned e = unsigned(n); e; e >>= 1) {
        if (e & 1) result *= base;
        base *= base;
    }
    return result;
}

// Invalid UTF-8 becomes blanks.
void toBlank(const void*, UConverterToUnicodeArgs* args, const char*, int32_t, UConverterCallbackReason reason,
             UErrorCode* error) {
    // The reasons above UCNV_IRREGULAR are reset, close and clone notices, not bad input, and must
    // put nothing into the output.
    if (reason > UCNV_IRREGULAR) return;
    static const UChar kBlank = 0x20;
    *error = U_ZERO_ERROR;
    // Clearing the error first is what lets the conversion go on after the bad sequence; left set,
    // it would end there as a failure.
    ucnv_cbToUWriteUChars(args, &kBlank, 1, 0, error);
}

// The name's bytes read as UTF-8, invalid sequences replaced by blanks.
bool rewriteAsUtf8(const uint8_t* text, size_t length, std::vector<uint8_t>* out) {
    UErrorCode error = U_ZERO_ERROR;
    UConverter* conv = ucnv_open("UTF-8", &error);
    if (U_FAILURE(error)) return false;
    ucnv_setToUCallBack(conv, toBlank, nullptr, nullptr, nullptr, &error);
    // Room for two UTF-16 units per input byte and a terminator, so an empty text still gets a
    // buffer.
    std::vector<UChar> wide(length * 2 + 1);
    int32_t n = 0;
    if (U_SUCCESS(error))
        n = ucnv_toUChars(conv, wide.data(), int32_t(wide.size()), reinterpret_cast<const char*>(text), int32_t(length),
                          &error);
    // Closed before the error is looked at, so the converter is released on the failing path too.
    ucnv_close(conv);
    if (U_FAILURE(error)) return false;
    int32_t bytes = 0;
    error = U_ZERO_ERROR;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
    // units, so this size covers any result plus a terminator. The resize below then cuts it to
    // the bytes written.
    out->assign(size_t(n) * 3 + 1, 0);
    u_strToUTF8(reinterpret_cast<char*>(out->data()), int32_t(out->size()), &bytes, wide.data(), n, &error);
    if (U_FAILURE(error)) return false;
    out->resize(size_t(bytes));
    return true;
}

// Containers open on the walk, to refuse a value that holds itself, and the containers written so
// far: a value that shares its parts (each array holding the one before twice) is written out
// whole every time it is met, so a small job could ask for more text than any file holds.
constexpr uint64_t kMaxContainersPerValue = uint64_t(1) << 20;
// One Walk serves one top-level value. Entries of "open" are pushed and popped around each
// container, while "containers" only grows, so wide sharing is caught even where nesting stays
// shallow.
struct Walk {
    std::vector<const void*> open;
    uint64_t containers = 0;
};

// Compares storage addresses, not contents: two equal but separate containers may nest. The linear
// search stays short because the nesting limit bounds the list.
bool sameOpen(const Walk& w, const void* key) {
    for (const void* p : w.open)
        if (p == key) return true;
    return false;
}

int writeValue(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmValue v, int blank,
               Walk* walk);

// Writes keys and values without the brackets, which belong to writeDict. It stops at the first
// error, so part of the entries may already be in the file.
int writeEntries(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmDict* dict, int lines,
                 Walk* walk) {
    VmDictStorage* st = dict->storage;
    // A PDF dictionary's keys are names: entries under other keys (numbers, arrays, dictionaries
    // a job put there) are left out. Composite keys take their slots by their addresses, which
    // moves the names beside them, so a dictionary that held such keys is written in the order
    // of its names' text.
    std::vector<uint32_t> slots;
    slots.reserve(st->count);
    bool others = false;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue key = st->keys[i];
        // Slots that hold no entry: unused, null or marked empty.
        if (key == 0 || vmLiteral(key) == VM_NULL || key == VM_EMPTY) continue;
        if (vmIsName(key))
            slots.push_back(i);
        else
            others = true;
    }
    // Dictionaries with name keys only keep their slot order. In the sorted case bytes are
    // compared first and the shorter name wins a tie, so "AB" comes before "ABC".
    if (others)
        std::sort(slots.begin(), slots.end(), [st](uint32_t a, uint32_t b) {
            const VmValue x = st->keys[a], y = st->keys[b];
            const size_t n = std::min(nameLength(x), nameLength(y));
            const int c = std::memcmp(nameText(x), nameText(y), n);
            return c != 0 ? c < 0 : nameLength(x) < nameLength(y);
        });
    for (uint32_t i : slots) {
        // The key is made literal because writeValue turns an executable name into an object
        // reference.
        if (int e = writeValue(ctx, content, objectNumber, file, vmLiteral(st->keys[i]), 0, walk)) return e;
        // The value asks for a leading blank, which numbers, keywords and references use; names
        // and strings begin with their own delimiter and ignore it. This gives "/Count 3" but
        // "/Type/Page".
        if (int e = writeValue(ctx, content, objectNumber, file, st->values[i], 1, walk)) return e;
        if (lines)
            if (int e = writeText(ctx, file, "\n", 1)) return e;
    }
    return 0;
}

// The key on the walk is the dictionary's storage, so two dictionary objects over the same storage
// count as one. The container count is raised only once the nesting and cycle tests have passed,
// and the pop runs on errors as well.
int writeDict(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmDict* dict, int lines,
              int brackets, Walk* walk) {
    if (walk->open.size() >= size_t(kDistMaxNesting) || sameOpen(*walk, dict->storage) ||
        ++walk->containers > kMaxContainersPerValue)
        return E_limitcheck;
    walk->open.push_back(dict->storage);
    int e = brackets ? writeText(ctx, file, lines ? "<<\n" : "<<") : 0;
    if (!e) e = writeEntries(ctx, content, objectNumber, file, dict, lines, walk);
    if (!e && brackets) e = writeText(ctx, file, lines ? ">>\n" : ">>");
    walk->open.pop_back();
    return e;
}

// "/%%!/n,g": a reference by number; false when the text is not of that form.
bool parseNumberRef(const char* text, size_t length, long* number, long* generation) {
    static const char kPrefix[] = "/%%!/";
    // The length test must come first, since the compare reads five bytes.
    if (length < 5 || std::memcmp(text, kPrefix, 5) != 0) return false;
    size_t i = 5;
    // Reads at most ten digits and fails on none. An eleventh digit stays unread, so the test for
    // the comma or for the end of the text then rejects the whole name.
    auto digits = [&](long* out) {
        const size_t start = i;
        long v = 0;
        while (i < length && text[i] >= '0' && text[i] <= '9' && i - start < 10) v = v * 10 + (text[i++] - '0');
        *out = v;
        return i > start;
    };
    // The whole text must match: "/%%!/12,0" gives number 12 and generation 0, while "/%%!/12" or
    // anything after the generation fails.
    if (!digits(number) || i >= length || text[i++] != ',' || !digits(generation) || i != length) return false;
    return true;
}

// Writes "n g R" for a name. The numeric form is taken as it stands, without looking up an object;
// any other name must resolve to an object of the job.
int writeReference(VmContext* ctx, DistContent* content, VmValue file, VmValue name, int blank) {
    const char* text = nameText(name);
    const size_t length = nameLength(name);
    long number = 0, generation = 0;
    if (length >= 5 && std::memcmp(text, "/%%!/", 5) == 0) {
        if (!parseNumberRef(text, length, &number, &generation)) return E_rangecheck;
    } else {
        DistObject* object = nullptr;
        const int e = distNamedObject(ctx, content, name, &object);
        if (e) return e;
        if (!object) return E_VMerror;
        // An object may be referred to before it has a number. The number reserved here is stored
        // in the object, so later references to it agree with this one.
        if (object->number <= 0) {
            const int32_t n = distReserveObjectNumber(ctx, content->job);
            if (n < 0) return E_VMerror;
            object->number = n;
        }
        number = object->number;
        generation = object->generation;
    }
    std::snprintf(content->line, sizeof content->line, "%s%ld %ld R", blank ? " " : "", number, generation);
    return writeText(ctx, file, content->line);
}

// A literal array is written in square brackets, an executable one as its single element alone.
// Both go through the same nesting, cycle and count checks.
int writeArray(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmArray* a, int blank,
               Walk* walk) {
    const void* key = a->elems;
    // An empty array has no elements that could lead back to it, so its element pointer is not
    // compared with the open ones.
    if (walk->open.size() >= size_t(kDistMaxNesting) || (a->h.length > 0 && sameOpen(*walk, key)) ||
        ++walk->containers > kMaxContainersPerValue)
        return E_limitcheck;
    if (a->h.attrs & A_EXEC) {
        // A procedure of one element stands for that element (a named object).
        if (a->h.length != 1) return E_rangecheck;
        walk->open.push_back(key);
        // The caller's blank is handed on, because the element takes the place of the procedure:
        // {name} is written like the bare executable name.
        const int e = writeValue(ctx, content, objectNumber, file, objArrayGet(a, 0), blank, walk);
        walk->open.pop_back();
        return e;
    }
    walk->open.push_back(key);
    int e = writeText(ctx, file, "[", 1);
    // The first element follows the bracket directly and later ones ask for a blank: "[1 2 3]",
    // but "[/A/B]" for names.
    for (int64_t i = 0; !e && i < a->h.length; ++i)
        e = writeValue(ctx, content, objectNumber, file, objArrayGet(a, i), i > 0, walk);
    if (!e) e = writeText(ctx, file, "]", 1);
    walk->open.pop_back();
    return e;
}

// Dispatches on the kind of value and recurses through writeArray and writeDict. The shared
// content->line is only scratch: each text is written out before anything else can fill it again.
// Kinds with no PDF form end in E_typecheck.
int writeValue(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmValue v, int blank,
               Walk* walk) {
    const char* lead = blank ? " " : "";
    char* line = content->line;
    if (vmIsInt(v)) {
        std::snprintf(line, sizeof content->line, "%s%d", lead, vmIntOf(v));
        return writeText(ctx, file, line);
    }
    if (vmIsTagged(v)) {
        const VmValue lit = vmLiteral(v);
        if (lit == VM_TRUE || lit == VM_FALSE || lit == VM_NULL) {
            std::snprintf(line, sizeof content->line, "%s%s", lead,
                          lit == VM_TRUE ? "true" : lit == VM_FALSE ? "false" : "null");
            return writeText(ctx, file, line);
        }
        if (vmIsName(v)) {
            // Executable names are references to objects; literal names are PDF names.
            if (v & VM_EXECBIT) return writeReference(ctx, content, file, lit, blank);
            if (int e = distFormatName(ctx, content->job, v, line, sizeof content->line)) return e;
            return writeText(ctx, file, line);
        }
        return E_typecheck;
    }
    if (!vmIsHeap(v)) return E_typecheck;
    switch (vmObj(v)->type) {
    case VT_REAL: {
        // A heap number may hold an integer instead of a float, and reading the wrong member would
        // give a meaningless value.
        const double x = vmIsBoxedInt(v) ? double(vmRealOf(v)->i) : double(vmRealOf(v)->f);
        char buffer[kDistNumberBuffer];
        char* first = nullptr;
        if (int e = distFormatNumber(ctx, content, x, 5, buffer, sizeof buffer, &first)) return e;
        if (blank)
            if (int e = writeText(ctx, file, " ", 1)) return e;
        // distFormatNumber ends its text with a blank, which is dropped here because separators in
        // values come before an element, not after it.
        return writeText(ctx, file, first, std::strlen(first) - 1);
    }
    case VT_STRING: return distWriteStringValue(ctx, content, objectNumber, file, vmStr(v));
    case VT_ARRAY: return writeArray(ctx, content, objectNumber, file, vmArr(v), blank, walk);
    case VT_DICT: {
        VmDict* d = vmDictOf(v);
        // More than six entries are written one per line, smaller dictionaries on a single line.
        return writeDict(ctx, content, objectNumber, file, d, d->storage->count > 6, 1, walk);
    }
    default: return E_typecheck;
    }
}

}  // namespace

int distSetMessage(VmContext* ctx, const char* text) {
    KPL::domJobSetMessage(ctx, text);
    return 0;
}

// Fills the buffer from its end towards its start, so *first points somewhere inside it and is
// valid only as long as the buffer. The text ends in a blank and a terminator: 12.5 at 5 decimals
// gives r = 50000, loses its trailing zeros and becomes "12.5 ".
int distFormatNumber(VmContext* ctx, DistContent* content, double value, int decimals, char* buffer, size_t size,
                     char** first) {
    if (!std::isfinite(value)) return E_rangecheck;
    // Beyond 9 decimals the single-precision scaling has nothing left to give.
    int n = decimals < 0 ? 0 : decimals > 9 ? 9 : decimals;
    const bool negative = value < 0;
    const double a = std::fabs(value);
    double i = std::floor(a);
    const double f = a - i;
    // Small fractions get two more places to keep significant digits: 0.05 at 5 decimals is scaled
    // by 10^7 to 500000 and written as "0.05".
    if (i == 0 && f != 0 && f < double(0.1f)) n += 2;
    int64_t r = int64_t(std::round(double(float(f * double(powerOfTen(n))))));
    // Above 10 a lone unit in the last place, or a run of nines, is treated as rounding noise: at
    // 5 decimals 12.00001 becomes 12 and 12.99999 becomes 13, while 10.00001 is kept.
    if (n >= 4 && i > 10) {
        if (r == 1) r = 0;
        if ((n == 4 && r == 9999) || (n == 5 && r == 99999)) {
            r = 0;
            i += 1;
        }
    }
    if (size < 4) return E_limitcheck;
    char* p = buffer + size;
    *--p = '\0';
    *--p = ' ';
    // Taken before the sign is considered, so a tiny negative value that rounds away is written as
    // "0", never "-0".
    if (i == 0 && r == 0) {
        *--p = '0';
        *first = p;
        return 0;
    }
    bool fraction = false;
    if (r != 0) {
        for (int k = 0; k < n; ++k) {
            const int digit = int(r % 10);
            r /= 10;
            if (digit < 0 || digit > 9) return E_rangecheck;
            // Zeros are skipped until the first nonzero digit from the right, which trims the
            // fraction; zeros after that are kept, as in 0.05.
            if (digit == 0 && !fraction) continue;
            if (p == buffer) return E_limitcheck;
            *--p = char('0' + digit);
            fraction = true;
        }
        if (fraction) {
            if (p == buffer) return E_limitcheck;
            *--p = '.';
        }
        // A fraction that rounded up to one leaves a carry: 0.999999 at 5 decimals gives r =
        // 100000, five skipped zeros and a remaining 1, so the result is "1".
        if (r > 0) i += double(r);
    }
    // Only numbers written without a fraction count as integers here, and a null content skips the
    // check. When both modes are set, the PDF/X message is the one given.
    if (content && !fraction && i > 2147483647.0) {
        const int x = distPdfXMode(content->job), pdfa = distPdfAMode(content->job);
        if (x || pdfa) {
            distSetMessage(ctx, x ? "PDF/X: Integer limit exceeded" : "PDF/A: Integer limit exceeded");
            return E_limitcheck;
        }
    }
    // Readers take integers only as 64-bit values: past that the number keeps every digit as a real.
    if (!fraction && i >= 9223372036854775808.0) {
        if (size_t(p - buffer) < 2) return E_limitcheck;
        *--p = '0';
        *--p = '.';
    }
    // The integer part exactly, whatever its size: the C library prints every digit of an integral double.
    char digits[kDistNumberBuffer];
    const int count = std::snprintf(digits, sizeof digits, "%.0f", i);
    if (count <= 0 || size_t(count) >= sizeof digits) return E_limitcheck;
    // Room for the sign is checked together with the digits, so the minus below needs no test of
    // its own.
    if (size_t(p - buffer) < size_t(count) + (negative ? 1 : 0)) return E_limitcheck;
    p -= count;
    std::memcpy(p, digits, size_t(count));
    if (negative) *--p = '-';
    *first = p;
    return 0;
}

// Writes the slash, the escaped bytes and a terminator: "A B" becomes "/A#20B". With a null state
// neither the PDF/A length limit nor the UTF-8 rewriting applies.
int distFormatName(VmContext* ctx, DistState* state, VmValue name, char* buffer, size_t size) {
    const uint8_t* text = reinterpret_cast<const uint8_t*>(nameText(name));
    size_t length = nameLength(name);
    // The limit counts the name's own bytes, before any rewriting or escaping.
    if (state && distPdfAMode(state) && length > 127) {
        distSetMessage(ctx, "PDF/A: A PDF name object would be too long");
        return E_limitcheck;
    }
    if (size < 3) return E_limitcheck;
    size_t o = 0;
    buffer[o++] = '/';
    // An empty name is a lone slash, and the blank keeps following text from being read as part of
    // it. These two characters and the terminator are the three bytes required above.
    if (length == 0) {
        buffer[o++] = ' ';
        buffer[o] = '\0';
        return 0;
    }
    std::vector<uint8_t> utf8;
    // Pure ASCII is already valid UTF-8, so only names with a high byte pay for the conversion.
    // The vector is declared outside this block because text points into it during the loop below.
    if (state && distPdfXMode(state) == 4) {
        bool high = false;
        for (size_t k = 0; k < length && !high; ++k) high = text[k] >= 0x80;
        if (high) {
            if (!rewriteAsUtf8(text, length, &utf8)) return E_VMerror;
            text = utf8.data();
            length = utf8.size();
        }
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t k = 0; k < length; ++k) {
        // Each byte, even a plain one, needs room for a full three-character escape and the
        // terminator.
        if (o + 3 >= size) return E_limitcheck;
        const uint8_t c = text[k];
        // The range tests come before strchr, which would also match a zero byte against the end
        // of its list.
        if (c <= 0x20 || c >= 0x7F || std::strchr("#%()/<>[]{}", c)) {
            buffer[o++] = '#';
            buffer[o++] = kHex[c >> 4];
            buffer[o++] = kHex[c & 15];
        } else {
            buffer[o++] = char(c);
        }
    }
    buffer[o] = '\0';
    return 0;
}

int distWriteValue(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmValue value, int blank) {
    Walk walk;
    return writeValue(ctx, content, objectNumber, file, value, blank, &walk);
}

// Encrypts the string with the cipher for its object number when the job has security, then leaves
// the PDF string syntax to distWriteString. That order matters, as the delimiters and escapes must
// stay readable around the encrypted bytes.
int distWriteStringValue(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmString* string) {
    const uint8_t* bytes = string->chars;
    const int64_t length = string->h.length;
    if (objectNumber == kDistNoEncryption || !distHasSecurity(ctx, content->job))
        return distWriteString(ctx, content, file, bytes, size_t(length));
    DistCipher* cipher = nullptr;
    int e = distObjectCryptContext(ctx, content->job, objectNumber, &cipher);
    if (e) return e;
    if (!cipher) return E_VMerror;
    // A cipher may need more room than its input; one without outputLength is taken to keep the
    // length.
    int64_t capacity = cipher->outputLength ? cipher->outputLength(ctx, cipher->state, length) : length;
    uint8_t* out = nullptr;
    if (capacity < 0) e = E_ioerror;
    else if (!(out = static_cast<uint8_t*>(memAlloc(ctx, size_t(capacity) + 1)))) e = E_VMerror;
    int64_t written = 0, tail = 0;
    // From here errors are carried in e instead of returned, so the buffer and the cipher context
    // are released on every path.
    if (!e) e = cipher->encrypt(ctx, cipher->state, out, &written, capacity, bytes, length);
    // The closing bytes go right after those already produced, within what is left of the
    // capacity.
    if (!e) e = cipher->finish(ctx, cipher->state, out + written, &tail, capacity - written);
    if (!e) e = distWriteString(ctx, content, file, out, size_t(written + tail));
    if (out) memFree(ctx, out);
    distEndObjectCrypt(ctx, cipher);
    return e;
}

int distWriteDict(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmDict* dict, int lines) {
    Walk walk;
    return writeDict(ctx, content, objectNumber, file, dict, lines, 1, &walk);
}

// Leaves out "<<" and ">>" so that a caller can place the entries inside a dictionary of its own;
// the nesting and count limits still apply.
int distWriteDictEntries(VmContext* ctx, DistContent* content, int32_t objectNumber, VmValue file, VmDict* dict,
                         int lines) {
    Walk walk;
    return writeDict(ctx, content, objectNumber, file, dict, lines, 0, &walk);
}

// Keeps the blank after the number, so operands written one after another are already separated.
int distWriteNumber(VmContext* ctx, DistContent* content, double value, int decimals) {
    char buffer[kDistNumberBuffer];
    char* first = nullptr;
    if (int e = distFormatNumber(ctx, content, value, decimals, buffer, sizeof buffer, &first)) return e;
    return distWriteContentString(ctx, content, first);
}

// Expects six floats. The four coefficients get 5 decimals and the two offsets 4, so the identity
// is written as "1 0 0 1 0 0 ".
int distWriteMatrix(VmContext* ctx, DistContent* content, const float* m) {
    for (int k = 0; k < 6; ++k)
        if (int e = distWriteNumber(ctx, content, double(m[k]), k < 4 ? 5 : 4)) return e;
    return 0;
}

// --- Bit writer --------------------------------------------------------------------------------

int distBitsBegin(VmContext*, DistBitWriter* w, VmValue file) {
    w->byte = 0;
    // Eight free bits mean that nothing is pending. The writer holds its own reference to the file
    // until distBitsEnd gives it back.
    w->free = 8;
    objAddRef(file);
    w->file = file;
    return 0;
}

// The byte is reset even if the write fails, so the writer is left at a byte boundary either way.
static int emitByte(VmContext* ctx, DistBitWriter* w) {
    const int e = fileWriteByte(ctx, w->file, w->byte);
    w->byte = 0;
    w->free = 8;
    return e;
}

// Appends the low "width" bits of value, highest first; bits above them are ignored. From a byte
// boundary, 0xABC at width 12 sends 0xAB and leaves 0xC0 pending with 4 bits free.
int distBitsPut(VmContext* ctx, DistBitWriter* w, uint32_t value, int width) {
    if (width < 0 || width > 32) return E_rangecheck;
    while (width > w->free) {
        width -= w->free;
        // Takes the topmost bits still to be written, as many as fit. The shift stays below 32
        // because free is at least 1: a byte that fills up is sent at once.
        w->byte = uint8_t(w->byte | ((value >> width) & ((1u << w->free) - 1)));
        if (int e = emitByte(ctx, w)) return e;
    }
    if (width == 0) return 0;
    w->free = uint8_t(w->free - width);
    // What remains fits into the current byte and is moved up against the bits already there,
    // leaving the free ones at the bottom.
    w->byte = uint8_t(w->byte | ((value & ((uint64_t(1) << width) - 1)) << w->free));
    return w->free == 0 ? emitByte(ctx, w) : 0;
}

// The unused low bits go out as zeros; at a byte boundary nothing is written, so repeating the
// call adds no bytes.
int distBitsAlign(VmContext* ctx, DistBitWriter* w) { return w->free < 8 ? emitByte(ctx, w) : 0; }

int distBitsFlush(VmContext* ctx, DistBitWriter* w) { return w->free < 8 ? emitByte(ctx, w) : 0; }

int distBitsEnd(VmContext* ctx, DistBitWriter* w) {
    if (w->free < 8) emitByte(ctx, w);
    if (w->file) objRelease(ctx, w->file);
    // With the file cleared and no bits pending, a second call finds nothing to write or release.
    w->file = 0;
    return 0;
}
