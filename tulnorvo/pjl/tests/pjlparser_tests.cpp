// The PJL parser: statement forms, language sniffing, EOJ and UEL, PRESCRIBE
// blocks, the KMP search, the setters, and the error texts with positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roottest.h"
#include "tulnpjl.h"

namespace TulnOrvo::test {
namespace {

using Value = IPJLParser::CPjlAttributeValue;

// Runs the parser and its static routines on small in-memory jobs. Most tests walk a table of
// cases and check the result together with the bytes still unread, since a wrong pushback would
// show up only there. The fixture builds the streams, drains what is left and turns thrown errors
// into comparable values. Stored attributes are converted to this plain struct so that googletest
// can compare and print whole lists.
struct ExpectedValue {
    std::string qualifier, name, value;
};

class PjlTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputPushbackStream> streamOf(const std::string& bytes) {
        // A memory stream cannot be empty: an empty job is one byte with that byte read off.
        const std::string data = bytes.empty() ? std::string("-") : bytes;
        KPL::shared_ptr<KPL::IInputStream> memory =
            KPL::IInputStream::createFromMemory(f(), data.data(), int32_t(data.size()), true, false);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(f(), memory, true);
        s->open();
        if (bytes.empty()) (void)s->readByte();
        return s;
    }
    // Drains the stream, so it has to be the last step on it. A read failure ends the loop just as
    // the end of input does.
    static std::string rest(KPL::IInputStream& s) {
        std::string out;
        char buf[64];
        for (int32_t n; (n = s.read(buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
    // Each call gives a new parser with no stored values, so table cases cannot influence one
    // another.
    KPL::shared_ptr<CPjlParser> parser() { return CPjlParser::create(root); }

    // The error code, its first parameter (the text) and the second (the position).
    static int errorOf(const std::function<void()>& fn, std::string* text = nullptr, std::string* pos = nullptr) {
        // Returns 0 if nothing is thrown, so a missing error shows up as a wrong code. The text
        // and position are written only when an error is caught.
        try {
            fn();
        } catch (const KPL::IKPLError& e) {
            if (text) *text = std::string(KPL::toUTF8SysString(e.getParameter(0)));
            if (pos) *pos = std::string(KPL::toUTF8SysString(e.getParameter(1)));
            return e.getErrorCode();
        }
        return 0;
    }
};

// Keeps the order of the values, because the tests also check the sequence in which they were
// stored.
std::vector<ExpectedValue> plain(const IPJLParser::AttributeValues& values) {
    std::vector<ExpectedValue> out;
    for (const Value& v : values)
        out.push_back({std::string(v.qualifier), std::string(v.name), std::string(v.value)});
    return out;
}

// EXPECT_EQ on two vectors compares their elements with this operator. It is found through the
// namespace of ExpectedValue, so it has to stay in that namespace.
bool operator==(const ExpectedValue& a, const ExpectedValue& b) {
    return a.qualifier == b.qualifier && a.name == b.name && a.value == b.value;
}
// googletest picks this up by its name and argument types; without it a failed comparison would
// print the struct as raw bytes.
void PrintTo(const ExpectedValue& v, std::ostream* os) { *os << "{" << v.qualifier << "|" << v.name << "|" << v.value << "}"; }

// Only the first twelve bytes, up to the first semicolon, are matched by the parser. The rest
// shows that the data behind them is left alone.
const std::string kXlHeader = ") HP-PCL XL;2;0\n";

// Each line is followed by the PCL XL header, which makes parse return without adding values of
// its own. What is stored under the command therefore comes from the line alone.
TEST_F(PjlTest, StatementForms) {
    struct Case {
        const char* line;
        const char* command;
        std::vector<ExpectedValue> values;
    };
    // In the COMMENT case "\there" is a tab followed by "here", so the expected text has one blank
    // at that place. The two Paper cases differ in case on purpose: a name without '=' is stored
    // as written.
    const Case cases[] = {
        {"@PJL SET COPIES = 3\n", "SET", {{"", "COPIES", "3"}}},
        {"@PJL set copies = 3\n", "SET", {{"", "COPIES", "3"}}},
        {"@PJL SET COPIES=3\r\n", "SET", {{"", "COPIES", "3"}}},
        {"@PJL SET LPARM:PCL SYMSET = ROMAN8\n", "SET", {{"LPARM:PCL", "SYMSET", "ROMAN8"}}},
        {"@PJL SET lparm : pcl SYMSET = ROMAN8\n", "SET", {{"LPARM:PCL", "SYMSET", "ROMAN8"}}},
        {"@PJL JOB NAME = \"My  Job\" DISPLAY = \"Print it\"\n", "JOB",
         {{"", "NAME", "My  Job"}, {"", "DISPLAY", "Print it"}}},
        {"@PJL JOB NAME = \"\"\n", "JOB", {{"", "NAME", ""}}},
        {"@PJL INFO STATUS\n", "INFO", {{"", "", "STATUS"}}},
        {"@PJL SET PAPER LETTER\n", "SET", {{"", "PAPER", "LETTER"}}},
        {"@PJL SET Paper Letter Size\n", "SET", {{"", "Paper", "Letter Size"}}},
        {"@PJL SET COPIES = 3 XL\n", "SET", {{"", "COPIES", "3"}, {"", "", "XL"}}},
        {"@PJL COMMENT   several   blanks \there\n", "COMMENT", {{"", "", "several blanks here"}}},
        {"@PJL ECHO a = b\n", "ECHO", {{"", "", "a = b"}}},
        {"@PJL\tDEFAULT\tRESOLUTION\t=\t600\n", "DEFAULT", {{"", "RESOLUTION", "600"}}},
        {"@PJL USTATUS DEVICE = ON\n", "USTATUS", {{"", "DEVICE", "ON"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        KPL::shared_ptr<CPjlParser> p = parser();
        KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(std::string(c.line) + kXlHeader);
        EXPECT_EQ(p->parse(s), IPJLParser::eLangPCLXL);
        EXPECT_EQ(plain(p->getAttributeValues(c.command, "")), c.values);
        // The header was read to recognise the language, so finding it complete here proves that
        // its bytes went back in the right order.
        EXPECT_EQ(rest(*s), kXlHeader);
    }
}

// The CR ends the bare statement, which has an empty command and is not stored; the LF is skipped
// as whitespace. ENTER is acted on and not stored either, so its list is empty.
TEST_F(PjlTest, BarePjlLineStoresNothing) {
    KPL::shared_ptr<CPjlParser> p = parser();
    KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf("\x1b%-12345X@PJL\r\n@PJL ENTER LANGUAGE = PCLXL\n" + kXlHeader);
    EXPECT_EQ(p->parse(s), IPJLParser::eLangPCLXL);
    EXPECT_TRUE(p->getAttributeValues("ENTER", "").empty());
    EXPECT_EQ(rest(*s), kXlHeader);
}

TEST_F(PjlTest, LanguageResults) {
    struct Case {
        std::string job;
        int language;
        std::string remaining;
    };
    // Made a std::string so that the cases can append literals to it with +.
    const std::string uel = std::string(kUEL);
    // "\x1b" and "E" are separate literals because E is a hex digit and would otherwise become
    // part of the escape. In the POSTSCRIPT case both PRESCRIBE blocks are skipped, so "%!PS"
    // remains. In the last case eight bytes of the UEL match before the input ends, and all eight
    // go back.
    const Case cases[] = {
        {kXlHeader, IPJLParser::eLangPCLXL, kXlHeader},
        {uel + "@PJL ENTER LANGUAGE = PCLXL\r\n" + kXlHeader, IPJLParser::eLangPCLXL, kXlHeader},
        {uel + "@PJL ENTER LANGUAGE = pclxl\n\n  " + kXlHeader, IPJLParser::eLangPCLXL, kXlHeader},
        {"%!PS-Adobe-3.0\n", IPJLParser::eLangPostScript, "%!PS-Adobe-3.0\n"},
        {"%PDF-1.4\n", IPJLParser::eLangPDF, "%PDF-1.4\n"},
        {"\x1b" "E\x1b&l0O", IPJLParser::eLangPCL5, "\x1b" "E\x1b&l0O"},
        {uel + "@PJL ENTER LANGUAGE = PCL\n\x1b" "E", IPJLParser::eLangPCL5, "\x1b" "E"},
        {"@PJL ENTER LANGUAGE = HPGL2\nIN;", IPJLParser::eLangHPGL2, "IN;"},
        {"@PJL ENTER LANGUAGE = PDF\n%PDF", IPJLParser::eLangPDF, "%PDF"},
        {"@PJL ENTER LANGUAGE = POSTSCRIPT\n!R! RES; EXIT;\n!R! EXIT, E;\r\n%!PS", IPJLParser::eLangPostScript, "%!PS"},
        {"!R! SEM 6; EXIT;\n" + kXlHeader, IPJLParser::eLangPCLXL, kXlHeader},
        {"", IPJLParser::eLangEndOfJob, ""},
        {" \r\n\t", IPJLParser::eLangEndOfJob, ""},
        {uel, IPJLParser::eLangEndOfJob, ""},
        {"@PJL EOJ", IPJLParser::eLangEndOfJob, ""},
        {"@PJL EOJ NAME = \"x\"\n", IPJLParser::eLangEndOfJob, ""},
        {"@PJL EOJ" + uel, IPJLParser::eLangEndOfJob, ""},
        {"@PJL EOJ" + uel + "@PJL ENTER LANGUAGE = PDF\n%PDF", IPJLParser::eLangPDF, "%PDF"},
        // An ESC that is not a UEL starts PCL5 and stays unread, part of a UEL included.
        {"\x1b%-12345", IPJLParser::eLangPCL5, "\x1b%-12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(c.job);
        EXPECT_EQ(parser()->parse(s), c.language);
        EXPECT_EQ(rest(*s), c.remaining);
    }
}

// The first call stops behind the ENTER line with the ESC of the UEL unread, and the second picks
// up there. Both add to the same map, so COPIES has the values 2 and 5 in that order.
TEST_F(PjlTest, ParseContinuesWhereItStopped) {
    KPL::shared_ptr<CPjlParser> p = parser();
    KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(
        "@PJL SET COPIES = 2\n@PJL ENTER LANGUAGE = PCL\n\x1b%-12345X@PJL SET COPIES = 5\n@PJL EOJ\n");
    EXPECT_EQ(p->parse(s), IPJLParser::eLangPCL5);
    EXPECT_EQ(p->parse(s), IPJLParser::eLangEndOfJob);
    EXPECT_EQ(plain(p->getAttributeValues("SET", "COPIES")),
              (std::vector<ExpectedValue>{{"", "COPIES", "2"}, {"", "COPIES", "5"}}));
    // EOJ came without attributes, so its list is empty.
    EXPECT_EQ(p->getAttributeValues("EOJ", "").size(), 0u);
}

TEST_F(PjlTest, ErrorsCarryTextAndPosition) {
    struct Case {
        std::string job;
        int code;
        const char* text;
        const char* position;
    };
    // Positions are those at the throw. A bad "@pjl" is noticed only after its line has been read,
    // hence 20, the full length. "!X" gives 0 because both bytes were pushed back, and an ESC that
    // is no UEL after EOJ gives 8 for the same reason. "%XYZ" gives 4, as the error comes before
    // any pushback. In "@ PJLX" the blank is dropped and the first token is PJLX, not PJL.
    const Case cases[] = {
        {"@pjl SET COPIES = 3\n", 125, "Missing PJL from @ statement", "20"},
        {"@ PJLX\n", 125, "Missing PJL from @ statement", "7"},
        {"@PJL SET A = B", 125, "Unexpected EOF while parsing a PJL statement", "14"},
        {"@PJL EOJ ", 125, "Unexpected EOF while parsing a PJL statement", "9"},
        {"@PJL JOB NAME = \"a", 125, "Unexpected EOF while parsing a PJL statement", "18"},
        {"@PJL JOB NAME = \"a\nb\"\n", 125, "Unexpected end of line while parsing a PJL string", "19"},
        {"@PJL ENTER LANGUAGE = PCL XL\n", 125, "Unsupported Language encountered", "29"},
        {"@PJL ENTER LANGUAGE = TIFF\n", 125, "Unsupported Language encountered", "27"},
        {"@PJL ENTER\n", 125, "Unsupported Language encountered", "11"},
        {"@PJL EOJ\x1b" "E", 125, "Invalid tokens following PJL EOJ command\n", "8"},
        {"!R! RES;\n", 125, "Unable to find PRESCRIBE exit", "9"},
        {"!X", 125, "Unexpected sequence while processing PJL", "0"},
        {"%!P", 125, "Unexpected read size while sniffing % while processing PJL", "3"},
        {"%XYZ", 125, "Unexpected sequence while processing PJL", "4"},
        {") HP-PCL", 125, "Unexpected read size while sniffing ')' while processing PJL", "8"},
        {") HP-PCL XX;", 125, "Unexpected sequence while processing PJL", "12"},
        {"( HP-PCL XL;", 125, "Unexpected sequence while processing PJL", "1"},
        {"\n\nQ", 125, "Unexpected sequence while processing PJL", "3"},
        {"!R! EXIT", 7, "", ""},
        {"!R! EXIT,", 7, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.job);
        KPL::shared_ptr<CPjlParser> p = parser();
        KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(c.job);
        std::string text, position;
        EXPECT_EQ(errorOf([&] { p->parse(s); }, &text, &position), c.code);
        // Code 7 is raised by the stream's completeReadOrThrow and not by pjlError, so the text
        // and position are compared for 125 only.
        if (c.code == 125) {
            EXPECT_EQ(text, c.text);
            EXPECT_EQ(position, c.position);
        }
    }
}

// The second line has no line end and fails before its statement is complete. The DUPLEX value of
// the first line is in the map by then, while A never gets there.
TEST_F(PjlTest, ValuesBeforeAFailureStayStored) {
    KPL::shared_ptr<CPjlParser> p = parser();
    KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf("@PJL SET DUPLEX = ON\n@PJL SET A = B");
    EXPECT_EQ(errorOf([&] { p->parse(s); }), 125);
    EXPECT_EQ(plain(p->getAttributeValues("SET", "")), (std::vector<ExpectedValue>{{"", "DUPLEX", "ON"}}));
}

TEST_F(PjlTest, PrescribeBlocks) {
    struct Case {
        std::string bytes;
        bool skipped;
        std::string remaining;
    };
    // In "EXIT, E;\rZrest" the CR counts as the line end and only Z goes back. In "EXITS; EXIT;"
    // the S goes back and the search continues with it. "EXIT,EXIT;" works only if the four bytes
    // read after the first EXIT are returned, since they hold the start of the second. The last
    // three cases have no complete "!R!", so the stream must come out unchanged.
    const Case cases[] = {
        {"!R! SEM 6; EXIT;rest", true, "rest"},
        {"!R! EXIT, E;\nrest", true, "rest"},
        {"!R! EXIT, E;\r\nrest", true, "rest"},
        {"!R! EXIT, E;\rZrest", true, "Zrest"},
        {"!R! EXIT, E;Zrest", true, "Zrest"},
        {"!R! EXIT, E;", true, ""},
        {"!R! EXIT, E;\r", true, ""},
        // An EXIT that is not the exit command: the search goes on after it.
        {"!R! EXITS; EXIT;r", true, "r"},
        {"!R! EXIT, Q; EXIT;r", true, "r"},
        {"!R! EXEXIT;r", true, "r"},
        {"!R! EXIT,EXIT;r", true, "r"},
        {"!R", false, "!R"},
        {"!RX EXIT;", false, "!RX EXIT;"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(c.bytes);
        EXPECT_EQ(CPjlParser::skipPrescribe(s.get()), c.skipped);
        EXPECT_EQ(rest(*s), c.remaining);
    }
}

TEST_F(PjlTest, MatchSequencePushesBackInOrder) {
    struct Case {
        std::string bytes;
        bool matched;
        std::string remaining;
    };
    // In the second case the Q differs after six matching bytes, so seven bytes go back in two
    // steps. In the third the input ends after five, so there is no differing byte and just the
    // prefix returns. With "Q" the prefix is empty, and with empty input nothing goes back at all.
    const Case cases[] = {
        {std::string(kUEL) + "@", true, "@"},
        {"\x1b%-123Q", false, "\x1b%-123Q"},
        {"\x1b%-12", false, "\x1b%-12"},
        {"Q", false, "Q"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(c.bytes);
        EXPECT_EQ(CPjlParser::skipUEL(s.get()), c.matched);
        EXPECT_EQ(rest(*s), c.remaining);
    }
}

TEST_F(PjlTest, SkipWhitespace) {
    KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(" \t\r\nX");
    // With newlines false the CR stops the skip and must still be there, followed by its LF.
    CPjlParser::skipWhitespace(s.get(), false);
    EXPECT_EQ(rest(*s), "\r\nX");
    s = streamOf(" \t\r\n X");
    CPjlParser::skipWhitespace(s.get(), true);
    EXPECT_EQ(rest(*s), "X");
    s = streamOf(" \t");
    CPjlParser::skipWhitespace(s.get(), true);
    // Whitespace up to the end of input is no error, and there is no byte to push back.
    EXPECT_TRUE(s->atEnd());
}

TEST_F(PjlTest, KmpFailureTableAndSearch) {
    const CKmpSearcher searcher("AABAAA");
    const std::vector<int32_t> table(searcher.failureTable().begin(), searcher.failureTable().end());
    // The table has one entry more than the pattern has characters. The final 2 stands for the
    // whole pattern: "AABAAA" both starts and ends with "AA".
    EXPECT_EQ(table, (std::vector<int32_t>{-1, 0, 1, 0, 1, 2, 2}));

    struct Case {
        std::string pattern, bytes;
        bool found;
        std::string remaining;
    };
    // In "AABAABAAAAB" five characters match before the second B differs. The search falls back to
    // 2, where B fits, and completes the match at the ninth byte, leaving "AB". "ABABAB" stops at
    // the first hit and does not look for an overlapping one. The 0xFF case covers bytes above
    // 127, which compare wrongly if a signed char meets an unsigned byte.
    const Case cases[] = {
        // Each mismatch must fall back to the pattern's border, not to its start.
        {"AABAAA", "AAAABAABAAAZ", true, "Z"},
        {"AABAAA", "AABAABAAAAB", true, "AB"},
        {"ABAB", "ABABAB", true, "AB"},
        {"AABAAA", "AABAA", false, ""},
        {"\xff\xffX", "\xff\xff\xffX!", true, "!"},
        {"EXIT", "", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const CKmpSearcher kmp(c.pattern);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf(c.bytes);
        EXPECT_EQ(kmp.findInStream(s.get()), c.found);
        EXPECT_EQ(rest(*s), c.remaining);
    }
    // A missing stream counts as not found here, whereas the parser's own routines throw.
    EXPECT_FALSE(searcher.findInStream(nullptr));
}

TEST_F(PjlTest, SettersCloneAndRemoval) {
    KPL::shared_ptr<CPjlParser> p = parser();
    p->setOrientation(false);
    p->setCopies(1);
    p->setDuplex(true);
    p->setBinding(true);
    p->setManualFeed(false);
    p->setPaper("A4");
    // The second orientation is added behind the first, so both appear in the expected list, the
    // newer one at the end.
    p->setOrientation(true);
    // Refused values must store nothing: the list checked next has a single COPIES and a single
    // PAPER entry.
    EXPECT_EQ(errorOf([&] { p->setCopies(0); }), 16);
    EXPECT_EQ(errorOf([&] { p->setPaper(""); }), 16);
    EXPECT_EQ(plain(p->getAttributeValues("SET", "")),
              (std::vector<ExpectedValue>{{"", "ORIENTATION", "PORTRAIT"},
                                          {"", "COPIES", "1"},
                                          {"", "DUPLEX", "ON"},
                                          {"", "BINDING", "SHORTEDGE"},
                                          {"", "MANUALFEED", "OFF"},
                                          {"", "PAPER", "A4"},
                                          {"", "ORIENTATION", "LANDSCAPE"}}));

    // Parsed values go into the same SET list as those from the setters, so the 3 follows the 1.
    KPL::shared_ptr<KPL::IInputPushbackStream> s = streamOf("@PJL SET COPIES = 3\n" + kXlHeader);
    EXPECT_EQ(p->parse(s), IPJLParser::eLangPCLXL);
    EXPECT_EQ(plain(p->getAttributeValues("SET", "COPIES")),
              (std::vector<ExpectedValue>{{"", "COPIES", "1"}, {"", "COPIES", "3"}}));
    // Lookup is by exact case, and the parser stored the name in upper case.
    EXPECT_TRUE(p->getAttributeValues("SET", "copies").empty());

    // Cloned before the removal, so the copy must keep both orientations. The PAPER check further
    // down tests the other direction: a value added to the copy must not reach the original.
    KPL::shared_ptr<IPJLParser> copy = p->clone();
    p->removeAttributeValues("SET", "ORIENTATION");
    EXPECT_EQ(plain(p->getAttributeValues("SET", "")),
              (std::vector<ExpectedValue>{{"", "COPIES", "1"},
                                          {"", "DUPLEX", "ON"},
                                          {"", "BINDING", "SHORTEDGE"},
                                          {"", "MANUALFEED", "OFF"},
                                          {"", "PAPER", "A4"},
                                          {"", "COPIES", "3"}}));
    EXPECT_EQ(copy->getAttributeValues("SET", "ORIENTATION").size(), 2u);
    copy->setPaper("LETTER");
    EXPECT_EQ(p->getAttributeValues("SET", "PAPER").size(), 1u);
    // No values exist under this command, and removing from it is not an error.
    p->removeAttributeValues("NONE", "X");

    // An empty command gives error 2 in both calls, unlike an unknown one.
    EXPECT_EQ(errorOf([&] { p->getAttributeValues("", "COPIES"); }), 2);
    EXPECT_EQ(errorOf([&] { p->removeAttributeValues("", "COPIES"); }), 2);
}

// A null stream gives error 2 from parse but 16 from the static routines. skipUEL has no check of
// its own and gets the error from matchSequence.
TEST_F(PjlTest, MissingArguments) {
    EXPECT_EQ(errorOf([&] { CPjlParser::create(nullptr); }), 16);
    EXPECT_EQ(errorOf([&] { parser()->parse(nullptr); }), 2);
    EXPECT_EQ(errorOf([] { CPjlParser::skipWhitespace(nullptr, true); }), 16);
    EXPECT_EQ(errorOf([] { CPjlParser::matchSequence(nullptr, "A"); }), 16);
    EXPECT_EQ(errorOf([] { CPjlParser::skipUEL(nullptr); }), 16);
    EXPECT_EQ(errorOf([] { CPjlParser::skipPrescribe(nullptr); }), 16);
    EXPECT_EQ(errorOf([] { CPjlParser::parseStatement(nullptr); }), 16);
}

}  // namespace
}  // namespace TulnOrvo::test
