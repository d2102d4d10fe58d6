// The scanner: a resumable state machine over a file's buffer that turns
// PostScript text into objects. When the buffer runs dry inside a token it
// returns input_wait with its whole state kept (the partial token in the
// token buffer, open procedures on the operand stack), so that scanning
// resumes exactly where it stopped.
#include <algorithm>
#include <cstring>

#include "vmprivate.h"

namespace {

// Code tests classes by sign: below 0 is white space or a line end, 0 ends a token but stays in
// the stream, above 0 belongs to a name or number.
enum : int8_t { CC_WHITE = -1, CC_EOL = -2, CC_DELIM = 0, CC_REGULAR = 1 };

enum ScanStateId : int {
    SS_START = 0,
    SS_NAME,
    SS_SLASH,
    SS_STRING,
    SS_HEX,
    SS_LT,
    SS_GT,
    SS_A85,
    SS_COMMENT,
    SS_BINARY,
};

// Borrows a result code, so vmIsCode holds for it and scanDrive can compare it with the other
// results of runState.
constexpr VmValue kContinue = VmValue(C_timeup);  // the state changed: call again
constexpr size_t kMaxName = 1024;
// A text starting with a digit may be a long number; beyond this it is no
// name either (names hold at most 65535 bytes).
constexpr uint32_t kMaxNumber = 65536;

// The scanner record's state field holds the state number.
inline int stateOf(VmScanner* s) { return int(reinterpret_cast<uintptr_t>(s->state)); }
// A small integer is stored in the pointer-typed field; it is a state number and must not be
// dereferenced.
inline void setState(VmScanner* s, int st) { s->state = reinterpret_cast<ScanState>(uintptr_t(st)); }

inline FileStream* streamOf(VmScanner* s) { return vmFileOf(s->file)->stream; }

// After a CR: a LF that follows goes with it; at the end of the buffer the
// stream drops a leading LF of its next fill.
void takeLineFeedAfterCr(FileStream* fs) {
    // Needed because a CR can be the last byte of one fill and its LF the first of the next.
    // Without the flag that LF would be left over as an extra byte.
    if (fs->avail <= 0) {
        fs->flags |= FS_CRSEEN;
    } else if (*fs->cur == '\n') {
        fs->cur++;
        fs->avail--;
    }
}

// Room grows in steps of 128 bytes or by doubling, whichever is larger: from an empty buffer to
// 128, then 256, then 512. Returns false when memory runs out or the size limit is reached; the
// bytes gathered so far stay in place.
bool appendByte(VmContext* ctx, VmScanner* s, uint8_t b) {
    if (s->bufLen + 1 > s->bufCap) {
        if (s->bufCap > 0x7FFFFF00u) return false;
        // Doubled, so that a long token costs a linear number of copies.
        const uint32_t cap = uint32_t(std::min<uint64_t>(
            std::max<uint64_t>((uint64_t(s->bufLen) + 1 + 128) & ~uint64_t(127), uint64_t(s->bufCap) * 2), 0x7FFFFF80u));
        void* p = s->buf;
        if (!memReallocPtr(ctx, &p, cap)) return false;
        s->buf = static_cast<uint8_t*>(p);
        s->bufCap = cap;
    }
    s->buf[s->bufLen++] = b;
    return true;
}

// Same growth rule as appendByte, but for a block: with no buffer yet, 100 bytes ask for (100 +
// 128) rounded down to a multiple of 128, which is 128. The sum is formed in 64 bits so that it
// can't wrap before the limit test.
bool appendBytes(VmContext* ctx, VmScanner* s, const uint8_t* bytes, uint32_t n) {
    if (n == 0) return true;
    if (uint64_t(s->bufLen) + n > s->bufCap) {
        const uint64_t want = uint64_t(s->bufLen) + n;
        if (want > 0x7FFFFF80u) return false;
        const uint32_t cap = uint32_t(std::min<uint64_t>(
            std::max<uint64_t>((want + 128) & ~uint64_t(127), uint64_t(s->bufCap) * 2), 0x7FFFFF80u));
        void* p = s->buf;
        if (!memReallocPtr(ctx, &p, cap)) return false;
        s->buf = static_cast<uint8_t*>(p);
        s->bufCap = cap;
    }
    std::memcpy(s->buf + s->bufLen, bytes, n);
    s->bufLen += n;
    return true;
}

// Returns 0 once the operand stack owns the new string. If the push fails the string is released
// here, so the caller has nothing to clean up on either path.
VmValue pushString(VmContext* ctx, const uint8_t* bytes, size_t n) {
    VmString* str = vmNewStringFrom(ctx, bytes, n, vmAllocGlobal(ctx));
    if (!str) return VmValue(E_VMerror);
    const int e = vmPush(ctx, vmVal(str));
    if (e) {
        objRelease(ctx, vmVal(str));
        return VmValue(e);
    }
    return 0;
}

// Leaves the offending text on the operand stack and yields syntaxerror. If the text can't be
// allocated or pushed, that error is returned instead.
VmValue syntaxError(VmContext* ctx, const char* text, size_t n) {
    const VmValue r = pushString(ctx, reinterpret_cast<const uint8_t*>(text), n);
    return r ? r : VmValue(E_syntaxerror);
}

bool isStringFile(VmScanner* s) { return streamOf(s)->linkKind == 3; }

// Escapes of a string literal; CR and CR LF become LF except in string files.
VmValue makeString(VmContext* ctx, VmScanner* s, const uint8_t* t, uint32_t n, bool escapes) {
    VmString* str = vmNewString(ctx, n, vmAllocGlobal(ctx));
    if (!str) return VmValue(E_VMerror);
    uint8_t* out = str->chars;
    const bool keepCR = isStringFile(s);
    uint32_t i = 0;
    while (i < n) {
        uint8_t c = t[i++];
        // A backslash that is the very last byte has nothing to escape and is copied as it is.
        if (escapes && c == '\\' && i < n) {
            c = t[i++];
            switch (c) {
            // A backslash before a line end joins the two lines: neither byte reaches the string,
            // and CR LF counts as one line end.
            case '\n': continue;
            case '\r':
                if (i < n && t[i] == '\n') ++i;
                continue;
            case 'b': *out++ = '\b'; continue;
            case 'f': *out++ = '\f'; continue;
            case 'n': *out++ = '\n'; continue;
            case 'r': *out++ = '\r'; continue;
            case 't': *out++ = '\t'; continue;
            default:
                if (c >= '0' && c <= '7') {
                    unsigned v = unsigned(c - '0');
                    // Takes up to two more octal digits. \101 runs 1, 8, 65 and gives 'A'; \777
                    // gives 511, of which the low eight bits, 255, are kept.
                    for (int k = 0; k < 2 && i < n && t[i] >= '0' && t[i] <= '7'; ++k) v = v * 8 + unsigned(t[i++] - '0');
                    *out++ = uint8_t(v & 0xFF);
                } else {
                    *out++ = c;
                }
                continue;
            }
        }
        if (escapes && c == '\r' && !keepCR) {
            if (i < n && t[i] == '\n') ++i;
            *out++ = '\n';
            continue;
        }
        *out++ = c;
    }
    const int64_t len = out - str->chars;
    // Something was shortened, so the result moves to a string of the exact length and the larger
    // one is released. (a\n) reads three bytes and keeps two.
    if (len != n) {
        VmString* exact = vmNewStringFrom(ctx, str->chars, size_t(len), vmAllocGlobal(ctx));
        objRelease(ctx, vmVal(str));
        if (!exact) return VmValue(E_VMerror);
        str = exact;
    }
    return vmVal(str);
}

int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Closes a procedure: the elements above the topmost mark become an array.
VmValue closeProcedure(VmContext* ctx, VmScanner* s) {
    // ctx->top points at the topmost element itself, so the search starts there and, with the mark
    // at p, the count is top - p. For {1 2} the stack holds mark, 1, 2 and n is 2.
    VmValue* p = ctx->top;
    while (p >= ctx->base && *p != VM_MARK) --p;
    if (p < ctx->base) return VmValue(E_unmatchedmark);
    const int64_t n = ctx->top - p;
    VmArray* a = vmNewArray(ctx, n, vmAllocGlobal(ctx));
    if (!a) return VmValue(E_VMerror);
    // The references move from the stack to the array without a change of count; lowering top
    // below the mark afterwards gives up the stack's claim to them.
    for (int64_t i = 0; i < n; ++i) a->elems[i] = p[1 + i];
    ctx->top = p - 1;
    a->h.attrs |= A_EXEC | A_XARRAY;
    // With packing on, the procedure is marked packed and loses write access. This must follow the
    // copying of the elements.
    if (ctx->g->flags & GF_PACKING) {
        a->storage->packed = 1;
        a->h.attrs &= ~A_WRITE;
    }
    // Lowered before the caller reaches deliver, which therefore sees the depth outside this
    // procedure: an inner one is pushed as an element of its parent, the outermost is returned.
    s->procDepth--;
    return vmVal(a);
}

// A finished token: inside a procedure it is pushed, else returned.
VmValue deliver(VmContext* ctx, VmScanner* s, VmValue token) {
    setState(s, SS_START);
    s->bufLen = 0;
    if (vmIsCode(token)) return token;
    if (s->procDepth > 0) {
        const int e = vmPush(ctx, token);
        if (e) {
            objRelease(ctx, token);
            return VmValue(e);
        }
        // The token now lies on the operand stack above the procedure's mark, where closeProcedure
        // will collect it.
        return kContinue;
    }
    return token;
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// A filter over a file that serves one string again and again never ends: a
// long name read from it cannot wait for its end.
bool isEndlessSource(FileStream* fs) {
    if (fs->kind != SK_FILTER || fs->linkKind != LK_SOURCE || !vmIsType(fs->linked, VT_FILE)) return false;
    const FileStream* src = vmFileOf(fs->linked)->stream;
    if (!src || src->linkKind != LK_PROCEDURE || !vmIsType(src->linked, VT_ARRAY)) return false;
    VmArray* proc = vmArr(src->linked);
    // A procedure whose whole body is one string hands out that same string at each call, so its
    // data has no end.
    return proc->h.length == 1 && vmIsType(objArrayGet(proc, 0), VT_STRING);
}

// The text of a name or number, from the token buffer or straight from the
// file buffer; tooLong: a number text that outgrew what is kept of it.
VmValue finishName(VmContext* ctx, VmScanner* s, const uint8_t* t, uint32_t n, bool tooLong) {
    // A text that starts with a digit may pass 1024 bytes, up to kMaxNumber. One that starts with
    // a sign or a point gets no such allowance and falls under the name limit.
    if (tooLong || (n > kMaxName && !isDigit(t[0]))) return deliver(ctx, s, VmValue(E_limitcheck));
    VmValue tok;
    // The kinds are 0 for /name, 1 for //name, 2 for a plain executable name and, by default, 3
    // for a text that starts like a number. Kind 4 marks an outgrown number and has already left
    // through tooLong.
    switch (s->tokenKind) {
    case 0:
        tok = nameIntern(ctx, t, n);
        break;
    case 1: {
        const VmValue name = nameIntern(ctx, t, n);
        if (vmIsCode(name)) return deliver(ctx, s, name);
        const VmValue v = dictStackLookup(ctx, name);
        // An undefined //name fails at scan time. The name becomes the error's command, and
        // errorCommand takes over its reference after the former value is released.
        if (!v) {
            objRelease(ctx, ctx->errorCommand);
            ctx->errorCommand = name;
            return deliver(ctx, s, VmValue(E_undefined));
        }
        // While allocMode is set, a heap value without A_GLOBAL is refused, since the token may
        // end up in a global procedure and global objects must not refer to local ones.
        if (ctx->allocMode && vmIsHeap(v) && !(vmObj(v)->attrs & A_GLOBAL)) return deliver(ctx, s, VmValue(E_invalidaccess));
        // The dictionary keeps its own reference; the token needs another because whoever receives
        // it will release it.
        objAddRef(v);
        tok = v;
        break;
    }
    case 2: {
        const VmValue name = nameIntern(ctx, t, n);
        // An error code must pass through untouched: setting the executable bit on it would change
        // its value.
        tok = vmIsCode(name) ? name : (name | VM_EXECBIT);
        break;
    }
    default:
        tok = scanNumber(ctx, t, n);
        break;
    }
    return deliver(ctx, s, tok);
}

// Looks up a handler for the comment in CommentDict and runs it with the text pushed as a string.
// The buffer starts with the first %, so t[1] decides the form; a lone % or a comment of no known
// form is skipped.
VmValue dispatchComment(VmContext* ctx, VmScanner* s) {
    const uint8_t* t = s->buf;
    const uint32_t n = s->bufLen;
    setState(s, SS_START);
    if (n < 2) return kContinue;
    const VmValue cd = upObj(ctx, UPO_CommentDict);
    if (!vmIsType(cd, VT_DICT)) return kContinue;
    const uint8_t c = t[1];
    uint32_t keyStart, textStart;
    bool fallback;
    auto isUpper = [](uint8_t x) { return x >= 'A' && x <= 'Z'; };
    auto isLetter = [&](uint8_t x) { return isUpper(x) || (x >= 'a' && x <= 'z'); };
    // A first line such as %!PS is looked up under the key Magic, and its handler gets the text
    // from the ! on.
    if (c == '!') {
        keyStart = n;
        textStart = 1;
        fallback = false;
    } else if (!upBool(ctx, UPB_StrictCommentParsing)) {
        // Without strict parsing, %%Title: x uses the key Title and the text "Title: x", and may
        // fall back to CommentNotFound. A plain %foo uses the key foo and has no fallback.
        if (c == '%' && n > 2 && isUpper(t[2])) {
            keyStart = 2;
            textStart = 2;
            fallback = true;
        } else if (isLetter(c)) {
            keyStart = 1;
            textStart = 1;
            fallback = false;
        } else {
            return kContinue;
        }
    } else if ((c == '%' && n > 2 && isUpper(t[2])) || isLetter(c)) {
        // In strict parsing the second % belongs to key and text: %%Title: x gives the key %Title.
        // Here both forms may fall back to CommentNotFound.
        keyStart = 1;
        textStart = 1;
        fallback = true;
    } else {
        return kContinue;
    }
    VmValue key;
    if (c == '!') {
        key = nameFromCString(ctx, "Magic");
    } else {
        // The key runs up to the first colon or space, or to the end of the comment.
        uint32_t e = keyStart;
        while (e < n && t[e] != ':' && t[e] != ' ') ++e;
        key = nameIntern(ctx, t + keyStart, e - keyStart);
    }
    if (vmIsCode(key)) return key;
    VmValue proc = dictGet(ctx, vmDictOf(cd), key);
    if (proc == VM_EMPTY && fallback) proc = dictGet(ctx, vmDictOf(cd), nameFromCString(ctx, "CommentNotFound"));
    if (!vmIsType(proc, VT_ARRAY)) return kContinue;
    // t points into the token buffer, so the text has to be copied into its string before the
    // buffer is emptied and before the handler runs.
    const VmValue r = pushString(ctx, t + textStart, n - textStart);
    s->bufLen = 0;
    if (r) return r;
    const int e = vmExecObject(ctx, proc);
    return e == 0 ? kContinue : VmValue(e);
}

void dropA85Filter(VmContext* ctx, VmScanner* s) {
    const VmValue f = s->a85Filter;
    // The field is cleared before the release, so the scanner doesn't hold a handle it has given
    // up.
    s->a85Filter = 0;
    objRelease(ctx, f);
}

// An ASCII85 string read through its filter: the decoded bytes up to the end
// marker; on bad data what was decoded is reported with syntaxerror.
VmValue scanA85Filtered(VmContext* ctx, VmScanner* s) {
    // Here f is the decoding filter, not the scanned file. Decoded bytes gather in the token
    // buffer, which lets the loop return input_wait and go on later where it stopped.
    VmFile* f = vmFileOf(s->a85Filter);
    FileStream* fs = f->stream;
    for (;;) {
        while (fs->avail > 0) {
            if (!appendByte(ctx, s, *fs->cur)) return VmValue(E_VMerror);
            fs->cur++;
            fs->avail--;
        }
        // A result of 1 means new bytes, 0 none yet, -1 the end of the data and -2 an error. An
        // error already flagged on the stream counts as -2 without another fill.
        const int r = (fs->flags & FS_ERROR) ? -2 : fileFillBuffer(ctx, f);
        if (r == 1) continue;
        if (r == 0) return VmValue(C_input_wait);
        dropA85Filter(ctx, s);
        // Escapes are off: a decoded backslash or CR is data and must come through unchanged.
        if (r == -1) return deliver(ctx, s, makeString(ctx, s, s->buf, s->bufLen, false));
        const VmValue pushed = pushString(ctx, s->buf, s->bufLen);
        setState(s, SS_START);
        s->bufLen = 0;
        return pushed ? pushed : VmValue(E_syntaxerror);
    }
}

// One state: consumes what the buffer holds. Returns a token, kContinue, 0
// (end of data, no token), an error, or input_wait.
VmValue runState(VmContext* ctx, VmScanner* s) {
    FileStream* fs = streamOf(s);
    const int8_t* cls = ctx->g->charClass;
    switch (stateOf(s)) {
    case SS_START: {
        // The sign test skips white space and line ends alike; byte 127 is skipped as well, though
        // its class isn't consulted for that.
        while (fs->avail > 0 && (cls[*fs->cur] < 0 || *fs->cur == 127)) {
            fs->cur++;
            fs->avail--;
        }
        // 0 means that the data ended between tokens. Without FS_EOD the buffer is merely empty,
        // and scanDrive will refill it.
        if (fs->avail <= 0) return (fs->flags & FS_EOD) ? 0 : VmValue(C_input_wait);
        const uint8_t c = *fs->cur++;
        fs->avail--;
        s->bufLen = 0;
        switch (c) {
        case '%':
            if (!appendByte(ctx, s, c)) return VmValue(E_VMerror);
            setState(s, SS_COMMENT);
            // The comment state uses this field as its line-ended flag, so a value left by an
            // earlier string must be cleared.
            s->stringDepth = 0;
            return kContinue;
        case '(':
            setState(s, SS_STRING);
            s->stringDepth = 0;
            return kContinue;
        case ')': return deliver(ctx, s, syntaxError(ctx, ")", 1));
        case '/':
            setState(s, SS_SLASH);
            return kContinue;
        case '<':
            setState(s, SS_LT);
            return kContinue;
        case '>':
            setState(s, SS_GT);
            return kContinue;
        // Brackets are tokens by themselves and become executable names; inside a procedure they
        // are stored like other elements and run later.
        case '[': return deliver(ctx, s, nameSystem(ctx, SN_sym_lbracket) | VM_EXECBIT);
        case ']': return deliver(ctx, s, nameSystem(ctx, SN_sym_rbracket) | VM_EXECBIT);
        case '{':
            // Refuses the brace before the depth could pass 0xFFFF, the largest value the 16-bit
            // depth given to resetScanner can carry.
            if (s->procDepth == 0xFFFF) return VmValue(E_limitcheck);
            // The mark is pushed before the depth is raised, so a failed push leaves the two in
            // step. closeProcedure relies on one VM_MARK for each open procedure.
            if (const int e = vmPush(ctx, VM_MARK)) return VmValue(e);
            s->procDepth++;
            return kContinue;
        case '}':
            if (s->procDepth == 0) return deliver(ctx, s, syntaxError(ctx, "}", 1));
            return deliver(ctx, s, closeProcedure(ctx, s));
        default:
            // With GF_OBJFORMAT set, bytes 128 to 149 open a binary token, whose first byte is
            // kept because binTokenLength reads it. Bytes 150 to 159 are reported as syntax
            // errors. With the flag off they start an ordinary name.
            if (c >= 128 && c <= 159 && (ctx->g->flags & GF_OBJFORMAT)) {
                if (c >= 150) {
                    const char b = char(c);
                    return deliver(ctx, s, syntaxError(ctx, &b, 1));
                }
                if (!appendByte(ctx, s, c)) return VmValue(E_VMerror);
                setState(s, SS_BINARY);
                return kContinue;
            }
            // A digit, sign or point sends the text to scanNumber; anything else is an executable
            // name. The byte is already consumed, so it goes into the buffer here.
            s->tokenKind = (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) ? 3 : 2;
            if (!appendByte(ctx, s, c)) return VmValue(E_VMerror);
            setState(s, SS_NAME);
            // Tells the name state that the token's beginning still lies in the file buffer
            // directly before or at fs->cur.
            s->inPlaceName = 1;
            return kContinue;
        }
    }
    case SS_SLASH: {
        // A slash with nothing behind it is the valid empty name, at the end of the data as well
        // as before white space or a delimiter. That following byte isn't consumed.
        if (fs->avail <= 0) return (fs->flags & FS_EOD) ? deliver(ctx, s, nameIntern(ctx, "", 0)) : VmValue(C_input_wait);
        const uint8_t c = *fs->cur;
        if (c == '/') {
            fs->cur++;
            fs->avail--;
            s->tokenKind = 1;
        } else if (cls[c] <= 0) {
            return deliver(ctx, s, nameIntern(ctx, "", 0));
        } else {
            s->tokenKind = 0;
        }
        setState(s, SS_NAME);
        s->inPlaceName = 1;
        return kContinue;
    }
    case SS_NAME: {
        // With more than 1024 bytes buffered, a token that ends inside the
        // buffer is read where it lies (a name's first byte was consumed by
        // the start state, a literal name's text starts after the slash).
        const uint32_t started = s->tokenKind >= 2 ? 1 : 0;
        const bool fresh = s->inPlaceName;  // entered straight from the token's first byte
        // Holds for one entry only: after a refill the token's first byte is no longer found next
        // to fs->cur, and the token buffer must be used.
        s->inPlaceName = 0;
        if (fresh && fs->avail > int32_t(kMaxName)) {
            const uint8_t* text = fs->cur - started;
            const uint8_t* end = fs->cur + fs->avail;
            const uint8_t* p = fs->cur;
            while (p < end && cls[*p] > 0) ++p;
            // If the token reaches the end of the buffer it may go on in the next fill. Nothing
            // has been consumed yet, so the copying loop below simply starts over from fs->cur.
            if (p < end) {
                const uint32_t n = uint32_t(p - text);
                const uint8_t c = *p;
                // avail is lowered first because the distance is measured from fs->cur, which the
                // next step moves.
                fs->avail -= int32_t(p - fs->cur);
                fs->cur += p - fs->cur;
                // One white-space byte after a token belongs to it, with CR LF counting as one; a
                // delimiter stays for the next token. After "abc def" the stream stands at d,
                // after "abc(" at the parenthesis.
                if (cls[c] < 0) {
                    fs->cur++;
                    fs->avail--;
                    if (c == '\r') takeLineFeedAfterCr(fs);
                }
                return finishName(ctx, s, text, n, isDigit(text[0]) && n > kMaxNumber);
            }
        }
        while (fs->avail > 0) {
            const uint8_t c = *fs->cur;
            if (cls[c] > 0) {
                fs->cur++;
                fs->avail--;
                // A name is kept up to 1025 bytes, one more than allowed, so that finishName can
                // tell it is too long. A number is kept up to 65536 bytes; a further byte sets
                // kind 4. The rest is consumed but not stored.
                const bool number = s->bufLen > 0 && isDigit(s->buf[0]);
                // Past the limit the text only needs to be consumed (limitcheck follows).
                if (s->bufLen <= kMaxName || (number && s->bufLen < kMaxNumber)) {
                    if (!appendByte(ctx, s, c)) return VmValue(E_VMerror);
                } else if (number) {
                    s->tokenKind = 4;
                }
                continue;
            }
            if (cls[c] < 0) {
                fs->cur++;
                fs->avail--;
                if (c == '\r') takeLineFeedAfterCr(fs);
            }
            return finishName(ctx, s, s->buf, s->bufLen, s->tokenKind == 4);
        }
        if (fs->flags & FS_EOD) return finishName(ctx, s, s->buf, s->bufLen, s->tokenKind == 4);
        // The verdict is already certain at this length, and waiting for the token's end would
        // loop without end on such a source.
        if (s->bufLen > kMaxName && isEndlessSource(fs)) {
            return deliver(ctx, s, VmValue(E_limitcheck));
        }
        return VmValue(C_input_wait);
    }
    case SS_STRING: {
        while (fs->avail > 0) {
            const uint8_t c = *fs->cur++;
            fs->avail--;
            if (c == '(' || c == ')') {
                // A parenthesis is escaped when an odd number of backslashes stands before it. In
                // (a\)) the first ) has one and is text; in (a\\) the ) has two, which form an
                // escaped backslash, so it closes the string.
                uint32_t bs = 0;
                while (bs < s->bufLen && s->buf[s->bufLen - 1 - bs] == '\\') ++bs;
                if ((bs & 1) == 0) {
                    if (c == '(') {
                        s->stringDepth++;
                    } else if (s->stringDepth == 0) {
                        return deliver(ctx, s, makeString(ctx, s, s->buf, s->bufLen, true));
                    } else {
                        s->stringDepth--;
                    }
                }
            }
            // Nested parentheses and backslashes are stored raw; makeString decodes the escapes
            // once the closing parenthesis is found.
            if (!appendByte(ctx, s, c)) return VmValue(E_VMerror);
        }
        if (fs->flags & FS_EOD) {
            // Unfinished: the text, opening parenthesis included, is reported.
            VmString* str = vmNewString(ctx, s->bufLen + 1, vmAllocGlobal(ctx));
            if (!str) return VmValue(E_VMerror);
            str->chars[0] = '(';
            if (s->bufLen) std::memcpy(str->chars + 1, s->buf, s->bufLen);
            setState(s, SS_START);
            s->bufLen = 0;
            // If the stack has no room the text is dropped, and the syntax error is still what
            // gets reported.
            if (vmPush(ctx, vmVal(str))) objRelease(ctx, vmVal(str));
            return VmValue(E_syntaxerror);
        }
        return VmValue(C_input_wait);
    }
    case SS_LT: {
        if (fs->avail <= 0) return (fs->flags & FS_EOD) ? deliver(ctx, s, syntaxError(ctx, "<", 1)) : VmValue(C_input_wait);
        // The byte is only looked at: when it is neither < nor ~ it is the first byte of a hex
        // string and must still be there for the hex state.
        const uint8_t c = *fs->cur;
        if (c == '<') {
            fs->cur++;
            fs->avail--;
            // Inside a procedure this value lies on the stack among the elements, so it must
            // differ from the VM_MARK that closeProcedure searches for.
            return deliver(ctx, s, VM_XMARK);
        }
        if (c == '~') {
            fs->cur++;
            fs->avail--;
            s->a85Group = 0;
            s->a85Count = 0;
            s->a85Tilde = 0;
            // When a decoding filter is available it reads the string from the same file;
            // otherwise a85Filter stays 0 and the ASCII85 state decodes by itself, using the three
            // fields cleared above.
            if (const auto open = vmSubsystems().filterNewASCII85Decode) {
                const VmValue f = open(ctx, s->file);
                if (vmIsCode(f)) return deliver(ctx, s, f);
                s->a85Filter = f;
            }
            setState(s, SS_A85);
            return kContinue;
        }
        setState(s, SS_HEX);
        return kContinue;
    }
    case SS_GT: {
        if (fs->avail <= 0) return (fs->flags & FS_EOD) ? deliver(ctx, s, syntaxError(ctx, ">", 1)) : VmValue(C_input_wait);
        if (*fs->cur == '>') {
            fs->cur++;
            fs->avail--;
            return deliver(ctx, s, nameSystem(ctx, SN_sym_dictend) | VM_EXECBIT);
        }
        return deliver(ctx, s, syntaxError(ctx, ">", 1));
    }
    case SS_HEX: {
        while (fs->avail > 0) {
            const uint8_t c = *fs->cur++;
            fs->avail--;
            if (c == '>') {
                const uint32_t n = s->bufLen;
                // The buffer holds hex digits only, so two make a byte, and a missing last digit
                // counts as 0: <414> gives the two bytes 0x41 and 0x40.
                VmString* str = vmNewString(ctx, (n + 1) / 2, vmAllocGlobal(ctx));
                if (!str) return VmValue(E_VMerror);
                for (uint32_t i = 0; i < n; i += 2)
                    str->chars[i / 2] = uint8_t(hexValue(s->buf[i]) * 16 + (i + 1 < n ? hexValue(s->buf[i + 1]) : 0));
                return deliver(ctx, s, vmVal(str));
            }
            if (cls[c] < 0) continue;
            // The state is reset by hand because deliver is bypassed; no text is pushed in this
            // case.
            if (hexValue(c) < 0) {
                setState(s, SS_START);
                s->bufLen = 0;
                return VmValue(E_syntaxerror);
            }
            if (!appendByte(ctx, s, c)) return VmValue(E_VMerror);
        }
        if (fs->flags & FS_EOD) return deliver(ctx, s, syntaxError(ctx, "<", 1));
        return VmValue(C_input_wait);
    }
    case SS_A85: {
        if (s->a85Filter) return scanA85Filtered(ctx, s);
        bool bad = false;
        while (fs->avail > 0 && !bad) {
            const uint8_t c = *fs->cur++;
            fs->avail--;
            // The byte after ~ must be >. A last group of one character is refused, since it can't
            // hold a whole byte.
            if (s->a85Tilde) {
                if (c != '>' || s->a85Count == 1) {
                    bad = true;
                    break;
                }
                if (s->a85Count > 1) {
                    uint64_t g = s->a85Group;
                    // A short group is filled up with the highest digit, 84, and gives one byte
                    // less than it has characters. For 5l the digits are 20 and 75, so g goes
                    // 1775, 150959, 12831599, 1090685999, whose top byte is 65, 'A'.
                    for (int k = s->a85Count; k < 5; ++k) g = g * 85 + 84;
                    if (g > 0xFFFFFFFFull) {
                        bad = true;
                        break;
                    }
                    for (int k = 0; k < s->a85Count - 1; ++k) appendByte(ctx, s, uint8_t(g >> (24 - 8 * k)));
                }
                return deliver(ctx, s, makeString(ctx, s, s->buf, s->bufLen, false));
            }
            if (c == '~') {
                s->a85Tilde = 1;
                continue;
            }
            if (cls[c] < 0) continue;
            // z stands for four zero bytes, and only between groups; within a group it falls
            // through to the range test and is bad data.
            if (c == 'z' && s->a85Count == 0) {
                for (int k = 0; k < 4; ++k) appendByte(ctx, s, 0);
                continue;
            }
            if (c < '!' || c > 'u') {
                bad = true;
                break;
            }
            // Five digits can exceed 32 bits, so the next value is formed in 64 bits and tested
            // before it is stored.
            const uint64_t next = uint64_t(s->a85Group) * 85 + uint64_t(c - '!');
            if (next > 0xFFFFFFFFull) {
                bad = true;
                break;
            }
            s->a85Group = uint32_t(next);
            if (++s->a85Count == 5) {
                // A full group gives its four bytes with the highest first.
                for (int k = 0; k < 4; ++k) appendByte(ctx, s, uint8_t(s->a85Group >> (24 - 8 * k)));
                s->a85Group = 0;
                s->a85Count = 0;
            }
        }
        if (bad || (fs->flags & FS_EOD)) {
            // Bad data or no end marker: what was decoded is reported.
            const VmValue r = pushString(ctx, s->buf, s->bufLen);
            setState(s, SS_START);
            s->bufLen = 0;
            return r ? r : VmValue(E_syntaxerror);
        }
        return VmValue(C_input_wait);
    }
    case SS_COMMENT: {
        // Handlers run only for a scan started with commentFlags 0 and while CommentDict is a
        // dictionary. The token scans pass 1, so they skip comments.
        const bool dispatch = s->commentFlags == 0 && vmIsType(upObj(ctx, UPO_CommentDict), VT_DICT);
        // The string depth, unused by comments, says the line has ended and
        // the next one is looked at for a continuation "%%+".
        if (s->stringDepth == 1) {
            // Three bytes are needed to recognise %%+. With fewer and more data possible, the flag
            // stays set and the test is made again after the refill.
            if (fs->avail < 3 && !(fs->flags & FS_EOD)) return VmValue(C_input_wait);
            s->stringDepth = 0;
            if (fs->avail >= 3 && std::memcmp(fs->cur, "%%+", 3) == 0) {
                fs->cur += 3;
                fs->avail -= 3;
                // The marker is replaced by one space, so %%Title: a followed by %%+b is handled
                // as %%Title: a b.
                appendByte(ctx, s, ' ');
            } else {
                return dispatchComment(ctx, s);
            }
        }
        while (fs->avail > 0) {
            const uint8_t c = *fs->cur;
            if (cls[c] == CC_EOL) {
                fs->cur++;
                fs->avail--;
                // No care for a LF after CR is needed here, since the start state skips it as
                // white space.
                if (!dispatch) {
                    setState(s, SS_START);
                    s->bufLen = 0;
                    return kContinue;
                }
                if (c == '\r') takeLineFeedAfterCr(fs);
                // A continuation line "%%+" joins the comment; its first
                // bytes may come with the next refill.
                s->stringDepth = 1;
                return kContinue;
            }
            // Text beyond 65536 bytes is consumed but not kept, so a very long comment is cut
            // rather than refused.
            if (dispatch && s->bufLen < 65536) appendByte(ctx, s, c);
            fs->cur++;
            fs->avail--;
        }
        if (fs->flags & FS_EOD) {
            if (dispatch) return dispatchComment(ctx, s);
            setState(s, SS_START);
            s->bufLen = 0;
            return kContinue;
        }
        return VmValue(C_input_wait);
    }
    case SS_BINARY: {
        // The token's bytes are gathered whole, over as many refills as it takes.
        for (;;) {
            // A positive result means the token is complete; otherwise the negated value is the
            // total length needed so far. It is asked again after each addition, as the bytes just
            // gathered may show that more are needed.
            const int64_t want = binTokenLength(s->buf, s->bufLen);
            if (want > 0) break;
            if (fs->avail <= 0) {
                if (fs->flags & FS_EOD) {
                    return deliver(ctx, s, syntaxError(ctx, "binary token", 12));
                }
                return VmValue(C_input_wait);
            }
            // Takes no more than is missing, so bytes after the token stay in the stream. With 1
            // byte held and a result of -4, up to 3 are taken.
            const uint64_t more = std::min<uint64_t>(uint64_t(-want) - s->bufLen, uint64_t(fs->avail));
            if (!appendBytes(ctx, s, fs->cur, uint32_t(more))) {
                return deliver(ctx, s, VmValue(E_VMerror));
            }
            fs->cur += more;
            fs->avail -= int32_t(more);
        }
        int sequence = 0;
        const VmValue v = binTokenConvert(ctx, s->buf, s->bufLen, &sequence);
        // Inside a procedure, or for a token scan, the sequence is delivered as an object instead.
        if (sequence && !vmIsCode(v) && s->procDepth == 0 && s->tokenMode == 0) {
            // A sequence read by an execution frame runs at once.
            setState(s, SS_START);
            // This path doesn't pass through deliver, so the state and buffer are reset here,
            // before the sequence gets to run.
            s->bufLen = 0;
            const int r = vmExecObject(ctx, v);
            objRelease(ctx, v);
            return r == 0 ? kContinue : VmValue(r);
        }
        return deliver(ctx, s, v);
    }
    }
    return VmValue(E_syntaxerror);
}

// At the end of data with procedures open: each is closed as } would close it.
VmValue closeOpenProcedures(VmContext* ctx, VmScanner* s) {
    // Works from the innermost outwards: for {1 {2 the array {2} is built and pushed, then taken
    // up as the second element of {1 {2}}. The outermost is left on the operand stack, and the
    // result is an error in each case.
    VmValue outer = 0;
    while (s->procDepth > 0) {
        const VmValue p = closeProcedure(ctx, s);
        if (vmIsCode(p)) return p;
        if (s->procDepth > 0) {
            if (const int e = vmPush(ctx, p)) {
                objRelease(ctx, p);
                return VmValue(e);
            }
        } else {
            outer = p;
        }
    }
    if (outer && vmPush(ctx, outer)) objRelease(ctx, outer);
    return VmValue(E_syntaxerror);
}

// The driving loop: a token, 0 at the end of data, an error or input_wait.
VmValue scanDrive(VmContext* ctx, VmScanner* s) {
    for (int guard = 0;; ++guard) {
        VmValue r = runState(ctx, s);
        // The stream shows a token half read until the start state is back.
        if (stateOf(s) == SS_START) streamOf(s)->flags &= ~FS_INTOKEN;
        else streamOf(s)->flags |= FS_INTOKEN;
        if (r == kContinue) continue;
        if (r == VmValue(C_input_wait)) {
            FileStream* fs = streamOf(s);
            // A closed stream isn't refilled. Setting FS_EOD and running the state again lets it
            // finish or report its partial token.
            if (fs->flags & FS_CLOSED) {
                fs->flags |= FS_EOD;
                continue;
            }
            const int f = fileFillBuffer(ctx, vmFileOf(s->file));
            if (f == -2) {
                if (s->a85Filter) dropA85Filter(ctx, s);
                return VmValue(E_ioerror);
            }
            // Nothing is available yet. The scanner keeps its state, buffer and depth, so a later
            // call with the same record continues the token.
            if (f == 0) return VmValue(C_input_wait);
            if (f < 0) fs->flags |= FS_EOD;
            continue;
        }
        // With keepOpen set, the caller gets the plain 0 and the open procedures stay on the
        // operand stack.
        if (r == 0 && s->procDepth > 0 && !s->keepOpen) return closeOpenProcedures(ctx, s);
        return r;
    }
}

// Starts a scan without freeing the token buffer, which is reused. depth must equal the number of
// procedure marks still on the operand stack. The file is stored without taking a reference, so
// the caller has to keep it alive.
void resetScanner(VmContext* ctx, VmScanner* s, VmValue file, int tokenMode, uint16_t depth, uint16_t commentFlags) {
    if (s->a85Filter) dropA85Filter(ctx, s);
    s->file = file;
    setState(s, SS_START);
    s->tokenMode = tokenMode;
    s->pdfMode = 0;
    s->keepOpen = 0;
    s->procDepth = depth;
    s->commentFlags = commentFlags;
    s->inPlaceName = 0;
    s->bufLen = 0;
}

// Decides whether a token met outside a procedure is pushed or run. Arrays count as data even when
// executable: a procedure just read is pushed, not run.
bool isData(VmValue t) {
    if (!vmIsHeap(t)) {
        if (vmIsInt(t)) return true;
        return !(t & VM_EXECBIT);
    }
    VmObject* o = vmObj(t);
    return o->type == VT_ARRAY || !(o->attrs & (A_EXEC | A_XARRAY));
}

using FileExecData = VmFileExecData;

}  // namespace

// Bytes from 128 on start as regular; scanSetCharClasses may change some of them. Form feed ends a
// line, and so a comment, just as LF and CR do.
void scanInitCharClasses(VmContext* ctx) {
    int8_t* c = ctx->g->charClass;
    for (int i = 0; i < 256; ++i) c[i] = CC_REGULAR;
    c[0] = c[9] = c[32] = CC_WHITE;
    c[10] = c[12] = c[13] = CC_EOL;
    for (const char* d = "%()/<>[]{}"; *d; ++d) c[uint8_t(*d)] = CC_DELIM;
}

void scanSetCharClasses(VmContext* ctx, int ignoreDos, int objectFormat) {
    int8_t* c = ctx->g->charClass;
    c[4] = c[26] = ignoreDos ? CC_WHITE : CC_REGULAR;
    // As delimiters these bytes end a name that stands before a binary token. The start state
    // tests GF_OBJFORMAT for the same range, so flag and table must be changed together.
    for (int i = 128; i <= 159; ++i) c[i] = objectFormat ? CC_DELIM : CC_REGULAR;
}

void scanFreeBuffers(VmContext* ctx) {
    VmScanner& s = ctx->g->scanner;
    if (s.a85Filter) dropA85Filter(ctx, &s);
    memFree(ctx, s.buf);
    s.buf = nullptr;
    s.bufLen = s.bufCap = 0;
}

// Reads until there is something to run: data tokens are pushed here, while an executable token is
// returned to the caller. A result of 0 means the file is finished.
VmValue scanExecStep(VmFrame* frame) {
    VmContext* ctx = frame->ctx;
    auto* d = vmFrameDataAs<FileExecData>(frame);
    VmScanner* s = &ctx->g->scanner;
    // The token returned by the previous step was held for the time it ran; its reference is given
    // up now.
    if (d->kept) {
        const VmValue k = d->kept;
        d->kept = 0;
        objRelease(ctx, k);
    }
    if (!d->file) return 0;
    // One scanner serves the whole context. Unless this frame is resuming and the scanner still
    // belongs to its file, the scan starts afresh, with the depth of open procedures taken from
    // the frame.
    if (!d->resume || s->file != d->file) resetScanner(ctx, s, d->file, 0, d->procDepth, uint16_t(frame->flags & 0x1002));
    ctx->g->flags &= ~GF_RESUMED;
    d->resume = 0;
    for (;;) {
        FileStream* fs = vmFileOf(d->file)->stream;
        // A file closed while it runs (currentfile closefile, as at the end of an
        // eexec section) ends there: bytes its buffer read ahead are not run.
        if ((fs->flags & FS_CLOSED) && (fs->avail <= 0 || fs->kind == SK_FILTER) && stateOf(s) == SS_START &&
            s->procDepth == 0)
            return 0;
        if (fs->flags & FS_ERROR) return VmValue(E_ioerror);
        const VmValue t = scanDrive(ctx, s);
        if (t == VmValue(C_input_wait)) {
            // The partial token stays in the shared scanner, so the next step must skip the reset.
            d->resume = 1;
            d->procDepth = s->procDepth;
            return t;
        }
        if (t == 0) return 0;
        if (vmIsCode(t)) {
            d->procDepth = s->procDepth;
            return t;
        }
        if (isData(t)) {
            if (const int e = vmPush(ctx, t)) {
                objRelease(ctx, t);
                return VmValue(e);
            }
            continue;
        }
        d->procDepth = s->procDepth;
        // A string file whose bytes are used up is released before its last token runs. The next
        // step then finds no file and ends the frame.
        if (fs->linkKind == 3 && (fs->flags & FS_EOD) && fs->avail <= 0) {
            const VmValue f = d->file;
            d->file = 0;
            objRelease(ctx, f);
        }
        // The frame holds the reference while the token runs; the caller gets the value without
        // owning it.
        d->kept = t;
        return t;
    }
}

// Returns 1 with a token, 0 when the string holds none, or an error code. consumed is written in
// the first two cases and for scan errors, but not when the file can't be opened.
int scanStringToken(VmContext* ctx, VmString* str, VmValue* token, int32_t* consumed) {
    const VmValue f = fileOpenString(ctx, str, 0);
    if (vmIsCode(f)) return int(f);
    // The whole record is copied because this call may come in the middle of another scan. Giving
    // the new scan an empty buffer keeps the saved one from being reallocated or overwritten.
    VmScanner saved = ctx->g->scanner;
    VmScanner* s = &ctx->g->scanner;
    s->buf = nullptr;
    s->bufLen = s->bufCap = 0;
    s->a85Filter = 0;  // the saved scan's
    resetScanner(ctx, s, f, 1, 0, 1);
    const VmValue t = scanDrive(ctx, s);
    FileStream* fs = vmFileOf(f)->stream;
    *consumed = int32_t(fs->cur - fs->base);
    if (s->a85Filter) dropA85Filter(ctx, s);
    memFree(ctx, s->buf);
    *s = saved;
    objRelease(ctx, f);
    if (t == 0) return 0;
    // A string has no later data to wait for, so a request for more input counts as a syntax
    // error.
    if (vmIsCode(t)) return int(t) == C_input_wait ? E_syntaxerror : int(t);
    *token = t;
    return 1;
}

int opToken(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue v = vmArg(ctx, 0);
    VmGlobals* g = ctx->g;
    VmScanner* s = &g->scanner;
    if (vmIsType(v, VT_STRING)) {
        VmString* str = vmStr(v);
        if (!(str->h.attrs & A_READ)) return E_invalidaccess;
        VmValue tok = 0;
        int32_t used = 0;
        const int r = scanStringToken(ctx, str, &tok, &used);
        if (r == 0) {
            objRelease(ctx, v);
            vmArg(ctx, 0) = VM_FALSE;
            return 0;
        }
        if (r != 1) return r;
        // The remainder begins right after the bytes used: "12 add" uses three, the space
        // included, and leaves "add".
        VmString* rest = vmNewSubstring(ctx, str->h.length - used, str, used);
        // Stack room is secured before the operand is replaced, so on failure the string is still
        // in place.
        if (!rest || (ctx->top + 2 > ctx->limit && !vmGrowOperandStack(ctx, 2))) {
            if (rest) objRelease(ctx, vmVal(rest));
            objRelease(ctx, tok);
            return rest ? E_stackoverflow : E_VMerror;
        }
        objRelease(ctx, v);
        vmArg(ctx, 0) = vmVal(rest);
        *++ctx->top = tok;
        *++ctx->top = VM_TRUE;
        return 0;
    }
    if (!vmIsType(v, VT_FILE)) return E_typecheck;
    VmFile* f = vmFileOf(v);
    if (!(f->h.attrs & A_READ)) return E_invalidaccess;
    FileStream* fs = f->stream;
    // After input_wait the operator is run again with the file still on the stack. The flag
    // together with the same file shows that the scanner holds this call's partial token and must
    // not be reset.
    const bool resuming = (g->flags & GF_RESUMED) && s->file == v;
    if (!resuming) {
        if (fs->flags & FS_ERROR) return E_ioerror;
        if ((fs->avail <= 0 && (fs->flags & FS_EOD)) || (fs->flags & FS_CLOSED)) {
            fileClose(ctx, f, 0);
            objRelease(ctx, v);
            vmArg(ctx, 0) = VM_FALSE;
            return 0;
        }
        resetScanner(ctx, s, v, 1, 0, 1);
    }
    g->flags &= ~GF_RESUMED;
    const VmValue t = scanDrive(ctx, s);
    if (t == VmValue(C_input_wait)) return C_input_wait;
    if (t == 0) {
        // Reaching the end closes the file and replaces the operand with false.
        fileClose(ctx, f, 0);
        objRelease(ctx, v);
        vmArg(ctx, 0) = VM_FALSE;
        s->file = 0;
        return 0;
    }
    // Forgetting the file makes a later scanExecStep on it start afresh instead of taking over
    // this scan's state.
    s->file = 0;
    if (vmIsCode(t)) return int(t);
    // One more slot is enough, as the token takes the place of the file operand and just the true
    // is added.
    if (ctx->top + 1 > ctx->limit && !vmGrowOperandStack(ctx, 1)) {
        objRelease(ctx, t);
        return E_stackoverflow;
    }
    objRelease(ctx, v);
    vmArg(ctx, 0) = t;
    *++ctx->top = VM_TRUE;
    return 0;
}

extern const VmOperatorDef kVmScanOperators[] = {
    {opToken, SN_token, 0},
    {nullptr, 0, 0},
};

// One PostScript token from a file, outside any execution frame; a source
// with no data yet is asked again a bounded number of times.
VmValue scanFileToken(VmContext* ctx, VmValue file) {
    // Saves and replaces the shared scanner as scanStringToken does, so an interrupted scan finds
    // its own buffer and state again. The file reference stays with the caller.
    VmScanner saved = ctx->g->scanner;
    VmScanner* s = &ctx->g->scanner;
    s->buf = nullptr;
    s->bufLen = s->bufCap = 0;
    s->a85Filter = 0;  // the saved scan's
    resetScanner(ctx, s, file, 1, 0, 1);
    VmValue t = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        // A retry goes on with the partial token kept in s, so bytes already read aren't lost
        // between tries.
        t = scanDrive(ctx, s);
        if (t != VmValue(C_input_wait)) break;
    }
    if (t == VmValue(C_input_wait)) t = VmValue(E_ioerror);
    if (s->a85Filter) dropA85Filter(ctx, s);
    memFree(ctx, s->buf);
    *s = saved;
    return t;
}
