// PCL XL fonts and text: downloaded bitmap fonts (headers, characters,
// orientations, versions by generation), the registry operators, SetFont over
// downloaded and resident fonts, the character attributes and the text runs,
// and hostile font data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "domdump.h"
#include "domfonttype3.h"
#include "domglyphs.h"
#include "domgroup.h"
#include "domimage.h"
#include "kplimageframe.h"
#include "fontlibrary.h"
#include "fonttesthelpers.h"
#include "dompath.h"
#include "kplerror.h"
#include "pxlfont.h"
#include "pxlinput.h"
#include "pxlparser.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

// Big-endian font data.
struct Bytes {
    // The writers append to b in call order and return *this, so a chain such as
    // u16(0x4252).u32(4) reads in the source in the order the bytes lie in the font. Tests take b
    // straight from the end of a chain when they need a plain string.
    std::string b;
    Bytes& u8(uint8_t v) {
        b += char(v);
        return *this;
    }
    // Splits high byte first, the order in font data whatever the order of the job around it:
    // 0x4252 becomes 0x42 0x52, the letters "BR". u32 is two of these, so 4 becomes 00 00 00 04.
    Bytes& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Bytes& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Bytes& raw(const std::string& s) {
        b += s;
        return *this;
    }
    // Built over b's own pointer and length. Where a test calls it on a temporary chain, that
    // temporary lives to the end of the full expression, so the bytes are there for the whole of
    // the call that takes the buffer.
    KPL::CKPLBuffer buffer() const { return KPL::CKPLBuffer(b.data(), uint32_t(b.size())); }
};

// A bitmap font header: orientation, mapping, the segments given, then 0xFFFF.
std::string bitmapHeader(uint8_t orientation = 0, uint16_t mapping = 277, const std::string& segments = "") {
    // Eight fixed bytes: format at 0, orientation at 1, mapping at 2 and 3, scaling technology at
    // 4 (254 for a bitmap font), variety at 5, then a 16-bit number. Segments begin at offset 8
    // and the end segment takes 6 bytes, so a header without segments has 14. Tests patch or cut
    // the string at these offsets, so a change of layout must be carried into them.
    Bytes h;
    h.u8(0).u8(orientation).u16(mapping).u8(254).u8(0).u16(100).raw(segments).u16(0xFFFF).u32(0);
    return h.b;
}
// A segment is a two-byte id, a 32-bit length that counts its data alone, then the data. For 600
// by 600 that is 42 52, 00 00 00 04, 02 58, 02 58.
std::string resolutionSegment(uint16_t x, uint16_t y) { return Bytes().u16(0x4252).u32(4).u16(x).u16(y).b; }

// A bitmap character of every row filled with the pattern byte.
std::string bitmapChar(int16_t left, int16_t top, uint16_t w, uint16_t h, uint8_t fill = 0xFF) {
    // Ten bytes of header (format, class, left, top, width, height) and then the rows, each
    // rounded up to whole bytes. A 9 by 3 character has 2 bytes a row, 6 of bitmap and 16 in all;
    // an 8 by 1 character has 11, a length some tests write out as a number. Width 0 gives a
    // header with no bitmap.
    Bytes c;
    c.u8(0).u8(0).u16(uint16_t(left)).u16(uint16_t(top)).u16(w).u16(h);
    c.raw(std::string(size_t((w + 7) / 8) * h, char(fill)));
    return c.b;
}

// A PCL XL job written low byte first.
class Pxl {
public:
    // Appends bytes without a type tag, attribute or length, which is how the tests write values
    // the typed members below cannot produce, such as a 32-bit size or an array of 32-bit codes.
    Pxl& raw(const std::string& bytes) {
        b += bytes;
        return *this;
    }
    // The leading parenthesis announces the low-byte-first binding, which the multi-byte values of
    // this class follow. It must come before everything else in the job.
    Pxl& header() { return raw(") HP-PCL XL;2;0\n"); }
    // In PCL XL the value comes before the name of its attribute: type tag, value, 0xF8, attribute
    // id. Attributes pile up until an operator tag takes them, so the members are chained as
    // values first and op() last.
    Pxl& ub(uint8_t attr, uint8_t v) { return put({0xC0, v, 0xF8, attr}); }
    Pxl& u16(uint8_t attr, uint16_t v) { return put({0xC1, uint8_t(v), uint8_t(v >> 8), 0xF8, attr}); }
    // Both coordinates go low byte first in two's complement, so x = -2 is written FE FF. One type
    // tag covers the pair.
    Pxl& xy(uint8_t attr, int16_t x, int16_t y) {
        return put({0xD3, uint8_t(x), uint8_t(uint16_t(x) >> 8), uint8_t(y), uint8_t(uint16_t(y) >> 8), 0xF8, attr});
    }
    Pxl& realXY(uint8_t attr, float x, float y) {
        put({0xD5});
        putFloat(x);
        putFloat(y);
        return put({0xF8, attr});
    }
    Pxl& real(uint8_t attr, float v) {
        put({0xC5});
        putFloat(v);
        return put({0xF8, attr});
    }
    // A byte array carries its own 16-bit length after the array tag, so s may hold zero bytes and
    // may be empty, but must not pass 65535 bytes or the length no longer describes it.
    Pxl& bytes(uint8_t attr, const std::string& s) {
        put({0xC8, 0xC1, uint8_t(s.size()), uint8_t(s.size() >> 8)});
        return raw(s).put({0xF8, attr});
    }
    // The length counts elements, not bytes: {20, 12} is written as length 2 followed by four
    // bytes, 14 00 0C 00.
    Pxl& shorts(uint8_t attr, const std::vector<int16_t>& v) {
        put({0xCB, 0xC1, uint8_t(v.size()), uint8_t(v.size() >> 8)});
        for (int16_t x : v) put({uint8_t(x), uint8_t(uint16_t(x) >> 8)});
        return put({0xF8, attr});
    }
    // An operator is its bare tag. The same number can also be an attribute id when it follows
    // 0xF8: 0xA8 names the font in bytes(0xA8, name) and is the text operator in op(0xA8).
    Pxl& op(uint8_t tag) { return put({tag}); }
    // Embedded data has a length in four bytes, low byte first, and follows the operator that
    // reads it. The length here is the true one; tests that need a false length write the tag and
    // the size through raw().
    Pxl& data(const std::string& bytes) {
        const uint32_t n = uint32_t(bytes.size());
        put({0xFA, uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
        return raw(bytes);
    }
    // Opens the session with its unit of measure and then the data source, in the order the
    // operators need. With the defaults there are 300 units to the inch, so one unit is 96 / 300 =
    // 0.32 page units, the factor in most matrices expected below.
    Pxl& session(int16_t units = 300, uint8_t measure = 0) {
        xy(0x89, units, units).ub(0x86, measure).op(0x41);
        return ub(0x88, 0).ub(0x82, 1).op(0x48);
    }
    Pxl& page() { return ub(0x28, 0).ub(0x25, 0).op(0x43); }
    Pxl& endPage() { return op(0x44); }
    // Closes in the reverse order of session(): the data source first, then the session.
    Pxl& endSession() { return op(0x49).op(0x42); }
    Pxl& cursor(int16_t x, int16_t y) { return xy(0x4C, x, y).op(0x6B); }
    // Fonts.
    Pxl& fontHeader(const std::string& name, const std::string& header) {
        // The whole header goes in one block whose declared size equals its data. That size is a
        // 16-bit value, so the header must stay under 65536 bytes. Begin, read and end form one
        // sequence, and the error tests break it by writing the operators out one by one.
        bytes(0xA8, name).ub(0xA9, 0).op(0x4F);
        u16(0xA7, uint16_t(header.size())).op(0x50).data(header);
        return op(0x51);
    }
    // Brackets one or more characters between a begin and an end operator. Each entry gives its
    // code and size and is followed at once by its data. The font must have been downloaded under
    // the same name before, or the characters are passed over.
    Pxl& chars(const std::string& name, const std::vector<std::pair<uint16_t, std::string>>& list) {
        bytes(0xA8, name).op(0x52);
        for (const auto& [code, bits] : list) u16(0xA2, code).u16(0xA3, uint16_t(bits.size())).op(0x53).data(bits);
        return op(0x54);
    }
    Pxl& removeFont(const std::string& name) { return bytes(0xA8, name).op(0x55); }
    // The size is in session units and the set a PCL symbol set number, 277 being Roman-8 (8U).
    // Both are always sent, also for bitmap fonts, whose em does not depend on the size.
    Pxl& setFont(const std::string& name, float size = 12, uint16_t set = 277) {
        return bytes(0xA8, name).real(0xA6, size).u16(0xAA, set).op(0x6F);
    }
    // The spacing arrays are left out when empty, which is another case than an array of zeros:
    // without spacing the dump shows advances of 0.000. An array that is sent needs a value for
    // each code, or the text ends in error 17.
    Pxl& text(const std::string& codes, const std::vector<int16_t>& xs = {}, const std::vector<int16_t>& ys = {}) {
        bytes(0xAB, codes);
        if (!xs.empty()) shorts(0xAF, xs);
        if (!ys.empty()) shorts(0xB0, ys);
        return op(0xA8);
    }

    // The finished job. It is public because open() and the tests that cut jobs short take the
    // bytes directly.
    std::string b;

private:
    // The callers' casts to uint8_t are needed: a brace list of uint8_t does not accept a wider
    // value that is not a constant.
    Pxl& put(std::initializer_list<uint8_t> v) {
        for (uint8_t x : v) b += char(x);
        return *this;
    }
    // Copies the float as it lies in memory, so the result matches the job's binding on a
    // little-endian host.
    void putFloat(float v) {
        uint8_t f[4];
        std::memcpy(f, &v, 4);
        put({f[0], f[1], f[2], f[3]});
    }
};

// What one call left behind: the error code with 0 for success, the error's first parameter as
// text, and the source place as path and line joined by a colon. Tests cut the place at the first
// colon so as not to depend on line numbers.
struct Failure {
    int code = 0;
    std::string text, place;
};

// Turns a thrown IKPLError into a value that can be compared, and returns the zeroed struct when
// nothing is thrown. Other exception types are not caught and fail the test. Expectations inside
// fn still count, but the ones after the throwing call are not reached.
Failure failureOf(const std::function<void()>& fn) {
    Failure f;
    try {
        fn();
    } catch (const KPL::IKPLError& e) {
        f.code = e.getErrorCode();
        f.text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
        f.place = std::string(e.getPlace()) + ":" + std::to_string(e.getLine());
    }
    return f;
}

// Overlapping matches count too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

// The lines of the dump that name a glyph run.
std::vector<std::string> runs(const std::string& dump) {
    // Walks the dump line by line and also takes a last line without a newline. The result keeps
    // dump order, so index 0 is the first run drawn on the page.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t end = dump.find('\n', at);
        if (end == std::string::npos) end = dump.size();
        const std::string line = dump.substr(at, end - at);
        // Indentation is stripped so that runs at different depths compare alike; how deep a run
        // is nested therefore cannot be seen in the result.
        if (line.find("Glyphs") != std::string::npos) out.push_back(line.substr(line.find_first_not_of(' ')));
        at = end + 1;
    }
    return out;
}

// The glyph runs under the node, in page order.
void collectRuns(const KPL::shared_ptr<KPL::IDOMNode>& node, std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>>& out) {
    // Depth first, parent before children, so the order is that of drawing. The starting node
    // itself is not tested, only what lies below it.
    for (KPL::shared_ptr<KPL::IDOMNode> c = node->getFirstChild(); c; c = c->getNextSibling()) {
        if (KPL::shared_ptr<KPL::IDOMGlyphs> g = KPL::dynamicCast<KPL::IDOMGlyphs>(c)) out.push_back(g);
        collectRuns(c, out);
    }
}

// A TrueType font split as a PCL XL driver sends it: a header whose "GT"
// segment holds the font-wide tables, then one character per glyph.
struct CSplitFont {
    // Table bytes by four-letter tag. Tests overwrite entries before calling header() to make
    // unusual fonts. Looking up a tag that is absent adds an empty entry, which header() then
    // writes with size 0.
    std::map<std::string, std::string> tables;
    // Glyph count from maxp and the number of long metrics from hhea, read once by the
    // constructor. They do not follow later changes to tables.
    uint16_t glyphs = 0, metrics = 0;
    bool longLoca = false;

    explicit CSplitFont(const std::string& path) {
        const KPL::test::Bytes file = KPL::test::readFile(path);
        const std::string f(file.begin(), file.end());
        const auto u16 = [&](const std::string& d, size_t at) { return uint16_t(uint8_t(d[at]) << 8 | uint8_t(d[at + 1])); };
        const auto u32 = [&](const std::string& d, size_t at) { return uint32_t(u16(d, at)) << 16 | u16(d, at + 2); };
        for (uint16_t i = 0, n = u16(f, 4); i < n; ++i) {
            // The sfnt directory starts at byte 12 with 16 bytes an entry: tag, checksum, offset,
            // length. The checksum is skipped; the offset is read at 8 and the length at 12 of the
            // entry.
            const size_t e = 12 + 16 * size_t(i);
            tables[f.substr(e, 4)] = f.substr(u32(f, e + 8), u32(f, e + 12));
        }
        glyphs = u16(tables["maxp"], 4);
        metrics = u16(tables["hhea"], 34);
        // The format field of head tells whether loca holds 32-bit byte offsets or 16-bit offsets
        // counted in pairs of bytes.
        longLoca = u16(tables["head"], 50) != 0;
        u16_ = u16;
        u32_ = u32;
    }
    // The outline is the stretch of glyf between the glyph's loca entry and the next one. Short
    // entries are doubled: 10 and 15 mean bytes 20 to 30. Equal entries give an empty string, the
    // normal form of a glyph without an outline. The id must be below the glyph count.
    std::string glyph(uint16_t id) {
        const std::string& loca = tables["loca"];
        const uint32_t from = longLoca ? u32_(loca, 4 * id) : u16_(loca, 2 * id) * 2u;
        const uint32_t to = longLoca ? u32_(loca, 4 * id + 4) : u16_(loca, 2 * id + 2) * 2u;
        return tables["glyf"].substr(from, to - from);
    }
    // Advance and left side bearing from hmtx. Glyphs past the long metrics share the last
    // advance, and their bearings follow in two bytes each. With 5 long metrics, glyph 7 takes its
    // advance at byte 16 and its bearing at 20 + 2 * 2 = 24. At least one long metric is needed.
    std::pair<uint16_t, int16_t> metric(uint16_t id) {
        const std::string& h = tables["hmtx"];
        const uint16_t m = id < metrics ? id : uint16_t(metrics - 1);
        const int16_t lsb = int16_t(id < metrics ? u16_(h, 4 * id + 2) : u16_(h, 4 * metrics + 2 * (id - metrics)));
        return {u16_(h, 4 * m), lsb};
    }
    // The header: the named tables in the GT segment, a zero-length gdir entry among them.
    std::string header(const std::vector<std::string>& names) {
        // Builds a small sfnt in memory, directory and data apart, because the offsets must be
        // known before the data is joined on. For three names the directory has four entries with
        // gdir, so the data starts at 12 + 16 * 4 = 76 from the start of the segment's font.
        std::string dir, data;
        const uint32_t start = 12 + 16 * uint32_t(names.size() + 1);
        for (const std::string& name : names) {
            dir += Bytes().raw(name).u32(0).u32(start + uint32_t(data.size())).u32(uint32_t(tables[name].size())).b;
            data += tables[name];
            // Pads each table to a multiple of four after its entry has recorded the unpadded
            // size. A head of 54 bytes is followed by 2 zeros, so the table after it begins at 76
            // + 56 = 132.
            data += std::string((4 - data.size() % 4) % 4, '\0');
        }
        dir += Bytes().raw("gdir").u32(0).u32(0).u32(0).b;
        const std::string gt = Bytes().u32(0x00010000).u16(uint16_t(names.size() + 1)).u16(0).u16(0).u16(0).b + dir + data;
        Bytes h;
        // The same eight fixed bytes as a bitmap header, with mapping 590, technology 1 and the
        // glyph count at the end. The segment starts at offset 8 and the end segment is the last 6
        // bytes; tests splice and cut there.
        h.u8(0).u8(0).u16(590).u8(1).u8(0).u16(glyphs).raw("GT").u32(uint32_t(gt.size())).raw(gt).u16(0xFFFF).u32(0);
        return h.b;
    }
    // A character of class 0 or 1 for the glyph.
    std::string character(uint16_t id, uint8_t charClass) {
        // Format 1, then the class, a size, the glyph id and the outline. The size counts itself
        // and what follows: 4 bytes plus the outline for class 0, 8 for class 1, which also
        // carries the bearing and the advance.
        const std::string g = glyph(id);
        Bytes c;
        c.u8(1).u8(charClass);
        if (charClass == 0) {
            c.u16(uint16_t(g.size() + 4)).u16(id);
        } else {
            const auto [advance, lsb] = metric(id);
            c.u16(uint16_t(g.size() + 8)).u16(uint16_t(lsb)).u16(advance).u16(id);
        }
        return c.raw(g).b;
    }

private:
    std::function<uint16_t(const std::string&, size_t)> u16_;
    std::function<uint32_t(const std::string&, size_t)> u32_;
};

// Fixture for the font tests. It offers two ways in: whole jobs through a CPxlSource, whose pages
// are compared as dumps, and font objects made directly, where the test picks the generation
// numbers itself.
class PxlFontTest : public RootTest {
protected:
    KPL::shared_ptr<CPxlSource> open(const std::string& bytes, bool seekable = true) {
        // The stream is made over the string's own pointer and the source may read it again for a
        // later page, so the bytes must outlive this call. The unique_ptr keeps a string at its
        // address when the vector grows.
        jobs.push_back(std::make_unique<std::string>(bytes));
        KPL::shared_ptr<KPL::IInputStream> s =
            KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false);
        (void)seekable;
        CPxlSource::Options options;
        options.flattenRops = false;
        options.pjlParser = CPjlParser::create(root);
        return CPxlSource::create(root, nullptr, s, options);
    }
    // Opens a new source on every call, so two dumps of one job share no font state. Tests about
    // replaying a page hold on to one source and ask it for pages themselves.
    std::string dump(const std::string& job, uint32_t page = 0) {
        return std::string(KPL::dumpDOMTree(open(job)->getFixedPage(0, page).get()));
    }
    // Wraps body in a session with a single page, so body starts with no font set and no cursor.
    // The default of 300 units to the inch makes one unit equal one dot of a 300 dot bitmap font.
    std::string pageOf(const std::function<void(Pxl&)>& body, int16_t units = 300, uint8_t measure = 0) {
        Pxl j;
        j.header().session(units, measure).page();
        body(j);
        j.endPage().endSession();
        return j.b;
    }
    // Goes straight to init, past the choice of font class in createPxlFont. The font begins at
    // the given generation, so the tests add characters from generation 2 on.
    KPL::shared_ptr<CPxlBitmapFont> bitmapFont(const std::string& header, int64_t generation = 1) {
        KPL::shared_ptr<CPxlBitmapFont> font = KPL::makeObject<CPxlBitmapFont>();
        font->init(root, generation, KPL::CKPLBuffer(header.data(), uint32_t(header.size())));
        return font;
    }
    static void add(CPxlBitmapFont& font, int64_t g, uint16_t code, const std::string& data) {
        font.addChar(g, code, KPL::CKPLBuffer(data.data(), uint32_t(data.size())));
    }
    // The face index is dropped. The result is null when the DOM font is no Type 3 font, and
    // errors of getDOMFont pass through, which the tests of dead generations rely on.
    static KPL::shared_ptr<KPL::IDOMType3Font> type3(IPxlFont& font, int64_t g) {
        int32_t face = 0;
        return KPL::dynamicCast<KPL::IDOMType3Font>(font.getDOMFont(g, face));
    }

    // Bytes of the jobs opened so far, kept until the fixture is destroyed.
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(PxlFontTest, BitmapHeaders) {
    struct Case {
        const char* name;
        std::string header;
        int error;
        double dpi;
    };
    // The resolution comes from the BR segment, or is 300 without one. Broken fixed fields answer
    // 2402, while data that ends too early and unequal resolutions answer 2. The dpi of 0 in the
    // error cases is not compared, since the throw leaves the lambda first.
    const Case cases[] = {
        {"no BR", bitmapHeader(), 0, 300},
        {"BR 600", bitmapHeader(0, 277, resolutionSegment(600, 600)), 0, 600},
        {"other segments skipped", bitmapHeader(0, 277, Bytes().u16(0x5858).u32(3).raw("abc").b), 0, 300},
        {"unknown symbol set", bitmapHeader(0, 7), 0, 300},
        {"unequal BR", bitmapHeader(0, 277, resolutionSegment(600, 300)), 2, 0},
        {"short header", bitmapHeader().substr(0, 7), 2402, 0},
        {"format 1", "\x01" + bitmapHeader().substr(1), 2402, 0},
        {"variety 1", bitmapHeader().substr(0, 5) + "\x01" + bitmapHeader().substr(6), 2402, 0},
        {"segment past the end", Bytes().raw(bitmapHeader().substr(0, 8)).u16(0x5858).u32(100).b, 2, 0},
        {"no end segment", bitmapHeader().substr(0, 8), 2, 0},
    };
    for (const Case& c : cases) {
        const Failure f = failureOf([&] {
            KPL::shared_ptr<CPxlBitmapFont> font = bitmapFont(c.header);
            // The argument selects the unit: 0 an inch, 1 a millimetre, 2 a tenth of a millimetre.
            // A font of 600 dots an inch answers 600, about 23.62 and about 2.362. Any other unit
            // is refused, as the check with 3 below shows.
            EXPECT_DOUBLE_EQ(font->getResolution(0), c.dpi) << c.name;
            EXPECT_DOUBLE_EQ(font->getResolution(1), c.dpi / 25.4) << c.name;
            EXPECT_DOUBLE_EQ(font->getResolution(2), c.dpi / 254) << c.name;
            EXPECT_EQ(font->getVersionCount(), 1u);
        });
        EXPECT_EQ(f.code, c.error) << c.name;
    }
    EXPECT_EQ(failureOf([&] { bitmapFont(bitmapHeader())->getResolution(3); }).code, 16);
    EXPECT_EQ(failureOf([&] { bitmapFont(bitmapHeader(), -1); }).code, 16);
    // createPxlFont: 3 bytes are past the scaling byte, other technologies make no font.
    EXPECT_EQ(failureOf([&] { createPxlFont(root, 1, "F", Bytes().raw(std::string(3, char(0))).buffer()); }).code, 2);
    std::string other = bitmapHeader();
    // Byte 4 is the scaling technology. With 7 the factory returns null and throws nothing, which
    // lets a job with such a font go on.
    other[4] = 7;
    EXPECT_FALSE(createPxlFont(root, 1, "F", Bytes().raw(other).buffer()));
    EXPECT_TRUE(createPxlFont(root, 1, "F", Bytes().raw(bitmapHeader()).buffer())->isBitmap());
}

TEST_F(PxlFontTest, BitmapGlyphsByOrientation) {
    // A character 10 dots wide and 20 high, left offset 1, top offset 15.
    struct Case {
        uint8_t orientation;
        double advance, u, v, boxW, boxH;
        KPL::CTransformMatrix<double> place;
    };
    // The dot box spans x 1 to 11 and y 15 - 20 = -5 to 15. Orientation 0 keeps it; 1 turns (x, y)
    // into (y, -x), giving the corner (-5, -11); 2 negates both, giving (-11, -15); 3 uses (-y,
    // x), giving (-15, 1). The advance is the width of the turned box. Orientation 4 swaps the box
    // and advance but keeps the offsets and placement of 0.
    const Case cases[] = {
        {0, 10, 1, -5, 10, 20, {1, 0, 0, -1, 0, 20}},
        {1, 20, -5, -11, 20, 10, {0, -1, -1, 0, 20, 10}},
        {2, 10, -11, -15, 10, 20, {-1, 0, 0, 1, 10, 0}},
        {3, 20, -15, 1, 20, 10, {0, 1, 1, 0, 0, 0}},
        {4, 20, 1, -5, 20, 10, {1, 0, 0, -1, 0, 20}},
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<CPxlBitmapFont> font = bitmapFont(bitmapHeader(c.orientation));
        // The character is added at generation 2, after the font's own 1, and complete() comes
        // before the glyphs are read because the Type 3 glyphs of a version are finished there.
        add(*font, 2, 65, bitmapChar(1, 15, 10, 20));
        font->complete();
        KPL::shared_ptr<KPL::IDOMGlyph> glyph = type3(*font, 2)->getGlyphByID(65);
        EXPECT_EQ(glyph->getAdvanceX(), c.advance) << int(c.orientation);
        EXPECT_EQ(glyph->getOffsetX(), c.u) << int(c.orientation);
        EXPECT_EQ(glyph->getOffsetY(), c.v) << int(c.orientation);
        EXPECT_EQ(glyph->getBox(), KPL::RectTmpl<double>(0, 0, c.boxW, c.boxH)) << int(c.orientation);
        KPL::shared_ptr<KPL::IDOMGroup> group = KPL::dynamicCast<KPL::IDOMGroup>(glyph->getFirstChild());
        ASSERT_TRUE(group);
        EXPECT_EQ(group->getTransform(), c.place) << int(c.orientation);
        KPL::KPLSysString name;
        EXPECT_TRUE(glyph->getGlyphNameString(name));
        EXPECT_EQ(std::string(name), "id65");
    }
}

TEST_F(PxlFontTest, BitmapCharactersAndCompletion) {
    KPL::shared_ptr<CPxlBitmapFont> font = bitmapFont(bitmapHeader());
    // Width 9: two bytes a row, the padding bits ignored.
    add(*font, 2, 65, bitmapChar(0, 3, 9, 3, 0xFF));
    // Smaller than the first character in both directions. The blank glyphs take the least width
    // and the least height separately: widths 9, 4 and 0 give 0, heights 3, 2 and 5 give 2, a box
    // that belongs to none of the three characters.
    add(*font, 3, 66, bitmapChar(0, 2, 4, 2));
    // A character 0 wide is defined, with the null brush.
    add(*font, 4, 67, bitmapChar(0, 0, 0, 5));
    // Generation 4 is the last one at which a character was added, and 5 lies past it. The
    // question is about the generation, not about a character code.
    EXPECT_TRUE(font->isCharDefinedAt(4));
    EXPECT_FALSE(font->isCharDefinedAt(5));
    font->complete();
    KPL::shared_ptr<KPL::IDOMType3Font> dom = type3(*font, 4);
    // The blank 32 and 0 take the smallest width and height seen (the 0-wide character counts).
    for (uint16_t code : {uint16_t(0), uint16_t(32)}) {
        KPL::shared_ptr<KPL::IDOMGlyph> blank = dom->getGlyphByID(code);
        EXPECT_EQ(blank->getBox(), KPL::RectTmpl<double>(0, 0, 0, 2)) << code;
    }
    // The three characters and the two blanks, 0 and 32.
    EXPECT_EQ(dom->getGlyphs().size(), 5u);
    // Data shorter than the bitmap, other formats and classes, no data at all.
    EXPECT_EQ(failureOf([&] { add(*font, 5, 68, bitmapChar(0, 3, 9, 3).substr(0, 15)); }).code, 2402);
    // The string is patched in front: byte 0 is the format and byte 1 the class. Both must be 0
    // for a bitmap character. The explicit length 2 in the next check keeps the zero byte, which a
    // plain literal would end at.
    EXPECT_EQ(failureOf([&] { add(*font, 5, 68, "\x01" + bitmapChar(0, 3, 9, 3).substr(1)); }).code, 2402);
    EXPECT_EQ(failureOf([&] { add(*font, 5, 68, std::string("\0\x01", 2) + bitmapChar(0, 3, 9, 3).substr(2)); }).code,
              2402);
    // Data that ends inside the character's header is a read past the end, error 2, unlike the
    // 2402 for a header that can be read but does not fit its data or this font.
    EXPECT_EQ(failureOf([&] { add(*font, 5, 68, ""); }).code, 2);
    EXPECT_EQ(failureOf([&] { add(*font, 5, 68, std::string("\0\0\0", 3)); }).code, 2);
    // The failures defined nothing: the version stays as it was.
    EXPECT_EQ(font->getVersionCount(), 1u);
    EXPECT_FALSE(font->isCharDefinedAt(5));
    // Follows the fixed shape of such a glyph: a group holding one path whose fill is the brush. A
    // glyph built in another way would break this walk.
    const auto brushOf = [&](uint16_t code) {
        KPL::shared_ptr<KPL::IDOMNode> group = dom->getGlyphByID(code)->getFirstChild();
        return KPL::dynamicCast<KPL::IDOMPathNode>(group->getFirstChild())->getFill();
    };
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMMaskedBrush>(brushOf(65)));
    EXPECT_TRUE(KPL::dynamicCast<KPL::IDOMNullBrush>(brushOf(67)));
    // The mask is a raw 1-bit gray image of the character at 96 dots an inch, row for row the bitmap.
    {
        KPL::shared_ptr<CPxlBitmapFont> pattern = bitmapFont(bitmapHeader());
        // Format and class, left and top are zero, then width 9 and height 2. The two rows are A5
        // FF and 3C 00. The second byte holds one dot and seven bits of padding, so only the first
        // byte of each row is compared.
        add(*pattern, 2, 70, Bytes().u16(0).u16(0).u16(0).u16(9).u16(2).u16(0xA5FF).u16(0x3C00).b);
        pattern->complete();
        KPL::shared_ptr<KPL::IDOMNode> group = type3(*pattern, 2)->getGlyphByID(70)->getFirstChild();
        KPL::shared_ptr<KPL::IDOMMaskedBrush> masked =
            KPL::dynamicCast<KPL::IDOMMaskedBrush>(KPL::dynamicCast<KPL::IDOMPathNode>(group->getFirstChild())->getFill());
        ASSERT_TRUE(masked);
        KPL::shared_ptr<KPL::IDOMImage> image = masked->getImage();
        ASSERT_TRUE(KPL::dynamicCast<KPL::IDOMRawImage>(image));
        KPL::shared_ptr<KPL::IImageDecoder> decoder = image->getImageDecoder(f(), nullptr);
        ASSERT_TRUE(decoder);
        KPL::shared_ptr<KPL::IImageFrame> frame;
        decoder->getFrame(frame, 0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->getWidth(), 9u);
        EXPECT_EQ(frame->getHeight(), 2u);
        EXPECT_EQ(frame->getBPC(), 1);
        EXPECT_EQ(frame->getNumChannels(), 1);
        EXPECT_DOUBLE_EQ(frame->getXResolution(), 96);
        EXPECT_DOUBLE_EQ(frame->getYResolution(), 96);
        uint8_t row[2] = {};
        // Lines are read in order, one each call, with a buffer of the row's two bytes. A5 coming
        // before 3C shows that the rows are not turned upside down in the image.
        frame->readScanLine(row, 2);
        EXPECT_EQ(row[0], 0xA5);
        frame->readScanLine(row, 2);
        EXPECT_EQ(row[0], 0x3C);
    }
    // The font's glyph answers: codes not defined take glyph 0.
    KPL::U32String text;
    int32_t glyph = -1;
    bool indexed = false;
    int32_t wm = 1;
    // The outputs start at values other than the expected ones, so an output left unwritten is
    // noticed. Code 66 reaches U+0042 through the header's symbol set 277.
    font->getGlyph(4, 66, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, 66);
    EXPECT_TRUE(indexed);
    EXPECT_EQ(wm, 0);
    EXPECT_EQ(text, KPL::U32String(1, U'B'));
    font->getGlyph(4, 90, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, 0);
    // A completion before any character: blank glyphs painting nothing.
    KPL::shared_ptr<CPxlBitmapFont> empty = bitmapFont(bitmapHeader(0, 7));
    empty->complete();
    // Only the glyphs for 0 and 32 exist, although no character gave them a size.
    EXPECT_EQ(type3(*empty, 1)->getGlyphs().size(), 2u);
    // Without a symbol set the code is its own Unicode; a surrogate shows as a space.
    empty->getGlyph(1, 0xD800, text, glyph, indexed, 0, wm);
    EXPECT_EQ(text, KPL::U32String(1, U' '));
}

TEST_F(PxlFontTest, VersionsKeepEarlierShapes) {
    KPL::shared_ptr<CPxlBitmapFont> font = bitmapFont(bitmapHeader(), 1);
    // Generations 2 and 3 fill the first version together: a new code in a version that is not
    // completed adds to it and opens no other.
    add(*font, 2, 65, bitmapChar(0, 4, 8, 4));
    add(*font, 3, 66, bitmapChar(0, 4, 8, 4));
    EXPECT_EQ(font->getVersionCount(), 1u);
    // A redefinition opens a version; the old one was completed with the old shape.
    add(*font, 5, 65, bitmapChar(0, 8, 16, 8));
    EXPECT_EQ(font->getVersionCount(), 2u);
    // Generation 4 lies after the last character of the first version and before the redefinition
    // at 5, so it still answers the old shape, 8 dots wide, while 5 answers the new version.
    KPL::shared_ptr<KPL::IDOMType3Font> first = type3(*font, 4), second = type3(*font, 5);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->getGlyphByID(65)->getAdvanceX(), 8);
    // A character after a completion opens a version too.
    font->complete();
    add(*font, 7, 67, bitmapChar(0, 4, 8, 4));
    EXPECT_EQ(font->getVersionCount(), 3u);
    // Generation 6 belongs to the version opened at 5. It has the 16-dot A but not code 67, which
    // came at 7. Text drawn before a download must not see characters that arrive later.
    EXPECT_EQ(type3(*font, 6)->getGlyphByID(65)->getAdvanceX(), 16);
    EXPECT_FALSE(type3(*font, 6)->findGlyphByID(67));
    font->complete();
    EXPECT_TRUE(type3(*font, 7)->findGlyphByID(67));
    // Removal ends the range: the font is not alive after it, its versions stay for earlier generations.
    font->remove(9);
    // Removal at 9 makes 8 the last living generation, so the range is 1 to 8. Asking for the DOM
    // font at 0 or at 9 is error 16, while 8 still answers the version opened at 7.
    int64_t from = 0, to = 0;
    font->getGenerationRange(from, to);
    EXPECT_EQ(from, 1);
    EXPECT_EQ(to, 8);
    EXPECT_EQ(failureOf([&] { type3(*font, 9); }).code, 16);
    EXPECT_EQ(failureOf([&] { type3(*font, 0); }).code, 16);
    EXPECT_EQ(type3(*font, 8), type3(*font, 7));
    EXPECT_FALSE(font->isCharDefinedAt(9));
}

// A job with the bitmap font "Dots" of A and B and text in it.
std::string dotsFont(Pxl& j) {
    // Works on the job in hand, between session and page or inside a page. A is 16 by 20 dots and
    // B is 8 by 10 with a left offset and a striped pattern, so the two cannot be confused. Most
    // callers ignore the returned copy.
    j.fontHeader("Dots", bitmapHeader());
    j.chars("Dots", {{65, bitmapChar(0, 20, 16, 20)}, {66, bitmapChar(2, 10, 8, 10, 0xAA)}});
    return j.b;
}

TEST_F(PxlFontTest, DownloadedTextOnPagesReplayed) {
    Pxl j;
    j.header().session();
    dotsFont(j);
    j.page().setFont("Dots").cursor(100, 200).text("AB", {20, 12}).endPage();
    // Page 2 redefines A after drawing it once, then draws it again.
    j.page().setFont("Dots").cursor(100, 200).text("A");
    // This download happens between two texts of the same page. The first A must keep the shape it
    // was drawn with, although both texts use the name "Dots" and the font is not set again.
    j.chars("Dots", {{65, bitmapChar(0, 10, 8, 10)}});
    j.cursor(100, 300).text("A").endPage();
    j.page().setFont("Dots").cursor(100, 200).text("A").endPage().endSession();
    KPL::shared_ptr<CPxlSource> source = open(j.b);
    const std::string page1 = std::string(KPL::dumpDOMTree(source->getFixedPage(0, 0).get()));
    // Page 3 is asked for before page 2, so page 2 is built when the source has already gone past
    // it, with the redefined A in the registry.
    const std::string page3 = std::string(KPL::dumpDOMTree(source->getFixedPage(0, 2).get()));
    const std::string page2 = std::string(KPL::dumpDOMTree(source->getFixedPage(0, 1).get()));
    // Replayed after the later pages, each page is what it was.
    EXPECT_EQ(std::string(KPL::dumpDOMTree(source->getFixedPage(0, 0).get())), page1);
    EXPECT_EQ(std::string(KPL::dumpDOMTree(source->getFixedPage(0, 1).get())), page2);
    // The runs show the numbers: the cursor (100, 200) times 0.32 is (32, 64), the em is 1 because
    // 300 units an inch meet 300 dots an inch, and advances are written in hundredths of an em, so
    // 20 becomes 2000.000.
    const std::vector<std::string> r1 = runs(page1), r2 = runs(page2), r3 = runs(page3);
    ASSERT_EQ(r1.size(), 1u);
    // Advances are the spacing over the size: 20 and 12 units at 1 unit a dot.
    EXPECT_NE(r1[0].find("indices=\"65,2000.000;66,1200.000\""), std::string::npos) << r1[0];
    EXPECT_NE(r1[0].find("em=1"), std::string::npos) << r1[0];
    EXPECT_NE(r1[0].find("[0.32 0 0 0.32 32 64]"), std::string::npos) << r1[0];
    ASSERT_EQ(r2.size(), 2u);
    // The first A of page 2 keeps the old version's font, the second has the new.
    EXPECT_EQ(r2[0].substr(0, r2[0].find(" em")), r1[0].substr(0, r1[0].find(" em")));
    EXPECT_NE(r2[1].substr(0, r2[1].find(" em")), r2[0].substr(0, r2[0].find(" em")));
    ASSERT_EQ(r3.size(), 1u);
    // No second font and no character twice: the versions of the font did not grow on replays.
    Pxl twice;
    // Here the download itself lies inside the page, so building the page a second time runs the
    // font operators again. The dumps are equal only if the repeat finds the font and characters
    // it made the first time.
    twice.header().session().page();
    dotsFont(twice);
    twice.setFont("Dots").cursor(10, 10).text("A").endPage().endSession();
    KPL::shared_ptr<CPxlSource> again = open(twice.b);
    const std::string first = std::string(KPL::dumpDOMTree(again->getFixedPage(0, 0).get()));
    EXPECT_EQ(std::string(KPL::dumpDOMTree(again->getFixedPage(0, 0).get())), first);
}

TEST_F(PxlFontTest, RemovedFontsFallBackToResidentFonts) {
    Pxl j;
    j.header().session();
    dotsFont(j);
    j.page().setFont("Dots").cursor(100, 200).text("A");
    // The font disappears only for what follows: the text drawn above keeps its Type 3 font. The
    // second setFont uses the same name, no longer finds it in the registry and ends at a resident
    // font.
    j.removeFont("Dots").setFont("Dots").cursor(100, 300).text("A");
    // Characters for the removed name pass over silently.
    j.chars("Dots", {{65, bitmapChar(0, 20, 16, 20)}});
    j.endPage().endSession();
    // Two runs, one with each font. In the second the index is empty and only the advance is
    // written, which leaves the choice of glyph to the font's own character map.
    const std::vector<std::string> r = runs(dump(j.b));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("Type 3"), std::string::npos) << r[0];
    EXPECT_EQ(r[1].find("Type 3"), std::string::npos) << r[1];
    // Courier at 12 units (the size given), no index: the font's own map places A.
    EXPECT_NE(r[1].find("em=12"), std::string::npos) << r[1];
    EXPECT_NE(r[1].find("indices=\",0.000\""), std::string::npos) << r[1];
}

TEST_F(PxlFontTest, RegistryLookups) {
    // A second header of one name adds an entry, but the first (alive, first in order) is found.
    const std::vector<std::string> twice = runs(dump(pageOf([](Pxl& j) {
        // Three texts with the same name and two removals between them. Each removal takes one
        // entry, the one a lookup finds first, so the name leads to the filled font, then to the
        // empty second one, then to a resident font.
        dotsFont(j);
        j.fontHeader("Dots", bitmapHeader(1));
        j.setFont("Dots").cursor(100, 100).text("A");
        j.removeFont("Dots").setFont("Dots").cursor(100, 100).text("A");
        j.removeFont("Dots").setFont("Dots").cursor(100, 100).text("A");
    })));
    ASSERT_EQ(twice.size(), 3u);
    EXPECT_NE(twice[0].find("font=#1(Type 3"), std::string::npos) << twice[0];
    // After the first is removed the second is found (empty: A shows its glyph 0), then Courier.
    EXPECT_NE(twice[1].find("font=#2(Type 3"), std::string::npos) << twice[1];
    EXPECT_NE(twice[1].find("indices=\"0,0.000\""), std::string::npos) << twice[1];
    EXPECT_EQ(twice[2].find("Type 3"), std::string::npos) << twice[2];
    // A header of another scaling technology makes no font; its characters pass over.
    std::string other = bitmapHeader();
    other[4] = 7;
    // The sequence of header and character operators must still be consumed whole, or the job
    // would end in an error before the text. The run that follows uses a resident font.
    const std::vector<std::string> ignored = runs(dump(pageOf([&](Pxl& j) {
        j.fontHeader("Other", other).chars("Other", {{65, bitmapChar(0, 1, 8, 1)}});
        j.setFont("Other").cursor(100, 100).text("A");
    })));
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].find("Type 3"), std::string::npos) << ignored[0];
    // A font mapped by its own set keeps the codes whatever set SetFont names (no Unicode mapping).
    const std::vector<std::string> own = runs(dump(pageOf([](Pxl& j) { dotsFont(j); j.setFont("Dots", 12, 341).cursor(1, 1).text("AB"); })));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_NE(own[0].find("indices=\"65,0.000;66,0.000\""), std::string::npos) << own[0];
}

TEST_F(PxlFontTest, SetFontSizesAndFallbacks) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        int16_t units;
        uint8_t measure;
        std::string em;
    };
    // A bitmap font's em is the session's units an inch over the font's 300 dots: 600 / 300 = 2,
    // and 24 * 25.4 / 300 = 2.032, whatever size was set. Without a font 12 points are a sixth of
    // an inch, 600 / 6 = 100 and 609.6 / 6 = 101.6. The blank after the number keeps "em=2 " from
    // matching 2.032.
    const Case cases[] = {
        {"bitmap, 600 a inch", [](Pxl& j) { dotsFont(j); j.setFont("Dots", 50); }, 600, 0, "em=2 "},
        {"bitmap, 24 a mm", [](Pxl& j) { dotsFont(j); j.setFont("Dots", 50); }, 24, 1, "em=2.032 "},
        {"resident", [](Pxl& j) { j.setFont("Helvetica", 50); }, 300, 0, "em=50 "},
        {"unknown name", [](Pxl& j) { j.setFont("NoSuchFace", 40); }, 300, 0, "em=40 "},
        {"PCLSelectFont", [](Pxl& j) { j.bytes(0x8D, "\x1b(8U").bytes(0xA8, "Dots").op(0x6F); }, 300, 0, "em=12 "},
        {"no font: 12 points, inches", [](Pxl&) {}, 600, 0, "em=100 "},
        {"no font: 12 points, millimetres", [](Pxl&) {}, 24, 1, "em=101.6 "},
    };
    for (const Case& c : cases) {
        // The text is drawn right after body without setting a font here, which lets the two empty
        // bodies test the default font.
        const std::string job = pageOf([&](Pxl& j) { c.body(j); j.cursor(10, 10).text("A"); }, c.units, c.measure);
        std::vector<std::string> r;
        const Failure f = failureOf([&] { r = runs(dump(job)); });
        EXPECT_EQ(f.code, 0) << c.name << " " << f.text;
        ASSERT_EQ(r.size(), 1u) << c.name;
        EXPECT_NE(r[0].find(c.em), std::string::npos) << c.name << ": " << r[0];
    }
    // A resident font asked for Roman-8: the code maps through the set (0xBB is the pound sign).
    for (uint16_t set : {uint16_t(277), uint16_t(277), uint16_t(14)}) {
        const std::string job = pageOf([&](Pxl& j) { j.setFont("Courier", 12, set).cursor(10, 10).text("\xBB"); });
        // The characters are read from the glyph nodes because the dump's indices leave the code
        // unresolved for a resident font. The check expects U+00A3 for set 277 and U+00BB for 14.
        std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> found;
        collectRuns(open(job)->getFixedPage(0, 0), found);
        ASSERT_EQ(found.size(), 1u);
        // 8U gives the pound sign; 0N (14) has none at 0xBB and shows a space.
        EXPECT_EQ(found[0]->getUnicodeString(), KPL::KPLString(1, set == 277 ? u'\u00A3' : u'\u00BB')) << set;
    }
}

TEST_F(PxlFontTest, TextRunForms) {
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        std::vector<std::string> want;  // a text each run has, in order
    };
    // Download and selection in one step for the bitmap cases. The session has 300 units, so the
    // font's em is 1 and its matrices show 0.32 without a further factor.
    const auto font = [](Pxl& j) { dotsFont(j); j.setFont("Dots"); };
    // The cursor (100, 100) is at 32, 32. With spacing x 10 and y 5 the second character starts at
    // (110, 105), which is 35.2, 33.6. A scale of 2 by 3 on a resident font gives 0.64 and 0.96,
    // and the spacing 40 at size 10 becomes 40 / (10 * 2) = 2 em, written 200.000. Runs split
    // where one line of advances cannot place the characters.
    const Case cases[] = {
        {"one run, no spacing", [&](Pxl& j) { font(j); j.cursor(100, 100).text("AB"); },
         {"indices=\"65,0.000;66,0.000\" "}},
        {"y spacing: one run each, moved by x and y",
         [&](Pxl& j) { font(j); j.cursor(100, 100).text("AB", {10, 20}, {5, 7}); },
         {"[0.32 0 0 0.32 32 32] indices=\"65,1000.000\"", "[0.32 0 0 0.32 35.2 33.6] indices=\"66,2000.000\""}},
        {"angle 90: one run each", [&](Pxl& j) { font(j); j.real(0xA1, 90).op(0x64).cursor(100, 100).text("AB", {10, 10}); },
         {"[0 -0.32 0.32 0 32 32]", "[0 -0.32 0.32 0 35.2 32]"}},
        {"angle 180", [&](Pxl& j) { font(j); j.real(0xA1, 180).op(0x64).cursor(100, 100).text("A"); },
         {"[-0.32 0 0 -0.32 32 32]"}},
        {"angle -90", [&](Pxl& j) { font(j); j.real(0xA1, -90).op(0x64).cursor(100, 100).text("A"); },
         {"[0 0.32 -0.32 0 32 32]"}},
        {"angle 360", [&](Pxl& j) { font(j); j.real(0xA1, 360).op(0x64).cursor(100, 100).text("A"); },
         {"[0.32 0 0 0.32 32 32]"}},
        {"vertical shear splits", [&](Pxl& j) { font(j); j.realXY(0xA5, 0, 0.5f).op(0x66).cursor(100, 100).text("AB"); },
         {"[0.32 -0.16 0 0.32 32 32] indices=\"65", "[0.32 -0.16 0 0.32 32 32] indices=\"66"}},
        {"shear x keeps one run", [&](Pxl& j) { font(j); j.realXY(0xA5, 0.5f, 0).op(0x66).cursor(100, 100).text("AB"); },
         {"[0.32 0 -0.16 0.32 32 32] indices=\"65,0.000;66,0.000\""}},
        {"scale on a resident font divides advances",
         [&](Pxl& j) { j.setFont("Courier", 10).realXY(0xA4, 2, 3).op(0x65).cursor(100, 100).text("A", {40}); },
         {"[0.64 0 0 0.96 32 32] indices=\",200.000\""}},
        {"scale ignored by a bitmap font", [&](Pxl& j) { font(j); j.realXY(0xA4, 2, 3).op(0x65).cursor(100, 100).text("A"); },
         {"[0.32 0 0 0.32 32 32]"}},
        {"a scale that is no number draws nothing",
         [&](Pxl& j) { j.setFont("Courier").realXY(0xA4, std::nanf(""), 1).op(0x65).cursor(100, 100).text("A", {30}); }, {}},
        {"singular scale draws nothing", [&](Pxl& j) { j.setFont("Courier").realXY(0xA4, 0, 1).op(0x65).cursor(100, 100).text("A", {30}).text("A"); },
         {}},
        {"empty text needs no cursor", [&](Pxl& j) { font(j); j.text(""); }, {}},
        {"vertical writing splits", [&](Pxl& j) { font(j); j.ub(0xAD, 1).op(0x56).cursor(100, 100).text("AB"); },
         {"indices=\"65,0.000\"", "indices=\"66,0.000\""}},
    };
    // The counts are compared first: an empty list in want means the text must draw no run at all,
    // and otherwise the fragment at index i must occur in run i.
    for (const Case& c : cases) {
        const std::vector<std::string> r = runs(dump(pageOf(c.body)));
        ASSERT_EQ(r.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < r.size(); ++i) EXPECT_NE(r[i].find(c.want[i]), std::string::npos) << c.name << ": " << r[i];
    }
    // The cursor ends moved by the x spacing, after a singular matrix too.
    const std::string moved = dump(pageOf([](Pxl& j) {
        // The scale of 0 makes the matrix singular, so "AB" draws nothing, yet the spacing is
        // applied: 100 + 30 + 40 = 170 units, and 170 * 0.32 = 54.4 is where the A after it must
        // start.
        j.setFont("Courier").realXY(0xA4, 0, 1).op(0x65).cursor(100, 100).text("AB", {30, 40});
        j.realXY(0xA4, 1, 1).op(0x65).text("A");
    }));
    ASSERT_EQ(runs(moved).size(), 1u);
    EXPECT_NE(runs(moved)[0].find("[0.32 0 0 0.32 54.4 32]"), std::string::npos) << runs(moved)[0];
}

TEST_F(PxlFontTest, InvisibleRunUnderAnEmptyRopGroup) {
    // The null brush under a ROP that reads the pattern leaves an empty group: the run stays, unseen.
    const std::string job = pageOf([](Pxl& j) {
        // The order matters: the raster operation and the null brush are set before the text,
        // which takes both from the graphics state at the moment it is drawn.
        j.setFont("Courier").ub(0x2C, 0x5A).op(0x7B).ub(0x04, 0).op(0x63).cursor(100, 100).text("A");
    });
    const KPL::shared_ptr<KPL::IDOMFixedPage> page = open(job)->getFixedPage(0, 0);
    std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> found;
    collectRuns(page, found);
    ASSERT_EQ(found.size(), 1u);
    // The run is kept for its text and position, with an opacity of 0 and a plain gray fill, so
    // that it exists in the page without being seen.
    EXPECT_EQ(found[0]->getOpacity(), 0.0f);
    EXPECT_NE(runs(std::string(KPL::dumpDOMTree(page.get())))[0].find("fill=SolidColor(DeviceGray)"), std::string::npos);
    // With a brush the same code keeps its raster-operation group.
    const std::string painted = pageOf([](Pxl& j) { j.setFont("Courier").ub(0x2C, 0x5A).op(0x7B).cursor(100, 100).text("A"); });
    // Two runs instead of one show that the raster operation draws the text twice inside its
    // group.
    EXPECT_EQ(runs(dump(painted)).size(), 2u);
}

TEST_F(PxlFontTest, TextPathAddsOutlinesAndOneLoneMove) {
    // Courier outlines of "AB" into the path, then painted: one path, no glyph run.
    const std::string job = pageOf([](Pxl& j) {
        // The text goes through 0xA9, which adds to the path, instead of 0xA8, which draws. The
        // two spacings of 60 move the current point from 100 to 220 units, and 220 * 0.32 = 70.4
        // is the x of the A drawn afterwards.
        j.setFont("Courier", 100).cursor(100, 200).bytes(0xAB, "AB").shorts(0xAF, {60, 60}).op(0xA9);
        j.ub(0x05, 0).op(0x79).op(0x86);
        // The current point ended advanced by the spacing.
        j.text("A");
    });
    const std::string page = dump(job);
    // Only the A drawn last may appear as a run; the outlines of "AB" must reach the page as path
    // data alone.
    const std::vector<std::string> r = runs(page);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].find("[0.32 0 0 0.32 70.4 64]"), std::string::npos) << r[0];
    EXPECT_EQ(count(page, "Path "), 1u) << page;
    // The outlines end with one lone move: back to the start, then carried to the text's end (page units).
    KPL::shared_ptr<KPL::IDOMFixedPage> fixed = open(job)->getFixedPage(0, 0);
    KPL::shared_ptr<KPL::IDOMPathNode> path;
    // Looks at the page's direct children only and stops at the first path among them.
    for (KPL::shared_ptr<KPL::IDOMNode> c = fixed->getFirstChild(); c && !path; c = c->getNextSibling())
        path = KPL::dynamicCast<KPL::IDOMPathNode>(c);
    ASSERT_TRUE(path);
    const KPL::DOMFigureVector figures = path->getGeometry()->getFigures();
    // At least a figure for each of the two letters and the closing move. The checks that follow
    // want no segments in the last figure and some in the one before it, so exactly one bare move
    // ends the path.
    ASSERT_GE(figures.size(), 3u);
    EXPECT_EQ(figures.back()->getNumSegments(), 0u);
    EXPECT_NEAR(figures.back()->getStartPoint().x, (100 + 120) * 0.32, 1e-9);
    EXPECT_NEAR(figures.back()->getStartPoint().y, 200 * 0.32, 1e-9);
    EXPECT_NE(figures[figures.size() - 2]->getNumSegments(), 0u);
    // Bitmap glyphs have no outlines: the font library's error 2 passes through.
    const Failure f = failureOf([&] {
        const std::string bitmap = dump(pageOf([](Pxl& j) {
            dotsFont(j);
            j.setFont("Dots").realXY(0xA4, 2, 2).op(0x65).cursor(100, 200).bytes(0xAB, "A").op(0xA9);
        }));
        (void)bitmap;
    });
    EXPECT_EQ(f.code, 2) << f.text << f.place;
}

TEST_F(PxlFontTest, EmboldenedGlyphsAreMadeOncePerMode) {
    KPL::shared_ptr<KPL::IInputStream> data;
    openResidentFont(data, f(), "Courier");
    KPL::shared_ptr<CPxlBuiltInFont> courier = KPL::makeObject<CPxlBuiltInFont>();
    // The emboldened font does not hold outlines: it renders glyphs of this resident font, so the
    // font and the symbol set are made first and handed to init.
    courier->init(root, KPL::IDOMFontOpenType::create(f(), data), "Courier");
    KPL::shared_ptr<IBuiltInSymbolSet> roman8;
    IBuiltInSymbolSet::create(roman8, 277);
    KPL::shared_ptr<CPxlEmboldenedFont> bold = KPL::makeObject<CPxlEmboldenedFont>();
    bold->init(root, courier, roman8, 0, 50.9, 0.5);
    // The data of a character here is a single byte, the writing direction: 0 for horizontal and 1
    // for vertical. An empty buffer is refused with 2402 further down.
    const uint8_t horizontal = 0, vertical = 1;
    bold->addChar(0, 65, KPL::CKPLBuffer(&horizontal, 1));
    bold->addChar(0, 65, KPL::CKPLBuffer(&horizontal, 1));
    // The second call with the same code and direction renders nothing new. The vertical form of
    // the same code counts as a glyph of its own, named A.vert below.
    EXPECT_EQ(bold->getRenderedCount(), 1u);
    bold->addChar(0, 65, KPL::CKPLBuffer(&vertical, 1));
    EXPECT_EQ(bold->getRenderedCount(), 2u);
    // Roman-8 0xBB is the pound sign: the set of the text picks the glyph.
    bold->addChar(0, 0xBB, KPL::CKPLBuffer(&horizontal, 1));
    EXPECT_EQ(failureOf([&] { bold->addChar(0, 66, KPL::CKPLBuffer()); }).code, 2402);
    // One past the 16-bit range of codes. It must be refused and must not wrap to code 0.
    EXPECT_EQ(failureOf([&] { bold->addChar(0, 0x10000, KPL::CKPLBuffer(&horizontal, 1)); }).code, 2);
    int32_t face = 0;
    // The DOM font can be fetched before completion and is the same object that is filled later:
    // its list is empty here, and the names are read through the same pointer after complete().
    KPL::shared_ptr<KPL::IDOMType3Font> type3 = KPL::dynamicCast<KPL::IDOMType3Font>(bold->getDOMFont(7, face));
    ASSERT_TRUE(type3);
    EXPECT_TRUE(type3->getGlyphs().empty());
    bold->complete();
    // A, A.vert, sterling, and the space and .notdef made at completion.
    std::vector<std::string> names;
    for (const auto& glyph : type3->getGlyphs()) {
        KPL::KPLSysString name;
        glyph->getGlyphNameString(name);
        names.push_back(std::string(name));
    }
    // The glyphs come out sorted by name in byte order, where the dot precedes capitals and
    // capitals precede small letters. The order of addition was A, A.vert, sterling.
    EXPECT_EQ(names, (std::vector<std::string>{".notdef", "A", "A.vert", "space", "sterling"}));
    // The glyph: the bitmap's width as advance, offset (left, top - height), at 50 pixels an em.
    KPL::U32String text;
    int32_t glyph = -1, wm = 1;
    bool indexed = false;
    bold->getGlyph(0, 65, text, glyph, indexed, 0, wm);
    EXPECT_TRUE(indexed);
    EXPECT_GT(glyph, 0);
    EXPECT_EQ(text, KPL::U32String(1, U'A'));
    KPL::shared_ptr<KPL::IDOMGlyph> a = type3->getGlyphByID(uint16_t(glyph));
    // Loose bounds at 50 pixels an em: emboldening makes the exact width depend on the renderer,
    // so the test only asks for a plausible Courier width and for a box as wide as the advance.
    EXPECT_GT(a->getAdvanceX(), 20);
    EXPECT_LT(a->getAdvanceX(), 50);
    EXPECT_EQ(a->getBox().width, a->getAdvanceX());
    // Unknown codes answer the space; sizes past 16384 pixels an em are refused.
    bold->getGlyph(0, 90, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, 0);
    EXPECT_EQ(text, KPL::U32String(1, U' '));
    KPL::shared_ptr<CPxlEmboldenedFont> huge = KPL::makeObject<CPxlEmboldenedFont>();
    // One past the limit of 16384. init accepts the size and the refusal comes with the first
    // character, where the bitmap would be rendered.
    huge->init(root, courier, roman8, 0, 16385, 0.5);
    EXPECT_EQ(failureOf([&] { huge->addChar(0, 65, KPL::CKPLBuffer(&horizontal, 1)); }).code, 2402);
}

TEST_F(PxlFontTest, BoldTextSharesOneEmboldenedFont) {
    const std::string job = pageOf([](Pxl& j) {
        // Size 60 and bold 0.25 are set once and used for two texts. The em is then 1, since the
        // glyphs are bitmaps made for this size, and a spacing of 36 units is written as 3600.000.
        j.setFont("Courier", 60).real(0xB1, 0.25f).op(0x7D).cursor(100, 100).text("AB", {36, 36});
        j.cursor(100, 200).text("BA", {36, 36});
        // Another bold value, another font; bold 0 draws the font itself.
        j.real(0xB1, 0.5f).op(0x7D).cursor(100, 300).text("A");
        j.real(0xB1, 0).op(0x7D).cursor(100, 400).text("A");
    });
    const std::vector<std::string> r = runs(dump(job));
    // Four runs and three fonts: the two texts at 0.25 share font 1, 0.5 makes font 2, and bold 0
    // returns to Courier itself, font 3, with its em of 60 and no Type 3 mark.
    ASSERT_EQ(r.size(), 4u);
    EXPECT_NE(r[0].find("font=#1(Type 3"), std::string::npos) << r[0];
    EXPECT_NE(r[0].find("em=1 "), std::string::npos) << r[0];
    // Advances in user units: 36 at em size 1.
    EXPECT_NE(r[0].find(",3600.000;"), std::string::npos) << r[0];
    EXPECT_NE(r[1].find("font=#1(Type 3"), std::string::npos) << r[1];
    EXPECT_NE(r[2].find("font=#2(Type 3"), std::string::npos) << r[2];
    EXPECT_NE(r[3].find("font=#3 em=60"), std::string::npos) << r[3];
    // Replayed, the page draws the same glyphs.
    KPL::shared_ptr<CPxlSource> source = open(job);
    // One source, page 0 built twice. Equal dumps show that glyphs cached by the first pass do not
    // change the second.
    const std::string first = std::string(KPL::dumpDOMTree(source->getFixedPage(0, 0).get()));
    EXPECT_EQ(std::string(KPL::dumpDOMTree(source->getFixedPage(0, 0).get())), first);
}

TEST_F(PxlFontTest, LinePrinterFont) {
    // The built-in data: characters numbered by MSL number, 300 dots an inch.
    KPL::shared_ptr<CPxlLinePrinterFont> font = KPL::makeObject<CPxlLinePrinterFont>();
    font->load(root, linePrinterFontData());
    EXPECT_GT(font->getCharCount(), 400u);
    EXPECT_TRUE(font->isBitmap());
    EXPECT_FALSE(font->isDownloaded());
    EXPECT_EQ(font->getSymbolSet(), 590);
    EXPECT_DOUBLE_EQ(font->getResolution(0), 300);
    // The font refuses downloads: remove is error 16 and addChar 2402, even with a character a
    // bitmap font would accept. The 11 is the length of that character, 10 bytes of header and 1
    // of bitmap.
    EXPECT_EQ(failureOf([&] { font->remove(1); }).code, 16);
    EXPECT_EQ(failureOf([&] { font->addChar(1, 65, KPL::CKPLBuffer(bitmapChar(0, 1, 8, 1).data(), 11)); }).code, 2402);
    // Roman-8 0xBB is the pound sign: its MSL number picks the glyph.
    KPL::shared_ptr<IBuiltInSymbolSet> roman8;
    IBuiltInSymbolSet::create(roman8, 277);
    // Text in this font takes two steps: mapCharCode turns the code of the text's symbol set into
    // an MSL number, and getGlyph uses that number as the glyph id. A caller that passed the raw
    // code to getGlyph would get another character.
    const uint16_t msl = font->mapCharCode(roman8, 0xBB);
    EXPECT_EQ(msl, roman8->mapToMSL(0xBB));
    KPL::U32String text;
    int32_t glyph = -1, wm = 1;
    bool indexed = false;
    font->getGlyph(5, msl, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, msl);
    EXPECT_EQ(wm, 0);
    // A number the font lacks answers glyph 0, as undefined codes do in downloaded bitmap fonts.
    font->getGlyph(5, 0xF8FF, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, 0);
    // Built-in data of the wrong form.
    const std::string header = "\x1b)s3W" + std::string("\0\0\0", 3);
    // The smallest accepted character: one command gives the code 65 and the next one gives a
    // block of 17 bytes, 16 zeros and an x. Lengths are passed to std::string wherever a literal
    // holds zero bytes, which would otherwise end it.
    const std::string good = "\x1b*c65E\x1b(s17W" + std::string(16, '\0') + "x";
    // Each entry breaks one rule of the block: known commands only, a code command that ends in E,
    // lengths that stay inside the data, header format 0, the header before any character, whole
    // characters, and a header at all. The answer is 2402 for all of them.
    const std::pair<const char*, std::string> cases[] = {
        {"unknown command", header + "\x1b&l1O" + good},
        {"code without E", header + "\x1b*c65W" + good},
        {"block past the end", header + "\x1b(s99W" + std::string(16, '\0')},
        {"header of format 1", "\x1b)s3W" + std::string("\0\0\x01", 3) + good},
        {"character before the header", good + header},
        {"continued character", header + "\x1b*c65E\x1b(s17W" + std::string("\x04\x01", 2) + std::string(15, '\0')},
        {"no header", std::string("\x1b*c65E\x1b*c66E")},
    };
    for (const auto& [name, data] : cases) {
        KPL::shared_ptr<CPxlLinePrinterFont> bad = KPL::makeObject<CPxlLinePrinterFont>();
        EXPECT_EQ(failureOf([&] { bad->load(root, data); }).code, 2402) << name;
    }
    KPL::shared_ptr<CPxlLinePrinterFont> small = KPL::makeObject<CPxlLinePrinterFont>();
    // The same header and character in the right order load, so the failures above come from what
    // was changed in them and not from these pieces.
    small->load(root, header + good);
    EXPECT_EQ(small->getCharCount(), 1u);
}

TEST_F(PxlFontTest, LinePrinterNamesShareOneFont) {
    const std::string job = pageOf([](Pxl& j) {
        // The names are padded with blanks to a fixed width and differ only in the symbol set at
        // the end. Sizes 12 and 40 and a scale of 3 are given, and the em must stay 1 in all three
        // runs.
        j.setFont("Line Printer 10U", 12, 277).cursor(100, 100).text("AB", {18, 18});
        j.setFont("Line Printer  8U", 40, 277).cursor(100, 200).text("A");
        // The size is the font's dots, the scale is ignored.
        j.realXY(0xA4, 3, 3).op(0x65).setFont("Line Printer  0N", 12, 277).cursor(100, 300).text("A");
    });
    const std::vector<std::string> r = runs(dump(job));
    ASSERT_EQ(r.size(), 3u);
    for (const std::string& run : r) {
        EXPECT_NE(run.find("font=#1(Type 3"), std::string::npos) << run;
        EXPECT_NE(run.find(" em=1 "), std::string::npos) << run;
    }
    // 18 units at em 1 are written 1800.000. The third text lies at y = 300 units, and 300 * 0.32
    // = 96.
    EXPECT_NE(r[0].find("indices=\"65,1800.000;66,1800.000\""), std::string::npos) << r[0];
    EXPECT_NE(r[2].find("matrix=[0.32 0 0 0.32 32 96]"), std::string::npos) << r[2];
}

// The first path node under a glyph: its content rectangle.
KPL::shared_ptr<KPL::IDOMPathNode> glyphRectangle(const KPL::shared_ptr<KPL::IDOMGlyph>& glyph) {
    // Follows first children only and returns null for a null glyph or a chain without a path, so
    // callers assert the result before they use it.
    for (KPL::shared_ptr<KPL::IDOMNode> c = glyph ? glyph->getFirstChild() : nullptr; c; c = c->getFirstChild())
        if (KPL::shared_ptr<KPL::IDOMPathNode> path = KPL::dynamicCast<KPL::IDOMPathNode>(c)) return path;
    return nullptr;
}

TEST_F(PxlFontTest, EmboldenedMasksAreRawImagesOfTheRenderedRows) {
    KPL::shared_ptr<KPL::IInputStream> data;
    openResidentFont(data, f(), "Courier");
    KPL::shared_ptr<CPxlBuiltInFont> courier = KPL::makeObject<CPxlBuiltInFont>();
    courier->init(root, KPL::IDOMFontOpenType::create(f(), data), "Courier");
    KPL::shared_ptr<IBuiltInSymbolSet> roman8;
    IBuiltInSymbolSet::create(roman8, 277);
    // create checks its arguments before anything is rendered: a null root and a negative
    // generation are both error 16.
    EXPECT_EQ(failureOf([&] { CPxlEmboldenedFont::create(nullptr, courier, roman8, 0, 40, 0.5); }).code, 16);
    EXPECT_EQ(failureOf([&] { CPxlEmboldenedFont::create(root, courier, roman8, -1, 40, 0.5); }).code, 16);
    KPL::shared_ptr<IPxlFont> bold = CPxlEmboldenedFont::create(root, courier, roman8, 0, 40, 0.5);
    ASSERT_TRUE(bold);
    EXPECT_TRUE(bold->isBitmap());
    const uint8_t horizontal = 0;
    bold->addChar(0, 'H', KPL::CKPLBuffer(&horizontal, 1));
    bold->complete();
    int32_t face = 0;
    KPL::shared_ptr<KPL::IDOMType3Font> type3 = KPL::dynamicCast<KPL::IDOMType3Font>(bold->getDOMFont(0, face));
    ASSERT_TRUE(type3);
    KPL::U32String text;
    int32_t glyph = -1, wm = 0;
    bool indexed = false;
    bold->getGlyph(0, 'H', text, glyph, indexed, 0, wm);
    ASSERT_GT(glyph, 0);
    // The same rendering the font library gives for the glyph, size and strength.
    int32_t courierFace = 0;
    KPL::shared_ptr<KPL::IDOMFontSource> source =
        KPL::dynamicCast<KPL::IDOMFontSource>(courier->getDOMFont(0, courierFace));
    KPL::CGlyphBitmap rendered;
    // An independent rendering with the same size and strength as the font under test, 40 by 40
    // pixels at 0.5, to compare the mask with. The glyph id comes from getGlyph, so both sides
    // render the same glyph.
    KPL::IFontLibrary::create(f())->getGlyphBitmap(source, uint32_t(courierFace), uint16_t(glyph), 40, 40, 0.5, rendered);
    ASSERT_GT(rendered.rows, 1u);
    ASSERT_FALSE(rendered.data.empty());
    // The rows of the rendering may be padded beyond the bytes their width needs. The loop below
    // therefore steps by this pitch and compares only rowBytes, the width rounded up to whole
    // bytes.
    const uint32_t pitch = rendered.data.size() / rendered.rows;
    KPL::shared_ptr<KPL::IDOMPathNode> rect = glyphRectangle(type3->getGlyphByID(uint16_t(glyph)));
    ASSERT_TRUE(rect);
    KPL::shared_ptr<KPL::IDOMMaskedBrush> masked = KPL::dynamicCast<KPL::IDOMMaskedBrush>(rect->getFill());
    ASSERT_TRUE(masked);
    KPL::shared_ptr<KPL::IDOMImage> image = masked->getImage();
    ASSERT_TRUE(KPL::dynamicCast<KPL::IDOMRawImage>(image));
    KPL::shared_ptr<KPL::IImageFrame> frame;
    // The decoder is a temporary, and the frame alone is kept for the reads below.
    image->getImageDecoder(f(), nullptr)->getFrame(frame, 0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->getWidth(), rendered.width);
    EXPECT_EQ(frame->getHeight(), rendered.rows);
    EXPECT_EQ(frame->getBPC(), 1);
    EXPECT_DOUBLE_EQ(frame->getXResolution(), 96);
    const uint32_t rowBytes = (rendered.width + 7) / 8;
    std::vector<uint8_t> row(rowBytes);
    for (uint32_t y = 0; y < rendered.rows; ++y) {
        frame->readScanLine(row.data(), rowBytes);
        EXPECT_EQ(std::memcmp(row.data(), rendered.data.data() + size_t(y) * pitch, rowBytes), 0) << y;
    }
    // The space made at completion has the smallest size seen and a mask of no set bit.
    KPL::shared_ptr<KPL::IDOMPathNode> space = glyphRectangle(type3->getGlyphByID(32));
    ASSERT_TRUE(space);
    KPL::shared_ptr<KPL::IDOMMaskedBrush> blank = KPL::dynamicCast<KPL::IDOMMaskedBrush>(space->getFill());
    ASSERT_TRUE(blank);
    KPL::shared_ptr<KPL::IImageFrame> blankFrame;
    blank->getImage()->getImageDecoder(f(), nullptr)->getFrame(blankFrame, 0);
    ASSERT_TRUE(blankFrame);
    // H is the only character added, so the smallest width seen is its own. That is also why the
    // row buffer made for it fits the blank glyph.
    EXPECT_EQ(blankFrame->getWidth(), rendered.width);
    for (uint32_t y = 0; y < blankFrame->getHeight(); ++y) {
        // Filled with ones before each read, so the zeros found afterwards must have been written
        // by the frame.
        std::fill(row.begin(), row.end(), 0xFF);
        blankFrame->readScanLine(row.data(), rowBytes);
        for (uint8_t b : row) EXPECT_EQ(b, 0) << y;
    }
}

TEST_F(PxlFontTest, LinePrinterFontIsMadeFromTheBuiltInBlock) {
    EXPECT_EQ(failureOf([&] { CPxlLinePrinterFont::create(nullptr); }).code, 2);
    KPL::shared_ptr<IPxlFont> font = CPxlLinePrinterFont::create(root);
    ASSERT_TRUE(font);
    KPL::shared_ptr<CPxlLinePrinterFont> concrete = KPL::dynamicCast<CPxlLinePrinterFont>(font);
    ASSERT_TRUE(concrete);
    KPL::shared_ptr<CPxlLinePrinterFont> loaded = KPL::makeObject<CPxlLinePrinterFont>();
    // A second font loaded by hand from the same block. Equal character counts tie create() to
    // that data without fixing the number here.
    loaded->load(root, linePrinterFontData());
    EXPECT_EQ(concrete->getCharCount(), loaded->getCharCount());
    EXPECT_TRUE(font->isBitmap());
    EXPECT_FALSE(font->isDownloaded());
    EXPECT_EQ(font->getSymbolSet(), 590);
    // Started at values that differ from both answers, 0 and -1, so the test fails if the call
    // leaves either untouched.
    int64_t first = -1, last = 0;
    font->getGenerationRange(first, last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, -1);
}

TEST(PxlBoldKeyTest, KeysAreTheirFieldsWhole) {
    // Only the addresses of these integers matter: they stand in for distinct fonts and symbol
    // sets and are never read.
    int fontA = 0, fontB = 0, setA = 0, setB = 0;
    // Equality in the sense of an ordered container: neither key sorts before the other. A map of
    // bold fonts keeps one entry for two such keys.
    const auto same = [](const CPxlBoldKey& x, const CPxlBoldKey& y) { return !(x < y) && !(y < x); };
    const CPxlBoldKey key = CPxlBoldKey::make(&fontA, &setA, 60, 0.25);
    EXPECT_TRUE(same(key, CPxlBoldKey::make(&fontA, &setA, 60, 0.25)));
    EXPECT_EQ(key.hash, CPxlBoldKey::make(&fontA, &setA, 60, 0.25).hash);
    // Each field tells fonts apart, by the hash and by the fields.
    for (const CPxlBoldKey& other : {CPxlBoldKey::make(&fontB, &setA, 60, 0.25), CPxlBoldKey::make(&fontA, &setB, 60, 0.25),
                                     CPxlBoldKey::make(&fontA, &setA, 61, 0.25), CPxlBoldKey::make(&fontA, &setA, 60, 0.5)}) {
        EXPECT_FALSE(same(key, other));
        EXPECT_NE(key.hash, other.hash);
    }
    // Equal hashes of other fields still differ.
    CPxlBoldKey forged = CPxlBoldKey::make(&fontB, &setA, 60, 0.25);
    // Forces a hash collision between keys of different fonts. The comparison has to go on to the
    // fields when the hashes agree, or two fonts would share one set of emboldened glyphs.
    forged.hash = key.hash;
    EXPECT_FALSE(same(key, forged));
}

TEST_F(PxlFontTest, CharacterAngleNearAFullTurnKeepsItsSine) {
    // A millionth of a radian from a whole turn is no quarter turn: sine and cosine as they come.
    const float angle = -359.99997f;
    const std::string job = pageOf([&](Pxl& j) { j.setFont("Courier").real(0xA1, angle).op(0x64).cursor(100, 100).text("A"); });
    std::vector<KPL::shared_ptr<KPL::IDOMGlyphs>> found;
    collectRuns(open(job)->getFixedPage(0, 0), found);
    ASSERT_EQ(found.size(), 1u);
    const KPL::CTransformMatrix<double> t = found[0]->getTransform();
    const double u = -double(angle) / 180 * M_PI - 2 * M_PI;
    // Pins the distance between 1e-7 and 1e-6 radians, so the test fails by itself if the constant
    // is changed to an angle that no longer probes this narrow gap.
    ASSERT_GT(std::fabs(u), 1e-7);
    ASSERT_LT(std::fabs(u), 1e-6);
    EXPECT_NE(t[1], 0.0);
    // The expected entry is about -1.7e-7, so a tolerance of 1e-12 still tells it from 0. The two
    // sine entries have opposite signs, as in any rotation.
    EXPECT_NEAR(t[1], 0.32 * std::sin(u), 1e-12);
    EXPECT_NEAR(t[2], -0.32 * std::sin(u), 1e-12);
}

TEST_F(PxlFontTest, ResidentFontGlyphs) {
    // Opens the named face from the resident fonts and wraps it with no job or registry involved.
    // The name is passed on to init as well, since some answers depend on it.
    const auto resident = [&](const std::string& name) {
        KPL::shared_ptr<KPL::IInputStream> data;
        openResidentFont(data, f(), name);
        KPL::shared_ptr<CPxlBuiltInFont> font = KPL::makeObject<CPxlBuiltInFont>();
        font->init(root, KPL::IDOMFontOpenType::create(f(), data), name);
        return font;
    };
    struct Case {
        const char* name;
        uint16_t code;
        int32_t glyph;  // -1: the DOM font's own map places it
        bool indexed;
        char32_t unicode;
    };
    const Case cases[] = {
        {"Courier", 'A', -1, false, U'A'},
        // A code the set gives no character shows a space in glyph 0.
        {"Courier", 0, 0, false, U' '},
        // The dingbat faces show their space as glyph 3.
        {"Wingdings", 32, 3, true, U' '},
        {"Wingdings       ", 32, 3, true, U' '},
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<CPxlBuiltInFont> font = resident(c.name);
        KPL::U32String text;
        int32_t glyph = 7;
        // Set to the opposite of the expected value, as glyph is set to 7 and wm to 1, so that
        // every output has to be written by the call.
        bool indexed = !c.indexed;
        int32_t wm = 1;
        font->getGlyph(5, c.code, text, glyph, indexed, 0, wm);
        EXPECT_EQ(glyph, c.glyph) << c.name << " " << c.code;
        EXPECT_EQ(indexed, c.indexed) << c.name << " " << c.code;
        EXPECT_EQ(wm, 0) << c.name;
        EXPECT_EQ(text, KPL::U32String(1, c.unicode)) << c.name << " " << c.code;
    }
    // The symbol faces take codes through 19M, the others through 18N.
    EXPECT_EQ(resident("Symbol")->getSymbolSet(), 621);
    // PCL numbers a symbol set as 32 times its number plus the place of its letter: 19M is 19 * 32
    // + 13 = 621 and 18N is 18 * 32 + 14 = 590.
    EXPECT_EQ(resident("Symbols")->getSymbolSet(), 621);
    EXPECT_EQ(resident("Courier")->getSymbolSet(), 590);
    // No generations, one DOM font for all of them, and no download operations.
    KPL::shared_ptr<CPxlBuiltInFont> courier = resident("Courier");
    int64_t first = 0, last = 0;
    courier->getGenerationRange(first, last);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);
    int32_t face = 9;
    // Generations far apart give the same object, and the face index, started at 9, is set to 0.
    EXPECT_EQ(courier->getDOMFont(0, face), courier->getDOMFont(1000, face));
    EXPECT_EQ(face, 0);
    EXPECT_FALSE(courier->isDownloaded());
    EXPECT_FALSE(courier->isBitmap());
    // The operations that belong to downloaded or bitmap fonts are refused with 2402. A caller has
    // to ask isBitmap or isDownloaded before it uses them.
    EXPECT_EQ(failureOf([&] { courier->getResolution(0); }).code, 2402);
    EXPECT_EQ(failureOf([&] { courier->isCharDefinedAt(1); }).code, 2402);
    EXPECT_EQ(failureOf([&] { courier->addChar(1, 65, Bytes().u8(0).buffer()); }).code, 2402);
    EXPECT_EQ(failureOf([&] { courier->remove(1); }).code, 2402);
    EXPECT_EQ(failureOf([&] { courier->complete(); }).code, 2402);
    EXPECT_EQ(failureOf([&] { KPL::makeObject<CPxlBuiltInFont>()->init(root, nullptr, "Courier"); }).code, 16);
}

TEST_F(PxlFontTest, TrueTypeFontsPackagedFromTheirDownload) {
    CSplitFont dejaVu(KPL::test::dejaVuSans());
    // Has neither hmtx, loca nor glyf, so the font must build these from the characters that
    // follow. The cvt, fpgm and prep tables go through because the glyph programs depend on them.
    const std::string header = dejaVu.header({"head", "hhea", "maxp", "cvt ", "fpgm", "prep"});
    KPL::shared_ptr<IPxlFont> made =
        createPxlFont(root, 1, "Olvand", KPL::CKPLBuffer(header.data(), uint32_t(header.size())));
    KPL::shared_ptr<CPxlTrueTypeFont> font = KPL::dynamicCast<CPxlTrueTypeFont>(made);
    ASSERT_TRUE(font);
    // The source font's own glyphs for A, B and g, downloaded under the codes 65, 66 and 103.
    KPL::shared_ptr<KPL::IInputStream> file = KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans().c_str());
    KPL::shared_ptr<KPL::IDOMFontOpenType> source = KPL::IDOMFontOpenType::create(f(), file);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(f());
    const uint32_t codes[] = {65, 66, 103};
    std::vector<uint16_t> ids;
    // The characters take generations 2, 3 and 4, so g is 5 after the loop. The reads below
    // therefore ask for a generation later than the last download.
    int64_t g = 2;
    for (uint32_t code : codes) {
        ids.push_back(library->getGlyphIndexForUnicode(source, 0, code));
        // Code 66 is sent as class 0, without metrics, and the others as class 1. The comparisons
        // below treat it apart because its bearing and advance are not known to the font.
        const std::string c = dejaVu.character(ids.back(), code == 66 ? 0 : 1);
        font->addChar(g++, code, KPL::CKPLBuffer(c.data(), uint32_t(c.size())));
    }
    font->complete();
    // The tables of the packaged program, in the packager's tag order.
    KPL::shared_ptr<KPL::IInputStream> program = font->getProgram(g);
    ASSERT_TRUE(program);
    program->open();
    std::string bytes(1 << 20, '\0');
    // A read that reports a negative count is taken as nothing read. Only the table directory at
    // the front is examined, so one read into a large buffer is enough.
    bytes.resize(size_t(std::max(0, program->read(bytes.data(), int32_t(bytes.size())))));
    program->close();
    std::vector<std::string> tags;
    for (uint16_t i = 0, n = uint16_t(uint8_t(bytes[4]) << 8 | uint8_t(bytes[5])); i < n; ++i) tags.push_back(bytes.substr(12 + 16 * size_t(i), 4));
    // The font was given head, hhea, maxp, cvt, fpgm and prep. The other seven, among them OS/2,
    // cmap, name and post, are made during packaging.
    EXPECT_EQ(tags, (std::vector<std::string>{"OS/2", "cmap", "cvt ", "fpgm", "glyf", "head", "hhea", "hmtx", "loca",
                                              "maxp", "name", "post", "prep"}));
    // FreeType opens it: every downloaded outline equals the source font's, the cmap maps the codes.
    int32_t face = 0;
    KPL::shared_ptr<KPL::IDOMFont> dom = font->getDOMFont(g, face);
    KPL::shared_ptr<KPL::IDOMFontSource> packaged = KPL::dynamicCast<KPL::IDOMFontSource>(dom);
    ASSERT_TRUE(packaged);
    for (size_t i = 0; i < ids.size(); ++i) {
        KPL::shared_ptr<KPL::IDOMPathNode> ours, theirs;
        // Outlines are fetched by glyph id, not by code: the packaged font keeps the ids of the
        // source font, so the same id must give the same shape in both.
        library->getGlyphOutline(ours, packaged, 0, ids[i]);
        library->getGlyphOutline(theirs, KPL::dynamicCast<KPL::IDOMFontSource>(KPL::shared_ptr<KPL::IDOMFont>(source)), 0, ids[i]);
        ASSERT_TRUE(ours && theirs);
        // Class 0 brings no side bearing, and the outline sits by the bearing it has (0).
        if (codes[i] != 66) {
            EXPECT_EQ(std::string(KPL::dumpDOMTree(ours.get())), std::string(KPL::dumpDOMTree(theirs.get()))) << codes[i];
        } else {
            EXPECT_NE(std::string(KPL::dumpDOMTree(ours.get())).find(" Z"), std::string::npos);
        }
        // Goes through the cmap that was built from the download codes and must lead back to the
        // ids sent with the characters.
        EXPECT_EQ(library->getGlyphIndexForUnicode(dom, 0, codes[i]), ids[i]) << codes[i];
        // The class 1 characters gave their advance.
        if (codes[i] != 66) {
            KPL::IDOMGlyph::Data a, b;
            library->getGlyphMetrics(packaged, 0, ids[i], a);
            library->getGlyphMetrics(KPL::dynamicCast<KPL::IDOMFontSource>(KPL::shared_ptr<KPL::IDOMFont>(source)), 0, ids[i], b);
            EXPECT_DOUBLE_EQ(a.advance, b.advance) << codes[i];
        }
    }
    // The glyph answers: a code in the cmap is left to the font's map; others show glyph 0 as a space.
    KPL::U32String text;
    int32_t glyph = -1, wm = 0;
    bool indexed = true;
    font->getGlyph(g, 65, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, ids[0]);
    EXPECT_FALSE(indexed);
    font->getGlyph(g, 90, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, 0);
    EXPECT_EQ(text, KPL::U32String(1, U' '));
    // Redefining code 65 with B's glyph opens a version; the earlier generation keeps A.
    const std::string c = dejaVu.character(ids[1], 1);
    // A redefinition at generation 6. Generation 5 keeps answering A's glyph for code 65, and the
    // version count goes to 2, the same rule as for bitmap fonts.
    font->addChar(g + 1, 65, KPL::CKPLBuffer(c.data(), uint32_t(c.size())));
    font->getGlyph(g, 65, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, ids[0]);
    font->getGlyph(g + 1, 65, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, ids[1]);
    EXPECT_EQ(font->getVersionCount(), 2u);
    // A glyph ID past the font's count, a visible notdef too short.
    const std::string past = Bytes().u8(1).u8(0).u16(4).u16(dejaVu.glyphs).b;
    EXPECT_EQ(failureOf([&] { font->addChar(g + 2, 70, KPL::CKPLBuffer(past.data(), uint32_t(past.size()))); }).code, 2402);
    const std::string notdef = Bytes().u8(1).u8(0).u16(12).u16(0).raw(std::string(8, '\x01')).b;
    // Glyph 0 comes with 8 bytes of outline, fewer than the 10 bytes of a TrueType glyph header
    // (contour count and bounding box), so it cannot be a real glyph.
    EXPECT_EQ(failureOf([&] { font->addChar(g + 2, 70, KPL::CKPLBuffer(notdef.data(), uint32_t(notdef.size()))); }).code, 2402);
}

TEST_F(PxlFontTest, TrueTypeHeaders) {
    CSplitFont dejaVu(KPL::test::dejaVuSans());
    // Returns the failure instead of checking it, so that a line below can name its own expected
    // code. The font made on success is dropped.
    const auto make = [&](const std::string& header, const std::string& name = "Olvand") {
        return failureOf([&] { createPxlFont(root, 1, name, KPL::CKPLBuffer(header.data(), uint32_t(header.size()))); });
    };
    EXPECT_EQ(make(dejaVu.header({"head", "hhea", "maxp"})).code, 0);
    // Without hhea but with glyf; without head; a GT table past the header.
    EXPECT_EQ(make(dejaVu.header({"head", "maxp", "glyf"})).code, 2402);
    EXPECT_EQ(make(dejaVu.header({"hhea", "maxp"})).code, 2402);
    std::string cut = dejaVu.header({"head", "hhea", "maxp"});
    // The last 60 bytes are the 6 of the end segment and 54 of the GT data, so the segment's
    // declared size runs past the header.
    EXPECT_EQ(make(cut.substr(0, cut.size() - 60)).code, 2402);
    // Segments past the header: the reads past it are error 2; a galley segment too short for its
    // fixed part, or of a size that is not its regions', is 2402.
    const std::string fixed = dejaVu.header({"head", "hhea", "maxp"}).substr(0, 8);
    EXPECT_EQ(make(fixed + Bytes().raw("XX").u32(1000).raw("abc").b).code, 2);
    EXPECT_EQ(make(fixed + Bytes().raw("GC").u32(12).u16(0).u16(0).u16(1).b).code, 2);
    EXPECT_EQ(make(fixed + Bytes().raw("GC").u32(6).u16(0).b).code, 2402);
    // The segment declares one region, which needs 6 bytes of fixed part and 6 for the region, but
    // gives its size as 6. Above, a size of 12 with the region's bytes absent is a read past the
    // end, error 2.
    EXPECT_EQ(make(fixed + Bytes().raw("GC").u32(6).u16(0).u16(0).u16(1).u16(0xFFFF).u32(0).b).code, 2402);
    // A name table made from an empty name.
    EXPECT_EQ(make(dejaVu.header({"head", "hhea", "maxp"}), "").code, 19);
    // hhea with fewer long metrics than glyphs grows; with none while the font has glyphs it is refused.
    std::string hhea = dejaVu.tables["hhea"];
    // Bytes 34 and 35 of hhea hold the number of long metrics, here set to 0. The header is
    // rebuilt after the change, because header() copies the tables as they stand when it is
    // called.
    hhea[34] = 0;
    hhea[35] = 0;
    dejaVu.tables["hhea"] = hhea;
    EXPECT_EQ(make(dejaVu.header({"head", "hhea", "hmtx", "maxp"})).code, 2402);
}

TEST_F(PxlFontTest, TrueTypeLookupsAndMadeTables) {
    CSplitFont dejaVu(KPL::test::dejaVuSans());
    KPL::shared_ptr<KPL::IInputStream> file = KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans().c_str());
    KPL::shared_ptr<KPL::IDOMFontOpenType> source = KPL::IDOMFontOpenType::create(f(), file);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(f());
    const uint16_t a = library->getGlyphIndexForUnicode(source, 0, 'A');
    const uint16_t b = library->getGlyphIndexForUnicode(source, 0, 'B');
    // hhea with two long metrics fewer than glyphs, the hmtx cut to match; galley characters and vertical substitutes.
    const uint16_t n = uint16_t(dejaVu.glyphs - 2);
    std::string hhea = dejaVu.tables["hhea"];
    // The new count, two below the glyph count, goes into hhea high byte first, as TrueType tables
    // require.
    hhea[34] = char(n >> 8);
    hhea[35] = char(n);
    std::string hmtx;
    // The first n glyphs get four bytes, advance and bearing, and the last two only their bearing.
    // metric() must be read before the tables are replaced: it uses the counts taken by the
    // constructor, which would not fit the new hmtx.
    for (uint16_t i = 0; i < dejaVu.glyphs; ++i) {
        const auto [advance, lsb] = dejaVu.metric(i);
        hmtx += i < n ? Bytes().u16(advance).u16(uint16_t(lsb)).b : Bytes().u16(uint16_t(lsb)).b;
    }
    dejaVu.tables["hhea"] = hhea;
    dejaVu.tables["hmtx"] = hmtx;
    std::string header = dejaVu.header({"head", "hhea", "hmtx", "maxp"});
    // Default character A and one region from 0x100 to 0x1FF shown as B. The size 12 is 6 bytes of
    // fixed part and 6 for the region.
    const std::string galley = Bytes().raw("GC").u32(12).u16(0).u16('A').u16(1).u16(0x100).u16(0x1FF).u16('B').b;
    // One pair, glyph a replaced by glyph b in vertical use, and an end mark of four FF bytes, 8
    // bytes together.
    const std::string vertical = Bytes().raw("VT").u32(8).u16(a).u16(b).u32(0xFFFFFFFF).b;
    // The new segments go in directly after the eight fixed bytes, ahead of GT, which shows that
    // GT need not come first.
    const std::string withSegments = header.substr(0, 8) + galley + vertical + header.substr(8);
    const std::string name = "Olvnd           ";
    KPL::shared_ptr<CPxlTrueTypeFont> font = KPL::dynamicCast<CPxlTrueTypeFont>(
        createPxlFont(root, 1, name, KPL::CKPLBuffer(withSegments.data(), uint32_t(withSegments.size()))));
    ASSERT_TRUE(font);
    const std::string ca = dejaVu.character(a, 0), cb = dejaVu.character(b, 0);
    // Class 0 is used on purpose of the data above: the advances then come from the hmtx in the
    // header and not from the characters.
    font->addChar(2, 'A', KPL::CKPLBuffer(ca.data(), uint32_t(ca.size())));
    font->addChar(3, 'B', KPL::CKPLBuffer(cb.data(), uint32_t(cb.size())));
    font->addChar(4, 0xD800, KPL::CKPLBuffer(ca.data(), uint32_t(ca.size())));
    KPL::U32String text;
    int32_t glyph = -1, wm = 0;
    bool indexed = false;
    // A code in a galley region shows the region's character; others the default one.
    font->getGlyph(4, 0x150, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, b);
    EXPECT_TRUE(indexed);
    font->getGlyph(4, 0x300, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, a);
    // Substitution mode 1 takes the vertical glyph.
    font->getGlyph(4, 'A', text, glyph, indexed, 1, wm);
    EXPECT_EQ(glyph, b);
    // A surrogate code keeps its glyph and shows a space.
    font->getGlyph(4, 0xD800, text, glyph, indexed, 0, wm);
    EXPECT_EQ(glyph, a);
    EXPECT_EQ(text, KPL::U32String(1, U' '));
    font->complete();
    int32_t face = 0;
    KPL::shared_ptr<KPL::IDOMFontOpenType> dom = KPL::dynamicCast<KPL::IDOMFontOpenType>(font->getDOMFont(4, face));
    ASSERT_TRUE(dom);
    // The made name table: the full name is the 16-byte name followed by "Regular".
    EXPECT_EQ(std::string(dom->getFullName(f(), 0)), name + "Regular");
    // The last glyphs' long metrics repeat the advance of the last one given.
    KPL::shared_ptr<KPL::IDOMFontSource> packaged = KPL::dynamicCast<KPL::IDOMFontSource>(KPL::shared_ptr<KPL::IDOMFont>(dom));
    // Glyph n - 1 is the last with a long metric of its own. The last glyph has only a bearing, so
    // its advance has to be filled in from there.
    KPL::IDOMGlyph::Data last, given;
    library->getGlyphMetrics(packaged, 0, uint16_t(dejaVu.glyphs - 1), last);
    library->getGlyphMetrics(packaged, 0, uint16_t(n - 1), given);
    EXPECT_EQ(last.advance, given.advance);
    // A second GT segment is refused.
    const std::string twice = header.substr(0, header.size() - 6) + header.substr(8);
    // The string is a header without its 6-byte end segment, followed by the same segments once
    // more with the end, so the second GT is met before the end is.
    EXPECT_EQ(failureOf([&] { createPxlFont(root, 1, "F", KPL::CKPLBuffer(twice.data(), uint32_t(twice.size()))); }).code,
              2402);
}

TEST_F(PxlFontTest, VisibleNotdefTextNeedsItsGlyphs) {
    CSplitFont dejaVu(KPL::test::dejaVuSans());
    KPL::shared_ptr<KPL::IInputStream> file = KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans().c_str());
    KPL::shared_ptr<KPL::IDOMFontOpenType> source = KPL::IDOMFontOpenType::create(f(), file);
    const uint16_t a = KPL::IFontLibrary::create(f())->getGlyphIndexForUnicode(source, 0, 'A');
    // No cvt, fpgm or prep here: the test is about which glyphs exist, and head, hhea and maxp are
    // enough to make the font.
    const std::string header = dejaVu.header({"head", "hhea", "maxp"});
    // Glyph 0 downloaded with its outline: a code without a downloaded glyph cannot be shown.
    const std::string job = pageOf([&](Pxl& j) {
        j.fontHeader("T", header).chars("T", {{0xFFFF, dejaVu.character(0, 1)}, {'A', dejaVu.character(a, 1)}});
        // B is not downloaded and its text leaves no run, but the 50 units of spacing still apply:
        // the A starts at 150, and 150 * 0.32 = 48.
        j.setFont("T", 100, 590).cursor(100, 100).text("B", {50}).text("A", {50});
    });
    const std::vector<std::string> r = runs(dump(job));
    ASSERT_EQ(r.size(), 1u);
    // B drew nothing but moved the cursor by its spacing.
    EXPECT_NE(r[0].find("matrix=[0.32 0 0 0.32 48 32]"), std::string::npos) << r[0];
}

TEST_F(PxlFontTest, TextInADownloadedTrueTypeFont) {
    CSplitFont dejaVu(KPL::test::dejaVuSans());
    KPL::shared_ptr<KPL::IInputStream> file = KPL::IInputStream::createFromFile(f(), KPL::test::dejaVuSans().c_str());
    KPL::shared_ptr<KPL::IDOMFontOpenType> source = KPL::IDOMFontOpenType::create(f(), file);
    KPL::shared_ptr<KPL::IFontLibrary> library = KPL::IFontLibrary::create(f());
    std::vector<std::pair<uint16_t, std::string>> chars;
    // Four letters are downloaded, and the text uses a fifth code, the space, which the font
    // therefore does not have. L and the cursor's positions repeat, so the glyphs are reused
    // within the run.
    for (char c : std::string("PCLX")) chars.push_back({uint16_t(c), dejaVu.character(library->getGlyphIndexForUnicode(source, 0, uint32_t(c)), 1)});
    const std::string header = dejaVu.header({"head", "hhea", "maxp", "cvt ", "fpgm", "prep"});
    const std::string job = pageOf([&](Pxl& j) {
        j.fontHeader("Olvand Sans", header).chars("Olvand Sans", chars);
        // Six codes and six spacings. At size 100 a spacing of 60 units is 0.6 em, written 60.000,
        // and the space keeps its own 30.000 although it is shown by glyph 0.
        j.setFont("Olvand Sans", 100, 590).cursor(100, 100).text("PCL XL", {60, 60, 60, 30, 60, 60});
    });
    const std::vector<std::string> r = runs(dump(job));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].find("Type 3"), std::string::npos) << r[0];
    // Codes the font has are left to its map; the space it lacks shows glyph 0.
    EXPECT_NE(r[0].find("indices=\",60.000;,60.000;,60.000;0,30.000;,60.000;,60.000\""), std::string::npos) << r[0];
    EXPECT_NE(r[0].find("em=100 "), std::string::npos) << r[0];
}

TEST_F(PxlFontTest, OperatorErrors) {
    // An empty text means that the message is not compared, used where the error comes from below
    // the operators and only its code matters.
    struct Case {
        const char* name;
        std::function<void(Pxl&)> body;
        int code;
        std::string text;
    };
    const std::string header = bitmapHeader();
    // The declared sizes are chosen against known lengths: 90 exceeds the 14 bytes of the plain
    // bitmap header, and 400 the 11 bytes of an 8 by 1 character. Operators that reject their
    // input answer 123 with a message, while errors of the font classes, such as 2402 and 17, pass
    // through with their own codes.
    const Case cases[] = {
        {"format 1", [&](Pxl& j) { j.bytes(0xA8, "F").ub(0xA9, 1).op(0x4F); }, 123, "BeginFontHeader: IllegalAttributeValue"},
        {"other operator in a header", [&](Pxl& j) { j.bytes(0xA8, "F").ub(0xA9, 0).op(0x4F).op(0x44); }, 123,
         "ReadFontHeader: IllegalOperatorSequence"},
        {"header longer than its data",
         [&](Pxl& j) { j.bytes(0xA8, "F").ub(0xA9, 0).op(0x4F).u16(0xA7, 90).op(0x50).data(header).op(0x51); }, 123,
         "ReadFontHeader: IllegalAttributeValue - Header Length"},
        {"no header data",
         [&](Pxl& j) { j.bytes(0xA8, "F").ub(0xA9, 0).op(0x4F).u16(0xA7, 0).op(0x50).data(header).op(0x51); }, 123,
         "ReadFontHeader: InvalidOperatorSequence - No header data"},
        {"other operator, unknown font", [&](Pxl& j) { j.bytes(0xA8, "F").op(0x52).op(0x44); }, 123,
         "BeginChar: IllegalOperatorSequence"},
        {"other operator, known font", [&](Pxl& j) { j.fontHeader("F", header).bytes(0xA8, "F").op(0x52).op(0x44); }, 123,
         "ReadChar: InvalidOperatorSequence"},
        {"character longer than its data",
         [&](Pxl& j) {
             j.fontHeader("F", header).bytes(0xA8, "F").op(0x52).u16(0xA2, 65).u16(0xA3, 400).op(0x53).data(bitmapChar(0, 1, 8, 1));
         },
         123, "ReadChar: IllegalAttributeValue - Header Length"},
        {"character data of another class", [&](Pxl& j) { j.fontHeader("F", header).chars("F", {{65, std::string("\0\x02", 2) + bitmapChar(0, 1, 8, 1).substr(2)}}); },
         2402, ""},
        {"negative CharSize", [](Pxl& j) { j.bytes(0xA8, "Courier").real(0xA6, -1).u16(0xAA, 277).op(0x6F); }, 123,
         "SetFont: IllegalAttributeValue"},
        {"negative SymbolSet", [](Pxl& j) { j.bytes(0xA8, "Courier").real(0xA6, 1).real(0xAA, -1).op(0x6F); }, 123,
         "SetFont:: IllegalAttributeValue"},
        {"angle past 360", [](Pxl& j) { j.real(0xA1, 361).op(0x64); }, 123, "SetCharAngle: IllegalAttributeValue(CharAngle)"},
        {"angle that is no number", [](Pxl& j) { j.real(0xA1, std::nanf("")).op(0x64); }, 123,
         "SetCharAngle: IllegalAttributeValue(CharAngle)"},
        {"infinite CharSize", [](Pxl& j) { j.bytes(0xA8, "Courier").real(0xA6, INFINITY).u16(0xAA, 277).op(0x6F); }, 123,
         "SetFont: IllegalAttributeValue"},
        {"bold past 1", [](Pxl& j) { j.real(0xB1, 1.5f).op(0x7D); }, 123, "SetCharBoldValue: IllegalAttributeValue(CharBoldValue)"},
        {"writing mode 2", [](Pxl& j) { j.ub(0xAD, 2).op(0x56); }, 123, "SetCharAttributes: IllegalAttributeValue"},
        {"sub mode 2", [](Pxl& j) { j.bytes(0xAC, "\x02").op(0x81); }, 123, "SetCharSubMode: IllegalAttributeValue"},
        {"code above 0xFFFF",
         [](Pxl& j) { j.cursor(1, 1).raw(std::string("\xCA\xC0\x01\x00\x00\x01\x00\xF8\xAB", 9)).op(0xA8); }, 123,
         "Text: Out of Range code"},
        {"no cursor", [](Pxl& j) { j.text("A"); }, 123, "CurrentCursorUndefined"},
        {"spacing shorter than the text", [](Pxl& j) { j.cursor(1, 1).text("AB", {10}); }, 17, ""},
        {"TextPath without cursor", [](Pxl& j) { j.bytes(0xAB, "A").op(0xA9); }, 123, "CurrentCursorUndefined"},
        {"line printer text in a set without MSL numbers", [](Pxl& j) { j.setFont("Line Printer 12U", 12, 398).cursor(1, 1).text("A"); },
         99, ""},
        {"bold code above 0xFFFF",
         [](Pxl& j) {
             // An array with one 32-bit element, 00 00 01 00 low byte first, which is 0x10000, the
             // first code past the 16-bit range. Written raw because bytes() can only send codes
             // of one byte.
             j.real(0xB1, 0.5f).op(0x7D).cursor(1, 1).raw(std::string("\xCA\xC0\x01\x00\x00\x01\x00\xF8\xAB", 9)).op(0xA8);
         },
         2, ""},
        {"bold at a huge size", [](Pxl& j) { j.setFont("Courier", 30000).real(0xB1, 0.5f).op(0x7D).cursor(1, 1).text("A"); },
         2402, ""},
        {"a TrueType header without GT", [&](Pxl& j) { std::string h = header; h[4] = 1; j.fontHeader("T", h); }, 2402, ""},
        // Embedded data no operator reads, inside the sequences that read their own operators.
        {"data after BeginFontHeader",
         [&](Pxl& j) { j.bytes(0xA8, "F").ub(0xA9, 0).op(0x4F).data("xy").u16(0xA7, uint16_t(header.size())).op(0x50).data(header).op(0x51); },
         123, "IllegalTag: Non-consumed embedded data"},
        {"a second block after ReadFontHeader",
         [&](Pxl& j) { j.bytes(0xA8, "F").ub(0xA9, 0).op(0x4F).u16(0xA7, uint16_t(header.size())).op(0x50).data(header).data("xy").op(0x51); },
         123, "IllegalTag: Non-consumed embedded data"},
        {"a second block after ReadChar",
         [&](Pxl& j) {
             // The declared 11 equals the first block exactly, so the first character is read in
             // full and only the two extra bytes are left over.
             j.fontHeader("F", header).bytes(0xA8, "F").op(0x52).u16(0xA2, 65).u16(0xA3, 11).op(0x53).data(bitmapChar(0, 1, 8, 1)).data("xy").op(0x54);
         },
         123, "IllegalTag: Non-consumed embedded data"},
        {"data after BeginChar of an unknown font",
         [&](Pxl& j) { j.bytes(0xA8, "F").op(0x52).data("xy").op(0x54); }, 123, "IllegalTag: Non-consumed embedded data"},
    };
    for (const Case& c : cases) {
        const Failure f = failureOf([&] { dump(pageOf(c.body)); });
        EXPECT_EQ(f.code, c.code) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(f.text, c.text) << c.name;
        }
        // The font operators' own refusals are raised from the font registry.
        for (const char* op : {"BeginFontHeader:", "ReadFontHeader:", "BeginChar:", "ReadChar:", "SetFont:"}) {
            // A starts-with test: rfind from position 0 can match at the front only. Messages
            // without one of these prefixes, such as the cursor errors, are not tied to a place.
            if (c.text.rfind(op, 0) == 0) {
                EXPECT_EQ(f.place.substr(0, f.place.find(':')), "tulnorvo\\pclxlin\\pxlfont") << c.name;
            }
        }
    }
    // SetFont between pages: no graphics state to take the font.
    Pxl outside;
    // The session is open but the page is not. The same setFont inside the page is accepted
    // throughout the tests above.
    outside.header().session().setFont("Courier").page().endPage().endSession();
    const Failure noPage = failureOf([&] { dump(outside.b); });
    EXPECT_EQ(noPage.text, "SetFont: IllegalOperatorSequence");
    EXPECT_EQ(noPage.place.substr(0, noPage.place.find(':')), "tulnorvo\\pclxlin\\pxlfont");
    // Accepted limits and values: angles of 360 either way, bold 0 and 1, sub modes OR-ed.
    EXPECT_EQ(failureOf([&] {
                  dump(pageOf([](Pxl& j) {
                      j.real(0xA1, -360).op(0x64).real(0xB1, 1).op(0x7D).bytes(0xAC, std::string("\0\x01", 2)).op(0x81);
                      j.bytes(0xAC, "").op(0x81);
                  }));
              }).code,
              0);
}

TEST_F(PxlFontTest, HostileFontJobsEndInErrors) {
    Pxl j;
    j.header().session().page();
    dotsFont(j);
    j.setFont("Dots").cursor(10, 10).text("AB", {10, 10}).endPage().endSession();
    // Every prefix ends in an error or in whole pages, never a crash.
    for (size_t n = 0; n < j.b.size(); ++n) {
        const Failure f = failureOf([&] {
            // A new source for each length, so a failure in one prefix cannot affect the next. The
            // length 0, an empty job, is included.
            KPL::shared_ptr<CPxlSource> s = open(j.b.substr(0, n));
            for (uint32_t p = 0; s->pageExists(0, p); ++p) s->getFixedPage(0, p);
        });
        (void)f;
    }
    // The same for a TrueType font.
    CSplitFont dejaVu(KPL::test::dejaVuSans());
    Pxl t;
    t.header().session().page();
    t.fontHeader("T", dejaVu.header({"head", "hhea", "maxp"})).chars("T", {{'A', dejaVu.character(36, 1)}});
    t.setFont("T", 100, 590).cursor(10, 10).text("AB", {10, 10}).endPage().endSession();
    // Tries every third length only, since this job carries the font tables and an outline and is
    // much longer than the first.
    for (size_t n = 0; n < t.b.size(); n += 3) {
        (void)failureOf([&] {
            KPL::shared_ptr<CPxlSource> s = open(t.b.substr(0, n));
            // pageExists is asked before each page, so a job cut in the middle still has its
            // readable pages built before the end or the error is met.
            for (uint32_t p = 0; s->pageExists(0, p); ++p) s->getFixedPage(0, p);
        });
    }
    // Declared sizes of 2^32 - 1 with little data: an error, no allocation of that size.
    const auto huge = [](uint8_t attr) {
        // An attribute value in 32 bits with all bits set, 4294967295. The explicit length keeps
        // the string at six bytes before the attribute id is added.
        return std::string("\xC2\xFF\xFF\xFF\xFF\xF8", 6) + char(attr);
    };
    const std::string bigHeader = pageOf([&](Pxl& p) {
        p.bytes(0xA8, "F").ub(0xA9, 0).op(0x4F).raw(huge(0xA7)).op(0x50).raw(std::string("\xFA\xFF\xFF\xFF\xFF", 5)).raw("abc");
    });
    // Past what a buffer holds: refused before reading; within it, read as the bytes come.
    EXPECT_EQ(failureOf([&] { dump(bigHeader); }).code, 2402);
    const std::string bigChar = pageOf([&](Pxl& p) {
        p.fontHeader("F", bitmapHeader()).bytes(0xA8, "F").op(0x52).u16(0xA2, 65).raw(huge(0xA3)).op(0x53);
        p.raw(std::string("\xFA\xFF\xFF\xFF\xFF", 5)).raw("abc");
    });
    EXPECT_EQ(failureOf([&] { dump(bigChar); }).code, 2402);
    const std::string longChar = pageOf([&](Pxl& p) {
        // The size 0x7FFFFFFE is the same in the attribute and in the data length, so the two
        // agree and the read starts. It then runs out of job, including the closing operators that
        // pageOf adds, which are taken as data.
        p.fontHeader("F", bitmapHeader()).bytes(0xA8, "F").op(0x52).u16(0xA2, 65).raw(std::string("\xC2\xFE\xFF\xFF\x7F\xF8\xA3", 7)).op(0x53);
        p.raw(std::string("\xFA\xFE\xFF\xFF\x7F", 5)).raw("abc");
    });
    const Failure eof = failureOf([&] { dump(longChar); });
    EXPECT_EQ(eof.code, 123);
    EXPECT_EQ(eof.text, "Unexpected EOF");
    // A character declaring a huge bitmap in little data.
    const std::string bigBitmap = pageOf([&](Pxl& p) {
        // 65535 dots square needs 8192 bytes a row and 536862720 in all, while no byte of bitmap
        // follows the header. The size must be checked against the data before the bitmap is used.
        p.fontHeader("F", bitmapHeader()).chars("F", {{65, Bytes().u16(0).u16(0).u16(0).u16(0xFFFF).u16(0xFFFF).b}});
    });
    EXPECT_EQ(failureOf([&] { dump(bigBitmap); }).code, 2402);
}

}  // namespace
}  // namespace TulnOrvo::test
