// The token and data writers: string literals, string and sample data,
// and interpreter objects as PostScript source.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "xlatfixture.h"

namespace {

using xlattest::Out;

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Escaping of parentheses is all or nothing: "a(b)c" balances and stays bare, but "((x)" does not,
// so even its matched pair gets backslashes. The binary flag lets a byte such as 0xc8 through raw
// instead of as \310, yet a newline is still escaped.
TEST(XlatWriters, StringLiterals) {
    const struct {
        std::string in;
        int binary;
        std::string out;
    } cases[] = {
        {"a(b)c", 0, "(a(b)c)"},
        {"a)b(c", 0, "(a\\)b\\(c)"},
        {"((x)", 0, "(\\(\\(x\\))"},
        {"x\r\ny\\", 0, "(x\\r\\ny\\\\)"},
        {"\xc8", 0, "(\\310)"},
        {"\xc8", 1, "(\xc8)"},
        {std::string("\0\t", 2), 0, "(\\000\\011)"},
        {"\n", 1, "(\\n)"},
        {"", 0, "()"},
    };
    for (const auto& c : cases) {
        Out out;
        ASSERT_EQ(xlatWriteString(&out.dev, out.dev.pageFile, bytesOf(c.in), c.in.size(), c.binary), 0);
        // The column advances by the bytes written, counting escapes and both parentheses, not by
        // the input length.
        EXPECT_EQ(out.state->column, int32_t(c.out.size()));
        EXPECT_EQ(out.bytes(), c.out) << c.in;
    }
}

// A string literal holds at most 65535 bytes. One byte more must fail with the column still 0 and
// no output, so no half-written token is left behind.
TEST(XlatWriters, LongStringRefusedBeforeWriting) {
    Out out;
    const std::string big(65536, 'a'), most(65535, 'a');
    EXPECT_EQ(xlatWriteString(&out.dev, out.dev.pageFile, bytesOf(big), big.size(), 0), E_limitcheck);
    EXPECT_EQ(xlatWriteStringData(&out.dev, out.dev.pageFile, bytesOf(big), big.size()), E_limitcheck);
    EXPECT_EQ(out.state->column, 0);
    EXPECT_EQ(out.bytes(), "");
    out.open();
    ASSERT_EQ(xlatWriteString(&out.dev, out.dev.pageFile, bytesOf(most), most.size(), 0), 0);
    // The two extra bytes are the enclosing parentheses.
    EXPECT_EQ(out.bytes().size(), most.size() + 2);
}

// Plain output is hex, level 2 is ASCII85, and binary is a token of 0x8e (142), a one-byte length
// and the raw bytes.
TEST(XlatWriters, StringData) {
    const std::string three("\x01\xab\xff", 3);
    const struct {
        const char* options;
        std::string in;
        std::string out;
    } cases[] = {
        {"xlat", three, "<01abff>"},
        {"xlat;level2", "hello", "<~BOu!rDZ~>"},
        {"xlat;binary", three, std::string("\x8e\x03\x01\xab\xff", 5)},
        {"xlat", "", "<>"},
    };
    for (const auto& c : cases) {
        Out out(c.options);
        ASSERT_EQ(xlatWriteStringData(&out.dev, out.dev.pageFile, bytesOf(c.in), c.in.size()), 0);
        std::string got = out.bytes();
        // Line breaks inside the encoded data carry no meaning, so they are dropped before
        // comparing. This works for the binary case only because its bytes include no newline.
        std::string squeezed;
        for (char ch : got)
            if (ch != '\n') squeezed += ch;
        EXPECT_EQ(squeezed, c.out) << c.options;
    }
}

// Past 255 bytes a one-byte length no longer fits, so token 143 with a two-byte length, high byte
// first, is used: 1 * 256 + 44 = 300. The data runs through every byte value and must come out
// unescaped.
TEST(XlatWriters, BinaryTokenOfThreeHundredBytes) {
    Out out("xlat;binary");
    std::string data(300, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i);
    ASSERT_EQ(xlatWriteStringData(&out.dev, out.dev.pageFile, bytesOf(data), data.size()), 0);
    const std::string got = out.bytes();
    ASSERT_EQ(got.size(), 303u);
    EXPECT_EQ(uint8_t(got[0]), 143);
    EXPECT_EQ(uint8_t(got[1]), 1);
    EXPECT_EQ(uint8_t(got[2]), 44);
    EXPECT_EQ(got.substr(3), data);
}

// With host set, samples are read as native words and written high byte first; otherwise the bytes
// pass unchanged. For 12 bits the length counts packed bytes although each sample sits in a 16-bit
// word: three samples are 36 bits, so length 5, with the last four bits zero.
TEST(XlatWriters, SampleOrder) {
    const uint16_t words[] = {0x0123, 0x0abc, 0x0fff};
    const uint32_t longs[] = {0x01020304u};
    const struct {
        const char* name;
        const void* in;
        size_t length;
        int host;
        int bits;
        std::string out;
    } cases[] = {
        {"16 host", words, 4, 1, 16, std::string("\x01\x23\x0a\xbc", 4)},
        {"16 as is", "\x23\x01", 2, 0, 16, std::string("\x23\x01", 2)},
        {"32 host", longs, 4, 1, 32, std::string("\x01\x02\x03\x04", 4)},
        {"8 host", "\x05\x06", 2, 1, 8, std::string("\x05\x06", 2)},
        {"12 host pair", words, 3, 1, 12, std::string("\x12\x3a\xbc", 3)},
        {"12 host odd", words, 5, 1, 12, std::string("\x12\x3a\xbc\xff\xf0", 5)},
    };
    for (const auto& c : cases) {
        Out out("xlat;binary");
        ASSERT_EQ(xlatWriteSamples(&out.dev, out.dev.pageFile, static_cast<const uint8_t*>(c.in), c.length, c.host,
                                   c.bits),
                  0);
        EXPECT_EQ(out.bytes(), c.out) << c.name;
    }
}

TEST(XlatWriters, Objects) {
    const struct {
        const char* source;
        const char* out;
    } cases[] = {
        {"42", "42"},
        {"/Name", "/Name"},
        {"/name cvx", "name"},
        {"null", "null"},
        {"true", "true"},
        {"mark", "mark"},
        {"1.5", "1.5"},
        {"(a\\)b)", "(a\\)b)"},
        {"[1 /a [true] (s)]", "[1 /a [true] (s)]"},
        {"{dup mul}", "{dup mul}"},
        {"/add load", "add"},
        {"<< /K 1 >>", "<<\n/K 1\n>>\n"},
    };
    for (const auto& c : cases) {
        Out out;
        const VmValue v = out.eval(c.source);
        ASSERT_EQ(xlatWriteObject(&out.dev, out.dev.pageFile, v), 0) << c.source;
        EXPECT_EQ(out.bytes(), c.out) << c.source;
        // Only heap values hold a reference to give back; numbers, booleans and the like do not.
        if (vmIsHeap(v)) objRelease(out.ctx(), v);
    }
}

TEST(XlatWriters, ExecfunctionMarksItsProcset) {
    Out out;
    const VmValue v = out.eval("{ /execfunction cvx }");
    // Evaluating the procedure must not set the bit; writing the name is what does.
    EXPECT_EQ(out.state->procsets & XLAT_PROCSET_EXECFUNCTION, 0);
    ASSERT_EQ(xlatWriteObject(&out.dev, out.dev.pageFile, v), 0);
    EXPECT_EQ(out.state->procsets & XLAT_PROCSET_EXECFUNCTION, XLAT_PROCSET_EXECFUNCTION);
    objRelease(out.ctx(), v);
}

// Breaks may fall only between elements, where a newline stands in for the space.
TEST(XlatWriters, LongArrayContinuedAtElementBoundary) {
    Out out;
    const VmValue v = out.eval("[ 0 1 99 { 1000 add } for ]");
    ASSERT_EQ(xlatWriteObject(&out.dev, out.dev.pageFile, v), 0);
    objRelease(out.ctx(), v);
    const std::string got = out.bytes();
    ASSERT_NE(got.find('\n'), std::string::npos);
    size_t start = 0;
    std::string rebuilt;
    // Puts a space back for each newline, so a break inside a number would show up as a mismatch.
    // The last line is added after the loop without a length check, since it may be short.
    for (size_t nl; (nl = got.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = got.substr(start, nl - start);
        EXPECT_LE(line.size(), 166u);
        EXPECT_GT(line.size(), 160u);
        rebuilt += line + " ";
    }
    rebuilt += got.substr(start);
    std::string expected = "[";
    for (int k = 0; k < 100; ++k) expected += std::to_string(1000 + k) + (k < 99 ? " " : "]");
    EXPECT_EQ(rebuilt, expected);
}

TEST(XlatWriters, NestingDepthLimited) {
    Out out;
    // Each pass wraps the value in another array, giving 100 levels around the 1.
    const VmValue deep = out.eval("1 100 { [ exch ] } repeat");
    EXPECT_EQ(xlatWriteObject(&out.dev, out.dev.pageFile, deep), E_limitcheck);
    objRelease(out.ctx(), deep);
}

}  // namespace

namespace {

// gs's 8-bit gray rendering of an 8 × 1 point page at 72 dpi (the pixels after the PGM header).
std::string renderGray(const std::string& program, const std::string& tag) {
    // The process id and the tag keep concurrent runs and different renderings from sharing a
    // file.
    const std::string path = "/tmp/xlatwriters-" + std::to_string(::getpid()) + "-" + tag + ".ps";
    std::ofstream(path, std::ios::binary) << program;
    const std::string command =
        "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pgmraw -r72 -sOutputFile=- " + path + " 2>&1";
    // Error output is merged into the captured text, so a failed run shows gs's message in the
    // assertion.
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[512];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = p ? ::pclose(p) : -1;
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << out;
    // The header ("P5", a comment, "8 1", "255") and the eight pixels.
    if (out.compare(0, 2, "P5") != 0 || out.size() < 8) return out;
    // One byte per pixel, so the page is the last eight bytes whatever the header's length.
    return out.substr(out.size() - 8);
}

// The scale and the matrix map one sample to each point, hence one to each pixel at 72 dpi.
std::string imageProgram(int bits, const std::string& data) {
    return "%!PS\n<< /PageSize [8 1] >> setpagedevice\n8 1 scale\n8 1 " + std::to_string(bits) +
           " [8 0 0 1 0 0] " + data + " image\nshowpage\n";
}

}  // namespace

TEST(XlatWriters, TwelveBitSamplesDrawLikeEightBit) {
    const uint8_t levels8[8] = {0, 51, 102, 153, 204, 255, 51, 0};
    uint16_t host12[8];
    uint8_t packed12[12];
    // The levels are multiples of 51, so scaling is exact: 51 becomes 819 (0x333), the same fifth
    // of the range.
    for (int k = 0; k < 8; ++k) host12[k] = uint16_t(levels8[k] * 4095 / 255);
    // Packs two samples into three bytes: 0x666 and 0x999 become 66 69 99.
    for (int k = 0; k < 8; k += 2) {
        packed12[k / 2 * 3] = uint8_t(host12[k] >> 4);
        packed12[k / 2 * 3 + 1] = uint8_t((host12[k] & 15) << 4 | host12[k + 1] >> 8);
        packed12[k / 2 * 3 + 2] = uint8_t(host12[k + 1]);
    }
    for (const char* options : {"xlat", "xlat;level2"}) {
        SCOPED_TRACE(options);
        Out out(options);
        ASSERT_EQ(xlatWriteSampleData(&out.dev, out.dev.pageFile, levels8, 8, 0, 8), 0);
        const std::string reference = renderGray(imageProgram(8, out.bytes()), "8");
        ASSERT_EQ(reference.size(), 8u);
        // Guards against a blank page making all the comparisons agree.
        EXPECT_EQ(uint8_t(reference[1]), 51);
        out.open();
        // The length is 12, the packed size of eight samples, not the array's 16 bytes.
        ASSERT_EQ(xlatWriteSampleData(&out.dev, out.dev.pageFile, reinterpret_cast<const uint8_t*>(host12), 12, 1, 12),
                  0);
        EXPECT_EQ(renderGray(imageProgram(12, out.bytes()), "12h"), reference);
        out.open();
        ASSERT_EQ(xlatWriteSampleData(&out.dev, out.dev.pageFile, packed12, 12, 0, 12), 0);
        EXPECT_EQ(renderGray(imageProgram(12, out.bytes()), "12"), reference);
    }
}
