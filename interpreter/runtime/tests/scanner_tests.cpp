// The scanner: tokens, strings, procedures, comments, and input that pauses
// in the middle of a token.
#include <gtest/gtest.h>

#include "harness.h"

using vmtest::Job;

namespace {

struct Case {
    const char* code;
    const char* stack;
};

TEST(Scanner, NumberAndNameSyntax) {
    Job job;
    static const Case cases[] = {
        {"123 /abc12 /12abc", "123 /abc12 /12abc"},
        {"1e5 1.5E-3 16#FF 5. .5 .e5", "100000.0 0.00150000001 255 5.0 0.5 0.0"},
        {"/8#9 /1e /1e+ /. /+", "/8#9 /1e /1e+ /. /+"},
        {"36#Z /2#102 123456789 1234567890", "35 /2#102 123456789 1234567890#"},
        {"-2147483648 +5 -0", "-2147483648# 5 0"},
        // Zero times a power of ten beyond double range is still zero.
        {"0e500 1e-500 -16#40000000", "0.0 0.0 -1073741824#"},
        {"/ /a", "/ /a"},
        {"[1 2]", "[1 2]"},
        {"{ 1 { 2 } }", "{1 {2}}"},
        {"<< /a 1 >> length", "1"},
        {"/x 5 def //x", "5"},
    };
    for (const Case& c : cases) {
        job.clearStack();
        job.run(c.code);
        EXPECT_EQ(job.stack(), c.stack) << c.code << "\n" << job.messages;
    }
}

TEST(Scanner, StringSyntax) {
    Job job;
    static const Case cases[] = {
        {"(a(b)c)", "(a(b)c)"},
        {"(a\\)b)", "(a)b)"},
        {"(\\101\\1011)", "(AA1)"},
        {"(a\\\r\nb)", "(ab)"},
        {"(a\\\nb)", "(ab)"},
        {"(a\r\nb)", "(a\\012b)"},
        {"(a\rb)", "(a\\012b)"},
        {"(\\b\\f\\n\\r\\t\\\\\\q)", "(\\010\\014\\012\\015\\011\\\\q)"},
        {"(\\777)", "(\\377)"},
        {"<41 42 4>", "(AB@)"},
        {"<>", "()"},
        {"<~87cURD]i,\"Ebo80~>", "(Hello World!)"},
        {"<~z~>", "(\\000\\000\\000\\000)"},
        {"<~~>", "()"},
    };
    for (const Case& c : cases) {
        job.clearStack();
        job.run(c.code);
        EXPECT_EQ(job.stack(), c.stack) << c.code << "\n" << job.messages;
    }
    // A string file keeps CR as it is.
    job.clearStack();
    job.run("(\\(a\\rb\\)) cvx exec");
    EXPECT_EQ(job.stack(), "(a\\015b)");
}

TEST(Scanner, SyntaxErrors) {
    Job job;
    // The text shown is pushed, and the handler takes it as the culprit.
    struct E {
        const char* code;
        const char* command;
        const char* stack;
    };
    static const E cases[] = {
        {"(x) <4G", "(x)", ""},
        {"}", "(})", ""},
        {")", "())", ""},
        {"> 1", "(>)", "1"},
    };
    for (const E& c : cases) {
        job.clearStack();
        job.messages.clear();
        job.run(c.code);
        EXPECT_EQ(job.errorEntry("errorname"), "/syntaxerror") << c.code;
        EXPECT_EQ(job.errorEntry("command"), c.command) << c.code;
        EXPECT_EQ(job.stack(), c.stack) << c.code;
    }
}

TEST(Scanner, TokenOperator) {
    Job job;
    job.run("(  12 abc) token");
    EXPECT_EQ(job.stack(), "(abc) 12 true");
    job.clearStack();
    job.run("() token (   ) token");
    EXPECT_EQ(job.stack(), "false false");
    job.clearStack();
    job.run("({1 2} x) token");
    EXPECT_EQ(job.stack(), "( x) {1 2} true");
}

// A real beyond single precision is a limitcheck of the scanner.
TEST(Scanner, ARealBeyondSinglePrecision) {
    Job job;
    for (const char* text : {"1e39", "-1e39"}) {
        job.clearStack();
        job.run(text);
        EXPECT_EQ(job.errorEntry("errorname"), "/limitcheck") << text;
    }
    job.clearStack();
    job.run("1e38 type");
    EXPECT_EQ(job.stack(), "realtype");
}

TEST(Scanner, NameLengthLimit) {
    Job job;
    job.run("/" + std::string(1024, 'n') + " length");
    EXPECT_EQ(job.stack(), "1024");
    job.clearStack();
    job.run("/" + std::string(1025, 'n'));
    EXPECT_EQ(job.errorEntry("errorname"), "/limitcheck");
}

// Names and numbers are read where they lie when more than 1024 bytes are
// buffered, and through the token buffer when the input comes in small
// pieces: both give the same, whatever the length.
TEST(Scanner, NamesReadInPlaceOrCopiedAgree) {
    const std::string a1024(1024, 'a'), a1025(1025, 'a');
    struct Case {
        std::string text;
        std::string result;
    };
    const Case cases[] = {
        {"/" + a1024 + " length", "1024"},
        {"/" + a1025, "/limitcheck"},
        {"{ " + a1024 + " } 0 get length", "1024"},
        {a1025, "/limitcheck"},
        {"+" + a1024, "/limitcheck"},
        {"/x" + a1024, "/limitcheck"},
        // A text that starts with a digit may be long.
        {"/" + std::string(1025, '1') + " length", "1025"},
        {std::string(1500, '0') + "12", "12"},
        {"{ " + std::string(3000, '9') + "x } 0 get length", "3001"},
        {std::string(65536, '0') + " 5", "0 5"},
        {std::string(65537, '0'), "/limitcheck"},
        // Terminators: a white byte is consumed (CR LF as a pair), a delimiter is not.
        {"/ab\r\n/cd(x)", "/ab /cd (x)"},
        {"/ab\r\r/cd", "/ab /cd"},
        {"/x 5 def //x 12/y", "5 12 /y"},
        {"{abc5}0 get cvlit /" + a1024 + "{1}", "/abc5 /" + a1024 + " {1}"},
    };
    auto result = [](Job& job) {
        const std::string error = job.errorEntry("errorname");
        return error.empty() || error == "null" ? job.stack() : error;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        // Padding keeps more than 1024 bytes after every token of the whole text.
        const std::string text = c.text + std::string(1100, ' ');
        Job whole, pieces, string;
        for (Job* j : {&whole, &pieces, &string}) j->run("$error /errorname null put");
        whole.run(text);
        for (size_t at = 0; at < text.size(); at += 97) pieces.runRaw(text.substr(at, 97));
        pieces.runRaw("\n");
        EXPECT_EQ(result(whole), c.result);
        EXPECT_EQ(result(pieces), c.result);
        // A string executed is read from one buffer.
        string.run("(" + text + ") cvx exec");
        EXPECT_EQ(result(string), c.result);
    }
}

// The stream shows a token half read while the scanner waits inside it.
TEST(Scanner, TheStreamMarksATokenHalfRead) {
    Job job;
    const VmValue in = job.ctx->stdinFile;
    ASSERT_TRUE(vmIsType(in, VT_FILE));
    auto half = [&] { return (vmFileOf(in)->stream->flags & FS_INTOKEN) != 0; };
    for (const char* start : {"(ab", "/na", "<41", "<~87", "12", "%%Ti", "{ 1 (x", "{ 1 /n"}) {
        job.clearStack();
        job.runRaw(start);
        EXPECT_TRUE(half()) << start;
        job.runRaw(") ) > ~> }\n");
        EXPECT_FALSE(half()) << start;
    }
    job.clearStack();
    job.runRaw("1 { 2 ");
    EXPECT_FALSE(half());
    job.runRaw("}\n");
}

// Long tokens grow the token buffer many times: every byte must survive each
// growth, in literal and hexadecimal strings and across paused input.
TEST(Scanner, LongStringsKeepEveryByte) {
    Job job;
    for (const size_t n : {size_t(127), size_t(129), size_t(1000), size_t(300000)}) {
        SCOPED_TRACE(n);
        std::string text, hex;
        for (size_t i = 0; i < n; ++i) text += char('a' + i * 7 % 26);
        for (char c : text) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[(unsigned char)c >> 4];
            hex += digits[c & 15];
        }
        job.clearStack();
        job.run("(" + text + ") dup length exch <" + hex + "> eq");
        EXPECT_EQ(job.stack(), std::to_string(n) + " true") << job.messages;
        // The same hexadecimal string in pieces that pause inside it.
        job.clearStack();
        job.runRaw("/s <");
        for (size_t at = 0; at < hex.size(); at += 4093) {
            job.runRaw(hex.substr(at, 4093));
            ASSERT_TRUE(job.alive());
        }
        job.runRaw("> def s length s (" + text + ") eq\n");
        EXPECT_EQ(job.stack(), std::to_string(n) + " true") << job.messages;
    }
}

TEST(Scanner, InputThatPausesInTheMiddleOfATokenResumes) {
    Job job;
    const char* pieces[] = {"12", "34 (ab", "c) /na", "me {1 ", "2} 3.", "5e1 <41", "42> <~87cU", "RD]i,\"Ebo80~", "> %com", "ment\n9"};
    for (const char* p : pieces) {
        job.runRaw(p);
        ASSERT_TRUE(job.alive());
    }
    job.runRaw("\n");
    EXPECT_EQ(job.stack(), "1234 (abc) /name {1 2} 35.0 (AB) (Hello World!) 9");
    // A carriage return at the end of one piece and a line feed at the start of the next.
    job.clearStack();
    job.runRaw("(x\r");
    job.runRaw("\ny) 5\r");
    job.runRaw("\n6\n");
    EXPECT_EQ(job.stack(), "(x\\012y) 5 6");
}

TEST(Scanner, EndOfDataInsideAProcedure) {
    Job job;
    job.run("({ 1) cvx exec");
    EXPECT_EQ(job.errorEntry("errorname"), "/syntaxerror");
    // The closed procedure was on top when the handler took the culprit.
    EXPECT_EQ(job.errorEntry("command"), "{1}");
}

// A frame executing a file pushes the tokens that are data and hands the
// others to the execution loop; its procedure depth survives a comment
// procedure run in the middle of an open procedure.
TEST(Scanner, ExecutionFramesPushDataAndRunTheRest) {
    Job job;
    job.run("/seen 0 def /CD << /Title { /seen exch def } >> def << /CommentDict CD >> setuserparams");
    static const Case cases[] = {
        // The executable mark is executed (a plain mark); token gives it as read.
        {"(<<) cvx exec xcheck", "false"},
        {"(<<) token pop exch pop xcheck", "true"},
        // A procedure is data when it is scanned; so are numbers, literal names and strings.
        {"({1 2}) cvx exec xcheck", "true"},
        {"(1.5 /a (s) <41> 7) cvx exec", "1.5 /a (s) (A) 7"},
        {"{ 1\n%%Title: x\n2 } seen", "{1 2} (Title: x)"},
        {"{ 1 { 2\n%%Title: y\n} 3 } seen", "{1 {2} 3} (Title: y)"},
        // A file closed while it runs ends there.
        {"(1 currentfile closefile 2) cvx exec 3", "1 3"},
        // The object format chosen is the next token's.
        {"(0 setobjectformat /a\x84z type 2 setobjectformat) cvx exec", "nametype"},
    };
    for (const Case& c : cases) {
        job.clearStack();
        job.run(c.code);
        EXPECT_EQ(job.stack(), c.stack) << c.code << "\n" << job.messages;
    }
    // The input ends inside a procedure: the procedure holds what was read.
    Job in;
    in.runRaw("{ 1 {2");
    in.end();
    EXPECT_EQ(in.errorEntry("errorname"), "/syntaxerror");
    EXPECT_EQ(in.errorEntry("command"), "{1 {2}}");
}

TEST(Scanner, CommentsGoToCommentDict) {
    Job job;
    job.run("/seen [] def /CD << /Title { /seen exch def } /CommentNotFound { pop } >> def");
    job.run("<< /CommentDict CD >> setuserparams");
    // (A comment waits for three bytes of the next line, to see whether it goes on.)
    job.run("%%Title: x\n%%+ y\n1 ");
    EXPECT_EQ(job.stack(), "1");
    job.clearStack();
    job.run("seen");
    EXPECT_EQ(job.stack(), "(Title: x  y)");
    job.clearStack();
    job.run("<< /StrictCommentParsing true >> setuserparams /CD2 << (%Title) cvn { /seen exch def } >> def");
    job.run("<< /CommentDict CD2 >> setuserparams");
    job.run("%%Title: z\nseen");
    EXPECT_EQ(job.stack(), "(%Title: z)");
    job.clearStack();
    // A continuation that comes with the next piece of input, even split in its
    // "%%+" or after a CR that ended the piece, still joins its comment.
    job.run("<< /StrictCommentParsing false /CommentDict CD >> setuserparams");
    for (const char* pieces : {"%%Title: a\n|%%+ b\n1", "%%Title: a\n%|%+ b\n1", "%%Title: a\n%%|+ b\n1",
                               "%%Title: a\r|\n%%+ b\n1", "%%Title: a\n|2"}) {
        job.clearStack();
        job.run("/seen () def");
        const std::string all(pieces);
        for (size_t at = 0; at <= all.size();) {
            size_t bar = all.find('|', at);
            if (bar == std::string::npos) bar = all.size();
            job.runRaw(all.substr(at, bar - at));
            ASSERT_TRUE(job.alive()) << pieces;
            at = bar + 1;
        }
        job.runRaw("\n");
        job.run("seen");
        const bool joined = all.find("+ b") != std::string::npos;
        EXPECT_EQ(job.stack(), joined ? "1 (Title: a  b)" : "2 (Title: a)") << pieces;
    }
    job.run("<< /StrictCommentParsing true /CommentDict CD2 >> setuserparams /seen (%Title: z) def");
    job.clearStack();
    // Strings executed never dispatch comments; token never does either.
    job.run("(%%Title: w\n) cvx exec seen");
    EXPECT_EQ(job.stack(), "(%Title: z)");
}

}  // namespace
