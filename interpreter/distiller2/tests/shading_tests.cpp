// Function objects written from compiled functions, Shading dictionaries with
// their mesh data and shading patterns, read back from the written objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstring>
#include <string>

#include "distiller2.h"
#include "distshading.h"
#include "forms.h"
#include "function.h"
#include "layerjob.h"
#include "pdfcheck.h"

namespace {

// Arrays are written right after their key: "/C0 [0]" is looked for as "/C0[0]".
bool has(const std::string& text, std::string piece) {
    // Only the piece is closed up, the text is searched as written. Each erase drops the blank and
    // keeps the bracket or slash, so the piece shrinks until no such pair is left: "/ColorSpace
    // /DeviceRGB" is looked for as "/ColorSpace/DeviceRGB". Blanks between numbers stay, and a
    // piece such as " sh " is not changed.
    for (const char* blank : {" [", " /"})
        for (size_t at; (at = piece.find(blank)) != std::string::npos;) piece.erase(at, 1);
    return text.find(piece) != std::string::npos;
}
// The marker for a value that is no name contains blanks and angle brackets, so it cannot equal an
// expected name such as "PT0": the comparison fails and prints it, and no name text is read from a
// value of another type.
std::string nameOfValue(VmValue v) {
    v = vmLiteral(v);
    return vmIsName(v) ? std::string(nameText(v), nameLength(v)) : "<not a name>";
}

// Not a gtest fixture but a plain object that the tests make themselves. The table tests make a
// new one for each case, so object numbers, stores of shared functions and name counters start
// afresh and one case cannot find what another wrote.
class Functions : public painttest::Paint {
public:
    Functions() : Paint(17) { content = page(); }
    // Runs before the destructor of Paint, while the context and the writer's state still exist.
    // The held dictionaries are released here and not earlier, because the records handed out by
    // compiled() are used by the tests until their end.
    ~Functions() {
        VmContext* c = ctx();
        for (VmValue v : held) objRelease(c, v);
        distFreeShadingStores(c, &state);
    }
    // The compiled record of a function dictionary made by the code (kept until the end).
    FuncRecord* compiled(const std::string& code) {
        const VmValue d = eval(code);
        // Held before funcCreate runs, so the dictionary is released at the end even if compiling
        // fails.
        held.push_back(d);
        // EXPECT and not ASSERT, since a gtest ASSERT can only be used in a function returning
        // void. After a failure the callers stop at their own check of the returned record.
        EXPECT_EQ(funcCreate(ctx(), d), 0) << code;
        return funcOf(ctx(), d);
    }
    // The object a reference name stands for.
    DistObject* objectOf(VmValue ref) {
        // An error code handed in instead of a reference is no name and ends here as null, which
        // written() turns into "<no object>".
        if (!vmIsName(ref)) return nullptr;
        const std::string text(nameText(ref), nameLength(ref));
        // The id is the decimal number after the last slash, so slashes earlier in the name do no
        // harm. std::stoul throws if no digit follows the slash.
        const size_t slash = text.rfind('/');
        if (slash == std::string::npos) return nullptr;
        return distObjectById(&state, uint32_t(std::stoul(text.substr(slash + 1))));
    }
    // Two numbers are in play: the reference leads to the object by its id, and the text is then
    // fetched by the object's own number.
    std::string written(VmValue ref) {
        DistObject* o = objectOf(ref);
        return o ? object(o->number) : "<no object>";
    }
    DistContent* content = nullptr;
    // Values this object must release: the function dictionaries of compiled() and, in the derived
    // class, the results of makepattern.
    std::vector<VmValue> held;
};

// Every key of a written dictionary's text, in a set-like string "/A/B/C" sorted.
std::string keysOf(const std::string& dict) {
    // A small scanner, not a parser: depth 1 is the inside of the outer dictionary, and both <<
    // and [ go one deeper. From "<</A 1/B[/C]/D<</E 2>>>>" it collects /A, /B and /D. Strings are
    // not recognised, so the text handed in should hold none with slashes or brackets.
    std::vector<std::string> keys;
    int depth = 0;
    for (size_t i = 0; i < dict.size(); ++i) {
        if (dict.compare(i, 2, "<<") == 0) {
            ++depth;
            // Steps over the second character of the pair, so that "<<<<" counts as two
            // dictionaries and not three.
            ++i;
            continue;
        }
        if (dict.compare(i, 2, ">>") == 0) {
            --depth;
            ++i;
            continue;
        }
        // Names inside an array, such as those of a colour space, are values; the extra depth
        // keeps them out of the key list.
        if (dict[i] == '[') ++depth;
        if (dict[i] == ']') --depth;
        if (depth == 1 && dict[i] == '/') {
            size_t j = i + 1;
            while (j < dict.size() && std::string(" /[]<>()\n").find(dict[j]) == std::string::npos) ++j;
            keys.push_back(dict.substr(i, j - i));
            // Skip the value's name, if it is one.
            size_t k = j;
            while (k < dict.size() && dict[k] == ' ') ++k;
            // A name directly after a key is its value: in "/ColorSpace/DeviceRGB" the scan goes
            // on behind DeviceRGB. Without this step DeviceRGB would be listed as a key. Other
            // values, like numbers and references, hold no slash and need no skipping.
            if (k < dict.size() && dict[k] == '/') {
                size_t l = k + 1;
                while (l < dict.size() && std::string(" /[]<>()\n").find(dict[l]) == std::string::npos) ++l;
                // One before the end of the name, because the loop's own ++i follows; the
                // character there may be a bracket that has to be counted.
                i = l - 1;
            } else {
                i = j - 1;
            }
        }
    }
    // Sorted by bytes, so the order in which the writer puts its keys does not matter. The
    // expected strings have to be in the same order: BitsPerComponent comes before
    // BitsPerCoordinate because 'm' is less than 'o'.
    std::sort(keys.begin(), keys.end());
    std::string s;
    // Length is left out because streams carry it whatever the type of function or shading, so the
    // expected lists need not name it.
    for (auto& k : keys)
        if (k != "/Length") s += k;
    return s;
}

// Compares the complete set of keys, so a default value written needlessly fails the test just as
// a missing key does. The pieces then check single values.
TEST(FunctionObjects, KeysOfEachType) {
    struct Case {
        const char* function;
        const char* keys;
        std::vector<const char*> pieces;
    };
    const Case cases[] = {
        // One output from 0 to 1: C0 and C1 are their defaults.
        {"<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>", "/Domain/FunctionType/N", {"/N 1"}},
        {"<< /FunctionType 2 /Domain [0 1] /C0 [0.5] /C1 [1] /N 2.5 >>", "/C0/Domain/FunctionType/N",
         {"/C0 [0.5]", "/N 2.5"}},
        {"<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0] /C1 [1 1 1] /N 1 >>", "/C0/C1/Domain/FunctionType/N",
         {"/C0 [0 0 0]", "/C1 [1 1 1]"}},
        // Default Encode [0 Size-1] left out, Order 1 not written, Range from the Decode.
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8 /DataSource <00ff> >>",
         "/BitsPerSample/Decode/Domain/FunctionType/Range/Size", {"/Size [2]", "/BitsPerSample 8", "/Decode [0 1]"}},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [4] /Encode [1 2] /BitsPerSample 8 /Order 3 "
         "/DataSource <0055aaff> >>",
         "/BitsPerSample/Decode/Domain/Encode/FunctionType/Order/Range/Size", {"/Encode [1 2]", "/Order 3"}},
        {"<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { 1 add } >>", "/Domain/FunctionType/Range", {}},
        {"<< /FunctionType 3 /Domain [0 2] /Functions [ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> "
         "<< /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >> ] /Bounds [1] /Encode [0 1 0 1] >>",
         "/Bounds/Domain/Encode/FunctionType/Functions", {"/Bounds [1]", "/Encode [0 1 0 1]", "/Domain [0 2]"}},
        // One sub-function: Bounds is still written, empty.
        {"<< /FunctionType 3 /Domain [0 1] /Functions [ << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> ] "
         "/Bounds [] /Encode [0 1] >>",
         "/Bounds/Domain/Encode/FunctionType/Functions", {"/Bounds []", "/Encode [0 1]"}},
    };
    for (const Case& c : cases) {
        Functions j;
        FuncRecord* f = j.compiled(c.function);
        ASSERT_NE(f, nullptr) << c.function;
        // The two null arguments mean no mapping of the outputs and no limits the Domain must
        // cover.
        const VmValue ref = distFunctionObject(j.ctx(), j.content, f, nullptr, nullptr);
        // The result is either a reference name or an error code in the same type, so it must be
        // tested before it is used as a reference.
        ASSERT_FALSE(vmIsCode(ref)) << int(ref) << " " << c.function;
        const std::string text = j.written(ref);
        // Cut before the data, whose bytes could look like brackets or names. For an object
        // without a stream, find gives npos and substr keeps the whole text.
        const std::string dict = text.substr(0, text.find("stream"));
        // Starting at the first "<<" leaves out whatever precedes the dictionary in the object's
        // text.
        EXPECT_EQ(keysOf(dict.substr(dict.find("<<"))), std::string(c.keys) + "") << text;
        for (const char* p : c.pieces) EXPECT_TRUE(has(text, p)) << p << " in " << text;
    }
}

// Compares the stream byte for byte. The programs show the writer's own spelling: no blank before
// a closing brace that follows an operator, an empty procedure as {}, and 0.333333 shortened to
// 0.33333.
TEST(FunctionObjects, StreamsOfSamplesAndPrograms) {
    struct Case {
        const char* function;
        // Made from a C string literal, so a zero byte would end the expected data early. The
        // samples in the table are chosen without any 00.
        std::string data;
    };
    const Case cases[] = {
        {"<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { 1 add } >>", "{ 1 add}"},
        {"<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { dup 0.5 gt { pop 1.25 } { 2 mul } ifelse } >>",
         "{ dup 0.5 gt { pop 1.25} { 2 mul} ifelse}"},
        {"<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { true { } if 0.333333 } >>", "{ true {} if 0.33333}"},
        // 16-bit samples held least significant byte first are written most significant first.
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 16 /DataSource <12345678> >>",
         "\x12\x34\x56\x78"},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 32 /DataSource <0102030405060708> >>",
         "\x01\x02\x03\x04\x05\x06\x07\x08"},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8 /DataSource <807f> >>", "\x80\x7f"},
    };
    for (const Case& c : cases) {
        Functions j;
        FuncRecord* f = j.compiled(c.function);
        ASSERT_NE(f, nullptr) << c.function;
        const VmValue ref = distFunctionObject(j.ctx(), j.content, f, nullptr, nullptr);
        ASSERT_FALSE(vmIsCode(ref)) << int(ref);
        const std::string text = j.written(ref);
        // The first "stream\n" opens the data and the last "\nendstream" closes it; searching from
        // the end keeps data that happens to contain the closing word from cutting the comparison
        // short.
        const size_t s = text.find("stream\n"), e = text.rfind("\nendstream");
        ASSERT_NE(s, std::string::npos) << text;
        // 7 is the length of "stream\n". For the samples <807f> the two positions lie 9 apart,
        // which leaves 2 bytes.
        EXPECT_EQ(text.substr(s + 7, e - s - 7), c.data) << c.function;
    }
}

TEST(FunctionObjects, SharedByIdentifierAndByDigest) {
    Functions j;
    const char* code = "<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>";
    FuncRecord* a = j.compiled(code);
    FuncRecord* b = j.compiled(code);
    FuncRecord* other = j.compiled("<< /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 1 0] /N 1 >>");
    ASSERT_TRUE(a && b && other);
    // Equal text still compiles to two records with different serials. That makes b a real test of
    // sharing by content, as its serial cannot be the one already stored for a.
    ASSERT_NE(a->serial, b->serial);
    const VmValue first = distFunctionObject(j.ctx(), j.content, a, nullptr, nullptr);
    // nextId advances when an object is made, so an unchanged value shows that the calls in
    // between made none, not merely that they returned the same name.
    const uint32_t before = j.state.nextId;
    // The identifier alone decides, whatever the limits.
    const float limits[2] = {5, 6};
    // The count is of floats, not of pairs. A range of 5 to 6 lies outside the record's Domain [0
    // 1], so the next check passes only if the stored reference is returned without testing the
    // limits.
    const DistDomainLimits far{2, limits};
    EXPECT_EQ(distFunctionObject(j.ctx(), j.content, a, nullptr, &far), first);
    EXPECT_EQ(distFunctionObject(j.ctx(), j.content, b, nullptr, nullptr), first) << "equal content, one object";
    EXPECT_EQ(j.state.nextId, before) << "no object made for the equal record";
    const VmValue third = distFunctionObject(j.ctx(), j.content, other, nullptr, nullptr);
    EXPECT_NE(third, first);
    // An array of two, or one reference with the single flag.
    FuncRecord* both[2] = {a, other};
    // The single flag is 1 here too, yet with two functions the result is an array: the flag
    // matters only for a count of one.
    const VmValue arr = distFunctionArray(j.ctx(), j.content, both, 2, 1, nullptr, nullptr);
    ASSERT_TRUE(vmIsType(arr, VT_ARRAY));
    EXPECT_EQ(vmArr(arr)->elems[0], first);
    EXPECT_EQ(vmArr(arr)->elems[1], third);
    // The caller owns the array it gets back and releases it. The bare reference returned by the
    // next call needs no release.
    objRelease(j.ctx(), arr);
    EXPECT_EQ(distFunctionArray(j.ctx(), j.content, both, 1, 1, nullptr, nullptr), first);
    // With the flag at 0 one function still comes as an array of length 1.
    const VmValue one = distFunctionArray(j.ctx(), j.content, both, 1, 0, nullptr, nullptr);
    ASSERT_TRUE(vmIsType(one, VT_ARRAY));
    EXPECT_EQ(vmArr(one)->h.length, 1);
    objRelease(j.ctx(), one);
}

TEST(FunctionObjects, DomainLimitsAndMappings) {
    struct Case {
        const char* function;
        // Low and high for each input in turn; an empty list is passed on as a null pointer,
        // meaning no limits.
        std::vector<float> limits;
        // One range for each output, paired by position. The count is taken from source alone, so
        // target must be at least as long.
        std::vector<DistRange> source, target;
        // 0 where an object is expected, otherwise the code that distFunctionObject has to return.
        int error;
        std::vector<const char*> pieces;
    };
    // The Domain ends 0.00005 short of the limit 1 and is still taken as covering it; the written
    // Domain stays 0.99995 and is not widened to the limit.
    const char* narrow = "<< /FunctionType 2 /Domain [0 0.99995] /C0 [0] /C1 [1] /N 1 >>";
    // Here the end is 0.0002 short and the function is refused. The tolerance therefore lies
    // between these two distances, and the case starting at 0.0002 tests the same at the low end.
    const char* short2 = "<< /FunctionType 2 /Domain [0 0.9998] /C0 [0] /C1 [1] /N 1 >>";
    const Case cases[] = {
        {narrow, {0, 1}, {}, {}, 0, {"/Domain [0 0.99995]"}},
        {short2, {0, 1}, {}, {}, E_rangecheck, {}},
        {"<< /FunctionType 2 /Domain [0.0002 1] /C0 [0] /C1 [1] /N 1 >>", {0, 1}, {}, {}, E_rangecheck, {}},
        // More limits than the Domain has values.
        {narrow, {0, 1, 0, 1}, {}, {}, E_rangecheck, {}},
        // Outputs mapped into the target ranges, a zero-width source to the target's low end.
        {"<< /FunctionType 2 /Domain [0 1] /C0 [0 0.5] /C1 [1 0.5] /N 1 /Range [0 1 0.5 0.5] >>", {},
         {{0, 1}, {0.5f, 0.5f}}, {{0, 100}, {-128, 127}}, 0,
         {"/C0 [0 -128]", "/C1 [100 -128]"}},
        {"<< /FunctionType 0 /Domain [0 1] /Range [0 1] /Size [2] /BitsPerSample 8 /DataSource <00ff> >>", {},
         {{0, 1}}, {{-1, 1}}, 0, {"/Decode [-1 1]", "/Range [-1 1]"}},
        // A calculator function cannot be remapped; an equal mapping is no remapping.
        {"<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { 2 mul } >>", {}, {{0, 1}}, {{0, 2}},
         E_typecheck, {}},
        {"<< /FunctionType 4 /Domain [0 1] /Range [0 1] /DataSource { 2 mul } >>", {}, {{0, 1}}, {{0, 1}}, 0,
         {"/FunctionType 4"}},
    };
    for (const Case& c : cases) {
        Functions j;
        FuncRecord* f = j.compiled(c.function);
        ASSERT_NE(f, nullptr);
        // Both structures point into the vectors of the case without copying them, so the case has
        // to outlive the call. Limits {0, 1} give a count of 2.
        const DistDomainLimits limits{int32_t(c.limits.size()), c.limits.data()};
        const DistRangeMap map{int32_t(c.source.size()), c.source.data(), c.target.data()};
        const uint32_t before = j.state.nextId;
        // A case without source ranges passes null instead of a map with no entries, and the same
        // goes for the limits.
        const VmValue ref = distFunctionObject(j.ctx(), j.content, f, c.source.empty() ? nullptr : &map,
                                               c.limits.empty() ? nullptr : &limits);
        if (c.error) {
            EXPECT_EQ(ref, VmValue(c.error)) << c.function;
            // The store may not exist yet when the first function fails, which counts as no
            // entries. An entry left by a failure would let a later call find a reference to a
            // function that was never written.
            EXPECT_EQ(j.state.functionObjects ? j.state.functionObjects->storage->count : 0u, 0u)
                << "a failure leaves no cache entry";
            (void)before;
            continue;
        }
        ASSERT_FALSE(vmIsCode(ref)) << int(ref) << " " << c.function;
        const std::string text = j.written(ref);
        for (const char* p : c.pieces) EXPECT_TRUE(has(text, p)) << p << " in " << text;
    }
}

TEST(FunctionObjects, MapRange) {
    EXPECT_FLOAT_EQ(distMapRange(0.5f, {0, 1}, {0, 100}), 50.0f);
    EXPECT_FLOAT_EQ(distMapRange(0.25f, {0, 1}, {-128, 128}), -64.0f);
    // A source of no width would mean a division by zero, so the low end of the target is the
    // answer whatever the value is: 3 gives -1 here, and 2 gives 5 in the next check.
    EXPECT_FLOAT_EQ(distMapRange(3.0f, {2, 2}, {-1, 1}), -1.0f);
    EXPECT_FLOAT_EQ(distMapRange(2.0f, {2, 2}, {5, 9}), 5.0f);
}

}  // namespace

namespace {

// Adds pattern dictionaries to the function helpers. What it makes goes into the same held list,
// so the inherited destructor releases it and no destructor of its own is needed.
class Shadings : public Functions {
public:
    // The pattern record of a pattern dictionary made by the code (kept until the end).
    PatternRecord* pattern(const std::string& dict, const std::string& matrix = "matrix") {
        // The default operand is the PostScript operator matrix, which pushes an identity matrix;
        // another one is given as array text such as "[2 0 0 2 0 0]".
        const VmValue p = eval(dict + " " + matrix + " makepattern");
        // A result that is not an object on the heap has no record; null is caught by the ASSERTs
        // of the callers.
        if (!vmIsHeap(p)) return nullptr;
        held.push_back(p);
        PatternRecord* r = patternOf(p);
        if (!r) {
            // makepattern answers the instance dictionary; its record is the instance.
            r = reinterpret_cast<PatternRecord*>(colourPatternInstance(p));
        }
        return r;
    }
    // Reads the Shading object without writing it first, so it is to be called after a successful
    // distMakePattern, which leaves the shading written. patternText, in contrast, may have to
    // write its object itself.
    std::string shadingText(DistPatternUse* use) {
        if (!use || !use->node->shading) return "<no shading>";
        return object(use->node->shading->object->number);
    }
    std::string patternText(DistPatternUse* use) {
        DistObject* o = use->node->object;
        // The pattern object may still be waiting to be written at this point. The flag keeps a
        // second call for the same use from writing it twice. The use must not be null here.
        if (!(o->flags & DIST_OBJ_WRITTEN)) {
            EXPECT_EQ(distWriteObject(ctx(), content, o), 0);
        }
        return object(o->number);
    }
};

// Bits of an MSB-first stream.
uint64_t bitsAt(const std::string& data, int first, int width) {
    // Collects the bits from the highest down. Bit 10, for example, is in byte 1 at shift 7 - 2 =
    // 5.
    uint64_t v = 0;
    for (int b = 0; b < width; ++b) {
        const int bit = first + b;
        // All ones for a read past the end: no field narrower than 64 bits can have this value, so
        // data that is too short fails the comparison instead of passing as zeros.
        if (size_t(bit / 8) >= data.size()) return ~0ull;
        v = (v << 1) | ((uint8_t(data[size_t(bit / 8)]) >> (7 - bit % 8)) & 1u);
    }
    return v;
}

// Evaluated anew for every pattern made from it, so two patterns have separate records with equal
// content, which is what the sharing test needs.
const char* kAxial =
    "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] "
    "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >>";

TEST(ShadingDictionaries, KeysOfEachType) {
    struct Case {
        std::string shading;
        const char* keys;
        std::vector<const char*> pieces;
    };
    // The function's Domain reaches to 2 because the radial case that uses it has the shading
    // Domain [0 2]; a function ending at 1 would be refused, as FailuresOfTheParts shows.
    const std::string fn = "/Function << /FunctionType 2 /Domain [0 2] /C0 [0] /C1 [1] /N 1 >>";
    // The axial case gives neither Domain nor Extend, and neither key may turn up in the result.
    // In the packed meshes each value takes one byte: type 4 has flag, x, y and gray, 4 bytes a
    // vertex, while type 5 has no flag and needs 3, with four vertices making two rows of two.
    const Case cases[] = {
        {"/ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 100 0] "
         "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >>",
         "/ColorSpace/Coords/Function/ShadingType", {"/Coords [0 0 100 0]", "/ColorSpace /DeviceRGB"}},
        {"/ShadingType 3 /ColorSpace /DeviceGray /Coords [0 0 0 50 50 40] /Domain [0 2] /Extend [true false] " + fn,
         "/ColorSpace/Coords/Domain/Extend/Function/ShadingType",
         {"/Extend [true false]", "/Domain [0 2]", "/Coords [0 0 0 50 50 40]"}},
        {"/ShadingType 1 /ColorSpace /DeviceGray /Domain [0 2 0 1] /Matrix [2 0 0 2 10 10] "
         "/Function << /FunctionType 4 /Domain [0 2 0 1] /Range [0 1] /DataSource { add 3 div } >> /BBox [0 0 50 50] "
         "/AntiAlias true",
         "/AntiAlias/BBox/ColorSpace/Domain/Function/Matrix/ShadingType",
         {"/Domain [0 2 0 1]", "/Matrix [2 0 0 2 10 10]", "/BBox [0 0 50 50]", "/AntiAlias true"}},
        {"/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 8 /BitsPerComponent 8 /BitsPerFlag 8 "
         "/Decode [0 100 0 100 0 1] /DataSource <00000000 000a00ff 00000aff>",
         "/BitsPerComponent/BitsPerCoordinate/BitsPerFlag/ColorSpace/Decode/ShadingType",
         {"/BitsPerFlag 8", "/Decode [0 100 0 100 0 1]"}},
        {"/ShadingType 5 /ColorSpace /DeviceGray /VerticesPerRow 2 /BitsPerCoordinate 8 /BitsPerComponent 8 "
         "/Decode [0 100 0 100 0 1] /DataSource <000000 0a00ff 000aff 0a0a00>",
         "/BitsPerComponent/BitsPerCoordinate/ColorSpace/Decode/ShadingType/VerticesPerRow", {"/VerticesPerRow 2"}},
    };
    for (const Case& c : cases) {
        Shadings j;
        PatternRecord* p = j.pattern("<< /PatternType 2 /Shading << " + c.shading + " >> >>");
        ASSERT_NE(p, nullptr) << c.shading;
        DistPatternUse* use = nullptr;
        // Writes the shading, with its function and mesh data, and hands back a use whose node
        // leads to it.
        ASSERT_EQ(distMakePattern(j.ctx(), j.content, p, &use), 0) << c.shading;
        const std::string text = j.shadingText(use);
        const std::string dict = text.substr(0, text.find("stream"));
        // As with the functions, the text is cut at the stream first, since the mesh types carry
        // binary data.
        EXPECT_EQ(keysOf(dict.substr(dict.find("<<"))), std::string(c.keys)) << text;
        for (const char* piece : c.pieces) EXPECT_TRUE(has(text, piece)) << piece << " in " << text;
    }
}

// The vertices are given as plain numbers: flag, x, y, red, green, blue. With no Decode in the
// source the writer takes the coordinate ranges from the vertices, x from 10 to 110 and y from 20
// to 120, and uses 0 to 1 for the colours.
TEST(ShadingDictionaries, MeshFromVertexValuesIsReencoded) {
    Shadings j;
    // Three vertices; the last coordinate is the maximum, a colour below its range.
    PatternRecord* p = j.pattern(
        "<< /PatternType 2 /Shading << /ShadingType 4 /ColorSpace /DeviceRGB "
        "/DataSource [0 10 20 1 0 0  0 110 20 -0.5 1 0  0 60 120 0 0 1] >> >>");
    ASSERT_NE(p, nullptr);
    DistPatternUse* use = nullptr;
    ASSERT_EQ(distMakePattern(j.ctx(), j.content, p, &use), 0);
    const std::string text = j.shadingText(use);
    for (const char* piece : {"/BitsPerFlag 2", "/BitsPerCoordinate 24", "/BitsPerComponent 16",
                              "/Decode [10 110 20 120 0 1 0 1 0 1]"})
        EXPECT_TRUE(has(text, piece)) << piece << " in " << text;
    const size_t s = text.find("stream\n");
    ASSERT_NE(s, std::string::npos) << text;
    // Three vertices of 13 bytes: 98 bits are used, and 104 is the next multiple of 8.
    const std::string data = text.substr(s + 7, 39);
    // The data has to end exactly here, so a vertex too many or a wrong padding is noticed before
    // any bits are read.
    ASSERT_EQ(text.compare(s + 7 + 39, 10, "\nendstream"), 0) << "2 + 48 + 48 bits, 13 bytes a vertex: " << text;
    // Offsets within a vertex: flag at 0, x at 2, y at 26, red at 50, green at 66, blue at 82 and
    // the filling bits at 98.
    auto bits = [&](int vertex, int from, int width) { return bitsAt(data, vertex * 104 + from, width); };
    EXPECT_EQ(bits(0, 0, 2), 0u);
    EXPECT_EQ(bits(0, 2, 24), 0u) << "the minimum x";
    EXPECT_EQ(bits(1, 2, 24), 0xFFFFFFu) << "the maximum x";
    EXPECT_EQ(bits(2, 26, 24), 0xFFFFFFu) << "the maximum y";
    EXPECT_EQ(bits(0, 50, 16), 0xFFFFu) << "red 1";
    // The red of -0.5 is clamped to 0 and does not wrap round to a large number.
    EXPECT_EQ(bits(1, 50, 16), 0u) << "a colour below its range";
    EXPECT_EQ(bits(1, 66, 16), 0xFFFFu);
    EXPECT_EQ(bits(1, 98, 6), 0u) << "the byte completed with zero bits";
    int32_t count = 0;
    // The null argument is the colour space; without one there is nothing to take bounds from, and
    // the result needs no release.
    float* bounds = distMeshBounds(j.ctx(), p->shading, nullptr, &count);
    EXPECT_EQ(bounds, nullptr) << "no colour space, no bounds";
}

// A mesh whose values are indices or tints keeps its space: a tint transform
// that is a calculator program is written as a function for it (in the
// alternate the values would be of the wrong space), and an index is written
// as itself over [0 65535], so that index 1 of 0..2 reads back as 1, not as a
// fraction under it.
TEST(ShadingDictionaries, MeshesOfIndicesAndTintsKeepTheirSpace) {
    // Ends with the two closings of the shading and the pattern dictionary, which the code
    // building the pattern opens in front of it.
    const std::string data = "/DataSource [0 10 20 0  0 110 20 1  0 60 120 2] >> >>";
    struct Case {
        const char* name;
        std::string space;
        std::vector<std::string> pieces;
        // Also tells the two kinds of case apart: 0xFFFF marks a tint, whose mesh needs other
        // values, and 2 marks an index.
        uint32_t third;  // the third vertex's colour as written
    };
    const Case cases[] = {
        {"Indexed RGB", "[/Indexed /DeviceRGB 2 <ff000000ff000000ff>]", {"/Indexed", "/Decode [10 110 20 120 0 65535]"}, 2},
        {"Indexed over a Separation", "[/Indexed [/Separation /Spot /DeviceCMYK {dup 0 0 0}] 2 <00ff80>]",
         {"/Indexed", "/Separation", "/FunctionType 4", "{ dup 0 0 0 }", "/Decode [10 110 20 120 0 65535]"}, 2},
        {"Indexed over a DeviceN", "[/Indexed [/DeviceN [/A /B] /DeviceCMYK {0 0}] 2 <00ff8080ff00>]",
         {"/Indexed", "/DeviceN", "/FunctionType 4", "/Decode [10 110 20 120 0 65535]"}, 2},
        {"Separation", "[/Separation /Spot /DeviceCMYK {dup 0 0 0}]", {"/Separation", "/Decode [10 110 20 120 0 1]"},
         0xFFFF},
        // A lookup procedure's entries, taken when the instance was made, are the lookup written.
        {"Indexed RGB, a lookup procedure", "[/Indexed /DeviceRGB 2 {dup 2 div exch 0 eq {1} {0} ifelse 0}]",
         {"/Indexed", "/Decode [10 110 20 120 0 65535]"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Shadings j;
        std::string d = data;
        // Tints lie between 0 and 1, so the vertices get 0, 0.5 and 1 in place of the indices 0, 1
        // and 2.
        if (c.third == 0xFFFF) d = "/DataSource [0 10 20 0  0 110 20 0.5  0 60 120 1] >> >>";
        PatternRecord* p = j.pattern("<< /PatternType 2 /Shading << /ShadingType 4 /ColorSpace " + c.space + " " + d);
        ASSERT_NE(p, nullptr);
        DistPatternUse* use = nullptr;
        ASSERT_EQ(distMakePattern(j.ctx(), j.content, p, &use), 0);
        const std::string text = j.shadingText(use);
        // The colour space and its tint function may be objects of their own, so their pieces are
        // looked for in the whole output and not just in the shading's text.
        const std::string all = j.output();
        for (const std::string& piece : c.pieces) EXPECT_TRUE(has(all, piece)) << piece << " in " << all;
        // A shading that had been moved to the alternate space would name DeviceCMYK as its own
        // ColorSpace.
        EXPECT_FALSE(has(text, "/DeviceCMYK\n")) << text;
        const size_t s = text.find("stream\n");
        ASSERT_NE(s, std::string::npos) << text;
        // 2 + 48 + 16 bits, 9 bytes a vertex.
        const std::string bytes = text.substr(s + 7, 27);
        // The second vertex starts at bit 72 and its colour 50 bits later. Index 1 is stored as 1;
        // the tint 0.5 becomes 0.5 * 65535 = 32767.5, cut down to 0x7FFF.
        EXPECT_EQ(bitsAt(bytes, 72 + 50, 16), c.third == 0xFFFF ? 0x7FFFu : 1u);
        // The third vertex starts at bit 144: index 2 stays 2, and tint 1 fills the 16 bits.
        EXPECT_EQ(bitsAt(bytes, 144 + 50, 16), c.third);
    }
}

// The three vertices share one point, so scaling by the width of the range would divide by zero.
// With Decode [5 5 5 5 0 1] a stored 0 still reads back as 5.
TEST(ShadingDictionaries, ZeroWidthCoordinateRangesWriteZero) {
    Shadings j;
    PatternRecord* p = j.pattern(
        "<< /PatternType 2 /Shading << /ShadingType 4 /ColorSpace /DeviceGray "
        "/DataSource [0 5 5 0.5  0 5 5 1  0 5 5 0] >> >>");
    ASSERT_NE(p, nullptr);
    DistPatternUse* use = nullptr;
    ASSERT_EQ(distMakePattern(j.ctx(), j.content, p, &use), 0);
    const std::string text = j.shadingText(use);
    EXPECT_TRUE(has(text, "/Decode [5 5 5 5 0 1]")) << text;
    const size_t s = text.find("stream\n");
    ASSERT_NE(s, std::string::npos);
    // 2 + 48 + 16 bits: 9 bytes a vertex, coordinates 0 for a range of no width.
    const std::string data = text.substr(s + 7, 27);
    // The grays 0.5, 1 and 0 of the vertices in 16 bits, the half cut down as for a tint.
    const uint32_t grays[3] = {0x7FFF, 0xFFFF, 0};
    for (int v = 0; v < 3; ++v) {
        // 48 bits from bit 2 cover x and y in one read.
        EXPECT_EQ(bitsAt(data, v * 72 + 2, 48), 0u) << "vertex " << v;
        EXPECT_EQ(bitsAt(data, v * 72 + 50, 16), grays[v]) << "vertex " << v;
    }
}

// Two levels of sharing: the Shading object depends on its content alone, the pattern on the
// shading and the matrix together. So a and b give two patterns over one shading.
TEST(ShadingDictionaries, EqualShadingsAndPatternsAreShared) {
    Shadings j;
    PatternRecord* a = j.pattern(kAxial);
    PatternRecord* b = j.pattern(kAxial, "[2 0 0 2 0 0]");
    ASSERT_TRUE(a && b);
    DistPatternUse *ua = nullptr, *ub = nullptr, *again = nullptr;
    ASSERT_EQ(distMakePattern(j.ctx(), j.content, a, &ua), 0);
    ASSERT_EQ(distMakePattern(j.ctx(), j.content, b, &ub), 0);
    EXPECT_NE(ua->node, ub->node) << "another matrix, another pattern";
    EXPECT_EQ(ua->node->shading, ub->node->shading) << "one Shading object";
    const uint32_t before = j.state.nextId;
    // A second use of the same record may be another DistPatternUse, which is why the nodes are
    // compared and not the pointers to the uses.
    ASSERT_EQ(distMakePattern(j.ctx(), j.content, a, &again), 0);
    EXPECT_TRUE(distSamePatternNode(ua, again)) << "the same identifier and matrix, one pattern";
    EXPECT_EQ(j.state.nextId, before);
    DistPatternUse* found = nullptr;
    // Looks the pattern up without making it; 0 is returned and the use is filled in because a is
    // already known.
    EXPECT_EQ(distFindPattern(j.ctx(), &j.state, a, &found), 0);
    EXPECT_NE(found, nullptr);
    // Identity matrix: no Matrix key; a scaled one keeps it.
    const std::string pa = j.patternText(ua), pb = j.patternText(ub);
    EXPECT_FALSE(has(pa, "/Matrix")) << pa;
    EXPECT_TRUE(has(pa, "/Type /Pattern")) << pa;
    EXPECT_TRUE(has(pa, "/PatternType 2")) << pa;
    EXPECT_TRUE(has(pb, "/Matrix [2 0 0 2 0 0]")) << pb;
    // Names from one counter: the pattern's and the shading's.
    EXPECT_EQ(nameOfValue(distPatternName(j.ctx(), &j.state, ua)), "PT0");
    // The numbers follow the order of these calls: the pattern took 0, so the shading takes 1.
    // Asking through ub gives Sh1 again because both patterns have the same shading, and a
    // repeated question uses up no number.
    EXPECT_EQ(nameOfValue(distShadingName(j.ctx(), j.content, ua)), "Sh1");
    EXPECT_EQ(nameOfValue(distShadingName(j.ctx(), j.content, ub)), "Sh1");
    EXPECT_EQ(nameOfValue(distPatternName(j.ctx(), &j.state, ua)), "PT0");
}

TEST(ShadingDictionaries, FailuresOfTheParts) {
    Shadings j;
    PatternRecord* p = j.pattern(
        "<< /PatternType 2 /Shading << /ShadingType 1 /ColorSpace /DeviceGray /Domain [0 1 0 1] "
        "/Function << /FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /DataSource { add 2 div } >> >> >>");
    ASSERT_NE(p, nullptr);
    ShadingRecord* s = p->shading;
    const float kept = s->domain[1];
    // Changed in the record after makepattern has accepted the dictionary, so that the check in
    // distMakePattern itself is reached. The first input now runs from 0 to 0.
    s->domain[1] = 0;
    DistPatternUse* use = nullptr;
    EXPECT_EQ(distMakePattern(j.ctx(), j.content, p, &use), E_rangecheck) << "a Domain of no width";
    // Put back so that the record is again as it was made when the destructor releases the
    // pattern.
    s->domain[1] = kept;
    // The function's Domain must cover the shading's.
    PatternRecord* narrow = j.pattern(
        "<< /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 0] /Domain [0 2] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >> >> >>");
    ASSERT_NE(narrow, nullptr);
    // The shading asks for parameters up to 2 while the function is defined up to 1, so the limits
    // passed down for the function are not covered.
    EXPECT_EQ(distMakePattern(j.ctx(), j.content, narrow, &use), E_rangecheck);
}

}  // namespace

namespace {

// Pages through the "@dist" layer over the trace device into the first half's writer.
class ShadingPage : public disttest::LayerJob {
public:
    // Starts the job in the constructor, so a test can run page code right after making the
    // object. The level is the PDF version times ten: 17 for 1.7, 12 for 1.2.
    explicit ShadingPage(int32_t level = 17) : LayerJob(level) { start(); }
};

// A bare Shading dictionary, to be used as the operand of shfill or inside a pattern. The axis
// runs from x 10 to 110, the width of the clip in the first case below.
const char* kShfill =
    "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [10 0 110 0] "
    "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>";

// Checks which operators the page gets for a shading. The pieces are looked for one by one, so
// only the order inside a piece is tested, for instance the clip's "W n" right before "BX/Sh0 sh
// EX".
TEST(ShadingFill, ShfillIsOneShInsideBxEx) {
    struct Case {
        std::string code;
        int32_t level;
        std::vector<const char*> pieces;
        std::vector<const char*> absent;
    };
    const std::string sh = kShfill;
    // In the case with two scales, 1 0.5 and 1 2 cancel out, but the page still has the written
    // matrix with 0.5. The clip 10 10 40 40 therefore appears as 10 20 40 80, and the shading
    // needs 1 0 0 2 0 0 to get back to its own space.
    const Case cases[] = {
        // The clip filled with the shading: sh without a path, the clip around it.
        {"gsave 10 10 100 100 rectclip " + sh + " shfill grestore", 17,
         {"10 10 100 100 re\nW n\n", "BX/Sh0 sh EX\n"}, {"scn", "f\n"}},
        // Under a scale the pattern space is the user space: a cm inside its own q.
        {"gsave 2 2 scale 10 10 40 40 rectclip " + sh + " shfill grestore", 17,
         {"q\n2 0 0 2 0 0 cm\nBX/Sh0 sh EX\nQ\n"}, {"f\n"}},
        // After a stroke wrote a matrix that does not keep angles, the same matrix needs no cm of its own
        // (the shading's matrix against the written one is the identity); back at the page's it is undone.
        {"gsave 1 0.5 scale 2 setlinewidth newpath 10 10 moveto 50 10 lineto stroke 10 10 40 40 rectclip " + sh +
             " shfill grestore",
         17, {"1 0 0 0.5 0 0 cm\n", "S\n", "10 10 40 40 re\nW n\nBX/Sh0 sh EX\n"}, {"f\n", "q\n1 0 0 0.5 0 0 cm\nBX"}},
        {"1 0.5 scale 2 setlinewidth newpath 10 10 moveto 50 10 lineto stroke 1 2 scale 10 10 40 40 rectclip " + sh +
             " shfill",
         17, {"1 0 0 0.5 0 0 cm\n", "10 20 40 80 re\nW n\nq\n1 0 0 2 0 0 cm\nBX/Sh0 sh EX\nQ"}, {"f\n"}},
        // Any other path painted with a shading pattern is a pattern-coloured fill.
        {"/Pattern setcolorspace << /PatternType 2 /Shading " + sh + " >> matrix makepattern setcolor 20 20 50 50 rectfill", 17,
         {"/Pattern cs", "/PT0 scn", "20 20 50 50 re\nf"}, {" sh "}},
        // No shadings at 1.2.
        {"gsave 10 10 100 100 rectclip " + sh + " shfill grestore", 12, {}, {" sh ", "scn"}},
    };
    for (const Case& c : cases) {
        ShadingPage j(c.level);
        // err() gives the name of the PostScript error, or an empty string if the code ran
        // through.
        ASSERT_EQ(j.err(c.code), "") << c.code;
        const std::string text = j.pageText();
        for (const char* p : c.pieces) EXPECT_TRUE(has(text, p)) << p << " in\n" << text;
        for (const char* p : c.absent) EXPECT_FALSE(has(text, p)) << p << " in\n" << text;
        if (c.level > 12) {
            // Either kind of resource will do: shfill puts a shading among the page's resources,
            // the pattern-coloured fill a pattern. A name used on the page without such an entry
            // could not be resolved.
            EXPECT_NE(j.layer->resources[DIST_RES_SHADING] || j.layer->resources[DIST_RES_PATTERN], false);
        }
    }
}

// The q of a shading fill under its own matrix counts against the PDF/A
// nesting limit like every other.
TEST(ShadingFill, TheQOfAShadingsMatrixCountsTowardsTheNestingLimit) {
    ShadingPage j(17);
    j.state.jobPaintFlags = 4;  // PDF/A output
    // Makes sure the flag set above really selects PDF/A, as the limit would otherwise not apply
    // and the test would prove nothing.
    ASSERT_EQ(distPdfAMode(&j.state), 2);
    // Painting something first opens the page's stream, so that the depth set next is not
    // disturbed by its beginning.
    ASSERT_EQ(j.err("newpath 0 0 moveto 5 0 lineto stroke"), "");  // the page's stream begun
    j.layer->qDepth = 27;  // the clip's level takes the 28th
    // The scale forces a q of the shading's own, as in the second case of the test before. The
    // clip brings the depth from 27 to 28, and this further q would make 29.
    EXPECT_EQ(j.err("gsave 2 2 scale 10 10 40 40 rectclip " + std::string(kShfill) + " shfill grestore"), "limitcheck");
    EXPECT_EQ(j.message(), "PDF/A: Graphics state nesting limit exceeded");
    // The error has to come before the operator is written, not after it.
    EXPECT_FALSE(has(j.pageText(), " sh ")) << "nothing written past the limit";
}

// Runs the same pages through the writer and, as plain PostScript, through the reference renderer,
// then compares the pictures. The file is also checked by outside tools, since pages that look
// right could still hold a malformed object.
TEST(ShadingJobs, ShadingsOfEveryTypeRenderLikeTheSource) {
    const std::string gray = "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.1] /C1 [0.9] /N 1 >>";
    const std::vector<std::string> pages = {
        // axial and radial, extended, in RGB and gray
        "gsave 10 10 180 80 rectclip << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 180 0] /Extend [true true] "
        "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> shfill grestore "
        "gsave 10 110 180 80 rectclip << /ShadingType 3 /ColorSpace /DeviceGray /Coords [100 150 5 100 150 60] "
        "/Extend [false true] " + gray + " >> shfill grestore",
        // stitched functions
        "gsave 10 10 180 180 rectclip << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [10 10 190 190] "
        "/Function << /FunctionType 3 /Domain [0 1] /Bounds [0.5] /Encode [0 1 0 1] /Functions [ "
        "<< /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 1 0] /N 1 >> "
        "<< /FunctionType 2 /Domain [0 1] /C0 [0 1 0] /C1 [0 0 1] /N 2 >> ] >> >> shfill grestore",
        // meshes: free-form from vertex values, a lattice from packed data, Coons and tensor patches
        "<< /ShadingType 4 /ColorSpace /DeviceRGB /DataSource [0 20 20 1 0 0  0 180 30 0 1 0  0 90 180 0 0 1 "
        "1 20 190 1 1 0] >> shfill",
        "<< /ShadingType 5 /ColorSpace /DeviceGray /VerticesPerRow 2 /BitsPerCoordinate 8 /BitsPerComponent 8 "
        "/Decode [0 200 0 200 0 1] /DataSource <141420 b41480 14b4c0 b4b4ff> >> shfill",
        "<< /ShadingType 6 /ColorSpace /DeviceRGB /DataSource [0 20 20 20 80 20 140 20 180 80 180 140 180 180 "
        "180 180 140 180 80 180 20 140 20 80 20  1 0 0  0 1 0  0 0 1  1 1 0] >> shfill",
        "<< /ShadingType 7 /ColorSpace /DeviceGray /DataSource [0 20 20 20 80 20 140 20 180 80 180 140 180 180 "
        "180 180 140 180 80 180 20 140 20 80 20  80 80 80 120 120 120 120 80  0 0.3 0.6 1] >> shfill",
        // a path painted with a shading pattern, and the same pattern again on another path
        "/Pattern setcolorspace << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace /DeviceRGB "
        "/Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0 1 1] /C1 [1 0 1] /N 1 >> >> >> "
        "matrix makepattern dup setcolor 20 20 moveto 180 40 lineto 100 180 lineto closepath fill "
        "setcolor 10 150 40 40 rectfill",
    };
    // Below 1.3 the pattern device paints the shadings into the page as plain painting.
    for (int32_t level : {17, 12}) {
        SCOPED_TRACE(level);
        ShadingPage j(level);
        // Grows along with the job, so both sides get the same code in the same order. The pages
        // differ only in their last operator: lshowpage goes to the layer, showpage to the
        // reference.
        std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n";
        for (const std::string& p : pages) {
            // initgraphics clears the clip, matrix and colour left by the page before, so the
            // pages do not depend on each other.
            ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
            ps += "initgraphics " + p + " showpage\n";
        }
        // Ends the job before file() is read, so that the complete PDF is there to be checked.
        ASSERT_EQ(j.err("lendjob"), "");
        // The process id keeps test runs going on at the same time apart. The two levels use the
        // same names in turn, and the second replaces the files of the first.
        const std::string base = "/tmp/distshadingjob-" + std::to_string(::getpid());
        const std::string pdf = j.file();
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before the tools open it. A named one would stay open until the end of the
        // block.
        std::ofstream(base + ".pdf", std::ios::binary) << pdf;
        std::ofstream(base + ".ps", std::ios::binary) << ps;
        EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
        // Shading objects exist in PDF from 1.3 on. Of the two levels run here, 17 takes this
        // branch and 12 the other.
        if (level >= 13) {
            for (const char* piece : {"/ShadingType 2", "/ShadingType 3", "/ShadingType 4", "/ShadingType 5",
                                      "/ShadingType 6", "/ShadingType 7", "/FunctionType 3",
                                      "/PatternType 2", "BX/Sh"})
                EXPECT_TRUE(has(pdf, piece)) << piece;
            // The last page sets the pattern twice, through dup, for two paths; its object may be
            // written only once.
            EXPECT_EQ(Functions::count(pdf, "/PatternType 2"), 1u) << "one pattern object for both paths";
            std::string json;
            // Reads the objects back through qpdf, so the types are confirmed by a parser
            // independent of the writer and not just by finding text.
            EXPECT_EQ(disttest::runTool("qpdf --json " + base + ".pdf", &json), 0);
            for (const char* piece : {"\"/ShadingType\": 2", "\"/ShadingType\": 3",
                                      "\"/ShadingType\": 4", "\"/ShadingType\": 5", "\"/ShadingType\": 6",
                                      "\"/ShadingType\": 7", "\"/FunctionType\": 2", "\"/FunctionType\": 3",
                                      "\"/PatternType\": 2", "\"/Type\": \"/Pattern\""})
                EXPECT_NE(json.find(piece), std::string::npos) << piece;
        } else {
            // Below 1.3 neither the dictionaries nor the operators may appear, yet the pages are
            // still compared with the source afterwards, so leaving a shading out would not pass.
            for (const char* piece : {"/ShadingType", "/PatternType", " sh", " scn"})
                EXPECT_FALSE(has(pdf, piece)) << piece;
        }
        disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 28.0);
    }
}

TEST(ShadingJobs, FunctionBasedShadingUnderARotation) {
    // Checked by qpdf, pdftoppm and mutool, and by gs against gs on the PostScript. gs 10.0's
    // default PDF interpreter stops at the sh of any type 1 shading ("error executing PDF token",
    // even a hand-made two-object one), so the PDF goes through its other interpreter.
    const std::string job =
        "gsave 100 100 translate 20 rotate -60 -60 120 120 rectclip << /ShadingType 1 "
        "/ColorSpace /DeviceRGB /Domain [-60 60 -60 60] /Function << /FunctionType 0 "
        "/Domain [-60 60 -60 60] /Range [0 1 0 1 0 1] /Size [2 2] /BitsPerSample 8 "
        "/DataSource <ff0000 00ff00 0000ff ffff00> >> >> shfill grestore";
    ShadingPage j;
    ASSERT_EQ(j.err(job + " lshowpage lendjob"), "");
    const std::string pdf = j.file();
    const std::string base = "/tmp/distshading1-" + std::to_string(::getpid());
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    EXPECT_TRUE(has(pdf, "/ShadingType 1")) << pdf;
    EXPECT_TRUE(has(pdf, "/Domain[-60 60 -60 60]")) << pdf;
    // The matrix is that of translate and rotate together: cos 20 = 0.93969, sin 20 = 0.34202, and
    // the origin at 100 100. It stands in its own q, which is closed right after the sh.
    EXPECT_TRUE(has(pdf, "0.93969 0.34202 -0.34202 0.93969 100 100 cm\nBX/Sh0 sh EX\nQ\n")) << pdf;
    std::string log;
    // Only the exit status counts here; the picture it writes is removed at the end.
    EXPECT_EQ(disttest::runTool("pdftoppm -r 36 -gray " + base + ".pdf " + base, &log), 0) << log;
    std::ofstream(base + ".ps", std::ios::binary) << "%!PS\n<< /PageSize [200 200] >> setpagedevice\n"
                                                  << job << " showpage\n";
    const auto written = disttest::gsPages(base + ".pdf", 72, "-dNEWPDF=false");
    const auto expected = disttest::gsPages(base + ".ps", 72);
    // ASSERT, because the pages are indexed with 0 below; with an empty list that would read past
    // its end.
    ASSERT_EQ(written.size(), 1u);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_GE(disttest::psnrBox4(written[0], expected[0]), 28.0);
    // Reached when no ASSERT has failed, as those leave the function at once. After such a failure
    // the files stay in /tmp and can be looked at.
    std::remove((base + ".pdf").c_str());
    std::remove((base + ".ps").c_str());
    std::remove((base + "-1.pgm").c_str());
}

// The threshold data fit the sizes given: type 6 has 2 * 2 = 4 bytes, type 10 has 3 * 3 + 4 * 4 =
// 25 characters, and type 16 has 2 * 1 thresholds of two bytes each.
TEST(ShadingJobs, HalftonesOfEveryTypePassTheChecks) {
    // With PreserveHalftoneInfo each halftone becomes the HT of the page's graphics state.
    const std::vector<std::string> pages = {
        "60 45 /defaultspot load setscreen 0.5 setgray 10 10 80 80 rectfill",
        "50 15 { pop } 60 75 { pop } 70 0 { pop } 80 45 /defaultspot load setcolorscreen 0.3 setgray 10 10 80 80 rectfill",
        "<< /HalftoneType 6 /Width 2 /Height 2 /Thresholds <10203040> 0 () /SubFileDecode filter >> sethalftone "
        "0.5 setgray 10 10 80 80 rectfill",
        "<< /HalftoneType 10 /Xsquare 3 /Ysquare 4 /Thresholds (0123456789abcdefghijklmno) >> sethalftone "
        "0.6 setgray 10 10 80 80 rectfill",
        "<< /HalftoneType 16 /Width 2 /Height 1 /Thresholds <01020304> 0 () /SubFileDecode filter >> sethalftone "
        "0.7 setgray 10 10 80 80 rectfill",
        "<< /HalftoneType 5 /Default << /HalftoneType 1 /Frequency 40 /Angle 0 /SpotFunction /defaultspot load >> "
        "/Cyan << /HalftoneType 3 /Width 1 /Height 1 /Thresholds <80> >> >> sethalftone 0.4 setgray 10 10 80 80 rectfill",
    };
    ShadingPage j;
    // Set before the first page is painted, since the halftones are written along with the pages.
    j.state.switches |= DIST_SW_PRESERVE_HALFTONE;
    // gs has no defaultspot of its own.
    std::string ps = "%!PS\n<< /PageSize [200 200] >> setpagedevice\n/defaultspot { dup mul exch dup mul add 1 exch sub } def\n";
    // The spot function defined above for the reference is 1 - (x * x + y * y), worked out on the
    // stack.
    for (const std::string& p : pages) {
        ASSERT_EQ(j.err("initgraphics " + p + " lshowpage"), "") << p;
        ps += "initgraphics " + p + " showpage\n";
    }
    ASSERT_EQ(j.err("lendjob"), "");
    const std::string base = "/tmp/disthalftonejob-" + std::to_string(::getpid());
    const std::string pdf = j.file();
    std::ofstream(base + ".pdf", std::ios::binary) << pdf;
    std::ofstream(base + ".ps", std::ios::binary) << ps;
    EXPECT_EQ(disttest::checkPdf(base + ".pdf"), "");
    std::string json;
    EXPECT_EQ(disttest::runTool("qpdf --json " + base + ".pdf", &json), 0);
    // Looks for the key HT as well as the halftone types, so a halftone dictionary that no
    // graphics state refers to is not enough to pass.
    for (const char* piece : {"\"/HalftoneType\": 1", "\"/HalftoneType\": 5", "\"/HalftoneType\": 6",
                              "\"/HalftoneType\": 10", "\"/HalftoneType\": 16", "\"/SpotFunction\": \"/Diamond\"",
                              "\"/HT\": "})
        EXPECT_TRUE(json.find(piece) != std::string::npos) << piece;
    // The halftones must not change how the pages look, so the same bound of 28.0 is used as for
    // the shadings.
    disttest::expectPagesLikeSource(base + ".pdf", base + ".ps", pages.size(), 28.0);
}

}  // namespace
