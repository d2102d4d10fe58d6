// Binary tokens and binary object sequences read by the scanner, the user
// name table and the object format operators.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

using vmtest::Job;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(char(c));
    return s;
}

std::string run(Job& job, const std::string& text) {
    job.clearStack();
    job.run(text);
    return job.stack();
}

std::string hex(const std::string& text) {
    static const char digits[] = "0123456789abcdef";
    std::string h = "<";
    for (unsigned char c : text) {
        h.push_back(digits[c >> 4]);
        h.push_back(digits[c & 15]);
    }
    return h + ">";
}

// The error that executing the bytes raises, with what it leaves on the stack.
std::string caught(Job& job, const std::string& text) {
    return run(job, "{ " + hex(text) + " cvx exec } stopped { $error /errorname get } if");
}

// A syntax error of the scanner: the text it pushed is reported as the command.
std::string syntaxError(Job& job, const std::string& text) {
    return run(job, "{ " + hex(text) + " cvx exec } stopped { $error /command get $error /errorname get } if");
}

TEST(BinaryTokens, Numbers) {
    Job job;
    const struct {
        std::string token;
        const char* stack;
    } cases[] = {
        {bytes({132, 0, 0, 0, 5}), "5"},
        {bytes({133, 5, 0, 0, 0}), "5"},
        {bytes({134, 255, 255}), "-1"},
        {bytes({135, 1, 1}), "257"},
        {bytes({136, 255}), "-1"},
        {bytes({137, 33, 0, 3}), "1.5"},             // 16-bit, scale 1
        {bytes({137, 0, 0, 0, 1, 0}), "256"},         // 32-bit integer
        {bytes({137, 0x80 | 2, 6, 0, 0, 0}), "1.5"},  // low first, scale 2
        {bytes({138, 0x3F, 0xC0, 0, 0}), "1.5"},
        {bytes({139, 0, 0, 0xC0, 0x3F}), "1.5"},
        {bytes({140, 0, 0, 0xC0, 0x3F}), "1.5"},
        {bytes({141, 0}) + " " + bytes({141, 7}), "false true"},
        {bytes({132, 0x40, 0, 0, 0}), "1073741824#"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(job, c.token), c.stack) << c.stack;
}

TEST(BinaryTokens, StringsNamesAndNumberArrays) {
    Job job;
    EXPECT_EQ(run(job, bytes({142, 3}) + "abc"), "(abc)");
    EXPECT_EQ(run(job, bytes({143, 0, 2}) + "xy"), "(xy)");
    EXPECT_EQ(run(job, bytes({144, 2, 0}) + "xy"), "(xy)");
    EXPECT_EQ(run(job, bytes({142, 0})), "()");
    // System names by the binary table: 1 is add, 256 = (too big for 8 bits), 230 unassigned.
    EXPECT_EQ(run(job, bytes({145, 1})), "/add");
    EXPECT_EQ(run(job, "1 2 " + bytes({146, 1})), "3");
    EXPECT_EQ(caught(job, bytes({145, 230})), "/system230 /undefined");
    EXPECT_EQ(caught(job, bytes({147, 9})), "/user9 /undefined");
    // Homogeneous arrays: 16-bit integers, 32-bit fixed point, reals.
    EXPECT_EQ(run(job, bytes({149, 32, 0, 2, 0, 7, 255, 255})), "[7 -1]");
    EXPECT_EQ(run(job, bytes({149, 0x80 | 33, 1, 0, 3, 0})), "[1.5]");
    EXPECT_EQ(run(job, bytes({149, 1, 0, 1, 0, 0, 0, 3})), "[1.5]");
    EXPECT_EQ(run(job, bytes({149, 48, 0, 1, 0x3F, 0xC0, 0, 0})), "[1.5]");
    EXPECT_EQ(run(job, bytes({149, 49, 1, 0, 0, 0, 0xC0, 0x3F})), "[1.5]");
    EXPECT_EQ(run(job, bytes({149, 32, 0, 0})), "[]");
    // Bytes 150-159 are no tokens; inside a procedure the tokens are elements.
    EXPECT_EQ(syntaxError(job, bytes({150})), "(\\226) /syntaxerror");
    EXPECT_EQ(run(job, "{ 1 " + bytes({136, 2}) + " }"), "{1 2}");
}

TEST(BinaryTokens, UserNames) {
    Job job;
    EXPECT_EQ(run(job, "5 /foo defineusername " + bytes({147, 5})), "/foo");
    EXPECT_EQ(caught(job, "5 /bar defineusername"), "5 /bar /invalidaccess");
    EXPECT_EQ(caught(job, "-1 /foo defineusername"), "-1 /foo /rangecheck");
    EXPECT_EQ(caught(job, "(x) /foo defineusername"), "(x) /foo /typecheck");
    EXPECT_EQ(run(job, "/seven 7 def 2 /seven defineusername " + bytes({148, 2})), "7");
    // A restore does not take names back.
    EXPECT_EQ(run(job, "save 3 /later defineusername restore " + bytes({147, 3})), "/later");
}

// A sequence of one top-level integer record: header 128 t=1 L=12.
const std::string kIntegerSequence = bytes({128, 1, 0, 12, 1, 0, 0, 0, 0, 0, 0, 7});

TEST(BinaryTokens, ObjectSequences) {
    Job job;
    // Read by token the sequence is its executable array; executed from the input it runs.
    EXPECT_EQ(run(job, hex(kIntegerSequence) + " token pop exch pop dup xcheck"), "{7} true");
    EXPECT_EQ(run(job, kIntegerSequence), "7");
    // Low first, and the extended header.
    EXPECT_EQ(run(job, bytes({129, 1, 12, 0, 1, 0, 0, 0, 7, 0, 0, 0})), "7");
    EXPECT_EQ(run(job, bytes({128, 0, 0, 1, 0, 0, 0, 16, 1, 0, 0, 0, 0, 0, 0, 9})), "9");
    // Top-level: an array of two records pointing at a string and a name after them,
    // then the array's elements, then the text "hi" and "add".
    const std::string nested = bytes({128, 1, 0, 4 + 8 * 3 + 5,
                                      9, 0, 0, 2, 0, 0, 0, 8,             // [ records 1 and 2 ]
                                      5, 0, 0, 2, 0, 0, 0, 24,            // (hi)
                                      3 | 128, 0, 0, 3, 0, 0, 0, 26}) +  // executable add
                               "hiadd";
    EXPECT_EQ(run(job, hex(nested) + " token pop exch pop 0 get"), "[(hi) add]");
    // Names by system index, immediately evaluated names, booleans, null, mark and a fixed-point real.
    const std::string mixed = bytes({128, 5, 0, 4 + 40,
                                     3, 0, 255, 255, 0, 0, 0, 1,   // /add by system index
                                     6, 0, 255, 255, 0, 0, 0, 1,   // //add
                                     4, 0, 0, 0, 0, 0, 0, 1,       // true
                                     0, 0, 0, 0, 0, 0, 0, 0,       // null
                                     2, 0, 0, 1, 0, 0, 0, 3});     // 3 / 2
    EXPECT_EQ(run(job, hex(mixed) + " token pop exch pop aload pop 4 -1 roll type"),
              "/add true null 1.5 operatortype");
}

TEST(BinaryTokens, MalformedSequences) {
    Job job;
    const struct {
        std::string sequence;
        const char* stack;
    } cases[] = {
        {bytes({128, 1, 0, 12, 1, 5, 0, 0, 0, 0, 0, 7}),
         "(bin obj seq, type = 128, elements = 0, size = 8, unused field not zero) /syntaxerror"},
        {bytes({128, 2, 0, 12, 1, 0, 0, 0, 0, 0, 0, 7}),
         "(bin obj seq, type = 128, elements = 1, size = 8, array too long) /syntaxerror"},
        {bytes({128, 1, 0, 12, 5, 0, 0, 4, 0, 0, 0, 8}),
         "(bin obj seq, type = 128, elements = 0, size = 8, string out of bounds) /syntaxerror"},
        {bytes({128, 1, 0, 12, 9, 0, 0, 2, 0, 0, 0, 0}),
         "(bin obj seq, type = 128, elements = 0, size = 8, array out of bounds) /syntaxerror"},
        {bytes({128, 1, 0, 12, 9, 0, 0, 1, 0, 0, 0, 0}),  // an array holding itself
         "(bin obj seq, type = 128, elements = 1, size = 8, array out of bounds) /syntaxerror"},
        {bytes({128, 1, 0, 12, 7, 0, 0, 0, 0, 0, 0, 0}),
         "(bin obj seq, type = 128, elements = 0, size = 8, undefined object type) /syntaxerror"},
        {bytes({128, 1, 0, 12, 3, 0, 0, 0, 0, 0, 0, 40}),
         "(bin obj seq, type = 128, elements = 0, size = 8, user40 undefined) /@stringexec /undefined"},
        {bytes({128, 1, 0, 15, 6, 0, 0, 3, 0, 0, 0, 8}) + "zzq",
         "(bin obj seq, type = 128, elements = 0, size = 11, zzq undefined) /@stringexec /undefined"},
    };
    for (const auto& c : cases) EXPECT_EQ(syntaxError(job, c.sequence), c.stack) << c.stack;
}

TEST(BinaryTokens, TokensSplitOverInputsResume) {
    Job job;
    job.clearStack();
    job.runRaw(bytes({132, 0, 0}));
    job.runRaw(bytes({1, 2}) + " ");
    job.runRaw(kIntegerSequence.substr(0, 5));
    job.runRaw(kIntegerSequence.substr(5) + "\n");
    EXPECT_EQ(job.stack(), "258 7");
    // A file that ends inside a token.
    EXPECT_EQ(syntaxError(job, bytes({132, 0})), "(binary token) /syntaxerror");
}

// Every token type read whole, then cut short at each of its bytes: the end
// of the data inside a token is a syntax error showing "binary token", also
// inside a procedure.
TEST(BinaryTokens, EveryTypeWholeAndCutShort) {
    Job job;
    const struct {
        std::string operands;
        std::string token;
        const char* stack;
    } cases[] = {
        {"", kIntegerSequence, "7"},
        {"", bytes({129, 1, 12, 0, 1, 0, 0, 0, 7, 0, 0, 0}), "7"},
        {"", bytes({130, 1, 0, 12, 1, 0, 0, 0, 0, 0, 0, 8}), "8"},
        {"", bytes({131, 1, 12, 0, 1, 0, 0, 0, 8, 0, 0, 0}), "8"},
        {"", bytes({130, 0, 0, 1, 0, 0, 0, 16, 4, 0, 0, 0, 0, 0, 0, 1}), "true"},
        {"", bytes({132, 0xFF, 0xFF, 0xFF, 0xFE}), "-2"},
        {"", bytes({133, 0xFE, 0xFF, 0xFF, 0xFF}), "-2"},
        {"", bytes({134, 0x80, 0}), "-32768"},
        {"", bytes({135, 0, 0x80}), "-32768"},
        {"", bytes({136, 0x80}), "-128"},
        {"", bytes({137, 0x20, 0xFF, 0xFF}), "-1"},
        {"", bytes({137, 0x80 | 0x20 | 3, 0xFC, 0xFF}), "-0.5"},
        {"", bytes({138, 0xBF, 0x80, 0, 0}), "-1.0"},
        {"", bytes({139, 0, 0, 0x80, 0xBF}), "-1.0"},
        {"", bytes({140, 0, 0, 0x80, 0xBF}), "-1.0"},
        {"", bytes({141, 1}), "true"},
        {"", bytes({142, 2}) + "ok", "(ok)"},
        {"", bytes({143, 0, 1}) + "k", "(k)"},
        {"", bytes({144, 1, 0}) + "k", "(k)"},
        {"", bytes({145, 1}), "/add"},
        {"1 2 ", bytes({146, 1}), "3"},
        {"", bytes({147, 9}), "/nine"},
        {"", bytes({148, 9}), "4"},
        {"", bytes({149, 0x80 | 32, 2, 0, 1, 0, 2, 0}), "[1 2]"},
        {"", bytes({149, 0x80 | 48, 1, 0, 0, 0, 0x80, 0x3F}), "[1.0]"},
    };
    run(job, "9 /nine defineusername /nine 4 def");
    for (const auto& c : cases) {
        SCOPED_TRACE(int(uint8_t(c.token[0])));
        EXPECT_EQ(run(job, c.operands + c.token), c.stack);
        for (size_t cut = 1; cut < c.token.size(); ++cut) {
            EXPECT_EQ(syntaxError(job, c.token.substr(0, cut)), "(binary token) /syntaxerror") << cut;
            // (The open procedure is left as it stands.)
            EXPECT_EQ(syntaxError(job, "{ 1 " + c.token.substr(0, cut)), "-mark- 1 (binary token) /syntaxerror")
                << cut;
        }
    }
    // Lengths that promise more than comes.
    for (const std::string& t : {bytes({143, 0xFF, 0xFF}) + "abc", bytes({149, 1, 0xFF, 0xFF, 0, 0}),
                                 bytes({128, 0, 0, 1, 0x7F, 0xFF, 0xFF, 0xFF}), bytes({129, 1, 0xFF, 0xFF, 1, 0})})
        EXPECT_EQ(syntaxError(job, t), "(binary token) /syntaxerror");
    // Bytes 150-159 are bad characters, shown as themselves.
    for (int b = 150; b <= 159; ++b) {
        char octal[8];
        std::snprintf(octal, sizeof octal, "(\\%03o)", b);
        EXPECT_EQ(syntaxError(job, bytes({b}) + " 1"), std::string(octal) + " /syntaxerror") << b;
    }
}

TEST(BinaryTokens, ObjectFormat) {
    Job job;
    EXPECT_EQ(run(job, "currentobjectformat"), "2");
    EXPECT_EQ(caught(job, "5 setobjectformat"), "5 /rangecheck");
    EXPECT_EQ(caught(job, "1.0 setobjectformat"), "1.0 /typecheck");
    // With format 0 the bytes 128-159 are ordinary name characters.
    EXPECT_EQ(run(job, "0 setobjectformat /a" + bytes({132}) + "b type currentobjectformat"), "nametype 0");
    EXPECT_EQ(run(job, "3 setobjectformat currentobjectformat"), "3");
    // printobject writes what the scanner reads back.
    for (const char* format : {"1", "2", "3", "4"}) {
        run(job, "(%stdout) (w) file pop");
        job.messages.clear();
        run(job, std::string(format) + " setobjectformat [1 (two) /three 4.5 [true] null] 0 printobject");
        EXPECT_EQ(run(job, hex(job.messages) + " token pop exch pop 0 get"), "[1 (two) /three 4.5 [true] null]")
            << format;
    }
}

}  // namespace
