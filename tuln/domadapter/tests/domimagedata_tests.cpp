// The PostScript output's image data entries: arguments copied into the
// entry, completed with a file and digest, read back, replaced, dropped past
// the budget; the translator's wrappers turn failures into ioerror.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "colour.h"
#include "domimagedata.h"
#include "dompagejob.h"
#include "domtesthelpers.h"
#include "graphics.h"
#include "vmcore.h"

using namespace KPL;
using domadaptertest::PageJob;

namespace {

// The fixture's record points at arrays that are members of the fixture, while its colour record
// and outline are allocated in the context of job j. Both kinds stay owned by the fixture after a
// registration, which is what lets the tests change or count them from outside.
class DomImageDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        decode[0] = 0.25f;
        decode[1] = 0.5f;
        key[0] = 3;
        keyRange[0] = 4;
        args.kind = 1;
        args.components = 1;
        args.width[0] = 7;
        args.rows[0] = 9;
        args.decode = decode;
        args.colourKey = key;
        args.colourKeyRange = keyRange;
        // The record comes zeroed from the job's own allocator, then takes the current graphics
        // state's colour. TearDown therefore has two steps for it: colourRelease for what the
        // record holds, then memFree for the record itself, in that order.
        args.colour = static_cast<ColourRecord*>(memAllocZero(j.ctx(), sizeof(ColourRecord)));
        ASSERT_EQ(colourCopy(j.ctx(), args.colour, 0, &gsCurrent(j.ctx())->colour), 0);
        args.outline = pathNew(j.ctx(), 4);
        ASSERT_TRUE(args.outline);
    }
    void TearDown() override {
        colourRelease(j.ctx(), args.colour);
        memFree(j.ctx(), args.colour);
        pathRelease(j.ctx(), args.outline);
    }
    // A file object of the interpreter.
    VmValue file() const { return j.ctx()->stdinFile; }
    // The domAdd, domFetch and domFind functions report failure by throwing, and this turns the
    // throw into the number the exception carries. A body that returns normally gives 0, so a
    // refusal that fails to happen shows up as 0 against the expected code.
    int code(const std::function<void()>& body) {
        try {
            body();
        } catch (const IKPLError& e) {
            return e.getErrorCode();
        }
        return 0;
    }

    // Declared before j because j is built from its raw pointer: members are constructed in this
    // order and destroyed in reverse, so the factory outlives the job.
    shared_ptr<IKPLClassFactory> factory = test::makeFactory();
    PageJob j{DOM_PAINT_PSOUT, factory.get()};
    float decode[2];
    int32_t key[1], keyRange[1];
    ImageRecord args{};
};

TEST_F(DomImageDataTest, AnEntryKeepsItsOwnCopiesOfTheArguments) {
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 4, &args, nullptr, VM_NULL, 0), 0);
    // The caller's arrays change or go after registering.
    decode[0] = 9;
    // The entry was made with decode 0.25 and 0.5 and key 3. Overwriting the caller's arrays with
    // 9 separates a copy from a kept pointer, since the reads below must still give the old
    // values.
    key[0] = 9;
    ImageRecord out{};
    ASSERT_EQ(domGetImageDataEntryArgs(j.ctx(), 4, &out), 0);
    EXPECT_EQ(out.width[0], 7);
    EXPECT_EQ(out.rows[0], 9);
    ASSERT_TRUE(out.decode && out.colourKey && out.colourKeyRange && out.colour);
    EXPECT_NE(out.decode, args.decode);
    EXPECT_EQ(out.decode[0], 0.25f);
    EXPECT_EQ(out.decode[1], 0.5f);
    EXPECT_EQ(out.colourKey[0], 3);
    EXPECT_EQ(out.colourKeyRange[0], 4);
    EXPECT_NE(out.colour, args.colour);
    // The outline is the same path with one more reference.
    EXPECT_EQ(out.outline, args.outline);
    // One reference is the fixture's and one the entry's. Reading the arguments into out added
    // none, so out's outline is borrowed and must not be released by the reader. Freeing the
    // adapter state gives up the entry's reference and the count falls back to 1.
    EXPECT_EQ(args.outline->h.refs, 2);
    domFreeAdapterState(j.ctx());
    EXPECT_EQ(args.outline->h.refs, 1);
}

TEST_F(DomImageDataTest, AFileCompletesAnEntryAndCountsItsBytes) {
    const VmValue f = file();
    ASSERT_TRUE(vmIsType(f, VT_FILE));
    // The file is the interpreter's own and its count may start at any number, so later checks
    // compare with this starting value.
    const int32_t refs = vmObj(f)->refs;
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 4, &args, nullptr, VM_NULL, 0), 0);
    uint8_t digest[16];
    for (int i = 0; i < 16; ++i) digest[i] = uint8_t(i * 7);
    // Null arguments mark the second step: it finishes entry 4, which must already exist, with a
    // digest, a file and a byte count. The count of 1000 goes into the job's running total, and
    // the entry takes one reference to the file.
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 4, nullptr, digest, f, 1000), 0);
    EXPECT_EQ(j.state()->imageDataTotal, 1000u);
    EXPECT_EQ(vmObj(f)->refs, refs + 1);
    VmValue back = VM_NULL;
    ASSERT_EQ(domGetImageDataEntryFile(j.ctx(), 4, &back), 0);
    EXPECT_EQ(back, f);
    EXPECT_EQ(vmObj(f)->refs, refs + 1);  // handed back without a reference
    uint8_t got[16] = {};
    ASSERT_EQ(domGetImageDataEntryDigest(j.ctx(), 4, got), 0);
    EXPECT_EQ(std::memcmp(got, digest, 16), 0);
    // Arguments registered again replace the entry: its file and digest go.
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 4, &args, nullptr, VM_NULL, 0), 0);
    EXPECT_EQ(vmObj(f)->refs, refs);
    EXPECT_EQ(domGetImageDataEntryFile(j.ctx(), 4, &back), E_ioerror);
    EXPECT_EQ(domGetImageDataEntryDigest(j.ctx(), 4, got), E_ioerror);
}

TEST_F(DomImageDataTest, EntriesAreRefusedAsTheRulesSay) {
    const VmValue f = file();
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 4, &args, nullptr, VM_NULL, 0), 0);
    uint8_t got[16];
    ImageRecord out{};
    VmValue back = VM_NULL;
    // The optional arrays are cleared so that the component count of 1000 is the one thing to
    // object to, and so that the fixture's arrays of one and two elements are not offered as
    // holding 1000 components.
    ImageRecord tooMany = args;
    tooMany.components = 1000;
    tooMany.colourKey = nullptr;
    tooMany.colourKeyRange = nullptr;
    tooMany.decode = nullptr;
    const struct {
        const char* name;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"identifier 0", [&] { domAddImageDataEntry(j.ctx(), 0, &args, nullptr, VM_NULL, 0); }, 16},
        {"arguments with a file", [&] { domAddImageDataEntry(j.ctx(), 5, &args, nullptr, f, 0); }, 2},
        {"a file before arguments", [&] { domAddImageDataEntry(j.ctx(), 5, nullptr, nullptr, f, 10); }, 2},
        {"a file that is no file", [&] { domAddImageDataEntry(j.ctx(), 4, nullptr, nullptr, vmInt(3), 10); }, 2},
        {"more components than any space", [&] { domAddImageDataEntry(j.ctx(), 6, &tooMany, nullptr, VM_NULL, 0); },
         2},
        {"arguments of no entry", [&] { domFetchImageDataEntryArgs(j.ctx(), 5, &out); }, 2},
        {"a file not yet given", [&] { domFetchImageDataEntryFile(j.ctx(), 4, &back); }, 2},
        {"a digest not given", [&] { domFetchImageDataEntryDigest(j.ctx(), 4, got); }, 2},
        {"no output", [&] { domFetchImageDataEntryArgs(j.ctx(), 4, nullptr); }, 16},
        {"no table", [&] { domFindImageDataEntry(nullptr, 4); }, 16},
    };
    // Entry 4 has arguments but no file or digest, and 5 and 6 do not exist. The calls run in
    // order on this one table, so a refused call that left a partial entry 5 behind would change
    // the later case that asks for its arguments.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(code(c.call), c.code);
    }
    // A failed completion left the total alone.
    EXPECT_EQ(j.state()->imageDataTotal, 0u);
    // The wrappers answer ioerror with the text on the message output.
    EXPECT_EQ(domRegisterImageDataEntry(j.ctx(), 5, nullptr, nullptr, f, 10), E_ioerror);
    EXPECT_EQ(domGetImageDataEntryArgs(j.ctx(), 5, &out), E_ioerror);
    EXPECT_EQ(domGetImageDataEntryArgs(j.ctx(), 4, &out), 0);
}

TEST_F(DomImageDataTest, PastTheBudgetAPageDropsEveryEntryAndStartsAgain) {
    const VmValue f = file();
    // With a budget of 1500 the first file brings the total to 1000 and nothing is dropped. The
    // second brings it to 2000, and then both entries go, along with the image key 77, its
    // resource identifier 4 and its use count of 2.
    j.state()->imageDataBudget = 1500;
    for (uint32_t id : {4u, 5u}) ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), id, &args, nullptr, VM_NULL, 0), 0);
    ASSERT_TRUE(domJobSetImageResourceId(j.ctx(), 77, 4));
    j.state()->imageUses->counts[77] = 2;
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 4, nullptr, nullptr, f, 1000), 0);
    // Within the budget everything stays.
    EXPECT_FALSE(domDropImageDataOverBudget(j.ctx()));
    EXPECT_EQ(domJobFindImageResourceId(j.ctx(), 77), 4);
    ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 5, nullptr, nullptr, f, 1000), 0);
    EXPECT_TRUE(domDropImageDataOverBudget(j.ctx()));
    EXPECT_EQ(j.state()->imageDataTotal, 0u);
    ImageRecord out{};
    EXPECT_EQ(domGetImageDataEntryArgs(j.ctx(), 4, &out), E_ioerror);
    EXPECT_EQ(domGetImageDataEntryArgs(j.ctx(), 5, &out), E_ioerror);
    EXPECT_EQ(domJobFindImageResourceId(j.ctx(), 77), -1);
    EXPECT_EQ(domImageUseCount(j.ctx(), 77), 0u);
    // The tables themselves stay for the next page.
    EXPECT_EQ(domRegisterImageDataEntry(j.ctx(), 4, &args, nullptr, VM_NULL, 0), 0);
    // A budget of 0 MB: every page that cached anything drops it, a page that did not keeps nothing to drop.
    j.state()->imageDataBudget = 0;
    // The total is 0 here, because entry 4 has arguments and no file yet. A total equal to the
    // budget is not over it, so 0 against 0 drops nothing, while the single byte registered in the
    // loop below is enough to drop.
    EXPECT_FALSE(domDropImageDataOverBudget(j.ctx()));
    for (int page = 0; page < 2; ++page) {
        ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 6 + page, &args, nullptr, VM_NULL, 0), 0);
        ASSERT_EQ(domRegisterImageDataEntry(j.ctx(), 6 + page, nullptr, nullptr, file(), 1), 0);
        EXPECT_TRUE(domDropImageDataOverBudget(j.ctx()));
        EXPECT_EQ(j.state()->imageDataTotal, 0u);
    }
}

}  // namespace
