// Name and number trees, the page tree and the page map, checked by parsing the written objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <regex>

#include "storefixture.h"

using disttest::Fixture;

namespace {

// The written objects by number.
std::map<int, std::string> objectsOf(const std::string& text) {
    std::map<int, std::string> out;
    // The body is matched lazily, so each match stops at the first endobj line instead of running
    // on into the next object. Group 1 is the object number and group 2 the text between the two
    // marker lines.
    static const std::regex object(R"((\d+) 0 obj\n([\s\S]*?)\nendobj\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), object); it != std::sregex_iterator(); ++it)
        out[std::stoi((*it)[1])] = (*it)[2];
    return out;
}

// The elements of the array after the key ("/Kids[...]"), split at the top level.
std::vector<std::string> arrayOf(const std::string& body, const std::string& key) {
    const size_t at = body.find(key + "[");
    if (at == std::string::npos) return {"<none>"};
    std::vector<std::string> items;
    std::string cur;
    int depth = 0;
    for (size_t i = at + key.size() + 1; i < body.size(); ++i) {
        const char c = body[i];
        if (c == ']' && depth == 0) break;
        // A string may follow the previous item with no space between them, so an opening
        // parenthesis also ends an item. For example "(a) 1(b) 2" gives "(a)", "1", "(b)", "2".
        // Inside a string, depth is above 0, so spaces and brackets there stay part of the item.
        if (c == '(' && depth == 0 && !cur.empty()) {
            items.push_back(cur);
            cur.clear();
        }
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ' ' && depth == 0) {
            if (!cur.empty()) items.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The closing bracket ends the loop without storing the item being built, so the last one is
    // added here.
    if (!cur.empty()) items.push_back(cur);
    return items;
}

// "12 0 R" references in a Kids array, as object numbers.
std::vector<int> kidsOf(const std::string& body) {
    std::vector<int> kids;
    static const std::regex ref(R"((\d+) 0 R)");
    const size_t at = body.find("/Kids[");
    if (at == std::string::npos) return kids;
    // References hold no brackets, so the first closing bracket after the key ends the list.
    // Cutting there keeps references in later entries, such as a parent, out of the result.
    const std::string list = body.substr(at, body.find(']', at) - at);
    for (auto it = std::sregex_iterator(list.begin(), list.end(), ref); it != std::sregex_iterator(); ++it)
        kids.push_back(std::stoi((*it)[1]));
    return kids;
}

// A tree as written: object bodies by number, and the number of the root object. The root stays 0
// if the write produced no object, and looking that up with at() then throws.
struct Written {
    std::map<int, std::string> objects;
    int root = 0;
};

// Writes the tree and parses what the fixture collected. The tree is not consumed: callers still
// look keys up in it afterwards and must free it themselves.
Written write(Fixture& f, DistTree* t) {
    DistObject* root = nullptr;
    EXPECT_EQ(distTreeWrite(f.ctx(), t, &f.content, &root), 0);
    Written w;
    w.objects = objectsOf(f.take());
    w.root = root ? root->number : 0;
    return w;
}

// Leaf sizes under the root, left to right.
std::vector<size_t> leafSizes(const Written& w, const char* key) {
    std::vector<size_t> sizes;
    // Keys and values alternate in a leaf's array, so half its length is the number of entries.
    // This looks one level down only; a kid that is itself a branch has no such array and counts
    // as 0.
    for (int kid : kidsOf(w.objects.at(w.root))) sizes.push_back(arrayOf(w.objects.at(kid), key).size() / 2);
    return sizes;
}

// Ascending keys 1 to 61 overfill one leaf by a single entry. With append on, the full leaf is
// left alone and key 61 starts a new one (60 and 1); with it off, the leaf is split in the middle
// (30 and 31).
TEST(Trees, SortedAppendKeepsFullLeaves) {
    for (int append : {1, 0}) {
        Fixture f;
        VmContext* c = f.ctx();
        DistTree* t = distTreeNew(c, DIST_TREE_NUMBERS, append, 0, DIST_DUPLICATES_ALLOWED);
        for (int k = 1; k <= 61; ++k) {
            VmValue v = vmInt(k * 10);
            ASSERT_EQ(distTreeInsert(c, t, vmInt(k), &v), 1);
        }
        const Written w = write(f, t);
        EXPECT_EQ(leafSizes(w, "/Nums"), append ? std::vector<size_t>({60, 1}) : std::vector<size_t>({30, 31}));
        const std::vector<int> kids = kidsOf(w.objects.at(w.root));
        ASSERT_EQ(kids.size(), 2u);
        // The second leaf's limits follow from the split: it holds only key 61 in append mode, and
        // keys 31 to 61 otherwise.
        EXPECT_EQ(arrayOf(w.objects.at(kids[1]), "/Limits"),
                  append ? std::vector<std::string>({"61", "61"}) : std::vector<std::string>({"31", "61"}));
        EXPECT_EQ(w.objects.at(w.root).find("/Limits"), std::string::npos);
        for (int k = 1; k <= 61; ++k) {
            VmValue* v = distTreeLookup(c, t, vmInt(k));
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, vmInt(k * 10));
        }
        EXPECT_EQ(distTreeLookup(c, t, vmInt(62)), nullptr);
        distTreeFree(c, t);
    }
}

TEST(Trees, NameTreeOfAHundredKeys) {
    Fixture f;
    VmContext* c = f.ctx();
    DistTree* t = distTreeNew(c, DIST_TREE_NAMES, 0, 1, DIST_DUPLICATES_REPLACE);
    // Keys go in from highest to lowest, so the order found in the output has to come from the
    // tree and not from the insertions. Padding to three digits makes text order agree with number
    // order: k009 sorts before k010.
    for (int k = 99; k >= 0; --k) {
        char text[16];
        std::snprintf(text, sizeof text, "k%03d", k);
        VmValue v = vmInt(k);
        ASSERT_EQ(distTreeInsert(c, t, nameFromCString(c, text), &v), 1);
    }
    const Written w = write(f, t);
    const std::string& root = w.objects.at(w.root);
    EXPECT_NE(root.find("/Kids["), std::string::npos);
    EXPECT_EQ(root.find("/Names"), std::string::npos);
    EXPECT_EQ(root.find("/Limits"), std::string::npos);
    size_t total = 0;
    std::string previous;
    for (int kid : kidsOf(root)) {
        const std::string& leaf = w.objects.at(kid);
        const std::vector<std::string> names = arrayOf(leaf, "/Names");
        const std::vector<std::string> limits = arrayOf(leaf, "/Limits");
        ASSERT_EQ(limits.size(), 2u);
        // Name keys are written as strings, in order; the limits are the leaf's first and last keys.
        EXPECT_EQ(limits[0], names.front());
        // The last element is a value, so the last key is the one before it. In a leaf of two
        // entries the array has 4 elements and the last key is at index 2.
        EXPECT_EQ(limits[1], names[names.size() - 2]);
        EXPECT_EQ(names.front()[0], '(');
        // The comparison is strict and runs across leaves: a leaf's first key must come after the
        // last key of the leaf before it. The first leaf is compared with an empty string, which
        // sorts before everything else.
        EXPECT_LT(previous, names.front());
        previous = limits[1];
        total += names.size() / 2;
    }
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(previous, "(k099)");
    distTreeFree(c, t);
}

// Each policy sees the same key twice, with value 1 and then 2. Keep refuses the second insertion
// and returns 0, replace leaves one entry holding 2, and allowed stores both entries while a
// lookup finds the first.
TEST(Trees, DuplicatePolicies) {
    const struct {
        int policy;
        int second;   // result of the second insertion
        int value;    // value then found
        size_t kept;  // entries written
    } cases[] = {{DIST_DUPLICATES_KEEP, 0, 1, 1}, {DIST_DUPLICATES_REPLACE, 1, 2, 1}, {DIST_DUPLICATES_ALLOWED, 1, 1, 2}};
    for (const auto& p : cases) {
        Fixture f;
        VmContext* c = f.ctx();
        DistTree* t = distTreeNew(c, DIST_TREE_NAMES, 0, 1, p.policy);
        VmString* key = vmNewStringFromC(c, "Same");
        VmValue one = vmInt(1), two = vmInt(2);
        EXPECT_EQ(distTreeInsert(c, t, vmVal(key), &one), 1);
        // A name key equals a string key of the same text.
        EXPECT_EQ(distTreeInsert(c, t, nameFromCString(c, "Same"), &two), p.second);
        ASSERT_TRUE(distTreeLookup(c, t, vmVal(key)));
        EXPECT_EQ(*distTreeLookup(c, t, vmVal(key)), vmInt(p.value));
        const Written w = write(f, t);
        // So few entries fit in the root itself, so the array is read from there and not from a
        // kid.
        EXPECT_EQ(arrayOf(w.objects.at(w.root), "/Names").size(), 2 * p.kept) << p.policy;
        distTreeFree(c, t);
        objRelease(c, vmVal(key));
    }
}

TEST(Trees, CountedValuesAreHeldAndReleased) {
    Fixture f;
    VmContext* c = f.ctx();
    VmString* value = vmNewStringFromC(c, "payload");
    VmString* other = vmNewStringFromC(c, "other");
    DistTree* t = distTreeNew(c, DIST_TREE_NUMBERS, 0, 1, DIST_DUPLICATES_REPLACE);
    VmValue v = vmVal(value);
    distTreeInsert(c, t, vmInt(1), &v);
    // One reference belongs to the test and one to the tree. Replacing the value gives up the
    // tree's reference to the old one, and freeing the tree gives up the reference to its
    // successor; the test's own references keep both strings alive so that the counts can be read.
    EXPECT_EQ(value->h.refs, 2);
    VmValue w = vmVal(other);
    distTreeInsert(c, t, vmInt(1), &w);
    EXPECT_EQ(value->h.refs, 1);
    EXPECT_EQ(other->h.refs, 2);
    distTreeFree(c, t);
    EXPECT_EQ(other->h.refs, 1);
    objRelease(c, vmVal(value));
    objRelease(c, vmVal(other));
}

// Before a restore of the save that covers global VM: the entries made since go (a key or a
// value made since), a key older than the save gets back the value it had then, and the others
// stay; through enough keys for branches.
TEST(Trees, ARestoreOfGlobalVMTakesBackTheEntriesMadeSinceItsSave) {
    Fixture f;
    VmContext* c = f.ctx();
    auto global = [&](const std::string& text) { return vmVal(vmNewStringFrom(c, text.data(), text.size(), 8)); };
    DistTree* t = distTreeNew(c, DIST_TREE_NAMES, 0, 1, DIST_DUPLICATES_REPLACE);
    // Keys and values alternate: old key k is at 2 * k and its first value at 2 * k + 1. The
    // references kept here last until the end of the test, so the original values can be compared
    // after the restore.
    std::vector<VmValue> held;
    for (int k = 0; k < 100; ++k) {
        VmValue key = global("old" + std::to_string(1000 + k)), value = global("before" + std::to_string(k));
        ASSERT_EQ(distTreeInsert(c, t, key, &value), 1);
        held.push_back(key);
        held.push_back(value);
    }
    // The save comes after the old entries and before the new ones, which is what separates the
    // two groups.
    f.job.run("save /s exch def");
    for (int k = 0; k < 100; ++k) {
        // New keys, and every tenth old key given a new value.
        VmValue key = global("new" + std::to_string(1000 + k)), value = global("since" + std::to_string(k));
        ASSERT_EQ(distTreeInsert(c, t, key, &value), 1);
        // Keys 0, 10 and so on up to 90 are overwritten after the save, so for these ten the tree
        // has to bring back an earlier value and not merely keep an entry.
        if (k % 10 == 0) {
            ASSERT_EQ(distTreeInsert(c, t, held[2 * k], &value), 1);
        }
        objRelease(c, key);
        objRelease(c, value);
    }
    // This has to run before the restore, while the strings made since the save still exist. The
    // tree pointer is passed by address, so the call can change it; it must not become null here
    // because the old entries remain.
    distTreeDropTaken(c, &t);
    ASSERT_NE(t, nullptr);
    f.job.run("s restore");
    for (int k = 0; k < 100; ++k) {
        SCOPED_TRACE(k);
        VmValue* v = distTreeLookup(c, t, held[2 * k]);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, held[2 * k + 1]) << "the value the key had at the save";
    }
    // A fresh string with the text of a dropped key, since the lookup goes by text and the test
    // kept no reference to the original.
    const VmValue gone = global("new1000");
    EXPECT_EQ(distTreeLookup(c, t, gone), nullptr);
    objRelease(c, gone);
    const Written w = write(f, t);
    size_t total = 0;
    for (int kid : kidsOf(w.objects.at(w.root))) total += arrayOf(w.objects.at(kid), "/Names").size() / 2;
    EXPECT_EQ(total, 100u);
    distTreeFree(c, t);
    for (VmValue v : held) objRelease(c, v);
}

TEST(Trees, ManyRandomKeysSplitBranchesAndStayOrdered) {
    Fixture f;
    VmContext* c = f.ctx();
    DistTree* t = distTreeNew(c, DIST_TREE_NUMBERS, 0, 0, DIST_DUPLICATES_KEEP);
    std::vector<int> keys(6000);
    // Only multiples of 3 are used, so k + 1 is never a key and serves below as a lookup that must
    // fail. The fixed seed makes a failing order repeatable.
    for (int k = 0; k < 6000; ++k) keys[size_t(k)] = k * 3;
    std::mt19937 rng(7);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (int k : keys) {
        VmValue v = vmInt(-k);
        ASSERT_EQ(distTreeInsert(c, t, vmInt(k), &v), 1);
    }
    for (int k : keys) {
        VmValue* v = distTreeLookup(c, t, vmInt(k));
        ASSERT_TRUE(v) << k;
        EXPECT_EQ(*v, vmInt(-k));
        ASSERT_EQ(distTreeLookup(c, t, vmInt(k + 1)), nullptr);
    }
    // Every leaf in order, each within the limits its parents give.
    const Written w = write(f, t);
    std::vector<int> seen;
    // Visits the nodes depth first and collects the leaf keys from left to right. The lambda
    // returns void because a failed ASSERT inside it does a plain return, which ends the visit of
    // that node only.
    std::function<void(int, int, int)> walk = [&](int n, int lo, int hi) {
        const std::string& body = w.objects.at(n);
        if (n != w.root) {
            const std::vector<std::string> limits = arrayOf(body, "/Limits");
            ASSERT_EQ(limits.size(), 2u);
            EXPECT_GE(std::stoi(limits[0]), lo);
            EXPECT_LE(std::stoi(limits[1]), hi);
            // The node's own limits become the range for its kids, so each level is checked
            // against its direct parent. The root has no limits and passes on the starting range,
            // which is wide enough for the highest key, 17997.
            lo = std::stoi(limits[0]);
            hi = std::stoi(limits[1]);
        }
        if (body.find("/Kids[") != std::string::npos) {
            for (int kid : kidsOf(body)) walk(kid, lo, hi);
            return;
        }
        const std::vector<std::string> nums = arrayOf(body, "/Nums");
        for (size_t i = 0; i < nums.size(); i += 2) seen.push_back(std::stoi(nums[i]));
    };
    walk(w.root, 0, 1 << 30);
    ASSERT_EQ(seen.size(), 6000u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    distTreeFree(c, t);
}

TEST(Trees, EmptyTreeWritesNothing) {
    Fixture f;
    DistTree* t = distTreeNew(f.ctx(), DIST_TREE_NAMES, 0, 0, DIST_DUPLICATES_KEEP);
    // A non-null marker that is never dereferenced: the null check below passes only if the write
    // really sets the pointer.
    DistObject* root = reinterpret_cast<DistObject*>(1);
    EXPECT_EQ(distTreeWrite(f.ctx(), t, &f.content, &root), 0);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(f.take(), "");
    distTreeFree(f.ctx(), t);
}

struct PageTree {
    std::map<int, std::string> objects;
    int root = 0;
};

// Adds the pages one at a time, raising pageCount before each call because the add accepts only
// the next page in order. The root object is created last and handed to the write, which links the
// pages under it.
PageTree pages(Fixture& f, int count) {
    for (int n = 1; n <= count; ++n) {
        f.state.pageCount = n;
        EXPECT_EQ(distPageTreeAdd(f.ctx(), &f.content), 0);
        // The page's own entries come with its end of page; here only its type.
        DistObject* page = f.named("Page" + std::to_string(n));
        EXPECT_NE(page, nullptr);
        if (page) dictPut(f.ctx(), distObjectDict(f.ctx(), page, 4), nameFromCString(f.ctx(), "Type"), nameFromCString(f.ctx(), "Page"));
    }
    DistObject* root = distNewObject(f.ctx(), &f.state);
    EXPECT_EQ(distPageTreeWrite(f.ctx(), &f.content, f.state.pageTree, root), 0);
    // The nodes below the root are records of the Pages kind.
    for (DistObject* o = f.state.newest; o && o != root; o = o->older)
        EXPECT_EQ(distObjectKind(o), uint32_t(DIST_KIND_PAGE_ROOT)) << o->id;
    return {objectsOf(f.take()), root->number};
}

int countOf(const std::string& body) {
    const size_t at = body.find("/Count ");
    // A missing entry gives -1, which no real count can equal. The 7 skips the key and its space,
    // and atoi stops at the first character that is not a digit.
    return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + 7);
}

// Levels below and including the node, checking Count, Parent and Type on the way; pages found in order.
int depthOf(const PageTree& t, int n, int parent, std::vector<int>* found) {
    const std::string& body = t.objects.at(n);
    // The lookahead keeps /Type/Pages from matching, so only real pages end the recursion. A page
    // counts as 0 levels, which makes a root that holds its pages directly 1 level deep.
    if (std::regex_search(body, std::regex("/Type/Page(?!s)"))) {
        found->push_back(n);
        EXPECT_NE(body.find("/Parent " + std::to_string(parent) + " 0 R"), std::string::npos) << body;
        return 0;
    }
    EXPECT_NE(body.find("/Type/Pages"), std::string::npos) << body;
    if (parent) EXPECT_NE(body.find("/Parent " + std::to_string(parent) + " 0 R"), std::string::npos) << body;
    else EXPECT_EQ(body.find("/Parent"), std::string::npos);
    const std::vector<int> kids = kidsOf(body);
    EXPECT_LE(kids.size(), 6u);
    int depth = 0;
    size_t before = found->size();
    for (int kid : kids) depth = std::max(depth, depthOf(t, kid, n, found));
    // The pages found since this node was entered are the ones below it, at whatever depth, and
    // Count must equal that number and not the number of direct kids.
    EXPECT_EQ(countOf(body), int(found->size() - before)) << body;
    return depth + 1;
}

TEST(PageTree, SixKidsANode) {
    // With six kids to a node, two levels hold at most 36 pages. Page 37 therefore needs a third
    // level, whose root has one full kid of 36 and one of 1; 50 pages split into 36 and 14.
    const struct {
        int pages;
        int levels;
        // Count of each kid of the root, left to right. It is empty for one level, where the kids
        // are pages without a Count and the comparison is skipped.
        std::vector<int> rootKidCounts;
    } cases[] = {{1, 1, {}}, {6, 1, {}}, {7, 2, {6, 1}}, {36, 2, {6, 6, 6, 6, 6, 6}}, {37, 3, {36, 1}},
                 {50, 3, {36, 14}}};
    for (const auto& c : cases) {
        Fixture f;
        const PageTree t = pages(f, c.pages);
        std::vector<int> found;
        EXPECT_EQ(depthOf(t, t.root, 0, &found), c.levels) << c.pages;
        EXPECT_EQ(countOf(t.objects.at(t.root)), c.pages);
        // The pages in page order.
        ASSERT_EQ(int(found.size()), c.pages);
        for (int n = 1; n <= c.pages; ++n) EXPECT_EQ(found[size_t(n - 1)], f.named("Page" + std::to_string(n))->number);
        if (c.levels > 1) {
            std::vector<int> counts;
            for (int kid : kidsOf(t.objects.at(t.root))) counts.push_back(countOf(t.objects.at(kid)));
            EXPECT_EQ(counts, c.rootKidCounts) << c.pages;
        }
    }
}

TEST(PageTree, PagesComeInOrder) {
    Fixture f;
    f.state.pageCount = 2;
    // With no pages added yet, only page 1 is accepted. Starting at 2, repeating 1 and going back
    // to 0 are all refused, and the refused first call leaves no tree behind.
    EXPECT_EQ(distPageTreeAdd(f.ctx(), &f.content), E_rangecheck);
    EXPECT_EQ(f.state.pageTree, nullptr);
    f.state.pageCount = 1;
    ASSERT_EQ(distPageTreeAdd(f.ctx(), &f.content), 0);
    EXPECT_EQ(distPageTreeAdd(f.ctx(), &f.content), E_rangecheck);
    f.state.pageCount = 0;
    EXPECT_EQ(distPageTreeAdd(f.ctx(), &f.content), E_rangecheck);
}

TEST(PageMap, BlocksOfAThousandInPageOrder) {
    Fixture f;
    VmContext* c = f.ctx();
    for (int p = 1; p <= 1500; ++p) {
        // The three fields make each kind of lookup checkable: page 1200 gets number 1300 and a
        // third field of 1200 % 3 = 0.
        const DistPageMapEntry e{p, 100 + p, p % 3};
        ASSERT_EQ(distPageMapSet(c, &f.content, &e), 0);
    }
    ASSERT_TRUE(f.state.pageMapFirst && f.state.pageMapFirst->next);
    EXPECT_EQ(f.state.pageMapFirst->count, 1000);
    EXPECT_EQ(f.state.pageMapFirst->next->count, 500);
    EXPECT_EQ(f.state.pageMapLast->firstPage, 1001);
    ASSERT_TRUE(distPageMapFind(&f.content, 1200));
    EXPECT_EQ(distPageMapFind(&f.content, 1200)->number, 1300);
    EXPECT_EQ(distPageMapFind(&f.content, 1501), nullptr);
    EXPECT_EQ(distPageMapPageOf(&f.content, 1300, 1200 % 3), 1200);
    // The reverse lookup needs both the number and the third field to match; the right number with
    // another third field gives 0, meaning no page.
    EXPECT_EQ(distPageMapPageOf(&f.content, 1300, 1200 % 3 + 1), 0);
    // An existing page is updated in place; an earlier missing one is out of order.
    const DistPageMapEntry update{10, 9999, 0};
    EXPECT_EQ(distPageMapSet(c, &f.content, &update), 0);
    EXPECT_EQ(distPageMapFind(&f.content, 10)->number, 9999);
    // The unchanged count shows that the update added no entry.
    EXPECT_EQ(f.state.pageMapLast->count, 500);
    // Page 1500 exists and is updated. Page 1600 is beyond the last one and is accepted although
    // 1501 to 1599 are absent. Page 1550 then lies before the last page without having an entry,
    // so it is refused.
    const DistPageMapEntry late{1500, 1, 0}, gap{1600, 5, 0}, back{1550, 6, 0};
    EXPECT_EQ(distPageMapSet(c, &f.content, &late), 0);
    EXPECT_EQ(distPageMapSet(c, &f.content, &gap), 0);
    EXPECT_EQ(distPageMapSet(c, &f.content, &back), E_limitcheck);
}

}  // namespace
