// MD5 against the RFC 1321 test suite, and the digest of object contents.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "vmdigest.h"

using vmtest::Job;

namespace {

std::string hex(const uint8_t* d, size_t n) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}

std::string md5Of(const std::string& text) {
    DistMd5 m;
    distMd5Init(&m);
    distMd5Update(&m, text.data(), text.size());
    uint8_t d[16];
    distMd5FinishDigest(&m, d);
    return hex(d, 16);
}

TEST(Md5, KnownDigests) {
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // 55, 56 and 64 bytes: the padding that fits one block, spills into a second, and follows a full block.
        {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
        {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
        {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    };
    for (const auto& c : cases) EXPECT_EQ(md5Of(c.text), c.digest) << c.text.size() << " bytes";
}

TEST(Md5, InputInPiecesGivesTheSameDigest) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += char('a' + i * 7 % 26);
    const std::string whole = md5Of(text);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        DistMd5 m;
        distMd5Init(&m);
        distMd5Update(&m, text.data(), cut);
        distMd5AddBytes(&m, nullptr, 5);  // ignored
        distMd5Update(&m, text.data() + cut, text.size() - cut);
        uint8_t d[16];
        distMd5Final(&m, d);
        EXPECT_EQ(hex(d, 16), whole) << cut;
        // The finish leaves the context zeroed.
        const DistMd5 zero{};
        EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);
    }
}

// Digests of the two top operands after running the text.
std::pair<std::string, std::string> digestsOfTopTwo(Job& job, const std::string& text, bool content = false) {
    job.run(text);
    EXPECT_GE(vmStackCount(job.ctx), 2) << job.messages;
    std::string out[2];
    for (int i = 0; i < 2; ++i) {
        const VmValue d = content ? distContentDigest(job.ctx, vmArg(job.ctx, i)) : distObjectDigest(job.ctx, vmArg(job.ctx, i));
        EXPECT_TRUE(vmIsType(d, VT_STRING)) << text;
        if (!vmIsType(d, VT_STRING)) return {};
        EXPECT_EQ(vmStr(d)->h.length, 16);
        out[i] = hex(vmStr(d)->chars, 16);
        objRelease(job.ctx, d);
    }
    job.clearStack();
    return {out[1], out[0]};
}

TEST(ObjectDigest, EqualContentsEqualDigestsAndDifferencesShow) {
    Job job;
    const struct {
        const char* text;
        bool equal;
    } cases[] = {
        {"<< /a 1 /b (x) /c [1 2.5] >> << /c [1 2.5] /b (x) /a 1 >>", true},
        // Insertion order and spare capacity do not count.
        {"3 dict dup /b 2 put dup /a 1 put 10 dict dup /a 1 put dup /b 2 put", true},
        {"<< /a 1 >> << /a 2 >>", false},
        {"<< /a 1 >> << /b 1 >>", false},
        {"[1 2 3] [1 2 3]", true},
        {"[1 2 3] [1 3 2]", false},
        {"{1 add} {1 add}", true},
        {"{1 add} [1 /add]", false},  // executable or not
        {"(abc) (abc)", true},
        {"(abc) (abd)", false},
        {"(abc) (abc) readonly", false},  // access counts
        {"1.5 1.5", true},
        {"1.5 1.25", false},
        {"/n /n", true},
        // A name feeds its text: still apart from a string of the same bytes and from its executable form.
        {"/abc (abc)", false},
        {"/abc /abc cvx", false},
        {"[/a /bc] [/ab /c]", false},
        {"<<>> <<>>", true},
        {"<<>> <</a null>>", false},
        // An integer key: storage order, still a digest; equal when built the same way.
        {"<< 1 (a) /k 2 >> << 1 (a) /k 2 >>", true},
        {"<< 1 (a) >> << 1 (b) >>", false},
    };
    for (const auto& c : cases) {
        const auto [a, b] = digestsOfTopTwo(job, c.text);
        EXPECT_FALSE(a.empty()) << c.text;
        if (c.equal)
            EXPECT_EQ(a, b) << c.text;
        else
            EXPECT_NE(a, b) << c.text;
    }
}

// The content digest leaves out the VM a value lives in (a shading keeps a
// global copy of the job's local space, and what was sampled of the one is
// found for the other); every other difference still shows.
TEST(ObjectDigest, TheContentDigestLeavesOutTheVm) {
    Job job;
    const char* local = "[/CIEBasedABC << /WhitePoint [0.9505 1 1.089] /RangeABC [0 1 0 1 0 1] >>] ";
    const std::string pair = std::string("false setglobal ") + local + "true setglobal " + local + "false setglobal";
    EXPECT_NE(digestsOfTopTwo(job, pair).first, digestsOfTopTwo(job, pair).second);
    const auto [a, b] = digestsOfTopTwo(job, pair, true);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    const auto [c, d] = digestsOfTopTwo(job, "[1 (a)] true setglobal [1 (b)] false setglobal", true);
    EXPECT_NE(c, d);
    const auto [e, f] = digestsOfTopTwo(job, "(abc) (abc) readonly", true);
    EXPECT_NE(e, f);
}

// A digest does not depend on where the names lie: two jobs alive at once
// (their names in two reservations) give the same digests, so the names
// made from digests (images, resources) are the same run after run.
TEST(ObjectDigest, TheSameValuesInTwoJobsGiveTheSameDigests) {
    const std::string text =
        "<< /ColorSpace [/Indexed /DeviceRGB 1 (abcdef)] /Decode [0 1] /Name /SomeLongUserName >> "
        "[/Separation /Spot /DeviceCMYK {dup 0 exch 0} ]";
    Job first, second;
    const auto one = digestsOfTopTwo(first, text);
    const auto two = digestsOfTopTwo(second, text);
    EXPECT_FALSE(one.first.empty());
    EXPECT_EQ(one, two);
}

// With an integer key the entries are fed in storage order: the same entries in dictionaries whose
// slots hold them in the same order digest equal, in another order differently.
TEST(ObjectDigest, IntegerKeysAreDigestedInStorageOrder) {
    Job job;
    std::vector<std::pair<std::string, std::string>> seen;  // storage order, digest
    for (const int capacity : {3, 4, 5, 8, 13, 16, 31})
        for (const bool reversed : {false, true}) {
            char text[160];
            std::snprintf(text, sizeof text,
                          reversed ? "%d dict dup /m 3 put dup /k 2 put dup 1 (a) put dup 7 (b) put"
                                   : "%d dict dup 1 (a) put dup 7 (b) put dup /k 2 put dup /m 3 put",
                          capacity);
            job.run(text);
            ASSERT_EQ(vmStackCount(job.ctx), 1) << job.messages;
            const VmValue d = vmArg(job.ctx, 0);
            ASSERT_TRUE(vmIsType(d, VT_DICT));
            std::string order;
            const VmDictStorage* st = vmDictOf(d)->storage;
            for (uint32_t i = 0; i < st->capacity; ++i) {
                const VmValue k = st->keys[i];
                if (k == VM_EMPTY || k == VM_NULL || k == 0) continue;
                order += vmIsInt(k) ? std::to_string(vmIntOf(k)) : std::string(nameText(k), nameLength(k));
                order += ' ';
            }
            const VmValue digest = distObjectDigest(job.ctx, d);
            ASSERT_TRUE(vmIsType(digest, VT_STRING));
            seen.emplace_back(order, hex(vmStr(digest)->chars, 16));
            objRelease(job.ctx, digest);
            job.clearStack();
        }
    size_t orders = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        bool first = true;
        for (size_t j = 0; j < seen.size(); ++j) {
            EXPECT_EQ(seen[i].first == seen[j].first, seen[i].second == seen[j].second)
                << "\"" << seen[i].first << "\" against \"" << seen[j].first << "\"";
            if (j < i && seen[j].first == seen[i].first) first = false;
        }
        orders += first;
    }
    EXPECT_GE(orders, 2u);  // the cases reach at least two storage orders
}

TEST(ObjectDigest, CyclesAndDeepNestingEnd) {
    Job job;
    // A dictionary holding itself directly and through an array: the inner occurrences add nothing.
    const auto [a, b] = digestsOfTopTwo(job,
                                        "/d 2 dict def d /self d put d /arr [d] put d "
                                        "<< /self << >> /arr [ << >> ] >> dup /self get pop");
    EXPECT_FALSE(a.empty());
    // Nesting far past any real document ends too.
    const auto [c, d] = digestsOfTopTwo(job, "0 1000 { 1 array dup 0 4 -1 roll put } repeat dup");
    EXPECT_FALSE(c.empty());
    EXPECT_EQ(c, d);
}

// Shared parts: [a a] nested deep is 2^depth paths but few objects.
TEST(ObjectDigest, SharedPartsAreFedOnceSoTheWorkFollowsTheSize) {
    Job job;
    const char* dag = "1 %d { dup 2 array astore } repeat";
    for (const int depth : {150, 1000}) {
        char text[64];
        std::snprintf(text, sizeof text, dag, depth);
        job.run(text);
        ASSERT_EQ(vmStackCount(job.ctx), 1) << job.messages;
        DistMd5* m = distMd5New(job.ctx);
        ASSERT_NE(m, nullptr);
        const size_t fed = distMd5AddObject(job.ctx, m, vmArg(job.ctx, 0));
        // Each array once, each of its two elements once.
        EXPECT_LE(fed, size_t(3 * depth + 3)) << depth;
        EXPECT_GT(fed, size_t(100)) << depth;
        const VmValue d = distMd5FinishToString(job.ctx, m);
        EXPECT_TRUE(vmIsType(d, VT_STRING));
        objRelease(job.ctx, d);
        job.clearStack();
    }
    // Built twice apart, the same shape gives the same digest; one level less differs.
    std::string same = "1 150 { dup 2 array astore } repeat 1 150 { dup 2 array astore } repeat";
    const auto [a, b] = digestsOfTopTwo(job, same);
    EXPECT_EQ(a, b);
    const auto [c, e] = digestsOfTopTwo(job, "1 150 { dup 2 array astore } repeat 1 149 { dup 2 array astore } repeat");
    EXPECT_NE(c, e);
    // Sharing within a dictionary: the second value is a reference, still equal for equal shapes.
    const auto [f, g] = digestsOfTopTwo(job, "/x [1 2] def << /a x /b x >> /y [1 2] def << /b y /a y >>");
    EXPECT_EQ(f, g);
}

// Nesting far past any walk on the native stack: fed whole, so a difference at the bottom shows.
TEST(ObjectDigest, AMillionDeepArrayIsDigestedWhole) {
    Job job;
    const auto [a, b] = digestsOfTopTwo(job,
                                        "1 1000000 { 1 array dup 0 4 -1 roll put } repeat "
                                        "2 1000000 { 1 array dup 0 4 -1 roll put } repeat");
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    // Depth 500 in a dictionary chain: the innermost value still counts.
    const auto [c, d] = digestsOfTopTwo(job,
                                        "1 500 { << /k 3 -1 roll >> } repeat 2 500 { << /k 3 -1 roll >> } repeat");
    EXPECT_FALSE(c.empty());
    EXPECT_NE(c, d);
}

TEST(Md5, TransformIsOneBlockOfTheUpdate) {
    uint8_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = uint8_t(i * 5 + 1);
    DistMd5 a, b;
    distMd5Init(&a);
    distMd5Init(&b);
    distMd5Update(&a, block, 64);
    distMd5Transform(&b, block);
    EXPECT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0);
}

TEST(ObjectDigest, MemoryShortAndNullContext) {
    Job job;
    EXPECT_EQ(distMd5FinishToString(job.ctx, nullptr), VmValue(E_VMerror));
    gMemFailAfter = 0;
    const VmValue none = distObjectDigest(job.ctx, vmInt(3));
    gMemFailAfter = -1;
    EXPECT_EQ(none, VM_NULL);
    // The context is taken, the string is not: VMerror, and the context is freed (no leak at job end).
    DistMd5* m = distMd5New(job.ctx);
    ASSERT_NE(m, nullptr);
    distMd5AddObject(job.ctx, m, vmInt(3));
    gMemFailAfter = 0;
    const VmValue failed = distMd5FinishToString(job.ctx, m);
    gMemFailAfter = -1;
    EXPECT_EQ(failed, VmValue(E_VMerror));
}

}  // namespace
