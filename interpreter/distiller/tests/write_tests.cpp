// Object writing, the free list, the classic cross-reference table and the trailer,
// checked by parsing the file and by qpdf.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "distfixture.h"

using disttest::Store;

namespace {

// The name the tests here write to and read back with fileBytes; each test builds a fresh Store,
// so one name serves them without carrying bytes over.
char gOut[] = "%out%written.pdf";

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Callers pass values straight from eval and never release them afterwards. A failed ASSERT in
// this helper returns from the helper, not from the calling test, which goes on.
void put(Store& s, DistObject* o, const char* key, VmValue v) {
    ASSERT_EQ(dictPut(s.ctx(), distObjectDict(s.ctx(), o, 8), s.name(key), v), 0);
}
// Making the reference name gives no number yet: in writeDocument the pages object is named first,
// but it gets number 2 because the page is written before it.
VmValue ref(Store& s, DistObject* o) { return distObjectRefName(s.ctx(), &s.state, o); }

// qpdf's verdict on the bytes: its exit code and output.
std::string qpdfCheck(const std::string& bytes, int* code) {
    // The process id keeps test processes running side by side from overwriting each other's file.
    const std::string path = "/tmp/distwrite-" + std::to_string(::getpid()) + ".pdf";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before qpdf opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    // Redirecting standard error puts qpdf's warnings in the returned text, where the tests search
    // for "WARNING".
    FILE* p = ::popen(("qpdf --check " + path + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // The pipe is read to its end first, then pclose gives the wait status. If popen failed, -1
    // does not count as a normal exit, so the code is -1 and no test takes it for success.
    const int status = p ? ::pclose(p) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::remove(path.c_str());
    return out;
}

// A one-page document: catalog, pages, page, a compressed content stream, information, one number
// reserved and never written.
std::string writeDocument(Store& s, int32_t* reserved) {
    // Level 14 gives the "%PDF-1.4" header and a classic table, and the switch gives the content
    // stream its Flate filter.
    s.state.outputName = gOut;
    s.state.compatLevel = 14;
    s.state.switches = DIST_SW_COMPRESS_PAGES;
    // The clock and the random seed are fixed so that two runs can be compared byte for byte.
    osSetFixedClock(s.ctx(), 1, 1000);
    vmRandomSeed(s.ctx(), 5);
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    DistObject* info = s.find("DocInfo");
    DistObject* contents = distNewStream(s.ctx(), &s.state);
    EXPECT_TRUE(catalog && pages && page && info && contents);
    put(s, catalog, "Type", s.name("Catalog"));
    put(s, catalog, "Pages", ref(s, pages));
    put(s, pages, "Type", s.name("Pages"));
    put(s, pages, "Count", vmInt(1));
    // An executable name in the array stands for the object, so it comes out as "1 0 R" in the
    // file.
    VmValue kids = s.eval("[ /Page1 cvx ]");
    put(s, pages, "Kids", kids);
    put(s, page, "Type", s.name("Page"));
    put(s, page, "Parent", ref(s, pages));
    put(s, page, "MediaBox", s.eval("[0 0 200 100]"));
    put(s, page, "Contents", ref(s, contents));
    put(s, info, "Title", s.eval("(Written)"));
    const std::string text = "0 0 1 rg 10 10 50 50 re f\n";
    // The drawing operators go into the stream object's data file; they reach the output when the
    // object is written below.
    EXPECT_EQ(fileWriteString(s.ctx(), contents->dataFile, text.c_str()), 0);
    // This order fixes the numbers the tests expect. The page is written first and takes 1; its
    // /Parent and /Contents entries then give 2 to the pages object and 3 to the contents. The
    // reservation that follows takes 4.
    for (DistObject* o : {page, contents, pages}) EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    *reserved = distReserveObjectNumber(s.ctx(), &s.state);
    // With 1 to 4 taken, the information dictionary becomes 5 and the catalog 6, which the trailer
    // test looks for.
    for (DistObject* o : {info, catalog}) EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, page), 0);  // already written: nothing more
    // The table and trailer need the offsets of the objects written so far, so this comes after
    // the last object and before the output is closed and read back.
    EXPECT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    return s.fileBytes(gOut);
}

// Each run has its own Store, so equal bytes show that nothing in the file depends on state left
// by the run before.
TEST(ObjectWriting, AClassicFileQpdfAccepts) {
    std::string first;
    for (int run = 0; run < 2; ++run) {
        Store s;
        int32_t reserved = 0;
        const std::string pdf = writeDocument(s, &reserved);
        ASSERT_EQ(pdf.compare(0, 9, "%PDF-1.4\n"), 0);
        int code = -1;
        const std::string verdict = qpdfCheck(pdf, &code);
        EXPECT_EQ(code, 0) << verdict << pdf;
        EXPECT_EQ(verdict.find("WARNING"), std::string::npos) << verdict;
        // Every object once; numbers come when an object is first referred to or written.
        for (int n = 1; n <= 6; ++n) {
            // The reserved number has no object body, only a free entry in the table.
            if (n == reserved) continue;
            // The leading line feed ties the match to the start of a line, so "1 0 obj" is not
            // found inside a longer number such as "11 0 obj".
            const std::string head = "\n" + std::to_string(n) + " 0 obj\n";
            const size_t at = pdf.find(head);
            EXPECT_NE(at, std::string::npos) << n;
            EXPECT_EQ(pdf.find(head, at + 1), std::string::npos) << n;
        }
        EXPECT_NE(pdf.find("/Filter/FlateDecode\n"), std::string::npos) << pdf;
        EXPECT_NE(pdf.find("/Kids[1 0 R]"), std::string::npos) << pdf;
        if (run == 0) first = pdf;
        else EXPECT_EQ(pdf, first);  // the same job, the same bytes
    }
}

TEST(ObjectWriting, AReservedUnwrittenNumberIsFreeAndLinkedFromEntryZero) {
    Store s;
    int32_t reserved = 0;
    const std::string pdf = writeDocument(s, &reserved);
    // Searching from the end finds the table itself: the later "startxref" is followed by an
    // offset, not by "0 " and a count.
    const size_t x = pdf.rfind("xref\n0 ");
    ASSERT_NE(x, std::string::npos);
    std::smatch m;
    // The match results hold iterators into this string, so it has to be a named variable that
    // outlives them.
    const std::string table = pdf.substr(x);
    ASSERT_TRUE(std::regex_search(table, m, std::regex("^xref\n0 (\\d+)\n")));
    const int size = std::stoi(m[1]);
    EXPECT_EQ(size, 7);  // six objects written (the page asked twice), one reserved, entry 0
    EXPECT_EQ(reserved, 4);  // page 1, pages 2 and contents 3 were numbered when referred to
    // The rows start right after the matched head, here "xref\n0 7\n", which is 9 bytes long.
    const size_t rows = x + m.length(0);
    // A classic entry is exactly 20 bytes: ten digits, a space, five digits, a space, the kind
    // letter and a two-byte line end. Row n can therefore be cut out by multiplication.
    auto row = [&](int n) { return pdf.substr(rows + size_t(n) * 20, 20); };
    char expected[32];
    // Entry 0 heads the free list, so its first field is the next free number, 4, and its
    // generation is 65535.
    std::snprintf(expected, sizeof expected, "%010d 65535 f \n", reserved);
    EXPECT_EQ(row(0), expected);
    // The reserved entry is the last free one and links back to 0, which ends the list.
    EXPECT_EQ(row(reserved), "0000000000 00000 f \n");
    for (int n = 1; n < size; ++n) {
        if (n == reserved) continue;
        const std::string r = row(n);
        EXPECT_EQ(r.substr(10), " 00000 n \n") << n;
        const size_t offset = size_t(std::stoll(r.substr(0, 10)));
        // The offset must land on the object's own head; the 6 is the length of " 0 obj" after the
        // digits.
        EXPECT_EQ(pdf.compare(offset, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0) << n;
    }
    // /Size is the highest number plus one: 6 + 1 = 7, with the reserved number counted.
    EXPECT_NE(pdf.find("/Size 7\n/Root 6 0 R\n/Info 5 0 R\n/ID[<"), std::string::npos) << pdf;
    const size_t sx = pdf.rfind("startxref\n");
    // The 10 skips "startxref\n"; the number after it must be the position where the table was
    // found.
    EXPECT_EQ(std::stoll(pdf.substr(sx + 10)), int64_t(x));
}

// The five accepted values are written as objects 1 to 5, and the boxed integer after them becomes
// 6, because the two refused ones use up no number.
TEST(ObjectWriting, ValuesOfWholeObjects) {
    Store s;
    s.state.outputName = gOut;
    s.state.compatLevel = 17;
    const struct {
        const char* value;
        const char* body;  // null: refused with undefined
    } cases[] = {
        {"12", "12\n"},
        {"true", "true\n"},
        {"null", "null\n"},
        {"[1 /A (s)]", "[1/A(s)]\n"},
        {"(text)", "(text)\n"},
        {"1.5", nullptr},
        {"/add load", nullptr},
    };
    for (const auto& c : cases) {
        DistObject* o = distNewObject(s.ctx(), &s.state);
        // The object takes over the value: writing releases it and leaves null, as the check on
        // accepted values shows.
        o->value = s.eval(c.value);
        const int e = distWriteObject(s.ctx(), &s.content, o);
        if (!c.body) {
            EXPECT_EQ(e, E_undefined) << c.value;
            // A refused object stays unmarked, so it does not pass for one already written.
            EXPECT_FALSE(o->flags & DIST_OBJ_WRITTEN);
        } else {
            EXPECT_EQ(e, 0) << c.value;
            EXPECT_EQ(o->value, VM_NULL);  // released
        }
    }
    // A boxed 64-bit integer is written whole.
    DistObject* big = distNewObject(s.ctx(), &s.state);
    // The value needs more than 32 bits, so it is boxed in a heap block instead of being made with
    // vmInt.
    VmReal* boxed = vmNewInt64(s.ctx(), 123456789012345LL);
    ASSERT_NE(boxed, nullptr);
    big->value = vmVal(boxed);
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, big), 0);
    distCloseOutput(s.ctx(), &s.state);
    const std::string pdf = s.fileBytes(gOut);
    // A refused value leaves nothing in the file and takes no number.
    EXPECT_EQ(countOf(pdf, " 0 obj\n"), 6);  // five small values and the 64-bit integer
    EXPECT_EQ(countOf(pdf, "endobj\n"), 6);
    // Had the refused values left their heads behind, the real would be 6 and the operator 7, with
    // no body between the two lines.
    EXPECT_EQ(pdf.find("6 0 obj\n7 0 obj"), std::string::npos);
    for (const auto& c : cases)
        if (c.body) {
            // Matching from the head through "endobj" checks the whole body, so extra bytes on
            // either side of the value fail too.
            EXPECT_NE(pdf.find(std::string(" 0 obj\n") + c.body + "endobj\n"), std::string::npos) << c.value << pdf;
        }
    EXPECT_NE(pdf.find(" 0 obj\n123456789012345\nendobj\n"), std::string::npos) << pdf;
}

// A raw stream of 40,000 bytes is copied in chunks unchanged; the line feed before "endstream"
// goes only while the switch that drops it is off.
TEST(ObjectWriting, StreamDataCopiedWholeWithAndWithoutTheLineFeed) {
    std::string data;
    // The i / 7 term keeps the pattern from repeating every 256 bytes. Without it, power-of-two
    // chunks of 256 bytes or more would look alike, and one copied twice or out of order would
    // pass.
    for (int i = 0; i < 40000; ++i) data += char((i * 131 + i / 7) & 0xFF);
    for (const bool dropLineFeed : {false, true}) {
        Store s;
        s.state.outputName = gOut;
        s.state.compatLevel = 17;
        // With this switch on, only /Length tells a reader where the data stops, since no line end
        // separates it from "endstream".
        if (dropLineFeed) s.state.outputSwitches |= DIST_OUT_NO_EOL_BEFORE_ENDSTREAM;
        DistObject* o = distNewStream(s.ctx(), &s.state);
        ASSERT_NE(o, nullptr);
        // No compression switch is set, so the bytes go in raw and /Length must be exactly 40000.
        ASSERT_EQ(fileWriteBytes(s.ctx(), o->dataFile, reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size())), 0);
        ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
        EXPECT_EQ(o->spillFile, 0u);  // closed and deleted once written
        EXPECT_EQ(s.fileBytes("%temp%qcs1"), "<none>");
        distCloseOutput(s.ctx(), &s.state);
        const std::string pdf = s.fileBytes(gOut);
        const std::string head = "/Length 40000\n>>\nstream\n";
        const size_t at = pdf.find(head);
        ASSERT_NE(at, std::string::npos) << pdf.substr(0, 80);
        EXPECT_EQ(pdf.substr(at + head.size(), data.size()), data);
        // The end-of-file part is never written here, so the file stops after this object and the
        // whole tail can be compared.
        EXPECT_EQ(pdf.substr(at + head.size() + data.size()), dropLineFeed ? "endstream\nendobj\n" : "\nendstream\nendobj\n");
    }
}

// 9999999999 is the largest offset ten digits can hold and 65535 the largest generation; one more
// of either would break the fixed 20-byte row or the format's limit.
TEST(ObjectWriting, EntryOffsetsPastTenDigitsAreLimitcheck) {
    Store s;
    const VmValue f = fsOpenFile(s.ctx(), "%out%entries", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(f));
    EXPECT_EQ(distWriteXrefEntry(s.ctx(), f, 9999999999LL, 0, 'n'), 0);
    EXPECT_EQ(distWriteXrefEntry(s.ctx(), f, 10000000000LL, 0, 'n'), E_limitcheck);
    EXPECT_EQ(distWriteXrefEntry(s.ctx(), f, 17, 65535, 'f'), 0);
    EXPECT_EQ(distWriteXrefEntry(s.ctx(), f, 17, 65536, 'f'), E_limitcheck);
    fileClose(s.ctx(), vmFileOf(f), 0);
    objRelease(s.ctx(), f);
    // Only the two accepted rows are there, so a refused entry writes no part of its row.
    EXPECT_EQ(s.fileBytes("%out%entries"), "9999999999 00000 n \n0000000017 65535 f \n");
}

}  // namespace

namespace {

// A document of a catalog, pages, a page and n small dictionaries, with CompressObjects at the level.
std::string writeWithObjects(Store& s, int level, int compressObjects, int extra, std::vector<DistObject*>* made) {
    s.state.outputName = gOut;
    s.state.compatLevel = level;
    s.state.compressObjects = compressObjects;
    // Clock and seed are fixed here as well, so the bytes do not vary between runs.
    osSetFixedClock(s.ctx(), 1, 77);
    vmRandomSeed(s.ctx(), 3);
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    put(s, catalog, "Type", s.name("Catalog"));
    put(s, catalog, "Pages", ref(s, pages));
    put(s, pages, "Type", s.name("Pages"));
    put(s, pages, "Count", vmInt(1));
    put(s, pages, "Kids", s.eval("[ /Page1 cvx ]"));
    put(s, page, "Type", s.name("Page"));
    put(s, page, "Parent", ref(s, pages));
    put(s, page, "MediaBox", s.eval("[0 0 100 100]"));
    // The array is made at its full length and its slots are filled in the loop before it goes
    // into the page.
    VmArray* list = vmNewArray(s.ctx(), extra, 0);
    for (int i = 0; i < extra; ++i) {
        DistObject* o = distNewObject(s.ctx(), &s.state);
        put(s, o, "N", vmInt(i));
        list->elems[i] = ref(s, o);
        made->push_back(o);
    }
    put(s, page, "Extra", vmVal(list));  // every object is reachable
    // The page is written first, so where object streams are used it is member 0 and the small
    // dictionaries follow from index 1.
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, page), 0);
    for (DistObject* o : *made) EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, pages), 0);
    EXPECT_EQ(distWriteObject(s.ctx(), &s.content, catalog), 0);
    // The pages object and the catalog go on the end of the list, so the test finds them at size()
    // - 2 and back().
    made->push_back(pages);
    made->push_back(catalog);
    EXPECT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    return s.fileBytes(gOut);
}

// The cases vary the level, the CompressObjects setting and the member count around the limit of
// 200 for one object stream.
TEST(ObjectStreams, MembersByLevelAndKindAndQpdfAccepts) {
    const struct {
        int level;
        int compressObjects;
        int extra;
        int streams;  // object streams written
    } cases[] = {
        {15, 2, 3, 1},
        {14, 2, 3, 0},   // 1.4: none
        {17, 1, 3, 0},   // /Tags: none
        {17, 2, 198, 1},  // the page, 198 and the pages object: 200 members, one full stream
        {17, 2, 199, 2},  // the 201st member starts a second stream
    };
    for (const auto& c : cases) {
        Store s;
        std::vector<DistObject*> made;
        const std::string pdf = writeWithObjects(s, c.level, c.compressObjects, c.extra, &made);
        int code = -1;
        const std::string verdict = qpdfCheck(pdf, &code);
        EXPECT_EQ(code, 0) << c.level << " " << c.extra << "\n" << verdict;
        EXPECT_EQ(verdict.find("WARNING"), std::string::npos) << verdict;
        EXPECT_EQ(countOf(pdf, "/Type/ObjStm"), size_t(c.streams)) << c.level << " " << c.extra;
        // A classic table cannot point at an object inside an object stream, so a file with such
        // streams needs a cross-reference stream, and the others keep the classic table.
        EXPECT_EQ(countOf(pdf, "/Type/XRef"), c.streams ? 1u : 0u);
        EXPECT_EQ(countOf(pdf, "\nxref\n"), c.streams ? 0u : 1u);
        DistObject* catalog = made.back();
        EXPECT_EQ(catalog->container, nullptr);  // the catalog stays out
        if (c.streams) {
            EXPECT_NE(made.front()->container, nullptr);
            EXPECT_EQ(made.front()->index, 1);  // the page came first
        } else {
            EXPECT_EQ(made.front()->container, nullptr);
        }
        if (c.extra == 199) {
            // With 199 extras the page is member 0 and the extras are 1 to 199, which fills the
            // first stream. The pages object is then member 0 of the second.
            DistObject* pages = made[made.size() - 2];
            EXPECT_NE(pages->container, made[198]->container);
            EXPECT_EQ(made[198]->index, 199);
            EXPECT_EQ(pages->index, 0);
        }
    }
}

}  // namespace

namespace {

// Three integers written directly become objects 1 to 3, and the cross-reference stream is filled
// for that range alone, without being written out.
TEST(ObjectStreams, ARangeOfDirectObjectsHasNoTypeField) {
    Store s;
    s.state.outputName = gOut;
    s.state.compatLevel = 17;
    for (int i = 0; i < 3; ++i) {
        DistObject* o = distNewObject(s.ctx(), &s.state);
        o->value = vmInt(i);
        ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    }
    DistObject* x = nullptr;
    VmDict* d = nullptr;
    ASSERT_EQ(distNewObjectWithDict(s.ctx(), &s.state, &x, 5, &d), 0);
    // The flag has to be set before the fill, which decides there whether the rows get a filter.
    x->flags |= DIST_OBJ_NO_COMPRESS;
    ASSERT_EQ(distFillXrefStream(s.ctx(), &s.content, x, d, 1, 3), 0);
    const VmValue w = dictGetSysName(s.ctx(), d, SN_W);
    ASSERT_TRUE(vmIsType(w, VT_ARRAY));
    // A zero width leaves the type field out, and a reader then takes type 1, an object at a plain
    // offset, which is right for all three.
    EXPECT_EQ(vmArr(w)->elems[0], vmInt(0));
    EXPECT_EQ(vmArr(w)->elems[1], vmInt(1));  // offsets below 256
    // The generation column is also left out, since it defaults to 0 for such entries.
    EXPECT_EQ(vmArr(w)->elems[2], vmInt(0));
    const VmValue index = dictGetSysName(s.ctx(), d, SN_Index);
    ASSERT_TRUE(vmIsType(index, VT_ARRAY));
    // /Index holds the first number and the count, here 1 and 3, matching the last two arguments
    // of the fill.
    EXPECT_EQ(vmArr(index)->elems[0], vmInt(1));
    EXPECT_EQ(vmArr(index)->elems[1], vmInt(3));
    EXPECT_EQ(dictGetSysName(s.ctx(), d, SN_Filter), VM_EMPTY);  // never-compress: raw rows
    // The rows: one byte each, the offsets of objects 1 to 3.
    ASSERT_EQ(fileFlushChain(s.ctx(), vmFileOf(x->spillFile)), 0);
    // Three rows of 0 + 1 + 0 bytes make 3 bytes in all.
    EXPECT_EQ(fileTell(vmFileOf(x->spillFile)), 3);
    // Writing left the position at the end, so the file is flushed and rewound before the rows are
    // read.
    ASSERT_EQ(fileSeek(s.ctx(), vmFileOf(x->spillFile), 0), 0);
    uint8_t rows[3];
    ASSERT_EQ(fileReadBytes(s.ctx(), x->spillFile, rows, 3), 0);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(rows[n - 1], distXrefEntry(&s.state, n)->offset) << n;
}

}  // namespace

namespace {

// A member record deleted after it was written, before its stream's index is: the index still
// names it (the stream keeps the numbers, not the records).
TEST(ObjectStreams, AMemberDeletedBeforeTheIndexIsWritten) {
    // The page, the extra dictionary and the pages object are written as members; the extra one's
    // record is then deleted while the stream is still open.
    Store s;
    std::vector<DistObject*> made;
    s.state.outputName = gOut;
    s.state.compatLevel = 17;
    s.state.compressObjects = 2;
    DistObject* catalog = s.find("Catalog");
    DistObject* pages = distNewObject(s.ctx(), &s.state);
    DistObject* page = s.find("Page1", 0, 0);
    DistObject* extra = distNewObject(s.ctx(), &s.state);
    put(s, catalog, "Type", s.name("Catalog"));
    put(s, catalog, "Pages", ref(s, pages));
    put(s, pages, "Type", s.name("Pages"));
    put(s, pages, "Count", vmInt(1));
    put(s, pages, "Kids", s.eval("[ /Page1 cvx ]"));
    put(s, page, "Type", s.name("Page"));
    put(s, page, "Parent", ref(s, pages));
    put(s, page, "MediaBox", s.eval("[0 0 100 100]"));
    // The page refers to the extra object, so its number must still resolve in the finished file.
    put(s, page, "Extra", ref(s, extra));
    put(s, extra, "K", vmInt(9));
    for (DistObject* o : {page, extra, pages, catalog}) ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
    // The pointer is dead from here on; the end-of-file step has to build the index without the
    // record.
    distDeleteObject(s.ctx(), &s.state, extra);
    ASSERT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
    ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    const std::string pdf = s.fileBytes(gOut);
    int code = -1;
    const std::string verdict = qpdfCheck(pdf, &code);
    EXPECT_EQ(code, 0) << verdict;
    EXPECT_EQ(verdict.find("WARNING"), std::string::npos) << verdict;
}

}  // namespace
