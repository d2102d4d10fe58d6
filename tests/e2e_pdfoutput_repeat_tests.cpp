// End to end: the PDF output writes the same file for the same document in
// every run: the SDK's writer with default options and the tool's PDF mode,
// each in processes of their own, one after the other or at once. Only what the file
// is meant to take from the clock and the random source is masked before
// the files are compared: the file identifier, the dates of Info and XMP,
// XMP's uuids and the six-letter prefixes of subset fonts; since Flate
// output changes with those bytes, streams are compared inflated, with their
// lengths, the cross-reference data and the startxref offset masked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jpxfixtures.h"
#include "kplerror.h"
#include "kplstring.h"
#include "suitefiles.h"
#include "testbytes.h"
#include "toolenvironment.h"
#include "tulnio.h"
#include "tulnorvo.h"

namespace TulnOrvo::e2e {
namespace {

namespace fx = KPL::test::jpx;

const std::string kSuiteDir = ORVO_TESTFILES_DIR "/pdf-suite";

// Three pages and an outline of nine items three deep: open and closed
// items, destinations of several fits, a URI action, a colour and a style.
std::string outlineSource() {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R /Resources << >> >>";
    return KPL::test::pdfWithTable(
        {
            {1, "<< /Type /Catalog /Pages 2 0 R /Outlines 10 0 R /PageMode /UseOutlines >>"},
            {2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>"},
            {3, page},
            {4, page},
            {5, page},
            {6, KPL::test::pdfStream("", "0 0 1 rg 20 20 90 90 re f")},
            {7, "<< /Title (Repeat) /Subject (Olvand PDF Output Test Suite) /Producer (test) >>"},
            {10, "<< /Type /Outlines /First 11 0 R /Last 13 0 R /Count 5 >>"},
            {11, "<< /Title (Chapter One) /Parent 10 0 R /Next 12 0 R /First 14 0 R /Last 15 0 R /Count 2 "
                 "/Dest [3 0 R /XYZ 0 200 0] >>"},
            {12, "<< /Title (Chapter Two) /Parent 10 0 R /Prev 11 0 R /Next 13 0 R /Dest [4 0 R /Fit] /C [1 0 0] "
                 "/F 2 >>"},
            {13, "<< /Title (Appendix) /Parent 10 0 R /Prev 12 0 R /First 16 0 R /Last 17 0 R /Count -2 "
                 "/A << /S /URI /URI (http://example.com/a) >> >>"},
            {14, "<< /Title (Section 1.1) /Parent 11 0 R /Next 15 0 R /Dest [3 0 R /FitH 100] >>"},
            {15, "<< /Title (Section 1.2) /Parent 11 0 R /Prev 14 0 R /First 18 0 R /Last 19 0 R /Count -2 "
                 "/Dest [4 0 R /Fit] >>"},
            {16, "<< /Title (Part A) /Parent 13 0 R /Next 17 0 R /Dest [5 0 R /Fit] >>"},
            {17, "<< /Title (Part B) /Parent 13 0 R /Prev 16 0 R /Dest [5 0 R /FitV 50] >>"},
            {18, "<< /Title (Item a) /Parent 15 0 R /Next 19 0 R /Dest [4 0 R /XYZ 10 190 2] >>"},
            {19, "<< /Title (Item b) /Parent 15 0 R /Prev 18 0 R /Dest [5 0 R /Fit] >>"},
        },
        "/Root 1 0 R /Info 7 0 R");
}

const char* const kTitles[] = {"Chapter One", "Chapter Two", "Appendix", "Section 1.1", "Section 1.2",
                               "Part A",      "Part B",      "Item a",   "Item b"};

// Writes the file through the PDF output with default options; the error text when it fails.
std::string writeWithDefaults(const std::string& source, const std::string& out) {
    try {
        KPL::shared_ptr<ITulnOrvo> root = ITulnOrvo::create({}, {}, ITulnOrvo::TempStoreLimits{});
        KPL::shared_ptr<IDocumentAssembly> assembly =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string_view(source));
        if (!assembly) return "no assembly";
        IOutput::create(root, eFormatPDF, nullptr)->writeAssemblyToFile(assembly, std::string_view(out));
        return "";
    } catch (const KPL::IKPLError& e) {
        const KPL::KPLString text = e.getParameter(0);
        KPL::KPLSysString utf8;
        KPL::convertKPLStringToUTF8(std::u16string_view(text.data(), text.size()), utf8);
        return std::string("error: ") + e.what() + " " + std::string(utf8.data(), utf8.size());
    } catch (const std::exception& e) {
        return std::string("exception: ") + e.what();
    }
}

bool startsWith(const std::string& s, size_t at, const char* text) {
    return s.compare(at, std::strlen(text), text) == 0;
}

bool digitsAt(const std::string& s, size_t at, size_t count) {
    if (at + count > s.size()) return false;
    for (size_t i = 0; i < count; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[at + i]))) return false;
    return true;
}

// The end of the PDF string (literal or hexadecimal) that starts at the position, or npos.
size_t stringEnd(const std::string& s, size_t at) {
    if (at >= s.size()) return std::string::npos;
    if (s[at] == '<') {
        const size_t close = s.find('>', at);
        return close == std::string::npos ? close : close + 1;
    }
    if (s[at] != '(') return std::string::npos;
    int depth = 0;
    for (size_t i = at; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '(') {
            ++depth;
        } else if (s[i] == ')' && --depth == 0) {
            return i + 1;
        }
    }
    return std::string::npos;
}

size_t skipSpace(const std::string& s, size_t at) {
    while (at < s.size() && std::isspace(static_cast<unsigned char>(s[at]))) ++at;
    return at;
}

// The masks of the header, applied to the file with its streams inflated.
std::string masked(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (startsWith(s, i, "/Length ") && digitsAt(s, i + 8, 1)) {
            out += "/Length #";
            for (i += 8; digitsAt(s, i, 1); ++i) {}
            continue;
        }
        if (startsWith(s, i, "/ID")) {
            size_t at = skipSpace(s, i + 3);
            if (at < s.size() && s[at] == '[') {
                const size_t first = stringEnd(s, skipSpace(s, at + 1));
                const size_t second = first == std::string::npos ? first : stringEnd(s, skipSpace(s, first));
                const size_t close = second == std::string::npos ? second : skipSpace(s, second);
                if (close < s.size() && s[close] == ']') {
                    out += "/ID[#]";
                    i = close + 1;
                    continue;
                }
            }
        }
        if (startsWith(s, i, "(D:")) {
            const size_t close = s.find(')', i);
            if (close != std::string::npos && close - i < 40) {
                out += "(D:#)";
                i = close + 1;
                continue;
            }
        }
        // An XMP date: 2026-12-31T16:15:59 with a fraction and a zone or not.
        if (digitsAt(s, i, 4) && s[i + 4] == '-' && digitsAt(s, i + 5, 2) && s.size() > i + 19 && s[i + 7] == '-' &&
            digitsAt(s, i + 8, 2) && s[i + 10] == 'T' && digitsAt(s, i + 11, 2) && s[i + 13] == ':' &&
            digitsAt(s, i + 14, 2) && s[i + 16] == ':' && digitsAt(s, i + 17, 2)) {
            out += "#date";
            i += 19;
            while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || std::strchr(".:+-Z", s[i])))
                ++i;
            continue;
        }
        if (startsWith(s, i, "uuid:")) {
            out += "uuid:#";
            for (i += 5; i < s.size() && (std::isxdigit(static_cast<unsigned char>(s[i])) || s[i] == '-'); ++i) {}
            continue;
        }
        if (startsWith(s, i, "startxref")) {
            const size_t at = skipSpace(s, i + 9);
            if (digitsAt(s, at, 1)) {
                out += "startxref #";
                for (i = at; digitsAt(s, i, 1); ++i) {}
                continue;
            }
        }
        // A classic cross-reference entry.
        if (digitsAt(s, i, 10) && s.size() > i + 17 && s[i + 10] == ' ' && digitsAt(s, i + 11, 5) && s[i + 16] == ' ' &&
            (s[i + 17] == 'n' || s[i + 17] == 'f')) {
            out += "#xref";
            i += 18;
            continue;
        }
        // A subset prefix: six capitals and a plus sign (in a CFF program's strings right after another).
        if (s.size() > i + 6 && s[i + 6] == '+') {
            bool capitals = true;
            for (size_t k = 0; k < 6 && capitals; ++k) capitals = s[i + k] >= 'A' && s[i + k] <= 'Z';
            if (capitals) {
                out += "XXXXXX+";
                i += 7;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// The file with its Flate streams inflated, the cross-reference stream's data dropped, then masked.
std::string comparable(const std::string& file) {
    std::string out;
    size_t from = 0;
    for (size_t at = file.find("stream", from); at != std::string::npos; at = file.find("stream", from)) {
        size_t data = at + 6;
        if ((at >= 3 && file.compare(at - 3, 3, "end") == 0) || data >= file.size() ||
            (file[data] != '\n' && file[data] != '\r')) {
            out.append(file, from, data - from);
            from = data;
            continue;
        }
        data += file.compare(data, 2, "\r\n") == 0 ? 2 : 1;
        const size_t end = file.find("endstream", data);
        if (end == std::string::npos) break;
        const size_t objectStart = file.rfind(" obj", at);
        const std::string dictionary =
            file.substr(objectStart == std::string::npos || objectStart < from ? from : objectStart,
                        at - (objectStart == std::string::npos || objectStart < from ? from : objectStart));
        out.append(file, from, data - from);
        const std::string body = file.substr(data, end - data);
        if (dictionary.find("/XRef") != std::string::npos)
            out += "<cross-reference data>\n";
        else if (dictionary.find("/FlateDecode") != std::string::npos)
            out += KPL::test::zlibInflate(body);
        else
            out += body;
        from = end;
    }
    out.append(file, from, std::string::npos);
    return masked(out);
}

std::string comparableFile(const std::string& path) { return comparable(fx::readFile(path)); }

// Where two comparable forms first part, for the failure message.
std::string firstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    const size_t from = i > 120 ? i - 120 : 0;
    return "at " + std::to_string(i) + ":\n" + a.substr(from, 240) + "\n----\n" + b.substr(from, 240);
}

TEST(EndToEndPdfOutputRepeat, TheMasksLeaveTheObjectsAndTheirNumbersAlone) {
    const std::string a = "3 0 obj\n<<\n/First 23 0 R\n/Last 24 0 R\n/Title(ABCDEF+Font)\n/ModDate(D:20261231161559Z)\n>>";
    const std::string b = "3 0 obj\n<<\n/First 24 0 R\n/Last 23 0 R\n/Title(ABCDEF+Font)\n/ModDate(D:20261231161559Z)\n>>";
    EXPECT_NE(masked(a), masked(b));
    EXPECT_EQ(masked("/ID[<0A1B><0A1B>] /ModDate(D:20261231161559Z) 2026-12-31T16:15:59Z uuid:1a-2b QWERTY+Sans"),
              "/ID[#] /ModDate(D:#) #date uuid:# XXXXXX+Sans");
    EXPECT_EQ(masked("/ID [(a\\)b) (c)]"), "/ID[#]");
    EXPECT_EQ(masked("IdentityQANQLD+LMRoman12"), "IdentityXXXXXX+LMRoman12");
    const std::string stream = "5 0 obj\n<</Filter/FlateDecode/Length 9>>\nstream\n" +
                               KPL::test::zlibCompress("4 0 obj") + "\nendstream\nendobj\n";
    EXPECT_NE(comparable(stream).find("stream\n4 0 obj"), std::string::npos) << comparable(stream);
}

std::string toolWrite(const std::string& source, const std::string& out, const std::string& options = "") {
    return tooltest::toolEnvironment() + ORVO_TOOL_PATH " " + source + " " + out + " res=18" + options;
}

// The outline file written through the tool's PDF mode (the PDF output over
// the distiller) in processes of their own, three one after the other and
// three at once: every file the same. Before, the distiller wrote each
// dictionary in the slot order that the addresses of its keys gave, and
// numbered the outline items it reached through /First and /Last in that
// order, so items changed numbers from run to run.
TEST(EndToEndPdfOutputRepeat, AnOutlineIsWrittenInTheSameBytesEveryRun) {
    fx::TempDir dir;
    const std::string source = dir.file("outline.pdf");
    fx::writeFile(source, outlineSource());
    std::string log;
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir.file("run-" + std::to_string(i) + ".pdf"));
        ASSERT_EQ(fx::run(toolWrite(source, files.back()), &log), 0) << log;
    }
    std::string together;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir.file("together-" + std::to_string(i) + ".pdf"));
        together += toolWrite(source, files.back(), " threadspergpu=4") + " & ";
    }
    ASSERT_EQ(fx::run("{ " + together + "wait; }", &log), 0) << log;

    const std::string first = comparableFile(files[0]);
    for (const char* title : kTitles)
        EXPECT_NE(first.find(std::string("/Title(") + title + ")"), std::string::npos) << title;
    EXPECT_NE(first.find("/Count -2"), std::string::npos);
    EXPECT_EQ(fx::run("qpdf --check " + files[0], &log), 0) << log;
    for (size_t i = 1; i < files.size(); ++i) {
        const std::string written = comparableFile(files[i]);
        EXPECT_FALSE(written.empty()) << files[i];
        EXPECT_EQ(written, first) << files[i] << " " << firstDifference(first, written);
    }
}

// The same file written by the SDK's writer with default options in this
// process, three times one after the other and four times at once on
// threads of their own: every job's names lie in a range of their own, so
// the jobs before and beside it do not change its dictionaries.
TEST(EndToEndPdfOutputRepeat, AnOutlineIsWrittenInTheSameBytesByEveryWriterOfAProcess) {
    fx::TempDir dir;
    const std::string source = dir.file("outline.pdf");
    fx::writeFile(source, outlineSource());
    ASSERT_EQ(writeWithDefaults(source, dir.file("first.pdf")), "");
    const std::string first = comparableFile(dir.file("first.pdf"));
    for (const char* title : kTitles)
        EXPECT_NE(first.find(std::string("/Title(") + title + ")"), std::string::npos) << title;
    std::string log;
    EXPECT_EQ(fx::run("qpdf --check " + dir.file("first.pdf"), &log), 0) << log;
    for (int i = 0; i < 3; ++i) {
        const std::string out = dir.file("again-" + std::to_string(i) + ".pdf");
        ASSERT_EQ(writeWithDefaults(source, out), "");
        const std::string again = comparableFile(out);
        EXPECT_EQ(again, first) << firstDifference(first, again);
    }
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < errors.size(); ++t)
        threads.emplace_back(
            [&, t] { errors[t] = writeWithDefaults(source, dir.file("thread-" + std::to_string(t) + ".pdf")); });
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < errors.size(); ++t) {
        ASSERT_EQ(errors[t], "") << t;
        const std::string written = comparableFile(dir.file("thread-" + std::to_string(t) + ".pdf"));
        EXPECT_EQ(written, first) << t << " " << firstDifference(first, written);
    }
}

std::string caseName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param.substr(0, info.param.size() - 4);
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

// Every suite file written with default options by the SDK in two processes
// of their own (this program running the suite's default-options test,
// which keeps a copy of what it writes): the same file. And written by the
// tool's PDF mode in two processes: the same file.
class EndToEndPdfOutputRepeatSuite : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEndPdfOutputRepeatSuite, WrittenTheSameInTwoProcesses) {
    const std::string name = GetParam();
    const std::string test = "SuiteFiles/EndToEndPdfOutput.DefaultOptionsKeepPagesAndBoxes/" +
                             caseName(::testing::TestParamInfo<std::string>(name, 0));
    fx::TempDir dir;
    std::string log;
    std::vector<std::string> sdk;
    for (const char* run : {"a", "b"}) {
        const std::string keep = dir.file(run);
        ASSERT_EQ(fx::run("mkdir -p " + keep), 0);
        ASSERT_EQ(fx::run("ORVO_E2E_KEEP=" + keep + " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=" + test,
                          &log),
                  0)
            << log;
        EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
        sdk.push_back(comparableFile(keep + "/" + name));
        ASSERT_FALSE(sdk.back().empty()) << log;
    }
    EXPECT_EQ(sdk[0], sdk[1]) << firstDifference(sdk[0], sdk[1]);

    const std::string source = kSuiteDir + "/" + name;
    ASSERT_EQ(fx::run(toolWrite(source, dir.file("tool-a.pdf")), &log), 0) << log;
    ASSERT_EQ(fx::run(toolWrite(source, dir.file("tool-b.pdf")), &log), 0) << log;
    const std::string a = comparableFile(dir.file("tool-a.pdf")), b = comparableFile(dir.file("tool-b.pdf"));
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b) << firstDifference(a, b);
}

INSTANTIATE_TEST_SUITE_P(SuiteFiles, EndToEndPdfOutputRepeatSuite,
                         ::testing::ValuesIn(KPL::test::pdfFileNames(kSuiteDir)), caseName);

}  // namespace
}  // namespace TulnOrvo::e2e
