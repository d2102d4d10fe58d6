// Profiles generated from CIE-based spaces: their bytes and tags, their
// agreement with the CIE-to-XYZ converter through Little CMS, the cache of
// one profile per space contents, and CIE-based images through "@colourc".
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "colourc.h"
#include "colourops.h"
#include "iccfromcie.h"
#include "icctest.h"
#include "vmcore.h"
#include "vmdevicekinds.h"
#include "vmembed.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace {

using namespace icctest;

// The three TransformPQR procedures find four white and black point operands under the value.
// Rolling the value to the bottom and popping four leaves it unchanged, so this dictionary adds no
// adaptation between white points.
const char* kCrd =
    "<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] /TransformPQR [{5 1 roll pop pop pop pop} "
    "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> setcolorrendering";

// The job gets a bare pointer with no count, so the all-null second row marks the end of the
// device list.
const IODevice kRam[] = {{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
                         {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
// The options hold a pointer to kRam, which has static storage and so outlives the jobs built from
// the returned copy.
vmtest::JobOptions ramJob() {
    vmtest::JobOptions o;
    o.devices = kRam;
    return o;
}

// Reads big-endian, as ICC numbers are stored: bytes 02 10 00 00 give 0x02100000. The caller must
// keep at + 3 inside the vector, since operator[] does no range check. The casts come before the
// shifts so that a high first byte is not shifted into the sign of an int.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t be16(const std::vector<uint8_t>& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
// Four characters, high byte first. Trailing spaces stay, so comparisons must write "RGB " and
// "XYZ " with theirs.
std::string sigText(uint32_t s) {
    return std::string{char(s >> 24), char(s >> 16), char(s >> 8), char(s)};
}

// The offset counts from the start of the profile, and the size leaves out the padding that
// follows the data.
struct TagEntry {
    std::string sig;
    uint32_t offset, size;
};

// The tag table, checked: offsets 4-byte aligned, in order, each after the
// padded end of the previous one, and the last padded end the header's size.
std::vector<TagEntry> tagTable(const std::vector<uint8_t>& p) {
    std::vector<TagEntry> tags;
    // 132 bytes are the 128-byte header and the 4-byte tag count. Anything shorter would make the
    // reads below run past the vector.
    if (p.size() < 132) {
        ADD_FAILURE() << "short profile";
        return tags;
    }
    EXPECT_EQ(be32(p, 0), p.size());
    const uint32_t n = be32(p, 128);
    // The first tag's data must follow the table directly. With nine 12-byte entries that is 132 +
    // 108 = 240.
    uint32_t next = 132 + 12 * n;
    for (uint32_t i = 0; i < n; ++i) {
        // A table entry is signature, offset and size, four bytes for each, hence the steps from
        // 132 to 136 to 140.
        TagEntry t{sigText(be32(p, 132 + 12 * i)), be32(p, 136 + 12 * i), be32(p, 140 + 12 * i)};
        EXPECT_EQ(t.offset % 4, 0u) << t.sig;
        EXPECT_EQ(t.offset, next) << t.sig;
        // Rounds the size up to a multiple of four: a 14-byte curve takes 16 bytes, so the next
        // tag must start 16 bytes on.
        next = t.offset + ((t.size + 3) & ~3u);
        tags.push_back(t);
    }
    EXPECT_EQ(next, p.size());
    return tags;
}

// The result points into the vector passed in, so that vector must stay alive and unchanged while
// the entry is used. A missing tag gives null, which callers assert against before reading an
// offset.
const TagEntry* findTag(const std::vector<TagEntry>& tags, const std::string& sig) {
    for (const TagEntry& t : tags)
        if (t.sig == sig) return &t;
    return nullptr;
}

// Names are joined in table order, so comparing the string checks the order of the tags as well as
// their presence.
std::string tagNames(const std::vector<TagEntry>& tags) {
    std::string s;
    for (const TagEntry& t : tags) s += (s.empty() ? "" : ",") + t.sig;
    return s;
}

uint32_t s15(double v) { return uint32_t(int32_t(std::floor((v + 1.0 / 131072) * 65536))); }

// iccdump reads the profile without complaint.
void expectIccdumpReads(const std::vector<uint8_t>& bytes, const std::string& what) {
    // mkstemp's template: six letters it replaces.
    std::string name = "/tmp/orvo-iccfromcie-" + std::string(6, 'X');
    // mkstemp rewrites the letters in place, so it needs the string's own writable buffer. The
    // finished name is then used for both the command and the unlink.
    char* path = name.data();
    const int fd = mkstemp(path);
    // A fatal assertion leaves just this helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    // Standard error is joined to standard output, so that complaints written there also reach the
    // search for "error" below.
    const std::string cmd = std::string("iccdump -v3 ") + path + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << "iccdump (scripts/install-deps.sh installs it)";
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    // The file is removed after pclose has waited for the command, because iccdump opens it by
    // name.
    const int status = pclose(pipe);
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status)) << what;
    // popen starts a shell and succeeds even when the program is missing. The shell then reports
    // 127, which is told apart here from a failure of iccdump itself.
    ASSERT_NE(WEXITSTATUS(status), 127) << "iccdump is not installed (scripts/install-deps.sh)";
    EXPECT_EQ(WEXITSTATUS(status), 0) << what << "\n" << out;
    // The search runs over a lower-case copy so that "Error" and "ERROR" count too, while the
    // messages show the untouched output.
    std::string lower = out;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(lower.find("error"), std::string::npos) << what << "\n" << out;
    // A listing of the first tag must be there, otherwise empty output with status 0 would pass.
    EXPECT_NE(out.find("tag 0:"), std::string::npos) << what << "\n" << out;
}

// The request of the test operator, which asks the chain for the profile of
// the space on the operand stack, else of the graphics state's colour space.
IccCieRequest gRequest;
// Holds a reference of its own to the array taken from the operand stack, because gRequest still
// names the array after the operator returns. The next call or the fixture's destructor gives it
// up.
VmValue gSpace = VM_NULL;
int opGenerate(VmContext* ctx, VmOperator*) {
    GsState* gs = gsCurrent(ctx);
    // Clears the last call's answer, so a test cannot read an old index after a failure.
    gRequest = IccCieRequest{};
    objRelease(ctx, gSpace);
    gSpace = VM_NULL;
    if (vmHas(ctx, 1) && vmIsType(vmArg(ctx, 0), VT_ARRAY)) {
        gSpace = vmArg(ctx, 0);
        // The reference is taken before the pop, so the array does not depend on its place on the
        // stack while its procedures run.
        objAddRef(gSpace);
        vmPop(ctx, 1);
        gRequest.space = gSpace;
        gRequest.family = colourSpaceFamily(ctx, gSpace) & 0xFF;
    } else {
        // The graphics state holds this space, so no reference is taken and gSpace stays null.
        gRequest.space = gs->colour.space;
        gRequest.family = int32_t(gs->colour.family & 0xFF);
    }
    gRequest.outputChannels = 4;
    // A chain that fills in no profile leaves -1 here. bytesOf and the tests read anything below 1
    // as "no profile".
    gRequest.outputIndex = -1;
    // The chain's error code is the operator's result, which is how a failing decode procedure
    // turns up in job.lastError().
    return devControl(ctx, CC_GENERATE_PROFILE, &gRequest, sizeof gRequest);
}

// The profile and family of the last colour value converted.
int32_t gValueProfile = 0;
uint32_t gValueFamily = 0;
// Stands in for the Little CMS module's convert function: it passes the call on unchanged and
// notes which input profile and family the request carried. Tests use this to see which way a
// single colour went.
int recordingConvert(VmContext* ctx, const iccModule* m, iccProfileSet* set, iccRequest* r) {
    const int e = iccConvert(ctx, m, set, r);
    // Image samples are left out, so an image does not overwrite what was recorded for the last
    // single colour.
    if (!(r->flags & ICC_IMAGE_SAMPLES)) {
        gValueProfile = r->inProfile;
        gValueFamily = r->inFamily;
    }
    return e;
}
// A copy of the Little CMS module with one function replaced. The module's other entries keep
// working as they are.
const iccModule kRecording = [] {
    iccModule m = *iccLittleCMSModule();
    m.convert = recordingConvert;
    return m;
}();

// Runs PostScript in a traced job with the colour converter pushed, a RAM device holding the
// profiles and a page device record the tests can alter. A test calls setup() with a profile list
// first, then either asks for a profile through _generate or paints and reads the trace, the
// graphics state and the recorded conversion.
class FromCieTest : public ::testing::Test {
protected:
    FromCieTest() : job(0, 7, 200, 200, ramJob()) {
        // The recording module is put in place before the converter is pushed, so conversions made
        // by the tests pass through it.
        iccModulePointer = &kRecording;
        // The profile files must be in %ram% before setup() applies a list that names them.
        putStandardProfiles(ctx());
        EXPECT_EQ(devPush(ctx(), &kDevColourConverter), 0);
        vmDefineHostOperator(ctx(), "_generate", opGenerate, 0);
        job.run(kCrd);
        // The job's own record is remembered and replaced by the fixture's, so tests can change
        // flags such as pd.flags2 directly.
        own = gsCurrent(ctx())->pd;
        gsCurrent(ctx())->pd = &pd;
    }
    // Members are destroyed in reverse order, so pd goes before job. The graphics state must get
    // its own record back first, or the job's teardown would see a pointer to a dead object. The
    // reference in gSpace is also released here, while the context still exists.
    ~FromCieTest() override {
        gsCurrent(ctx())->pd = own;
        job.job().clearStack();
        objRelease(ctx(), gSpace);
        gSpace = VM_NULL;
    }
    VmContext* ctx() { return job.ctx(); }
    // May be called again within a test, which replaces the profile list. The text goes inside a
    // PostScript string, so parentheses in it would have to balance.
    void setup(const std::string& profiles) {
        job.job().clearStack();
        job.job().run("<< /ProfileSetup (" + profiles + ") >>");
        int32_t out[4];
        // Reads the dictionary that the line above left on top of the stack, so the stack is
        // cleared before it is pushed and again after this call.
        ASSERT_EQ(iccApplyProfileSetup(ctx(), vmDictOf(vmArg(ctx(), 0)), &out[0], &out[1], &out[2], &out[3], 0), 0);
        job.job().clearStack();
        int32_t ready = 0;
        // Spaces get generated profiles for painting only after this query. The image and colour
        // tests send CC_RESTORE to undo it and then see no new entry.
        ASSERT_EQ(devControl(ctx(), CC_READY, &ready, sizeof ready), 0);  // as the PDF reader asks
        ASSERT_EQ(ready, 1);
    }
    // The profile of the space (generated through the test operator).
    std::vector<uint8_t> generate(const std::string& space) {
        // setcolorspace consumes the array, so _generate finds none on the stack and takes the
        // space from the graphics state.
        job.run(space + " setcolorspace _generate");
        // A non-fatal check, since GoogleTest's fatal assertions need a function that returns
        // void. A failed generation ends as an empty vector, which the callers test for.
        EXPECT_EQ(job.lastError(), "") << space << job.job().messages;
        return bytesOf(gRequest.outputIndex);
    }
    // The same for a space left on the operand stack: no colour is set, so
    // only the generation runs its procedures.
    std::vector<uint8_t> generateFor(const std::string& space) {
        job.run(space + " _generate");
        EXPECT_EQ(job.lastError(), "") << space << job.job().messages;
        return bytesOf(gRequest.outputIndex);
    }
    // Copies the bytes, so the result stays usable after a restore or a new setup drops the entry.
    // An index below 1, a failed query and an entry that reports no bytes all give an empty
    // vector.
    std::vector<uint8_t> bytesOf(int32_t index) {
        iccProfileData q{nullptr, 0, index, 0};
        if (index < 1 || devControl(ctx(), CC_PROFILE_DATA, &q, sizeof q) != 0 || !q.bytes) return {};
        return std::vector<uint8_t>(q.bytes, q.bytes + q.size);
    }
    // Counts by asking for entries 1, 2, 3 and so on until the chain answers with index -2. With
    // two entries the third query ends the loop and n is 2. Nothing else ends it, so it depends on
    // that answer.
    int32_t entries() {
        int32_t n = 0;
        for (;; ++n) {
            iccProfileData q{nullptr, 0, n + 1, 0};
            devControl(ctx(), CC_PROFILE_DATA, &q, sizeof q);
            if (q.index == -2) return n;
        }
    }
    gfxtest::TraceJob job;
    PageDeviceRecord pd{};
    // The job's own record, kept just to be put back by the destructor.
    PageDeviceRecord* own = nullptr;
};

// The imagebegin line of a trace.
std::string imageBegin(const std::string& trace) {
    const size_t at = trace.find("imagebegin");
    // Without a newline after the match, find gives npos and the length becomes larger than what
    // is left, so substr returns the rest of the trace.
    return at == std::string::npos ? "" : trace.substr(at, trace.find('\n', at) - at);
}

// No XYZ entry is named here, and that decides the route: with one, as in the XYZ tests below,
// CIE-based images and colours take that profile and none is generated.
const char* kStandard = "InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc;OutputRGB=%ram%srgb.icc";
// The nine numbers run by component: the first three are the X, Y and Z that A contributes. The Y
// values 0.2225, 0.7169 and 0.0606 add up to 1, so full A, B and C give the D50 white.
const std::string kSrgbMatrix = "/MatrixABC [0.4361 0.2225 0.0139 0.3851 0.7169 0.0971 0.1431 0.0606 0.7141]";
// Built from kSrgbMatrix when the program starts, so it must stay below it in this file.
const std::string kGammaSpace =
    "[/CIEBasedABC << /DecodeABC [{2.2 exp} {2.2 exp} {2.2 exp}] " + kSrgbMatrix + " /WhitePoint [0.9642 1 0.8249] >>]";

// The simplest case: pure power curves and a matrix need no lookup table, so the whole conversion
// fits into three colorants and three one-number curves.
TEST_F(FromCieTest, GammaDecodesGiveAMatrixAndCurvesProfile) {
    setup(kStandard);
    const std::vector<uint8_t> p = generate(kGammaSpace);
    ASSERT_FALSE(p.empty());
    // The header checks go by fixed ICC offsets: version at 8, device class at 12, data colour
    // space at 16, connection space at 20, the "acsp" mark at 36 and the creator at 80.
    EXPECT_EQ(be32(p, 8), 0x02100000u);
    EXPECT_EQ(sigText(be32(p, 12)), "scnr");
    EXPECT_EQ(sigText(be32(p, 16)), "RGB ");
    EXPECT_EQ(sigText(be32(p, 20)), "XYZ ");
    EXPECT_EQ(sigText(be32(p, 36)), "acsp");
    EXPECT_EQ(sigText(be32(p, 80)), "TULN");
    const std::vector<TagEntry> tags = tagTable(p);
    // No BlackPoint: no bkpt, nine tags.
    EXPECT_EQ(tagNames(tags), "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt");
    for (const char* trc : {"rTRC", "gTRC", "bTRC"}) {
        const TagEntry* t = findTag(tags, trc);
        ASSERT_NE(t, nullptr);
        // A curve with one entry takes 8 bytes of type header, 4 of count and 2 of value.
        EXPECT_EQ(t->size, 14u);
        EXPECT_EQ(sigText(be32(p, t->offset)), "curv");
        EXPECT_EQ(be32(p, t->offset + 8), 1u) << trc;
        // With a count of one the entry is a gamma with eight fraction bits: 2.2 * 256 = 563.2,
        // kept as 563 = 0x0233.
        EXPECT_EQ(be16(p, t->offset + 12), 0x0233u) << trc;
    }
    // A D50 white: the colorants are MatrixABC's columns, unadapted.
    const double m[9] = {0.4361, 0.2225, 0.0139, 0.3851, 0.7169, 0.0971, 0.1431, 0.0606, 0.7141};
    const char* xyzTags[3] = {"rXYZ", "gXYZ", "bXYZ"};
    for (int i = 0; i < 3; ++i) {
        const TagEntry* t = findTag(tags, xyzTags[i]);
        ASSERT_NE(t, nullptr);
        // The numbers start 8 bytes into the tag, after type and reserved bytes. They are read as
        // signed, and may differ by two units of 1/65536 because the matrix passes through single
        // precision.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(double(int32_t(be32(p, t->offset + 8 + 4 * k))), double(s15(m[3 * i + k])), 2) << i << k;
    }
    const TagEntry* desc = findTag(tags, "desc");
    ASSERT_NE(desc, nullptr);
    // A "desc" tag has its type, reserved bytes and a length before the text, so the
    // NUL-terminated string begins at byte 12.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[desc->offset + 12])), "PostScript CIEBasedABC CSA Profile");
}

TEST_F(FromCieTest, AZeroBlackPointWritesNoBlackPointTag) {
    setup(kStandard);
    const struct {
        const char* blackPoint;
        const char* tags;
    } cases[] = {
        {"/BlackPoint [0 0 0]", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt"},
        // Written only when every component is more than the tolerance.
        {"/BlackPoint [0 0.02 0.02]", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt"},
        {"/BlackPoint [0.02 0.02 0.02]", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt,bkpt"},
        // The bound is the tolerance less 2^-23: the tolerance itself passes it.
        {"/BlackPoint [0.005 0.005 0.005]", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt,bkpt"},
        {"/BlackPoint [0.0049 0.0049 0.0049]", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt"},
    };
    for (const auto& c : cases) {
        // The dictionaries differ in their black points, so the cache of equal spaces cannot
        // answer one case with the profile of another.
        const std::vector<uint8_t> p = generate("[/CIEBasedABC << /DecodeABC [{2.2 exp} {2.2 exp} {2.2 exp}] " +
                                                kSrgbMatrix + " /WhitePoint [0.9642 1 0.8249] " + c.blackPoint + " >>]");
        ASSERT_FALSE(p.empty()) << c.blackPoint;
        EXPECT_EQ(tagNames(tagTable(p)), c.tags) << c.blackPoint;
    }
}

// A decode step after the matrix cannot be written as curves and colorants, so the conversion
// moves into A2B0 and the matrix and curve tags are left neutral.
TEST_F(FromCieTest, ADecodeLMNGivesATableAndIdentityCurves) {
    setup(kStandard);
    const std::vector<uint8_t> p = generate(
        "[/CIEBasedABC << /DecodeABC [{2.2 exp} {2.2 exp} {2.2 exp}] " + kSrgbMatrix +
        " /DecodeLMN [{0.9 mul} {0.9 mul} {0.9 mul}] /WhitePoint [0.9642 1 0.8249] >>]");
    ASSERT_FALSE(p.empty());
    const std::vector<TagEntry> tags = tagTable(p);
    EXPECT_EQ(tagNames(tags), "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,A2B0,wtpt");
    const TagEntry* a2b0 = findTag(tags, "A2B0");
    ASSERT_NE(a2b0, nullptr);
    EXPECT_EQ(sigText(be32(p, a2b0->offset)), "mft2");
    // Bytes 8, 9 and 10 of the table tag are its input channels, output channels and grid points
    // along each axis.
    EXPECT_EQ(p[a2b0->offset + 8], 3);
    EXPECT_EQ(p[a2b0->offset + 9], 3);
    EXPECT_EQ(p[a2b0->offset + 10], 19);
    // Each of the 19 * 19 * 19 = 6859 grid points holds three 16-bit outputs, 41154 bytes. A
    // 52-byte header and two-entry curves for three inputs and three outputs, 12 bytes a set,
    // bring the tag to 41230.
    EXPECT_EQ(a2b0->size, 4u * 3 + 6u * 19 * 19 * 19 + 64);
    for (const char* trc : {"rTRC", "gTRC", "bTRC"}) {
        const TagEntry* t = findTag(tags, trc);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(be32(p, t->offset + 8), 1u);
        // 0x0100 is gamma 1.0 with eight fraction bits, a curve that changes nothing.
        EXPECT_EQ(be16(p, t->offset + 12), 0x0100u) << trc;
    }
    const TagEntry* r = findTag(tags, "rXYZ");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(be32(p, r->offset + 8), 0x10000u);  // the identity
}

// Halved XYZ of 8-bit samples through "@cie2xyz" (a job without colour management).
std::vector<int> cie2xyzRows(const std::string& space, const std::vector<uint8_t>& samples, int components) {
    // A separate job without the fixture's converter, so the reference values do not come from the
    // generated profile being checked.
    gfxtest::TraceJob plain;
    plain.run(std::string(kCrd) + " " + space + " setcolorspace");
    EXPECT_EQ(plain.lastError(), "") << space;
    plain.gs()->colour.profileIndex = 1;  // asks for XYZ
    std::string hexData;
    char b[4];
    for (uint8_t v : samples) {
        std::snprintf(b, sizeof b, "%02x", v);
        hexData += b;
    }
    // The sample count has to be a multiple of the components, since the division drops a
    // remainder.
    const int width = int(samples.size()) / components;
    std::string decode = "/Decode [";
    for (int i = 0; i < components; ++i) decode += "0 1 ";
    const std::string trace = plain.run("<< /ImageType 1 /Width " + std::to_string(width) +
                                        " /Height 1 /BitsPerComponent 8 " + decode + "] /ImageMatrix [" +
                                        std::to_string(width) + " 0 0 1 0 0] /DataSource <" + hexData + "> >> image");
    EXPECT_EQ(plain.lastError(), "") << trace;
    std::vector<int> out;
    const size_t at = trace.find("imagedata rows=");
    if (at == std::string::npos) return out;
    // "imagedata rows=" is 15 characters long, so the search starts behind the equals sign. The
    // first space after the row numbers comes just before the hex data, which is read two digits
    // at a time.
    const size_t sp = trace.find(' ', at + 15), end = trace.find('\n', at);
    for (size_t i = sp + 1; i + 1 < end; i += 2) out.push_back(std::stoi(trace.substr(i, 2), nullptr, 16));
    return out;
}

// One space with what its profile should look like: the header's colour space signature, blank
// padding included, and the tag names in table order.
struct SpaceCase {
    const char* name;
    std::string space;
    int components;
    const char* dataSpace;
    const char* tags;
};

// Two independent routes to XYZ are compared: the generated profile read by Little CMS, and the
// interpreter's own conversion of the same samples. The cases cover matrix profiles, table
// profiles and gray ones.
TEST_F(FromCieTest, ProfilesAgreeWithTheCieToXyzConverter) {
    const std::vector<SpaceCase> cases = {
        {"gamma, D50", kGammaSpace, 3, "RGB ", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt"},
        {"sampled curves, D65 white and a black point",
         "[/CIEBasedABC << /DecodeABC [{0.5 mul 0.25 add} {dup mul} {0.8 mul}] " + kSrgbMatrix +
             " /WhitePoint [0.9505 1 1.089] /BlackPoint [0.01 0.01 0.01] >>]",
         3, "RGB ", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt,bkpt"},
        {"DecodeLMN, D65 white",
         "[/CIEBasedABC << /DecodeABC [{1.8 exp} {1.8 exp} {1.8 exp}] " + kSrgbMatrix +
             " /DecodeLMN [{dup mul} {dup mul} {dup mul}] /WhitePoint [0.9505 1 1.089] >>]",
         3, "RGB ", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,A2B0,wtpt"},
        {"a wider RangeLMN",
         "[/CIEBasedABC << /MatrixLMN [1.2 0 0 0 1 0 0 0 1] /RangeLMN [0 1.2 0 1 0 1] /WhitePoint [0.9642 1 0.8249] >>]",
         3, "RGB ", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,wtpt"},
        {"a negative colorant",
         "[/CIEBasedABC << /MatrixABC [1 0 0 -0.2 1 0 0 0 1] /WhitePoint [0.9642 1 0.8249] >>]", 3, "RGB ",
         "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,A2B0,wtpt"},
        {"CIEBasedA",
         "[/CIEBasedA << /DecodeA {1.8 exp} /MatrixA [0.9642 1 0.8249] /WhitePoint [0.9642 1 0.8249] >>]", 1, "GRAY",
         "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,A2B0,wtpt"},
        {"CIEBasedA with a DecodeLMN",
         "[/CIEBasedA << /MatrixA [1 1 1] /DecodeLMN [{0.9642 mul} {} {0.8249 mul}] /WhitePoint [0.9505 1 1.089] >>]",
         1, "GRAY", "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,A2B0,wtpt"},
    };
    setup(kStandard);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    for (const SpaceCase& c : cases) {
        // Puts the case's name on failures, including those reported inside tagTable and the other
        // helpers.
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> p = generate(c.space);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(sigText(be32(p, 16)), c.dataSpace);
        EXPECT_EQ(tagNames(tagTable(p)), c.tags);
        expectIccdumpReads(p, c.name);
        cmsHPROFILE h = cmsOpenProfileFromMem(p.data(), cmsUInt32Number(p.size()));
        ASSERT_NE(h, nullptr);
        // A grid of colours through both.
        std::vector<uint8_t> samples;
        // Seven levels give 7 gray samples, or 7 * 7 * 7 = 343 colours for three components.
        const int levels[] = {0, 40, 96, 128, 170, 215, 255};
        if (c.components == 1) {
            for (int a : levels) samples.push_back(uint8_t(a));
        } else {
            for (int a : levels)
                for (int b : levels)
                    for (int d : levels) samples.insert(samples.end(), {uint8_t(a), uint8_t(b), uint8_t(d)});
        }
        const std::vector<int> want = cie2xyzRows(c.space, samples, c.components);
        const size_t count = samples.size() / size_t(c.components);
        // Fatal, because the comparison below indexes want by the count of got.
        ASSERT_EQ(want.size(), count * 3);
        cmsHTRANSFORM t = cmsCreateTransform(h, c.components == 1 ? TYPE_GRAY_8 : TYPE_RGB_8, xyz, TYPE_XYZ_DBL,
                                             INTENT_RELATIVE_COLORIMETRIC, 0);
        ASSERT_NE(t, nullptr);
        std::vector<double> got(count * 3);
        cmsDoTransform(t, samples.data(), got.data(), cmsUInt32Number(count));
        cmsDeleteTransform(t);
        int worst = 0;
        for (size_t i = 0; i < count * 3; ++i) {
            // Brings the double result to the form of the reference bytes: halved, clamped and
            // scaled to 255. A Y of 1.0 becomes 0.5, then 127.5, then 128.
            const int v = int(std::lround(std::clamp(got[i] / 2, 0.0, 1.0) * 255));
            worst = std::max(worst, std::abs(v - want[i]));
        }
        // Two steps of 255 leave room for 8-bit rounding on one side and interpolation in the grid
        // or curves on the other.
        EXPECT_LE(worst, 2);
        cmsCloseProfile(h);
    }
    cmsCloseProfile(xyz);
}

// The first decode procedure counts its own runs in n, which shows whether a request sampled the
// space again or was answered from the cache. generateFor is used because setcolorspace could run
// the procedures too and upset the count.
TEST_F(FromCieTest, EqualSpacesShareOneProfile) {
    setup(kStandard);
    const std::string space =
        "[/CIEBasedABC << /DecodeABC [{/n n 1 add def 2.2 exp} {2.2 exp} {2.2 exp}] " + kSrgbMatrix + " /WhitePoint [0.9642 1 0.8249] >>]";
    job.run("/n 0 def");
    const int before = entries();
    const std::vector<uint8_t> first = generateFor(space);
    ASSERT_FALSE(first.empty());
    const int32_t index = gRequest.outputIndex;
    EXPECT_EQ(job.eval("n"), "19");  // DecodeA's samples
    // Another array and dictionary of the same contents.
    const std::vector<uint8_t> second = generateFor(space);
    EXPECT_EQ(gRequest.outputIndex, index);
    EXPECT_EQ(job.eval("n"), "19");
    EXPECT_EQ(entries(), before + 1);
    // Another space makes another.
    generateFor("[/CIEBasedABC << /DecodeABC [{1.8 exp} {2.2 exp} {2.2 exp}] " + kSrgbMatrix +
                " /WhitePoint [0.9642 1 0.8249] >>]");
    // Checked before the comparison, because the "no profile" index of -1 would also differ from
    // the first one.
    EXPECT_GE(gRequest.outputIndex, 1);
    EXPECT_NE(gRequest.outputIndex, index);
    EXPECT_EQ(entries(), before + 2);
    // No temporary file is left behind.
    EXPECT_EQ(job.eval("/k 0 def (%ram%ICC_PROFILE_FROM_CIE_*) {pop /k k 1 add def} 256 string filenameforall k"), "0");
    // A new ProfileSetup forgets the generated profiles: the procedure runs again.
    setup(kStandard);
    generateFor(space);
    EXPECT_GE(gRequest.outputIndex, 1);
    // 19 samples from before the new setup and 19 from after it. An answer from the old cache
    // would have left n at 19.
    EXPECT_EQ(job.eval("n"), "38");
}

// Failures must reach the job as PostScript errors and leave nothing behind: no index, no cache
// entry and no temporary file.
TEST_F(FromCieTest, SpacesWithoutAProfileAndFailingProcedures) {
    setup(kStandard);
    // A DEF space takes no profile and no error.
    job.run("[/CIEBasedDEF << /Table [2 2 2 [<000000 000000 000000 000000> <ffffff ffffff ffffff ffffff>]] "
            "/WhitePoint [0.9642 1 0.8249] >>] "
            "_generate");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_LT(gRequest.outputIndex, 1);
    // Taken after the DEF attempt. The entry count must be back at this number once all the
    // failing requests are done.
    const int before = entries();
    struct Bad {
        const char* decode;
        const char* error;
    };
    // The 7 below the space is a decoy operand. {pop} returns nothing and {pop pop} reaches below
    // its argument, yet both must end in stackunderflow, so the 7 is neither taken as a result nor
    // consumed unnoticed. {pop (x)} does return one value, but a string.
    for (const Bad& b : {Bad{"{pop (x)}", "typecheck"}, Bad{"{pop}", "stackunderflow"}, Bad{"{pop pop}", "stackunderflow"}}) {
        job.run(std::string("/x 1 def 7 [/CIEBasedABC << /DecodeABC [{} {} ") + b.decode + "] /WhitePoint [0.9642 1 0.8249] >>] _generate");
        EXPECT_EQ(job.lastError(), b.error) << b.decode;
        EXPECT_LT(gRequest.outputIndex, 1) << b.decode;
        // Failed requests may leave operands behind, and each case is to start from an empty
        // stack.
        job.job().clearStack();
    }
    // A space that is not CIE-based has nothing to generate.
    job.run("[/DeviceRGB] _generate");
    EXPECT_EQ(job.lastError(), "typecheck");
    job.job().clearStack();
    // A procedure may not restore what the generation is filling.
    job.run("/sv save def [/CIEBasedABC << /DecodeABC [{} {} {sv restore}] /WhitePoint [0.9642 1 0.8249] >>] _generate");
    EXPECT_EQ(job.lastError(), "invalidrestore");
    job.job().clearStack();
    // The save object must still be valid after the refused restore, so restoring outside the
    // generation works.
    job.run("sv restore");
    EXPECT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(job.eval("/k 0 def (%ram%ICC_PROFILE_FROM_CIE_*) {pop /k k 1 add def} 256 string filenameforall k"), "0");
}

// The bytes of the first imagedata line of a trace.
std::vector<int> firstRow(const std::string& trace) {
    std::vector<int> out;
    const size_t at = trace.find("imagedata rows=");
    if (at == std::string::npos) return out;
    const size_t sp = trace.find(' ', at + 15), end = trace.find('\n', at);
    for (size_t i = sp + 1; i + 1 < end; i += 2) {
        // Steps over a slash in the data so that the two-digit pairs stay aligned.
        if (trace[i] == '/') ++i;
        out.push_back(std::stoi(trace.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Writes the image operator's text for one row of RGB pixels, so 18 bytes make a width of 6. The
// image is read in the current colour space, which the caller sets in front of this text.
std::string imageOf(const std::vector<uint8_t>& rgb) {
    std::string hexData;
    char b[4];
    for (uint8_t v : rgb) {
        std::snprintf(b, sizeof b, "%02x", v);
        hexData += b;
    }
    const std::string width = std::to_string(rgb.size() / 3);
    return "<< /ImageType 1 /Width " + width + " /Height 1 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] /ImageMatrix [" +
           width + " 0 0 1 0 0] /DataSource <" + hexData + "> >> image";
}

// Little CMS from the profile to the built-in CMYK profile, 8-bit samples as
// "@colourc" takes them (through 16 bits).
std::vector<int> toCmyk(const std::vector<uint8_t>& profile, cmsUInt32Number inFormat, const std::vector<uint16_t>& in,
                        size_t pixels, cmsUInt32Number flags = 0) {
    // Computes the expected inks without the interpreter, from the same two profiles. The input
    // must hold as many 16-bit values as the pixels times the channels of inFormat.
    const std::vector<uint8_t> cmyk = builtInCMYK();
    cmsHPROFILE a = cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size()));
    cmsHPROFILE b = cmsOpenProfileFromMem(cmyk.data(), cmsUInt32Number(cmyk.size()));
    std::vector<int> want;
    if (!a || !b) {
        ADD_FAILURE() << "profiles";
        return want;
    }
    cmsHTRANSFORM t = cmsCreateTransform(a, inFormat, b, TYPE_CMYK_16, INTENT_RELATIVE_COLORIMETRIC, flags);
    std::vector<uint16_t> out(pixels * 4);
    cmsDoTransform(t, in.data(), out.data(), cmsUInt32Number(pixels));
    cmsDeleteTransform(t);
    // A Little CMS transform does not need its profiles once it is created, so the order of
    // closing is free.
    cmsCloseProfile(a);
    cmsCloseProfile(b);
    // Keeps the high byte of each 16-bit ink: 0x8000 becomes 128, and full ink becomes 255.
    for (uint16_t v : out) want.push_back(std::min<uint16_t>(v, 65534) >> 8);
    return want;
}

// Six pixels, among them black, white, a full red and a middle gray, so both ends of the curves
// are used.
const std::vector<uint8_t> kImageSamples = {0, 0, 0, 255, 255, 255, 255, 0, 0, 30, 140, 220, 128, 128, 128, 200, 90, 10};

TEST_F(FromCieTest, CieImagesConvertThroughTheirGeneratedProfile) {
    setup(kStandard);
    const std::string trace = job.run(kGammaSpace + " setcolorspace " + imageOf(kImageSamples));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_NE(imageBegin(trace).find("DeviceCMYK fam=0x4"), std::string::npos) << trace;
    // The profile the notice asked for is the one the image converted through.
    int32_t index = -1;
    // Profiles loaded from files show no bytes through this query, so the entry that has some is
    // the generated one.
    for (int32_t i = 1; i <= entries(); ++i)
        if (!bytesOf(i).empty()) index = i;
    ASSERT_GE(index, 1);
    const std::vector<uint8_t> profile = bytesOf(index);
    ASSERT_EQ(sigText(be32(profile, 16)), "RGB ");
    std::vector<uint16_t> in;
    // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and 128 becomes
    // 0x8080. The end points stay exact.
    for (uint8_t v : kImageSamples) in.push_back(uint16_t(v * 257));
    EXPECT_EQ(firstRow(trace), toCmyk(profile, TYPE_RGB_16, in, kImageSamples.size() / 3)) << trace;
    // A second image of the space makes no second profile.
    const int before = entries();
    // The array and dictionary are new objects with equal contents, so the unchanged count shows
    // that images share the cache by contents.
    job.run(kGammaSpace + " setcolorspace " + imageOf(kImageSamples));
    EXPECT_EQ(entries(), before);
    // Without the ready query (as after a restore) the notice asks for nothing.
    int32_t block = 0;
    // Stands for a restore: the chain drops its generated entry and forgets that the ready query
    // was made.
    devControl(ctx(), CC_RESTORE, &block, 0);
    EXPECT_EQ(entries(), before - 1);  // the generated entry went with the restore
    const std::string plain = job.run(kGammaSpace + " setcolorspace " + imageOf(kImageSamples));
    EXPECT_EQ(entries(), before - 1);
    // The image then reaches device colour through the CIE-to-device
    // converter and the rendering dictionary, not through that profile.
    EXPECT_NE(firstRow(plain), toCmyk(profile, TYPE_RGB_16, in, kImageSamples.size() / 3)) << plain;
}

TEST_F(FromCieTest, CieBasedAImagesConvertAsGrayOfTheirProfile) {
    setup("InputGrey=%ram%gray.icc;OutputCMYK=%ram%cmyk.icc");
    const std::string space =
        "[/CIEBasedA << /DecodeA {1.8 exp} /MatrixA [0.9642 1 0.8249] /WhitePoint [0.9642 1 0.8249] >>]";
    const std::string trace = job.run(space + " setcolorspace << /ImageType 1 /Width 4 /Height 1 /BitsPerComponent 8 "
                                              "/Decode [0 1] /ImageMatrix [4 0 0 1 0 0] /DataSource <0040c0ff> >> image");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_NE(imageBegin(trace).find("DeviceCMYK fam=0x4"), std::string::npos) << trace;
    int32_t index = -1;
    for (int32_t i = 1; i <= entries(); ++i)
        if (!bytesOf(i).empty()) index = i;
    ASSERT_GE(index, 1);
    const std::vector<uint8_t> profile = bytesOf(index);
    ASSERT_EQ(sigText(be32(profile, 16)), "GRAY");
    // The four image bytes 00, 40, c0 and ff widened to 16 bits. They go in as gray, one channel a
    // pixel, since the generated profile's data space is GRAY.
    const std::vector<uint16_t> in = {0, 0x40 * 257, 0xc0 * 257, 0xffff};
    EXPECT_EQ(firstRow(trace), toCmyk(profile, TYPE_GRAY_16, in, 4)) << trace;
}

TEST_F(FromCieTest, WithAnXyzProfileCieImagesGoThroughXyz) {
    // The file must exist before setup, whose list names it.
    putFile(ctx(), "%ram%xyz.icc", xyzProfile());
    setup("XYZ=%ram%xyz.icc;OutputCMYK=%ram%cmyk.icc");
    const std::string trace = job.run(kGammaSpace + " setcolorspace " + imageOf(kImageSamples));
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_NE(imageBegin(trace).find("DeviceCMYK fam=0x4"), std::string::npos) << trace;
    // No profile was generated: the rows are the halved XYZ through the XYZ profile.
    for (int32_t i = 1; i <= entries(); ++i) EXPECT_TRUE(bytesOf(i).empty()) << i;
    // The space's XYZ (a D50 white: no adaptation), halved, at 16 bits as "@cie2xyz" hands it on.
    const double m[9] = {0.4361, 0.2225, 0.0139, 0.3851, 0.7169, 0.0971, 0.1431, 0.0606, 0.7141};
    std::vector<uint16_t> in;
    for (size_t px = 0; px < kImageSamples.size() / 3; ++px)
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            // Decodes component i with the 2.2 power and adds its share of XYZ value j. The matrix
            // is stored by component, hence i * 3 + j.
            for (int i = 0; i < 3; ++i) v += std::pow(kImageSamples[px * 3 + i] / 255.0, 2.2) * m[i * 3 + j];
            // Halving matches the 16-bit XYZ encoding, in which 1.0 is 0x8000: a white pixel's Y
            // of 1 ends up close to 32768.
            in.push_back(uint16_t(std::lround(std::clamp(v / 2, 0.0, 1.0) * 65535)));
        }
    const std::vector<int> xyz(in.begin(), in.end());
    // XYZ input goes unoptimised: a table over XYZ loses the dark colours.
    const std::vector<int> want = toCmyk(xyzProfile(), TYPE_XYZ_16, in, xyz.size() / 3, cmsFLAGS_NOOPTIMIZE);
    const std::vector<int> got = firstRow(trace);
    ASSERT_EQ(got.size(), want.size()) << trace;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2) << i << trace;
}

TEST_F(FromCieTest, CieColoursWithoutAProfileTakeTheXyzOrTheOutputProfile) {
    putFile(ctx(), "%ram%xyz.icc", xyzProfile());
    setup("XYZ=%ram%xyz.icc;InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc");
    iccProfileData q{};
    ASSERT_EQ(devControl(ctx(), CC_QUERY_LAST, &q, sizeof q), 0);  // the XYZ profile
    const int32_t xyz = q.index;
    ASSERT_GE(xyz, 1);
    // Zeroed first, so that a number left by an earlier conversion cannot satisfy the check.
    gValueProfile = 0;
    job.run(kGammaSpace + " setcolorspace 0.2 0.4 0.6 setcolor 0 0 5 5 rectfill");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(gValueProfile, xyz);
    // The low five bits of a family are its component count: three here for XYZ, four further down
    // for CMYK.
    EXPECT_EQ(gValueFamily & 0x1F, 3u);
    // Separated output without the XYZ profile: the colour's CMYK values are the output's.
    setup("InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc");
    // Clears the flag that makes the page ask for XYZ. It is done after setup and before the
    // colour is set, because the conversion depends on it.
    pd.flags2 &= ~1u;
    uint32_t word = (8u << 23) | (1u << 4);
    ASSERT_EQ(devControl(ctx(), CC_RASTER_FORMAT, &word, sizeof word), 0);
    iccProfileData out{};
    ASSERT_EQ(devControl(ctx(), CC_QUERY_FIRST + 5, &out, sizeof out), 0);  // outputCMYK
    const int32_t cmyk = out.index;
    gValueProfile = 0;
    const std::string trace = job.run(kGammaSpace + " setcolorspace 0.3 0.5 0.7 setcolor 0 0 5 5 rectfill");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(gValueProfile, cmyk);
    EXPECT_EQ(gValueFamily & 0x1F, 4u);
    const ColourRecord& c = gsCurrent(ctx())->colour;
    char want[64];
    // The expected text is built from the graphics state's CMYK device values, so the fill in the
    // trace has to carry the very numbers that setcolor stored.
    std::snprintf(want, sizeof want, "DeviceCMYK fam=0x4 values=%04x,%04x,%04x,%04x", c.deviceValues[4], c.deviceValues[5],
                  c.deviceValues[6], c.deviceValues[7]);
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
}

// A compiled space of identity matrices over [0 1] with a D50 white.
CieSpace plainSpace(int32_t family) {
    CieSpace s{};
    s.family = family;
    // The low five bits of the family give the number of components.
    s.components = family & 0x1F;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::copy(identity, identity + 9, s.matrixABC);
    std::copy(identity, identity + 9, s.matrixLMN);
    for (int i = 0; i < 3; ++i) s.rangeABC[i] = s.rangeLMN[i] = CieRange{0, 1};
    s.white[0] = 0.9642f, s.white[1] = 1, s.white[2] = 0.8249f;
    return s;
}

// Owns the sample arrays that curve() points into. The object must outlive the IccCurve and its
// vectors must not be changed meanwhile.
struct Samples {
    std::vector<float> x, y;
    IccCurve curve(const IccCieOptions* o) {
        IccCurve c{x.data(), y.data(), int32_t(x.size()), false, false, 0};
        iccCurveAnalyse(o, &c);
        return c;
    }
};
// Spaces n samples evenly from 0 to 1 with both ends included, so n must be at least 2. For 19
// samples the step is 1/18.
Samples sampled(int n, double (*f)(double)) {
    Samples s;
    for (int i = 0; i < n; ++i) {
        s.x.push_back(float(i) / float(n - 1));
        s.y.push_back(float(f(s.x.back())));
    }
    return s;
}

// Calls the profile builder directly with hand-made curves, which allows options and values that
// the PostScript route of the other tests does not use.
TEST(IccBuildProfile, EightBitTableAndValuesHeldInRange) {
    VmContext* ctx = nullptr;
    gfxtest::TraceJob job;
    ctx = job.ctx();
    const IccCieOptions eight{0.005f, 19, 2, 0};
    Samples a = sampled(19, [](double x) { return x * x; });
    // The LMN curves have 38 samples against 19 for ABC, so the builder must go by each curve's
    // own count.
    Samples l = sampled(38, [](double x) { return 0.9 * x; });
    const IccCurve abc[3] = {a.curve(&eight), a.curve(&eight), a.curve(&eight)};
    const IccCurve lmn[3] = {l.curve(&eight), l.curve(&eight), l.curve(&eight)};
    const CieSpace space = plainSpace(FAM_CIEABC);
    uint8_t* bytes = nullptr;
    int32_t size = 0;
    ASSERT_EQ(iccBuildCieProfile(ctx, &eight, &space, FAM_CIEABC, abc, lmn, &bytes, &size), 0);
    const std::vector<uint8_t> p(bytes, bytes + size);
    // The builder hands over a block the caller must free through the same context, so it is
    // copied into a vector first.
    memFree(ctx, bytes);
    const std::vector<TagEntry> tags = tagTable(p);
    const TagEntry* a2b0 = findTag(tags, "A2B0");
    ASSERT_NE(a2b0, nullptr);
    EXPECT_EQ(sigText(be32(p, a2b0->offset)), "mft1");
    // One byte for each of three outputs at 6859 grid points is 20577. Input tables of 256 entries
    // take 768, and the 48-byte header with the output tables takes 816, in total 22161.
    EXPECT_EQ(a2b0->size, 3u * 19 * 19 * 19 + 256 * 3 + 816);
    expectIccdumpReads(p, "mft1");
    cmsHPROFILE h = cmsOpenProfileFromMem(p.data(), cmsUInt32Number(p.size()));
    ASSERT_NE(h, nullptr);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    cmsHTRANSFORM t = cmsCreateTransform(h, TYPE_RGB_8, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    for (int v : {0, 51, 128, 200, 255}) {
        const uint8_t in[3] = {uint8_t(v), uint8_t(255 - v), uint8_t(v / 2)};
        double out[3];
        cmsDoTransform(t, in, out, 1);
        // With identity matrices an output depends on its own input alone: squared by the ABC
        // curve, then scaled by 0.9. Input 255 gives 0.9. Both sides are halved so that the
        // tolerance is two steps of the 8-bit encoding.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i] / 2, 0.9 * std::pow(in[i] / 255.0, 2) / 2, 2.0 / 255) << v << " " << i;
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(xyz);
    cmsCloseProfile(h);
    // Results a document's procedures made up: no number escapes its field.
    Samples wild = sampled(19, [](double x) { return x < 0.3 ? std::nan("") : x < 0.6 ? 1e30 : -5.0; });
    Samples wildL = sampled(38, [](double x) { return x * 1e9; });
    // An ordinary curve sits between two wild ones, so good and bad values meet in the same table.
    const IccCurve wildABC[3] = {wild.curve(&kIccCieOptions), a.curve(&kIccCieOptions), wild.curve(&kIccCieOptions)};
    const IccCurve wildLMN[3] = {wildL.curve(&kIccCieOptions), l.curve(&kIccCieOptions), wildL.curve(&kIccCieOptions)};
    CieSpace odd = plainSpace(FAM_CIEABC);
    odd.black[0] = odd.black[1] = odd.black[2] = -1e20f;
    odd.white[0] = 1e20f;
    ASSERT_EQ(iccBuildCieProfile(ctx, &kIccCieOptions, &odd, FAM_CIEABC, wildABC, wildLMN, &bytes, &size), 0);
    const std::vector<uint8_t> q(bytes, bytes + size);
    memFree(ctx, bytes);
    EXPECT_EQ(tagNames(tagTable(q)), "desc,cprt,rXYZ,gXYZ,bXYZ,rTRC,gTRC,bTRC,A2B0,wtpt,bkpt");
    cmsHPROFILE hq = cmsOpenProfileFromMem(q.data(), cmsUInt32Number(q.size()));
    EXPECT_NE(hq, nullptr);
    if (hq) cmsCloseProfile(hq);
    // Spaces of four inputs or a table are not written.
    const CieSpace def = plainSpace(FAM_CIEDEF);
    EXPECT_EQ(iccBuildCieProfile(ctx, &kIccCieOptions, &def, FAM_CIEDEF, abc, lmn, &bytes, &size), E_limitcheck);
    // The pointer still held the freed block of the call before. A refused build must set it to
    // null, or a caller that frees on failure would free that block twice.
    EXPECT_EQ(bytes, nullptr);
}

// An identity is reported as a fitting gamma too, with both flags set. A curve that fits neither
// must still evaluate correctly by its samples.
TEST(IccCurveAnalysis, KindsAndEvaluation) {
    struct Case {
        const char* name;
        double (*f)(double);
        bool identity, gamma;
        float gammaValue;
    };
    const Case cases[] = {
        {"identity", [](double x) { return x; }, true, true, 1},
        {"within the tolerance", [](double x) { return x + 0.004; }, true, true, 1},
        {"gamma 2.2", [](double x) { return std::pow(x, 2.2); }, false, true, 2.2f},
        {"gamma 0.45", [](double x) { return std::pow(x, 0.45); }, false, true, 0.45f},
        {"linear, not a gamma", [](double x) { return 0.5 * x + 0.25; }, false, false, 0},
        {"negative results", [](double x) { return x - 0.5; }, false, false, 0},
    };
    for (const Case& c : cases) {
        float x[19], y[19];
        for (int i = 0; i < 19; ++i) {
            x[i] = float(i) / 18;
            y[i] = float(c.f(x[i]));
        }
        IccCurve curve{x, y, 19, false, false, 0};
        iccCurveAnalyse(&kIccCieOptions, &curve);
        EXPECT_EQ(curve.identity, c.identity) << c.name;
        EXPECT_EQ(curve.gammaFits, c.gamma) << c.name;
        // The gamma's value is checked just for true power curves, since an identity is evaluated
        // without it.
        if (c.gamma && !c.identity) {
            EXPECT_NEAR(curve.gamma, c.gammaValue, 0.005) << c.name;
        }
        // Between and beyond the samples.
        for (float at : {0.0f, 0.3f, 0.5f, 0.97f})
            EXPECT_NEAR(iccCurveEval(&curve, at), c.identity ? at : c.f(at), 0.01) << c.name << " " << at;
    }
    // A curve without samples stands for a missing decode procedure. It counts as the identity and
    // must return its argument exactly, not merely close to it.
    IccCurve absent{nullptr, nullptr, 0, false, false, 0};
    iccCurveAnalyse(&kIccCieOptions, &absent);
    EXPECT_TRUE(absent.identity);
    EXPECT_EQ(iccCurveEval(&absent, 0.7f), 0.7f);
}

TEST(IccAdaptation, BradfordTakesTheWhiteToD50) {
    const float whites[][3] = {{0.9505f, 1.0f, 1.089f}, {1.0985f, 1.0f, 0.3558f}, {0.9642f, 1.0f, 0.8249f}};
    // A white off D50 by the tolerance itself is adapted (the bound is the tolerance less 2^-23).
    float off[9];
    const float nearD50[3] = {0.9642f, 1.0f, 0.8249f + 0.005f};
    // The tolerance passed is the difference as floats compute it, since adding and subtracting
    // 0.005f need not return exactly that number. Element 8 is the Z scale, which is 1 only when
    // the white was left alone.
    iccBradfordToD50(nearD50, std::fabs(nearD50[2] - 0.8249f), off);
    EXPECT_NE(off[8], 1.0f);
    // A millionth more tolerance puts the same white inside the bound, and the identity comes
    // back.
    iccBradfordToD50(nearD50, std::fabs(nearD50[2] - 0.8249f) + 1e-6f, off);
    EXPECT_EQ(off[8], 1.0f);
    for (const auto& w : whites) {
        float m[9], out[3];
        iccBradfordToD50(w, 0.005f, m);
        cieMatrixApply(out, m, w);
        EXPECT_NEAR(out[0], 0.9642, 1e-4);
        EXPECT_NEAR(out[1], 1.0, 1e-4);
        EXPECT_NEAR(out[2], 0.8249, 1e-4);
    }
    // The adaptation of a space's white point, and of a space without one.
    gfxtest::TraceJob job;
    // The array is left on the stack as the operand that vmArg reads, and it stays there until the
    // checks on its compiled space are done.
    job.job().run("[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] >>]");
    IccAdaptation a{};
    const VmValue space = vmArg(job.ctx(), 0);
    ASSERT_EQ(iccAdaptToD50(job.ctx(), &kIccCieOptions, space, FAM_CIEABC, &a), 0);
    ASSERT_NE(a.space, nullptr);
    float white[3];
    cieMatrixApply(white, a.matrix, a.space->white);
    EXPECT_NEAR(white[2], 0.8249, 1e-4);
    EXPECT_EQ(iccAdaptToD50(job.ctx(), &kIccCieOptions, nameSystem(job.ctx(), SN_DeviceRGB), FAM_RGB, &a), E_typecheck);
    job.job().clearStack();
    // The product applies its second matrix first.
    const float scale[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
    // Matrices are stored by columns, as in PostScript. The fourth number of shear is therefore
    // what y adds to x, not what x adds to y.
    const float swap[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
    const float shear[9] = {1, 0, 0, 1, 1, 0, 0, 0, 1};  // x -> (x + y, y, z)
    float ab[9], v[3];
    iccMatrixProduct(swap, shear, ab);
    const float in[3] = {1, 2, 3};
    cieMatrixApply(v, ab, in);
    EXPECT_EQ(v[0], 2);  // shear gives (3, 2, 3), swap (2, 3, 3)
    EXPECT_EQ(v[1], 3);
    iccMatrixProduct(scale, swap, ab);
    cieMatrixApply(v, ab, in);
    // The swap turns (1, 2, 3) into (2, 1, 3), and doubling makes the first value 4.
    EXPECT_EQ(v[0], 4);
}

}  // namespace

// The CMYK values of the trace's last fill colour, as ink of 0 to 255.
std::vector<int> fillInk(const std::string& trace) {
    // Searches from the end, because a trace can hold several fills and the last one is wanted.
    const size_t at = trace.rfind("DeviceCMYK fam=0x4 values=");
    std::vector<int> ink;
    if (at == std::string::npos) return ink;
    unsigned v[4];
    if (std::sscanf(trace.c_str() + at, "DeviceCMYK fam=0x4 values=%x,%x,%x,%x", &v[0], &v[1], &v[2], &v[3]) != 4)
        return ink;
    // Trace values count light, not ink, with 65534 as full: 65534 becomes ink 0 and 0 becomes
    // 255. The inner min keeps a value of 65535 from wrapping below zero.
    for (unsigned x : v) ink.push_back(int(std::min(65534u, 65534u - std::min(x, 65534u)) >> 8));
    return ink;
}

TEST_F(FromCieTest, CieColoursGoThroughTheProfileMadeOfTheirSpace) {
    setup(kStandard);
    const int before = entries();
    const std::string trace = job.run(kGammaSpace + " setcolorspace 0.2 0.4 0.6 setcolor 0 0 5 5 rectfill");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    ASSERT_EQ(entries(), before + 1);  // the profile of the space
    // Entries are numbered from 1, so the new one is the old count plus one.
    const std::vector<uint8_t> profile = bytesOf(before + 1);
    ASSERT_EQ(sigText(be32(profile, 16)), "RGB ");
    // The products are cut off, not rounded: 0.2 * 65534 = 13106.8 becomes 13106.
    const std::vector<uint16_t> in = {uint16_t(0.2 * 65534), uint16_t(0.4 * 65534), uint16_t(0.6 * 65534)};
    const std::vector<int> want = toCmyk(profile, TYPE_RGB_16, in, 1);
    const std::vector<int> got = fillInk(trace);
    ASSERT_EQ(got.size(), 4u) << trace;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1) << i << "\n" << trace;
    // Without generated profiles (as after a restore) the rendering
    // dictionary gives the colour and no profile is made.
    int32_t block = 0;
    devControl(ctx(), CC_RESTORE, &block, 0);
    const int after = entries();
    job.run(kGammaSpace + " setcolorspace 0.2 0.4 0.6 setcolor 0 0 5 5 rectfill");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    EXPECT_EQ(entries(), after);
}

// Sets the profile number of the current colour, as the PDF reader does for
// an ICC space painted in a CIE-based alternate.
int opTag(VmContext* ctx, VmOperator*) {
    // An empty stack and an operand that is not an integer both give typecheck, and the stack is
    // left as it was.
    if (!vmHas(ctx, 1) || !vmIsInt(vmArg(ctx, 0))) return E_typecheck;
    gsCurrent(ctx)->colour.profileIndex = vmIntOf(vmArg(ctx, 0));
    vmPop(ctx, 1);
    return 0;
}

TEST_F(FromCieTest, ACieColourWithAProfileHandsItsComponentsToThatProfile) {
    setup(kStandard);
    vmDefineHostOperator(ctx(), "_tag", opTag, 0);
    iccProfileData q{};
    ASSERT_EQ(devControl(ctx(), CC_QUERY_FIRST + 7, &q, sizeof q), 0);  // inputRGB
    ASSERT_GE(q.index, 1);
    // Components over their ranges, not through the procedures (which give 0).
    const std::string space =
        "[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] /DecodeABC [{pop 0} {pop 0} {pop 0}] "
        "/WhitePoint [0.9642 1 0.8249] >>]";
    job.run(space + " setcolorspace");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    const int before = entries();
    gValueProfile = 0;
    // The profile number is set after setcolorspace and before setcolor, so that the colour's
    // conversion finds it.
    job.run(std::to_string(q.index) + " _tag 50 0 127 setcolor 0 0 5 5 rectfill");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    const ColourRecord& c = gsCurrent(ctx())->colour;
    // The components' places in their ranges, on a scale of 65534: 50 in 0 to 100 is one half,
    // 32767; 0 in -128 to 127 is 128/255, 32895; 127 is the upper end. Through the decode
    // procedures all three inputs would have come out as 0.
    const uint16_t want[3] = {uint16_t(0.5 * 65534), uint16_t(128.0 / 255 * 65534), 65534};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.deviceValues[DV_RED + i], want[i]) << i;
        EXPECT_EQ(c.familyValues[i], want[i]) << i;
    }
    EXPECT_EQ(gValueProfile, q.index);
    EXPECT_EQ(entries(), before);  // its own profile: none is made
}

TEST_F(FromCieTest, APageAskingForXyzTakesTheAdaptedXyzOfTheColour) {
    putFile(ctx(), "%ram%xyz.icc", xyzProfile());
    setup("XYZ=%ram%xyz.icc;InputRGB=%ram%srgb.icc;OutputCMYK=%ram%cmyk.icc");
    // The flag that the separated-output test clears. It must be set here, or the colour would not
    // be handed over as XYZ.
    ASSERT_TRUE(pd.flags2 & 1u);
    // A white other than D50: XYZ is adapted to D50, then halved.
    const std::string space =
        "[/CIEBasedABC << /MatrixLMN [0.9505 0 0 0 1 0 0 0 1.089] /WhitePoint [0.9505 1 1.089] >>]";
    job.run(space + " setcolorspace 1 1 1 setcolor");
    ASSERT_EQ(job.lastError(), "") << job.job().messages;
    const ColourRecord& c = gsCurrent(ctx())->colour;
    // Full components give the space's own white, which adaptation moves to the D50 white. Its Y
    // of 1, halved, is stored near 32767.
    const double want[3] = {0.9642 / 2, 0.5, 0.8249 / 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(c.deviceValues[DV_RED + i], want[i] * 65534, 8) << i;
        EXPECT_NEAR(c.familyValues[i], want[i] * 65534, 8) << i;
    }
    // Black stays black, mid grey its adapted half.
    job.run("0 0 0 setcolor");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(gsCurrent(ctx())->colour.deviceValues[DV_RED + i], 0) << i;
}
