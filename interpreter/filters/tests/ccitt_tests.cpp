// CCITTFaxDecode against libtiff's encoder (tests/support/faxfixtures.h):
// its row codes laid out with K -1, 0, 3 and 4 and the other parameters, and
// its G3, G3 2-D, G3 with fill and G4 strips as tiffcp writes them;
// each decoded from a string and from sources giving 1, 3, 7 and 64 bytes a
// refill (the results must agree; the text page from a string and one byte a
// refill only), pixel-exact against the bitmap encoded. Then the endings
// (EOFB and RTC with data after them, truncated data), the damaged rows and
// the parameter refusals.
#include <gtest/gtest.h>

#include "faxfixtures.h"
#include "filtertest.h"

using namespace ftest;
namespace fax = KPL::test::fax;

namespace {

std::string expectedRows(const fax::Bitmap& b, bool blackIs1) { return blackIs1 ? b.packed() : b.packedInverted(); }

// Decodes from a string and from a source giving one byte a refill, with
// waits between (the results must agree): for data too large for every way
// decode() tries.
Drained decodeTwoWays(FilterJob& job, const std::string& data, const std::string& params) {
    const VmValue s = job.string(data);
    const Drained whole = decodeFrom(job, s, "CCITTFaxDecode", params);
    objRelease(job.ctx, s);
    const VmValue t = trickleFile(job.ctx, data, 1, true);
    const Drained trickled = decodeFrom(job, t, "CCITTFaxDecode", params);
    objRelease(job.ctx, t);
    EXPECT_TRUE(trickled.bytes == whole.bytes) << "one byte a refill decodes otherwise";
    EXPECT_EQ(trickled.end, whole.end) << "one byte a refill";
    return whole;
}

// The parameter sets the data are laid out for; the same entries decode.
// K 3 is not libtiff's own period (4 at 300 dpi).
std::vector<std::string> parameterSets(uint32_t rows, bool all) {
    std::vector<std::string> sets;
    for (const char* k : {"/K -1", "/K 0", "/K 3", "/K 4"}) {
        const std::string base = k;
        if (!all && base == "/K 3") continue;
        sets.push_back(base);
        sets.push_back(base + " /EncodedByteAlign true");
        if (!all) continue;
        sets.push_back(base + " /EndOfLine true");
        sets.push_back(base + " /EndOfLine true /EncodedByteAlign true");
        sets.push_back(base + " /EndOfBlock false /Rows " + std::to_string(rows));
        sets.push_back(base + " /BlackIs1 true");
    }
    return sets;
}

void checkParameterSets(FilterJob& job, const char* name, const fax::Bitmap& b, bool all, bool large = false) {
    const std::vector<std::string> sets = parameterSets(b.height, all);
    const std::vector<std::string> encoded = fax::libtiffEncode(b, sets);
    ASSERT_EQ(encoded.size(), sets.size());
    const std::string rows[2] = {expectedRows(b, false), expectedRows(b, true)};
    for (size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE(std::string(name) + ": " + sets[i]);
        const std::string params = "<< /Columns " + std::to_string(b.width) + " " + sets[i] + " >>";
        const Drained d = large ? decodeTwoWays(job, encoded[i], params) : decode(job, "CCITTFaxDecode", encoded[i], params);
        EXPECT_EQ(d.end, -1);
        const std::string& expected = rows[sets[i].find("/BlackIs1 true") != std::string::npos];
        EXPECT_EQ(d.bytes.size(), expected.size());
        EXPECT_TRUE(d.bytes == expected) << "the rows differ from the bitmap";
    }
}

}  // namespace

TEST(CcittFax, EveryParameterSetDecodesToTheBitmap) {
    FilterJob job;
    checkParameterSets(job, "runs of every length class", fax::runs(), true);
    for (uint32_t w : {1u, 7u, 1728u, 1729u, 2480u})
        checkParameterSets(job, ("patterns " + std::to_string(w)).c_str(), fax::patterns(w), true);
    checkParameterSets(job, "300 dpi text page", fax::textPage(), false, true);
}

TEST(CcittFax, LibtiffStripsDecodeToTheBitmap) {
    struct Scheme {
        const char* scheme;
        const char* params;  // beside /Columns and /Rows
    };
    const Scheme schemes[] = {
        {"g3", "/K 0 /EndOfLine true"},
        {"g3:2d", "/K 4 /EndOfLine true"},
        {"g3:fill", "/K 0 /EndOfLine true /EncodedByteAlign true"},
        {"g3:2d:fill", "/K 2 /EndOfLine true /EncodedByteAlign true"},
        {"g4", "/K -1"},
    };
    struct Image {
        const char* name;
        fax::Bitmap b;
        uint32_t rowsPerStrip;
        bool large;  // two ways, and BlackIs1 false only
    };
    const Image images[] = {
        {"runs", fax::runs(), 0, false},
        {"patterns 1729", fax::patterns(1729), 5, false},
        {"patterns 7", fax::patterns(7), 0, false},
        {"text page", fax::textPage(), 0, true},
    };
    FilterJob job;
    for (const Image& im : images)
        for (const Scheme& s : schemes)
            for (bool black1 : {false, true}) {
                if (im.large && black1) continue;
                SCOPED_TRACE(std::string(im.name) + ", " + s.scheme + (black1 ? ", BlackIs1" : ""));
                const std::vector<fax::Strip> strips = fax::libtiffStrips(fax::libtiffFile(im.b, s.scheme, im.rowsPerStrip));
                ASSERT_FALSE(strips.empty());
                std::string rows;
                for (const fax::Strip& st : strips) {
                    const std::string params = "<< /Columns " + std::to_string(im.b.width) + " /Rows " +
                                               std::to_string(st.rows) + " " + s.params +
                                               (black1 ? " /BlackIs1 true" : "") + " >>";
                    const Drained d = im.large ? decodeTwoWays(job, st.data, params)
                                               : decode(job, "CCITTFaxDecode", st.data, params);
                    EXPECT_EQ(d.end, -1);
                    rows += d.bytes;
                }
                const std::string expected = expectedRows(im.b, black1);
                EXPECT_EQ(rows.size(), expected.size());
                EXPECT_TRUE(rows == expected) << "the rows differ from the bitmap";
            }
}

namespace {

// The bit positions just after each EOL of fax data (eleven zeros and a 1).
std::vector<size_t> eolEnds(const std::string& data) {
    std::vector<size_t> out;
    int zeros = 0;
    for (size_t i = 0; i < data.size() * 8; ++i) {
        const int bit = (uint8_t(data[i / 8]) >> (7 - i % 8)) & 1;
        if (bit && zeros >= 11) out.push_back(i + 1);
        zeros = bit ? 0 : zeros + 1;
    }
    return out;
}

void setBits(std::string& data, size_t at, const char* bits) {
    for (size_t i = 0; bits[i]; ++i, ++at) {
        const uint8_t mask = uint8_t(0x80 >> (at % 8));
        data[at / 8] = char(bits[i] == '1' ? uint8_t(data[at / 8]) | mask : uint8_t(data[at / 8]) & uint8_t(~mask));
    }
}

}  // namespace

TEST(CcittFax, EndOfBlockCodesEndTheDataAndLeaveWhatFollows) {
    const fax::Bitmap b = fax::patterns(7);
    const std::vector<std::string> sets = {"/K -1", "/K 0", "/K 4", "/K 0 /EndOfLine true /EncodedByteAlign true"};
    const std::vector<std::string> encoded = fax::libtiffEncode(b, sets);
    const std::string after = "\xff\x00 EI Q";
    FilterJob job;
    for (size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE(sets[i]);
        const std::string params = "<< /Columns 7 " + sets[i] + " >>";
        const Drained d = decode(job, "CCITTFaxDecode", encoded[i] + after, params);
        EXPECT_EQ(d.end, -1);
        EXPECT_TRUE(d.bytes == b.packedInverted());
        // What follows the end is left in the source: after EOFB all of
        // it, after RTC the EOLs beyond the second too.
        const VmValue src = trickleFile(job.ctx, encoded[i] + after, 64, false);
        const Drained again = decodeFrom(job, src, "CCITTFaxDecode", params);
        EXPECT_TRUE(again.bytes == b.packedInverted());
        const std::string rest = trickleRest(src);
        objRelease(job.ctx, src);
        ASSERT_GE(rest.size(), after.size());
        EXPECT_EQ(rest.substr(rest.size() - after.size()), after);
        if (i == 0) EXPECT_EQ(hex(rest), hex(after));
        else EXPECT_LE(rest.size(), after.size() + 6);
    }
}

TEST(CcittFax, TruncatedDataEndAfterTheLastWholeRow) {
    const fax::Bitmap page = fax::runs();
    const fax::Bitmap b = fax::patterns(1729);
    const std::vector<std::string> sets = {"/K -1", "/K 0", "/K 4 /EndOfLine true"};
    const std::vector<std::string> pageCodes = fax::libtiffEncode(page, sets);
    const std::vector<std::string> codes = fax::libtiffEncode(b, sets);
    FilterJob job;
    for (size_t i = 0; i < sets.size(); ++i)
        for (double cut : {0.3, 0.7, 0.95}) {
            SCOPED_TRACE(sets[i] + " cut at " + std::to_string(cut));
            for (const auto& [bitmap, data] : {std::pair{&page, &pageCodes[i]}, std::pair{&b, &codes[i]}}) {
                const std::string expected = bitmap->packedInverted();
                const size_t rowBytes = (bitmap->width + 7) / 8;
                const std::string params = "<< /Columns " + std::to_string(bitmap->width) + " " + sets[i] + " >>";
                const Drained d = decode(job, "CCITTFaxDecode", data->substr(0, size_t(double(data->size()) * cut)), params);
                EXPECT_EQ(d.end, -1);
                EXPECT_EQ(d.bytes.size() % rowBytes, 0u);
                EXPECT_GT(d.bytes.size(), 0u);
                EXPECT_LT(d.bytes.size(), expected.size());
                EXPECT_TRUE(d.bytes == expected.substr(0, d.bytes.size())) << "the rows before the cut differ";
            }
        }
}

TEST(CcittFax, DamagedRowsAreReplacedWhileTheToleranceLasts) {
    const fax::Bitmap b = fax::patterns(64);
    const std::vector<std::string> sets = {"/K 0", "/K 4"};
    const std::vector<std::string> encoded = fax::libtiffEncode(b, {"/K 0 /EndOfLine true", "/K 4 /EndOfLine true"});
    const size_t rowBytes = 8;
    auto row = [&](uint32_t y) { return b.packedInverted().substr(y * rowBytes, rowBytes); };
    const std::string white(rowBytes, '\xff');
    struct Case {
        const char* name;
        std::vector<uint32_t> damaged;
        std::string params;       // beside /Columns, /K and /EndOfLine true
        std::string userParams;   // setuserparams first, when not empty
        std::vector<int> rows;    // each row delivered: its source row, -1 white
        int end;
    };
    // Rows 4, 8 and 12 are one-dimensional with K 4: a replacement before
    // them leaves the rows after it exact.
    const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    auto with = [&](std::vector<std::pair<int, int>> changes, size_t count = 16) {
        std::vector<int> v(all.begin(), all.begin() + std::ptrdiff_t(count));
        for (auto [at, from] : changes) v[size_t(at)] = from;
        return v;
    };
    const Case cases[] = {
        {"no tolerance: the rows before, then the error", {3}, "", "", {0, 1, 2}, -2},
        {"one replaced by the row before", {3}, "/DamagedRowsBeforeError 2", "", with({{3, 2}}), -1},
        {"two in a row: the second white", {6, 7}, "/DamagedRowsBeforeError 2", "", with({{6, 5}, {7, -1}}), -1},
        {"the first row: white", {0}, "/DamagedRowsBeforeError 1", "", with({{0, -1}}), -1},
        {"beyond the tolerance", {3, 6, 7}, "/DamagedRowsBeforeError 2", "", with({{3, 2}, {6, 5}}, 7), -2},
        {"the user parameter", {3}, "", "2", with({{3, 2}}), -1},
        {"the filter's own before the user parameter", {3}, "/DamagedRowsBeforeError 0", "2", {0, 1, 2}, -2},
        {"no tolerance without /EndOfLine", {3}, "/DamagedRowsBeforeError 2 /EndOfLine false", "", {0, 1, 2}, -2},
    };
    for (size_t s = 0; s < sets.size(); ++s)
        for (const Case& c : cases) {
            SCOPED_TRACE(sets[s] + ": " + c.name);
            FilterJob job;
            if (!c.userParams.empty()) job.run("<< /CCITTDamagedRowsBeforeError " + c.userParams + " >> setuserparams");
            std::string data = encoded[s];
            const std::vector<size_t> eols = eolEnds(data);
            ASSERT_GE(eols.size(), 16u);
            // An EOL starts every row: eight zeros and a 1 after it (after the tag with K 4) begin no code.
            for (uint32_t y : c.damaged) setBits(data, eols[y] + s, "000000001");
            const std::string eol = c.params.find("/EndOfLine") == std::string::npos ? " /EndOfLine true " : " ";
            const Drained d = decode(job, "CCITTFaxDecode", data, "<< /Columns 64 " + sets[s] + eol + c.params + " >>");
            std::string expected;
            for (int y : c.rows) expected += y < 0 ? white : row(uint32_t(y));
            EXPECT_EQ(hex(d.bytes), hex(expected));
            EXPECT_EQ(d.end, c.end);
        }
    // Through the operator: ioerror when the read reaches the damage.
    FilterJob job;
    job.run("/f (\\377\\377\\377\\377) << /K 0 /Columns 8 >> /CCITTFaxDecode filter def "
            "{ f read } stopped { $error /errorname get } if");
    EXPECT_EQ(job.stack(), "-file- /ioerror");
}

TEST(CcittFax, ParametersOutOfRangeAreRefused) {
    struct Case {
        const char* params;
        int error;
    };
    const Case cases[] = {
        {"<< /Columns 0 >>", E_rangecheck},
        {"<< /Columns -8 >>", E_rangecheck},
        {"<< /Columns 16777217 >>", E_rangecheck},
        {"<< /Rows -1 >>", E_rangecheck},
        {"<< /DamagedRowsBeforeError -1 >>", E_rangecheck},
        {"<< /K (x) >>", E_typecheck},
        {"<< /BlackIs1 1 >>", E_typecheck},
        {"<< /EndOfBlock /no >>", E_typecheck},
        {"<< /Columns 16777216 /K -1 /Rows 1 >>", 0},
        {"<< /Columns 1 >>", 0},
    };
    FilterJob job;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const VmValue p = job.eval(c.params);
        const VmValue s = job.string("\x80");
        const VmValue f = filterCreate(job.ctx, s, SN_CCITTFaxDecode, p);
        objRelease(job.ctx, s);
        objRelease(job.ctx, p);
        if (c.error) {
            EXPECT_EQ(int(f), c.error);
            continue;
        }
        ASSERT_FALSE(vmIsCode(f));
        objRelease(job.ctx, f);
    }
    // The widest row: one V0 code, 2 MiB of white.
    const Drained wide = decodeTwoWays(job, "\x80", "<< /Columns 16777216 /K -1 /Rows 1 >>");
    EXPECT_EQ(wide.end, -1);
    EXPECT_EQ(wide.bytes, std::string(16777216 / 8, '\xff'));
    // The PDF abbreviation names the same filter.
    job.run("(\\300) << /K -1 /Columns 9 /Rows 2 >> /CCF filter 10 string readstring");
    EXPECT_EQ(job.stack(), "(\\377\\377\\377\\377) false");
}
