// PDF object scanning: tokens of PDF syntax read from a file buffer, arrays
// and dictionaries built on the operand stack, references, the stream check
// after a dictionary, and the repair of a stream's /Length.
#include "vmpdfscan.h"

#include <cstring>
#include <string>

#include "vmprivate.h"

namespace {

constexpr size_t kMaxName = 65535;
constexpr size_t kMaxString = size_t(1) << 26;
constexpr int kMaxRefills = 1000;

enum : int { CL_WHITE = 0, CL_DELIM = 1, CL_REGULAR = 2 };

int pdfClass(uint8_t c) {
    switch (c) {
    case 0: case 9: case 10: case 12: case 13: case 32: return CL_WHITE;
    case '(': case ')': case '<': case '>': case '[': case ']': case '{': case '}': case '/': case '%': return CL_DELIM;
    default: return CL_REGULAR;
    }
}

struct Reader {
    VmContext* ctx;
    VmFile* file;
    FileStream* s;
    bool eod = false;
    int error = 0;
    // The next byte without consuming it; -1 at the end of the data.
    int peek() {
        if (s->avail > 0) return *s->cur;
        if (eod || error) return -1;
        for (int tries = 0; tries < kMaxRefills; ++tries) {
            if (s->flags & FS_ERROR) {
                error = E_ioerror;
                return -1;
            }
            if ((s->flags & (FS_EOD | FS_CLOSED)) && s->avail <= 0) break;
            const int r = fileFillBuffer(ctx, file);
            if (r == -2) {
                error = E_ioerror;
                return -1;
            }
            if (r < 0) break;
            if (s->avail > 0) return *s->cur;
        }
        eod = true;
        return -1;
    }
    int get() {
        const int c = peek();
        if (c >= 0) {
            s->cur++;
            s->avail--;
        }
        return c;
    }
};

struct Scan {
    VmContext* ctx;
    Reader in;
    int depth;
    void* decryption;
    int32_t objNum, gen;
};

VmValue pushSyntax(VmContext* ctx, const char* text) {
    VmString* s = vmNewStringFromC(ctx, text);
    if (!s) return VmValue(E_VMerror);
    if (vmPush(ctx, vmVal(s))) objRelease(ctx, vmVal(s));
    return VmValue(E_syntaxerror);
}

void skipWhite(Scan& sc) {
    for (;;) {
        const int c = sc.in.peek();
        if (c < 0) return;
        if (c == '%') {
            while (true) {
                const int d = sc.in.get();
                if (d < 0 || d == '\n' || d == '\r') break;
            }
            continue;
        }
        if (pdfClass(uint8_t(c)) != CL_WHITE) return;
        sc.in.get();
    }
}

VmValue makeStringObject(Scan& sc, std::string& bytes) {
    VmContext* ctx = sc.ctx;
    if (sc.decryption) {
        VmPdfDecryptRequest req{34, sc.decryption, sc.objNum, sc.gen, reinterpret_cast<uint8_t*>(bytes.data()),
                                int32_t(bytes.size())};
        const int r = osHostOpenRequest(ctx, &req);
        if (r && r != E_invalidaccess) return VmValue(r);
        if (!r && req.length >= 0 && size_t(req.length) <= bytes.size()) bytes.resize(size_t(req.length));
    }
    VmString* s = vmNewStringFrom(ctx, bytes.data(), bytes.size(), vmAllocGlobal(ctx));
    return s ? vmVal(s) : VmValue(E_VMerror);
}

VmValue readString(Scan& sc) {
    std::string out;
    int nest = 0;
    for (;;) {
        int c = sc.in.get();
        if (c < 0) {
            if (sc.in.error) return VmValue(sc.in.error);
            return pushSyntax(sc.ctx, ("(" + out).c_str());
        }
        if (out.size() > kMaxString) return VmValue(E_limitcheck);
        if (c == '\\') {
            c = sc.in.get();
            if (c < 0) continue;
            switch (c) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case '\r':
                if (sc.in.peek() == '\n') sc.in.get();
                break;
            case '\n': break;
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0';
                    for (int k = 0; k < 2; ++k) {
                        const int d = sc.in.peek();
                        if (d < '0' || d > '7') break;
                        v = v * 8 + (sc.in.get() - '0');
                    }
                    out += char(v & 0xFF);
                } else {
                    out += char(c);
                }
            }
            continue;
        }
        if (c == '(') ++nest;
        if (c == ')' && nest-- == 0) break;
        if (c == '\r') {
            // An end of line in a string reads as a line feed.
            if (sc.in.peek() == '\n') sc.in.get();
            c = '\n';
        }
        out += char(c);
    }
    return makeStringObject(sc, out);
}

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

VmValue readHexString(Scan& sc) {
    std::string out;
    int high = -1;
    for (;;) {
        const int c = sc.in.get();
        if (c < 0) return sc.in.error ? VmValue(sc.in.error) : pushSyntax(sc.ctx, "<");
        if (c == '>') break;
        if (pdfClass(uint8_t(c)) == CL_WHITE) continue;
        const int v = hexValue(c);
        if (v < 0) return VmValue(E_syntaxerror);
        if (high < 0) {
            high = v;
        } else {
            out += char(high * 16 + v);
            high = -1;
        }
        if (out.size() > kMaxString) return VmValue(E_limitcheck);
    }
    if (high >= 0) out += char(high * 16);
    return makeStringObject(sc, out);
}

// Regular bytes up to a white byte (consumed) or a delimiter (left).
bool readRegular(Scan& sc, std::string& text) {
    for (;;) {
        const int c = sc.in.peek();
        if (c < 0) return true;
        const int k = pdfClass(uint8_t(c));
        if (k == CL_DELIM) return true;
        sc.in.get();
        if (k == CL_WHITE) {
            if (c == '\r' && !(text == "ID") && sc.in.peek() == '\n') sc.in.get();
            return true;
        }
        if (text.size() >= kMaxName) return false;
        text += char(c);
    }
}

// Numbers: a 64-bit integer part, fraction digits divided out in groups.
VmValue readNumber(Scan& sc, int first) {
    VmContext* ctx = sc.ctx;
    bool negative = false, fraction = false;
    uint64_t ipart = 0;
    double value = 0;
    int digits = 0;
    int c = first;
    if (c == '+' || c == '-') {
        negative = c == '-';
    } else if (c == '.') {
        fraction = true;
    } else {
        ipart = uint64_t(c - '0');
    }
    for (;;) {
        c = sc.in.peek();
        if (c >= '0' && c <= '9') {
            sc.in.get();
            if (fraction) {
                value = value * 10 + (c - '0');
                ++digits;
            } else {
                ipart = ipart * 10 + uint64_t(c - '0');
            }
            continue;
        }
        if (c == '.' && !fraction) {
            sc.in.get();
            fraction = true;
            value = double(ipart);
            continue;
        }
        if (c >= 0 && pdfClass(uint8_t(c)) == CL_WHITE) sc.in.get();
        break;
    }
    if (!fraction) {
        int64_t v = int64_t(ipart);
        if (negative) v = -v;
        VmValue r;
        if (int e = vmMakeInteger(ctx, v, &r)) return VmValue(e);
        return r;
    }
    if (negative) value = -value;
    if (digits > 3) {
        for (int k = 0; k < (digits - 4) / 3 + 1; ++k) value /= 1000;
        for (int k = 0; k < (digits - 4) % 3 + 1; ++k) value /= 10;
    } else {
        for (int k = 0; k < digits; ++k) value /= 10;
    }
    VmValue r;
    if (int e = vmMakeReal(ctx, float(value), &r)) return VmValue(e);
    return r;
}

VmValue closeArray(Scan& sc) {
    VmContext* ctx = sc.ctx;
    if (sc.depth == 0) return pushSyntax(ctx, "]");
    VmValue* p = ctx->top;
    while (p >= ctx->base && *p != VM_MARK) --p;
    if (p < ctx->base) return VmValue(E_unmatchedmark);
    const int64_t n = ctx->top - p;
    VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    for (int64_t i = 0; i < n; ++i) a->elems[i] = p[1 + i];
    ctx->top = p - 1;
    sc.depth--;
    return vmVal(a);
}

VmValue closeDict(Scan& sc) {
    VmContext* ctx = sc.ctx;
    if (sc.depth == 0) return pushSyntax(ctx, ">>");
    VmValue* p = ctx->top;
    while (p >= ctx->base && *p != VM_XMARK) --p;
    if (p < ctx->base) return pushSyntax(ctx, ">>");
    const int64_t n = ctx->top - p;
    if (n & 1) return pushSyntax(ctx, ">>");
    VmDict* d = vmNewDict(ctx, n / 2 > 0 ? n / 2 : 1, vmAllocGlobal(ctx));
    if (!d) return VmValue(E_VMerror);
    // In text order, so that of repeated keys the last wins, as a PostScript
    // dictionary built by >> keeps it (files that repeat a key mean the later
    // entry). The dictionary takes references of its own: the stack still
    // holds its entries until they all went in.
    for (int64_t i = 0; i + 1 < n; i += 2) {
        const VmValue k = p[1 + i], v = p[2 + i];
        objAddRef(v);
        const int e = vmIsName(k) || vmIsHeap(k) || vmIsInt(k) ? dictPut(ctx, d, vmLiteral(k), v) : E_typecheck;
        if (e) {
            objRelease(ctx, v);
            objRelease(ctx, vmVal(d));
            return VmValue(e);
        }
    }
    while (ctx->top > p) objRelease(ctx, *ctx->top--);
    ctx->top = p - 1;
    sc.depth--;
    return vmVal(d);
}

VmValue keyword(Scan& sc, const std::string& text) {
    VmContext* ctx = sc.ctx;
    if (text == "null") return VM_NULL;
    if (text == "true") return VM_TRUE;
    if (text == "false") return VM_FALSE;
    if (text == "R" && sc.depth > 0) {
        if (!vmHas(ctx, 2) || !vmIsInt(vmArg(ctx, 0)) || !vmIsInt(vmArg(ctx, 1))) return pushSyntax(ctx, "Indirect reference");
        const VmValue ref = vmSubsystems().pdfNewReference(ctx, vmArg(ctx, 1), vmArg(ctx, 0));
        if (vmIsCode(ref)) return ref;
        ctx->top -= 2;
        return ref;
    }
    const VmValue n = nameIntern(ctx, text.data(), text.size());
    return vmIsCode(n) ? n : (n | VM_EXECBIT);
}

// The stream check after a dictionary that closed at depth 0.
VmValue streamCheck(Scan& sc, VmValue dict) {
    VmContext* ctx = sc.ctx;
    skipWhite(sc);
    if (sc.in.error) {
        objRelease(ctx, dict);
        return VmValue(sc.in.error);
    }
    FileStream* s = sc.in.s;
    if (sc.in.peek() != 's') return dict;
    // "stream" must be whole: within the buffer, or by seeking back.
    const int64_t at = fileTell(sc.in.file);
    char word[6];
    int n = 0;
    const uint8_t* before = s->cur;
    const int32_t availBefore = s->avail;
    while (n < 6) {
        const int c = sc.in.get();
        if (c < 0) break;
        word[n++] = char(c);
    }
    if (n < 6 || std::memcmp(word, "stream", 6) != 0) {
        if (s->cur - before == n && s->cur >= s->base + n) {
            s->cur = const_cast<uint8_t*>(before);
            s->avail = availBefore;
        } else if (fileSeek(ctx, sc.in.file, at) != 0) {
            objRelease(ctx, dict);
            return VmValue(E_ioerror);
        }
        sc.in.eod = false;
        return dict;
    }
    for (;;) {
        const int c = sc.in.get();
        if (c < 0) {
            objRelease(ctx, dict);
            return VmValue(E_ioerror);
        }
        if (c == '\n') break;
        if (c == '\r') {
            if (sc.in.peek() == '\n') sc.in.get();
            break;
        }
    }
    auto* st = static_cast<VmPdfStream*>(memAlloc(ctx, sizeof(VmPdfStream)));
    if (!st) {
        objRelease(ctx, dict);
        return VmValue(E_VMerror);
    }
    st->h = VmObject{1, uint32_t(A_READ) | (vmAllocGlobal(ctx) ? uint32_t(A_GLOBAL) : 0u), VT_PDFSTREAM, 0, 0, 0};
    st->dict = dict;
    st->dataPos = fileTell(sc.in.file);
    const VmValue len = dictGetSysName(ctx, vmDictOf(dict), SN_Length);
    st->length = vmIsInt(len) ? vmIntOf(len) : -1;
    st->objNum = sc.objNum;
    st->gen = sc.gen;
    return vmVal(st);
}

// One token; elements inside arrays and dictionaries are pushed (kContinue).
constexpr VmValue kContinue = VmValue(C_timeup);

VmValue token(Scan& sc) {
    VmContext* ctx = sc.ctx;
    skipWhite(sc);
    const int c = sc.in.get();
    if (c < 0) return sc.in.error ? VmValue(sc.in.error) : 0;
    switch (c) {
    case '/': {
        std::string text;
        const int d = sc.in.peek();
        if (d >= 0 && pdfClass(uint8_t(d)) == CL_REGULAR && !readRegular(sc, text)) return VmValue(E_limitcheck);
        return nameInternPdf(ctx, text.data(), text.size());
    }
    case '(': return readString(sc);
    case '<':
        if (sc.in.peek() == '<') {
            sc.in.get();
            if (sc.depth == 0xFFFF) return VmValue(E_limitcheck);
            if (int e = vmPush(ctx, VM_XMARK)) return VmValue(e);
            sc.depth++;
            return kContinue;
        }
        return readHexString(sc);
    case '>':
        if (sc.in.peek() == '>') {
            sc.in.get();
            return closeDict(sc);
        }
        return pushSyntax(ctx, ">");
    case '[':
    case '{':
        if (sc.depth == 0xFFFF) return VmValue(E_limitcheck);
        if (int e = vmPush(ctx, VM_MARK)) return VmValue(e);
        sc.depth++;
        return kContinue;
    case ']': return closeArray(sc);
    case ')': return pushSyntax(ctx, ")");
    case '}': return pushSyntax(ctx, "}");
    case 127: return pushSyntax(ctx, "\177");
    default:
        if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) return readNumber(sc, c);
        {
            std::string text(1, char(c));
            if (!readRegular(sc, text)) return VmValue(E_limitcheck);
            return keyword(sc, text);
        }
    }
}

VmValue scanPdf(VmContext* ctx, VmValue file, bool keepOpen, void* decryption, int32_t objNum, int32_t gen) {
    VmScanner* rec = &ctx->g->scanner;
    Scan sc{ctx, Reader{ctx, vmFileOf(file), vmFileOf(file)->stream}, keepOpen ? rec->procDepth : 0, decryption, objNum, gen};
    const int8_t ff = ctx->g->charClass[12];
    ctx->g->charClass[12] = -1;
    VmValue result = 0;
    for (;;) {
        VmValue t = token(sc);
        if (t == kContinue) continue;
        if (t == 0) {
            // The end inside open arrays or dictionaries closes them unless they stay open.
            if (sc.depth > 0 && !keepOpen) result = VmValue(E_syntaxerror);
            break;
        }
        if (vmIsCode(t)) {
            result = t;
            break;
        }
        if (vmIsType(t, VT_DICT) && sc.depth == 0) {
            result = streamCheck(sc, t);
            break;
        }
        if (sc.depth > 0) {
            if (int e = vmPush(ctx, t)) {
                objRelease(ctx, t);
                result = VmValue(e);
                break;
            }
            continue;
        }
        result = t;
        break;
    }
    if (keepOpen) rec->procDepth = uint16_t(sc.depth);
    (void)ff;
    return result;
}

// Bytes from the position up to the keyword (or the end), at most limit.
int64_t bytesBefore(VmContext* ctx, VmFile* f, const char* keyword, int64_t limit) {
    const size_t n = std::strlen(keyword);
    if (n == 0 || n > 32) return 0;
    size_t fail[32];
    fail[0] = 0;
    for (size_t i = 1, k = 0; i < n; ++i) {
        while (k && keyword[i] != keyword[k]) k = fail[k - 1];
        if (keyword[i] == keyword[k]) ++k;
        fail[i] = k;
    }
    size_t matched = 0;
    int64_t read = 0;
    while (read < limit) {
        const int c = fileGetc(ctx, f);
        if (c < 0) return read;
        ++read;
        while (matched && char(c) != keyword[matched]) matched = fail[matched - 1];
        if (char(c) == keyword[matched] && ++matched == n) return read - int64_t(n);
    }
    return read;
}

}  // namespace

VmValue pdfMakeReference(VmContext* ctx, VmValue objNum, VmValue gen) {
    if (!vmIsInt(objNum) || !vmIsInt(gen)) return VM_NULL;
    auto* r = static_cast<VmPdfRef*>(memAlloc(ctx, sizeof(VmPdfRef)));
    if (!r) return VmValue(E_VMerror);
    r->h = VmObject{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0};
    r->objNum = vmIntOf(objNum);
    r->gen = vmIntOf(gen);
    return vmVal(r);
}

VmValue scanObject(VmContext* ctx, VmValue file, int mode) {
    if (!vmIsType(file, VT_FILE) || !vmFileOf(file)->stream) return VmValue(E_typecheck);
    if (mode < 0) {
        const int8_t ff = ctx->g->charClass[12];
        ctx->g->charClass[12] = -2;
        const VmValue t = scanFileToken(ctx, file);
        (void)ff;
        return t;
    }
    return scanPdf(ctx, file, mode == 1, nullptr, -1, 0);
}

VmValue pdfScanDictBefore(VmContext* ctx, VmValue file, const char* keyword) {
    VmValue src = file;
    VmValue sub = 0;
    if (vmSubsystems().filterOpenSubFile) {
        sub = vmSubsystems().filterOpenSubFile(ctx, file, keyword, int32_t(std::strlen(keyword)), 0);
        if (vmIsCode(sub)) return sub;
        src = sub;
    }
    const VmValue t = scanObject(ctx, src, 0);
    if (sub) objRelease(ctx, sub);
    if (vmIsType(t, VT_DICT)) return t;
    if (vmIsType(t, VT_PDFSTREAM)) {
        // Before "stream": the dictionary alone, the data not yet reached.
        VmPdfStream* st = reinterpret_cast<VmPdfStream*>(vmObj(t));
        const VmValue d = st->dict;
        objAddRef(d);
        objRelease(ctx, t);
        return d;
    }
    if (!vmIsCode(t)) objRelease(ctx, t);
    return VmValue(E_syntaxerror);
}

VmValue pdfScanIndirectObject(VmContext* ctx, VmValue file, void* decryption, int32_t objNum, int32_t gen,
                              int stopAtEndobj, int checkLength) {
    if (!vmIsType(file, VT_FILE) || !vmFileOf(file)->stream) return VmValue(E_typecheck);
    VmValue src = file, sub = 0;
    const int64_t start = fileTell(vmFileOf(file));
    if (stopAtEndobj && vmSubsystems().filterOpenSubFile) {
        sub = vmSubsystems().filterOpenSubFile(ctx, file, "endobj", 6, 0);
        if (vmIsCode(sub)) return sub;
        src = sub;
    }
    const int64_t depth = vmStackCount(ctx);
    VmValue t = scanPdf(ctx, src, false, objNum == -1 ? nullptr : decryption, objNum, gen);
    // Read through the bounded filter, a stream's data position counts from
    // where the filter began: it is a position in the file.
    if (sub && vmIsType(t, VT_PDFSTREAM)) reinterpret_cast<VmPdfStream*>(vmObj(t))->dataPos += start;
    if (vmIsCode(t) || t == 0) {
        while (vmStackCount(ctx) > depth) vmPop(ctx, 1);
    } else if (checkLength && vmIsType(t, VT_PDFSTREAM)) {
        auto* st = reinterpret_cast<VmPdfStream*>(vmObj(t));
        VmFile* f = vmFileOf(file);
        const int64_t back = fileTell(f);
        if (fileSeek(ctx, f, st->dataPos) == 0) {
            int64_t count = bytesBefore(ctx, f, "endstream", int64_t(1) << 40);
            // The line end before "endstream" is no data (AES data would lose its block size).
            uint8_t tail[2];
            if (count >= 2 && fileSeekRead(ctx, f, st->dataPos + count - 2, tail, 2) == 0) {
                if (tail[1] == 10) count -= tail[0] == 13 ? 2 : 1;
                else if (tail[1] == 13) count -= 1;
            } else if (count == 1 && fileSeekRead(ctx, f, st->dataPos, tail, 1) == 0 && (tail[0] == 10 || tail[0] == 13)) {
                count = 0;
            }
            if (st->length < count) {
                st->length = count;
                VmValue n;
                int e = vmMakeInteger(ctx, count, &n);
                if (!e) {
                    e = dictPutSysName(ctx, vmDictOf(st->dict), SN_Length, n);
                    if (e) objRelease(ctx, n);
                }
                if (e) {
                    fileSeek(ctx, f, back);
                    objRelease(ctx, t);
                    if (sub) objRelease(ctx, sub);
                    return VmValue(e);
                }
            }
        }
        fileSeek(ctx, f, back);
    }
    if (sub) objRelease(ctx, sub);
    return t;
}

namespace {
int parseWith(VmContext* ctx, const char* text, size_t n, double* result) {
    const VmValue v = scanNumber(ctx, reinterpret_cast<const uint8_t*>(text), n);
    if (vmIsCode(v) || !vmIsNumber(v)) {
        if (!vmIsCode(v)) objRelease(ctx, v);
        return 1;
    }
    *result = vmIsInt(v) ? double(vmIntOf(v)) : vmIsBoxedInt(v) ? double(vmRealOf(v)->i) : double(vmRealOf(v)->f);
    objRelease(ctx, v);
    return 0;
}
}  // namespace

int devParseNumber(VmContext* ctx, const char* text, double* result) {
    const char* end = std::strchr(text, ';');
    return parseWith(ctx, text, end ? size_t(end - text) : std::strlen(text), result);
}

int devParseDimension(VmContext* ctx, const char* text, double* result) {
    const char* end = std::strchr(text, ';');
    size_t n = end ? size_t(end - text) : std::strlen(text);
    char unit = 'i';
    if (n > 0 && std::strchr("imup", text[n - 1])) unit = text[--n];
    if (parseWith(ctx, text, n, result)) return 1;
    if (unit == 'm') *result /= 25.4;
    else if (unit == 'u') *result /= 72;
    else if (unit == 'p') *result = -*result;
    return 0;
}
