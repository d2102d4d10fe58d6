// The job ticket: page ranges of equal media, the entries made from the page
// device, and the written ticket whose dictionaries are indirect objects.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "domadapter.h"
#include "paintfixture.h"

using painttest::Paint;

namespace {

// The tests feed page devices to a job ticket, which gathers neighbouring pages of equal media
// into ranges, and then inspect the ticket's fields or the PDF objects written from it. The
// fixture keeps the ticket together with the painting context it belongs to. Its page method
// compares a new page device with the earlier ones and then stores it in the ticket, so pages must
// be given in order. A range is closed when different media arrive; the last one stays open until
// write, or a direct call of distJobTicketPage, closes it. Later tests call the value producers
// and the file entry maker on their own and end with outside readers opening a complete file.
class Ticket : public Paint {
public:
    Ticket() {
        ticket = distJobTicketNew(ctx());
        // An EXPECT, because the fatal ASSERT forms return from the function and can't be used in
        // a constructor.
        EXPECT_NE(ticket, nullptr);
    }
    // Runs before the base class is destroyed, so the context is still there when the ticket is
    // freed.
    ~Ticket() { distJobTicketFree(ctx(), ticket); }
    // Gives page n, counted from 1, to the ticket and returns the distiller's error code, with 0
    // for success.
    int page(const std::string& pageDevice, int32_t n) {
        const VmValue pd = eval(pageDevice);
        const int e = distJobTicketPageDeviceOf(ctx(), ticket, pd, n);
        // The old page device is released after the call above, which may still need it to close
        // the range before. The ticket then holds the reference that eval returned.
        if (ticket->pageDevice) objRelease(ctx(), ticket->pageDevice);
        ticket->pageDevice = pd;  // the page device the ticket closes its last range with
        return e;
    }
    // An error comes back as text, so the searches for ticket entries fail and their messages show
    // the code.
    std::string write() {
        // Named with its class because Ticket's own page, with other parameters, hides it.
        DistContent* c = Paint::page();
        DistObject* o = nullptr;
        const int e = distWriteJobTicket(ctx(), c, ticket, &o);
        if (e) return "error " + std::to_string(e);
        return output();
    }
    // Public so that tests can read its fields and pass it to the distiller's functions directly.
    DistJobTicket* ticket = nullptr;
};

// The two differ in the order of width and height alone, which is enough to start a new range.
const char* kLetter = "<< /PageSize [612 792] /HWResolution [300 300] >>";
const char* kWide = "<< /PageSize [792 612] /HWResolution [300 300] >>";

TEST(DistJobTicket, PagesOfEqualMediaShareARange) {
    Ticket t;
    ASSERT_EQ(t.page(kLetter, 1), 0);
    ASSERT_EQ(t.page("<< /PageSize [612 792] /HWResolution [600 600] >>", 2), 0);  // resolution not compared
    ASSERT_EQ(t.page(kWide, 3), 0);
    // Page 3 has closed the range of pages 1 and 2. Its own range is still open and not counted
    // until write closes it.
    EXPECT_EQ(t.ticket->rangeCount, 1);
    const std::string all = t.write();
    // Ranges count pages from 0 and include both ends: pages 1 and 2 give [0 1], and page 3 alone
    // gives [2 2].
    EXPECT_NE(all.find("/W[0 1]"), std::string::npos) << all;
    EXPECT_NE(all.find("/W[2 2]"), std::string::npos) << all;
    EXPECT_NE(all.find("/MB[0 0 612 792]"), std::string::npos) << all;
    EXPECT_NE(all.find("/MB[0 0 792 612]"), std::string::npos) << all;
    EXPECT_NE(all.find("/JTF 0"), std::string::npos) << all;
    EXPECT_NE(all.find("/R[300 300]"), std::string::npos) << all;
    EXPECT_NE(all.find("/Type/JobTicketContents"), std::string::npos) << all;
    EXPECT_NE(all.find("/V 1.1"), std::string::npos) << all;
    EXPECT_NE(all.find("/Dt(D:"), std::string::npos) << all;
    EXPECT_NE(all.find("/Fi/This"), std::string::npos) << all;
    EXPECT_EQ(all.find("<<\n<<"), std::string::npos) << all;  // no dictionary written inside another
}

TEST(DistJobTicket, EntriesFromThePageDevice) {
    Ticket t;
    ASSERT_EQ(t.page("<< /PageSize [612 792] /Staple << /Position 1 >> /Trim true /ManualFeed true "
                     "/MediaColor (white) /MediaType (plain) /MediaWeight 75 /MediaPosition 2 /MirrorPrint false "
                     "/Duplex true /Tumble true >>",
                     1),
              0);
    // Another size closes the first range, and this page device leaves out the optional keys, so
    // the ticket has to cope with both forms.
    ASSERT_EQ(t.page("<< /PageSize [300 400] >>", 2), 0);
    const std::string all = t.write();
    // The matrix [-1 0 0 -1 612 792] is a half turn within the first page's area: (0, 0) goes to
    // (612, 792), and (612, 792) goes to (0, 0). In [300 400 612 792] the smaller size leads
    // although its page came second.
    for (const char* piece : {"/O(Staple)", "/O(Trim)", "/Position 1", "/MF true", "/Po 2", "/MC(white)",
                              "/Ct(plain)", "/We 75", "/MP false", "/CTM[-1 0 0 -1 612 792]", "/CTM[1 0 0 1 0 0]",
                              "/Dm[300 400 612 792]"})
        EXPECT_NE(all.find(piece), std::string::npos) << piece << "\n" << all;
    EXPECT_EQ(all.find("/NP"), std::string::npos) << all;
}

TEST(DistJobTicket, ParameterMakesAndFreesTheRecord) {
    Paint p;
    const VmValue on = p.eval("<< /CreateJobTicket true >>");
    // Setting the parameter makes the record at once. It does not depend on the parameter
    // dictionary, which is released on the next line.
    ASSERT_EQ(distSetParams(p.ctx(), &p.state, vmDictOf(on), 0), 0);
    objRelease(p.ctx(), on);
    EXPECT_NE(p.state.jobTicket, nullptr);
    const VmValue off = p.eval("<< /CreateJobTicket false >>");
    ASSERT_EQ(distSetParams(p.ctx(), &p.state, vmDictOf(off), 0), 0);
    objRelease(p.ctx(), off);
    // The pointer is cleared along with the record, so code that tests it sees that no ticket is
    // wanted.
    EXPECT_EQ(p.state.jobTicket, nullptr);
}

TEST(DistJobTicket, NoPageRangesUnderTheAdapter) {
    Ticket t;
    ASSERT_EQ(t.page(kLetter, 1), 0);
    // Made after one page has been accepted, so the refusal that follows is due to the adapter and
    // not to the ticket.
    ASSERT_EQ(KPL::domMakeAdapterState(t.ctx(), 0), 0);
    const VmValue pd = t.eval(kWide);
    EXPECT_EQ(distJobTicketPage(t.ctx(), t.ticket, pd), E_configurationerror);
    objRelease(t.ctx(), pd);
    // Freed before the last check, so the error expected there can't come from the adapter.
    KPL::domFreeAdapterState(t.ctx());
    // Page numbers start at 1; 0 is refused although the media are the same as those accepted for
    // page 1.
    EXPECT_EQ(t.page(kLetter, 0), E_rangecheck);
}

}  // namespace

namespace {

// Plays the host: user points to a string whose text picks the answer. The three special words
// give an empty value, null or an error code; other text comes back as a new string.
VmValue hostAnswer(VmContext* ctx, VmValue key, void* user) {
    (void)key;
    const std::string* text = static_cast<const std::string*>(user);
    if (*text == "empty") return VM_EMPTY;
    if (*text == "null") return VM_NULL;
    if (*text == "error") return VmValue(E_ioerror);
    VmString* s = vmNewStringFromC(ctx, text->c_str());
    // A failed allocation is reported as an error code in the value, in the same way as the host's
    // own errors.
    return s ? vmVal(s) : VmValue(E_VMerror);
}

}  // namespace

// The value producers: the key's value when of the type, VM_EMPTY otherwise; the host's
// value wrapped in an array; the finishing keys in their order.
TEST(DistJobTicket, ValueProducers) {
    Paint p;
    VmContext* ctx = p.ctx();
    const VmValue d = p.eval("<< /B true /F false /I 7 /R 7.5 /S (x) /N null >>");
    const auto key = [&](const char* k) { return nameFromCString(ctx, k); };
    EXPECT_EQ(jtBoolValue(ctx, d, key("B")), VM_TRUE);
    EXPECT_EQ(jtBoolValue(ctx, d, key("F")), VM_FALSE);
    EXPECT_EQ(jtIntValue(ctx, d, key("I")), vmInt(7));
    // No conversion takes place: an integer, a real, a string, null and a missing key all count as
    // no boolean.
    for (const char* k : {"I", "R", "S", "N", "Missing"}) EXPECT_EQ(jtBoolValue(ctx, d, key(k)), VM_EMPTY) << k;
    // The real 7.5 is not cut down to 7, and true does not count as 1.
    for (const char* k : {"B", "R", "S", "N", "Missing"}) EXPECT_EQ(jtIntValue(ctx, d, key(k)), VM_EMPTY) << k;
    // A value that is no dictionary gives the empty value as well, so callers need not check the
    // type first.
    EXPECT_EQ(jtBoolValue(ctx, vmInt(1), key("B")), VM_EMPTY);
    objRelease(ctx, d);

    // A null pointer means that there are no numbers, even though the count says 2.
    EXPECT_EQ(jtRealArrayValue(ctx, nullptr, 2), VM_EMPTY);
    const float v[3] = {1.5f, -2, 0};
    const VmValue a = jtRealArrayValue(ctx, v, 3);
    ASSERT_TRUE(vmIsType(a, VT_ARRAY));
    ASSERT_EQ(vmArr(a)->h.length, 3);
    EXPECT_FLOAT_EQ(objToFloat(vmArr(a)->elems[0]), 1.5f);
    EXPECT_FLOAT_EQ(objToFloat(vmArr(a)->elems[1]), -2.0f);
    objRelease(ctx, a);

    // Without a host callback there is nothing to ask, and the result is empty, not an error.
    EXPECT_EQ(jtHostArrayValue(ctx, nullptr, nullptr, key("S")), VM_EMPTY);
    for (const std::string pass : {"empty", "null", "error"}) {
        const VmValue r = jtHostArrayValue(ctx, hostAnswer, const_cast<std::string*>(&pass), key("S"));
        // These three answers pass through without an array around them. They can be compared by
        // value because hostAnswer allocates nothing for them. The cast removes const for the void
        // pointer; the callback just reads the text.
        EXPECT_EQ(r, hostAnswer(ctx, key("S"), const_cast<std::string*>(&pass))) << pass;
    }
    const std::string text = "sheet";
    const VmValue h = jtHostArrayValue(ctx, hostAnswer, const_cast<std::string*>(&text), key("S"));
    ASSERT_TRUE(vmIsType(h, VT_ARRAY));
    ASSERT_EQ(vmArr(h)->h.length, 1);
    ASSERT_TRUE(vmIsType(vmArr(h)->elems[0], VT_STRING));
    // Built with an explicit length, so nothing depends on a zero byte after the characters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vmStr(vmArr(h)->elems[0])->chars), 5), "sheet");
    objRelease(ctx, h);

    const VmValue none = p.eval("<< /PageSize [1 1] >>");
    // With no finishing key the result is the empty value and not an array of length 0.
    EXPECT_EQ(jtFinishingValue(ctx, none), VM_EMPTY);
    objRelease(ctx, none);
    // An integer, a dictionary and a boolean all count as requests here. Trim stands first in the
    // source but comes last in the result, so the order is the function's and not the
    // dictionary's.
    const VmValue pd = p.eval("<< /Trim 1 /Bind << /Side 2 >> /Staple true >>");
    const VmValue f = jtFinishingValue(ctx, pd);
    ASSERT_TRUE(vmIsType(f, VT_ARRAY));
    ASSERT_EQ(vmArr(f)->h.length, 3);
    const char* order[3] = {"Bind", "Staple", "Trim"};
    for (int i = 0; i < 3; ++i) {
        const VmValue e = vmArr(f)->elems[i];
        ASSERT_TRUE(vmIsType(e, VT_DICT));
        const VmValue o = dictGet(ctx, vmDictOf(e), key("O"));
        ASSERT_TRUE(vmIsType(o, VT_STRING)) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(vmStr(o)->chars), size_t(vmStr(o)->h.length)), order[i]);
        // A D entry appears just where the page device gave a dictionary: Bind has one with /Side
        // 2, while Staple and Trim had plain values.
        EXPECT_EQ(vmIsType(dictGet(ctx, vmDictOf(e), key("D")), VT_DICT), i == 0) << i;
    }
    objRelease(ctx, f);
    objRelease(ctx, pd);
}

// The media strings are the ticket's own copies: a page device changed later does not reach them.
TEST(DistJobTicket, PageSettingsAreCopies) {
    Ticket t;
    const VmValue pd = t.eval("<< /PageSize [612 792] /HWResolution [72 96] /MediaWeight 80 /Duplex true "
                              "/MediaColor (blue) /MediaType (gloss) >>");
    ASSERT_EQ(jtCopyPageSettings(t.ctx(), t.ticket, pd), 0);
    EXPECT_FLOAT_EQ(t.ticket->resolution[1], 96.0f);
    EXPECT_FLOAT_EQ(t.ticket->size[0], 612.0f);
    EXPECT_FLOAT_EQ(t.ticket->weight, 80.0f);
    // MediaWeight goes to its own field and leaves the switches alone, so one bit is set.
    EXPECT_EQ(t.ticket->switches, 16);  // Duplex only
    ASSERT_TRUE(t.ticket->media[0] && t.ticket->media[1]);
    // A media string missing from the page device leaves its slot at 0, unlike the two that were
    // given.
    EXPECT_EQ(t.ticket->media[2], VmValue(0));
    const VmValue colour = dictGet(t.ctx(), vmDictOf(pd), nameFromCString(t.ctx(), "MediaColor"));
    // Different buffers first, then the proof by change: the source becomes \"glue\" while the
    // ticket's copy still starts with the b of \"blue\".
    EXPECT_NE(vmStr(t.ticket->media[0])->chars, vmStr(colour)->chars);
    vmStr(colour)->chars[0] = 'g';
    EXPECT_EQ(vmStr(t.ticket->media[0])->chars[0], 'b');
    objRelease(t.ctx(), pd);
}

// The file entry: Fi one file dictionary of this file with the interpreter as its creator, P
// the page-range entries in order, each an object already written whose own dictionaries were
// written before it.
TEST(DistJobTicket, FileEntryMakesEachPageRangeAnObject) {
    Ticket t;
    ASSERT_EQ(t.page(kLetter, 1), 0);
    ASSERT_EQ(t.page(kWide, 2), 0);
    // Needed because jtMakeFileEntry is called directly here. Without it rangeCount would still be
    // 1, and the page with the wide media would be missing from the entries.
    ASSERT_EQ(distJobTicketPage(t.ctx(), t.ticket, t.ticket->pageDevice), 0);  // closes the second range
    ASSERT_EQ(t.ticket->rangeCount, 2);
    DistContent* c = t.Paint::page();
    VmDict* entry = vmNewDict(t.ctx(), 2, 8);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(jtMakeFileEntry(t.ctx(), entry, c, t.ticket), 0);
    const VmValue fi = dictGet(t.ctx(), entry, nameFromCString(t.ctx(), "Fi"));
    ASSERT_TRUE(vmIsType(fi, VT_ARRAY));
    ASSERT_EQ(vmArr(fi)->h.length, 1);
    const VmValue file = vmArr(fi)->elems[0];
    ASSERT_TRUE(vmIsType(file, VT_DICT));
    EXPECT_EQ(dictGet(t.ctx(), vmDictOf(file), nameFromCString(t.ctx(), "Fi")), nameFromCString(t.ctx(), "This"));
    const VmValue product = dictGetSysName(t.ctx(), t.ctx()->g->systemdict, SN_product);
    // The creator is compared when the interpreter has a product string; without one there is
    // nothing to compare with.
    if (vmIsType(product, VT_STRING)) {
        const VmValue cp = dictGet(t.ctx(), vmDictOf(file), nameFromCString(t.ctx(), "CP"));
        ASSERT_TRUE(vmIsType(cp, VT_STRING));
        // Compares the characters, so the entry may be a copy of the product string.
        EXPECT_TRUE(distStringEqual(vmStr(cp), vmStr(product)));
    }
    const VmValue p = dictGet(t.ctx(), entry, nameFromCString(t.ctx(), "P"));
    ASSERT_TRUE(vmIsType(p, VT_ARRAY));
    ASSERT_EQ(vmArr(p)->h.length, 2);
    // One page in each range, counted from 0, so the first and last numbers are equal.
    const char* widths[2] = {"/W[0 0]", "/W[1 1]"};
    for (int i = 0; i < 2; ++i) {
        const VmValue ref = vmArr(p)->elems[i];
        // A reference to another object is held as an executable name. A literal name or a
        // dictionary here would mean that the entry had not been made an object of its own.
        ASSERT_TRUE(vmIsName(ref) && (ref & VM_EXECBIT)) << i;
        DistObject* o = nullptr;
        // The lookup is given the literal form of the name, so the executable bit that marks a
        // reference is taken off first.
        ASSERT_EQ(distLookupObject(t.ctx(), c, 0, vmLiteral(ref), -1, &o), 0);
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->flags & DIST_OBJ_WRITTEN) << i;
        const std::string text = t.object(o->number);
        EXPECT_NE(text.find(widths[i]), std::string::npos) << text;
        // The resolution dictionary inside is an object written before the entry.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("/R (\\d+) 0 R"))) << text;
        // A lower number shows that the inner object was made before the entry that refers to it.
        EXPECT_LT(std::stoi(m[1]), o->number) << text;
        EXPECT_NE(t.object(std::stoi(m[1])).find("/R[300 300]"), std::string::npos);
    }
    // The entry was made by this test, so the test releases it.
    objRelease(t.ctx(), vmVal(entry));
}

// A written ticket of two ranges linked from the catalog's /JT: qpdf and a second reader accept
// the file.
TEST(DistJobTicket, AFileWithTheTicketIsAccepted) {
    Ticket t;
    ASSERT_EQ(distOpenOutput(t.ctx(), &t.state, 1), 0);  // again, with the header
    ASSERT_EQ(t.page(kLetter, 1), 0);
    ASSERT_EQ(t.page(kWide, 2), 0);
    DistContent* c = t.Paint::page();
    DistObject* ticket = nullptr;
    // Closes the open range of page 2 and gives back the ticket's object for the link from the
    // catalog.
    ASSERT_EQ(distWriteJobTicket(t.ctx(), c, t.ticket, &ticket), 0);
    DistObject* catalog = nullptr;
    ASSERT_EQ(distLookupObject(t.ctx(), c, 0, t.name("Catalog"), 1, &catalog), 0);
    DistObject* pages = distNewObject(t.ctx(), &t.state);
    DistObject* page = distNewObject(t.ctx(), &t.state);
    pages->value = t.eval("<< /Type /Pages /Count 1 >>");
    VmArray* kids = vmNewArray(t.ctx(), 1, 0);
    ASSERT_NE(kids, nullptr);
    // The page object has no value yet, but its number is fixed, so parent and child can refer to
    // each other before either is written.
    kids->elems[0] = distObjectRefName(t.ctx(), &t.state, page);
    ASSERT_EQ(dictPut(t.ctx(), vmDictOf(pages->value), t.name("Kids"), vmVal(kids)), 0);
    page->value = t.eval("<< /Type /Page /MediaBox [0 0 612 792] >>");
    ASSERT_EQ(dictPut(t.ctx(), vmDictOf(page->value), t.name("Parent"), distObjectRefName(t.ctx(), &t.state, pages)), 0);
    VmDict* cd = distObjectDict(t.ctx(), catalog, 4);
    ASSERT_EQ(dictPut(t.ctx(), cd, t.name("Type"), t.name("Catalog")), 0);
    ASSERT_EQ(dictPut(t.ctx(), cd, t.name("Pages"), distObjectRefName(t.ctx(), &t.state, pages)), 0);
    // The reference by which a reader gets from the catalog to the ticket.
    ASSERT_EQ(dictPut(t.ctx(), cd, t.name("JT"), distObjectRefName(t.ctx(), &t.state, ticket)), 0);
    // Written after all links are in place, since an entry put into a dictionary later would not
    // reach the file.
    for (DistObject* o : {page, pages, catalog}) ASSERT_EQ(distWriteObject(t.ctx(), c, o), 0);
    ASSERT_EQ(distWriteEndOfFile(t.ctx(), c), 0);
    const std::string pdf = t.output();
    const std::string path = "/tmp/distjt-" + std::to_string(::getpid()) + ".pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    for (const char* command : {"qpdf --check ", "pdfinfo "}) {
        // Error output is merged into the pipe, because popen reads standard output alone and the
        // readers report problems on the other stream.
        FILE* pipe = ::popen((command + path + " 2>&1").c_str(), "r");
        std::string out;
        char buf[512];
        while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
        // pclose waits for the command and returns its wait status. A pipe that could not be
        // opened gives -1, which fails the check below.
        const int status = pipe ? ::pclose(pipe) : -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << out << pdf;
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
        // pdfinfo can report a syntax error or warning and still exit with 0, so its text is
        // searched too.
        EXPECT_EQ(out.find("Syntax"), std::string::npos) << out;
    }
    std::remove(path.c_str());
}
