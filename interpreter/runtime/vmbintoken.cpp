// Binary tokens and binary object sequences (bytes 128-159 while the object
// format is not 0), the user name table of defineusername, and the object
// format operators. The scanner gathers a token's bytes in its token buffer
// over as many refills as it takes; the routines here measure and convert
// a complete token.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vmprivate.h"

namespace {

// The low flag means the least significant byte comes first, so the bytes 01 02 read as 513 when
// it is set and 258 when it is not.
uint32_t rd16(const uint8_t* p, bool low) { return low ? uint32_t(p[0] | (p[1] << 8)) : uint32_t((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p, bool low) {
    // Each byte is widened to uint32_t before the shift, because an int shifted left by 24 would
    // overflow for bytes of 128 and more.
    return low ? uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24)
               : (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Copies the bit pattern instead of casting the number, and memcpy does so without breaking the
// aliasing rules.
float floatOfBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// value / 2^s in single precision: the divisor squares for each higher bit of s.
float fixedValue(int32_t value, uint32_t s) {
    // With s = 5 (binary 101), div takes 2, d goes to 4 and then 16, and div becomes 2 * 16 = 32,
    // so a value of 80 gives 2.5. From s = 128 on, the divisor is infinite in single precision and
    // the result is zero.
    float div = 1, d = 2;
    for (uint32_t bits = s; bits; bits >>= 1) {
        if (bits & 1) div *= d;
        d *= d;
    }
    return float(value) / div;
}

// A number of a homogeneous array by its representation byte.
struct NumberRep {
    bool low;
    int size;  // 2 or 4
    bool real;
    uint32_t scale;
};
// The top bit of the byte selects low order first and the other seven select the form. For 165
// that is 128 + 37: low order, 2 bytes, scale 5. Codes 48 and 49 are reals, and 49 is low order
// even without the top bit.
NumberRep repOf(uint8_t r) {
    const uint8_t c = r & 0x7F;
    NumberRep n{(r & 0x80) != 0, 4, false, 0};
    if (c == 48 || c == 49) {
        n.real = true;
        n.low = n.low || c == 49;
    } else if (c >= 32 && c <= 47) {
        n.size = 2;
        n.scale = c - 32;
    } else {
        n.scale = c & 0x1F;
    }
    return n;
}

// Returns either a value or an error code in the same type, so callers have to test the result
// with vmIsCode before they store it.
VmValue numberValue(VmContext* ctx, const uint8_t* p, const NumberRep& n) {
    if (n.real) {
        VmValue v;
        return vmMakeReal(ctx, floatOfBits(rd32(p, n.low)), &v) ? VmValue(E_VMerror) : v;
    }
    // The int16_t cast comes before the widening so that the sign survives: FF FE in high order is
    // -2, not 65534.
    const int32_t raw = n.size == 2 ? int32_t(int16_t(rd16(p, n.low))) : int32_t(rd32(p, n.low));
    VmValue v;
    if (n.scale == 0) return vmMakeInteger(ctx, raw, &v) ? VmValue(E_VMerror) : v;
    return vmMakeReal(ctx, fixedValue(raw, n.scale), &v) ? VmValue(E_VMerror) : v;
}

// "system300" or "user5" as a name, pushed, and undefined.
VmValue undefinedName(VmContext* ctx, bool system, uint32_t index) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%s%u", system ? "system" : "user", index);
    const VmValue name = nameIntern(ctx, text, size_t(n));
    if (vmIsCode(name)) return name;
    if (const int e = vmPush(ctx, name)) return VmValue(e);
    return VmValue(E_undefined);
}

// The user name of an index, or 0.
VmValue userName(VmContext* ctx, int64_t index) {
    const VmUserNames* t = ctx->g->userNames;
    // Gaps in the table have a null text, so being below count is not enough to make an index
    // defined.
    if (!t || index < 0 || index >= t->count || !t->entries[index].text) return 0;
    const VmUserName& e = t->entries[index];
    const VmValue name = nameIntern(ctx, e.text, e.length);
    return vmIsCode(name) ? name : (e.executable ? name | VM_EXECBIT : name);
}

// --- Binary object sequences --------------------------------------------------------------------

struct Sequence {
    VmContext* ctx = nullptr;
    const uint8_t* body = nullptr;
    uint64_t bodyLen = 0;
    bool low = false;
    int tokenType = 0;
    uint64_t topCount = 0;
    // Starts as the result of the walk over the body. On many errors it is set to the index of the
    // offending record, because sequenceError prints it as the element count.
    uint64_t records = 0;  // the record count walked
    // Holds one counted reference for each converted record. Its size is fixed before any record
    // is converted, so changing records for a message does not affect what gets released.
    std::vector<VmValue> made;  // converted records (counted), 0 for array records not yet built
};

// Leaves one string describing the sequence on the stack and returns the code. If the string
// cannot be made or pushed, that failure is returned in place of the code.
VmValue sequenceError(VmContext* ctx, const Sequence& q, const char* message, const char* tail, int code,
                      VmValue* stackMark) {
    // Back to the stack height of the start of the sequence.
    while (ctx->top > stackMark) vmPop(ctx, 1);
    char text[512];
    const int n = std::snprintf(text, sizeof text, "bin obj seq, type = %d, elements = %llu, size = %llu, %s%s",
                                128 + (q.tokenType & 3), static_cast<unsigned long long>(q.records),
                                static_cast<unsigned long long>(q.bodyLen), message, tail);
    // snprintf returns the length the full text would have had, so it is cut to what the buffer
    // holds: 600 becomes 511. This matters because the message can contain a name of any length
    // taken from the sequence.
    VmString* s = vmNewStringFrom(ctx, text, size_t(n > 0 ? (n < int(sizeof text) ? n : int(sizeof text) - 1) : 0),
                                  vmAllocGlobal(ctx));
    if (!s) return VmValue(E_VMerror);
    if (const int e = vmPush(ctx, vmVal(s))) {
        objRelease(ctx, vmVal(s));
        return VmValue(e);
    }
    return VmValue(code);
}

// Array records that reach themselves through their element ranges would hold
// each other for ever: such a sequence is refused.
bool arraysFormACycle(const Sequence& q) {
    const uint64_t n = q.records;
    std::vector<uint8_t> colour(n, 0);  // 0 new, 1 on the path, 2 done
    struct Item {
        uint64_t record;
        uint64_t next;  // next element to look at
    };
    std::vector<Item> stack;
    for (uint64_t start = 0; start < n; ++start) {
        if ((q.body[8 * start] & 0x7F) != 9 || colour[start]) continue;
        stack.push_back({start, 0});
        colour[start] = 1;
        while (!stack.empty()) {
            Item& it = stack.back();
            const uint8_t* rec = q.body + 8 * it.record;
            const uint64_t first = rd32(rec + 4, q.low) / 8, len = rd16(rec + 2, q.low);
            if (it.next >= len) {
                colour[it.record] = 2;
                stack.pop_back();
                continue;
            }
            // The index advances before the push below, since push_back may move the items and
            // leave the reference it dangling.
            const uint64_t child = first + it.next++;
            if ((q.body[8 * child] & 0x7F) != 9) continue;
            // Meeting a record on the current path closes a loop. For example, record 1 as an
            // array of one element at offset 8 has itself as its child. A record already done is
            // merely shared by two arrays, which is allowed.
            if (colour[child] == 1) return true;
            if (colour[child] == 0) {
                colour[child] = 1;
                stack.push_back({child, 0});
            }
        }
    }
    return false;
}

// Works in passes: count the records, convert each one with arrays left empty, refuse cycles, link
// the elements, then move the first t records into the result. Arrays may refer to later records,
// so linking has to wait until all are converted.
VmValue buildSequence(VmContext* ctx, Sequence& q) {
    VmValue* stackMark = ctx->top;
    const uint64_t t = q.topCount;
    // The record count.
    if (q.bodyLen == 8 * t) {
        q.records = t;
    } else {
        // The record area ends where the lowest text offset begins. Take t = 1 and a 30-byte body:
        // record 0 is an array whose element is record 1, a string of 14 bytes at offset 16.
        // Reading record 1 lowers recEnd from 30 to 16, the walk stops with 2 records, and 14
        // bytes of text remain.
        uint64_t recEnd = q.bodyLen;
        uint64_t off = 0;
        while (off < recEnd && off + 8 <= q.bodyLen) {
            const uint8_t* rec = q.body + off;
            const uint8_t type = rec[0] & 0x7F;
            const uint32_t len = rd16(rec + 2, q.low), value = rd32(rec + 4, q.low);
            // For names, only lengths from 1 to 0x7FFF go with a text offset. With the other
            // lengths the value is a table index or is not used, and must not move the end of the
            // records.
            const bool textName = (type == 3 || type == 6) && len != 0 && len < 0x8000;
            const bool text = textName || (type == 5 && len != 0);
            if (text && (value & 0x80000000u))
                return sequenceError(ctx, q, "malformed", "", E_syntaxerror, stackMark);
            if (text && value < recEnd) recEnd = value;
            off += 8;
            q.records++;
        }
    }
    // Also catches a token whose stated length is shorter than its header: the body is then empty,
    // no record is walked, and any t above 0 ends here.
    if (q.records < t) return sequenceError(ctx, q, "array too long", "", E_syntaxerror, stackMark);
    for (uint64_t i = 0; i < q.records; ++i)
        if (q.body[8 * i + 1] != 0) {
            q.records = i;
            return sequenceError(ctx, q, "unused field not zero", "", E_syntaxerror, stackMark);
        }
    const uint64_t area = 8 * q.records;
    const int global = vmAllocGlobal(ctx);
    // The text of the strings, one string that they share.
    VmString* textString = nullptr;
    if (q.bodyLen > area) {
        textString = vmNewStringFrom(ctx, q.body + area, size_t(q.bodyLen - area), global);
        if (!textString) return VmValue(E_VMerror);
    }
    // Every entry starts as 0, so releaseAll can run at any point of the conversion.
    q.made.assign(q.records, 0);
    // Drops the builder's own references. Whatever the finished arrays use must have its own
    // reference by then, or have been moved out of made.
    auto releaseAll = [&] {
        for (VmValue& v : q.made) {
            objRelease(ctx, v);
            v = 0;
        }
        if (textString) objRelease(ctx, vmVal(textString));
        textString = nullptr;
    };
    // References are dropped before the message is built. Callers set q.records beforehand when
    // the message should show the index of the failing record.
    auto fail = [&](const char* message, const char* tail, int code) {
        releaseAll();
        return sequenceError(ctx, q, message, tail, code, stackMark);
    };
    // Records other than arrays, and an empty array for every array record.
    VmValue previousName = 0;
    for (uint64_t i = 0; i < q.records; ++i) {
        const uint8_t* rec = q.body + 8 * i;
        const uint8_t type = rec[0] & 0x7F;
        const bool exec = rec[0] & 0x80;
        const uint32_t len = rd16(rec + 2, q.low), value = rd32(rec + 4, q.low);
        VmValue v = VM_NULL;
        switch (type) {
        case 0: break;
        case 1:
            if (vmMakeInteger(ctx, int32_t(value), &v)) return fail("", "", E_VMerror);
            break;
        case 2: {
            // The length field is the scale here: 0 means the value holds the bits of a real,
            // anything else a fixed-point number with that many fraction bits.
            const float f = len == 0 ? floatOfBits(value) : fixedValue(int32_t(value), len);
            if (vmMakeReal(ctx, f, &v)) return fail("", "", E_VMerror);
            break;
        }
        case 3:
        case 6: {
            VmValue name = 0;
            char tail[48] = "";
            // The length field selects the source of the name: 0 is a user name index, 0xFFFF a
            // system name index, other values from 0x8000 repeat the previous name, and the rest
            // are the length of text at the value's offset.
            if (len == 0) {
                name = userName(ctx, int32_t(value));
                if (!name) {
                    // A value with the top bit set turns negative as int32_t, finds no user name
                    // and is printed that way, as in "user-1".
                    std::snprintf(tail, sizeof tail, "user%d ", int32_t(value));
                    q.records = i;
                    return fail(tail, "undefined", E_undefined);
                }
            } else if (len == 0xFFFF) {
                name = value < 503 ? nameFromBinaryToken(ctx, int(value)) : 0;
                if (!name) {
                    std::snprintf(tail, sizeof tail, "system%u ", value);
                    q.records = i;
                    return fail(tail, "undefined", E_undefined);
                }
            } else if (len >= 0x8000) {
                if (!previousName) {
                    q.records = i;
                    return fail("undefined object type", "", E_syntaxerror);
                }
                name = previousName;
            } else {
                // The offset must lie behind the records, and the sum is made in 64 bits so that a
                // large offset plus the length cannot wrap round and pass.
                if (value < area || uint64_t(value) + len > q.bodyLen) {
                    q.records = i;
                    return fail("string out of bounds", "", E_syntaxerror);
                }
                name = nameIntern(ctx, q.body + value, len);
            }
            if (vmIsCode(name)) return fail("", "", int(name));
            // Kept as a literal, since each record that repeats the name decides by its own type
            // and top bit what becomes of it.
            previousName = vmLiteral(name);
            if (type == 3) {
                v = exec ? (vmLiteral(name) | VM_EXECBIT) : vmLiteral(name);
            } else {
                // Type 6 is replaced by the value the name has on the dictionary stack at this
                // moment, so a later redefinition does not change the sequence.
                const VmValue found = dictStackLookup(ctx, vmLiteral(name));
                if (!found) {
                    std::string text(nameText(name), nameLength(name));
                    text += ' ';
                    q.records = i;
                    return fail(text.c_str(), "undefined", E_undefined);
                }
                // The value still belongs to the dictionary, and releaseAll will drop one
                // reference for this record, so one is added here.
                objAddRef(found);
                v = found;
            }
            break;
        }
        case 4: v = vmBool(value != 0); break;
        case 5: {
            VmString* s = nullptr;
            if (len == 0) {
                s = vmNewString(ctx, 0, global);
            } else {
                if (value < area || uint64_t(value) + len > q.bodyLen) {
                    q.records = i;
                    return fail("string out of bounds", "", E_syntaxerror);
                }
                // Offsets in the records count from the start of the body, while textString starts
                // behind the records, hence the subtraction: offset 16 with an area of 16 is
                // position 0.
                s = vmNewSubstring(ctx, len, textString, int64_t(value - area));
            }
            if (!s) return fail("", "", E_VMerror);
            if (exec) s->h.attrs |= A_EXEC;
            v = vmVal(s);
            break;
        }
        case 9: {
            // The value is a byte offset and must fall on a record: 16 with length 2 means records
            // 2 and 3, and needs at least 4 records. The cycle search and the linking pass index
            // without further checks because of this test.
            if ((value & 7) || uint64_t(value / 8) + len > q.records) {
                q.records = i;
                return fail("array out of bounds", "", E_syntaxerror);
            }
            VmArray* a = vmNewArray(ctx, len, global);
            if (!a) return fail("", "", E_VMerror);
            if (exec) a->h.attrs |= A_EXEC | A_XARRAY;
            v = vmVal(a);
            break;
        }
        case 10: v = exec ? VmValue(VM_XMARK) : VmValue(VM_MARK); break;
        default:
            q.records = i;
            return fail("undefined object type", "", E_syntaxerror);
        }
        q.made[i] = v;
    }
    // Must come before the linking below. Until then no array holds another, so a refused sequence
    // can still be released completely.
    if (arraysFormACycle(q)) return fail("array out of bounds", "", E_syntaxerror);
    // The elements of every array record.
    for (uint64_t i = 0; i < q.records; ++i) {
        const uint8_t* rec = q.body + 8 * i;
        if ((rec[0] & 0x7F) != 9) continue;
        VmArray* a = vmArr(q.made[i]);
        const uint64_t first = rd32(rec + 4, q.low) / 8;
        for (int64_t k = 0; k < a->h.length; ++k) {
            const VmValue e = q.made[first + uint64_t(k)];
            // One reference for the array that takes the element, besides the one in made. Two
            // arrays covering the same record therefore share one object instead of getting
            // copies.
            objAddRef(e);
            a->elems[k] = e;
        }
        // Packing applies only to executable arrays, and write access is taken away once the
        // elements are in place.
        if ((a->h.attrs & A_XARRAY) && (ctx->g->flags & GF_PACKING)) {
            a->storage->packed = 1;
            a->h.attrs &= ~A_WRITE;
        }
    }
    VmArray* top = vmNewArray(ctx, int64_t(t), global);
    if (!top) return fail("", "", E_VMerror);
    for (uint64_t i = 0; i < t; ++i) {
        top->elems[i] = q.made[i];
        // The reference moves to the top array, so the entry is cleared to keep releaseAll from
        // dropping it a second time.
        q.made[i] = 0;
    }
    top->h.attrs |= A_EXEC | A_XARRAY;
    if (ctx->g->flags & GF_PACKING) {
        top->storage->packed = 1;
        top->h.attrs &= ~A_WRITE;
    }
    // Nested records survive through the references their arrays took. A record that no array
    // reaches has only the one in made and goes away here.
    releaseAll();
    return vmVal(top);
}

}  // namespace

// Returns the full length once have covers it, otherwise minus the number of bytes needed before
// asking again. That number can grow in steps: a sequence may give -2, then -4, then -20. At least
// the type byte must be present.
int64_t binTokenLength(const uint8_t* t, uint32_t have) {
    const uint8_t type = t[0];
    auto need = [&](uint32_t n) -> int64_t { return have < n ? -int64_t(n) : int64_t(n); };
    switch (type) {
    case 128:
    case 129:
    case 130:
    case 131: {
        if (have < 2) return -2;
        const bool low = type & 1;
        if (t[1] != 0) {
            if (have < 4) return -4;
            const int64_t total = rd16(t + 2, low);
            // A stated total below the header size is raised to it, so the caller always moves
            // forward and binTokenConvert gets a complete header.
            return total < 4 ? 4 : (have < total ? -total : total);
        }
        if (have < 8) return -8;
        const int64_t total = rd32(t + 4, low);
        return total < 8 ? 8 : (have < total ? -total : total);
    }
    case 132:
    case 133:
    case 138:
    case 139:
    case 140: return need(5);
    case 134:
    case 135: return need(3);
    case 136:
    case 141:
    case 145:
    case 146:
    case 147:
    case 148: return need(2);
    case 137:
        if (have < 2) return -2;
        // Bit 0x20 of the representation marks a 16-bit number: two leading bytes plus 2,
        // otherwise plus 4.
        return need((t[1] & 0x20) ? 4 : 6);
    case 142:
        if (have < 2) return -2;
        return need(2 + uint32_t(t[1]));
    case 143:
    case 144:
        if (have < 3) return -3;
        return need(3 + rd16(t + 1, type == 144));
    case 149: {
        if (have < 4) return -4;
        const NumberRep r = repOf(t[1]);
        // Three numbers of 2 bytes each make 4 + 6 = 10. The largest case, 65535 numbers of 4
        // bytes, is 262144 and fits in 32 bits.
        return need(4 + rd16(t + 2, r.low) * uint32_t(r.size));
    }
    default: return 1;
    }
}

// Expects the n bytes that binTokenLength measured. The result is a value the caller owns or an
// error code. isSequence is set only when a sequence goes to buildSequence, whose result is an
// executable array, so the caller can tell it from the plain arrays of token 149.
VmValue binTokenConvert(VmContext* ctx, const uint8_t* t, uint32_t n, int* isSequence) {
    *isSequence = 0;
    const uint8_t type = t[0];
    VmValue v = 0;
    switch (type) {
    case 128:
    case 129:
    case 130:
    case 131: {
        const bool low = type & 1;
        const bool extended = t[1] == 0;
        const uint32_t header = extended ? 8 : 4;
        Sequence q;
        q.ctx = ctx;
        q.body = t + header;
        q.bodyLen = n > header ? n - header : 0;
        q.low = low;
        q.tokenType = type;
        // A zero second byte marks the extended header, where the count has 16 bits and the length
        // 32; otherwise that byte is itself the count.
        q.topCount = extended ? rd16(t + 2, low) : t[1];
        if (n < header) return sequenceError(ctx, q, "array too long", "", E_syntaxerror, ctx->top);
        *isSequence = 1;
        return buildSequence(ctx, q);
    }
    case 132:
    case 133: return vmMakeInteger(ctx, int32_t(rd32(t + 1, type == 133)), &v) ? VmValue(E_VMerror) : v;
    case 134:
    case 135: return vmMakeInteger(ctx, int16_t(rd16(t + 1, type == 135)), &v) ? VmValue(E_VMerror) : v;
    // The byte is signed, so 200 becomes -56.
    case 136: return vmInt(int8_t(t[1]));
    case 137: {
        const uint8_t r = t[1];
        const bool low = r & 0x80;
        const int32_t raw = (r & 0x20) ? int32_t(int16_t(rd16(t + 2, low))) : int32_t(rd32(t + 2, low));
        const uint32_t s = r & 0x1F;
        if (s == 0) return vmMakeInteger(ctx, raw, &v) ? VmValue(E_VMerror) : v;
        return vmMakeReal(ctx, fixedValue(raw, s), &v) ? VmValue(E_VMerror) : v;
    }
    case 138:
    case 139:
    case 140: return vmMakeReal(ctx, floatOfBits(rd32(t + 1, type != 138)), &v) ? VmValue(E_VMerror) : v;
    case 141: return vmBool(t[1] != 0);
    case 142:
    case 143:
    case 144: {
        const uint32_t len = type == 142 ? t[1] : rd16(t + 1, type == 144);
        const uint32_t at = type == 142 ? 2 : 3;
        VmString* s = vmNewStringFrom(ctx, t + at, len, vmAllocGlobal(ctx));
        return s ? vmVal(s) : VmValue(E_VMerror);
    }
    case 145:
    case 146: {
        const VmValue name = nameFromBinaryToken(ctx, t[1]);
        if (!name) return undefinedName(ctx, true, t[1]);
        return type == 146 ? (vmLiteral(name) | VM_EXECBIT) : vmLiteral(name);
    }
    case 147:
    case 148: {
        const VmValue name = userName(ctx, t[1]);
        // Zero has to be tested before the error codes, because it means an index without a name
        // and is reported as undefined.
        if (!name) return undefinedName(ctx, false, t[1]);
        if (vmIsCode(name)) return name;
        return type == 148 ? (vmLiteral(name) | VM_EXECBIT) : vmLiteral(name);
    }
    case 149: {
        const NumberRep r = repOf(t[1]);
        const uint32_t count = rd16(t + 2, r.low);
        VmArray* a = vmNewArray(ctx, count, vmAllocGlobal(ctx));
        if (!a) return VmValue(E_VMerror);
        for (uint32_t i = 0; i < count; ++i) {
            const VmValue e = numberValue(ctx, t + 4 + i * uint32_t(r.size), r);
            if (vmIsCode(e)) {
                // The array already owns the numbers stored so far, so releasing it is all the
                // cleanup needed.
                objRelease(ctx, vmVal(a));
                return e;
            }
            a->elems[i] = e;
        }
        return vmVal(a);
    }
    default: return VmValue(E_syntaxerror);
    }
}

// Frees the texts before the entries that point to them, then the table. The pointer is cleared at
// the end, so lookups find nothing and defineusername can start a new table.
void vmUserNamesRelease(VmContext* ctx) {
    VmUserNames* t = ctx->g->userNames;
    if (!t) return;
    for (int64_t i = 0; i < t->count; ++i) memFree(ctx, t->entries[i].text);
    memFree(ctx, t->entries);
    memFree(ctx, t);
    ctx->g->userNames = nullptr;
}

namespace {

// index name defineusername: an index can be named once.
int opDefineusername(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 2);
    const VmValue name = vmArg(ctx, 0), index = vmArg(ctx, 1);
    if (!vmIsName(vmLiteral(name)) || !vmIsInteger(index)) return E_typecheck;
    const int64_t i = vmIntValue(index);
    if (i < 0) return E_rangecheck;
    if (i > 0xFFFFFF) return E_limitcheck;
    VmGlobals* g = ctx->g;
    if (!g->userNames) {
        g->userNames = static_cast<VmUserNames*>(memAllocZero(ctx, sizeof(VmUserNames)));
        if (!g->userNames) return E_VMerror;
    }
    VmUserNames* t = g->userNames;
    if (i >= t->count) {
        // The table grows to just the index asked for. Defining 5 in an empty table gives 6
        // entries, and the zeroed memory marks 0 to 4 as unnamed.
        auto* grown = static_cast<VmUserName*>(memAllocZero(ctx, size_t(i + 1) * sizeof(VmUserName)));
        if (!grown) return E_VMerror;
        if (t->count) std::memcpy(grown, t->entries, size_t(t->count) * sizeof(VmUserName));
        memFree(ctx, t->entries);
        t->entries = grown;
        t->count = i + 1;
    }
    VmUserName& e = t->entries[i];
    // The text pointer doubles as the mark that an index is taken, so even defining the same name
    // again is refused.
    if (e.text) return E_invalidaccess;
    const size_t len = nameLength(name);
    // An empty name still gets one byte, since a null text would make the index look undefined.
    e.text = static_cast<char*>(memAlloc(ctx, len ? len : 1));
    if (!e.text) return E_VMerror;
    if (len) std::memcpy(e.text, nameText(name), len);
    e.length = uint32_t(len);
    // Recorded separately because only the characters are copied, and the executable bit is part
    // of the name value.
    e.executable = (name & VM_EXECBIT) != 0;
    vmPop(ctx, 2);
    return 0;
}

int opSetobjectformat(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue f = vmArg(ctx, 0);
    if (!vmIsInt(f)) return E_typecheck;
    const int32_t format = vmIntOf(f);
    if (format < 0 || format > 4) return E_rangecheck;
    // The format is stored unshifted, so GF_OBJFORMAT has to cover the lowest bits of the flags,
    // enough for 0 to 4. The other flags stay as they are.
    ctx->g->flags = (ctx->g->flags & ~uint32_t(GF_OBJFORMAT)) | uint32_t(format);
    // The scanner's character classes depend on the format, so they are set again at every change;
    // otherwise the flags and the scanner would disagree about bytes 128 to 159.
    scanSetCharClasses(ctx, upBool(ctx, UPB_IgnoreDOSChars), format);
    vmPop(ctx, 1);
    return 0;
}

int opCurrentobjectformat(VmContext* ctx, VmOperator*) {
    return vmPush(ctx, vmInt(int32_t(ctx->g->flags & GF_OBJFORMAT)));
}

}  // namespace

// A const at namespace scope is local to its file in C++, so extern is needed for other code to
// link to the table. The row with a null function marks its end.
extern const VmOperatorDef kVmBinaryTokenOperators[] = {
    {opDefineusername, SN_defineusername, 0},
    {opSetobjectformat, SN_setobjectformat, 0},
    {opCurrentobjectformat, SN_currentobjectformat, 0},
    {nullptr, 0, 0},
};
