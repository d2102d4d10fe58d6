// DeviceN spaces, their colorants, and the tint transforms made from colorant
// descriptions.
#include <cmath>
#include <vector>

#include "dombase.h"
#include "domcolorspaceimpl.h"
#include "dompaint.h"
#include "pdfobjects.h"

namespace KPL {

using namespace paint;

namespace {

// Does not return, so callers treat the tested condition as settled afterwards. Call sites pass
// their own __LINE__, because the macro expanded in here would report this helper's line for every
// failure.
[[noreturn]] void csFail(int code, int line, const char* text = nullptr) {
    domFail(code, kColorSpacePlace, line, text);
}

// Upper bound on colorants in one space. It also sizes the tint buffer in getColorantInfos, so the
// count has to be checked against it before that buffer is indexed.
constexpr uint32_t kMaxColorants = 32;

// Falls back to 0..1 when the space reports no range, so lo and hi are set on both paths. The Lab
// builder doesn't use this helper and treats a missing range as an error.
void componentRange(const IDOMColorSpace& space, uint32_t c, float& lo, float& hi) {
    if (!space.getComponentRange(uint8_t(c), lo, hi)) {
        lo = 0.0f;
        hi = 1.0f;
    }
}

// Says where "no ink" lies in the target space: the top of each range for Additive, the bottom for
// Subtractive, and 100, 0, 0 for LabLike. Each tint transform starts from that point and moves
// towards the colorant colours.
enum class Kind { Additive, Subtractive, LabLike };

Kind classify(const IDOMColorSpace& t) {
    switch (t.getColorSpaceType()) {
        case eDOMColorSpaceDeviceRGB:
        case eDOMColorSpaceDeviceGray:
        case eDOMColorSpacesRGB:
        case eDOMColorSpacesGray:
        case eDOMColorSpacescRGB:
            return Kind::Additive;
        case eDOMColorSpaceLab:
            return Kind::LabLike;
        // An ICC space has to be sorted by its profile. Lab is tested first because a Lab profile
        // also has three components and would otherwise pass for Additive. Of the rest, one or
        // three components count as Additive and other counts, such as four, as Subtractive.
        case eDOMColorSpaceICCBased: {
            const auto* icc = dynamic_cast<const IDOMColorSpaceICCBased*>(&t);
            if (icc && icc->isLab()) return Kind::LabLike;
            const uint8_t n = t.getNumComponents();
            return n == 1 || n == 3 ? Kind::Additive : Kind::Subtractive;
        }
        // Space types without a case above are treated as ink-like, with zero tint at the bottom
        // of the range.
        default:
            return Kind::Subtractive;
    }
}

// The program builders append PDF objects to an executable array.
class CProgram {
public:
    // Each call appends one token and returns the builder, so a chain reads in PostScript's
    // postfix order: operands first, then the operator, as in p.r(0.5f).op("mul").
    CProgram() : m_array(TulnOrvo::IPDFArray::create(0, true)) {}
    // Counts and positions for roll and index have to go through here, since those operators take
    // integer operands; r() is for colour arithmetic.
    CProgram& i(int32_t v) {
        m_array->append(TulnOrvo::IPDFInteger::create(v));
        return *this;
    }
    CProgram& r(float v) {
        m_array->append(TulnOrvo::IPDFReal::create(double(v)));
        return *this;
    }
    CProgram& op(const char* name) {
        m_array->append(TulnOrvo::IPDFOperator::create(name));
        return *this;
    }
    const shared_ptr<TulnOrvo::IPDFArray>& array() const { return m_array; }

private:
    shared_ptr<TulnOrvo::IPDFArray> m_array;
};

// Wraps a finished program as a function with n inputs, each limited to 0..1, and m outputs
// limited to lo..hi. Both arrays must hold m entries. The programs don't clamp their sums and rely
// on this range to clip heavy overprints.
shared_ptr<IDOMFunction> makeCalculator(IKPLClassFactory* factory, uint32_t n, uint32_t m, const float* lo,
                                        const float* hi, const CProgram& program) {
    IDOMPostScriptCalculatorFunction::Data record;
    record.numInputs = n;
    record.numOutputs = m;
    for (uint32_t j = 0; j < n; ++j) {
        record.domain.push_back(0.0f);
        record.domain.push_back(1.0f);
    }
    for (uint32_t c = 0; c < m; ++c) {
        record.range.push_back(lo[c]);
        record.range.push_back(hi[c]);
    }
    record.program = program.array();
    record.factory = factory;
    shared_ptr<IDOMPostScriptCalculatorFunction> f = createInstance<IDOMPostScriptCalculatorFunction>(factory);
    if (!f || !f->init(record)) csFail(KPL_ERR_UNDEFINED, __LINE__);
    return f;
}

using Infos = CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo>;

// Builds a table with two samples per input, one for each on/off combination of colorants, and
// lets multilinear interpolation supply the tints between. Each entry sums the colorants'
// distances from paper in units where lo is 0 and hi is 1.
shared_ptr<IDOMFunction> createSampledTintTransform(IKPLClassFactory* factory, const Infos& infos,
                                                    const IDOMColorSpace& t, Kind kind) {
    const uint32_t n = infos.size();
    const uint32_t m = t.getNumComponents();
    if (m == 0)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Failed to obtain number of components in DeviceN alternate color space");
    IDOMSampledFunction::Data record;
    record.numInputs = n;
    record.numOutputs = m;
    record.bitsPerSample = 16;
    std::vector<float> lo(m), hi(m);
    for (uint32_t j = 0; j < n; ++j) {
        record.domain.push_back(0.0f);
        record.domain.push_back(1.0f);
        record.size.push_back(2);
    }
    for (uint32_t c = 0; c < m; ++c) {
        componentRange(t, c, lo[c], hi[c]);
        const float rc = hi[c] - lo[c];
        record.range.push_back(lo[c]);
        record.range.push_back(hi[c]);
        // Sums can leave the nominal range by up to n widths, so the decode interval is widened on
        // both sides and the corners are stored unclipped. With two inks of 0.75 in a 0..1
        // subtractive component, tints of 0.5 each give (0 + 0.75 + 0.75 + 1.5) / 4 = 0.75. A full
        // corner clipped to 1 would give 0.625.
        const float d0 = lo[c] - float(n) * rc, d1 = hi[c] + float(n) * rc;
        // Catches a component of zero width, which would also be the divisor when colorant values
        // are normalised below.
        if (d0 == d1) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid function range");
        record.decode.push_back(d0);
        record.decode.push_back(d1);
    }
    // The caller sends more than 16 colorants to the calculator version, which bounds both this
    // shift and the table. With 16 colorants and four components the table takes 65536 * 4 * 2 =
    // 524288 bytes.
    const uint32_t corners = 1u << n;
    record.samples.resize(corners * m * 2);
    for (uint32_t k = 0; k < corners; ++k) {
        for (uint32_t c = 0; c < m; ++c) {
            // Start at paper: full value for Additive, zero for Subtractive.
            float v = kind == Kind::Additive ? 1.0f : 0.0f;
            for (uint32_t j = 0; j < n; ++j) {
                // Bit j of k says whether colorant j is fully on. Input 0 is the lowest bit
                // because sampled functions store their first input dimension as the fastest
                // varying one.
                if (!(k & (1u << j))) continue;
                const float cv = (infos[j].values[c] - lo[c]) / (hi[c] - lo[c]);
                // Additive colorants take away what they absorb, 1 - cv, while subtractive ones
                // add their own amount. Two additive colorants of 0.75 thus give 1 - 0.25 - 0.25 =
                // 0.5.
                if (kind == Kind::Additive)
                    v -= 1.0f - cv;
                else
                    v += cv;
            }
            // Maps v from -n..n+1 to the 16-bit scale, the inverse of the decode interval above.
            // For n = 2 and v = 0 this is 2 / 5 * 65535 = 26214, and decoding returns -2 + 0.4 * 5
            // = 0.
            float e = (v + float(n)) / float(2 * n + 1) * 65535.0f;
            // Colorant values outside the component range can push v past the widened interval, so
            // clamp before the conversion to an unsigned integer.
            e = e < 0.0f ? 0.0f : (e > 65535.0f ? 65535.0f : e);
            const uint32_t s = uint32_t(e + 0.5f) > 65535u ? 65535u : uint32_t(e + 0.5f);
            // Sample data is a big-endian bit stream, so the high byte comes first; the m
            // components of one corner lie next to each other.
            record.samples[(k * m + c) * 2] = uint8_t(s >> 8);
            record.samples[(k * m + c) * 2 + 1] = uint8_t(s);
        }
    }
    shared_ptr<IDOMSampledFunction> f = createInstance<IDOMSampledFunction>(factory);
    if (!f) csFail(KPL_ERR_OUT_OF_MEMORY, __LINE__);
    if (!f->init(record)) csFail(KPL_ERR_DOM_CREATE, __LINE__);
    return f;
}

// Computes the same sums as the sampled version with a PostScript program, whose length grows with
// n * m instead of 2^n. The stack begins as the n tints with the last on top, and m accumulators
// are pushed above them.
shared_ptr<IDOMFunction> createCalculatorTintTransform(IKPLClassFactory* factory, const Infos& infos,
                                                       const IDOMColorSpace& t, Kind kind) {
    const uint32_t n = infos.size();
    const uint32_t m = t.getNumComponents();
    if (m == 0)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
               "Unable to determine the number of alternate components in a DeviceN color space");
    std::vector<float> lo(m), hi(m);
    // Stays true while every component spans exactly 0..1; the final scaling step is then left out
    // of the program.
    bool unit = true;
    for (uint32_t c = 0; c < m; ++c) {
        componentRange(t, c, lo[c], hi[c]);
        if (lo[c] == hi[c])
            csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid range of alternate color space in a DeviceN color space");
        if (lo[c] != 0.0f || hi[c] != 1.0f) unit = false;
    }
    const int32_t mi = int32_t(m);
    CProgram p;
    for (uint32_t c = 0; c < m; ++c) p.r(0.0f);
    // Goes from the last colorant to the first because the last tint lies directly below the
    // accumulators. Rolling m + 1 items by -1 lifts it to the top, and each pass uses up one tint.
    for (int32_t j = int32_t(n) - 1; j >= 0; --j) {
        p.i(mi + 1).i(-1).op("roll");
        for (uint32_t c = 0; c < m; ++c) {
            const float cv = (infos[uint32_t(j)].values[c] - lo[c]) / (hi[c] - lo[c]);
            // With the tint on top, this multiplies a copy by the coefficient, adds the old
            // accumulator and tucks the new sum under the tint. The index stays m + 1 for each c
            // because every new sum pushes the next old accumulator one place deeper. For Additive
            // the coefficient is the absorbed part, 1 - cv.
            p.op("dup").r(kind == Kind::Subtractive ? cv : 1.0f - cv).op("mul").i(mi + 1).op("index").op("add").op("exch");
        }
        // Drops the tint, leaving m old accumulators below m new sums. Rolling 2m items by m swaps
        // the two groups, so the pops that follow remove the old ones and keep the sums in
        // component order.
        p.op("pop").i(2 * mi).i(mi).op("roll");
        for (uint32_t c = 0; c < m; ++c) p.op("pop");
    }
    // The additive sums hold absorbed amounts, so each becomes 1 - sum. Rolling by -1 takes the
    // components from the bottom up, and after m rounds they are back in their first order.
    if (kind == Kind::Additive)
        for (uint32_t c = 0; c < m; ++c) p.i(mi).i(-1).op("roll").i(1).op("exch").op("sub");
    // Converts from normalised units to the component's own range, so it has to follow the
    // inversion. With a range of -1..1, a result of 0.75 becomes 0.75 * 2 - 1 = 0.5.
    if (!unit)
        for (uint32_t c = 0; c < m; ++c) p.i(mi).i(-1).op("roll").r(hi[c] - lo[c]).op("mul").r(lo[c]).op("add");
    return makeCalculator(factory, n, m, lo.data(), hi.data(), p);
}

// Adds each colorant's offset from paper white (100, 0, 0), scaled by its tint, in native Lab
// units. The general builders start at an end of each range, which doesn't suit a and b, whose
// neutral value is 0.
shared_ptr<IDOMFunction> createLabTintTransform(IKPLClassFactory* factory, const Infos& infos, const IDOMColorSpace& t) {
    const auto* icc = dynamic_cast<const IDOMColorSpaceICCBased*>(&t);
    if (t.getColorSpaceType() != eDOMColorSpaceLab && !(icc && icc->isLab())) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    float lo[3], hi[3];
    for (uint32_t c = 0; c < 3; ++c) {
        if (!t.getComponentRange(uint8_t(c), lo[c], hi[c]))
            csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to determine the range of an Lab color space");
        if (lo[c] == hi[c]) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Lab color space has invalid range");
    }
    const uint32_t n = infos.size();
    CProgram p;
    p.i(100).r(0.0f).r(0.0f);
    for (uint32_t j = 0; j < n; ++j) {
        const CKPLVector<float>& v = infos[j].values;
        // Lifts tint j from beneath the remaining tints and the running L, a, b, then arranges the
        // stack as t a b L. The depth n - j + 3 shrinks by one each pass because the tint is
        // discarded at the end.
        p.i(int32_t(n - j + 3)).i(-1).op("roll").i(4).i(1).op("roll").i(3).i(-1).op("roll");
        // L moves from 100 towards v[0], hence the difference: a colorant with L = 40 at tint 0.5
        // contributes -30. The stack then becomes t L b a, ready for a.
        p.i(3).op("index").r(v[0] - 100.0f).op("mul").op("add").i(3).i(1).op("roll").op("exch");
        p.i(3).op("index").r(v[1]).op("mul").op("add").op("exch");
        // Completes b, then brings the tint to the top and drops it, leaving L a b in order for
        // the next pass or as the outputs.
        p.i(3).op("index").r(v[2]).op("mul").op("add").i(4).i(-1).op("roll").op("pop");
    }
    return makeCalculator(factory, n, 3, lo, hi, p);
}

}  // namespace

// Picks the function type by colorant count and target kind. Every colorant needs a name and
// exactly one value per target component, expressed in the target space; the builders index the
// values without further checks.
shared_ptr<IDOMFunction> createDeviceNTintTransform(IKPLClassFactory* factory, const Infos& infos,
                                                    const shared_ptr<IDOMColorSpace>& target) {
    if (!factory || !target || infos.empty()) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const uint32_t m = target->getNumComponents();
    for (const auto& info : infos)
        if (info.values.size() != m || info.name.empty()) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    const Kind kind = classify(*target);
    // One colorant needs only a straight line from paper to its solid colour, which an exponential
    // function with exponent 1 gives exactly. For an RGB colorant of (1, 0, 0), tint 0.5 yields
    // (1, 0.5, 0.5).
    if (infos.size() == 1) {
        IDOMExponentialFunction::Data record;
        record.domain = {0.0f, 1.0f};
        record.numOutputs = m;
        record.exponent = 1.0f;
        for (uint32_t c = 0; c < m; ++c) {
            float lo, hi;
            componentRange(*target, c, lo, hi);
            record.range.push_back(lo);
            record.range.push_back(hi);
            const float paper = kind == Kind::LabLike ? (c == 0 ? 100.0f : 0.0f) : (kind == Kind::Additive ? hi : lo);
            record.c0.push_back(paper);
            record.c1.push_back(infos[0].values[c]);
        }
        shared_ptr<IDOMExponentialFunction> f = createInstance<IDOMExponentialFunction>(factory);
        if (!f || !f->init(record)) csFail(KPL_ERR_DOM_CREATE, __LINE__);
        return f;
    }
    if (kind == Kind::LabLike) return createLabTintTransform(factory, infos, *target);
    if (infos.size() > 16) return createCalculatorTintTransform(factory, infos, *target, kind);
    return createSampledTintTransform(factory, infos, *target, kind);
}

// --- Colorant -----------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMDeviceNColorant::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMDeviceNColorant>();
}

bool CDOMDeviceNColorant::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const Data*>(&record);
    if (!r) return false;
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (r->hasSolidity && !(r->solidity >= 0.0f && r->solidity <= 1.0f)) return false;
    // The two belong together: the transform's output has no meaning without the space it is
    // expressed in. A colorant with neither is valid and relies on the tint transform of the
    // DeviceN space.
    if (bool(r->alternateSpace) != bool(r->tintTransform)) return false;
    const bool ok = falseOnError([&] {
        if (r->tintTransform &&
            (r->tintTransform->getNumOutputs() != r->alternateSpace->getNumComponents() ||
             r->tintTransform->getNumInputs() != 1))
            return false;
        if (r->dotGain && (r->dotGain->getNumInputs() != 1 || r->dotGain->getNumOutputs() != 1)) return false;
        return true;
    });
    if (!ok) return false;
    // Stored only after all checks have passed, so a failed init keeps the earlier data. The
    // cached hash is cleared because it described that data.
    m_data = *r;
    m_hash = 0;
    return true;
}

bool CDOMDeviceNColorant::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    // Cleared first, so a null factory leaves the caller with an empty pointer and not a stale
    // object.
    out.reset();
    return factory && factory->createInstance(out, classID(), &m_data) && out;
}

bool CDOMDeviceNColorant::getSolidity(float& solidity) const {
    // The argument is left untouched when no solidity was given.
    if (!m_data.hasSolidity) return false;
    solidity = m_data.solidity;
    return true;
}

bool CDOMDeviceNColorant::computeHash(uint64_t& hash) {
    // Zero means "not computed yet". Relaxed ordering is enough because the value stands alone:
    // threads that race here derive the same hash from the same data.
    const uint64_t cached = m_hash.load(std::memory_order_relaxed);
    if (cached) {
        hash = cached;
        return true;
    }
    uint64_t alt = 0, tint = 0, dot = 0;
    if (!tryHashOfOptional(m_data.alternateSpace.get(), alt) || !tryHashOfOptional(m_data.tintTransform.get(), tint) ||
        !tryHashOfOptional(m_data.dotGain.get(), dot))
        return false;
    hash = 0;
    hashText("DeviceNColorant", hash);
    hashPod(alt, hash);
    hashPod(tint, hash);
    hashPod(dot, hash);
    // The presence flag is hashed as well as the value, so a missing solidity is distinguished
    // from an explicit one.
    const uint8_t flag = m_data.hasSolidity ? 1 : 0;
    hashPod(flag, hash);
    if (m_data.hasSolidity) hashPod(m_data.solidity, hash);
    if (!m_data.name.empty()) hashText(m_data.name, hash);
    m_hash.store(hash, std::memory_order_relaxed);
    return true;
}

// --- DeviceN space -----------------------------------------------------------------------

shared_ptr<IKPLObject> CDOMColorSpaceDeviceN::createObject(const CClassParams*, IKPLClassFactory* factory) {
    if (!factory) csFail(KPL_ERR_UNDEFINED, __LINE__);
    return makeObject<CDOMColorSpaceDeviceN>(factory);
}

// Tint transform inputs follow the order of the colorants. The init call checks that the counts
// agree but can't detect a wrong order.
shared_ptr<IDOMColorSpaceDeviceN> IDOMColorSpaceDeviceN::create(
    IKPLClassFactory* factory, const CKPLVector<shared_ptr<IDOMDeviceNColorant>>& colorants,
    const shared_ptr<IDOMColorSpace>& alternateSpace, const shared_ptr<IDOMFunction>& tintTransform,
    const shared_ptr<IDOMColorSpace>& processColorSpace, const CKPLVector<KPLSysString>& processComponentNames,
    const CKPLVector<KPLSysString>& printingOrder, bool isNChannel) {
    if (!factory || colorants.empty() || !alternateSpace || !tintTransform) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    Data record;
    record.isNChannel = isNChannel;
    record.alternateSpace = alternateSpace;
    record.tintTransform = tintTransform;
    record.colorants = colorants;
    record.processColorSpace = processColorSpace;
    record.processComponentNames = processComponentNames;
    record.printingOrder = printingOrder;
    shared_ptr<IDOMColorSpaceDeviceN> space = createInstance<IDOMColorSpaceDeviceN>(factory);
    if (!space || !space->init(record))
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize DeviceN color space");
    return space;
}

shared_ptr<IDOMColorSpaceDeviceN> IDOMColorSpaceDeviceN::createFromColorantNames(
    IKPLClassFactory* factory, const CKPLVector<KPLSysString>& names, const shared_ptr<IDOMColorSpace>& alternateSpace,
    const shared_ptr<IDOMFunction>& tintTransform, const shared_ptr<IDOMColorSpace>& processColorSpace) {
    if (!factory || names.empty() || !alternateSpace || !tintTransform) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    for (const KPLSysString& name : names) {
        // These colorants carry a name only. Their solid colours can still be found later, since
        // getColorantInfos evaluates the space's tint transform for them.
        IDOMDeviceNColorant::Data record;
        record.name = name;
        shared_ptr<IDOMDeviceNColorant> c = createInstance<IDOMDeviceNColorant>(factory);
        if (!c || !c->init(record)) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Unable to initialize DeviceN color space");
        colorants.push_back(c);
    }
    return create(factory, colorants, alternateSpace, tintTransform, processColorSpace, {}, {}, false);
}

// Builds the tint transform from solid colours, each given in its own space or, where none is
// named, in the alternate space. The originals go into the colorants' own definitions, while the
// combined transform uses copies converted to the alternate space.
shared_ptr<IDOMColorSpaceDeviceN> IDOMColorSpaceDeviceN::createFromColorantInfo(
    IKPLClassFactory* factory, const CKPLVector<CColorantInfo>& infos, const shared_ptr<IDOMColorSpace>& alternateSpace,
    const shared_ptr<IDOMColorSpace>& processColorSpace) {
    if (!factory || infos.empty() || infos.size() > kMaxColorants || !alternateSpace)
        csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    for (const CColorantInfo& info : infos) {
        const IDOMColorSpace& s = info.colorSpace ? *info.colorSpace : *alternateSpace;
        if (info.values.size() != s.getNumComponents() || info.name.empty()) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    }
    Infos working = infos;
    CKPLVector<shared_ptr<IDOMDeviceNColorant>> colorants;
    for (uint32_t i = 0; i < infos.size(); ++i) {
        shared_ptr<IDOMColorSpace> s = infos[i].colorSpace ? infos[i].colorSpace : alternateSpace;
        bool ownDefinition;
        if (s->equals(alternateSpace, false)) {
            // A lone colorant already in the alternate space needs no definition of its own, as
            // the transform of the whole space would be the same line from paper to solid.
            ownDefinition = infos.size() > 1;
        } else {
            const uint32_t m = alternateSpace->getNumComponents();
            float converted[32] = {};
            IColorManager::create(factory)->transformColors(1, false, s, alternateSpace, 1, 0, infos[i].values.data(),
                                                            converted);
            // The component count may change, for example from three in Lab to four in CMYK, and
            // createDeviceNTintTransform rejects a value list whose size differs from its target.
            working[i].values.resize(m);
            for (uint32_t c = 0; c < m && c < 32; ++c) working[i].values[c] = converted[c];
            ownDefinition = true;
        }
        IDOMDeviceNColorant::Data record;
        record.name = infos[i].name;
        if (ownDefinition) {
            Infos one;
            // Uses the unconverted entry, so the colorant's own definition keeps the colour as it
            // was supplied.
            one.push_back(infos[i]);
            record.alternateSpace = s;
            record.tintTransform = createDeviceNTintTransform(factory, one, s);
        }
        shared_ptr<IDOMDeviceNColorant> c = createInstance<IDOMDeviceNColorant>(factory);
        if (!c || !c->init(record)) csFail(KPL_ERR_DOM_CREATE, __LINE__);
        colorants.push_back(c);
    }
    shared_ptr<IDOMFunction> tint = createDeviceNTintTransform(factory, working, alternateSpace);
    return create(factory, colorants, alternateSpace, tint, processColorSpace, {}, {}, false);
}

bool CDOMColorSpaceDeviceN::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const Data*>(&record);
    if (!r || !r->alternateSpace || !r->tintTransform || r->colorants.empty()) return false;
    const bool ok = falseOnError([&] {
        // One input per colorant and one output per alternate component; evaluation and colour
        // conversion size their data by these counts.
        return r->tintTransform->getNumInputs() == r->colorants.size() &&
               r->tintTransform->getNumOutputs() == r->alternateSpace->getNumComponents();
    });
    if (!ok) return false;
    m_data = *r;
    m_hash = 0;
    return true;
}

bool CDOMColorSpaceDeviceN::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    out.reset();
    return factory && factory->createInstance(out, classID(), &m_data) && out;
}

uint8_t CDOMColorSpaceDeviceN::getNumComponents() const {
    const uint32_t n = m_data.colorants.size();
    if (n == 0 || n > kMaxColorants)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid number of components for a DeviceN color space");
    return uint8_t(n);
}

// Tints run from 0 to 1 whatever the alternate space uses. An incomplete space or an index past
// the last colorant gives false instead of an error.
bool CDOMColorSpaceDeviceN::getComponentRange(uint8_t component, float& minimum, float& maximum) const {
    if (!m_data.tintTransform || !m_data.alternateSpace || component >= m_data.colorants.size()) return false;
    minimum = 0.0f;
    maximum = 1.0f;
    return true;
}

int32_t CDOMColorSpaceDeviceN::getRenderingIntent() const {
    return m_data.alternateSpace ? m_data.alternateSpace->getRenderingIntent() : 1;
}

KPLSysString CDOMColorSpaceDeviceN::getColorantName(uint8_t index) const { return getColorant(index)->getName(); }

// Fails on an object without an alternate space, so callers can use the result without a null
// test.
shared_ptr<IDOMColorSpace> CDOMColorSpaceDeviceN::getAlternateSpace() const {
    if (!m_data.alternateSpace)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "DeviceN color space has no alternate color space");
    return m_data.alternateSpace;
}

shared_ptr<IDOMFunction> CDOMColorSpaceDeviceN::getTintTransform() const {
    if (!m_data.tintTransform) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "DeviceN color space has no tint transform");
    return m_data.tintTransform;
}

// "None" is PDF's reserved name for a colorant that makes no marks. An empty list also returns
// false.
bool CDOMColorSpaceDeviceN::hasNonNoneColorant() const {
    for (uint32_t i = 0; i < m_data.colorants.size(); ++i)
        if (getColorant(uint8_t(i))->getName() != "None") return true;
    return false;
}

shared_ptr<IDOMDeviceNColorant> CDOMColorSpaceDeviceN::getColorant(uint8_t index) const {
    if (!m_data.alternateSpace || !m_data.tintTransform)
        csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__,
               "DeviceN color space is missing an alternate color space or tint transform");
    if (index >= m_data.colorants.size()) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    if (!m_data.colorants[index]) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "DeviceN color space has a NULL colorant");
    return m_data.colorants[index];
}

// Finds each colorant's solid colour at full tint and converts it to the target, or to the
// alternate space when no target is given. The values returned are in that one space, whichever
// space a colorant was defined in.
CKPLVector<IDOMColorSpaceDeviceN::CColorantInfo> CDOMColorSpaceDeviceN::getColorantInfos(
    IKPLClassFactory* factory, const shared_ptr<IDOMColorSpace>& target) const {
    if (!factory) csFail(KPL_ERR_BAD_ARGUMENTS, __LINE__);
    shared_ptr<IDOMColorSpace> t = target ? target : getAlternateSpace();
    shared_ptr<IColorManager> cm = IColorManager::create(factory);
    const uint32_t n = m_data.colorants.size();
    if (n > kMaxColorants) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid number of components for a DeviceN color space");
    const uint32_t tm = t->getNumComponents();
    CKPLVector<CColorantInfo> result;
    for (uint32_t i = 0; i < n; ++i) {
        shared_ptr<IDOMDeviceNColorant> colorant = getColorant(uint8_t(i));
        CColorantInfo info;
        info.name = colorant->getName();
        float colour[32] = {};
        shared_ptr<IDOMColorSpace> source;
        // The colorant's own definition takes precedence over the shared transform, and its colour
        // has to be read in its own alternate space.
        if (shared_ptr<IDOMFunction> own = colorant->getTintTransform()) {
            source = colorant->getAlternateSpace();
            if (!source)
                csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "DeviceN colorant has tint transform but not alternate space");
            // The output count has to be checked before evaluation, because the function writes
            // into the fixed 32-entry buffer.
            if (own->getNumOutputs() > 32) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid function range");
            const float one = 1.0f;
            own->evaluate(&one, colour);
        } else {
            source = m_data.alternateSpace;
            float tints[kMaxColorants] = {};
            // Only this colorant is on: for the second of three the tints are 0, 1, 0. The array
            // is cleared afresh on each pass, so earlier colorants don't leak in.
            tints[i] = 1.0f;
            if (m_data.tintTransform->getNumOutputs() > 32) csFail(KPL_ERR_BAD_COLOR_SPACE, __LINE__, "Invalid function range");
            m_data.tintTransform->evaluate(tints, colour);
        }
        info.values.resize(tm);
        cm->transformColors(1, false, source, t, 1, 0, colour, info.values.data());
        result.push_back(info);
    }
    return result;
}

bool CDOMColorSpaceDeviceN::computeHash(uint64_t& hash) {
    const uint64_t cached = m_hash.load(std::memory_order_relaxed);
    if (cached) {
        hash = cached;
        return true;
    }
    uint64_t alt = 0, tint = 0, process = 0;
    if (!m_data.alternateSpace || !m_data.tintTransform) return false;
    if (!tryHashOf(m_data.alternateSpace.get(), alt) || !tryHashOf(m_data.tintTransform.get(), tint) ||
        !tryHashOfOptional(m_data.processColorSpace.get(), process))
        return false;
    // Built up in a local value, so a colorant that can't be hashed leaves both the caller's
    // variable and the cache unchanged.
    uint64_t h = 0;
    hashText("DeviceNColorSpace", h);
    hashPod(alt, h);
    hashPod(tint, h);
    hashPod(process, h);
    // Colorants are hashed in sequence, so the same set in another order is fed in differently,
    // matching the order of the tint transform's inputs.
    for (const auto& c : m_data.colorants) {
        uint64_t ch = 0;
        if (!c || !tryHashOf(c.get(), ch)) return false;
        hashPod(ch, h);
    }
    // Empty names still contribute a placeholder text, and the two lists use different ones, so an
    // empty process name and an empty printing order name feed in different text.
    for (const KPLSysString& name : m_data.processComponentNames) hashText(name.empty() ? "NoName" : name, h);
    for (const KPLSysString& name : m_data.printingOrder) hashText(name.empty() ? "NoOrderName" : name, h);
    const uint8_t flag = m_data.isNChannel ? 1 : 0;
    hashPod(flag, h);
    m_hash.store(h, std::memory_order_relaxed);
    hash = h;
    return true;
}

}  // namespace KPL
