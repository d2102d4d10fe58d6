// Font dictionaries at the end of the job: whole jobs of a real interpreter
// with the base 35 fonts write their fonts, which the peer tools read back;
// records made by hand show the writers' cases one by one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "distfonts.h"
#include "distiller2.h"
#include "distlayers.h"
#include "distpaint.h"
#include "fonttest.h"
#include "kplstring.h"
#include "orvojob.h"
#include "pdfcheck.h"
#include "vmnames.h"

namespace {

int opShowPage(VmContext* ctx, VmOperator*) { return devControl(ctx, 2, nullptr, 0); }
int opEndJob(VmContext* ctx, VmOperator*) {
    VmValue name = nameSystem(ctx, SN_distendjob);
    const int r = devControl(ctx, 12, &name, sizeof name);
    return r == VM_NOTHANDLED ? 0 : r;
}

// A job with the base 35 fonts and the "@dist" layer over its chain.
class FontsJob {
public:
    explicit FontsJob(int32_t level = 17) {
        leakBase = vmLeakedBlocks();
        job = new fonttest::FontJob();
        VmContext* c = ctx();
        EXPECT_EQ(distNewFileState(c, &state), 0);
        state.compatLevel = level;
        state.outputName = out;
        c->g->hostJob = &host;
        fsDeleteFile(c, out);
        state.pages.size[0] = 200;
        state.pages.size[1] = 200;
        state.pages.crop[0] = state.pages.nextCrop[0] = 1;
        state.pages.sdkRotation = -1;
        state.userUnit = 1;
        state.glyphTableSize = -1;
        run("currentglobal true setglobal systemdict /TarvikDict << /PageDepth 0 /DoImplicitEOJshowpage true "
            "/CustomColours << >> >> put setglobal");
        EXPECT_EQ(distPushLayer(c, &state), 0);
        EXPECT_EQ(devControl(c, 0x13805, &layer, sizeof layer), 0);
        EXPECT_NE(layer, nullptr);
        EXPECT_EQ(vmDefineHostOperator(c, "lshowpage", opShowPage, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(c, "lendjob", opEndJob, 0), 0);
    }
    ~FontsJob() {
        VmContext* c = ctx();
        if (layer) distResetDocument(c, layer);
        for (const char* n : {"lshowpage", "lendjob", "TarvikDict"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        job->job().run("initgraphics");
        distFreeColourSpaces(c, &state);
        distFreeParams(c, &state);
        for (VmDict* d : {state.gstateDigests, state.capturedFunctions, state.patternNames})
            if (d) objRelease(c, vmVal(d));
        distCloseOutput(c, &state);
        distResetObjectStore(c, &state);
        objRelease(c, state.fileId);
        c->g->hostJob = nullptr;
        job->job().clearStack();
        delete job;
        const int64_t left = vmLeakedBlocks() - leakBase;
        if (left != 0) ADD_FAILURE() << left << " blocks were left when the context ended";
    }
    VmContext* ctx() { return job->ctx(); }
    void run(const std::string& code) { job->job().run(code); }
    std::string err(const std::string& code) {
        job->job().messages.clear();
        run(code);
        return job->lastError();
    }
    std::string output() {
        if (state.outputFile && !vmIsCode(state.outputFile)) fileFlushBuffer(ctx(), vmFileOf(state.outputFile));
        const VmValue f = fsOpenFile(ctx(), out, FM_READ, 0);
        if (vmIsCode(f)) return "<none>";
        std::string s;
        for (int ch; (ch = fileGetc(ctx(), vmFileOf(f))) >= 0;) s += char(ch);
        fileClose(ctx(), vmFileOf(f), 0);
        objRelease(ctx(), f);
        return s;
    }
    // The text of object n as written, or "<missing>".
    std::string object(int32_t number) {
        const std::string all = "\n" + output();
        const std::string head = "\n" + std::to_string(number) + " 0 obj";
        const size_t at = all.find(head);
        if (at == std::string::npos) return "<missing>";
        const size_t start = at + head.size();
        const size_t end = all.find("endobj", start);
        return all.substr(start, end - start);
    }
    // Every object of the output whose text holds the piece, joined.
    std::string objectsWith(const std::string& piece) {
        const std::string all = output();
        std::string found;
        for (size_t at = all.find(" 0 obj"); at != std::string::npos; at = all.find(" 0 obj", at + 1)) {
            const size_t end = all.find("endobj", at);
            const std::string text = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (text.find(piece) != std::string::npos) found += text + "\n";
        }
        return found;
    }

    fonttest::FontJob* job = nullptr;
    DistState state{};
    KPL::OrvoPrivate host{};
    char out[32] = "%ram%fonts.pdf";
    DistContent* layer = nullptr;
    int64_t leakBase = 0;
};

std::string tempBase() { return "/tmp/distfonts-" + std::to_string(::getpid()); }

// A base-35 font shown with two codes, not embedded: its own name, an Encoding dictionary listing the used
// codes, a descriptor, the widths of the two codes; the peer tools list it unembedded and extract the text.
TEST(FontDictionaries, AnUnembeddedFontIsListedAndItsTextExtracted) {
    FontsJob j;
    ASSERT_EQ(j.err("initgraphics /Helvetica findfont 12 scalefont setfont 10 100 moveto (AB) show "
                    "lshowpage lendjob"),
              "");
    const std::string font = j.objectsWith("/BaseFont") + j.objectsWith("/FontDescriptor") + j.objectsWith("/Differences");
    for (const char* piece : {"/BaseFont/NimbusSans-Regular", "/FirstChar 65", "/LastChar 66", "/Widths[667 667]",
                              "/Subtype/Type1", "/Name/F0", "/Type/Font", "/FontDescriptor", "/Differences[65/A/B]",
                              "/BaseEncoding/MacRomanEncoding", "/Type/FontDescriptor", "/FontName/NimbusSans-Regular"})
        EXPECT_NE(font.find(piece), std::string::npos) << piece << "\n" << font;
    const std::string base = tempBase();
    std::ofstream(base + ".pdf", std::ios::binary) << j.output();
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string log;
    ASSERT_EQ(disttest::runTool("pdffonts " + base + ".pdf", &log), 0) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("NimbusSans-Regular +Type 1 +\\S+ +no +no +no"))) << log;
    ASSERT_EQ(disttest::runTool("pdftotext " + base + ".pdf -", &log), 0) << log;
    EXPECT_NE(log.find("AB"), std::string::npos) << log;
    std::remove((base + ".pdf").c_str());
}

}  // namespace
