// Calibrated and ICC-based colour spaces as PDF files write them: CalGray and
// CalRGB become ICC-based spaces over profiles made from their white point,
// gammas and matrix; Lab a Lab space; [/ICCBased stream] an ICC-based space
// over the stream's profile, or its alternate when the profile is refused.
// CIEBasedA and CIEBasedABC dictionaries in the shapes of CalGray and CalRGB
// become the same profiles, CIEBasedABC in the L*a*b* shape a Lab space;
// other shapes have no DOM space.
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "domdvdevice.h"
#include "kplcolormanager.h"
#include "kplerror.h"
#include "kplstream.h"
#include "pdfcontent.h"
#include "pdfobjectaccessor.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmnames.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

using namespace KPL;

namespace {
// The same place string as in domdvcolour.cpp, so errors from either file report one place and
// only the line tells them apart.
const char* const kPlace = "tuln\\domdv\\domdvcolour";

[[noreturn]] void fail(int code, int line) { domdvFail(code, kPlace, line); }
// Always raises KPL_ERR_BAD_COLOR_SPACE. The Lab readers below rely on that code differing from
// the two that numbers() raises.
[[noreturn]] void failWith(int line, const char* message) {
    domdvFailWith(KPL_ERR_BAD_COLOR_SPACE, kPlace, line, message);
}

// Reads values through the accessor while the reader runs a file, else as they stand.
class CReader {
public:
    // The accessor is taken once, here, so a reader serves one conversion and must not outlive its
    // device. With no accessor m_acc stays null, and that null selects the plain path in the
    // methods below.
    explicit CReader(CDomDevice& device) : m_ctx(device.getContext()) {
        if (device.hasObjectAccessor()) m_acc = &device.getObjectAccessor();
    }
    CTulnPtr<object> resolve(VmValue v) {
        if (m_acc) return m_acc->resolve(v);
        return CTulnPtr<object>(m_ctx, v);
    }
    // An absent entry comes back as an empty pointer. On the plain path a stored null counts as
    // absent too, so callers need only test empty().
    CTulnPtr<object> entry(VmValue dict, int sysName) {
        if (m_acc) return m_acc->getDictEntry(dict, sysName);
        const VmValue v = dictGetSysName(m_ctx, vmDictOf(dict), sysName);
        if (v == VM_EMPTY || vmLiteral(v) == VM_NULL) return {};
        return CTulnPtr<object>(m_ctx, v);
    }
    // Exactly `count` numbers; false when absent, error 16 for a value that is
    // not an array, 2 for another count or a non-number.
    bool numbers(VmValue dict, int sysName, size_t count, float* out) {
        CTulnPtr<object> a = entry(dict, sysName);
        // When the entry is absent `out` is left untouched, which lets callers preset defaults
        // such as a black point of 0 0 0 and ignore the result.
        if (a.empty()) return false;
        if (!vmIsType(a.get(), VT_ARRAY)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        if (size_t(vmObj(a.get())->length) != count) fail(KPL_ERR_UNDEFINED, __LINE__);
        for (size_t i = 0; i < count; ++i) {
            // Elements are resolved one by one, as an array may hold references in place of
            // numbers. A failure part way leaves the earlier elements already written to `out`.
            CTulnPtr<object> e = resolve(objArrayGet(vmArr(a.get()), int64_t(i)));
            if (!objGetFloat(e.get(), &out[i])) fail(KPL_ERR_UNDEFINED, __LINE__);
        }
        return true;
    }
    shared_ptr<IInputStream> streamData(VmValue stream) {
        // Stream data can only be had through the accessor, so without one an ICC stream cannot be
        // read and this fails.
        if (!m_acc) fail(KPL_ERR_UNDEFINED, __LINE__);
        return m_acc->getStreamData(stream, 0);
    }

private:
    VmContext* m_ctx;
    IPdfObjectAccessor* m_acc = nullptr;
};

// A null `v` gives an empty vector whatever `n` is. That is how an absent black point, gamma or
// matrix reaches the colour manager.
CKPLVector<double> doubles(const float* v, size_t n) {
    CKPLVector<double> out;
    for (size_t i = 0; v && i < n; ++i) out.push_back(v[i]);
    return out;
}

// No alternate goes with these profiles: they are made here from numbers, and the dictionary
// shapes they come from name none.
shared_ptr<IDOMColorSpace> overProfile(CDomDevice& device, const shared_ptr<IDOMICCProfile>& profile) {
    return IDOMColorSpaceICCBased::create(device.getFactory(), profile, nullptr);
}

// A gray profile of the colour manager; an absent black point is passed empty.
shared_ptr<IDOMColorSpace> grayProfileSpace(CDomDevice& device, const float* white, float gamma, const float* black) {
    shared_ptr<IColorManager> cm = IColorManager::create(device.getFactory());
    return overProfile(device, cm->createCIEBasedAProfile(doubles(white, 3), gamma, doubles(black, 3)));
}

// An RGB profile of the colour manager; each optional part passed empty when absent.
shared_ptr<IDOMColorSpace> rgbProfileSpace(CDomDevice& device, const float* white, const float* gamma,
                                           const float* matrix, const float* black) {
    shared_ptr<IColorManager> cm = IColorManager::create(device.getFactory());
    return overProfile(device, cm->createCIEBasedABCProfile(doubles(white, 3), doubles(gamma, 3),
                                                             doubles(matrix, 9), doubles(black, 3)));
}

// A required array of numbers: absent is error 16.
void required(CReader& r, VmValue dict, int sysName, size_t count, float* out) {
    // Only an absent entry gets this error. One that is present but malformed has already been
    // raised by numbers() with its own code.
    if (!r.numbers(dict, sysName, count, out)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
}

shared_ptr<IDOMColorSpace> calGray(CDomDevice& device, CReader& r, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    float white[3], black[3];
    required(r, dict, SN_WhitePoint, 3, white);
    const bool hasBlack = r.numbers(dict, SN_BlackPoint, 3, black);
    // A missing Gamma means 1, a linear gray. One that is present but not a number is an error and
    // does not fall back to 1.
    float gamma = 1.0f;
    CTulnPtr<object> g = r.entry(dict, SN_Gamma);
    if (!g.empty() && !objGetFloat(g.get(), &gamma)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    return grayProfileSpace(device, white, gamma, hasBlack ? black : nullptr);
}

shared_ptr<IDOMColorSpace> calRGB(CDomDevice& device, CReader& r, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    float white[3], black[3], matrix[9], gamma[3];
    required(r, dict, SN_WhitePoint, 3, white);
    // The three flags decide whether the arrays are passed at all: without its entry an array is
    // never written, so its contents must not be read.
    const bool hasBlack = r.numbers(dict, SN_BlackPoint, 3, black);
    const bool hasMatrix = r.numbers(dict, SN_Matrix, 9, matrix);
    const bool hasGamma = r.numbers(dict, SN_Gamma, 3, gamma);
    return rgbProfileSpace(device, white, hasGamma ? gamma : nullptr, hasMatrix ? matrix : nullptr,
                           hasBlack ? black : nullptr);
}

// PostScript's procedures as the interpreter keeps them.
bool isProcedure(VmValue v) { return vmIsType(v, VT_ARRAY) && (vmObj(v)->attrs & A_EXEC); }
// Matches both forms a procedure element can take: an executable name, as in an unbound {2.2 exp},
// or the operator that binding puts in its place. A literal name such as /exp matches neither.
bool isNameOrOperator(VmContext* ctx, VmValue v, const char* text) {
    if (!v || !text) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (vmIsName(v) && (v & VM_EXECBIT)) return std::strcmp(nameText(vmLiteral(v)), text) == 0;
    if (vmIsType(v, VT_OPERATOR)) {
        // An operator is compared through the name it carries, made literal first so that the
        // executable bit plays no part.
        const VmValue n = vmLiteral(vmOpOf(v)->name);
        return vmIsName(n) && std::strcmp(nameText(n), text) == 0;
    }
    (void)ctx;
    return false;
}
bool absentEntry(CReader& r, VmValue dict, int sysName) { return r.entry(dict, sysName).empty(); }
// [g exp]: the gamma of a procedure raising its operand to a number.
bool gammaProcedure(VmContext* ctx, VmValue proc, float& gamma) {
    // For {2.2 exp} this sets gamma to 2.2 and answers true. For {2.2 mul} gamma is written before
    // the operator is refused, so callers must drop it on false.
    if (!isProcedure(proc) || vmObj(proc)->length != 2) return false;
    return objGetFloat(objArrayGet(vmArr(proc), 0), &gamma) &&
           isNameOrOperator(ctx, objArrayGet(vmArr(proc), 1), "exp");
}

// CIEBasedA in the shape a CalGray space has: MatrixA the white point, a gamma
// decode whose exp is the operator systemdict holds (a bound procedure).
shared_ptr<IDOMColorSpace> cieBasedA(CDomDevice& device, CReader& r, VmValue dict) {
    // Returns an empty pointer for a well-formed dictionary of another shape, but raises an error
    // for a missing or malformed WhitePoint or MatrixA.
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    VmContext* ctx = device.getContext();
    float white[3], black[3], matrix[3];
    required(r, dict, SN_WhitePoint, 3, white);
    const bool hasBlack = r.numbers(dict, SN_BlackPoint, 3, black);
    required(r, dict, SN_MatrixA, 3, matrix);
    // With MatrixA equal to the white point, a decoded A of 1 lands exactly on white and lesser
    // values are scaled grays of it, which is all a gray profile can express. The comparison is
    // exact, so even a slightly different matrix is refused.
    for (int i = 0; i < 3; ++i)
        if (matrix[i] != white[i]) return {};
    float gamma = 1.0f;
    CTulnPtr<object> decode = r.entry(dict, SN_DecodeA);
    if (!decode.empty()) {
        const VmValue d = decode.get();
        if (!vmIsType(d, VT_ARRAY) || vmObj(d)->length != 2) return {};
        // The second element is compared with the value systemdict holds, not by text as
        // gammaProcedure does, so a decode still carrying the name exp is refused here.
        const VmValue exp = dictGetSysName(ctx, ctx->g->systemdict, SN_exp);
        if (!objGetFloat(objArrayGet(vmArr(d), 0), &gamma) || exp == VM_EMPTY || objArrayGet(vmArr(d), 1) != exp)
            return {};
    }
    // Each of these entries would add a range or a further stage that the gray profile has no
    // place for, so the mere presence of one refuses the shape, even if its values would change
    // nothing.
    for (int n : {SN_RangeA, SN_RangeLMN, SN_DecodeLMN, SN_MatrixLMN})
        if (!absentEntry(r, dict, n)) return {};
    return grayProfileSpace(device, white, gamma, hasBlack ? black : nullptr);
}

// CIEBasedABC in the shapes a CalRGB space takes: gammas in DecodeLMN and
// the matrix in MatrixLMN, or (as the PDF reader writes CalRGB) gammas in
// DecodeABC and the matrix in MatrixABC with no LMN stage. Both are the same
// transform to XYZ.
shared_ptr<IDOMColorSpace> cieBasedABCAsCalRGB(CDomDevice& device, CReader& r, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    // The presets are the identity matrix and gammas of 1. The gammas are always passed on, so a
    // missing decode gives a linear space, while the matrix is passed only when the dictionary has
    // one.
    float white[3], black[3], matrix[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, gamma[3] = {1, 1, 1};
    required(r, dict, SN_WhitePoint, 3, white);
    const bool hasBlack = r.numbers(dict, SN_BlackPoint, 3, black);
    const bool lmnMatrix = r.numbers(dict, SN_MatrixLMN, 9, matrix);
    bool hasMatrix = lmnMatrix;
    // Either ABC entry on its own selects the ABC stage, so a dictionary with only MatrixABC takes
    // this route with gammas of 1.
    const bool abcStage = !absentEntry(r, dict, SN_DecodeABC) || !absentEntry(r, dict, SN_MatrixABC);
    if (abcStage) {
        // A MatrixLMN after an ABC stage would be a second step, and the profile takes just one
        // set of gammas and one matrix.
        if (lmnMatrix) return {};
        // A dictionary in the L*a*b* shape leaves here, since it has a RangeLMN. The empty answer
        // lets convertPdfColourSpace try cieBasedABCAsLab next.
        for (int n : {SN_RangeABC, SN_RangeLMN, SN_DecodeLMN})
            if (!absentEntry(r, dict, n)) return {};
        hasMatrix = r.numbers(dict, SN_MatrixABC, 9, matrix);
    } else {
        for (int n : {SN_RangeABC, SN_RangeLMN})
            if (!absentEntry(r, dict, n)) return {};
    }
    // Just one of the two decodes is read. On the ABC route DecodeLMN is known to be absent by
    // now, and on the other route DecodeABC is.
    CTulnPtr<object> decode = r.entry(dict, abcStage ? SN_DecodeABC : SN_DecodeLMN);
    if (!decode.empty()) {
        const VmValue d = decode.get();
        if (!vmIsType(d, VT_ARRAY) || vmObj(d)->length != 3) return {};
        for (int i = 0; i < 3; ++i)
            if (!gammaProcedure(device.getContext(), objArrayGet(vmArr(d), i), gamma[i])) return {};
    }
    return rgbProfileSpace(device, white, gamma, hasMatrix ? matrix : nullptr, hasBlack ? black : nullptr);
}

// An element of a procedure: a number equal to x as a 32-bit float.
bool isNumber(VmValue v, float x) {
    if (!v) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    float f;
    // Integers and reals both count, so 6 and 6.0 match alike. The test is exact equality after
    // conversion to float.
    return (vmIsInt(v) || vmIsType(v, VT_REAL)) && objGetFloat(v, &f) && f == x;
}

// A procedure of exactly these elements: numbers (as floats) and names or
// operators (as their texts).
struct Element {
    // A non-null name makes the element a name or operator, and its number is ignored. With a null
    // name the number is compared.
    const char* name;
    float number;
};
bool isProcedureOf(VmContext* ctx, VmValue proc, std::initializer_list<Element> elements) {
    // The lengths are compared first, so the loop below never indexes past the end of the
    // procedure.
    if (!isProcedure(proc) || size_t(vmObj(proc)->length) != elements.size()) return false;
    int64_t i = 0;
    for (const Element& e : elements) {
        const VmValue v = objArrayGet(vmArr(proc), i++);
        if (e.name ? !isNameOrOperator(ctx, v, e.name) : !isNumber(v, e.number)) return false;
    }
    return true;
}

// g of the L*a*b* shape: {dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse}.
bool isLabInverse(VmContext* ctx, VmValue g) {
    // This undoes the L*a*b* curve: x cubed from 6/29 upwards, and 108/841 times (x - 4/29) below
    // it. Both branches give about 0.008856 at 6/29, so the curve has no step there. Elements 5
    // and 6 are the two branches and are checked last.
    if (!isProcedure(g) || vmObj(g)->length != 8) return false;
    VmArray* a = vmArr(g);
    if (!isNameOrOperator(ctx, objArrayGet(a, 0), "dup") || !isNumber(objArrayGet(a, 1), 6) ||
        !isNumber(objArrayGet(a, 2), 29) || !isNameOrOperator(ctx, objArrayGet(a, 3), "div") ||
        !isNameOrOperator(ctx, objArrayGet(a, 4), "ge") || !isNameOrOperator(ctx, objArrayGet(a, 7), "ifelse"))
        return false;
    return isProcedureOf(ctx, objArrayGet(a, 5), {{"dup", 0}, {"dup", 0}, {"mul", 0}, {"mul", 0}}) &&
           isProcedureOf(ctx, objArrayGet(a, 6),
                         {{nullptr, 4}, {nullptr, 29}, {"div", 0}, {"sub", 0}, {nullptr, 108}, {nullptr, 841},
                          {"div", 0}, {"mul", 0}});
}

// CIEBasedABC in the L*a*b* shape (what the reader makes of a Lab space).
shared_ptr<IDOMColorSpace> cieBasedABCAsLab(CDomDevice& device, CReader& r, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    VmContext* ctx = device.getContext();
    float range[4] = {-100, 100, -100, 100}, white[3], black[3] = {0, 0, 0};
    float abc[6];
    if (r.numbers(dict, SN_RangeABC, 6, abc)) {
        // The first pair is the range of L*, which must be 0 to 100. The other four numbers are
        // the a* and b* ranges: 0 100 -128 127 -128 127 leaves -128 127 -128 127 in `range`.
        // Without RangeABC the preset of -100 to 100 stands for both.
        if (abc[0] != 0 || abc[1] != 100) return {};
        std::memcpy(range, abc + 2, sizeof range);
    }
    // A count of numbers other than the shape's is a bad Lab space.
    auto read = [&](int sysName, size_t n, float* out, const char* message) {
        try {
            return r.numbers(dict, sysName, n, out);
        } catch (const IKPLError& e) {
            // Only the two codes numbers() raises for a malformed array are turned into the Lab
            // message. Anything else passes through unchanged.
            if (e.getErrorCode() != KPL_ERR_UNDEFINED && e.getErrorCode() != KPL_ERR_BAD_ARGUMENTS) throw;
            failWith(__LINE__, message);
        }
    };
    if (!read(SN_WhitePoint, 3, white, "Invalid WhitePoint in Lab dictionary"))
        failWith(__LINE__, "Invalid WhitePoint in Lab dictionary");
    read(SN_BlackPoint, 3, black, "Invalid BlackPoint in Lab dictionary");
    CTulnPtr<object> decodeABC = r.entry(dict, SN_DecodeABC);
    if (decodeABC.empty()) return {};
    const VmValue d = decodeABC.get();
    if (!vmIsType(d, VT_ARRAY) || vmObj(d)->length != 3) failWith(__LINE__, "Invalid CIE Encode");
    // These turn L* into (L* + 16) / 116, a* into a* / 500 and b* into b* / 200. A decode of
    // another form is simply not Lab, hence an empty answer and no error.
    if (!isProcedureOf(ctx, objArrayGet(vmArr(d), 0), {{nullptr, 16}, {"add", 0}, {nullptr, 116}, {"div", 0}}) ||
        !isProcedureOf(ctx, objArrayGet(vmArr(d), 1), {{nullptr, 500}, {"div", 0}}) ||
        !isProcedureOf(ctx, objArrayGet(vmArr(d), 2), {{nullptr, 200}, {"div", 0}}))
        return {};
    float m[9];
    if (absentEntry(r, dict, SN_MatrixABC)) return {};
    read(SN_MatrixABC, 9, m, "Invalid CIE Matrix");
    // Taken in threes, the numbers add the decoded L* to all three outputs, a* to the first only,
    // and subtract b* from the third. That gives the x, y and z which the LMN procedures then put
    // through the inverse curve.
    const float lab[9] = {1, 1, 1, 1, 0, 0, 0, 0, -1};
    for (int i = 0; i < 9; ++i)
        if (m[i] != lab[i]) return {};
    float lmn[6];
    if (absentEntry(r, dict, SN_RangeLMN)) return {};
    read(SN_RangeLMN, 6, lmn, "Invalid RangeLMN array");
    // This is 16/116, the value to which DecodeABC takes an L* of 0. An L* of 100 decodes to 1.
    const float l0 = 0.13793103f;
    // RangeLMN has to follow from the a* and b* ranges. With the preset ranges it is about -0.062
    // 1.2 0.138 1 -0.362 1.5. The third pair swaps the ends of the b* range because b* is
    // subtracted.
    const float expected[6] = {float(range[0] / 500.0 + l0), float(range[1] / 500.0 + 1), l0, 1,
                               float(l0 - range[3] / 200.0), float(1 - range[2] / 200.0)};
    // The tolerance allows for numbers written with few decimals. The test is negated so that a
    // NaN is refused as well.
    for (int i = 0; i < 6; ++i)
        if (!(double(std::fabs(lmn[i] - expected[i])) <= 0.0001)) return {};
    CTulnPtr<object> decodeLMN = r.entry(dict, SN_DecodeLMN);
    if (decodeLMN.empty()) return {};
    const VmValue dl = decodeLMN.get();
    if (!vmIsType(dl, VT_ARRAY) || vmObj(dl)->length != 3) fail(KPL_ERR_UNDEFINED, __LINE__);
    for (int j = 0; j < 3; ++j) {
        VmValue g = objArrayGet(vmArr(dl), j);
        if (!isProcedure(g)) return {};
        // A white component of exactly 1 needs no scaling, so the inverse curve must then stand by
        // itself. For any other component, say 0.9505, the wrapper has to multiply by that same
        // number.
        if (white[j] != 1.0f) {
            // {g exec Wj mul}
            if (vmObj(g)->length != 4) return {};
            VmArray* a = vmArr(g);
            if (!isNameOrOperator(ctx, objArrayGet(a, 1), "exec") || !isNumber(objArrayGet(a, 2), white[j]) ||
                !isNameOrOperator(ctx, objArrayGet(a, 3), "mul"))
                return {};
            // From here `g` is the inner procedure, so one check of the inverse curve serves both
            // forms.
            g = objArrayGet(a, 0);
        }
        if (!isLabInverse(ctx, g)) return {};
    }
    return IDOMColorSpaceLAB::create(device.getFactory(), white[0], white[1], white[2], black[0], black[1], black[2],
                                     range[0], range[1], range[2], range[3]);
}

// Unlike cieBasedABCAsLab this never answers empty: the family name has already said the space is
// Lab, so a malformed dictionary is an error.
shared_ptr<IDOMColorSpace> lab(CDomDevice& device, CReader& r, VmValue dict) {
    if (!vmIsType(dict, VT_DICT)) failWith(__LINE__, "Unable to retrieve Lab color space dictionary");
    float white[3], black[3] = {0, 0, 0}, range[4] = {-100, 100, -100, 100};
    auto read = [&](int sysName, size_t n, float* out, const char* message, bool required) {
        try {
            // A missing entry fails only when it is required. That error is raised inside the try,
            // but its code is neither of the two handled below, so it goes on with its message
            // intact.
            if (!r.numbers(dict, sysName, n, out) && required) failWith(__LINE__, message);
        } catch (const IKPLError& e) {
            if (e.getErrorCode() != KPL_ERR_UNDEFINED && e.getErrorCode() != KPL_ERR_BAD_ARGUMENTS) throw;
            failWith(__LINE__, message);
        }
    };
    read(SN_WhitePoint, 3, white, "Invalid size of Lab WhitePoint array", true);
    // BlackPoint and Range are optional, and their presets survive when they are absent. When
    // present they must still have the right count.
    read(SN_BlackPoint, 3, black, "Invalid size of Lab BlackPoint array", false);
    read(SN_Range, 4, range, "Invalid size of Lab range array", false);
    return IDOMColorSpaceLAB::create(device.getFactory(), white[0], white[1], white[2], black[0], black[1], black[2],
                                     range[0], range[1], range[2], range[3]);
}

shared_ptr<IDOMColorSpace> iccBased(CDomDevice& device, CReader& r, VmValue array) {
    if (vmObj(array)->length < 2) fail(KPL_ERR_UNDEFINED, __LINE__);
    CTulnPtr<object> stream = r.resolve(objArrayGet(vmArr(array), 1));
    if (stream.empty() || !pdfIsStream(stream.get())) fail(KPL_ERR_UNDEFINED, __LINE__);
    const VmValue dict = pdfStreamOf(stream.get())->dict;
    if (!vmIsType(dict, VT_DICT)) fail(KPL_ERR_UNDEFINED, __LINE__);
    IKPLClassFactory* f = device.getFactory();
    shared_ptr<IDOMColorSpace> alternate;
    CTulnPtr<object> alt = r.entry(dict, SN_Alternate);
    // The alternate is converted before the profile is tried, so an error in it ends the
    // conversion even where the profile would have been usable.
    if (!alt.empty()) alternate = device.getColourSpace(alt.get());
    try {
        shared_ptr<IDOMICCProfile> profile = IDOMICCProfile::create(f, r.streamData(stream.get()), 0, KPLSysString());
        return IDOMColorSpaceICCBased::create(f, profile, alternate);
    } catch (const IKPLError& e) {
        // Only a bad colour space counts as the profile being refused. Other errors, such as a
        // failure to read the stream, are passed on and do not fall back to the alternate.
        if (e.getErrorCode() != KPL_ERR_BAD_COLOR_SPACE) throw;
    }
    if (alternate) return alternate;
    // No alternate: the device space of the profile's channel count stands in.
    CTulnPtr<object> n = r.entry(dict, SN_N);
    // An N that is missing or not an integer becomes 0, which matches no device space and gives an
    // empty answer.
    const int32_t channels = n.empty() || !vmIsInt(n.get()) ? 0 : vmIntOf(n.get());
    if (channels == 1) return device.getDeviceGray();
    if (channels == 3) return device.getDeviceRGB();
    if (channels == 4) return device.getDeviceCMYK();
    return {};
}

}  // namespace

// An empty result means that the array is of another family or shape, while a malformed array of a
// known family raises an error. Callers have to allow for both.
shared_ptr<IDOMColorSpace> CDomDevice::convertPdfColourSpace(VmValue array) {
    if (!array) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    VmContext* ctx = getContext();
    CReader r(*this);
    CTulnPtr<object> a = r.resolve(array);
    if (!vmIsType(a.get(), VT_ARRAY) || vmObj(a.get())->length < 1) return {};
    // `v` is a plain value taken from the holder `a`, which stays in scope for the rest of the
    // method.
    const VmValue v = a.get();
    CTulnPtr<object> family = r.resolve(objArrayGet(vmArr(v), 0));
    // Names are compared as values with the interpreter's system names, so the executable bit has
    // to be cleared first.
    const VmValue name = vmLiteral(family.get());
    const bool icc = name == nameSystem(ctx, SN_ICCBased);
    // [/ICCBased N alternate] is the interpreter's registered-profile form.
    if (icc && vmObj(v)->length == 3 && vmIsInt(objArrayGet(vmArr(v), 1))) return getColourSpace(v);
    if (icc) return iccBased(*this, r, v);
    const bool gray = name == nameSystem(ctx, SN_CalGray), rgb = name == nameSystem(ctx, SN_CalRGB),
               isLab = name == nameSystem(ctx, SN_Lab), cieA = name == nameSystem(ctx, SN_CIEBasedA),
               cieABC = name == nameSystem(ctx, SN_CIEBasedABC);
    if (cieA || cieABC) {
        if (vmObj(v)->length < 2) fail(KPL_ERR_UNDEFINED, __LINE__);
        CTulnPtr<object> params = r.resolve(objArrayGet(vmArr(v), 1));
        if (cieA) return cieBasedA(*this, r, params.get());
        // The order matters only for an empty answer: an error from the CalRGB attempt, such as a
        // missing WhitePoint, ends the conversion before Lab is tried.
        if (shared_ptr<IDOMColorSpace> calibrated = cieBasedABCAsCalRGB(*this, r, params.get())) return calibrated;
        return cieBasedABCAsLab(*this, r, params.get());
    }
    if (!gray && !rgb && !isLab) return {};
    if (vmObj(v)->length < 2) fail(KPL_ERR_UNDEFINED, __LINE__);
    CTulnPtr<object> params = r.resolve(objArrayGet(vmArr(v), 1));
    if (gray) return calGray(*this, r, params.get());
    if (rgb) return calRGB(*this, r, params.get());
    return lab(*this, r, params.get());
}

// Goes straight to the Lab shape without the CalRGB attempt, so here a missing WhitePoint is
// reported with the Lab message.
shared_ptr<IDOMColorSpace> CDomDevice::createCIEBasedABCAsLab(VmValue params) {
    if (!params) fail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CReader r(*this);
    CTulnPtr<object> d = r.resolve(params);
    return cieBasedABCAsLab(*this, r, d.get());
}

}  // namespace TulnOrvo
