// The path geometry builder and the parser of the abbreviated path syntax.
#include <cctype>
#include <cmath>
#include <string>

#include "dompathimpl.h"
#include "domutil.h"
#include "kplnumbers.h"

namespace KPL {

namespace {

// Collects path commands into a flat list of typed points and turns that list into a compact
// geometry. The drawing calls resolve relative points against one shared current point, append
// their elements and then advance that point, so a move has to come before any other segment.
// createGeometry copies the list, adds the end marker and hands the record to a geometry made by
// the factory. The abbreviated builder reads text through a small cursor, calls the same drawing
// methods for each command and finishes with createGeometry. Both builders keep their state
// between calls until init clears it.
constexpr const char* kPlace = "dom\\dompathbuilder";

constexpr const char* kBadText = "Failed to create geometry from abbreviated string";

[[noreturn]] void badPath(int line, const char* message) { domFail(KPL_ERR_BAD_PATH_GEOMETRY, kPlace, line, message); }
[[noreturn]] void noCurrentPoint(int line) { throwKPLError(KPL_ERR_UNDEFINED, kPlace, line); }

// The lines each error is reported at, whatever this file's layout: error
// texts carry them, so they stay the same from build to build.
namespace line {
constexpr int kRelativeMove = 111, kLine = 140, kArc = 162, kCubic = 198, kQuadratic = 227, kClose = 252;
constexpr int kNoFigureStart = 283, kFillRuleTwice = 321, kHorizontal = 343, kVertical = 350;
constexpr int kRelativeCubic = 368, kSmooth = 379, kBadFlag = 427, kNumberAtSpace = 434, kNumberAtEnd = 440;
constexpr int kNoNumber = 443, kNoComma = 462, kFillRuleNotFirst = 490, kNoCommand = 611, kCreate = 104;
}  // namespace line

PointTmpl<double> add(const PointTmpl<double>& a, const PointTmpl<double>& b) {
    return PointTmpl<double>(a.x + b.x, a.y + b.y);
}

}  // namespace

// The builder is made directly, without the factory, and a failed init gives the caller nullptr
// instead of a half-started object.
shared_ptr<IDOMPathGeometryBuilder> IDOMPathGeometryBuilder::create(IKPLClassFactory*) {
    shared_ptr<CDOMPathGeometryBuilder> builder = makeObject<CDOMPathGeometryBuilder>();
    CClassParams none;
    if (!builder->init(none)) return nullptr;
    return builder;
}

shared_ptr<IKPLObject> CDOMPathGeometryBuilder::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CDOMPathGeometryBuilder>();
}

// Goes back to no elements and no current point, so the next drawing call has to be an absolute
// moveTo. The record is ignored.
bool CDOMPathGeometryBuilder::init(const CClassParams&) {
    m_hasCurrentPoint = false;
    m_currentPoint = PointTmpl<double>();
    m_data = CDOMPointsListPathGeometryData();
    return true;
}

// Makes a fresh builder and not a copy: init gets a blank record, so the points collected here are
// not carried over. With no factory, or when the factory makes nothing, out ends up null and the
// result is false.
bool CDOMPathGeometryBuilder::clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
    shared_ptr<IKPLObject> made;
    if (factory) factory->createInstance(made, classID(), nullptr);
    out = std::move(made);
    if (!out) return false;
    CClassParams none;
    return out->init(none);
}

void CDOMPathGeometryBuilder::append(int32_t type, bool stroked, const PointTmpl<double>& p) {
    m_data.elements.push_back({type, uint8_t(stroked ? 1 : 0), p.x, p.y});
}

// Callers resolve all points of a segment before they change m_currentPoint, because relative
// control points and the end point count from where the segment starts. From (10,10), a relative
// (5,0) gives (15,10).
PointTmpl<double> CDOMPathGeometryBuilder::resolve(const PointTmpl<double>& p, bool isAbsolute) const {
    return isAbsolute ? p : add(p, m_currentPoint);
}

void CDOMPathGeometryBuilder::requireCurrentPoint(int line) const {
    if (!m_hasCurrentPoint) noCurrentPoint(line);
}

void CDOMPathGeometryBuilder::moveTo(const PointTmpl<double>& point, bool isAbsolute) {
    // A relative move needs a point to count from. An absolute one may come first, and it is what
    // sets m_hasCurrentPoint.
    if (!isAbsolute && !m_hasCurrentPoint) noCurrentPoint(line::kRelativeMove);
    const PointTmpl<double> p = resolve(point, isAbsolute);
    DOMPointsList& el = m_data.elements;
    // A move directly after another move replaces it, so the list does not get two in a row: M
    // 10,10 m 5,5 leaves one element at (15,15).
    if (!el.empty() && el.back().type == eMoveTo) {
        el.back().x = p.x;
        el.back().y = p.y;
    } else {
        append(eMoveTo, true, p);
    }
    m_currentPoint = p;
    m_hasCurrentPoint = true;
}

void CDOMPathGeometryBuilder::lineTo(const PointTmpl<double>& point, bool isAbsolute, bool isStroked) {
    requireCurrentPoint(line::kLine);
    const PointTmpl<double> p = resolve(point, isAbsolute);
    append(eLineTo, isStroked, p);
    m_currentPoint = p;
}

// An arc takes three elements of one type, in the fixed order that initArcSegment reads back:
// radii, then rotation with the flags, then the end point. The radii are lengths and not
// positions, so they are stored without resolving.
void CDOMPathGeometryBuilder::arcTo(const PointTmpl<double>& size, double rotationAngle, bool isLargeArc,
                                    int32_t sweepDirection, const PointTmpl<double>& end, bool isAbsolute,
                                    bool isStroked) {
    requireCurrentPoint(line::kArc);
    const PointTmpl<double> p = resolve(end, isAbsolute);
    append(eArcTo, isStroked, size);
    // Both flags share one coordinate, 2 for a large arc plus 1 for clockwise: a large clockwise
    // arc stores 3, a small counterclockwise one 0.
    const double flags = 2.0 * (isLargeArc ? 1 : 0) + (sweepDirection == eDOMSweepClockwise ? 1 : 0);
    append(eArcTo, isStroked, PointTmpl<double>(rotationAngle, flags));
    append(eArcTo, isStroked, p);
    m_currentPoint = p;
}

// Leaves three elements in a row, control points first. getFigures takes cubic elements in threes,
// so a partial group must not get into the list.
void CDOMPathGeometryBuilder::cubicBezierTo(const PointTmpl<double>& control1, const PointTmpl<double>& control2,
                                            const PointTmpl<double>& end, bool isAbsolute, bool isStroked) {
    requireCurrentPoint(line::kCubic);
    const PointTmpl<double> p = resolve(end, isAbsolute);
    append(eCurveTo, isStroked, resolve(control1, isAbsolute));
    append(eCurveTo, isStroked, resolve(control2, isAbsolute));
    append(eCurveTo, isStroked, p);
    m_currentPoint = p;
}

// Works like the cubic, but with a group of two: the control point, then the end point.
void CDOMPathGeometryBuilder::quadraticBezierTo(const PointTmpl<double>& control, const PointTmpl<double>& end,
                                                bool isAbsolute, bool isStroked) {
    requireCurrentPoint(line::kQuadratic);
    const PointTmpl<double> p = resolve(end, isAbsolute);
    append(eQuadCurveTo, isStroked, resolve(control, isAbsolute));
    append(eQuadCurveTo, isStroked, p);
    m_currentPoint = p;
}

void CDOMPathGeometryBuilder::closeFigure(bool isStroked) {
    requireCurrentPoint(line::kClose);
    const PointTmpl<double> start = getFigureStart();
    DOMPointsList& el = m_data.elements;
    // A second close in a row adds nothing, as the current point is already back at the figure
    // start.
    if (!el.empty() && el.back().type == eClose) return;
    // The close element carries the start point, because convertQuadraticsAndArcs takes the point
    // of the preceding element as the place where the next segment begins.
    append(eClose, isStroked, start);
    m_currentPoint = start;
}

// Scans back to the nearest move. A close does not stop the search, so in M 0,0 L 5,0 Z L 5,5 Z
// the second close also returns to (0,0). Counting from size down to 1 keeps the unsigned index
// from wrapping on an empty list.
PointTmpl<double> CDOMPathGeometryBuilder::getFigureStart() const {
    const DOMPointsList& el = m_data.elements;
    for (uint32_t i = el.size(); i > 0; --i)
        if (el[i - 1].type == eMoveTo) return PointTmpl<double>(el[i - 1].x, el[i - 1].y);
    badPath(line::kNoFigureStart, "Failed to get last subpath start point");
}

void CDOMPathGeometryBuilder::createGeometry(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                             int32_t fillRule, bool dropLoneMoves,
                                             const CTransformMatrix<double>& transform) {
    // The end marker goes into a copy, so the builder's own list stays open: more segments can be
    // added and another geometry made afterwards.
    CDOMPointsListPathGeometryData record = m_data;
    record.transform = transform;
    record.fillRule = fillRule;
    record.dropLoneMoves = dropLoneMoves;
    record.factory = factory;
    record.elements.push_back({eEndPath, 1, 0, 0});
    shared_ptr<IDOMPathGeometry> g = createInstance<IDOMPathGeometry>(factory, DOMClassID::CDOMPointsListPathGeometry);
    // The compact geometry's init refuses a record without a factory, which ends in this error.
    // out is changed only after init has succeeded.
    if (!g || !g->init(record)) throwKPLError(KPL_ERR_DOM_CREATE, kPlace, line::kCreate);
    out = std::move(g);
}

void CDOMPathGeometryBuilder::parse(shared_ptr<IDOMPathGeometry>&, IKPLClassFactory*, std::string_view,
                                    const CTransformMatrix<double>&) {
    throwKPLError(KPL_ERR_UNSUPPORTED, kPlace, __LINE__);
}

// --- The abbreviated syntax ------------------------------------------------------

bool CDOMAbbreviatedPathGeometryBuilder::init(const CClassParams& record) {
    m_smoothPending = false;
    m_fillRuleSet = false;
    // This point has a meaning only while m_smoothPending is set.
    m_lastControlPoint = PointTmpl<double>();
    m_fillRule = 0;
    return CDOMPathGeometryBuilder::init(record);
}

// A move also ends a run of smooth curves when it is called from outside parse; otherwise a later
// S would reflect a control point from before the move.
void CDOMAbbreviatedPathGeometryBuilder::moveTo(const PointTmpl<double>& point, bool isAbsolute) {
    CDOMPathGeometryBuilder::moveTo(point, isAbsolute);
    m_smoothPending = false;
}

namespace {

// A cursor over the text (kept NUL-terminated for the number conversion).
class CSyntaxReader {
public:
    explicit CSyntaxReader(std::string_view text) : m_text(text) {}

    bool atEnd() const { return m_pos >= m_text.size(); }
    size_t position() const { return m_pos; }
    void setPosition(size_t pos) { m_pos = pos; }
    // Does not test for the end, so the caller must check atEnd first.
    char take() { return m_text[m_pos++]; }

    void skipWhite() {
        while (!atEnd()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
            ++m_pos;
        }
    }
    // A flag is exactly one character, so 10 reads as two flags, with or without white space
    // between them. A comma after a flag is not skipped.
    bool readFlag() {
        if (atEnd()) badPath(line::kBadFlag, kBadText);
        const char c = m_text[m_pos];
        if (c != '0' && c != '1') badPath(line::kBadFlag, kBadText);
        ++m_pos;
        skipWhite();
        return c == '1';
    }
    double readNumber() {
        if (atEnd()) badPath(line::kNumberAtEnd, kBadText);
        // Catches white space that skipWhite leaves in place, such as a form feed or vertical tab.
        if (std::isspace(static_cast<unsigned char>(m_text[m_pos]))) badPath(line::kNumberAtSpace, kBadText);
        const char* start = m_text.c_str() + m_pos;
        const char* end = start;
        const double v = kplStrtod(start, &end);
        // Infinities and NaN are no coordinates.
        if (end == start || !std::isfinite(v)) badPath(line::kNoNumber, "Failed to convert coordinate");
        // Moves past what the converter used and then past white space, so the cursor rests on the
        // next token or at the end.
        m_pos += size_t(end - start);
        skipWhite();
        return v;
    }
    // The two numbers must be joined by a comma: 10,20 and 10 , 20 are accepted, 10 20 is refused.
    PointTmpl<double> readPoint() {
        skipWhite();
        const double x = readNumber();
        if (atEnd() || m_text[m_pos] != ',') badPath(line::kNoComma, "Failed to convert point");
        ++m_pos;
        skipWhite();
        const double y = readNumber();
        return PointTmpl<double>(x, y);
    }

private:
    std::string m_text;
    size_t m_pos = 0;
};

bool isCommand(char c) {
    switch (c) {
        case 'F': case 'M': case 'm': case 'L': case 'l': case 'H': case 'h': case 'V': case 'v':
        case 'C': case 'c': case 'Q': case 'q': case 'S': case 's': case 'A': case 'a': case 'Z': case 'z':
            return true;
        default: return false;
    }
}

}  // namespace

// Each turn of the loop handles one command with one set of operands. Nothing is reset here, so
// the text adds to what the builder already holds; call init between unrelated texts.
void CDOMAbbreviatedPathGeometryBuilder::parse(shared_ptr<IDOMPathGeometry>& out, IKPLClassFactory* factory,
                                               std::string_view text, const CTransformMatrix<double>& transform) {
    CSyntaxReader r(text);
    char previous = 0;
    r.skipWhite();
    while (!r.atEnd()) {
        // Kept because a character that is no command belongs to an operand and has to be read
        // again.
        const size_t at = r.position();
        char command = r.take();
        r.skipWhite();
        if (!isCommand(command)) {
            // Numbers after a command repeat it; a close reads nothing, so it
            // cannot be repeated (a repeated fill rule is refused as not first).
            if (!previous || previous == 'Z' || previous == 'z') badPath(line::kNoCommand, kBadText);
            r.setPosition(at);
            command = previous;
        }
        const bool absolute = std::isupper(static_cast<unsigned char>(command)) != 0;
        bool smooth = false;
        switch (command) {
            case 'F':
                // The fill rule must come before all other commands, and m_fillRuleSet also
                // refuses a second one in a later parse on the same builder. F1 selects nonzero,
                // F0 even-odd.
                if (previous) badPath(line::kFillRuleNotFirst, kBadText);
                if (m_fillRuleSet) badPath(line::kFillRuleTwice, kBadText);
                m_fillRule = r.readFlag() ? eDOMFillNonZero : eDOMFillEvenOdd;
                m_fillRuleSet = true;
                break;
            case 'M': case 'm': moveTo(r.readPoint(), absolute); break;
            case 'L': case 'l': lineTo(r.readPoint(), absolute, true); break;
            case 'H': case 'h': {
                const double v = r.readNumber();
                // Tested before m_currentPoint is read below. From (3,4), H 10 goes to (10,4) and
                // h 10 to (13,4).
                if (!m_hasCurrentPoint) noCurrentPoint(line::kHorizontal);
                if (absolute)
                    lineTo(PointTmpl<double>(v, m_currentPoint.y), true, true);
                else
                    lineTo(PointTmpl<double>(v, 0), false, true);
                break;
            }
            case 'V': case 'v': {
                const double v = r.readNumber();
                if (!m_hasCurrentPoint) noCurrentPoint(line::kVertical);
                if (absolute)
                    lineTo(PointTmpl<double>(m_currentPoint.x, v), true, true);
                else
                    lineTo(PointTmpl<double>(0, v), false, true);
                break;
            }
            case 'C': case 'c': {
                const PointTmpl<double> c1 = r.readPoint(), c2 = r.readPoint(), end = r.readPoint();
                if (!absolute && !m_hasCurrentPoint) noCurrentPoint(line::kRelativeCubic);
                // Must be resolved before the call below, which moves the current point.
                const PointTmpl<double> c2abs = resolve(c2, absolute);
                cubicBezierTo(c1, c2, end, absolute, true);
                m_lastControlPoint = c2abs;
                smooth = true;
                break;
            }
            case 'Q': case 'q': {
                const PointTmpl<double> c = r.readPoint(), end = r.readPoint();
                if (!m_hasCurrentPoint) noCurrentPoint(line::kQuadratic);
                quadraticBezierTo(c, end, absolute, true);
                break;
            }
            case 'S': case 's': {
                const PointTmpl<double> c2 = r.readPoint(), end = r.readPoint();
                if (!m_hasCurrentPoint) noCurrentPoint(line::kSmooth);
                const PointTmpl<double> cur = m_currentPoint;
                PointTmpl<double> c1 = cur;
                // Mirrors the last control point through the current point, so the curves join
                // without a kink: with the current point (10,0) and the last control point (8,4),
                // c1 is (12,-4). Without a cubic just before, c1 stays at the current point.
                if (m_smoothPending) c1 = PointTmpl<double>(2 * cur.x - m_lastControlPoint.x, 2 * cur.y - m_lastControlPoint.y);
                const PointTmpl<double> c2abs = resolve(c2, absolute), endAbs = resolve(end, absolute);
                // c1 is already absolute, so the other two points are resolved as well and the
                // call is made as absolute.
                cubicBezierTo(c1, c2abs, endAbs, true, true);
                m_lastControlPoint = c2abs;
                smooth = true;
                break;
            }
            case 'A': case 'a': {
                const PointTmpl<double> size = r.readPoint();
                const double rotation = r.readNumber();
                const bool large = r.readFlag();
                const bool clockwise = r.readFlag();
                const PointTmpl<double> end = r.readPoint();
                if (!m_hasCurrentPoint) noCurrentPoint(line::kArc);
                arcTo(size, rotation, large, clockwise ? eDOMSweepClockwise : eDOMSweepCounterclockwise, end,
                      absolute, true);
                break;
            }
            case 'Z': case 'z':
                if (!m_hasCurrentPoint) noCurrentPoint(line::kClose);
                closeFigure(true);
                break;
            default: badPath(line::kNoCommand, kBadText);
        }
        // Set after the switch, so that S still sees the state left by the command before it. C
        // and S keep the run going; any other command ends it, Q included.
        m_smoothPending = smooth;
        r.skipWhite();
        previous = command;
    }
    // Empty text is no error: a fresh builder then gives a geometry with just the end marker.
    createGeometry(out, factory, m_fillRule, false, transform);
}

}  // namespace KPL
