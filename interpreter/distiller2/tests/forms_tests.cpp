// Forms through the form layer: one form XObject per form, its uses as
// "/Fm%d Do", the clip test, forms painted again under a known identifier,
// soft-mask forms, groups and the usage scanner; the document's function
// resources with their users. Whole jobs are checked by qpdf and gs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "devices.h"
#include "distforms.h"
#include "forms.h"
#include "layerjob.h"
#include "pdfcheck.h"

namespace {
using disttest::FormJob;

// A byte-for-byte search, so the pieces looked for below follow the writer's exact spacing, as in
// "/BBox[0 0 20 20]".
bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
using painttest::Paint;

TEST(DistForms, UsesOfAFormWriteOneXObjectAndOneDoEach) {
    struct Case {
        const char* code;
        size_t dos;   // "/Fm0 Do" in the page
        size_t cms;   // placements other than the identity
        size_t forms;  // form XObjects in the file
        size_t qs;     // levels: one a placement, one a clip
    };
    // In the second case three uses give three Do operators, but the use at the identity needs
    // neither q nor cm, which leaves two of each. In the last case /Fm0 is G, not F: F's two uses
    // go into G's own content, so the file still holds one form XObject and the page shows G's two
    // uses.
    const Case cases[] = {
        {"F execform", 1, 0, 1, 0},
        {"F execform gsave 50 50 translate F execform grestore gsave 100 20 translate 2 2 scale F execform grestore", 3, 2, 1,
         2},
        // Wholly outside the clip: recorded, but nothing written at the use.
        {"0 0 5 5 rectclip gsave 150 150 translate F execform grestore", 0, 0, 1, 1},
        // The cache keeps nothing: the form is painted again under its identifier, into nothing.
        {"<< /MaxFormItem 1 >> setuserparams F execform gsave 60 0 translate F execform grestore", 2, 1, 1, 1},
        // A form inside a form is painted into it.
        {"/G << /FormType 1 /BBox [0 0 50 50] /Matrix [1 0 0 1 0 0] /PaintProc { pop F execform "
         "20 20 translate F execform } >> def G execform gsave 100 100 translate G execform grestore",
         2, 1, 1, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        // A new job for each case restarts the form numbering, which is why /Fm0 can be expected
        // throughout.
        FormJob j;
        ASSERT_EQ(j.err(k.code), "");
        const std::string text = j.pageText();
        EXPECT_EQ(Paint::count(text, "/Fm0 Do"), k.dos) << text;
        EXPECT_EQ(Paint::count(text, " cm\n"), k.cms) << text;
        // The search is case-sensitive, so the closing Q operators are not counted.
        EXPECT_EQ(Paint::count(text, "q\n"), k.qs) << "uses at the identity are written bare: " << text;
        EXPECT_EQ(j.forms(), int32_t(k.forms));
        const std::string pdf = j.output();
        EXPECT_EQ(Paint::count(pdf, "/Subtype/Form"), k.forms) << pdf.substr(0, 2000);
    }
}

// Control 131094 places a form captured earlier by its record; identifiers the
// job does not list and bad blocks are refused without writing anything.
TEST(DistForms, AListedFormIsPlacedAgainByItsIdentifier) {
    FormJob j;
    ASSERT_EQ(j.err("F execform"), "");
    ASSERT_EQ(j.forms(), 1);
    // With one form captured, the head of the list is F's record, and the record's address serves
    // as the identifier passed to the control.
    DistFormRecord* listed = j.state.forms->list;
    // The address of a local gives an identifier that is not null yet can match no listed record,
    // so the refusal has to come from searching the list.
    int32_t bogus = 0;
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        void* id;
        float matrix[6];
        // The size handed to the control, kept apart from the real block so that a case can claim
        // fewer bytes than the block has. sizeof(void*) covers the identifier but leaves no room
        // for a matrix.
        size_t size;
        int expected;
    };
    const Case cases[] = {
        {"listed, moved", listed, {1, 0, 0, 1, 50, 40}, sizeof(DistPlaceFormBlock), 0},
        {"listed, in place", listed, {1, 0, 0, 1, 0, 0}, sizeof(DistPlaceFormBlock), 0},
        {"not listed", &bogus, {1, 0, 0, 1, 0, 0}, sizeof(DistPlaceFormBlock), E_undefined},
        {"no identifier", nullptr, {1, 0, 0, 1, 0, 0}, sizeof(DistPlaceFormBlock), E_undefined},
        {"matrix not finite", listed, {nan, 0, 0, 1, 0, 0}, sizeof(DistPlaceFormBlock), E_undefinedresult},
        {"short block", listed, {1, 0, 0, 1, 0, 0}, sizeof(void*), E_typecheck},
    };
    // All cases run in one job, so the refused ones share the page with the good ones and anything
    // they wrote would show in the counts below.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        DistPlaceFormBlock b{k.id, {}};
        std::memcpy(b.matrix, k.matrix, sizeof b.matrix);
        EXPECT_EQ(j.control(131094, &b, k.size), k.expected);
    }
    // The content is read once: reading it ends its writing.
    const std::string text = j.pageText();
    // One Do from execform plus one for each of the two cases expecting 0 makes 3. A refused block
    // that still wrote its Do would raise the count.
    EXPECT_EQ(Paint::count(text, "/Fm0 Do"), 3u) << "the first use and the two placements: " << text;
    EXPECT_EQ(Paint::count(text, " cm\n"), 1u) << "only the moved placement: " << text;
    EXPECT_EQ(j.forms(), 1) << "placing makes no new form";
    const std::string pdf = j.output();
    EXPECT_EQ(Paint::count(pdf, "/Subtype/Form"), 1u);
}

TEST(DistForms, TheFormStreamHoldsItsContentInFormSpace) {
    FormJob j;
    // The translation is there to tell the two spaces apart: if page coordinates leaked into the
    // form, its rectangle would start at 40 30 instead of 0 0.
    ASSERT_EQ(j.err("gsave 40 30 translate F execform grestore lshowpage lendjob"), "");
    const std::string pdf = j.file();
    const size_t at = pdf.find("/Subtype/Form");
    ASSERT_NE(at, std::string::npos) << pdf;
    // Searches back to the object's header and forward to the end of its stream, so the slice
    // holds the form's dictionary as well as its content.
    const size_t start = pdf.rfind(" obj", at), end = pdf.find("endstream", at);
    const std::string form = pdf.substr(start, end - start);
    for (const char* piece : {"/BBox[0 0 20 20]", "/Matrix[1 0 0 1 0 0]", "/FormType 1", "/Name/Fm0", "/Type/XObject"})
        EXPECT_TRUE(has(form, piece)) << piece << " in " << form;
    // The rectangle in the form's own space, not where the page placed it.
    EXPECT_TRUE(has(form, "0 0 10 10 re")) << form;
    EXPECT_TRUE(has(pdf, "40 0 0 1 ") || has(pdf, "1 0 0 1 40 30 cm")) << pdf;
}

TEST(DistForms, TheUsageScannerRecordsWhatTheContentUses) {
    struct Case {
        const char* paint;
        uint32_t want;  // bits that must be set
        // The trailing underscore is needed because "not" is a reserved operator word in C++.
        uint32_t not_;  // bits that must not
    };
    // The paint procedures differ in one kind of operation at a time. The first wants no bit, so
    // it is tested by its forbidden bits alone: a plain fill must not be reported as a stroke,
    // clip or image.
    const Case cases[] = {
        {"0 0 10 10 rectfill", 0, DLC_STROKE | DLC_CLIP | DLC_IMAGE},
        {"0 0 moveto 10 10 lineto stroke", DLC_STROKE, DLC_IMAGE},
        {"0 0 10 10 rectclip 0 0 5 5 rectfill", DLC_CLIP, DLC_STROKE},
        {"4 4 8 [4 0 0 4 0 0] <00ff00ff00ff00ff00ff00ff00ff00ff> image", DLC_IMAGE, DLC_STROKE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.paint);
        FormJob j;
        // The leading pop removes the form dictionary that execform pushes for PaintProc. Without
        // it the dictionary would stay on the operand stack beneath the operands of the painting
        // code.
        ASSERT_EQ(j.err(std::string("/H << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /PaintProc { pop ") +
                        k.paint + " } >> def H execform"),
                  "");
        ASSERT_NE(j.state.forms, nullptr);
        // The form just executed is the sole one in this job, so the list head is its record.
        const DistFormRecord* r = j.state.forms->list;
        ASSERT_NE(r, nullptr);
        ASSERT_NE(r->hook, nullptr) << "the cached list carries the hook";
        const uint32_t usage = r->hook->list->content;
        // Masking with want checks that the required bits are present and ignores others, so a
        // case need not name all the bits its content sets.
        EXPECT_EQ(usage & k.want, k.want) << std::hex << usage;
        EXPECT_EQ(usage & k.not_, 0u) << std::hex << usage;
        EXPECT_EQ(r->hook->list->table->count, 0) << "the scanner records no elements";
    }
}

TEST(DistForms, SoftMaskFormsAreFoundByTheirIdentifier) {
    FormJob j;
    // Set before M is executed, because the mask is made during execform and can be looked up
    // straight afterwards. The bit is or-ed in so that the other switches keep their values.
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
    ASSERT_EQ(j.err("/M << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /SMask 2 /ID 5 "
                    "/PaintProc { pop 0 0 10 10 rectfill } >> def M execform"),
              "");
    const VmValue mask = distFindSoftMask(&j.state, 5);
    ASSERT_NE(mask, VmValue(0));
    EXPECT_EQ(distFindSoftMask(&j.state, 6), VmValue(0));
    // A transparency setting naming identifier 5 takes the mask; identifier 6 is unknown.
    uint8_t record[20] = {};
    int32_t id = 5;
    std::memcpy(record + 16, &id, 4);
    EXPECT_EQ(devControl(j.ctx(), 0x14001, record, sizeof record), 0);
    ASSERT_NE(j.layer->extraGState, nullptr);
    // The setting must hold the same value the lookup returned, so the existing mask object is
    // referred to and no second one is made.
    EXPECT_EQ(dictGet(j.ctx(), j.layer->extraGState, j.name("SMask")), mask);
    // The record is reused with nothing but the identifier changed, so E_undefined can be put down
    // to the unknown mask.
    id = 6;
    std::memcpy(record + 16, &id, 4);
    EXPECT_EQ(devControl(j.ctx(), 0x14001, record, sizeof record), E_undefined);
    EXPECT_FALSE(has(j.pageText(), "Do")) << "a soft mask is not painted";
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string pdf = j.file();
    const size_t at = pdf.find("/Type/Mask");
    ASSERT_NE(at, std::string::npos) << pdf;
    // Cuts out the mask's own object, from its header to endobj, so the entries checked next
    // cannot be matched elsewhere in the file. /SMask 2 in the form is expected to come out as
    // /S/Alpha.
    const std::string dict = pdf.substr(pdf.rfind(" obj", at), pdf.find("endobj", at) - pdf.rfind(" obj", at));
    EXPECT_TRUE(has(dict, "/S/Alpha")) << dict;
    EXPECT_TRUE(has(dict, "/G ")) << dict;
}

// A soft mask is set under the content's base matrix, wherever it was made: a
// mask made under a translation reaches its form through a form of its own,
// so that no cm enters the content (a Q there would take it back while the
// content's coordinates kept it).
TEST(DistForms, ASoftMaskMadeUnderAPlacementCarriesItInAFormOfItsOwn) {
    FormJob j;
    j.state.switches |= DIST_SW_ALLOW_TRANSPARENCY;
    // The form's Matrix is the identity, so the offset 50 60 comes from the graphics state at
    // execform alone. The rectfill after grestore shows whether that offset leaked into the page's
    // content.
    ASSERT_EQ(j.err("/M << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /SMask 1 /ID 7 "
                    "/Group << /S /Transparency /CS /DeviceGray >> /PaintProc { pop 0 0 10 10 rectfill } >> def "
                    "gsave 50 60 translate M execform grestore 1 2 3 4 rectfill"),
              "");
    ASSERT_NE(distFindSoftMask(&j.state, 7), VmValue(0));
    // Read before lshowpage, while this page's content is still the current one.
    const std::string text = j.pageText();
    EXPECT_FALSE(has(text, " cm")) << text;
    EXPECT_TRUE(has(text, "1 2 3 4 re")) << "the page's coordinates are its own: " << text;
    ASSERT_EQ(j.err("lshowpage lendjob"), "");
    const std::string pdf = j.file();
    // The mask's form and the one placing it, which paints it and keeps its Group.
    EXPECT_EQ(Paint::count(pdf, "/Subtype/Form"), 2u) << pdf;
    // The page does not paint the mask, so the first "/Fm0 Do" in the file lies in the stream of
    // the placing form, and searching back from it reaches that form's header.
    const size_t placing = pdf.find("/Fm0 Do");
    ASSERT_NE(placing, std::string::npos) << pdf;
    const size_t object = pdf.rfind(" obj", placing);
    // The slice stops just before the Do operator. The later check for "/Fm0 " can therefore be
    // met by the resource entry but not by the painting operator itself.
    const std::string wrapper = pdf.substr(object, placing - object);
    EXPECT_TRUE(has(wrapper, "/Matrix[1 0 0 1 50 60]")) << wrapper;
    EXPECT_TRUE(has(wrapper, "/Group")) << wrapper;
    EXPECT_TRUE(has(wrapper, "/Fm0 ")) << "its resources name the mask's form: " << wrapper;
    const std::string path = ::testing::TempDir() + "distforms-smask-wrapper.pdf";
    std::ofstream(path, std::ios::binary) << pdf;
    // checkPdf returns an empty string when it has no complaint, so a failure prints the complaint
    // itself.
    EXPECT_EQ(disttest::checkPdf(path), "");
    std::remove(path.c_str());
}

TEST(DistForms, AFormWithAGroupGivesItsPageAGroup) {
    struct Case {
        bool pageGroupDict;
        bool pageGroup;
    };
    // Both cases execute the same form with a Group. The page's own Group depends on PageGroupDict
    // being in userdict, while the form keeps its Group either way.
    for (const Case k : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(k.pageGroupDict);
        FormJob j;
        if (k.pageGroupDict) j.run("userdict /PageGroupDict << /S /Transparency >> put");
        ASSERT_EQ(j.err("/T << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] /Group << /S /Transparency /I true >> "
                        "/PaintProc { pop 0 0 10 10 rectfill } >> def T execform lshowpage lendjob"),
                  "");
        const std::string pdf = j.file();
        const size_t form = pdf.find("/Subtype/Form");
        ASSERT_NE(form, std::string::npos) << pdf;
        // Entry order in a dictionary carries no meaning, so both orders of /S and /I are
        // accepted.
        EXPECT_TRUE(has(pdf.substr(pdf.rfind(" obj", form), 400), "/Group<</S/Transparency/I true>>") ||
                    has(pdf.substr(pdf.rfind(" obj", form), 400), "/Group<</I true/S/Transparency>>"))
            << pdf.substr(pdf.rfind(" obj", form), 400);
        // The character after "Page" keeps the search from stopping at /Type/Pages, the page tree
        // node. The key may be followed by another name or by a line end, hence the two attempts.
        const size_t page = pdf.find("/Type/Page/");
        const size_t page2 = page == std::string::npos ? pdf.find("/Type/Page\n") : page;
        ASSERT_NE(page2, std::string::npos) << pdf;
        const std::string pageDict = pdf.substr(pdf.rfind(" obj", page2), pdf.find("endobj", page2) - pdf.rfind(" obj", page2));
        EXPECT_EQ(has(pageDict, "/Group"), k.pageGroup) << pageDict;
        // Removes the entry so that the next case, which expects no page group, cannot inherit it.
        if (k.pageGroupDict) j.run("userdict /PageGroupDict undef");
    }
}

TEST(DistForms, FormKeysThatAreRefused) {
    struct Case {
        const char* keys;
        const char* error;
    };
    // The first case has a Group of the wrong type. The next two have an SMask whose ID is absent
    // or is a string, and both count as undefined. The last gives ObjectRefDocIdLo with no
    // companion key.
    const Case cases[] = {
        {"/Group 5", "typecheck"},
        {"/SMask 1", "undefined"},
        {"/SMask 1 /ID (x)", "undefined"},
        {"/ObjectRefDocIdLo 1", "undefined"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keys);
        FormJob j;
        EXPECT_EQ(j.err(std::string("/B << /FormType 1 /BBox [0 0 20 20] /Matrix [1 0 0 1 0 0] ") + k.keys +
                        " /PaintProc { pop 0 0 10 10 rectfill } >> def B execform"),
                  k.error);
        // The error must also leave no trace in the file: a form refused partway may not appear as
        // an XObject.
        EXPECT_EQ(Paint::count(j.file(), "/Subtype/Form"), 0u) << "no unfinished form is written";
    }
}

TEST(DistForms, JobsOfFormsRenderLikeTheirSource) {
    const std::vector<std::string> pages = {
        "F execform gsave 60 40 translate 30 rotate F execform grestore gsave 120 120 translate 3 2 scale F execform "
        "grestore",
        "/G << /FormType 1 /BBox [0 0 60 60] /Matrix [1 0 0 1 5 5] /PaintProc { pop 0.2 setgray 0 0 50 50 rectfill "
        "gsave 10 10 translate F execform grestore } >> def G execform gsave 100 30 translate G execform grestore "
        "gsave 30 120 translate 0.5 0.5 scale G execform grestore 10 150 moveto 190 190 lineto stroke",
    };
    // One job carries both pages, so the second page uses F after it was captured on the first,
    // and G's content uses it too.
    FormJob j;
    // The reference program has to define F itself, since the job's F is not visible to it. The
    // two definitions must draw the same marks, or the comparison would fail for reasons unrelated
    // to forms.
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n/F << /FormType 1 /BBox [0 0 20 20] "
                     "/Matrix [1 0 0 1 0 0] /PaintProc { pop 0.5 setgray 0 0 10 10 rectfill 2 setlinewidth 0 0 moveto "
                     "20 20 lineto stroke } >> def\n";
    for (const std::string& p : pages) {
        // initgraphics resets the matrix, clip and colour so that a page does not depend on the
        // one before. Job and reference run the same page code and differ in the operator that
        // ends the page.
        ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "");
        ps += "initgraphics " + p + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    const std::string base = "/tmp/distformjob-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 30.0);
}

// --- Function resources ------------------------------------------------------------------------

int32_t records(const DistState& s) {
    int32_t n = 0;
    // Starts from null when the document has no functions, so an empty list counts as 0.
    for (const DistFunctionRecord* r = distFunctionRecords(&s); r; r = distNextFunctionRecord(r)) ++n;
    return n;
}

TEST(DistFunctions, EqualRequestsShareOneObject) {
    struct Case {
        const char* first;
        const char* second;
        const char* request;
        bool shared;
    };
    // In the third case the Domains differ by 5e-8, below 2^-23 (about 1.19e-7), so the object is
    // shared. In the fourth they differ by 0.001 and a second object is made. The last changes one
    // sample byte, "b" to "c", which is enough to separate them.
    const Case cases[] = {
        // One transfer dictionary set on two pages.
        {"/p1 /T << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> def /T load", "/p2 /T load",
         "distmakeTTfunctionfordict", true},
        // Dictionaries that differ in any entry.
        {"/p1 << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>",
         "/p2 << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 2 >>", "distmakeTTfunctionfordict", false},
        // Sampled parts whose Domains differ by less than 2^-23.
        {"/p1 (ab) [0 1] [0 1] 2 0", "/p2 (ab) [0 1.00000005] [0 1] 2 0", "distmakeTTfunction", true},
        {"/p1 (ab) [0 1] [0 1] 2 0", "/p2 (ab) [0 1.001] [0 1] 2 0", "distmakeTTfunction", false},
        {"/p1 (ab) [0 1] [0 1] 2 0", "/p2 (ac) [0 1] [0 1] 2 0", "distmakeTTfunction", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.second);
        FormJob j;
        // VM_NOTHANDLED is what a request returns here when it has made or found its function; a
        // refused one returns an E_ code.
        ASSERT_EQ(j.request(k.first, k.request), VM_NOTHANDLED);
        // Taken after the first request, so a later change means that the second one used up a new
        // object number.
        const uint32_t ids = j.state.nextId;
        ASSERT_EQ(j.request(k.second, k.request), VM_NOTHANDLED);
        EXPECT_EQ(j.state.nextId == ids, k.shared);
        EXPECT_EQ(records(j.state), k.shared ? 1 : 2);
        const VmValue a = distFindFunction(j.ctx(), &j.state, j.name("p1"));
        const VmValue b = distFindFunction(j.ctx(), &j.state, j.name("p2"));
        EXPECT_NE(a, VM_NULL);
        EXPECT_NE(b, VM_NULL);
        EXPECT_EQ(a == b, k.shared);
        // No request named p3, so a lookup for an unknown user must give null and not some other
        // user's function.
        EXPECT_EQ(distFindFunction(j.ctx(), &j.state, j.name("p3")), VM_NULL);
    }
}

// One transfer dictionary set on two pages of a job: both pages use the first page's object.
TEST(DistFunctions, OneDictionaryOnTwoPagesIsOneObject) {
    FormJob j;
    j.run("/T << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> def");
    ASSERT_EQ(j.request("/p1 /T load", "distmakeTTfunctionfordict"), VM_NOTHANDLED);
    ASSERT_EQ(j.err("0 0 1 1 rectfill lshowpage"), "");
    ASSERT_EQ(j.request("/p2 /T load", "distmakeTTfunctionfordict"), VM_NOTHANDLED);
    ASSERT_EQ(j.err("0 0 1 1 rectfill lshowpage"), "");
    // Still one record after two pages: ending a page keeps the functions, and the second request
    // finds the first page's.
    EXPECT_EQ(records(j.state), 1);
    // Both lookups come before lendjob, which empties the list they search.
    const VmValue a = distFindFunction(j.ctx(), &j.state, j.name("p1"));
    EXPECT_NE(a, VM_NULL);
    EXPECT_EQ(a, distFindFunction(j.ctx(), &j.state, j.name("p2")));
    ASSERT_EQ(j.err("lendjob"), "");
    EXPECT_EQ(records(j.state), 0) << "the document's reset frees them";
}

TEST(DistFunctions, ASubFunctionOfTwoStitchingFunctionsIsOneObjectWithTwoUsers) {
    FormJob j;
    // E appears three times in all, twice in S1 and once in S2, so that sharing is tested both
    // within one parent and across two.
    j.run("/E << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> def "
          "/S1 << /FunctionType 3 /Domain [0 1] /Functions [E E] /Bounds [0.5] /Encode [0 1 0 1] >> def "
          "/S2 << /FunctionType 3 /Domain [0 1] /Functions [E] /Bounds [] /Encode [0 1] >> def");
    ASSERT_EQ(j.request("/u1 /S1 load", "distmakeTTfunctionfordict"), VM_NOTHANDLED);
    ASSERT_EQ(j.request("/u2 /S2 load", "distmakeTTfunctionfordict"), VM_NOTHANDLED);
    EXPECT_EQ(records(j.state), 3) << "E, S1 and S2";
    const DistFunctionRecord* sub = nullptr;
    // A stitching dictionary is itself the user of its sub-functions, so looking up S1 gives E's
    // object, whereas the names u1 and u2 stand for the stitching functions.
    const VmValue e = distFindFunction(j.ctx(), &j.state, j.eval("/S1 load"));
    EXPECT_EQ(e, distFindFunction(j.ctx(), &j.state, j.eval("/S2 load")));
    for (const DistFunctionRecord* r = distFunctionRecords(&j.state); r; r = distNextFunctionRecord(r))
        if (distFunctionRecordRef(r) == e) sub = r;
    ASSERT_NE(sub, nullptr);
    // Users are counted once each: S1 names E twice but adds a single user, so S1 and S2 make 2.
    EXPECT_EQ(distFunctionUserCount(sub), 2);
    EXPECT_NE(distFindFunctionInRanges(j.ctx(), &j.state, j.name("u1"), nullptr, 0, nullptr, 0), VmValue(0));
    // E's Domain is [0 1], so unit finds it for S1 while {0, 2} is turned away, although the user
    // is known. The call above passes no ranges and therefore sets no such condition.
    const float unit[2] = {0, 1}, other[2] = {0, 2};
    EXPECT_NE(distFindFunctionInRanges(j.ctx(), &j.state, j.eval("/S1 load"), unit, 1, nullptr, 0), VmValue(0));
    EXPECT_EQ(distFindFunctionInRanges(j.ctx(), &j.state, j.eval("/S1 load"), other, 1, nullptr, 0), VmValue(0));
}

TEST(DistFunctions, HostileDictionariesLeaveNoRecord) {
    struct Case {
        const char* operands;
        int result;
    };
    // The first case lacks BitsPerSample, the fifth N and the sixth Functions, and a missing entry
    // is undefined. The second gives its samples as a filtered file instead of a string. For the
    // self-reference, "1 index 1 array astore" wraps the dictionary in an array that is then put
    // into it. The last wraps a good function 40 times, past the limit of 32.
    const Case cases[] = {
        {"/u << /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /DataSource (ab) >>", E_undefined},
        {"/u << /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8 "
         "/DataSource (6162) /ASCIIHexDecode filter >>",
         E_invalidaccess},
        {"/u << /FunctionType 5 /Domain [0 1] >>", E_typecheck},
        {"/u << /FunctionType 2 /Domain 1 /N 1 >>", E_typecheck},
        {"/u << /FunctionType 2 /Domain [0 1] >>", E_undefined},
        {"/u << /FunctionType 3 /Domain [0 1] /Encode [0 1] /Bounds [] >>", E_undefined},
        // A stitching dictionary holding itself.
        {"/u << /FunctionType 3 /Domain [0 1] /Encode [0 1] /Bounds [] >> dup /Functions 1 index 1 array astore put",
         E_limitcheck},
        // Deeper than 32 stitching levels (every good sub-function made on the way goes too).
        {"/u << /FunctionType 2 /Domain [0 1] /N 1 >> 40 { /d exch def << /FunctionType 3 /Domain [0 1] "
         "/Encode [0 1] /Bounds [] /Functions [d] >> } repeat",
         E_limitcheck},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.operands);
        FormJob j;
        EXPECT_EQ(j.request(k.operands, "distmakeTTfunctionfordict"), k.result);
        // Checked after a failure, when parts may already have been made: a refused request must
        // take back all it recorded.
        EXPECT_EQ(records(j.state), 0);
        // Clears whatever operands the refused request left on the stack.
        j.run("clear");
    }
}

}  // namespace

namespace {

// A form painted again under a known identifier writes into an object that goes unwritten: its
// spill file goes with it, so the job's temporary files are those of the first painting.
TEST(DistForms, AFormPaintedAgainLeavesNoSpillFile) {
    disttest::FormJob j;
    // Counts the files on the temporary device: the procedure drops each name and adds 1 to the 0
    // pushed first. The 256-byte string is the buffer filenameforall puts the names in.
    const std::string count = "0 (%temp%*) { pop 1 add } 256 string filenameforall";
    // With MaxFormItem at 1 the form is not kept in the cache, so the later uses run its PaintProc
    // again instead of replaying it.
    ASSERT_EQ(j.err("<< /MaxFormItem 1 >> setuserparams F execform"), "");
    // Taken after the first painting, whose files are allowed to stay; the test is about what the
    // repeats add.
    const std::string before = j.job.eval(count);
    // Guards the comparison below: if nothing spilled at all, the two counts would agree without
    // proving anything.
    ASSERT_NE(before, "0") << "the page's content spills";
    // Two repeats, so a file left behind by each painting would raise the count by two.
    ASSERT_EQ(j.err("gsave 60 0 translate F execform grestore gsave 0 60 translate F execform grestore"), "");
    EXPECT_EQ(j.job.eval(count), before);
    // The repeats are uses of the known form, so the number of forms stays at one as well.
    EXPECT_EQ(j.forms(), 1);
}

}  // namespace
