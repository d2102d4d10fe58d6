// The distill job's comment and page-selection operators over a real
// interpreter: comments reach the callback, earlier definitions run and come
// back, one-character keys are left alone, and pages are wanted against the
// job record's range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "distcomments.h"
#include "harness.h"
#include "kplerror.h"
#include "orvojob.h"
#include "vmcore.h"

namespace {

using KPL::KPLSysString;

// Runs when the interpreter frees a host object. The pointer is cleared before the release, so a
// second run over the same block finds null and the reference is dropped once.
int freeHost(VmContext*, void* block, VmConfig*, size_t) {
    auto* host = static_cast<KPL::OrvoHostObject*>(block);
    if (KPL::IRCObject* o = host->object) {
        host->object = nullptr;
        o->release();
    }
    return 0;
}

vmtest::JobOptions options() {
    vmtest::JobOptions o;
    o.setup = [](VmConfig* cfg) { cfg->userTypeFreeHook1 = freeHost; };
    return o;
}

class Callback : public DeziRoze::IDistCommentCallback {
public:
    std::vector<KPLSysString> getCommentKeys() override {
        if (failKeys) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
        return keys;
    }
    void handleComment(const KPLSysString& text) override {
        if (failComment) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED);
        comments.emplace_back(text.data(), text.size());
    }
    std::vector<KPLSysString> keys;
    std::vector<std::string> comments;
    bool failKeys = false, failComment = false;
};

// Owns one interpreter whose global state points at priv as its host job, and checks on
// destruction that the block count is back at its starting value.
class Ops {
public:
    Ops() : base(vmLeakedBlocks()), job(new vmtest::Job(options())) { job->ctx->g->hostJob = &priv; }
    ~Ops() {
        // priv belongs to this object, not to the context, so the context lets go of it before it
        // is torn down.
        job->ctx->g->hostJob = nullptr;
        delete job;
        EXPECT_EQ(vmLeakedBlocks() - base, 0) << "blocks were left when the context ended";
    }
    // Runs code and answers either the operand stack as text or, when an error was reported, its
    // bare name. With "Error: typecheck;" at position 0 the semicolon is at 16, so 16 - 0 - 7 = 9
    // characters are taken. Definitions last from call to call; stack and messages do not.
    std::string eval(const std::string& code) {
        job->clearStack();
        job->messages.clear();
        job->run(code);
        const std::string s = job->stack();
        job->clearStack();
        const std::string& m = job->messages;
        const size_t at = m.find("Error: ");
        if (at == std::string::npos) return s;
        const size_t end = m.find(';', at);
        return m.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
    }
    VmContext* ctx() { return job->ctx; }
    // Members are initialised in declaration order, so base must stay above job: the count has to
    // be taken before the context allocates anything.
    int64_t base;
    KPL::OrvoPrivate priv{};
    vmtest::Job* job;
};

KPL::shared_ptr<Callback> makeCallback(std::vector<KPLSysString> keys) {
    KPL::shared_ptr<Callback> c(new KPL::CRCObjectSingle<Callback>());
    c->keys = std::move(keys);
    return c;
}

TEST(DistComments, CommentsReachTheCallbackAndEarlierDefinitionsComeBack) {
    Ops o;
    // The percent sign is not part of the name defined: "%Title" makes Title. "X" and the empty
    // key are the ones too short to make a procedure.
    auto cb = makeCallback({"%Title", "X", "%Creator", ""});
    ASSERT_TRUE(DeziRoze::installCommentOperators(o.ctx(), cb));
    EXPECT_EQ(o.eval("/Title { /seen exch def } def /X 1 def"), "");
    EXPECT_EQ(o.eval("OrvoBeginCommentDict"), "");
    // The comment procedures are in the current dictionary; a one-character key makes none.
    EXPECT_EQ(o.eval("/Title load length /Creator load length X"), "2 2 1");
    // A count of 0 shows that both operands were consumed: the earlier Title took its string into
    // seen, and Creator, with no earlier definition, left nothing behind.
    EXPECT_EQ(o.eval("(My Title) Title (Me) Creator count"), "0");
    ASSERT_EQ(cb->comments.size(), 2u);
    EXPECT_EQ(cb->comments[0], "My Title");
    EXPECT_EQ(cb->comments[1], "Me");
    // The earlier Title ran with the comment as its operand.
    EXPECT_EQ(o.eval("seen"), "(My Title)");
    EXPECT_EQ(o.eval("OrvoEndCommentDict"), "");
    // Title is the earlier procedure again, Creator had none and is gone, X is untouched.
    EXPECT_EQ(o.eval("(again) Title seen /Creator where X"), "(again) false 1");
    // Still two, because the restored Title no longer reports to the callback.
    EXPECT_EQ(cb->comments.size(), 2u);
    // Operand checks.
    EXPECT_EQ(o.eval("(a) OrvoGetComment"), "stackunderflow");
    // The string comes first and the name on top; here the lower operand has the wrong type, in
    // the next check the upper one.
    EXPECT_EQ(o.eval("1 /Title OrvoGetComment"), "typecheck");
    EXPECT_EQ(o.eval("(a) (b) OrvoGetComment"), "typecheck");
    // Callback errors are written out and answer undefined.
    cb->failComment = true;
    EXPECT_EQ(o.eval("(a) /Other OrvoGetComment"), "undefined");
    // eval empties the messages before each run, so this text comes from the failed callback just
    // above.
    EXPECT_NE(o.job->messages, "");
    cb->failKeys = true;
    EXPECT_EQ(o.eval("OrvoBeginCommentDict"), "undefined");
    EXPECT_EQ(o.eval("OrvoEndCommentDict"), "undefined");
    EXPECT_FALSE(DeziRoze::installCommentOperators(o.ctx(), nullptr));
    EXPECT_FALSE(DeziRoze::installCommentOperators(nullptr, cb));
}

// A last page of 0 sets no upper limit: with {3, 0} page 1000000 is wanted. Only a page above the
// last asks to skip the rest; page 2 below a first page of 3 is merely unwanted, as later pages
// may still qualify.
TEST(DistComments, PagesAgainstTheJobRange) {
    struct Case {
        uint64_t first, last;
        std::string code;
        std::string expected;
    };
    const Case cases[] = {
        {0, 5, "5 OrvoIsPageWanted OrvoSkipRestOfJob", "true false"},
        {0, 5, "6 OrvoIsPageWanted OrvoSkipRestOfJob", "false true"},
        {3, 0, "2 OrvoIsPageWanted OrvoSkipRestOfJob", "false false"},
        {3, 0, "3 OrvoIsPageWanted 1000000 OrvoIsPageWanted", "true true"},
        {2, 4, "1 OrvoIsPageWanted 3 OrvoIsPageWanted 4.0 OrvoIsPageWanted", "false true true"},
        // Pages compare unsigned: a negative page is above any last page.
        {0, 5, "-1 OrvoIsPageWanted OrvoSkipRestOfJob", "false true"},
        {0, 0, "OrvoIsPageWanted", "stackunderflow"},
        {0, 0, "(1) OrvoIsPageWanted", "typecheck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A new interpreter for each case keeps the skip state of one from reaching the next.
        Ops o;
        o.priv.firstPage = c.first;
        o.priv.lastPage = c.last;
        ASSERT_TRUE(DeziRoze::installPageSelectionOperators(o.ctx()));
        EXPECT_EQ(o.eval(c.code), c.expected);
    }
    Ops o;
    ASSERT_TRUE(DeziRoze::installPageSelectionOperators(o.ctx()));
    // Without a host job there is no range to compare with: the page is not wanted, yet the job is
    // not told to skip either.
    o.job->ctx->g->hostJob = nullptr;
    EXPECT_EQ(o.eval("1 OrvoIsPageWanted OrvoSkipRestOfJob"), "false false");
}

TEST(DistComments, RemovingTheJobOperatorsKeepsGetComment) {
    Ops o;
    ASSERT_TRUE(DeziRoze::installCommentOperators(o.ctx(), makeCallback({"%Title"})));
    ASSERT_TRUE(DeziRoze::installPageSelectionOperators(o.ctx()));
    // Leaves one boolean per name in array order, so the last one is OrvoGetComment, the sole
    // operator that outlives the removal.
    const std::string known =
        "[/OrvoIsPageWanted /OrvoSkipRestOfJob /OrvoBeginCommentDict /OrvoEndCommentDict /OrvoGetComment] "
        "{systemdict exch known} forall";
    EXPECT_EQ(o.eval(known), "true true true true true");
    ASSERT_TRUE(DeziRoze::removeJobOperators(o.ctx()));
    EXPECT_EQ(o.eval(known), "false false false false true");
    EXPECT_FALSE(DeziRoze::removeJobOperators(nullptr));
}

}  // namespace
