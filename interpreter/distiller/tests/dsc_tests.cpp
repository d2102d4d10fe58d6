// DSC comments through the "distmark" operation (mark, comment string, /DSC
// on the operand stack) and the Panose table read from a database file.
#include <gtest/gtest.h>

#include <cstring>

#include "paintfixture.h"

using painttest::Paint;

namespace {

// Feeds DSC comments to distDscComment by running a short PostScript program that leaves the
// operands on the stack, then reads the outcome from state.dsc. That state lasts as long as the
// fixture object: comments sent later to one object build on the earlier ones, while a new object
// starts from a reset. The Panose tests use the plain Paint fixture instead. They fill a page's
// linked list of records, from a single line or from a database file the job writes first, and
// compare the list as text.
class Dsc : public Paint {
public:
    Dsc() {
        state.switches2 |= DIST_SW2_PARSE_DSC;
        distResetDsc(ctx(), &state);
    }
    ~Dsc() { distResetDsc(ctx(), &state); }
    // Sends each comment (PostScript string syntax) and answers the first error.
    int comments(std::initializer_list<const char*> texts) {
        int first = 0;
        for (const char* t : texts) {
            // Each comment starts from an empty stack, so the count of 0 checked below shows that
            // the call took the mark and everything above it.
            job.job().clearStack();
            // The text lands inside a PostScript string, where a percent sign is an ordinary
            // character; a backslash or an unbalanced parenthesis would be interpreted by the
            // scanner.
            run(std::string("mark (") + t + ") /DSC");
            const int e = distDscComment(ctx(), &state);
            if (!first) first = e;
            EXPECT_EQ(vmStackCount(ctx()), 0) << t;
        }
        return first;
    }
};

TEST(DistDsc, ViewingOrientationMatrices) {
    struct Case {
        const char* text;
        int seen, rotation;
    };
    // A quarter turn is 0 1 -1 0, the cos, sin, -sin, cos of 90 degrees. 0 1 1 0 is a mirror image
    // that no angle produces, so it counts as not seen, just like three numbers, letters or no
    // values. None of these is an error.
    const Case cases[] = {{"%ViewingOrientation: 0 1 -1 0", 1, 90},
                          {"ViewingOrientation: 0 1 -1 0", 1, 90},
                          {"%ViewingOrientation: -1 0 0 -1", 1, 180},
                          {"%ViewingOrientation: 0 -1 1 0", 1, 270},
                          {"%ViewingOrientation: 0 1 1 0", 0, 0},
                          {"%ViewingOrientation: 0 1 -1", 0, 0},
                          {"%ViewingOrientation: a b c d", 0, 0},
                          {"%ViewingOrientation", 0, 0}};
    for (const Case& k : cases) {
        // A new object per row is needed because the first orientation on a page wins over later
        // ones.
        Dsc p;
        EXPECT_EQ(p.comments({k.text}), 0) << k.text;
        EXPECT_EQ(p.state.dsc.page.viewingSeen, k.seen) << k.text;
        EXPECT_EQ(p.state.dsc.page.viewingRotation, k.rotation) << k.text;
    }
    Dsc p;
    p.comments({"%ViewingOrientation: 0 1 -1 0", "%ViewingOrientation: -1 0 0 -1"});
    EXPECT_EQ(p.state.dsc.page.viewingRotation, 90);  // the second is ignored
    p.comments({"%Page: 2 2", "%ViewingOrientation: -1 0 0 -1"});
    EXPECT_EQ(p.state.dsc.page.viewingRotation, 180);  // a new page forgets it
}

TEST(DistDsc, TitlesEndingInQxd) {
    Dsc p;
    p.comments({"%Title: layout.qxd"});
    EXPECT_EQ(p.state.dsc.page.qxd, 1);
    // The flag follows the latest title and looks at its end, so .qxd in the middle of a name
    // clears it again.
    p.comments({"%Title: layout.qxd.ps"});
    EXPECT_EQ(p.state.dsc.page.qxd, 0);
}

TEST(DistDsc, DefaultsAndTheMask) {
    Dsc p;
    p.state.dscOrientationSkip = 0;  // every comment honoured
    // The same comment goes to dsc.defaults between the two markers and to dsc.page after them.
    // Portrait leaves pageLandscape at 0, the value of an untouched page, so only the seen flag
    // tells the two apart.
    p.comments({"%BeginDefaults", "%PageOrientation: Landscape", "%EndDefaults", "%PageOrientation: Portrait"});
    EXPECT_EQ(p.state.dsc.defaults.pageOrientationSeen, 1);
    EXPECT_EQ(p.state.dsc.defaults.pageLandscape, 1);
    EXPECT_EQ(p.state.dsc.page.pageOrientationSeen, 1);
    EXPECT_EQ(p.state.dsc.page.pageLandscape, 0);
    // The default mask honours only ViewingOrientation.
    Dsc q;
    EXPECT_EQ(q.state.dscOrientationSkip, 6u);
    q.comments({"%Orientation: Landscape", "%PageOrientation: Landscape", "%ViewingOrientation: 0 1 -1 0"});
    EXPECT_EQ(q.state.dsc.page.orientationSeen, 0);
    EXPECT_EQ(q.state.dsc.page.pageOrientationSeen, 0);
    EXPECT_EQ(q.state.dsc.page.viewingSeen, 1);
    // With the switch off nothing is read.
    Dsc r;
    // The constructor turned the switch on, so it is cleared here. The helper's stack check still
    // applies: the operands are removed even when the comment is not read.
    r.state.switches2 &= ~DIST_SW2_PARSE_DSC;
    r.comments({"%ViewingOrientation: 0 1 -1 0"});
    EXPECT_EQ(r.state.dsc.page.viewingSeen, 0);
}

TEST(DistDsc, EmbeddedDocumentsLeaveTheOuterState) {
    Dsc p;
    p.comments({"%ViewingOrientation: 0 1 -1 0", "%BeginDocument: inner.eps"});
    EXPECT_EQ(p.state.dsc.depth, 1);
    EXPECT_EQ(p.state.dsc.page.viewingSeen, 0);
    // The inner pair takes the depth from 1 to 2 and back, so the 180 read next is the state of
    // inner.eps restored after deeper.eps, not that of the outer page.
    p.comments({"%ViewingOrientation: -1 0 0 -1", "%BeginDocument: deeper.eps", "%EndDocument"});
    EXPECT_EQ(p.state.dsc.page.viewingRotation, 180);
    p.comments({"%EndDocument"});
    EXPECT_EQ(p.state.dsc.depth, 0);
    EXPECT_EQ(p.state.dsc.page.viewingRotation, 90);
    p.comments({"%EndDocument"});  // nothing saved: nothing happens
    EXPECT_EQ(p.state.dsc.page.viewingRotation, 90);
    // A document left open is dropped with the reset.
    p.comments({"%BeginDocument: open.eps"});
}

TEST(DistDsc, CopyCounts) {
    struct Case {
        const char* text;
        int seen, copies;
    };
    // A missing number still counts as seen, with 0 copies, and a negative one is kept as written.
    // The asterisk before NumCopies is refused in the plain form but accepted in the RBI form.
    const Case cases[] = {{"%BeginNonPPDFeature: NumCopies 3", 1, 3},
                          {"%BeginNonPPDFeature: NumCopies", 1, 0},
                          {"%BeginNonPPDFeature: NumCopies -2", 1, -2},
                          {"%BeginNonPPDFeature: *NumCopies 3", 0, 0},
                          {"%RBIBeginNonPPDFeature: *NumCopies 4", 1, 4},
                          {"%BeginNonPPDFeature: Duplex", 0, 0}};
    for (const Case& k : cases) {
        Dsc p;
        p.comments({k.text});
        EXPECT_EQ(p.state.dsc.page.copiesSeen, k.seen) << k.text;
        EXPECT_EQ(p.state.dsc.page.copies, k.copies) << k.text;
    }
}

TEST(DistDsc, OperandsOfTheRequest) {
    Dsc p;
    // An integer where the string belongs is a type error. A name without a mark below it, and an
    // empty stack, are both underflows.
    p.run("mark 5 /DSC");
    EXPECT_EQ(distDscComment(p.ctx(), &p.state), E_typecheck);
    p.job.job().clearStack();
    p.run("/DSC");
    EXPECT_EQ(distDscComment(p.ctx(), &p.state), E_stackunderflow);
    p.job.job().clearStack();
    EXPECT_EQ(distDscComment(p.ctx(), &p.state), E_stackunderflow);
    // Five objects go on and one stays: the call removes the name, /b, /a and the mark, but
    // nothing below the mark.
    p.run("1 mark /a /b /DIAGNOSTIC");
    EXPECT_EQ(distDscComment(p.ctx(), &p.state), 0);
    EXPECT_EQ(vmStackCount(p.ctx()), 1);  // down through the mark
    p.job.job().clearStack();
    // A request under another name is consumed without an error, so unknown requests do not pile
    // up on the stack.
    p.run("mark (x) /Other");
    EXPECT_EQ(distDscComment(p.ctx(), &p.state), 0);
    EXPECT_EQ(vmStackCount(p.ctx()), 0);
}

std::string entries(DistContent* c) {
    std::string s;
    for (DistPanose* e = c->panose; e; e = e->next) {
        s += std::string(e->name) + "=";
        // Each byte gives its high and then its low four bits as a digit, so 0x0C becomes "0c".
        // Letters come out lower case whatever the record used.
        for (uint8_t b : e->number) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
        s += ";";
    }
    return s;
}

TEST(DistPanose, RecordsOfTheDatabase) {
    struct Case {
        const char* record;
        const char* table;
    };
    // A record needs exactly 24 hex digits, 12 bytes, after its last tab; 20 or 26 digits, or a G,
    // drop it. Earlier tabs belong to the name, and spaces around the name are trimmed.
    const Case cases[] = {
        {"  Serif Font \t0102030405060708090A0B0C", "Serif Font=0102030405060708090a0b0c;"},
        {"Short\t0102030405060708090A", ""},
        {"Long\t0102030405060708090A0B0C0D", ""},
        {"NoTab 0102030405060708090A0B0C", ""},
        {"Bad\t0102030405060708090A0B0G", ""},
        {"Tabs\tin\tname\t0000000000000000000000ff", "Tabs\tin\tname=0000000000000000000000ff;"},
    };
    for (const Case& k : cases) {
        Paint p;
        DistContent* c = p.page();
        // A malformed record returns 0 as well; it just adds no entry, so one bad line does not
        // end the reading of a database.
        ASSERT_EQ(distPanoseParseLine(p.ctx(), c, k.record, std::strlen(k.record)), 0);
        EXPECT_EQ(entries(c), k.table) << k.record;
    }
}

TEST(DistPanose, DatabaseFilesAreSplitByTheirLineEnds) {
    // The doubled backslash leaves \t in the text for the PostScript scanner to turn into a tab
    // when the job writes the file; the line ends in the cases below work the same way.
    const char* kA = "A\\t0102030405060708090a0b0c";
    const char* kB = "B\\t0c0b0a090807060504030201";
    const std::string a = kA, b = kB;
    const std::string both = "A=0102030405060708090a0b0c;B=0c0b0a090807060504030201;";
    const std::string cases[][2] = {
        {a + "\\r\\n" + b + "\\r\\n", both},
        {a + "\\r" + b, both},
        {a + "\\n\\n" + b + "\\n", both},
        {a + "\\r\\n" + b + "\\rjunk", "A=0102030405060708090a0b0c;"},  // CR LF first: a lone CR stays in the record
        {"<Tail>x\\t0102030405060708090a0b0c", "ail>x=0102030405060708090a0b0c;"},  // split at "<" and "T"
    };
    for (const auto& k : cases) {
        Paint p;
        DistContent* c = p.page();
        // The file is closed before the parameters name it, and dup keeps a second reference for
        // closefile because writestring consumes the first.
        p.run("(%ram%panose.db) (w) file dup (" + k[0] + ") writestring closefile");
        const VmValue d = p.eval("<< /PanoseDB (%ram%panose.db) >>");
        EXPECT_EQ(distApplyPanoseParams(p.ctx(), c, vmDictOf(d)), 0);
        objRelease(p.ctx(), d);
        EXPECT_EQ(entries(c), k[1]) << k[0];
    }
    // Loaded once: a second database is not read while a table exists; a missing one only tells the host.
    Paint p;
    DistContent* c = p.page();
    // The missing database does not stop the other key: the style is still stored, and the last of
    // its 12 characters, index 11, is b.
    const VmValue missing = p.eval("<< /PanoseDB (%ram%none.db) /DefaultPanoseStyle (0123456789ab) >>");
    EXPECT_EQ(distApplyPanoseParams(p.ctx(), c, vmDictOf(missing)), 0);
    objRelease(p.ctx(), missing);
    EXPECT_EQ(c->panose, nullptr);
    EXPECT_EQ(c->defaultPanose[11], 'b');
    // An integer is no boolean, so the call fails and the setting keeps its former value of 0.
    const VmValue bad = p.eval("<< /EnablePanoseSupport 5 >>");
    EXPECT_EQ(distApplyPanoseParams(p.ctx(), c, vmDictOf(bad)), E_typecheck);
    EXPECT_EQ(c->panoseSupport, 0);
    objRelease(p.ctx(), bad);
}

}  // namespace
