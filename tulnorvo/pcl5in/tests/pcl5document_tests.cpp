// How the PCL5 source finds its documents (PJL headers, white space, the
// language a header enters), the store of permanent resources an input
// shares, the progress monitor's abort reaching the page transforms, and the
// PJL font defaults of the emulation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domdump.h"
#include "kplerror.h"
#include "kplstring.h"
#include "pcl5input.h"
#include "progressmonitor.h"
#include "roottest.h"

namespace TulnOrvo::test {
namespace {

const std::string E = "\x1b";
const std::string kUel = E + "%-12345X";
const std::string kBox = E + "*c100a100b0P";
const std::string kEnterPcl = "@PJL ENTER LANGUAGE = PCL\r\n";

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

class Pcl5DocumentTest : public RootTest {
protected:
    KPL::shared_ptr<KPL::IInputStream> memory(const std::string& bytes) {
        jobs.push_back(std::make_unique<std::string>(bytes));
        return KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false,
                                                   false);
    }
    KPL::shared_ptr<CPcl5Source> source(const std::string& bytes) {
        return CPcl5Source::create(root, nullptr, memory(bytes), false);
    }
    // The pages of every document, "|" after each document; the dump of each
    // page; "E<code> <message>" for a failure.
    std::string pages(const std::string& bytes, std::string* dump = nullptr) {
        std::string out;
        try {
            KPL::shared_ptr<CPcl5Source> s = source(bytes);
            for (uint32_t d = 0; s->documentExists(d); ++d) {
                for (uint32_t p = 0; s->pageExists(d, p); ++p) {
                    KPL::shared_ptr<KPL::IDOMFixedPage> page = s->getFixedPage(d, p);
                    if (dump) *dump += std::string(KPL::dumpDOMTree(page.get()));
                    out += "p";
                }
                out += "|";
            }
        } catch (const KPL::IKPLError& e) {
            out += "E" + std::to_string(e.getErrorCode()) + " " +
                   std::string(KPL::toUTF8SysString(e.getParameter(0)).c_str());
        }
        return out;
    }
    std::string dumpOf(const std::string& bytes) {
        std::string dump;
        pages(bytes, &dump);
        return dump;
    }
    std::vector<std::unique_ptr<std::string>> jobs;
};

// White space before the first byte that is not "@PJL" belongs to the
// emulation: a line feed moves the cursor down and "@PJX" prints.
TEST_F(Pcl5DocumentTest, WhiteSpaceWithoutPjlReachesTheEmulation) {
    struct Case {
        const char* name;
        std::string job, twin;
    };
    // The twins start with ESC E, which keeps the same bytes away from any PJL scan.
    const Case cases[] = {
        {"line feeds", "\r\n\r\n" + kBox + "\f", E + "E\r\n\r\n" + kBox + "\f"},
        {"spaces", "   " + kBox + "\f", E + "E   " + kBox + "\f"},
        {"at-sign text", " @PJX" + kBox + "\f", E + "E @PJX" + kBox + "\f"},
        {"short at-sign text", "@PJ", E + "E@PJ"},
    };
    for (const Case& c : cases) {
        std::string dump, twin;
        EXPECT_EQ(pages(c.job, &dump), "p|") << c.name;
        pages(c.twin, &twin);
        EXPECT_EQ(dump, twin) << c.name;
    }
    EXPECT_NE(dumpOf("\r\n\r\n" + kBox + "\f"), dumpOf(kBox + "\f"));
}

TEST_F(Pcl5DocumentTest, TheLanguageAPjlHeaderEnters) {
    struct Case {
        const char* name;
        std::string job;
        const char* pages;
    };
    const Case cases[] = {
        {"pcl after white space", " \r\n@PJL\r\n" + kEnterPcl + kBox, "p|"},
        {"pcl behind uels", kUel + kUel + kEnterPcl + kBox, "p|"},
        {"postscript", kUel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n%!PS\r\nshowpage\r\n",
         "E124 Unexpected PJL result"},
        {"postscript as the second job", kUel + kEnterPcl + kBox + kUel + "@PJL ENTER LANGUAGE = POSTSCRIPT\r\n%!PS\r\n",
         "p|E124 Unexpected PJL result"},
        {"nothing after the header", kUel + "@PJL JOB\r\n", ""},
        {"a second job without pjl", kUel + kEnterPcl + kBox + kUel + kBox, "p|p|"},
    };
    for (const Case& c : cases) EXPECT_EQ(pages(c.job), c.pages) << c.name;
}

// A header entering HP-GL/2 starts the part in HP-GL/2, initialised as IN does.
TEST_F(Pcl5DocumentTest, HpglHeaderInitialisesThePlot) {
    const std::string plot = "SP2;PA1000,1000;PD2000,2000;" + E + "%0A" + E + "*v2S" + kBox + "\f";
    const std::string dump = dumpOf(kUel + "@PJL ENTER LANGUAGE = HPGL2\r\n" + plot);
    EXPECT_EQ(dump, dumpOf(kUel + kEnterPcl + E + "%1BIN;" + plot));
    EXPECT_NE(dump, "");
}

// The job's title and author come from the PJL header; a job without one has no job metadata.
TEST_F(Pcl5DocumentTest, JobMetadataOnlyFromAPjlHeader) {
    KPL::shared_ptr<CPcl5Source> plain = source(kBox);
    ASSERT_TRUE(plain->documentExists(0));
    KPL::shared_ptr<KPL::IDOMMetadata> metadata;
    EXPECT_FALSE(plain->getDocumentSequence()->getJobMetadata(metadata) && metadata);

    KPL::shared_ptr<CPcl5Source> named =
        source(kUel + "@PJL SET JOBNAME = \"report\"\r\n@PJL SET USERNAME = \"ann\"\r\n" + kEnterPcl + kBox);
    ASSERT_TRUE(named->documentExists(0));
    ASSERT_TRUE(named->getDocumentSequence()->getJobMetadata(metadata) && metadata);
    KPL::PValue value;
    ASSERT_TRUE(metadata->getProperty(1, "Title", value));
    EXPECT_EQ(std::string(KPL::toUTF8SysString(value.getString())), "report");
    ASSERT_TRUE(metadata->getProperty(0, "lastModifiedBy", value));
    EXPECT_EQ(std::string(KPL::toUTF8SysString(value.getString())), "ann");
}

// Documents are found on request; only scanning all of them completes the source.
TEST_F(Pcl5DocumentTest, OnlyScanAllCompletesTheSource) {
    KPL::shared_ptr<CPcl5Source> s = source(kBox + kUel + kBox);
    EXPECT_TRUE(s->documentExists(1));
    EXPECT_FALSE(s->documentExists(2));
    EXPECT_FALSE(s->isComplete());
    EXPECT_FALSE(s->documentExists(2));
    s->scanAll();
    EXPECT_TRUE(s->isComplete());
    EXPECT_FALSE(s->documentExists(2));
    EXPECT_TRUE(s->pageExists(1, 0));
}

TEST_F(Pcl5DocumentTest, PermanentResourceStoreSharedByInputs) {
    KPL::shared_ptr<CPcl5Input> first = CPcl5Input::create(root, nullptr);
    KPL::shared_ptr<KPL::IRCObject> wrong = CPcl5MacroResourceCache::create();
    try {
        first->setPermanentResourceStore(wrong);
        ADD_FAILURE() << "a macro cache was taken as the permanent store";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_GENERAL);
        EXPECT_NE(std::string(KPL::toUTF8SysString(e.getDescription())).find("Invalid PCL5 permanent resource store"),
                  std::string::npos);
    }
    // Null asks for a new store, handed back.
    KPL::shared_ptr<KPL::IRCObject> store;
    first->setPermanentResourceStore(store);
    ASSERT_TRUE(KPL::objectCast<IPcl5ResourceCache>(store));
    KPL::shared_ptr<CPcl5Input> second = CPcl5Input::create(root, nullptr);
    second->setPermanentResourceStore(store);
    KPL::shared_ptr<CPcl5Input> alone = CPcl5Input::create(root, nullptr);

    auto paths = [&](const KPL::shared_ptr<CPcl5Input>& input, const std::string& job) {
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(memory(job));
        size_t n = 0;
        for (uint32_t d = 0; assembly->documentExists(d); ++d) {
            KPL::shared_ptr<IDocument> document = assembly->getDocument(d);
            for (uint32_t p = 0; document->pageExists(p); ++p)
                n += count(std::string(KPL::dumpDOMTree(document->getPage(p)->getContent().get())), "Path");
        }
        return n;
    };
    // A permanent macro defined by a job of the first input draws in a job of the second.
    EXPECT_EQ(paths(first, E + "&f3Y" + E + "&f0X" + kBox + E + "&f1X" + E + "&f10X"), 0u);
    EXPECT_EQ(paths(second, E + "&f3Y" + E + "&f2X"), 1u);
    EXPECT_EQ(paths(alone, E + "&f3Y" + E + "&f2X"), 0u);
}

// A job read only in part still hands its permanent macros on when it goes.
TEST_F(Pcl5DocumentTest, PermanentResourcesOfAJobLeftEarly) {
    KPL::shared_ptr<KPL::IRCObject> store;
    KPL::shared_ptr<CPcl5Input> first = CPcl5Input::create(root, nullptr);
    first->setPermanentResourceStore(store);
    {
        KPL::shared_ptr<IDocumentAssembly> assembly =
            first->open(memory(E + "&f3Y" + E + "&f0X" + kBox + E + "&f1X" + E + "&f10X" + kBox + "\f" + kBox + "\f"));
        ASSERT_TRUE(assembly->getDocument(0)->pageExists(0));
    }
    KPL::shared_ptr<CPcl5Input> second = CPcl5Input::create(root, nullptr);
    second->setPermanentResourceStore(store);
    KPL::shared_ptr<IDocument> document = second->open(memory(E + "&f3Y" + E + "&f2X"))->getDocument(0);
    ASSERT_TRUE(document->pageExists(0));
    EXPECT_EQ(count(std::string(KPL::dumpDOMTree(document->getPage(0)->getContent().get())), "Path"), 1u);
}

class StopLater : public IAbort {
public:
    bool isAborted() override { return stop; }
    bool stop = false;
};

// The pages handed out go through transforms that stop when the caller asks.
TEST_F(Pcl5DocumentTest, AbortReachesThePageTransforms) {
    for (const bool flatten : {true, false}) {
        KPL::shared_ptr<StopLater> abort = KPL::makeObject<StopLater>();
        CPcl5SourceOptions options;
        options.ropFlattening = flatten;
        KPL::shared_ptr<CPcl5Source> s =
            CPcl5Source::create(root, IProgressMonitor::create(abort), memory(kBox + "\f" + kBox + "\f"), options);
        ASSERT_TRUE(s->pageExists(0, 0));
        ASSERT_TRUE(s->getFixedPage(0, 0));
        abort->stop = true;
        EXPECT_EQ(errorCodeOf([&] { s->getFixedPage(0, 0); }), KPL::KPL_ERR_JOB_ABORTED) << flatten;
    }
}

TEST_F(Pcl5DocumentTest, PjlCourierDarkness) {
    struct Case {
        const char* value;
        int32_t dark;
    };
    const Case cases[] = {{nullptr, 0}, {"DARK", 1}, {"dark", 1}, {"REGULAR", 0}, {"DARKER", 0}};
    for (const Case& c : cases) {
        KPL::shared_ptr<CPjlParser> pjl = CPjlParser::create(root);
        if (c.value) {
            KPL::shared_ptr<KPL::IInputPushbackStream> s = KPL::IInputPushbackStream::create(
                f(), memory("@PJL SET COURIER = " + std::string(c.value) + "\r\n" + kEnterPcl), true);
            ASSERT_TRUE(s->tryOpen());
            ASSERT_EQ(pjl->parse(s), IPJLParser::eLangPCL5);
        }
        Pcl5FontConfig config;
        pcl5PjlFontDefaults(*pjl, config);
        EXPECT_EQ(config.courierDark, c.dark) << (c.value ? c.value : "none");
    }
}

// Started in monochrome, the emulation ignores the commands of the colour modes only.
TEST_F(Pcl5DocumentTest, MonochromeColourModeIgnoresColourCommands) {
    for (const int32_t colourMode : {1, 0}) {
        jobs.push_back(std::make_unique<std::string>(E + "*r3U" + E + "&l1O"));
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false),
            true);
        ASSERT_TRUE(p->tryOpen());
        Pcl5JobDefaults defaults;
        defaults.colourMode = colourMode;
        CPcl5Interpreter interpreter(f(), p, defaults);
        EXPECT_EQ(interpreter.parseMode(), colourMode ? kPcl5ModeColour : kPcl5ModeMono);
        while (interpreter.parsePages() == 2)
            while (interpreter.device().takeCompletedPage()) {
            }
        // ESC * r # U runs only in the colour modes; ESC & l # O in both.
        EXPECT_EQ(interpreter.colorState().active().bitsPerIndex, colourMode ? 3 : 1) << colourMode;
        EXPECT_EQ(interpreter.pageInfo().orientation, 1) << colourMode;
    }
}

// Each call hands over the pages completed; the last one comes with the job's end.
TEST_F(Pcl5DocumentTest, ParsePagesResults) {
    struct Case {
        const char* name;
        std::string job;
        std::vector<std::pair<int32_t, int>> calls;  // result, pages taken
    };
    const Case cases[] = {
        {"marked page at the end of the data", kBox, {{1, 1}}},
        {"ejected, then marked at the end", kBox + "\f" + kBox, {{2, 1}, {1, 1}}},
        {"ejected at the end", kBox + "\f", {{2, 1}, {1, 0}}},
        {"stopped by the UEL", kBox + kUel + kBox, {{0, 1}}},
        {"nothing", "A" + std::string(1, '\r'), {{1, 1}}},
        {"ended: asked again", kBox, {{1, 1}, {1, 0}}},
    };
    for (const Case& c : cases) {
        jobs.push_back(std::make_unique<std::string>(c.job));
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false),
            true);
        ASSERT_TRUE(p->tryOpen());
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        for (const auto& [result, taken] : c.calls) {
            EXPECT_EQ(interpreter.parsePages(), result) << c.name;
            int n = 0;
            while (interpreter.device().takeCompletedPage()) ++n;
            EXPECT_EQ(n, taken) << c.name;
        }
    }
}

// ESC & k # S sets the pitch of both fonts: five characters of the default font advance by it.
TEST_F(Pcl5DocumentTest, PitchModeCommand) {
    struct Case {
        std::string job;
        double advance;
    };
    const Case cases[] = {
        {"", 3600},
        {E + "(s12H" + E + "&k0S", 3600},
        // The HMI in whole PCL units: 432 a character.
        {E + "&k2S", 2160},
        {E + "&k4S", 3000},
        {E + "&k1S", 3600},
        {E + "&k3S", 3600},
        // The secondary font takes it too.
        {E + "&k4S\x0e", 3000},
        {E + "(s16.66H", 2160},
    };
    for (const Case& c : cases) {
        double x[2] = {};
        for (int k = 0; k < 2; ++k) {
            jobs.push_back(std::make_unique<std::string>(E + "E" + c.job + (k ? "AAAAA" : "")));
            KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(
                f(), KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false),
                true);
            ASSERT_TRUE(p->tryOpen());
            CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
            interpreter.parsePages();
            x[k] = interpreter.cursor().x;
        }
        EXPECT_NEAR(x[1] - x[0], c.advance, 0.5) << c.job.substr(1);
    }
}

class SizeOf999 : public IPcl5PageSizeResolver {
public:
    bool resolvePageSize(const KPL::PValue& code, double& width, double& height) override {
        asked.push_back(code.getInt());
        if (code.getInt() != 999) return false;
        width = 480, height = 960;
        return true;
    }
    std::vector<int32_t> asked;
};

// Page sizes the table lacks are the resolver's; the table's own are never asked.
TEST_F(Pcl5DocumentTest, PageSizeResolverOfTheInput) {
    KPL::shared_ptr<SizeOf999> resolver = KPL::makeObject<SizeOf999>();
    auto sizes = [&](const KPL::shared_ptr<KPL::IRCObject>& given, const std::string& job) {
        KPL::shared_ptr<CPcl5Input> input = CPcl5Input::create(root, nullptr);
        input->setPageSizeResolver(given);
        KPL::shared_ptr<IDocumentAssembly> assembly = input->open(memory(job));
        std::string out;
        KPL::shared_ptr<IDocument> document = assembly->getDocument(0);
        for (uint32_t p = 0; document->pageExists(p); ++p) {
            KPL::shared_ptr<KPL::IDOMFixedPage> page = document->getPage(p)->getContent();
            out += std::to_string(int(page->getWidth() + 0.5)) + "x" + std::to_string(int(page->getHeight() + 0.5)) + " ";
        }
        return out;
    };
    EXPECT_EQ(sizes(resolver, E + "&l999A" + kBox + "\f" + E + "&l2A" + kBox + "\f" + E + "&l998A" + kBox),
              "480x960 816x1056 816x1056 ");
    EXPECT_EQ(resolver->asked, (std::vector<int32_t>{999, 998}));
    // Without one, or with an object of another kind, an unknown size keeps the sheet.
    EXPECT_EQ(sizes(nullptr, E + "&l999A" + kBox), "794x1123 ");
    EXPECT_EQ(sizes(CPcl5MacroResourceCache::create(), E + "&l999A" + kBox), "794x1123 ");
}

std::string be16(uint32_t v) { return {char(v >> 8), char(v & 0xFF)}; }

// ESC * c # S on the user symbol set of the current symbol-set ID.
TEST_F(Pcl5DocumentTest, SymbolSetControlCommand) {
    // A user set 700 mapping codes 32 and 33, temporary as defined.
    std::string set = be16(18) + be16(277) + std::string{char(3), 1} + be16(32) + be16(33) + std::string(8, '\0');
    set += be16(65) + be16(66);
    const std::string define = E + "*c700R" + E + "(f" + std::to_string(set.size()) + "W" + set;
    struct Case {
        std::string control;
        bool kept;
    };
    const Case cases[] = {
        {"", true},
        {E + "*c2S", false},
        {E + "*c1S", false},
        {E + "*c5S" + E + "*c1S", true},
        {E + "*c5S" + E + "*c0S", false},
        {E + "*c5S" + E + "*c4S" + E + "*c1S", false},
        {E + "*c3S", true},
        {E + "*c6S", true},
        {E + "*c-2S", true},
        // Another current ID leaves set 700 alone.
        {E + "*c701R" + E + "*c2S", true},
    };
    for (const Case& c : cases) {
        jobs.push_back(std::make_unique<std::string>(define + c.control + "A\fB"));
        KPL::shared_ptr<KPL::IInputPushbackStream> p = KPL::IInputPushbackStream::create(
            f(), KPL::IInputStream::createFromMemory(f(), jobs.back()->data(), int32_t(jobs.back()->size()), false, false),
            true);
        ASSERT_TRUE(p->tryOpen());
        CPcl5Interpreter interpreter(f(), p, Pcl5JobDefaults());
        // The page's end comes before the job's, which deletes every user set.
        ASSERT_EQ(interpreter.parsePages(), 2);
        bool user = false;
        try {
            user = !interpreter.textState().registry->getSymbolSet(700)->isBuiltIn();
        } catch (const KPL::IKPLError&) {
        }
        EXPECT_EQ(user, c.kept) << c.control.substr(c.control.empty() ? 0 : 1);
    }
}

}  // namespace
}  // namespace TulnOrvo::test
