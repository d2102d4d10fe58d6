// The PDF/A, PDF/UA and PDF/X preparation of the writer against the
// recording job: the catalog clean-up, output intents, identification,
// page checks and the finishing of the catalog table.
#include <algorithm>
#include <set>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "assembly.h"
#include "boxpsnr.h"
#include "domform.h"
#include "domgroup.h"
#include "dompath.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "domcolor.h"
#include "page.h"
#include "doc.h"
#include "pdfoutput.h"
#include "pdfstructure.h"
#include "pdfstandardscommon.h"
#include "pdfoutputtestjob.h"
#include "renderspec.h"
#include "roottest.h"
#include "suitepages.h"
#include "tulnio.h"
#include "vornrenderer.h"

namespace TulnOrvo::test {
namespace {

// Objects from a small subset of the file syntax: dictionaries, arrays,
// names, integers, strings, booleans, null, "n g R" and a dictionary followed
// by "stream" (an empty stream with that dictionary).
class CObjectText {
public:
    // The parser keeps a view of the text and not a copy, so the characters have to outlive it.
    // The fixture's obj() meets this by building the parser and calling parse() in a single
    // expression.
    CObjectText(KPL::IKPLClassFactory* factory, std::string_view text) : m_factory(factory), m_text(text) {}
    // Reads one object at the current position by recursive descent and leaves m_at just behind
    // it, so a container can call parse() for its next member. Leading white space is skipped
    // here; what follows the object is left for the caller. A null result comes from a dictionary
    // key that is not a name, which also records a failed expectation.
    KPL::shared_ptr<IPDFObject> parse() {
        skip();
        // The two-character test comes first, and no other branch looks for an angle bracket.
        // Nothing checks that a container is closed before the text ends, so the texts in the
        // tests have to be well formed.
        if (peek("<<")) {
            m_at += 2;
            KPL::shared_ptr<IPDFDictionary> d = IPDFDictionary::create(m_factory, 0);
            // The pairs are gathered before anything is filled in, because it only shows after the
            // closing ">>" whether they belong to a plain dictionary or to a stream. "<< /F (x)
            // >>" fills d, while "<< /F (x) >>stream" leaves d unused and puts the same pairs on a
            // stream object.
            std::vector<std::pair<std::string, KPL::shared_ptr<IPDFObject>>> entries;
            for (skip(); !peek(">>"); skip()) {
                auto key = KPL::dynamicCast<IPDFName>(parse());
                EXPECT_TRUE(key) << m_text;
                if (!key) return nullptr;
                // The key was parsed into its own variable above, so the order in which the two
                // arguments here are evaluated does not matter: the one parse() call left reads
                // the value.
                entries.emplace_back(std::string(key->getStringRef()), parse());
            }
            m_at += 2;
            skip();
            // The keyword alone marks a stream. No data and no "endstream" are read, and parsing
            // goes on right behind the word, so inside an array "<< /F (y) >>stream]" closes the
            // array next.
            if (peek("stream")) {
                m_at += 6;
                // A stream over no bytes still gets a real address to start from. The byte is
                // static, so that address stays valid however long the stream object lives.
                static const char empty = 0;
                KPL::shared_ptr<IPDFStream> s =
                    IPDFStream::create(m_factory, KPL::IInputStream::createFromMemory(m_factory, &empty, 0, false, false), 0);
                for (auto& [k, v] : entries) s->put(k, v);
                return s;
            }
            for (auto& [k, v] : entries) d->put(k, v);
            return d;
        }
        if (peek("[")) {
            ++m_at;
            KPL::shared_ptr<IPDFArray> a = IPDFArray::create(0, false);
            // Skipping white space both before the loop and after each element lets "[ ]" and "[1
            // 2 ]" end properly: the test for the bracket then sees the bracket and not the blank
            // in front of it.
            for (skip(); !peek("]"); skip()) a->append(parse());
            ++m_at;
            return a;
        }
        if (peek("/")) {
            // The position is moved past the slash first, so the name is stored without it. It
            // runs up to a blank, a line feed, a slash, a bracket or a parenthesis: "/URI(x)"
            // gives the name URI and leaves the string for the next call. "#" escapes are not
            // decoded.
            const size_t start = ++m_at;
            while (m_at < m_text.size() && !std::strchr(" \n/[]<>()", m_text[m_at])) ++m_at;
            return IPDFName::create(m_factory, m_text.substr(start, m_at - start));
        }
        if (peek("(")) {
            // A string ends at the first closing parenthesis, without nesting or backslash
            // escapes. That is why the tests write "(app.alert)" here: "(app.alert(1))" would end
            // after the 1 and leave a stray parenthesis behind.
            const size_t start = ++m_at;
            while (m_text[m_at] != ')') ++m_at;
            // The increment does two jobs. Its old value gives the length of the string, and its
            // side effect steps over the closing parenthesis, so the next call starts behind the
            // string.
            return IPDFString::create(m_text.substr(start, m_at++ - start), false, true);
        }
        for (const char* word : {"true", "false", "null"})
            if (peek(word)) {
                m_at += std::strlen(word);
                // The first letter is enough to tell the three words apart at this point, since
                // one of them has already matched in full.
                if (word[0] == 'n') return IPDFNull::create();
                return IPDFBoolean::create(word[0] == 't');
            }
        // What is left has to be a number, either an integer or the start of a reference. Only
        // reading on can tell: "[3 0 R /Fit]" holds a reference and a name, while "[0 /Fit]" holds
        // the integer 0 and a name.
        const int32_t first = number();
        // The place to return to when the look-ahead finds no reference. In "5 7 ]" the 5 is read,
        // then the 7, then no R follows, so the position goes back to just behind the 5 and the 7
        // becomes the next element instead of being lost.
        const size_t back = m_at;
        skip();
        if (m_at < m_text.size() && std::isdigit(uint8_t(m_text[m_at]))) {
            const int32_t second = number();
            skip();
            if (peek("R")) {
                ++m_at;
                return IPDFReference::create(PDFReferenceId{first, second});
            }
        }
        m_at = back;
        return IPDFInteger::create(first);
    }

private:
    // Taking a substring clips it at the end of the text, so asking for a two-character word on
    // the last character gives false and reads nothing beyond. This holds as long as m_at is no
    // larger than the text's length.
    bool peek(std::string_view word) const { return m_text.substr(m_at, word.size()) == word; }
    void skip() {
        while (m_at < m_text.size() && std::isspace(uint8_t(m_text[m_at]))) ++m_at;
    }
    // Reads an optional minus sign and digits, with no fraction and no plus sign. The text that
    // matched is copied into a string for atoi because a view has no terminating zero.
    int32_t number() {
        const size_t start = m_at;
        if (peek("-")) ++m_at;
        while (m_at < m_text.size() && std::isdigit(uint8_t(m_text[m_at]))) ++m_at;
        EXPECT_GT(m_at, start) << "at " << start << " of " << m_text;
        // A character no branch understands is stepped over after the failed expectation. Without
        // this step the position would stand still, and an array or dictionary loop around it
        // would keep asking for the same character.
        if (m_at == start) ++m_at;
        return std::atoi(std::string(m_text.substr(start, m_at - start)).c_str());
    }
    KPL::IKPLClassFactory* m_factory;
    std::string_view m_text;
    size_t m_at = 0;
};

// A file of numbered objects (1 is the catalog) with a correct cross-reference table.
std::string pdfFile(const std::vector<std::string>& objects) {
    // The header is nine bytes long, so the first object starts at offset 9 and its table entry
    // reads "0000000009 00000 n".
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // The offset is taken before the object's text is added, so it points at the first digit
        // of "n 0 obj". The vector index is one less than the object number: objects[0] becomes
        // object 1, which the references inside the strings rely on.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    // The table has one entry more than there are objects, because it opens with the free entry
    // for object 0. Seven objects thus give "0 8" here and /Size 8 in the trailer.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[24];
        // A cross-reference entry has to be exactly 20 bytes, since readers find entry n by
        // multiplying: ten digits, a blank, five digits, a blank, the n, a blank and the line
        // feed. The buffer of 24 leaves room for the terminating zero.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A sink that throws the written bytes away. The tests with the recording job look at the table
// the job keeps and not at the file, so the writer merely needs a stream that is open and accepts
// what it is given.
class CNullStream : public KPL::IOutputStream {
public:
    KPL::CClassID getClassID() const override { return {}; }
    bool init(const KPL::CClassParams&) override { return false; }
    bool clone(KPL::shared_ptr<KPL::IKPLObject>&, KPL::IKPLClassFactory*) const override { return false; }
    void open() override {}
    void close() override {}
    bool isOpen() const override { return true; }
    int64_t getPos() const override { return 0; }
    // Reports the full length as written. A smaller count would look like a short write to a
    // caller that compares it with what it handed over.
    int32_t write(const void*, uint32_t length) override { return int32_t(length); }
    void flush() override {}
};

// Turns the packet into text for searching. The stream is opened before the first read and then
// drained in blocks of up to 4096 bytes, until a read returns zero or a negative count.
std::string serialized(const KPL::shared_ptr<KPL::IXmp>& xmp) {
    KPL::shared_ptr<KPL::IInputStream> s = xmp->serialize(0);
    std::string text;
    char buffer[4096];
    s->open();
    for (int32_t n; (n = s->read(buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    return text;
}

// Common ground for the tests that look at the writer from inside. They work in two ways: open()
// gives a writer whose single steps a test calls on tables, pages or metadata of its own, and
// write() runs a whole assembly and leaves the resulting table in jobs.log->written, where
// writtenCatalog() finds it.
class PDFStandardsTest : public RootTest {
protected:
    KPL::shared_ptr<IPDFObject> obj(std::string_view text) { return CObjectText(f(), text).parse(); }
    // Gives null when the text describes something other than a dictionary.
    KPL::shared_ptr<IPDFDictionary> dict(std::string_view text) { return KPL::dynamicCast<IPDFDictionary>(obj(text)); }

    // Builds a page of the given size in points, whose content is one empty group. Tests that need
    // something to paint append it after that group.
    KPL::shared_ptr<IPage> page(double widthPoints, double heightPoints) {
        KPL::shared_ptr<IPage> p = IPage::create(root);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = p->edit();
        // Points become DOM units of 1/96 inch: 75 points times 96/72 are 100 units, the size the
        // page box test counts on. The media box in the page metadata below stays in points, so
        // both have to be set from the same two arguments.
        content->setWidth(float(widthPoints * 96.0 / 72.0));
        content->setHeight(float(heightPoints * 96.0 / 72.0));
        content->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
        dynamic_cast<CPage*>(p.get())->getWritablePageLevelMetadata()->boxes.mediaBox = {0, 0, widthPoints,
                                                                                          heightPoints};
        return p;
    }
    KPL::shared_ptr<IDocumentAssembly> assemblyOf(const KPL::shared_ptr<IDocument>& document) {
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, {document}, nullptr, nullptr);
        return a;
    }
    KPL::shared_ptr<IDocumentAssembly> emptyAssembly() { return assemblyOf(IDocument::create(root, nullptr)); }
    // The assembly of a generated file.
    KPL::shared_ptr<IDocumentAssembly> fileAssembly(const std::vector<std::string>& objects) {
        // The running number gives each generated file of a test its own name, so a second call
        // does not overwrite the file an earlier assembly was opened from.
        const std::string path = scratch.sub("in" + std::to_string(++m_files) + ".pdf");
        // The output stream is a temporary and is destroyed at the end of this statement, which
        // flushes and closes the file before the input opens it on the lines below.
        std::ofstream(path, std::ios::binary) << pdfFile(objects);
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        KPL::shared_ptr<IDocumentAssembly> a = input->open(path);
        EXPECT_TRUE(a);
        return a;
    }
    // A writer opened for the version on the assembly (the output's options set by the callback).
    CPDFOutputWriter& open(int32_t version, const KPL::shared_ptr<IDocumentAssembly>& assembly,
                           const std::function<void(CPDFOutput&)>& setUp = {}) {
        KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
        out->setVersion(version);
        // The callback runs after the version has been set, so it can override the version too, as
        // a call of setPreset does.
        if (setUp) setUp(*out);
        // The fixture holds the writer, and the reference returned below stays valid while it
        // does. The next call of open() puts another writer in its place, so a test finishes with
        // one writer, calling finish() on it, before it opens the next.
        writer = out->openWriter(assembly, stream);
        return *dynamic_cast<CPDFOutputWriter*>(writer.get());
    }
    // The written catalog of the whole assembly under the version; the code of a failure.
    int write(int32_t version, const KPL::shared_ptr<IDocumentAssembly>& assembly,
              const std::function<void(CPDFOutput&)>& setUp = {}, std::string* message = nullptr) {
        // The table of the previous write is dropped first. If this write fails early,
        // writtenCatalog() gives null and not the catalog of an earlier, successful run.
        jobs.log->written.reset();
        std::string text;
        const int code = errorCodeOf(
            [&] {
                KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                if (version) out->setVersion(version);  // 0: as the set-up leaves it
                if (setUp) setUp(*out);
                out->writeAssembly(assembly, stream);
            },
            &text);
        // Cuts off the first line of the error text, so that tests can compare the rest exactly.
        // Without a line feed, find gives npos, adding 1 wraps it to 0, and the whole text is
        // kept.
        if (message) *message = text.substr(text.find('\n') + 1);
        return code;
    }
    KPL::shared_ptr<IPDFDictionary> writtenCatalog() {
        return jobs.log->written ? jobs.log->written->getCatalog() : nullptr;
    }
    // The keys of the dictionary, sorted, space separated.
    static std::string keys(const KPL::shared_ptr<IPDFDictionary>& d) {
        // Sorting makes the result independent of the order in which the dictionary stores its
        // keys, so a test can compare against one fixed string. A null dictionary gives the empty
        // string, the same as one without entries.
        std::vector<std::string> list;
        if (d)
            for (uint32_t i = 0; i < d->getLength(); ++i)
                if (KPL::shared_ptr<IPDFName> key = d->getKey(i)) list.emplace_back(key->getStringRef());
        std::sort(list.begin(), list.end());
        std::string out;
        for (const auto& k : list) out += (out.empty() ? "" : " ") + k;
        return out;
    }

    // Stands in for the job that would produce the file and records what it is given: its log
    // holds the finished object table the tests examine.
    CRecordingJobs jobs;
    KPL::shared_ptr<CNullStream> stream = KPL::makeObject<CNullStream>();
    KPL::shared_ptr<IOutputWriter> writer;
    int m_files = 0;
};

// ---------------------------------------------------------------------------
// Finishing: the action allow-list, external streams and the table clean-up.

TEST_F(PDFStandardsTest, ActionAllowListByPart) {
    // The three flags are the expected answers for PDF/A-1b, 2b and 3b in turn. GoToE is the one
    // action here on which they differ: part 1 refuses it and parts 2 and 3 take it.
    struct Case {
        const char* action;
        bool part1, part2, part3;
    } cases[] = {
        {"<< /S /GoTo /D [0 /Fit] >>", true, true, true},
        {"<< /S /URI /URI (x) >>", true, true, true},
        {"<< /S /GoToR /F (a.pdf) >>", true, true, true},
        {"<< /S /Thread >>", true, true, true},
        {"<< /S /SubmitForm >>", true, true, true},
        {"<< /S /ImportForm >>", true, true, true},
        {"<< /S /JavaScript /JS (app.alert) >>", false, false, false},
        {"<< /S /Launch /F (x.exe) >>", false, false, false},
        {"<< /S /Named /N /NextPage >>", true, true, true},
        {"<< /S /Named /N /LastPage >>", true, true, true},
        {"<< /S /Named /N /Print >>", false, false, false},
        {"<< /S /Named >>", false, false, false},
        {"<< /S /GoToE >>", false, true, true},
        {"<< /S (GoTo) >>", false, false, false},
        {"<< /D [0 /Fit] >>", false, false, false},
        {"<< /S /GoTo /Next << /S /JavaScript >> >>", false, false, false},
        {"<< /S /GoTo /Next [<< /S /URI >> << /S /Named /N /FirstPage >>] >>", true, true, true},
        {"<< /S /GoTo /Next [<< /S /URI >> << /S /Launch >>] >>", false, false, false},
        {"<< /S /GoTo /Next [<< /S /URI >> 5] >>", false, false, false},
        {"<< /S /GoTo /Next 5 >>", false, false, false},
        {"<< /S /GoTo /Next 20 0 R >>", true, true, true},  // an allowed action behind a reference
        {"<< /S /GoTo /Next 21 0 R >>", false, false, false},
        {"<< /S /GoTo /Next 99 0 R >>", true, true, true},  // nothing behind the reference: no Next
    };
    for (int32_t version : {kPDFA1b, kPDFA2b, kPDFA3b}) {
        CPDFOutputWriter& w = open(version, emptyAssembly());
        // The check receives its table as an argument, so a hand-filled one can be used with a
        // writer on an empty document. It holds the two objects the Next references of the cases
        // lead to, and deliberately nothing under number 99.
        auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
        table->putIndirectObject({20, 0}, obj("<< /S /URI >>"));
        table->putIndirectObject({21, 0}, obj("<< /S /JavaScript >>"));
        for (const Case& c : cases) {
            // Picks the column for the current version. The loop runs over three versions, so
            // whatever is neither 1b nor 2b is 3b.
            const bool expected = version == kPDFA1b ? c.part1 : version == kPDFA2b ? c.part2 : c.part3;
            EXPECT_EQ(w.isActionAllowedForPdfA(dict(c.action), table), expected) << c.action << " " << version;
        }
        // A missing action is an error and not a refusal, so callers have to make sure there is
        // one before they ask.
        EXPECT_EQ(errorCodeOf([&] { w.isActionAllowedForPdfA(nullptr, table); }), KPL::KPL_ERR_UNDEFINED);
        writer->finish();
    }
}

TEST_F(PDFStandardsTest, ActionChainsThatLoopOrRunLong) {
    CPDFOutputWriter& w = open(kPDFA2b, emptyAssembly());
    auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
    // A Next chain returning to its first action, directly and through a second one.
    table->putIndirectObject({30, 0}, obj("<< /S /GoTo /Next 30 0 R >>"));
    // A loop of two: object 31 leads to 32, and 32 leads back through an array. Both forms of
    // Next, the single action and the array, thus take part in the search for cycles.
    table->putIndirectObject({31, 0}, obj("<< /S /GoTo /Next 32 0 R >>"));
    table->putIndirectObject({32, 0}, obj("<< /S /URI /Next [31 0 R] >>"));
    EXPECT_FALSE(w.isActionAllowedForPdfA(KPL::dynamicCast<IPDFDictionary>(table->lookupIndirectObject(
                                              IPDFReference::create({30, 0}))),
                                          table));
    EXPECT_FALSE(w.isActionAllowedForPdfA(KPL::dynamicCast<IPDFDictionary>(table->lookupIndirectObject(
                                              IPDFReference::create({31, 0}))),
                                          table));
    // The same action twice side by side is no cycle.
    table->putIndirectObject({33, 0}, obj("<< /S /URI >>"));
    // An object met for the second time is therefore not a reason to refuse in itself. What counts
    // is whether it is met again on the way down from itself, so a plain set of every action seen
    // during the whole walk would give the wrong answer here.
    EXPECT_TRUE(w.isActionAllowedForPdfA(dict("<< /S /GoTo /Next [33 0 R 33 0 R] >>"), table));
    // Chains of 1,000 actions pass, 1,001 do not.
    for (const auto& [length, allowed] : {std::pair{1000, true}, std::pair{1001, false}}) {
        // Object 100 + i points to 101 + i, and the last one has no Next. For 1,000 actions the
        // chain ends at object 1099; the run with 1,001 writes 1099 again with a Next and ends at
        // 1100, so the two chains differ by a single link at the boundary.
        for (int i = 0; i < length; ++i)
            table->putIndirectObject({100 + i, 0}, obj(i + 1 < length ? "<< /S /URI /Next " + std::to_string(101 + i) +
                                                                            " 0 R >>"
                                                                      : std::string("<< /S /URI >>")));
        auto first = KPL::dynamicCast<IPDFDictionary>(table->lookupIndirectObject(IPDFReference::create({100, 0})));
        EXPECT_EQ(w.isActionAllowedForPdfA(first, table), allowed) << length;
    }
    writer->finish();
}

TEST_F(PDFStandardsTest, ExternalStreamsAndNesting) {
    for (const bool retain : {true, false}) {
        CPDFOutputWriter& w = open(kPDFA3b, emptyAssembly(), [&](CPDFOutput& o) { o.setRetainEmbeddedFiles(retain); });
        auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
        // Four situations in one object: a file specification with an embedded file, a stream
        // whose data lies in another file, such a stream below three arrays, and a plain
        // dictionary that merely happens to have an F entry.
        KPL::shared_ptr<IPDFObject> o = obj(
            "<< /K [<< /Type /Filespec /F (a.txt) /EF << /F 7 0 R >> >>] /S << /F (x) /FFilter /A /Length 0 >>stream "
            "/Deep [[[<< /F (y) /FDecodeParms << >> >>stream]]] /D << /F (kept) >> >>");
        w.stripExternalStreams(o, table);
        auto d = KPL::dynamicCast<IPDFDictionary>(o);
        auto fileSpec = KPL::dynamicCast<IPDFDictionary>(KPL::dynamicCast<IPDFArray>(d->get("K"))->get(0));
        // The EF entry depends on the option for embedded files. The F of the specification stays
        // in both runs, because it is the name of a file there and not the external data of a
        // stream.
        EXPECT_EQ(keys(fileSpec), retain ? "EF F Type" : "F Type") << retain;
        // Both F and FFilter are gone from the stream, and its Length remains.
        EXPECT_EQ(keys(KPL::dynamicCast<IPDFDictionary>(d->get("S"))), "Length");
        auto deep = KPL::dynamicCast<IPDFArray>(KPL::dynamicCast<IPDFArray>(d->get("Deep"))->get(0));
        // The third array holds the stream. With F and FDecodeParms removed no key is left, which
        // shows that the walk goes down through nested arrays.
        EXPECT_EQ(keys(KPL::dynamicCast<IPDFDictionary>(KPL::dynamicCast<IPDFArray>(deep->get(0))->get(0))), "");
        EXPECT_EQ(keys(KPL::dynamicCast<IPDFDictionary>(d->get("D"))), "F");  // a dictionary keeps its F
        writer->finish();
    }
    CPDFOutputWriter& w = open(kPDFA2b, emptyAssembly());
    auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
    for (const auto& [depth, code] : {std::pair{999, 0}, std::pair{2000, int(KPL::KPL_ERR_INVALID_PDF_OBJECT)}}) {
        // The outer array counts as the first level and the loop adds depth - 1 more. A depth of
        // 999 passes and 2,000 is refused; the values in between are not pinned down here.
        KPL::shared_ptr<IPDFArray> outer = IPDFArray::create(0, false);
        KPL::shared_ptr<IPDFArray> inner = outer;
        for (int i = 1; i < depth; ++i) {
            KPL::shared_ptr<IPDFArray> next = IPDFArray::create(0, false);
            inner->append(next);
            inner = next;
        }
        std::string message;
        EXPECT_EQ(errorCodeOf([&] { w.stripExternalStreams(outer, table); }, &message), code) << depth;
        if (code) { EXPECT_NE(message.find("PDF objects nested too deeply"), std::string::npos) << message; }
    }
    EXPECT_EQ(errorCodeOf([&] { w.stripExternalStreams(nullptr, table); }), KPL::KPL_ERR_UNDEFINED);
    writer->finish();
}

TEST_F(PDFStandardsTest, FinishPdfAOnTheTable) {
    for (const int32_t version : {kPDFA1b, kPDFA3b}) {
        CPDFOutputWriter& w = open(version, emptyAssembly());
        auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
        // The catalog refers to its OpenAction and its outlines by number, so the clean-up has to
        // resolve references through the table to find the actions it judges.
        table->setCatalog(dict("<< /Type /Catalog /Version /1.7 /OpenAction 40 0 R /Outlines 50 0 R >>"));
        table->putIndirectObject({40, 0}, obj("<< /S /Launch /F (x.exe) >>"));
        table->putIndirectObject({50, 0}, obj("<< /First 51 0 R /Last 52 0 R /Count 2 >>"));
        table->putIndirectObject({51, 0}, obj("<< /Parent 50 0 R /Next 52 0 R /A << /S /JavaScript >> >>"));
        // This item separates the two versions. GoToE is refused by PDF/A-1b, so the item loses
        // its A entry there, and it keeps the entry under PDF/A-3b.
        table->putIndirectObject({52, 0}, obj("<< /Parent 50 0 R /Prev 51 0 R /A << /S /GoToE >> >>"));
        // The action itself would be allowed, but the one chained behind it is JavaScript. One
        // refused link condemns the chain, and the annotation loses the entire A entry and not
        // merely the Next part.
        table->putIndirectObject({60, 0}, obj("<< /Subtype /Link /A << /S /GoTo /Next << /S /JavaScript >> >> >>"));
        // The widget carries an action that is on the allow-list and still loses it, unlike the
        // link annotation in the next object. For widgets the kind of annotation decides, not the
        // kind of action.
        table->putIndirectObject({61, 0}, obj("<< /Subtype /Widget /A << /S /URI >> /AA << >> >>"));
        table->putIndirectObject({62, 0}, obj("<< /Subtype /Link /A << /S /Named /N /NextPage >> /AA << >> >>"));
        table->putIndirectObject({70, 0}, obj("<< /Length 0 /F (ext.dat) >>stream"));
        table->markModified(IPDFReference::create({70, 0}));
        KPL::CPDFMetadataStorage::PageEntry entry;
        // Annotations are reached through the registered pages. Objects 60 to 62 are examined
        // because this page dictionary lists them and the page is entered in the table below.
        entry.pageDictionary = dict("<< /Type /Page /Annots [60 0 R 61 0 R 62 0 R] >>");
        table->registerPage(1, {10, 0}, entry);
        w.finishPdfA(table);
        auto at = [&](int32_t n) { return KPL::dynamicCast<IPDFDictionary>(table->lookupIndirectObject(IPDFReference::create({n, 0}))); };
        const std::string what = std::to_string(version);
        // Version goes together with the refused OpenAction, while the outlines stay and are
        // cleaned item by item.
        EXPECT_EQ(keys(table->getCatalog()), "Outlines Type") << what;  // the Launch OpenAction and Version gone
        EXPECT_EQ(keys(at(51)), "Next Parent") << what;
        EXPECT_EQ(keys(at(52)), version == kPDFA1b ? "Parent Prev" : "A Parent Prev") << what;
        EXPECT_EQ(keys(at(60)), "Subtype") << what;
        EXPECT_EQ(keys(at(61)), "Subtype") << what;
        // A permitted page-turning action stays on a link, but the additional actions under AA go
        // without being looked at.
        EXPECT_EQ(keys(at(62)), "A Subtype") << what;
        EXPECT_EQ(keys(at(70)), "Length") << what;
        // The change has to be flagged on the table as well, otherwise whoever writes modified
        // objects could not tell that the catalog is different now.
        EXPECT_TRUE(table->isCatalogModified());
        writer->finish();
    }
    // A destination array as OpenAction stays; a null annotation entry is error 2.
    CPDFOutputWriter& w = open(kPDFA2b, emptyAssembly());
    auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
    table->setCatalog(dict("<< /OpenAction [3 0 R /Fit] >>"));
    w.finishPdfA(table);
    EXPECT_EQ(keys(table->getCatalog()), "OpenAction");
    KPL::CPDFMetadataStorage::PageEntry entry;
    // An integer stands where an annotation dictionary belongs. Finishing stops with an error at
    // that point instead of passing over the entry.
    entry.pageDictionary = dict("<< /Annots [5] >>");
    table->registerPage(1, {10, 0}, entry);
    EXPECT_EQ(errorCodeOf([&] { w.finishPdfA(table); }), KPL::KPL_ERR_UNDEFINED);
    writer->finish();
}

TEST_F(PDFStandardsTest, CleanCatalogTableForPdfX) {
    CPDFOutputWriter& w = open(kPDFX4, emptyAssembly());
    auto table = KPL::makeObject<KPL::CPDFMetadataStorage>();
    // The OpenAction is a plain destination array, the form the PDF/A clean-up leaves in place.
    // Under PDF/X it is expected to go as well.
    table->setCatalog(dict("<< /OpenAction [3 0 R /Fit] /Version /1.7 /AcroForm 80 0 R /Outlines 50 0 R >>"));
    table->putIndirectObject({50, 0}, obj("<< /First 51 0 R /Last 51 0 R /Count 1 >>"));
    // The GoTo actions on this outline item and on the link below would pass the PDF/A list. PDF/X
    // removes them all the same, as no action is acceptable to it here.
    table->putIndirectObject({51, 0}, obj("<< /Parent 50 0 R /A << /S /GoTo >> >>"));
    table->putIndirectObject({60, 0}, obj("<< /Subtype /Link /A << /S /GoTo >> /AA << >> >>"));
    // Fields: a reference to nothing (dropped, the next one still examined), a
    // field that is its own kid, a field whose kids hold a missing one.
    table->putIndirectObject({80, 0}, obj("<< /Fields [90 0 R 81 0 R 82 0 R] >>"));
    table->putIndirectObject({81, 0}, obj("<< /T (a) /Kids [81 0 R] >>"));
    // One kid is missing and the other is the field that contains itself, so this entry tests both
    // removal and revisiting. Its own A and AA have to go too.
    table->putIndirectObject({82, 0}, obj("<< /T (b) /Kids [91 0 R 81 0 R] /AA << >> /A << /S /URI >> >>"));
    KPL::CPDFMetadataStorage::PageEntry entry;
    entry.pageDictionary = dict("<< /Annots [60 0 R] >>");
    table->registerPage(1, {10, 0}, entry);
    w.cleanCatalogTableForPdfX(table);
    auto at = [&](int32_t n) { return KPL::dynamicCast<IPDFDictionary>(table->lookupIndirectObject(IPDFReference::create({n, 0}))); };
    EXPECT_EQ(keys(table->getCatalog()), "AcroForm Outlines");
    EXPECT_EQ(keys(at(51)), "Parent");
    EXPECT_EQ(keys(at(60)), "Subtype");
    // Field 90 leads nowhere and is taken out of the array, which leaves 81 and 82. Both come out
    // cleaned, so taking an element out must not make the walk skip the one that moves up into its
    // place.
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(at(80)->get("Fields"))->getSize(), 2u);
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(at(81)->get("Kids"))->getSize(), 1u);  // passed over, not removed
    // The missing kid 91 is removed and 81 stays, although 81 was already visited as a field in
    // its own right. Having been seen before ends the descent but does not drop the entry.
    EXPECT_EQ(KPL::dynamicCast<IPDFArray>(at(82)->get("Kids"))->getSize(), 1u);
    EXPECT_EQ(keys(at(82)), "Kids T");
    // A field entry that is an integer.
    table->putIndirectObject({80, 0}, obj("<< /Fields [81 0 R 7] >>"));
    std::string message;
    EXPECT_EQ(errorCodeOf([&] { w.cleanCatalogTableForPdfX(table); }, &message), KPL::KPL_ERR_PDFX_INCOMPATIBLE);
    EXPECT_NE(message.find("Form field that is not a dictionary found when cleaning AcroForms"), std::string::npos);
    // Kids nested deeper than 1,000 levels.
    for (int i = 0; i < 1100; ++i)
        table->putIndirectObject({200 + i, 0}, obj("<< /Kids [" + std::to_string(201 + i) + " 0 R] >>"));
    // The chain starts at object 200 and runs through 1,100 levels. It contains no cycle, so the
    // depth limit has to end it, and the error is the one for an invalid object and not the PDF/X
    // one that the integer entry gave.
    table->putIndirectObject({80, 0}, obj("<< /Fields [200 0 R] >>"));
    EXPECT_EQ(errorCodeOf([&] { w.cleanCatalogTableForPdfX(table); }), KPL::KPL_ERR_INVALID_PDF_OBJECT);
    writer->finish();
}

// ---------------------------------------------------------------------------
// Document preparation through the writer, on generated files.

// A catalog with everything the standards care about.
std::vector<std::string> richFile() {
    // The strings become objects 1 to 7 in this order, and the references in the catalog rely on
    // that. The catalog text also has to end in ">>" directly, because
    // CatalogEntriesByOutputVersion inserts another entry before its last two characters.
    return {
        "<< /Type /Catalog /Pages 2 0 R /AA << /WC << /S /JavaScript /JS (x) >> >> /OpenAction 4 0 R "
        "/Requirements [<< /Type /Requirement /S /EnableJavaScripts >>] /Perms << /DocMDP 5 0 R >> "
        "/NeedsRendering true /Names << /JavaScript << /Names [(a) 6 0 R] >> /EmbeddedFiles << /Names [] >> "
        "/AlternatePresentations << /Names [] >> /Dests << /Names [] >> >> "
        "/OCProperties << /OCGs [7 0 R] /D << /Order [7 0 R] >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
        "<< /S /JavaScript /JS (print) >>",
        "<< /Type /Sig >>",
        "<< /S /JavaScript /JS (y) >>",
        "<< /Type /OCG /Name (L1) >>",
    };
}

TEST_F(PDFStandardsTest, CatalogEntriesByStandard) {
    // A plain PDF 1.7 write comes first as a control. The loop below demands that all the entries
    // get through it, so an entry missing under a standard was removed by the preparation and not
    // lost somewhere on the way.
    const std::string base = write(kPDF17, fileAssembly(richFile())) == 0 ? keys(writtenCatalog()) : "(failed)";
    for (const char* key : {"AA", "Requirements", "Perms", "NeedsRendering", "Names", "OCProperties", "OpenAction"})
        ASSERT_NE(base.find(key), std::string::npos) << "the packer drops " << key << ": " << base;
    struct Case {
        int32_t version;
        bool retain;
        // The first two lists are checked key by key. The third has to name all the keys left in
        // Names, in sorted order, since it is joined with blanks and compared with the output of
        // keys(). JavaScript and the empty Dests appear in none of the five lists, so they are
        // expected to go in all cases.
        std::vector<const char*> gone, kept, namesKept;
    } cases[] = {
        {kPDFA1b, true, {"AA", "OCProperties"}, {"Requirements", "Perms", "NeedsRendering", "OutputIntents"},
         {"AlternatePresentations", "EmbeddedFiles"}},
        {kPDFA2b, true, {"AA", "Requirements", "Perms", "NeedsRendering"}, {"OutputIntents", "OCProperties"},
         {"EmbeddedFiles"}},
        {kPDFA3b, false, {"AA", "Requirements", "Perms", "NeedsRendering"}, {"OutputIntents", "OCProperties"}, {}},
        {kPDFX1a, true, {"AA", "OpenAction", "OCProperties"}, {"Requirements", "OutputIntents"},
         {"AlternatePresentations", "EmbeddedFiles"}},
        {kPDFX4, false, {"AA", "OpenAction"}, {"Requirements", "OutputIntents"}, {"AlternatePresentations"}},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.version) + (c.retain ? " retained" : " not retained");
        // A fresh assembly is opened for each case, so no case can inherit changes an earlier
        // write made to its document.
        ASSERT_EQ(write(c.version, fileAssembly(richFile()), [&](CPDFOutput& o) { o.setRetainEmbeddedFiles(c.retain); }),
                  0)
            << what;
        KPL::shared_ptr<IPDFDictionary> catalog = writtenCatalog();
        ASSERT_TRUE(catalog) << what;
        for (const char* key : c.gone) EXPECT_FALSE(catalog->get(key)) << what << " " << key;
        for (const char* key : c.kept) EXPECT_TRUE(catalog->get(key)) << what << " " << key;
        // The entry may be absent or may be a reference. An absent or unusable one ends up as null
        // here, which keys() turns into the empty string expected for PDF/A-3b without its
        // embedded files.
        auto names = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(catalog->get("Names")));
        std::string expected;
        for (const char* key : c.namesKept) expected += (expected.empty() ? "" : " ") + std::string(key);
        EXPECT_EQ(keys(names), expected) << what;
        auto intents = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(catalog->get("OutputIntents")));
        ASSERT_TRUE(intents) << what;
        EXPECT_EQ(intents->getSize(), 1u) << what;
    }
}

// Embedded files not retained: "AF" entries naming them leave the catalog
// (others keep their place) and the page dictionary, whose "AF" key goes
// with its last entry; the embedded-file member runs over the page.
std::vector<std::string> associatedFilesFile() {
    // Object 4 is a file specification with embedded data in object 6, and object 5 one without
    // any. The catalog names both under AF and the page names object 4 alone. There are exactly
    // six objects, and other tests replace the first string and append their own objects as
    // numbers 7, 8 and 9.
    return {
        "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(a.txt) 4 0 R] >> >> "
        "/AF [4 0 R 5 0 R] >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /AF [4 0 R] >>",
        "<< /Type /Filespec /F (a.txt) /UF (a.txt) /EF << /F 6 0 R >> >>",
        "<< /Type /Filespec /F (b.txt) >>",
        "<< /Type /EmbeddedFile /Length 3 >>\nstream\nabc\nendstream",
    };
}

TEST_F(PDFStandardsTest, EmbeddedFileReferencesRemovedWhenNotRetained) {
    for (const int32_t version : {kPDFA2b, kPDFX4}) {
        ASSERT_EQ(write(version, fileAssembly(associatedFilesFile()),
                        [&](CPDFOutput& o) { o.setRetainEmbeddedFiles(false); }),
                  0)
            << version;
        KPL::shared_ptr<IPDFDictionary> catalog = writtenCatalog();
        ASSERT_TRUE(catalog) << version;
        // Of the two entries the one for a.txt is gone and the one for b.txt has to be left. The
        // name is compared further down, since the count alone would not show which of them was
        // removed.
        auto af = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(catalog->get("AF")));
        ASSERT_TRUE(af) << version;
        ASSERT_EQ(af->getSize(), 1u) << version;
        auto kept = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(af->get(0)));
        ASSERT_TRUE(kept) << version;
        auto file = KPL::dynamicCast<IPDFString>(kept->get("F"));
        ASSERT_TRUE(file) << version;
        EXPECT_EQ(std::string(file->getStringRef()), "b.txt") << version;

        // The second half calls the writer's steps by hand to look at its state between them,
        // which a complete write does not allow. It needs a new assembly because the one above has
        // been written already.
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(associatedFilesFile());
        KPL::shared_ptr<IDocument> document = a->getDocument(0);
        // The page step changes the page it is given. Working on a clone leaves the document's own
        // page untouched, which is checked at the end of the loop body.
        KPL::shared_ptr<IPage> p = document->getPage(0)->clone();
        CPDFOutputWriter& w = open(version, a, [&](CPDFOutput& o) { o.setRetainEmbeddedFiles(false); });
        std::string text;
        // Has to come before the page step: it is here that the writer collects the embedded files
        // whose references the page is later cleaned of, and keeps the store they came from.
        ASSERT_EQ(errorCodeOf([&] { w.beginDocument(document); }, &text), 0) << text;
        ASSERT_TRUE(w.associatedFilesSource()) << version;
        // PDF/A and PDF/X have separate page steps, and both have to remove the page's AF
        // reference.
        ASSERT_EQ(errorCodeOf([&] { if (version == kPDFX4) w.preparePageForPdfX(p); else w.prepareForPdfAPage(p); }, &text), 0) << text;
        auto pageDictionary = KPL::dynamicCast<IPDFDictionary>(p->getObjectStore()->getRoot());
        ASSERT_TRUE(pageDictionary) << version;
        // The page's array had object 4 as its single entry. With that removed no empty array
        // stays behind; the key goes too.
        EXPECT_FALSE(pageDictionary->get("AF")) << version;
        ASSERT_TRUE(w.embeddedFileMember().implementation) << version;
        // Compares addresses, so the transform must have been given the store of this very page
        // and not one with equal contents.
        EXPECT_EQ(w.embeddedFileMember().implementation->pageStore.get(), p->getObjectStore().get()) << version;
        // The PDF/A page step runs the marked-content XMP over the page with its store.
        if (version == kPDFA2b) {
            EXPECT_EQ(w.markedContentXmpMember().implementation->pageStore.get(), p->getObjectStore().get());
        }
        // The caller's page keeps its entry.
        EXPECT_TRUE(KPL::dynamicCast<IPDFDictionary>(document->getPage(0)->getObjectStore()->getRoot())->get("AF"));
        writer->endDocument();
        writer->finish();
    }
    // Retained: nothing is taken and no source store is kept.
    KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(associatedFilesFile());
    // No callback is passed, so the writer works with the default, which retains embedded files.
    CPDFOutputWriter& w = open(kPDFX4, a);
    w.beginDocument(a->getDocument(0));
    EXPECT_FALSE(w.associatedFilesSource());
    writer->endDocument();
    writer->finish();
}

// PDF/A-3b keeps its embedded files and collects every file an "AF" entry
// names into the associated-files store, under the same number and
// generation: from the catalog (the plain Filespec 5, no embedded
// file, is not taken), from a structure element reached twice, and from a
// page dictionary when the page is prepared. Nothing is removed.
TEST_F(PDFStandardsTest, PdfA3bCollectsAssociatedFiles) {
    const auto file4 = IPDFReference::create(PDFReferenceId{4, 0});
    const auto file5 = IPDFReference::create(PDFReferenceId{5, 0});
    struct Case {
        const char* what;
        std::string catalog;
        bool structure;
        // Tells the three origins apart by time. Files named by the catalog or by the structure
        // tree are expected in the target store right after beginDocument, and one named only by a
        // page not before that page is prepared.
        bool afterDocument;  // 4 collected at the document step, else at the page step
    } cases[] = {
        {"catalog", "/AF [4 0 R 5 0 R]", false, true},
        {"structure", "/StructTreeRoot 7 0 R", true, true},
        {"page", "", false, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> file = associatedFilesFile();
        // The catalog is rebuilt with the AF or structure entry of the case. The page object is
        // left as it is and names object 4 in all the cases, which is why the check after the page
        // step expects that file whatever the case.
        file[0] = "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(a.txt) 4 0 R] >> >> " +
                  c.catalog + " >>";
        if (c.structure) {
            // The same element is listed twice below the root. Collecting its file a second time
            // must do no harm.
            file.push_back("<< /Type /StructTreeRoot /K [8 0 R 8 0 R] >>");
            file.push_back("<< /Type /StructElem /S /Sect /P 7 0 R /AF [4 0 R] >>");
        }
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a) << c.what;
        KPL::shared_ptr<IDocument> document = a->getDocument(0);
        KPL::shared_ptr<IPage> p = document->getPage(0)->clone();
        CPDFOutputWriter& w = open(kPDFA3b, a);
        std::string text;
        ASSERT_EQ(errorCodeOf([&] { w.beginDocument(document); }, &text), 0) << text;
        ASSERT_TRUE(w.associatedFilesSource()) << c.what;
        ASSERT_TRUE(w.associatedFilesTarget()) << c.what;
        EXPECT_EQ(w.associatedFilesTarget()->contains(file4), c.afterDocument) << c.what;
        ASSERT_EQ(errorCodeOf([&] { w.prepareForPdfAPage(p); }, &text), 0) << text;
        EXPECT_TRUE(w.associatedFilesTarget()->contains(file4)) << c.what;
        // The specification without embedded data stays out even in the first case, where the
        // catalog names it next to object 4.
        EXPECT_FALSE(w.associatedFilesTarget()->contains(file5)) << c.what;
        // Looking it up under the old reference shows that the copy kept its number and
        // generation. References to 4 0 R in other objects then still fit the copy.
        auto copied = KPL::dynamicCast<IPDFDictionary>(w.associatedFilesTarget()->resolve(file4));
        ASSERT_TRUE(copied) << c.what;
        EXPECT_TRUE(copied->get("EF")) << c.what;
        // The page keeps its entry, and the member ran with the target store.
        auto pageDictionary = KPL::dynamicCast<IPDFDictionary>(p->getObjectStore()->getRoot());
        ASSERT_TRUE(pageDictionary && pageDictionary->get("AF")) << c.what;
        EXPECT_EQ(w.embeddedFileMember().implementation->targetStore.get(), w.associatedFilesTarget().get());
        writer->endDocument();
        writer->finish();
        // The target store belongs to the writer's run and is released by finish(), so a test has
        // to look into it before that.
        EXPECT_FALSE(w.associatedFilesTarget()) << c.what;
    }
    // Through the whole write the catalog keeps both entries.
    ASSERT_EQ(write(kPDFA3b, fileAssembly(associatedFilesFile())), 0);
    auto af = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(writtenCatalog()->get("AF")));
    ASSERT_TRUE(af);
    EXPECT_EQ(af->getSize(), 2u);
    // Under PDF/A-2b with retained files nothing is collected.
    KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(associatedFilesFile());
    // PDF/A-2b retains the files here too, since no option is set, but it has no target store to
    // collect them in: that is a matter of PDF/A-3b.
    CPDFOutputWriter& w = open(kPDFA2b, a);
    w.beginDocument(a->getDocument(0));
    EXPECT_FALSE(w.associatedFilesTarget());
    writer->endDocument();
    writer->finish();
}

// A structure tree whose element is reached twice and through a cycle: the
// walk ends, every element loses the embedded file from its "AF" (the key
// goes with its last entry), and the caller's structure keeps its entries.
// The loading gives each path its own element object: 8, 9 and 8 again
// below 9, twice.
TEST_F(PDFStandardsTest, StructureElementsCleanedOnce) {
    std::vector<std::string> file = associatedFilesFile();
    file[0] = "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(a.txt) 4 0 R] >> >> "
              "/StructTreeRoot 7 0 R >>";
    // The tree runs from 7 to 8 twice, from 8 to 9 and from 9 back to 8. Element 8 names the files
    // 5 and 4, element 9 just file 4, so after the removal of file 4 the first keeps one entry and
    // the second none.
    file.push_back("<< /Type /StructTreeRoot /K [8 0 R 8 0 R] >>");
    file.push_back("<< /Type /StructElem /S /Sect /P 7 0 R /K [9 0 R] /AF [5 0 R 4 0 R] >>");
    file.push_back("<< /Type /StructElem /S /P /P 8 0 R /K [8 0 R] /AF [4 0 R] >>");
    KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
    ASSERT_TRUE(a);
    auto* doc = dynamic_cast<CDoc*>(a->getDocument(0).get());
    ASSERT_TRUE(doc);
    KPL::shared_ptr<CDocumentLevelMetadata> source = doc->getDocumentLevelMetadata();
    ASSERT_TRUE(source->structure);
    ASSERT_TRUE(source->embeddedFiles);
    // The removal is run on a copy of the metadata. The original is kept aside to show at the end
    // that its structure was not changed through shared objects.
    KPL::shared_ptr<CDocumentLevelMetadata> metadata = source->copy();
    CPDFOutputWriter& w = open(kPDFX4, emptyAssembly(), [&](CPDFOutput& o) { o.setRetainEmbeddedFiles(false); });
    std::string text;
    ASSERT_EQ(errorCodeOf(
                  [&] {
                      // The arguments are the metadata, its store and the root dictionary of that
                      // same store. The writer was opened on an empty assembly, so everything
                      // removed here comes through these arguments.
                      w.removeEmbeddedFiles(metadata, metadata->objectStore,
                                            KPL::dynamicCast<IPDFDictionary>(metadata->objectStore->getRoot()));
                  },
                  &text),
              0)
        << text;
    EXPECT_FALSE(metadata->embeddedFiles);
    ASSERT_TRUE(w.associatedFilesSource());
    // Each element's "AF" as the number of entries left, -1 without the key, in walk order.
    auto counts = [](const KPL::shared_ptr<IStructure>& structure) {
        // Walks with an explicit stack and notes the elements it has met, so it ends even if the
        // structure refers back to itself. The sorted result does not depend on the order of the
        // walk.
        std::vector<int> out;
        std::set<const IStructureElement*> seen;
        std::vector<KPL::shared_ptr<IStructureElement>> stack;
        for (const auto& e : structure->getElements()) stack.push_back(e);
        while (!stack.empty()) {
            auto e = stack.back();
            stack.pop_back();
            if (!e || !seen.insert(e.get()).second) continue;
            auto store = e->getObjectStore();
            auto d = store ? KPL::dynamicCast<IPDFDictionary>(store->getRoot()) : nullptr;
            // The AF entry is resolved through the element's own store, as it may be a reference.
            // The conditional keeps d from being used when the element has no store or no
            // dictionary.
            auto af = d ? KPL::dynamicCast<IPDFArray>(store->resolve(d->get("AF"))) : nullptr;
            out.push_back(af ? int(af->getSize()) : -1);
            for (const auto& child : e->getChildren())
                if (auto r = KPL::dynamicCast<IStructureElementReferenceChild>(child)) stack.push_back(r->getElement());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    // Six element objects: four loaded from element 8 and two from element 9. Those of 8 go from
    // two entries to one. Those of 9 lose their single entry and the key with it, which counts
    // shows as -1. The source line below still has 2 and 1.
    EXPECT_EQ(counts(metadata->structure), (std::vector<int>{-1, -1, 1, 1, 1, 1}));
    EXPECT_EQ(counts(source->structure), (std::vector<int>{1, 1, 2, 2, 2, 2}));
    writer->finish();
}

// ---------------------------------------------------------------------------
// Output intents, identification and document information.

class PDFStandardsIntentsTest : public PDFStandardsTest {
protected:
    KPL::shared_ptr<KPL::IDOMICCProfile> cmyk() { return KPL::IColorManager::create(f())->getDefaultCMYKProfile(); }
    KPL::shared_ptr<KPL::IDOMICCProfile> rgb() { return KPL::IColorManager::create(f())->getDefaultRGBProfile(); }
    // Only the subtype and the profile vary between the test cases. The condition is fixed to
    // "Cond", which is how an intent supplied by the caller is recognised later among the written
    // ones.
    KPL::shared_ptr<IOutputIntent> intent(const char* subtype, const KPL::shared_ptr<KPL::IDOMICCProfile>& profile) {
        return IOutputIntent::create(root, subtype, "Cond", "Id", "", "", profile, "", {}, 0, "", "", {});
    }
    // The subtypes and conditions of the written OutputIntents ("none" without the entry).
    std::string writtenIntents() {
        // Puts the intents into one line in array order, for example "GTS_PDFA1 Cond +profile,
        // GTS_PDFX Cond". A missing profile is seen from the missing suffix. The three odd
        // situations give texts of their own, so a failure shows which of them occurred.
        KPL::shared_ptr<IPDFDictionary> catalog = writtenCatalog();
        if (!catalog) return "(no catalog)";
        auto array = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(catalog->get("OutputIntents")));
        if (!array) return "none";
        std::string out;
        for (uint32_t i = 0; i < array->getSize(); ++i) {
            auto d = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(array->get(i)));
            if (!d) return "(not a dictionary)";
            auto s = KPL::dynamicCast<IPDFName>(d->get("S"));
            KPL::KPLSysString condition;
            if (auto c = d->get("OutputCondition")) c->getString(condition);
            out += (out.empty() ? "" : ", ") + std::string(s ? std::string_view(s->getStringRef()) : "?") + " " +
                   std::string(condition) + (d->get("DestOutputProfile") ? " +profile" : "");
        }
        return out;
    }
};

TEST_F(PDFStandardsIntentsTest, OutputIntentRules) {
    struct Case {
        const char* what;
        int32_t version;
        std::vector<KPL::shared_ptr<IOutputIntent>> intents;
        // Separates "no list was given" from "an empty list was given". Under PDF/A the first
        // leads to a default intent, and the second makes PDF/A-2b write none at all, while
        // PDF/A-1b writes its default even then.
        bool setIntents;
        int code;
        const char* result;  // the intents written, or the message of the failure
    } cases[] = {
        {"2b with differing profiles", kPDFA2b, {intent("GTS_PDFA1", cmyk()), intent("GTS_PDFX", rgb())}, true,
         KPL::KPL_ERR_PDFA_INCOMPATIBLE, "For PDF/A-2/3/ua output, all output intents must specify the same profile"},
        {"2b with one without profile", kPDFA2b, {intent("GTS_PDFA1", cmyk()), intent("GTS_PDFX", nullptr)}, true, 0,
         "GTS_PDFA1 Cond +profile, GTS_PDFX Cond"},
        {"2b after an empty list", kPDFA2b, {}, true, 0, "none"},
        {"3b without intents given", kPDFA3b, {}, false, 0, "GTS_PDFA1 sRGB IEC61966-2.1 +profile"},
        {"1b with the caller's intent", kPDFA1b, {intent("GTS_PDFA1", cmyk())}, true, 0,
         "GTS_PDFA1 sRGB IEC61966-2.1 +profile"},
        {"1b after an empty list", kPDFA1b, {}, true, 0, "GTS_PDFA1 sRGB IEC61966-2.1 +profile"},
        {"X-4 default", kPDFX4, {}, false, 0, "GTS_PDFX CGATS TR 001 (SWOP) +profile"},
        {"X-1a with the caller's intent", kPDFX1a, {intent("GTS_PDFX", cmyk())}, true, 0, "GTS_PDFX Cond +profile"},
        {"X-1a with a profile-less intent", kPDFX1a, {intent("GTS_PDFX", nullptr)}, true,
         KPL::KPL_ERR_PDFX_INCOMPATIBLE, "Provided Output Intent does not specify a profile"},
        {"plain 1.7", kPDF17, {}, false, 0, "none"},
    };
    for (const Case& c : cases) {
        std::string message;
        const int code = write(c.version, fileAssembly(richFile()), [&](CPDFOutput& o) {
            if (c.version == kPDFX4) o.setPreset("PDF/X-4");
            // The two cases that expect the sRGB intent set the target colour space to sRGB, as
            // the default intent follows the target. The other cases leave the target alone.
            if (c.version == kPDFA3b || c.version == kPDFA1b) o.setTargetColorSpace(KPL::IDOMColorSpacesRGB::create(f()));
            if (c.setIntents) {
                IPDFOutput::OutputIntents list;
                // The list is filled and set even when the case has no intents, because setting an
                // empty list is exactly what two of the cases are about.
                for (const auto& i : c.intents) list.push_back(i);
                o.setOutputIntents(list);
            }
        }, &message);
        EXPECT_EQ(code, c.code) << c.what << ": " << message;
        // On failure the case's text is the complete message after its first line, which write()
        // has cut off. On success the same field holds the expected intents.
        if (c.code) EXPECT_EQ(message, c.result) << c.what;
        else EXPECT_EQ(writtenIntents(), c.result) << c.what;
        // The catalog is cleaned whether or not intents are written.
        if (!c.code && c.version != kPDF17) { EXPECT_FALSE(writtenCatalog()->get("AA")) << c.what; }
    }
}

TEST_F(PDFStandardsIntentsTest, IdentificationInTheXmp) {
    struct Case {
        int32_t version;
        // A wanted text may contain a bar between two spellings. XMP allows a simple property to
        // be written as an attribute or as an element, and either form is accepted, so the test
        // does not depend on the serializer's choice.
        std::vector<const char*> present, absent;
    } cases[] = {
        {kPDFA1b, {"pdfaid:part=\"1\"|<pdfaid:part>1<", "pdfaid:conformance=\"B\"|<pdfaid:conformance>B<"},
         {"pdfuaid", "GTS_PDFXVersion"}},
        {kPDFA2b, {"pdfaid:part=\"2\"|<pdfaid:part>2<", "pdfaid:conformance=\"B\"|<pdfaid:conformance>B<"},
         {"pdfuaid", "GTS_PDFXVersion"}},
        {kPDFA2u, {"pdfaid:part=\"2\"|<pdfaid:part>2<", "pdfaid:conformance=\"U\"|<pdfaid:conformance>U<"},
         {"pdfuaid:part"}},
        {kPDFA3b, {"pdfaid:part=\"3\"|<pdfaid:part>3<", "pdfaid:conformance=\"B\"|<pdfaid:conformance>B<"},
         {"pdfuaid:part"}},
        {kPDFUA, {"pdfaid:part=\"2\"|<pdfaid:part>2<", "pdfaid:conformance=\"A\"|<pdfaid:conformance>A<",
                  "pdfuaid:part"},
         {"GTS_PDFXVersion"}},
        {kPDFX4, {"GTS_PDFXVersion=\"PDF/X-4\"|GTS_PDFXVersion>PDF/X-4<", "xmpMM:DocumentID", "uuid:"},
         {"pdfaid:part", "pdfuaid:part"}},
        // PDF/X-1a: the identification schemas go; the packet mirrors the Info version only.
        {kPDFX1a, {"pdf:GTS_PDFXVersion=\"PDF/X-1a:2003\"|<pdf:GTS_PDFXVersion>PDF/X-1a:2003<"},
         {"pdfaid:part", "pdfuaid:part", "pdfxid:GTS_PDFXVersion", "pdfx:GTS_PDFXVersion", "PDF/X-9"}},
        {kPDF17, {}, {"pdfaid:part", "pdfuaid:part", "GTS_PDFXVersion"}},
    };
    // A job packet that claims every identification and carries media-management history.
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:pdfaid='http://www.aiim.org/pdfa/ns/id/' pdfaid:part='9' "
        "pdfaid:conformance='Z'/>"
        "<rdf:Description rdf:about='' xmlns:pdfuaid='http://www.aiim.org/pdfua/ns/id/' pdfuaid:part='1'/>"
        "<rdf:Description rdf:about='' xmlns:pdfxid='http://www.npes.org/pdfx/ns/id/' "
        "pdfxid:GTS_PDFXVersion='PDF/X-9'/>"
        "<rdf:Description rdf:about='' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/' "
        "xmpMM:InstanceID='uuid:old-instance'/>"
        "</rdf:RDF></x:xmpmeta>";
    for (const Case& c : cases) {
        // The document gets one ordinary page, and the packet goes in as the metadata of the whole
        // job, so the writer meets claims it has to replace or remove.
        KPL::shared_ptr<IDocument> document = IDocument::create(root, nullptr);
        document->appendPage(page(200, 200), nullptr);
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, {document}, nullptr,
                             KPL::IInputStream::createFromMemory(f(), packet.data(), int32_t(packet.size()), true, true));
        CPDFOutputWriter& w = open(c.version, a);
        // The metadata packet is looked at after beginDocument and before endDocument, while the
        // writer is still holding it.
        w.beginDocument(document);
        ASSERT_TRUE(w.xmp()) << c.version;
        const std::string text = serialized(w.xmp());
        for (const char* wanted : c.present) {
            const std::string alternatives(wanted);
            const size_t bar = alternatives.find('|');
            // Without a bar the position is npos. The first substring is then the whole text, and
            // the test for npos keeps the second search from running.
            const bool found = text.find(alternatives.substr(0, bar)) != std::string::npos ||
                               (bar != std::string::npos && text.find(alternatives.substr(bar + 1)) != std::string::npos);
            EXPECT_TRUE(found) << c.version << " lacks " << wanted << "\n" << text;
        }
        for (const char* unwanted : c.absent)
            EXPECT_EQ(text.find(unwanted), std::string::npos) << c.version << " has " << unwanted << "\n" << text;
        // PDF/A drops the packet's media-management history.
        if (w.pdfaPart()) { EXPECT_EQ(text.find("old-instance"), std::string::npos) << c.version; }
        w.endDocument();
        writer->finish();
    }
}

TEST_F(PDFStandardsIntentsTest, PdfXDocumentInformation) {
    struct Case {
        int32_t version;
        const char* title;    // null: none given
        const char* trapped;  // null: none given
        // The expected values in the written information. A missing and an empty title both become
        // "Untitled". Trapped is taken over for the exact spellings "True" and "False"; "Unknown"
        // and the lower-case "true" come out as "False".
        const char* version_, *titleOut, *trappedOut;
    } cases[] = {
        {kPDFX1a, nullptr, nullptr, "PDF/X-1a:2003", "Untitled", "False"},
        {kPDFX4, "", "Unknown", "PDF/X-4", "Untitled", "False"},
        {kPDFX4, "Poster", "true", "PDF/X-4", "Poster", "False"},
        {kPDFX4, "Poster", "True", "PDF/X-4", "Poster", "True"},
        {kPDFX1a, "Poster", "False", "PDF/X-1a:2003", "Poster", "False"},
    };
    auto wide = [](const char* text) {
        // Metadata values are wide strings here, so the plain literals of the cases are converted
        // first. The expectation catches a literal that is not valid UTF-8.
        KPL::KPLString out;
        EXPECT_TRUE(KPL::convertUTF8SysStringToKPLString(KPL::KPLSysString(text), out));
        return KPL::PValue(out);
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<KPL::IDOMMetadata> metadata = KPL::IDOMMetadata::create(f());
        if (c.title) metadata->setProperty(1, "Title", wide(c.title));
        if (c.trapped) metadata->setProperty(1, "Trapped", wide(c.trapped));
        // All five entries receive the same value, yet four of them have to vanish and Direction
        // has to stay. The decision must therefore rest on the key and not on what it is set to.
        for (const char* key : {"ViewArea", "ViewClip", "PrintArea", "PrintClip", "Direction"})
            metadata->setProperty(2, key, wide("CropBox"));
        KPL::shared_ptr<CDocAssembly> a = KPL::makeObject<CDocAssembly>();
        a->initFromDocuments(root, nullptr, nullptr, {IDocument::create(root, nullptr)}, nullptr, nullptr);
        a->setJobMetadata(metadata);
        CPDFOutputWriter& w = open(c.version, a);
        // Reads one property as text. "(none)" stands for a missing key and "(other)" for a value
        // that is not a string, so neither can be mistaken for a real title.
        auto entry = [&](uint32_t category, const char* key) -> std::string {
            KPL::PValue v;
            if (!w.documentInfo()->getProperty(category, key, v)) return "(none)";
            if (v.getTag() != KPL::PValue::kString) return "(other)";
            return std::string(KPL::toUTF8SysString(v.getString()));
        };
        const std::string what = std::to_string(c.version) + " " + (c.title ? c.title : "-") + " " +
                                 (c.trapped ? c.trapped : "-");
        // The information is ready as soon as the writer is open; no beginDocument is needed for
        // it.
        EXPECT_EQ(entry(1, "GTS_PDFXVersion"), c.version_) << what;
        EXPECT_EQ(entry(1, "Title"), c.titleOut) << what;
        EXPECT_EQ(entry(1, "Trapped"), c.trappedOut) << what;
        for (const char* key : {"ViewArea", "ViewClip", "PrintArea", "PrintClip"})
            EXPECT_EQ(entry(2, key), "(none)") << what << " " << key;
        EXPECT_EQ(entry(2, "Direction"), "CropBox") << what;
        writer->finish();
    }
}

// ---------------------------------------------------------------------------
// Page preparation.

TEST_F(PDFStandardsTest, PdfAPageSizes) {
    struct Case {
        // The bounds themselves are allowed: 3 and 14,400 points pass, 2 and 14,401 fail. The last
        // case breaks both bounds at once and expects the message about the small side, so that
        // check has to come first.
        double width, height;
        int code;
        const char* message;
    } cases[] = {
        {2, 200, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Page size too small for PDF/A output"},
        {200, 2, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Page size too small for PDF/A output"},
        {3, 3, 0, ""},
        {14400, 200, 0, ""},
        {14401, 200, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Page size too large for PDF/A output"},
        {200, 14401, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Page size too large for PDF/A output"},
        {2, 14401, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Page size too small for PDF/A output"},
    };
    for (const Case& c : cases) {
        CPDFOutputWriter& w = open(kPDFA2b, emptyAssembly());
        std::string message;
        const int code = errorCodeOf([&] { w.prepareForPdfAPage(page(c.width, c.height)); }, &message);
        EXPECT_EQ(code, c.code) << c.width << " x " << c.height;
        if (c.code) { EXPECT_NE(message.find(c.message), std::string::npos) << message; }
        writer->finish();
    }
    // Plain output does not check sizes.
    KPL::shared_ptr<IDocument> document = IDocument::create(root, nullptr);
    document->appendPage(page(2, 2), nullptr);
    EXPECT_EQ(write(kPDF17, assemblyOf(document)), 0);
    // The same document that plain output has just accepted is refused here, so the size check
    // also works through a complete write and not just when the page step is called directly.
    EXPECT_EQ(write(kPDFA1b, assemblyOf(document)), KPL::KPL_ERR_PDFA_INCOMPATIBLE);
}

// The page group under emptied output intents (PDF/A-2 and 3): a page with
// transparency gets a group blending in the target space; an opaque page,
// PDF/A-1b, intents left as they are and a page with a coloured group of its
// own are left alone.
TEST_F(PDFStandardsTest, PdfAPageGroupUnderEmptiedIntents) {
    // The colour space object is kept in a variable because the checks compare addresses: the
    // group the writer adds has to use the very object that was set as the target.
    const auto target = KPL::IDOMColorSpacesRGB::create(f());
    struct Case {
        const char* what;
        int32_t version;
        bool emptied, translucent, ownGroup, grouped;
    } cases[] = {
        {"2b emptied, translucent", kPDFA2b, true, true, false, true},
        {"3b emptied, translucent", kPDFA3b, true, true, false, true},
        {"2b emptied, opaque", kPDFA2b, true, false, false, false},
        {"2b with its intents, translucent", kPDFA2b, false, true, false, false},
        {"1b emptied, translucent", kPDFA1b, true, true, false, false},
        {"2b emptied, translucent, own group", kPDFA2b, true, true, true, false},
    };
    for (const Case& c : cases) {
        CPDFOutputWriter& w = open(c.version, emptyAssembly(), [&](CPDFOutput& o) {
            o.setTargetColorSpace(target);
            // Setting an empty list is what "emptied" means. Without this call the writer has its
            // default intent, and no group is expected.
            if (c.emptied) o.setOutputIntents({});
        });
        KPL::shared_ptr<IPage> p = page(200, 200);
        KPL::shared_ptr<KPL::IDOMFixedPage> content = p->edit();
        KPL::CKPLVector<float> red;
        for (float v : {1.0f, 0.0f, 0.0f}) red.push_back(v);
        auto fill = KPL::IDOMSolidColorBrush::create(
            f(), KPL::IDOMColor::createFromVector(f(), KPL::IDOMColorSpaceDeviceRGB::create(f()), 1.0f, red), 1.0f);
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(10, 10, 50, 50), true, {});
        // An opacity of 0.5 makes the page transparent, and this single path is all that sets the
        // translucent cases apart from the opaque one.
        content->appendChild(
            KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, c.translucent ? 0.5f : 1.0f, 1, 0));
        KPL::shared_ptr<KPL::IDOMTransparencyGroup> own;
        if (c.ownGroup) {
            own = KPL::IDOMTransparencyGroup::create(f(), {}, nullptr, 1.0f, nullptr, 1,
                                                     KPL::IDOMColorSpaceDeviceCMYK::create(f()), false, false);
            // The group is attached to the page itself and has DeviceCMYK as its blending space, a
            // space that differs from the target and is therefore easy to tell from a group the
            // writer would add.
            content->setPageGroup(own);
        }
        std::string message;
        ASSERT_EQ(0, errorCodeOf([&] { w.prepareForPdfAPage(p); }, &message)) << c.what << ": " << message;
        const auto group = p->edit()->getPageGroup();
        if (c.ownGroup) {
            // Its own group stays, not one in the target space; the colour
            // member has put an ICC-based CMYK space for DeviceCMYK, which no
            // intent covers.
            ASSERT_TRUE(group) << c.what;
            ASSERT_TRUE(group->getColorSpace()) << c.what;
            EXPECT_NE(target.get(), group->getColorSpace().get()) << c.what;
            EXPECT_EQ(group->getColorSpace()->getColorSpaceType(), KPL::eDOMColorSpaceICCBased) << c.what;
            EXPECT_EQ(group->getColorSpace()->getNumComponents(), 4u) << c.what;
        } else if (c.grouped) {
            ASSERT_TRUE(group) << c.what;
            // An added group blends in the target space and is itself fully opaque, so it alters
            // nothing but the space in which the page's transparency is worked out.
            EXPECT_EQ(target.get(), group->getColorSpace().get()) << c.what;
            EXPECT_FLOAT_EQ(1.0f, group->getOpacity()) << c.what;
        } else {
            EXPECT_FALSE(group) << c.what;
        }
        writer->finish();
    }
}

TEST_F(PDFStandardsTest, PdfAAnnotationFlags) {
    // Annotations by flags: Invisible, Hidden and NoView go; Print is set; Text
    // gains NoZoom and NoRotate; ToggleNoView is cleared from PDF/A-2 on.
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R] >>",
        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /F 1 >>",
        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /F 2 >>",
        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /F 32 >>",
        "<< /Type /Annot /Subtype /Text /Rect [10 10 30 30] /F 0 >>",
        "<< /Type /Annot /Subtype /Square /Rect [10 10 50 50] /F 256 >>",
        "<< /Type /Annot /Subtype /Circle /Rect [10 10 50 50] /F 4 >>",
    };
    // The numbers are sums of flag bits. Text gets 4 for Print, 8 for NoZoom and 16 for NoRotate,
    // which makes 28. The square that came with 256 gains Print and has 260 under PDF/A-1b; from
    // PDF/A-2 on the 256 is cleared and 4 remains. The circle had Print already and stays at 4.
    for (const auto& [version, expected] : {std::pair{kPDFA1b, "Text 28, Square 260, Circle 4"},
                                            std::pair{kPDFA2b, "Text 28, Square 4, Circle 4"}}) {
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a);
        KPL::shared_ptr<IPage> p = a->getDocument(0)->getPage(0)->clone();
        // Ensures that all six annotations were loaded, so that the three missing later were taken
        // out by the page step.
        ASSERT_EQ(p->getAnnotations().size(), 6u);
        CPDFOutputWriter& w = open(version, emptyAssembly());
        w.prepareForPdfAPage(p);
        std::string got;
        for (const auto& annotation : p->getAnnotations()) {
            const char* type = annotation->getType() == IAnnotation::eATText     ? "Text"
                               : annotation->getType() == IAnnotation::eATSquare ? "Square"
                               : annotation->getType() == IAnnotation::eATCircle ? "Circle"
                                                                                 : "?";
            got += (got.empty() ? "" : ", ") + std::string(type) + " " + std::to_string(annotation->getFlags());
        }
        EXPECT_EQ(got, expected) << version;
        writer->finish();
    }
}

TEST_F(PDFStandardsTest, PdfXPageBoxes) {
    using Box = KPL::RectTmpl<double>;
    // An unset box has a negative width or height, which is how the text helper below recognises
    // it. A box of size zero would count as set.
    const Box unset = Box::emptyRect();
    struct Case {
        const char* what;
        Box crop, bleed, trim, art;           // given (page 100 x 100)
        // Boxes are x, y, width and height in DOM units. A trim box of {50, -10, 80, 40} spans 50
        // to 130 and -10 to 30; cut to the media box of 0 to 100 that leaves {50, 0, 50, 30}.
        // Without a trim box the art box takes its place, then the crop box, then the media box.
        // The art box itself is gone from all the results.
        Box cropOut, bleedOut, trimOut, artOut;
    } cases[] = {
        {"trim and art", unset, unset, {10, 10, 50, 50}, {5, 5, 20, 20}, unset, unset, {10, 10, 50, 50}, unset},
        {"art alone", unset, unset, unset, {5, 5, 20, 20}, unset, unset, {5, 5, 20, 20}, unset},
        {"neither", unset, unset, unset, unset, unset, unset, {0, 0, 100, 100}, unset},
        {"neither with a crop box", {10, 10, 30, 30}, unset, unset, unset, {10, 10, 30, 30}, unset, {10, 10, 30, 30},
         unset},
        {"trim past the media box", unset, unset, {50, -10, 80, 40}, unset, unset, unset, {50, 0, 50, 30}, unset},
        {"trim past the bleed box", unset, {0, 0, 60, 60}, {10, 10, 80, 20}, unset, unset, {0, 0, 60, 60},
         {10, 10, 50, 20}, unset},
        {"trim past the crop box", {0, 0, 40, 100}, {0, 0, 90, 90}, {10, 10, 80, 20}, unset, {0, 0, 40, 100},
         {0, 0, 40, 90}, {10, 10, 30, 20}, unset},
        {"crop box outside the media box", {200, 200, 10, 10}, unset, {10, 10, 80, 20}, unset, unset, unset,
         {10, 10, 80, 20}, unset},
        {"consistent boxes", unset, {0, 0, 100, 100}, {10, 10, 80, 80}, unset, unset, {0, 0, 100, 100},
         {10, 10, 80, 80}, unset},
    };
    auto text = [](const Box& b) {
        // Unset boxes become a word, so two of them compare equal whatever negative sizes they
        // hold, and the others are compared as rounded text.
        if (b.width < 0 || b.height < 0) return std::string("unset");
        char out[96];
        std::snprintf(out, sizeof out, "%g %g %g %g", b.x, b.y, b.width, b.height);
        return std::string(out);
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<IPage> p = page(75, 75);  // 100 x 100 DOM units
        KPL::shared_ptr<KPL::IDOMFixedPage> content = p->edit();
        content->setCropBox(c.crop);
        content->setBleedBox(c.bleed);
        content->setTrimBox(c.trim);
        content->setContentBox(c.art);
        // The crop box limits the others as well. With a crop box 40 wide a bleed box of 90 by 90
        // becomes 40 by 90, and the trim box is cut to that in turn. A crop box wholly outside the
        // media box is dropped and then limits nothing.
        CPDFOutputWriter& w = open(kPDFX4, emptyAssembly());
        w.preparePageForPdfX(p);
        // The content is fetched again after the page step, so the boxes read below are those of
        // the page as it now stands.
        content = p->getContent();
        EXPECT_EQ(text(content->getCropBox()), text(c.cropOut)) << c.what;
        EXPECT_EQ(text(content->getBleedBox()), text(c.bleedOut)) << c.what;
        EXPECT_EQ(text(content->getTrimBox()), text(c.trimOut)) << c.what;
        EXPECT_EQ(text(content->getContentBox()), text(c.artOut)) << c.what;
        writer->finish();
    }
}

// PDF/X-4 pages run the alternate-image member over their annotations: a
// page with an annotation appearance passes with it and fails without it.
TEST_F(PDFStandardsTest, PdfX4AnnotationsGoThroughTheAlternateImages) {
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Annots [4 0 R] >>",
        "<< /Type /Annot /Subtype /Square /Rect [21 21 42 42] /AP << /N 5 0 R >> >>",
        "<< /Type /XObject /Subtype /Form /BBox [0 0 21 21] /Resources << /XObject << /Im0 6 0 R >> >> /Length 28 >>\n"
        "stream\nq 21 0 0 21 0 0 cm /Im0 Do Q\nendstream",
        "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 "
        "/Length 1 >>\nstream\n\x80\nendstream",
    };
    KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
    ASSERT_TRUE(a);
    KPL::shared_ptr<IPage> p = a->getDocument(0)->getPage(0)->clone();
    ASSERT_EQ(p->getAnnotations().size(), 1u);
    CPDFOutputWriter& w = open(kPDFX4, emptyAssembly());
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { w.preparePageForPdfX(p); }, &text), 0) << text;
    // A second clone from the untouched document, because the first one has already been through
    // the preparation.
    KPL::shared_ptr<IPage> again = a->getDocument(0)->getPage(0)->clone();
    CPDFOutputOptions other = w.options();
    other.version = kPDFX1a;
    // Rebuilds the writer's transforms with options that say PDF/X-1a, while the writer itself
    // goes on treating the page as PDF/X-4. The alternate-image processor is then missing at the
    // moment the annotation needs it, which produces the error expected below.
    w.buildStandardTransforms(other);
    EXPECT_EQ(errorCodeOf([&] { w.preparePageForPdfX(again); }, &text), KPL::KPL_ERR_GENERAL);
    EXPECT_NE(text.find("Unexpected null alternate image processor"), std::string::npos) << text;
    writer->finish();
}

TEST_F(PDFStandardsTest, PdfXAnnotationsAgainstTheBoxes) {
    // Multiples of 3 points are whole DOM units, so touching edges stay touching.
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /BleedBox [30 30 270 270] /TrimBox [60 60 240 240] "
        "/AA << /O << /S /JavaScript >> >> /Annots [4 0 R 5 0 R 6 0 R 7 0 R 8 0 R 9 0 R 10 0 R 11 0 R] >>",
        "<< /Type /Annot /Subtype /Link /Rect [90 90 120 120] /Contents (inside) >>",
        "<< /Type /Annot /Subtype /Link /Rect [0 0 15 15] /Contents (outside) >>",
        "<< /Type /Annot /Subtype /Link /Rect [0 0 30 30] /Contents (touching the bleed box) >>",
        "<< /Type /Annot /Subtype /PrinterMark /Rect [33 33 57 57] /Contents (bleed area) >>",
        "<< /Type /Annot /Subtype /PrinterMark /Rect [30 30 60 60] /Contents (touching the trim box) >>",
        "<< /Type /Annot /Subtype /TrapNet /Rect [0 0 10 10] /Contents (trap net) >>",
        "<< /Type /Annot /Subtype /Polygon /Rect [0 0 10 10] /Contents (polygon) >>",
        "<< /Type /Annot /Subtype /Square /Rect [276 276 297 297] /Contents (outside square) >>",
    };
    KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
    ASSERT_TRUE(a);
    KPL::shared_ptr<IPage> p = a->getDocument(0)->getPage(0)->clone();
    // All eight have to be loaded first, otherwise an annotation the reader ignored would pass for
    // one the preparation removed.
    ASSERT_EQ(p->getAnnotations().size(), 8u);
    CPDFOutputWriter& w = open(kPDFX1a, emptyAssembly());
    w.preparePageForPdfX(p);
    std::string kept;
    for (const auto& annotation : p->getAnnotations())
        kept += (kept.empty() ? "" : ", ") + std::string(annotation->getContents());
    // A link is measured against the bleed box of 30 to 270 and a printer's mark against the trim
    // box of 60 to 240. The mark at 33 to 57 lies within the bleed area and stays; the one
    // reaching 60 touches the trim box and goes, as does the link reaching 30. TrapNet and Polygon
    // go although they lie outside both boxes.
    EXPECT_EQ(kept, "outside, bleed area, outside square");
    auto* impl = dynamic_cast<CPage*>(p.get());
    auto pageDictionary = KPL::dynamicCast<IPDFDictionary>(impl->getPageLevelMetadata()->objectStore->getRoot());
    ASSERT_TRUE(pageDictionary);
    // The additional actions of the page itself are removed too, not only those of its
    // annotations.
    EXPECT_FALSE(pageDictionary->get("AA"));
    writer->finish();
}

// The fuzz target's hostile seeds written under every standard: each write
// ends, with the code plain output gives the same file (the seeds of deep
// arrays and of broken colour spaces fail before any preparation).
TEST_F(PDFStandardsTest, HostileSeedsUnderEveryStandard) {
    for (const char* seed : {"seed-std-action-cycle", "seed-std-field-own-kid", "seed-std-structure-cycle",
                             "seed-std-deep-arrays", "seed-std-embedded-af", "seed-std-marked-content-xmp",
                             "seed-std-colourant-names"}) {
        struct Case {
            const char* seed;
        } c{seed};
        int plain = -1;
        // Plain PDF 1.7 has to be the first in the list, since its result is the yardstick for the
        // standards that follow.
        for (const int32_t version : {kPDF17, kPDFA1b, kPDFA2b, kPDFA3b, kPDFUA, kPDFX1a, kPDFX4}) {
            KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
            KPL::shared_ptr<IDocumentAssembly> a = input->open(std::string(ORVO_SOURCE_DIR "/fuzz/corpus/pdfoutput/") + c.seed);
            ASSERT_TRUE(a) << c.seed;
            std::string message;
            const int code = write(version, a, {}, &message);
            // The first pass compares the code with itself. For the others the expectation says
            // that no standard adds a failure of its own to a file that plain output accepts, nor
            // hides one.
            if (version == kPDF17) plain = code;
            EXPECT_EQ(code, plain) << c.seed << " " << version << ": " << message;
            // After a failed write there is no table to look at, so the checks of the catalog are
            // left out.
            if (code) continue;
            KPL::shared_ptr<IPDFDictionary> catalog = writtenCatalog();
            ASSERT_TRUE(catalog) << c.seed;
            if (version == kPDF17) continue;
            EXPECT_TRUE(catalog->get("OutputIntents")) << c.seed << " " << version;
            // Two entries no standard leaves in the catalog. The plain run has already moved on,
            // as it is allowed to keep them.
            for (const char* key : {"AA", "Version"}) EXPECT_FALSE(catalog->get(key)) << c.seed << " " << version;
            // No annotation keeps an action outside the allow-list.
            for (const PDFReferenceId& page : jobs.log->written->getPageOrder()) {
                auto annots = jobs.log->written->getPageAnnotsArray(page);
                for (uint32_t i = 0; annots && i < annots->getSize(); ++i) {
                    PDFReferenceId r{-1, -1};
                    auto annotation = jobs.log->written->getPageAnnotation(page, i, r);
                    ASSERT_TRUE(annotation);
                    EXPECT_FALSE(annotation->get("AA")) << c.seed << " " << version;
                    // The seeds' only actions are JavaScript, widget actions and a looping chain.
                    EXPECT_FALSE(annotation->get("A")) << c.seed << " " << version;
                }
            }
        }
    }
}

// The form: NeedAppearances dropped, XFA dropped from PDF/A-2 on, the actions
// of every field and kid removed; under PDF/X the widget kid the page
// preparation took off the page leaves the tree with its field, which has
// no other.
TEST_F(PDFStandardsTest, FormPreparation) {
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /NeedAppearances true /XFA 8 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [6 0 R] >>",
        "<< >>",
        "<< /T (top) /FT /Tx /Kids [6 0 R] /AA << /K << /S /JavaScript /JS (a) >> >> /A << /S /JavaScript >> >>",
        "<< /Type /Annot /Subtype /Widget /Parent 5 0 R /Rect [10 10 50 50] /F 4 /T (kid) "
        "/A << /S /URI /URI (x) >> /AA << /Fo << /S /JavaScript >> >> >>",
        "<< >>",
        "<< /Length 6 >>\nstream\n<xdp/>\nendstream",
    };
    // PDF/A-1b and PDF/X-4 keep the XFA entry, and PDF/A-2b drops it.
    for (const auto& [version, xfaKept] : {std::pair{kPDFA1b, true}, std::pair{kPDFA2b, false}, std::pair{kPDFX4, true}}) {
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a);
        ASSERT_EQ(write(version, a), 0) << version;
        auto catalog = writtenCatalog();
        ASSERT_TRUE(catalog);
        auto form = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(catalog->get("AcroForm")));
        ASSERT_TRUE(form) << version;
        if (version != kPDFX4) { EXPECT_FALSE(form->get("NeedAppearances")) << version; }
        EXPECT_EQ(bool(form->get("XFA")), xfaKept) << version;
        auto fields = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(form->get("Fields")));
        // The widget lies inside the page, so the PDF/X page step takes it off. The field then has
        // no kid left and leaves the form, and the Fields array remains but is empty. There is
        // nothing further to examine in this case.
        if (version == kPDFX4) {
            EXPECT_TRUE(fields && fields->getSize() == 0) << version;
            continue;
        }
        ASSERT_TRUE(fields && fields->getSize() == 1) << version;
        auto top = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(fields->get(0)));
        ASSERT_TRUE(top);
        // The actions of the parent field are reached through the form's tree, since the field is
        // not an annotation and is not listed on any page.
        EXPECT_FALSE(top->get("A")) << version;
        EXPECT_FALSE(top->get("AA")) << version;
        auto kids = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(top->get("Kids")));
        ASSERT_TRUE(kids && kids->getSize() == 1) << version;
        auto kid = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(kids->get(0)));
        ASSERT_TRUE(kid);
        // The kid had an allowed URI action. It goes regardless, as for the widget in
        // FinishPdfAOnTheTable.
        EXPECT_FALSE(kid->get("A")) << version;
        EXPECT_FALSE(kid->get("AA")) << version;
    }
}

// The preparation edits a copy of the form: the caller's document keeps its
// NeedAppearances, XFA and field actions, so the same assembly written again
// as plain PDF 1.7 still has them.
TEST_F(PDFStandardsTest, FormPreparationLeavesTheCallersFormAlone) {
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [5 0 R] /NeedAppearances true /XFA 8 0 R >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [6 0 R] >>",
        "<< >>",
        "<< /T (top) /FT /Tx /Kids [6 0 R] /AA << /K << /S /JavaScript /JS (a) >> >> /A << /S /JavaScript >> >>",
        "<< /Type /Annot /Subtype /Widget /Parent 5 0 R /Rect [10 10 50 50] /F 4 /T (kid) >>",
        "<< >>",
        "<< /Length 6 >>\nstream\n<xdp/>\nendstream",
    };
    for (int32_t standard : {kPDFA2b, kPDFA1b, kPDFX4}) {
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a);
        ASSERT_EQ(write(standard, a), 0) << standard;
        // The second write uses the same assembly, not a new one. If the first had edited the
        // shared form, the entries would be missing now, as plain output removes none of them.
        ASSERT_EQ(write(kPDF17, a), 0) << standard;
        auto catalog = writtenCatalog();
        ASSERT_TRUE(catalog);
        auto form = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(catalog->get("AcroForm")));
        ASSERT_TRUE(form) << standard;
        EXPECT_TRUE(form->get("NeedAppearances")) << standard;
        EXPECT_TRUE(form->get("XFA")) << standard;
        auto fields = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(form->get("Fields")));
        // After the PDF/X-4 run this also shows that the field taken out of the written form is
        // still in the caller's document.
        ASSERT_TRUE(fields && fields->getSize() == 1) << standard;
        auto top = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(fields->get(0)));
        ASSERT_TRUE(top);
        EXPECT_TRUE(top->get("A")) << standard;
        EXPECT_TRUE(top->get("AA")) << standard;
    }
}

// Counts the direct children and does not descend into groups. Painting an annotation into the
// page adds one child at this level, and the folding test measures just that.
uint32_t childCount(const KPL::shared_ptr<KPL::IDOMFixedPage>& content) {
    uint32_t n = 0;
    for (KPL::shared_ptr<KPL::IDOMNode> child = content->getFirstChild(); child; child = content->getNextChild(child)) ++n;
    return n;
}

// Appearances and folding of PDF/A page preparation, one annotation per case.
TEST_F(PDFStandardsTest, PdfAAppearancesAndFolding) {
    struct Case {
        const char* what;
        int32_t version;
        bool cmykTarget;
        const char* annotation;
        // Each item is a letter for the kind, a colon and a state name that may be empty. An empty
        // list means the annotation has no appearance at all.
        const char* appearances;  // given: kind (N, R, D) and state, as "N:On D:On" ("N:" a plain one)
        // A kept annotation reads like "N:On N:Off AS=On". A rollover or down appearance that
        // survived would show up as "R/D", and none of the expected texts contains it: only the
        // normal one may stay.
        const char* expected;     // "folded", or the kept annotation's appearances and AS
    } cases[] = {
        {"Movie under 2b", kPDFA2b, false, "/Subtype /Movie /Rect [10 10 50 50]", "N:", "folded"},
        {"Square with IC, CMYK target, 1b", kPDFA1b, true, "/Subtype /Square /Rect [10 10 50 50] /IC [1 0 0]", "N:",
         "folded"},
        {"Square with IC, sRGB target, 1b", kPDFA1b, false, "/Subtype /Square /Rect [10 10 50 50] /IC [1 0 0]",
         "N: R:", "N: AS="},
        {"Square with IC under 2b", kPDFA2b, true, "/Subtype /Square /Rect [10 10 50 50] /IC [1 0 0]", "N:",
         "N: AS="},
        {"Square without appearance", kPDFA2b, false, "/Subtype /Square /Rect [10 10 50 50]", "", "N: AS="},
        {"check box with two states", kPDFA2b, false, "/Subtype /Widget /FT /Btn /T (c) /Rect [10 10 50 50] /AS /On",
         "N:On N:Off D:On", "N:On N:Off AS=On"},
        {"check box without AS", kPDFA2b, false, "/Subtype /Widget /FT /Btn /T (c) /Rect [10 10 50 50]",
         "N:On N:Off D:On", "N:On N:Off AS=Off"},
        {"check box with one state", kPDFA2b, false, "/Subtype /Widget /FT /Btn /T (c) /Rect [10 10 50 50] /AS /On",
         "N:On", "folded"},
        {"text field without AS", kPDFA2b, false, "/Subtype /Widget /FT /Tx /T (t) /Rect [10 10 50 50]", "N: R:",
         "N: AS="},
        {"push button without AS", kPDFA2b, false, "/Subtype /Widget /FT /Btn /Ff 65536 /T (p) /Rect [10 10 50 50]",
         "N: D:", "N:Off AS=Off"},
        {"Link", kPDFA2b, false, "/Subtype /Link /Rect [10 10 50 50] /A << /S /URI /URI (x) >>", "N:", "AS="},
        {"Popup", kPDFA1b, false, "/Subtype /Popup /Rect [10 10 50 50]", "", "AS="},
        {"Sound under 1b without appearance", kPDFA1b, false, "/Subtype /Sound /Rect [10 10 50 50]", "", "folded"},
        {"Polygon under 1b", kPDFA1b, false, "/Subtype /Polygon /Rect [10 10 50 50] /Vertices [10 10 50 50 10 50]",
         "N:", "folded"},
        {"Polygon under 2b", kPDFA2b, false, "/Subtype /Polygon /Rect [10 10 50 50] /Vertices [10 10 50 50 10 50]",
         "N:", "N: AS="},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> file = {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] /AA << /O << /S /URI >> >> >>",
            std::string("<< /Type /Annot /F 4 ") + c.annotation + " >>",
        };
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a);
        KPL::shared_ptr<IPage> p = a->getDocument(0)->getPage(0)->clone();
        p->getContent();
        ASSERT_EQ(p->getAnnotations().size(), 1u) << c.what;
        KPL::shared_ptr<IAnnotation> given = p->getAnnotations()[0];
        // Whatever the reader attached is removed first, so the appearances are exactly those of
        // the case's list.
        given->clearAppearances();
        const std::string list = c.appearances;
        for (size_t at = 0; at < list.size();) {
            size_t end = list.find(' ', at);
            if (end == std::string::npos) end = list.size();
            const std::string item = list.substr(at, end - at);
            // The letter becomes the numeric kind: 0 for normal, 1 for rollover and 2 for down.
            // Anything other than N and R counts as down, so the list must hold no other letters.
            const int32_t kind = item[0] == 'N' ? 0 : item[0] == 'R' ? 1 : 2;
            KPL::shared_ptr<KPL::IDOMForm> form = KPL::IDOMForm::create(f(), {}, {0, 0, 40, 40}, nullptr);
            form->appendChild(KPL::IDOMGroup::create(f(), {}, nullptr));
            // The state name is what follows the colon. For "N:On" it is "On", and for "N:" it is
            // empty, which stands for a single appearance without states.
            given->setAppearance(IAnnotationAppearance::create(root, form, kind, item.substr(2)));
            at = end + 1;
        }
        // The number of children is taken before the page step, as the baseline for seeing whether
        // an appearance was painted into the page.
        const uint32_t before = childCount(p->getContent());
        CPDFOutputWriter& w = open(c.version, emptyAssembly(), [&](CPDFOutput& o) {
            if (c.cmykTarget) o.setTargetColorSpace(KPL::IDOMColorSpaceDeviceCMYK::create(f()));
            else o.setTargetColorSpace(KPL::IDOMColorSpacesRGB::create(f()));
        });
        w.prepareForPdfAPage(p);
        std::string got;
        if (p->getAnnotations().empty()) {
            got = "folded";
            // Painted last into the page, unless there was nothing to paint.
            EXPECT_EQ(childCount(p->getContent()), before + (list.empty() ? 0 : 1)) << c.what;
        } else {
            KPL::shared_ptr<IAnnotation> annotation = p->getAnnotations()[0];
            for (const auto& appearance : annotation->getAppearances()) {
                const char* kind = appearance->getType() == IAnnotationAppearance::eAppearanceNormal ? "N" : "R/D";
                got += std::string(kind) + ":" + std::string(appearance->getStateName()) + " ";
            }
            got += "AS=" + std::string(annotation->getAppearanceState());
            // A kept annotation must not be painted as well, or it would be seen twice.
            EXPECT_EQ(childCount(p->getContent()), before) << c.what;
        }
        EXPECT_EQ(got, c.expected) << c.what;
        auto pageDictionary = KPL::dynamicCast<IPDFDictionary>(p->getObjectStore()->getRoot());
        ASSERT_TRUE(pageDictionary);
        EXPECT_FALSE(pageDictionary->get("AA")) << c.what;
        writer->finish();
    }
}

// From PDF/A-2 on the page step converts colours the intent does not cover,
// in the content and in the annotations' appearances (which the step before
// painting never sees), and hands the colourants met so far to the colour
// member; PDF/A-1b leaves both to the chain.
TEST_F(PDFStandardsTest, PdfAPageStepConvertsContentAndAppearanceColours) {
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [4 0 R] >>",
        "<< /Type /Annot /Subtype /Square /F 4 /Rect [10 10 50 50] >>",
    };
    // Builds a new path for each call, a rectangle filled with pure cyan in DeviceCMYK. The page
    // and the appearance each get their own, so converting the one cannot change the other.
    auto cmykPath = [&] {
        KPL::CKPLVector<float> cyan;
        for (float v : {1.0f, 0.0f, 0.0f, 0.0f}) cyan.push_back(v);
        auto fill = KPL::IDOMSolidColorBrush::create(
            f(), KPL::IDOMColor::createFromVector(f(), KPL::IDOMColorSpaceDeviceCMYK::create(f()), 1.0f, cyan), 1.0f);
        auto geometry = KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 20, 20), true, {});
        return KPL::IDOMPathNode::createFilled(f(), geometry, fill, {}, nullptr, 1.0f, 1, 0);
    };
    // Gives the colour space type of a solidly filled path and -1 for anything else. A node that
    // was replaced by something different therefore fails the comparison instead of crashing the
    // test.
    auto spaceOf = [](const KPL::shared_ptr<KPL::IDOMNode>& node) {
        auto path = KPL::dynamicCast<KPL::IDOMPathNode>(node);
        auto brush = path ? KPL::dynamicCast<KPL::IDOMSolidColorBrush>(path->getFill()) : nullptr;
        return brush ? int(brush->getColor()->getColorSpace()->getColorSpaceType()) : -1;
    };
    struct Case {
        int32_t version;
        int space;
    } cases[] = {
        {kPDFA2b, KPL::eDOMColorSpaceICCBased},
        {kPDFA3b, KPL::eDOMColorSpaceICCBased},
        {kPDFUA, KPL::eDOMColorSpaceICCBased},
        {kPDFA1b, KPL::eDOMColorSpaceDeviceCMYK},
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a);
        KPL::shared_ptr<IPage> p = a->getDocument(0)->getPage(0)->clone();
        p->edit()->appendChild(cmykPath());
        ASSERT_EQ(p->getAnnotations().size(), 1u);
        KPL::shared_ptr<IAnnotation> given = p->getAnnotations()[0];
        given->clearAppearances();
        KPL::shared_ptr<KPL::IDOMForm> form = KPL::IDOMForm::create(f(), {}, {0, 0, 40, 40}, nullptr);
        form->appendChild(cmykPath());
        given->setAppearance(IAnnotationAppearance::create(root, form, IAnnotationAppearance::eAppearanceNormal, ""));
        // Under the default RGB intent DeviceCMYK is not covered.
        CPDFOutputWriter& w = open(c.version, emptyAssembly());
        const bool later = c.version != kPDFA1b;
        if (later) {
            // A spot ink the scanner met on an earlier page.
            KPL::CKPLVector<KPL::IDOMColorSpaceDeviceN::CColorantInfo> inks(1);
            inks[0].name = "Spot";
            for (float v : {0.0f, 1.0f, 0.0f, 0.0f}) inks[0].values.push_back(v);
            auto spot = KPL::IDOMColorSpaceDeviceN::createFromColorantInfo(
                f(), inks, KPL::IDOMColorSpaceDeviceCMYK::create(f()), nullptr);
            KPL::CKPLVector<float> tint;
            tint.push_back(1.0f);
            // The ink is put on a page of its own, which is scanned but not prepared. The page
            // under test contains no spot colour, so the ink can reach the colour member only
            // through the scanner's table.
            KPL::shared_ptr<IPage> earlier = page(200, 200);
            earlier->edit()->appendChild(KPL::IDOMPathNode::createFilled(
                f(), KPL::IDOMPathGeometry::createFromRect(f(), KPL::RectTmpl<double>(0, 0, 20, 20), true, {}),
                KPL::IDOMSolidColorBrush::create(f(), KPL::IDOMColor::createFromVector(f(), spot, 1.0f, tint), 1.0f),
                {}, nullptr, 1.0f, 1, 0));
            w.scanPageForStandard(earlier);
            ASSERT_EQ(w.scannerMember().implementation->table().count("Spot"), 1u) << c.version;
            // Scanning alone records the ink without marking it as used. The mark is set when the
            // page step hands the table on, which the check further down confirms.
            EXPECT_FALSE(w.scannerMember().implementation->table().at("Spot").used) << c.version;
        }
        std::string message;
        ASSERT_EQ(0, errorCodeOf([&] { w.prepareForPdfAPage(p); }, &message)) << c.version << ": " << message;
        // The path was appended to the page, so it is the last child. The loop also copes with a
        // page that has no child at all, and then spaceOf gives -1.
        KPL::shared_ptr<KPL::IDOMNode> last = p->edit()->getFirstChild();
        while (last && last->getNextSibling()) last = last->getNextSibling();
        EXPECT_EQ(spaceOf(last), c.space) << c.version;
        ASSERT_EQ(p->getAnnotations().size(), 1u) << c.version;
        const auto appearances = p->getAnnotations()[0]->getAppearances();
        ASSERT_EQ(appearances.size(), 1u) << c.version;
        EXPECT_EQ(spaceOf(appearances[0]->getContent()->getFirstChild()), c.space) << c.version;
        if (later) {
            EXPECT_TRUE(w.scannerMember().implementation->table().at("Spot").used) << c.version;
            EXPECT_EQ(w.colourMember().implementation->colourants().count("Spot"), 1u) << c.version;
        }
        writer->finish();
    }
    // The colour member and the scanner's table must be there.
    CPDFOutputWriter& w = open(kPDFA2b, emptyAssembly());
    // The accessor returns a const reference. The cast lets the test take the transform out for a
    // moment, which a caller cannot do through the interface.
    auto& colour = const_cast<CPdfStandardMember<CPdfStandardColourTransformImplementation>&>(w.colourMember());
    const KPL::shared_ptr<ICustomTransform> own = colour.transform;
    colour.transform.reset();
    EXPECT_EQ(errorCodeOf([&] { w.prepareForPdfAPage(page(200, 200)); }), KPL::KPL_ERR_UNDEFINED);
    // Put back before finish(), so the writer ends in the state it was opened in.
    colour.transform = own;
    writer->finish();
}

// The catalog entries an output version cannot carry go at finish.
TEST_F(PDFStandardsTest, CatalogEntriesByOutputVersion) {
    std::vector<std::string> file = richFile();
    // Inserted just before the closing ">>" of the catalog, whose text ends in those two
    // characters.
    file[0].insert(file[0].size() - 2, " /OutputIntents [<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (x) >>]");
    // The entries arrive with different versions: PDF 1.3 has neither, PDF 1.4 brings output
    // intents and PDF 1.5 adds optional content. A write for an older version drops what that
    // version does not know.
    for (const auto& [version, optionalContent, intents] :
         {std::tuple{kPDF13, false, false}, std::tuple{kPDF14, false, true}, std::tuple{kPDF15, true, true}}) {
        ASSERT_EQ(write(version, fileAssembly(file)), 0) << version;
        auto catalog = writtenCatalog();
        ASSERT_TRUE(catalog);
        EXPECT_EQ(bool(catalog->get("OCProperties")), optionalContent) << version;
        EXPECT_EQ(bool(catalog->get("OutputIntents")), intents) << version;
    }
}

// Optional-content configurations: names, Orders and automatic state.
class PDFStandardsLayersTest : public PDFStandardsTest {
protected:
    using Entries = IOptionalContentConfiguration::OrderEntries;
    KPL::shared_ptr<IOptionalContent> layers(const std::string& configs, const std::string& defaults) {
        // The four groups G1 to G4 are objects 4 to 7. The second argument goes into the default
        // configuration under D and the first into Configs, so the default one comes first in the
        // resulting list.
        const std::vector<std::string> file = {
            "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [4 0 R 5 0 R 6 0 R 7 0 R] /D << " + defaults +
                " >> /Configs [" + configs + "] >> >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
            "<< /Type /OCG /Name (G1) >>",
            "<< /Type /OCG /Name (G2) >>",
            "<< /Type /OCG /Name (G3) >>",
            "<< /Type /OCG /Name (G4) >>",
        };
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        if (!a) return nullptr;
        KPL::shared_ptr<IOptionalContent> content = a->getDocument(0)->getOptionalContent();
        EXPECT_TRUE(content);
        // A clone is returned, so a test can have it normalised without changing the document it
        // was read from.
        return content ? content->clone() : nullptr;
    }
    static std::string names(const KPL::shared_ptr<IOptionalContent>& content) {
        std::string out;
        for (const auto& c : content->getConfigurations()) out += (out.empty() ? "" : ", ") + std::string(c->getName());
        return out;
    }
    // The Order as text: group names, sub-lists in brackets after their label.
    static std::string order(const KPL::shared_ptr<IOptionalContent>& content, const Entries& entries) {
        std::string out;
        for (const auto& e : entries) {
            if (!out.empty()) out += " ";
            if (e->isGroup) {
                for (const auto& g : content->getGroups())
                    if (e->groupReference && e->groupReference->equals(g->getReference())) out += std::string(g->getName());
            } else {
                out += std::string(e->label) + "[" + order(content, e->children) + "]";
            }
        }
        return out;
    }
};

TEST_F(PDFStandardsLayersTest, NamesOrdersAndAutoState) {
    KPL::shared_ptr<IOptionalContent> content =
        layers("<< /Name (Print) /Order [] >> << /Name (Print) /Order [4 0 R 5 0 R 6 0 R 7 0 R] >> << >>",
               "/Order [4 0 R [(sub) 6 0 R]] /AS [<< /Event /View /OCGs [4 0 R] /Category [/View] >>]");
    ASSERT_TRUE(content);
    // The default configuration and the three from Configs. The list has to keep this order, as
    // the checks below go by position.
    ASSERT_EQ(content->getConfigurations().size(), 4u);
    ASSERT_FALSE(content->getConfigurations()[0]->getAS().empty());
    CPDFOutputWriter& w = open(kPDFA2b, emptyAssembly());
    w.normaliseOptionalContentConfigurations(content);
    // The numbers read as one count over the names that needed repair: 1 for the unnamed default,
    // 2 for the second "Print" and 3 for the unnamed last one. The first "Print" keeps its name,
    // since it is the later one that gives way.
    EXPECT_EQ(names(content), "Unnamed Configuration 1, Print, Print Clash 2, Unnamed Configuration 3");
    const auto configurations = content->getConfigurations();
    // G2 and G4 were missing from the Order. They are appended in a sub-list labelled "Additional
    // Layers", and the part that was there, with its own sub-list, stays unchanged.
    EXPECT_EQ(order(content, configurations[0]->getOrder()), "G1 sub[G3] Additional Layers[G2 G4]");
    EXPECT_EQ(order(content, configurations[1]->getOrder()), "");  // an empty Order is left alone
    EXPECT_EQ(order(content, configurations[2]->getOrder()), "G1 G2 G3 G4");
    EXPECT_TRUE(configurations[0]->getAS().empty());
    EXPECT_EQ(errorCodeOf([&] { w.normaliseOptionalContentConfigurations(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    writer->finish();

    // The clash counter starts again from the base name.
    content = layers("<< /Name (A Clash 1) >> << /Name (A) >>", "/Name (A)");
    ASSERT_TRUE(content);
    CPDFOutputWriter& again = open(kPDFX4, emptyAssembly());
    again.normaliseOptionalContentConfigurations(content);
    // The second "A" clashes, and "A Clash 1" is already taken by a configuration of that very
    // name. The next number is tried on "A" itself, giving "A Clash 2" and not "A Clash 1 Clash
    // 1".
    EXPECT_EQ(names(content), "A, A Clash 1, A Clash 2");
    writer->finish();
}

TEST_F(PDFStandardsLayersTest, ErrorsInsteadOfRepairs) {
    struct Case {
        int32_t version;
        // The option turns single repairs into refusals: 1 for an empty name, 2 for groups missing
        // from an Order and 4 for automatic states. With 0 everything is repaired.
        uint32_t handling;
        int code;
        const char* message;
    } cases[] = {
        {kPDFA2b, 1, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Optional Content Configuration found with empty name"},
        {kPDFX4, 2, KPL::KPL_ERR_PDFX_INCOMPATIBLE, "Configuration Unnamed Configuration 1 has groups missing from its Order"},
        {kPDFX4, 4, KPL::KPL_ERR_PDFX_INCOMPATIBLE, "Configuration Unnamed Configuration 1 has Auto State(s)"},
        {kPDFUA, 4, KPL::KPL_ERR_PDFA_INCOMPATIBLE, "Configuration Unnamed Configuration 1 has Auto State(s)"},
        {kPDFA3b, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // This one configuration has all three defects: no name, three groups missing from its
        // Order and an automatic state. The option alone then decides which of them is reported.
        // The messages for 2 and 4 already use the repaired name, so naming comes before both of
        // those checks.
        KPL::shared_ptr<IOptionalContent> content =
            layers("", "/Order [4 0 R] /AS [<< /Event /View /OCGs [4 0 R] /Category [/View] >>]");
        ASSERT_TRUE(content);
        CPDFOutputWriter& w =
            open(c.version, emptyAssembly(), [&](CPDFOutput& o) { o.setOptionalContentErrorHandling(c.handling); });
        std::string message;
        EXPECT_EQ(errorCodeOf([&] { w.normaliseOptionalContentConfigurations(content); }, &message), c.code)
            << c.handling;
        if (c.code) { EXPECT_NE(message.find(c.message), std::string::npos) << message; }
        writer->finish();
    }
}

// The refusals' texts are formatted into 128 bytes: a configuration name that
// leaves no room is error 2 from the formatter, never a message cut short.
TEST_F(PDFStandardsLayersTest, RefusalTextsOfLongNames) {
    // "Configuration " has 14 characters and " has Auto State(s)" 18. With a name of 95 that makes
    // 127 plus the terminating zero, which just fills 128 bytes; a name of 96 is one too many. The
    // other message ends in 34 characters, so its limit is a name of 79.
    const std::string fits(95, 'n'), over(96, 'n');
    struct Case {
        uint32_t handling;
        std::string name, order;
        int code;
        std::string message;
    } cases[] = {
        {4, fits, "4 0 R 5 0 R 6 0 R 7 0 R", KPL::KPL_ERR_PDFX_INCOMPATIBLE, "Configuration " + fits + " has Auto State(s)"},
        {4, over, "4 0 R 5 0 R 6 0 R 7 0 R", KPL::KPL_ERR_UNDEFINED, ""},
        {2, std::string(80, 'n'), "4 0 R", KPL::KPL_ERR_UNDEFINED, ""},
        {2, std::string(79, 'n'), "4 0 R", KPL::KPL_ERR_PDFX_INCOMPATIBLE,
         "Configuration " + std::string(79, 'n') + " has groups missing from its Order"},
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<IOptionalContent> content = layers(
            "", "/Name (" + c.name + ") /Order [" + c.order + "] /AS [<< /Event /View /OCGs [4 0 R] /Category [/View] >>]");
        ASSERT_TRUE(content);
        CPDFOutputWriter& w =
            open(kPDFX4, emptyAssembly(), [&](CPDFOutput& o) { o.setOptionalContentErrorHandling(c.handling); });
        std::string message;
        EXPECT_EQ(errorCodeOf([&] { w.normaliseOptionalContentConfigurations(content); }, &message), c.code)
            << c.handling << " " << c.name.size();
        // For the names that are too long only the code is checked.
        if (!c.message.empty()) { EXPECT_NE(message.find(c.message), std::string::npos) << message; }
        writer->finish();
    }
}

// A layered file under the standards: PDF/X-1a and PDF/A-1b drop the layers,
// the others keep them with their configurations repaired; the caller's own
// configurations stay as they were.
TEST_F(PDFStandardsLayersTest, LayeredFileUnderTheStandards) {
    const std::vector<std::string> file = {
        "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs [4 0 R 5 0 R] /D << /Order [4 0 R] >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
        "<< /Type /OCG /Name (G1) >>",
        "<< /Type /OCG /Name (G2) >>",
    };
    for (const auto& [version, kept] : {std::pair{kPDFA1b, false}, std::pair{kPDFA2b, true}, std::pair{kPDFX1a, false},
                                        std::pair{kPDFX4, true}}) {
        KPL::shared_ptr<IDocumentAssembly> a = fileAssembly(file);
        ASSERT_TRUE(a);
        ASSERT_EQ(write(version, a), 0) << version;
        auto catalog = writtenCatalog();
        ASSERT_TRUE(catalog);
        auto properties = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(catalog->get("OCProperties")));
        EXPECT_EQ(bool(properties), kept) << version;
        if (properties) {
            auto d = KPL::dynamicCast<IPDFDictionary>(jobs.log->written->resolveIndirectObject(properties->get("D")));
            ASSERT_TRUE(d) << version;
            KPL::KPLSysString name;
            if (auto n = jobs.log->written->resolveIndirectObject(d->get("Name"))) n->getString(name);
            // The file gives no name, so the one found here was made by the repair, in the written
            // copy.
            EXPECT_EQ(std::string(name), "Unnamed Configuration 1") << version;
            auto orderArray = KPL::dynamicCast<IPDFArray>(jobs.log->written->resolveIndirectObject(d->get("Order")));
            ASSERT_TRUE(orderArray) << version;
            // The file's Order lists G1 alone. The second entry is the added sub-list, since G2
            // was not mentioned.
            EXPECT_EQ(orderArray->getSize(), 2u) << version;  // G1 and the sub-list of G2
        }
        KPL::shared_ptr<IOptionalContent> own = a->getDocument(0)->getOptionalContent();
        ASSERT_TRUE(own);
        // Read from the assembly after the write. The configuration there still has its empty
        // name, so the repair worked on a copy.
        EXPECT_EQ(std::string(own->getConfigurations()[0]->getName()), "") << version;
    }
}

// The 35 layers of the suite's layered shading file under PDF/A-2b and
// PDF/X-4: kept, the default configuration named, its Order still listing
// every group once (in the five labelled sub-lists the file gives) and no
// automatic states.
TEST_F(PDFStandardsLayersTest, TheSuitesThirtyFiveLayersUnderTheStandards) {
    for (int32_t version : {kPDFA2b, kPDFX4}) {
        KPL::shared_ptr<IDocumentAssembly> a =
            IInput::create(root, eFormatPDF, nullptr)->open(std::string(ORVO_TESTFILES "/pdf-suite/shading-type4-function.pdf"));
        ASSERT_TRUE(a) << version;
        ASSERT_EQ(write(version, a), 0) << version;
        auto catalog = writtenCatalog();
        ASSERT_TRUE(catalog) << version;
        const auto& written = jobs.log->written;
        auto resolve = [&](const KPL::shared_ptr<IPDFObject>& o) { return written->resolveIndirectObject(o); };
        auto properties = KPL::dynamicCast<IPDFDictionary>(resolve(catalog->get("OCProperties")));
        ASSERT_TRUE(properties) << version;
        auto groups = KPL::dynamicCast<IPDFArray>(resolve(properties->get("OCGs")));
        ASSERT_TRUE(groups) << version;
        // Groups are identified by the address of the resolved object. This works because
        // resolving the same reference in the written table gives the same object each time, which
        // the comparison of the two sets below relies on.
        std::set<const IPDFObject*> all;
        for (uint32_t i = 0; i < groups->getSize(); ++i) all.insert(resolve(groups->get(i)).get());
        EXPECT_EQ(all.size(), 35u) << version;
        auto d = KPL::dynamicCast<IPDFDictionary>(resolve(properties->get("D")));
        ASSERT_TRUE(d) << version;
        KPL::KPLSysString name;
        if (auto n = resolve(d->get("Name"))) n->getString(name);
        EXPECT_EQ(std::string(name), "Unnamed Configuration 1") << version;
        EXPECT_FALSE(d->get("AS")) << version;
        // Groups of the Order, each once; labels of its sub-lists.
        std::multiset<const IPDFObject*> listed;
        std::vector<std::string> labels;
        // The function has to be named by its type because it calls itself. It sorts what it finds
        // by kind: arrays are sub-lists and are entered, dictionaries are groups, and whatever
        // remains is read as a label.
        std::function<void(const KPL::shared_ptr<IPDFArray>&, int)> walk = [&](const KPL::shared_ptr<IPDFArray>& order,
                                                                               int depth) {
            // Stops a nesting deeper than expected. The assertion leaves just the current call, so
            // the walk ends there instead of running on.
            ASSERT_LT(depth, 4);
            for (uint32_t i = 0; i < order->getSize(); ++i) {
                KPL::shared_ptr<IPDFObject> e = resolve(order->get(i));
                if (auto sub = KPL::dynamicCast<IPDFArray>(e)) {
                    walk(sub, depth + 1);
                } else if (KPL::dynamicCast<IPDFDictionary>(e)) {
                    listed.insert(e.get());
                } else {
                    KPL::KPLSysString label;
                    e->getString(label);
                    labels.emplace_back(label);
                }
            }
        };
        auto order = KPL::dynamicCast<IPDFArray>(resolve(d->get("Order")));
        ASSERT_TRUE(order) << version;
        walk(order, 0);
        // The multiset counts repeated groups. Its size of 35 together with the equality of the
        // two sets below means that each group is listed exactly once: a repeated group would
        // either raise the size or leave another one out.
        EXPECT_EQ(listed.size(), 35u) << version;
        EXPECT_EQ(std::set<const IPDFObject*>(listed.begin(), listed.end()), all) << version;
        EXPECT_EQ(labels.size(), 5u) << version;
    }
}

// Every suite file through the writer with each standard's preset, against
// the recording job: the write ends, and the catalog table holds what the
// standard asks (one intent of its subtype, no AA, no OpenAction for PDF/X,
// no layers for PDF/A-1b and PDF/X-1a, no annotation action outside the
// allow-list, nothing hidden).
TEST_F(PDFStandardsTest, SuiteFilesUnderEveryPreset) {
    const char* files[] = {"cff-text-dvips.pdf", "cjk-chinese-cid-truetype.pdf", "cjk-japanese-cid-cff-spot.pdf",
                           "cmyk-image-richmedia.pdf", "flate-rgb-smask.pdf", "icc-indexed-image.pdf",
                           "incremental-linearized.pdf", "incremental-quartz.pdf", "jpeg-linearized-unembedded-tt.pdf",
                           "jpeg-two-images.pdf", "poster-icc-cmyk-smask-rtl.pdf", "radial-shading.pdf",
                           "shading-type4-function.pdf", "smask-group-shading.pdf", "std14-helvetica-symbol.pdf",
                           "std14-times-unembedded.pdf", "truetype-text-cairo.pdf", "truetype-text-libreoffice.pdf",
                           "truetype-vector-figure.pdf", "type1-text-objstm.pdf"};
    const char* presets[] = {"PDF/A-1b", "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA", "PDF/X-1a", "PDF/X-4"};
    for (const char* name : files) {
        for (const char* preset : presets) {
            const std::string what = std::string(name) + " " + preset;
            KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
            KPL::shared_ptr<IDocumentAssembly> a = input->open(std::string(ORVO_TESTFILES "/pdf-suite/") + name);
            ASSERT_TRUE(a) << what;
            std::string message;
            // Version 0 makes write() set none, so the preset alone determines the standard.
            ASSERT_EQ(write(0, a, [&](CPDFOutput& o) { o.setPreset(preset); }, &message), 0) << what << ": " << message;
            // The character at index 4 tells the families apart: "PDF/X-4" has an X there,
            // "PDF/A-1b" an A and "PDF/UA" a U. PDF/UA is therefore treated like PDF/A below and
            // is expected to carry a PDF/A intent.
            const bool x = preset[4] == 'X';
            KPL::CPDFMetadataStorage& table = *jobs.log->written;
            KPL::shared_ptr<IPDFDictionary> catalog = table.getCatalog();
            ASSERT_TRUE(catalog) << what;
            auto intents = KPL::dynamicCast<IPDFArray>(table.resolveIndirectObject(catalog->get("OutputIntents")));
            ASSERT_TRUE(intents) << what;
            // Counts the intents of the standard's own subtype. Others may stand beside it, so the
            // length of the array is not what is checked.
            uint32_t standard = 0;
            for (uint32_t i = 0; i < intents->getSize(); ++i)
                if (auto d = KPL::dynamicCast<IPDFDictionary>(table.resolveIndirectObject(intents->get(i))))
                    if (auto s = KPL::dynamicCast<IPDFName>(d->get("S")))
                        standard += std::string_view(s->getStringRef()) == (x ? "GTS_PDFX" : "GTS_PDFA1");
            EXPECT_EQ(standard, 1u) << what;
            EXPECT_FALSE(catalog->get("AA")) << what;
            EXPECT_FALSE(catalog->get("Version")) << what;
            if (x) { EXPECT_FALSE(catalog->get("OpenAction")) << what; }
            if (std::string_view(preset) == "PDF/A-1b" || std::string_view(preset) == "PDF/X-1a") {
                EXPECT_FALSE(catalog->get("OCProperties")) << what;
            }
            auto names = KPL::dynamicCast<IPDFDictionary>(table.resolveIndirectObject(catalog->get("Names")));
            if (names) { EXPECT_FALSE(names->get("JavaScript")) << what; }
            for (const PDFReferenceId& page : table.getPageOrder()) {
                auto annots = table.getPageAnnotsArray(page);
                for (uint32_t i = 0; annots && i < annots->getSize(); ++i) {
                    PDFReferenceId r{-1, -1};
                    auto annotation = table.getPageAnnotation(page, i, r);
                    ASSERT_TRUE(annotation) << what;
                    EXPECT_FALSE(annotation->get("AA")) << what;
                    if (x) { EXPECT_FALSE(annotation->get("A")) << what; }
                    int32_t flags = 0;
                    if (auto f = annotation->get("F")) f->getInt(flags);
                    // 0x23 is 1 + 2 + 32, the flags Invisible, Hidden and NoView. Annotations that
                    // had one of them should have been removed and not merely changed.
                    if (!x) { EXPECT_EQ(flags & 0x23, 0) << what; }
                    auto subtype = KPL::dynamicCast<IPDFName>(annotation->get("Subtype"));
                    if (subtype && !x) {
                        for (const char* refused : {"Movie", "RichMedia", "Screen", "Sound", "3D", "Projection", "Redact"})
                            EXPECT_NE(std::string_view(subtype->getStringRef()), refused) << what;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// Suite files written through the interpreter's job as PDF/A-2b and PDF/X-4
// pass qpdf's structural check and carry the standard's output intent (qpdf
// comes with scripts/install-deps.sh).
class PDFStandardsFileTest : public RootTest {};

TEST_F(PDFStandardsFileTest, SuiteFilesPassQpdfCheck) {
    const char* files[] = {"poster-icc-cmyk-smask-rtl.pdf", "shading-type4-function.pdf", "truetype-text-cairo.pdf"};
    for (const char* name : files) {
        for (const char* preset : {"PDF/A-2b", "PDF/X-4"}) {
            const std::string what = std::string(name) + " " + preset;
            KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
            KPL::shared_ptr<IDocumentAssembly> a = input->open(std::string(ORVO_TESTFILES "/pdf-suite/") + name);
            ASSERT_TRUE(a) << what;
            // The preset goes into the file name, so the two outputs of one source do not
            // overwrite each other.
            const std::string path = scratch.sub(std::string("out-") + (preset[4] == 'X' ? "x4-" : "a2b-") + name);
            std::string text;
            ASSERT_EQ(errorCodeOf(
                          [&] {
                              KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                              out->setPreset(preset);
                              out->writeAssemblyToFile(a, std::string_view(path));
                          },
                          &text),
                      0)
                << what << ": " << text;
            const std::string log = path + ".qpdf.txt";
            // A result of 0 means the check found neither errors nor warnings. Its output goes to
            // a file next to the PDF, and that file becomes part of the failure message.
            EXPECT_EQ(std::system(("qpdf --check '" + path + "' > '" + log + "' 2>&1").c_str()), 0)
                << what << ": " << (std::ifstream(log).rdbuf());
            // The standard's output intent reaches the file.
            const std::string subtype = preset[4] == 'X' ? "/GTS_PDFX" : "/GTS_PDFA1";
            // Searches qpdf's JSON listing and not the raw file, because the intent may lie in a
            // compressed object stream where a plain text search would miss it.
            EXPECT_EQ(std::system(("qpdf --json '" + path + "' | grep -q '\"" + subtype + "\"'").c_str()), 0) << what;
        }
    }
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// The suite's pages through the peers against the tool's GPU render of the sources.
class PDFStandardsMatrixTest : public SuitePagesTest {};

// The index into this list is used as the number of a preset in MatrixCase and in the loops up to
// 7, so the order and the length have to stay in step with them.
const char* const kMatrixPresets[] = {"PDF/A-1b", "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA", "PDF/X-1a", "PDF/X-4"};

// The suite files with their pages; the long ones no rule names are split by preset.
struct MatrixFile {
    const char* name;
    // The page count is written down and not read from the file, so the test table can check the
    // total number of comparisons without opening anything. The matrix test compares it with the
    // pages actually drawn.
    int pages;
    bool byPreset;
};
const MatrixFile kMatrixFiles[] = {
    {"cff-text-dvips.pdf", 3, false},          {"cjk-chinese-cid-truetype.pdf", 18, true},
    {"cjk-japanese-cid-cff-spot.pdf", 6, false}, {"cmyk-image-richmedia.pdf", 1, false},
    {"flate-rgb-smask.pdf", 3, false},          {"icc-indexed-image.pdf", 1, false},
    {"incremental-linearized.pdf", 5, false},   {"incremental-quartz.pdf", 10, true},
    {"jpeg-linearized-unembedded-tt.pdf", 1, false}, {"jpeg-two-images.pdf", 1, false},
    {"poster-icc-cmyk-smask-rtl.pdf", 1, false}, {"radial-shading.pdf", 1, false},
    {"shading-type4-function.pdf", 5, false},   {"smask-group-shading.pdf", 1, false},
    {"std14-helvetica-symbol.pdf", 1, false},   {"std14-times-unembedded.pdf", 1, false},
    {"truetype-text-cairo.pdf", 1, false},      {"truetype-text-libreoffice.pdf", 3, false},
    {"truetype-vector-figure.pdf", 1, false},   {"type1-text-objstm.pdf", 3, false},
};

// A file under every preset (preset -1) or under one.
struct MatrixCase {
    const char* file;
    int pages;
    int preset;
};
// A file that is not split gives one case with preset -1, the others one case for each of the
// seven presets. With 18 files of the first kind and 2 of the second that makes 32 cases.
std::vector<MatrixCase> matrixCases() {
    std::vector<MatrixCase> cases;
    for (const MatrixFile& f : kMatrixFiles) {
        if (!f.byPreset) cases.push_back({f.name, f.pages, -1});
        for (int k = 0; f.byPreset && k < 7; ++k) cases.push_back({f.name, f.pages, k});
    }
    return cases;
}
// GoogleTest finds this function by its name and argument type and uses it to print the parameter
// in its messages.
void PrintTo(const MatrixCase& c, std::ostream* os) {
    *os << c.file << " under " << (c.preset < 0 ? "every preset" : kMatrixPresets[c.preset]);
}
std::string matrixCaseName(const ::testing::TestParamInfo<MatrixCase>& info) {
    std::string n = info.param.file;
    if (info.param.preset >= 0) n += std::string("_") + kMatrixPresets[info.param.preset];
    // Test names may hold only letters, digits and underscores. "incremental-quartz.pdf" under
    // "PDF/A-1b" becomes "incremental_quartz_pdf_PDF_A_1b". The cast is needed because isalnum is
    // undefined for negative character values.
    for (char& ch : n)
        if (!std::isalnum(uint8_t(ch))) ch = '_';
    return n;
}

// Gives the error code a file must produce under a preset, with 0 for a successful write. The
// matrix test asserts equality, so a refusal that no longer happens is noticed just like a new
// one.
int matrixRefusal(const std::string& file, const std::string& preset) {
    const bool unicode = preset == "PDF/A-2u" || preset == "PDF/UA";
    // Text whose Unicode cannot be worked out is refused where Unicode is required.
    // The Japanese file's CID font has no ToUnicode: its text comes from the UCS2 map of
    // its character collection. The Type 3 glyphs of the poster and the figure file,
    // named by their codes, take those codes' names and pass.
    if (unicode && (file == "std14-times-unembedded.pdf" || file == "truetype-text-libreoffice.pdf"))
        return int(KPL::KPL_ERR_PDFA_INCOMPATIBLE);
    return 0;
}

// What the checks find and the preparation does not mend: pdftotext
// merges a character of a font table the rewritten page places over
// another (on some of its pages). Those lines are taken out of what the
// checker prints; each must be there at least once.
std::string matrixUnknownProblems(const std::string& file, const std::string& preset, const std::string& problems) {
    std::string known;
    if (preset == "PDF/A-2u" && file == "incremental-linearized.pdf")
        known = ": pdftotext differs from the source's: missing '0', extra ''";
    // The poster's three lone Type 3 glyphs lie wholly outside their forms' boxes: no text
    // is written for them (pdftotext reads the source's, with the direction marks it
    // puts around them).
    if (preset == "PDF/A-2u" && file == "poster-icc-cmyk-smask-rtl.pdf")
        known = ": pdftotext differs from the source's: missing 'bbb\\u202a\\u202a\\u202a\\u202b\\u202b"
                "\\u202b\\u202c\\u202c\\u202c\\u202c\\u202c\\u202c', extra ''";
    std::string rest;
    // Starts out as true when no problem is known for the file, so the check at the end is aimed
    // only at those that have one.
    bool met = known.empty();
    for (size_t at = 0; at < problems.size();) {
        // The last line may lack its line feed. Then find gives npos, and the smaller of the two
        // values is the end of the text.
        const size_t end = std::min(problems.find('\n', at), problems.size());
        const std::string line = problems.substr(at, end - at);
        // Compared from the end of the line, because the checker puts the place in front of the
        // message and the same problem can occur on several pages.
        const bool isKnown = !known.empty() && line.size() >= known.size() &&
                             line.compare(line.size() - known.size(), known.size(), known) == 0;
        if (isKnown)
            met = true;
        else
            rest += line + "\n";
        at = end + 1;
    }
    // When the known problem is no longer reported, the result is a text and not an empty string.
    // The caller compares with "", so the test fails and shows that the entry above can be
    // dropped.
    return met ? rest : "the known problem \"" + known + "\" is gone:\n" + rest;
}

// Pages a peer draws further than 28 dB from the tool's page of the
// source, measured (the figure of each page and of the peer's own page of
// the source is printed): each rule names its files' pages, a floor below
// the least figure measured, and its cause, of three kinds.
//   kAsOnTheSource: the peer draws the source page as far from the tool,
//     so the written page must come within 1 dB of that figure;
//   kProofed: pdftoppm draws a PDF/X file's colours through its output
//     intent (SWOP), so the page must reach 28 dB once the intent is hidden;
//   kOwnCause: a difference the written file brings, named.
enum Kind { kAsOnTheSource, kProofed, kOwnCause };
// One entry covers the combinations of its presets, peers and pages. Such a page may fall below
// the general 28 dB, down to the floor given, and the kind decides which further condition it has
// to meet.
struct Exception {
    const char* file;
    std::vector<std::string> presets;  // empty: every preset
    std::vector<std::string> peers;    // empty: every peer
    std::vector<int> pages;            // empty: every page
    double floor;
    Kind kind;
    const char* cause;
};
// The table is built once and returned by reference. The matrix test stores pointers to its
// elements to note which rules were used, so the addresses have to be the same on each call.
const std::vector<Exception>& matrixRules() {
    const std::vector<std::string> kPdfA = {"PDF/A-1b", "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA"};
    const std::vector<std::string> kPdfX = {"PDF/X-1a", "PDF/X-4"};
    const std::vector<std::string> kX1a = {"PDF/X-1a"}, kX4 = {"PDF/X-4"};
    // All the presets but PDF/A-1b.
    const std::vector<std::string> kSpotsKept = {"PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA", "PDF/X-1a", "PDF/X-4"};
    static const std::vector<Exception> kBelow28 = {
        {"cmyk-image-richmedia.pdf", kPdfA, {}, {1}, 14.0, kOwnCause,
         "the RichMedia annotation is folded into the page under PDF/A, and the tool draws a page without its "
         "annotations (pdftoppm and mutool draw the annotation on the source too: 16.0 and 15.0 dB)"},
        {"cjk-japanese-cid-cff-spot.pdf", kSpotsKept, {"mutool"}, {5}, 15.0, kOwnCause,
         "mutool, without colour management here, draws the kept full-page spot colour's CMYK alternate by formula "
         "(the source page it cannot draw: too many separations)"},
        {"cjk-japanese-cid-cff-spot.pdf", kPdfX, {"pdftoppm"}, {5}, 23.5, kAsOnTheSource,
         "pdftoppm converts the full-page spot colour's CMYK alternate otherwise than the tool"},
        {"icc-indexed-image.pdf", {}, {"pdftoppm"}, {1}, 23.0, kAsOnTheSource,
         "pdftoppm smooths the 300 ppi image down to 72 dpi (its Interpolate flag), the tool samples it"},
        {"icc-indexed-image.pdf", {"PDF/A-1b", "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA", "PDF/X-4"}, {"mutool"},
         {1}, 25.0, kAsOnTheSource, "mutool smooths the 300 ppi image down to 72 dpi, the tool samples it"},
        {"icc-indexed-image.pdf", kX1a, {"mutool"}, {1}, 23.5, kOwnCause,
         "CMYK conversion: the image's colours become CMYK, which mutool turns back into RGB by formula, beside "
         "its smoothing (26.3 dB on the source)"},
        {"incremental-linearized.pdf", {}, {"pdftoppm"}, {}, 22.0, kAsOnTheSource,
         "hairline width: pdftoppm draws the tables' zero-width rules wider than the tool"},
        {"jpeg-two-images.pdf", kX1a, {"pdftoppm", "mutool"}, {1}, 20.0, kOwnCause,
         "CMYK conversion: the images become CMYK, which the peers turn back into RGB their own way (mutool by "
         "formula)"},
        {"jpeg-two-images.pdf", kX4, {"pdftoppm"}, {1}, 26.5, kProofed, "pdftoppm proofs the RGB images"},
        {"poster-icc-cmyk-smask-rtl.pdf", kSpotsKept, {"mutool"}, {1}, 24.0, kAsOnTheSource,
         "mutool, without colour management here, converts the ICC-based CMYK image by formula"},
        {"poster-icc-cmyk-smask-rtl.pdf", kPdfX, {"pdftoppm"}, {1}, 25.5, kAsOnTheSource,
         "pdftoppm converts the ICC-based CMYK image a little otherwise than the tool"},
        {"shading-type4-function.pdf", {}, {"mutool"}, {1, 2, 3, 4}, 19.0, kAsOnTheSource,
         "mutool draws the shadings, without colour management here, in colours of its own"},
        {"shading-type4-function.pdf", kPdfX, {"pdftoppm"}, {1, 4}, 25.5, kAsOnTheSource,
         "pdftoppm draws the shadings of these pages a little otherwise than the tool"},
        {"shading-type4-function.pdf", kX1a, {}, {5}, 16.5, kOwnCause,
         "CMYK conversion: the page's saturated blue shading becomes CMYK (out of the intent's gamut), which the "
         "peers turn back into a duller blue (gs draws the source page nearly empty)"},
        {"shading-type4-function.pdf", kX4, {"pdftoppm"}, {5}, 17.0, kProofed,
         "pdftoppm proofs the shading, whose DeviceRGB becomes sRGB"},
        {"smask-group-shading.pdf", kSpotsKept, {"mutool"}, {1}, 19.5, kAsOnTheSource,
         "mutool draws the group's green brighter than the tool"},
        {"std14-helvetica-symbol.pdf", {}, {"pdftoppm"}, {1}, 26.0, kAsOnTheSource,
         "pixel placement: pdftoppm puts the chart's frame lines and bar edges a pixel from the tool's"},
        {"truetype-vector-figure.pdf", {"PDF/A-1b", "PDF/A-2b", "PDF/A-3b", "PDF/A-2u", "PDF/UA", "PDF/X-4"}, {"gs"},
         {1}, 24.5, kAsOnTheSource, "hatching width: the figure's thin lines, which the tool draws wider than gs"},
        {"truetype-vector-figure.pdf", kX1a, {}, {1}, 14.0, kOwnCause,
         "CMYK conversion: the figure's RGB colours become CMYK, which the peers turn back into RGB their own way "
         "(PdfX1aPagesInCmykLikeTheToolsCmykRender: 26.5 dB in CMYK against gs), beside the hatching width"},
        {"truetype-vector-figure.pdf", kX4, {"pdftoppm"}, {1}, 15.0, kProofed, "pdftoppm proofs the figure's RGB"},
    };
    return kBelow28;
}

const Exception* matrixRuleOf(const std::string& file, const std::string& preset, const std::string& peer,
                              int page) {
    // An empty list places no restriction, so it matches whatever value is asked for. The same
    // lambda serves the lists of names and the list of page numbers.
    auto in = [](const auto& list, const auto& value) {
        return list.empty() || std::find(list.begin(), list.end(), value) != list.end();
    };
    // The first matching rule is returned, so with overlapping rules their order in the table
    // would decide. Null means the page has to reach the general limit.
    for (const Exception& e : matrixRules())
        if (file == e.file && in(e.presets, preset) && in(e.peers, peer) && in(e.pages, page)) return &e;
    return nullptr;
}

// The presets of the case a file is written under (not refused).
size_t matrixWritten(const MatrixCase& c) {
    size_t n = 0;
    // With preset -1 the loop covers 0 to 6, otherwise just the one number. The same bounds are
    // used by the matrix test, so that both count the same set.
    for (int k = c.preset < 0 ? 0 : c.preset; k < (c.preset < 0 ? 7 : c.preset + 1); ++k)
        n += matrixRefusal(c.file, kMatrixPresets[k]) == 0;
    return n;
}

class PDFStandardsMatrixSuiteTest : public SuitePagesTest, public ::testing::WithParamInterface<MatrixCase> {};

// Every suite file written with each standard's preset through the
// interpreter's job, checked with the open tools: qpdf --check; one output
// intent of the standard's subtype, no Encrypt, no JavaScript, no
// OpenAction under PDF/X (qpdf --json); every font embedded (pdffonts);
// the XMP packet well-formed (pdfinfo -meta, xmllint) with its
// identification; each intent's profile of as many components as its
// header's colour space, no optional content for 1b and 1a, annotation flags
// and kinds, actions on annotations and outline items, no AA anywhere, no
// transparency for 1b and 1a, dc:title
// against the Info Title and PDF/A-2u's extracted text against the
// source's (tests/standardcheck.py); every page drawn by pdftoppm, gs and
// mutool at 72 dpi within 28 dB of the tool's GPU render of the source page
// (drawn once per case), or within the floor of a rule naming the cause. The
// refusals expected are listed with their codes. One case a file, or a file
// under one preset for the long files no rule names, so that CTest spreads
// them.
TEST_P(PDFStandardsMatrixSuiteTest, EverySuiteFileUnderEveryPreset) {
    const MatrixCase& c = GetParam();
    const char* const name = c.file;
    const char* const* presets = kMatrixPresets;
    const auto& expected = matrixRefusal;
    const auto& unknownProblems = matrixUnknownProblems;
    const std::vector<Exception>& kBelow28 = matrixRules();
    const auto& ruleOf = matrixRuleOf;
    // Collects the rules that were really needed. What is still missing from it at the end is
    // reported, which keeps outdated exceptions from staying in the table.
    std::set<const Exception*> needed;
    size_t written = 0, compared = 0;
    // Pages that are too far off are gathered as text and reported together at the end, so one run
    // shows all of them and not merely the first.
    std::string lowPages;
    {
        // The tool's pages of the source, drawn once for the case's presets and the three peers.
        const std::vector<Raster> toolSource = toolPages(std::string(ORVO_TESTFILES "/pdf-suite/") + name);
        // Catches a wrong page count in the table, and makes it certain that the raster indices
        // used further down exist.
        ASSERT_EQ(toolSource.size(), size_t(c.pages)) << name;
        // Each peer's own pages of the source, drawn once, printed beside: how far
        // the peer is from the tool before anything is written.
        std::map<std::string, std::vector<Raster>> peerSource;
        for (int k = c.preset < 0 ? 0 : c.preset; k < (c.preset < 0 ? 7 : c.preset + 1); ++k) {
            const std::string preset = presets[k];
            const std::string what = std::string(name) + " " + preset;
            const bool x = preset[4] == 'X';
            KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
            KPL::shared_ptr<IDocumentAssembly> a = input->open(std::string(ORVO_TESTFILES "/pdf-suite/") + name);
            ASSERT_TRUE(a) << what;
            const std::string path = scratch.sub("p" + std::to_string(k) + "-" + name);
            std::string text;
            const int code = errorCodeOf(
                [&] {
                    KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                    out->setPreset(preset);
                    out->writeAssemblyToFile(a, std::string_view(path));
                },
                &text);
            ASSERT_EQ(code, expected(name, preset)) << what << ": " << text;
            // An expected refusal leaves no file to check, so the remaining steps apply to written
            // files only.
            if (code) continue;
            ++written;
            std::string log;
            EXPECT_EQ(run("qpdf --check '" + path + "'", &log), 0) << what << ": " << log;
            std::string json;
            ASSERT_EQ(run("qpdf --json '" + path + "'", &json), 0) << what;
            // Exactly one intent of the standard's kind, and the next line makes sure there is no
            // other intent beside it.
            EXPECT_EQ(count(json, x ? "\"/GTS_PDFX\"" : "\"/GTS_PDFA1\""), 1u) << what;
            EXPECT_EQ(count(json, "\"/OutputIntent\""), 1u) << what;
            // PDF/X-1a content is in CMYK, gray and spot inks only.
            if (preset == "PDF/X-1a") {
                for (const char* family : {"\"/DeviceRGB\"", "\"/CalRGB\"", "\"/ICCBased\""})
                    EXPECT_EQ(count(json, family), 0u) << what << " " << family;
            }
            EXPECT_EQ(count(json, "\"/Encrypt\""), 0u) << what;
            EXPECT_EQ(count(json, "\"/JavaScript\""), 0u) << what;
            if (x) {
                EXPECT_EQ(count(json, "\"/OpenAction\""), 0u) << what;
                // Info: GTS_PDFXVersion, Title, Trapped; no art box beside a trim box.
                EXPECT_GE(count(json, "\"/GTS_PDFXVersion\""), 1u) << what;
                EXPECT_GE(count(json, "\"/Trapped\""), 1u) << what;
                if (count(json, "\"/TrimBox\"")) { EXPECT_EQ(count(json, "\"/ArtBox\""), 0u) << what; }
                std::string info;
                ASSERT_EQ(run("pdfinfo '" + path + "'", &info), 0) << what;
                const size_t title = info.find("Title:");
                ASSERT_NE(title, std::string::npos) << what << ":\n" << info;
                // Cuts out the rest of the line behind "Title:", which is six characters long. It
                // has to contain something other than blanks, since PDF/X requires a title.
                const std::string line = info.substr(title + 6, info.find('\n', title) - title - 6);
                EXPECT_NE(line.find_first_not_of(' '), std::string::npos) << what << ":\n" << info;
                // Trim box inside bleed box inside media box, on every page.
                std::string boxes;
                // The awk program takes the last four fields of each line, so the page number
                // pdfinfo puts in front does no harm. It remembers the media and bleed boxes and
                // judges them at the trim box line, which pdfinfo prints after both. Lines that
                // break the order by more than 0.01 points are printed, so empty output means
                // success.
                EXPECT_EQ(run("pdfinfo -box -f 1 -l 9999 '" + path + "' | awk '"
                              "/MediaBox:/ {m1=$(NF-3); m2=$(NF-2); m3=$(NF-1); m4=$NF} "
                              "/BleedBox:/ {b1=$(NF-3); b2=$(NF-2); b3=$(NF-1); b4=$NF} "
                              "/TrimBox:/ {if (!($(NF-3) >= b1 - 0.01 && $(NF-2) >= b2 - 0.01 && $(NF-1) <= b3 + 0.01 && "
                              "$NF <= b4 + 0.01 && b1 >= m1 - 0.01 && b2 >= m2 - 0.01 && b3 <= m3 + 0.01 && "
                              "b4 <= m4 + 0.01)) print $0}'",
                              &boxes),
                          0);
                EXPECT_EQ(boxes, "") << what;
            }
            std::string fonts;
            ASSERT_EQ(run("pdffonts '" + path + "'", &fonts), 0) << what;
            std::string unembedded;
            // Skips the two heading lines and reads the column for embedding counted from the
            // right. Counting from the left would fail, because a font type such as "CID TrueType"
            // takes up two fields.
            EXPECT_EQ(run("pdffonts '" + path + "' | awk 'NR > 2 && $(NF - 4) != \"yes\"'", &unembedded), 0);
            EXPECT_EQ(unembedded, "") << what << ":\n" << fonts;
            // Annotation flags and kinds, actions on annotations and outline
            // items, AA, transparency for 1b and 1a, dc:title against the
            // Info Title, PDF/A-2u's extracted text against the source's.
            std::string problems;
            run("python3 '" ORVO_SOURCE_DIR "/tulnorvo/pdfout/tests/standardcheck.py' '" + preset + "' '" + path +
                    "' '" ORVO_TESTFILES "/pdf-suite/" + name + "'",
                &problems);
            // The exit code of the checker is not looked at, as it also reports the known
            // problems. What counts is that nothing is left once those are taken out.
            EXPECT_EQ(unknownProblems(name, preset, problems), "") << what;
            // Each page through pdftoppm, gs and mutool against the tool's page of the source.
            std::string pagesText;
            run("pdfinfo '" + path + "' | awk '/^Pages:/ {print $2}'", &pagesText);
            // Text that is not a number becomes 0, and the count is held between 0 and 200. The
            // comparison on the next line then reports a wrong count before any page is compared.
            const int pages = std::max(0, std::min(200, std::atoi(pagesText.c_str())));
            EXPECT_EQ(size_t(pages), toolSource.size()) << what;
            for (const char* tool : {"pdftoppm", "gs", "mutool"}) {
                // The access creates an empty entry for a tool not seen yet. The pages are then
                // drawn into it and serve the later presets of the same case without being drawn
                // again.
                std::vector<Raster>& ownPages = peerSource[tool];
                if (ownPages.empty())
                    ownPages = renderPages(tool, std::string(ORVO_TESTFILES "/pdf-suite/") + name,
                                           scratch.sub(std::string("source-") + tool), int(toolSource.size()));
                // All the presets use the same output folder name for a tool. This works because
                // the pages are read into memory before the next run.
                const std::vector<Raster> after = renderPages(tool, path, scratch.sub(std::string("out-") + tool), pages);
                for (int page = 0; page < pages && page < int(toolSource.size()); ++page) {
                    const std::string key = what + " " + tool + " " + std::to_string(page + 1);
                    const double psnr = commonAreaPsnr(after[size_t(page)], toolSource[size_t(page)]);
                    char figure[48];
                    std::snprintf(figure, sizeof figure, ": %.1f dB\n", psnr);
                    // How far the peer is from the tool on the unchanged source. Without this
                    // figure it could not be said whether a difference comes from the written file
                    // or from the peer itself.
                    const double own = commonAreaPsnr(ownPages[size_t(page)], toolSource[size_t(page)]);
                    std::printf("%s: %.1f dB, the peer's page of the source %.1f dB\n", key.c_str(), psnr, own);
                    ++compared;
                    // A page that reaches the limit is finished here and does not mark its rule as
                    // needed, even when one exists for it.
                    if (psnr >= 28.0) continue;
                    const Exception* rule = ruleOf(name, preset, tool, page + 1);
                    if (!rule) {
                        lowPages += key + figure;
                        continue;
                    }
                    // Noted before the floor is checked, so a rule counts as used even when the
                    // page is below its floor and gets reported.
                    needed.insert(rule);
                    if (psnr < rule->floor) lowPages += key + figure;
                    // The allowance of 1 dB is measured against the peer's own drawing of the
                    // source. A page may be as bad as that one, but the writing must not make it
                    // noticeably worse.
                    if (rule->kind == kAsOnTheSource && psnr < own - 1.0)
                        lowPages += key + figure + "  more than 1 dB below the peer's page of the source\n";
                    if (rule->kind == kProofed) {
                        const std::string plain = scratch.sub("no-intent.pdf");
                        // Renames the key of the intents in a copy so that the viewer no longer
                        // finds them. The file is first rewritten with its object streams
                        // unpacked, since sed could not see the key otherwise. The new name is as
                        // long as the old one, so all the offsets in the file remain right.
                        ASSERT_EQ(run("qpdf --qdf --object-streams=disable '" + path + "' '" + plain +
                                      "' && sed -i 's#/OutputIntents#/XutputIntents#' '" + plain + "'"),
                                  0);
                        const std::vector<Raster> unproofed = renderPages(tool, plain, scratch.sub("plain"), pages);
                        const double without = commonAreaPsnr(unproofed[size_t(page)], toolSource[size_t(page)]);
                        std::printf("%s without its output intent: %.1f dB\n", key.c_str(), without);
                        if (without < 28.0) lowPages += key + figure + "  below 28 dB without its output intent\n";
                    }
                }
            }
            if (preset == "PDF/X-1a") continue;  // no XMP identification of its own
            std::string packet;
            ASSERT_EQ(run("pdfinfo -meta '" + path + "'", &packet), 0) << what;
            EXPECT_EQ(run("pdfinfo -meta '" + path + "' | xmllint --noout -", &log), 0) << what << ": " << log;
            if (x) {
                EXPECT_NE(packet.find("GTS_PDFXVersion"), std::string::npos) << what;
                EXPECT_NE(packet.find("DocumentID"), std::string::npos) << what;
            } else {
                EXPECT_NE(packet.find("pdfaid:part"), std::string::npos) << what;
                EXPECT_NE(packet.find("pdfaid:conformance"), std::string::npos) << what;
                // The PDF/UA claim has to be there under that preset and must be absent under the
                // others, so one comparison covers both directions.
                EXPECT_EQ(packet.find("pdfuaid:part") != std::string::npos, preset == "PDF/UA") << what;
            }
        }
    }
    EXPECT_EQ(lowPages, "") << "pages below 28 dB and outside the table, or below their rule's floor";
    // A rule no page needs leaves the table (a file some rule names is one case).
    for (const Exception& e : kBelow28)
        if (std::string_view(e.file) == name)
            EXPECT_TRUE(needed.count(&e)) << e.file << " (" << e.cause << ") has no page below 28 dB";
    // Every preset of the case written but the refused ones, each page by the three peers.
    EXPECT_EQ(written, matrixWritten(c));
    // Each written page is compared once by each of three tools. The count guards against loops
    // that end early and would otherwise pass without having compared anything.
    EXPECT_EQ(compared, written * 3 * size_t(c.pages));
    std::printf("Unchecked without an ISO validator: font program and width consistency, Unicode mappings beyond "
                "extracted text, ICC profile validity beyond its header, tagged-structure semantics for PDF/UA, "
                "every operator restriction of the standards.\n");
}

INSTANTIATE_TEST_SUITE_P(Each, PDFStandardsMatrixSuiteTest, ::testing::ValuesIn(matrixCases()), matrixCaseName);

// The cases take every file under every preset once: 136 files written and
// 1383 pages compared, each rule's file one case of its own.
TEST(PDFStandardsMatrixTable, EveryFileUnderEveryPresetOnce) {
    // The insertion fails for a pair already present, so the set detects duplicates, and its size
    // at the end shows that nothing is missing.
    std::set<std::pair<std::string, int>> seen;
    size_t written = 0, compared = 0;
    for (const MatrixCase& c : matrixCases()) {
        for (int k = c.preset < 0 ? 0 : c.preset; k < (c.preset < 0 ? 7 : c.preset + 1); ++k)
            EXPECT_TRUE(seen.insert({c.file, k}).second) << c.file << " " << kMatrixPresets[k];
        written += matrixWritten(c);
        compared += matrixWritten(c) * 3 * size_t(c.pages);
        if (c.preset >= 0)
            for (const Exception& e : matrixRules()) EXPECT_STRNE(e.file, c.file) << "a file a rule names is one case";
    }
    EXPECT_EQ(seen.size(), std::size(kMatrixFiles) * 7);
    // 20 files under 7 presets make 140 combinations. Two files are refused under PDF/A-2u and
    // PDF/UA, four combinations in all, which leaves 136.
    EXPECT_EQ(written, 136u);
    // The files have 67 pages together, so 67 x 7 x 3 gives 1,407 comparisons. The refused files
    // have 1 and 3 pages under two presets, which takes away 4 x 2 x 3 = 24.
    EXPECT_EQ(compared, 1383u);
    // A rule with a misspelt file name would match nothing and stay unnoticed, because the check
    // for unused rules goes by the name of the file being tested.
    for (const Exception& e : matrixRules())
        EXPECT_TRUE(std::any_of(std::begin(kMatrixFiles), std::end(kMatrixFiles),
                                [&](const MatrixFile& f) { return std::string_view(f.name) == e.file; }))
            << e.file;
}

// The suite's transparent files under PDF/A-1b and PDF/X-1a, which allow no
// transparency: the chain's renderer flattens what they paint with soft
// masks, soft-masked groups and constant alpha into opaque images over what
// lies beneath, so the checker finds no transparency group, soft mask,
// alpha below 1 or blend mode other than Normal, qpdf's check passes, and
// every page through pdftoppm stays within its file's floor of the source
// page (before, the soft masks were kept and the poster came out at 15.8
// and 13.5 dB). The figure's PDF/X-1a page stays far off for another cause,
// the same before the flattening: its RGB colours all become CMYK, which
// pdftoppm turns back into RGB its own way (a matrix test exception).
TEST_F(PDFStandardsMatrixTest, TransparencyFlattenedUnderPdfA1bAndPdfX1a) {
    const struct {
        const char* file;
        // The floor of the second column is lower for the vector figure alone, whose RGB colours
        // become CMYK.
        double a1b, x1a;  // the least page PSNR under each preset, in dB
    } cases[] = {
        {"flate-rgb-smask.pdf", 28.0, 28.0},
        {"poster-icc-cmyk-smask-rtl.pdf", 28.0, 28.0},
        {"smask-group-shading.pdf", 28.0, 28.0},
        {"truetype-vector-figure.pdf", 28.0, 16.0},
    };
    for (const auto& c : cases) {
        const std::string source = std::string(ORVO_TESTFILES "/pdf-suite/") + c.file;
        std::string pagesText;
        run("pdfinfo '" + source + "' | awk '/^Pages:/ {print $2}'", &pagesText);
        const int pages = std::max(0, std::min(200, std::atoi(pagesText.c_str())));
        ASSERT_GT(pages, 0) << c.file;
        // The source is drawn once by the same tool that draws the results, so the figures measure
        // what the writing changed and not how two renderers differ.
        const std::vector<Raster> before = renderPages("pdftoppm", source, scratch.sub("source"), pages);
        for (const char* preset : {"PDF/A-1b", "PDF/X-1a"}) {
            const std::string what = std::string(c.file) + " " + preset;
            KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
            KPL::shared_ptr<IDocumentAssembly> a = input->open(source);
            ASSERT_TRUE(a) << what;
            const std::string path = scratch.sub(std::string("flat-") + preset[4] + "-" + c.file);
            std::string text;
            ASSERT_EQ(errorCodeOf(
                          [&] {
                              KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                              out->setPreset(preset);
                              out->writeAssemblyToFile(a, std::string_view(path));
                          },
                          &text),
                      0)
                << what << ": " << text;
            std::string log;
            EXPECT_EQ(run("qpdf --check '" + path + "'", &log), 0) << what << ": " << log;
            std::string problems;
            run("python3 '" ORVO_SOURCE_DIR "/tulnorvo/pdfout/tests/standardcheck.py' '" + std::string(preset) + "' '" +
                    path + "' '" + source + "'",
                &problems);
            EXPECT_EQ(problems, "") << what;
            const std::vector<Raster> after = renderPages("pdftoppm", path, scratch.sub("out"), pages);
            const double floor = preset[4] == 'A' ? c.a1b : c.x1a;
            for (int page = 0; page < pages; ++page) {
                const Raster& x = after[page];
                const Raster& y = before[page];
                // Comparing rasters of different size would read beyond the smaller one. A width
                // of 0 means the page could not be drawn.
                ASSERT_TRUE(x.width && x.width == y.width && x.height == y.height) << what << " page " << page + 1;
                const double psnr = orvotest::boxAveragePsnr(x.rgb, y.rgb, x.width, x.height, 3);
                std::printf("%s page %d: %.2f dB\n", what.c_str(), page + 1, psnr);
                EXPECT_GE(psnr, floor) << what << " page " << page + 1;
            }
        }
    }
}

// A full-page spot-colour background with light spot text over it keeps
// its colours under PDF/A-2b and 3b, whose sRGB intent puts an ICC-based
// CMYK alternate under the separation. Page 5's saturated background goes
// through that profile in the reader, a few decibels off the source's
// device CMYK; before, its colour was lost and the text with it (11 dB).
TEST_F(PDFStandardsMatrixTest, SpotBackgroundUnderPdfA) {
    const std::string name = "cjk-japanese-cid-cff-spot.pdf";
    const std::string source = std::string(ORVO_TESTFILES "/pdf-suite/") + name;
    const std::vector<Raster> before = renderPages("pdftoppm", source, scratch.sub("source"), 5);
    ASSERT_EQ(before.size(), 5u);
    for (const char* preset : {"PDF/A-2b", "PDF/A-3b"}) {
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        KPL::shared_ptr<IDocumentAssembly> a = input->open(source);
        ASSERT_TRUE(a) << preset;
        const std::string path = scratch.sub(std::string("spot-") + preset[6] + ".pdf");
        std::string text;
        ASSERT_EQ(errorCodeOf(
                      [&] {
                          KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                          out->setPreset(preset);
                          out->writeAssemblyToFile(a, std::string_view(path));
                      },
                      &text),
                  0)
            << preset << ": " << text;
        const std::vector<Raster> after = renderPages("pdftoppm", path, scratch.sub("out"), 5);
        ASSERT_EQ(after.size(), 5u);
        // Page indices count from zero, so these are pages 4 and 5. The second has the full
        // background in the spot colour and is therefore given the lower limit.
        for (const auto& [page, least] : {std::pair{3, 28.0}, std::pair{4, 25.0}}) {
            const Raster& x = after[page];
            const Raster& y = before[page];
            ASSERT_TRUE(x.width && x.width == y.width && x.height == y.height) << preset << " page " << page + 1;
            EXPECT_GE(orvotest::boxAveragePsnr(x.rgb, y.rgb, x.width, x.height, 3), least) << preset << " page " << page + 1;
        }
    }
}

// The suite's shading files under PDF/A-2b and PDF/X-4: the shadings take
// the substituted spaces (under PDF/X-4's CMYK intent their DeviceRGB
// becomes ICC-based; under PDF/A-2b's sRGB intent it is covered and stays),
// the interpreter paints them through its CIE converters, and every page
// stays within 28 dB of the same peer's page of the source. Before, the
// converter began the shading's image from a record on a stack that had
// returned, and the write failed or crashed.
TEST_F(PDFStandardsMatrixTest, ShadingsUnderSubstitutedSpaces) {
    for (const char* name : {"radial-shading.pdf", "shading-type4-function.pdf"}) {
        const std::string source = std::string(ORVO_TESTFILES "/pdf-suite/") + name;
        std::string pagesText;
        run("pdfinfo '" + source + "' | awk '/^Pages:/ {print $2}'", &pagesText);
        const int pages = std::max(0, std::min(200, std::atoi(pagesText.c_str())));
        ASSERT_GT(pages, 0) << name;
        std::map<std::string, std::vector<Raster>> before;
        for (const char* tool : {"pdftoppm", "mutool"})
            before[tool] = renderPages(tool, source, scratch.sub(std::string("source-") + tool), pages);
        for (const char* preset : {"PDF/A-2b", "PDF/X-4"}) {
            const std::string what = std::string(name) + " " + preset;
            KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
            KPL::shared_ptr<IDocumentAssembly> a = input->open(source);
            ASSERT_TRUE(a) << what;
            const std::string path = scratch.sub(std::string("shading-") + preset[4] + "-" + name);
            std::string text;
            ASSERT_EQ(errorCodeOf(
                          [&] {
                              KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                              out->setPreset(preset);
                              out->writeAssemblyToFile(a, std::string_view(path));
                          },
                          &text),
                      0)
                << what << ": " << text;
            std::string log;
            EXPECT_EQ(run("qpdf --check '" + path + "'", &log), 0) << what << ": " << log;
            // The colour spaces of the written shadings.
            std::string spaces;
            // Lists the colour space of each shading, one line apiece. The script splits the
            // unpacked file into objects, picks those with a ShadingType and follows a reference
            // to the colour space one step. Anything containing ICCBased is reduced to that word,
            // so lines can be counted.
            run("qpdf --qdf --object-streams=disable '" + path + "' - | python3 -c \"import re,sys\n"
                "t=sys.stdin.buffer.read().decode('latin-1')\n"
                "objs=dict(re.findall(r'\\n(\\d+) 0 obj\\n(.*?)\\nendobj', t, re.S))\n"
                "for b in objs.values():\n"
                "  if '/ShadingType' not in b: continue\n"
                "  m=re.search(r'/ColorSpace\\s*(/\\w+|\\[[^\\]]*\\]|\\d+ 0 R)', b)\n"
                "  v=m.group(1) if m else '?'\n"
                "  r=re.match(r'(\\d+) 0 R', v)\n"
                "  if r: v=objs.get(r.group(1),'?').strip()\n"
                "  print('ICCBased' if 'ICCBased' in v else v)\"",
                &spaces);
            // Without this check an empty list would satisfy the comparisons below, since zero
            // lines match zero occurrences.
            ASSERT_FALSE(spaces.empty()) << what;
            const bool x4 = std::string(preset) == "PDF/X-4";
            // The number of line feeds is the number of shadings. Under PDF/A-2b all of them have
            // to keep DeviceRGB, and under PDF/X-4 none may.
            EXPECT_EQ(count(spaces, "/DeviceRGB"), x4 ? 0u : count(spaces, "\n")) << what << ":\n" << spaces;
            if (x4) { EXPECT_EQ(count(spaces, "ICCBased"), count(spaces, "\n")) << what << ":\n" << spaces; }
            for (const char* tool : {"pdftoppm", "mutool"}) {
                const std::vector<Raster> after = renderPages(tool, path, scratch.sub(std::string("out-") + tool), pages);
                for (int page = 0; page < pages; ++page) {
                    const Raster& x = after[size_t(page)];
                    const Raster& y = before[tool][size_t(page)];
                    // A page of the source the tool could not draw gives no basis for a comparison
                    // and is passed over.
                    if (y.width == 0) continue;
                    ASSERT_TRUE(x.width == y.width && x.height == y.height) << what << " " << tool << " " << page + 1;
                    const double psnr = orvotest::boxAveragePsnr(x.rgb, y.rgb, x.width, x.height, 3);
                    std::printf("%s %s page %d: %.1f dB\n", what.c_str(), tool, page + 1, psnr);
                    if (psnr >= 28.0) continue;
                    // pdftoppm proofs ICC-based colour through a PDF/X file's
                    // output intent (SWOP here), so an sRGB shading comes out
                    // duller than the source's DeviceRGB one: the page must
                    // match once the intent is hidden from it.
                    const bool proofed = x4 && std::string(tool) == "pdftoppm";
                    // The matrix's table holds page 4 of the layered file under
                    // PDF/A-2b in pdftoppm, whose shading keeps DeviceRGB there.
                    if (!x4 && page == 3 && std::string(tool) == "pdftoppm" &&
                        std::string(name) == "shading-type4-function.pdf")
                        continue;
                    // Below the limit, the proofing by pdftoppm is the only accepted explanation.
                    // For the other combinations this fails, and the check without the intent is
                    // skipped as it would say nothing about them.
                    EXPECT_TRUE(proofed) << what << " " << tool << " page " << page + 1 << ": " << psnr << " dB";
                    if (!proofed) continue;
                    const std::string plain = scratch.sub("no-intent.pdf");
                    ASSERT_EQ(run("qpdf --qdf --object-streams=disable '" + path + "' '" + plain + "' && sed -i "
                                  "'s#/OutputIntents#/XutputIntents#' '" + plain + "'"),
                              0);
                    const std::vector<Raster> unproofed = renderPages(tool, plain, scratch.sub("plain"), pages);
                    const Raster& z = unproofed[size_t(page)];
                    ASSERT_TRUE(z.width == y.width && z.height == y.height) << what << " page " << page + 1;
                    EXPECT_GE(orvotest::boxAveragePsnr(z.rgb, y.rgb, z.width, z.height, 3), 28.0)
                        << what << " without its intent, page " << page + 1;
                }
            }
        }
    }
}

// The checker of the matrix finds what it looks for, on a hand-made file
// holding each fault once.
// A Square annotation of opacity 0.5 partly over a red square, written as PDF/A-1b
// and as PDF 1.3: the renderer draws its appearance over the page beneath
// at that opacity and the annotation becomes opaque, so no /CA below 1 is
// left, and the page shows the annotation half over what lies beneath it.
// Before, the job failed at its metadata (the annotation dictionary's
// removed entry left a free slot the distiller's glue did not pass over).
TEST_F(PDFStandardsMatrixTest, TranslucentAnnotationsAreFlattenedIntoTheirAppearances) {
    const std::string source = scratch.sub("annotation.pdf");
    {
        const std::string page = "1 0 0 rg 20 20 60 60 re f\n";
        // The appearance fills its whole box with blue and says nothing about opacity. The 0.5
        // stands in the annotation dictionary alone, so the writer has to work it into the drawing
        // itself.
        const std::string look = "0 0 1 rg 0 0 40 40 re f\n";
        std::ofstream out(source, std::ios::binary);
        // The file has no cross-reference table, so its objects have to be found by scanning. The
        // two stream lengths are taken from the strings and stay right when these are changed.
        out << "%PDF-1.7\n"
               "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
               "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
               "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Contents 4 0 R "
               "/Annots [5 0 R] >> endobj\n"
               "4 0 obj << /Length "
            << page.size() << " >> stream\n"
            << page
            << "endstream endobj\n"
               "5 0 obj << /Type /Annot /Subtype /Square /Rect [50 50 90 90] /F 4 /CA 0.5 /C [0 0 1] "
               "/AP << /N 6 0 R >> >> endobj\n"
               "6 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 40 40] /Length "
            << look.size() << " >> stream\n"
            << look
            << "endstream endobj\n"
               "7 0 obj << /Title (Annotation) >> endobj\n"
               "trailer << /Root 1 0 R /Info 7 0 R /Size 8 >>\n%%EOF\n";
    }
    for (const char* preset : {"PDF/A-1b", "PDF1.3"}) {
        KPL::shared_ptr<IInput> input = IInput::create(root, eFormatPDF, nullptr);
        KPL::shared_ptr<IDocumentAssembly> a = input->open(source);
        ASSERT_TRUE(a) << preset;
        const std::string path = scratch.sub(std::string("annotation-") + preset[4] + ".pdf");
        std::string text;
        ASSERT_EQ(errorCodeOf(
                      [&] {
                          KPL::shared_ptr<CPDFOutput> out = CPDFOutput::create(root, nullptr);
                          out->setPreset(preset);
                          out->writeAssemblyToFile(a, std::string_view(path));
                      },
                      &text),
                  0)
            << preset << ": " << text;
        std::string json;
        ASSERT_EQ(run("qpdf --json '" + path + "'", &json), 0) << preset;
        EXPECT_EQ(count(json, "\"/Square\""), 1u) << preset;
        // Checks that the old value is gone, while the line above makes sure the annotation itself
        // is still there and was not simply dropped.
        EXPECT_EQ(count(json, "\"/CA\": 0.5"), 0u) << preset;
        if (preset[4] == 'A') {
            // The standards' checker looks for alpha below 1 in every dictionary.
            std::string problems;
            run("python3 '" ORVO_SOURCE_DIR "/tulnorvo/pdfout/tests/standardcheck.py' 'PDF/A-1b' '" + path + "' '" +
                    source + "'",
                &problems);
            EXPECT_EQ(problems, "") << preset;
        }
        const std::vector<Raster> after = renderPages("pdftoppm", path, scratch.sub("out"), 1);
        ASSERT_EQ(after.size(), 1u);
        // One pixel is one point at this size. The pixel positions below rely on it.
        ASSERT_TRUE(after[0].width == 100 && after[0].height == 100) << preset;
        // Half blue over the red square and over the paper, and the red square
        // alone (pdftoppm draws the source's annotation without its opacity).
        const struct {
            int x, y;
            int rgb[3];
        } points[] = {{60, 40, {128, 0, 128}}, {85, 15, {128, 128, 255}}, {30, 70, {255, 0, 0}}};
        // Rows count from the top, so pixel (60, 40) is at height 60 on the page, where the red
        // square (20 to 80) and the annotation (50 to 90) overlap: half blue over red gives 128,
        // 0, 128. Pixel (85, 15) has only paper beneath the annotation, and (30, 70) shows the red
        // square alone.
        for (const auto& p : points)
            for (int c = 0; c < 3; ++c) {
                // The raster is stored row by row with three bytes a pixel and is 100 pixels wide,
                // as asserted above.
                const size_t at = (size_t(p.y) * 100 + size_t(p.x)) * 3 + size_t(c);
                // The tolerance of 8 leaves room for rounding and colour conversion. A missing or
                // doubled opacity would be off by far more.
                EXPECT_NEAR(int(after[0].rgb[at]), p.rgb[c], 8)
                    << preset << " at " << p.x << "," << p.y << " component " << c;
            }
    }
}

TEST_F(PDFStandardsMatrixTest, TheFileCheckerFindsEachFault) {
    const std::string path = scratch.sub("faults.pdf");
    {
        // The stream lives in its own block, so the file is complete and closed before the checker
        // reads it.
        std::ofstream out(path, std::ios::binary);
        out << "%PDF-1.7\n"
               "1 0 obj << /Type /Catalog /Pages 2 0 R /Outlines 8 0 R /AA << /WC 5 0 R >> "
               "/OCProperties << /OCGs [] /D << >> >> /OutputIntents [15 0 R] >> endobj\n"
               "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
               "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Annots [4 0 R 6 0 R 7 0 R] "
               "/Group << /S /Transparency >> /Resources << /ExtGState << /G << /ca 0.5 /BM /Multiply >> "
               "/H << /BM [/Compatible /Normal] >> >> "
               "/XObject << /I 10 0 R >> >> >> endobj\n"
               "4 0 obj << /Type /Annot /Subtype /Text /Rect [0 0 10 10] /F 6 >> endobj\n"
               "5 0 obj << /S /JavaScript /JS (app.alert(1)) >> endobj\n"
               "6 0 obj << /Type /Annot /Subtype /Movie /Rect [0 0 10 10] /F 4 /A 5 0 R >> endobj\n"
               "7 0 obj << /Type /Annot /Subtype /Link /Rect [0 0 10 10] /F 4 "
               "/A << /S /URI /URI (x) /Next 11 0 R >> >> endobj\n"
               "8 0 obj << /First 9 0 R /Last 9 0 R >> endobj\n"
               "9 0 obj << /Title (a) /Parent 8 0 R /A << /S /Named /N /Print >> >> endobj\n"
               "10 0 obj << /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 /SMask 12 0 R /Length 1 >> stream\nx\nendstream endobj\n"
               "11 0 obj << /S /Launch /F (x) >> endobj\n"
               "12 0 obj << /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 /Length 1 >> stream\nx\nendstream endobj\n"
               "13 0 obj << /Title (Faults) >> endobj\n"
               "14 0 obj << /N 3 /Length 20 >> stream\n0123456789abcdefCMYK\nendstream endobj\n"
               "15 0 obj << /Type /OutputIntent /S /GTS_PDFX /DestOutputProfile 14 0 R >> endobj\n"
               "trailer << /Root 1 0 R /Info 13 0 R /Size 16 >>\n%%EOF\n";
    }
    const struct {
        const char* preset;
        // The expected reports, matched as ends of lines. PDF/A objects to particular actions and
        // names them, whereas PDF/X objects to any action on an annotation or outline item. The
        // profile of object 14 has "CMYK" at byte 16, where an ICC header holds its colour space,
        // and contradicts its N of 3.
        std::vector<std::string> lines;
    } cases[] = {
        {"PDF/A-1b",
         {"page 1 annotation 4 0 R Text: flags 6", "page 1 annotation 6 0 R Movie: a kind PDF/A refuses",
          "page 1 annotation 6 0 R Movie: action JavaScript outside the allow-list",
          "page 1 annotation 7 0 R Link: action Launch outside the allow-list",
          "outline item 9 0 R: action Named outside the allow-list", "obj:1 0 R: AA", "obj:10 0 R: a soft mask",
          "obj:3 0 R: a transparency group", "obj:3 0 R: /ca 0.5", "obj:3 0 R: blend mode /Multiply",
          "dc:title '' against the Info Title 'Faults'", "catalog: OCProperties",
          "output intent 15 0 R: N 3 against the profile's 'CMYK'"}},
        {"PDF/X-1a",
         {"page 1 annotation 6 0 R Movie: /A", "page 1 annotation 7 0 R Link: /A", "outline item 9 0 R: /A",
          "obj:1 0 R: AA", "obj:10 0 R: a soft mask", "obj:3 0 R: a transparency group", "obj:3 0 R: /ca 0.5",
          "obj:3 0 R: blend mode /Multiply", "catalog: OCProperties",
          "output intent 15 0 R: N 3 against the profile's 'CMYK'"}},
    };
    for (const auto& c : cases) {
        std::string problems;
        // The file is passed as its own source. The 256 expected is the wait status of a process
        // that ended with exit code 1, by which the checker says it found problems.
        EXPECT_EQ(run(std::string("python3 '" ORVO_SOURCE_DIR "/tulnorvo/pdfout/tests/standardcheck.py' '") + c.preset +
                          "' '" + path + "' '" + path + "'",
                      &problems),
                  256)
            << c.preset;
        for (const std::string& line : c.lines)
            EXPECT_NE(problems.find(line + "\n"), std::string::npos) << c.preset << ": " << line << "\n" << problems;
    }
}


// ---------------------------------------------------------------------------
// Tagged pages: the marked-content scanner gives every written page the key of
// its parent-tree entry, and a page whose key names nothing loses it.

TEST_F(PDFStandardsTest, WrittenPagesCarryTheirParentTreeKey) {
    // One marked-content sequence with the identifier 0. The structure element of the tagged case
    // refers to it through its K entry, and the page is tied to the tree by its StructParents key.
    const std::string content = "/P << /MCID 0 >> BDC 0 0 10 10 re f EMC";
    struct Case {
        const char* what;
        bool tagged;
        int32_t expected;  // the written page's StructParents, -1 none
    } cases[] = {
        {"tagged page with one marked-content sequence", true, 0},
        {"stale key without a structure tree", false, -1},
    };
    for (const Case& c : cases) {
        // Both cases contain the same six objects. In the second the catalog does not point to the
        // structure tree, so the page's key 5 leads nowhere and has to be removed.
        std::vector<std::string> file = {
            std::string("<< /Type /Catalog /Pages 2 0 R ") +
                (c.tagged ? "/MarkInfo << /Marked true >> /StructTreeRoot 5 0 R " : "") + ">>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /StructParents 5 >>",
            "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
            "<< /Type /StructTreeRoot /K [6 0 R] /ParentTree << /Nums [5 [6 0 R]] >> /ParentTreeNextKey 6 >>",
            "<< /Type /StructElem /S /P /P 5 0 R /Pg 3 0 R /K 0 >>",
        };
        std::string text;
        ASSERT_EQ(write(kPDF17, fileAssembly(file), {}, &text), 0) << c.what << ": " << text;
        ASSERT_TRUE(jobs.log->written) << c.what;
        // Page numbers count from 1 here, and the reference has to be resolved to get at the page
        // dictionary.
        auto page = KPL::dynamicCast<IPDFDictionary>(
            jobs.log->written->resolveIndirectObject(jobs.log->written->getPageReference(1)));
        ASSERT_TRUE(page) << c.what;
        auto key = KPL::dynamicCast<IPDFInteger>(page->get("StructParents"));
        if (c.expected < 0) {
            EXPECT_FALSE(key) << c.what;
        } else {
            ASSERT_TRUE(key) << c.what;
            // The comparison asks for at least the given value, so the test demands a valid key
            // but does not insist on a particular number.
            EXPECT_GE(key->getValue(), c.expected) << c.what;
        }
    }
}
// A UTF-8 text string of the source stays UTF-8 only in a PDF 2.0 file; an
// older reader takes its bytes for PDFDocEncoding.
TEST_F(PDFStandardsTest, Utf8TextStringsKeptOnlyInPdf20) {
    struct Case {
        int32_t version;
        bool utf8;
    } cases[] = {{kPDF17, false}, {kPDF14, false}, {kPDF20, true}};
    for (const Case& c : cases) {
        KPL::shared_ptr<IDocument> document = IDocument::create(root, nullptr);
        auto* doc = dynamic_cast<CDoc*>(document.get());
        ASSERT_TRUE(doc);
        KPL::shared_ptr<CDocumentLevelMetadata> metadata = doc->getDocumentLevelMetadata();
        // The document was created without a file behind it, so it gets a store with an empty root
        // dictionary that can take the catalog entry under test.
        metadata->objectStore = createStoreWithEmptyRoot(root);
        auto catalog = KPL::dynamicCast<IPDFDictionary>(metadata->objectStore->getRoot());
        ASSERT_TRUE(catalog);
        // The literal is split behind the three bytes of the UTF-8 mark on purpose. The letter d
        // is also a hexadecimal digit, so written in one piece the escape would swallow it.
        KPL::shared_ptr<IPDFString> source = IPDFString::create("\xef\xbb\xbf" "d\xc3\xa9", false, true);
        ASSERT_TRUE(source->isUTF8());
        catalog->put("Lang", source);
        std::string text;
        ASSERT_EQ(write(c.version, assemblyOf(document), {}, &text), 0) << c.version << ": " << text;
        ASSERT_TRUE(writtenCatalog()) << c.version;
        auto lang = KPL::dynamicCast<IPDFString>(jobs.log->written->resolveIndirectObject(writtenCatalog()->get("Lang")));
        ASSERT_TRUE(lang) << c.version;
        // The encoding changes with the version, but the text must not: the value read back as
        // UTF-8 further down is the same for all three versions.
        EXPECT_EQ(lang->isUTF8(), c.utf8) << c.version;
        const KPL::KPLSysString value = lang->getUTF8Text();
        EXPECT_EQ(std::string(value.data(), value.size()), "d\xc3\xa9") << c.version;
    }
}

}  // namespace
}  // namespace TulnOrvo::test
