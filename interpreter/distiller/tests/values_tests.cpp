// Value conversion, pdfmark key/value pairs and the small value operations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "distfixture.h"

using disttest::Store;

namespace {

VmValue get(Store& s, VmValue dict, const char* key) { return dictGet(s.ctx(), vmDictOf(dict), s.name(key)); }

TEST(ResolveValue, GlobalValuesAreSharedAndGlobalArraysRebuilt) {
    Store s;
    DistObject* target = s.find("Target", 0, 1);
    ASSERT_NE(target, nullptr);
    const VmValue str = s.eval("true setglobal (abc) false setglobal");
    const VmValue r = distResolveValue(s.ctx(), &s.content, str);
    EXPECT_EQ(r, str);  // shared
    objRelease(s.ctx(), r);
    objRelease(s.ctx(), str);
    // A global array is rebuilt in global VM; an object name in it becomes the reference name.
    const VmValue arr = s.eval("true setglobal [ /Target cvx 7 (x) ] false setglobal");
    const VmValue b = distResolveValue(s.ctx(), &s.content, arr);
    ASSERT_TRUE(vmIsType(b, VT_ARRAY));
    EXPECT_NE(b, arr);
    EXPECT_TRUE(vmObj(b)->attrs & A_GLOBAL);
    EXPECT_EQ(vmArr(b)->elems[0], s.name("Target", true));
    EXPECT_EQ(vmArr(b)->elems[1], vmArr(arr)->elems[1]);
    EXPECT_EQ(vmArr(b)->elems[2], vmArr(arr)->elems[2]);  // the string inside is shared
    objRelease(s.ctx(), b);
    objRelease(s.ctx(), arr);
}

TEST(ResolveValue, LocalValuesAreCopiedAndNamesBecomeReferences) {
    Store s;
    DistObject* page = s.find("Page2", 0, 0);
    ASSERT_NE(page, nullptr);
    const VmValue v = s.eval("<< /S (text) /A [ 1 {Page2} [ /Unknown cvx ] ] /D << /K 2.5 >> /P /Page3 cvx >>");
    ASSERT_TRUE(vmIsType(v, VT_DICT));
    const VmValue r = distResolveValue(s.ctx(), &s.content, v);
    ASSERT_TRUE(vmIsType(r, VT_DICT));
    EXPECT_NE(r, v);
    const VmValue str = get(s, r, "S");
    ASSERT_TRUE(vmIsType(str, VT_STRING));
    EXPECT_NE(str, get(s, v, "S"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(vmStr(str)->chars), 4), "text");
    const VmValue a = get(s, r, "A");
    ASSERT_TRUE(vmIsType(a, VT_ARRAY));
    EXPECT_NE(a, get(s, v, "A"));
    ASSERT_EQ(vmArr(a)->h.length, 3);
    EXPECT_EQ(vmArr(a)->elems[0], vmInt(1));
    EXPECT_EQ(vmArr(a)->elems[1], s.name("Page2", true));  // {Page2} stands for the object's name
    const VmValue inner = vmArr(a)->elems[2];
    ASSERT_TRUE(vmIsType(inner, VT_ARRAY));
    EXPECT_EQ(vmArr(inner)->elems[0], s.name("Unknown", true));  // no object: unchanged, none made
    EXPECT_EQ(s.find("Unknown"), nullptr);
    const VmValue d = get(s, r, "D");
    ASSERT_TRUE(vmIsType(d, VT_DICT));
    EXPECT_NE(d, get(s, v, "D"));
    // A page name makes its object even with create 0.
    DistObject* page3 = s.find("Page3");
    ASSERT_NE(page3, nullptr);
    EXPECT_EQ(get(s, r, "P"), s.name("Page3", true));
    // A procedure keeps its executable attribute.
    const VmValue proc = s.eval("{ 1 2 }");
    const VmValue pr = distResolveValue(s.ctx(), &s.content, proc);
    ASSERT_TRUE(vmIsType(pr, VT_ARRAY));
    EXPECT_NE(pr, proc);
    EXPECT_TRUE(vmObj(pr)->attrs & A_EXEC);
    objRelease(s.ctx(), pr);
    objRelease(s.ctx(), proc);
    objRelease(s.ctx(), r);
    objRelease(s.ctx(), v);
}

TEST(ResolveValue, AMillionDeepArrayConvertsWithoutNativeRecursion) {
    Store s;
    const VmValue deep = s.eval("(end) 1000000 { 1 array dup 0 4 -1 roll put } repeat");
    ASSERT_TRUE(vmIsType(deep, VT_ARRAY));
    const VmValue r = distResolveValue(s.ctx(), &s.content, deep);
    ASSERT_TRUE(vmIsType(r, VT_ARRAY)) << (vmIsCode(r) ? int(r) : 0);
    VmValue a = r, b = deep;
    int depth = 0;
    while (vmIsType(a, VT_ARRAY)) {
        ASSERT_NE(a, b);
        a = vmArr(a)->elems[0];
        b = vmArr(b)->elems[0];
        ++depth;
    }
    EXPECT_EQ(depth, 1000000);
    ASSERT_TRUE(vmIsType(a, VT_STRING));
    EXPECT_NE(a, b);
    objRelease(s.ctx(), r);
    objRelease(s.ctx(), deep);
}

TEST(ResolveValue, MemoryShortReleasesWhatWasBuilt) {
    Store s;
    const VmValue v = s.eval("[ [ (a) (b) ] << /k [ 1 2 ] >> (c) ]");
    // Fail at each allocation in turn: an error every time until it succeeds, and no leak (the fixture counts).
    for (int after = 0; after < 40; ++after) {
        gMemFailAfter = after;
        const VmValue r = distResolveValue(s.ctx(), &s.content, v);
        gMemFailAfter = -1;
        if (!vmIsCode(r)) {
            objRelease(s.ctx(), r);
            EXPECT_GT(after, 3);
            break;
        }
        EXPECT_EQ(r, VmValue(E_VMerror)) << after;
    }
    objRelease(s.ctx(), v);
}

// A value that holds itself (through any path) is refused at once; one reached twice
// elsewhere is copied once, so that a value built by doubling converts in its own size.
TEST(ResolveValue, SelfHoldingValuesAreRefusedAndSharedOnesCopiedOnce) {
    Store s;
    const char* const cycles[] = {
        "/a [1 2] def a 0 a put << /Self a >>",
        "/d 1 dict def d /Me d put [ 1 d ]",
        "/d 1 dict def /a [ d ] def d /A a put a",
        "/a [1 2] def a 0 a 0 2 getinterval put a",
    };
    for (const char* c : cycles) {
        const VmValue v = s.eval(c);
        ASSERT_TRUE(vmIsHeap(v)) << c;
        EXPECT_EQ(distResolveValue(s.ctx(), &s.content, v), VmValue(E_typecheck)) << c;
        objRelease(s.ctx(), v);
        // The cycles are broken so that the fixture's count of blocks stays exact.
        s.eval("currentdict /a known { a 0 null put } if currentdict /d known { d /Me null put d /A null put } if");
    }
    const VmValue v = s.eval("[ 0 ] 60 { dup 2 array astore } repeat");
    const VmValue r = distResolveValue(s.ctx(), &s.content, v);
    ASSERT_TRUE(vmIsType(r, VT_ARRAY)) << (vmIsCode(r) ? int(r) : 0);
    VmValue a = r;
    for (int depth = 0; depth < 60; ++depth) {
        ASSERT_TRUE(vmIsType(a, VT_ARRAY));
        ASSERT_EQ(vmArr(a)->h.length, 2);
        EXPECT_EQ(vmArr(a)->elems[0], vmArr(a)->elems[1]);
        a = vmArr(a)->elems[0];
    }
    objRelease(s.ctx(), r);
    objRelease(s.ctx(), v);
}

TEST(ApplyObjdef, PairsObjdefAndErrors) {
    Store s;
    s.openScope();
    DistObject* o = distNewObject(s.ctx(), &s.state);
    const struct {
        const char* pairs;
        int result;
    } cases[] = {
        {"[ /A 1 /B 2 ]", E_unmatchedmark},
        {"[ ]", E_unmatchedmark},
        {"[ /ANN ]", 0},
        {"[ /_objdef /NotProc /ANN ]", E_typecheck},
        {"[ /_objdef [ /Lit ] /ANN ]", E_typecheck},
    };
    for (const auto& c : cases) {
        const VmValue a = s.eval(c.pairs);
        ASSERT_TRUE(vmIsType(a, VT_ARRAY)) << c.pairs;
        EXPECT_EQ(distApplyObjdef(s.ctx(), &s.content, vmArr(a), o), c.result) << c.pairs;
        objRelease(s.ctx(), a);
    }
    EXPECT_EQ(o->value, VM_NULL);  // none of them stored anything
    const VmValue a = s.eval("[ /_objdef {myobj} /Title (T) null 5 /Count 3 /ANN ]");
    ASSERT_EQ(distApplyObjdef(s.ctx(), &s.content, vmArr(a), o), 0);
    objRelease(s.ctx(), a);
    EXPECT_EQ(s.find("myobj", 1, -1), o);  // registered in the local scope
    EXPECT_EQ(s.find("myobj", 0, -1), nullptr);
    ASSERT_TRUE(vmIsType(o->value, VT_DICT));
    EXPECT_EQ(get(s, o->value, "Count"), vmInt(3));
    EXPECT_TRUE(vmIsType(get(s, o->value, "Title"), VT_STRING));
    EXPECT_EQ(vmDictOf(o->value)->storage->count, 2u);  // the null key is skipped
    // An object of an array value takes no pairs.
    DistObject* arr = distNewObject(s.ctx(), &s.state);
    distObjectArray(s.ctx(), arr, 1);
    const VmValue p = s.eval("[ /K 1 /ANN ]");
    EXPECT_EQ(distApplyObjdef(s.ctx(), &s.content, vmArr(p), arr), E_typecheck);
    objRelease(s.ctx(), p);
}

TEST(SmallOps, RealArraysAgainstDefaults) {
    Store s;
    const VmValue d = s.eval("10 dict");
    const float defaults[3] = {0, 1, 0};
    const float same[3] = {0, 1, 0};
    const float differs[3] = {0, 1, 0.5f};
    const float nan[3] = {0, std::nanf(""), 0};
    const float nanDefaults[3] = {0, std::nanf(""), 0};
    EXPECT_EQ(distPutRealArrayName(s.ctx(), vmDictOf(d), s.name("Same"), same, 3, defaults), 0);
    EXPECT_EQ(get(s, d, "Same"), VM_EMPTY);
    EXPECT_EQ(distPutRealArrayName(s.ctx(), vmDictOf(d), s.name("Diff"), differs, 3, defaults), 0);
    const VmValue a = get(s, d, "Diff");
    ASSERT_TRUE(vmIsType(a, VT_ARRAY));
    ASSERT_EQ(vmArr(a)->h.length, 3);
    EXPECT_FLOAT_EQ(vmRealOf(vmArr(a)->elems[2])->f, 0.5f);
    EXPECT_FLOAT_EQ(vmRealOf(vmArr(a)->elems[1])->f, 1.0f);
    EXPECT_EQ(distPutRealArrayName(s.ctx(), vmDictOf(d), s.name("NaN"), nan, 3, nanDefaults), 0);
    EXPECT_TRUE(vmIsType(get(s, d, "NaN"), VT_ARRAY));  // NaN is never equal
    EXPECT_EQ(distPutRealArrayName(s.ctx(), vmDictOf(d), s.name("NoDef"), same, 3, nullptr), 0);
    EXPECT_TRUE(vmIsType(get(s, d, "NoDef"), VT_ARRAY));
    const int32_t ints[2] = {-5, 2000000000};
    EXPECT_EQ(distPutIntArray(s.ctx(), vmDictOf(d), s.name("I"), ints, 2), 0);
    const VmValue ia = get(s, d, "I");
    ASSERT_TRUE(vmIsType(ia, VT_ARRAY));
    EXPECT_EQ(vmIntValue(vmArr(ia)->elems[0]), -5);
    EXPECT_EQ(vmIntValue(vmArr(ia)->elems[1]), 2000000000);
    objRelease(s.ctx(), d);
}

TEST(SmallOps, StringEqualityAndBlockLists) {
    Store s;
    const VmValue a = s.eval("(abc)"), b = s.eval("(abc)"), c = s.eval("(abd)"), e = s.eval("()");
    EXPECT_EQ(distStringEqual(vmStr(a), vmStr(b)), 1);
    EXPECT_EQ(distStringEqual(vmStr(a), vmStr(c)), 0);
    EXPECT_EQ(distStringEqual(vmStr(a), vmStr(e)), 0);
    EXPECT_EQ(distStringEqualSafe(a, VM_NULL), 0);
    EXPECT_EQ(distStringEqualSafe(0, a), 0);
    EXPECT_EQ(distStringEqualSafe(e, e), 1);
    for (VmValue v : {a, b, c, e}) objRelease(s.ctx(), v);
    void* head = nullptr;
    for (int i = 0; i < 3; ++i) {
        void** block = static_cast<void**>(memAlloc(s.ctx(), 32));
        *block = head;
        head = block;
    }
    distFreeBlockList(s.ctx(), &head);  // the fixture finds no leak
    EXPECT_EQ(head, nullptr);
}

}  // namespace

// Text with high bytes is rewritten as valid UTF-8, each invalid sequence one space; plain
// text stays the caller's unless a copy is asked for.
TEST(SmallOps, SanitiseUtf8) {
    struct Case {
        const char* in;
        int copy;
        int answer;
        const char* out;
    };
    const Case cases[] = {
        {"plain", 0, 0, "plain"},
        {"plain", 1, 1, "plain"},
        {"", 1, 1, ""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 0, 1, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", 0, 1, "a b"},
        {"a\xC3", 1, 1, "a "},                   // cut short at the end
        {"\xE2\x82x", 0, 1, " x"},               // a cut-short sequence is one space
        {"\xC0\xAF", 0, 1, "  "},                // overlong: neither byte starts a character
        {"x\xED\xA0\x80y", 0, 1, "x   y"},       // a surrogate is not a character
        {"\x80\x80\xC3\xA9", 0, 1, "  \xC3\xA9"},
    };
    Store s;
    for (const Case& c : cases) {
        char* out = nullptr;
        const int answer = distSanitiseUtf8(s.ctx(), &out, c.in, c.copy);
        EXPECT_EQ(answer, c.answer) << c.in;
        ASSERT_NE(out, nullptr) << c.in;
        EXPECT_EQ(std::string(out), c.out) << c.in;
        if (answer == 1) {
            EXPECT_NE(out, c.in) << c.in;
            memFree(s.ctx(), out);
        } else {
            EXPECT_EQ(out, c.in) << c.in;
        }
    }
}
