/*
 * Tests IPDFDictionary against a simple model and against fixed results. The random tests apply
 * each drawn edit to both the dictionary and CDictModel, then compare the two slot by slot and key
 * by key. The other tests pin one behaviour each, among them null arguments, copying, iteration,
 * cloning and edits from several threads. Behind them all stands one layout rule: removing a key
 * leaves an empty slot, the length counts such slots, and the next new key fills the lowest one.
 */
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "pdfnames.h"
#include "testsupport.h"

using namespace TulnOrvo;
using namespace pdftest;

namespace {

// The expected dictionary: key per slot (empty slots hold nothing) and value per key.
struct CDictModel {
    // A removed key leaves an empty optional here instead of being erased, so the indices of later
    // slots stay put.
    std::vector<std::optional<std::string>> slots;
    // Holds exactly the keys that occupy a slot; put and remove change both members together.
    std::map<std::string, Obj> values;

    // Finds the key's slot or enters the key. The whole list is searched for the key before an
    // empty slot is taken, or a key behind a gap would be entered twice. With slots [-, B], B
    // gives 1, C then fills 0, and D is appended as 2.
    uint32_t slotFor(const std::string& key) {
        for (uint32_t i = 0; i < slots.size(); ++i)
            if (slots[i] && *slots[i] == key) return i;
        for (uint32_t i = 0; i < slots.size(); ++i)
            if (!slots[i]) {
                slots[i] = key;
                return i;
            }
        slots.push_back(key);
        return uint32_t(slots.size() - 1);
    }
    // A key that is already present keeps its slot and only its value changes.
    void put(const std::string& key, const Obj& value) {
        slotFor(key);
        values[key] = value;
    }
    void remove(const std::string& key) {
        for (auto& s : slots)
            if (s && *s == key) s.reset();
        values.erase(key);
    }
};

// A failed ASSERT returns from this function only, so the caller has to ask HasFatalFailure before
// it goes on.
void expectMatches(const CDictModel& model, const KPL::shared_ptr<IPDFDictionary>& dict, int step) {
    ASSERT_EQ(model.slots.size(), dict->getLength()) << "step " << step;
    for (uint32_t i = 0; i < model.slots.size(); ++i) {
        auto key = dict->getKey(i);
        // An empty slot answers with a null key and a null value. Its type is not asked for,
        // because getValueType raises error 103 there.
        if (!model.slots[i]) {
            ASSERT_FALSE(key) << "step " << step << " slot " << i;
            ASSERT_FALSE(dict->getValue(i));
            continue;
        }
        ASSERT_TRUE(key) << "step " << step << " slot " << i;
        ASSERT_EQ(*model.slots[i], str(key->getStringRef()));
        const Obj& expected = model.values.at(*model.slots[i]);
        ASSERT_EQ(summary(expected), summary(dict->getValue(i))) << "step " << step << " slot " << i;
        ASSERT_EQ(expected->getType(), dict->getValueType(i));
    }
    // The second pass looks each key up by text, a path that the slot walk above does not use.
    for (const auto& [key, value] : model.values) {
        Obj got = dict->get(std::string_view(key));
        ASSERT_TRUE(got) << "step " << step << " key " << key;
        ASSERT_EQ(summary(value), summary(got));
        // Strings must come back as the very object that was put. Numbers are compared by summary
        // alone, since putInteger and putReal receive a bare number and the model builds its own
        // object.
        if (value->getType() == ePDFString) {
            ASSERT_EQ(value.get(), got.get());
        }
    }
}

// Runs a seeded sequence of edits on a dictionary and its model. The comparison walks everything,
// so checkEvery thins it out for large key spaces.
void randomEdits(uint32_t seed, uint32_t keySpace, int steps, int checkEvery) {
    auto root = makeRoot();
    std::mt19937 rng(seed);
    // Gives 0 to n - 1. n must be at least 1, because 0 - 1 wraps to the largest uint32_t.
    auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    auto dict = IPDFDictionary::create(root.get(), pick(4));
    CDictModel model;
    // The hint of 0 to 3 already shows as empty slots, so the model starts with the same number of
    // them.
    model.slots.resize(dict->getLength());
    // Entries are only added to this dictionary, so its slots have no gaps and sourceModel can
    // tell where a key sits.
    auto source = IPDFDictionary::create(root.get(), 0);
    CDictModel sourceModel;
    for (int step = 0; step < steps; ++step) {
        const std::string key = "K" + std::to_string(pick(keySpace));
        // Draws 0 to 8; 0 to 7 are edits and 8 falls to the default, a lookup.
        switch (pick(9)) {
            case 0: {
                // One object goes to both sides, which the identity check in expectMatches relies
                // on.
                Obj v = S("v" + std::to_string(step));
                dict->put(IPDFName::create(root.get(), key), v);
                model.put(key, v);
                break;
            }
            case 1: {
                Obj v = IPDFReal::create(step + 0.1);
                dict->put(std::string_view(key), v);
                model.put(key, v);
                break;
            }
            case 2:
                dict->putInteger(IPDFName::create(root.get(), key), step);
                model.put(key, I(step));
                break;
            case 3:
                dict->putReal(IPDFName::create(root.get(), key), step * 0.5);
                model.put(key, IPDFReal::create(step * 0.5));
                break;
            case 4:
                dict->remove(std::string_view(key));
                model.remove(key);
                break;
            case 5:
                dict->remove(IPDFName::create(root.get(), key));
                model.remove(key);
                break;
            case 6:
                dict->remove(key.c_str());
                model.remove(key);
                break;
            case 7: {  // copy an entry of another dictionary
                Obj v = pick(2) ? S("c" + std::to_string(step)) : I(-step);
                source->put(key.c_str(), v);
                sourceModel.put(key, v);
                // The key was entered just above, so this only finds its slot and adds nothing.
                const uint32_t slot = sourceModel.slotFor(key);
                dict->copyEntry(source, slot);
                model.put(key, v);
                // Copying an entry shares the value object with the source.
                if (v->getType() == ePDFString) {
                    ASSERT_EQ(v.get(), dict->get(key.c_str()).get());
                }
                break;
            }
            default: {  // a lookup of a key that may be absent
                Obj got = dict->get(key.c_str());
                auto it = model.values.find(key);
                ASSERT_EQ(it != model.values.end(), bool(got)) << key;
                break;
            }
        }
        // The last step is checked even when it is no multiple: 11999 % 400 is 399, so the second
        // condition catches it.
        if (step % checkEvery == 0 || step == steps - 1) {
            expectMatches(model, dict, step);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

}  // namespace

// With 30 keys, replacing, removing and refilling slots happen constantly, and the comparison runs
// after every step.
TEST(PDFDictionary, RandomEditsOfASmallDictionary) { randomEdits(1, 30, 4000, 1); }

// Five of the nine cases put and three remove, so once each key has been drawn a few times about
// 5/8 of the 1400, some 875, are present.
TEST(PDFDictionary, RandomEditsPastTheIndexThreshold) { randomEdits(2, 1400, 12000, 400); }

TEST(PDFDictionary, SlotHintAndReuse) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 4);
    // The hint counts as length before any key is put; the fifth key below grows it to 5.
    EXPECT_EQ(4u, d->getLength());
    for (uint32_t i = 0; i < 4; ++i) EXPECT_FALSE(d->getKey(i));
    for (const char* k : {"A", "B", "C", "D", "E"}) d->put(k, I(1));
    EXPECT_EQ(5u, d->getLength());
    EXPECT_EQ("<</A I1 /B I1 /C I1 /D I1 /E I1>>", summary(d));

    d = IPDFDictionary::create(root.get(), 0);
    d->put("A", I(1));
    d->put("B", I(2));
    d->put("C", I(3));
    d->remove("B");
    EXPECT_EQ(3u, d->getLength());
    EXPECT_FALSE(d->getKey(1));
    EXPECT_FALSE(d->getValue(1));
    // An empty slot and a slot past the end raise the same error here, while getKey answers null
    // for both.
    EXPECT_KPL_ERROR(103, d->getValueType(1));
    EXPECT_KPL_ERROR(103, d->getValueType(3));
    EXPECT_FALSE(d->getKey(3));
    // D takes slot 1, which B left, and so prints between A and C.
    d->put("D", I(4));
    EXPECT_EQ("<</A I1 /D I4 /C I3>>", summary(d));
    d->put("A", S("x"));
    EXPECT_EQ("<</A (x) /D I4 /C I3>>", summary(d));
    EXPECT_FALSE(d->get("Z"));
    // Removing an absent key is no error and changes nothing.
    d->remove("Z");
    EXPECT_EQ(3u, d->getLength());
}

TEST(PDFDictionary, KeysComeFromTheNameCache) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 0);
    d->put(PDFNames::kType, IPDFName::create(root.get(), "Font"));
    // Comparing pointers shows that equal names made from one root are one object.
    EXPECT_EQ(IPDFName::create(root.get(), "Type").get(), d->getKey(0).get());
    // Keys with equal bytes of different length do not match.
    d->put(std::string_view("Type\0x", 6), I(1));
    // The key above is given with its length of 6, so the zero byte and the x belong to it. Read
    // as a C string it would end after Type and replace the first entry.
    EXPECT_EQ(2u, d->getLength());
    EXPECT_EQ("/Font", summary(d->get(PDFNames::kType)));
}

// The casts and the empty shared_ptr select the overload, as a bare nullptr would fit more than
// one.
TEST(PDFDictionary, NullArguments) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 0);
    EXPECT_KPL_ERROR(16, IPDFDictionary::create(nullptr, 0));
    EXPECT_KPL_ERROR(16, d->get(KPL::shared_ptr<IPDFName>()));
    EXPECT_KPL_ERROR(16, d->get(static_cast<const char*>(nullptr)));
    EXPECT_KPL_ERROR(16, d->put(KPL::shared_ptr<IPDFName>(), I(1)));
    EXPECT_KPL_ERROR(16, d->put(IPDFName::create(root.get(), "A"), nullptr));
    EXPECT_KPL_ERROR(16, d->put("A", nullptr));
    EXPECT_KPL_ERROR(16, d->put(static_cast<const char*>(nullptr), I(1)));
    EXPECT_KPL_ERROR(16, d->remove(KPL::shared_ptr<IPDFName>()));
    EXPECT_KPL_ERROR(16, d->remove(static_cast<const char*>(nullptr)));
    EXPECT_KPL_ERROR(16, d->putInteger(nullptr, 1));
    EXPECT_KPL_ERROR(16, d->putReal(nullptr, 1));
    d->put("A", I(1));
    // A refused put leaves the present value as it was.
    EXPECT_KPL_ERROR(16, d->put("A", nullptr));
    EXPECT_EQ("<</A I1>>", summary(d));
    // A refused put by text makes no name for its key.
    const uint64_t names = root->getCachedNameCount();
    EXPECT_KPL_ERROR(16, d->put("NeverEntered", nullptr));
    EXPECT_KPL_ERROR(16, d->put(std::string_view("AlsoNot"), nullptr));
    EXPECT_EQ(names, root->getCachedNameCount());
}

TEST(PDFDictionary, LargeDictionaryLooksUpThroughItsIndex) {
    auto root = makeRoot();
    // The hint alone brings the slot count to 501, so two keys are enough to test a large
    // dictionary.
    auto d = IPDFDictionary::create(root.get(), 501);
    d->put("A", I(1));
    d->put("B", I(2));
    EXPECT_EQ(501u, d->getLength());
    EXPECT_EQ("I1", summary(d->get("A")));
    d->remove("A");
    // An index entry left behind by the removal would still find A here.
    EXPECT_FALSE(d->get("A"));
    d->put("C", I(3));  // fills the slot A left
    EXPECT_EQ("C", str(d->getKey(0)->getStringRef()));
    EXPECT_EQ("I3", summary(d->get("C")));
    EXPECT_EQ("I2", summary(d->get("B")));
    EXPECT_EQ(501u, d->getLength());
    for (int i = 0; i < 600; ++i) d->put(("N" + std::to_string(i)).c_str(), I(i));
    // B and C fill two of the 501 slots. Of the 600 new keys, 499 take the remaining empty ones
    // and 101 are appended.
    EXPECT_EQ(501u + 101u, d->getLength());
    for (int i = 0; i < 600; i += 7) EXPECT_EQ("I" + std::to_string(i), summary(d->get(("N" + std::to_string(i)).c_str())));
}

TEST(PDFDictionary, CopyEntry) {
    auto root = makeRoot();
    auto a = IPDFDictionary::create(root.get(), 1);
    auto s = S("shared");
    a->put("S", s);
    a->putReal(IPDFName::create(root.get(), "R"), 0.5);
    auto b = IPDFDictionary::create(root.get(), 0);
    // Slot 1 holds R, so it is the dictionary being its own source that is refused.
    EXPECT_KPL_ERROR(16, a->copyEntry(a, 1));
    EXPECT_KPL_ERROR(16, b->copyEntry(nullptr, 0));
    EXPECT_KPL_ERROR(103, b->copyEntry(a, 5));
    a->remove("R");
    // The slot is still within the length of 2 but empty now, which is the same error as a slot
    // past the end.
    EXPECT_KPL_ERROR(103, b->copyEntry(a, 1));
    b->copyEntry(a, 0);
    EXPECT_EQ(s.get(), b->get("S").get());
    EXPECT_EQ(a->getKey(0).get(), b->getKey(0).get());
    // A stream's entries copy the same way, in both directions.
    auto st = IPDFStream::create(root.get(), nullptr, 0);
    st->copyEntry(b, 0);
    EXPECT_EQ(s.get(), st->get("S").get());
    st->putInteger(IPDFName::create(root.get(), "N"), 4);
    // S was copied into the stream first, so N stands in slot 1.
    b->copyEntry(st, 1);
    EXPECT_EQ("<</S (shared) /N I4>>", summary(b));
}

TEST(PDFDictionary, Iteration) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 2);
    // Slots without a key are no stops, so begin runs through both and equals end.
    EXPECT_TRUE(d->begin() == d->end());
    d->put("A", I(1));
    d->put("B", I(2));
    d->put("C", I(3));
    d->remove("A");
    d->remove("B");
    PDFDictionaryIterator it = d->begin();
    EXPECT_EQ(2u, it.position);
    EXPECT_EQ("C", str(it.getKey()->getStringRef()));
    EXPECT_EQ("I3", summary(it.getValue()));
    ++it;
    EXPECT_TRUE(it == d->end());
    EXPECT_KPL_ERROR(103, ++it);
    d->put("D", I(4));  // slot 0
    d->put("E", I(5));  // slot 1
    d->remove("D");
    std::vector<std::string> seen;
    for (PDFDictionaryIterator i = d->begin(); !(i == d->end()); ++i) seen.push_back(str(i.getKey()->getStringRef()));
    // The slots are now [-, E, C]. The walk follows slot order, so E comes first although C was
    // put earlier.
    EXPECT_EQ((std::vector<std::string>{"E", "C"}), seen);
    // Positions of different dictionaries never compare equal.
    auto other = IPDFDictionary::create(root.get(), 2);
    other->put("E", I(5));
    other->put("C", I(3));
    EXPECT_FALSE(d->begin() == other->begin());
    // Both ends stand at position 0, so only the dictionary they belong to tells them apart.
    EXPECT_FALSE(IPDFDictionary::create(root.get(), 0)->end() == IPDFDictionary::create(root.get(), 0)->end());
    EXPECT_TRUE(d->begin() == d->begin());
}

TEST(PDFDictionary, CloneAndDeepClone) {
    auto root = makeRoot();
    auto inner = IPDFArray::create(0, false);
    auto d = IPDFDictionary::create(root.get(), 0);
    d->put("A", inner);
    d->put("B", I(1));
    d->put("C", IPDFReference::create({4, 0}));
    d->remove("B");
    auto shallow = KPL::dynamicCast<IPDFDictionary>(d->clone());
    auto deep = KPL::dynamicCast<IPDFDictionary>(d->deepClone());
    ASSERT_TRUE(shallow && deep);
    EXPECT_EQ(ePDFDictionary, shallow->getType());
    // The slot B left is cloned too, so the later slots keep their numbers.
    EXPECT_EQ(3u, shallow->getLength());
    EXPECT_EQ(inner.get(), shallow->get("A").get());
    EXPECT_NE(inner.get(), deep->get("A").get());
    // Even a deep clone shares the key names; only the values are copied.
    EXPECT_EQ(d->getKey(0).get(), deep->getKey(0).get());
    EXPECT_EQ("4 0 R", summary(deep->get("C")));
    // The clone's empty slot is free for its next key; the source does not change.
    shallow->put("N", I(9));
    EXPECT_EQ("<</A [] /N I9 /C 4 0 R>>", summary(shallow));
    EXPECT_EQ("<</A [] - /C 4 0 R>>", summary(d));
    // The array is changed after cloning: the shallow clone holds the same array and shows it, the
    // deep one does not.
    inner->append(I(1));
    EXPECT_EQ("[I1]", summary(shallow->get("A")));
    EXPECT_EQ("[]", summary(deep->get("A")));
    EXPECT_TRUE(deep->containsReferences());
}

TEST(PDFDictionary, ClonesOfLargeDictionariesBuildTheirOwnIndex) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 0);
    for (int i = 0; i < 700; ++i) d->put(("K" + std::to_string(i)).c_str(), I(i));
    EXPECT_TRUE(d->get("K5"));  // builds the source's index
    auto c = KPL::dynamicCast<IPDFDictionary>(d->clone());
    c->remove("K5");
    // With an index shared between the two, this removal would also hide K5 from the source.
    EXPECT_FALSE(c->get("K5"));
    EXPECT_TRUE(d->get("K5"));
    c->put("New", I(1));
    // K5 sat in slot 5, the only empty slot, so the new key lands there.
    EXPECT_EQ("New", str(c->getKey(5)->getStringRef()));
    EXPECT_FALSE(d->get("New"));
}

TEST(PDFDictionary, ContainsContainerAndReferences) {
    auto root = makeRoot();
    auto target = IPDFDictionary::create(root.get(), 0);
    auto arr = IPDFArray::create(0, false);
    arr->append(target);
    auto d = IPDFDictionary::create(root.get(), 0);
    d->put("A", arr);
    EXPECT_TRUE(d->containsContainer(target));
    EXPECT_TRUE(d->containsContainer(arr));
    // The search covers what lies below the dictionary, not the dictionary itself.
    EXPECT_FALSE(d->containsContainer(d));
    EXPECT_KPL_ERROR(16, d->containsContainer(I(1)));
    EXPECT_KPL_ERROR(16, d->containsContainer(nullptr));
    EXPECT_FALSE(d->containsReferences());
    // The reference is added two levels down after the first query, so a remembered answer would
    // be wrong.
    target->put("R", IPDFReference::create({1, 0}));
    EXPECT_TRUE(d->containsReferences());
}

TEST(PDFDictionary, PutByTextFromManyThreadsEndsWithOneSlotPerKey) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) d->put(("K" + std::to_string(i % 40)).c_str(), I(t));
        });
    for (auto& th : threads) th.join();
    // Each thread goes through the same 40 keys five times. Were the search for a key and its
    // entry not one step, two threads could both enter it and the length would pass 40.
    EXPECT_EQ(40u, d->getLength());
    // Only presence is checked, since which thread writes a key last is open.
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(d->get(("K" + std::to_string(i)).c_str()));
}

TEST(PDFDictionary, ConcurrentEditsOfDistinctKeys) {
    auto root = makeRoot();
    auto d = IPDFDictionary::create(root.get(), 0);
    constexpr int kThreads = 6, kKeys = 120;  // together past the index threshold
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < kKeys; ++i) {
                    // The thread number in the key gives each thread its own 120 keys out of 720,
                    // so the final content is known although the slot order is not.
                    const std::string key = "T" + std::to_string(t) + "_" + std::to_string(i);
                    d->put(key.c_str(), S(key));
                    // Round 2 decides what remains. Key 1 is removed then, as (1 + 2) % 3 is 0;
                    // key 0 is removed in round 0 but put again in rounds 1 and 2.
                    if ((i + round) % 3 == 0) d->remove(key.c_str());
                    (void)d->getLength();
                    (void)d->get("T0_0");
                }
        });
    // Hashes and walks during the edits. The results are dropped, because a slot may be emptied
    // between the step and the read.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            (void)hashOf(d);
            // The walk is bounded by the slot count at its start; slots only grow.
            for (PDFDictionaryIterator it = d->begin(); it.position < it.slotCount; ++it) (void)it.getValue();
        }
    });
    for (auto& th : threads) th.join();
    reader.join();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kKeys; ++i) {
            const std::string key = "T" + std::to_string(t) + "_" + std::to_string(i);
            Obj v = d->get(key.c_str());
            if ((i + 2) % 3 == 0) {
                EXPECT_FALSE(v) << key;
            } else {
                ASSERT_TRUE(v) << key;
                // The value repeats the key, so a value stored under another key would show.
                EXPECT_EQ("(" + key + ")", summary(v));
            }
        }
}
