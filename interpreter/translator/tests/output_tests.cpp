// The output primitives: the column counter, the number formatter, name
// literals, the injection hook writer, the typed dictionary reads and the
// questions asked of the running interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "devices.h"
#include "gfxtest.h"
#include "vmsysnamesidx.h"
#include "xlatfixture.h"

namespace {

using xlattest::Out;

// Drives the writing primitives against a test device and compares the bytes, the column and the
// answers with fixed text. Out supplies the context, the device with its page file and the
// translator state; bytes() gives what was written, and a test that writes more after reading it
// calls open() first. The column lives in the state and is passed by pointer to the text and byte
// writers, so it carries over from one call to the next. The later tests cover the typed
// dictionary reads and the frame and device queries, which write nothing.
TEST(XlatOutput, ColumnCounter) {
    Out out;
    int32_t& col = out.state->column;
    const struct {
        const char* text;
        int32_t column;
    } steps[] = {{"end\n", 0}, {"abc", 3}, {"x\ny", 1}, {"de", 3}, {"\r", 0}, {"1\r\n", 0}, {"", 0}};
    // The steps run on one counter: "x\ny" leaves 1, so "de" ends at 3. A carriage return resets
    // it as a newline does, and the empty text keeps the 0 before it.
    for (const auto& s : steps) {
        EXPECT_EQ(xlatWriteText(out.ctx(), out.dev.pageFile, s.text, &col), 0);
        EXPECT_EQ(col, s.column) << s.text;
    }
    EXPECT_EQ(xlatWriteByte(out.ctx(), out.dev.pageFile, 'q', &col), 0);
    EXPECT_EQ(col, 1);
    EXPECT_EQ(xlatWriteByte(out.ctx(), out.dev.pageFile, '\n', &col), 0);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(out.bytes(), "end\nabcx\nyde\r1\r\nq\n");
}

TEST(XlatOutput, NoFileWritesNothing) {
    Out out;
    // A nonzero start, so that a counter moved or reset by a write without a file would show at
    // the end.
    out.state->column = 7;
    const VmValue none = 0;
    EXPECT_EQ(xlatWriteText(out.ctx(), none, "abc\n", &out.state->column), 0);
    EXPECT_EQ(xlatWriteByte(out.ctx(), none, 'x', &out.state->column), 0);
    // From here the device itself has no open file, which tests the writers that take the device
    // instead of a file value.
    out.closeFile();
    EXPECT_EQ(xlatWriteNumber(&out.dev, 5, 0), 0);
    const float m[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(xlatWriteMatrix(&out.dev, m), 0);
    EXPECT_EQ(xlatWriteString(&out.dev, 0, reinterpret_cast<const uint8_t*>("ab"), 2, 0), 0);
    EXPECT_EQ(xlatWriteStringData(&out.dev, 0, reinterpret_cast<const uint8_t*>("ab"), 2), 0);
    EXPECT_EQ(out.state->column, 7);
    EXPECT_EQ(out.bytes(), "");
}

float fromBits(uint32_t bits) {
    float f;
    // Copying the bytes keeps the exact pattern, so a NaN with a chosen sign and payload, or a
    // subnormal, reaches the formatter.
    std::memcpy(&f, &bits, 4);
    return f;
}

// Halves round away from zero (2.5 with no decimals is 3, -2.5 is -3), trailing zeros are dropped
// and a zero result has no minus sign. Values too large for an int, and the infinities, stop at
// 2147483647 with their sign. The decimals are no strict cap: -0.0001 at 3 keeps its fourth place.
TEST(XlatOutput, NumberFormatter) {
    const struct {
        float value;
        int decimals;
        const char* text;
    } cases[] = {
        {0.5f, 3, "0.5"},
        {12.25f, 3, "12.25"},
        {0.05f, 3, "0.05"},
        {0.99999f, 3, "1"},
        {-0.0001f, 3, "-0.0001"},
        {3.0f, 3, "3"},
        {3.0f, 0, "3"},
        {2.5f, 0, "3"},
        {-2.5f, 0, "-3"},
        {0.0f, 4, "0"},
        {-0.0f, 4, "0"},
        {-0.00000001f, 3, "0"},
        {1.99996f, 4, "2"},
        {100.0625f, 2, "100.06"},
        {-7.125f, 3, "-7.125"},
        {1e10f, 3, "2147483647"},
        {-1e10f, 3, "-2147483647"},
        {std::numeric_limits<float>::infinity(), 2, "2147483647"},
        {-std::numeric_limits<float>::infinity(), 2, "-2147483647"},
        {fromBits(0xffc00000u), 2, "-2147483647"},
        {fromBits(0x00400000u), 2, "2147483647"},
        {fromBits(0x7fc00001u), 2, "0"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        EXPECT_STREQ(xlatFormatNumber(buffer, c.value, c.decimals), c.text) << c.value << " " << c.decimals;
    }
}

TEST(XlatOutput, ManyDecimalsStayInTheBuffer) {
    char buffer[64];
    const std::string text = xlatFormatNumber(buffer, 0.123456f, 1000);
    // rfind with position 0 tests only the start of the text. The digits after the sixth are left
    // open, as the float is not exactly 0.123456.
    EXPECT_EQ(text.rfind("0.123456", 0), 0u) << text;
    EXPECT_LE(text.size(), 16u) << text;
    // A negative count acts as 0, so -0.5 rounds away from zero to -1.
    EXPECT_STREQ(xlatFormatNumber(buffer, -0.5f, -3), "-1");
}

TEST(XlatOutput, MatrixDecimals) {
    const struct {
        float value;
        int decimals;
    } cases[] = {{0, 0}, {1, 4}, {-1, 4}, {250, 4}, {0.5f, 5}, {0.05f, 6}, {-0.001f, 7}};
    // From 1 upwards four decimals are enough; below 1 the count grows with the place of the first
    // nonzero digit: 0.5 gets 5, 0.05 gets 6 and 0.001 gets 7. Small entries so keep about five
    // digits, as the 0.0012345 below does.
    for (const auto& c : cases) EXPECT_EQ(xlatMatrixDecimals(c.value), c.decimals) << c.value;
    Out out;
    const float m[6] = {1, 0, 0, -1, 0.05f, 792};
    ASSERT_EQ(xlatWriteMatrix(&out.dev, m), 0);
    EXPECT_EQ(out.bytes(), "[1 0 0 -1 0.05 792 ]");
    // Starts an empty output, so the next comparison sees the second matrix alone.
    out.open();
    const float small[6] = {0.0012345f, 0, 0, 0.5f, 0, 0};
    ASSERT_EQ(xlatWriteMatrix(&out.dev, small), 0);
    EXPECT_EQ(out.bytes(), "[0.0012345 0 0 0.5 0 0 ]");
}

TEST(XlatOutput, MatrixRelativeToDefault) {
    Out out;
    const float d[6] = {2, 0, 0, 2, 10, 20};
    std::memcpy(out.dev.defaultMatrix, d, sizeof d);
    const float m[6] = {4, 0, 0, 4, 30, 60};
    // The written matrix times the default gives m: the scale is 4 / 2 = 2, and the offsets are
    // (30 - 10) / 2 = 10 and (60 - 20) / 2 = 20.
    ASSERT_EQ(xlatWriteMatrixRelative(&out.dev, m), 0);
    EXPECT_EQ(out.bytes(), "[2 0 0 2 10 20 ]");
    out.open();
    const float singular[6] = {0, 0, 0, 0, 0, 0};
    std::memcpy(out.dev.defaultMatrix, singular, sizeof singular);
    // The default has to be inverted for this, so a singular one is refused.
    EXPECT_EQ(xlatWriteMatrixRelative(&out.dev, m), E_rangecheck);
}

TEST(XlatOutput, NameLiterals) {
    Out out;
    const struct {
        std::string bytes;
        const char* literal;
    } cases[] = {
        {"Cyan", "/Cyan"},
        {"my ink", "(my ink)cvn"},
        {"a\\b c", "(a\\134b c)cvn"},
        {"a(b", "(a\\050b)cvn"},
        {"x/y", "(x/y)cvn"},
        {"%", "(%)cvn"},
        {std::string("\x01\xff", 2), "(\\001\\377)cvn"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        // The exact worst case: each byte may become a backslash and three octal digits, and the
        // brackets, "cvn" and the terminating zero take 6 more. The '#' filling makes a missing
        // terminator visible.
        std::string buffer(4 * c.bytes.size() + 6, '#');
        xlatBytesNameLiteral(out.ctx(), buffer.data(), reinterpret_cast<const uint8_t*>(c.bytes.data()),
                             c.bytes.size());
        EXPECT_STREQ(buffer.c_str(), c.literal) << c.bytes;
        // The same bytes as an interned name must give the same literal by the other entry point.
        const VmValue name = nameIntern(out.ctx(), c.bytes.data(), c.bytes.size());
        std::string viaName(4 * c.bytes.size() + 6, '#');
        EXPECT_STREQ(xlatNameLiteral(out.ctx(), viaName.data(), name), c.literal);
    }
}

// The start values differ from the ones the test expects, so a hook or a write that did not happen
// cannot pass for one that did.
struct HookLog {
    int calls = 0;
    int32_t event = -1, page = -1;
    int writeAnswer = 99, negativeAnswer = 99;
    int answer = 0;
};

int recordingHook(void* user, int32_t event, int32_t page, XlatWriterContext* writer, XlatHookWriter write) {
    HookLog* log = static_cast<HookLog*>(user);
    ++log->calls;
    log->event = event;
    log->page = page;
    // A negative length is answered with -1 and writes nothing; the output checked at the end has
    // no "never" in it.
    log->negativeAnswer = write(writer, reinterpret_cast<const uint8_t*>("never"), -1);
    log->writeAnswer = write(writer, reinterpret_cast<const uint8_t*>("%%Injected\n"), 11);
    return log->answer;
}

TEST(XlatOutput, InjectionHook) {
    Out out;
    EXPECT_EQ(xlatCallInjectionHook(&out.dev, 2, 0, out.dev.pageFile), 0);  // no hook: nothing
    HookLog log;
    out.state->injectionCallback = recordingHook;
    out.state->injectionUser = &log;
    out.state->column = 5;
    EXPECT_EQ(xlatCallInjectionHook(&out.dev, 4, 3, out.dev.pageFile), 0);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.event, 4);
    EXPECT_EQ(log.page, 3);
    EXPECT_EQ(log.negativeAnswer, -1);
    EXPECT_EQ(log.writeAnswer, 0);
    // The hook's text goes through the column counter too: its closing newline takes the column
    // from 5 to 0.
    EXPECT_EQ(out.state->column, 0);
    log.answer = 3;
    // A nonzero answer of the hook becomes an I/O error, but what it wrote before that stays in
    // the output.
    EXPECT_EQ(xlatCallInjectionHook(&out.dev, 5, 0, out.dev.pageFile), E_ioerror);
    EXPECT_EQ(out.bytes(), "%%Injected\n%%Injected\n");
}

TEST(XlatOutput, DictionaryReads) {
    Out out;
    const VmValue d = out.eval("<< /Frequency 60.5 /Angle -2.5 /Width 7 /SpotFunction {pop} >>");
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    VmDict* dict = vmDictOf(d);
    // Set to 1 so that the zeros expected for the missing key below must come from the reads.
    float f = 1;
    int32_t i = 1;
    VmValue o = 1;
    EXPECT_EQ(xlatDictGetFloat(out.ctx(), dict, SN_Frequency, &f), 0);
    EXPECT_FLOAT_EQ(f, 60.5f);
    EXPECT_EQ(xlatDictGetInt(out.ctx(), dict, SN_Angle, &i), 0);
    // Reals are rounded to integers with halves away from zero: -2.5 gives -3 and 60.5 gives 61.
    EXPECT_EQ(i, -3);
    EXPECT_EQ(xlatDictGetInt(out.ctx(), dict, SN_Frequency, &i), 0);
    EXPECT_EQ(i, 61);
    EXPECT_EQ(xlatDictGetFloat(out.ctx(), dict, SN_Width, &f), 0);
    EXPECT_FLOAT_EQ(f, 7.0f);
    EXPECT_EQ(xlatDictGetObject(out.ctx(), dict, SN_SpotFunction, &o), 0);
    EXPECT_TRUE(vmIsType(o, VT_ARRAY));
    EXPECT_EQ(xlatDictGetFloat(out.ctx(), dict, SN_Height, &f), E_undefined);
    // A missing key answers undefined and also clears the result, so no earlier value is left in
    // it.
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(xlatDictGetInt(out.ctx(), dict, SN_Height, &i), E_undefined);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(xlatDictGetObject(out.ctx(), dict, SN_Height, &o), E_undefined);
    EXPECT_EQ(o, VmValue(0));
    objRelease(out.ctx(), d);
}

// Serves as the step of the pushed frames, which the test pushes, finds by name and pops itself.
VmValue idleStep(VmFrame*) { return 0; }

// The two questions the colour and page steps ask of the interpreter: a running frame of the PDF
// file interpreter (another named frame does not count), and a marked device in the chain.
TEST(XlatOutputQueries, PdfFramesAndMarkedDevices) {
    gfxtest::TraceJob job(DEV_RASTER);
    VmContext* ctx = job.ctx();
    EXPECT_EQ(xlatNotInPdf(ctx), 1);
    VmFrame* other = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_findresource, 0);
    ASSERT_FALSE(vmFrameFailed(other));
    EXPECT_EQ(xlatNotInPdf(ctx), 1);
    VmFrame* pdf = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_PDFfileexec, 0);
    ASSERT_FALSE(vmFrameFailed(pdf));
    // Puts another frame above the PDF one, so the query has to look below the top of the stack.
    VmFrame* inner = vmPushFrameNamed(ctx, idleStep, nullptr, 0, SN_at_findresource, 0);
    ASSERT_FALSE(vmFrameFailed(inner));
    EXPECT_EQ(xlatNotInPdf(ctx), 0);
    // Two pops remove the inner frame and the PDF frame; the first findresource frame remains and
    // does not count.
    vmPopFrame(ctx);
    vmPopFrame(ctx);
    EXPECT_EQ(xlatNotInPdf(ctx), 1);
    vmPopFrame(ctx);

    EXPECT_EQ(xlatChainHasMarkedDevice(ctx), 0);
    DeviceDescriptor marked{};
    marked.name = "@marked";
    marked.flags = 0x2000000u;
    // The gsave has to come before the push: the grestore then brings back the chain without the
    // marked device.
    job.run("gsave");
    ASSERT_EQ(devPush(ctx, &marked), 0);
    EXPECT_EQ(xlatChainHasMarkedDevice(ctx), 1);
    job.run("grestore");
    EXPECT_EQ(xlatChainHasMarkedDevice(ctx), 0);
}

}  // namespace
