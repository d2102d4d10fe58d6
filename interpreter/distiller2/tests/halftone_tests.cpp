// Spot and transfer procedures captured through their requests, and the
// halftone dictionaries written from the graphics state's halftone.
#include <gtest/gtest.h>

#include <string>

#include "distforms.h"
#include "distiller2.h"
#include "distshading.h"
#include "distlayers.h"
#include "paintfixture.h"

namespace {

// Names and arrays are written right after their key: "/Type /Halftone" is looked for as "/Type/Halftone".
bool has(const std::string& text, std::string piece) {
    // Only the wanted piece is squeezed, in its own copy; the searched text stays as written. A
    // blank before a number or a boolean is kept, so "/Frequency 60" and "/AccurateScreens true"
    // still have to match with their blank.
    for (const char* blank : {" [", " /"})
        for (size_t at; (at = piece.find(blank)) != std::string::npos;) piece.erase(at, 1);
    return text.find(piece) != std::string::npos;
}

// The host operators below receive a context and an operator but no content, so the content they
// capture for comes through this global. The fixture sets it and clears it again, which means two
// fixtures must not be alive at once.
DistContent* gCapturing = nullptr;
int opCaptureSpot(VmContext* ctx, VmOperator*) { return distCaptureSpotFunction(ctx, gCapturing); }
int opCaptureTransfer(VmContext* ctx, VmOperator*) { return distCaptureHalftoneTransfer(ctx, gCapturing); }

// The fixture opens a page, makes it the capture target and defines two PostScript operators, so
// that test code can write "proc tspot" or "proc ttransfer" to capture a procedure. The level
// defaults to 17; a test passes 12 to see what happens at level 1.2.
class Halftones : public painttest::Paint {
public:
    explicit Halftones(int32_t level = 17) : Paint(level) {
        content = page();
        gCapturing = content;
        EXPECT_EQ(vmDefineHostOperator(ctx(), "tspot", opCaptureSpot, 0), 0);
        EXPECT_EQ(vmDefineHostOperator(ctx(), "ttransfer", opCaptureTransfer, 0), 0);
    }
    // The body runs before the base class is destroyed, so the context can still be used here. The
    // operators are taken out of systemdict before the capture target is cleared, so that no later
    // code can reach them with a null content.
    ~Halftones() {
        VmContext* c = ctx();
        for (const char* n : {"tspot", "ttransfer"}) dictUndef(c, c->g->systemdict, nameFromCString(c, n));
        distFreeShadingStores(c, &state);
        gCapturing = nullptr;
        job.job().run("initgraphics");
    }
    // Earlier messages are dropped first, so the answer belongs to this code alone. An empty
    // string means the code ran without an error, which is why tests compare with "".
    std::string err(const std::string& code) {
        job.job().messages.clear();
        run(code);
        return job.lastError();
    }
    // What the spot store holds for the procedure the code leaves on the stack.
    VmValue spotFor(const std::string& proc) {
        // The procedure is evaluated anew and looked up by its digest, not by its identity. A test
        // can therefore capture "{ pop }" once and find the result through another procedure
        // object made from the same text. The key is computed before the procedure is released.
        const VmValue p = eval(proc);
        const VmValue key = distProcedureDigestName(ctx(), p);
        objRelease(ctx(), p);
        // The store is null until something has been captured, and that case answers the same
        // empty value as ht() expects for a missing entry, so callers need no test of their own.
        return state.spotFunctions ? dictGet(ctx(), state.spotFunctions, key) : VM_EMPTY;
    }
    VmValue transferFor(const std::string& proc) {
        const VmValue p = eval(proc);
        const VmValue key = distProcedureDigestName(ctx(), p);
        objRelease(ctx(), p);
        return state.transferFunctions ? dictGet(ctx(), state.transferFunctions, key) : VM_EMPTY;
    }
    // A reference is a name whose text carries the object's number behind its last slash. A value
    // that is not a name, or a name without a slash such as Default, gives null; digits are
    // required after the slash, since std::stoul throws without them.
    DistObject* objectOf(VmValue ref) {
        if (!vmIsName(ref)) return nullptr;
        const std::string text(nameText(ref), nameLength(ref));
        const size_t slash = text.rfind('/');
        if (slash == std::string::npos) return nullptr;
        return distObjectById(&state, uint32_t(std::stoul(text.substr(slash + 1))));
    }
    std::string written(VmValue ref) {
        DistObject* o = objectOf(ref);
        return o ? object(o->number) : "<no object>";
    }
    // The end is searched from the back, so sample bytes that happen to spell the end marker do
    // not cut the result short. The 7 is the length of "stream" with its line end.
    static std::string streamOf(const std::string& text) {
        const size_t s = text.find("stream\n"), e = text.rfind("\nendstream");
        if (s == std::string::npos || e == std::string::npos) return "<no stream>";
        return text.substr(s + 7, e - s - 7);
    }
    // The HT entry for the current halftone: its written object, "/Default", "" when none, or the error.
    std::string ht(VmValue* refOut = nullptr) {
        VmDict* d = vmNewDict(ctx(), 4, 0);
        const int e = distWriteHalftone(ctx(), content, d);
        std::string r;
        const VmValue v = dictGetSysName(ctx(), d, SN_HT);
        // The order of the tests matters: an error is reported before the dictionary is believed,
        // and the name Default is recognised before written(), which would find no object number
        // in it and answer "<no object>".
        if (e) r = "error " + std::to_string(e);
        else if (v == VM_EMPTY) r = "";
        else if (vmLiteral(v) == nameSystem(ctx(), SN_Default)) r = "/Default";
        else r = written(v);
        if (refOut) *refOut = v;
        objRelease(ctx(), vmVal(d));
        return r;
    }
    DistContent* content = nullptr;
};

std::string nameOf(VmValue v) { return vmIsName(v) ? std::string(nameText(v), nameLength(v)) : "<not a name>"; }

TEST(SpotFunctions, NamedFunctionsKnownByTheirSamples) {
    struct Case {
        const char* proc;
        const char* name;
    };
    // A spot procedure gets x below y on the stack. "{ pop }" drops y and leaves x, hence LineX,
    // while "{ exch pop }" leaves y, hence LineY. The procedures are not given names here, so the
    // names can come from nowhere but what they compute.
    const Case cases[] = {
        {"{ dup mul exch dup mul add 1 exch sub }", "SimpleDot"},
        {"{ pop }", "LineX"},
        {"{ exch pop }", "LineY"},
        {"{ abs exch abs 2 copy add 1 le { dup mul exch dup mul add 1 exch sub } "
         "{ 1 sub dup mul exch 1 sub dup mul add 1 sub } ifelse }",
         "Round"},
        {"{ abs exch abs 2 copy lt { exch } if pop neg }", "Square"},
        {"{ exch pop abs neg }", "Line"},
    };
    for (const Case& c : cases) {
        Halftones j;
        ASSERT_EQ(j.err(std::string(c.proc) + " tspot"), "") << c.proc;
        EXPECT_EQ(nameOf(j.spotFor(c.proc)), c.name) << c.proc;
        EXPECT_EQ(j.state.spotSignatures->storage->count, 21u) << "the signatures are built once, all 21";
    }
}

TEST(SpotFunctions, OtherProceduresBecomeSampledFunctions) {
    Halftones j;
    ASSERT_EQ(j.err("{ pop pop 2 } tspot"), "");
    const VmValue ref = j.spotFor("{ pop pop 2 }");
    ASSERT_TRUE(vmIsName(vmLiteral(ref)));
    const std::string text = j.written(ref);
    EXPECT_TRUE(has(text, "/FunctionType 0")) << text;
    EXPECT_TRUE(has(text, "/Size [17 17]")) << text;
    EXPECT_TRUE(has(text, "/Domain [-1 1 -1 1]")) << text;
    // The grid of 17 by 17 points gives 289 samples of one byte. Over a domain from -1 to 1 the
    // points lie 2/16 = 0.125 apart.
    EXPECT_EQ(Halftones::streamOf(text), std::string(289, '\xff')) << "clamped to 1, every sample 255";
    // Errors of the procedure end the capture.
    EXPECT_EQ(j.err("{ pop pop } tspot"), "stackunderflow");
    // A result that is no number and an operand that is no procedure are both type errors, unlike
    // the missing result above, which shows as an underflow.
    EXPECT_EQ(j.err("{ pop pop (x) } tspot"), "typecheck");
    EXPECT_EQ(j.err("3 tspot"), "typecheck");
}

TEST(SpotFunctions, DefaultSpotIsNotCapturedAndNamedDiamond) {
    Halftones j;
    ASSERT_EQ(j.err("/defaultspot load tspot count 0 eq { } { (left) } ifelse"), "");
    EXPECT_EQ(j.state.spotFunctions, nullptr) << "nothing captured";
    // The screen takes the same procedure although no capture was made for it, so the name in the
    // dictionary below cannot come from the spot store.
    ASSERT_EQ(j.err("60 45 /defaultspot load setscreen"), "");
    const std::string text = j.ht();
    EXPECT_TRUE(has(text, "/SpotFunction /Diamond")) << text;
}

TEST(TransferFunctions, SampledAt256Points) {
    struct Case {
        const char* proc;
        std::string samples;
    };
    std::string down;
    // Sample i stands for the input i/255, so 1 - x gives 255 - i: the first byte is 255 and the
    // last is 0.
    for (int i = 255; i >= 0; --i) down += char(i);
    const Case cases[] = {
        {"{ 1 exch sub }", down},
        {"{ pop -0.2 }", std::string(256, '\0')},
        {"{ pop 1.3 }", std::string(256, '\xff')},
    };
    // The last two procedures leave the range 0 to 1 on either side: -0.2 is held at 0 and 1.3 at
    // 1, giving bytes of 0 and 255 instead of wrapped values.
    for (const Case& c : cases) {
        Halftones j;
        ASSERT_EQ(j.err(std::string(c.proc) + " ttransfer"), "") << c.proc;
        const VmValue ref = j.transferFor(c.proc);
        ASSERT_TRUE(vmIsName(vmLiteral(ref))) << c.proc;
        const std::string text = j.written(ref);
        EXPECT_TRUE(has(text, "/Size [256]")) << text;
        EXPECT_EQ(Halftones::streamOf(text), c.samples) << c.proc;
    }
}

// Sampled spot and transfer functions are the document's function records: one object for equal
// samples, found again by each procedure's digest name.
TEST(SpotFunctions, SampledFunctionsAreSharedFunctionRecords) {
    struct Case {
        const char* capture;
        const char* first;
        const char* second;  // other code, the same samples
    };
    const Case cases[] = {
        {"tspot", "{ pop pop 2 }", "{ pop pop 3 }"},
        {"ttransfer", "{ pop 1.3 }", "{ pop 2 }"},
    };
    for (const Case& c : cases) {
        Halftones j;
        const bool spot = std::string(c.capture) == "tspot";
        // The same checks run for both stores; the name of the capturing operator decides which
        // one is read.
        auto stored = [&](const char* proc) { return spot ? j.spotFor(proc) : j.transferFor(proc); };
        auto digestName = [&](const char* proc) {
            const VmValue p = j.eval(proc);
            const VmValue key = distProcedureDigestName(j.ctx(), p);
            objRelease(j.ctx(), p);
            return key;
        };
        ASSERT_EQ(j.err(std::string(c.first) + " " + c.capture), "") << c.first;
        const VmValue first = stored(c.first);
        ASSERT_TRUE(vmIsName(vmLiteral(first))) << c.first;
        // The counter is read after the first capture and compared after the second. In the spot
        // case 2 and 3 are both clamped to 1, so the 289 bytes agree and no new object number may
        // be used.
        const uint32_t before = j.state.nextId;
        ASSERT_EQ(j.err(std::string(c.second) + " " + c.capture), "") << c.second;
        EXPECT_EQ(stored(c.second), first) << "equal samples, one function object";
        EXPECT_EQ(j.state.nextId, before) << "no object made for the second procedure";
        EXPECT_EQ(distFindFunction(j.ctx(), &j.state, digestName(c.first)), first) << c.first;
        EXPECT_EQ(distFindFunction(j.ctx(), &j.state, digestName(c.second)), first) << c.second;
        EXPECT_TRUE(has(j.written(first), "/BitsPerSample 8")) << j.written(first);
    }
}

TEST(Halftones, TypeOneFromSetscreen) {
    Halftones j;
    const char* round = "{ abs exch abs 2 copy add 1 le { dup mul exch dup mul add 1 exch sub } "
                        "{ 1 sub dup mul exch 1 sub dup mul add 1 sub } ifelse }";
    // The procedure text appears twice: tspot captures one object and setscreen installs another.
    // They are connected by equal digests, and that is how the dictionary gets the name Round.
    ASSERT_EQ(j.err(std::string(round) + " tspot 60 45 " + round + " setscreen"), "");
    const std::string text = j.ht();
    for (const char* piece : {"/Type /Halftone\n", "/HalftoneType 1\n", "/Frequency 60\n", "/Angle 45\n",
                              "/SpotFunction /Round\n"})
        EXPECT_TRUE(has(text, piece)) << piece << " in " << text;
    // The pieces above prove that the expected entries are there, but an extra entry would go
    // unnoticed; counting line ends catches it.
    EXPECT_EQ(painttest::Paint::count(text, "\n"), 6u) << "those five entries only: " << text;
    // A procedure never captured gives no SpotFunction; AccurateScreens only when true.
    ASSERT_EQ(j.err("<< /HalftoneType 1 /Frequency 50 /Angle 0 /SpotFunction { pop pop 0.25 } "
                    "/AccurateScreens false >> sethalftone"),
              "");
    const std::string plain = j.ht();
    EXPECT_FALSE(has(plain, "/SpotFunction")) << plain;
    EXPECT_FALSE(has(plain, "/AccurateScreens")) << plain;
    ASSERT_EQ(j.err("<< /HalftoneType 1 /Frequency 50 /Angle 0 /SpotFunction { pop pop 0.25 } "
                    "/AccurateScreens true /HalftoneName /Fine >> sethalftone"),
              "");
    const std::string accurate = j.ht();
    EXPECT_TRUE(has(accurate, "/AccurateScreens true")) << accurate;
    EXPECT_TRUE(has(accurate, "/HalftoneName(Fine)")) << accurate;
    // A halftone named Default is the name Default.
    ASSERT_EQ(j.err("<< /HalftoneType 1 /Frequency 50 /Angle 0 /SpotFunction { pop pop 0.25 } /HalftoneName /Default >> "
                    "sethalftone"),
              "");
    EXPECT_EQ(j.ht(), "/Default");
}

TEST(Halftones, ThresholdTypesAndTheirReuse) {
    Halftones j;
    ASSERT_EQ(j.err("/ht6 << /HalftoneType 6 /Width 2 /Height 2 /Thresholds <10203040> 0 () /SubFileDecode filter >> def ht6 sethalftone"), "");
    VmValue first = 0, second = 0;
    const std::string six = j.ht(&first);
    EXPECT_TRUE(has(six, "/HalftoneType 6")) << six;
    EXPECT_TRUE(has(six, "/Width 2")) << six;
    EXPECT_EQ(Halftones::streamOf(six), "\x10\x20\x30\x40");
    // The second call writes into a fresh dictionary, so equal references show that the stream was
    // found again rather than carried over.
    j.ht(&second);
    EXPECT_EQ(first, second) << "the same halftone on a second page is one object";
    ASSERT_EQ(j.err("<< /HalftoneType 10 /Xsquare 3 /Ysquare 4 /Thresholds (0123456789abcdefghijklmno) >> sethalftone"),
              "");
    // A type 10 halftone has Xsquare and Ysquare squares of thresholds: 3 * 3 + 4 * 4 = 25 bytes,
    // the length of the string above.
    const std::string ten = j.ht();
    EXPECT_TRUE(has(ten, "/Xsquare 3")) << ten;
    EXPECT_TRUE(has(ten, "/Ysquare 4")) << ten;
    EXPECT_EQ(Halftones::streamOf(ten).size(), 25u);
    // Type 3 gives its thresholds as a string. The entry is written as type 6, with the two bytes
    // moved into a stream.
    ASSERT_EQ(j.err("<< /HalftoneType 3 /Width 1 /Height 2 /Thresholds <0102> >> sethalftone"), "");
    const std::string three = j.ht();
    EXPECT_TRUE(has(three, "/HalftoneType 6")) << three;
    EXPECT_EQ(Halftones::streamOf(three), "\x01\x02");
    ASSERT_EQ(j.err("<< /HalftoneType 16 /Width 1 /Height 1 /Width2 1 /Height2 1 /Thresholds <01020304> 0 () /SubFileDecode filter >> sethalftone"),
              "");
    // Type 16 has two bytes for a threshold, and two cells of 1 by 1 make four bytes. The pairs
    // 0102 and 0304 come out as 0100 and 0300.
    const std::string sixteen = j.ht();
    EXPECT_TRUE(has(sixteen, "/Width2 1")) << sixteen;
    // The interpreter gives a file source back with the high byte of each threshold kept.
    EXPECT_EQ(Halftones::streamOf(sixteen), std::string("\x01\x00\x03\x00", 4));
}

TEST(Halftones, ColourScreensShareTheirComponents) {
    Halftones j;
    ASSERT_EQ(j.err("{ pop } tspot 50 15 { pop } 60 75 { pop } 70 0 { pop } 80 45 { pop } setcolorscreen"), "");
    const std::string five = j.ht();
    EXPECT_TRUE(has(five, "/HalftoneType 5")) << five;
    // The answer is the rest of the key's line, so "/Red 12 0 R" gives "12 0 R". The 2 accounts
    // for the slash and the blank around the key.
    auto refOf = [&](const std::string& key) {
        const size_t at = five.find("/" + key + " ");
        if (at == std::string::npos) return std::string("<none>");
        const size_t end = five.find('\n', at);
        return five.substr(at + key.size() + 2, end - at - key.size() - 2);
    };
    // The operator gives screens for red, green, blue and gray in that order. The subtractive
    // names refer to the objects of their complements, and Black and Default to the gray one, so
    // equal reference texts mean shared objects.
    EXPECT_EQ(refOf("Cyan"), refOf("Red")) << five;
    EXPECT_EQ(refOf("Magenta"), refOf("Green")) << five;
    EXPECT_EQ(refOf("Yellow"), refOf("Blue")) << five;
    EXPECT_EQ(refOf("Black"), refOf("Gray")) << five;
    EXPECT_EQ(refOf("Default"), refOf("Gray")) << five;
    EXPECT_NE(refOf("Red"), refOf("Green")) << five;
    // The conversion stops at the first blank, so "12 0 R" gives 12. The component must carry the
    // first screen of the code, frequency 50 and angle 15.
    const int red = std::stoi(refOf("Red"));
    const std::string component = j.object(red);
    EXPECT_TRUE(has(component, "/Frequency 50")) << component;
    EXPECT_TRUE(has(component, "/Angle 15")) << component;
    EXPECT_TRUE(has(component, "/SpotFunction /LineX")) << component;
    // A type 5 of the language: its dictionary entries become components, the others are passed over.
    ASSERT_EQ(j.err("<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 40 /Angle 0 /SpotFunction { pop } >> "
                    "/Cyan << /HalftoneType 6 /Width 1 /Height 1 /Thresholds <80> 0 () /SubFileDecode filter >> >> sethalftone"),
              "");
    const std::string type5 = j.ht();
    EXPECT_TRUE(has(type5, "/Default ")) << type5;
    EXPECT_TRUE(has(type5, "/Cyan ")) << type5;
    EXPECT_FALSE(has(type5, "/Magenta")) << type5;
}

TEST(Halftones, PdfxAndLevelRules) {
    {
        Halftones j;
        // With this bit set the threshold halftone is refused with typecheck, while the type 1
        // halftone is still written, though without its name. The braces end this fixture before
        // the next one starts, because both use the global capture target.
        j.state.jobPaintFlags |= 0x2u;
        ASSERT_EQ(j.err("<< /HalftoneType 6 /Width 1 /Height 1 /Thresholds <80> 0 () /SubFileDecode filter >> sethalftone"), "");
        EXPECT_EQ(j.ht(), "error " + std::to_string(E_typecheck));
        ASSERT_EQ(j.err("<< /HalftoneType 1 /Frequency 50 /Angle 0 /SpotFunction { pop } /HalftoneName /Fine >> "
                        "sethalftone"),
                  "");
        const std::string text = j.ht();
        EXPECT_TRUE(has(text, "/HalftoneType 1")) << text;
        EXPECT_FALSE(has(text, "HalftoneName")) << text;
    }
    {
        Halftones j(12);
        ASSERT_EQ(j.err("<< /HalftoneType 16 /Width 1 /Height 1 /Thresholds <0102> 0 () /SubFileDecode filter >> sethalftone"), "");
        EXPECT_EQ(j.ht(), "") << "no HT at level 1.2";
    }
}

}  // namespace

namespace {

TEST(Halftones, PreservedHalftonesReachTheGraphicsState) {
    // Through the layer: with PreserveHalftoneInfo the page's graphics state names the halftone.
    struct Case {
        bool preserve;
        const char* piece;
    };
    const Case cases[] = {{true, "/HT "}, {false, nullptr}};
    for (const Case& c : cases) {
        Halftones j;
        // The switch is set before the layer is pushed and before the screen is set, so the
        // painted rectangle already finds it on.
        if (c.preserve) j.state.switches |= DIST_SW_PRESERVE_HALFTONE;
        DistContent* layer = nullptr;
        ASSERT_EQ(distPushLayer(j.ctx(), &j.state), 0);
        ASSERT_EQ(devControl(j.ctx(), 0x13805, &layer, sizeof layer), 0);
        // The operators read the target when they are called, so from here tspot captures for the
        // layer that paints, not for the page the constructor made.
        gCapturing = layer;
        ASSERT_EQ(j.err("{ pop } tspot 50 30 { pop } setscreen 10 10 50 50 rectfill"), "");
        ASSERT_EQ(distSyncContent(j.ctx(), layer, nullptr, 0), 0);
        // The fixture's member named content hides the base method of that name; the cast makes
        // the method reachable again.
        const std::string page = static_cast<painttest::Paint&>(j).content(layer);
        const std::string all = j.output();
        if (c.piece) {
            EXPECT_TRUE(has(page, " gs\n")) << page;
            EXPECT_TRUE(has(all, c.piece)) << all;
            EXPECT_TRUE(has(all, "/SpotFunction /LineX")) << all;
        } else {
            EXPECT_FALSE(has(all, "/HT ")) << all;
        }
        // The document is reset while the layer pointer obtained above is still in use, before the
        // fixture's destructor frees the stores.
        distResetDocument(j.ctx(), layer);
    }
}

}  // namespace
