// The stage compiler and the per-sample conversion of CIE-based samples to XYZ
// and on to device colour.
#include "ciestages.h"

#include <cmath>
#include <cstring>

#include "vmcore.h"

namespace {

constexpr float kTolerance = 1e-4f;
constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The negated comparison sends a NaN to lo as well, so the result is a usable number whenever the
// bounds are.
float clampTo(float v, float lo, float hi) { return !(v >= lo) ? lo : v > hi ? hi : v; }

float formula(int32_t kind, float x) {
    switch (kind) {
    case CIE_CURVE_LAB_L: return (x + 16.0f) / 116.0f;
    case CIE_CURVE_LAB_A: return x / 500.0f;
    case CIE_CURVE_LAB_B: return x / 200.0f;
    default: return x;
    }
}

// Header in front of a sampled curve's floats. A value x sits at position (x - offset) * scale
// among the n entries. Its 12 bytes, placed at an offset that is a multiple of 8, keep the floats
// after it aligned to 4.
struct TableHead {
    int32_t n;
    float offset;
    float scale;
};

const uint8_t* stageBytes(const CieStage* s) { return reinterpret_cast<const uint8_t*>(s); }

// The Bradford cone matrix, its inverse and the D50 cone response.
constexpr double kBradford[3][3] = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
constexpr double kBradfordInverse[3][3] = {
    {0.986993, -0.147054, 0.159963}, {0.432305, 0.51836, 0.049291}, {-0.008529, 0.040043, 0.968487}};
constexpr double kD50Cone[3] = {0.99632, 1.0204, 0.81833};

}  // namespace

// Works in place: xyz goes to cone space, is scaled per cone by D50 over the given white, and
// comes back. On either early return xyz keeps its value.
void cieAdaptToD50(const float* white, float* xyz) {
    // From D50 itself the adaptation is the identity; the rounded matrices would move the white.
    if (std::fabs(white[0] - 0.9642f) <= 1e-4f && std::fabs(white[1] - 1.0f) <= 1e-4f &&
        std::fabs(white[2] - 0.8249f) <= 1e-4f)
        return;
    // Both responses are finished before xyz is overwritten, since every cone needs all three old
    // components.
    double w[3], c[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = kBradford[i][0] * white[0] + kBradford[i][1] * white[1] + kBradford[i][2] * white[2];
        c[i] = kBradford[i][0] * xyz[0] + kBradford[i][1] * xyz[1] + kBradford[i][2] * xyz[2];
    }
    // A white point with a zero cone response cannot be adapted from.
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(w[i]) > 1e-9)) return;
    // A colour equal to the white has c equal to w, so it lands on the D50 cone response itself.
    for (int i = 0; i < 3; ++i) c[i] *= kD50Cone[i] / w[i];
    for (int i = 0; i < 3; ++i)
        xyz[i] = float(kBradfordInverse[i][0] * c[0] + kBradfordInverse[i][1] * c[1] + kBradfordInverse[i][2] * c[2]);
}

namespace {

// Clamps (unless known in range) and evaluates, with the matrices where the
// stage's order puts them (none when identity).
void runStage(const CieStage* s, float* v) {
    const int n = s->components;
    // Four-component stages skip their matrices. An identity first matrix skips the second one
    // too, so a both-sides stage with an identity matrix must have an identity second matrix.
    const bool matrices = !s->matrixIdentity && n == 3;
    float out[3];
    if (matrices && s->order != CIE_CURVES_FIRST) {
        cieMatrixApply(out, s->matrix, v);
        std::memcpy(v, out, sizeof out);
    }
    for (int i = 0; i < n; ++i) {
        const CieCurve& c = s->curves[i];
        // The limits apply to what enters the curve, which for the matrix-first orders is the
        // matrix result and not the stage's input.
        if (!s->inputsInRange) v[i] = clampTo(v[i], c.min, c.max);
        v[i] = cieEvaluateCurve(s, i, v[i]);
    }
    if (matrices && s->order != CIE_MATRIX_FIRST) {
        cieMatrixApply(out, s->order == CIE_MATRIX_BOTH_SIDES ? s->second : s->matrix, v);
        std::memcpy(v, out, sizeof out);
    }
}

// Turns v into a 16.16 grid position along a table axis of dim nodes. With range 0..1, v = 0.5 and
// dim = 5 the result is 131072, node 2 exactly. With unit 65535 the top of that axis gives 262140,
// a little short of node 4 at 262144. The result fits 32 bits for dim up to 32768.
int32_t tableCoordinate(float v, const CieRange& r, int dim, double unit = 65536.0) {
    const double w = double(r.max) - r.min;
    double t = w > 0 ? (double(v) - r.min) / w : 0;
    // Catches NaN as well as values below the range, before the conversion to an integer.
    if (!(t > 0)) t = 0;
    if (t > 1) t = 1;
    return int32_t(std::floor(t * (dim - 1) * unit + 0.5));
}

}  // namespace

// The divisor is 253, so k = 1 gives lo and k = 254 gives hi. k = 0 and k = 255 fall one step
// outside and are clamped back to the ends.
float cieSamplePosition(float lo, float hi, int k) {
    const float x = lo + float(k - 1) * (hi - lo) / float(kCieCurveSamples - 3);
    return clampTo(x, lo, hi);
}

// First recognises the curves and the matrix, then adds up the block size, then fills the block.
// The outputs are cleared at the start, so a null block with result 0 means the stage can be left
// out, and an error also leaves nothing to free.
int cieCompileCurves(VmContext* ctx, const CieStageSource* src, uint8_t** block, int32_t* size) {
    *block = nullptr;
    *size = 0;
    // Checked before kinds[4] and the four curves of the stage are indexed.
    const int n = src->components;
    if (n > 4) return E_rangecheck;
    if (n < 1) return E_rangecheck;
    int32_t kinds[4];
    bool allIdentity = true;
    for (int i = 0; i < n; ++i) {
        const float* s = src->samples + i * kCieCurveSamples;
        const CieRange& r = src->ranges[i];
        kinds[i] = CIE_CURVE_TABLE;
        // Kinds are tried in enum order and the first match wins, so identity is preferred where
        // several formulas agree. Over the range 0..0 with samples of 0, for example, x, x / 500
        // and x / 200 all fit. A NaN sample matches no formula and leaves the curve a table.
        for (int32_t kind = CIE_CURVE_IDENTITY; kind < CIE_CURVE_TABLE; ++kind) {
            bool match = true;
            for (int k = 0; k < kCieCurveSamples && match; ++k)
                match = std::fabs(s[k] - formula(kind, cieSamplePosition(r.min, r.max, k))) < kTolerance;
            if (match) {
                kinds[i] = kind;
                break;
            }
        }
        if (kinds[i] != CIE_CURVE_IDENTITY) allIdentity = false;
    }
    const float* m = src->matrix ? src->matrix : kIdentity;
    // The test is written so that a NaN entry counts as a difference from the identity.
    bool matrixIdentity = true;
    for (int i = 0; i < 9; ++i)
        if (!(std::fabs(m[i] - kIdentity[i]) < kTolerance)) matrixIdentity = false;
    // Inputs that may leave their ranges keep even an identity stage alive, because runStage still
    // has to clamp them.
    if (src->mayPassThrough && matrixIdentity && allIdentity && src->inputsInRange) return 0;

    // 12 bytes of header and 1024 of samples make 1036, rounded up to 1040 so that the next table
    // starts on a multiple of 8.
    constexpr int32_t kTableBytes = int32_t(sizeof(TableHead)) + 4 * kCieCurveSamples;
    constexpr int32_t kTableRounded = (kTableBytes + 7) & ~7;
    int32_t total = int32_t((sizeof(CieStage) + 7) & ~size_t(7));
    for (int i = 0; i < n; ++i)
        if (kinds[i] == CIE_CURVE_TABLE) total += kTableRounded;
    auto* out = static_cast<uint8_t*>(memAllocZero(ctx, size_t(total)));
    if (!out) return E_VMerror;
    auto* stage = reinterpret_cast<CieStage*>(out);
    stage->components = n;
    stage->matrixIdentity = matrixIdentity;
    std::memcpy(stage->matrix, m, sizeof stage->matrix);
    std::memcpy(stage->second, src->order == CIE_MATRIX_BOTH_SIDES && src->second ? src->second : kIdentity,
                sizeof stage->second);
    stage->inputsInRange = src->inputsInRange;
    stage->order = src->order;
    // Must advance exactly as the sum for total did: same start, same step, same curves. Otherwise
    // the copies below would run past the block.
    int32_t at = int32_t((sizeof(CieStage) + 7) & ~size_t(7));
    for (int i = 0; i < n; ++i) {
        CieCurve& c = stage->curves[i];
        c.kind = kinds[i];
        c.min = src->ranges[i].min;
        c.max = src->ranges[i].max;
        // A curve kept as a formula has no data, and its dataOffset and dataSize are not set here.
        if (kinds[i] != CIE_CURVE_TABLE) continue;
        c.dataOffset = at;
        // The unrounded size, because cieStageBytesValid wants the header and its samples to fill
        // dataSize exactly.
        c.dataSize = kTableBytes;
        TableHead head{kCieCurveSamples, c.min, 0};
        const float span = c.max - c.min;
        // A range of no width gives a constant curve: every position reads entry 0.
        if (span > 0) {
            // One step is 1 / scale, and the offset lies one step below the minimum, so the
            // minimum reads at position 1 and the maximum at 254. This has to mirror
            // cieSamplePosition. For the range 0..1, x = 0.5 gives (0.5 + 1/253) * 253 = 127.5,
            // halfway between entries 127 and 128.
            head.scale = float(kCieCurveSamples - 3) / span;
            head.offset = c.min - 1.0f / head.scale;
        }
        std::memcpy(out + at, &head, sizeof head);
        std::memcpy(out + at + sizeof head, src->samples + i * kCieCurveSamples, 4 * kCieCurveSamples);
        at += kTableRounded;
    }
    *block = out;
    *size = total;
    return 0;
}

// Everything is copied out with memcpy, so bytes may have any alignment. A curve's offset and size
// are checked before its header is read.
bool cieStageBytesValid(const uint8_t* bytes, int32_t size, int components) {
    int32_t n;
    if (size < 8) return false;
    std::memcpy(&n, bytes, 4);
    // The empty record is 8 bytes with a component count of zero.
    if (n == 0) return size == 8;
    if (n != components || size < int32_t(sizeof(CieStage)) || (n != 3 && n != 4)) return false;
    CieStage st;
    std::memcpy(&st, bytes, sizeof st);
    if (st.order < CIE_CURVES_FIRST || st.order > CIE_MATRIX_BOTH_SIDES) return false;
    for (int i = 0; i < n; ++i) {
        const CieCurve& c = st.curves[i];
        if (c.kind < CIE_CURVE_IDENTITY || c.kind > CIE_CURVE_TABLE) return false;
        if (c.kind != CIE_CURVE_TABLE) continue;
        // The data must start after the record, on a multiple of 8 as cieCompileCurves places it.
        // The sum is taken in 64 bits so that a huge offset cannot wrap round and pass.
        if (c.dataOffset < int32_t(sizeof(CieStage)) || (c.dataOffset & 7) || c.dataSize < int32_t(sizeof(TableHead)) ||
            int64_t(c.dataOffset) + c.dataSize > size)
            return false;
        TableHead head;
        std::memcpy(&head, bytes + c.dataOffset, sizeof head);
        // Interpolation reads entries k and k + 1, so a table needs two entries at least. The
        // 64-bit product keeps a large n from wrapping to a matching size.
        if (head.n < 2 || int64_t(head.n) * 4 + int64_t(sizeof head) != c.dataSize) return false;
    }
    return true;
}

int32_t cieCurveKind(const CieStage* stage, int component) { return stage->curves[component].kind; }

// Formulas are simply continued outside the range, while a table goes on along its end segment. In
// compiled tables the two samples of an end segment are taken at the same position, so the curve
// stays flat there when both came out equal.
float cieEvaluateCurve(const CieStage* stage, int component, float x) {
    const CieCurve& c = stage->curves[component];
    if (c.kind != CIE_CURVE_TABLE) return formula(c.kind, x);
    TableHead head;
    std::memcpy(&head, stageBytes(stage) + c.dataOffset, sizeof head);
    const float* t = reinterpret_cast<const float*>(stageBytes(stage) + c.dataOffset + sizeof head);
    const float p = (x - head.offset) * head.scale;
    // p is compared before the cast, so int(p) cannot overflow, and k stops at n - 2 to keep t[k +
    // 1] inside the table. A NaN picks entry 0.
    int k = p > 0 ? (p < float(head.n - 2) ? int(p) : head.n - 2) : 0;
    if (k < 0) k = 0;
    return t[k] + (t[k + 1] - t[k]) * (p - float(k));
}

// --- The CIEBasedA table ---------------------------------------------------------------------

int32_t cieATableSize(int outputs) { return int32_t(sizeof(CieATable)) + outputs * kCieATableCount * 4; }

// Writes the header alone; the columns are filled separately. With four outputs they start at 48,
// 1080, 2112 and 3144. A real column cannot start at 0, inside the header, which frees 0 to mean
// none.
void cieATableInit(CieATable* t, CieRange r, int outputs, int32_t maker) {
    const float width = r.max - r.min;
    // For XYZ the maximum falls on entry 256 and entry 257 repeats it; for device colour it falls
    // on entry 257. Over RangeA 0..1 an 8-bit sample of 128 thus reads an XYZ table at entry 129
    // exactly, but a device table at about 129.5.
    t->step = width / float(maker == CIE_A_XYZ ? kCieCurveSamples - 1 : kCieCurveSamples);
    t->base = r.min - t->step;
    t->count = kCieATableCount;
    for (int k = 0; k < 4; ++k)
        t->columns[k] = k < outputs ? int32_t(sizeof(CieATable)) + k * kCieATableCount * 4 : 0;
    t->maker = maker;
}

// Must agree with the lookup in convertA, which inverts it as (v - base) / step.
float cieATablePosition(const CieATable* t, CieRange r, int i) {
    return clampTo(float(double(r.min) + double(i - 1) * t->step), r.min, r.max);
}

// k must be below the output count of the table: a missing column has offset 0, which would yield
// the header itself.
float* cieATableColumn(CieATable* t, int k) {
    return reinterpret_cast<float*>(reinterpret_cast<uint8_t*>(t) + t->columns[k]);
}
const float* cieATableColumn(const CieATable* t, int k) {
    return reinterpret_cast<const float*>(reinterpret_cast<const uint8_t*>(t) + t->columns[k]);
}

bool cieATableValid(const uint8_t* bytes, int32_t size, int32_t maker, int outputs) {
    // The exact size is settled first, so the header copy below stays within the bytes.
    if (outputs < 1 || outputs > 4 || size != cieATableSize(outputs)) return false;
    CieATable t;
    std::memcpy(&t, bytes, sizeof t);
    // The maker must match because both converters use the same slot for different colours. The
    // negated comparison also refuses a NaN step.
    if (t.count != kCieATableCount || t.maker != maker || !(t.step >= 0)) return false;
    for (int k = 0; k < 4; ++k)
        if (t.columns[k] != (k < outputs ? int32_t(sizeof(CieATable)) + k * kCieATableCount * 4 : 0)) return false;
    return true;
}

namespace {

// One of the twelve loops: In bits in, Out bits out, N outputs.
template <int In, int Out, int N>
void convertA(const CieRowRequest* r, const CieATable* t, double lo, double span) {
    const float* column[N];
    for (int k = 0; k < N; ++k) column[k] = cieATableColumn(t, k);
    const int32_t last = t->count - 1;
    constexpr double kTop = Out == 8 ? 255.0 : 65535.0;
    const uint8_t* src = r->source;
    for (int32_t x = 0; x < r->width; ++x) {
        double v;
        if constexpr (In == 1) {
            // Bits are packed from the top: sample 0 is bit 7 of the first byte. A clear bit gives
            // lo and a set bit lo + span.
            v = (src[x >> 3] >> (7 - (x & 7))) & 1 ? lo + span : lo;
        } else if constexpr (In == 8) {
            v = src[x] * span / 255.0 + lo;
        } else {
            uint16_t w;  // native order, rows need not be aligned
            std::memcpy(&w, src + 2 * int64_t(x), 2);
            v = w * span / 65535.0 + lo;
        }
        // A RangeA of no width has step 0 and reads entry 0 throughout.
        double p = t->step > 0 ? (v - t->base) / t->step : 0.0;
        // Beyond RangeA its ends hold, as for one colour: the end segments
        // would extrapolate to colours past full output.
        if (!(p > 0)) p = 0;
        if (p > last) p = last;
        int32_t i = int32_t(p);
        // At p = last the segment starts one entry earlier and f becomes 1, which yields the last
        // entry without reading beyond the column.
        if (i > last - 1) i = last - 1;
        const double f = p - i;
        uint32_t o[N];
        for (int k = 0; k < N; ++k) {
            // Interpolates in double, then truncates: a fraction of 0.5 at 8 bits is 127.5 and
            // gives 127, where cieConvertRow rounds to 128. NaN and negative results become 0
            // before the cast.
            const double e = (column[k][i] + (double(column[k][i + 1]) - column[k][i]) * f) * kTop;
            o[k] = !(e > 0) ? 0u : e >= kTop ? uint32_t(kTop) : uint32_t(e);
        }
        if (!r->destination) continue;
        if constexpr (Out == 8) {
            uint8_t* d = r->destination + int64_t(x) * N;
            for (int k = 0; k < N; ++k) d[k] = uint8_t(o[k]);
        } else {
            uint16_t w[N];
            for (int k = 0; k < N; ++k) w[k] = uint16_t(o[k]);
            std::memcpy(r->destination + int64_t(x) * 2 * N, w, sizeof w);
        }
    }
}

// Turns the run-time output depth and count into template arguments. Whatever is not 8 bits is
// taken as 16, and whatever is not 3 outputs as 4, so cieConvertSamplesA has to refuse other
// values beforehand.
template <int In>
int convertAOf(const CieRowRequest* r, const CieATable* t, int outputs, double lo, double span) {
    if (r->outputBits == 8) {
        if (outputs == 3) convertA<In, 8, 3>(r, t, lo, span);
        else convertA<In, 8, 4>(r, t, lo, span);
    } else {
        if (outputs == 3) convertA<In, 16, 3>(r, t, lo, span);
        else convertA<In, 16, 4>(r, t, lo, span);
    }
    return 0;
}

}  // namespace

int cieConvertSamplesA(const CieRowRequest* r) {
    const CieATable* t = r->stages ? r->stages->tableA : nullptr;
    if (!t || r->inputComponents != 1 || (r->outputBits != 8 && r->outputBits != 16)) return E_rangecheck;
    // The output count is not stored; a nonzero offset for the fourth column tells it.
    const int outputs = t->columns[3] ? 4 : 3;
    // Without a Decode the samples spread over RangeA.
    const CieRange range = r->stages->rangeA;
    const double lo = r->decode ? r->decode[0].min : range.min;
    // A decode pair holds minimum and span, so its max member is used as it is, while RangeA holds
    // real ends and needs the subtraction. A pair of (1, -1) inverts the samples: 0 gives 1 and
    // full scale gives 0.
    const double span = r->decode ? r->decode[0].max : double(range.max) - range.min;
    switch (r->inputBits) {
    case 1: return convertAOf<1>(r, t, outputs, lo, span);
    case 8: return convertAOf<8>(r, t, outputs, lo, span);
    case 16: return convertAOf<16>(r, t, outputs, lo, span);
    default: return E_rangecheck;
    }
}

// --- Colour cache ----------------------------------------------------------------------------

struct CieCacheEntry {
    int32_t previous, next;  // recency list, most recent first
    int32_t bucketNext;
    // Remembered so that eviction finds the entry's chain without hashing the old key again.
    int32_t bucket;
    uint64_t key, value;
};
// One allocation holds the header and capacity entries; entries[1] is just the first of them.
// Indices from 0 to used - 1 are filled, and used does not go down again.
struct CieColourCache {
    int32_t capacity;
    int32_t used;
    int32_t newest, oldest;
    int32_t buckets[16];
    CieCacheEntry entries[1];
};

namespace {

// Insert and find must pass the same wide for a key, or they look in different buckets. The 8-bit
// key 0x01020304 has low digits 3 + 3 + 4 and goes to bucket 10.
int bucketOf(uint64_t k, bool wide) {
    if (!wide) {
        const uint32_t x = uint32_t(k);
        return int(((x >> 8) + ((x >> 16) ^ (x >> 24)) + x) & 15);
    }
    return int(uint32_t(((k >> 32) ^ (k >> 48)) + k + (k >> 16)) & 15);
}

// Entries at either end of the list have no neighbour there, so newest or oldest moves instead.
// The entry stays in its bucket chain.
void unlinkRecency(CieColourCache* c, int32_t i) {
    CieCacheEntry& e = c->entries[i];
    if (e.previous >= 0) c->entries[e.previous].next = e.next;
    else c->newest = e.next;
    if (e.next >= 0) c->entries[e.next].previous = e.previous;
    else c->oldest = e.previous;
    e.previous = e.next = -1;
}

// The entry must not be in the list already. In an empty list it becomes the oldest too.
void pushNewest(CieColourCache* c, int32_t i) {
    CieCacheEntry& e = c->entries[i];
    e.previous = -1;
    e.next = c->newest;
    if (c->newest >= 0) c->entries[c->newest].previous = i;
    c->newest = i;
    if (c->oldest < 0) c->oldest = i;
}

}  // namespace

CieColourCache* cieCacheNew(VmContext* ctx, int32_t capacity) {
    if (capacity < 1 || capacity > (1 << 20)) return nullptr;
    // The struct already contains one entry, hence capacity - 1. The bound on capacity keeps the
    // size small.
    const size_t bytes = sizeof(CieColourCache) + size_t(capacity - 1) * sizeof(CieCacheEntry);
    auto* c = static_cast<CieColourCache*>(memAlloc(ctx, bytes));
    if (!c) return nullptr;
    c->capacity = capacity;
    c->used = 0;
    c->newest = c->oldest = -1;
    for (int32_t& b : c->buckets) b = -1;
    return c;
}

void cieCacheFree(VmContext* ctx, CieColourCache* cache) { memFree(ctx, cache); }

int32_t cieCacheCount(const CieColourCache* cache) { return cache ? cache->used : 0; }

// On a miss *value is left alone. With reorder false nothing in the cache is written, which lets
// several rows read it at once.
bool cieCacheFind(CieColourCache* c, uint64_t key, bool wide, uint64_t* value, bool reorder) {
    for (int32_t i = c->buckets[bucketOf(key, wide)]; i >= 0; i = c->entries[i].bucketNext) {
        if (c->entries[i].key != key) continue;
        if (reorder) {
            unlinkRecency(c, i);
            pushNewest(c, i);
        }
        *value = c->entries[i].value;
        return true;
    }
    return false;
}

// Does not look for the key first, so callers insert after a failed find. A repeated key would
// take a second entry and hide the older one in its bucket.
void cieCacheInsert(CieColourCache* c, uint64_t key, bool wide, uint64_t value) {
    int32_t i;
    if (c->used < c->capacity) {
        i = c->used++;
    } else {
        i = c->oldest;
        unlinkRecency(c, i);
        // Has to happen while the entry still carries its old bucket, before it is refilled below.
        // p points at the link itself, so the head of the chain and later links are cut the same
        // way.
        for (int32_t* p = &c->buckets[c->entries[i].bucket]; *p >= 0; p = &c->entries[*p].bucketNext)
            if (*p == i) {
                *p = c->entries[i].bucketNext;
                break;
            }
    }
    CieCacheEntry& e = c->entries[i];
    e.key = key;
    e.value = value;
    e.bucket = bucketOf(key, wide);
    e.bucketNext = c->buckets[e.bucket];
    c->buckets[e.bucket] = i;
    pushNewest(c, i);
}

// --- Conversion ------------------------------------------------------------------------------

void cieXyzOf(const CieXyzStages* st, const float* in, bool decoded, float* xyz) {
    // The fourth input is read just for a four-component def stage, so other callers may pass
    // three values.
    float v[4] = {in[0], in[1], in[2], st->def && st->def->components == 4 ? in[3] : 0};
    bool fromTable = false;
    if (st->def) {
        const int n = st->def->components;
        runStage(st->def, v);
        if (st->table) {
            int32_t coords[4];
            for (int i = 0; i < n; ++i) {
                const float h = clampTo(v[i], st->rangeHIJK[i].min, st->rangeHIJK[i].max);
                coords[i] = tableCoordinate(h, st->rangeHIJK[i], st->table->dims[i],
                                            i == 0 && st->firstCoordinateShort ? 65535.0 : 65536.0);
            }
            uint32_t o[64];
            if (n == 4) crdRenderTableLookup4(st->table, coords, o);
            else crdRenderTableLookup3(st->table, coords, o);
            // Table outputs run over 0..65535 and are spread over RangeABC, so they already are
            // ABC values and must not be spread again below.
            for (int i = 0; i < 3; ++i)
                v[i] = st->rangeABC[i].min + float(o[i] / 65535.0) * (st->rangeABC[i].max - st->rangeABC[i].min);
            fromTable = true;
        }
    }
    if (st->abc) {
        // Undecoded samples are fractions 0..1 and are stretched over the curve's range: 0.5 over
        // -128..127 becomes -0.5. The range comes from the abc stage, so without that stage the
        // values go on unchanged.
        if (!decoded && !fromTable)
            for (int i = 0; i < 3; ++i) {
                const CieCurve& c = st->abc->curves[i];
                v[i] = c.min + (c.max - c.min) * v[i];
            }
        runStage(st->abc, v);
    }
    if (st->lmn) runStage(st->lmn, v);
    std::memcpy(xyz, v, 3 * sizeof(float));
    if (!st->absolute && !st->device) cieAdaptToD50(st->white, xyz);
}

void cieDeviceOf(const CieDeviceStages* d, const float* xyz, int bits, uint32_t* out) {
    float v[3] = {xyz[0], xyz[1], xyz[2]};
    if (d->pqr) runStage(d->pqr, v);
    if (d->lmn) runStage(d->lmn, v);
    // Applied even when there is no lmn stage, so the abc stage receives values within RangeLMN
    // either way.
    for (int i = 0; i < 3; ++i) v[i] = clampTo(v[i], d->rangeLMN[i].min, d->rangeLMN[i].max);
    if (d->abc) runStage(d->abc, v);
    // The EncodeABC results over the rendering's RangeABC, 0..1.
    for (int i = 0; i < 3; ++i) {
        const CieRange& r = d->rangeABC[i];
        const float w = r.max - r.min;
        v[i] = w > 0 ? (clampTo(v[i], r.min, r.max) - r.min) / w : 0.0f;
    }
    const uint32_t top = bits == 16 ? 65535u : 255u;
    // Without a table three values are written, rounded to nearest: 0.5 at 8 bits gives 128.
    if (!d->table) {
        for (int i = 0; i < 3; ++i) out[i] = uint32_t(double(v[i]) * top + 0.5);
        return;
    }
    int32_t coords[3];
    for (int i = 0; i < 3; ++i) coords[i] = tableCoordinate(v[i], CieRange{0, 1}, d->table->dims[i]);
    uint32_t r[64];
    crdRenderTableLookup3(d->table, coords, r);
    // The sampled procedures lie one after another, 256 bytes for each output.
    for (int j = 0; j < d->outputs; ++j) out[j] = cieRenderTableOutput(d->tableProcs + 256 * j, r[j], bits);
}

uint32_t cieRenderTableOutput(const uint8_t* t, uint32_t r, int bits) {
    // 8-bit output takes the entry below r (within two levels of the
    // procedure where it is steep); 16-bit output lies between the two
    // entries around r.
    const uint32_t rj = r > 65535u ? 65535u : r;
    if (bits != 16) return t[rj >> 8];
    // u is a position in 1/256 entries. r = 65535 gives 65280, entry 255 with no fraction, and r =
    // 32896 gives entry 128 exactly. r = 100 gives 99, that is 99/256 of the way from entry 0 to
    // entry 1.
    const uint32_t u = uint32_t((uint64_t(rj) * 256 * 2139127681u) >> 39);
    // Without a fraction hi equals lo, and it is capped at the last entry.
    const uint32_t f = u & 255, lo = u >> 8, hi = (u + 255) >> 8 > 255 ? 255 : (u + 255) >> 8;
    // The factor 257 widens a byte to 16 bits, so 255 becomes 65535. The largest product is 255 *
    // 256 * 257, well within 32 bits.
    return ((t[lo] * (256 - f) + t[hi] * f) * 257) >> 8;
}

int cieConvertRow(const CieRowRequest* r) {
    const int n = r->inputComponents;
    if ((r->inputBits != 8 && r->inputBits != 16) || (r->outputBits != 8 && r->outputBits != 16) ||
        (n != 1 && n != 3 && n != 4))
        return E_rangecheck;
    const bool wide = r->inputBits == 16;
    const CieDeviceStages* device = r->stages->device;
    const int outputs = device ? device->outputs : 3;
    if (outputs != 3 && outputs != 4) return E_rangecheck;
    const auto* src = r->source;
    // Without a cache the preceding sample serves runs of one colour. The flag is needed because 0
    // is also a valid key.
    uint64_t previousKey = 0, previousValue = 0;
    bool havePrevious = false;
    for (int32_t x = 0; x < r->width; ++x) {
        uint32_t c[4] = {0, 0, 0, 0};
        for (int i = 0; i < n; ++i) {
            if (!wide) {
                c[i] = src[int64_t(x) * n + i];
                continue;
            }
            uint16_t w;  // native order, rows need not be aligned
            std::memcpy(&w, src + 2 * (int64_t(x) * n + i), 2);
            c[i] = w;
        }
        // Missing components stay 0 in the key, so equal samples of one row format pack equally.
        const uint64_t key = wide ? uint64_t(c[0]) << 48 | uint64_t(c[1]) << 32 | uint64_t(c[2]) << 16 | c[3]
                                  : uint64_t(c[0] << 24 | c[1] << 16 | c[2] << 8 | c[3]);
        uint64_t value = 0;
        bool have = false;
        if (r->cache) have = cieCacheFind(r->cache, key, wide, &value, !r->sharedCache);
        else if (havePrevious && key == previousKey) {
            value = previousValue;
            have = true;
        }
        if (!have) {
            float in[4];
            const float unit = wide ? 1.0f / 65535.0f : 1.0f / 255.0f;
            // Inputs beyond n are 0 and skip the decode, whose array need not reach that far.
            for (int i = 0; i < 4; ++i) {
                in[i] = float(c[i]) * unit;
                if (r->decode && i < n) in[i] = r->decode[i].min + in[i] * r->decode[i].max;
            }
            float xyz[3];
            cieXyzOf(r->stages, in, r->decode != nullptr, xyz);
            uint32_t o[4];
            if (device) {
                cieDeviceOf(device, xyz, r->outputBits, o);
            } else {
                for (int i = 0; i < 3; ++i) {
                    // Halving makes room for XYZ up to 2; anything above is clamped. At 8 bits X =
                    // 0.9642 becomes 0.4821 * 255 + 0.5 and is stored as 123.
                    const double h = clampTo(xyz[i] * 0.5f, 0.0f, 1.0f);
                    o[i] = uint32_t(h * (r->outputBits == 8 ? 255.0 : 65535.0) + 0.5);
                }
            }
            // The packed result depends on the stages and the output depth, neither of which is in
            // the key, so one cache must not be shared between requests that differ in them.
            value = 0;
            for (int i = 0; i < outputs; ++i)
                value |= r->outputBits == 8 ? uint64_t(o[i] & 0xFF) << (24 - 8 * i) : uint64_t(o[i] & 0xFFFF) << (48 - 16 * i);
            // Rows on several image workers at once only read the cache.
            if (r->cache && (!r->destination || !r->sharedCache)) cieCacheInsert(r->cache, key, wide, value);
        }
        previousKey = key;
        previousValue = value;
        havePrevious = true;
        if (!r->destination) continue;
        if (r->outputBits == 8) {
            uint8_t* d = r->destination + int64_t(x) * outputs;
            for (int i = 0; i < outputs; ++i) d[i] = uint8_t(value >> (24 - 8 * i));
        } else {
            // Copies just the outputs in use, and through memcpy because the destination may be
            // unaligned.
            const uint16_t w[4] = {uint16_t(value >> 48), uint16_t(value >> 32), uint16_t(value >> 16), uint16_t(value)};
            std::memcpy(r->destination + int64_t(x) * 2 * outputs, w, size_t(2 * outputs));
        }
    }
    return 0;
}
