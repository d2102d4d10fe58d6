// Procedure binding: bind replaces executable names that denote operators by
// the operators and turns the procedure into a compiled procedure whose
// elements are all operator-kind objects; idiom sets (the IdiomSet resource
// category) substitute whole procedures when IdiomRecognition is on; the
// built-in idiom templates replace procedures of known producers by native
// operators before binding.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "vmidiom.h"
#include "vmnames.h"
#include "vmprivate.h"

namespace {

// Linear search that steps over null table entries, so strcmp is never handed one. The result -1
// means the word is unknown, which compileSequence turns into a failed compile.
int vmSystemNameIndex(const char* text) {
    for (int i = 0; i < kVmSystemNameCount; ++i)
        if (kVmSystemNames[i] && std::strcmp(kVmSystemNames[i], text) == 0) return i;
    return -1;
}

// A pattern word keeps its kind in the low 4 bits and a 12-bit argument above them. The argument
// is masked, not checked, so callers must keep it in -2048..2047 if it is to read back unchanged.
uint32_t patternWord(int kind, int arg) { return uint32_t(kind & 15) | (uint32_t(arg & 0xFFF) << 4); }
int wordKind(uint32_t w) { return int(w & 15); }
// Going through int16_t puts the argument's top bit in the sign position, so the shift restores
// negative values. patternWord(3, -1) is 0xFFF3; masking leaves 0xFFF0, which is -16 as int16_t,
// and shifting by 4 gives -1.
int wordArg(uint32_t w) { return int(int16_t(uint16_t(w & 0xFFF0))) >> 4; }

// The shape's notation: a word is the executable system name, /word the
// literal one, a number the integer, $n and /$n captures, { ... } a nested
// procedure. False for a word that is no system name of 12 bits.
bool compileSequence(const std::vector<std::string>& tokens, size_t& at, std::vector<uint32_t>& words, int* node) {
    // The first pass only collects this level's items. Nested procedures are compiled in a second
    // pass, because a node's element words must lie next to each other right after its header.
    std::vector<std::pair<bool, uint32_t>> items;  // nested (token index) or element word
    std::vector<size_t> nested;
    while (at < tokens.size() && tokens[at] != "}") {
        const std::string& t = tokens[at++];
        if (t == "{") {
            // Remembers the token just after the opening brace; the loop below then skips to the
            // matching close, counting depth so that inner braces do not end the skip early.
            items.push_back({true, uint32_t(at)});
            int depth = 1;
            while (at < tokens.size() && depth > 0) {
                if (tokens[at] == "{") ++depth;
                if (tokens[at] == "}") --depth;
                ++at;
            }
            // The tokens ran out before the brace was closed.
            if (depth) return false;
            continue;
        }
        // A lone slash is not a literal marker; it stays an ordinary word and is looked up as a
        // name.
        const bool literal = t[0] == '/' && t.size() > 1;
        const std::string w = literal ? t.substr(1) : t;
        char* end = nullptr;
        // A word counts as a number only if strtol consumes all of it. For "-" nothing is
        // converted, so it goes on to the name lookup, as does a literal such as /3.
        const long v = std::strtol(w.c_str(), &end, 10);
        if (w[0] == '$') {
            items.push_back({false, patternWord(literal ? 6 : 5, std::atoi(w.c_str() + 1))});
        } else if (!literal && *end == 0 && end != w.c_str()) {
            // The range of a signed 12-bit argument; a larger integer would be cut by patternWord
            // and match a different number.
            if (v < -2048 || v > 2047) return false;
            items.push_back({false, patternWord(3, int(v))});
        } else {
            const int index = vmSystemNameIndex(w.c_str());
            // Indices above 2047 would read back from wordArg as negative, so the shape is refused
            // instead.
            if (index < 0 || index > 2047) return false;
            items.push_back({false, patternWord(literal ? 2 : 1, index)});
        }
    }
    *node = int(words.size());
    // A header of kind 0 with the element count starts each node. For "1 { 2 } add" the words are:
    // 0 header with count 3, 1 integer 1, 2 nested node at 4, 3 add, 4 header with count 1, 5
    // integer 2.
    words.push_back(patternWord(0, int(items.size())));
    // Kept as an index, not a pointer, because the recursive calls below append to words and may
    // move its storage.
    const size_t first = words.size();
    words.resize(first + items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].first) {
            words[first + i] = items[i].second;
            continue;
        }
        // A copy of the start position: the inner call advances it up to its own closing brace,
        // while this level's position has already moved past the whole group.
        size_t inner = items[i].second;
        int sub = 0;
        // The node index travels in the argument of a kind 7 word, so it has the same upper limit
        // of 2047.
        if (!compileSequence(tokens, inner, words, &sub) || sub > 2047) return false;
        words[first + i] = patternWord(7, sub);
    }
    return true;
}

// Splits the shape at spaces and compiles it from the top. On failure the pattern may be left half
// built; compiled() clears it then.
bool compileShape(IdiomTemplate* t) {
    std::vector<std::string> tokens;
    for (const char* p = t->shape; *p;) {
        while (*p == ' ') ++p;
        const char* q = p;
        while (*q && *q != ' ') ++q;
        if (q > p) tokens.emplace_back(p, q);
        p = q;
    }
    size_t at = 0;
    int node = 0;
    t->pattern.clear();
    // compileSequence also stops at an unmatched closing brace, so leftover tokens mean unbalanced
    // input. The root must be node 0, where idiomMatch and idiomPatternLengths start.
    return compileSequence(tokens, at, t->pattern, &node) && at == tokens.size() && node == 0;
}

// The shortest and longest sequence a node can match, over all alternatives.
void nodeLengths(const std::vector<uint32_t>& w, int node, int depth, int* lo, int* hi) {
    if (node < 0 || size_t(node) >= w.size()) {
        *lo = *hi = 0;
        return;
    }
    // For kinds 9 and 10 the argument is the number of alternatives, and the words after the
    // header are plain node indices, not packed kind and argument pairs.
    const int kind = wordKind(w[size_t(node)]), n = wordArg(w[size_t(node)]);
    if (kind == 0) {
        *lo = *hi = n;
        return;
    }
    // Any other node accepts whatever it is given.
    if (depth > 16 || (kind != 9 && kind != 10)) {
        *lo = 0;
        *hi = 1 << 30;
        return;
    }
    *lo = 1 << 30;
    *hi = 0;
    for (int i = 1; i <= n && size_t(node + i) < w.size(); ++i) {
        int a = 0, b = 0;
        nodeLengths(w, int(w[size_t(node + i)]), depth + 1, &a, &b);
        if (a < *lo) *lo = a;
        if (b > *hi) *hi = b;
    }
    // Without a single alternative the initial values remain, lo above hi; this makes the range 0
    // to 0.
    if (*lo > *hi) *lo = 0;
}

bool matchNode(VmContext* ctx, const IdiomTemplate* t, int node, VmValue proc, VmValue* slots, int* chosen, int depth);

// Tests one procedure element against one pattern word. Captures are written into slots as soon as
// they are met, so after a failed match the slots may be partly filled.
bool matchElement(VmContext* ctx, const IdiomTemplate* t, uint32_t word, VmValue e, VmValue* slots, int* chosen,
                  int depth) {
    const int arg = wordArg(word);
    switch (wordKind(word)) {
    // The element must carry the executable bit, but the comparison uses its literal form, since
    // nameSystem is compared without that bit here. The range test protects the name table from an
    // index out of bounds.
    case 1: return arg >= 0 && arg < kVmSystemNameCount && vmIsName(e) && (e & VM_EXECBIT) && vmLiteral(e) == nameSystem(ctx, arg);
    case 2: return arg >= 0 && arg < kVmSystemNameCount && vmIsName(e) && !(e & VM_EXECBIT) && e == nameSystem(ctx, arg);
    case 3: return vmIsInt(e) && vmIntOf(e) == arg;
    case 4: return t->constants && arg >= 0 && arg < t->constantCount && e == t->constants[arg];
    case 5:
        if (arg < 0 || arg >= t->slotCount) return false;
        // Zero marks a slot not yet captured. The first occurrence fills it and each later one
        // must be the identical value, so "$0 ... $0" matches only if both places hold the same
        // thing. No reference is taken.
        if (!slots[arg]) {
            slots[arg] = e;
            return true;
        }
        return slots[arg] == e;
    case 6:
        if (arg < 0 || arg >= t->slotCount || !vmIsName(e) || (e & VM_EXECBIT)) return false;
        if (!slots[arg]) {
            // A literal name is stored in its executable form so that /$1 and $1 share a slot:
            // after "/i 0 def" fills slot 1 with executable i, a later executable i satisfies $1.
            slots[arg] = e | VM_EXECBIT;
            return true;
        }
        return slots[arg] == (e | VM_EXECBIT);
    case 7:
        // A nested procedure that is already bound is refused, since its elements may be operators
        // and boxes where the pattern expects names.
        return vmIsType(e, VT_ARRAY) && !(vmObj(e)->attrs & A_BOUND) &&
               matchNode(ctx, t, arg, e, slots, chosen, depth + 1);
    // Other kinds act as wildcards for a single element.
    default: return true;
    }
}

bool matchNode(VmContext* ctx, const IdiomTemplate* t, int node, VmValue proc, VmValue* slots, int* chosen, int depth) {
    const std::vector<uint32_t>& w = t->pattern;
    // The depth limit ends the recursion even if alternatives in a pattern refer back to each
    // other.
    if (depth > 64 || node < 0 || size_t(node) >= w.size()) return false;
    const int kind = wordKind(w[size_t(node)]), n = wordArg(w[size_t(node)]);
    // The last word belonging to the node must lie inside the pattern; for 6 words, node 4 may
    // have a count of 1 but not 2.
    if ((kind == 0 || kind == 9 || kind == 10) && (n < 0 || size_t(node) + size_t(n) >= w.size())) return false;
    if (kind == 0) {
        if (!vmIsType(proc, VT_ARRAY) || vmObj(proc)->length != n) return false;
        const VmArray* a = vmArr(proc);
        for (int i = 0; i < n; ++i)
            if (!matchElement(ctx, t, w[size_t(node + 1 + i)], a->elems[i], slots, chosen, depth)) return false;
        return true;
    }
    if (kind == 9 || kind == 10) {
        // A failed alternative leaves neither captures nor a choice behind.
        std::vector<VmValue> kept(slots, slots + t->slotCount);
        const int keptChoice = *chosen;
        for (int i = 1; i <= n; ++i) {
            // Kind 9 nodes share one choice across the whole pattern: once the first has taken
            // alternative 2 (chosen = 1), each later one may try only its own alternative 2. Kind
            // 10 nodes choose independently and never record a choice.
            if (kind == 9 && keptChoice >= 0 && keptChoice != i - 1) continue;
            if (matchNode(ctx, t, int(w[size_t(node + i)]), proc, slots, chosen, depth + 1)) {
                if (kind == 9) *chosen = i - 1;
                return true;
            }
            std::copy(kept.begin(), kept.end(), slots);
            *chosen = keptChoice;
        }
        return false;
    }
    return true;
}

// --- Builders ------------------------------------------------------------------------------------

VmValue (*gPatternSpotMaker)(VmContext*, VmValue) = nullptr;
// The makers are process-wide hooks and not part of a context. While one is null, its builder
// returns 0, which callers treat as no match, and the procedure is bound in the normal way.
VmValue (*gShowMaker)(VmContext*) = nullptr;

VmValue buildPatternTest(VmContext* ctx, const IdiomTemplate*, VmValue*, int, VmValue) {
    return gPatternSpotMaker ? gPatternSpotMaker(ctx, VM_NULL) : 0;
}
VmValue buildBitmapBit(VmContext* ctx, const IdiomTemplate*, VmValue* slots, int, VmValue) {
    // A $n capture accepts any value, so the slot is checked to be a name before it is passed on
    // as one.
    return gPatternSpotMaker && vmIsName(slots[0]) ? gPatternSpotMaker(ctx, vmLiteral(slots[0])) : 0;
}
VmValue buildShow(VmContext* ctx, const IdiomTemplate*, VmValue*, int, VmValue) {
    return gShowMaker ? gShowMaker(ctx) : 0;
}
VmValue (*gRectPathMaker)(VmContext*) = nullptr;
VmValue buildRectPath(VmContext* ctx, const IdiomTemplate*, VmValue*, int, VmValue) {
    return gRectPathMaker ? gRectPathMaker(ctx) : 0;
}

VmValue lookupTop(VmContext* ctx, VmValue name);

// The text idioms draw with the prolog's colour: only while setrgbcolor is the built-in one.
int builtinSetrgbcolor(VmContext* ctx, const IdiomTemplate*) {
    const VmValue name = nameSystem(ctx, SN_setrgbcolor);
    const VmValue found = lookupTop(ctx, name);
    // Compares the definition found through the dictionary stack with the one in systemdict. If a
    // program has redefined setrgbcolor in a dictionary nearer the top, the two differ and the
    // idiom is not applied.
    return found && vmIsType(found, VT_OPERATOR) && found == dictGet(ctx, ctx->g->systemdict, name) ? 1 : 0;
}

// Tried on every procedure that is bound: the pattern spot functions.
const IdiomTemplate kEvery[] = {
    {nullptr,
     "/y exch def /x exch def /xindex x 1 add 2 div bpside mul cvi def /yindex y 1 add 2 div bpside mul cvi def "
     "bstring yindex bwidth mul xindex 8 idiv add get 1 7 xindex 8 mod sub bitshift and 0 ne { /onbits onbits 1 "
     "add def 1 } { /offbits offbits 1 add def 0 } ifelse",
     0, buildPatternTest, {}, nullptr, 0, 0, 0},
    {nullptr, "1 add 4 mul cvi $0 exch get exch 1 add 4 mul cvi 7 sub bitshift 1 and", 1, buildBitmapBit, {},
     nullptr, 0, 0, 0},
};

VmValue buildUnpack(VmContext* ctx, const IdiomTemplate*, VmValue* slots, int, VmValue) {
    return vmUnpackOperator(ctx, vmLiteral(slots[0]));
}
VmValue buildRdstr(VmContext* ctx, const IdiomTemplate*, VmValue*, int, VmValue) { return vmRdstrOperator(ctx); }
VmValue buildApply(VmContext* ctx, const IdiomTemplate*, VmValue*, int, VmValue) { return vmApplyOperator(ctx); }

// The general idioms: run-length unpacking, the rectangle path, the sub-string
// readers, the justified shows and the text decoder.
const IdiomTemplate kList1[] = {
    {nullptr,
     "/$1 0 def /$2 0 def { $1 $0 length ge { exit } if $3 /$2 exch def $2 127 le { /$2 $2 1 add def $1 1 $1 $2 "
     "add 1 sub { $0 exch $3 put } for } { /$2 $2 255 xor 2 add def $3 /$4 exch def $1 1 $1 $2 add 1 sub { $0 exch "
     "$4 put } for } ifelse /$1 $1 $2 add def } loop $0",
     5, buildUnpack, {}, nullptr, 0, 0, 0},
    {nullptr, "1 ^ 0 - 0 ~ - neg 0 - C", 5, buildRectPath, {}, nullptr, 0, 0, 0},
    {nullptr,
     "0 1 3 -1 roll { /$0 X $1 1 $0 48 add put dup $1 cvn exch string def $2 1 $0 64 add put dup dup 1 add 2 idiv "
     "add $2 cvn exch string def [ $1 cvn load $2 cvn load /readsbline load aload pop ] cvx exch } for pop",
     4, buildRdstr, {}, nullptr, 0, 0, 0},
    {builtinSetrgbcolor,
     "FC /$0 ed $0 length fBE not { dup 1 gt { 1 sub } if } if /$1 ed /$2 ed /$3 ed /$4 ed $0 stringwidth esc 0 "
     "ne { mxE itransform X neg $2 add $1 div X mxE transform } { X neg $2 add $1 div X } ifelse /$5 ed /$6 ed $4 "
     "$3 M fBE { dxBreak 0 BCh $6 $5 $0 awidthshow } { $6 $5 $0 ashow } ifelse fUL { $4 $3 M dxUL dyUL rmt $2 fBE "
     "{ Break add } if 0 mxE transform rlt cyUL sl st } if fSO { $4 $3 M dxSO dySO rmt $2 fBE { Break add } if 0 "
     "mxE transform rlt cyUL sl st } if n /fBE false def",
     7, buildShow, {}, nullptr, 0, 0, 0},
    {builtinSetrgbcolor,
     "FC /$7 ed /$0 ed $0 length fBE not { dup 1 gt { 1 sub } if } if /$1 ed /$2 ed /$3 ed /$4 ed $0 stringwidth "
     "dup 0 ne { /$8 ed /$9 ed $8 $8 mul $9 $9 mul add sqrt $2 exch div 1 sub dup $9 mul $1 div exch $8 mul $1 div "
     "} { exch abs neg $2 add $1 div exch } ifelse /$5 ed /$6 ed $4 $3 M fBE { dxBreak 0 BCh $6 $5 $0 awidthshow } "
     "{ $6 $5 $0 ashow } ifelse fUL { $4 $3 M dxUL dyUL rmt $7 fBE { Break add } if 0 mxUE transform gs rlt cyUL sl "
     "[ ] 0 setdash st gr } if fSO { $4 $3 M dxSO dySO rmt $7 fBE { Break add } if 0 mxUE transform gs rlt cyUL sl "
     "[ ] 0 setdash st gr } if n /fBE false def",
     10, buildShow, {}, nullptr, 0, 0, 0},
    {nullptr,
     "dup length exch 0 0 { 3 copy exch pop get dup 64 lt { 32 sub 4 copy exch pop put pop 1 } { 63 sub exch 1 add "
     "exch 4 copy 3 -1 roll pop getinterval 5 copy 3 1 roll pop pop putinterval pop } ifelse dup 4 -1 roll add 3 1 "
     "roll add dup 4 index ge { exit } if } loop 4 -1 roll pop pop 0 exch getinterval",
     4, buildApply, {}, nullptr, 0, 0, 0},
};

// The lists hold pointers only. The templates belong to whoever registered them and must outlive
// the context's lists.
struct IdiomLists {
    std::vector<const IdiomTemplate*> lists[2];
};

// The context's lists, in its globals; made on first use when asked.
IdiomLists* listsOf(VmContext* ctx, bool make) {
    // The result is null if no list was made yet, or if the allocation failed; callers must handle
    // both.
    auto* l = static_cast<IdiomLists*>(ctx->g->idiomLists);
    if (!l && make) {
        l = new (std::nothrow) IdiomLists();
        ctx->g->idiomLists = l;
    }
    return l;
}

// The templates compiled once: their patterns hold only system-name indices.
std::vector<IdiomTemplate> compiled(const IdiomTemplate* first, const IdiomTemplate* last) {
    std::vector<IdiomTemplate> v(first, last);
    for (IdiomTemplate& x : v) {
        // A shape that does not compile gets an empty pattern, which idiomMatch never matches and
        // idiomRegisterBuiltins skips, so one bad template does not disable the others.
        if (!compileShape(&x)) x.pattern.clear();
        idiomPatternLengths(&x);
    }
    return v;
}

std::vector<IdiomTemplate>& builtinTemplates() {
    // Built on first use and shared by all contexts. Registered lists point into this vector, so
    // it must not be resized or reallocated afterwards.
    static std::vector<IdiomTemplate> t = compiled(std::begin(kList1), std::end(kList1));
    return t;
}

const std::vector<IdiomTemplate>& everyProcedureTemplates() {
    static const std::vector<IdiomTemplate> t = compiled(std::begin(kEvery), std::end(kEvery));
    return t;
}

const std::vector<const IdiomTemplate*>& listOf(VmContext* ctx, int list) {
    static const std::vector<const IdiomTemplate*> kNone;
    const IdiomLists* l = ctx && ctx->g ? listsOf(ctx, false) : nullptr;
    // List numbers start at 1. A bad number, a null context or lists not yet made all give the
    // shared empty list, so callers can iterate without checking.
    return !l || list < 1 || list > 2 ? kNone : l->lists[list - 1];
}

// The replacement the first matching template of the list builds, 0 for none, or an error.
VmValue matchList(VmContext* ctx, VmValue proc, int list) {
    for (const IdiomTemplate* t : listOf(ctx, list)) {
        const int n = vmObj(proc)->length;
        // A cheap length filter that spares most procedures the full match. It relies on minLength
        // and maxLength agreeing with the pattern.
        if (n < t->minLength || n > t->maxLength) continue;
        const VmValue r = idiomMatch(ctx, proc, t);
        if (r) return r;
    }
    return 0;
}

}  // namespace

// Must run after the pattern is built and before registration, because idiomRegister sorts by
// minLength and matchList filters by both values. An empty pattern gives 0 and 0.
void idiomPatternLengths(IdiomTemplate* t) {
    t->minLength = t->maxLength = 0;
    if (!t->pattern.empty()) nodeLengths(t->pattern, 0, 0, &t->minLength, &t->maxLength);
}

// Returns the builder's value, an error code, or 0 for no match. A builder may also return 0 after
// a match, and the search then goes on to the next template.
VmValue idiomMatch(VmContext* ctx, VmValue procedure, const IdiomTemplate* t) {
    if (!t || t->pattern.empty() || !vmIsType(procedure, VT_ARRAY)) return 0;
    if (t->preCheck && !t->preCheck(ctx, t)) return 0;
    // Must start as zeros, because matchElement reads zero as a slot not captured yet. Templates
    // with more than 24 slots use zeroed memory from the context instead.
    VmValue stack[24] = {};
    VmValue* slots = stack;
    if (t->slotCount > 24) {
        slots = static_cast<VmValue*>(memAllocZero(ctx, size_t(t->slotCount) * sizeof(VmValue)));
        if (!slots) return VmValue(E_VMerror);
    }
    int chosen = -1;
    const VmValue r = matchNode(ctx, t, 0, procedure, slots, &chosen, 0) ? t->builder(ctx, t, slots, chosen, procedure) : 0;
    // The slots end here, so a builder must take what it needs from them before it returns.
    if (slots != stack) memFree(ctx, slots);
    return r;
}

int idiomRegister(VmContext* ctx, const IdiomTemplate* t, int list) {
    if (!ctx || !ctx->g || !t || list < 1 || list > 2) return E_VMerror;
    IdiomLists* lists = listsOf(ctx, true);
    if (!lists) return E_VMerror;
    try {
        std::vector<const IdiomTemplate*>& l = lists->lists[list - 1];
        // Keeps the list ordered by rising minLength and inserts before entries of equal length,
        // so a later registration is tried first. Adding a 5 to lengths 3, 5, 9 puts it at
        // position 1, ahead of the old 5.
        auto at = l.begin();
        while (at != l.end() && (*at)->minLength < t->minLength) ++at;
        l.insert(at, t);
    } catch (...) {
        // Growing the vector can throw; the exception is turned into an error code so that it does
        // not leave through the interpreter.
        return E_VMerror;
    }
    return 0;
}

int idiomRegisterBuiltins(VmContext* ctx) {
    idiomFreeLists(ctx);  // a context made where an earlier one lay starts from none
    for (const IdiomTemplate& t : builtinTemplates())
        if (!t.pattern.empty())
            if (const int e = idiomRegister(ctx, &t, 1)) return e;
    return 0;
}

void idiomFreeLists(VmContext* ctx) {
    if (!ctx || !ctx->g) return;
    // Frees the lists but not the templates they point to. Clearing the pointer lets a second call
    // do nothing and a later registration start afresh.
    delete static_cast<IdiomLists*>(ctx->g->idiomLists);
    ctx->g->idiomLists = nullptr;
}

int idiomListLength(VmContext* ctx, int list) { return int(listOf(ctx, list).size()); }

// The setters replace the hook for all contexts; passing null turns the matching substitution off.
void idiomSetPatternSpotMaker(VmValue (*maker)(VmContext* ctx, VmValue name)) { gPatternSpotMaker = maker; }
void idiomSetShowMaker(VmValue (*maker)(VmContext* ctx)) { gShowMaker = maker; }
void idiomSetRectPathMaker(VmValue (*maker)(VmContext* ctx)) { gRectPathMaker = maker; }

namespace {

constexpr int kMaxBindDepth = 256;

bool isPacked(VmArray* a) { return a->storage && a->storage->packed; }

// Answers whether bind would have work to do, without changing anything: some executable name must
// be present here or in a nested array. Arrays nested deeper than the limit count as having none.
int bindNeededAt(VmValue p, int depth) {
    if (!vmIsType(p, VT_ARRAY) || depth > kMaxBindDepth) return 0;
    VmArray* a = vmArr(p);
    // Read-only arrays are left alone unless they are packed; packed ones are bound even without
    // write access.
    if (!isPacked(a) && !(a->h.attrs & A_WRITE)) return 0;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsName(e) && (e & VM_EXECBIT)) return 1;
        if (vmIsType(e, VT_ARRAY) && bindNeededAt(e, depth + 1)) return 1;
    }
    return 0;
}

// The first definition of the name on the dictionary stack, or 0.
VmValue lookupTop(VmContext* ctx, VmValue name) {
    // Searches from the top of the stack down, so the innermost definition wins. The value is
    // returned without a new reference.
    for (uint32_t i = ctx->ddepth; i-- > 0;) {
        VmDict* d = ctx->dstack[i];
        const int slot = dictFindSlot(ctx, d->storage, vmLiteral(name));
        if (slot >= 0) return d->storage->values[slot];
    }
    return 0;
}

VmValue bindAt(VmContext* ctx, VmValue p, int depth);

// Works in three steps: note whether the array has executable names, replace names and bind inner
// procedures, then box what is left. In { 1 add } with the usual add, the name becomes the
// operator and 1 becomes a box.
int bindElements(VmContext* ctx, VmArray* a, int depth) {
    // Recorded before the replacement loop, which may turn every name into an operator and so hide
    // that there were any.
    bool names = false;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsName(e) && (e & VM_EXECBIT)) names = true;
    }
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsName(e) && (e & VM_EXECBIT)) {
            const VmValue v = lookupTop(ctx, e);
            // Only operators are put in place of names. A name defined as a procedure, or not
            // defined at all, stays a name and is looked up when it runs.
            if (vmIsType(v, VT_OPERATOR) && (vmObj(v)->attrs & A_XOPER) && !vmIsElementBox(vmOpOf(v))) {
                // lookupTop lends its value, so the array must take its own reference.
                objAddRef(v);
                a->elems[i] = v;
            }
        } else if (vmIsType(e, VT_ARRAY)) {
            VmArray* inner = vmArr(e);
            // Literal arrays are data and are not bound, even if they contain executable names.
            const bool executable = (inner->h.attrs & (A_EXEC | A_XARRAY)) != 0;
            if (executable && ((inner->h.attrs & A_WRITE) || isPacked(inner)) && !(inner->h.attrs & A_BOUND)) {
                const VmValue r = bindAt(ctx, e, depth + 1);
                if (vmIsCode(r)) return int(r);
                // bindAt hands back a new reference either way. If an idiom replaced the inner
                // procedure, the old one is released and the new one stored; if it is the same
                // array, the extra reference is dropped.
                if (r != e) {
                    objRelease(ctx, a->elems[i]);
                    a->elems[i] = r;
                } else {
                    objRelease(ctx, r);
                }
            }
        }
    }
    // Without executable names at this level the array stays as it is, unboxed and without the
    // bound mark, though its inner procedures may have been bound.
    if (!names) return 0;
    const int global = (a->h.attrs & A_GLOBAL) ? 8 : 0;
    for (int32_t i = 0; i < a->h.length; ++i) {
        const VmValue e = a->elems[i];
        if (vmIsType(e, VT_OPERATOR)) continue;
        const VmValue box = vmMakeElementBox(ctx, e, global);
        if (vmIsCode(box)) return int(box);
        a->elems[i] = box;  // the box took the element's reference
    }
    // Set only after every element is of operator kind, since the mark promises exactly that to
    // code which tests it.
    a->h.attrs |= A_BOUND;
    if (a->storage) a->storage->bindMark = 1;
    return 0;
}

// The bound procedure with a new reference (the same array), or an error code.
VmValue bindAt(VmContext* ctx, VmValue p, int depth) {
    if (depth > kMaxBindDepth) return VmValue(E_limitcheck);
    VmArray* a = vmArr(p);
    // Nothing to do for empty or already bound procedures, but the caller still gets its own
    // reference, as in the other successful cases.
    if (a->h.length == 0 || (a->h.attrs & A_BOUND)) {
        objAddRef(p);
        return p;
    }
    // Must come before bindElements, because the templates are written in terms of names and would
    // no longer match once these are operators.
    for (const IdiomTemplate& t : everyProcedureTemplates()) {
        if (a->h.length < t.minLength || a->h.length > t.maxLength) continue;
        const VmValue r = idiomMatch(ctx, p, &t);
        if (r) return r;  // the replacement, or an error
    }
    // Done before the first element is changed, because bindElements writes into the array in
    // place.
    if (int e = vmSaveArrayStorage(ctx, a)) return VmValue(e);
    if (int e = bindElements(ctx, a, depth)) return VmValue(e);
    objAddRef(p);
    return p;
}

int templateEqual(VmContext* ctx, VmValue a, VmValue b, int depth) {
    if (objEqual(ctx, a, b)) return 1;
    if (depth > 10 || !vmIsHeap(a) || !vmIsHeap(b)) return 0;
    VmObject* oa = vmObj(a);
    VmObject* ob = vmObj(b);
    if (oa->type == VT_OPERATOR && ob->type == VT_OPERATOR) {
        const VmOperator* x = vmOpOf(a);
        const VmOperator* y = vmOpOf(b);
        // True when exactly one side is an element box. The box is then opened and its content
        // compared with the other side's operator; a boxed executable name gets back its
        // executable bit, which is kept apart from the stored name.
        if (vmIsElementBox(x) != vmIsElementBox(y) && (vmIsElementBox(x) || vmIsElementBox(y))) {
            const VmValue vx = vmIsElementBox(x) ? (x->proc == elemExecName ? (x->name | VM_EXECBIT) : x->name) : a;
            const VmValue vy = vmIsElementBox(y) ? (y->proc == elemExecName ? (y->name | VM_EXECBIT) : y->name) : b;
            return objEqual(ctx, vx, vy);
        }
        return x->proc == y->proc && x->name == y->name && x->arg == y->arg;
    }
    if (oa->type == VT_ARRAY && ob->type == VT_ARRAY && oa->length == ob->length) {
        // Arrays are compared element by element, so two separate arrays with the same content are
        // equal, down to the depth limit of 10.
        for (int32_t i = 0; i < oa->length; ++i)
            if (!templateEqual(ctx, objArrayGet(vmArr(a), i), objArrayGet(vmArr(b), i), depth + 1)) return 0;
        return 1;
    }
    return 0;
}

// The substitute of the first (template, substitute) pair whose template equals the procedure.
VmValue idiomSetLookup(VmContext* ctx, VmValue proc, VmDict* set) {
    // Walks two levels: the set's values are instance dictionaries, whose values are arrays of two
    // elements, template and substitute. "First" means storage slot order, not the order of
    // definition.
    VmDictStorage* st = set->storage;
    for (uint32_t i = 0; i < st->capacity; ++i) {
        const VmValue k = st->keys[i], inst = st->values[i];
        if (k == VM_EMPTY || k == VM_NULL || !vmIsType(inst, VT_DICT)) continue;
        VmDictStorage* is = vmDictOf(inst)->storage;
        for (uint32_t j = 0; j < is->capacity; ++j) {
            const VmValue ik = is->keys[j], pair = is->values[j];
            if (ik == VM_EMPTY || ik == VM_NULL || !vmIsType(pair, VT_ARRAY) || vmObj(pair)->length != 2) continue;
            if (templateEqual(ctx, objArrayGet(vmArr(pair), 0), proc, 0)) {
                const VmValue sub = objArrayGet(vmArr(pair), 1);
                // A null substitute does not end the search; a later pair with an equal template
                // can still supply one. The result is borrowed from the set.
                if (sub != VM_NULL) return sub;
            }
        }
    }
    return 0;
}

// The local set is found through Resources in userdict, the global one through the category
// dictionary in systemdict. Any missing or wrongly typed step gives nullptr, meaning no
// substitution.
VmDict* idiomSet(VmContext* ctx, bool local) {
    if (local) {
        const VmValue res = ctx->userdict ? dictGetSysName(ctx, ctx->userdict, SN_Resources) : VM_EMPTY;
        if (!vmIsType(res, VT_DICT)) return nullptr;
        const VmValue s = dictGetSysName(ctx, vmDictOf(res), SN_IdiomSet);
        return vmIsType(s, VT_DICT) ? vmDictOf(s) : nullptr;
    }
    const VmValue cd = dictGetSysName(ctx, ctx->g->systemdict, SN_categorydict);
    if (!vmIsType(cd, VT_DICT)) return nullptr;
    const VmValue cat = dictGetSysName(ctx, vmDictOf(cd), SN_IdiomSet);
    if (!vmIsType(cat, VT_DICT)) return nullptr;
    const VmValue inst = dictGetSysName(ctx, vmDictOf(cat), SN_Instances);
    return vmIsType(inst, VT_DICT) ? vmDictOf(inst) : nullptr;
}

int opBind(VmContext* ctx, VmOperator*) {
    VM_NEED(ctx, 1);
    const VmValue p = vmArg(ctx, 0);
    if (!vmIsHeap(p)) return E_typecheck;
    // An operator needs no binding and stays on the stack unchanged.
    if (vmObj(p)->type == VT_OPERATOR) return 0;
    if (vmObj(p)->type != VT_ARRAY) return E_typecheck;
    if (!bindNeededAt(p, 0)) return 0;
    static int inhibit = upBoolIndex("InhibitBlends");
    for (int list = 1; list <= 2; ++list) {
        // Templates in list 2 are tried only while InhibitBlends is off; list 1 is always tried.
        if (list == 2 && upBool(ctx, inhibit)) break;
        const VmValue sub = matchList(ctx, p, list);
        if (vmIsCode(sub)) return int(sub);
        if (sub) {
            // The substitute's reference passes to the operand stack, so only the old procedure is
            // released. Binding and the IdiomSet lookup are skipped.
            objRelease(ctx, p);
            vmArg(ctx, 0) = sub;
            return 0;
        }
    }
    VmValue r = bindAt(ctx, p, 0);
    if (vmIsCode(r)) return int(r);
    static int recognition = upBoolIndex("IdiomRecognition");
    if (upBool(ctx, recognition)) {
        VmValue sub = 0;
        // The local set is consulted only for a procedure that is not global, and only while
        // allocMode is zero. It comes first, so its substitute takes precedence over one in the
        // global set.
        if (!(vmObj(r)->attrs & A_GLOBAL) && !ctx->allocMode)
            if (VmDict* s = idiomSet(ctx, true)) sub = idiomSetLookup(ctx, r, s);
        if (!sub)
            if (VmDict* s = idiomSet(ctx, false)) sub = idiomSetLookup(ctx, r, s);
        if (sub) {
            // The substitute still belongs to the set, so it gets a reference of its own before
            // the bound procedure is dropped.
            objAddRef(sub);
            objRelease(ctx, r);
            r = sub;
        }
    }
    // r carries its own reference even when it is the very array on the stack, so releasing the
    // operand's reference here keeps the count right.
    objRelease(ctx, vmArg(ctx, 0));
    vmArg(ctx, 0) = r;
    return 0;
}

}  // namespace

int bindNeeded(VmContext*, VmValue procedure) { return bindNeededAt(procedure, 0); }

// Gives the caller a new reference or an error code. Unlike the bind operator it skips the
// registered lists and the IdiomSet resources, but the templates tried on every procedure still
// apply.
VmValue bindProcedure(VmContext* ctx, VmValue procedure) {
    if (!vmIsType(procedure, VT_ARRAY)) return VmValue(E_typecheck);
    return bindAt(ctx, procedure, 0);
}

extern const VmOperatorDef kVmBindOperators[] = {
    {opBind, SN_bind, 0},
    {nullptr, 0, 0},
};
