// JBIG2Decode over streams of the tests' writer (tests/support/jbig2gen.h):
// each stream is first decoded by the jbig2dec tool to the writer's bitmap,
// so that the writer is known to be right, then by the filter to the
// inverted bitmap, row for row, from a string and from a source giving one
// byte a refill; the globals as a string and as a file; the failures.
#include <gtest/gtest.h>

#include "filtertest.h"
#include "jbig2gen.h"
#include "jpxfixtures.h"

using namespace ftest;
namespace jb = KPL::test::jbig2;
namespace fx = KPL::test::jpx;

namespace {

// The bitmap of a PBM (P4) file, 1 black, packed as the writer packs it.
std::string pbmRows(const std::string& pbm, uint32_t* width, uint32_t* height) {
    size_t at = 2;
    auto number = [&] {
        while (at < pbm.size() && (std::isspace(uint8_t(pbm[at])) || pbm[at] == '#')) {
            if (pbm[at] == '#')
                while (at < pbm.size() && pbm[at] != '\n') ++at;
            else
                ++at;
        }
        uint32_t v = 0;
        while (at < pbm.size() && std::isdigit(uint8_t(pbm[at]))) v = v * 10 + uint32_t(pbm[at++] - '0');
        return v;
    };
    if (pbm.compare(0, 2, "P4") != 0) return "";
    *width = number();
    *height = number();
    return pbm.substr(at + 1);
}

// What the jbig2dec tool makes of the stream.
std::string jbig2decRows(const jb::Case& c, uint32_t* width, uint32_t* height) {
    fx::TempDir dir;
    fx::writeFile(dir.file("in.jb2"), jb::asFile(c.globals, c.page));
    std::string log;
    const int rc = fx::run("jbig2dec -t pbm -o " + dir.file("out.pbm") + " " + dir.file("in.jb2"), &log);
    EXPECT_EQ(rc, 0) << log;
    return pbmRows(fx::readFile(dir.file("out.pbm")), width, height);
}

// The parameters: << /JBIG2Globals globals >> with the globals as a string, a file, or none.
enum class Globals { kNone, kString, kFile };
VmValue paramsWith(FilterJob& job, const std::string& globals, Globals how) {
    VmContext* ctx = job.ctx;
    VmDict* d = vmNewDict(ctx, 2, 0);
    if (how != Globals::kNone) {
        const VmValue s = job.string(globals);
        VmValue g = s;
        if (how == Globals::kFile) {
            g = trickleFile(ctx, globals, 1, false);
            objRelease(ctx, s);
        }
        dictPutSysName(ctx, d, SN_JBIG2Globals, g);
    }
    return vmVal(d);
}

Drained decodeWith(FilterJob& job, VmValue source, VmValue params) {
    const VmValue f = filterCreate(job.ctx, source, SN_JBIG2Decode, params);
    Drained d;
    if (vmIsCode(f)) {
        d.end = int(f);
        return d;
    }
    d = drain(job.ctx, f);
    objRelease(job.ctx, f);
    return d;
}

// The bytes as a string source, decoded without parameters.
Drained decodeString(FilterJob& job, const std::string& data) {
    const VmValue s = job.string(data);
    const Drained d = decodeWith(job, s, VM_NULL);
    objRelease(job.ctx, s);
    return d;
}

}  // namespace

TEST(Jbig2, WrittenStreamsDecodeToTheInvertedBitmap) {
    const std::vector<jb::Case> cases = jb::cases();
    ASSERT_GE(cases.size(), 11u);
    for (const jb::Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t w = 0, h = 0;
        const std::string tool = jbig2decRows(c, &w, &h);
        EXPECT_EQ(w, c.expected.width);
        EXPECT_EQ(h, c.expected.height);
        ASSERT_EQ(hex(tool), hex(c.expected.packed())) << "the writer and jbig2dec disagree";

        FilterJob job;
        const std::string expected = c.expected.packedInverted();
        for (Globals how : {Globals::kString, Globals::kFile}) {
            if (c.globals.empty() && how == Globals::kFile) continue;
            const VmValue p = paramsWith(job, c.globals, c.globals.empty() ? Globals::kNone : how);
            const VmValue whole = job.string(c.page);
            Drained d = decodeWith(job, whole, p);
            objRelease(job.ctx, whole);
            EXPECT_EQ(d.end, -1);
            EXPECT_EQ(hex(d.bytes), hex(expected));
            objRelease(job.ctx, p);
            // One byte a refill, with waits between: the page comes whole all the same.
            const VmValue p2 = paramsWith(job, c.globals, c.globals.empty() ? Globals::kNone : how);
            const VmValue t = trickleFile(job.ctx, c.page, 1, true);
            d = decodeWith(job, t, p2);
            objRelease(job.ctx, t);
            objRelease(job.ctx, p2);
            EXPECT_EQ(d.end, -1);
            EXPECT_EQ(hex(d.bytes), hex(expected)) << "one byte a refill";
            EXPECT_GT(d.waits, 0);
        }
    }
}

// Data that end inside a region's segment: the rows above that region are
// served and the data end there (the rows below were never decoded); cut
// before the region's place is known, no row is served.
TEST(Jbig2, DataEndingInsideARegionServeTheRowsAboveIt) {
    const jb::Bitmap top = jb::textLike(40, 8, 5), bottom = jb::textLike(40, 12, 6);
    jb::Bitmap page(40, 20);
    page.draw(top, 0, 0);
    page.draw(bottom, 0, 8);
    const std::string info = jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(40, 20));
    const std::string first = jb::segment(2, jb::kImmediateGenericRegion, {}, 1, jb::genericRegionArith(top, 0, 0, 0, false));
    const std::string second =
        jb::segment(3, jb::kImmediateGenericRegion, {}, 1, jb::genericRegionArith(bottom, 0, 8, 0, false));
    const std::string rows = page.packedInverted();
    // The segment header of an immediate generic region is 11 bytes, its region information 17.
    const struct {
        const char* name;
        std::string data;
        size_t rows;
    } cases[] = {
        {"whole", info + first + second, 20},
        {"cut inside the second region", info + first + second.substr(0, second.size() - 3), 8},
        {"cut inside the first region", info + first.substr(0, first.size() - 3), 0},
        {"cut inside the first region's place", info + first.substr(0, 11 + 10), 0},
    };
    FilterJob job;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drained d = decodeString(job, c.data);
        EXPECT_EQ(d.end, -1);
        EXPECT_EQ(hex(d.bytes), hex(rows.substr(0, c.rows * 5)));
    }
}

TEST(Jbig2, BadStreamsAndParametersFail) {
    const std::vector<jb::Case> cases = jb::cases();
    const jb::Case* symbols = nullptr;
    for (const jb::Case& c : cases)
        if (!c.globals.empty()) symbols = &c;
    ASSERT_TRUE(symbols);
    const jb::Bitmap b = jb::textLike(40, 20, 3);
    const std::string region = jb::genericRegionArith(b, 0, 0, 0, false);
    struct Case {
        const char* name;
        std::string page;
        int end;
    } cases2[] = {
        {"a text region without its dictionary", symbols->page, -2},
        {"no page information", jb::segment(1, jb::kImmediateGenericRegion, {}, 1, region), -2},
        {"nothing at all", "", -2},
        {"a page beyond the allocator's bound",
         jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(100000, 100000)) +
             jb::segment(2, jb::kImmediateGenericRegion, {}, 1, region),
         -2},
        // 40000 x 40000 pixels: 200 MB, past the 128 MiB jbig2dec may hold (a
        // symbol or region near the old 1 GiB bound cost a minute of decoding).
        {"a page past 128 MiB",
         jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(40000, 40000)) +
             jb::segment(2, jb::kImmediateGenericRegion, {}, 1, region),
         -2},
        {"damaged data", jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(40, 20)) +
                             jb::segment(2, jb::kImmediateGenericRegion, {}, 1, "xyz"),
         -2},
        // jbig2dec decodes every pixel of a region however little of it lies on the page: one
        // wholly off it, or more than twice its size, is refused (found by fuzzing: a refinement
        // region of 77 by 8,206,387 pixels far off a page of unknown height in stripes of 16
        // rows took 15 s of CPU).
        {"a region off the page",
         jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(40, 20)) +
             jb::segment(2, jb::kImmediateGenericRegion, {}, 1, jb::genericRegionArith(b, 40, 0, 0, false)),
         -2},
        {"a region more than twice as tall as the page",
         jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(40, 9)) +
             jb::segment(2, jb::kImmediateGenericRegion, {}, 1, region),
         -2},
        {"a refinement region far off a page in stripes",
         std::string("\x00\x00\x00\x01\x30\x00\x01\x00\x00\x00\x13\x00\x00\x00\x4d\xff\xff\xff\xff\x00\x00\x00\x00\x00"
             "\x01\x00\x00\x00\x80\x10\x00\x00\x00\x02\x26\x00\x01\x00\x00\x00\x6b\x00\x00\x00\x4d\x00\x00\x00"
             "\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x08\x03\xff\xfd\xff\x02\xfe\xfe\xfe\xb1\xf4\x81\x48\x98"
             "\x3b\xe8\xf9\x25\x0f\x23\x5e\x0e\x15\x59\xd4\xaa\xf1\xd0\xd7\x3e\x19\x3b\x59\xa5\x8a\x71\x55\x8c"
             "\xa5\xce\xf7\x2b\x04\x75\x05\x61\x7d\x38\x33\x65\x54\x36\xb5\x3b\x58\xb9\xae\x17\x5c\x51\xe1\xc4"
             "\x9f\x85\xdc\x7a\xff\x15\x8e\x80\x38\xbe\x63\x22\xb1\x3a\x12\xff\x66\x95\x9b\xd4\x0c\x4b\xde\xaa"
             "\x25\xc8\xff\xac\x00\x00\x00\x03\x32\x00\x01\x00\x00\x00\x04\x00\x00\x00\x0f\x00\x00\x00\x04\x2a"
             "\x00\x01\x00\x00\x00\x55\x00\x00\x00\x4d\x00\x7d\x38\x33\x65\x54\x36\xb5\x3b\x58\xb9\xae\x17\x5c"
             "\x51\xe1\xc4\x9f\x85\xdc\x7a\xff\x15\x8e\x80\x38\xbe\x63\x22\xb1\x3a\x12\xff\x66\x95\x9b\xd4\x0c"
             "\x4b\xde\xaa\x25\xc8\xff\xac\x00\x00\x00\x03\x32\x00\x01\x00\x00\x00\x04\x00\x00\x00\x0f\x00\x00"
             "\x00\x04\x2a\x00\x01\x00\x00\x00\x55\x00\x00\x00\x4d\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00"
             "\x10\x00\x08\x03\xff\xfd\xff\x02\xfe\xfe\xfe\xb4\x4c\xa8\x5e\x1e\x4c\xc5\x52\x5c\xca\x07\x8d\x73"
             "\xd6\x6e\x73\x60\x23\x58\x31\x0c\x6e\x26\x0a\x72\x7f\x63\xbf\x86\x6d\x2b\xfc\x99\xff\x35\x85\xaa"
             "\x41\x1b\x18\x53\x04\x41\x2f\x12\x82\xe6\xb0\x57\xcf\xf1\x16\x42\xba\x34\x77\x95\xff\xac\x00\x00"
             "\x00\x05\x32\x00\x01\x00\x00\x00\x04\x00\x00", 347),
         -2},
    };
    FilterJob job;
    for (const Case& c : cases2) {
        SCOPED_TRACE(c.name);
        const Drained d = decodeString(job, c.page);
        EXPECT_EQ(d.end, c.end);
        EXPECT_EQ(d.bytes, "");
    }
    // Found by fuzzing (jbig2dec took half a minute, 136 s and 48 s over
    // them), each now refused or left early: a text region naming a million
    // instances, which jbig2dec decodes
    // from the exhausted data (the count is refused before the region is
    // decoded); an intermediate text region of unknown length, which stopped
    // the scan before its count was read, a billion instances (only an
    // immediate generic region may leave its length unknown); globals whose
    // symbol dictionary, its data run out, has jbig2dec go through height
    // classes without symbols one after another (the decoding is left, every
    // block it held freed).
    struct Hostile {
        const char* name;
        std::string globals;
        std::string page;
    };
    const Hostile hostile[] = {
        {"a million instances",
         std::string(
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2c\x04\x00\x03\xff\x00\x00\x00\x05\x00\x00\x00\x05\x4d"
             "\x42\x2e\x35\x39\xcb\x8a\xfc\x46\x2a\xee\x46\x8e\xc1\xc7\xac\x38\x15\xb3\x9f\x42\x65\x92\x2e\x96"
             "\x39\x74\x30\x6d\xdf\xff\xac",
             55),
         std::string(
             "\x00\x00\x00\x01\x30\x00\x01\x00\x00\x00\x13\x00\x08\x00\x78\x00\x00\x00\x28\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x06\x20\x00\x01\x00\x00\x00\x28\x00\x00\x00\x78\x00\x00"
             "\x00\x28\x00\x00\x00\x00\x00\x00\x00\x3d\x00\x00\x00\x10\x00\x00\x00\x0a\xa1\x6d\xf1\x2c\x67\x25"
             "\x44\xc8\xe8\x05\x06\x19\x3b\xbc\x7f\xff\xac\x00\x00\x00\x03\x31\x00\x01\x00\x00\x00\x00",
             94)},
        {"a text region of unknown length", "",
         std::string(
             "\x00\x00\x00\x02\x04\x00\x00\xff\xff\xff\xff\x00\x00\x00\x2e\x00\x00\x00\x04\x1c\x08\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x48\x00\x00\x00\x00\x00\x00\x00\x37\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\xa1\x12\x88\x00\x00",
             55)},
        {"height classes without symbols",
         std::string(
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2c\x04\x00\x03\xff\x00\x00\x00\x05\x00\x00\x00\x05\x4f"
             "\x42\x2e\x35\x39\xcb\x8a\xfc\x46\x2a\xee\x46\x8e\xc1\xc7\xac\x38\x15\xb3\x9f\x42\x65\x92\x2e\x96"
             "\x39\x74\x30\x6d\xdf\xff\xac",
             55),
         std::string(
             "\x00\x00\x00\x01\x30\x00\x01\x00\x00\x00\x13\x00\x00\x00\x78\x00\x00\x00\x28\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x06\x20\x00\x01\x00\x00\x00\x28\x00\x00\x00\x78\x00\x00"
             "\x00\x28\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x00\x0a\xa1\x6d\xf1\x2c\x67\x25\x44"
             "\xc8\xe8\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x06\x19\x3b\xbc\x7f\x76\xff\xac\x00\x00\x00\x03\x32\x00\x01\x00\x00\x00\x00",
             191)},
        // Globals that end inside a segment (its length 738 MB) hid the page's segments from the
        // scan, and a text region naming 0xFFFFFFFF instances went to jbig2dec (1.7 s of CPU,
        // found by fuzzing): the page's segments begin anew after the globals.
        {"a text region after globals that end inside a segment",
         std::string("\x00\x00\x00\x00\x00\x00\x00\x2c\x00\x00\x2c\x04\x00\x03\xff\x00\x00\x00\x05\x00\x00\x00\x05\x4d"
                     "\x42\x2e\x35\x39\xcb\x8a\xfc\x46\x2a\xee\x46\x8e\xc1\xc7\xac\x38\x15\xb3\x9f\x42\x65\x92\x2e\x96"
                     "\x39\x74\x30\x6d\xdf\xff\xac",
                     55),
         std::string("\x00\x00\x00\x01\x30\x00\x01\x00\x00\x00\x13\x00\x00\x00\x78\x00\x00\x00\x28\x00\x00\x00\x00\x00"
                     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x06\x20\x00\x01\x00\x00\x00\x28\x00\x00\x00\x78\x00\x00"
                     "\x00\x28\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"
                     "\xff\xff\xff\xff\xff\xff\xff\xff\x2c\x67\x25\x44\xc8\xe8\x05\x06\x19\x3b\xbc\x7f\xff\xac\x00\x00"
                     "\x00\x03\x31\x00\x01\x00\x00\x00\x00",
                     105)},
    };
    for (const Hostile& h : hostile) {
        for (Globals kind : {Globals::kString, Globals::kFile}) {
            SCOPED_TRACE(h.name);
            const VmValue p = h.globals.empty() ? VM_NULL : paramsWith(job, h.globals, kind);
            const VmValue s = job.string(h.page);
            const Drained d = decodeWith(job, s, p);
            objRelease(job.ctx, s);
            if (p != VM_NULL) objRelease(job.ctx, p);
            EXPECT_EQ(d.end, -2);
            EXPECT_TRUE(d.bytes.empty()) << d.bytes.size() << " bytes";
        }
    }
    // A 1200 dpi A3 page with its region fits the bound: 14032 x 19843 pixels, row by row.
    {
        const std::string page = jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(14032, 19843)) +
                                 jb::segment(2, jb::kImmediateGenericRegion, {}, 1, region);
        const VmValue s = job.string(page);
        const Drained d = decodeWith(job, s, VM_NULL);
        objRelease(job.ctx, s);
        EXPECT_EQ(d.end, -1);
        EXPECT_EQ(d.bytes.size(), size_t(14032 / 8) * 19843);
    }
    // Globals that are neither a string nor a file.
    VmDict* d = vmNewDict(job.ctx, 1, 0);
    dictPutSysName(job.ctx, d, SN_JBIG2Globals, vmInt(3));
    const VmValue s = job.string(symbols->page);
    EXPECT_EQ(decodeWith(job, s, vmVal(d)).end, E_typecheck);
    objRelease(job.ctx, s);
    objRelease(job.ctx, vmVal(d));
    // Through the operator: ioerror at the read.
    job.run("/f (x) /JBIG2Decode filter def { f read } stopped { $error /errorname get } if");
    EXPECT_EQ(job.stack(), "-file- /ioerror");
}

// A symbol or pattern dictionary makes bitmaps from its data, and jbig2dec decodes every pixel of
// them from data that have run out as well: globals of 55 bytes naming 1.4 million symbols took
// 2.6 s of CPU (and the height classes of BadStreamsAndParametersFail, whose 44 bytes decode a 6
// by 64,686,085 symbol, 1.2 s). What a dictionary takes is bounded by its length (2 MiB, and 2
// KiB a byte): both fail at once. Dictionaries of real sizes decode as before: many glyphs, and a
// large symbol.
TEST(Jbig2, DictionariesTakeNoMoreThanTheirDataCanDescribe) {
    FilterJob job;
    const struct {
        const char* name;
        std::string globals;
        std::string page;
    } hostile[] = {
        {"1.4 million symbols from 44 bytes",
         std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2c\x04\x00\x03\xff\x00\x00\x00\x00\x00\x15\xb3\x9f\x42"
                     "\x65\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01\x20\x06\x00\x00\x00\x28\x00\x00\x00\x78\x1b\x00\x00"
                     "\x00\x02\x00\x01\x20\x06\x00",
                     55),
         std::string("\x00\x00\x28\x00\x00\x00\x78\x00\x00\x00\x28\x00\x00\x00\x00\x00\x44\x2c\x25\x67\x00\xc8\xe8\x05"
                     "\x06",
                     25)},
    };
    for (const auto& h : hostile) {
        for (Globals kind : {Globals::kString, Globals::kFile}) {
            SCOPED_TRACE(h.name);
            const VmValue p = paramsWith(job, h.globals, kind);
            const VmValue s = job.string(h.page);
            const Drained d = decodeWith(job, s, p);
            objRelease(job.ctx, s);
            objRelease(job.ctx, p);
            EXPECT_EQ(d.end, -2);
            EXPECT_TRUE(d.bytes.empty()) << d.bytes.size() << " bytes";
        }
    }
    // Written dictionaries: 400 glyphs, and one symbol of 2000 by 1000 pixels (250 KB) placed on
    // the page, decode to the page drawn.
    struct Written {
        const char* name;
        std::vector<jb::Bitmap> symbols;
        uint32_t width, height;
    };
    std::vector<Written> written(2);
    written[0].name = "400 glyphs";
    for (uint32_t i = 0; i < 400; ++i) written[0].symbols.push_back(jb::textLike(6 + i % 9, 8 + i / 80, 30 + i));
    written[0].width = 400;
    written[0].height = 300;
    written[1].name = "one large symbol";
    written[1].symbols.push_back(jb::textLike(2000, 1000, 7));
    written[1].width = 2000;
    written[1].height = 1000;
    for (const Written& w : written) {
        SCOPED_TRACE(w.name);
        std::vector<jb::Instance> placed;
        jb::Bitmap page(w.width, w.height);
        int32_t x = 0, y = 0;
        for (uint32_t k = 0; k < w.symbols.size(); ++k) {
            if (x + int32_t(w.symbols[k].width) > int32_t(w.width)) {
                x = 0;
                y += 16;
            }
            placed.push_back({k, x, y});
            page.draw(w.symbols[k], x, y);
            x += int32_t(w.symbols[k].width) + 1;
        }
        const std::string globals = jb::segment(0, jb::kSymbolDictionary, {}, 0, jb::symbolDictionary(w.symbols, 1));
        const std::string stream =
            jb::segment(1, jb::kPageInformation, {}, 1, jb::pageInformation(w.width, w.height)) +
            jb::segment(2, jb::kImmediateTextRegion, {0}, 1, jb::textRegion(w.width, w.height, 0, 0, placed, w.symbols)) +
            jb::segment(3, jb::kEndOfPage, {}, 1, "");
        const VmValue p = paramsWith(job, globals, Globals::kString);
        const VmValue s = job.string(stream);
        const Drained d = decodeWith(job, s, p);
        objRelease(job.ctx, s);
        objRelease(job.ctx, p);
        EXPECT_EQ(d.end, -1);
        EXPECT_EQ(hex(d.bytes), hex(page.packedInverted()));
    }
}
