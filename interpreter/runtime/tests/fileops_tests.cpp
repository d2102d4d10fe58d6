// File operators, printing of objects, bind, system parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "harness.h"
#include "vmidiom.h"
#include "kplplatform.h"
#include "vmpar.h"
#include "vmprivate.h"

using vmtest::Job;

namespace {

std::string run(Job& job, const std::string& text) {
    job.clearStack();
    job.messages.clear();
    job.run(text);
    return job.stack();
}

// Runs the text with a file over the content on the operand stack.
std::string withFile(Job& job, const std::string& content, const std::string& text) {
    job.clearStack();
    job.messages.clear();
    VmString* s = vmNewStringFrom(job.ctx, content.data(), content.size(), 0);
    const VmValue f = fileOpenString(job.ctx, s, 0);
    objRelease(job.ctx, vmVal(s));
    EXPECT_EQ(vmPush(job.ctx, f), 0);
    job.run(text);
    return job.stack();
}

TEST(FileOperators, ReadingStringFiles) {
    Job job;
    const struct {
        const char* content;
        const char* text;
        const char* stack;
    } cases[] = {
        // At the end read gives false once, closing the file, and then false again.
        {"a", "dup read pop pop dup read exch dup read exch status", "false false false"},
        {"abcd\nxy", "dup 4 string readline 3 -1 roll 4 string readline", "(abcd) true (xy) false"},
        {"abcde\n", "{ 4 string readline } stopped $error /errorname get", "-file- (abcd) true /rangecheck"},
        {"a\r\nb\rc", "dup 5 string readline 3 -1 roll dup 5 string readline 3 -1 roll 5 string readline",
         "(a) true (b) true (c) false"},
        {"4a 6", "10 string readhexstring", "(J) false"},
        {"4a6b 70 00", "4 string readhexstring", "(Jkp\\000) true"},
        {"0123456789", "dup 3 setfileposition dup 4 string readstring pop exch fileposition", "(3456) 7"},
        {"0123", "{ dup -1 setfileposition } stopped pop pop pop $error /errorname get", "-file- /rangecheck"},
        {"0123", "{ dup 1.5 setfileposition } stopped pop pop pop $error /errorname get", "-file- /typecheck"},
        {"0123", "{ dup (x) writestring } stopped pop pop pop $error /errorname get", "-file- /invalidaccess"},
        {"0123", "{ dup () readstring } stopped pop pop pop $error /errorname get", "-file- /rangecheck"},
    };
    for (const auto& c : cases) EXPECT_EQ(withFile(job, c.content, c.text), c.stack) << c.text;
}

// A line end split across two pieces of standard input is one line end.
TEST(FileOperators, ReadlineAcrossACarriageReturnAtTheEndOfAPiece) {
    Job job;
    job.clearStack();
    job.runRaw("{ currentfile 20 string readline pop currentfile 20 string readline } exec\nA\r");
    job.runRaw("\nB\n");
    EXPECT_EQ(job.stack(), "(A) (B) true") << job.messages;
}

// The run-length unpacking frame: hex pairs from the current file, counts
// below 128 take c + 1 literal bytes, others repeat one byte 257 - c times.
TEST(FileOperators, UnpackFillsItsStringFromTheCurrentFile) {
    const struct {
        const char* pieces[2];
        const char* stack;
    } cases[] = {
        {{"/buf 6 string def unp\n02414243 825A", ""}, "(ABCZZZ)"},
        {{"/buf 5 string def unp\n0241 x4243\nFF58", ""}, "(ABCXX)"},
        {{"/buf 130 string def unp\n805A0041 pop buf 128 get buf 129 get", ""}, "90 65"},
        // The data ends first: the whole string is pushed, the rest untouched.
        {{"/buf 3 string def unp\n0041", nullptr}, "(A\\000\\000)"},
        // A refill that must wait keeps the position and the pending digit.
        {{"/buf 6 string def unp\n024", "14243 825A\n"}, "(ABCZZZ)"},
    };
    for (const auto& c : cases) {
        Job job;
        ASSERT_EQ(vmDefineHostOperator(job.ctx, "unp", vmUnpackOperatorProc(), nameFromCString(job.ctx, "buf")), 0);
        if (!c.pieces[1] || *c.pieces[1]) {
            job.clearStack();
            job.runRaw(c.pieces[0]);
            if (c.pieces[1]) {
                job.runRaw(c.pieces[1]);
            } else {
                job.end();
            }
            EXPECT_EQ(job.stack(), c.stack) << c.pieces[0] << job.messages;
        } else {
            EXPECT_EQ(run(job, c.pieces[0]), c.stack) << c.pieces[0] << job.messages;
        }
    }
}

// Without a string under the key the operator refuses with typecheck.
TEST(FileOperators, UnpackWithoutAStringIsATypecheck) {
    Job job;
    ASSERT_EQ(vmDefineHostOperator(job.ctx, "unp", vmUnpackOperatorProc(), nameFromCString(job.ctx, "buf")), 0);
    EXPECT_EQ(run(job, "/buf 5 def { unp } stopped $error /errorname get"), "true /typecheck");
}

// The internal unpacking operator objects as the binder makes them, each
// defined under a short name: their names, the current VM, and their work.
TEST(FileOperators, UnpackingOperatorObjects) {
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"/unp load type /unp load gcheck /apl load type /rds load type /rdstr load type", "operatortype false operatortype operatortype operatortype"},
        {"/buf 4 string def unp\n0241424382 5A", "(ABCZ)"},
        {"/buf 4 def { unp\n00 } stopped $error /errorname get", "true /typecheck"},
        // A byte of 64 or more copies the next (byte - 63) bytes, a smaller one is byte - 32.
        {"(Abc!\"@z) apl", "(bc\\001\\002z)"},
        {"(\\177) apl length", "0"},
        {"{ apl } stopped $error /errorname get", "true /stackunderflow"},
        {"{ 5 apl } stopped $error /errorname get", "5 true /typecheck"},
        {"rds\nAxyB123\n", "(xy123)"},
        {"rds\n", "()"},
        {"{ rds } stopped\nzzzzzzzzzzzz% the thirteenth byte\n$error /errorname get", "true /rangecheck"},
        // w n: n + 1 readers with strings of (3w + 1) / 2 bytes, reals rounded half away from zero.
        {"2 1 rdstr count", "--##_readsbline_##-- --##_readsbline_##-- 2"},
        {"2.5 0.5 rdstr count", "--##_readsbline_##-- --##_readsbline_##-- 2"},
        {"2 0 rdstr exec\nAxy\n", "(xy)"},
        {"5 0 rdstr exec\nAxyz\n", "(xy)"},
        {"{ 2 (x) rdstr } stopped pop $error /errorname get", "2 (x) /typecheck"},
        {"{ 1 rdstr } stopped $error /errorname get", "1 true /stackunderflow"},
        {"{ 1 10000000 rdstr } stopped pop $error /errorname get", "[1 10000000] /stackoverflow"},
        {"true setglobal 2 0 rdstr false setglobal gcheck", "true"},
    };
    for (const auto& c : cases) {
        Job job;
        VmContext* ctx = job.ctx;
        const VmValue ops[] = {vmUnpackOperator(ctx, nameFromCString(ctx, "buf")), vmApplyOperator(ctx),
                               vmReadsblineOperator(ctx, vmVal(vmNewString(ctx, 12, 0))), vmRdstrOperator(ctx)};
        const char* names[] = {"unp", "apl", "rds", "rdstr"};
        for (int i = 0; i < 4; ++i) {
            ASSERT_FALSE(vmIsCode(ops[i]));
            ASSERT_EQ(vmPush(ctx, ops[i]), 0);
            job.run(std::string("/") + names[i] + " exch def");
        }
        // The reader's string is held by the operator alone.
        objRelease(ctx, vmOpOf(ops[2])->arg);
        EXPECT_EQ(run(job, c.text), c.stack) << c.text << job.messages;
    }
}

// currentfile gives one literal copy per executed file: the same object each
// time within its frame.
TEST(FileOperators, CurrentFileIsMadeOncePerFrame) {
    Job job;
    job.clearStack();
    job.run("currentfile currentfile currentfile xcheck");
    ASSERT_EQ(job.stack(), "-file- -file- false") << job.messages;
    EXPECT_EQ(vmArg(job.ctx, 1), vmArg(job.ctx, 2));
}

// Font data ranges over a string, an sfnts array whose strings carry an odd
// pad byte, and a file: pointers into one string, copies across strings.
TEST(FileOperators, FontDataRanges) {
    Job job;
    VmContext* ctx = job.ctx;
    job.clearStack();
    job.run("(abcdef) [(abc) (defg) (hi)]");
    ASSERT_EQ(job.stack(), "(abcdef) [(abc) (defg) (hi)]") << job.messages;
    VmString* text = vmNewStringFrom(ctx, "0123456789", 10, 0);
    const VmValue file = fileOpenString(ctx, text, 0);
    objRelease(ctx, vmVal(text));
    const VmValue str = vmArg(ctx, 1), sfnts = vmArg(ctx, 0);
    const struct {
        VmValue source;
        int64_t offset, length;
        int skipPad;
        const char* bytes;  // null: invalidfont
        bool inSource;
    } cases[] = {
        {str, 1, 3, 0, "bcd", true},
        {str, 3, 3, 0, "def", true},
        {str, 4, 3, 0, nullptr, false},
        // Pads skipped: the data is ab defg hi (the first string's odd byte dropped).
        {sfnts, 0, 2, 1, "ab", true},
        {sfnts, 1, 3, 1, "bde", false},
        {sfnts, 2, 4, 1, "defg", true},
        {sfnts, 5, 3, 1, "ghi", false},
        {sfnts, 0, 8, 1, "abdefghi", false},
        {sfnts, 0, 9, 1, nullptr, false},
        {sfnts, 0, 9, 0, "abcdefghi", false},
        {file, 4, 3, 0, "456", false},
    };
    for (const auto& c : cases) {
        const uint8_t* p = nullptr;
        const VmValue e = fontDataRange(ctx, c.source, c.offset, c.length, c.skipPad, &p);
        if (!c.bytes) {
            EXPECT_EQ(e, VmValue(E_invalidfont)) << c.offset << " " << c.length;
            continue;
        }
        ASSERT_EQ(e, 0u) << c.offset << " " << c.length;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), size_t(c.length)), c.bytes);
        EXPECT_EQ(p != ctx->g->fontScratch, c.inSource) << c.offset << " " << c.length;
        if (!c.skipPad && c.source == sfnts) continue;
        // The kept form: a copy exactly where the range was gathered, freed again.
        const uint8_t* kept = nullptr;
        ASSERT_EQ(fontDataCopyRange(ctx, c.source, c.offset, c.length, &kept), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), size_t(c.length)), c.bytes);
        EXPECT_NE(kept, ctx->g->fontScratch);
        EXPECT_EQ(kept == p, c.inSource);
        fontDataFreeRange(ctx, c.source, kept);
    }
    objRelease(ctx, file);
}

std::vector<int32_t> gFlushed;

int recordingFlush(VmContext*, VmFile* f, const uint8_t* data, int32_t count) {
    FileStream* s = f->stream;
    if (data) {
        gFlushed.push_back(-count);
        return 1;
    }
    gFlushed.push_back(int32_t(s->cur - s->base));
    s->cur = s->base;
    return 1;
}

// Buffered writes of a range: one that the buffer can hold goes in whole
// after room is made for it; a larger one in pieces of 256 bytes, room made
// before each. The flushes seen and what stays buffered show the pieces.
TEST(FileOperators, BufferedWritesInWholeOrInPieces) {
    Job job;
    VmContext* ctx = job.ctx;
    const struct {
        int32_t buffered, length;
        std::vector<int32_t> flushed;
        int32_t left;
    } cases[] = {
        {0, 1000, {}, 1000},
        {16000, 1000, {16000}, 1000},
        {0, 20000, {16384}, 3616},
        {100, 20000, {16228}, 3872},
    };
    std::vector<uint8_t> bytes(20000, 'x');
    for (const auto& c : cases) {
        const VmValue fv = fileNew(ctx, "t", -1, FM_WRITE, 16384);
        ASSERT_FALSE(vmIsCode(fv));
        FileStream* s = vmFileOf(fv)->stream;
        s->kind = SK_FILTER;
        s->flush = recordingFlush;
        s->close = [](VmContext*, VmFile*, int) { return 1; };
        s->cur += c.buffered;
        gFlushed.clear();
        const uint8_t* p = bytes.data();
        int32_t n = c.length;
        EXPECT_EQ(fileWriteBuffered(ctx, vmFileOf(fv), &p, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(gFlushed, c.flushed) << c.buffered << " " << c.length;
        EXPECT_EQ(int32_t(s->cur - s->base), c.left) << c.buffered << " " << c.length;
        s->cur = s->base;
        objRelease(ctx, fv);
    }
}

// A flush that frees nothing makes room-making answer timeup: the rest of the
// range then goes to the flush procedure with the data, so the write ends
// instead of answering timeup again for ever.
std::vector<uint8_t> gDirect;
int stuckFlush(VmContext*, VmFile*, const uint8_t* data, int32_t count) {
    if (data) gDirect.insert(gDirect.end(), data, data + count);
    return 1;
}

TEST(FileOperators, AWriteThatCannotMakeRoomGoesToTheFlushDirectly) {
    Job job;
    VmContext* ctx = job.ctx;
    const VmValue fv = fileNew(ctx, "t", -1, FM_WRITE, 1024);
    ASSERT_FALSE(vmIsCode(fv));
    FileStream* s = vmFileOf(fv)->stream;
    s->kind = SK_FILTER;
    s->flush = stuckFlush;
    s->close = [](VmContext*, VmFile*, int) { return 1; };
    s->cur = s->base + s->size;  // full, and the flush frees nothing
    gDirect.clear();
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    const uint8_t* p = bytes.data();
    int32_t n = int32_t(bytes.size());
    EXPECT_EQ(fileWriteBuffered(ctx, vmFileOf(fv), &p, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(gDirect, bytes);
    s->cur = s->base;
    objRelease(ctx, fv);
}

TEST(FileOperators, CurrentFileReads) {
    Job job;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"currentfile read\nQ", "81 true"},
        {"currentfile 5 string readstring\nabcde", "(abcde) true"},
        {"currentfile 10 string readline\nfirst line\n", "(first line) true"},
        {"currentfile 4 string readhexstring\n4a6b 70 00", "(Jkp\\000) true"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(job, c.text), c.stack) << c.text;
}

// The line editor over standard input: the line or statement it collects
// becomes the file's content.
TEST(FileOperators, LineEditFiles) {
    const struct {
        const char* input;
        const char* stack;
    } cases[] = {
        {"(%lineedit) (r) file\nabx\bc\n", "(abc) false"},
        {"(%lineedit) (r) file\nxyz\025ab\n", "(ab) false"},
        {"(%lineedit) (r) file\nab\\\ncd\n", "(ab\\\\cd) false"},
        {"(%statementedit) (r) file\n{ 1\n(}) 2 }\n", "({ 1\\012(}) 2 }) false"},
        {"(%statementedit) (r) file\n{ 1\003", "() false"},
    };
    for (const auto& c : cases) {
        Job job;
        job.clearStack();
        job.runRaw(c.input);
        job.run("100 string readstring");
        EXPECT_EQ(job.stack(), c.stack) << c.input;
    }
}

TEST(FileOperators, LineEditFileAndAccessChecks) {
    Job job;
    EXPECT_EQ(run(job, "{ (%stdin) (rw) file } stopped $error /errorname get"), "(%stdin) (rw) true /invalidfileaccess");
    EXPECT_EQ(run(job, "{ (%lineedit) (w) file } stopped $error /errorname get"), "(%lineedit) (w) true /invalidfileaccess");
    EXPECT_EQ(run(job, "{ currentfile -1 setfileposition } stopped"), "-file- -1 true");
}

TEST(Printing, TextAndBinaryObjectSequences) {
    Job job;
    run(job, "(%stdout) (w) file pop true = 42 = /name = (str) = 3.5 = << >> = /add load = [1 2] =");
    EXPECT_EQ(job.messages, "true\n42\nname\nstr\n3.5\n--nostringval--\n--add--\n--nostringval--\n");
    EXPECT_EQ(run(job, "{ 0 setobjectformat 1 0 printobject } stopped $error /errorname get"), "1 0 true /undefined");
    run(job, "1 setobjectformat");
    job.messages.clear();
    run(job, "1 7 printobject");
    const std::string expected("\x80\x00\x00\x01\x00\x00\x00\x10\x01\x07\x00\x00\x00\x00\x00\x01", 16);
    EXPECT_EQ(job.messages, expected);
    EXPECT_EQ(run(job, "{ 1 256 printobject } stopped $error /errorname get"), "1 256 true /rangecheck");
    // An array nested in an array: the inner array's elements lie behind the outer one's.
    job.messages.clear();
    run(job, "[[1]] 3 printobject");
    const std::string nested("\x80\x00\x00\x01\x00\x00\x00\x20"
                             "\x09\x03\x00\x01\x00\x00\x00\x08"
                             "\x09\x00\x00\x01\x00\x00\x00\x10"
                             "\x01\x00\x00\x00\x00\x00\x00\x01",
                             32);
    EXPECT_EQ(job.messages, nested);
    job.messages.clear();
    run(job, "true cvx = << /PSLL3IntegerCompatibility false >> setuserparams 1099511627776 = "
             "<< /PSLL3IntegerCompatibility true >> setuserparams");
    EXPECT_EQ(job.messages, "true\n1099511627776\n");
}

TEST(Bind, ReplacesOperatorNames) {
    Job job;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"{ 1 2 add } bind 2 get type", "operatortype"},
        {"{ 1 2 add } bind exec", "3"},
        {"{ 1 2 } bind length", "2"},
        {"/add { } def { add } bind 0 get type userdict /add undef", "nametype"},
        {"{ 1 { 2 add } } bind 1 get 1 get type", "operatortype"},
        {"{ add } readonly bind 0 get type", "nametype"},
        {"/add load bind type", "operatortype"},
        {"{ 5 bind } stopped", "5 true"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(job, c.text), c.stack) << c.text << "\n" << job.messages;
}

// Procedures of known producers become their native operators when bound;
// one element changed and they are bound as any procedure.
TEST(Bind, IdiomsOfKnownProducersBecomeNativeOperators) {
    static const std::string kUnpack =
        "/i 0 def /n 0 def { i buf length ge { exit } if nextbyte /n exch def n 127 le { /n n 1 add def i 1 i n "
        "add 1 sub { buf exch nextbyte put } for } { /n n 255 xor 2 add def nextbyte /b exch def i 1 i n add 1 sub "
        "{ buf exch b put } for } ifelse /i i n add def } loop buf";
    static const std::string kRdstr =
        "0 1 3 -1 roll { /k X s1 1 k 48 add put dup s1 cvn exch string def s2 1 k 64 add put dup dup 1 add 2 "
        "idiv add s2 cvn exch string def [ s1 cvn load s2 cvn load /readsbline load aload pop ] cvx exch } for pop";
    static const std::string kApply =
        "dup length exch 0 0 { 3 copy exch pop get dup 64 lt { 32 sub 4 copy exch pop put pop 1 } { 63 sub exch 1 "
        "add exch 4 copy 3 -1 roll pop getinterval 5 copy 3 1 roll pop pop putinterval pop } ifelse dup 4 -1 roll "
        "add 3 1 roll add dup 4 index ge { exit } if } loop 4 -1 roll pop pop 0 exch getinterval";
    const auto changed = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    Job job;
    // The six of list 1: the two text idioms and the rectangle idiom are listed too; without the
    // font and graphics modules no operator replaces them.
    EXPECT_EQ(idiomListLength(job.ctx, 1), 6);
    EXPECT_EQ(idiomListLength(job.ctx, 2), 0);
    // The lists are the context's own, in its globals.
    EXPECT_NE(job.ctx->g->idiomLists, nullptr);
    const struct {
        std::string proc;
        const char* bound;
    } cases[] = {
        {kUnpack, "--_unpack_--"},
        {kRdstr, "--_rdstr_--"},
        {kApply, "--Apply--"},
        {changed(kApply, "64 lt", "65 lt"), "arraytype"},
        {changed(kUnpack, "/i 0 def", "/i 1 def"), "arraytype"},
        {changed(kUnpack, "{ buf exch b put }", "{ buf exch nextbyte put }"), "arraytype"},  // $4 is not $3
        {changed(kRdstr, "s2 cvn load", "s1 cvn load"), "arraytype"},                     // $2 is not $1
        {changed(kRdstr, "/k X", "k X"), "arraytype"},                                      // /$0 must be literal
        {kApply + " pop", "arraytype"},                                                     // one element more
    };
    for (const auto& c : cases) {
        const std::string got = run(job, "{ " + c.proc + " } bind dup type /arraytype eq { type } if");
        EXPECT_EQ(got, c.bound) << c.proc << "\n" << job.messages;
    }
    // The run-length loop's operator reads into the string its procedure fills.
    job.clearStack();
    job.run("{ " + kUnpack + " } bind");
    ASSERT_TRUE(vmIsType(vmArg(job.ctx, 0), VT_OPERATOR));
    EXPECT_EQ(vmOpOf(vmArg(job.ctx, 0))->arg, nameFromCString(job.ctx, "buf"));
    job.clearStack();
    // The text decoder's operator is the one the file operators give.
    EXPECT_EQ(run(job, "(\\177) { " + kApply + " } bind exec length"), "0");
}

// Templates written as pattern words, row by row of the node and element
// kinds: what each accepts, the alternative passed to the builder and the
// captures it sees.
uint32_t word(int kind, int arg) { return uint32_t(kind & 15) | (uint32_t(arg & 0xFFF) << 4); }

struct Built {
    int alternative = -2;
    std::vector<VmValue> slots;
};
Built gBuilt;

VmValue recordBuild(VmContext*, const IdiomTemplate* t, VmValue* slots, int alternative, VmValue) {
    gBuilt.alternative = alternative;
    gBuilt.slots.assign(slots, slots + t->slotCount);
    return vmInt(1000 + alternative);
}
int refuse(VmContext*, const IdiomTemplate*) { return 0; }

VmValue procedureOf(Job& job, const std::string& text) {
    job.clearStack();
    job.run(text);
    const VmValue v = vmArg(job.ctx, 0);
    objAddRef(v);
    job.clearStack();
    return v;
}

IdiomTemplate makeTemplate(std::vector<uint32_t> pattern, int slots = 2) {
    IdiomTemplate t{nullptr, nullptr, slots, recordBuild, std::move(pattern), nullptr, 0, 0, 0};
    idiomPatternLengths(&t);
    return t;
}

TEST(Bind, TemplatePatternsRowByRow) {
    Job job;
    const VmValue foo = nameFromCString(job.ctx, "foo") | VM_EXECBIT;
    const VmValue constants[] = {foo};
    const int add = nameSystemIndex(job.ctx, nameFromCString(job.ctx, "add"));
    ASSERT_GT(add, 0);
    ASSERT_LT(add, 2048);
    const std::vector<uint32_t> twoOrOne = {word(9, 2), 3, 5, word(0, 1), word(3, 1), word(0, 1), word(3, 2)};
    struct Case {
        std::vector<uint32_t> pattern;
        std::string proc;
        int alternative;  // -2: no match
        const char* slots;  // the captures, as text
    };
    const Case cases[] = {
        // 0 sequence, 1 executable system name, 2 literal, 3 integer.
        {{word(0, 3), word(1, add), word(2, add), word(3, -5)}, "{ add /add -5 }", -1, ""},
        {{word(0, 3), word(1, add), word(2, add), word(3, -5)}, "{ /add /add -5 }", -2, ""},
        {{word(0, 3), word(1, add), word(2, add), word(3, -5)}, "{ add add -5 }", -2, ""},
        {{word(0, 3), word(1, add), word(2, add), word(3, -5)}, "{ add /add -5.0 }", -2, ""},
        {{word(0, 3), word(1, add), word(2, add), word(3, -5)}, "{ add /add }", -2, ""},
        {{word(0, 3), word(1, add), word(2, add), word(3, -5)}, "{ add /add -5 1 }", -2, ""},
        {{word(0, 1), word(1, -1)}, "{ add }", -2, ""},
        // 4 the constant table's entry (and one past its end).
        {{word(0, 1), word(4, 0)}, "{ foo }", -1, ""},
        {{word(0, 1), word(4, 0)}, "{ /foo }", -2, ""},
        {{word(0, 1), word(4, 1)}, "{ foo }", -2, ""},
        // 5 anything, then the same; 6 a literal name, captured executable.
        {{word(0, 3), word(5, 0), word(5, 0), word(5, 1)}, "{ x x (s) }", -1, "x (s)"},
        {{word(0, 3), word(5, 0), word(5, 0), word(5, 1)}, "{ x y 1 }", -2, ""},
        {{word(0, 2), word(6, 0), word(5, 0)}, "{ /n n }", -1, "n 0"},
        {{word(0, 2), word(6, 0), word(5, 0)}, "{ /n m }", -2, ""},
        {{word(0, 2), word(6, 0), word(5, 0)}, "{ n n }", -2, ""},
        {{word(0, 2), word(6, 0), word(6, 0)}, "{ /n /n }", -1, "n 0"},
        {{word(0, 2), word(6, 0), word(6, 0)}, "{ /n /m }", -2, ""},
        {{word(0, 1), word(5, 2)}, "{ 1 }", -2, ""},  // no such slot
        // 7 an array not compiled matching the sub-pattern.
        {{word(0, 2), word(7, 3), word(3, 1), word(0, 1), word(1, add)}, "{ { add } 1 }", -1, ""},
        {{word(0, 2), word(7, 3), word(3, 1), word(0, 1), word(1, add)}, "[ { add } bind 1 ] cvx", -2, ""},
        {{word(0, 2), word(7, 3), word(3, 1), word(0, 1), word(1, add)}, "{ { sub } 1 }", -2, ""},
        {{word(0, 2), word(7, 3), word(3, 1), word(0, 1), word(1, add)}, "{ 5 1 }", -2, ""},
        // Other element kinds accept anything.
        {{word(0, 2), word(8, 0), word(15, 7)}, "{ (x) /a }", -1, ""},
        // 9 alternatives, recorded; 10 any of.
        {twoOrOne, "{ 1 }", 0, ""},
        {twoOrOne, "{ 2 }", 1, ""},
        {twoOrOne, "{ 3 }", -2, ""},
        {{word(10, 2), 3, 5, word(0, 1), word(3, 1), word(0, 1), word(3, 2)}, "{ 2 }", -1, ""},
        // A position chosen by an enclosing node is the only one tried after it.
        {{word(0, 2), word(7, 3), word(7, 3), word(9, 2), 6, 8, word(0, 1), word(3, 1), word(0, 1), word(3, 2)},
         "{ {2} {2} }", 1, ""},
        {{word(0, 2), word(7, 3), word(7, 3), word(9, 2), 6, 8, word(0, 1), word(3, 1), word(0, 1), word(3, 2)},
         "{ {1} {2} }", -2, ""},
        // An alternative that fails leaves no choice and no capture behind.
        {{word(10, 2), 3, 6, word(0, 2), word(7, 9), word(3, 5), word(0, 2), word(8, 0), word(7, 9), word(9, 2), 12,
          14, word(0, 1), word(3, 1), word(0, 1), word(3, 2)},
         "{ {1} {2} }", 1, ""},
        {{word(10, 2), 3, 6, word(0, 2), word(5, 0), word(3, 5), word(0, 2), word(8, 0), word(5, 0)}, "{ x y }", -1,
         "y 0"},
        // Any other node kind accepts; patterns that run past their words do not.
        {{word(8, 0)}, "{ 1 2 3 }", -1, ""},
        {{word(0, 5), word(3, 1)}, "{ 1 2 3 4 5 }", -2, ""},
        {{word(0, 1), word(7, 40)}, "{ { } }", -2, ""},
        {{word(9, 3), 3, 5}, "{ 1 }", -2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proc);
        IdiomTemplate t = makeTemplate(c.pattern);
        t.constants = constants;
        t.constantCount = 1;
        const VmValue p = procedureOf(job, c.proc);
        gBuilt = Built{};
        const VmValue r = idiomMatch(job.ctx, p, &t);
        if (c.alternative == -2) {
            EXPECT_EQ(r, VmValue(0));
        } else {
            EXPECT_EQ(r, vmInt(1000 + c.alternative));
            EXPECT_EQ(gBuilt.alternative, c.alternative);
            std::string slots;
            for (VmValue v : gBuilt.slots)
                if (*c.slots) slots += (slots.empty() ? "" : " ") + (v ? vmtest::show(job.ctx, v) : "0");
            EXPECT_EQ(slots, c.slots);
        }
        objRelease(job.ctx, p);
    }
    // More slots than the 24 kept at hand; a pre-check that refuses.
    IdiomTemplate many = makeTemplate({word(0, 1), word(5, 29)}, 30);
    const VmValue seven = procedureOf(job, "{ 7 }");
    EXPECT_EQ(idiomMatch(job.ctx, seven, &many), vmInt(999));
    EXPECT_EQ(gBuilt.slots.at(29), vmInt(7));
    many.preCheck = refuse;
    EXPECT_EQ(idiomMatch(job.ctx, seven, &many), VmValue(0));
    objRelease(job.ctx, seven);
    // Lengths over the alternatives.
    IdiomTemplate alt = makeTemplate({word(9, 2), 3, 5, word(0, 1), word(3, 1), word(0, 3), 0, 0, 0});
    EXPECT_EQ(alt.minLength, 1);
    EXPECT_EQ(alt.maxLength, 3);
    IdiomTemplate any = makeTemplate({word(8, 0)});
    EXPECT_EQ(any.minLength, 0);
    EXPECT_GT(any.maxLength, 100000);
}

// Templates registered in list 2 are tried by bind, shortest first.
TEST(Bind, RegisteredTemplatesAreTriedShortestFirst) {
    Job job;
    IdiomTemplate three = makeTemplate({word(0, 3), word(8, 0), word(8, 0), word(8, 0)});
    IdiomTemplate twoOrThree =
        makeTemplate({word(9, 2), 3, 6, word(0, 2), word(8, 0), word(8, 0), word(0, 3), word(8, 0), word(8, 0), word(8, 0)});
    ASSERT_EQ(idiomRegister(job.ctx, &three, 2), 0);
    ASSERT_EQ(idiomRegister(job.ctx, &twoOrThree, 2), 0);
    EXPECT_EQ(idiomListLength(job.ctx, 2), 2);
    EXPECT_EQ(run(job, "{ a b c } bind"), "1001");  // the second alternative of the shorter template
    EXPECT_EQ(run(job, "{ a b } bind"), "1000");
    EXPECT_EQ(run(job, "<< /InhibitBlends true >> setuserparams { a b c } bind type"), "arraytype");
    idiomFreeLists(job.ctx);
}

TEST(SystemParameters, SetAndReport) {
    Job job;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"<< /MaxFontCache 1 >> setsystemparams currentsystemparams /MaxFontCache get", "65536"},
        {"<< /MaxFontCache 65537 >> setsystemparams currentsystemparams /MaxFontCache get", "131072"},
        {"<< /MaxFormCache -1 >> setsystemparams currentsystemparams /MaxFormCache get", "0"},
        {"<< /CurFontCache 0 >> setsystemparams", ""},
        {"{ << /FontResourceDir 5 >> setsystemparams } stopped exch pop currentsystemparams /FontResourceDir get", "true (%font%)"},
        {"currentsystemparams dup /TulnVersion get exch /RamSize known", "(4001.0) false"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(job, c.text), c.stack) << c.text << "\n" << job.messages;
}

// Where the configuration forbids parent references, a name holding "../"
// is refused before its access and its length are looked at.
TEST(FileOperators, ParentReferencesAreRefusedFirst) {
    vmtest::JobOptions o;
    o.setup = [](VmConfig* c) { c->flags |= 2; };
    Job job(o);
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"{ (a/../b) (r) file } stopped exch pop exch pop $error /errorname get", "true /invalidfileaccess"},
        {"{ (a/../b) noaccess (r) file } stopped exch pop exch pop $error /errorname get", "true /invalidfileaccess"},
        {"{ (a/../b) (rw) file } stopped exch pop exch pop $error /errorname get", "true /invalidfileaccess"},
        {"{ 1100 string dup 0 (../) putinterval (r) file } stopped exch pop exch pop $error /errorname get",
         "true /invalidfileaccess"},
        {"{ 1100 string (r) file } stopped exch pop exch pop $error /errorname get", "true /undefinedfilename"},
        {"{ (ab) noaccess (r) file } stopped exch pop exch pop $error /errorname get", "true /invalidaccess"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(job, c.text), c.stack) << c.text << job.messages;
}

// The configured printer name, passwords and time-outs reach the context's
// values at creation; the password is then needed, and takes the text of
// an integer, a real or a string.
TEST(SystemParameters, ConfiguredValuesAndPasswords) {
    vmtest::JobOptions o;
    o.setup = [](VmConfig* c) {
        static const uint8_t name[] = {'P', 'r', 'e', 's', 's'};
        static const uint8_t password[] = {'4', '2'};
        c->printerName = name;
        c->printerNameLength = sizeof name;
        c->systemParamsPassword = password;
        c->systemParamsPasswordLength = sizeof password;
        c->jobTimeout = 30;
        c->waitTimeout = 40;
    };
    Job job(o);
    EXPECT_EQ(run(job, "currentsystemparams dup /PrinterName get exch dup /JobTimeout get exch /WaitTimeout get"),
              "(Press) 30 40");
    EXPECT_EQ(run(job, "{ << /JobTimeout 5 >> setsystemparams } stopped pop pop currentsystemparams /JobTimeout get"),
              "30");
    EXPECT_EQ(run(job, "<< /Password 42 /JobTimeout 5 /SystemParamsPassword 2.5 >> setsystemparams "
                       "currentsystemparams /JobTimeout get"),
              "5");
    EXPECT_EQ(run(job, "<< /Password (2.5) /SystemParamsPassword () >> setsystemparams "
                       "<< /WaitTimeout 7 >> setsystemparams currentsystemparams /WaitTimeout get"),
              "7");
}

// The instances of a category: in global mode from categorydict (the empty
// marker when the category is not there), in local mode from userdict's
// Resources (typecheck without one).
TEST(ResourceLookups, InstancesByMode) {
    Job job;
    VmContext* ctx = job.ctx;
    run(job, "true setglobal");
    EXPECT_EQ(resourceInstances(ctx, SN_CMap), VM_EMPTY);
    run(job, "systemdict /categorydict << /CMap << /Instances << /A 1 >> >> /Font 5 >> put");
    const VmValue inst = resourceInstances(ctx, SN_CMap);
    ASSERT_TRUE(vmIsType(inst, VT_DICT));
    EXPECT_EQ(vmDictOf(inst)->storage->count, 1u);
    EXPECT_EQ(resourceInstances(ctx, SN_Font), VmValue(E_typecheck));
    run(job, "false setglobal");
    EXPECT_EQ(resourceInstances(ctx, SN_CMap), VmValue(E_typecheck));
    run(job, "userdict /Resources << /CMap << /B 2 >> >> put");
    EXPECT_TRUE(vmIsType(resourceInstances(ctx, SN_CMap), VT_DICT));
    run(job, "systemdict /categorydict undef");
}

TEST(StringMatch, Patterns) {
    Job job;
    EXPECT_EQ(run(job, "(abc) (a*c) stringmatch (abc) (a?c) stringmatch (abc) (*c) stringmatch (abc) (*?c) stringmatch "
                       "(abc) (a\\\\*c) stringmatch (abc) (*) stringmatch (abc) (ab) stringmatch /abc (a*) stringmatch"),
              "true true true true false true false true");
    // Text used up at a "*" that is not the pattern's last: only a lone "*" may remain.
    EXPECT_EQ(run(job, "(x) (x*) stringmatch (x) (x**) stringmatch (xy) (x*y) stringmatch () (**) stringmatch "
                       "(abc) (**) stringmatch"),
              "true false true false true");
}

}  // namespace

// I/O time accounting: with the switch on, the fill, flush, seek, close and
// direct read and write of a device file add their milliseconds to the job's
// read or write time; a context without a job is refused (unregistered)
// before the device is called; string files and filters are not timed.
namespace {

int gDeviceCalls = 0;
constexpr uint32_t kCallMs = 15;

int slowFill(VmContext*, VmFile* f, uint8_t* buffer, int32_t count) {
    ++gDeviceCalls;
    kplSleep(kCallMs);
    FileStream* s = f->stream;
    if (buffer) {
        std::memset(buffer, 'd', size_t(count));
        return count;
    }
    s->cur = s->base;
    s->base[0] = 'b';
    s->avail = 1;
    return 1;
}
int slowFlush(VmContext*, VmFile* f, const uint8_t*, int32_t count) {
    ++gDeviceCalls;
    kplSleep(kCallMs);
    f->stream->cur = f->stream->base;
    return count > 0 ? count : 1;
}
int slowSeek(VmContext*, VmFile*, int64_t) {
    ++gDeviceCalls;
    kplSleep(kCallMs);
    return 0;
}
int slowClose(VmContext*, VmFile*, int) {
    ++gDeviceCalls;
    kplSleep(kCallMs);
    return 1;
}

const vmtest::MemoryFile kTimedFiles[] = {{"a", "abc"}, {nullptr, nullptr}};
const IODevice kTimedDevices[] = {
    {"%mem%", nullptr, const_cast<vmtest::MemoryFile*>(kTimedFiles), nullptr, 0, -1, &vmtest::kMemoryDeviceProcs},
    {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
};

TEST(FileTiming, DeviceFileCallsAddUpInTheJobsTimes) {
    vmtest::JobOptions o;
    o.devices = kTimedDevices;
    Job job(o);
    VmContext* ctx = job.ctx;
    const VmValue fv = fileNew(ctx, "timed", 0, 0x3, 64);
    ASSERT_FALSE(vmIsCode(fv));
    VmFile* f = vmFileOf(fv);
    f->stream->fill = slowFill;
    f->stream->flush = slowFlush;
    f->stream->seek = slowSeek;
    f->stream->close = slowClose;
    uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(parSetIoTiming(1), 0);

    // No job to account to: refused, the device never called.
    gDeviceCalls = 0;
    EXPECT_EQ(fileFillBuffer(ctx, f), -2);
    EXPECT_EQ(fileFlushRaw(ctx, f), -2);
    EXPECT_EQ(fileReadBytes(ctx, fv, bytes, 4), E_unregistered);
    EXPECT_EQ(fileWriteBytes(ctx, fv, bytes, 4), E_unregistered);
    EXPECT_EQ(fileSeek(ctx, f, 0), E_unregistered);
    EXPECT_EQ(fileClose(ctx, f, 0), E_unregistered);
    EXPECT_EQ(fsOpenFile(ctx, "%mem%a", FM_READ, 0), VmValue(E_unregistered));
    EXPECT_EQ(fsOpenTempFile(ctx, "%mem%t", 0), VmValue(E_unregistered));
    EXPECT_EQ(gDeviceCalls, 0);
    // A string file is not a device file: not timed, not refused.
    VmString* str = vmNewStringFrom(ctx, "abc", 3, 0);
    const VmValue sf = fileOpenString(ctx, str, 0);
    objRelease(ctx, vmVal(str));
    EXPECT_EQ(fileReadBytes(ctx, sf, bytes, 3), 0);
    objRelease(ctx, sf);

    VmJobRecord j{};
    parSetJob(ctx, &j);
    EXPECT_EQ(fileFillBuffer(ctx, f), 1);
    EXPECT_EQ(fileReadBytes(ctx, fv, bytes, 4), 0);
    EXPECT_EQ(fileSeek(ctx, f, 0), 0);
    EXPECT_EQ(gDeviceCalls, 3);
    EXPECT_GE(j.readMs, int64_t(2 * kCallMs));
    EXPECT_EQ(j.writeMs, 0);
    const int64_t read = j.readMs;
    EXPECT_EQ(fileWriteBytes(ctx, fv, bytes, 4), 0);
    EXPECT_EQ(fileFlushRaw(ctx, f), 1);
    EXPECT_EQ(fileClose(ctx, f, 0), 0);
    EXPECT_EQ(gDeviceCalls, 6);
    EXPECT_GE(j.writeMs, int64_t(2 * kCallMs));
    EXPECT_EQ(j.readMs, read);
    // Opening is open time: with a job the open goes through.
    const VmValue opened = fsOpenFile(ctx, "%mem%a", FM_READ, 0);
    EXPECT_FALSE(vmIsCode(opened));
    if (!vmIsCode(opened)) objRelease(ctx, opened);
    const VmValue temp = fsOpenTempFile(ctx, "%mem%t", 0);
    EXPECT_NE(temp, VmValue(E_unregistered));
    if (!vmIsCode(temp)) objRelease(ctx, temp);

    // With the switch off nothing is added.
    ASSERT_EQ(parSetIoTiming(0), 0);
    const VmJobRecord before = j;
    EXPECT_EQ(fileSeek(ctx, f, 0), E_ioerror);  // closed
    parSetJob(ctx, nullptr);
    EXPECT_EQ(j.readMs, before.readMs);
    EXPECT_EQ(j.writeMs, before.writeMs);
    objRelease(ctx, fv);
}

}  // namespace
