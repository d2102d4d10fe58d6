// The temporary store: memory first, a private spill file beyond the limit.
#include <climits>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's heap, in its run-time library (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "csession.h"
#include "kplsession.h"
#include "kpltempstore.h"
#include "streamtestutil.h"

using namespace KPL;
using namespace streamtest;

namespace {

// The open descriptors of this process that point into the directory.
std::vector<std::string> openFilesIn(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[PATH_MAX];
            std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (std::string(target).rfind(dir + "/", 0) == 0) out.push_back(target);
        }
        closedir(d);
    }
    return out;
}

class TempStoreTest : public ::testing::Test {
protected:
    shared_ptr<IKPLClassFactory> factory = makeFactory();
    TempDir dir;
    CTempStoreSettings small() {
        CTempStoreSettings s;
        s.blockSize = 4096;
        s.memoryLimit = 4 * 4096;
        s.diskLimit = 0;
        return s;
    }
};

TEST_F(TempStoreTest, StreamsReadBackWhatWasWritten) {
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(factory.get(), dir.path(), CTempStoreSettings());
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    ASSERT_TRUE(reader && writer);
    EXPECT_EQ(writer->write("x"), -1) << "the writer must be opened first";
    writer->open();
    writer->completeWriteOrThrow("hello ");
    writer->completeWriteOrThrow("temporary store");
    writer->close();
    writer.reset();  // the reader keeps the object
    ASSERT_TRUE(reader->tryOpen());
    EXPECT_EQ(reader->getLength(), 21);
    char buf[21];
    ASSERT_TRUE(reader->completeRead(buf, 21));  // one read of the written length
    EXPECT_EQ(std::string(buf, 21), "hello temporary store");
    EXPECT_TRUE(reader->atEnd());
}

// An object of n blocks written and dropped.
void writeAndDrop(IKPLTempStore* store, size_t bytes) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    store->createTempStreams(reader, writer);
    writer->open();
    const std::vector<uint8_t> data(bytes, 0x5a);
    writer->completeWriteOrThrow(data.data(), uint32_t(data.size()));
    writer->close();
}

// Blocks an object gave back are kept for the next one (its data go to memory
// already mapped), never more than the memory limit holds together with the
// live blocks: heap bytes in use stay when an object goes, do not grow when
// the next one of the same size is written, and drop once live and kept
// blocks would pass the limit.
TEST_F(TempStoreTest, ReleasedBlocksAreKeptForTheNextObjectWithinTheMemoryLimit) {
    constexpr size_t kBlock = 64u << 10, kBlocks = 32;
    CTempStoreSettings s;
    s.blockSize = uint32_t(kBlock);
    s.memoryLimit = kBlocks * kBlock;
    s.diskLimit = 0;
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(factory.get(), dir.path(), s);
    // Heap bytes in use (the sanitizer's own heap in a sanitised build).
    const auto inUse = [] {
#if defined(__SANITIZE_ADDRESS__)
        return int64_t(__sanitizer_get_current_allocated_bytes());
#else
        return int64_t(mallinfo2().uordblks);
#endif
    };
    const int64_t before = inUse();
    writeAndDrop(store.get(), kBlocks * kBlock);
    const int64_t kept = inUse() - before;
    EXPECT_GE(kept, int64_t(kBlocks * kBlock) * 9 / 10) << "the released blocks are kept";
    writeAndDrop(store.get(), kBlocks * kBlock);
    EXPECT_LE(inUse() - before, kept + int64_t(kBlock)) << "the next object takes the kept blocks";
    // A smaller limit: a store may keep at most its limit's worth.
    s.memoryLimit = 4 * kBlock;
    shared_ptr<IKPLTempStore> small = IKPLTempStore::create(factory.get(), dir.path(), s);
    const int64_t smallBefore = inUse();
    writeAndDrop(small.get(), kBlocks * kBlock);  // four in memory, the rest spilled
    EXPECT_LE(inUse() - smallBefore, int64_t(4 * kBlock) + int64_t(kBlock));
    EXPECT_TRUE(openFilesIn(dir.path()).size() <= 1);
}

TEST_F(TempStoreTest, SpillsPastItsMemoryLimitAndLeavesNothingBehind) {
    std::vector<uint8_t> bytes = pattern(200000);  // far past the 16 KiB in memory
    {
        shared_ptr<IKPLTempStore> store = IKPLTempStore::create(factory.get(), dir.path(), small());
        shared_ptr<IKPLTempStoreObject> a = store->createTempObject();
        shared_ptr<IKPLTempStoreObject> b = store->createTempObject();
        EXPECT_NE(a->getId(), b->getId());
        shared_ptr<IRAOutputStream> wa = a->createWriter();
        shared_ptr<IRAOutputStream> wb = b->createWriter();
        wa->open();
        wb->open();
        for (size_t off = 0; off < bytes.size(); off += 3001) {  // interleaved, odd-sized writes
            uint32_t n = uint32_t(std::min<size_t>(3001, bytes.size() - off));
            ASSERT_TRUE(wa->completeWrite(bytes.data() + off, n));
            ASSERT_TRUE(wb->completeWrite(bytes.data() + bytes.size() - off - n, n));
        }
        wa->close();
        wb->close();
        // The spill file is open, private and already unlinked.
        std::vector<std::string> open = openFilesIn(dir.path());
        ASSERT_EQ(open.size(), 1u);
        EXPECT_NE(open[0].find("(deleted)"), std::string::npos) << open[0];
        EXPECT_TRUE(dir.files().empty());
        shared_ptr<IRAInputStream> ra = a->createReader();
        ASSERT_TRUE(ra->tryOpen());
        EXPECT_EQ(readAll(*ra, 5000), bytes);
        ASSERT_TRUE(ra->setPos(150001));
        EXPECT_EQ(ra->readByte(), bytes[150001]);
        shared_ptr<IRAInputStream> rb = b->createReader();
        ASSERT_TRUE(rb->tryOpen());
        std::vector<uint8_t> gotB = readAll(*rb, 4096);
        ASSERT_EQ(gotB.size(), bytes.size());
        // b was written block by block from the end: compare the blocks.
        for (size_t off = 0, back = bytes.size(); off < bytes.size(); off += 3001) {
            size_t n = std::min<size_t>(3001, bytes.size() - off);
            back -= n;
            ASSERT_TRUE(std::equal(gotB.begin() + off, gotB.begin() + off + n, bytes.begin() + back));
        }
        // A reused slot never shows another object's bytes: a gap reads as zeros.
        a.reset();
        ra.reset();
        shared_ptr<IKPLTempStoreObject> c = store->createTempObject();
        shared_ptr<IRAInputOutputStream> rw = c->createReaderWriter();
        rw->open();
        ASSERT_TRUE(rw->setPos(100000));
        rw->completeWriteOrThrow("end");
        ASSERT_TRUE(rw->setPos(0));
        std::vector<uint8_t> gotC = readAll(*rw);
        ASSERT_EQ(gotC.size(), 100003u);
        EXPECT_TRUE(std::all_of(gotC.begin(), gotC.begin() + 100000, [](uint8_t v) { return v == 0; }));
    }
    EXPECT_TRUE(openFilesIn(dir.path()).empty()) << "the spill file is closed with the store";
    EXPECT_TRUE(dir.files().empty());
}

TEST_F(TempStoreTest, DiskLimitIsEnforced) {
    CTempStoreSettings s = small();
    s.diskLimit = 2 * 4096;
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(factory.get(), dir.path(), s);
    shared_ptr<IRAOutputStream> w = store->createTempObject()->createWriter();
    w->open();
    std::vector<uint8_t> bytes = pattern(6 * 4096);  // fits: 4 blocks in memory, 2 on disk
    EXPECT_TRUE(w->completeWrite(bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(errorCode([&] { w->completeWrite(bytes.data(), 1); }), KPL_ERR_IO) << "one byte more is too much";
}

TEST_F(TempStoreTest, AFullStoreTakesWritesAgainOnceSpaceIsFreed) {
    CTempStoreSettings s = small();
    s.memoryLimit = 0;
    s.diskLimit = 2 * 4096;
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(factory.get(), dir.path(), s);
    std::vector<uint8_t> bytes = pattern(2 * 4096);
    shared_ptr<IKPLTempStoreObject> first = store->createTempObject();
    shared_ptr<IRAOutputStream> w1 = first->createWriter();
    w1->open();
    ASSERT_TRUE(w1->completeWrite(bytes.data(), uint32_t(bytes.size())));
    shared_ptr<IKPLTempStoreObject> second = store->createTempObject();
    shared_ptr<IRAOutputStream> w2 = second->createWriter();
    w2->open();
    EXPECT_EQ(errorCode([&] { w2->completeWrite(bytes.data(), 100); }), KPL_ERR_IO) << "the store is full";
    w1.reset();
    first.reset();
    ASSERT_TRUE(w2->completeWrite(bytes.data(), 100)) << "the first object's blocks are free again";
    w2->close();
    shared_ptr<IRAInputStream> r = second->createReader();
    r->open();
    EXPECT_EQ(readAll(*r), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 100));
}

TEST_F(TempStoreTest, RandomAccessCopyOfASequentialStream) {
    std::vector<uint8_t> bytes = pattern(70000);
    shared_ptr<IKPLTempStore> store = IKPLTempStore::create(factory.get(), dir.path(), small());
    shared_ptr<IInputStream> seq = IInputStream::createSubfile(
        factory.get(), IInputStream::createSubfile(factory.get(), memoryInput(factory.get(), bytes), 0, 70000), 0,
        70000);
    shared_ptr<IRAInputStream> copy = store->makeRandomAccessCopy(seq);
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->isOpen());
    EXPECT_EQ(copy->getPos(), 0);
    EXPECT_EQ(copy->getLength(), 70000);
    EXPECT_FALSE(seq->isOpen()) << "a stream the copy opened is closed again";
    EXPECT_EQ(readAll(*copy), bytes);
    shared_ptr<IInputStream> clone = IInputStream::cloneStream(copy, factory.get());
    ASSERT_TRUE(clone && clone->tryOpen());
    EXPECT_EQ(readAll(*clone), bytes);
}

TEST_F(TempStoreTest, SessionsMakeTheirStoreInTheirDirectory) {
    // With the process-wide maker installed, and without it: a session of a
    // factory with the stream classes makes its store through the factory.
    const KPLTempStoreMaker installed = getTempStoreMaker();
    for (bool withMaker : {true, false}) {
        SCOPED_TRACE(withMaker ? "installed maker" : "no installed maker");
        if (withMaker)
            installTempStoreMaker();
        else
            setTempStoreMaker(nullptr);
        const std::string sub = dir.path() + (withMaker ? "/sub" : "/own");
        shared_ptr<ISession> session = createSession(factory.get());
        ASSERT_TRUE(session->setTempDirectory(sub));
        session->setTempStoreSettings(4096, 0, 4096);
        shared_ptr<IKPLTempStore> store;
        EXPECT_EQ(errorCode([&] { store = session->getTempStore(); }), 0);
        ASSERT_TRUE(store);
        EXPECT_EQ(store, session->getTempStore());
        shared_ptr<IRAInputStream> r;
        shared_ptr<IOutputStream> w;
        store->createTempStreams(r, w);
        w->open();
        std::vector<uint8_t> bytes = pattern(20000);
        ASSERT_TRUE(w->completeWrite(bytes.data(), uint32_t(bytes.size())));
        EXPECT_EQ(openFilesIn(sub).size(), 1u) << "spilled into the session's directory";
        w->close();
        r->open();
        EXPECT_EQ(readAll(*r), bytes);
        // The root object's own session (a CSession over the factory) alike.
        EXPECT_TRUE(makeObject<CSession>(factory.get())->getTempStore());
    }
    setTempStoreMaker(installed);
}

TEST_F(TempStoreTest, MakeRandomAccessStreamNeedsASession) {
    std::vector<uint8_t> bytes = pattern(100);
    shared_ptr<IInputStream> ra = memoryInput(factory.get(), bytes);
    EXPECT_EQ(makeRandomAccessStream(factory.get(), ra), ra) << "a seekable stream is itself";
    shared_ptr<IInputStream> seq = IInputStream::createFromFlateCompressed(factory.get(), ra);
    EXPECT_EQ(errorCode([&] { makeRandomAccessStream(factory.get(), seq); }), KPL_ERR_BAD_ARGUMENTS);
    EXPECT_EQ(errorCode([&] { makeRandomAccessStream(nullptr, ra); }), KPL_ERR_BAD_ARGUMENTS);
}

}  // namespace
