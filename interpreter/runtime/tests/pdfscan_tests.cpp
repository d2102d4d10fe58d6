// The PDF object scanner: objects, dictionaries, strings with every escape,
// references, stream headers and the repair of a stream's length.
#include <gtest/gtest.h>

#include "harness.h"
#include "vmpdfscan.h"

using vmtest::Job;

namespace {

struct Scanned {
    std::string object;
    std::string stack;
    int code = 0;
};

Scanned scanText(Job& job, const std::string& text, int mode = 0) {
    job.clearStack();
    VmString* s = vmNewStringFrom(job.ctx, text.data(), text.size(), 0);
    const VmValue f = fileOpenString(job.ctx, s, 0);
    objRelease(job.ctx, vmVal(s));
    Scanned r;
    const VmValue t = scanObject(job.ctx, f, mode);
    if (vmIsCode(t)) r.code = int(t);
    else if (t == 0) r.object = "<end>";
    else if (vmIsType(t, VT_PDFSTREAM)) r.object = "stream@" + std::to_string(reinterpret_cast<VmPdfStream*>(vmObj(t))->dataPos);
    else if (vmIsType(t, VT_DICT)) r.object = "-dict-";
    else r.object = vmtest::show(job.ctx, t);
    if (!vmIsCode(t) && t) objRelease(job.ctx, t);
    r.stack = job.stack();
    objRelease(job.ctx, f);
    job.clearStack();
    return r;
}

std::string refText(VmValue v) {
    if (!vmIsType(v, VT_PDFREF)) return "?";
    auto* r = reinterpret_cast<VmPdfRef*>(vmObj(v));
    return std::to_string(r->objNum) + " " + std::to_string(r->gen) + " R";
}

TEST(PdfScan, Objects) {
    Job job;
    const struct {
        const char* text;
        const char* object;
    } cases[] = {
        {"12.5", "12.5"},
        {"-.5", "-0.5"},
        {"0.1234567", "0.123456702"},
        {"12a", "12"},
        {"1e5", "1"},
        {"/A#20B", "/A B"},
        {"/", "/"},
        {"null", "null"},
        {"true", "true"},
        {"[1 /x (s) [2]]", "[1 /x (s) [2]]"},
        {"(a\\n\\r\\t\\b\\f\\(\\)\\\\\\101\\7\\0123x\\\ny)", "(a\\012\\015\\011\\010\\014()\\\\A\\007\\0123xy)"},
        {"(line\r\nend)", "(line\\012end)"},
        {"(nested (parens) ok)", "(nested (parens) ok)"},
        {"<48 65 6c6C6f>", "(Hello)"},
        {"<414>", "(A@)"},
        {"endobj", "endobj"},
        {"", "<end>"},
    };
    for (const auto& c : cases) {
        const Scanned r = scanText(job, c.text);
        EXPECT_EQ(r.object, c.object) << c.text;
        EXPECT_EQ(r.code, 0) << c.text;
        EXPECT_EQ(r.stack, "") << c.text;
    }
}

TEST(PdfScan, DictionariesKeepTheLastOfRepeatedKeys) {
    Job job;
    job.clearStack();
    VmString* s = vmNewStringFromC(job.ctx, "<< /A 1 /A 2 /B [1 0 R] /C << /D 4 0 R >> >>");
    const VmValue f = fileOpenString(job.ctx, s, 0);
    objRelease(job.ctx, vmVal(s));
    const VmValue d = scanObject(job.ctx, f, 0);
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    EXPECT_EQ(vmtest::show(job.ctx, dictGet(job.ctx, vmDictOf(d), nameFromCString(job.ctx, "A"))), "2");
    const VmValue b = dictGet(job.ctx, vmDictOf(d), nameFromCString(job.ctx, "B"));
    ASSERT_TRUE(vmIsType(b, VT_ARRAY));
    EXPECT_EQ(refText(objArrayGet(vmArr(b), 0)), "1 0 R");
    const VmValue c = dictGet(job.ctx, vmDictOf(d), nameFromCString(job.ctx, "C"));
    ASSERT_TRUE(vmIsType(c, VT_DICT));
    EXPECT_EQ(refText(dictGet(job.ctx, vmDictOf(c), nameFromCString(job.ctx, "D"))), "4 0 R");
    // Each object read holds one reference: the result's own, and the
    // container's of what it holds.
    EXPECT_EQ(vmObj(d)->refs, 1);
    EXPECT_EQ(vmObj(b)->refs, 1);
    EXPECT_EQ(vmObj(c)->refs, 1);
    objRelease(job.ctx, d);
    objRelease(job.ctx, f);
}

TEST(PdfScan, SyntaxErrorsPushWhatTheyMet) {
    Job job;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"[/x 0 R]", "-mark- /x 0 (Indirect reference)"},
        {"[1 2 >>", "-mark- 1 2 (>>)"},
        {">> ", "(>>)"},
        {"]", "(])"},
        {"<< /A >>", "-mark(x)- /A (>>)"},
        {"(unfinished", "((unfinished)"},
        {"<4x>", ""},
    };
    for (const auto& c : cases) {
        const Scanned r = scanText(job, c.text);
        EXPECT_EQ(r.code, E_syntaxerror) << c.text;
        EXPECT_EQ(r.stack, c.stack) << c.text;
    }
}

TEST(PdfScan, StreamHeaders) {
    Job job;
    EXPECT_EQ(scanText(job, "<< /Length 10 >>\nstream\r\n0123456789\nendstream").object, "stream@25");
    EXPECT_EQ(scanText(job, "<< /Length 10 >> stream\n01").object, "stream@24");
    EXPECT_EQ(scanText(job, "<< /Length 10 >> streak").object, "-dict-");
    EXPECT_EQ(scanText(job, "<< /Length 10 >> % comment\n 5").object, "-dict-");
}

TEST(PdfScan, IndirectObjectRepairsTheStreamLength) {
    // The line end before "endstream" is not data.
    for (const char* end : {"\n", "\r\n", "\r", ""}) {
        SCOPED_TRACE(testing::PrintToString(end));
        Job job;
        const std::string text = "<< /Length 10 >>\nstream\n01234567890123456789" + std::string(end) + "endstream\nendobj";
        VmString* s = vmNewStringFrom(job.ctx, text.data(), text.size(), 0);
        const VmValue f = fileOpenString(job.ctx, s, 0);
        objRelease(job.ctx, vmVal(s));
        const VmValue t = pdfScanIndirectObject(job.ctx, f, nullptr, 7, 0, 0, 1);
        ASSERT_TRUE(vmIsType(t, VT_PDFSTREAM));
        auto* st = reinterpret_cast<VmPdfStream*>(vmObj(t));
        EXPECT_EQ(st->length, 20);
        EXPECT_EQ(st->objNum, 7);
        EXPECT_EQ(vmtest::show(job.ctx, dictGetSysName(job.ctx, vmDictOf(st->dict), SN_Length)), "20");
        objRelease(job.ctx, t);
        objRelease(job.ctx, f);
    }
}

TEST(PdfScan, ContentStreamsReadObjectByObjectAcrossPieces) {
    Job job;
    VmString* s = vmNewStringFromC(job.ctx, "[(a) 1");
    const VmValue f = fileOpenString(job.ctx, s, 0);
    objRelease(job.ctx, vmVal(s));
    EXPECT_EQ(scanObject(job.ctx, f, 1), VmValue(0));
    EXPECT_EQ(job.stack(), "-mark- (a) 1");
    VmString* s2 = vmNewStringFromC(job.ctx, " 2] TJ");
    const VmValue f2 = fileOpenString(job.ctx, s2, 0);
    objRelease(job.ctx, vmVal(s2));
    const VmValue a = scanObject(job.ctx, f2, 1);
    EXPECT_EQ(vmtest::show(job.ctx, a), "[(a) 1 2]");
    objRelease(job.ctx, a);
    const VmValue op = scanObject(job.ctx, f2, 1);
    EXPECT_EQ(vmtest::show(job.ctx, op), "TJ");
    objRelease(job.ctx, f);
    objRelease(job.ctx, f2);
    job.clearStack();
}

TEST(PdfScan, DeviceParameterNumbers) {
    Job job;
    const struct {
        const char* text;
        int result;
        double value;
    } cases[] = {{"25.4m", 0, 1.0}, {"72u", 0, 1.0}, {"300p", 0, -300}, {"2", 0, 2.0}, {"2i;x=1", 0, 2.0}, {"abc", 1, 0}};
    for (const auto& c : cases) {
        double v = 0;
        EXPECT_EQ(devParseDimension(job.ctx, c.text, &v), c.result) << c.text;
        if (c.result == 0) { EXPECT_NEAR(v, c.value, 1e-6) << c.text; }
    }
    double v = 0;
    EXPECT_EQ(devParseNumber(job.ctx, "12.5;rest", &v), 0);
    EXPECT_DOUBLE_EQ(v, 12.5);
}

// Strings of an object read with a decryption context go to the host's
// stream-request hook, which may shorten them; its refusal without a hook is
// ignored and any other error is the scan's.
struct DecryptSeen {
    int calls = 0;
    void* context = nullptr;
    int32_t objNum = 0, gen = 0;
    int answer = 0;
    int32_t grow = -1;  // the length change the hook reports
};
DecryptSeen gDecrypt;

int decryptHook(VmContext*, void* request) {
    auto* q = static_cast<VmPdfDecryptRequest*>(request);
    if (q->kind != 34) return E_invalidaccess;
    gDecrypt.calls++;
    gDecrypt.context = q->decryption;
    gDecrypt.objNum = q->objNum;
    gDecrypt.gen = q->gen;
    for (int32_t i = 0; i < q->length; ++i) q->data[i] = uint8_t(q->data[i] ^ 0x20);
    q->length += gDecrypt.grow;
    return gDecrypt.answer;
}

TEST(PdfScan, StringsOfAnEncryptedObjectGoThroughTheHost) {
    int context = 0;
    struct Case {
        bool hook;
        int answer;
        int32_t grow;
        const char* object;  // or the error
        int calls;
    };
    static const Case cases[] = {
        {true, 0, -1, "[(AB) (A) () /n]", 3},
        {true, 0, 0, "[(ABC) (AB) () /n]", 3},
        {false, 0, 0, "[(abc) (ab) () /n]", 0},
        {true, E_ioerror, 0, "ioerror", 1},
        // A length beyond the bytes handed over is not believed.
        {true, 0, 5, "[(ABC) (AB) () /n]", 3},
    };
    for (const Case& c : cases) {
        Job job;
        gDecrypt = DecryptSeen{};
        gDecrypt.answer = c.answer;
        gDecrypt.grow = c.grow;
        job.ctx->g->config->streamRequestHook = c.hook ? decryptHook : nullptr;
        const std::string text = "[ (abc) <6162> () /n ]\nendobj";
        VmString* s = vmNewStringFrom(job.ctx, text.data(), text.size(), 0);
        const VmValue f = fileOpenString(job.ctx, s, 0);
        objRelease(job.ctx, vmVal(s));
        const VmValue t = pdfScanIndirectObject(job.ctx, f, &context, 12, 3, 0, 0);
        if (vmIsCode(t)) {
            EXPECT_EQ(int(t), E_ioerror) << c.object;
            EXPECT_STREQ(c.object, "ioerror");
        } else {
            EXPECT_EQ(vmtest::show(job.ctx, t), c.object);
            objRelease(job.ctx, t);
        }
        EXPECT_EQ(gDecrypt.calls, c.calls) << c.object;
        if (c.calls) {
            EXPECT_EQ(gDecrypt.context, &context);
            EXPECT_EQ(gDecrypt.objNum, 12);
            EXPECT_EQ(gDecrypt.gen, 3);
        }
        // Without a decryption context nothing is asked.
        gDecrypt.calls = 0;
        VmString* s2 = vmNewStringFromC(job.ctx, "(abc)");
        const VmValue f2 = fileOpenString(job.ctx, s2, 0);
        objRelease(job.ctx, vmVal(s2));
        const VmValue plain = pdfScanIndirectObject(job.ctx, f2, nullptr, 12, 3, 0, 0);
        EXPECT_EQ(vmtest::show(job.ctx, plain), "(abc)");
        EXPECT_EQ(gDecrypt.calls, 0);
        objRelease(job.ctx, plain);
        objRelease(job.ctx, f2);
        objRelease(job.ctx, f);
        job.ctx->g->config->streamRequestHook = nullptr;
    }
}

}  // namespace
