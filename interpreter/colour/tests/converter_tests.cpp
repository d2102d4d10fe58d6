// The colour converters in front of devices that take only device colour:
// images run from PostScript into the recording device, which shows what
// arrives below the converters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ciestages.h"
#include "colourops.h"
#include "gfxtest.h"

namespace {

// The imagedata lines of a trace, without their row numbers.
std::string dataLines(const std::string& trace) {
    std::string out;
    for (size_t at = 0; at < trace.size();) {
        size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        if (line.rfind("imagedata", 0) == 0) out += (out.empty() ? "" : "|") + line.substr(line.find(' ', 10) + 1);
        at = end + 1;
    }
    return out;
}

std::string beginLine(const std::string& trace) {
    const size_t at = trace.find("imagebegin");
    return at == std::string::npos ? "" : trace.substr(at, trace.find('\n', at) - at);
}

TEST(DecodeConverter, DecodeArraysArriveApplied) {
    struct C {
        const char* code;
        const char* data;
    };
    static const C cases[] = {
        // 255 through [0 0.5] is 128 (half away from zero).
        {"/DeviceGray setcolorspace <</ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 0.5]"
         " /ImageMatrix [3 0 0 1 0 0] /DataSource <00ff80>>> image",
         "008040"},
        // A Decode that leaves the unit range is clamped.
        {"/DeviceGray setcolorspace <</ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0.5 1.5]"
         " /ImageMatrix [3 0 0 1 0 0] /DataSource <00ff40>>> image",
         "80ffc0"},
        // One pair per component.
        {"/DeviceRGB setcolorspace <</ImageType 1 /Width 1 /Height 1 /BitsPerComponent 8"
         " /Decode [0 0.5 0 1 0.25 0.75] /ImageMatrix [1 0 0 1 0 0] /DataSource <ff80ff>>> image",
         "8080bf"},
        // 1-bit colour samples arrive widened to bytes, decoded like any other
        // (1-bit gray images are painted as two masks and never get here).
        {"/DeviceRGB setcolorspace <</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 1"
         " /Decode [0.25 0.75 0 1 0 0.5] /ImageMatrix [2 0 0 1 0 0] /DataSource <a4>>> image",
         "bf0080400080"},
    };
    gfxtest::TraceJob job;
    for (const C& c : cases) {
        const std::string trace = job.run(c.code);
        EXPECT_EQ(job.lastError(), "") << c.code;
        EXPECT_EQ(dataLines(trace), c.data) << c.code << "\n" << trace;
        EXPECT_NE(beginLine(trace).find("bpc=8"), std::string::npos) << trace;
        // The converter left the chain at image end.
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << c.code;
    }
}

// A device below that does not take the image leaves no converter behind:
// nothing is delivered and the chain is the device alone again.
TEST(DecodeConverter, AnImageNotTakenBelowLeavesNoConverter) {
    gfxtest::TraceJob job;
    DevRecordOptions o = job.options;
    o.declineImages = true;
    ASSERT_EQ(devRecordInstall(job.ctx(), &o), 0);
    job.run("initgraphics");
    const std::string trace = job.run(
        "/DeviceGray setcolorspace <</ImageType 1 /Width 3 /Height 1 /BitsPerComponent 8 /Decode [0 0.5]"
        " /ImageMatrix [3 0 0 1 0 0] /DataSource <00ff80>>> image");
    EXPECT_EQ(job.lastError(), "");
    EXPECT_NE(trace.find("imagebegin"), std::string::npos) << trace;
    EXPECT_EQ(dataLines(trace), "") << trace;
    EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
}

TEST(DecodeConverter, SixteenBitSamplesAreComputed) {
    // 12-bit samples arrive as 16 bits; a device taking deep samples gets 16
    // bits decoded, one that does not gets the 8-bit result.
    const char* code =
        "/DeviceGray setcolorspace <</ImageType 1 /Width 2 /Height 1 /BitsPerComponent 16 /Decode [0 0.5]"
        " /ImageMatrix [2 0 0 1 0 0] /DataSource <ffff8000>>> image";
    gfxtest::TraceJob deep(DEV_DEPTH_AWARE);
    std::string trace = deep.run(code);
    EXPECT_EQ(deep.lastError(), "");
    EXPECT_NE(beginLine(trace).find("bpc=16"), std::string::npos) << trace;
    // Native-order words: 32768 and 16384.
    const uint16_t half = 0x8000, quarter = 0x4000;
    char want[16];
    std::snprintf(want, sizeof want, "%02x%02x%02x%02x", reinterpret_cast<const uint8_t*>(&half)[0],
                  reinterpret_cast<const uint8_t*>(&half)[1], reinterpret_cast<const uint8_t*>(&quarter)[0],
                  reinterpret_cast<const uint8_t*>(&quarter)[1]);
    EXPECT_EQ(dataLines(trace), want) << trace;
    gfxtest::TraceJob shallow;
    trace = shallow.run(code);
    EXPECT_EQ(shallow.lastError(), "");
    EXPECT_NE(beginLine(trace).find("bpc=8"), std::string::npos) << trace;
    EXPECT_EQ(dataLines(trace), "8040") << trace;
}

// The begin goes down at once, without the Decode and at the output bits,
// in a record of the converter's own: the caller's record stays as it is,
// and is the caller's again after every row. An image without a Decode
// passes by unchanged, the converter going at its end.
TEST(DecodeConverter, TheBeginGoesDownAtOnceAndTheCallersRecordStaysItsOwn) {
    gfxtest::TraceJob job;
    job.run("/DeviceGray setcolorspace");
    VmContext* ctx = job.ctx();
    float decode[2] = {0, 0.5f};
    const uint8_t row[3] = {0x00, 0xff, 0x80};
    for (const bool decoded : {true, false}) {
        SCOPED_TRACE(decoded ? "with a Decode" : "without a Decode");
        ASSERT_EQ(devInsertAt(ctx, &kDevCsd2Base, job.gs()->chain), 0);
        DeviceNode* node = job.gs()->chain;
        ImageRecord r{};
        r.kind = 1;
        r.bitsPerComponent = 8;
        r.components = 1;
        r.colour = &job.gs()->colour;
        r.width[0] = 3;
        r.rows[0] = 1;
        r.decode = decoded ? decode : nullptr;
        const ImageRecord before = r;
        job.trace.clear();
        VmFrame* base = ctx->topFrame;
        EXPECT_EQ(node->desc->imageBegin(ctx, &r, node), 0);
        EXPECT_EQ(ctx->topFrame, base);
        // The converter stays until the image ends, with a Decode or without.
        EXPECT_STREQ(job.gs()->chain->desc->name, "@csd2base");
        EXPECT_NE(beginLine(job.trace).find("bpc=8"), std::string::npos) << job.trace;
        EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
        r.data = row;
        r.rowBytes = 3;
        r.rowCount = 1;
        const ImageRecord delivered = r;
        EXPECT_EQ(node->desc->imageData(ctx, &r, node), 0);
        // What the converter put in for the forward is the caller's again (the
        // chain's own words, the receiver and owner, are the chain's).
        EXPECT_EQ(r.decode, delivered.decode);
        EXPECT_EQ(r.bitsPerComponent, delivered.bitsPerComponent);
        EXPECT_EQ(r.data, delivered.data);
        EXPECT_EQ(r.rowBytes, delivered.rowBytes);
        EXPECT_EQ(r.lookup, delivered.lookup);
        EXPECT_EQ(dataLines(job.trace), decoded ? "008040" : "00ff80") << job.trace;
        EXPECT_EQ(node->desc->imageEnd(ctx, node), 0);
        EXPECT_NE(job.trace.find("imageend"), std::string::npos) << job.trace;
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

// The CIE and Indexed converters make their private record when they are
// put in the chain, before any operation reaches them; the front devices'
// closing does nothing of its own. Memory failing there fails the insertion.
TEST(ConverterRecords, TheConvertersOpeningMakesTheirRecord) {
    struct C {
        const DeviceDescriptor* device;
        bool record;
    };
    const C cases[] = {
        {&kDevCie2Base, true}, {&kDevFrontCie2Base, true}, {&kDevInd2Base, true}, {&kDevFrontInd2Base, false}};
    gfxtest::TraceJob job;
    VmContext* ctx = job.ctx();
    for (const C& c : cases) {
        SCOPED_TRACE(c.device->name);
        EXPECT_NE(c.device->open, nullptr);
        EXPECT_NE(c.device->close, nullptr);
        ASSERT_EQ(devInsertAt(ctx, c.device, job.gs()->chain), 0);
        EXPECT_EQ(job.gs()->chain->priv != nullptr, c.record);
        devRemoveNode(ctx, job.gs()->chain);
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
        if (!c.record) continue;
        gMemFailAfter = 2;  // the node, its descriptor, then the record
        EXPECT_EQ(devInsertAt(ctx, c.device, job.gs()->chain), E_VMerror);
        gMemFailAfter = -1;
        EXPECT_EQ(job.gs()->chain->priv, nullptr);
        devRemoveNode(ctx, job.gs()->chain);
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record");
    }
}

TEST(DecodeConverter, HostileImagesEndCleanly) {
    // Short data, huge widths and Decode values far outside the unit range:
    // the image ends as the image operator decides and no converter is left.
    static const char* const cases[] = {
        "/DeviceGray setcolorspace <</ImageType 1 /Width 100000 /Height 2 /BitsPerComponent 8 /Decode [1e30 -1e30]"
        " /ImageMatrix [1 0 0 1 0 0] /DataSource <00ff>>> image",
        "/DeviceRGB setcolorspace <</ImageType 1 /Width 3 /Height 1000 /BitsPerComponent 16 /Decode [0 2 -1 1 0.5 0]"
        " /ImageMatrix [1 0 0 1 0 0] /DataSource <ffff0000>>> image",
        "/DeviceCMYK setcolorspace <</ImageType 1 /Width 1 /Height 0 /BitsPerComponent 8 /Decode [0 1 1 0 0 1 1 0.5]"
        " /ImageMatrix [1 0 0 1 0 0] /DataSource <>>> image",
    };
    gfxtest::TraceJob job;
    for (const char* code : cases) {
        job.run(code);
        EXPECT_STREQ(job.gs()->chain->desc->name, "@record") << code;
        job.run("clear");
    }
}

}  // namespace
