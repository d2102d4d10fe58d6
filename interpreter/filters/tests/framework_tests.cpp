// The framework: the filter operator, filters over standard input read in
// pieces, procedure sources (from frame steps and from operators), chains
// of PDF streams, the decryption layer, ReusableStreamDecode and the bounds
// on what hostile input can build.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "filterimpl.h"
#include "filtertest.h"
#include "vmpdfscan.h"
#include "vmsubsystems.h"

using namespace ftest;

namespace {

// --- Test operators: readers as the interpreter's are written ------------------------------

struct DrainData {
    VmValue file;
    std::string* bytes;
};

VmValue drainStep(VmFrame* f) {
    VmContext* ctx = f->ctx;
    auto* d = vmFrameDataAs<DrainData>(f);
    FileStream* s = vmFileOf(d->file)->stream;
    for (;;) {
        if (s->avail > 0) {
            d->bytes->append(reinterpret_cast<const char*>(s->cur), size_t(s->avail));
            s->cur += s->avail;
            s->avail = 0;
        }
        VmFrame* before = ctx->topFrame;
        const int r = fileFillBuffer(ctx, vmFileOf(d->file));
        if (r == 1) continue;
        if (r == 0) return VmValue(ctx->topFrame != before ? VM_PUSHED : C_input_wait);
        if (r == -2) return VmValue(E_ioerror);
        VmString* str = vmNewStringFrom(ctx, d->bytes->data(), d->bytes->size(), 0);
        if (!str) return VmValue(E_VMerror);
        if (vmPush(ctx, vmVal(str))) objRelease(ctx, vmVal(str));
        return 0;
    }
}

int drainControl(VmFrame* f, int code) {
    auto* d = vmFrameDataAs<DrainData>(f);
    if (code == 0 || code == 1) {
        objRelease(f->ctx, d->file);
        delete d->bytes;
        d->file = 0;
        d->bytes = nullptr;
    }
    return 1;
}

// file drain string: reads the file to its end in a frame.
int opDrain(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    if (!vmIsType(vmArg(ctx, 0), VT_FILE)) return E_typecheck;
    VmFrame* f = vmPushFrameNamed(ctx, drainStep, drainControl, 0, SN_at_filter, sizeof(DrainData));
    if (vmFrameFailed(f)) return vmFrameCode(f);
    auto* d = vmFrameDataAs<DrainData>(f);
    d->file = vmArg(ctx, 0);  // the operand's reference moves into the frame
    d->bytes = new std::string;
    ctx->top--;
    return VM_PUSHED;
}

// file readbyte int true | false: an operator that waits by its code.
int opReadbyte(VmContext* ctx, VmOperator*) {
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue fv = vmArg(ctx, 0);
    if (!vmIsType(fv, VT_FILE)) return E_typecheck;
    FileStream* s = vmFileOf(fv)->stream;
    if (s->avail <= 0) {
        const int r = fileFillBuffer(ctx, vmFileOf(fv));
        if (r == 0) return C_input_wait;
        if (r == -2) return E_ioerror;
        if (r == -1) {
            vmPop(ctx, 1);
            return vmPush(ctx, VM_FALSE);
        }
    }
    const uint8_t b = *s->cur++;
    s->avail--;
    vmPop(ctx, 1);
    vmPush(ctx, vmInt(b));
    return vmPush(ctx, VM_TRUE);
}

// curfile file: the file being executed.
int opCurfile(VmContext* ctx, VmOperator*) {
    const VmValue f = currentFile(ctx);
    if (!f) return E_undefined;
    return vmPushRef(ctx, f);
}

class Operators : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vmDefineHostOperator(job.ctx, "drain", opDrain, 0), 0);
        ASSERT_EQ(vmDefineHostOperator(job.ctx, "readbyte", opReadbyte, 0), 0);
        ASSERT_EQ(vmDefineHostOperator(job.ctx, "curfile", opCurfile, 0), 0);
    }
    std::string runs(const std::string& text) {
        job.clearStack();
        job.run(text);
        return job.stack();
    }
    FilterJob job;
};

TEST_F(Operators, FilterOperandForms) {
    EXPECT_EQ(runs("(4142>) /ASCIIHexDecode filter drain"), "(AB)");
    EXPECT_EQ(runs("(4142>) << >> /AHx filter drain"), "(AB)");
    EXPECT_EQ(runs("(abcENDdef) 0 (END) /SubFileDecode filter drain"), "(abc)");
    EXPECT_EQ(runs("(abcENDdefENDghi) << >> 1 (END) /SubFileDecode filter drain"), "(abcENDdef)");
    EXPECT_EQ(runs("(0123456789) << /EODCount 3 >> /SubFileDecode filter drain"), "(012)");
    EXPECT_EQ(runs("(0123456789) 4 () /SubFileDecode filter drain"), "(0123)");
    EXPECT_EQ(runs("(414243>) /AHx filter 2 () /SubFileDecode filter drain"), "(AB)");
}

TEST_F(Operators, FilterOperatorErrorsKeepTheOperands) {
    struct Case {
        const char* text;
        const char* error;
        const char* stack;
    };
    for (const Case& c : {
             Case{"(x) /NoSuchDecode filter", "/undefined", "(x) /NoSuchDecode"},
             Case{"(x) /DCTEncode filter", "/undefined", "(x) /DCTEncode"},
             Case{"(x) 5 filter", "/typecheck", "(x) 5"},
             Case{"5 /AHx filter", "/typecheck", "5 /AHx"},
             Case{"/AHx filter", "/stackunderflow", "/AHx"},
             Case{"(x) << /Predictor 3 >> /FlateDecode filter", "/rangecheck", "(x) -dict- /FlateDecode"},
             Case{"(x) -1 () /SubFileDecode filter", "/rangecheck", "(x) -1 () /SubFileDecode"},
             Case{"(x) << /CloseSource 1 >> /AHx filter", "/typecheck", "(x) -dict- /AHx"},
         }) {
        EXPECT_EQ(runs(std::string("{ ") + c.text + " } stopped"), std::string(c.stack) + " true") << c.text;
        EXPECT_EQ(job.errorEntry("errorname"), c.error) << c.text;
    }
    // A filter in global VM may not read a local source.
    EXPECT_EQ(runs("/s (41>) def true setglobal { s /AHx filter } stopped false setglobal"), "(41>) /AHx true");
    EXPECT_EQ(job.errorEntry("errorname"), "/invalidaccess");
    EXPECT_EQ(runs("true setglobal (4142>) /AHx filter false setglobal drain"), "(AB)");
}

TEST_F(Operators, FiltersOverStandardInputReadInPieces) {
    job.clearStack();
    for (const char* piece : {"curfile /ASCIIHexDecode filter drain 4", "1 4", "2 43", "> (after)\n"}) job.runRaw(piece);
    EXPECT_EQ(job.stack(), "(ABC) (after)");
    // Binary data: deflated text, followed by more program text that the filter leaves alone.
    const std::string text = "the quick brown fox jumps over the lazy dog, again and again and again";
    Bytes z(256, '\0');
    uLongf zn = uLongf(z.size());
    compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9);
    z.resize(zn);
    job.clearStack();
    const Bytes input = "curfile /FlateDecode filter drain " + z + " (after)\n";
    for (size_t at = 0; at < input.size(); at += 5) job.runRaw(input.substr(at, 5));
    EXPECT_EQ(job.stack(), "(" + text + ") (after)");
}

TEST_F(Operators, ProcedureSourcesFromFrameSteps) {
    EXPECT_EQ(runs("/n 0 def { /n n 1 add def n 4 lt { (41) } { () } ifelse } /ASCIIHexDecode filter drain n"),
              "(AAA) 4");
    // A procedure that is one string is served again and again.
    EXPECT_EQ(runs("{ (xy) } 5 () /SubFileDecode filter drain"), "(xyxyx)");
    EXPECT_EQ(runs("{ () } /AHx filter drain"), "()");
    // The procedure fills the buffer in 512-byte pieces of what it gives.
    EXPECT_EQ(runs("/k 0 def { /k k 1 add def k 2 le { 1000 string } { () } ifelse } 2001 () /SubFileDecode filter drain "
                   "length"),
              "2000");
}

TEST_F(Operators, ProcedureSourcesFromOperatorsThatWait) {
    EXPECT_EQ(runs("/n 0 def /f { /n n 1 add def n 3 lt { (41) } { () } ifelse } /AHx filter def "
                   "f readbyte f readbyte f readbyte"),
              "65 true 65 true false");
    // Through two procedure-reading filters.
    EXPECT_EQ(runs("/m 0 def /g { /m m 1 add def m 2 lt { { (34) } 2 () /SubFileDecode filter drain } { () } ifelse } "
                   "/AHx filter def g readbyte g readbyte"),
              "52 true false");
}

TEST_F(Operators, ProcedureSourceErrors) {
    EXPECT_EQ(runs("{ { 5 } /AHx filter drain } stopped"), "5 true");
    EXPECT_EQ(job.errorEntry("errorname"), "/typecheck");
    EXPECT_EQ(runs("{ { 1 0 div } /AHx filter drain } stopped"), "1 0 true");
    EXPECT_EQ(job.errorEntry("errorname"), "/undefinedresult");
    // After an error the procedure is run again by the next read.
    EXPECT_EQ(runs("/t 0 def /h { /t t 1 add def t 1 eq { 1 0 div } { t 3 lt { (41) } { () } ifelse } ifelse } /AHx "
                   "filter def { h drain } stopped pop pop pop h drain"),
              "(A)");
    const VmValue lit = job.eval("[ (41) ]");
    EXPECT_EQ(fileOpenProcedure(job.ctx, lit), VmValue(E_typecheck));
    objRelease(job.ctx, lit);
    const VmValue none = job.eval("{ (41) } noaccess");
    EXPECT_EQ(fileOpenProcedure(job.ctx, none), VmValue(E_invalidaccess));
    objRelease(job.ctx, none);
}

// A procedure of one string is served for ever: a name or number read from a
// filter over it that has grown past 1024 bytes is refused instead of read on.
TEST_F(Operators, LongTokensFromAnEndlessSourceAreRefused) {
    struct Case {
        const char* text;
        const char* stack;
    };
    static const Case cases[] = {
        {"{ (abcd) } 0 () /SubFileDecode filter token", "-file- /limitcheck"},
        {"{ (1234) } 0 () /SubFileDecode filter token", "-file- /limitcheck"},
        {"{ (x) } 0 () /SubFileDecode filter cvx exec", "/limitcheck"},
        // Short tokens end as usual; a source that ends lets a long name end too.
        {"{ (ab ) } 0 () /SubFileDecode filter token pop", "ab"},
        {"/z 600 string def 0 1 599 { z exch 48 put } for /n 0 def "
         "{ /n n 1 add def n 3 lt { z } { (1 ) } ifelse } 0 () /SubFileDecode filter token pop",
         "1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runs("{ " + std::string(c.text) + " } stopped { $error /errorname get } if"), c.stack) << c.text;
    }
}

TEST_F(Operators, ReusableStreamFromStandardInput) {
    job.clearStack();
    for (const char* piece : {"curfile << /Filter /ASCIIHexDecode >> /ReusableStreamDecode filter 4", "14", "2 43> dup drain",
                              " exch drain (after)\n"})
        job.runRaw(piece);
    // Read twice: the second read starts where the first ended (nothing left).
    EXPECT_EQ(job.stack(), "(ABC) () (after)");
}

// --- Filters made in C, as the PDF reader makes them -----------------------------------------

TEST(Filters, UnknownNamesAndCloseSource) {
    FilterJob job;
    const VmValue s = job.string("41>");
    EXPECT_EQ(filterCreate(job.ctx, s, SN_DCTEncode, VM_NULL), VmValue(E_rangecheck));
    EXPECT_EQ(filterCreate(job.ctx, s, -1, VM_NULL), VmValue(E_rangecheck));
    EXPECT_EQ(filterCreate(job.ctx, vmInt(3), SN_AHx, VM_NULL), VmValue(E_typecheck));
    objRelease(job.ctx, s);
    for (bool close : {true, false}) {
        const VmValue src = trickleFile(job.ctx, "41>", 1, false);
        const VmValue params = job.eval(close ? "<< /CloseSource true >>" : "<< /CloseSource false >>");
        const VmValue f = filterCreate(job.ctx, src, SN_ASCIIHexDecode, params);
        ASSERT_FALSE(vmIsCode(f));
        EXPECT_EQ(vmFileOf(f)->stream->filterName, SN_ASCIIHexDecode);
        EXPECT_EQ(fileClose(job.ctx, vmFileOf(f), 0), 0);
        EXPECT_EQ(bool(vmFileOf(src)->stream->flags & FS_CLOSED), close);
        objRelease(job.ctx, f);
        objRelease(job.ctx, params);
        objRelease(job.ctx, src);
    }
}

TEST_F(Operators, ChainsAreBounded) {
    // Nested 200 deep still reads; past the bound the filter operator refuses.
    EXPECT_EQ(runs("/f (41>) def 200 { /f f 0 () /SubFileDecode filter def } repeat f drain"), "(41>)");
    EXPECT_EQ(runs("/f (41>) def { 300 { /f f 0 () /SubFileDecode filter def } repeat } stopped"),
              "/f -file- 0 () /SubFileDecode true");
    EXPECT_EQ(job.errorEntry("errorname"), "/limitcheck");
}

// The parameters of filters past the end of a shorter /DecodeParms.
TEST(Filters, ChainsGiveLaterFiltersDefaultParameters) {
    FilterJob job;
    // LZW data, then PNG Up rows of 4 bytes, then deflated.
    const Bytes inner = "\x80\x0b\x60\x50\x22\x0c\x0c\x85\x01";  // "-----A---B"
    Bytes rows;
    for (size_t at = 0; at < inner.size(); at += 4) rows += '\0' + inner.substr(at, 4);
    Bytes z(256, '\0');
    uLongf zn = uLongf(z.size());
    compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 9);
    z.resize(zn);
    const VmValue src = job.string(z);
    const VmValue filters = job.eval("[ /FlateDecode /LZWDecode ]");
    const VmValue parms = job.eval("[ << /Predictor 12 /Columns 4 >> ]");
    const VmValue f = filterApplyChain(job.ctx, src, filters, parms, nullptr);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(drain(job.ctx, f).bytes, "-----A---B");
    objRelease(job.ctx, f);
    // A name with a one-element parameter array takes that element.
    const VmValue one = job.eval("/FlateDecode");
    const VmValue g = filterApplyChain(job.ctx, src, one, parms, nullptr);
    ASSERT_FALSE(vmIsCode(g));
    EXPECT_EQ(drain(job.ctx, g).bytes, inner);
    objRelease(job.ctx, g);
    // No filters: a file source itself, a string read as a file.
    const VmValue h = filterApplyChain(job.ctx, src, VM_NULL, VM_NULL, nullptr);
    ASSERT_TRUE(vmIsType(h, VT_FILE));
    EXPECT_TRUE(drain(job.ctx, h).bytes == z);
    const VmValue same = filterApplyChain(job.ctx, h, VM_NULL, VM_NULL, nullptr);
    EXPECT_EQ(same, h);
    objRelease(job.ctx, same);
    objRelease(job.ctx, h);
    struct Bad {
        const char* filters;
        const char* parms;
        VmValue error;
    };
    for (const Bad& b : {Bad{"[ /FlateDecode ]", "<< >>", VmValue(E_typecheck)}, Bad{"[ /NoSuch ]", "null", VmValue(E_rangecheck)},
                         Bad{"[ 5 ]", "null", VmValue(E_typecheck)}, Bad{"(Fl)", "null", VmValue(E_typecheck)},
                         Bad{"[ /FlateDecode ]", "[ 5 ]", VmValue(E_typecheck)}}) {
        const VmValue fv = job.eval(b.filters);
        const VmValue pv = job.eval(b.parms);
        EXPECT_EQ(filterApplyChain(job.ctx, src, fv, pv, nullptr), b.error) << b.filters << " " << b.parms;
        objRelease(job.ctx, fv);
        objRelease(job.ctx, pv);
    }
    objRelease(job.ctx, one);
    objRelease(job.ctx, filters);
    objRelease(job.ctx, parms);
    objRelease(job.ctx, src);
}

TEST(Filters, ChainsCloseTheirLinksButNotTheSource) {
    FilterJob job;
    Bytes z(64, '\0');
    uLongf zn = uLongf(z.size());
    const Bytes rows = Bytes("\0abcd", 5);
    compress2(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 9);
    z.resize(zn);
    const VmValue src = trickleFile(job.ctx, hex(z) + ">", 64, false);
    const VmValue filters = job.eval("[ /ASCIIHexDecode /FlateDecode ]");
    const VmValue parms = job.eval("[ null << /Predictor 12 /Columns 4 >> ]");
    const VmValue f = filterApplyChain(job.ctx, src, filters, parms, nullptr);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(drain(job.ctx, f).bytes, "abcd");
    FileStream* hexStream = filterLinkTo(f, src);
    ASSERT_NE(hexStream, nullptr);
    EXPECT_EQ(hexStream->filterName, SN_ASCIIHexDecode);
    EXPECT_EQ(fileClose(job.ctx, vmFileOf(f), 0), 0);
    EXPECT_TRUE(hexStream->flags & FS_CLOSED);
    EXPECT_FALSE(vmFileOf(src)->stream->flags & FS_CLOSED);
    objRelease(job.ctx, f);
    objRelease(job.ctx, filters);
    objRelease(job.ctx, parms);
    objRelease(job.ctx, src);
}

struct HookLog {
    int resolved = 0;
    int special = 0;
    VmValue cryptParams = 0;
};

VmValue countingResolve(VmContext*, VmValue v, void* data) {
    static_cast<HookLog*>(data)->resolved++;
    objAddRef(v);
    return v;
}

int cryptSpecial(VmContext* ctx, VmValue*, VmValue name, VmValue params, void* data) {
    if (name != nameSystem(ctx, SN_Crypt)) return 0;
    auto* log = static_cast<HookLog*>(data);
    log->special++;
    log->cryptParams = params;
    return 1;
}

TEST(Filters, ChainHooksResolveAndTakeNames) {
    FilterJob job;
    HookLog log;
    const FilterChainHooks hooks{countingResolve, cryptSpecial, &log};
    const VmValue src = job.string("414243>");
    const VmValue filters = job.eval("[ /Crypt /ASCIIHexDecode ]");
    const VmValue parms = job.eval("[ << /Name /StdCF >> null ]");
    const VmValue f = filterApplyChain(job.ctx, src, filters, parms, &hooks);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(drain(job.ctx, f).bytes, "ABC");
    EXPECT_EQ(log.special, 1);
    EXPECT_TRUE(vmIsType(log.cryptParams, VT_DICT));
    EXPECT_EQ(log.resolved, 6);  // the two values, then a name and a parameter entry per filter
    objRelease(job.ctx, f);
    objRelease(job.ctx, filters);
    objRelease(job.ctx, parms);
    objRelease(job.ctx, src);
}

// --- The decryption layer ----------------------------------------------------------------------

struct Security {
    int calls = 0;
    int live = 0;  // per-object states not freed yet
    int finals = 0;
    int objNum = -1, gen = -1, kind = -1;
    VmValue cryptName = 1;
};

// A handler that XORs with 0x5a and holds back up to 3 bytes of each call's
// output until the last call, as a block cipher does.
int xorHandler(VmContext*, void* request) {
    auto* q = static_cast<VmStreamRequest*>(request);
    auto* sec = static_cast<Security*>(q->security);
    sec->calls++;
    sec->objNum = q->objNum;
    sec->gen = q->gen;
    sec->kind = q->kind;
    sec->cryptName = q->cryptName;
    struct State {
        uint8_t held[3];
        int n;
    };
    auto* st = static_cast<State*>(q->state);
    if (!st) {
        st = new State{};
        q->state = st;
        sec->live++;
    }
    int32_t w = 0;
    std::string all(reinterpret_cast<char*>(st->held), size_t(st->n));
    for (int32_t i = 0; i < q->inCount; ++i) all += char(q->in[i] ^ 0x5a);
    const size_t keep = q->more ? std::min<size_t>(3, all.size()) : 0;
    const size_t give = std::min(all.size() - keep, size_t(q->outRoom));
    std::memcpy(q->out, all.data(), give);
    w = int32_t(give);
    const std::string rest = all.substr(give);
    if (rest.size() > 3) return E_rangecheck;  // more than a block back: the layer gave too little room
    st->n = int(rest.size());
    std::memcpy(st->held, rest.data(), rest.size());
    q->held = !q->more && st->n > 0;
    q->written = w;
    if (!q->more && st->n == 0) {
        delete st;
        q->state = nullptr;
        sec->live--;
        sec->finals++;
    }
    return 0;
}

Bytes xorBytes(const Bytes& b) {
    Bytes out = b;
    for (char& c : out) c = char(c ^ 0x5a);
    return out;
}

TEST(DecryptionLayer, HandsTheRawBytesToTheHandler) {
    FilterJob job;
    job.ctx->g->config->streamRequestHook = xorHandler;
    const Bytes plain = Bytes(5000, 'p') + "the end";
    const uint8_t kw[] = "endstream";
    for (int piece : {1, 64}) {
        Security sec;
        const VmValue src = trickleFile(job.ctx, xorBytes(plain) + "endstream tail", piece, true);
        const VmValue f = filterOpenSubFile(job.ctx, src, kw, 9, 0, &sec, 12, 3);
        ASSERT_FALSE(vmIsCode(f));
        EXPECT_EQ(vmFileOf(f)->stream->filterName, SN_Crypt);
        const VmValue name = nameSystem(job.ctx, SN_StdCF);
        EXPECT_EQ(filterSetCryptFilterName(f, name), 1);
        const Drained d = drain(job.ctx, f);
        EXPECT_TRUE(d.bytes == plain) << piece;
        EXPECT_EQ(d.end, -1);
        EXPECT_EQ(trickleRest(src), " tail");
        EXPECT_EQ(sec.kind, 29);
        EXPECT_EQ(sec.objNum, 12);
        EXPECT_EQ(sec.gen, 3);
        EXPECT_EQ(sec.cryptName, name);
        EXPECT_EQ(sec.live, 0);
        EXPECT_EQ(sec.finals, 1);
        EXPECT_EQ(filterSetCryptFilterName(f, name), 0);  // too late: it has read
        objRelease(job.ctx, f);
        objRelease(job.ctx, src);
    }
}

TEST(DecryptionLayer, ClosedEarlyOrWithoutAHandler) {
    FilterJob job;
    job.ctx->g->config->streamRequestHook = xorHandler;
    Security sec;
    const VmValue src = job.string(xorBytes(Bytes(20000, 'q')));
    const VmValue f = filterOpenSubFile(job.ctx, src, nullptr, 0, 20000, &sec, 1, 0);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(fileFillBuffer(job.ctx, vmFileOf(f)), 1);
    EXPECT_EQ(sec.live, 1);
    objRelease(job.ctx, f);
    EXPECT_EQ(sec.live, 0);  // the handler had its last call when the layer closed
    // Without a security record there is no layer.
    const VmValue plain = filterOpenSubFile(job.ctx, src, nullptr, 0, 4, nullptr, 1, 0);
    EXPECT_EQ(vmFileOf(plain)->stream->filterName, SN_SubFileDecode);
    EXPECT_EQ(filterSetCryptFilterName(plain, VM_NULL), 0);
    objRelease(job.ctx, plain);
    // Without a handler the layer's data are an error.
    job.ctx->g->config->streamRequestHook = nullptr;
    const VmValue g = filterOpenSubFile(job.ctx, src, nullptr, 0, 10, &sec, 1, 0);
    EXPECT_EQ(drain(job.ctx, g).end, -2);
    objRelease(job.ctx, g);
    objRelease(job.ctx, src);
}

// --- ReusableStreamDecode ----------------------------------------------------------------------

TEST(Reusable, ReadsPositionsAndCopies) {
    FilterJob job;
    const VmValue s = job.string("41 42 43 44 45>");
    const VmValue params = job.eval("<< /Filter /ASCIIHexDecode >>");
    const VmValue f = filterCreate(job.ctx, s, SN_ReusableStreamDecode, params);
    ASSERT_FALSE(vmIsCode(f));
    VmFile* file = vmFileOf(f);
    EXPECT_EQ(fileBytesAvailable(job.ctx, file), 5);
    EXPECT_EQ(drain(job.ctx, f).bytes, "ABCDE");
    EXPECT_EQ(fileBytesAvailable(job.ctx, file), 0);
    // Reading to the end did not close it; implicit closes pass it by.
    EXPECT_EQ(fileClose(job.ctx, file, 0), 0);
    EXPECT_EQ(fileSeek(job.ctx, file, 2), 0);
    EXPECT_EQ(fileBytesAvailable(job.ctx, file), 3);
    EXPECT_EQ(drain(job.ctx, f).bytes, "CDE");
    EXPECT_EQ(fileSeek(job.ctx, file, 6), E_ioerror);
    EXPECT_EQ(fileRewind(job.ctx, file), 0);
    EXPECT_EQ(drain(job.ctx, f).bytes, "ABCDE");
    // A copy in global VM shares the data and has its own position.
    const VmValue c = vmSubsystems().filterCopyReusable(job.ctx, file, 1);
    ASSERT_FALSE(vmIsCode(c));
    EXPECT_TRUE(vmObj(c)->attrs & A_GLOBAL);
    objRelease(job.ctx, f);
    EXPECT_EQ(drain(job.ctx, c).bytes, "ABCDE");
    objRelease(job.ctx, c);
    // Other files are not copied.
    const VmValue plain = filterCreate(job.ctx, s, SN_ASCIIHexDecode, VM_NULL);
    EXPECT_EQ(vmSubsystems().filterCopyReusable(job.ctx, vmFileOf(plain), 0), VmValue(E_limitcheck));
    objRelease(job.ctx, plain);
    objRelease(job.ctx, params);
    objRelease(job.ctx, s);
}

TEST(Reusable, LargeDataAcrossBlocks) {
    FilterJob job;
    Bytes data(200000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 + i / 7);
    const VmValue src = trickleFile(job.ctx, data, 64, false);
    const VmValue f = filterCreate(job.ctx, src, SN_ReusableStreamDecode, VM_NULL);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(fileBytesAvailable(job.ctx, vmFileOf(f)), int64_t(data.size()));
    EXPECT_TRUE(drain(job.ctx, f).bytes == data);
    EXPECT_EQ(fileSeek(job.ctx, vmFileOf(f), 131071), 0);
    EXPECT_TRUE(drain(job.ctx, f).bytes == data.substr(131071));
    objRelease(job.ctx, f);
    objRelease(job.ctx, src);
}

}  // namespace

namespace {

// --- Runtime readers that cannot wait -------------------------------------------------------

std::string g_written;
int collect(VmContext*, VmFile*, const uint8_t* data, int32_t count) {
    if (data && count > 0) g_written.append(reinterpret_cast<const char*>(data), size_t(count));
    return 1;
}

TEST(Readers, CopiesAndReadsThatCannotWaitEndWithIoerror) {
    FilterJob job;
    // Whole data read through a filter.
    const VmValue s = job.string("41424344>");
    const VmValue f = filterCreate(job.ctx, s, SN_AHx, VM_NULL);
    uint8_t buf[8] = {};
    EXPECT_EQ(fileReadBytes(job.ctx, f, buf, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ABCD");
    EXPECT_EQ(fileReadBytes(job.ctx, f, buf, 1), E_ioerror);  // past the end
    objRelease(job.ctx, f);
    objRelease(job.ctx, s);
    // A source that has no data yet: an error, not a wait without end.
    const VmValue t = trickleFile(job.ctx, "0123456789", 3, true);
    EXPECT_EQ(fileReadBytes(job.ctx, t, buf, 8), E_ioerror);
    objRelease(job.ctx, t);
    const VmValue out = fileNew(job.ctx, "", -1, FM_WRITE, 0);
    vmFileOf(out)->stream->flush = collect;
    g_written.clear();
    const VmValue whole = trickleFile(job.ctx, "0123456789", 4, false);
    EXPECT_EQ(fileCopyToFile(job.ctx, vmFileOf(whole), out), 0);
    EXPECT_EQ(g_written, "0123456789");
    const VmValue waits = trickleFile(job.ctx, "0123456789", 4, true);
    EXPECT_EQ(fileCopyToFile(job.ctx, vmFileOf(waits), out), E_ioerror);
    objRelease(job.ctx, waits);
    objRelease(job.ctx, whole);
    objRelease(job.ctx, out);
}

TEST_F(Operators, FiltersAcrossSaveAndRestore) {
    EXPECT_EQ(runs("save /f (4142>) /AHx filter def f drain length exch restore"), "2");
    EXPECT_EQ(runs("/g (4344>) def save g /AHx filter drain length exch restore"), "2");
    // A filter that would outlive the string or procedure it reads stops the restore.
    for (const char* source : {"(4546>)", "{ (47) }", "(4546>) /AHx filter"}) {
        EXPECT_EQ(runs(std::string("save ") + source + " /AHx filter exch { restore } stopped"), "-file- -save- true") << source;
        EXPECT_EQ(job.errorEntry("errorname"), "/invalidrestore");
        job.run("pop exch pop restore");
        EXPECT_EQ(job.stack(), "");
    }
    // One over an older string survives.
    EXPECT_EQ(runs("/h (4849>) def save h /AHx filter exch restore drain"), "(HI)");
}

}  // namespace

namespace {

// --- With the runtime's own file operators ---------------------------------------------------

class FileOperators : public ::testing::Test {
protected:
    std::string runs(const std::string& text) {
        job.clearStack();
        job.run(text);
        return job.stack();
    }
    FilterJob job;
};

TEST_F(FileOperators, ReadThroughFiltersAndProcedures) {
    job.clearStack();
    for (const char* piece : {"currentfile /ASCIIHexDecode filter 3 string readstring 4", "1 4", "2 43> (after)\n"})
        job.runRaw(piece);
    EXPECT_EQ(job.stack(), "(ABC) true (after)");
    EXPECT_EQ(runs("/n 0 def /f { /n n 1 add def n 3 lt { (41) } { () } ifelse } /AHx filter def f read f read f read"),
              "65 true 65 true false");
    EXPECT_EQ(runs("{ (4142) } /AHx filter 5 string readstring"), "(ABABA) true");
    EXPECT_EQ(runs("/k 0 def { /k k 1 add def k 3 lt { (x) } { () } ifelse } 0 () /SubFileDecode filter 9 string readline"),
              "(xx) false");
}

// The job's input belongs to the context, not to a VM: it and the object
// currentfile gives are global, so a prolog reading data under true
// setglobal makes its filters over them; local strings and procedures stay
// refused there.
TEST_F(FileOperators, TheJobsInputIsGlobalAndFiltersOverItWorkInGlobalVm) {
    struct Case {
        const char* text;  // the data it reads follows on the next lines
        const char* stack;
        const char* error;
    };
    const Case cases[] = {
        {"currentfile gcheck true setglobal currentfile gcheck false setglobal", "true true", ""},
        {"(%stdin) (r) file gcheck true setglobal (%stdin) (r) file gcheck false setglobal", "true true", ""},
        // The data follow the operator that reads them.
        {"true setglobal currentfile 0 (%%EndData) /SubFileDecode filter /ASCIIHexDecode filter dup gcheck exch "
         "3 string readstring\n414243\n%%EndData false setglobal",
         "true (ABC) true", ""},
        {"true setglobal currentfile /ASCII85Decode filter 2 string readstring\n5sb~> false setglobal", "(AB) true", ""},
        {"true setglobal currentfile 0 (%%EndData) /SubFileDecode filter /ASCII85Decode filter /ASCIIHexDecode filter "
         "3 string readstring\n1bggB1c#~>\n%%EndData false setglobal",
         "(ABC) true", ""},
        // Made in global VM over the input, the filter outlives a restore.
        {"save true setglobal currentfile 0 (%%EndData) /SubFileDecode filter false setglobal exch restore "
         "2 string readstring\nxy%%EndData",
         "(xy) true", ""},
        {"(4142) true setglobal { /ASCIIHexDecode filter } stopped false setglobal", "(4142) /ASCIIHexDecode true",
         "/invalidaccess"},
        {"{ (41) } true setglobal { /ASCIIHexDecode filter } stopped false setglobal",
         "{(41)} /ASCIIHexDecode true", "/invalidaccess"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runs(c.text), c.stack) << c.text;
        if (*c.error) EXPECT_EQ(job.errorEntry("errorname"), c.error) << c.text;
    }
}

TEST_F(FileOperators, ReusableStreamsArePositioned) {
    EXPECT_EQ(runs("(414243>) << /Filter /AHx >> /ReusableStreamDecode filter dup 2 string readstring pop exch "
                   "dup 0 setfileposition dup bytesavailable exch 3 string readstring"),
              "(AB) 3 (ABC) true");
    // Read to its end it stays open, and is read again from its start.
    EXPECT_EQ(runs("(4142>) /AHx filter /ReusableStreamDecode filter dup read pop pop dup read pop pop dup read exch "
                   "dup resetfile read pop"),
              "false 65");
}

TEST(PdfObjects, ScannedBeforeAKeywordThroughSubFileDecode) {
    FilterJob job;
    const VmValue s = job.string("<< /Size 4 /Root 1 0 R >>\nstartxref\n1234\n%%EOF");
    const VmValue f = fileOpenString(job.ctx, vmStr(s), 0);
    const VmValue d = pdfScanDictBefore(job.ctx, f, "startxref");
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    EXPECT_EQ(dictGet(job.ctx, vmDictOf(d), nameFromCString(job.ctx, "Size")), vmInt(4));
    FileStream* st = vmFileOf(f)->stream;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(st->cur), size_t(st->avail)), "\n1234\n%%EOF");
    objRelease(job.ctx, d);
    objRelease(job.ctx, f);
    objRelease(job.ctx, s);
}

}  // namespace
