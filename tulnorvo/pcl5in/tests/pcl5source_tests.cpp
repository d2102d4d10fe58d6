// The PCL5 input's options and page hand-out (copies, discarding, embedded
// parts, PJL defaults) and the per-thread parser registry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "domdump.h"
#include "domjobtk.h"
#include "kplerror.h"
#include "kplstring.h"
#include "orvofontbitmap.h"
#include "orvopaint.h"
#include "pcl5context.h"
#include "pcl5input.h"
#include "pcl5registry.h"
#include "progressmonitor.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";
const std::string kUel = E + "%-12345X";
// Lower-case letters chain the parameters of one escape sequence, so this single command sets a
// width and a height of 100 units and fills the rectangle solid. It puts a mark on the page in the
// jobs below.
const std::string kBox = E + "*c100a100b0P";

// The fixture serves both the job-level tests, which go through shape(), and the tests that drive
// a source or an interpreter directly. All of them read their jobs through memory(), so the job
// bytes belong to the fixture and not to the test's temporaries.
class Pcl5SourceTest : public RootTest {
protected:
    // The stream is given a bare pointer and a length, so the bytes are first copied into jobs,
    // where they outlive the temporary string most callers pass. A test may call this several
    // times and keep the earlier streams in use.
    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        return KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false,
                                                   false);
    }
    KPL::shared_ptr<CPcl5Input> input() { return CPcl5Input::create(root, nullptr); }
    // Page sizes of each document ("|" after each), "E<code>" for an error.
    static std::string shape(const KPL::shared_ptr<IDocumentAssembly>& assembly) {
        // Text gathered before a failure is kept: a job that gives one A4 page and then fails
        // reads "794x1123 E" and the code, without the closing "|". A document with no pages
        // leaves a bare "|".
        std::string out;
        try {
            for (uint32_t d = 0; assembly->documentExists(d); ++d) {
                KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
                for (uint32_t p = 0; document->pageExists(p); ++p) {
                    KPL::shared_ptr<KPL::IDOMFixedPage> page = document->getPage(p)->getContent();
                    // Adding 0.5 before the cast rounds to the nearest unit. At 96 units an inch
                    // A4 is about 793.7 by 1122.5 and reads "794x1123"; Letter, 8.5 by 11 inches,
                    // reads "816x1056".
                    out += std::to_string(int(page->getWidth() + 0.5)) + "x" +
                           std::to_string(int(page->getHeight() + 0.5)) + " ";
                }
                out += "|";
            }
        } catch (const KPL::IKPLError& e) {
            out += "E" + std::to_string(e.getErrorCode());
        }
        return out;
    }
    // Each string sits behind its own pointer because growing the vector would move strings held
    // by value, and a short string's characters move with it, leaving earlier streams with
    // dangling pointers.
    std::vector<std::unique_ptr<std::string>> jobs;
};

TEST_F(Pcl5SourceTest, OptionsRefuseZeroes) {
    KPL::shared_ptr<CPcl5Input> in = input();
    EXPECT_EQ(errorCodeOf([&] { in->setPjlCopies(0); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCodeOf([&] { in->setRopFlatteningResolution(0); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // A null parser is refused with a different code than the zero options above, so a caller
    // can't test for one error only.
    EXPECT_EQ(errorCodeOf([&] { in->setPjlParser(nullptr); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { in->getParameterObject(); }), KPL::KPL_ERR_CONFIGURATION);
}

TEST_F(Pcl5SourceTest, PjlDefaultsOfLaterOpens) {
    struct Case {
        const char* name;
        std::function<void(CPcl5Input&)> set;
        const char* shape;
    };
    const Case cases[] = {
        {"defaults", [](CPcl5Input&) {}, "794x1123 |"},
        {"paper", [](CPcl5Input& i) { i.setPjlPaper("LETTER"); }, "816x1056 |"},
        // An empty name removes every PAPER: A4 again.
        {"paper removed", [](CPcl5Input& i) { i.setPjlPaper("LETTER"), i.setPjlPaper(""); }, "794x1123 |"},
        {"last wins", [](CPcl5Input& i) { i.setPjlPaper("A4"), i.setPjlPaper("LETTER"); }, "816x1056 |"},
    };
    // A new input for each case keeps the PJL settings of one from reaching the next; the settings
    // must be made before open, whose job carries no PJL of its own.
    for (const Case& c : cases) {
        KPL::shared_ptr<CPcl5Input> in = input();
        in->setRopFlattening(0);
        c.set(*in);
        EXPECT_EQ(shape(in->open(memory(kBox + "\f"))), c.shape) << c.name;
    }
    // The parser handed in is copied: changing it afterwards leaves the input's defaults.
    KPL::shared_ptr<CPjlParser> mine = CPjlParser::create(root);
    mine->setPaper("LETTER");
    // The order is the point here: Letter is set before the parser is handed over and A4 after. If
    // the input shared the parser instead of copying it, the shape would be "794x1123 |".
    KPL::shared_ptr<CPcl5Input> in = input();
    in->setPjlParser(mine);
    mine->setPaper("A4");
    EXPECT_EQ(shape(in->open(memory(kBox + "\f"))), "816x1056 |");
}

TEST_F(Pcl5SourceTest, EachHandOutIsACopyUnlessDiscarded) {
    KPL::shared_ptr<CPcl5Source> copying = CPcl5Source::create(root, nullptr, memory(kBox + "\f"), false);
    KPL::shared_ptr<KPL::IDOMFixedPage> a = copying->getFixedPage(0, 0);
    // The dump is taken before the page is changed and serves as the reference for the second
    // hand-out. The search for "Path" makes sure that the box is in it, so that two empty pages
    // can't pass as equal.
    const std::string before(KPL::dumpDOMTree(a.get()));
    EXPECT_NE(before.find("Path"), std::string::npos) << before;
    // This edit would show in the second dump if both requests gave the same tree or shared the
    // page node.
    a->setWidth(10);
    KPL::shared_ptr<KPL::IDOMFixedPage> b = copying->getFixedPage(0, 0);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(std::string(KPL::dumpDOMTree(b.get())), before);

    CPcl5SourceOptions discarding;
    discarding.discardPagesAfterUse = true;
    // The second box has no form feed after it; the end of the job completes that page, which is
    // why page 1 can be requested below.
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, memory(kBox + "\f" + kBox), discarding);
    // The first request uses the page up. It has to succeed, or the refusal that follows would
    // prove nothing about discarding.
    ASSERT_TRUE(source->getFixedPage(0, 0));
    // The exception is caught here and not through errorCodeOf because its message parameter is
    // checked too. ADD_FAILURE only records the failure and throws no IKPLError, so the handler
    // doesn't swallow it.
    try {
        source->getFixedPage(0, 0);
        ADD_FAILURE() << "a discarded page was handed out again";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
        EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), "Attempted to request a page which has been discarded");
    }
    // The metadata and the later pages stay.
    EXPECT_TRUE(source->getPageLevelMetadata(0, 0));
    EXPECT_TRUE(source->getFixedPage(0, 1));
}

TEST_F(Pcl5SourceTest, EmbeddedPartsAndHpglStarts) {
    struct Case {
        const char* name;
        bool embedded;
        std::string bytes;
        const char* shape;
    };
    // None of the jobs ends in a form feed, so a page is completed by the UEL or the end of the
    // data. The bare "|" of the third case is a document that exists without a page; in the
    // fourth, the switch back to PCL comes before the box, so the box prints.
    const Case cases[] = {
        // Never looks for PJL: the lines are text of the part, which ends at its UEL.
        {"embedded", true, "@PJL ENTER LANGUAGE = PCL\r\n" + kBox + kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + kBox,
         "794x1123 |"},
        {"not embedded", false, "@PJL ENTER LANGUAGE = PCL\r\n" + kBox + kUel + "@PJL ENTER LANGUAGE = PCL\r\n" + kBox,
         "794x1123 |794x1123 |"},
        // A part in HP-GL/2: the box inside the plot is skipped with it.
        {"hpgl", false, kUel + "@PJL ENTER LANGUAGE = HPGL2\r\nIN;PD;" + kBox, "|"},
        {"hpgl then pcl", false, kUel + "@PJL ENTER LANGUAGE = HPGL2\r\nIN;" + E + "%0A" + kBox, "794x1123 |"},
    };
    for (const Case& c : cases) {
        KPL::shared_ptr<CPcl5Input> in = input();
        in->setEmbedded(c.embedded);
        KPL::shared_ptr<KPL::IInputStream> stream = memory(c.bytes);
        // An embedded part reads the stream its caller has open.
        if (c.embedded) {
            // The caller opens the stream itself before handing it over, as the input expects for
            // an embedded part. Assigning p to stream afterwards keeps the wrapper alive through
            // the open and the reading in shape().
            KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(f(), stream, true);
            ASSERT_TRUE(p->tryOpen());
            stream = p;
        }
        EXPECT_EQ(shape(in->open(stream)), c.shape) << c.name;
    }
}

TEST_F(Pcl5SourceTest, FailuresCarryTheStreamPosition) {
    // The bad count is reported at the end of the PJL header and not at its own line: 9 bytes of
    // UEL, 23 of the COPIES line and 27 of the ENTER line give position 59, where the box starts.
    const std::string head = kUel + "@PJL SET COPIES = abc\r\n@PJL ENTER LANGUAGE = PCL\r\n";
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, memory(head + kBox), false);
    try {
        // Asking whether the first document exists is enough to make the source read the header,
        // so the failure comes out here and not from create.
        source->documentExists(0);
        ADD_FAILURE() << "a PJL copy count that is no number was taken";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_PCL5);
        EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()), "Invalid integer in setpagedevice");
        EXPECT_EQ(std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str()), std::to_string(head.size()));
    }
}

// A macro called from the overlay fails the job: error 124 with its message and
// the position after the form feed that ran the overlay. The page before it stays
// and the failure is given again, without reading on, at every later request.
TEST_F(Pcl5SourceTest, MacroCalledByTheOverlayFailsTheJobCleanly) {
    // After a plain first page, macro 2 is defined as a box and macro 1 as "select macro 2, call
    // it". The commands between start and stop are stored and not run, so macro 1 is still the
    // selected one when &f4X makes it the overlay. The last form feed runs it, and the call inside
    // it fails.
    const std::string head = kBox + "\f" + E + "&f2Y" + E + "&f0X" + kBox + E + "&f1X" + E + "&f1Y" + E + "&f0X" +
                             E + "&f2Y" + E + "&f3X" + E + "&f1X" + E + "&f4X" + kBox + "\f";
    // One more page follows head. It lies beyond the failing form feed, so a source that read on
    // after the error would report another position or no failure at all on the second request.
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, memory(head + kBox + "\f"), false);
    ASSERT_TRUE(source->pageExists(0, 0));
    // Code, message and position are joined into one string so that the two requests can be
    // compared whole; a request that doesn't throw gives text that can't match.
    auto failure = [&] {
        try {
            source->pageExists(0, 1);
        } catch (const KPL::IKPLError& e) {
            return std::to_string(e.getErrorCode()) + " " +
                   std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str()) + " at " +
                   std::string(KPL::toUTF8SysString(e.getParameter(1)).c_str());
        }
        return std::string("no failure");
    };
    // The two spaces before "at" belong there: the message itself ends in a space and the lambda
    // adds its own.
    const std::string expected = "124 Unexpected PCL5PrintEnvironmentLink values  at " + std::to_string(head.size());
    EXPECT_EQ(failure(), expected);
    EXPECT_EQ(failure(), expected);
    EXPECT_TRUE(source->getFixedPage(0, 0));
    // The next document answers with the failure as well, not with false, so a caller can't take
    // the broken job for one that ended normally.
    EXPECT_EQ(errorCodeOf([&] { source->documentExists(1); }), KPL::KPL_ERR_PCL5);
}

// Two jobs behind UELs and PJL: the job's title is the first JOB NAME; each
// document's ticket takes the PJL DUPLEX and BINDING read before it.
TEST_F(Pcl5SourceTest, JobTitleAndDocumentTickets) {
    const std::string pcl = "@PJL ENTER LANGUAGE = PCL\r\n";
    // The closing UEL must not open a third, empty document. DUPLEX stands only in the second
    // header, so a ticket on the first document would mean that settings leak backwards.
    const std::string job = kUel + "@PJL JOB NAME = \"first\"\r\n" + pcl + kBox + kUel +
                            "@PJL JOB NAME = \"second\"\r\n@PJL SET DUPLEX = ON\r\n" + pcl + kBox + kUel;
    KPL::shared_ptr<CPcl5Source> source = CPcl5Source::create(root, nullptr, memory(job), false);
    // Finding document 1 takes the source past the second JOB NAME before the title is asked for,
    // so the answer "first" shows that a later name doesn't replace it.
    ASSERT_TRUE(source->documentExists(1));
    EXPECT_FALSE(source->documentExists(2));
    KPL::shared_ptr<KPL::IDOMMetadata> metadata;
    ASSERT_TRUE(source->getDocumentSequence()->getJobMetadata(metadata) && metadata);
    KPL::PValue title;
    ASSERT_TRUE(metadata->getProperty(1, "Title", title));
    EXPECT_EQ(std::string(KPL::toUTF8SysString(title.getString())), "first");
    EXPECT_FALSE(source->getDocumentLevelMetadata(0)->jobTicket);
    EXPECT_TRUE(source->getDocumentLevelMetadata(1)->jobTicket);

    // Reduces a ticket to one word: "none" without a ticket, "long" or "short" by the binding edge
    // found in it. Any other ticket returns its collected names, so a failing case prints what the
    // ticket held.
    auto duplexOf = [&](const std::string& pjl) -> std::string {
        KPL::shared_ptr<CPcl5Source> s = CPcl5Source::create(root, nullptr, memory(kUel + pjl + pcl + kBox), false);
        KPL::shared_ptr<KPL::IDOMJobTk> ticket = s->getDocumentLevelMetadata(0)->jobTicket;
        if (!ticket) return "none";
        std::string dump;
        // The walk is a std::function because a lambda can't call itself by its own auto name. It
        // captures itself and dump by reference, so it must not outlive this call.
        std::function<void(const KPL::shared_ptr<KPL::IDOMNode>&)> names = [&](const KPL::shared_ptr<KPL::IDOMNode>& n) {
            for (KPL::shared_ptr<KPL::IDOMNode> c = n->getFirstChild(); c; c = c->getNextSibling()) {
                if (auto* node = dynamic_cast<KPL::IDOMJobTkNode*>(c.get()))
                    dump += std::string(KPL::toUTF8SysString(node->getNameString())) + " ";
                else if (auto* v = dynamic_cast<KPL::IDOMJobTkValue*>(c.get()))
                    if (v->getValue().getTag() == KPL::PValue::kQName)
                        dump += std::string(KPL::toUTF8SysString(v->getValue().getQName().toString())) + " ";
                names(c);
            }
        };
        names(ticket->getContent());
        if (dump.find("TwoSidedShortEdge") != std::string::npos) return "short";
        if (dump.find("TwoSidedLongEdge") != std::string::npos) return "long";
        return dump;
    };
    struct Case {
        const char* pjl;
        const char* duplex;
    };
    // BINDING counts only while DUPLEX is on, and the long edge is what ON gives without it. The
    // last DUPLEX wins: ON followed by OFF leaves no ticket.
    const Case cases[] = {
        {"", "none"},
        {"@PJL SET DUPLEX = ON\r\n", "long"},
        {"@PJL SET DUPLEX = ON\r\n@PJL SET BINDING = SHORTEDGE\r\n", "short"},
        {"@PJL SET DUPLEX = ON\r\n@PJL SET BINDING = LONGEDGE\r\n", "long"},
        {"@PJL SET DUPLEX = OFF\r\n@PJL SET BINDING = SHORTEDGE\r\n", "none"},
        {"@PJL SET DUPLEX = ON\r\n@PJL SET DUPLEX = OFF\r\n", "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(duplexOf(c.pjl), c.duplex) << c.pjl;
}

TEST_F(Pcl5SourceTest, ThreadRegistryIsAStackPerThread) {
    EXPECT_EQ(errorCodeOf([] { pcl5CurrentInterpreter(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([] { CInterpreterMapKeeper k(nullptr); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    KPL::shared_ptr<KPL::IInputPushbackStream> s =
        KPL::IInputPushbackStream::create(f(), memory(kBox + "\f"), true);
    ASSERT_TRUE(s->tryOpen());
    // Both parsers are built on the same stream, which works because only inner ever parses; outer
    // is there just to be registered.
    CPcl5Interpreter outer(f(), s, Pcl5JobDefaults()), inner(f(), s, Pcl5JobDefaults());
    {
        // The keeper registers its parser while it lives, so the braces set the order: b goes
        // before a, and the parser below becomes current again.
        CInterpreterMapKeeper a(&outer);
        EXPECT_EQ(&pcl5CurrentInterpreter(), &outer);
        {
            CInterpreterMapKeeper b(&inner);
            EXPECT_EQ(&pcl5CurrentInterpreter(), &inner);
            EXPECT_EQ(&pcl5CurrentDevice(), &inner.device());
            // Another thread sees no parser of this one.
            int code = 0;
            // The error is turned into a code inside the thread, because an exception leaving a
            // thread's function would end the program. The join comes before code is read, so the
            // two threads never touch it at once.
            std::thread([&] { code = errorCodeOf([] { pcl5CurrentInterpreter(); }); }).join();
            EXPECT_EQ(code, KPL::KPL_ERR_UNDEFINED);
        }
        EXPECT_EQ(&pcl5CurrentInterpreter(), &outer);
        // A parse registers its parser while it runs and leaves the outer registration.
        EXPECT_EQ(inner.parsePages(), 2);
        EXPECT_EQ(&pcl5CurrentInterpreter(), &outer);
        EXPECT_EQ(pcl5RegisteredCount(), 1u);
    }
    EXPECT_EQ(pcl5RegisteredCount(), 0u);
}

}  // namespace
}  // namespace TulnOrvo::test

namespace TulnOrvo::test {
namespace {

// The monitor is built from an abort object, and this one lets the parse run through. It also
// gives the parser an abort object to report, in contrast to the parser without a monitor.
class NeverAbort : public IAbort {
public:
    bool isAborted() override { return false; }
};

// What the accessors answered inside a parse.
struct Answers {
    int calls = 0;
    PCL5Context* context = nullptr;
    COrvoDevice* device = nullptr;
    CPcl5FontRegistry* registry = nullptr;
    IPcl5GraphicsState* state = nullptr;
    ITulnOrvo* root = nullptr;
    Pcl5AllocationList* allocations = nullptr;
    IProgressMonitor* monitor = nullptr;
};

// Has the signature of the registry's callback, with user pointing at the Answers to fill. A later
// call overwrites the pointers of an earlier one; calls shows that it ran at all.
void answer(void* user, int32_t) {
    auto* a = static_cast<Answers*>(user);
    ++a->calls;
    a->context = &pcl5CurrentContext();
    a->device = &pcl5CurrentDevice();
    a->registry = pcl5CurrentFontRegistry().get();
    a->state = pcl5CurrentGraphicsState().get();
    a->root = pcl5CurrentRoot().get();
    a->allocations = pcl5CurrentAllocationList();
    a->monitor = pcl5CurrentProgressMonitor().get();
}

TEST_F(Pcl5SourceTest, AccessorsAnswerTheObjectsOfTheThreadsParser) {
    // Off a parser's thread each is error 2.
    const std::vector<std::function<void()>> accessors = {
        [] { pcl5CurrentContext(); },          [] { pcl5CurrentDevice(); },
        [] { pcl5CurrentFontRegistry(); },     [] { pcl5CurrentGraphicsState(); },
        [] { pcl5CurrentRoot(); },             [] { pcl5CurrentAllocationList(); },
        [] { pcl5CurrentProgressMonitor(); },  [] { pcl5CurrentInterpreter(); },
    };
    for (const auto& a : accessors) EXPECT_EQ(errorCodeOf(a), KPL::KPL_ERR_UNDEFINED);
    // Inside a parse: the font registry's callback, run when a downloaded font is registered, asks them all.
    std::string header(64, '\0');
    // The fields are big-endian pairs. 64, 120 and 200 fit the low byte, so their high bytes stay
    // zero; 277 needs both, 1 and 21 (1 * 256 + 21).
    header[1] = 64;
    header[3] = 1;
    header[14] = char(277 >> 8), header[15] = char(277 & 0xFF);
    header[17] = char(120), header[19] = char(200);
    KPL::shared_ptr<KPL::IInputPushbackStream> s =
        KPL::IInputPushbackStream::create(f(), memory(E + "*c5D" + E + ")s64W" + header + kBox + "\f"), true);
    ASSERT_TRUE(s->tryOpen());
    const KPL::shared_ptr<IProgressMonitor> monitor = IProgressMonitor::create(KPL::makeObject<NeverAbort>());
    CPcl5Interpreter parser(f(), s, Pcl5JobDefaults(), monitor);
    EXPECT_EQ(parser.root().get(), root.get());
    EXPECT_EQ(parser.progressMonitor().get(), monitor.get());
    EXPECT_TRUE(parser.abortObject());
    ASSERT_TRUE(parser.context());
    Answers answers;
    // The callback has to be in place before the parse, because the font is registered in the
    // middle of it, when the download in the job is read.
    parser.textState().registry->setFontsChangedCallback(&answers, &answer);
    EXPECT_EQ(parser.parsePages(), 2);
    // Checked first and fatally: with no call the pointers below would all be null and the
    // comparisons would say nothing about the accessors.
    ASSERT_GE(answers.calls, 1);
    EXPECT_EQ(answers.context, parser.context().get());
    EXPECT_EQ(answers.device, &parser.device());
    EXPECT_EQ(answers.registry, parser.textState().registry.get());
    EXPECT_EQ(answers.state, parser.device().painter().currentState().get());
    EXPECT_EQ(answers.root, root.get());
    EXPECT_EQ(answers.allocations, &parser.context()->allocations());
    EXPECT_EQ(answers.monitor, monitor.get());
    // The command table is a block of the context's list; without a monitor there is no abort object.
    EXPECT_GE(parser.context()->allocations().blocks, 1u);
    // The stream has already been read, which doesn't matter here as this parser is only
    // constructed and asked, never run.
    CPcl5Interpreter plain(f(), s, Pcl5JobDefaults());
    EXPECT_FALSE(plain.progressMonitor());
    EXPECT_FALSE(plain.abortObject());
}

TEST_F(Pcl5SourceTest, ColourModeAndPassthroughKind) {
    // Colour mode 0 starts in the monochrome parse mode, where the colour commands (modes 1 and 16 only) are
    // ignored: the simple CMY palette is not taken.
    for (int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode);
        KPL::shared_ptr<KPL::IInputPushbackStream> s =
            KPL::IInputPushbackStream::create(f(), memory(E + "*r-3U" + kBox + "\f"), true);
        ASSERT_TRUE(s->tryOpen());
        Pcl5JobDefaults defaults;
        defaults.colourMode = mode;
        CPcl5Interpreter parser(f(), s, defaults);
        EXPECT_EQ(parser.parseMode(), mode ? 1u : 2u);
        parser.parsePages();
        // Comparing two truth values covers both modes in one line: with mode 1 the palette
        // command must have made the space 1, with mode 0 the space must be anything else.
        EXPECT_EQ(parser.colorState().active().space == 1, mode == 1) << parser.colorState().active().space;
    }
    // Kinds 1 and 2 need the state of a PCL XL job, which none gives; others are not kinds at all.
    for (int32_t kind : {1, 2, 3, -1}) {
        SCOPED_TRACE(kind);
        KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(f(), memory(kBox), true);
        ASSERT_TRUE(s->tryOpen());
        Pcl5JobDefaults defaults;
        defaults.passthroughKind = kind;
        std::string message;
        try {
            // The refusal comes from the constructor, so no parse is needed. If nothing is thrown,
            // message stays empty and matches neither expected text.
            CPcl5Interpreter parser(f(), s, defaults);
        } catch (const KPL::CKPLError& e) {
            message = std::to_string(e.getErrorCode()) + " " + std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        EXPECT_EQ(message, kind == 1 || kind == 2
                               ? "124 PCL5 Passthrough needs a non-NULL PCLXL_TO_PCL5_PASSTHROUGH_STATE_INFO"
                               : "124 Unexpected XL passthrough type");
    }
}

TEST_F(Pcl5SourceTest, AllocationListTracksItsBlocks) {
    Pcl5AllocationList list;
    void* a = pcl5_mem_alloc(&list, 10);
    // A request for zero bytes still gives a block of its own: it is not null, it counts in
    // blocks, and it has to be freed like the others.
    void* b = pcl5_mem_alloc(&list, 0);
    void* c = pcl5_mem_alloc(&list, 1000);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(list.blocks, 3u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % alignof(std::max_align_t), 0u);
    // Writing the last byte asked for checks that the whole length is usable, beyond any space the
    // list needs for its own records.
    static_cast<char*>(c)[999] = 1;
    // The middle block, then the head; a null block does nothing.
    pcl5_mem_free(&list, b);
    pcl5_mem_free(&list, c);
    pcl5_mem_free(&list, nullptr);
    EXPECT_EQ(list.blocks, 1u);
    // A block of another list is refused.
    Pcl5AllocationList other;
    // The refused block still belongs to other, so it is released with that list further down and
    // not leaked.
    void* foreign = pcl5_mem_alloc(&other, 8);
    EXPECT_EQ(errorCodeOf([&] { pcl5_mem_free(&list, foreign); }), KPL::KPL_ERR_UNDEFINED);
    // This size leaves room for only 4 more in size_t. Adding a larger block record would wrap to
    // a tiny number, and a small block would pass for a huge one; the request must fail instead.
    EXPECT_EQ(errorCodeOf([&] { pcl5_mem_alloc(&list, SIZE_MAX - 4); }), KPL::KPL_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(errorCodeOf([&] { pcl5_mem_alloc(nullptr, 8); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Frees the block a that was left in the list, so the pointer must not be used afterwards.
    // Both the count and the head have to be reset, or a later free would walk released memory.
    pcl5_mem_free_all(&list);
    pcl5_mem_free_all(&other);
    EXPECT_EQ(list.blocks, 0u);
    EXPECT_FALSE(list.head);
    (void)a;
}

TEST_F(Pcl5SourceTest, FinishFontsCompletesEverySoftFont) {
    // A bitmap font whose "A" prints (its DOM font finalised with the run), then a "B" downloaded after: a fresh
    // DOM font, complete once the fonts are finished.
    std::string header(64, '\0');
    header[1] = 64;
    header[3] = 1;
    header[14] = char(277 >> 8), header[15] = char(277 & 0xFF);
    header[17] = char(120), header[19] = char(200);
    std::string cell = {4, 0, 14, 1, 0, 0, 0, 0, 0, 8, 0, 8, 0, 8, 0, 120};
    // The glyph is 8 by 8 dots at one bit a dot, so 8 bytes of ones make it solid. With the 16
    // bytes before them the cell is 24 bytes, the count the download commands state; a wrong count
    // would make the parser read bitmap bytes as commands or swallow commands as bitmap.
    cell += std::string(8, '\xFF');
    const std::string download = E + ")s64W" + header + E + "*c65E" + E + "(s" + std::to_string(cell.size()) + "W" +
                                 cell;
    // The order of the job matters: font 5 is downloaded with "A", selected and printed from, and
    // only then gets its "B". Without the printed "A" the font would not have been finalised
    // before the second download.
    KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
        f(), memory(E + "*c5D" + download + E + "(5XA" + kBox + E + "*c66E" + E + "(s" + std::to_string(cell.size()) +
                        "W" + cell + "\f"),
        true);
    ASSERT_TRUE(s->tryOpen());
    CPcl5Interpreter parser(f(), s, Pcl5JobDefaults());
    EXPECT_EQ(parser.parsePages(), 2);
    // The raw pointer is used only while parser, and with it the registry the font was found in,
    // is alive. The cast also checks that the download made a bitmap font.
    auto* font = dynamic_cast<CPcl5BitmapFont*>(parser.textState().registry->fontById(makePcl5ResourceId("", 5)).get());
    ASSERT_TRUE(font);
    // The parse alone leaves the renewed DOM font incomplete, since nothing printed after "B"
    // arrived; finishFonts has to complete it.
    EXPECT_FALSE(font->isBuilt());
    parser.finishFonts();
    EXPECT_TRUE(font->isBuilt());
    auto dom = KPL::dynamicCast<KPL::IDOMType3Font>(font->getDOMFont());
    ASSERT_TRUE(dom);
    // Looking for both glyphs shows that the fresh DOM font takes over the "A" of the one before
    // it and doesn't hold only what was downloaded last.
    EXPECT_TRUE(dom->findGlyphByID('A') && dom->findGlyphByID('B'));
}

}  // namespace
}  // namespace TulnOrvo::test
