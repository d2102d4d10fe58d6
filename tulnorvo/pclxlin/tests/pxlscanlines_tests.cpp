// BeginScan's scan lines: runs and extent from ubyte and uint16 pairs, the
// data in the data source's byte order, and the data and sequence errors.
#include <gtest/gtest.h>

#include <string>

#include "pxlscanlines.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Emits the low byte first and keeps two's complement, so a negative start coordinate works:
// le16(-4) gives the bytes FC FF.
std::string le16(int v) { return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)}; }

// One ScanLineRel block: the lines' bytes after the leading 3, with a data length of its own.
std::string block(const std::string& lines, int extraLength = 0, const std::string& attributes = "") {
    // The declared length is one byte, so the lines must stay short enough to fit it. Only that
    // byte changes with extraLength, never the data: one 9-byte line makes 10 bytes, and an
    // extraLength of 2 declares 12, -1 declares 9.
    const std::string data = "\x03" + lines;
    return attributes + "\xb9\xfb" + char(int(data.size()) + extraLength) + data;
}
// The count is passed in rather than derived from the pairs, so the caller must keep the two in
// step.
std::string line(int x, int y, const std::string& pairs, int count, int type) {
    return le16(x) + le16(y) + le16(count) + char(type) + pairs;
}

class PxlScanLineTest : public RootTest {
protected:
    // Runs gathered before an error stay in the result, which lets a case expect both some runs
    // and an error.
    std::string run(const std::string& bytes, std::string* error = nullptr, bool* orderKept = nullptr) {
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), bytes.data(), int32_t(bytes.size()), true, false), true);
        s->open();
        KPL::shared_ptr<CPxlStream> readerRef = KPL::makeObject<CPxlStream>();
        CPxlStream& reader = *readerRef;
        // The reader is opened high byte first while the scan line data is low byte first, so a
        // decoder that used the reader's own order would misread the values.
        reader.open(root, s, false);
        CPxlAttributeList attributes;
        std::vector<CScanlineRun> runs;
        KPL::RectTmpl<double> extent;
        try {
            readPxlScanLines(attributes, reader, true, runs, extent);
        } catch (const KPL::IKPLError& e) {
            if (error) *error = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        }
        // Read after the catch, so it also covers calls that raised an error.
        if (orderKept) *orderKept = !reader.isLittleEndian();
        std::string out;
        for (const CScanlineRun& r : runs)
            out += std::to_string(r.x) + "," + std::to_string(r.y) + "+" + std::to_string(r.length) + " ";
        if (!extent.isEmpty())
            out += "[" + std::to_string(int(extent.x)) + "," + std::to_string(int(extent.y)) + " " +
                   std::to_string(int(extent.width)) + "x" + std::to_string(int(extent.height)) + "]";
        return out;
    }
};

TEST_F(PxlScanLineTest, RunsAndExtent) {
    struct Case {
        std::string bytes;
        std::string runs;
        std::string error;
    };
    // Starts at x 5 on row 10; the pair skips 2 and covers 3, giving the run 7,10+3.
    const std::string one = line(5, 10, "\x02\x03", 1, 0);
    // In the second case the line from -4 skips 1 for -3+2, ends at -1, then skips 3 for 2+4. With
    // 100+1 on row 3 the extent spans -3 to 101, hence 104x2.
    const Case cases[] = {
        {block(one) + "\xb8", "7,10+3 [7,10 3x1]", ""},
        // Two lines of uint16 pairs; each pair starts after the previous run.
        {block(line(-4, 2, le16(1) + le16(2) + le16(3) + le16(4), 2, 2) + line(100, 3, le16(0) + le16(1), 1, 2),
               0, std::string("\xc0\x02\xf8\x73", 4)) +
             "\xb8",
         "-3,2+2 2,2+4 100,3+1 [-3,2 104x2]", ""},
        {block(one) + block(line(0, 0, std::string("\x00\x01", 2), 1, 0)) + "\xb8", "7,10+3 0,0+1 [0,0 10x11]", ""},
        {block(one, 2) + "\xb8", "7,10+3 [7,10 3x1]", "ScanLineRel: ExtraData"},
        {block(one, -1) + "\xb8", "", "ScanLineRel: MissingData"},
        {"\xb9\xfb\x08\x04" + one + "\xb8", "", "ScanLineRel: IllegalDataValue"},
        {block(line(5, 10, "\x02\x03", 1, 1)) + "\xb8", "", "ScanLineRel: IllegalDataValue"},
        {block(one, 0, std::string("\xc0\x00\xf8\x73", 4)), "", "ScanLineRel: IllegalAttributeValue"},
        {block(one, 0, "\xc3\xff\xff\xf8\x73"), "", "ScanLineRel: IllegalAttributeValue"},
        {block(one, 0, std::string("\xc0\x01\xf8\x10", 4)), "", "ScanLineRel: IllegalAttribute"},
        {block(one) + "\x44", "7,10+3 [7,10 3x1]", "BeginScan: InvalidOperatorSequence"},
        // A count of 2^32 - 1 with one line of data stops where the data ends.
        {block(one, 0, "\xc2\xff\xff\xff\xff\xf8\x73") + std::string(400, '\0'), "7,10+3 [7,10 3x1]",
         "ScanLineRel: MissingData"},
        {block(one), "7,10+3 [7,10 3x1]", "Unexpected EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runs + " / " + c.error);
        std::string error;
        bool orderKept = false;
        EXPECT_EQ(run(c.bytes, &error, &orderKept), c.runs);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(orderKept);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
