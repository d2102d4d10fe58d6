// Value words, heap-object headers and the records of the core object types.
//
// A value word is 64 bits: odd words are 31-bit integers; words whose two low
// bits are 2 are names, the special values and the error codes (bit 2 is the
// executable attribute); words whose two low bits are 0 are the addresses of
// heap objects, every one of which starts with a VmObject header.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t VmValue;

struct VmContext;
struct VmFrame;
struct VmOperator;
struct FileStream;

// --- Special values ------------------------------------------------------------------------
enum : VmValue {
    VM_NULL = 330,
    VM_TRUE = 338,
    VM_FALSE = 346,
    VM_MARK = 354,
    VM_EMPTY = 362,
    VM_EXECBIT = 4,
    VM_XNULL = VM_NULL | VM_EXECBIT,
    VM_XMARK = VM_MARK | VM_EXECBIT,
};

// --- Result codes: 0 success, 2 frames pushed, 8k+2 the error of system name 1356+k ----------
enum VmCode : int {
    VM_OK = 0,
    VM_PUSHED = 2,
    VM_NOTHANDLED = 10,  // also "none"; a device's "not handled" / "dealt with" answer
    E_none = 10,
    E_undefined = 18,
    E_configurationerror = 26,
    E_dictstackoverflow = 34,
    E_dictstackunderflow = 42,
    E_execstackoverflow = 50,
    E_interrupt = 58,
    E_invalidaccess = 66,
    E_invalidcontext = 74,
    E_invalidexit = 82,
    E_invalidfileaccess = 90,
    E_invalidfont = 98,
    E_invalidrestore = 106,
    E_ioerror = 114,
    E_limitcheck = 122,
    E_nocurrentpoint = 130,
    E_rangecheck = 138,
    E_stackoverflow = 146,
    E_stackunderflow = 154,
    E_syntaxerror = 162,
    E_timeout = 170,
    E_typecheck = 178,
    E_undefinedfilename = 186,
    E_undefinedresource = 194,
    E_undefinedresult = 202,
    E_unimplemented = 210,
    E_unmatchedmark = 218,
    E_VMerror = 226,
    E_userdeferror1 = 234,
    E_userdeferror2 = 242,
    E_unregistered = 250,
    C_input_wait = 258,
    C_output_wait = 266,
    C_process_wait = 274,
    C_retry = 282,
    C_timeup = 290,
    C_suspend = 298,
    C_terminated = 306,
    C_expired = 314,
    C_jobend = 322,
};

// --- Object types (the type byte) --------------------------------------------------------------
enum VmType : uint8_t {
    VT_OPERATOR = 0,
    VT_BOOLEAN = 1,
    VT_DICT = 2,
    VT_FONTREC = 3,
    VT_FONT = 4,
    VT_INTEGER = 5,
    VT_MARK = 6,
    VT_NAME = 7,
    VT_NULL = 8,
    VT_REAL = 9,
    VT_SAVE = 10,
    VT_GSTATE = 11,
    VT_PROCESS = 12,
    VT_PATH = 13,
    VT_SHAPE = 14,
    VT_LOCK = 15,
    VT_CONDITION = 16,
    VT_HALFTONE = 17,
    VT_PATTERN = 18,
    VT_FORM = 19,
    VT_OPAQUE = 20,
    VT_OPAQUEFIN = 21,
    VT_OUTDEVICE = 22,
    VT_INTERNAL23 = 23,
    VT_INTERNAL24 = 24,
    VT_CMAP = 25,
    VT_COLORANTMAP = 26,
    VT_PDFFILE = 27,
    VT_PDFREF = 28,
    VT_PDFSTREAM = 29,
    VT_PDFFONT = 30,
    VT_WARP = 31,
    VT_HOST1 = 32,
    VT_HOST2 = 33,
    VT_STRING = 34,
    VT_FILE = 35,
    VT_ARRAY = 36,
    VT_COUNT = 37,
};

// --- Attribute bits ----------------------------------------------------------------------------
enum : uint32_t {
    A_EXEC = 0x01,
    A_WRITE = 0x02,
    A_READ = 0x04,
    A_GLOBAL = 0x08,
    A_ONDSTACK = 0x10,   // dictionaries: on the dictionary stack
    A_RESTORED = 0x20,   // saves
    A_XARRAY = 0x40,     // executable array
    A_BOUND = 0x80,      // compiled procedure (element boxes only)
    A_XOPER = 0x100,     // executable operator
    A_BORROWED = 0x2000, // shapes: buffers belong to another object
    A_INT64 = 0x4000,    // real slot holding a 64-bit integer
    A_CSAMAP = 0x10000,  // a colour-space array kept in the DOM adapter's CSA map
    A_UNDEFD = 0x20000,  // dictionaries: a key was removed while others remained
    A_ACCESS = A_READ | A_WRITE,
};

// Every heap object starts with this header (16 bytes).
struct VmObject {
    int32_t refs;
    uint32_t attrs;
    uint8_t type;
    uint8_t perType;
    uint16_t spare;
    int32_t length;  // elements, bytes; the variant of operators
};

struct VmArray;
struct VmArrayStorage {
    int64_t count;
    int32_t refs;
    uint8_t packed;
    uint8_t bindMark;
    uint16_t spare;
    VmArrayStorage* older;  // the version current before a copy-on-write
    VmArray* ringHead;
    // count elements follow
};
struct VmArray {
    VmObject h;
    VmValue* elems;
    VmArrayStorage* storage;
    VmArray* next;  // ring of heads sharing the storage
};

struct VmStringStorage {
    int64_t length;
    int32_t refs;
    // the bytes follow at offset 12, zero-terminated
};
inline uint8_t* vmStringStorageBytes(VmStringStorage* s) { return reinterpret_cast<uint8_t*>(s) + 12; }
struct VmString {
    VmObject h;
    uint8_t* chars;
    VmStringStorage* storage;
};

struct VmDict;
struct VmDictStorage {
    uint8_t attr;  // access bits 0x01-0x04, shared by every reference
    uint8_t spare[3];
    uint32_t capacity;
    uint32_t count;
    uint32_t mask;  // capacity - 1 for a power of two, else 0
    VmDictStorage* older;
    VmDict* owner;
    VmObject* attached;
    VmValue* keys;
    VmValue* values;
};
struct VmDict {
    VmObject h;
    VmDictStorage* storage;
};

struct VmReal {
    VmObject h;
    union {
        float f;
        int64_t i;
        VmReal* nextFree;
    };
};

typedef int (*VmOpProc)(VmContext* ctx, VmOperator* op);
// Operators and element boxes (40 bytes). The variant is in h.length; the
// per-type byte says how arg is owned: bit 0 a memory block, bit 1 an object.
struct VmOperator {
    VmObject h;
    VmOpProc proc;
    VmValue name;  // the operator's name, or a box's value
    VmValue arg;
};

struct VmFile {
    VmObject h;
    FileStream* stream;
};

// --- Value-word helpers ----------------------------------------------------------------------
inline bool vmIsInt(VmValue v) { return (v & 1) != 0; }
inline bool vmIsTagged(VmValue v) { return (v & 3) == 2; }
inline bool vmIsHeap(VmValue v) { return v != 0 && (v & 3) == 0; }
// A result word that is an error (or control) code.
inline bool vmIsCode(VmValue v) { return (v & 3) == 2 && v <= 322; }
inline bool vmIsName(VmValue v) { return (v & 3) == 2 && v > VM_EMPTY + 4; }
inline bool vmIsSpecial(VmValue v) { return (v & 3) == 2 && v >= VM_NULL && v <= VM_EMPTY + 4; }
inline VmValue vmLiteral(VmValue v) { return vmIsTagged(v) ? (v & ~VmValue(VM_EXECBIT)) : v; }
inline int32_t vmIntOf(VmValue v) { return int32_t(uint32_t(v)) >> 1; }
inline VmValue vmInt(int32_t i) { return (VmValue(uint32_t(i) << 1) | 1) & 0xFFFFFFFFu; }
inline bool vmFitsImmediate(int64_t i) { return i >= -1073741823 && i <= 1073741823; }
inline VmValue vmBool(bool b) { return b ? VM_TRUE : VM_FALSE; }
inline VmObject* vmObj(VmValue v) { return reinterpret_cast<VmObject*>(uintptr_t(v)); }
inline VmValue vmVal(const void* p) { return VmValue(uintptr_t(p)); }
inline bool vmIsType(VmValue v, uint8_t t) { return vmIsHeap(v) && vmObj(v)->type == t; }
inline VmArray* vmArr(VmValue v) { return reinterpret_cast<VmArray*>(uintptr_t(v)); }
inline VmString* vmStr(VmValue v) { return reinterpret_cast<VmString*>(uintptr_t(v)); }
inline VmDict* vmDictOf(VmValue v) { return reinterpret_cast<VmDict*>(uintptr_t(v)); }
inline VmReal* vmRealOf(VmValue v) { return reinterpret_cast<VmReal*>(uintptr_t(v)); }
inline VmOperator* vmOpOf(VmValue v) { return reinterpret_cast<VmOperator*>(uintptr_t(v)); }
inline VmFile* vmFileOf(VmValue v) { return reinterpret_cast<VmFile*>(uintptr_t(v)); }
inline bool vmIsReal(VmValue v) { return vmIsType(v, VT_REAL) && !(vmObj(v)->attrs & A_INT64); }
inline bool vmIsBoxedInt(VmValue v) { return vmIsType(v, VT_REAL) && (vmObj(v)->attrs & A_INT64); }
inline bool vmIsInteger(VmValue v) { return vmIsInt(v) || vmIsBoxedInt(v); }
inline bool vmIsNumber(VmValue v) { return vmIsInt(v) || vmIsType(v, VT_REAL); }
inline bool vmIsBool(VmValue v) { return vmLiteral(v) == VM_TRUE || vmLiteral(v) == VM_FALSE; }

// The attribute word that counts for access: dictionaries keep it in their storage.
inline uint32_t vmAccessOf(VmValue v) {
    VmObject* o = vmObj(v);
    if (o->type == VT_DICT) return (o->attrs & ~7u) | (reinterpret_cast<VmDict*>(o)->storage->attr & 7u);
    return o->attrs;
}
