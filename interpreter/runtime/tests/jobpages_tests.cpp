// The job's output page numbers and keep-page answers.
#include <gtest/gtest.h>

#include "harness.h"
#include "vmpar.h"

namespace {

TEST(JobPages, NumbersStartAtTheBaseAndAdvanceWithKeptPages) {
    vmtest::Job job;
    VmContext* ctx = job.ctx;
    // Every plane of the first page asks: all get the base.
    EXPECT_EQ(jobPageNumber(ctx), 1);
    EXPECT_EQ(jobPageNumber(ctx), 1);
    EXPECT_EQ(jobKeepPage(ctx), 1);
    EXPECT_EQ(jobPageNumber(ctx), 2);
    EXPECT_EQ(jobKeepPage(ctx), 1);
    EXPECT_EQ(jobKeepPage(ctx), 1);
    EXPECT_EQ(jobPageNumber(ctx), 4);
    // A new output installed restarts at the base.
    jobRestartPageNumbers(ctx);
    EXPECT_EQ(jobPageNumber(ctx), 1);
    // Pages kept before numbering starts do not count.
    jobRestartPageNumbers(ctx);
    EXPECT_EQ(jobKeepPage(ctx), 1);
    EXPECT_EQ(jobPageNumber(ctx), 1);
}

TEST(JobPages, TheJobAnOutputDeviceSetIsUsed) {
    vmtest::Job job;
    VmContext* ctx = job.ctx;
    EXPECT_EQ(jobPageNumber(ctx), 1);
    VmJobRecord j{};
    j.band = -1;
    j.basePage = 7;
    parSetJob(ctx, &j);
    EXPECT_EQ(jobRecord(ctx), &j);
    EXPECT_EQ(jobPageNumber(ctx), 7);
    EXPECT_EQ(jobKeepPage(ctx), 1);
    EXPECT_EQ(jobPageNumber(ctx), 8);
    EXPECT_EQ(j.pageOffset, 1);
    parSetJob(ctx, nullptr);
    // The context's own numbering went on where it was.
    EXPECT_EQ(jobPageNumber(ctx), 1);
}

TEST(JobPages, WithoutAThreadRecordThereIsNoPageNumber) {
    vmtest::Job job;
    VmContext* ctx = job.ctx;
    VmThreadRecord* thread = ctx->thread;
    ctx->thread = nullptr;
    EXPECT_EQ(jobPageNumber(ctx), -1);
    EXPECT_EQ(jobKeepPage(ctx), 0);
    EXPECT_EQ(jobRecord(ctx), nullptr);
    jobRestartPageNumbers(ctx);
    ctx->thread = thread;
    EXPECT_EQ(jobPageNumber(nullptr), -1);
}

}  // namespace
