// Repair of damaged files: generated damage over small files of each kind
// (classic table, cross-reference stream, object streams), each opened with
// RepairBrokenPDF and giving the pages that remain; the ordering of trailers,
// duplicates, encryption and the files that hold nothing to recover.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "pdftest.h"

using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

const char* const kRepairOn = "<< /RepairBrokenPDF true >> setuserparams ";

// Three pages 100, 101 and 102 wide (objects 10, 11 and 13) with a filler
// between the second and third, so that a cut at half the file keeps the
// first two.
enum Kind { kTable, kStream, kObjStm };
PdfBuilder document(Kind kind) {
    PdfBuilder b;
    b.xrefStream = kind != kTable;
    auto put = [&](int n, const std::string& body) {
        if (kind == kObjStm) b.compressed(5, n, body);
        else b.object(n, body);
    };
    put(1, "<< /Type /Catalog /Pages 2 0 R >>");
    put(2, "<< /Type /Pages /Count 3 /Kids [10 0 R 11 0 R 13 0 R] >>");
    put(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 200] >>");
    put(11, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 101 200] >>");
    b.object(12, "<< /Filler (" + std::string(kind == kObjStm ? 120 : 700, 'x') + ") >>");
    b.object(13, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 102 200] >>");
    b.trailer = "/Root 1 0 R";
    return b;
}

// Opens with repair on: the page count and each page's width ("none" for a
// page that is gone), or the error of the open.
std::string pagesOf(PdfJob& job, const std::string& bytes) {
    job.job().clearStack();
    job.pushBytes(bytes);
    const std::string r = job.eval(std::string(kRepairOn) +
                                   "{ PDFfile } stopped { pop $error /errorname get } { "
                                   "/f exch def f PDFpagecount dup 1 exch 1 exch { "
                                   "f exch { PDFpagebbox pop exch pop exch pop cvi } stopped { pop pop /none } if "
                                   "} for } ifelse");
    return r;
}

std::string replaceStartxref(const std::string& s, const std::string& value) {
    const size_t at = s.rfind("startxref");
    return s.substr(0, at) + "startxref\n" + value + "\n%%EOF\n";
}

// The position just inside the data of the last cross-reference stream.
size_t xrefStreamData(const std::string& s) {
    const size_t type = s.rfind("/Type /XRef");
    return s.find("stream\n", type) + 7;
}

}  // namespace

TEST(PdfRepair, DamagedFilesOpenWithWhatRemains) {
    using Damage = std::function<std::string(const std::string&)>;
    const Damage startxrefPastEnd = [](const std::string& s) {
        return replaceStartxref(s, std::to_string(s.size() + 1000));
    };
    const Damage shifted = [](const std::string& s) {
        const size_t line = s.find('\n') + 1;
        return s.substr(0, line) + "% eighteen bytes.\n" + s.substr(line);
    };
    // The table's entries all wrong, startxref right: the table reads, its objects do not.
    const Damage entriesShifted = [&](const std::string& s) {
        const std::string moved = shifted(s);
        const size_t at = s.rfind("startxref\n") + 10;
        return replaceStartxref(moved, std::to_string(std::stoll(s.substr(at)) + 18));
    };
    const Damage truncatedXref = [](const std::string& s) {
        const size_t type = s.rfind("/Type /XRef");
        if (type != std::string::npos) return s.substr(0, xrefStreamData(s) + 5);
        return s.substr(0, s.rfind("\nxref\n") + 30);  // a classic table loses its trailer with it
    };
    const Damage noEndobj = [](const std::string& s) {
        const size_t at = s.find("endobj", s.find("13 0 obj"));
        return s.substr(0, at) + s.substr(at + 6);
    };
    const Damage halfWithTrailer = [](const std::string& s) {
        return s.substr(0, s.size() / 2) + "\ntrailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n";
    };
    const Damage half = [](const std::string& s) { return s.substr(0, s.size() / 2); };
    const Damage duplicates = [](const std::string& s) {
        return s +
               "10 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 555 200] >>\nendobj\n"
               // Not a header: text before it on its line.
               "junk 11 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 666 200] >> endobj\n"
               "startxref\n0\n%%EOF\n";
    };
    struct Case {
        const char* name;
        const Damage* damage;
        const char* table;  // the result for each kind of file
        const char* stream;
        const char* objStm;
    } cases[] = {
        {"startxref past the end", &startxrefPastEnd, "3 100 101 102", "3 100 101 102", "3 100 101 102"},
        {"every offset shifted", &shifted, "3 100 101 102", "3 100 101 102", "3 100 101 102"},
        {"entries shifted, startxref right", &entriesShifted, "3 100 101 102", "3 100 101 102", "3 100 101 102"},
        {"a truncated cross-reference section", &truncatedXref, "/ioerror", "3 100 101 102", "3 100 101 102"},
        {"an object without endobj", &noEndobj, "3 100 101 102", "3 100 101 102", "3 100 101 102"},
        // The object stream stands after the filler: it is cut away.
        {"cut in half, a trailer appended", &halfWithTrailer, "3 100 101 /none", "3 100 101 /none", "/ioerror"},
        {"cut in half", &half, "/ioerror", "/ioerror", "/ioerror"},
        // The body copy wins over the object stream's too.
        {"duplicate objects", &duplicates, "3 555 101 102", "3 555 101 102", "3 555 101 102"},
    };
    for (const Case& c : cases) {
        for (Kind kind : {kTable, kStream, kObjStm}) {
            SCOPED_TRACE(std::string(c.name) + (kind == kTable ? ", table" : kind == kStream ? ", stream" : ", objstm"));
            const std::string bytes = (*c.damage)(document(kind).build());
            PdfJob job;
            EXPECT_EQ(pagesOf(job, bytes), kind == kTable ? c.table : kind == kStream ? c.stream : c.objStm);
            EXPECT_NE(job.messages().find("%%[ Damaged/invalid PDF file detected ]%%"), std::string::npos);
        }
    }
}

TEST(PdfRepair, WithoutRepairTheDamageIsAnError) {
    const std::string good = document(kTable).build();
    PdfJob job;
    job.pushBytes(replaceStartxref(good, "0"));
    job.run("PDFfile");
    EXPECT_EQ(job.lastError(), "/ioerror");
    EXPECT_EQ(job.messages().find("Attempting repair"), std::string::npos);
}

TEST(PdfRepair, UpdatesWithWrongOffsetsResolveToTheirLatestCopies) {
    PdfBuilder b = document(kTable);
    b.build();
    b.object(11, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 201 200] >>");
    b.build();
    b.object(13, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 302 200] >>");
    b.object(10, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>");
    const std::string three = b.build();
    // Every offset, the /Prev values included, is 7 bytes off.
    const size_t line = three.find('\n') + 1;
    const std::string damaged = three.substr(0, line) + "%xxxxx\n" + three.substr(line);
    PdfJob job;
    EXPECT_EQ(pagesOf(job, damaged), "3 300 201 302");
}

TEST(PdfRepair, TrailersAndHeadersOfEveryForm) {
    const std::string good = document(kTable).build();
    const size_t body = good.find("1 0 obj");
    const std::string head = good.substr(0, body);
    const std::string objects = good.substr(body, good.find("xref\n") - body);
    struct Case {
        const char* name;
        std::string bytes;
        const char* result;
        bool repairFails = true;  // else the repair succeeds and the open fails after it
    } cases[] = {
        // A trailer that cannot be read, before the first one without /Prev.
        {"a damaged first trailer", head + "trailer\n<< /Root [ 1 0 R >>\n" + objects + "trailer\n<< /Root 1 0 R >>\n",
         "/ioerror"},
        // /Prev values that name each other: the ordering ends.
        {"trailers naming each other",
         head + objects + "trailer\n<< /Root 1 0 R >>\nxref\ntrailer\n<< /Root 1 0 R /Prev 99999 >>\nxref\n"
                          "trailer\n<< /Root 1 0 R /Prev 88888 >>\n",
         "3 100 101 102"},
        {"a header with leading blanks and CR line ends",
         [&] {
             std::string s = good;
             const size_t at = s.find("10 0 obj");
             s.replace(at, 8, "\r  10 0 obj\r");
             return replaceStartxref(s, "0");
         }(),
         "3 100 101 102"},
        // A file cut inside its last trailer: the revision before it opens.
        {"a cut last trailer", replaceStartxref(good, "0") + "trailer\n<< /Root 1 0 R /Prev 5 /Si", "3 100 101 102"},
        {"objects but no trailer", head + objects, "/ioerror"},
        // An empty table: the repair succeeds, the open finds no catalog.
        {"a trailer but no object", head + "trailer\n<< /Root 1 0 R >>\nstartxref\n0\n%%EOF\n", "/ioerror", false},
        {"nothing but the header", "%PDF-1.4\n", "/ioerror"},
        {"a displaced header", "garbage before the header\n" + good, "3 100 101 102"},
        {"a trailer whose /Prev is no number", head + objects + "trailer\n<< /Root 1 0 R >>\ntrailer\n<< /Prev /x >>\n",
         "/typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        EXPECT_EQ(pagesOf(job, c.bytes), c.result);
        if (c.result[0] == '/' && c.bytes.size() > 9) {
            EXPECT_EQ(job.messages().find("%%[ Repair failed, aborting file. ]%%") != std::string::npos, c.repairFails)
                << job.messages();
        }
    }
}

TEST(PdfRepair, RepairedStreamsKeepTheirWholeData) {
    // A /Length too small: the repaired file reads up to endstream.
    PdfBuilder b = document(kTable);
    b.stream(20, "", "0123456789abcdef");
    std::string s = b.build();
    const size_t at = s.find("/Length 16");
    s.replace(at, 10, "/Length 4 ");
    PdfJob job;
    job.pushBytes(replaceStartxref(s, "0"));
    EXPECT_EQ(job.eval(std::string(kRepairOn) + "PDFfile pop"), "");
    EXPECT_EQ(job.lastError(), "");
    VmContext* ctx = job.ctx();
    job.pushBytes(replaceStartxref(s, "0"));
    job.run("PDFfile");
    ASSERT_TRUE(pdfIsFile(vmArg(ctx, 0)));
    PdfFile* pf = pdfFileOf(vmArg(ctx, 0));
    EXPECT_TRUE(pf->flags & PDFF_REPAIRED);
    VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 20, 0};
    const VmValue st = pdfResolve(ctx, pf, vmVal(&ref));
    ASSERT_TRUE(pdfIsStream(st));
    const VmValue data = pdfReadStreamString(ctx, pf, st, 0, 0);
    ASSERT_TRUE(vmIsType(data, VT_STRING));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vmStr(data)->chars), size_t(vmObj(data)->length)), "0123456789abcdef");
    objRelease(ctx, data);
    objRelease(ctx, st);
    job.job().clearStack();
}

TEST(PdfRepair, EncryptedObjectStreamsAreReadWithThePassword) {
    for (const char* cfm : {"V2", "AESV2"}) {
        SCOPED_TRACE(cfm);
        PdfBuilder b = document(kObjStm);
        b.enc.v = 4;
        b.enc.r = 4;
        b.enc.keyBits = 128;
        b.enc.cfm = cfm;
        b.enc.user = "user";
        b.enc.owner = "owner";
        const std::string damaged = replaceStartxref(b.build(), "0");
        PdfJob job;
        job.pushBytes(damaged);
        const std::string r = job.eval(std::string(kRepairOn) + "(user) cvn PDFfile /f exch def f PDFpagecount "
                                                                "f 1 PDFpagebbox pop exch pop exch pop cvi");
        EXPECT_EQ(r, "3 100");
        EXPECT_EQ(job.lastError(), "") << job.messages();
        // A wrong password fails the repair with the handler's error.
        PdfJob wrong;
        wrong.pushBytes(damaged);
        wrong.run(std::string(kRepairOn) + "(nope) cvn PDFfile");
        EXPECT_EQ(wrong.lastError(), "/invalidaccess");
    }
}

TEST(PdfRepair, TheSameNumberInTheBodyAndInAnObjectStreamGivesTheBodyCopy) {
    PdfBuilder b = document(kObjStm);
    std::string s = b.build();
    // The body copy stands before the object stream; it still wins.
    const size_t at = s.find("12 0 obj");
    s.insert(at, "11 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 444 200] >>\nendobj\n");
    PdfJob job;
    EXPECT_EQ(pagesOf(job, replaceStartxref(s, "0")), "3 100 444 102");
}

// A body is read up to its "endobj": a line inside it that looks like a
// header (in a string here) does not cut it short.
TEST(PdfRepair, ABodyIsReadUpToItsEndobj) {
    PdfBuilder b = document(kTable);
    b.object(20, "<< /Text (one line\n30 0 obj\nand more) >>");
    b.object(21, "<< /Text (a\n31 0 obj) /Last true >>");
    PdfJob job;
    job.pushBytes(replaceStartxref(b.build(), "0"));
    job.run(std::string(kRepairOn) + "PDFfile");
    ASSERT_EQ(job.lastError(), "") << job.messages();
    PdfFile* pf = pdfFileOf(vmArg(job.ctx(), 0));
    for (const auto& [n, text] : {std::pair<int, const char*>{20, "(one line\\01230 0 obj\\012and more)"}, {21, "(a\\01231 0 obj)"}}) {
        SCOPED_TRACE(n);
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
        const VmValue v = pdfResolve(job.ctx(), pf, vmVal(&ref));
        ASSERT_TRUE(vmIsType(v, VT_DICT));
        EXPECT_EQ(vmtest::show(job.ctx(), dictGet(job.ctx(), vmDictOf(v), nameFromCString(job.ctx(), "Text"))), text);
        objRelease(job.ctx(), v);
    }
    job.job().clearStack();
}

// Of a body copy and two object streams' copies the body's stays, however
// many copies follow it.
TEST(PdfRepair, TheBodyCopyWinsOverEveryObjectStreamCopy) {
    PdfBuilder b = document(kObjStm);
    std::string s = b.build();
    // A later object stream (60, after 5 in the list) with its own copy of 11.
    const std::string data = "11 0\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 555 200] >>";
    const std::string later = "60 0 obj\n<< /Type /ObjStm /N 1 /First 5 /Length " + std::to_string(data.size()) +
                              " >>\nstream\n" + data + "\nendstream\nendobj\n";
    s.insert(s.find("12 0 obj"), later);
    PdfJob streams;
    EXPECT_EQ(pagesOf(streams, replaceStartxref(s, "0")), "3 100 101 102");
    s.insert(s.find("12 0 obj"), "11 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 444 200] >>\nendobj\n");
    PdfJob job;
    EXPECT_EQ(pagesOf(job, replaceStartxref(s, "0")), "3 100 444 102");
}

// An object stream's pairs are read from its data whatever /First says; its
// /N and /Length must be integers (a reference read through what the scan
// found), else the repair fails with typecheck.
TEST(PdfRepair, ObjectStreamEntriesAreCheckedAndTheirPairsRead) {
    PdfBuilder b = document(kTable);
    b.xrefStream = true;
    b.compressed(5, 30, "(thirty)");
    b.compressed(5, 31, "(thirty-one)");
    const std::string sound = replaceStartxref(b.build(), "0");
    const size_t dict = sound.find("/Type /ObjStm");
    ASSERT_NE(dict, std::string::npos);
    const size_t dictEnd = sound.find(">>", dict);
    const std::string entries = sound.substr(dict, dictEnd - dict);
    auto entryText = [&](const char* key) {
        const size_t k = entries.find(key);
        size_t e = k + std::strlen(key) + 1;
        while (e < entries.size() && entries[e] != ' ' && entries[e] != '/') ++e;
        return entries.substr(k, e - k);
    };
    const std::string length = entryText("/Length");
    auto with = [&](const std::string& from, const std::string& to, const std::string& extra = "") {
        std::string e = entries;
        e.replace(e.find(from), from.size(), to);
        std::string out = sound.substr(0, dict) + e + sound.substr(dictEnd);
        out.insert(out.find("1 0 obj"), extra);
        return out;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
        int kind;            // of object 30's table entry
        const char* object;  // object 30 as read
    } cases[] = {
        {"sound", sound, "", 2, "(thirty)"},
        {"no /First", with(entryText("/First"), ""), "", 2, "error"},
        {"/Length a name", with(length, "/Length /L"), "/typecheck", 0, ""},
        {"/N a name", with(entryText("/N"), "/N /two"), "/typecheck", 0, ""},
        {"no /N", with(entryText("/N"), ""), "/typecheck", 0, ""},
        {"/Length a reference", with(length, "/Length 40 0 R", "40 0 obj\n" + length.substr(8) + "\nendobj\n"), "", 2,
         "(thirty)"},
        {"/Length a reference to nothing", with(length, "/Length 41 0 R"), "/typecheck", 0, ""},
        {"/Filter a reference", with("/Filter /FlateDecode", "/Filter 42 0 R", "42 0 obj\n/FlateDecode\nendobj\n"), "",
         2, "(thirty)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfJob job;
        job.pushBytes(c.bytes);
        job.run(std::string(kRepairOn) + "PDFfile");
        EXPECT_EQ(job.lastError(), c.error) << job.messages();
        if (!job.lastError().empty()) continue;
        ASSERT_TRUE(pdfIsFile(vmArg(job.ctx(), 0)));
        PdfFile* pf = pdfFileOf(vmArg(job.ctx(), 0));
        ASSERT_GT(pf->xref->count, 30);
        EXPECT_EQ(pf->xref->entries[30].kind, c.kind);
        EXPECT_EQ(pf->xref->entries[30].pos, 5);
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 30, 0};
        const VmValue v = pdfResolve(job.ctx(), pf, vmVal(&ref));
        EXPECT_EQ(vmIsCode(v) ? "error" : vmtest::show(job.ctx(), v), c.object);
        if (vmIsHeap(v) && !vmIsCode(v)) objRelease(job.ctx(), v);
        job.job().clearStack();
    }
}

TEST(PdfRepair, ADamagedContentStreamPaintsWhatItHolds) {
    // Hexadecimal content with a byte that is no digit half way: the filter fails there.
    auto hex = [](const std::string& t) {
        static const char digits[] = "0123456789abcdef";
        std::string h;
        for (unsigned char c : t) {
            h += digits[c >> 4];
            h += digits[c & 15];
            if (h.size() % 80 == 0) h += '\n';
        }
        return h;
    };
    std::string text;
    for (int i = 0; i < 1000; ++i) text += std::to_string(i % 190) + " " + std::to_string(i % 90) + " 5 5 re f\n";
    const std::string content = hex(text) + "\n(damage)\n" + hex(text) + ">";
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
    b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Resources << >> /Contents 5 0 R >>");
    b.stream(5, "/Filter /ASCIIHexDecode", content);
    b.trailer = "/Root 1 0 R";
    const std::string bytes = b.build();
    PdfJob off;
    off.installShfillTracer();
    off.runPage(bytes);
    EXPECT_EQ(off.lastError(), "/ioerror");
    PdfJob on;
    on.installShfillTracer();
    on.job().run(kRepairOn);
    const std::string trace = on.runPage(bytes);
    EXPECT_EQ(on.lastError(), "") << on.messages();
    EXPECT_NE(on.messages().find("%%[ Warning: Error reading content stream, the rest is ignored ]%%"), std::string::npos)
        << on.messages();
    // The rectangles before the damage are painted, not those after it.
    size_t fills = 0;
    for (size_t at = trace.find("fill"); at != std::string::npos; at = trace.find("fill", at + 1)) ++fills;
    EXPECT_GE(fills, 900u);
    EXPECT_LE(fills, 1000u);
}

TEST(PdfRepair, TheDamagedSuiteFilesOpenWithTheirPages) {
    struct Case {
        const char* file;
        int pages;
    } cases[] = {
        {"bad-startxref--truetype-text-cairo.pdf", 1},
        {"content-flip--type1-text-objstm.pdf", 3},
        {"truncated-half--cff-text-dvips.pdf", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string bytes = pdftest::readFile(pdftest::testFile(std::string("pdf-damaged/") + c.file));
        ASSERT_FALSE(bytes.empty());
        PdfJob job;
        job.pushBytes(bytes);
        const std::string r = job.eval(std::string(kRepairOn) +
                                       "PDFfile /f exch def f PDFpagecount "
                                       "1 1 f PDFpagecount { f exch PDFpagebbox pop pop pop pop } for");
        EXPECT_EQ(job.lastError(), "");
        EXPECT_EQ(r, std::to_string(c.pages));
        // Every page runs (the content of a damaged page up to its damage).
        for (int page = 1; page <= c.pages; ++page) {
            SCOPED_TRACE(page);
            PdfJob run;
            run.installShfillTracer();
            run.job().run(kRepairOn);
            run.runPage(bytes, page);
            EXPECT_EQ(run.lastError(), "") << run.messages();
        }
    }
}
