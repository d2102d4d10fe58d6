// The %ram% device, read-only trees and the adapter of devices the embedding
// implements, through the file and device operators.
#include <gtest/gtest.h>

#include <cstring>

#include "fakehost.h"
#include "harness.h"

using vmtest::Job;
using vmtest::JobOptions;

namespace {

RomEntry gRomFiles[3];
RomDir gRomSub{0, nullptr};
RomDir gRomRoot{3, gRomFiles};
const RomDir* const gRomRoots[] = {&gRomRoot, nullptr};

struct Devices {
    vmtest::FakeHost host, other;
    IODevice table[5];
    Job* job;
    Devices() {
        gRomFiles[0].name = "a.txt";
        gRomFiles[0].size = 5;
        gRomFiles[0].data = "hello";
        gRomFiles[1].name = "sub";
        gRomFiles[1].isDirectory = 1;
        gRomFiles[1].data = &gRomSub;
        gRomFiles[2].name = "ten";
        gRomFiles[2].size = 10;
        gRomFiles[2].data = "0123456789";
        table[0] = IODevice{"%ram%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs};
        table[1] = IODevice{"%rom%", reinterpret_cast<const char*>(gRomRoots), nullptr, nullptr, 0x100, -1, &romDeviceProcs};
        table[2] = IODevice{"%host%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs};
        table[3] = IODevice{"%other%", "", &other.record, nullptr, 1, -1, &hostFsDeviceProcs};
        table[4] = IODevice{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr};
        JobOptions o;
        o.devices = table;
        job = new Job(o);
    }
    ~Devices() { delete job; }
    std::string run(const std::string& text) {
        job->clearStack();
        job->messages.clear();
        job->run(text);
        return job->stack();
    }
};

TEST(RamDevice, Cases) {
    Devices d;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"(%ram%f) (w) file dup (abc) writestring closefile (%ram%f) (r) file 10 string readstring", "(abc) false"},
        {"(%ram%f) (a) file dup (de) writestring closefile (%ram%f) status", "1 5 0 0 true"},
        {"(%ram%f) (r) file dup 2 setfileposition read pop", "99"},
        {"(%ram%d/x) (w) file closefile (%ram%d) status", "false"},
        {"{ (%ram%d) (r) file } stopped $error /errorname get", "(%ram%d) (r) true /invalidfileaccess"},
        {"{ (%ram%d/x/y) (r) file } stopped pop pop pop $error /errorname get", "/invalidfileaccess"},
        {"{ (%ram%f/y) (w) file } stopped pop pop pop $error /errorname get", "/invalidfileaccess"},
        {"(%ram%f) (%ram%g) renamefile (%ram%g) status { pop pop pop } if (%ram%f) status", "1 false"},
        {"(%ram%d) deletefile (%ram%d/x) status", "false"},
        {"{ (%ram%nofile) (r) file } stopped pop pop pop $error /errorname get", "/undefinedfilename"},
        {"(%ram%*) { dup length string copy } 100 string filenameforall", "(%ram%g)"},
    };
    for (const auto& c : cases) EXPECT_EQ(d.run(c.text), c.stack) << c.text << "\n" << d.job->messages;
}

TEST(RamDevice, LargeFilesAndOpenReadersKeepTheirData) {
    Devices d;
    EXPECT_EQ(d.run("(%ram%big) (w) file dup 70000 string writestring closefile (%ram%big) status"), "137 70000 0 0 true");
    EXPECT_EQ(d.run("(%ram%v) (w) file dup (old) writestring closefile (%ram%v) (r) file "
                    "(%ram%v) (w) file dup (new!) writestring closefile 10 string readstring"),
              "(old) false");
    EXPECT_EQ(d.run("(%ram%gap) (w+) file dup 5 setfileposition dup (x) writestring dup 0 setfileposition "
                    "6 string readstring pop exch closefile"),
              "(\\000\\000\\000\\000\\000x)");
}

// Entries move when their directory's array grows or shrinks; the open
// files, the children and the names must follow them.
TEST(RamDevice, EntriesFollowTheirArraysAndDeletedFilesStayReadable) {
    Devices d;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        // A directory deleted while a file below it is open: the file reads on.
        {"(%ram%dir/sub/f) (w) file dup (kept) writestring closefile (%ram%dir/sub/f) (r) file "
         "(%ram%dir) deletefile (%ram%dir/sub/f) status exch 10 string readstring",
         "false (kept) false"},
        // Many siblings added and removed around an open writer: it still writes into its own file.
        {"(%ram%m/a) (w) file 0 1 40 { (%ram%m/x00) dup length string copy dup 8 3 index 10 idiv 48 add put "
         "dup 9 3 index 10 mod 48 add put (w) file closefile pop } for "
         "(%ram%m/x00) deletefile (%ram%m/x07) deletefile dup (data) writestring closefile "
         "(%ram%m/a) status pop pop pop exch pop 0 (%ram%m/*) { pop 1 add } 100 string filenameforall (%ram%m/x07) status",
         "4 40 false"},
        {"(%ram%t/f) (w) file closefile { (%ram%t/f/g) status } stopped pop pop $error /errorname get", "/invalidfileaccess"},
        // Rename onto a file replaces it; onto a directory is refused.
        {"(%ram%r1) (w) file dup (one) writestring closefile (%ram%r2) (w) file dup (second) writestring closefile "
         "(%ram%r1) (%ram%r2) renamefile (%ram%r2) (r) file 10 string readstring pop (%ram%r1) status",
         "(one) false"},
        {"(%ram%rd/x) (w) file closefile (%ram%r2) (w) file closefile { (%ram%r2) (%ram%rd) renamefile } stopped "
         "pop pop pop $error /errorname get (%ram%r2) status { pop pop pop pop true } if (%ram%rd/x) status { pop pop pop pop true } if",
         "/invalidfileaccess true true"},
        // A renamed file that is open is still the same file: what it writes shows under the new name.
        {"(%ram%o1) (w) file (%ram%pad) (w) file closefile (%ram%o1) (%ram%o2) renamefile dup (late) writestring "
         "closefile (%ram%o2) (r) file 10 string readstring",
         "(late) false"},
        // A writer whose entry moved when a sibling before it went.
        {"(%ram%z/a) (w) file closefile (%ram%z/b) (w) file (%ram%z/a) deletefile dup (bb) writestring closefile "
         "(%ram%z/b) status pop pop pop exch pop 0 (%ram%z/*) { pop 1 add } 100 string filenameforall",
         "2 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(d.run(c.text), c.stack) << c.text << "\n" << d.job->messages;
}

// Blocks released by a deleted or shortened file come back for the next one,
// zeroed, and reading across block borders gives the bytes written there.
TEST(RamDevice, BlockChainsAcrossBordersAndReusedBlocks) {
    Devices d;
    // 200,000 bytes of a pattern, read back at positions around the borders.
    d.run("(%ram%p) (w) file 0 1 199999 { 2 copy 251 mod write pop } for closefile");
    EXPECT_EQ(d.run("(%ram%p) status"), "391 200000 0 0 true");
    const std::string want = "[" + std::to_string(65534 % 251) + " " + std::to_string(65535 % 251) + " " +
                             std::to_string(65536 % 251) + " " + std::to_string(131071 % 251) + " " +
                             std::to_string(131072 % 251) + " " + std::to_string(199999 % 251) + "]";
    EXPECT_EQ(d.run("(%ram%p) (r) file [ exch [ 65534 65535 65536 131071 131072 199999 ] "
                    "{ 1 index exch setfileposition dup read pop exch } forall pop ]"),
              want);
    // Enumerating below a file is the lookup's error; a missing directory has nothing.
    IODevice* ram = fsFindDevice(d.job->ctx, "%ram%");
    ASSERT_NE(ram, nullptr);
    EXPECT_EQ(ramDeviceProcs.enumerate(d.job->ctx, ram, 0, "%ram%p/x", "*", 1), intptr_t(E_invalidfileaccess));
    EXPECT_EQ(ramDeviceProcs.enumerate(d.job->ctx, ram, 0, "%ram%none", "*", 1), 0);
    EXPECT_NE(ramDeviceProcs.enumerate(d.job->ctx, ram, 0, "", "*", 1), 0);
    ramDeviceProcs.enumerate(d.job->ctx, ram, -1, nullptr, nullptr, 0);
    EXPECT_EQ(d.run("(%ram%p) deletefile (%ram%q) (w+) file dup 140000 setfileposition dup (e) writestring "
                    "dup 70000 setfileposition dup 3 string readstring pop exch 139999 setfileposition "
                    "(%ram%q) (r) file dup 139999 setfileposition 2 string readstring"),
              "(\\000\\000\\000) (\\000e) true");
}

// The stream procedures of a %ram% file at the block borders: the side
// buffer gives a writer 256 bytes of room and a reader the bytes on both
// sides of a border; what cannot be kept, or had, is an error with its text.
TEST(RamStreams, SideBufferAtBlockBorders) {
    Devices d;
    VmContext* ctx = d.job->ctx;
    std::string pattern(70000, 0);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i % 251);
    const auto* bytes = reinterpret_cast<const uint8_t*>(pattern.data());

    VmValue w = fsOpenFile(ctx, "%ram%s", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(w));
    FileStream* ws = vmFileOf(w)->stream;
    EXPECT_EQ(ws->size, 256);  // no block yet: the side buffer
    ASSERT_EQ(fileWriteBytes(ctx, w, bytes, 65400), 0);
    // 136 bytes of room left: a flush without data hands out the side buffer.
    ASSERT_EQ(ws->flush(ctx, vmFileOf(w), nullptr, 0), 1);
    EXPECT_EQ(ws->size, 256);
    EXPECT_EQ(fileTell(vmFileOf(w)), 65400);
    std::memcpy(ws->cur, bytes + 65400, 200);  // a caller writing into the buffer itself
    ws->cur += 200;
    ASSERT_EQ(ws->flush(ctx, vmFileOf(w), nullptr, 0), 1);  // back into the blocks, across the border
    EXPECT_EQ(ws->size, 65536);
    EXPECT_EQ(fileTell(vmFileOf(w)), 65600);
    ASSERT_EQ(fileWriteBytes(ctx, w, bytes + 65600, 70000 - 65600), 0);
    EXPECT_EQ(fileClose(ctx, vmFileOf(w), 0), 0);
    objRelease(ctx, w);
    EXPECT_EQ(d.run("(%ram%s) status"), "137 70000 0 0 true");

    VmValue r = fsOpenFile(ctx, "%ram%s", FM_READ, 0);
    ASSERT_FALSE(vmIsCode(r));
    VmFile* rf = vmFileOf(r);
    FileStream* rs = rf->stream;
    // 36 unread bytes before the border: they and the next block's first ones lie side by side.
    ASSERT_EQ(fileSeek(ctx, rf, 65500), 0);
    ASSERT_EQ(fileFillBuffer(ctx, rf), 1);
    ASSERT_EQ(rs->avail, 256);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rs->cur), 256), pattern.substr(65500, 256));
    EXPECT_EQ(fileTell(rf), 65500);
    // Taking 250 of them and asking again: the rest of the side buffer and more of the block.
    rs->cur += 250;
    rs->avail -= 250;
    ASSERT_EQ(fileFillBuffer(ctx, rf), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rs->cur), size_t(rs->avail)), pattern.substr(65750, size_t(rs->avail)));
    std::string rest;
    for (int c; (c = fileGetc(ctx, rf)) >= 0;) rest += char(c);
    EXPECT_EQ(rest, pattern.substr(65750));
    EXPECT_TRUE(rs->flags & FS_EOD);
    // More than 256 unread bytes cannot be kept across the border.
    ASSERT_EQ(fileSeek(ctx, rf, 65000), 0);
    EXPECT_EQ(rs->fill(ctx, rf, nullptr, 0), -2);
    EXPECT_TRUE(rs->flags & FS_ERROR);
    EXPECT_EQ(rs->avail, 536);
    EXPECT_EQ(fileBytesAvailable(ctx, rf), 5000);
    objRelease(ctx, r);
}

TEST(RamStreams, ErrorsCarryTheirText) {
    Devices d;
    // A read across the border through the operators keeps going; a refill that would keep 536 bytes fails.
    (void)d.run("(%ram%big) (w) file dup 70000 string writestring closefile");
    d.job->clearStack();
    d.job->run("(%ram%big) (r) file dup 65000 setfileposition dup 600 string readstring pop length exch closefile");
    EXPECT_EQ(d.job->stack(), "600");
    const VmValue f = fsOpenFile(d.job->ctx, "%ram%big", FM_READ, 0);
    ASSERT_FALSE(vmIsCode(f));
    ASSERT_EQ(fileSeek(d.job->ctx, vmFileOf(f), 65000), 0);
    EXPECT_EQ(fileFillBuffer(d.job->ctx, vmFileOf(f)), -2);
    EXPECT_NE(d.job->errorEntry("errorinfo").find("Invalid copy!"), std::string::npos) << d.job->errorEntry("errorinfo");
    objRelease(d.job->ctx, f);
    // No memory for a block: the write fails with its text.
    const VmValue w = fsOpenFile(d.job->ctx, "%ram%nomem", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(w));
    gMemFailAfter = 0;
    const uint8_t b = 1;
    const int e = fileWriteBytes(d.job->ctx, w, &b, 1);
    gMemFailAfter = -1;
    EXPECT_EQ(e, E_ioerror);
    EXPECT_TRUE(vmFileOf(w)->stream->flags & FS_ERROR);
    EXPECT_NE(d.job->errorEntry("errorinfo").find("Out of memory"), std::string::npos) << d.job->errorEntry("errorinfo");
    // A seek past the blocks there are, with none to be had.
    gMemFailAfter = 0;
    const int seek = fileSeek(d.job->ctx, vmFileOf(w), 200000);
    gMemFailAfter = -1;
    EXPECT_EQ(seek, E_ioerror);
    objRelease(d.job->ctx, w);
}

// A writer's bytes count in the file's size at the block step, at a seek,
// at a flush and at its close; status reports the size of the last close.
TEST(RamStreams, TheSizeGrowsAtBlockStepsSeeksAndCloses) {
    Devices d;
    EXPECT_EQ(d.run("/w (%ram%s) (w) file def w 100 string writestring (%ram%s) status"), "0 0 0 0 true");
    EXPECT_EQ(d.run("/r (%ram%s) (r) file def r bytesavailable"), "0");
    EXPECT_EQ(d.run("w 100 setfileposition r bytesavailable (%ram%s) status"), "100 0 0 0 0 true");
    EXPECT_EQ(d.run("w 70000 string writestring r bytesavailable"), "65536");
    // Flushed bytes are the file's for its readers; status waits for the close.
    EXPECT_EQ(d.run("w flushfile r bytesavailable (%ram%s) status"), "70100 0 0 0 0 true");
    EXPECT_EQ(d.run("w closefile r bytesavailable (%ram%s) status"), "70100 137 70100 0 0 true");
    // A renamed file keeps its size.
    EXPECT_EQ(d.run("(%ram%s) (%ram%t) renamefile (%ram%t) status"), "137 70100 0 0 true");
    EXPECT_EQ(d.run("r closefile (%ram%t) (r) file bytesavailable"), "70100");
    // Shortening what was written but not yet counted: the bytes written count first.
    VmContext* ctx = d.job->ctx;
    const VmValue w = fsOpenFile(ctx, "%ram%u", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0);
    ASSERT_FALSE(vmIsCode(w));
    const std::string bytes(1000, 'u');
    ASSERT_EQ(fileWriteBytes(ctx, w, reinterpret_cast<const uint8_t*>(bytes.data()), 1000), 0);
    ASSERT_EQ(vmFileOf(w)->stream->setLength(ctx, vmFileOf(w), 500), 0);
    EXPECT_EQ(fileTell(vmFileOf(w)), 500);
    EXPECT_EQ(fileClose(ctx, vmFileOf(w), 0), 0);
    objRelease(ctx, w);
    EXPECT_EQ(d.run("(%ram%u) status"), "1 500 0 0 true");
}

// Shortening a file moves every file object of it off the blocks that go;
// lengthening fills with zeros; the file lives until its last object closes.
TEST(RamStreams, SetLengthAndTheOpenList) {
    Devices d;
    VmContext* ctx = d.job->ctx;
    d.run("(%ram%l) (w) file dup 200000 string 0 1 199999 { dup 251 mod 2 index 3 1 roll put } for writestring closefile");
    ASSERT_EQ(d.run("(%ram%l) status"), "391 200000 0 0 true");
    const VmValue reader = fsOpenFile(ctx, "%ram%l", FM_READ, 0);
    const VmValue writer = fsOpenFile(ctx, "%ram%l", FM_READ | FM_WRITE, 0);
    ASSERT_FALSE(vmIsCode(reader));
    ASSERT_FALSE(vmIsCode(writer));
    ASSERT_EQ(fileSeek(ctx, vmFileOf(reader), 150000), 0);
    ASSERT_EQ(fileGetc(ctx, vmFileOf(reader)), 150000 % 251);
    FileStream* ws = vmFileOf(writer)->stream;
    ASSERT_EQ(ws->setLength(ctx, vmFileOf(writer), 10), 0);
    EXPECT_EQ(fileTell(vmFileOf(reader)), 10);
    EXPECT_EQ(fileGetc(ctx, vmFileOf(reader)), -1);
    // The entry's size is the one of the last close.
    EXPECT_EQ(d.run("(%ram%l) status"), "391 200000 0 0 true");
    ASSERT_EQ(ws->setLength(ctx, vmFileOf(writer), 70000), 0);
    EXPECT_EQ(fileTell(vmFileOf(writer)), 0);
    uint8_t buf[16];
    ASSERT_EQ(fileSeekRead(ctx, vmFileOf(reader), 8, buf, 4), 0);
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(buf[2], 0);
    ASSERT_EQ(fileSeekRead(ctx, vmFileOf(reader), 69990, buf, 10), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), std::string(10, '\0'));
    // Deleted while both are open: they go on, in any order of closing.
    d.run("(%ram%l) deletefile");
    const uint8_t x[3] = {'x', 'y', 'z'};
    ASSERT_EQ(fileWriteBytes(ctx, writer, x, 3), 0);
    ASSERT_EQ(fileSeekRead(ctx, vmFileOf(reader), 0, buf, 3), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "xyz");
    EXPECT_EQ(fileClose(ctx, vmFileOf(reader), 0), 0);
    EXPECT_EQ(fileClose(ctx, vmFileOf(writer), 0), 0);
    objRelease(ctx, reader);
    objRelease(ctx, writer);
    EXPECT_EQ(d.run("(%ram%l) status"), "false");
}

// Templates through the resource-path aliases: a name found on the alias's
// device is reported under the alias; an alias whose value names no device
// ends the enumeration before the search list (here the host device).
TEST(RamDevice, FilenameforallThroughAliases) {
    const struct {
        void (*setup)(VmConfig*);
        const char* templ;
        const char* names;
    } cases[] = {
        {[](VmConfig* c) { c->resourcePaths = "fonts=%font%"; }, "fonts/*", "[(fonts/Face)]"},
        {[](VmConfig* c) { c->resourcePaths = ""; }, "x*", "[(%host%xa)]"},
        {[](VmConfig* c) { c->resourcePaths = "x=%nodevice%"; }, "x*", "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names);
        vmtest::FakeHost host;
        host.files["xa"] = "x";
        IODevice table[] = {
            {"%font%", "", nullptr, nullptr, 0, -1, &ramDeviceProcs},
            {"%host%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs},
            {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr},
        };
        JobOptions o;
        o.devices = table;
        o.setup = c.setup;
        Job job(o);
        job.run(std::string("(%font%Face) (w) file closefile [ (") + c.templ +
                ") { dup length string copy } 100 string filenameforall ]");
        EXPECT_EQ(job.stack(), c.names) << job.messages;
    }
}

TEST(ReadOnlyDevice, Cases) {
    Devices d;
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"(%rom%a.txt) (r) file dup 2 string readstring pop exch 10 string readstring", "(he) (llo) false"},
        {"(%rom%a.txt) (r) file [ exch { dup 2 string readstring not { exch pop exit } if exch } loop ]",
         "[(he) (ll) (o)]"},
        {"(%rom%a.txt) status", "1 5 0 0 true"},
        {"(%rom%sub) status", "false"},
        {"{ (%rom%a.txt) (w) file } stopped pop pop pop $error /errorname get", "/invalidfileaccess"},
        {"{ (%rom%a.txt) deletefile } stopped pop pop $error /errorname get", "/invalidfileaccess"},
        {"(%rom%*) { dup length string copy } 100 string filenameforall", "(%rom%a.txt) (%rom%sub) (%rom%ten)"},
    };
    for (const auto& c : cases) EXPECT_EQ(d.run(c.text), c.stack) << c.text << "\n" << d.job->messages;
}

// A read-only device opens its files for every mode that reads without
// writing, whatever else the mode asks; any mode that writes is refused.
TEST(ReadOnlyDevice, EveryReadingModeOpens) {
    Devices d;
    IODevice* dev = fsFindDevice(d.job->ctx, "%rom%");
    ASSERT_NE(dev, nullptr);
    const struct {
        int mode;
        bool opens;
    } cases[] = {
        {FM_READ, true},
        {FM_READ | 0x40, true},  // to be mapped
        {FM_READ | FM_DELETE, true},
        {FM_WRITE, false},
        {FM_READ | FM_WRITE, false},
        {FM_READ | FM_APPEND, true},  // the file object made reads only
        {0, false},
    };
    for (const auto& c : cases) {
        const VmValue f = romDeviceProcs.open(d.job->ctx, dev, "a.txt", "%rom%a.txt", c.mode, 0, 0);
        EXPECT_EQ(!vmIsCode(f), c.opens) << c.mode;
        if (vmIsCode(f)) {
            EXPECT_EQ(int(f), E_invalidfileaccess) << c.mode;
            continue;
        }
        EXPECT_EQ(vmObj(f)->attrs & A_WRITE, 0u) << c.mode;
        uint8_t b[5];
        EXPECT_EQ(fileReadBytes(d.job->ctx, f, b, 5), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "hello");
        fileClose(d.job->ctx, vmFileOf(f), 0);
        objRelease(d.job->ctx, f);
    }
}

TEST(HostDevice, AdapterOverAFakeHost) {
    Devices d;
    d.host.files["in.txt"] = std::string(100, 'x');
    const struct {
        const char* text;
        const char* stack;
    } cases[] = {
        {"(%host%in.txt) (r) file dup 200 string readstring pop length exch bytesavailable", "100 -1"},
        {"(%host%in.txt) (a) file dup fileposition exch closefile", "100"},
        {"(%host%new) (w) file dup (data) writestring closefile (%host%new) status", "1 4 0 0 true"},
        {"(%host%new) (%host%moved) renamefile (%host%moved) status { pop pop pop pop } if (%host%new) status", "false"},
        {"(%host%moved) (%other%copied) renamefile (%other%copied) (r) file 10 string readstring", "(data) false"},
        {"{ (%host%missing) (r) file } stopped pop pop pop $error /errorname get", "/undefinedfilename"},
        {"(%host%) currentdevparams dup /Searchable get exch /SearchOrder get", "true 50"},
        {"(%host%) << /SearchOrder 3 /Writeable false >> setdevparams (%host%) currentdevparams dup /SearchOrder get exch /Writeable get", "3 true"},
        {"(%host%) devstatus", "true true true true false 3 1073741823 1073741823 true"},
        {"(%host%*) { dup length string copy } 100 string filenameforall", "(%host%in.txt)"},
    };
    for (const auto& c : cases) EXPECT_EQ(d.run(c.text), c.stack) << c.text << "\n" << d.job->messages;
    EXPECT_EQ(d.host.files.count("new"), 0u);
    EXPECT_EQ(d.host.files.count("moved"), 0u);
    EXPECT_EQ(d.other.files["copied"], "data");
}

// Reads of an exact count straight into the caller's memory: over the
// buffered bytes and past them, and short at the end of the data, which
// must fail rather than leave the rest of the caller's buffer unfilled.
TEST(BufferedStreams, DirectReadsAreExactOrAnIoError) {
    Devices d;
    d.host.files["h"] = "0123456789";
    d.run("(%ram%r) (w) file dup (0123456789) writestring closefile");
    for (const char* name : {"%ram%r", "%host%h", "%rom%ten"}) {
        VmContext* ctx = d.job->ctx;
        const VmValue f = fsOpenFile(ctx, name, FM_READ, 0);
        ASSERT_FALSE(vmIsCode(f)) << name;
        EXPECT_EQ(fileGetc(ctx, vmFileOf(f)), '0') << name;
        uint8_t buf[16] = {};
        ASSERT_EQ(fileReadBytes(ctx, f, buf, 4), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "1234") << name;
        std::memset(buf, 0, sizeof buf);
        EXPECT_EQ(fileSeekRead(ctx, vmFileOf(f), 7, buf, 3), 0) << name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "789") << name;
        EXPECT_EQ(fileSeekRead(ctx, vmFileOf(f), 6, buf, 8), E_ioerror) << name;
        EXPECT_EQ(fileSeekRead(ctx, vmFileOf(f), 10, buf, 1), E_ioerror) << name;
        objRelease(ctx, f);
    }
}

// The copy of a device table keeps the records the devices point to in the
// same block as the names, each aligned to 8: the names' length must not
// push the last record past the block.
TEST(DeviceTable, CopyKeepsAlignedRecordsInsideItsBlock) {
    Job job;
    vmtest::FakeHost hosts[3];
    for (const char* names : {"%a%", "%ab%", "%abc%", "%abcd%"}) {
        IODevice table[] = {{names, "", &hosts[0].record, nullptr, 1, -1, &hostFsDeviceProcs},
                            {"%x%", "", &hosts[1].record, nullptr, 1, -1, &hostFsDeviceProcs},
                            {"%yy%", "abc", &hosts[2].record, nullptr, 1, -1, &hostFsDeviceProcs},
                            {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        IODevice* copy = fsTableCopy(job.ctx, table);
        ASSERT_NE(copy, nullptr);
        for (int i = 0; i < 3; ++i) {
            EXPECT_STREQ(copy[i].name, table[i].name);
            EXPECT_STREQ(copy[i].data, table[i].data);
            ASSERT_NE(copy[i].params, table[i].params);
            EXPECT_EQ(uintptr_t(copy[i].params) % 8, 0u);
            EXPECT_EQ(std::memcmp(copy[i].params, table[i].params, sizeof(HostFs)), 0);
        }
        EXPECT_EQ(copy[3].name, nullptr);
        memFree(job.ctx, copy);
    }
}

TEST(HostDevice, AppendGoesAfterTheDataOrIsRefusedAndMissingRecordFailsInit) {
    for (const bool seek : {true, false}) {
        vmtest::FakeHost host;
        host.canSeek = seek;
        host.files["f"] = "abc";
        host.files["empty"] = "";
        IODevice table[] = {{"%h%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs},
                            {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        JobOptions o;
        o.devices = table;
        Job job(o);
        job.clearStack();
        job.run("{ (%h%f) (a) file dup (Z) writestring closefile } stopped");
        job.run("(%h%empty) (a) file dup (Z) writestring closefile (%h%new) (a) file dup (Y) writestring closefile");
        // Without a host seek the end cannot be reached: the file keeps its data.
        EXPECT_EQ(job.stack(), seek ? "false" : "(%h%f) (a) true");
        if (!seek) {
            EXPECT_EQ(job.errorEntry("errorname"), "/invalidaccess");
        }
        EXPECT_EQ(host.files["f"], seek ? "abcZ" : "abc");
        EXPECT_EQ(host.files["empty"], "Z");
        EXPECT_EQ(host.files["new"], "Y");
    }
    IODevice bad[] = {{"%h%", "", nullptr, nullptr, 1, -1, &hostFsDeviceProcs}, {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    vmtest::initialiseOnce();
    VmContext* ctx = vmCreateContext(nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vmStart(ctx, bad), -1);
    vmDestroyContext(&ctx, 0, 1, nullptr);
}

// Two devices over the same host are still two records: the host renames
// within one of them only, and between them the caller copies.
TEST(HostDevice, RenameBetweenRecordsCopiesAndFailuresAreRecorded) {
    vmtest::FakeHost host;
    host.files["a"] = "data";
    host.files["b"] = "more";
    IODevice table[] = {{"%one%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs},
                        {"%two%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs},
                        {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    JobOptions o;
    o.devices = table;
    Job job(o);
    job.messages.clear();
    job.run("(%one%a) (%two%c) renamefile");
    EXPECT_EQ(host.renames, 0);
    EXPECT_EQ(host.files["c"], "data");
    EXPECT_EQ(host.files.count("a"), 0u);
    EXPECT_EQ(job.messages, "");
    job.run("(%one%b) (%one%d) renamefile");
    EXPECT_EQ(host.renames, 1);
    EXPECT_EQ(host.files["d"], "more");
    EXPECT_EQ(job.messages, "");

    // A host without delete or rename: undefinedfilename, with the host's text.
    vmtest::FakeHost bare;
    bare.files["x"] = "1";
    HostFsProcs procs = *bare.record.procs;
    procs.deleteFile = nullptr;
    procs.rename = nullptr;
    bare.record.procs = &procs;
    IODevice only[] = {{"%bare%", "", &bare.record, nullptr, 1, -1, &hostFsDeviceProcs},
                       {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
    JobOptions ob;
    ob.devices = only;
    Job b(ob);
    for (const char* text : {"{ (%bare%x) deletefile } stopped", "{ (%bare%x) (%bare%y) renamefile } stopped"}) {
        SCOPED_TRACE(text);
        b.clearStack();
        b.run(text);
        EXPECT_EQ(b.errorEntry("errorname"), "/undefinedfilename");
        EXPECT_NE(b.errorEntry("errorinfo").find("fake host failure"), std::string::npos) << b.errorEntry("errorinfo");
    }
    EXPECT_EQ(bare.files["x"], "1");
}

// A host file that cannot say how much is left still has its buffered bytes to read.
TEST(HostDevice, BytesAvailableCountsTheBufferWhenTheHostCannotTell) {
    for (const int64_t failure : {int64_t(0), int64_t(-5)}) {
        SCOPED_TRACE(failure);
        vmtest::FakeHost host;
        host.files["f"] = "0123456789";
        host.offerAvailable = true;
        host.availableFailure = failure;
        IODevice table[] = {{"%h%", "", &host.record, nullptr, 1, -1, &hostFsDeviceProcs},
                            {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        JobOptions o;
        o.devices = table;
        Job job(o);
        job.run("(%h%f) (r) file dup bytesavailable exch dup read pop pop dup bytesavailable exch "
                "dup 20 string readstring pop pop bytesavailable");
        // Before any read nothing is buffered: a failing host answers -1.
        EXPECT_EQ(job.stack(), failure < 0 ? "-1 9 -1" : "10 9 -1") << job.messages;
    }
}

}  // namespace

// The built-in fonts are encrypted already and every job start copies them
// all: stored as they are, opening one inflates nothing. The start-up
// library still goes in deflated.
TEST(BuiltInRoms, TheFontsAreStoredAsTheyAre) {
    const VmRomImage* fonts = vmRomImage(ROM_FONT);
    const VmRomImage* lib = vmRomImage(ROM_LIB);
    ASSERT_NE(fonts, nullptr);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(fonts->flags & 1, 0u);
    const RomDir* dir = fonts->roots[0];
    ASSERT_GT(dir->count, 30);
    for (int64_t i = 0; i < dir->count; ++i) {
        const RomEntry& e = dir->entries[i];
        EXPECT_EQ(e.deflated, 0) << e.name;
        ASSERT_GE(e.size, 2) << e.name;
        EXPECT_EQ(std::memcmp(e.data, "%!", 2), 0) << e.name;
    }
    bool initFound = false;
    for (int64_t i = 0; i < lib->roots[0]->count; ++i) {
        RomEntry& e = lib->roots[0]->entries[i];
        if (std::strcmp(e.name, "init.ps") != 0) continue;
        initFound = true;
        EXPECT_EQ(e.deflated, 1);
        EXPECT_LT(e.size, e.rawSize);
        const uint8_t* text = vmRomInflate(&e);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(text)), size_t(e.rawSize));
    }
    EXPECT_TRUE(initFound);
}
