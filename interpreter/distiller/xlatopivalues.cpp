// DSC comment values and comment lines of the translator's OPI pass-through.
#include "xlatopivalues.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "devices.h"
#include "vmcore.h"
#include "vmnames.h"
#include "xlatdevice.h"
#include "xlatopiwrite.h"

namespace {

XlatDevice* translatorOf(VmContext* ctx, DeviceNode* node) { return xlatOpiDevice(ctx, node); }
bool opiOn(XlatDevice* dev) { return xlatOpiOn(dev); }
int bytes(VmContext* ctx, DeviceNode* node, const void* data, size_t length) {
    return xlatOpiBytes(ctx, node, data, length);
}
int literal(VmContext* ctx, DeviceNode* node, const void* data, size_t length) {
    return xlatOpiLiteral(ctx, node, data, length);
}
int clearToMark(VmContext* ctx) { return xlatOpiClearToMark(ctx); }

// The first error wins; the operands go in every case.
int finish(VmContext* ctx, int e) {
    const int c = clearToMark(ctx);
    return e ? e : c;
}

// Called before a token goes out, so a token is not split: a line may run past column 150 by the
// length of its last token. The column restarts at 4 because "%%+ " takes four places after the
// line end.
int breakLine(VmContext* ctx, DeviceNode* node, int32_t* column) {
    if (*column <= kXlatCommentWidth) return 0;
    *column = 4;
    return bytes(ctx, node, "\n%%+ ", 5);
}

// Saturates instead of wrapping: a column that wrapped to a negative number would compare below
// the comment width and turn line breaking off.
int grow(int32_t* column, size_t by) {
    const int64_t c = int64_t(*column) + int64_t(by);
    *column = c > 0x7fffffff ? 0x7fffffff : int32_t(c);
    return 0;
}

// Writes one value that is not an array. Numbers are formatted in the local buffer; booleans,
// names and strings are sent from their own storage. Other types write nothing and still return 0,
// so an array holding one goes on with its next element.
int scalar(VmContext* ctx, DeviceNode* node, VmValue v, int32_t* column) {
    char text[64];
    int n = -1;
    const VmValue l = vmLiteral(v);
    if (vmIsInt(v)) {
        n = std::snprintf(text, sizeof text, "%d", int(vmIntOf(v)));
    } else if (vmIsBoxedInt(v)) {
        n = std::snprintf(text, sizeof text, "%lld", static_cast<long long>(reinterpret_cast<VmReal*>(vmObj(v))->i));
    } else if (vmIsReal(v)) {
        // Four significant digits: 0.123456 is written as 0.1235 and 12345.6 as 1.235e+04.
        n = std::snprintf(text, sizeof text, "%.4g", double(reinterpret_cast<VmReal*>(vmObj(v))->f));
    } else if (vmIsBool(v)) {
        const bool t = l == VM_TRUE;
        if (int e = breakLine(ctx, node, column)) return e;
        grow(column, t ? 4 : 5);
        return bytes(ctx, node, t ? "true" : "false", t ? 4 : 5);
    } else if (vmIsName(l)) {
        if (int e = breakLine(ctx, node, column)) return e;
        grow(column, nameLength(l) + 1);
        return bytes(ctx, node, nameText(l), nameLength(l));
    } else if (vmIsType(v, VT_STRING)) {
        if (int e = breakLine(ctx, node, column)) return e;
        const size_t length = size_t(vmObj(v)->length);
        grow(column, length);
        return literal(ctx, node, vmStr(v)->chars, length);
    } else {
        return 0;
    }
    // A negative count is a formatting failure and one of 64 or more means the text was cut short;
    // neither is sent on.
    if (n < 0 || size_t(n) >= sizeof text) return E_limitcheck;
    if (int e = breakLine(ctx, node, column)) return e;
    grow(column, size_t(n));
    return bytes(ctx, node, text, size_t(n));
}

// An array being walked and the index of its next element. The index moves on before the element
// is handled, so comparing it with the length tells whether more follow.
struct Level {
    VmValue array;
    int64_t next;
};

// The arrays on the walk's path, so that an array holding itself ends the walk.
class PathSet {
public:
    explicit PathSet(VmContext* ctx) : m_ctx(ctx) {}
    ~PathSet() { memFree(m_ctx, m_slots); }
    bool contains(VmValue v) const {
        if (!m_slots) return false;
        for (size_t i = slot(v);; i = (i + 1) & m_mask) {
            if (m_slots[i] == v) return true;
            if (!m_slots[i]) return false;
        }
    }
    int insert(VmValue v) {
        // The table stays at most half full, so a probe always meets an empty slot and ends. With
        // 64 slots the 33rd entry gives 33 * 2 = 66 > 64 and the size doubles to 128. The size
        // must stay a power of two, because size - 1 serves as the mask. If the allocation fails,
        // the old table is untouched.
        if ((m_count + 1) * 2 > m_mask + 1 || !m_slots) {
            const size_t size = m_slots ? (m_mask + 1) * 2 : 64;
            auto* grown = static_cast<VmValue*>(memAllocZero(m_ctx, size * sizeof(VmValue)));
            if (!grown) return E_VMerror;
            VmValue* old = m_slots;
            const size_t oldSize = old ? m_mask + 1 : 0;
            m_slots = grown;
            m_mask = size - 1;
            m_count = 0;
            for (size_t i = 0; i < oldSize; ++i)
                if (old[i]) place(old[i]);
            memFree(m_ctx, old);
        }
        place(v);
        return 0;
    }
    // Removal with the later entries of its run shifted back (no tombstones).
    void erase(VmValue v) {
        // The value must be present, since this search does not stop at an empty slot. value()
        // erases just the arrays it has pushed.
        size_t i = slot(v);
        while (m_slots[i] != v) i = (i + 1) & m_mask;
        m_slots[i] = 0;
        --m_count;
        for (size_t j = (i + 1) & m_mask; m_slots[j]; j = (j + 1) & m_mask) {
            // With the hole at 5 and an entry at 7, a home of 6 lets the entry stay, as its probe
            // starts behind the hole. A home of 5 moves it, or contains() would stop at the empty
            // slot 5 and miss it.
            const size_t home = slot(m_slots[j]);
            // Move the entry into the hole when its home does not lie between the hole and it.
            const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (!between) {
                m_slots[i] = m_slots[j];
                m_slots[j] = 0;
                i = j;
            }
        }
    }

private:
    size_t slot(VmValue v) const { return size_t((uint64_t(v) * 0x9E3779B97F4A7C15ull) >> 20) & m_mask; }
    void place(VmValue v) {
        size_t i = slot(v);
        while (m_slots[i]) i = (i + 1) & m_mask;
        m_slots[i] = v;
        ++m_count;
    }
    VmContext* m_ctx;
    // Zero marks an empty slot, so zero itself cannot be stored as a value.
    VmValue* m_slots = nullptr;
    size_t m_mask = 0;
    size_t m_count = 0;
};

// Elements of one value at most: shared subarrays could otherwise ask for
// output exponential in the value's size.
constexpr int64_t kMaxElements = int64_t(1) << 24;

// Past the width the continuation break stands in for the space, so a line does not end in a
// blank.
int separator(VmContext* ctx, DeviceNode* node, int32_t* column, bool more) {
    if (*column > kXlatCommentWidth) return breakLine(ctx, node, column);
    if (!more) return 0;
    grow(column, 1);
    return bytes(ctx, node, " ", 1);
}

// Arrays walked with a stack of their own: a value nested a million deep is
// written, or fails with VMerror when the stack cannot grow.
int value(VmContext* ctx, DeviceNode* node, VmValue v, int32_t* column) {
    if (!vmIsType(v, VT_ARRAY)) return scalar(ctx, node, v, column);
    Level* stack = nullptr;
    size_t depth = 0, capacity = 0;
    PathSet path(ctx);
    int64_t visited = 0;
    auto push = [&](VmValue a) -> int {
        if (depth == capacity) {
            const size_t grown = capacity ? capacity * 2 : 16;
            auto* bigger = static_cast<Level*>(memAlloc(ctx, grown * sizeof(Level)));
            if (!bigger) return E_VMerror;
            if (depth) std::memcpy(bigger, stack, depth * sizeof(Level));
            memFree(ctx, stack);
            stack = bigger;
            capacity = grown;
        }
        // The path entry comes before the level is counted: if it fails, depth still covers just
        // the complete levels.
        if (int e = path.insert(a)) return e;
        stack[depth++] = Level{a, 0};
        return 0;
    };
    int e = push(v);
    while (!e && depth) {
        // This reference dies when push() moves the stack to a bigger block, so the loop starts a
        // new turn after each push and fetches it again.
        Level& top = stack[depth - 1];
        const int64_t length = vmObj(top.array)->length;
        if (top.next >= length) {
            // Leaving an array takes it off the path, so an array used twice side by side is
            // written twice. No brackets are written: [1 [2 3] 4] comes out as 1 2 3 4.
            path.erase(top.array);
            --depth;
            // The enclosing array's element is done.
            if (depth) e = separator(ctx, node, column, stack[depth - 1].next < vmObj(stack[depth - 1].array)->length);
            continue;
        }
        // Counts the elements of all levels together, nested arrays included.
        if (++visited > kMaxElements) {
            e = E_limitcheck;
            break;
        }
        const VmValue element = objArrayGet(vmArr(top.array), top.next++);
        if (vmIsType(element, VT_ARRAY)) {
            // An array inside itself writes nothing more.
            if (path.contains(element)) e = separator(ctx, node, column, top.next < length);
            else e = push(element);
            continue;
        }
        e = scalar(ctx, node, element, column);
        if (!e) e = separator(ctx, node, column, top.next < length);
    }
    memFree(ctx, stack);
    return e;
}

}  // namespace

// A device is returned only when its job is set too, so callers can use dev->job after testing the
// one pointer.
XlatDevice* xlatOpiDevice(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = nullptr;
    const int e = devForwardControl(ctx, 0x12006, &dev, sizeof dev, node);
    return e == 0 && dev && dev->job ? dev : nullptr;
}

bool xlatOpiOn(const XlatDevice* dev) { return dev && (dev->job->options & XLAT_OPT_OPI); }

// A chain in which no node handles the control is not an error: the bytes are dropped and 0 is
// returned.
int xlatOpiBytes(VmContext* ctx, DeviceNode* node, const void* data, size_t length) {
    const int e = devForwardControl(ctx, 0x1201a, const_cast<void*>(data), length, node);
    return e == VM_NOTHANDLED ? 0 : e;
}

int xlatOpiLiteral(VmContext* ctx, DeviceNode* node, const void* data, size_t length) {
    const int e = devForwardControl(ctx, 0x1201b, const_cast<void*>(data), length, node);
    return e == VM_NOTHANDLED ? 0 : e;
}

int xlatOpiData(VmContext* ctx, DeviceNode* node, const void* data, size_t length) {
    const int e = devForwardControl(ctx, 0x1201c, const_cast<void*>(data), length, node);
    return e == VM_NOTHANDLED ? 0 : e;
}

// Index 0 is the top of the stack, so a mark found at index 3 takes four entries with it. Without
// a mark nothing is popped.
int xlatOpiClearToMark(VmContext* ctx) {
    const int64_t n = vmStackCount(ctx);
    for (int64_t k = 0; k < n; ++k)
        if (vmLiteral(vmArg(ctx, int(k))) == VM_MARK) {
            vmPop(ctx, int(k + 1));
            return 0;
        }
    return E_unmatchedmark;
}

int xlatWriteText(VmContext* ctx, DeviceNode* node, const char* text) {
    return bytes(ctx, node, text, std::strlen(text));
}

// Leaves the operand stack alone and goes on from the job's stored column, so that several values
// written in a row share one line count.
int xlatWriteDscValue(VmContext* ctx, VmValue v, DeviceNode* node) {
    XlatDevice* dev = translatorOf(ctx, node);
    if (!dev) return E_undefined;
    return value(ctx, node, v, &dev->job->commentColumn);
}

int xlatWriteDscComment(VmContext* ctx, DeviceNode* node) {
    XlatDevice* dev = translatorOf(ctx, node);
    if (!opiOn(dev)) return finish(ctx, 0);
    // Values written after this comment start counting from a fresh line.
    dev->job->commentColumn = 0;
    if (!vmHas(ctx, 1)) return E_stackunderflow;
    const VmValue s = vmArg(ctx, 0);
    int e = 0;
    if (!vmIsType(s, VT_STRING)) e = E_typecheck;
    if (!e) e = bytes(ctx, node, "%%", 2);
    if (!e) e = bytes(ctx, node, vmStr(s)->chars, size_t(vmObj(s)->length));
    if (!e) e = bytes(ctx, node, "\n", 1);
    return finish(ctx, e);
}

// The operands stay on the stack while the line is written and go in finish(), on success and on a
// later failure alike.
int xlatWriteOpiComment(VmContext* ctx, DeviceNode* node, const char* prefix) {
    XlatDevice* dev = translatorOf(ctx, node);
    if (!opiOn(dev)) return finish(ctx, 0);
    if (!vmHas(ctx, 2)) return E_stackunderflow;
    const VmValue key = vmLiteral(vmArg(ctx, 0));
    if (!vmIsName(key)) return finish(ctx, E_typecheck);
    int e = bytes(ctx, node, prefix, std::strlen(prefix));
    if (!e) e = bytes(ctx, node, nameText(key), nameLength(key));
    if (!e) e = bytes(ctx, node, ": ", 2);
    if (!e) {
        // The value starts behind the prefix, the key and ": ": with "%%" and a key of ten
        // characters that is column 14.
        dev->job->commentColumn = int32_t(std::strlen(prefix) + nameLength(key) + 2);
        e = value(ctx, node, vmArg(ctx, 1), &dev->job->commentColumn);
    }
    if (!e) e = bytes(ctx, node, "\n", 1);
    return finish(ctx, e);
}

int xlatWriteDscCommentValues(VmContext* ctx, DeviceNode* node) { return xlatWriteOpiComment(ctx, node, "%%"); }

int xlatEmitOpiComment(VmContext* ctx, DeviceNode* node) { return xlatWriteOpiComment(ctx, node, "%"); }

int xlatOpiFlush(VmContext* ctx, DeviceNode* node) {
    if (!opiOn(translatorOf(ctx, node))) return 0;
    const int e = devForwardControl(ctx, 0x1201d, nullptr, 0, node);
    return e == VM_NOTHANDLED ? 0 : e;
}
