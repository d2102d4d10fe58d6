// The document-level objects: named destinations, page labels, embedded
// files and article threads over their stores.
#include <string>
#include <vector>

#include "domclassids.h"
#include "domtarget.h"
#include "interactivesupport.h"
#include "kplfilespec.h"
#include "kplstream.h"
#include "objectstoredict.h"
#include "pdfinteractive.h"

namespace interactivetest {
namespace {

using namespace TulnOrvo;

// Collects the warnings raised while it lives.
struct Warnings {
    // One "function: message" text per warning, in the order raised.
    std::vector<std::string> seen;
    // The callback receives this object's address, so the object must stay in place while it
    // lives. The destructor clears the callback and restores no earlier one, so use one at a time.
    Warnings() {
        KPL::setWarningCallback(
            [](void* user, const char* function, const char* message) {
                // The lambda captures nothing, as it has to convert to a plain function pointer;
                // the user argument carries the object instead.
                static_cast<Warnings*>(user)->seen.push_back(std::string(function) + ": " + message);
                return 0;
            },
            this);
    }
    ~Warnings() { KPL::setWarningCallback(nullptr, nullptr); }
};

// --- Named destinations ---------------------------------------------------------------------

struct KeyCase {
    const char* what;
    // A std::string, because the UTF-16 cases contain zero bytes; those are built with an explicit
    // length.
    std::string raw;
    bool fromNameTree;
    // Matters for name tree keys alone, since create has no such parameter.
    bool utf8Allowed;
    std::string name;  // empty: error 19
};

TEST(NamedDestination, KeysAreDecodedForDisplay) {
    // The byte E9 is no valid UTF-8 at the end of a name, so it is read as PDFDocEncoding and
    // becomes C3 A9. A UTF-8 mark that is not allowed is decoded the same way, its three bytes EF
    // BB BF turning into three characters of two bytes each. The last key has a single byte after
    // its UTF-16 mark, which is no whole unit, and is refused.
    const KeyCase cases[] = {
        {"plain ASCII name", "Chapter1", false, false, "Chapter1"},
        {"name bytes that are UTF-8", "R\xC3\xA9sum\xC3\xA9", false, false, "R\xC3\xA9sum\xC3\xA9"},
        {"name bytes that are no UTF-8 read as PDFDocEncoding", "Caf\xE9", false, false, "Caf\xC3\xA9"},
        {"name with a UTF-16 mark", std::string("\xFE\xFF\x00\x41", 4), false, false, "A"},
        {"tree key in PDFDocEncoding", "Caf\xE9", true, false, "Caf\xC3\xA9"},
        {"tree key in UTF-16", std::string("\xFE\xFF\x00\x48\x00\x69", 6), true, false, "Hi"},
        {"tree key with a UTF-8 mark, allowed", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9", true, true, "\xC3\xA9t\xC3\xA9"},
        {"tree key with a UTF-8 mark, not allowed", "\xEF\xBB\xBFx", true, false, "\xC3\xAF\xC2\xBB\xC2\xBFx"},
        {"tree key of odd UTF-16", std::string("\xFE\xFF\x00", 3), true, false, ""},
    };
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = storeOf(D({}));
        // Creation is wrapped so that the refused case can run inside the error check and the
        // others outside it.
        auto make = [&] {
            return c.fromNameTree ? INamedDestination::createFromNameTree(root(), c.raw, store, nullptr, c.utf8Allowed)
                                  : INamedDestination::create(root(), c.raw, store, nullptr);
        };
        if (c.name.empty()) {
            EXPECT_KPL_ERROR(KPL::KPL_ERR_INVALID_UNICODE, make());
            continue;
        }
        KPL::shared_ptr<INamedDestination> d = make();
        EXPECT_EQ(std::string(d->getName()), c.name);
        const INamedDestinationPrivate* p = namedDestinationPrivate(d.get());
        ASSERT_TRUE(p);
        // The bytes as given are kept beside the decoded name.
        EXPECT_EQ(std::string(p->getRawName()), c.raw);
        EXPECT_EQ(p->isFromNameTree(), c.fromNameTree);
    }
}

TEST(NamedDestination, CreationRefusesMissingParts) {
    auto store = storeOf(D({}));
    // A missing root and a missing store are refused. A tree entry may lack a store if it has a
    // target, as the next test shows; here it has neither.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, INamedDestination::create(nullptr, "a", store, nullptr));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, INamedDestination::create(root(), "a", nullptr, nullptr));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS,
                     INamedDestination::createFromNameTree(root(), "a", nullptr, nullptr, false));
}

// A target whose page number lets the clone test tell that the content was carried over.
KPL::shared_ptr<KPL::IDOMPageRectTarget> pageTarget(uint64_t page) {
    auto t = KPL::createInstance<KPL::IDOMPageRectTarget>(factory(), KPL::DOMClassID::CDOMPageRectTarget);
    t->setPage(page);
    t->setFitKind(2);
    return t;
}

TEST(NamedDestination, StorelessTreeEntryHoldsAnEmptyArrayAndCopiesAreIndependent) {
    KPL::shared_ptr<INamedDestination> d =
        INamedDestination::createFromNameTree(root(), "target", nullptr, pageTarget(5), false);
    const INamedDestinationPrivate* p = namedDestinationPrivate(d.get());
    KPL::shared_ptr<IPDFObjectStore> first = p->getObjectStore(), second = p->getObjectStore();
    ASSERT_TRUE(first && second);
    // Each call hands out a new copy of the store.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(text(first->getRoot()), "[]");
    // A change to one copy reaches neither the other nor the destination.
    KPL::dynamicCast<IPDFArray>(first->getRoot())->append(I(1));
    EXPECT_EQ(text(second->getRoot()), "[]");
    // Asks the destination once more, after the change to the first copy.
    EXPECT_EQ(text(p->getObjectStore()->getRoot()), "[]");
}

TEST(NamedDestination, CloneCopiesStoreAndTarget) {
    auto store = storeOf(D({{"D", A({I(4), N("Fit")})}}));
    KPL::shared_ptr<INamedDestination> d = INamedDestination::create(root(), "Caf\xE9", store, pageTarget(9));
    KPL::shared_ptr<INamedDestination> c = d->clone();
    EXPECT_EQ(std::string(c->getName()), "Caf\xC3\xA9");
    EXPECT_EQ(std::string(namedDestinationPrivate(c.get())->getRawName()), "Caf\xE9");
    EXPECT_FALSE(namedDestinationPrivate(c.get())->isFromNameTree());
    ASSERT_TRUE(c->getTarget());
    // The target is a new object with the same page, so changing the clone's target leaves the
    // original alone.
    EXPECT_NE(c->getTarget().get(), d->getTarget().get());
    EXPECT_EQ(c->getTarget()->getPage(), 9u);
    EXPECT_EQ(text(namedDestinationPrivate(c.get())->getObjectStore()->getRoot()), text(store->getRoot()));

    KPL::shared_ptr<INamedDestination> tree =
        INamedDestination::createFromNameTree(root(), "\xEF\xBB\xBFok", nullptr, pageTarget(1), true);
    // Decoded without the flag, the three mark bytes would appear as characters before "ok".
    EXPECT_EQ(std::string(tree->clone()->getName()), "ok");  // utf8Allowed carried over
    EXPECT_TRUE(namedDestinationPrivate(tree->clone().get())->isFromNameTree());
}

// --- Page labels -------------------------------------------------------------------------------

Obj labelDict(const char* style, int start = 0, const char* prefix = nullptr) {
    // Null and 0 mean that the entry is left out, so this helper cannot write a St of 0.
    Dict d = D({});
    if (style) d->put("S", N(style));
    if (start) d->put("St", I(start));
    if (prefix) d->put("P", S(prefix));
    return d;
}

// Takes the flat Nums list: a page index followed by its label dictionary, and so on in ascending
// order.
KPL::shared_ptr<IPageLabels> labelsOver(std::initializer_list<Obj> nums) {
    return IPageLabels::create(root(), storeOf(D({{"Nums", A(nums)}})));
}

// Gives style/prefix/start value, so "4/A-/1" is style 4, prefix "A-", number 1. A missing label
// reads "none".
std::string describe(const KPL::shared_ptr<IPageLabel>& l) {
    if (!l) return "none";
    return std::to_string(l->getStyle()) + "/" + std::string(l->getPrefix()) + "/" + std::to_string(l->getStartValue());
}

TEST(PageLabels, ReadingGivesEachPageItsNumber) {
    Warnings w;
    // The range at page -1 leaves no trace: page 0 is decimal 1, and neither warning concerns it.
    auto labels = labelsOver({I(-1), labelDict("R"), I(0), labelDict("D"), I(4), labelDict("r"), I(8),
                              labelDict("X"), I(10), labelDict("A", 0, "A-"), I(12), labelDict("D", -2)});
    struct Case {
        // A page's number is its range's start plus the distance from the range's first page. Page
        // 6 lies in the range from 4 and gives 1 + 2 = 3. The range at 8 is dropped, so the one
        // from 4 runs on and page 9 gives 1 + 5 = 6. The one at 12 is dropped as well, so page 13
        // counts from 10 and gives 4.
        uint32_t page;
        const char* label;
    } cases[] = {{0, "1//1"}, {3, "1//4"}, {4, "3//1"}, {6, "3//3"}, {9, "3//6"}, {10, "4/A-/1"}, {13, "4/A-/4"}};
    for (const Case& c : cases) EXPECT_EQ(describe(labels->getPageLabel(c.page)), c.label) << c.page;
    // The X style and the St of -2 cost their ranges, with a warning each.
    ASSERT_EQ(w.seen.size(), 2u);
    EXPECT_EQ(w.seen[0], "TulnOrvo::CPageLabels::addPageLabel: Invalid Page label style");
    EXPECT_EQ(w.seen[1], "TulnOrvo::CPageLabels::addPageLabel: Invalid Page label number");
    // Copies: a change to one leaves the scheme alone.
    labels->getPageLabel(0)->setStartValue(50);
    EXPECT_EQ(describe(labels->getPageLabel(0)), "1//1");
}

TEST(PageLabels, PagesBeforeTheFirstRangeAndOverflow) {
    // Page 1 lies before the first range at 3, and no default numbering is made up for it when
    // reading.
    EXPECT_EQ(describe(labelsOver({I(3), labelDict("D")})->getPageLabel(1)), "none");
    EXPECT_EQ(describe(labelsOver({})->getPageLabel(0)), "none");
    // The start is the largest int32_t. Page 0 can still have it, but page 1 would need 2147483648
    // and raises an error instead of wrapping.
    auto big = labelsOver({I(0), labelDict("D", 2147483647)});
    EXPECT_EQ(describe(big->getPageLabel(0)), "1//2147483647");
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, big->getPageLabel(1));
}

TEST(PageLabels, MalformedTreesAreRefused) {
    // An entry that is no dictionary.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_GENERAL, labelsOver({I(0), I(5)})->getPageLabel(0));
    // A tree whose kid is itself ends; one nested past the walk's bound is refused.
    Dict self = D({});
    auto store = storeOf(self);
    // The root is its own kid, so a walk that did not notice the repetition would not end.
    self->put("Kids", A({ref(1)}));
    self->put("Nums", A({I(0), labelDict("D", 3)}));
    // The range starts at page 0 with 3, so page 2 gives 3 + 2 = 5.
    EXPECT_EQ(describe(IPageLabels::create(root(), store)->getPageLabel(2)), "1//5");
    Dict top = D({});
    auto deep = storeOf(top);
    Dict node = top;
    // These kids are all different dictionaries, so only a limit on depth, not a check for
    // repetition, can stop the walk.
    for (int i = 0; i < 200; ++i) {
        Dict kid = D({});
        node->put("Kids", A({kid}));
        node = kid;
    }
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, IPageLabels::create(root(), deep)->getPageLabel(0));
}

// Builds the label object that setPageLabel takes, whereas labelDict above builds the dictionary
// found in a file.
KPL::shared_ptr<IPageLabel> label(uint32_t style, int32_t start, const char* prefix = "") {
    KPL::shared_ptr<IPageLabel> l = IPageLabel::create(root());
    l->setStyle(style);
    l->setStartValue(start);
    l->setPrefix(prefix);
    return l;
}

TEST(PageLabels, WritingMergesContinuingRanges) {
    struct Range {
        uint32_t page;
        uint32_t style;
        int32_t start;
        const char* prefix;
    };
    struct Case {
        const char* what;
        std::vector<Range> ranges;
        // The expected text, or "none" where no dictionary is made. A St of 1 is left out, being
        // the default.
        const char* written;
    } cases[] = {
        {"plain numbering", {{0, 1, 1, ""}, {1, 1, 2, ""}, {2, 1, 3, ""}}, "none"},
        {"a jump", {{0, 1, 1, ""}, {1, 1, 2, ""}, {2, 1, 7, ""}}, "1 dict begin /Nums [0 3 dict begin /S /D def currentdict end 2 3 dict begin /S /D def /St 7 def "
         "currentdict end] def currentdict end"},
        {"a first range at page 3", {{3, 2, 1, ""}}, "1 dict begin /Nums [0 3 dict begin /S /D def currentdict end 3 3 dict begin /S /R def currentdict end] "
         "def currentdict end"},
        {"a prefix alone", {{0, 0, 7, "A-"}}, "1 dict begin /Nums [0 3 dict begin /P (A-) def currentdict end] def currentdict end"},
        {"style-0 ranges merged", {{0, 0, 1, "A-"}, {2, 0, 5, "A-"}, {4, 1, 1, ""}},
         "1 dict begin /Nums [0 3 dict begin /P (A-) def currentdict end 4 3 dict begin /S /D def currentdict end] "
         "def currentdict end"},
        {"nothing", {}, "none"},
    };
    // Continuing ranges merge: in "a jump", page 1 with 2 follows on from page 0, but page 2 would
    // be 3 and has 7, so it starts a range with St 7. Plain numbering from 1 needs no dictionary
    // at all. A first range at page 3 gets a decimal range at page 0 put before it. For style 0 no
    // number is shown, so starts 1 and 5 with the same prefix merge and no St is written.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KPL::shared_ptr<IPageLabels> labels = IPageLabels::create(root(), nullptr);
        for (const Range& r : c.ranges) labels->setPageLabel(r.page, label(r.style, r.start, r.prefix));
        KPL::shared_ptr<IPDFDictionary> d = labels->createPageLabelsDictionary();
        std::string t = d ? text(d) : "none";
        EXPECT_EQ(t, c.written);
    }
    KPL::shared_ptr<IPageLabels> labels = IPageLabels::create(root(), nullptr);
    labels->setPageLabel(3, label(2, 1));
    // Called for its effect on the object: writing also enters the decimal range for page 0 into
    // the scheme, which the next check reads back.
    labels->createPageLabelsDictionary();
    EXPECT_EQ(describe(labels->getPageLabel(0)), "1//1");  // the decimal range stays
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, labels->setPageLabel(0, nullptr));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, IPageLabels::create(nullptr, nullptr));
}

// --- Embedded files -------------------------------------------------------------------------

KPL::shared_ptr<KPL::IRAInputStream> bytes(const std::string& data) {
    // The size is passed explicitly, so the content may include zero bytes.
    return KPL::dynamicCast<KPL::IRAInputStream>(KPL::IInputStream::createFromMemory(
        factory(), reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()), true, false));
}

KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData> file(const char* name, const std::string& data, int64_t size = 0,
                                                   int32_t relationship = 0, const char* description = "") {
    // The size comes from the caller and not from the data, which lets a test claim 2^32 bytes for
    // a single one. Empty data leaves the stream null, a case addEmbeddedFile refuses.
    KPL::IFileSpecAsEmbeddedData::Data r;
    r.fileName = KPL::sysStr(name);
    r.description = KPL::sysStr(description);
    r.mimeType = KPL::sysStr("text/plain");
    r.size = size;
    r.afRelationship = relationship;
    if (!data.empty()) r.stream = bytes(data);
    return KPL::createInstance<KPL::IFileSpecAsEmbeddedData>(factory(), KPL::IFileSpecAsEmbeddedData::classID, &r);
}

std::string contents(const KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>& f) {
    KPL::shared_ptr<KPL::IRAInputStream> s;
    // A file without a readable stream yields "?", so the comparison fails with a readable text
    // and nothing is called on a null stream.
    if (!f->getStream(s) || !s) return "?";
    KPL::KPLSysString out;
    if (!KPL::readStreamToString(s, out, 0)) return "?";
    return std::string(out);
}

// The filespec dictionary the tree holds under the name.
Dict specOf(const KPL::shared_ptr<IPDFObjectStore>& store, const std::string& key) {
    Dict found;
    // Walks the name tree with a list of open nodes instead of recursion. A node may have Names,
    // Kids or both. The result stays null if the key is not found.
    std::vector<Dict> unvisited{KPL::dynamicCast<IPDFDictionary>(store->getRoot())};
    while (!unvisited.empty() && !found) {
        Dict node = unvisited.back();
        unvisited.pop_back();
        // Names holds pairs of key and value. Testing i + 1 < size leaves out a last key without a
        // value and cannot underflow on an empty array.
        if (auto names = KPL::dynamicCast<IPDFArray>(store->resolve(node->get("Names"))))
            for (uint32_t i = 0; i + 1 < names->getSize(); i += 2) {
                KPL::KPLSysString k;
                store->resolve(names->get(i))->getString(k);
                if (std::string(k) == key) found = KPL::dynamicCast<IPDFDictionary>(store->resolve(names->get(i + 1)));
            }
        if (auto kids = KPL::dynamicCast<IPDFArray>(store->resolve(node->get("Kids"))))
            for (uint32_t i = 0; i < kids->getSize(); ++i)
                unvisited.push_back(KPL::dynamicCast<IPDFDictionary>(store->resolve(kids->get(i))));
    }
    return found;
}

TEST(EmbeddedFiles, AddingWritesTheFilespecAndListingReadsItBack) {
    KPL::shared_ptr<IEmbeddedFiles> files = IEmbeddedFiles::create(root());
    files->addEmbeddedFile(file("R\xC3\xA9sum\xC3\xA9.pdf", "resume", 6, 0, "CV"));
    // Size 0 counts as unknown, so no Size entry is written for this file.
    files->addEmbeddedFile(file("a.txt", "aaa", 0, 8));
    // 2^32 is one more than a uint32_t can hold, and the file is added without a Size entry.
    files->addEmbeddedFile(file("big.bin", "b", int64_t(1) << 32, 2));
    KPL::shared_ptr<IPDFObjectStore> store = files->getObjectStore();
    Dict resume = specOf(store, "R\xC3\xA9sum\xC3\xA9.pdf");
    ASSERT_TRUE(resume);
    // F keeps just the ASCII characters, so both accented letters drop out; UF below carries the
    // whole name.
    EXPECT_EQ(text(store->resolve(resume->get("F"))), "(Rsum.pdf)");
    EXPECT_EQ(KPL::dynamicCast<IPDFString>(store->resolve(resume->get("UF")))->getUTF8Text(),
              "R\xC3\xA9sum\xC3\xA9.pdf");
    // Relationship 0 stands for none and writes no entry, whereas 8 is written as /Unspecified.
    EXPECT_FALSE(resume->get("AFRelationship"));
    // Follows a filespec through EF and F to the stream, checks the stream's type entries on the
    // way and returns its Params.
    auto params = [&](const Dict& spec) {
        Dict ef = KPL::dynamicCast<IPDFDictionary>(store->resolve(spec->get("EF")));
        Dict stream = KPL::dynamicCast<IPDFDictionary>(store->resolve(ef->get("F")));
        EXPECT_EQ(text(stream->get("Type")), "/EmbeddedFile");
        // The MIME type is a name, not a string. A slash cannot stand in a plain name token, so it
        // prints as a string converted with cvn.
        EXPECT_EQ(text(stream->get("Subtype")), "(text/plain) cvn");
        return KPL::dynamicCast<IPDFDictionary>(store->resolve(stream->get("Params")));
    };
    EXPECT_EQ(text(params(resume)->get("Size")), "6");
    Dict a = specOf(store, "a.txt");
    EXPECT_EQ(text(store->resolve(a->get("AFRelationship"))), "/Unspecified");
    EXPECT_FALSE(params(a)->get("Size"));
    EXPECT_FALSE(params(specOf(store, "big.bin"))->get("Size"));

    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData>, 1> listed = files->getEmbeddedFiles();
    ASSERT_EQ(listed.size(), 3u);
    std::vector<std::string> names;
    for (const auto& f : listed) {
        KPL::KPLSysString n;
        f->getFileName(n);
        names.push_back(std::string(n));
    }
    // This is the order of adding and also the byte order of the names, R before a before b, so
    // the check does not tell the two apart.
    EXPECT_EQ(names, (std::vector<std::string>{"R\xC3\xA9sum\xC3\xA9.pdf", "a.txt", "big.bin"}));
    EXPECT_EQ(contents(listed[0]), "resume");
    KPL::KPLSysString d;
    listed[0]->getDescription(d);
    EXPECT_EQ(std::string(d), "CV");
    EXPECT_EQ(listed[1]->getAFRelationship(), 8);
    EXPECT_EQ(listed[2]->getAFRelationship(), 2);

    // Three refusals: no file, a file without a name, and a file without data, the last with a
    // different error.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, files->addEmbeddedFile(nullptr));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, files->addEmbeddedFile(file("", "x")));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, files->addEmbeddedFile(file("nodata", "")));
}

TEST(EmbeddedFiles, ListingTakesOtherKeysAndSkipsWhatItCannotUse) {
    // Null params gives a stream without a Params entry.
    auto stream = [](const char* data, Dict params) {
        KPL::shared_ptr<IPDFStream> s = IPDFStream::create(factory(), bytes(data), 2);
        if (params) s->put("Params", params);
        return s;
    };
    Dict tree = D({});
    auto store = storeOf(tree);
    // This checksum has 15 bytes and the one of object 3 has 16, the length of an MD5 digest. Only
    // the second is reported below.
    putObject(store, 2, stream("dos", D({{"CheckSum", S("123456789012345")}})));
    putObject(store, 3, stream("sum", D({{"CheckSum", S("1234567890123456")}, {"Size", I(3)}})));
    tree->put("Names",
              A({S("1"), D({{"Unix", S("unix.txt")}, {"EF", D({{"DOS", ref(2)}})}, {"AFRelationship", N("Other")}}),
                 S("2"), D({{"F", S("")}, {"EF", D({{"F", ref(3)}})}}),
                 S("3"), D({{"UF", S("u.txt")}, {"EF", D({{"UF", ref(3)}})}, {"AFRelationship", N("Data")}}),
                 S("4"), I(7), S("5"), D({{"F", S("noef")}})}));
    KPL::shared_ptr<IEmbeddedFiles> files = IEmbeddedFiles::create(root(), store);
    auto listed = files->getEmbeddedFiles();
    // Entries 1 and 3 remain. Entry 2 has a stream but an empty name, entry 4 is a number and
    // entry 5 has no EF.
    ASSERT_EQ(listed.size(), 2u);
    KPL::KPLSysString n, sum;
    listed[0]->getFileName(n);
    EXPECT_EQ(std::string(n), "unix.txt");
    EXPECT_EQ(contents(listed[0]), "dos");
    // "Other" is no known relationship and reads as 0, while "Data" reads as 2.
    EXPECT_EQ(listed[0]->getAFRelationship(), 0);
    // Either answer will do here, false or an empty checksum.
    EXPECT_FALSE(listed[0]->getCheckSum(sum) && !sum.empty());
    listed[1]->getFileName(n);
    EXPECT_EQ(std::string(n), "u.txt");
    EXPECT_EQ(listed[1]->getAFRelationship(), 2);
    EXPECT_EQ(listed[1]->getSize(), 3u);
    ASSERT_TRUE(listed[1]->getCheckSum(sum));
    EXPECT_EQ(std::string(sum), "1234567890123456");
}

TEST(EmbeddedFiles, NormalisingRepairsFilespecs) {
    Dict tree = D({});
    auto store = storeOf(tree);
    // Objects 2 to 4 are the targets of the EF entries and differ in Subtype: missing, a name, and
    // a string.
    putObject(store, 2, IPDFStream::create(factory(), bytes("x"), 1));
    putObject(store, 3, D({{"Subtype", N("text/plain")}}));
    putObject(store, 4, D({{"Subtype", S("text/plain")}}));
    // Objects 10 to 14 are the filespecs, each lacking something different. This one has an ASCII
    // UF but no F and no AFRelationship.
    putObject(store, 10, D({{"UF", IPDFString::createConverted("report.pdf", false, false)}, {"EF", D({{"F", ref(2)}})}}));
    putObject(store, 11, D({{"UF", IPDFString::createConverted("\xE5\xA0\xB1\xE5\x91\x8A.pdf", false, false)},
                            {"EF", D({{"F", ref(3)}})}, {"AFRelationship", N("Source")}}));
    // Has neither F nor UF, so both get the substitute name.
    putObject(store, 12, D({{"EF", D({{"UF", ref(4)}})}}));
    putObject(store, 13, D({{"F", S("plain")}}));
    putObject(store, 14, D({{"UF", S("")}, {"EF", D({})}}));
    tree->put("Names", A({S("a"), ref(10), S("b"), ref(11), S("c"), ref(12), S("d"), ref(13), S("e"), ref(14)}));
    store->clearRootDirty();
    KPL::shared_ptr<IEmbeddedFiles> files = IEmbeddedFiles::create(root(), store);
    files->normaliseFileSpecs();
    auto entry = [&](int n) { return KPL::dynamicCast<IPDFDictionary>(store->resolve(ref(n))); };
    // Reads the store's own mark for a changed object, which tells a repaired object from one left
    // alone.
    auto dirty = [&](int n) { return store->findEntry(ref(n))->dirty; };
    // An ASCII UF is copied to F; object 11's UF has other characters, so its F becomes
    // "embeddedfile".
    EXPECT_EQ(text(entry(10)->get("F")), "(report.pdf)");
    EXPECT_EQ(text(entry(10)->get("AFRelationship")), "/Unspecified");
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(store->resolve(ref(2)))->get("Subtype")),
              "(application/octet-stream) cvn");
    // The repair touches two objects, the filespec and its stream, and each must be marked as
    // changed.
    EXPECT_TRUE(dirty(10));
    EXPECT_TRUE(dirty(2));
    EXPECT_EQ(text(entry(11)->get("F")), "(embeddedfile)");
    // A relationship that is present is kept, although the same filespec gets a new F.
    EXPECT_EQ(text(entry(11)->get("AFRelationship")), "/Source");
    EXPECT_FALSE(dirty(3));  // a name Subtype stays
    EXPECT_EQ(text(entry(12)->get("F")), "(embeddedfile)");
    EXPECT_EQ(KPL::dynamicCast<IPDFString>(entry(12)->get("UF"))->getUTF8Text(), "embeddedfile");
    // A string Subtype is replaced by the default type as a name; its text is not taken over.
    EXPECT_EQ(text(KPL::dynamicCast<IPDFDictionary>(store->resolve(ref(4)))->get("Subtype")),
              "(application/octet-stream) cvn");
    EXPECT_FALSE(entry(13)->get("UF"));  // no EF: left alone
    EXPECT_FALSE(dirty(13));
    EXPECT_EQ(text(entry(14)->get("F")), "()") << "an empty UF is plain ASCII";

    Dict bad = D({});
    auto badStore = storeOf(bad);
    // A missing EF is skipped, as for object 13, but one that is no dictionary stops the call with
    // an error.
    bad->put("Names", A({S("x"), D({{"F", S("x")}, {"EF", I(1)}})}));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_GENERAL, IEmbeddedFiles::create(root(), badStore)->normaliseFileSpecs());
}

TEST(EmbeddedFiles, ClonesAndStoreCopiesAreIndependent) {
    KPL::shared_ptr<IEmbeddedFiles> files = IEmbeddedFiles::create(root());
    files->addEmbeddedFile(file("one", "1"));
    KPL::shared_ptr<IEmbeddedFiles> copy = files->clone();
    copy->addEmbeddedFile(file("two", "2"));
    // The file added to the clone must not appear in the original, which keeps its single entry.
    EXPECT_EQ(files->getEmbeddedFiles().size(), 1u);
    EXPECT_EQ(copy->getEmbeddedFiles().size(), 2u);
    EXPECT_NE(files->getObjectStore().get(), files->getObjectStore().get());
    // Passing a null store is an error, while leaving the argument out starts with an empty
    // collection.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, IEmbeddedFiles::create(root(), nullptr));
    EXPECT_KPL_ERROR(KPL::KPL_ERR_BAD_ARGUMENTS, IEmbeddedFiles::create(nullptr));
}

// --- Threads --------------------------------------------------------------------------------

TEST(Threads, HoldTheirStoreAndCloneIt) {
    // A missing store raises KPL_ERR_UNDEFINED here, not the bad arguments error of the other
    // objects.
    EXPECT_KPL_ERROR(KPL::KPL_ERR_UNDEFINED, IThreads::create(nullptr));
    auto store = storeOf(D({}));
    KPL::shared_ptr<IThreads> threads = IThreads::create(store);
    // The store is reached through a second interface of the same object, hence the cast across.
    auto* wrapper = dynamic_cast<IPDFObjectsWrapper*>(threads.get());
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->getObjectStore().get(), static_cast<IPDFObjectStore*>(store.get()));
    // Unlike embedded files and named destinations, this object hands out its own store each time,
    // so changes to it are seen by every holder.
    EXPECT_EQ(wrapper->getObjectStore().get(), wrapper->getObjectStore().get());
    KPL::shared_ptr<IThreads> copy = threads->clone();
    KPL::shared_ptr<IPDFObjectStore> copied = dynamic_cast<IPDFObjectsWrapper*>(copy.get())->getObjectStore();
    EXPECT_NE(copied.get(), static_cast<IPDFObjectStore*>(store.get()));
    KPL::shared_ptr<IPDFReference> added = copied->addObject(I(5));
    // The new object exists in the clone's store only, so the source does not know its reference.
    EXPECT_FALSE(store->contains(added));
}

}  // namespace
}  // namespace interactivetest
