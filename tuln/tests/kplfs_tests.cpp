// The stream-backed file system: bindings, the two kinds of files, their
// seeks and truncation, and the device the interpreter opens them through.
#include <cstring>

#include "kplfs.h"
#include "kpltempstore.h"
#include "tulntest.h"

namespace KPL::test {
namespace {

class KPLFSTest : public BridgeTest {
protected:
    // Built over the session of the base fixture, whose temporary store also serves the tests
    // directly.
    CKPLFS fs{session()};

    // Reads from the file's present position to its end. The loop stops on 0 as well as on a
    // negative result, so a failed read looks like a short file.
    std::string readFile(IKPLFSFile* file) {
        std::string out;
        uint8_t buffer[7];  // small reads cross every boundary
        for (int32_t n; (n = file->read(buffer, sizeof buffer)) > 0;) out.append(reinterpret_cast<char*>(buffer), size_t(n));
        return out;
    }
    // The whole text has to be taken in one call; a partial write fails the test.
    void write(IKPLFSFile* file, const std::string& text) {
        ASSERT_EQ(file->write(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size())), int32_t(text.size()));
    }
};

TEST_F(KPLFSTest, ReadersOfABoundStreamHaveTheirOwnPositions) {
    ASSERT_TRUE(fs.setStreamForFile(memoryStream("0123456789"), "in.pdf"));
    EXPECT_TRUE(fs.hasStreamForFile("in.pdf"));
    IKPLFSFile* a = fs.open("in.pdf", KPLFS_READ);
    IKPLFSFile* b = fs.open("in.pdf", KPLFS_READ);
    ASSERT_TRUE(a && b);
    uint8_t buf[4];
    ASSERT_EQ(a->read(buf, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "0123");
    ASSERT_EQ(b->read(buf, 2), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 2), "01");
    // The first handle goes on at 4 although the second has read from 0 in between, so the
    // position belongs to the handle and not to the stream.
    EXPECT_EQ(readFile(a), "456789");
    EXPECT_EQ(fs.openFileCount(), 2u);
    fs.close(a);
    fs.close(b);
    EXPECT_EQ(fs.openFileCount(), 0u);
}

TEST_F(KPLFSTest, BindingsTable) {
    // Binding a null stream is refused and makes no entry.
    EXPECT_FALSE(fs.setStreamForFile(shared_ptr<IKPLStream>(), "x"));
    // Unbound names: read fails, write makes a temporary file read back later.
    EXPECT_EQ(fs.open("new.bin", KPLFS_READ), nullptr);
    EXPECT_EQ(fs.open("new.bin", KPLFS_READ | KPLFS_WRITE), nullptr);  // "r+" creates nothing
    IKPLFSFile* w = fs.open("new.bin", 26);                             // "w"
    ASSERT_TRUE(w);
    write(w, "written");
    fs.close(w);
    EXPECT_FALSE(fs.hasStreamForFile("new.bin"));  // a temporary object
    IKPLFSFile* r = fs.open("new.bin", KPLFS_READ);
    ASSERT_TRUE(r);
    EXPECT_EQ(readFile(r), "written");
    fs.close(r);
    // Writing over an input replaces the binding by a new file.
    fs.setStreamForFile(memoryStream("input"), "in.bin");
    IKPLFSFile* over = fs.open("in.bin", 26);
    ASSERT_TRUE(over);
    write(over, "new");
    fs.close(over);
    // The binding to the memory stream is gone, so the read below must come from the new temporary
    // file and give "new", not "input".
    EXPECT_FALSE(fs.hasStreamForFile("in.bin"));
    r = fs.open("in.bin", KPLFS_READ);
    EXPECT_EQ(readFile(r), "new");
    fs.close(r);
    // Rename, delete, names in byte order, clearing.
    EXPECT_TRUE(fs.renameFile("in.bin", "b.bin"));
    // The old name no longer exists after the first rename, so repeating it fails.
    EXPECT_FALSE(fs.renameFile("in.bin", "c.bin"));
    std::string name;
    std::vector<std::string> names;
    // nameAt returns false for the first index past the end, which ends the loop.
    for (size_t i = 0; fs.nameAt(i, name); ++i) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"b.bin", "new.bin"}));
    EXPECT_TRUE(fs.deleteFile("b.bin"));
    EXPECT_FALSE(fs.deleteFile("b.bin"));
    int64_t size = 0;
    EXPECT_TRUE(fs.status("new.bin", size));
    // The 7 bytes of "written", known although the file is closed.
    EXPECT_EQ(size, 7);
    EXPECT_FALSE(fs.status("b.bin", size));
    fs.clearStreams();
    EXPECT_FALSE(fs.nameAt(0, name));
}

TEST_F(KPLFSTest, AppendingToABoundOutputStartsAtItsEnd) {
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> writer;
    session()->getTempStore()->createTempStreams(reader, writer);
    writer->open();
    writer->write("abc", 3);
    ASSERT_TRUE(fs.setStreamForFile(writer, "out.pdf"));
    IKPLFSFile* a = fs.open("out.pdf", 12);  // "a": the stream is not reopened
    ASSERT_TRUE(a);
    write(a, "def");
    // Closing the handle leaves the bound stream open: its owner closes it afterwards. Three bytes
    // were there before, and the appended three must follow them.
    fs.close(a);
    writer->close();
    EXPECT_EQ(readAll(reader), "abcdef");
}

TEST_F(KPLFSTest, SeekingBackInAStreamThatCannotSeekReopensIt) {
    // A flate stream over memory cannot seek; going back reopens and skips forward.
    std::string text(30000, 'x');
    // The letters repeat every 26 bytes, so a wrong position shows in the bytes read. Offset 12345
    // has remainder 21 and must give "vwx".
    for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
    shared_ptr<IRAInputStream> reader;
    shared_ptr<IOutputStream> raw;
    session()->getTempStore()->createTempStreams(reader, raw);
    raw->open();
    shared_ptr<IOutputStream> deflate = IOutputStream::createToFlateCompressed(f(), raw, 6, false);
    deflate->open();
    deflate->write(text.data(), uint32_t(text.size()));
    deflate->close();
    raw->close();
    reader->open();
    shared_ptr<IInputStream> inflated = IInputStream::createFromFlateCompressed(f(), reader, false);
    fs.setStreamForFile(inflated, "z.bin");
    IKPLFSFile* file = fs.open("z.bin", KPLFS_READ);
    ASSERT_TRUE(file);
    // Seeking to the end has to find the length of the inflated data, 30000 bytes, not that of the
    // compressed data.
    EXPECT_EQ(file->seek(0, 2), int64_t(text.size()));
    EXPECT_EQ(file->seek(12345, 0), 12345);
    uint8_t b[3];
    ASSERT_EQ(file->read(b, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), text.substr(12345, 3));
    // The read has moved the position to 12348, so 10 back is 12338. Its remainder by 26 is 14,
    // and the bytes there are "opq".
    EXPECT_EQ(file->seek(-10, 1), 12338);
    ASSERT_EQ(file->read(b, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 3), text.substr(12338, 3));
    // An unknown origin is refused, and so is truncating a file opened for reading.
    EXPECT_EQ(file->seek(0, 7), -1);
    EXPECT_EQ(file->truncate(5), -1);
    fs.close(file);
}

TEST_F(KPLFSTest, TemporaryFilesShareOnePositionAndTruncateOnlyToZeroOrMore) {
    IKPLFSFile* f = fs.open("t.bin", 27);  // "w+"
    ASSERT_TRUE(f);
    write(f, "0123456789");
    // Position 2 plus three bytes read is 5, where the write then replaces "56" by "XY". With
    // separate read and write positions the result would differ.
    EXPECT_EQ(f->seek(2, 0), 2);
    uint8_t b[3];
    ASSERT_EQ(f->read(b, 3), 3);
    write(f, "XY");  // at the shared position 5
    EXPECT_EQ(f->seek(0, 0), 0);
    EXPECT_EQ(readFile(f), "01234XY789");
    // Cutting a file to a smaller size other than zero is refused. The present size 10 is
    // accepted, 12 lengthens the file and 0 empties it.
    EXPECT_EQ(f->truncate(4), -1);
    EXPECT_EQ(f->truncate(10), 0);
    EXPECT_EQ(f->truncate(12), 0);
    EXPECT_EQ(f->seek(0, 2), 12);
    EXPECT_EQ(f->truncate(0), 0);
    EXPECT_EQ(f->seek(0, 2), 0);
    // The position is 0 after the emptying and the seek, so the file holds this text alone.
    write(f, "again");
    fs.close(f);
    IKPLFSFile* r = fs.open("t.bin", KPLFS_READ);
    EXPECT_EQ(readFile(r), "again");
    EXPECT_EQ(r->truncate(0), -1);  // read-only
    EXPECT_EQ(r->write(reinterpret_cast<const uint8_t*>("x"), 1), -1);
    fs.close(r);
}

TEST_F(KPLFSTest, FilesStillOpenGoWithTheFileSystem) {
    // Allocated by hand so that it can be destroyed while two files are open, one over a bound
    // stream and one temporary. The handles are never closed; the file system owns them.
    auto* own = new CKPLFS(session());
    own->setStreamForFile(memoryStream("abc"), "a");
    ASSERT_TRUE(own->open("a", KPLFS_READ));
    ASSERT_TRUE(own->open("b", 26));
    delete own;  // no leak, no use of the session afterwards
}

}  // namespace
}  // namespace KPL::test
