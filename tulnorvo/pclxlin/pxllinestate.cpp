// The PCL XL line state (see pxllinestate.h).
#include "pxllinestate.h"

#include <cmath>
#include <cstdint>

namespace TulnOrvo {

namespace {

// Checks the attributes of the line operators and stores them in a CPxlLineState as DOM values,
// from which pxlStrokeOf derives the stroke. Cap and join are tied together while noJoin is set:
// both setters call recalculateForNoJoin, so the two operators may come in either order. Missing
// attributes and illegal values go to stream.raise, and the code after such a call counts on it
// not returning.
constexpr uint32_t kDashOffset = 0x43;
constexpr uint32_t kFillMode = 0x46;
constexpr uint32_t kLineCapStyle = 0x47;
constexpr uint32_t kLineJoinStyle = 0x48;
constexpr uint32_t kMiterLength = 0x49;
constexpr uint32_t kLineDashStyle = 0x4A;
constexpr uint32_t kPenWidth = 0x4B;
constexpr uint32_t kSolidLine = 0x4E;

int64_t required(CPxlAttributeList& a, CPxlStream& s, uint32_t id, const char* missingText) {
    if (!a.hasAttribute(id)) s.raise(missingText, __LINE__);
    return a.getIntegerAttribute(s, id);
}

}  // namespace

void setPxlFillMode(CPxlAttributeList& attributes, CPxlStream& stream, int32_t& fillRule) {
    // Only the low byte counts, so 0x100 reads as mode 0.
    const int64_t mode = required(attributes, stream, kFillMode, "SetFillMode: IllegalOperator") & 0xFF;
    if (mode == 0) {
        fillRule = 1;
    } else if (mode == 1) {
        fillRule = 0;
    } else {
        stream.raise("SetFillMode: IllegalAttributeValue", __LINE__);
    }
}

void setPxlLineCap(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state) {
    static constexpr int32_t kDomCap[4] = {0, 2, 1, 3};  // butt, round, square, triangle
    const int64_t cap = required(attributes, stream, kLineCapStyle, "SetLineCap: IllegalOperator");
    // The range must be checked before cap indexes the four-entry table. A cap of 1 (round)
    // becomes DOM 2.
    if (cap < 0 || cap > 3) stream.raise("SetLineCap: IllegalAttributeValue", __LINE__);
    state.lineCap = kDomCap[cap];
    // With noJoin set, the stored join came from the previous cap and has to be derived again.
    if (state.noJoin) recalculateForNoJoin(stream, state);
}

void setPxlLineJoin(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state) {
    const int64_t join = required(attributes, stream, kLineJoinStyle, "SetLineJoin: IllegalOperator");
    // Cleared first, so that styles 0 to 2 end the coupling to the cap; style 3 sets it again.
    state.noJoin = false;
    switch (join) {
        case 0: state.lineJoin = 0; break;
        // Round and bevel trade numbers between the two numberings: 1 becomes 2, and 2 becomes 1.
        case 1: state.lineJoin = 2; break;
        case 2: state.lineJoin = 1; break;
        case 3:
            state.noJoin = true;
            recalculateForNoJoin(stream, state);
            break;
        default: stream.raise("SetLineJoin: IllegalAttributeValue", __LINE__);
    }
}

void recalculateForNoJoin(CPxlStream& stream, CPxlLineState& state) {
    if (!state.noJoin) return;
    switch (state.lineCap) {
        // Flat and square caps give a bevel join, a round cap a round join, and a triangle cap a
        // miter join.
        case 0:
        case 1: state.lineJoin = 1; break;
        case 2: state.lineJoin = 2; break;
        case 3: state.lineJoin = 0; break;
        default: stream.raise("recalculateForNoJoin: Internal error. Invalid LineCap", __LINE__);
    }
}

void setPxlMiterLimit(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state) {
    if (!attributes.hasAttribute(kMiterLength)) stream.raise("SetMiterLength: IllegalOperator", __LINE__);
    // The fraction is dropped before the test for 0, so 2.9 gives 2, while 0.5 gives 0 and ends as
    // the default 10.
    const double limit = std::trunc(attributes.getRealAttribute(stream, kMiterLength));
    // A limit that is no number (or none at all) is the default one.
    state.miterLimit = std::isfinite(limit) && limit != 0 ? float(limit) : 10.0f;
}

void setPxlPenWidth(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state) {
    if (!attributes.hasAttribute(kPenWidth)) stream.raise("SetPenWidth: IllegalOperator", __LINE__);
    state.penWidth = float(attributes.getRealAttribute(stream, kPenWidth));
}

void setPxlLineDash(CPxlAttributeList& attributes, CPxlStream& stream, CPxlLineState& state) {
    // SolidLine is tested first and so wins over a LineDashStyle in the same list.
    if (attributes.hasAttribute(kSolidLine)) {
        (void)attributes.getRealAttribute(stream, kSolidLine);
        state.dashArray.clear();
        state.dashOffset = 0;
        return;
    }
    if (attributes.hasAttribute(kLineDashStyle)) {
        KPL::CKPLVector<double, 1> dashes = attributes.getArrayAttribute(stream, kLineDashStyle);
        // Written as a negated comparison so that NaN is refused along with negative lengths. The
        // state is replaced only after each length has passed.
        for (double d : dashes)
            if (!(d >= 0)) stream.raise("SetLineDash: IllegalAttributeValue", __LINE__);
        state.dashArray = std::move(dashes);
        if (attributes.hasAttribute(kDashOffset)) {
            const int64_t offset = attributes.getIntegerAttribute(stream, kDashOffset);
            // Clamped while still 64 bits wide, since the cast alone would not keep an offset
            // beyond int32_t.
            state.dashOffset = int32_t(offset < INT32_MIN ? INT32_MIN : offset > INT32_MAX ? INT32_MAX : offset);
        }
        return;
    }
    // With an empty list the current dash simply stays in force.
    if (!attributes.empty()) attributes.checkUnusedAttributes("SetLineDash", stream);
}

CPxlStroke pxlStrokeOf(const CPxlLineState& state) {
    CPxlStroke stroke;
    const double w = state.penWidth;
    double scale = 1;
    // Widths that are no number stroke as the thinnest visible line.
    if (!std::isfinite(w) || w < 1) {
        // Negative widths also come here and get thickness 1.
        stroke.thickness = w == 0 ? 0 : 1;
    } else {
        stroke.thickness = w;
        scale = w;
    }
    // With a pen of 4, an offset of 8 becomes 2 and a dash of 12 becomes 3. For widths below 1 the
    // scale is still 1, which also avoids dividing by a width of 0.
    stroke.dashOffset = state.dashOffset / scale;
    for (double d : state.dashArray) stroke.dashArray.push_back(d / scale);
    return stroke;
}

}  // namespace TulnOrvo
