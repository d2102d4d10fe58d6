// The capture of CIE-based spaces' decode procedures through "dist_capture_cie".
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include <lcms2.h>

#include "distcieprivate.h"
#include "distiller2.h"
#include "distshading.h"
#include "layerjob.h"
#include "paintfixture.h"
#include "pdfcheck.h"

namespace {

// The host operator below gets just the context and the operator, so it finds the page content to
// capture into through this global. The fixture sets it on construction and clears it on
// destruction. Two live fixtures would therefore share the later one's content, and clearing
// either would leave the other with null, which is why the tests build their fixtures one after
// another in separate scopes.
DistContent* gCie = nullptr;
int opCaptureCie(VmContext* ctx, VmOperator*) { return distCaptureCie(ctx, gCie); }

// Calls the capture function directly on a bare page through a private operator name, so these
// tests don't depend on the job layer. Code run through the fixture captures with "space /Family
// tcie", after which the C++ side looks the result up in the state inherited from the base.
class Cie : public painttest::Paint {
public:
    Cie() {
        content = page();
        gCie = content;
        EXPECT_EQ(vmDefineHostOperator(ctx(), "tcie", opCaptureCie, 0), 0);
    }
    // The body runs before the base class is torn down, so the context is still usable here. The
    // operator's name leaves systemdict before the global becomes null, so no later lookup of the
    // name can reach the operator without its content.
    ~Cie() {
        VmContext* c = ctx();
        dictUndef(c, c->g->systemdict, nameFromCString(c, "tcie"));
        distFreeShadingStores(c, &state);
        gCie = nullptr;
    }
    // Runs the code and gives the name of the PostScript error it raised. An empty string stands
    // for success, which is what the tests compare with.
    std::string err(const std::string& code) {
        // Without this, the message of an earlier run on the same fixture could be taken for this
        // run's error.
        job.job().messages.clear();
        run(code);
        return job.lastError();
    }
    // The keys of the capture of the space the code defines as /s, sorted, and their samples.
    VmDict* capture(const std::string& space) {
        // The evaluated space is a reference of its own and is released once the lookup is done.
        // The dictionary returned is not: callers treat it as borrowed from the state, and one who
        // needs it beyond the next capture must add a reference first.
        const VmValue s = eval(space);
        VmDict* d = distFindCieCapture(ctx(), &state, s);
        objRelease(ctx(), s);
        return d;
    }
    // Joins the first character of each name key, so a dictionary with the keys A, L, M and N
    // gives "ALMN" whatever order the slots have. A null dictionary gives an empty string, so a
    // missing capture shows as a failed comparison and not as a crash.
    std::string keys(VmDict* d) {
        std::string k;
        // The loop walks raw slots up to the capacity, not the count, because entries can lie
        // anywhere in the storage. The name test passes over slots that hold no name key.
        for (uint32_t i = 0; d && i < d->storage->capacity; ++i)
            if (vmIsName(d->storage->keys[i])) k += std::string(nameText(d->storage->keys[i]), 1);
        std::sort(k.begin(), k.end());
        return k;
    }
    // Reads one key's string as packed native floats. The inputs of the procedure come first and
    // its outputs follow, so with 9 samples input i is at [i] and output i at [9 + i]; with 18
    // samples the outputs start at [18]. A null dictionary or a value that is no string gives an
    // empty vector, which the callers' size checks then report.
    static std::vector<float> samples(VmDict* d, VmContext* ctx, char key) {
        const char text[2] = {key, 0};
        const VmValue v = d ? dictGet(ctx, d, nameFromCString(ctx, text)) : VM_EMPTY;
        std::vector<float> out;
        if (!vmIsType(v, VT_STRING)) return out;
        out.resize(size_t(vmStr(v)->h.length / 4));
        // The string's bytes need not be aligned for float, so they are copied and not read
        // through a cast pointer.
        std::memcpy(out.data(), vmStr(v)->chars, out.size() * 4);
        return out;
    }
    DistContent* content = nullptr;
};

const char* kWhite = "/WhitePoint [0.9505 1 1.089]";

TEST(CieCapture, KeysOfEachFamily) {
    struct Case {
        std::string space;
        const char* family;
        const char* keys;
    };
    const std::string w = kWhite;
    const std::string table = "/Table [2 2 2 [<000000 000000 000000 000000> <ffffff ffffff ffffff ffffff>]]";
    // The keys show which stages a family has: one component and LMN for A, three and LMN for ABC,
    // and DEF in front of these for a table space. Stages without a Decode entry in the dictionary
    // are expected in the capture as well.
    const Case cases[] = {
        {"[/CIEBasedA << /DecodeA { 2.2 exp } " + w + " >>]", "CIEBasedA", "ALMN"},
        {"[/CIEBasedABC << /DecodeABC [{ } { } { }] " + w + " >>]", "CIEBasedABC", "ABCLMN"},
        {"[/CIEBasedDEF << /RangeHIJ [0 1 0 1 0 1] " + table + " " + w + " >>]", "CIEBasedDEF", "ABCDEFLMN"},
    };
    for (const Case& c : cases) {
        Cie j;
        ASSERT_EQ(j.err("/s " + c.space + " def s /" + c.family + " tcie"), "") << c.space;
        VmDict* d = j.capture("s");
        ASSERT_NE(d, nullptr) << c.space;
        EXPECT_EQ(j.keys(d), c.keys) << c.space;
        // 9 samples of the first stage, 18 of the second.
        const bool table2 = std::string(c.family) == "CIEBasedDEF";
        // The counts are doubled because inputs and outputs are both stored: 2 * 9 = 18 floats for
        // a first stage, 2 * 18 = 36 for a later one. A is the first stage of the A and ABC
        // families, but follows the table in DEF, hence 36 there.
        EXPECT_EQ(Cie::samples(d, j.ctx(), 'A').size(), table2 ? 36u : 18u);
        EXPECT_EQ(Cie::samples(d, j.ctx(), 'L').size(), 36u);
    }
}

TEST(CieCapture, SamplesOfTheProcedures) {
    Cie j;
    // The ranges are chosen to tell the cases apart: A runs over [0 2], so it leaves the unit
    // interval, M starts below zero, and N has equal ends.
    ASSERT_EQ(j.err("/s [/CIEBasedA << /DecodeA { 2.2 exp } /RangeA [0 2] /RangeLMN [0 1 -1 1 0.5 0.5] " +
                    std::string(kWhite) + " >>] def s /CIEBasedA tcie"),
              "");
    VmDict* d = j.capture("s");
    const std::vector<float> a = Cie::samples(d, j.ctx(), 'A');
    ASSERT_EQ(a.size(), 18u);
    EXPECT_EQ(a[0], 0.0f) << "the first input is the range's minimum";
    EXPECT_FLOAT_EQ(a[8], 2.0f) << "the last is min + 8 steps";
    for (int i = 0; i < 9; ++i) {
        // Nine samples over [0 2] are 2 / 8 = 0.25 apart. The last output is 2 to the power 2.2,
        // about 4.59, so this also checks that outputs beyond 1 are stored unclamped.
        EXPECT_FLOAT_EQ(a[size_t(i)], 0.25f * float(i));
        EXPECT_NEAR(a[size_t(9 + i)], std::pow(0.25 * i, 2.2), 1e-4) << i;
    }
    // No DecodeLMN: the outputs are the inputs; a range of no width gives its minimum throughout.
    const std::vector<float> m = Cie::samples(d, j.ctx(), 'M'), n = Cie::samples(d, j.ctx(), 'N');
    ASSERT_EQ(m.size(), 36u);
    EXPECT_EQ(m[0], -1.0f);
    // Eighteen samples make 17 steps of 2 / 17 from -1, so index 17 is the range's maximum and
    // index 18 is already the first output.
    EXPECT_FLOAT_EQ(m[17], 1.0f);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(m[size_t(18 + i)], m[size_t(i)]);
        EXPECT_EQ(n[size_t(i)], 0.5f);
        EXPECT_EQ(n[size_t(18 + i)], 0.5f);
    }
}

TEST(CieCapture, IntegerResultsAndASecondCapture) {
    Cie j;
    // The procedure drops its input and leaves the integer 1, not a real, so the nine outputs must
    // have been converted to float before they were packed.
    ASSERT_EQ(j.err("/s [/CIEBasedA << /DecodeA { pop 1 } " + std::string(kWhite) + " >>] def s /CIEBasedA tcie"), "");
    VmDict* first = j.capture("s");
    ASSERT_NE(first, nullptr);
    const std::vector<float> a = Cie::samples(first, j.ctx(), 'A');
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[size_t(9 + i)], 1.0f);
    // The extra reference keeps the first dictionary allocated after it is replaced. Otherwise its
    // memory could be reused for the second one, and comparing the two addresses would prove
    // nothing.
    objAddRef(vmVal(first));
    ASSERT_EQ(j.err("s /CIEBasedA tcie"), "");
    VmDict* second = j.capture("s");
    EXPECT_NE(second, first) << "the second capture replaces the first";
    // One entry after two captures of the same space: the second took the place of the first and
    // was not added beside it.
    EXPECT_EQ(j.state.cieCaptures->storage->count, 1u);
    // Balances the reference added above.
    objRelease(j.ctx(), vmVal(first));
}

TEST(CieCapture, Errors) {
    struct Case {
        const char* code;
        const char* error;
    };
    // The operator takes the space below the family name. One operand alone is an underflow; a
    // family outside the CIE-based ones, a space that is no array and a family that is no name are
    // type errors. In the last two cases the error comes from sampling: the procedure either
    // leaves no result on the stack or leaves a string where a number is needed.
    const Case cases[] = {
        {"/CIEBasedA tcie", "stackunderflow"},
        {"[/CIEBasedA << /WhitePoint [1 1 1] >>] /DeviceRGB tcie", "typecheck"},
        {"5 /CIEBasedA tcie", "typecheck"},
        {"[/CIEBasedA << /WhitePoint [1 1 1] >>] 3 tcie", "typecheck"},
        {"[/CIEBasedA << /DecodeA { pop } /WhitePoint [1 1 1] >>] /CIEBasedA tcie", "stackunderflow"},
        {"[/CIEBasedA << /DecodeA { pop (x) } /WhitePoint [1 1 1] >>] /CIEBasedA tcie", "typecheck"},
    };
    for (const Case& c : cases) {
        // A failed PostScript operator leaves its operands on the stack, so each case gets a new
        // context. The underflow case in particular needs a stack that starts empty.
        Cie j;
        EXPECT_EQ(j.err(c.code), c.error) << c.code;
    }
}

}  // namespace

namespace {

// What a captured space becomes: the colour-space object's value as written, or the result code.
struct Written {
    // Zero is success. On another result the text stays empty, because nothing is written then.
    int result = 0;
    std::string text;
    DistCieRange ranges[3] = {};
};

// Defines the space as /s, captures it unless told not to, converts it and reads the written
// objects back as text. A family other than CIEBasedA goes to the ABC conversion, so DEF and DEFG
// spaces can't be passed here.
Written asPdf(Cie& j, const std::string& space, const char* family, bool capture = true) {
    Written w;
    const std::string code = capture ? "/s " + space + " def s /" + family + " tcie" : "/s " + space + " def";
    EXPECT_EQ(j.err(code), "") << space;
    const VmValue s = j.eval("s");
    DistObject* o = distNewObject(j.ctx(), &j.state);
    // Stays null where the space needs no stream of its own, as with the calibrated families; a
    // profile sets it.
    DistObject* stream = nullptr;
    w.result = std::string(family) == "CIEBasedA" ? distCieToPdfA(j.ctx(), j.content, s, o, &stream, w.ranges)
                                                 : distCieToPdfABC(j.ctx(), j.content, s, o, &stream, w.ranges);
    objRelease(j.ctx(), s);
    // The objects are written only after a successful conversion, and have to be written before
    // they can be read back by number.
    if (w.result == 0) {
        EXPECT_EQ(distWriteObject(j.ctx(), j.content, o), 0);
        w.text = j.object(o->number);
        if (stream) {
            EXPECT_EQ(distWriteObject(j.ctx(), j.content, stream), 0);
            // The stream's object is appended to the space's, so one search covers the array, the
            // stream's dictionary and its data.
            w.text += "\n" + j.object(stream->number);
        }
    }
    return w;
}

bool has(const std::string& text, std::string piece) {
    // Lets the tables below spell pieces readably although the writer puts no blank before "[" or
    // "/": "/Alternate /DeviceGray" is searched as "/Alternate/DeviceGray". Only the blank is
    // erased from the by-value copy of the piece, and the text searched is left alone. Other
    // blanks, as in "/CS0 cs", must match.
    for (const char* blank : {" [", " /"})
        for (size_t at; (at = piece.find(blank)) != std::string::npos;) piece.erase(at, 1);
    return text.find(piece) != std::string::npos;
}

// The Lab formula in DecodeLMN. Its 18 samples of each cube follow the formula within the tolerance
// only where the cube stays small: the white point's X and Z are small here.
const std::string kLabDecode =
    "/DecodeLMN [{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.1 mul} bind "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse} bind "
    "{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.1 mul} bind] "
    "/RangeLMN [-0.2 1.3 0 1 -0.5 1.7] /MatrixABC [1 1 1 1 0 0 0 0 -1] /WhitePoint [0.1 1 0.1]";

TEST(CieSpaces, CalibratedAndLabSpaces) {
    struct Case {
        std::string space;
        const char* family;
        int result;
        std::vector<const char*> pieces;
        std::vector<const char*> absent;
        std::vector<DistCieRange> ranges;
    };
    const std::string w = kWhite;
    // The gray cases vary one thing at a time. The first has a power law, MatrixA equal to the
    // white point and room for its Z of 1.089, and becomes CalGray. The third lacks just the
    // RangeLMN and the fourth has just another MatrixA, and both become profiles. An identity
    // DecodeA stays CalGray but leaves out the Gamma entry.
    const Case cases[] = {
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] /RangeLMN [0 1 0 1 0 1.1] " + w + " >>]",
         "CIEBasedA", 0,
         {"[/CalGray", "/Gamma 2.2", "/WhitePoint [0.9505 1 1.089]"}, {"/BlackPoint"}, {{0, 1, 0, 1}}},
        {"[/CIEBasedA << /DecodeA { } /MatrixA [0.9505 1 1.089] /RangeLMN [0 1 0 1 0 1.1] " + w + " >>]", "CIEBasedA",
         0, {"[/CalGray"},
         {"/Gamma"}, {{0, 1, 0, 1}}},
        // The white point's Z beyond RangeLMN would be clipped, MatrixA other than the white point: a profile.
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] " + w + " >>]", "CIEBasedA", 0,
         {"[/ICCBased", "/Alternate /DeviceGray", "/N 1"}, {"/CalGray"}, {{0, 1, 0, 1}}},
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.5 1 1] /RangeLMN [0 1 0 1 0 1.1] " + w + " >>]", "CIEBasedA",
         0, {"[/ICCBased"}, {"/CalGray"}, {}},
        {"[/CIEBasedABC << /DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] "
         "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] /RangeLMN [0 1 0 1 0 1.1] " + w +
             " >>]",
         "CIEBasedABC", 0, {"[/CalRGB", "/Gamma [2.2 2.2 2.2]", "/Matrix [0.4124 0.2126 0.0193"}, {}, {}},
        // Built as Lab: Lab with unchanged ranges.
        {"[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] "
         "/DecodeABC [{16 add 116 div} bind {500 div} bind {200 div} bind] " + kLabDecode + " >>]",
         "CIEBasedABC", 0, {"[/Lab", "/Range [-128 127 -128 127]"}, {"/Gamma"},
         {{0, 100, 0, 100}, {-128, 127, -128, 127}, {-128, 127, -128, 127}}},
        // Normalised Lab: the decode procedures scale [0 1] into L*, a*, b* first.
        {"[/CIEBasedABC << /DecodeABC [{100 mul 16 add 116 div} bind {255 mul 128 sub 500 div} bind "
         "{255 mul 128 sub 200 div} bind] " + kLabDecode + " >>]",
         "CIEBasedABC", 0, {"[/Lab", "/Range [-127 128 -127 128]"}, {},
         {{0, 1, 0, 100}, {0, 1, -127, 128}, {0, 1, -127, 128}}},
        // An ICCProfile entry is written as it is, without a capture.
        {"[/CIEBasedA << /ICCProfile (abcd) " + w + " >>]", "CIEBasedA", 0,
         {"[/ICCBased", "/Alternate /DeviceGray", "/N 1", "stream\nabcd"}, {}, {{0, 1, 0, 1}}},
    };
    for (const Case& c : cases) {
        Cie j;
        // The capture flag is derived from the space's text, so a case with an ICCProfile entry
        // shows that the conversion succeeds with no samples to work from.
        const bool capture = c.space.find("ICCProfile") == std::string::npos;
        const Written out = asPdf(j, c.space, c.family, capture);
        ASSERT_EQ(out.result, c.result) << c.space;
        for (const char* p : c.pieces) EXPECT_TRUE(has(out.text, p)) << p << " in " << out.text;
        for (const char* p : c.absent) EXPECT_FALSE(has(out.text, p)) << p << " in " << out.text;
        // A case checks as many components as it lists; an empty list checks none. The source pair
        // is the range of the PostScript operands, and the written pair is the range they are
        // mapped to in the PDF, as with L* from [0 1] to [0 100].
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_FLOAT_EQ(out.ranges[i].sourceMin, c.ranges[i].sourceMin) << c.space << " " << i;
            EXPECT_FLOAT_EQ(out.ranges[i].sourceMax, c.ranges[i].sourceMax) << c.space << " " << i;
            EXPECT_FLOAT_EQ(out.ranges[i].writtenMin, c.ranges[i].writtenMin) << c.space << " " << i;
            EXPECT_FLOAT_EQ(out.ranges[i].writtenMax, c.ranges[i].writtenMax) << c.space << " " << i;
        }
    }
}

TEST(CieSpaces, RangesOutsideTheAdapterAndSpacesNeverCaptured) {
    Cie j;
    // Not a calibrated space: ranges written as [0 1] outside the adapter.
    const Written out = asPdf(j, "[/CIEBasedABC << /RangeABC [0 2 0 2 0 2] /DecodeABC [{ sin } { } { }] " +
                                     std::string(kWhite) + " >>]",
                              "CIEBasedABC");
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(has(out.text, "[/ICCBased")) << out.text;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out.ranges[i].sourceMax, 2.0f);
        EXPECT_EQ(out.ranges[i].writtenMin, 0.0f);
        EXPECT_EQ(out.ranges[i].writtenMax, 1.0f);
    }
    // The fixture still holds the capture made above, but of a different space. This one has no
    // samples, and the conversion reports that as a limitcheck.
    EXPECT_EQ(asPdf(j, "[/CIEBasedA << /DecodeA { 2 exp } " + std::string(kWhite) + " >>]", "CIEBasedA", false).result,
              E_limitcheck);
}

}  // namespace

// --- Profiles made from the captured samples -------------------------------------------------------

namespace {

using Bytes = std::vector<uint8_t>;

struct Made {
    // A nonzero result comes with an empty text and an empty profile.
    int result = 0;
    std::string text;  // the colour space's object, then the stream's dictionary
    Bytes profile;
};

// Like asPdf, but for the four families, and it separates the profile's bytes from the stream's
// dictionary. Since the space is captured here without exception, spaces that must stay uncaptured
// need another path.
Made profileOf(Cie& j, const std::string& space, const char* family) {
    Made m;
    EXPECT_EQ(j.err("/s " + space + " def s /" + family + " tcie"), "") << space;
    const VmValue s = j.eval("s");
    DistObject* o = distNewObject(j.ctx(), &j.state);
    DistObject* stream = nullptr;
    DistCieRange ranges[3];
    const std::string f = family;
    if (f == "CIEBasedA") m.result = distCieToPdfA(j.ctx(), j.content, s, o, &stream, ranges);
    else if (f == "CIEBasedABC") m.result = distCieToPdfABC(j.ctx(), j.content, s, o, &stream, ranges);
    else if (f == "CIEBasedDEF") m.result = distCieToPdfDEF(j.ctx(), j.content, s, o, &stream);
    else m.result = distCieToPdfDEFG(j.ctx(), j.content, s, o, &stream);
    objRelease(j.ctx(), s);
    if (m.result) return m;
    EXPECT_EQ(distWriteObject(j.ctx(), j.content, o), 0);
    m.text = j.object(o->number);
    // A calibrated space has no stream, so the profile stays empty and a caller that expects one
    // fails on its size.
    if (!stream) return m;
    EXPECT_EQ(distWriteObject(j.ctx(), j.content, stream), 0);
    const std::string body = j.object(stream->number);
    // The first "stream" keyword followed by a line feed ends the dictionary. The data starts 7
    // characters later, which is the length of that marker.
    const size_t at = body.find("stream\n");
    EXPECT_NE(at, std::string::npos);
    m.text += "\n" + body.substr(0, at);
    const std::string data = body.substr(at + 7);
    if (data.size() < 4) return m;
    // An ICC profile starts with its own size as a big-endian number. Cutting there drops the
    // end-of-stream text that follows the data in the object. The casts to uint8_t matter because
    // char may be signed, and a byte of 0x80 or more would otherwise spread its sign bit over the
    // result.
    const uint32_t size = uint32_t(uint8_t(data[0])) << 24 | uint32_t(uint8_t(data[1])) << 16 |
                          uint32_t(uint8_t(data[2])) << 8 | uint32_t(uint8_t(data[3]));
    EXPECT_LE(size, data.size());
    // The smaller of the two sizes keeps the copy within the data when the header claims more than
    // there is.
    m.profile.assign(data.begin(), data.begin() + std::min<size_t>(size, data.size()));
    return m;
}

// A read past the end gives 0 instead of touching memory outside the vector, so a truncated
// profile fails a comparison and does not crash the test.
uint32_t be32(const Bytes& b, size_t at) {
    return at + 4 > b.size() ? 0
                             : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
uint32_t be16(const Bytes& b, size_t at) { return at + 2 > b.size() ? 0 : uint32_t(b[at]) << 8 | b[at + 1]; }

struct Tag {
    std::string sig;
    uint32_t offset, size;
};
// The tag count follows the 128-byte ICC header, and the entries of signature, offset and size
// start at 132 with 12 bytes each; the third is at 132 + 24 = 156. The loop also ends where the
// file does, so a count too large for the data can't run on.
std::vector<Tag> directory(const Bytes& b) {
    std::vector<Tag> tags;
    const uint32_t n = be32(b, 128);
    for (uint32_t i = 0; i < n && 132 + 12 * i + 12 <= b.size(); ++i) {
        const size_t at = 132 + 12 * size_t(i);
        tags.push_back({std::string(b.begin() + long(at), b.begin() + long(at) + 4), be32(b, at + 4), be32(b, at + 8)});
    }
    return tags;
}
std::string signatures(const Bytes& b) {
    std::string s;
    for (const Tag& t : directory(b)) s += (s.empty() ? "" : " ") + t.sig;
    return s;
}
// The pointer leads into the caller's vector and is valid as long as that vector is, so callers
// keep the directory in a named variable.
const Tag* tagOf(const std::vector<Tag>& tags, const char* sig) {
    for (const Tag& t : tags)
        if (t.sig == sig) return &t;
    return nullptr;
}
// The tag would point into a directory freed at the end of the statement.
const Tag* tagOf(std::vector<Tag>&&, const char*) = delete;
// Needs no pointer after the call, so the directory can be local.
bool hasTag(const Bytes& b, const char* sig) {
    const std::vector<Tag> tags = directory(b);
    return tagOf(tags, sig) != nullptr;
}

// The profile's layout: elements in directory order, each right after the one before, the size in
// the header the file's.
void expectLayout(const Bytes& b) {
    // A fatal assertion in a helper ends the helper, not the test that called it. It stands first
    // because the string comparisons below take iterators at fixed offsets.
    ASSERT_GE(b.size(), 132u);
    EXPECT_EQ(be32(b, 0), b.size());
    // The header fields in order: ICC version 2.1, the input device class, XYZ as the connection
    // space, and the file signature that ICC demands at offset 36.
    EXPECT_EQ(be32(b, 8), 0x02100000u);
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "scnr");
    EXPECT_EQ(std::string(b.begin() + 20, b.begin() + 24), "XYZ ");
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "acsp");
    EXPECT_EQ(std::string(b.begin() + 80, b.begin() + 84), "TULN");
    const std::vector<Tag> tags = directory(b);
    // The first element must start right behind the directory: with 4 tags that is 132 + 48 = 180.
    // Adding up the sizes then has to give the next offset and, after the last element, the file's
    // size, so any gap, overlap or padding shows.
    uint32_t at = 132 + 12 * uint32_t(tags.size());
    for (const Tag& t : tags) {
        EXPECT_EQ(t.offset, at) << t.sig;
        at += t.size;
    }
    EXPECT_EQ(at, b.size());
}

const std::string kD65 = "/WhitePoint [0.9505 1 1.089]";

TEST(CieProfiles, TagSetsAndElements) {
    struct Case {
        const char* what;
        std::string space;
        const char* family;
        const char* header;
        const char* tags;
        const char* desc;
    };
    // The choice of tags follows from what the samples need. Curves and a matrix suffice while the
    // first stage stays in [0 1] and the LMN stage does nothing; otherwise A2B0 joins them. A
    // Table that merely passes its channels through is dropped, yet the description still names
    // DEF. Four inputs have no matrix form, so DEFG gets the lookup table alone.
    const Case cases[] = {
        {"A whose MatrixA is not the white point: the gray LUT set",
         "[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.5 1 1] /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedA", "GRAY", "desc cprt kTRC A2B0 wtpt", "PostScript CIEBasedA CSA Profile"},
        {"A whose LMN stage does nothing but clip: the gray curve set",
         "[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] " + kD65 + " >>]", "CIEBasedA", "GRAY",
         "desc cprt kTRC wtpt", "PostScript CIEBasedA CSA Profile"},
        {"A with a black point: bkpt",
         "[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.5 1 1] /BlackPoint [0.01 0.01 0.01] " + kD65 + " >>]",
         "CIEBasedA", "GRAY", "desc cprt kTRC A2B0 wtpt bkpt", "PostScript CIEBasedA CSA Profile"},
        {"ABC of curves in [0 1] and a matrix: the matrix set",
         "[/CIEBasedABC << /RangeABC [0 1 0 1 0 2] /DecodeABC [{ 2.2 exp } { 1.8 exp } { 0.5 mul }] "
         "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] /RangeLMN [0 1 0 1 0 1.1] " +
             kD65 + " >>]",
         "CIEBasedABC", "RGB ", "desc cprt rXYZ gXYZ bXYZ rTRC gTRC bTRC wtpt", "PostScript CIEBasedABC CSA Profile"},
        {"ABC with a DecodeLMN: the matrix and LUT set",
         "[/CIEBasedABC << /DecodeABC [{ sin } { } { }] /DecodeLMN [{ 0.9 mul } { } { }] " + kD65 + " >>]",
         "CIEBasedABC", "RGB ", "desc cprt rXYZ gXYZ bXYZ rTRC gTRC bTRC A2B0 wtpt",
         "PostScript CIEBasedABC CSA Profile"},
        {"DEF whose Table changes only the matching channel: reduced, named DEF, RGB header",
         "[/CIEBasedDEF << /RangeHIJ [0 1 0 1 0 1] /Table [2 2 2 [<000000 0000ff 00ff00 00ffff> "
         "<ff0000 ff00ff ffff00 ffffff>]] /DecodeABC [{ 2 exp } { } { }] "
         "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] /RangeLMN [0 1 0 1 0 1.1] " +
             kD65 + " >>]",
         "CIEBasedDEF", "RGB ", "desc cprt rXYZ gXYZ bXYZ rTRC gTRC bTRC wtpt", "PostScript CIEBasedDEF CSA Profile"},
        {"DEF whose Table mixes its channels: the matrix and LUT set",
         "[/CIEBasedDEF << /Table [2 2 2 [<000000 00ff00 0000ff 00ffff> <ff0000 ffff00 ff00ff 808080>]] " + kD65 +
             " >>]",
         "CIEBasedDEF", "RGB ", "desc cprt rXYZ gXYZ bXYZ rTRC gTRC bTRC A2B0 wtpt",
         "PostScript CIEBasedDEF CSA Profile"},
        {"DEFG: the LUT set",
         "[/CIEBasedDEFG << /Table [2 2 2 2 [[<ffffff ffffff ffffff ffffff> <ffffff ffffff ffffff ffffff>] "
         "[<ffffff ffffff ffffff ffffff> <000000 000000 000000 000000>]]] " + kD65 + " >>]",
         "CIEBasedDEFG", "CMYK", "desc cprt A2B0 wtpt", "PostScript CIEBasedDEFG CSA Profile"},
    };
    for (const Case& c : cases) {
        Cie j;
        const Made m = profileOf(j, c.space, c.family);
        ASSERT_EQ(m.result, 0) << c.what;
        EXPECT_TRUE(has(m.text, "[/ICCBased")) << c.what << ": " << m.text;
        expectLayout(m.profile);
        // Little CMS takes every set as an input profile.
        cmsHPROFILE p = cmsOpenProfileFromMem(m.profile.data(), cmsUInt32Number(m.profile.size()));
        ASSERT_NE(p, nullptr) << c.what;
        cmsHPROFILE xyz = cmsCreateXYZProfile();
        // The number of values Little CMS reads per pixel depends on the format, so it has to
        // agree with the colour space in the profile's header: one, four or three doubles.
        const cmsUInt32Number format = std::string(c.header) == "GRAY"   ? TYPE_GRAY_DBL
                                       : std::string(c.header) == "CMYK" ? TYPE_CMYK_DBL
                                                                         : TYPE_RGB_DBL;
        cmsHTRANSFORM t = cmsCreateTransform(p, format, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
        EXPECT_NE(t, nullptr) << c.what;
        // Only the sets with a matrix and no A2B0 are evaluated here; for a set with both, the
        // transform would take the lookup table.
        if (t && std::string(c.tags).find("rXYZ") != std::string::npos &&
            std::string(c.tags).find("A2B0") == std::string::npos) {
            // A matrix and curves at full input: the space's white, adapted to D50.
            const double in[3] = {1, 1, 1};
            cmsCIEXYZ white{};
            cmsDoTransform(t, in, &white, 1);
            // The columns of the matrix add up to the white point, X being 0.4124 + 0.3576 +
            // 0.1805 = 0.9505, and the curves reach 1 at full input. The blue curve gets there by
            // halving the top of its [0 2] range. The result must therefore be D50, the connection
            // space's white.
            EXPECT_NEAR(white.X, 0.9642, 2e-3) << c.what;
            EXPECT_NEAR(white.Y, 1.0, 2e-3) << c.what;
            EXPECT_NEAR(white.Z, 0.8249, 2e-3) << c.what;
        }
        if (t) cmsDeleteTransform(t);
        cmsCloseProfile(xyz);
        cmsCloseProfile(p);
        // Bytes 16 to 19 of the header name the device colour space.
        EXPECT_EQ(std::string(m.profile.begin() + 16, m.profile.begin() + 20), c.header) << c.what;
        EXPECT_EQ(signatures(m.profile), c.tags) << c.what;
        const std::vector<Tag> tags = directory(m.profile);
        const Tag* desc = tagOf(tags, "desc");
        ASSERT_NE(desc, nullptr);
        const std::string text = c.desc;
        // The fixed part of a version 2 description is 91 bytes: 12 for the signature, the
        // reserved word and the count, 1 for the terminating zero, 8 for the empty Unicode part
        // and 70 for the ScriptCode part. The count checked next includes the terminating zero,
        // the text compared after it does not.
        EXPECT_EQ(desc->size, text.size() + 91) << c.what;
        EXPECT_EQ(be32(m.profile, desc->offset + 8), text.size() + 1);
        EXPECT_EQ(std::string(m.profile.begin() + desc->offset + 12, m.profile.begin() + desc->offset + 12 + text.size()),
                  text);
        if (const Tag* lut = tagOf(tags, "A2B0")) {
            const uint32_t inputs = std::string(c.header) == "GRAY" ? 1 : std::string(c.header) == "CMYK" ? 4 : 3;
            uint32_t points = 1;
            for (uint32_t i = 0; i < inputs; ++i) points *= 9;
            // The 16-bit table has a 52-byte header, two 2-byte entries per input curve, 6 bytes
            // per grid point and 12 bytes for three output curves, and 52 + 12 gives the 64. Three
            // inputs with 9 points each make 729 points and 64 + 12 + 4374 = 4450 bytes.
            EXPECT_EQ(lut->size, 64 + 4 * inputs + 6 * points) << c.what;
            EXPECT_EQ(std::string(m.profile.begin() + lut->offset, m.profile.begin() + lut->offset + 4), "mft2");
            // Bytes 8 to 10 of the element are the input channels, the output channels and the
            // grid points per axis.
            EXPECT_EQ(m.profile[lut->offset + 8], inputs);
            EXPECT_EQ(m.profile[lut->offset + 9], 3);
            EXPECT_EQ(m.profile[lut->offset + 10], 9);
        }
        if (const Tag* wtpt = tagOf(tags, "wtpt")) {
            // The white point unadapted, as s15Fixed16Number.
            EXPECT_EQ(be32(m.profile, wtpt->offset + 8), uint32_t((0.9505 + 1.0 / 131072) * 65536));
            // Adding half a unit, 1 / 131072, before the cut to an integer rounds to the nearest 1
            // / 65536: 1.089 becomes 71369. X is at 8 in the element, Y at 12 and Z at 16.
            EXPECT_EQ(be32(m.profile, wtpt->offset + 16), uint32_t((1.089 + 1.0 / 131072) * 65536));
        }
    }
}

TEST(CieProfiles, CurvesAndTheDescriptionsLength) {
    // The results are copied out of the blocks below, so each fixture is gone before the next one
    // takes over the global that the operator uses.
    Made gray, abc, curves;
    {
        Cie j;
        gray = profileOf(j, "[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] " + kD65 + " >>]",
                         "CIEBasedA");
    }
    {
        Cie j;
        abc = profileOf(j,
                        "[/CIEBasedABC << /DecodeABC [{ } { 0.5 mul 0.25 add } { 2 mul 0.5 sub }] "
                        "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
                        "/RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
                        "CIEBasedABC");
    }
    {
        Cie j;
        curves = profileOf(j,
                           "[/CIEBasedABC << /DecodeABC [{ } { 0.5 mul 0.25 add } { 2.2 exp }] "
                           "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
                           "/RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
                           "CIEBasedABC");
    }
    // A power law of 2.2 as one u8Fixed8Number, 0x0233.
    ASSERT_EQ(gray.result, 0);
    const std::vector<Tag> grayTags = directory(gray.profile);
    const Tag* k = tagOf(grayTags, "kTRC");
    ASSERT_NE(k, nullptr);
    // A curve element is 12 bytes of signature, reserved word and count, plus 2 bytes per entry.
    // One entry is read as an exponent: 2.2 * 256 = 563.2, stored as 563.
    EXPECT_EQ(k->size, 14u);
    EXPECT_EQ(be32(gray.profile, k->offset + 8), 1u);
    EXPECT_EQ(be16(gray.profile, k->offset + 12), 0x0233u);

    // Gray curve samples beyond 1 are clamped before they become 16-bit values.
    Made clamped;
    {
        Cie j;
        clamped = profileOf(j, "[/CIEBasedA << /DecodeA { 1.5 mul } /MatrixA [0.9505 1 1.089] " + kD65 + " >>]",
                            "CIEBasedA");
    }
    ASSERT_EQ(clamped.result, 0);
    // MatrixA is the white point here, so clipping is the whole effect of the LMN stage and the
    // gray curve set is enough, even though DecodeA runs up to 1.5.
    EXPECT_EQ(signatures(clamped.profile), "desc cprt kTRC wtpt");
    const std::vector<Tag> clampedTags = directory(clamped.profile);
    const Tag* kc = tagOf(clampedTags, "kTRC");
    ASSERT_NE(kc, nullptr);
    ASSERT_EQ(be32(clamped.profile, kc->offset + 8), 9u);
    // The samples are 1.5 * i / 8. At i = 5 that is 0.9375, stored as 61439; from i = 6, where it
    // is 1.125, the value is held at 65535.
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(be16(clamped.profile, kc->offset + 12 + 2 * i), std::min<uint32_t>(65535, uint32_t(std::lround(1.5 * i / 8 * 65535))))
            << i;

    // A 34-character description: a 125-byte desc, the next element at an offset that is no multiple of 4;
    // an identity table as count 1 and 1.0, another table as its 9 outputs (clamped to 0 .. 65535).
    ASSERT_EQ(abc.result, 0);
    const std::vector<Tag> tags = directory(abc.profile);
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0].sig, "desc");
    EXPECT_EQ(tags[0].size, 125u);
    // With ten tags the description starts at 132 + 120 = 252, and its 125 bytes put the next
    // element at 377. This pins down that elements are packed without padding.
    EXPECT_NE(tags[1].offset % 4, 0u);
    // Blue's outputs leave [0 1]: no matrix set; the curves are the identity ones of the LUT set.
    EXPECT_EQ(signatures(abc.profile), "desc cprt rXYZ gXYZ bXYZ rTRC gTRC bTRC A2B0 wtpt");
    for (const char* t : {"rTRC", "gTRC", "bTRC"}) {
        const Tag* c = tagOf(tags, t);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->size, 14u) << t;
        // As a single entry 0x0100 is the exponent 1.0, a straight line. The real curves are in
        // the lookup table, so the green procedure's 0.5 and 0.25 do not appear here.
        EXPECT_EQ(be16(abc.profile, c->offset + 12), 0x0100u) << t;
    }

    ASSERT_EQ(curves.result, 0);
    const std::vector<Tag> t3 = directory(curves.profile);
    // The difference from the set above is the blue procedure alone. Its power law stays within [0
    // 1], so the matrix set is possible and the curves now hold the samples themselves.
    EXPECT_EQ(signatures(curves.profile), "desc cprt rXYZ gXYZ bXYZ rTRC gTRC bTRC wtpt");
    const Tag* r = tagOf(t3, "rTRC");
    const Tag* g = tagOf(t3, "gTRC");
    ASSERT_TRUE(r && g);
    EXPECT_EQ(be16(curves.profile, r->offset + 12), 0x0100u) << "the identity table";
    ASSERT_EQ(g->size, 12u + 2 * 9);
    EXPECT_EQ(be32(curves.profile, g->offset + 8), 9u);
    // Output i is 0.5 * i / 8 + 0.25 scaled to 16 bits, from 16384 at the first entry to 49151 at
    // the last.
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(be16(curves.profile, g->offset + 12 + 2 * i), uint32_t(std::lround((0.5 * i / 8 + 0.25) * 65535)));
}

TEST(CieProfiles, NoBlackPointNoBkpt) {
    // The two spaces differ in their BlackPoint only, so each difference between the profiles
    // comes from it. One component above zero is enough to get the tag.
    const std::string head = "[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.5 1 1] " + kD65;
    Made a, b;
    {
        Cie j;
        a = profileOf(j, head + " /BlackPoint [0 0.002 0] >>]", "CIEBasedA");
    }
    {
        Cie j;
        b = profileOf(j, head + " /BlackPoint [0 0 0] >>]", "CIEBasedA");
    }
    ASSERT_EQ(a.result, 0);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(directory(a.profile).size(), directory(b.profile).size() + 1);
    // The extra tag costs 20 bytes for its XYZ element and 12 for its directory entry.
    EXPECT_EQ(a.profile.size(), b.profile.size() + 20 + 12);
    EXPECT_FALSE(hasTag(b.profile, "bkpt"));
    expectLayout(b.profile);
    const std::vector<Tag> aTags = directory(a.profile);
    const Tag* bk = tagOf(aTags, "bkpt");
    ASSERT_NE(bk, nullptr);
    EXPECT_EQ(bk->offset + bk->size, a.profile.size());
    // Y lies 12 bytes into the element: 0.002 * 65536 = 131.07, rounded to 131.
    EXPECT_EQ(be32(a.profile, bk->offset + 12), uint32_t((0.002 + 1.0 / 131072) * 65536));
}

TEST(CieProfiles, TagsWithoutOneThreeOrFourComponentsAreLimitcheck) {
    DistCieAnalysis a{};
    DistIccProfileDict d;
    std::vector<uint8_t> out;
    // The dictionary and the output vector are reused from call to call, and the analysis stays
    // zeroed, so within this loop nothing but the tag changes.
    for (const int32_t tag : {0, 2, 5, 130 | 0x20}) {
        d.tag = tag;
        EXPECT_EQ(distMakeIccProfile(a, DistIccTagSet::Lut, d, &out), E_limitcheck) << tag;
    }
    // A lookup table for a Tag that is no family code, or a table space without its Table.
    d.tag = 131;
    EXPECT_EQ(distMakeIccProfile(a, DistIccTagSet::Lut, d, &out), E_limitcheck);
    d.tag = 195;
    EXPECT_EQ(distWriteCieClut(a, 195, out, d), E_limitcheck);
}

// The lookup table in its 8-bit form (lut8Type): 256-entry identity tables, the grid of the 16-bit
// form rounded to bytes; Little CMS reads it and maps the corners where the 16-bit one does.
TEST(CieProfiles, TheLookupTableInEightBits) {
    // The analysis is filled in by hand, with no interpreter and no captured space, so the two
    // table forms can be compared on known numbers.
    DistCieAnalysis a{};
    a.family = FAM_CIEABC;
    for (int i = 0; i < 3; ++i) {
        // Ranges are stored as minimum and maximum in turn, so component i has its bounds at 2 * i
        // and 2 * i + 1.
        a.rangeABC[2 * i] = a.rangeLMN[2 * i] = 0;
        a.rangeABC[2 * i + 1] = a.rangeLMN[2 * i + 1] = 1;
    }
    // Stored in column order. The columns add up to about 0.9643, 1.0 and 0.8251, which is the D50
    // white set below, so the identity is the right adaptation matrix.
    const float m[9] = {0.4361f, 0.2225f, 0.0139f, 0.3851f, 0.7169f, 0.0971f, 0.1431f, 0.0606f, 0.7141f};
    const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(a.matrixABC, m, sizeof m);
    std::memcpy(a.matrixLMN, id, sizeof id);
    std::memcpy(a.adapt, id, sizeof id);
    const float d50[3] = {0.9642f, 1.0f, 0.8249f};
    std::memcpy(a.white, d50, sizeof d50);
    std::memset(a.black, 0, sizeof a.black);
    DistIccProfileDict d;
    d.tag = FAM_CIEABC;
    std::vector<uint8_t> wide, narrow;
    ASSERT_EQ(distMakeIccProfile(a, DistIccTagSet::Lut, d, &wide), 0);
    // The same dictionary is used again with this one member changed, so the profiles differ in
    // the form of the table alone. The call before it shows that the 16-bit form is what an
    // untouched dictionary gives.
    d.lutBits = 8;
    ASSERT_EQ(distMakeIccProfile(a, DistIccTagSet::Lut, d, &narrow), 0);
    // The header's size is the profile's; the A2B0 element's directory entry gives where it is.
    const auto u32 = [](const std::vector<uint8_t>& p, size_t at) {
        return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
    };
    // Finds the lookup table by its directory entry and stores its size. An offset of 0 means that
    // there is none, since the profile's header is there.
    const auto element = [&](const std::vector<uint8_t>& p, uint32_t* size) {
        for (uint32_t t = 0, n = u32(p, 128); t < n; ++t)
            if (std::memcmp(p.data() + 132 + 12 * t, "A2B0", 4) == 0) {
                *size = u32(p, 132 + 12 * t + 8);
                return size_t(u32(p, 132 + 12 * t + 4));
            }
        return size_t(0);
    };
    ASSERT_EQ(u32(narrow, 0), narrow.size());
    uint32_t wideSize = 0, narrowSize = 0;
    const size_t w = element(wide, &wideSize), n = element(narrow, &narrowSize);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::memcmp(narrow.data() + n, "mft1", 4), 0);
    // An 8-bit table has a 48-byte header, 256 one-byte entries for each of three input curves, 3
    // bytes for each of 9 * 9 * 9 = 729 grid points, and three more curves of 256 for the output:
    // 3771 bytes in total.
    EXPECT_EQ(narrowSize, 48u + 256 * 3 + 3 * 729 + 256 * 3);
    // Skips the header and the first table. Entry v must hold v, as an identity table does.
    for (int v = 0; v < 256; ++v) EXPECT_EQ(narrow[n + 48 + 256 + size_t(v)], v);  // the second input table
    // The grids start after the input curves: 52 + 12 = 64 bytes into the 16-bit element, where a
    // curve is two 2-byte entries, and 48 + 768 = 816 bytes into the 8-bit one.
    const size_t wideGrid = w + 52 + 4 * 3, narrowGrid = n + 48 + 256 * 3;
    for (size_t k = 0; k < 3 * 729; ++k) {
        const uint32_t v16 = uint32_t(wide[wideGrid + 2 * k]) << 8 | wide[wideGrid + 2 * k + 1];
        // Scaling by 255 / 65535 is a division by 257, rounded to nearest: 65535 gives 255 and
        // 32768 gives 128.
        ASSERT_EQ(narrow[narrowGrid + k], uint8_t(std::lround(v16 * 255.0 / 65535.0))) << k;
    }
    cmsHPROFILE p8 = cmsOpenProfileFromMem(narrow.data(), cmsUInt32Number(narrow.size()));
    cmsHPROFILE p16 = cmsOpenProfileFromMem(wide.data(), cmsUInt32Number(wide.size()));
    ASSERT_NE(p8, nullptr);
    ASSERT_NE(p16, nullptr);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    // The flags keep Little CMS from replacing the profile's table by a resampled one and from
    // reusing the last pixel's result, so the numbers come from the table under test.
    cmsHTRANSFORM t8 = cmsCreateTransform(p8, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                          cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    cmsHTRANSFORM t16 = cmsCreateTransform(p16, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                           cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
    ASSERT_NE(t8, nullptr);
    ASSERT_NE(t16, nullptr);
    for (const double in : {0.0, 0.5, 1.0}) {
        // Gives the inputs (0, 0, 1), (0.5, 0.5, 0.5) and (1, 1, 0). They lie on grid nodes, since
        // 0.5 * 8 = 4, so interpolation adds no error of its own.
        const double rgb[3] = {in, in, 1.0 - in};
        cmsCIEXYZ a8{}, a16{};
        cmsDoTransform(t8, rgb, &a8, 1);
        cmsDoTransform(t16, rgb, &a16, 1);
        // A byte step of the table spans about 2 / 255 = 0.0078 in XYZ, so the tolerance is little
        // more than one step.
        EXPECT_NEAR(a8.X, a16.X, 0.01) << in;
        EXPECT_NEAR(a8.Y, a16.Y, 0.01) << in;
        EXPECT_NEAR(a8.Z, a16.Z, 0.01) << in;
    }
    cmsDeleteTransform(t8);
    cmsDeleteTransform(t16);
    cmsCloseProfile(xyz);
    cmsCloseProfile(p8);
    cmsCloseProfile(p16);
}

TEST(CieProfiles, ErrorsOfTheDefAndDefgSpaces) {
    struct Case {
        std::string space;
        const char* family;
        bool capture;
        int result;
    };
    const Case cases[] = {
        {"[/CIEBasedDEF << /Table [2 2 2 [<000000 000000 000000 000000> <ffffff ffffff ffffff ffffff>]] " + kD65 +
             " >>]",
         "CIEBasedDEF", false, E_limitcheck},
        {"[/CIEBasedDEFG << /Table [2 2 2 2 [[<000000 000000 000000 000000> <000000 000000 000000 000000>] "
         "[<000000 000000 000000 000000> <000000 000000 000000 000000>]]] " + kD65 + " >>]",
         "CIEBasedDEFG", false, E_limitcheck},
        // An ICCProfile entry needs no capture.
        {"[/CIEBasedDEFG << /ICCProfile (abcd) /Table [2 2 2 2 [[<000000 000000 000000 000000> "
         "<000000 000000 000000 000000>] [<000000 000000 000000 000000> <000000 000000 000000 000000>]]] " + kD65 +
             " >>]",
         "CIEBasedDEFG", false, 0},
    };
    for (const Case& c : cases) {
        Cie j;
        // Defines the space and does not run the capture. That is why this test can't use
        // profileOf.
        ASSERT_EQ(j.err("/s " + c.space + " def"), "") << c.space;
        const VmValue s = j.eval("s");
        DistObject* o = distNewObject(j.ctx(), &j.state);
        DistObject* stream = nullptr;
        const int r = std::string(c.family) == "CIEBasedDEF" ? distCieToPdfDEF(j.ctx(), j.content, s, o, &stream)
                                                              : distCieToPdfDEFG(j.ctx(), j.content, s, o, &stream);
        objRelease(j.ctx(), s);
        EXPECT_EQ(r, c.result) << c.space;
        // A stream object must appear exactly when the conversion succeeds, so a failed one leaves
        // nothing behind for the caller to write.
        EXPECT_EQ(stream != nullptr, c.result == 0) << c.space;
    }
}

}  // namespace

// --- Generated profiles read by Little CMS ---------------------------------------------------------

namespace {

using Vec = std::array<double, 3>;

// Column order: the first three numbers are what the first input gives.
Vec times(const double* m, const Vec& v) {
    // PostScript lists a matrix by columns, so the arrays in the test can repeat the numbers of
    // the space's text in the same order.
    return {m[0] * v[0] + m[3] * v[1] + m[6] * v[2], m[1] * v[0] + m[4] * v[1] + m[7] * v[2],
            m[2] * v[0] + m[5] * v[1] + m[8] * v[2]};
}

// Bradford from a white point to D50, in double.
Vec adapted(const Vec& white, const Vec& xyz) {
    const double m[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
    const double inv[3][3] = {{0.9869929, -0.1470543, 0.1599627}, {0.4323053, 0.5183603, 0.0492912},
                              {-0.0085287, 0.0400428, 0.9684867}};
    const Vec d50 = {0.9642, 1.0, 0.8249};
    // A white point within the tolerance of D50 is not adapted.
    const double t = 0.015 - 1.0 / 8388608;
    if (std::fabs(white[0] - d50[0]) <= t && std::fabs(white[1] - d50[1]) <= t && std::fabs(white[2] - d50[2]) <= t)
        return xyz;
    auto cone = [&](const Vec& v) {
        Vec c{};
        for (int r = 0; r < 3; ++r) c[size_t(r)] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
        return c;
    };
    const Vec cw = cone(white), cd = cone(d50), cx = cone(xyz);
    Vec scaled{};
    // Each cone response is scaled by the ratio of the two whites. For the white point itself cx
    // equals cw, so the result is D50, whatever the white was.
    for (int r = 0; r < 3; ++r) scaled[size_t(r)] = cx[size_t(r)] * cd[size_t(r)] / cw[size_t(r)];
    Vec out{};
    for (int r = 0; r < 3; ++r)
        out[size_t(r)] = inv[r][0] * scaled[0] + inv[r][1] * scaled[1] + inv[r][2] * scaled[2];
    return out;
}

// A space's stages after the first, as the test knows them (the first stage's outputs come from the capture).
struct Pipeline {
    double matrixABC[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Pairs of minimum and maximum for L, M and N. Spaces with a RangeLMN of 0 1 0 1 0 1.1 replace
    // element 5, the maximum of N.
    double rangeLMN[6] = {0, 1, 0, 1, 0, 1};
    double matrixLMN[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vec white = {0.9505, 1, 1.089};
    std::function<double(int, double)> decodeLMN = [](int, double x) { return x; };
    // DEF and DEFG: the Table's bytes by (indices, channel) and DecodeABC over RangeABC [0 1].
    int inputs = 0;
    std::function<int(const int*, int)> table;
    std::function<double(int, double)> decodeABC = [](int, double x) { return x; };
    double hijkWidth[4] = {1, 1, 1, 1};  // RangeHIJ(K) from 0

    // The order is that of the PostScript pipeline: matrix, clip to RangeLMN, DecodeLMN, second
    // matrix, adaptation. Clipping after the decode would differ. In the gray case an A of 1 gives
    // L = 0.5, which decodes to 0.9 * 0.5 + 0.05 = 0.5.
    Vec fromABC(const Vec& abc) const {
        Vec lmn = times(matrixABC, abc);
        for (int i = 0; i < 3; ++i)
            lmn[size_t(i)] = decodeLMN(i, std::clamp(lmn[size_t(i)], rangeLMN[2 * i], rangeLMN[2 * i + 1]));
        return adapted(white, times(matrixLMN, lmn));
    }
    // Decoded first-stage values on the grid: each within [0 1], on the nodes of a 2-point Table.
    Vec fromTable(const double* hijk) const {
        Vec r{};
        // With two nodes per axis the table is a single cell, so interpolating it takes its 2 to
        // the power of inputs corners: 8 for DEF, 16 for DEFG.
        const int corners = 1 << inputs;
        for (int c = 0; c < corners; ++c) {
            double w = 1;
            int idx[4];
            for (int i = 0; i < inputs; ++i) {
                // Bit i of the corner's number selects the lower or upper node of axis i, so
                // corner 5 is the upper node of axes 0 and 2 and the lower one of axis 1.
                idx[i] = (c >> i) & 1;
                // The position is taken relative to the range's width: an H of 2 over a width of 2
                // is the upper node. The weight of a corner is the product of these fractions or
                // their complements, and the weights add up to 1.
                const double f = hijk[i] / hijkWidth[i];
                w *= idx[i] ? f : 1 - f;
            }
            for (int k = 0; k < 3; ++k) r[size_t(k)] += w * table(idx, k);
        }
        Vec abc{};
        // Table bytes stand for RangeABC, here [0 1], so 255 becomes 1 before DecodeABC is
        // applied.
        for (int k = 0; k < 3; ++k) abc[size_t(k)] = decodeABC(k, r[size_t(k)] / 255.0);
        return fromABC(abc);
    }
};

struct LcmsCase {
    const char* what;
    std::string space;
    const char* family;
    int inputs;
    // The order of the letters is the order of the inputs: letter k supplies the decoded values of
    // input k.
    const char* first;  // keys of the first stage
    Pipeline pipe;
};

TEST(CieProfiles, LittleCmsReadsTheLookupTable) {
    std::vector<LcmsCase> cases;
    {
        LcmsCase c{"gray LUT", "[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.5 1 1] "
                               "/DecodeLMN [{ 0.9 mul 0.05 add } { } { }] /WhitePoint [0.9505 1 1.089] >>]",
                   "CIEBasedA", 1, "A", {}};
        // A gray space has a single column. The other two are zero, matching the zeros passed as B
        // and C in the comparison.
        const double m[9] = {0.5, 1, 1, 0, 0, 0, 0, 0, 0};
        std::copy(m, m + 9, c.pipe.matrixABC);
        c.pipe.decodeLMN = [](int i, double x) { return i == 0 ? 0.9 * x + 0.05 : x; };
        cases.push_back(c);
    }
    {
        // A white point within the tolerance of D50: no adaptation (Bradford would move X by about 190 units).
        LcmsCase c{"ABC matrix and LUT",
                   "[/CIEBasedABC << /DecodeABC [{ 2.2 exp } { 0.5 mul } { 1.5 exp }] "
                   "/MatrixABC [0.4361 0.2225 0.0139 0.3851 0.7169 0.0971 0.1431 0.0606 0.7141] "
                   "/DecodeLMN [{ 0.9 mul } { } { 0.8 mul 0.1 add }] /MatrixLMN [1 0 0 0.1 0.9 0 0 0 1] "
                   "/WhitePoint [0.9700 1 0.8200] >>]",
                   "CIEBasedABC", 3, "ABC", {}};
        const double m[9] = {0.4361, 0.2225, 0.0139, 0.3851, 0.7169, 0.0971, 0.1431, 0.0606, 0.7141};
        std::copy(m, m + 9, c.pipe.matrixABC);
        // MatrixLMN in column order: M adds 0.1 to X and 0.9 to Y for each unit.
        const double l[9] = {1, 0, 0, 0.1, 0.9, 0, 0, 0, 1};
        std::copy(l, l + 9, c.pipe.matrixLMN);
        c.pipe.white = {0.9700, 1, 0.8200};
        c.pipe.decodeLMN = [](int i, double x) { return i == 0 ? 0.9 * x : i == 2 ? 0.8 * x + 0.1 : x; };
        cases.push_back(c);
    }
    {
        LcmsCase c{"DEF that mixes its channels",
                   "[/CIEBasedDEF << /Table [2 2 2 [<102030 4050ff 0000ff 00ffff> <ff0000 ffff00 ff00ff 808080>]] "
                   "/DecodeABC [{ 0.8 mul 0.1 add } { } { 0.5 mul }] "
                   "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
                   "/RangeLMN [0 1 0 1 0 1.1] /WhitePoint [0.9505 1 1.089] >>]",
                   "CIEBasedDEF", 3, "DEF", {}};
        const double m[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
        std::copy(m, m + 9, c.pipe.matrixABC);
        c.pipe.rangeLMN[5] = 1.1;
        c.pipe.inputs = 3;
        static const char* kTable[2] = {"\x10\x20\x30\x40\x50\xff\x00\x00\xff\x00\xff\xff",
                                        "\xff\x00\x00\xff\xff\x00\xff\x00\xff\x80\x80\x80"};
        c.pipe.table = [](const int* i, int k) {
            // Without the cast to uint8_t a byte such as 0xff could come out as -1 where char is
            // signed.
            return int(uint8_t(kTable[i[0]][3 * (i[1] * 2 + i[2]) + k]));
        };
        c.pipe.decodeABC = [](int k, double x) { return k == 0 ? 0.8 * x + 0.1 : k == 2 ? 0.5 * x : x; };
        cases.push_back(c);
    }
    {
        // Table positions are fractions of RangeHIJ: here H runs over [0 2].
        LcmsCase c{"DEF over a wider RangeHIJ",
                   "[/CIEBasedDEF << /DecodeDEF [{ 2 mul } { } { }] /RangeHIJ [0 2 0 1 0 1] "
                   "/Table [2 2 2 [<102030 4050ff 0000ff 00ffff> <ff0000 ffff00 ff00ff 808080>]] "
                   "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
                   "/RangeLMN [0 1 0 1 0 1.1] /WhitePoint [0.9505 1 1.089] >>]",
                   "CIEBasedDEF", 3, "DEF", {}};
        const double m[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
        std::copy(m, m + 9, c.pipe.matrixABC);
        c.pipe.rangeLMN[5] = 1.1;
        c.pipe.inputs = 3;
        // DecodeDEF doubles D, so the captured first stage runs up to 2. Without this width
        // fromTable would weight the corners with fractions above 1.
        c.pipe.hijkWidth[0] = 2;
        static const char* kTable[2] = {"\x10\x20\x30\x40\x50\xff\x00\x00\xff\x00\xff\xff",
                                        "\xff\x00\x00\xff\xff\x00\xff\x00\xff\x80\x80\x80"};
        c.pipe.table = [](const int* i, int k) {
            return int(uint8_t(kTable[i[0]][3 * (i[1] * 2 + i[2]) + k]));
        };
        cases.push_back(c);
    }
    {
        LcmsCase c{"DEFG",
                   "[/CIEBasedDEFG << /Table [2 2 2 2 [[<f0e0d0 c0b0a0 908070 605040> <ff8040 2010ff 00ff00 0a0b0c>] "
                   "[<0000ff ff0000 808080 404040> <102030 302010 ffffff 000000>]]] "
                   "/DecodeDEFG [{ } { 2 exp } { } { 0.5 mul 0.25 add }] "
                   "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] "
                   "/RangeLMN [0 1 0 1 0 1.1] /WhitePoint [0.9505 1 1.089] >>]",
                   "CIEBasedDEFG", 4, "DEFG", {}};
        const double m[9] = {0.4124, 0.2126, 0.0193, 0.3576, 0.7152, 0.1192, 0.1805, 0.0722, 0.9505};
        std::copy(m, m + 9, c.pipe.matrixABC);
        c.pipe.rangeLMN[5] = 1.1;
        c.pipe.inputs = 4;
        // One row for each pair of the first two indices: (1, 0) is row 2 and starts with 00 00
        // ff. The last two indices choose one of the four colours within the row.
        static const uint8_t kTable[4][12] = {
            {0xf0, 0xe0, 0xd0, 0xc0, 0xb0, 0xa0, 0x90, 0x80, 0x70, 0x60, 0x50, 0x40},
            {0xff, 0x80, 0x40, 0x20, 0x10, 0xff, 0x00, 0xff, 0x00, 0x0a, 0x0b, 0x0c},
            {0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x80, 0x80, 0x80, 0x40, 0x40, 0x40},
            {0x10, 0x20, 0x30, 0x30, 0x20, 0x10, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00}};
        c.pipe.table = [](const int* i, int k) { return int(kTable[i[0] * 2 + i[1]][3 * (i[2] * 2 + i[3]) + k]); };
        cases.push_back(c);
    }
    for (const LcmsCase& c : cases) {
        Made m;
        std::vector<std::vector<float>> first;
        {
            // The samples are copied out as vectors while the fixture is alive; the dictionary
            // they come from must not be used after this block.
            Cie j;
            m = profileOf(j, c.space, c.family);
            VmDict* capture = j.capture("s");
            for (const char* k = c.first; *k; ++k) first.push_back(Cie::samples(capture, j.ctx(), *k));
        }
        ASSERT_EQ(m.result, 0) << c.what;
        ASSERT_TRUE(hasTag(m.profile, "A2B0")) << c.what;

        cmsHPROFILE p = cmsOpenProfileFromMem(m.profile.data(), cmsUInt32Number(m.profile.size()));
        ASSERT_NE(p, nullptr) << c.what;
        cmsHPROFILE xyz = cmsCreateXYZProfile();
        const cmsUInt32Number format = c.inputs == 1 ? TYPE_GRAY_DBL : c.inputs == 3 ? TYPE_RGB_DBL : TYPE_CMYK_DBL;
        // Relative colorimetric falls back to A2B0 and, unlike perceptual towards a version 4 profile,
        // brings no black point compensation.
        cmsHTRANSFORM t = cmsCreateTransform(p, format, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                             cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
        ASSERT_NE(t, nullptr) << c.what;
        // The nodes of the profile's own grid: 9 for one input, 729 for three and 6561 for four.
        int points = 1;
        for (int i = 0; i < c.inputs; ++i) points *= 9;
        double worst = 0;
        for (int p2 = 0; p2 < points; ++p2) {
            int idx[4] = {0, 0, 0, 0};
            // Splits the point's number into base-9 digits, the last input running fastest: for
            // three inputs, point 10 is the node (0, 1, 1).
            for (int k = c.inputs - 1, q = p2; k >= 0; --k, q /= 9) idx[k] = q % 9;
            double in[4], decoded[4];
            for (int k = 0; k < c.inputs; ++k) {
                in[k] = idx[k] / 8.0 * (c.inputs == 4 ? 100.0 : 1.0);  // CMYK doubles are ink percentages
                // The decoded value is the captured output at this node, behind the 9 inputs: node
                // 4 reads element 13. Using the samples and not a formula for the first stage
                // means that errors of the capture itself are left to the capture's own tests.
                decoded[k] = double(first[size_t(k)][size_t(9 + idx[k])]);
            }
            Vec want{};
            if (c.pipe.inputs) want = c.pipe.fromTable(decoded);
            else if (c.inputs == 1) want = c.pipe.fromABC({decoded[0], 0, 0});
            else want = c.pipe.fromABC({decoded[0], decoded[1], decoded[2]});
            cmsCIEXYZ got{};
            cmsDoTransform(t, in, &got, 1);
            const double g[3] = {got.X, got.Y, got.Z};
            for (int k = 0; k < 3; ++k) {
                // In units of the table's 16 bits (0xFFFF is 1 + 32767/32768 in the connection space).
                const double expected = std::clamp(want[size_t(k)], 0.0, 2.0) / 2.0 * 65535.0;
                const double read = g[k] / (1.0 + 32767.0 / 32768.0) * 65535.0;
                worst = std::max(worst, std::fabs(read - expected));
                ASSERT_NEAR(read, expected, 1.0) << c.what << " point " << p2 << " component " << k;
            }
        }
        EXPECT_GT(points, 0);
        cmsDeleteTransform(t);
        cmsCloseProfile(xyz);
        cmsCloseProfile(p);
        std::printf("%s: %d points, worst %.3f units of 16 bits\n", c.what, points, worst);
    }
}

}  // namespace

// --- CIE-based spaces through the layer ----------------------------------------------------------

namespace {

// Runs the whole job, from the PostScript operators to the finished file, where the Cie fixture
// above calls the conversions directly. The capture goes through dist_capture_cie here.
class CieJob : public disttest::LayerJob {
public:
    explicit CieJob(int32_t level = 17) : LayerJob(level) {
        // The job must be running before the code below. Its TransformPQR procedures get four
        // white and black points with the colour component on top; rolling the component to the
        // bottom and popping four leaves it unchanged, so no adaptation takes place.
        start();
        // The interpreter's own conversion of CIE colours needs a rendering dictionary.
        EXPECT_EQ(err("<< /ColorRenderingType 1 /WhitePoint [0.9642 1 0.8249] /TransformPQR [{5 1 roll pop pop pop pop} "
                      "{5 1 roll pop pop pop pop} {5 1 roll pop pop pop pop}] >> setcolorrendering"),
                  "");
    }
};

const std::string kSrgbMatrix = "/MatrixABC [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505]";

// Each space with the colours painted in it: the page of the job and of the source.
struct CiePage {
    std::string space;
    // The operand for the capture operator, while "written" is the name expected in the PDF. The
    // two differ because a space may become a calibrated one or a profile.
    const char* family;
    std::vector<std::string> colours;
    const char* written;  // the family of the written space
    bool rendered = true;  // compared with gs's page of the program
};

const std::vector<CiePage>& ciePages() {
    // Built on the first call and kept, so references into it stay valid. The order matters: one
    // of the tests takes element 2 as its CalRGB example.
    static const std::vector<CiePage> pages = {
        {"[/CIEBasedA << /DecodeA { 2.2 exp } /MatrixA [0.9505 1 1.089] /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedA", {"0.2", "0.5", "0.9"}, "/CalGray"},
        {"[/CIEBasedA << /DecodeA { 1.8 exp } /MatrixA [0.5 1 0.6] " + kD65 + " >>]", "CIEBasedA",
         {"0.1", "0.6", "1"}, "/ICCBased"},
        {"[/CIEBasedABC << /DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] " + kSrgbMatrix +
             " /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedABC", {"1 0 0", "0 0.6 0.2", "0.3 0.3 0.9"}, "/CalRGB"},
        {"[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127] "
         "/DecodeABC [{16 add 116 div} bind {500 div} bind {200 div} bind] " + kLabDecode + " >>]",
         "CIEBasedABC", {"50 20 -30", "80 -40 40", "30 0 0"}, "/Lab"},
        // Curves that are no power laws: the matrix set.
        {"[/CIEBasedABC << /DecodeABC [{ 2.2 exp 0.9 mul } { 2.2 exp } { 0.8 mul 0.1 add 2.2 exp }] " + kSrgbMatrix +
             " /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedABC", {"1 0 0", "0 0.6 0.2", "0.3 0.3 0.9"}, "/ICCBased"},
        // A DecodeLMN: the matrix and LUT set. gs draws the program's page of this space far from the
        // pipeline (green 0 0.6 0.2 as sRGB 0 215 70 where the formulas give 0 157 47, as the PDF shows):
        // it is not compared.
        {"[/CIEBasedABC << /DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] " + kSrgbMatrix +
             " /DecodeLMN [{ 0.9 mul } { } { }] /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedABC", {"1 0 0", "0 0.6 0.2", "0.3 0.3 0.9"}, "/ICCBased", false},
        {"[/CIEBasedDEF << /Table [2 2 2 [<000000 0000ff 00ff00 00ffff> <ff0000 ff00ff ffff00 ffffff>]] "
         "/DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] " + kSrgbMatrix + " /RangeLMN [0 1 0 1 0 1.1] " + kD65 +
             " >>]",
         "CIEBasedDEF", {"1 0 0", "0 0.6 0.2", "0.3 0.3 0.9"}, "/ICCBased"},
        {"[/CIEBasedDEFG << /Table [2 2 2 2 [[<ffffff 00ffff ff00ff 0000ff> <ffff00 00ff00 ff0000 000000>] "
         "[<404040 003f3f 3f003f 00003f> <3f3f00 003f00 3f0000 000000>]]] " + kSrgbMatrix +
             " /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedDEFG", {"1 0 0 0", "0 0.6 0.2 0", "0.3 0.3 0 0.5"}, "/ICCBased"},
        // RangeDEF beyond [0 1]: the values are mapped into the profile's grid.
        {"[/CIEBasedDEF << /RangeDEF [0 2 0 1 -1 1] /Table [2 2 2 [<000000 0000ff 00ff00 00ffff> "
         "<ff0000 ff00ff ffff00 ffffff>]] /DecodeABC [{ 2.2 exp } { 2.2 exp } { 2.2 exp }] " + kSrgbMatrix +
             " /RangeLMN [0 1 0 1 0 1.1] " + kD65 + " >>]",
         "CIEBasedDEF", {"2 0 -1", "0.5 0.6 0.2", "1.2 0.3 0.9"}, "/ICCBased"},
    };
    return pages;
}

std::string paint(const CiePage& p) {
    // This defines /s anew, so in code that captured the space before, setcolorspace gets a second
    // array made from the same text. The layer has to recognise it as the captured space although
    // it is another object.
    std::string code = "/s " + p.space + " def s setcolorspace ";
    // Three colours give bars 50 wide at x = 20, 75 and 130, ending at 180, so they stay apart and
    // inside a page of 200.
    for (size_t i = 0; i < p.colours.size(); ++i)
        code += p.colours[i] + " setcolor " + std::to_string(20 + 55 * i) + " 20 50 160 rectfill ";
    return code;
}

TEST(CieJobs, EachFamilyBecomesItsPdfSpace) {
    for (const CiePage& p : ciePages()) {
        CieJob j;
        ASSERT_EQ(j.err("/s " + p.space + " def s /" + p.family + " dist_capture_cie " + paint(p)), "") << p.space;
        // The page's text is read before lshowpage, and the file after lendjob, when the objects
        // of the spaces have been written.
        const std::string text = j.pageText();
        EXPECT_TRUE(has(text, "/CS0 cs")) << text;
        // One colour operator per painted bar: no colour is lost, and none falls back to a device
        // operator.
        EXPECT_EQ(painttest::Paint::count(text, " scn"), p.colours.size()) << text;
        ASSERT_EQ(j.err("lshowpage lendjob"), "");
        const std::string pdf = j.file();
        EXPECT_TRUE(has(pdf, std::string("[") + p.written)) << p.space << "\n" << pdf.substr(0, 3000);
    }
}

TEST(CieJobs, ASpaceNeverCapturedOrBelowLevel12IsTheDeviceFamily) {
    const CiePage& p = ciePages()[2];
    {
        CieJob j;
        // The code paints without a capture, so there are no samples to make a PDF space from, and
        // the colours are written with the DeviceRGB operator.
        ASSERT_EQ(j.err(paint(p)), "");
        const std::string text = j.pageText();
        EXPECT_TRUE(has(text, " rg")) << text;
        EXPECT_FALSE(has(text, "/CS0 cs")) << text;
    }
    {
        // The capture runs without an error at this level too; the written colour is what differs.
        CieJob j(11);
        ASSERT_EQ(j.err("/s " + p.space + " def s /" + p.family + " dist_capture_cie " + paint(p)), "");
        EXPECT_TRUE(has(j.pageText(), " rg"));
    }
}

TEST(CieJobs, ColourValuesAreMappedIntoTheWrittenRanges) {
    struct Case {
        std::string space;
        const char* family;
        const char* colour;
        const char* written;
    };
    // Each operand is written as (value - min) / (max - min). For the first case, 1 in [0 2], 0 in
    // [-1 1] and 3 in [0 4] become 0.5, 0.5 and 0.75. In the last, F runs to 4, so its 1 becomes
    // 0.25 while the other operands are unchanged.
    const Case cases[] = {
        // A profile's ABC inputs are written over [0 1].
        {"[/CIEBasedABC << /RangeABC [0 2 -1 1 0 4] /DecodeABC [{ 0.5 mul } { 0.5 mul 0.5 add } { 0.25 mul }] "
         "/DecodeLMN [{ 0.9 mul } { } { }] " + kD65 + " >>]",
         "CIEBasedABC", "1 0 3", "0.5 0.5 0.75 scn"},
        // DEF and DEFG values from RangeDEF(G) into the [0 1] of the profile's grid.
        {"[/CIEBasedDEF << /RangeDEF [0 2 0 1 0 1] /Table [2 2 2 [<000000 0000ff 00ff00 00ffff> "
         "<ff0000 ff00ff ffff00 ffffff>]] " + kD65 + " >>]",
         "CIEBasedDEF", "1.5 0.25 0.5", "0.75 0.25 0.5 scn"},
        {"[/CIEBasedDEFG << /RangeDEFG [0 1 0 1 0 4 0 1] /Table [2 2 2 2 [[<ffffff 00ffff ff00ff 0000ff> "
         "<ffff00 00ff00 ff0000 000000>] [<404040 003f3f 3f003f 00003f> <3f3f00 003f00 3f0000 000000>]]] " + kD65 +
             " >>]",
         "CIEBasedDEFG", "0.5 0.5 1 0.5", "0.5 0.5 0.25 0.5 scn"},
    };
    for (const Case& c : cases) {
        CieJob j;
        ASSERT_EQ(j.err("/s " + c.space + " def s /" + c.family + " dist_capture_cie s setcolorspace " + c.colour +
                        " setcolor 10 10 50 50 rectfill"),
                  "")
            << c.space;
        const std::string text = j.pageText();
        EXPECT_TRUE(has(text, "/CS0 cs")) << text;
        EXPECT_TRUE(has(text, c.written)) << c.written << " in\n" << text;
    }
}

TEST(CieJobs, TheSpacesAlternateReplacesTheStreams) {
    struct Case {
        const char* alternate;
        const char* written;
    };
    const Case cases[] = {
        {"/DeviceCMYK", "/Alternate/DeviceCMYK"},
        // A CIE-based alternate is not followed: the stream keeps its own.
        {"[/CIEBasedA << /WhitePoint [1 1 1] >>]", "/Alternate/DeviceRGB"},
    };
    for (const Case& c : cases) {
        CieJob j;
        // The sine and the DecodeLMN force a profile, since the alternate is an entry of a
        // profile's stream. The space has three components, so DeviceRGB is what the stream has by
        // itself.
        const std::string space = "[/CIEBasedABC << /DecodeABC [{ sin } { } { }] /DecodeLMN [{ 0.9 mul } { } { }] "
                                  "/Alternate " + std::string(c.alternate) + " " + kD65 + " >>]";
        ASSERT_EQ(j.err("/s " + space + " def s /CIEBasedABC dist_capture_cie s setcolorspace 0.5 0.5 0.5 setcolor "
                        "10 10 50 50 rectfill lshowpage lendjob"),
                  "")
            << c.alternate;
        std::string pdf = j.file();
        // The file may break a line or put a blank before a name, so both are erased from the text
        // here, where has() changes the piece alone. The result serves the search and is no longer
        // a readable PDF.
        for (size_t at; (at = pdf.find("\n/")) != std::string::npos;) pdf.erase(at, 1);
        for (size_t at; (at = pdf.find(" /")) != std::string::npos;) pdf.erase(at, 1);
        EXPECT_NE(pdf.find(c.written), std::string::npos) << c.alternate << "\n" << pdf.substr(0, 2000);
    }
}

TEST(CieJobs, SpacesOfTheFourFamiliesRenderLikeTheSource) {
    CieJob j;
    // The reference program gets the same painting code as the job, without the capture operator,
    // so both documents show the same bars page for page.
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
    size_t pages = 0;
    for (const CiePage& p : ciePages()) {
        // The skipped page is missing from both documents, and the count rises for compared pages
        // alone, so the page numbers stay in step.
        if (!p.rendered) continue;
        // One job holds the pages, so initgraphics resets the graphics state and /s is redefined
        // for each. Several captures are then alive in the same job, and each page has to find its
        // own.
        ASSERT_EQ(j.err("initgraphics /s " + p.space + " def s /" + p.family + " dist_capture_cie " + paint(p) +
                        " lshowpage"),
                  "")
            << p.space;
        ps += "initgraphics " + paint(p) + " showpage\n";
        ++pages;
    }
    ASSERT_EQ(j.err("lendjob"), "");
    // The process number keeps test runs that overlap from writing to each other's files.
    const std::string base = "/tmp/distciejob-" + std::to_string(::getpid());
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before a tool opens it.
    std::ofstream(base + ".pdf", std::ios::binary) << j.file();
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string json;
    // Searching qpdf's listing of the parsed objects, and not the raw file, also shows that the
    // written spaces can be read by another program.
    EXPECT_EQ(disttest::runTool("qpdf --json " + base + ".pdf", &json), 0);
    for (const char* piece : {"/CalGray", "/CalRGB", "/Lab", "/ICCBased"})
        EXPECT_NE(json.find(piece), std::string::npos) << piece;
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages, 28.0);
}

}  // namespace
