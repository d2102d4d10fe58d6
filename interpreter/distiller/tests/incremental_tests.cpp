// Incremental updates appended to a real file through a double of the SDK's
// update services: the cross-reference subsections, removed objects, the
// trailer's lines, the update's cross-reference stream, and the result read
// by qpdf and rendered by pdftoppm to the original's pixels.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "distfixture.h"

using disttest::Store;
using disttest::run;

namespace {

// Each test copies a finished PDF to the job's output, lets the distiller append changed objects
// and a new cross-reference section, and checks the resulting bytes and what outside readers make
// of them. The callbacks in kSdk stand in for the SDK: they hand out object numbers, record where
// each object was placed and list those places again when the section is written. They reach the
// running test's UpdateSdk through gSdk, so prepare must run before an object is made. After that
// the order is new objects, their values, distWriteObject, then finish, which writes the section,
// closes the output and returns the whole file.
const char* kBase = ORVO_TESTFILES "/pdf-suite/std14-helvetica-symbol.pdf";  // 9 objects, last section at 3116
char gOut[] = "%out%update.pdf";

// The SDK side of an update: numbers, the ordered map of placed objects and the trailer's values.
struct UpdateSdk {
    // Taken from the front, one for each new object, so the order of the distNewObject calls
    // decides which object gets which number.
    std::deque<std::pair<int32_t, int32_t>> presets;  // numbers of objects the update replaces
    // The first number the base leaves free. It moves up with each number handed out: after object
    // 9 it is 10, the value the trailer shows as /Size.
    int32_t next = 9;
    // Byte offset of the base's last cross-reference section. It comes out as /Prev, the link by
    // which a reader finds the objects the update leaves alone.
    int64_t previous = 3116;
    // Zero means that there is no such object: info 0 drops the /Info line, and encrypt 0 makes a
    // secured update write its encryption dictionary in place.
    int32_t root = 1, info = 8, encrypt = 0;
    std::string ids[2];
    // Ordered by number, then generation, because cross-reference subsections need ascending
    // numbers while objects may be written in another order.
    std::map<std::pair<int32_t, int32_t>, DistUpdateEntry> placed;
    // A contiguous copy of the map's values. The entries pointer given to the caller points into
    // it, so it holds until the next listing or the end of this UpdateSdk.
    std::vector<DistUpdateEntry> list;
};
// The callbacks have no parameter for test data, so they find it here. It points at a local of the
// running test and is set anew by prepare.
UpdateSdk* gSdk = nullptr;

// The initializers are matched by position, so the order of these lambdas has to follow the member
// order of DistSdkServices. They capture nothing and work through gSdk alone.
const DistSdkServices kSdk = {
    [](VmContext*, DistState*, int32_t* number, int32_t* generation) {
        // Replacement numbers go first and the counter follows when they run out. With presets {5,
        // 0} and {6, 0} and next at 9, three calls give 5, 6 and 9.
        if (!gSdk->presets.empty()) {
            *number = gSdk->presets.front().first;
            *generation = gSdk->presets.front().second;
            gSdk->presets.pop_front();
        } else {
            *number = gSdk->next++;
            *generation = 0;
        }
        return 0;
    },
    [](VmContext*, DistState*, DistObject*) {},
    [](VmContext*, DistState*, DistObject*) {},
    [](VmContext*, DistState*) { return int32_t(1); },
    [](VmContext*, DistState*, int32_t, DistObject**) { return int(E_undefined); },
    [](VmContext*, DistState*) { return 1; },
    [](VmContext*, DistState*, const DistUpdateEntry** entries, int32_t* count) {
        // Rebuilt from the map on each call, so objects placed since an earlier listing are
        // included and nothing appears twice.
        gSdk->list.clear();
        for (const auto& p : gSdk->placed) gSdk->list.push_back(p.second);
        *entries = gSdk->list.data();
        *count = int32_t(gSdk->list.size());
        return 0;
    },
    [](VmContext*, DistState*) { return gSdk->next; },
    [](VmContext*, DistState*) { return gSdk->previous; },
    [](VmContext*, DistState*, int32_t* n, int32_t* g) { *n = gSdk->root, *g = 0; },
    [](VmContext*, DistState*, int32_t* n, int32_t* g) { *n = gSdk->info, *g = 0; },
    [](VmContext*, DistState*, int32_t* n, int32_t* g) { *n = gSdk->encrypt, *g = 0; },
    [](VmContext*, DistState*, const uint8_t** a, int32_t* an, const uint8_t** b, int32_t* bn) {
        *a = reinterpret_cast<const uint8_t*>(gSdk->ids[0].data());
        *an = int32_t(gSdk->ids[0].size());
        *b = reinterpret_cast<const uint8_t*>(gSdk->ids[1].data());
        *bn = int32_t(gSdk->ids[1].size());
    },
    [](VmContext*, DistState*, int32_t n, int32_t g, int64_t offset, DistObject* objstm) {
        // Placing the same number and generation again replaces the earlier entry, so the list
        // holds one entry for each pair.
        gSdk->placed[{n, g}] = DistUpdateEntry{nullptr, n, g, offset, objstm};
    },
};

// A file that can't be opened gives an empty string instead of an error, which is why callers
// check the size before they compare contents.
std::string load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}


// The process id keeps test processes running at the same time apart; within one process the tag
// has to differ.
std::string tempPath(const std::string& tag) { return "/tmp/distupd-" + std::to_string(::getpid()) + "-" + tag; }

// The base file copied to the job's output, the job in SDK numbering mode.
void prepare(Store& s, UpdateSdk& sdk, const std::string& base, int level, int compressObjects) {
    // Set before anything else, since the services dereference it without a check. The UpdateSdk
    // must outlive the job's last call.
    gSdk = &sdk;
    const VmValue f = fsOpenFile(s.ctx(), gOut, FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    // A failed open comes back as an error code in the value itself. The assertions in this helper
    // leave the helper, not the test that called it.
    ASSERT_FALSE(vmIsCode(f));
    ASSERT_EQ(fileWriteBytes(s.ctx(), f, reinterpret_cast<const uint8_t*>(base.data()), int32_t(base.size())), 0);
    // The handle is closed and released before the job starts writing, so the job finds a complete
    // base on the device and appends to it.
    fileClose(s.ctx(), vmFileOf(f), 0);
    objRelease(s.ctx(), f);
    s.state.outputName = gOut;
    s.state.compatLevel = level;
    s.state.compressObjects = compressObjects;
    // With this flag a new object takes its number from the first service in kSdk, which is what
    // lets writeChanges choose 5 and 6.
    s.state.jobFlags |= DIST_JOB_SDK_NUMBERING;
    s.state.sdk = &kSdk;
    // Clock and random seed are fixed so that a run gives the same output each time.
    osSetFixedClock(s.ctx(), 1, 1000);
    vmRandomSeed(s.ctx(), 5);
}

// Objects 5 and 6 replaced by equal values and a new object 9.
void writeChanges(Store& s, UpdateSdk& sdk) {
    // Must be filled before the objects are made, because a number is taken at creation and not
    // when the object is written.
    sdk.presets = {{5, 0}, {6, 0}};
    DistObject* length = distNewObject(s.ctx(), &s.state);
    DistObject* font = distNewObject(s.ctx(), &s.state);
    DistObject* added = distNewObject(s.ctx(), &s.state);
    ASSERT_TRUE(length && font && added);
    EXPECT_EQ(length->number, 5);
    EXPECT_EQ(font->number, 6);
    EXPECT_EQ(added->number, 9);
    // The replacements carry the values the base already has, so the page must render as before
    // although its objects now come from the update.
    length->value = vmInt(2137);
    font->value = s.eval("<< /Type /Font /Name /R6 /Subtype /Type1 /BaseFont /Helvetica >>");
    added->value = s.eval("<< /Note (added by the update) >>");
    // Written in the order 9, 6, 5, so file offsets run against the numbers and the section has to
    // be sorted by number, not by position.
    for (DistObject* o : {added, font, length}) EXPECT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
}

// The cross-reference section needs the places of all written objects, so it comes after them and
// before the close. The bytes are read back after the close, when the output is complete.
std::string finish(Store& s) {
    EXPECT_EQ(distWriteUpdateXref(s.ctx(), &s.content), 0);
    EXPECT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
    return s.fileBytes(gOut);
}

// qpdf accepts the file, lists the updated objects where they are, and pdftoppm paints the
// original's pixels.
void checkReadBack(const std::string& base, const std::string& pdf, const std::vector<int>& updated) {
    const std::string path = tempPath("updated.pdf"), original = tempPath("original.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(original, std::ios::binary) << base;
    int code = -1;
    std::string out = run("qpdf --check " + path, &code);
    // On failure the message shows the appended part alone, which starts where the base ends.
    EXPECT_EQ(code, 0) << out << pdf.substr(base.size());
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    out = run("qpdf --show-xref " + path, &code);
    EXPECT_EQ(code, 0) << out;
    for (const int n : updated) {
        std::smatch m;
        // The newline in front ties the match to a whole number: without it, a search for 5/0
        // would also be met by 15/0.
        ASSERT_TRUE(std::regex_search(out, m, std::regex("\n" + std::to_string(n) + "/0: uncompressed; offset = (\\d+)")))
            << n << "\n" << out;
        const size_t offset = size_t(std::stoll(m[1]));
        // An offset below the base's size would mean that the reader still uses the old object and
        // has passed over the update.
        EXPECT_GE(offset, base.size()) << n;
        // The text \" 0 obj\" has six characters, so for object 9 seven bytes are compared with
        // \"9 0 obj\".
        EXPECT_EQ(pdf.compare(offset, std::to_string(n).size() + 6, std::to_string(n) + " 0 obj"), 0) << n;
    }
    // With -singlefile the tool writes one page and adds just .ppm to the output root, so the
    // image of a file lies beside it under the file's own name.
    run("pdftoppm -r 40 -singlefile " + original + " " + original, &code);
    ASSERT_EQ(code, 0);
    run("pdftoppm -r 40 -singlefile " + path + " " + path, &code);
    ASSERT_EQ(code, 0);
    const std::string a = load(original + ".ppm"), b = load(path + ".ppm");
    // Two missing images would both load as empty strings and compare equal; the size check rules
    // that out.
    EXPECT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == b) << "the untouched page renders differently";
    for (const std::string& f : {path, original, path + ".ppm", original + ".ppm"}) std::remove(f.c_str());
}

}  // namespace

TEST(IncrementalUpdate, ClassicSectionAppendedAfterTheOriginal) {
    const std::string base = load(kBase);
    // Stops here when the base file is missing, as load would then give an empty string.
    ASSERT_GT(base.size(), 3000u) << kBase;
    Store s;
    UpdateSdk sdk;
    // Compatibility level 14 with object compression 0 leads to the classic table and trailer, in
    // contrast to the 15 and 2 of the stream test.
    prepare(s, sdk, base, 14, 0);
    writeChanges(s, sdk);
    const std::string pdf = finish(s);
    ASSERT_GT(pdf.size(), base.size());
    EXPECT_EQ(pdf.compare(0, base.size(), base), 0);  // the original bytes are an unchanged prefix
    const std::string tail = pdf.substr(base.size());
    // Object 9 comes first because writeChanges writes it first, and it follows the base's last
    // byte with no separator.
    EXPECT_EQ(tail.compare(0, 8, "9 0 obj\n"), 0) << tail;
    // Objects 5, 6 and 9: two subsections.
    std::smatch m;
    // Each table entry has the fixed 20 bytes: ten digits, a space, five digits, a space, the
    // letter, a space and a newline. \"5 2\" covers objects 5 and 6, and \"9 1\" covers object 9.
    // /Size is the highest number plus one, here 9 + 1 = 10. Groups 1 to 3 catch the object
    // offsets and group 4 the section's own.
    ASSERT_TRUE(std::regex_search(tail, m,
                                  std::regex("\nxref\n5 2\n(\\d{10}) 00000 n \n(\\d{10}) 00000 n \n9 1\n(\\d{10}) "
                                             "00000 n \ntrailer\n<<\n/Size 10\n/Root 1 0 R\n/Info 8 0 R\n/Prev "
                                             "3116\n>>\nstartxref\n(\\d+)\n%%EOF\n$")))
        << tail;
    // Offsets count from the start of the whole file, so they are looked up in pdf and not in the
    // tail.
    for (const auto& [group, number] : {std::pair<int, int>{1, 5}, {2, 6}, {3, 9}}) {
        const size_t offset = size_t(std::stoll(m[group]));
        EXPECT_EQ(pdf.compare(offset, 8, std::to_string(number) + " 0 obj\n"), 0) << number;
    }
    EXPECT_EQ(pdf.compare(size_t(std::stoll(m[4])), 5, "xref\n"), 0);
    checkReadBack(base, pdf, {5, 6, 9});
}

// A removed object is free with generation 65535; no /Info line without an information dictionary;
// the SDK's identifiers close the trailer.
TEST(IncrementalUpdate, RemovedObjectNoInfoAndIdentifiers) {
    const std::string base = load(kBase);
    Store s;
    UpdateSdk sdk;
    prepare(s, sdk, base, 14, 0);
    // Object 8 is the information dictionary that this test removes, so the trailer may no longer
    // refer to it.
    sdk.info = 0;
    // The length is given because the third byte is zero and would otherwise end the string. The
    // four bytes come out as the hexadecimal string 01AB00FF.
    sdk.ids[0] = std::string("\x01\xAB\x00\xFF", 4);
    sdk.ids[1] = "ZZ";
    // Put straight into the map, with no object written for it. Offset 0 and no object stream mark
    // the entry as removed.
    sdk.placed[{8, 0}] = DistUpdateEntry{nullptr, 8, 0, 0, nullptr};
    writeChanges(s, sdk);
    const std::string pdf = finish(s);
    const std::string tail = pdf.substr(base.size());
    EXPECT_NE(tail.find("\nxref\n5 2\n"), std::string::npos) << tail;
    // Object 8 now stands next to the new object 9, so both share the subsection \"8 2\" in place
    // of the \"9 1\" of the test above.
    EXPECT_NE(tail.find("\n8 2\n0000000000 65535 f \n"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("/Info"), std::string::npos) << tail;
    EXPECT_NE(tail.find("/Prev 3116\n/ID[<01AB00FF><5A5A>]\n>>\nstartxref\n"), std::string::npos) << tail;
    checkReadBack(base, pdf, {5, 6, 9});
}

// With object streams on, the update ends with a cross-reference stream that lists itself and
// names /Root and /Info through the SDK's references.
TEST(IncrementalUpdate, CrossReferenceStreamListsItself) {
    const std::string base = load(kBase);
    Store s;
    UpdateSdk sdk;
    // Level 15 with object compression 2 replaces table and trailer by one stream object.
    prepare(s, sdk, base, 15, 2);
    writeChanges(s, sdk);
    const std::string pdf = finish(s);
    const std::string tail = pdf.substr(base.size());
    EXPECT_EQ(tail.find("\nxref\n"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("trailer"), std::string::npos) << tail;
    // The stream is an object itself and takes the next number from the services, 10 after the
    // added object 9.
    const size_t head = tail.find("10 0 obj\n");
    ASSERT_NE(head, std::string::npos) << tail;
    // Cut from the object's header to the stream keyword, so an entry found here belongs to this
    // dictionary and not to another object.
    const std::string dict = tail.substr(head, tail.find("stream\n", head) - head);
    // The stream counts itself: \"9 2\" covers 9 and 10, and /Size is 11. In /W[0 2 0] a width of
    // zero leaves a field out: the type then defaults to 1, an object in use at an offset, and the
    // offset takes two bytes, enough below 65536.
    for (const char* entry : {"/Type/XRef", "/Prev 3116", "/Root 1 0 R", "/Info 8 0 R", "/Index[5 2 9 2]", "/Size 11",
                              "/W[0 2 0]", "/Filter/FlateDecode"})
        EXPECT_NE(dict.find(entry), std::string::npos) << entry << "\n" << dict;
    const size_t sx = tail.rfind("startxref\n");
    ASSERT_NE(sx, std::string::npos);
    // \"startxref\" and its newline are 10 characters, so the number starts at sx + 10. It has to
    // point at the header of the stream object, counted from the start of the file.
    EXPECT_EQ(size_t(std::stoll(tail.substr(sx + 10))), base.size() + head);
    checkReadBack(base, pdf, {5, 6, 9});
    int code = -1;
    const std::string path = tempPath("stream.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    // Written and listed again, since checkReadBack has already removed its own copy.
    const std::string xref = run("qpdf --show-xref " + path, &code);
    std::remove(path.c_str());
    EXPECT_NE(xref.find("\n10/0: uncompressed; offset = " + std::to_string(base.size() + head)), std::string::npos)
        << xref;
}

// A secured update of a secured file: the update's strings are encrypted under the file's key and
// its trailer names the /Encrypt dictionary (inline, or the existing object); qpdf opens the result
// with the password and reads the old and the new objects.
TEST(IncrementalUpdate, SecuredUpdateOfASecuredFile) {
    const char* security = "<< /UserPassword (user) /OwnerPassword (owner) >>";
    std::string base, id;
    // These values are all that passes from the job that makes the base to the jobs that update
    // it; its Store is gone before the first update starts.
    int32_t size = 0, root = 0, info = 0, encrypt = 0;
    int64_t previous = 0;
    {
        Store s;
        s.state.outputName = gOut;
        s.state.compatLevel = 14;
        osSetFixedClock(s.ctx(), 1, 1000);
        vmRandomSeed(s.ctx(), 9);
        // Installed before the security parameters are set, in this job and in the updates below.
        distInstallSecurityHooks(&s.state.host);
        const VmValue d = s.eval(security);
        ASSERT_EQ(distSetSecurityParam(s.ctx(), &s.state, d), 0);
        objRelease(s.ctx(), d);
        DistObject* catalog = s.find("Catalog");
        DistObject* pages = distNewObject(s.ctx(), &s.state);
        DistObject* page = s.find("Page1", 0, 0);
        DistObject* docInfo = s.find("DocInfo");
        catalog->value = s.eval("<< /Type /Catalog >>");
        ASSERT_EQ(dictPut(s.ctx(), vmDictOf(catalog->value), s.name("Pages"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
        // The executable name is a reference to the object that find made under Page1, not a name
        // written as such.
        pages->value = s.eval("<< /Type /Pages /Count 1 /Kids [ /Page1 cvx ] >>");
        page->value = s.eval("<< /Type /Page /MediaBox [0 0 100 100] >>");
        ASSERT_EQ(dictPut(s.ctx(), vmDictOf(page->value), s.name("Parent"), distObjectRefName(s.ctx(), &s.state, pages)), 0);
        docInfo->value = s.eval("<< /Title (Original title) >>");
        for (DistObject* o : {page, pages, docInfo, catalog}) ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
        ASSERT_EQ(distWriteEndOfFile(s.ctx(), &s.content), 0);
        ASSERT_EQ(distCloseOutput(s.ctx(), &s.state), 0);
        base = s.fileBytes(gOut);
        // Copied by length because the identifier is binary and may hold zero bytes, and copied at
        // all because the string belongs to this job's memory.
        id.assign(reinterpret_cast<const char*>(vmStr(s.state.fileId)->chars), 16);
        // One past the last number used, hence the first that an update may give to a new object.
        size = s.state.xrefLast + 1;
        root = catalog->number;
        info = docInfo->number;
        encrypt = s.state.encryptRecord->number;
        // The number after the last startxref is the offset of the base's own section, which the
        // updates name as /Prev.
        previous = std::stoll(base.substr(base.rfind("startxref\n") + 10));
    }
    // The first pass writes the encryption dictionary into the trailer; the second refers to the
    // object the base already has.
    for (const bool existing : {false, true}) {
        Store s;
        UpdateSdk sdk;
        prepare(s, sdk, base, 14, 0);
        sdk.next = size;
        sdk.previous = previous;
        sdk.root = root;
        sdk.info = info;
        sdk.encrypt = existing ? encrypt : 0;
        sdk.ids[0] = sdk.ids[1] = id;
        // The standard security handler mixes the first file identifier into the key. With another
        // identifier the same passwords would give another key, and a reader could not decrypt
        // both parts of the file.
        s.state.fileId = vmVal(vmNewStringFrom(s.ctx(), id.data(), id.size(), 0));  // the file's identifier
        distInstallSecurityHooks(&s.state.host);
        const VmValue d = s.eval(security);
        ASSERT_EQ(distSetSecurityParam(s.ctx(), &s.state, d), 0);
        objRelease(s.ctx(), d);
        // The new title replaces the base's information dictionary; the added object finds no
        // preset left and takes the number in size.
        sdk.presets = {{info, 0}};
        DistObject* newInfo = distNewObject(s.ctx(), &s.state);
        DistObject* added = distNewObject(s.ctx(), &s.state);
        newInfo->value = s.eval("<< /Title (Updated title) >>");
        added->value = s.eval("<< /Note (added by the update) >>");
        for (DistObject* o : {newInfo, added}) ASSERT_EQ(distWriteObject(s.ctx(), &s.content, o), 0);
        const std::string pdf = finish(s);
        EXPECT_EQ(pdf.compare(0, base.size(), base), 0);
        const std::string tail = pdf.substr(base.size());
        // The text in plain form would mean that the string was written without encryption.
        EXPECT_EQ(tail.find("added by"), std::string::npos) << tail;
        if (existing) {
            EXPECT_NE(tail.find("/Info " + std::to_string(info) + " 0 R\n/Encrypt " + std::to_string(encrypt) +
                                " 0 R\n/Prev " + std::to_string(previous) + "\n"),
                      std::string::npos)
                << tail;
        } else {
            // Not an existing object: the dictionary itself, written in place without encryption.
            const size_t at = tail.find("/Encrypt <<\n");
            ASSERT_NE(at, std::string::npos) << tail;
            // These must be readable as they stand, because a reader needs them to work out the
            // key before it can decrypt anything.
            for (const char* entry : {"/Filter/Standard\n", "/V 2\n", "/R 3\n", "/Length 128\n"})
                EXPECT_NE(tail.find(entry, at), std::string::npos) << entry << tail;
            // The in-place dictionary is closed before /Prev and /ID follow, so those two belong
            // to the trailer.
            EXPECT_NE(tail.find(">>\n/Prev " + std::to_string(previous) + "\n/ID[<", at), std::string::npos) << tail;
        }
        const std::string path = tempPath("secured-update.pdf");
        std::ofstream(path, std::ios::binary) << pdf;
        int code = -1;
        std::string out = run("qpdf --check --password=user " + path, &code);
        EXPECT_EQ(code, 0) << existing << "\n" << out << tail;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        // The old title is still in the file's bytes, so finding the new one shows that the
        // update's entry wins.
        out = run("qpdf --password=user --show-object=" + std::to_string(info) + " " + path, &code);
        EXPECT_NE(out.find("(Updated title)"), std::string::npos) << out;
        out = run("qpdf --password=user --show-object=" + std::to_string(added->number) + " " + path, &code);
        EXPECT_NE(out.find("(added by the update)"), std::string::npos) << out;
        // The catalog exists in the base alone, so reading it shows that the chain through /Prev
        // still works.
        out = run("qpdf --password=user --show-object=" + std::to_string(root) + " " + path, &code);
        EXPECT_NE(out.find("/Type /Catalog"), std::string::npos) << out;
        std::remove(path.c_str());
    }
}

// An update of a three-page file that replaces the second page's content stream: qpdf accepts
// it, pages 1 and 3 render to the original's pixels and page 2 no longer does.
TEST(IncrementalUpdate, UntouchedPagesOfAThreePageFileRenderUnchanged) {
    const std::string base = load(ORVO_TESTFILES "/pdf-suite/cff-text-dvips.pdf");  // pages' contents 5, 25, 30
    ASSERT_GT(base.size(), 30000u);
    Store s;
    UpdateSdk sdk;
    prepare(s, sdk, base, 14, 0);
    // This base has its own numbers: 45 is the next free one, and 33200 is the offset handed out
    // as /Prev.
    sdk.next = 45;
    sdk.previous = 33200;
    sdk.root = 1;
    sdk.info = 2;
    sdk.presets = {{25, 0}};
    DistObject* contents = distNewStream(s.ctx(), &s.state);
    ASSERT_NE(contents, nullptr);
    EXPECT_EQ(contents->number, 25);
    // Fills a blue square of 2000 by 2000 units from the origin, so the page changes visibly.
    ASSERT_EQ(fileWriteString(s.ctx(), contents->dataFile, "0 0 1 rg 0 0 2000 2000 re f\n"), 0);
    ASSERT_EQ(distWriteObject(s.ctx(), &s.content, contents), 0);
    const std::string pdf = finish(s);
    ASSERT_GT(pdf.size(), base.size());
    EXPECT_EQ(pdf.compare(0, base.size(), base), 0);
    const std::string path = tempPath("three.pdf"), original = tempPath("three-original.pdf");
    std::ofstream(path, std::ios::binary) << pdf;
    std::ofstream(original, std::ios::binary) << base;
    int code = -1;
    std::string out = run("qpdf --check " + path, &code);
    EXPECT_EQ(code, 0) << out << pdf.substr(base.size());
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    out = run("qpdf --show-xref " + path, &code);
    // The stream is the first thing the update writes, so its offset is exactly the size of the
    // base.
    EXPECT_NE(out.find("\n25/0: uncompressed; offset = " + std::to_string(base.size())), std::string::npos) << out;
    for (const std::string& f : {original, path}) {
        // Without -singlefile each page gets its own image, named by the root, a hyphen and the
        // page number; three pages need one digit.
        run("pdftoppm -r 30 " + f + " " + f, &code);
        ASSERT_EQ(code, 0) << f;
    }
    for (int page = 1; page <= 3; ++page) {
        const std::string a = load(original + "-" + std::to_string(page) + ".ppm");
        const std::string b = load(path + "-" + std::to_string(page) + ".ppm");
        ASSERT_GT(a.size(), 1000u) << page;
        // Page 2 has to differ: if a reader ignored the update, all three pages would match and
        // the other comparisons would prove nothing.
        if (page == 2) EXPECT_FALSE(a == b) << "the replaced page renders as before";
        else EXPECT_TRUE(a == b) << "untouched page " << page << " renders differently";
        std::remove((original + "-" + std::to_string(page) + ".ppm").c_str());
        std::remove((path + "-" + std::to_string(page) + ".ppm").c_str());
    }
    std::remove(path.c_str());
    std::remove(original.c_str());
}
