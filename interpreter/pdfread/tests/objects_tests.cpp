// Object loading: generations, numbers out of range, object streams and
// their cache limit, hybrid files, stream lengths and the /Crypt filter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "devices.h"
#include "vmsubsystems.h"
#include "pdftest.h"

using pdftest::PdfBuilder;
using pdftest::PdfJob;

namespace {

struct Opened {
    PdfJob job;
    PdfFile* pf = nullptr;
    explicit Opened(const std::string& bytes, const std::string& password = "") {
        job.pushBytes(bytes);
        job.run(password.empty() ? "PDFfile" : "(" + password + ") cvn PDFfile");
        if (job.lastError().empty() && pdfIsFile(vmArg(job.ctx(), 0))) pf = pdfFileOf(vmArg(job.ctx(), 0));
    }
    ~Opened() { job.job().clearStack(); }
    // Object n as text: "empty", "null", an error name or the object shown.
    std::string object(int n, int gen = 0) {
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, gen};
        const VmValue v = pdfResolve(job.ctx(), pf, vmVal(&ref));
        std::string s;
        if (v == VM_EMPTY) s = "empty";
        else if (vmIsCode(v)) s = "error " + std::to_string(int(v));
        else if (pdfIsStream(v)) s = "stream";
        else s = vmtest::show(job.ctx(), v);
        if (vmIsHeap(v) && !vmIsCode(v)) objRelease(job.ctx(), v);
        return s;
    }
    // An entry of dictionary n, shown ("?" when n is no dictionary).
    std::string entry(int n, const char* key) {
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
        const VmValue v = pdfResolve(job.ctx(), pf, vmVal(&ref));
        std::string s = "?";
        if (vmIsType(v, VT_DICT)) s = vmtest::show(job.ctx(), dictGet(job.ctx(), vmDictOf(v), nameFromCString(job.ctx(), key)));
        if (vmIsHeap(v) && !vmIsCode(v)) objRelease(job.ctx(), v);
        return s;
    }
    // The raw (undecoded) data of stream n as read whole into a string.
    std::string raw(int n) {
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
        const VmValue v = pdfResolve(job.ctx(), pf, vmVal(&ref));
        if (!pdfIsStream(v)) return "?";
        const VmValue s = pdfReadRawStream(job.ctx(), pf, v);
        objRelease(job.ctx(), v);
        if (vmIsCode(s)) return "error " + std::to_string(int(s));
        std::string out(reinterpret_cast<char*>(vmStr(s)->chars), size_t(vmObj(s)->length));
        objRelease(job.ctx(), s);
        return out;
    }
    std::string data(int n) {
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, n, 0};
        const VmValue v = pdfResolve(job.ctx(), pf, vmVal(&ref));
        if (!pdfIsStream(v)) return "?";
        const VmValue s = pdfReadStreamString(job.ctx(), pf, v, 0, 0);
        objRelease(job.ctx(), v);
        if (vmIsCode(s)) return "error " + std::to_string(int(s));
        std::string out(reinterpret_cast<char*>(vmStr(s)->chars), size_t(vmObj(s)->length));
        objRelease(job.ctx(), s);
        return out;
    }
};

void catalog(PdfBuilder& b) {
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
    b.trailer = "/Root 1 0 R";
}

}  // namespace

TEST(PdfObjects, GenerationsNumbersAndKinds) {
    PdfBuilder b;
    catalog(b);
    b.object(7, "(seven)");
    std::string bytes = b.build();
    // Object 7's entry with a type byte that is neither n nor f.
    const size_t at = bytes.find(" 00000 n\r\n", bytes.find("xref"));
    size_t seventh = at;
    for (int i = 0; i < 2; ++i) seventh = bytes.find(" 00000 n\r\n", seventh + 1);
    bytes[seventh + 7] = 'x';
    Opened o(bytes);
    ASSERT_TRUE(o.pf);
    EXPECT_EQ(o.object(7), "(seven)");
    EXPECT_EQ(o.object(7, 1), "empty");       // another generation
    EXPECT_EQ(o.object(8), "null");           // the table's entry count
    EXPECT_EQ(o.object(5), "empty");          // listed by no section
    EXPECT_EQ(o.object(-1), "null");
}

TEST(PdfObjects, AReferenceIsMadeOnlyFromTwoIntegers) {
    PdfJob job;
    VmContext* ctx = job.ctx();
    VmReal half{{1, 0, VT_REAL, 0, 0, 0}, 0.5f};
    struct Case {
        const char* name;
        VmValue objNum, gen;
        bool made;
    } cases[] = {
        {"two integers", vmInt(12), vmInt(3), true},
        {"a real generation", vmInt(12), vmVal(&half), false},
        {"a null object number", VM_NULL, vmInt(0), false},
        {"a name", nameFromCString(ctx, "R"), vmInt(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VmValue r = vmSubsystems().pdfNewReference(ctx, c.objNum, c.gen);
        if (!c.made) {
            EXPECT_EQ(r, VM_NULL);
            continue;
        }
        ASSERT_TRUE(pdfIsRef(r));
        EXPECT_EQ(pdfRefOf(r)->objNum, 12);
        EXPECT_EQ(pdfRefOf(r)->gen, 3);
        EXPECT_NE(vmObj(r)->attrs & A_GLOBAL, 0u);
        objRelease(ctx, r);
    }
}

TEST(PdfObjects, TheInfoAndCatalogStepsOfOpening) {
    struct Case {
        const char* name;
        const char* catalog;  // object 1
        const char* trailerExtra;
        bool repair;
        const char* error;     // "" when the file opens
        const char* message;   // a line the open writes, or ""
        float version;
        bool pdfWriter;
        bool optionalContent;
    } cases[] = {
        {"plain", "<< /Type /Catalog /Pages 2 0 R >>", "", false, "", "", 1.4f, false, false},
        {"a producer naming the writer", "<< /Type /Catalog /Pages 2 0 R >>", "/Info 5 0 R", false, "", "", 1.4f, true,
         false},
        {"/Info no dictionary", "<< /Type /Catalog /Pages 2 0 R >>", "/Info 6 0 R", false, "/ioerror", "", 0, false, false},
        {"/Info no dictionary, repaired", "<< /Type /Catalog /Pages 2 0 R >>", "/Info 6 0 R", true, "",
         "%%[ Warning: Invalid PDF /Info dictionary, ignoring. ]%%\n", 1.4f, false, false},
        {"a catalog /Version name", "<< /Type /Catalog /Pages 2 0 R /Version /1.7 >>", "", false, "", "", 1.7f, false,
         false},
        {"a lower catalog /Version", "<< /Type /Catalog /Pages 2 0 R /Version 1.2 >>", "", false, "", "", 1.4f, false,
         false},
        {"/Pages a number", "<< /Type /Catalog /Pages 2 >>", "", false, "/ioerror", "", 0, false, false},
        {"optional content", "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [] /D << >> >> >>", "", false, "",
         "", 1.4f, false, true},
        {"optional content without /D", "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [] >> >>", "", false,
         "", "%%[ Missing required Optional Content key (/D) ]%%\n%%[ Optional Content processing will be disabled. ]%%\n",
         1.4f, false, false},
        {"a /D of the wrong type", "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [] /D 3 >> >>", "", false,
         "/typecheck", "", 0, false, false},
        {"/OCProperties no dictionary", "<< /Type /Catalog /Pages 2 0 R /OCProperties [] >>", "", false, "/ioerror", "",
         0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        b.version = "1.4";
        b.object(1, c.catalog);
        b.object(2, "<< /Type /Pages /Count 0 /Kids [] >>");
        b.object(5, "<< /Producer (Acme PDFWriter 2.1) >>");
        b.object(6, "(no info)");
        b.trailer = std::string("/Root 1 0 R ") + c.trailerExtra;
        PdfJob job;
        if (c.repair) job.run("<< /RepairBrokenPDF true >> setuserparams");
        job.pushBytes(b.build());
        job.run("PDFfile");
        EXPECT_EQ(job.lastError(), c.error);
        if (*c.message) {
            EXPECT_NE(job.messages().find(c.message), std::string::npos) << job.messages();
        }
        if (*c.error || !pdfIsFile(vmArg(job.ctx(), 0))) continue;
        PdfFile* pf = pdfFileOf(vmArg(job.ctx(), 0));
        EXPECT_FLOAT_EQ(pf->version, c.version);
        EXPECT_EQ((pf->flags & PDFF_PDFWRITER) != 0, c.pdfWriter);
        EXPECT_EQ(pf->ocProperties != VM_EMPTY, c.optionalContent);
        EXPECT_EQ(pf->ocDefault != VM_EMPTY, c.optionalContent);
        job.job().clearStack();
    }
}

TEST(PdfObjects, ObjectStreamsAndTheirFaults) {
    PdfBuilder b;
    b.xrefStream = true;
    catalog(b);
    b.compressed(20, 21, "(in a stream)");
    b.compressed(20, 22, "[1 2 3]");
    std::string bytes = b.build();
    {
        Opened o(bytes);
        ASSERT_TRUE(o.pf);
        EXPECT_EQ(o.object(21), "(in a stream)");
        EXPECT_EQ(o.object(22, 7), "[1 2 3]");  // the generation of a compressed object is not compared
    }
    {
        // An index beyond /N.
        std::string bad = bytes;
        bad.replace(bad.find("/N 2"), 4, "/N 1");
        Opened o(bad);
        ASSERT_TRUE(o.pf);
        EXPECT_EQ(o.object(22), "error 114");
    }
    {
        // The object stream's own entry: another compressed object, a free
        // entry, or an in-use object that is no stream.
        struct Case {
            const char* name;
            PdfXrefEntry entry;
        } cases[] = {{"compressed", {22, 0, 2}}, {"free", {0, 0, 0}}, {"no stream", {-1, 0, 1}}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Opened o(bytes);
            ASSERT_TRUE(o.pf);
            PdfXrefEntry e = c.entry;
            if (e.pos < 0) e.pos = o.pf->xref->entries[1].pos;  // the catalog
            o.pf->xref->entries[20] = e;
            EXPECT_EQ(o.object(21), "error 178");
        }
    }
    {
        // An /N past the pairs the stream holds: the offset table runs into
        // the objects, and every object of the stream fails, the first too.
        std::string bad = bytes;
        bad.replace(bad.find("/N 2"), 4, "/N 3");
        Opened o(bad);
        ASSERT_TRUE(o.pf);
        EXPECT_EQ(o.object(21), "error 114");
        EXPECT_EQ(o.object(22), "error 114");
    }
}

TEST(PdfObjects, AClassicEntryLineIsFoundPastTheBlanksBeforeIt) {
    // Object 9 holds, inside a string, blanks and then a copy of object 7's
    // entry line; object 7's entry is pointed there, unparsed, as a table
    // line padded with blanks would leave it.
    struct Case {
        int blanks;
        const char* result;
    } cases[] = {{0, "(seven)"}, {1, "(seven)"}, {10, "(seven)"}, {12, "(seven)"}, {25, "(seven)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blanks);
        PdfBuilder b;
        catalog(b);
        b.object(7, "(seven)");
        b.object(9, "(" + std::string(size_t(c.blanks), c.blanks % 2 ? ' ' : '\r') + "XXXXXXXXXX 00000 n\r\n)");
        std::string bytes = b.build();
        char offset[16];
        std::snprintf(offset, sizeof offset, "%010zu", bytes.find("7 0 obj"));
        const size_t line = bytes.find("XXXXXXXXXX");
        bytes.replace(line, 10, offset);
        Opened o(bytes);
        ASSERT_TRUE(o.pf);
        o.pf->xref->entries[7] = PdfXrefEntry{int64_t(line - size_t(c.blanks)), -1, -1};
        EXPECT_EQ(o.object(7), c.result);
    }
}

TEST(PdfObjects, ADamagedClassicEntryIsReportedOrFailsByRepair) {
    // Object 7's line is damaged; objects 7 and 8 are asked for on their own
    // (the open parsed their block with the catalog's, so they are set back).
    struct Case {
        bool repair;
        int asked;
        int error;             // of the entry's information
        bool warned;           // the warning naming object 7
    } cases[] = {
        {false, 7, E_syntaxerror, false},
        {false, 8, E_syntaxerror, false},
        {true, 7, E_syntaxerror, false},  // the block stopped at the entry asked for
        {true, 8, 0, true},               // it stopped before: a warning, the entry stays unknown
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.repair) + " " + std::to_string(c.asked));
        PdfBuilder b;
        catalog(b);
        b.object(7, "(seven)");
        b.object(8, "(eight)");
        std::string bytes = b.build();
        Opened o(bytes);
        ASSERT_TRUE(o.pf);
        if (c.repair) o.job.run("<< /RepairBrokenPDF true >> setuserparams");
        // Entries 7 and 8 back to their unparsed lines, and line 7 spoilt.
        const int64_t line7 = int64_t(bytes.find("\n7 2\n", bytes.find("xref\n")) + 5);
        ASSERT_EQ(bytes.substr(size_t(line7) + 11, 5), "00000");
        // The damage: entry 7 points one byte into its line, where no offset of
        // ten digits and no blanks stand.
        o.pf->xref->entries[7] = PdfXrefEntry{line7 + 1, -1, -1};
        o.pf->xref->entries[8] = PdfXrefEntry{line7 + 20, -1, -1};
        o.job.job().messages.clear();
        int kind = -9;
        int64_t position = 0;
        int32_t gen = 0;
        const int e = pdfXrefEntryInfo(o.job.ctx(), o.pf, c.asked, &kind, &position, &gen);
        EXPECT_EQ(e, c.error);
        EXPECT_EQ(o.job.messages().find("%%[ Warning: Could not load xref object 7 ]%%\n%%[ Attempting recovery... ]%%\n") !=
                      std::string::npos,
                  c.warned)
            << o.job.messages();
        if (c.warned) {
            EXPECT_EQ(kind, 3);
        }
        EXPECT_EQ(o.object(c.asked), "empty");
    }
}

TEST(PdfObjects, TheObjectStreamCacheLimitFromTheEnvironment) {
    struct Case {
        const char* value;
        int64_t limit;
    } cases[] = {{nullptr, 52428800}, {"0", 52428800}, {"-5", 52428800}, {"12abc", 52428800}, {"4096", 4096}};
    for (const Case& c : cases) {
        if (c.value) setenv("Q3_CSTREAMCACHE_B", c.value, 1);
        else unsetenv("Q3_CSTREAMCACHE_B");
        EXPECT_EQ(pdfStreamCacheLimit(), c.limit) << (c.value ? c.value : "unset");
    }
    // Two object streams larger than the limit, used in turn, decode again each time.
    setenv("Q3_CSTREAMCACHE_B", "8", 1);
    PdfBuilder b;
    b.xrefStream = true;
    catalog(b);
    b.compressed(20, 21, "(first stream)");
    b.compressed(30, 31, "(second stream)");
    Opened o(b.build());
    ASSERT_TRUE(o.pf);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(o.object(21), "(first stream)");
        EXPECT_EQ(o.object(31), "(second stream)");
    }
    unsetenv("Q3_CSTREAMCACHE_B");
}

TEST(PdfObjects, HybridFilesPreferTheirTable) {
    // A classic table whose trailer names a cross-reference stream for the
    // objects kept in an object stream; the table's own entry for 7 wins.
    PdfBuilder s;
    s.xrefStream = true;
    catalog(s);
    s.compressed(20, 7, "(from the stream)");
    s.compressed(20, 8, "(only in the stream)");
    std::string bytes = s.build();
    const size_t sx = bytes.rfind("startxref\n");
    const std::string stm = bytes.substr(sx + 10, bytes.find('\n', sx + 10) - sx - 10);
    const size_t seven = bytes.size();
    bytes += "7 0 obj\n(from the table)\nendobj\n";
    const size_t x = bytes.size();
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", seven);
    bytes += "xref\n7 1\n" + std::string(line) + "trailer\n<< /Size 23 /Root 1 0 R /XRefStm " + stm +
             " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    Opened o(bytes);
    ASSERT_TRUE(o.pf);
    EXPECT_EQ(o.object(7), "(from the table)");
    EXPECT_EQ(o.object(8), "(only in the stream)");
}

TEST(PdfObjects, AHybridStreamMayListObjectsPastTheTablesSize) {
    // The classic trailer's /Size covers only what older readers need; the
    // stream it names holds 25 in an object stream, and a bait 25 lies later
    // in the file for a repair to find.
    PdfBuilder s;
    s.xrefStream = true;
    catalog(s);
    s.compressed(20, 25, "(from the stream)");
    const std::string bytes = s.build() + "25 0 obj\n(bait)\nendobj\n";
    Opened o(pdftest::hybridFile(bytes, {{9, "(in the table)"}}, 10, "/Root 1 0 R"));
    ASSERT_TRUE(o.pf);
    EXPECT_EQ(o.object(25), "(from the stream)");
    EXPECT_EQ(o.object(9), "(in the table)");
}

TEST(PdfObjects, HybridChainsOfSeveralUpdatesReadEverySection) {
    // Each trailer's hidden stream is read before its /Prev; a stream two
    // trailers name, or the /Prev a hidden stream carries as well, neither
    // fails the chain (which would send the file to repair and its stale
    // Pages object). A stale copy of object 2 lies in the body.
    struct Case {
        int updates;
        bool ownStream, streamPrev;
    } cases[] = {{1, false, false}, {2, false, false}, {3, false, false}, {2, true, false},
                 {2, true, true},   {3, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.updates) + (c.ownStream ? " own stream" : "") + (c.streamPrev ? " with /Prev" : ""));
        Opened o(pdftest::hybridChain(c.updates, c.ownStream, c.streamPrev, "<< /Producer (chain) >>"));
        ASSERT_TRUE(o.pf) << o.job.lastError();
        EXPECT_EQ(o.pf->flags & PDFF_REPAIRED, 0u);
        EXPECT_EQ(o.entry(2, "MediaBox"), "[0 0 200 300]");
        EXPECT_EQ(o.data(5), "0 0 1 rg 100 150 80 80 re f");
        const std::string contents = o.entry(3, "Contents");
        EXPECT_EQ(pdftest::count(contents, "-obj-"), c.ownStream && c.updates >= 2 ? 3 : 2) << contents;
        if (c.ownStream && c.updates >= 2) EXPECT_EQ(o.data(8), "0 0.6 0 rg 20 200 60 60 re f");
        EXPECT_EQ(o.data(4).find("120 250") != std::string::npos, c.updates == 3) << o.data(4);
    }
}

TEST(PdfObjects, AHiddenStreamsPrevIsTakenOnlyByATrailerWithoutOne) {
    // The classic trailer names its stream and nothing older; the stream's
    // own /Prev leads to the original.
    std::string f = pdftest::hybridChain(1, false, false, "<< >>");
    const size_t x0 = f.find("xref\n");
    const std::string prev = "/Prev " + std::to_string(x0) + " ";
    // The update's trailer loses its /Prev, the stream before it gains one.
    const size_t inTrailer = f.rfind(prev);
    ASSERT_NE(inTrailer, std::string::npos);
    f.erase(inTrailer, prev.size());
    f.insert(f.rfind("/W [1 4 2]"), prev);
    const size_t sx = f.rfind("startxref\n") + 10;
    f.replace(sx, f.find('\n', sx) - sx, std::to_string(f.rfind("xref\n", sx - 11)));
    Opened o(f);
    ASSERT_TRUE(o.pf) << o.job.lastError();
    EXPECT_EQ(o.pf->flags & PDFF_REPAIRED, 0u);
    EXPECT_EQ(o.entry(2, "MediaBox"), "[0 0 200 300]");
    EXPECT_EQ(o.data(5), "0 0 1 rg 100 150 80 80 re f");
}

TEST(PdfObjects, AHybridTableFreeEntryGivesWayToItsStream) {
    // The table of a hybrid section lists what its stream holds as free (so
    // that older readers skip it): the stream's row is taken. An entry the
    // table lists in use keeps the table's object; a newer section's free
    // entry keeps an older stream's object out.
    PdfBuilder s;
    s.xrefStream = true;
    catalog(s);
    s.compressed(20, 7, "(seven from the stream)");
    s.compressed(20, 8, "(eight from the stream)");
    s.compressed(20, 9, "(nine from the stream)");
    const std::string bytes = s.build();
    Opened o(pdftest::hybridFile(bytes, {{7, "free"}, {8, "(eight from the table)"}}, 23, "/Root 1 0 R"));
    ASSERT_TRUE(o.pf);
    EXPECT_EQ(o.object(7), "(seven from the stream)");
    EXPECT_EQ(o.object(8), "(eight from the table)");
    EXPECT_EQ(o.object(9), "(nine from the stream)");
    // A plain update that frees 9 over the hybrid section.
    std::string hybrid = pdftest::hybridFile(bytes, {{7, "free"}}, 23, "/Root 1 0 R");
    const size_t sx = hybrid.rfind("startxref\n") + 10;
    const std::string last = hybrid.substr(sx, hybrid.find('\n', sx) - sx);
    const size_t x = hybrid.size();
    hybrid += "xref\n9 1\n0000000000 00001 f\r\ntrailer\n<< /Size 23 /Root 1 0 R /Prev " + last +
              " >>\nstartxref\n" + std::to_string(x) + "\n%%EOF\n";
    Opened freed(hybrid);
    ASSERT_TRUE(freed.pf);
    EXPECT_EQ(freed.object(7), "(seven from the stream)");
    EXPECT_EQ(freed.object(9, 1), "null");
}

TEST(PdfObjects, StreamLengths) {
    PdfBuilder b;
    catalog(b);
    b.object(30, "<< /Length 0 >>\nstream\nhidden data\nendstream");
    b.object(31, "<< /Length 0 >>\nstream\nendstream");
    b.object(32, "<< /Length 40 0 R >>\nstream\nabcdef\nendstream");
    b.object(40, "6");
    b.object(33, "<< /Length (x) >>\nstream\nabc\nendstream");
    Opened o(b.build());
    ASSERT_TRUE(o.pf);
    EXPECT_EQ(o.data(30), "hidden data\n");
    EXPECT_EQ(o.data(31), "\n");  // the line end after "stream"
    EXPECT_EQ(o.data(32), "abcdef");
    EXPECT_EQ(o.data(33), "error 178");
    // Read raw into a string: an empty stream is empty, hidden data are kept.
    EXPECT_EQ(o.raw(30), "hidden data\n");
    EXPECT_EQ(o.raw(31), "");
    EXPECT_EQ(o.raw(32), "abcdef");
    EXPECT_EQ(o.raw(33), "error 178");
}

TEST(PdfObjects, OneFilterResolvesItsNameAndItsParameters) {
    PdfBuilder b;
    catalog(b);
    b.object(40, "/AHx");
    b.object(41, "6");
    b.object(42, "<< /Predictor 1 /Columns 41 0 R >>");
    b.object(43, "(AHx)");
    Opened o(b.build());
    ASSERT_TRUE(o.pf);
    VmContext* ctx = o.job.ctx();
    VmPdfRef nameRef{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 40, 0};
    VmPdfRef paramsRef{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 42, 0};
    VmPdfRef stringRef{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 43, 0};
    const VmValue params = pdfResolve(ctx, o.pf, vmVal(&paramsRef));
    ASSERT_TRUE(vmIsType(params, VT_DICT));
    VmArray* one = vmNewArray(ctx, 1, 0);
    ASSERT_TRUE(one);
    one->elems[0] = VM_NULL;
    struct Case {
        const char* name;
        VmValue filter, parms;
        const char* result;
    } cases[] = {
        {"a name by reference", vmVal(&nameRef), VM_EMPTY, "Hello!"},
        {"parameters by reference", nameFromCString(ctx, "AHx"), vmVal(&paramsRef), "Hello!"},
        {"a parameter reference inside", nameFromCString(ctx, "AHx"), params, "Hello!"},
        {"a string for a name", vmVal(&stringRef), VM_NULL, "error 178"},
        {"an array of parameters", nameFromCString(ctx, "AHx"), vmVal(one), "error 178"},
        {"crypt over plain data", nameFromCString(ctx, "Crypt"), VM_NULL, "48656c6c6f21>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VmString* text = vmNewStringFromC(ctx, "48656c6c6f21>");
        const VmValue source = fileOpenString(ctx, text, 0);
        objRelease(ctx, vmVal(text));
        ASSERT_FALSE(vmIsCode(source));
        const VmValue f = pdfApplyOneFilter(ctx, o.pf, source, c.filter, c.parms);
        objRelease(ctx, source);
        std::string got;
        if (vmIsCode(f)) {
            got = "error " + std::to_string(int(f));
        } else {
            for (int ch; (ch = fileGetc(ctx, vmFileOf(f))) >= 0;) got.push_back(char(ch));
            objRelease(ctx, f);
        }
        EXPECT_EQ(got, c.result);
    }
    // The reference inside the parameters was replaced by its integer.
    EXPECT_EQ(vmtest::show(ctx, dictGet(ctx, vmDictOf(params), nameFromCString(ctx, "Columns"))), "6");
    objRelease(ctx, vmVal(one));
    objRelease(ctx, params);
}

TEST(PdfObjects, StreamFiltersUpToAStopFilter) {
    // "Hello!" in hexadecimal, and that text in hexadecimal again.
    const std::string once = "48656c6c6f21>";
    const std::string twice = "3438363536633663366632313e>";
    const std::string typecheck = "error " + std::to_string(E_typecheck);
    const std::string rangecheck = "error " + std::to_string(E_rangecheck);
    struct Case {
        const char* name;
        std::string entries, data;
        const char* stop;
        std::string result;
    } cases[] = {
        {"no filter", "", once, nullptr, once},
        {"one name", "/Filter /AHx", once, nullptr, "Hello!"},
        {"a chain", "/Filter [/AHx /ASCIIHexDecode]", twice, nullptr, "Hello!"},
        {"stopped at the second", "/Filter [/AHx /RL]", "0548656c6c6f2180>", "RunLengthDecode", "\x05Hello!\x80"},
        {"not stopped", "/Filter [/AHx /RL]", "0548656c6c6f2180>", nullptr, "Hello!"},
        {"stopped at the first", "/Filter [/AHx /AHx]", twice, "AHx", twice},
        {"a stop filter not in the chain", "/Filter /AHx", once, "FlateDecode", "Hello!"},
        {"a filter by reference", "/Filter [40 0 R /AHx]", twice, nullptr, "Hello!"},
        {"parameters of the same length", "/Filter [/AHx /AHx] /DecodeParms [null << >>]", twice, nullptr, "Hello!"},
        {"an empty parameter list", "/Filter [/AHx /AHx] /DecodeParms []", twice, nullptr, "Hello!"},
        {"one dictionary for two filters", "/Filter [/AHx /AHx] /DecodeParms << >>", twice, nullptr, rangecheck},
        {"a shorter parameter list", "/Filter [/AHx /AHx] /DecodeParms [null]", twice, nullptr, rangecheck},
        {"a longer parameter list", "/Filter /AHx /DecodeParms [null null]", once, nullptr, rangecheck},
        {"the abbreviated key", "/Filter /AHx /DP [null null]", once, nullptr, rangecheck},
        {"DecodeParms before DP", "/Filter /AHx /DecodeParms << >> /DP 5", once, nullptr, "Hello!"},
        {"a filter of the wrong type", "/Filter 5", once, nullptr, typecheck},
        {"parameters of the wrong type", "/Filter /AHx /DP /Name", once, nullptr, typecheck},
        {"an unknown filter", "/Filter /NoSuchDecode", once, nullptr, "error " + std::to_string(E_rangecheck)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PdfBuilder b;
        catalog(b);
        b.object(40, "/AHx");
        b.object(30, "<< /Length " + std::to_string(c.data.size()) + " " + c.entries + " >>\nstream\n" + c.data + "\nendstream");
        Opened o(b.build());
        ASSERT_TRUE(o.pf);
        VmContext* ctx = o.job.ctx();
        VmPdfRef ref{{1, A_READ | A_GLOBAL, VT_PDFREF, 0, 0, 0}, 30, 0};
        const VmValue st = pdfResolve(ctx, o.pf, vmVal(&ref));
        ASSERT_TRUE(pdfIsStream(st));
        // The whole chain's own road reads a filter named by reference too.
        if (std::string(c.name) == "a filter by reference") EXPECT_EQ(o.data(30), "Hello!");
        const VmValue f = pdfOpenRawStreamFiltered(ctx, o.pf, st, c.stop ? nameFromCString(ctx, c.stop) : VM_NULL);
        std::string got;
        if (vmIsCode(f)) {
            got = "error " + std::to_string(int(f));
        } else {
            for (int ch; (ch = fileGetc(ctx, vmFileOf(f))) >= 0;) got.push_back(char(ch));
            objRelease(ctx, f);
        }
        objRelease(ctx, st);
        EXPECT_EQ(got, c.result);
    }
}

TEST(PdfObjects, AnIdentityCryptFilterReadsPlainData) {
    PdfBuilder b;
    b.enc.v = 4;
    b.enc.r = 4;
    b.enc.keyBits = 128;
    b.enc.cfm = "AESV2";
    b.enc.user = "u";
    b.enc.owner = "o";
    catalog(b);
    // Not encrypted by the builder: the stream names the Identity crypt filter.
    b.object(30, "<< /Length 13 /Filter [/Crypt /AHx] /DecodeParms [<< /Name /Identity >> null] >>\nstream\n48656c6c6f21>\nendstream");
    Opened o(b.build(), "u");
    ASSERT_TRUE(o.pf);
    EXPECT_EQ(o.data(30), "Hello!");
}

TEST(PdfObjects, TransparencyDevicesAreFoundByNameWhenRegistered) {
    for (const char* version : {"1.4", "1.3"}) {
        for (bool registered : {false, true}) {
            SCOPED_TRACE(std::string(version) + (registered ? " registered" : ""));
            PdfBuilder b;
            b.version = version;
            catalog(b);
            PdfJob job;
            if (registered) {
                for (const char* n : {"@transparencyfront", "@transparency", "@transparencyfront2"})
                    ASSERT_EQ(devRegisterDescriptor(job.ctx(), n, devFindDescriptor(job.ctx(), "@nullfilter")), 0);
            }
            job.run("<< /TransparencyInOldPDF false >> setuserparams");
            job.pushBytes(b.build());
            job.run("PDFfile");
            ASSERT_TRUE(pdfIsFile(vmArg(job.ctx(), 0)));
            PdfFile* pf = pdfFileOf(vmArg(job.ctx(), 0));
            const bool expected = registered && std::string(version) == "1.4";
            EXPECT_EQ(pf->transparency[2] != nullptr, expected);
            EXPECT_EQ(pf->transparency[0] != nullptr, expected);
            job.job().clearStack();
        }
    }
}

// Pages by number through nested /Pages nodes, and their resources: inherited
// from the nearest ancestor and kept for the page, categories given in place
// copied per set, none anywhere an ioerror unless the file is being repaired.
TEST(PdfPageResources, PagesByNumberAndTheirInheritedResources) {
    PdfBuilder b;
    b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.object(2, "<< /Type /Pages /Count 3 /Kids [3 0 R 6 0 R] /Resources << /Font << /F1 20 0 R >> >> >>");
    b.object(3, "<< /Type /Pages /Parent 2 0 R /Count 2 /Kids [4 0 R 5 0 R] >>");
    b.object(4, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 1 1] >>");
    b.object(5, "<< /Parent 3 0 R /MediaBox [0 0 2 2] /Resources 7 0 R >>");  // no /Type: a page
    b.object(6, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 3 3] /Resources << /XObject 8 0 R >> >>");
    b.object(7, "<< /ColorSpace << /CS0 /DeviceRGB >> >>");
    b.object(8, "<< /Im0 21 0 R >>");
    b.object(20, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.object(21, "<< /Type /XObject /Subtype /Form /BBox [0 0 1 1] >>");
    b.trailer = "/Root 1 0 R";
    Opened o(b.build());
    ASSERT_NE(o.pf, nullptr) << o.job.lastError();
    VmContext* c = o.job.ctx();
    const struct {
        int page, objNum;
        int category;
        const char* key;
    } cases[] = {{1, 4, PDFR_FONT, "F1"}, {2, 5, PDFR_COLORSPACE, "CS0"}, {3, 6, PDFR_XOBJECT, "Im0"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.page);
        int32_t n = 0;
        const VmValue page = pdfFindPage(c, o.pf, k.page, &n);
        ASSERT_FALSE(vmIsCode(page));
        EXPECT_EQ(n, k.objNum);
        PdfResourceSet* set = nullptr;
        ASSERT_EQ(pdfResourceSetForPage(c, o.pf, page, n, &set), 0);
        EXPECT_NE(pdfFindResource(c, set, k.category, nameFromCString(c, k.key)), VM_EMPTY);
        // Kept for the page under its object number.
        EXPECT_TRUE(vmIsType(dictGet(c, vmDictOf(o.pf->pageResources), vmInt(n)), VT_DICT));
        if (k.page == 1) {
            // The inherited /Font is a copy: putting into it leaves the file's dictionary alone.
            VmValue fonts = set->category[PDFR_FONT];
            ASSERT_TRUE(vmIsType(fonts, VT_DICT));
            ASSERT_EQ(dictPut(c, vmDictOf(fonts), nameFromCString(c, "F9"), vmInt(1)), 0);
            EXPECT_EQ(o.entry(2, "Resources").find("F9"), std::string::npos);
        }
        pdfResourceSetRelease(c, set);
        objRelease(c, page);
    }
    // One past the last page, and page 0.
    EXPECT_EQ(pdfFindPage(c, o.pf, 4, nullptr), VmValue(E_rangecheck));
    EXPECT_EQ(pdfFindPage(c, o.pf, 0, nullptr), VmValue(E_rangecheck));
}

TEST(PdfPageResources, APageWithNoResourcesUpTheTreeIsAnIoerrorUnlessRepaired) {
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repaired" : "strict");
        PdfBuilder b;
        b.object(1, "<< /Type /Catalog /Pages 2 0 R >>");
        b.object(2, "<< /Type /Pages /Count 1 /Kids [3 0 R] >>");
        b.object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1 1] >>");
        b.trailer = "/Root 1 0 R";
        Opened o(b.build());
        ASSERT_NE(o.pf, nullptr);
        VmContext* c = o.job.ctx();
        if (repair) o.job.run("<< /RepairBrokenPDF true >> setuserparams");
        int32_t n = 0;
        const VmValue page = pdfFindPage(c, o.pf, 1, &n);
        ASSERT_FALSE(vmIsCode(page));
        PdfResourceSet* set = nullptr;
        const int e = pdfResourceSetForPage(c, o.pf, page, n, &set);
        EXPECT_EQ(e, repair ? 0 : E_ioerror);
        if (!e) {
            EXPECT_EQ(pdfFindResource(c, set, PDFR_FONT, nameFromCString(c, "F1")), VM_EMPTY);
            pdfResourceSetRelease(c, set);
        }
        objRelease(c, page);
    }
}
