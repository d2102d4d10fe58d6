/*
 * Runs calculator programs in the PostScript style: executable arrays whose operands are pushed on
 * a stack and whose operators pop their arguments and push their result. The stack is handed in
 * through init and is not cleared by run, so the values already on it are the program's input and
 * what remains afterwards is its output. runNested walks one array and passes each item to
 * execute, which either pushes it or calls executeOperator; if and ifelse lead from there back
 * into runNested. Errors leave as exceptions, and operands already popped by then are not put
 * back.
 */
#include "cpsexec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kplerror.h"
#include "kplstream.h"
#include "pdfobjects.h"

namespace KPL {

using TulnOrvo::CStoredObject;
using TulnOrvo::EPDFObjectType;
using TulnOrvo::IPDFObject;

namespace {
constexpr const char* kPlace = "controller\\cpsexec";
// Type errors are reported under this place and other failures under kPlace, so the place in an
// error does not always name this source.
constexpr const char* kStoredPlace = "tulnorvo\\pdfobjects-storedobject";

// Being noreturn, this lets a branch end here without a value or a return, as top and the operand
// checks do.
[[noreturn]] void fail(int line, const char* text) {
    throwKPLErrorWithMessage(KPL_ERR_GENERAL, kPlace, line, text);
}
[[noreturn]] void wrongType(int line) { throwKPLError(KPL_ERR_PDF_OBJECT_TYPE, kStoredPlace, line); }

// Indexed by operator id, so the order has to follow the ePDFOp values; id 5, for instance, gives
// "idiv". Slot 0 is empty because ids start at 1. The last entry, roll, is 42, the same bound that
// operatorName tests, so the two have to change together.
const char* const kOperatorNames[] = {
    nullptr,   "add",     "sub",   "mul",  "div",      "idiv",     "mod",  "neg",      "abs",    "ceiling",
    "floor",   "round",   "truncate", "sqrt", "sin",   "cos",      "atan", "exp",      "ln",     "log",
    "cvi",     "cvr",     "eq",    "ne",   "gt",       "ge",       "lt",   "le",       "and",    "or",
    "xor",     "not",     "bitshift", "true", "false", "if",       "ifelse", "pop",    "exch",   "dup",
    "copy",    "index",   "roll",
};

// Both values are built once, on first use, and shared by reference. pushBool copies them onto the
// stack, so changes to a stack item do not reach them.
const CStoredObject& storedBool(bool v) {
    static const CStoredObject yes = [] {
        CStoredObject o;
        o.set(TulnOrvo::IPDFBoolean::create(true));
        return o;
    }();
    static const CStoredObject no = [] {
        CStoredObject o;
        o.set(TulnOrvo::IPDFBoolean::create(false));
        return o;
    }();
    return v ? yes : no;
}

// packedKind is asked only once isPacked has confirmed the form.
bool isPackedKind(const CStoredObject& o, int32_t kind) { return o.isPacked() && o.packedKind() == kind; }
bool isInt(const CStoredObject& o) { return isPackedKind(o, TulnOrvo::ePDFInteger); }
bool isBool(const CStoredObject& o) { return isPackedKind(o, TulnOrvo::ePDFBoolean); }
// A real comes in two forms, packed in the stored word or as an object on the heap, and both have
// to be accepted. Integers and booleans count only in packed form.
bool isReal(const CStoredObject& o) {
    return isPackedKind(o, TulnOrvo::ePDFReal) || (o.isObject() && o.peekObject()->getType() == TulnOrvo::ePDFReal);
}
bool isNumber(const CStoredObject& o) { return isInt(o) || isReal(o); }
// Null for anything but a string. The pointer is borrowed from o, so o has to outlive its use.
const TulnOrvo::IPDFString* asString(const CStoredObject& o) {
    return o.isObject() ? dynamic_cast<const TulnOrvo::IPDFString*>(o.peekObject()) : nullptr;
}

// An integer as a double, a packed or heap real; 129 otherwise.
double readNumber(const CStoredObject& o) {
    if (isInt(o)) return double(o.getInteger());
    return o.getReal();
}

// Truncation toward zero that saturates instead of overflowing.
int32_t truncToInt(double v) {
    // NaN has to be caught first: it fails both range tests below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    // The limits are tested before the cast because converting an out-of-range double is
    // undefined. So 3e9 gives 2147483647, while -2.7 passes both tests and becomes -2.
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

// The text of a string read as a decimal number, independent of the locale.
double parseNumber(const TulnOrvo::IPDFString* s) {
    const KPLSysString& text = s->getStringRef();
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f')) ++p;
    // from_chars accepts neither leading blanks nor a plus sign, so both are stepped over by hand;
    // "+3.5" reads as 3.5.
    if (p < end && *p == '+') ++p;
    double v = 0.0;
    // Reading stops at the first character that does not fit, so "12abc" gives 12. A number out of
    // range leaves v untouched, and the result is 0 as well.
    std::from_chars(p, end, v);  // like the C conversion, 0 when nothing reads
    return v;
}

// The text of a string as a zero-terminated byte string.
int compareAsCStrings(const TulnOrvo::IPDFString* a, const TulnOrvo::IPDFString* b) {
    const KPLSysString& x = a->getStringRef();
    const KPLSysString& y = b->getStringRef();
    // The result is brought down to -1, 0 or 1 because the comparison operators test for exactly
    // these values, while strcmp promises only a sign. Text after an embedded zero byte is not
    // compared.
    return std::strcmp(x.c_str(), y.c_str()) < 0 ? -1 : (std::strcmp(x.c_str(), y.c_str()) > 0 ? 1 : 0);
}

}  // namespace

// --- Stack ---------------------------------------------------------------------

shared_ptr<IKPLObject> CPSExecStack::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CPSExecStack>();
}

// Returns the item in place, so assigning to it changes the stack, as the index operator does. Do
// not keep the reference across a push or pop.
CStoredObject& CPSExecStack::top() {
    if (m_items.empty()) fail(__LINE__, "Stack is empty");
    return m_items.back();
}

// Counts down from the top: 0 is the top item, and with five items at(1) is m_items[3]. The 64-bit
// parameter lets a caller pass an int32_t plus one without overflow.
CStoredObject& CPSExecStack::at(int64_t n) {
    if (n < 0 || n >= int64_t(m_items.size())) fail(__LINE__, "Accessing element that is not in the stack");
    return m_items[m_items.size() - 1 - size_t(n)];
}

// Checked before the item goes in, so the stack holds at most kMaxDepth items and a refused push
// leaves it unchanged.
void CPSExecStack::push(const CStoredObject& o) {
    if (m_items.size() >= kMaxDepth) fail(__LINE__, "Stack overflow");
    m_items.push_back(o);
}

void CPSExecStack::push(CStoredObject&& o) {
    if (m_items.size() >= kMaxDepth) fail(__LINE__, "Stack overflow");
    m_items.push_back(std::move(o));
}

CStoredObject CPSExecStack::pop() {
    if (m_items.empty()) fail(__LINE__, "Stack is empty");
    // Moved out before pop_back destroys the slot; the caller then owns the value and keeps any
    // object it holds alive.
    CStoredObject o = std::move(m_items.back());
    m_items.pop_back();
    return o;
}

// The value is off the stack before its type is checked, so a wrong operand is gone when the error
// is thrown. Reals are refused even when whole: 3.0 is no integer here.
int32_t CPSExecStack::popInt() {
    CStoredObject o = pop();
    if (!isInt(o)) wrongType(__LINE__);
    return o.getInteger();
}

bool CPSExecStack::popBool() {
    CStoredObject o = pop();
    if (!isBool(o)) wrongType(__LINE__);
    return o.getBoolean();
}

void CPSExecStack::pushInt(int32_t v) {
    CStoredObject o;
    o.setInteger(v);
    push(std::move(o));
}

// Takes a float, so results of real arithmetic are rounded to single precision before they are
// stored.
void CPSExecStack::pushReal(float v) { push(CStoredObject::makeReal(double(v))); }

void CPSExecStack::pushBool(bool v) { push(storedBool(v)); }

void CPSExecStack::roll(int32_t n, int32_t j) {
    if (n < 0 || uint32_t(n) > m_items.size()) fail(__LINE__, "Accessing element that is not in the stack");
    // An empty roll does nothing, and it has to leave here because the next step divides by n.
    if (n == 0) return;
    // The remainder has the sign of j, so a negative one is raised by n: n = 3 and j = -1 give -1
    // and then 2. Multiples of n come out as 0 and need no move.
    int64_t shift = int64_t(j) % n;
    if (shift < 0) shift += n;
    if (shift == 0) return;
    // Moving each item shift places toward the top is a right rotation of the top n.
    auto first = m_items.end() - n;
    // With a b c on the stack, c on top, n = 3 and j = 1, the item one below the end becomes the
    // first, which gives c a b. With j = -1 the shift is 2 and the result is b c a.
    std::rotate(first, m_items.end() - shift, m_items.end());
}

// --- Executor -------------------------------------------------------------------

shared_ptr<IKPLObject> CPSObjectExec::createObject(const CClassParams*, IKPLClassFactory*) {
    return makeObject<CPSObjectExec>();
}

// Refuses a record of another type or one without a stack before any member is set. The other
// fields may be empty; without a trace stream, tracing simply does not happen.
bool CPSObjectExec::init(const CClassParams& record) {
    const auto* r = dynamic_cast<const CPSObjectExecClassParams*>(&record);
    if (!r || !r->stack) return false;
    m_stack = r->stack;
    m_factory = r->factory;
    m_trace = r->trace;
    m_traceStream = r->traceStream;
    return true;
}

const char* CPSObjectExec::operatorName(int32_t id) {
    return id >= 1 && id <= 42 ? kOperatorNames[id] : nullptr;
}

// Ends in fail, so it does not come back, and the callers rely on that. Id 4 yields the text
// "Error <div>"; an id outside the table leaves the brackets empty.
void CPSObjectExec::operatorError(int32_t id) {
    char text[256];
    std::snprintf(text, sizeof text, "Error <%s>", operatorName(id) ? operatorName(id) : "");
    fail(__LINE__, text);
}

void CPSObjectExec::run(const shared_ptr<IPDFObject>& program) {
    // An exception skips the decrement in runNested, so a failed run leaves the depth raised.
    // Resetting both counters here lets the same executor be used again.
    m_nesting = 0;
    m_operations = 0;
    runNested(program.get());
}

void CPSObjectExec::runNested(IPDFObject* program) {
    auto* array = dynamic_cast<TulnOrvo::IPDFArray*>(program);
    // A null program ends up here too, since the cast of a null pointer gives null.
    if (!array) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    // Only arrays marked executable are procedures; a plain array is data and must not be run.
    if (!array->isExecutable()) fail(__LINE__, "Internal Error: Trying to run an array that is not executable");
    auto* internal = dynamic_cast<TulnOrvo::IPDFArrayInternal*>(array);
    if (!internal) fail(__LINE__, "Internal Error: Failed to get internal array");
    // Each level of if or ifelse adds several C++ calls, so this bound keeps a deeply nested
    // program from using up the native call stack.
    if (m_nesting >= kMaxNesting) fail(__LINE__, "Procedures nested too deeply");
    ++m_nesting;
    for (uint32_t i = 0; i < array->getSize(); ++i) execute(*internal->getStoredObject(i));
    --m_nesting;
}

void CPSObjectExec::execute(const CStoredObject& object) {
    // Counts operands as well as operators, across all nested procedures of one run. Exactly
    // kMaxOperations items may be executed; the next one fails.
    if (++m_operations > kMaxOperations) fail(__LINE__, "Calculator program runs too long");
    // The item is written before it is executed, so after a failure the trace ends with the
    // operator that caused it.
    if (m_trace && m_traceStream) {
        if (shared_ptr<IPDFObject> o = object.getObject()) {
            o->writePostScript(m_traceStream);
            m_traceStream->write(" ");
        }
    }
    const EPDFObjectType type = object.getType();
    if (type == TulnOrvo::ePDFOperator) {
        // The operator id is read straight from the stored word, which is possible only for the
        // packed form.
        if (!object.isPacked()) wrongType(__LINE__);
        // The low 32 bits of the word hold the operator id.
        executeOperator(int32_t(uint32_t(uint64_t(object.getWord()) & 0xFFFFFFFFu)));
        return;
    }
    if (type == TulnOrvo::ePDFFarReference || uint32_t(type) > TulnOrvo::ePDFOperator)
        fail(__LINE__, "Unexpected object type");
    // Procedures land here as well: an array met in a program is pushed as data and runs only when
    // if or ifelse takes it off the stack.
    m_stack->push(object);
}

void CPSObjectExec::executeOperator(int32_t id) {
    CPSExecStack& s = *m_stack;
    switch (id) {
        case TulnOrvo::ePDFOpAdd:
        case TulnOrvo::ePDFOpSub:
        case TulnOrvo::ePDFOpMul: {
            // The right operand is on top and has to come off first: 7 2 sub pops b = 2, then a =
            // 7, and gives 5. The other operators with two operands follow the same order.
            CStoredObject b = s.pop();
            CStoredObject a = s.pop();
            if (isInt(a) && isInt(b)) {
                // Unsigned arithmetic wraps where signed overflow would be undefined, so
                // 2147483647 1 add gives -2147483648.
                const uint32_t x = uint32_t(a.getInteger()), y = uint32_t(b.getInteger());
                const uint32_t r = id == TulnOrvo::ePDFOpAdd ? x + y : (id == TulnOrvo::ePDFOpSub ? x - y : x * y);
                s.pushInt(int32_t(r));
            } else {
                // One real operand is enough to make the result real: 1 2.5 add gives 3.5.
                const double x = readNumber(a), y = readNumber(b);
                s.pushReal(float(id == TulnOrvo::ePDFOpAdd ? x + y : (id == TulnOrvo::ePDFOpSub ? x - y : x * y)));
            }
            return;
        }
        case TulnOrvo::ePDFOpDiv: {
            CStoredObject b = s.pop();
            CStoredObject a = s.pop();
            // Division is done in reals even for two integers, so 6 3 div pushes the real 2.0;
            // idiv is the integer form.
            const double x = readNumber(a), y = readNumber(b);
            if (y == 0.0) operatorError(id);
            s.pushReal(float(x / y));
            return;
        }
        case TulnOrvo::ePDFOpIdiv:
        case TulnOrvo::ePDFOpMod: {
            const int32_t b = s.popInt();
            const int32_t a = s.popInt();
            if (b == 0) {
                if (id == TulnOrvo::ePDFOpMod) fail(__LINE__, "Mod by 0 is not allowed");
                operatorError(id);
            }
            // The quotient is cut toward zero: -7 2 idiv gives -3, and mod then computes -7 - 2 *
            // -3 = -1, which has the sign of the dividend. For -2147483648 and -1 the quotient
            // saturates at 2147483647 instead of overflowing.
            const int32_t q = truncToInt(double(float(a) / float(b)));
            if (id == TulnOrvo::ePDFOpIdiv)
                s.pushInt(q);
            else
                s.pushInt(int32_t(uint32_t(a) - uint32_t(b) * uint32_t(q)));
            return;
        }
        case TulnOrvo::ePDFOpNeg:
        case TulnOrvo::ePDFOpAbs:
        case TulnOrvo::ePDFOpCeiling:
        case TulnOrvo::ePDFOpFloor:
        case TulnOrvo::ePDFOpRound:
        case TulnOrvo::ePDFOpTruncate: {
            CStoredObject a = s.pop();
            if (isInt(a)) {
                const int32_t v = a.getInteger();
                // Negating through unsigned avoids overflow for the smallest integer, which neg
                // and abs therefore return unchanged. The rounding operators have nothing to do
                // for an integer and put it back as it was.
                if (id == TulnOrvo::ePDFOpNeg)
                    s.pushInt(int32_t(0u - uint32_t(v)));
                else if (id == TulnOrvo::ePDFOpAbs)
                    s.pushInt(v < 0 ? int32_t(0u - uint32_t(v)) : v);
                else
                    s.push(std::move(a));
                return;
            }
            if (!isReal(a)) fail(__LINE__, "Operand is not a number");
            const float f = float(a.getReal());
            float r = f;
            switch (id) {
                case TulnOrvo::ePDFOpNeg: r = -f; break;
                case TulnOrvo::ePDFOpAbs: r = std::fabs(f); break;
                case TulnOrvo::ePDFOpCeiling: r = std::ceil(f); break;
                case TulnOrvo::ePDFOpFloor: r = std::floor(f); break;
                // Adding a half and then cutting toward zero takes 2.5 to 3; negative values are
                // mirrored first, so -2.5 gives -3.
                case TulnOrvo::ePDFOpRound:
                    // Halves away from zero; values beyond 32 bits are whole already.
                    if (std::fabs(f) < 2147483648.0f)
                        r = f > 0 ? float(int32_t(f + 0.5f)) : (f < 0 ? -float(int32_t(0.5f - f)) : 0.0f);
                    break;
                default:
                    // The range test protects the cast. Larger values and NaN fail it and keep r =
                    // f.
                    if (std::fabs(f) < 2147483648.0f) r = float(int32_t(f));
                    break;
            }
            s.pushReal(r);
            return;
        }
        case TulnOrvo::ePDFOpSqrt:
        case TulnOrvo::ePDFOpSin:
        case TulnOrvo::ePDFOpCos:
        case TulnOrvo::ePDFOpLn:
        case TulnOrvo::ePDFOpLog: {
            CStoredObject a = s.pop();
            const double x = readNumber(a);
            float r;
            if (id == TulnOrvo::ePDFOpSqrt) {
                // A negative operand gives NaN, which is pushed without an error.
                r = std::sqrt(float(x));
            } else if (id == TulnOrvo::ePDFOpSin || id == TulnOrvo::ePDFOpCos) {
                // Angles are in degrees: 90 / 360 * pi * 2 gives about 1.5708 radians.
                const float angle = float((x / 360.0 * 3.14159265358979323846) * 2.0);
                r = id == TulnOrvo::ePDFOpSin ? std::sin(angle) : std::cos(angle);
            } else if (id == TulnOrvo::ePDFOpLn) {
                r = std::log(float(x)) / std::log(2.7182817f);
            } else {
                // Change of base: for 100 this is about 4.60517 / 2.302585, which is 2.
                r = std::log(float(x)) / std::log(10.0f);
            }
            s.pushReal(r);
            return;
        }
        case TulnOrvo::ePDFOpAtan: {
            CStoredObject b = s.pop();
            CStoredObject a = s.pop();
            const float num = float(readNumber(a)), den = float(readNumber(b));
            // With both operands zero there is no direction to report; a zero denominator alone is
            // fine.
            if (num == 0.0f && den == 0.0f) operatorError(id);
            // atan2 takes the signs of both operands into account and covers -180 to 180 degrees
            // after scaling. Negative angles are raised by a full turn, so 1 0 atan gives 90 and
            // -1 0 atan gives 270 instead of -90.
            float t = std::atan2(num, den) * 57.29578f;
            if (t < 0) t += 360.0f;
            s.pushReal(t);
            return;
        }
        case TulnOrvo::ePDFOpExp: {
            // The exponent is on top of the base: 2 3 exp gives 8.
            CStoredObject e = s.pop();
            CStoredObject b = s.pop();
            s.pushReal(std::pow(float(readNumber(b)), float(readNumber(e))));
            return;
        }
        case TulnOrvo::ePDFOpCvi: {
            CStoredObject a = s.pop();
            if (isInt(a)) {
                s.push(std::move(a));
            } else if (isReal(a)) {
                // Cuts toward zero and saturates, so 3.7 becomes 3; a string such as "-12.9" goes
                // through parseNumber first and becomes -12.
                s.pushInt(truncToInt(a.getReal()));
            } else if (const auto* str = asString(a)) {
                s.pushInt(truncToInt(parseNumber(str)));
            } else {
                fail(__LINE__, "Operand is not a number or string");
            }
            return;
        }
        case TulnOrvo::ePDFOpCvr: {
            CStoredObject a = s.pop();
            if (isNumber(a))
                s.pushReal(float(readNumber(a)));
            else if (const auto* str = asString(a))
                s.pushReal(float(parseNumber(str)));
            else
                fail(__LINE__, "Operand is neither a number or string");
            return;
        }
        case TulnOrvo::ePDFOpEq:
        case TulnOrvo::ePDFOpNe:
        case TulnOrvo::ePDFOpGt:
        case TulnOrvo::ePDFOpGe:
        case TulnOrvo::ePDFOpLt:
        case TulnOrvo::ePDFOpLe: {
            CStoredObject b = s.pop();
            CStoredObject a = s.pop();
            int cmp;  // -1, 0, 1; 2 for unordered (NaN)
            if (isNumber(a)) {
                // A double holds any 32-bit integer exactly, so comparing integers this way loses
                // nothing.
                const double x = readNumber(a), y = readNumber(b);
                cmp = x < y ? -1 : (x > y ? 1 : (x == y ? 0 : 2));
            } else if (asString(a) && asString(b)) {
                // Equality looks at the whole strings, zero bytes included, while the ordering
                // operators stop at the first zero byte. The 1 used here only means "different"
                // and says nothing about order.
                if (id == TulnOrvo::ePDFOpEq || id == TulnOrvo::ePDFOpNe)
                    cmp = asString(a)->getStringRef() == asString(b)->getStringRef() ? 0 : 1;
                else
                    cmp = compareAsCStrings(asString(a), asString(b));
            } else {
                if (id == TulnOrvo::ePDFOpEq) fail(__LINE__, "Operand types are not compatible");
                if (id == TulnOrvo::ePDFOpNe) fail(__LINE__, "Operand types are incompatible");
                if (id == TulnOrvo::ePDFOpGt) fail(__LINE__, "Incompatible operand types");
                operatorError(id);
            }
            bool r = false;
            // The unordered value 2 matches none of the tests except cmp != 0, so with a NaN
            // operand ne is true and the other five are false.
            switch (id) {
                case TulnOrvo::ePDFOpEq: r = cmp == 0; break;
                case TulnOrvo::ePDFOpNe: r = cmp != 0; break;
                case TulnOrvo::ePDFOpGt: r = cmp == 1; break;
                case TulnOrvo::ePDFOpGe: r = cmp == 1 || cmp == 0; break;
                case TulnOrvo::ePDFOpLt: r = cmp == -1; break;
                default: r = cmp == -1 || cmp == 0; break;
            }
            s.pushBool(r);
            return;
        }
        case TulnOrvo::ePDFOpAnd:
        case TulnOrvo::ePDFOpOr:
        case TulnOrvo::ePDFOpXor: {
            CStoredObject b = s.pop();
            CStoredObject a = s.pop();
            // Two integers are combined bit by bit, so 5 3 gives 1 for and, 7 for or and 6 for
            // xor. Two booleans are combined logically, and a mixed pair is an error.
            if (isInt(a) && isInt(b)) {
                const int32_t x = a.getInteger(), y = b.getInteger();
                s.pushInt(id == TulnOrvo::ePDFOpAnd ? (x & y) : (id == TulnOrvo::ePDFOpOr ? (x | y) : (x ^ y)));
            } else if (isBool(a) && isBool(b)) {
                const bool x = a.getBoolean(), y = b.getBoolean();
                s.pushBool(id == TulnOrvo::ePDFOpAnd ? (x && y) : (id == TulnOrvo::ePDFOpOr ? (x || y) : (x != y)));
            } else {
                operatorError(id);
            }
            return;
        }
        case TulnOrvo::ePDFOpNot: {
            CStoredObject a = s.pop();
            // For an integer all bits are inverted, so 5 not gives -6.
            if (isInt(a))
                s.pushInt(~a.getInteger());
            else if (isBool(a))
                s.pushBool(!a.getBoolean());
            else
                operatorError(id);
            return;
        }
        case TulnOrvo::ePDFOpBitshift: {
            const int32_t shift = s.popInt();
            const uint32_t a = uint32_t(s.popInt());
            // Positive counts shift left, others right. As a is unsigned, zeros come in from the
            // left: -1 -1 bitshift gives 2147483647. The remainder keeps the count below 32, since
            // a wider shift is undefined in C++, and the count is widened to 64 bits so that
            // negating the smallest integer cannot overflow.
            if (shift > 0)
                s.pushInt(int32_t(a << (shift % 32)));
            else
                s.pushInt(int32_t(a >> ((-int64_t(shift)) % 32)));
            return;
        }
        case TulnOrvo::ePDFOpTrue: s.pushBool(true); return;
        case TulnOrvo::ePDFOpFalse: s.pushBool(false); return;
        case TulnOrvo::ePDFOpIf: {
            // The procedure lies above its condition. Keeping it in a local holds the array while
            // runNested works with the bare pointer, since the stack no longer does. When the
            // condition is false both operands are still consumed.
            CStoredObject proc = s.pop();
            const bool condition = s.popBool();
            if (condition) runNested(proc.peekObject());
            return;
        }
        case TulnOrvo::ePDFOpIfelse: {
            // The procedure written last is on top, so the false branch comes off before the true
            // one.
            CStoredObject otherwise = s.pop();
            CStoredObject then = s.pop();
            const bool condition = s.popBool();
            runNested(condition ? then.peekObject() : otherwise.peekObject());
            return;
        }
        case TulnOrvo::ePDFOpPop: s.pop(); return;
        case TulnOrvo::ePDFOpExch: {
            // Checked up front so that an empty stack gets its own message; at would report both
            // cases alike.
            if (s.size() < 2) fail(__LINE__, s.size() == 0 ? "Stack is empty" : "Accessing element that is not in the stack");
            std::swap(s.at(0), s.at(1));
            return;
        }
        // The temporary copy is made before push changes the container that the reference from top
        // points into.
        case TulnOrvo::ePDFOpDup: s.push(CStoredObject(s.top())); return;
        case TulnOrvo::ePDFOpCopy: {
            CStoredObject count = s.pop();
            if (!isInt(count)) fail(__LINE__, "Unsupported operand type");
            const int32_t n = count.getInteger();
            if (n <= 0) operatorError(id);
            if (uint32_t(n) > s.size()) fail(__LINE__, "Stack is empty");
            // The index stays the same because each push moves the items one place further from
            // the top. With a b and n = 2, at(1) is a; after a is pushed, at(1) is b, and the
            // stack ends as a b a b.
            for (int32_t i = 0; i < n; ++i) s.push(CStoredObject(s.at(n - 1)));
            return;
        }
        case TulnOrvo::ePDFOpIndex: {
            CStoredObject& top = s.top();
            if (!isInt(top)) wrongType(__LINE__);
            const int32_t n = top.getInteger();
            // The operand itself still occupies the top, so item n lies at n + 1. With a b c 1 on
            // the stack, at(2) is b, which then overwrites the 1 in place. The sum is done in 64
            // bits because n may be the largest int32_t.
            if (n < 0 || int64_t(n) + 1 >= int64_t(s.size())) fail(__LINE__, "Accessing element that is not in the stack");
            top = CStoredObject(s.at(int64_t(n) + 1));
            return;
        }
        case TulnOrvo::ePDFOpRoll: {
            // The shift is on top and the number of items below it; roll checks the count only
            // after both have come off the stack.
            const int32_t j = s.popInt();
            const int32_t n = s.popInt();
            s.roll(n, j);
            return;
        }
        default:
            fail(__LINE__, "Unsupported operator");
    }
}

// Makes both classes available to the factory under their class ids; a null factory is ignored.
void registerCalculatorClasses(IKPLClassFactory* factory) {
    if (!factory) return;
    factory->registerClass(CPSExecStack::classID, &CPSExecStack::createObject);
    factory->registerClass(CPSObjectExec::classID, &CPSObjectExec::createObject);
}

}  // namespace KPL
