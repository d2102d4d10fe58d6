// The "%os%" device over temporary folders: what a job may reach, the roots'
// order, statuses and enumeration, the read-only table, and the emulation
// device standing on it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "vmcore.h"
#include "vmemufs.h"
#include "vmosdev.h"

namespace {

namespace fs = std::filesystem;

struct Folders {
    Folders() {
        char tmpl[] = "/tmp/osdev-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        base = made ? made : "/tmp/osdev-failed";
        fs::create_directories(base + "/a");
        fs::create_directories(base + "/b");
        fs::create_directories(base + "/outside");
        put("outside/secret", "secret");
    }
    ~Folders() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    void put(const std::string& relative, const std::string& text) const {
        std::ofstream(base + "/" + relative, std::ios::binary) << text;
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(base + "/" + relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& relative) const {
        std::error_code ec;
        return fs::exists(fs::symlink_status(base + "/" + relative, ec));
    }
    std::string base;
};

const IODeviceProcs* gHostTable = nullptr;

class OsJob {
public:
    OsJob(const std::string& roots, const IODeviceProcs* procs = &osDeviceProcs, const std::string& emuRoot = "")
        : m_roots(roots), m_emuRoot(emuRoot) {
        m_devices.push_back({"%os%", m_roots.c_str(), nullptr, nullptr, 0, -1, procs});
        if (!m_emuRoot.empty())
            m_devices.push_back({"%emu%", m_emuRoot.c_str(), const_cast<char*>("/"), nullptr, 0, -1, &kEmuFsProcs});
        m_devices.push_back({nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr});
        vmtest::JobOptions o;
        o.devices = m_devices.data();
        gHostTable = &osDeviceProcs;
        o.setup = [](VmConfig* cfg) { cfg->hostFileSystem = gHostTable; };
        m_leakBase = vmLeakedBlocks();
        job = std::make_unique<vmtest::Job>(o);
    }
    ~OsJob() {
        job.reset();
        EXPECT_EQ(vmLeakedBlocks() - m_leakBase, 0) << "blocks were left when the context ended";
    }
    // The operand stack after the code, or the error's name.
    std::string eval(const std::string& code) {
        job->clearStack();
        job->messages.clear();
        job->run(code);
        const std::string s = job->stack();
        job->clearStack();
        const size_t at = job->messages.find("Error: ");
        if (at == std::string::npos) return s;
        return job->messages.substr(at + 7, job->messages.find(';', at) - at - 7);
    }
    std::string write(const std::string& name, const std::string& text, const char* mode = "w") {
        return eval("(" + name + ") (" + mode + ") file dup (" + text + ") writestring closefile");
    }
    std::string read(const std::string& name) {
        return eval("(" + name + ") (r) file dup 200 string readstring pop exch closefile");
    }
    std::unique_ptr<vmtest::Job> job;

private:
    std::string m_roots, m_emuRoot;
    std::vector<IODevice> m_devices;
    int64_t m_leakBase = 0;
};

TEST(OsDevice, NamesStayInsideTheRoots) {
    Folders f;
    f.put("a/inside", "in");
    fs::create_directory_symlink("../outside", f.base + "/a/dirlink");
    fs::create_symlink(f.base + "/outside/secret", f.base + "/a/filelink");
    ASSERT_EQ(::mkfifo((f.base + "/a/fifo").c_str(), 0600), 0);
    OsJob j(f.base + "/a");
    EXPECT_EQ(j.read("%os%inside"), "(in)");
    const std::string secret = f.base + "/outside/secret";
    struct Case {
        std::string name;
        const char* error;
    };
    // The file operators refuse names that climb; the device refuses them itself too.
    const Case reads[] = {
        {"%os%../outside/secret", "invalidfileaccess"},
        {"%os%sub/../../outside/secret", "invalidfileaccess"},
        {"%os%" + secret, "undefinedfilename"},
        {secret, "undefinedfilename"},  // an absolute name without a prefix selects %os% too
        {"%os%\\\\etc\\\\hostname", "undefinedfilename"},
        {"%os%C:/x", "undefinedfilename"},
        {"%os%dirlink/secret", "undefinedfilename"},
        {"%os%filelink", "undefinedfilename"},
        {"%os%fifo", "invalidfileaccess"},
        {"%os%bad\xC3x", "undefinedfilename"},
    };
    for (const Case& c : reads) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(j.read(c.name), c.error);
        const std::string st = j.eval("(" + c.name + ") status");
        EXPECT_TRUE(st == "false" || st == "invalidfileaccess") << st;
    }
    IODevice* dev = fsFindDevice(j.job->ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    for (const char* name : {"../outside/secret", "sub/../../outside/secret", "./inside", "x/./inside", "..", ".",
                             "dirlink/secret", "/etc/hostname", "%os%../outside/secret"}) {
        SCOPED_TRACE(name);
        const VmValue opened = osDeviceProcs.open(j.job->ctx, dev, name, name, FM_READ, 0, 0);
        EXPECT_TRUE(vmIsCode(opened));
        EXPECT_NE(osDeviceProcs.status(j.job->ctx, dev, name, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_NE(osDeviceProcs.deleteFile(j.job->ctx, dev, name), 0);
        EXPECT_NE(osDeviceProcs.rename(j.job->ctx, dev, "inside", nullptr, name), VM_NOTHANDLED);
        const VmValue made = osDeviceProcs.open(j.job->ctx, dev, (std::string(name) + "/new").c_str(), name,
                                                FM_WRITE | FM_CREATE | FM_TRUNCATE, 0666, 0);
        EXPECT_TRUE(vmIsCode(made));
    }
    // A link to a file is neither read nor written through.
    for (int mode : {int(FM_READ), FM_WRITE | FM_CREATE | FM_TRUNCATE, FM_WRITE | FM_APPEND})
        EXPECT_TRUE(vmIsCode(osDeviceProcs.open(j.job->ctx, dev, "filelink", "filelink", mode, 0666, 0)));
    EXPECT_NE(osDeviceProcs.status(j.job->ctx, dev, "filelink", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Writes, deletions and renames through the same ways stay in too.
    EXPECT_EQ(j.write("%os%dirlink/new", "x"), "undefinedfilename");
    EXPECT_EQ(j.write("%os%filelink", "x"), "invalidfileaccess");
    EXPECT_EQ(j.write("%os%../escape", "x"), "invalidfileaccess");
    EXPECT_EQ(j.eval("(%os%../outside/secret) deletefile"), "invalidfileaccess");
    EXPECT_EQ(f.read("outside/secret"), "secret");
    EXPECT_FALSE(f.exists("outside/new"));
    EXPECT_FALSE(f.exists("outside/secret/new"));
    EXPECT_FALSE(f.exists("outside/new"));
    EXPECT_FALSE(f.exists("escape"));
    EXPECT_FALSE(f.exists("a/new"));
    EXPECT_TRUE(f.exists("a/inside"));
    EXPECT_TRUE(f.exists("a/filelink"));
    // A link is not listed.
    EXPECT_EQ(j.eval("[ (%os%*) {dup length string copy} 200 string filenameforall ] length"), "2");
}

TEST(OsDevice, RootsFilesAndStatuses) {
    Folders f;
    f.put("b/only-b", "bee");
    f.put("b/both", "b");
    f.put("a/both", "a");
    f.put("a/.hidden", "h");
    OsJob j(f.base + "/a," + f.base + "/b");
    // Reads look in each root in order; new files go to the first.
    EXPECT_EQ(j.read("%os%both"), "(a)");
    EXPECT_EQ(j.read("%os%only-b"), "(bee)");
    EXPECT_EQ(j.write("%os%made", "m"), "");
    EXPECT_EQ(f.read("a/made"), "m");
    EXPECT_EQ(j.write("%os%new/dir/f.txt", "deep"), "");
    EXPECT_EQ(f.read("a/new/dir/f.txt"), "deep");
    EXPECT_EQ(j.write("%os%made", "+more", "a"), "");
    EXPECT_EQ(f.read("a/made"), "m+more");
    EXPECT_EQ(j.read("%os%missing"), "undefinedfilename");
    EXPECT_EQ(j.write("%os%missing", "x", "r+"), "undefinedfilename");
    // 513 bytes are two pages; a directory has none.
    f.put("b/big", std::string(513, 'x'));
    EXPECT_EQ(j.eval("(%os%big) status pop pop pop"), "2 513");
    IODevice* dev = fsFindDevice(j.job->ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    int64_t bytes = -1, pages = -1;
    int directory = 0;
    EXPECT_EQ(osDeviceProcs.status(j.job->ctx, dev, "new", &bytes, &pages, nullptr, nullptr, &directory), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(directory, 1);
    EXPECT_EQ(j.eval("(%os%made) deletefile (%os%made) status"), "false");
    // The new name of a rename onto a device goes to that device's first root.
    EXPECT_EQ(j.eval("(%os%only-b) (%os%renamed) renamefile"), "");
    EXPECT_EQ(f.read("a/renamed"), "bee");
    EXPECT_FALSE(f.exists("b/only-b"));
    // Each root's names (a: both new renamed; b: both big); names starting with "." are never
    // listed; patterns compare bytes exactly.
    EXPECT_EQ(j.eval("[ (%os%*) {dup length string copy} 200 string filenameforall ] length"), "5");
    EXPECT_TRUE(f.exists("a/renamed"));
    EXPECT_EQ(j.eval("[ (%os%BOTH) {dup length string copy} 200 string filenameforall ] length"), "0");
    // Without a device prefix the search list finds them (b* matches no alias key).
    EXPECT_EQ(j.eval("(%os%) << /Searchable true >> setdevparams "
                     "[ (b*) {dup length string copy} 200 string filenameforall ] length"),
              "3");
    EXPECT_EQ(j.eval("(%os%) currentdevparams dup /BlockSize get exch dup /Free get exch /Writeable get"),
              "1024 100000 true");
    EXPECT_EQ(j.eval("(%os%) << /Searchable 1 >> setdevparams"), "typecheck");
}

TEST(OsDevice, AnEmptyRootTextAndTheReadOnlyTable) {
    Folders f;
    f.put("a/kept", "k");
    {
        // No folder granted: nothing is reachable, not even the current directory.
        OsJob j("");
        EXPECT_EQ(j.write("%os%x", "x"), "undefinedfilename");
        EXPECT_EQ(j.read("%os%" + f.base + "/a/kept"), "undefinedfilename");
        EXPECT_EQ(j.eval("[ (%os%*) {dup length string copy} 200 string filenameforall ] length"), "0");
    }
    OsJob j(f.base + "/a", &osReadOnlyDeviceProcs);
    EXPECT_EQ(j.read("%os%kept"), "(k)");
    for (const char* mode : {"w", "a", "r+", "w+", "a+"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(j.write("%os%kept", "x", mode), "undefinedfilename");
    }
    EXPECT_EQ(j.eval("(%os%kept) deletefile"), "undefinedfilename");
    EXPECT_EQ(f.read("a/kept"), "k");
    EXPECT_EQ(j.eval("(%os%) currentdevparams /Writeable get"), "false");
}

TEST(OsDevice, TemporaryFilesGoWhenClosedUnlessKeptForDebugging) {
    Folders f;
    OsJob j(f.base + "/a");
    IODevice* dev = fsFindDevice(j.job->ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    const int mode = FM_READ | FM_WRITE | FM_CREATE | FM_TRUNCATE | FM_DELETE;
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        if (keep)
            ::setenv("DEBUGTEMPFILES", "1", 1);
        else
            ::unsetenv("DEBUGTEMPFILES");
        const VmValue file = osDeviceProcs.open(j.job->ctx, dev, "scratch", "%os%scratch", mode, 0666, 0);
        ASSERT_FALSE(vmIsCode(file));
        EXPECT_TRUE(f.exists("a/scratch"));
        fileClose(j.job->ctx, vmFileOf(file), 0);
        objRelease(j.job->ctx, file);
        EXPECT_EQ(f.exists("a/scratch"), keep);
    }
    ::unsetenv("DEBUGTEMPFILES");
    // The stream's flag at the close decides: cleared meanwhile, the file stays.
    ASSERT_TRUE(fs::remove(f.base + "/a/scratch"));
    const VmValue file = osDeviceProcs.open(j.job->ctx, dev, "scratch", "%os%scratch", mode, 0666, 0);
    ASSERT_FALSE(vmIsCode(file));
    vmFileOf(file)->stream->flags &= ~uint32_t(FS_DELETE);
    fileClose(j.job->ctx, vmFileOf(file), 0);
    objRelease(j.job->ctx, file);
    EXPECT_TRUE(f.exists("a/scratch"));
}

TEST(OsDevice, AHostFailureIsRecordedWithTheSystemsText) {
    Folders f;
    fs::create_directories(f.base + "/a/d1");
    fs::create_directories(f.base + "/a/d2");
    f.put("a/d1/inside", "1");
    f.put("a/d2/inside", "2");
    OsJob j(f.base + "/a");
    IODevice* dev = fsFindDevice(j.job->ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    // A directory moved onto a directory that holds files: neither missing nor refused.
    EXPECT_EQ(osDeviceProcs.rename(j.job->ctx, dev, "d1", nullptr, "d2"), E_ioerror);
    EXPECT_EQ(j.job->errorEntry("errorinfo"), "[(d1) (" + std::string(std::strerror(ENOTEMPTY)) + ")]");
}

TEST(OsDevice, DeviceTimes) {
    EXPECT_EQ(osDeviceTime(596183193, 600000000), 0);
    EXPECT_EQ(osDeviceTime(596183194, 100000000), 1);  // 0.5 rounds away from zero
    EXPECT_EQ(osDeviceTime(596183193, 0), -1);
    EXPECT_EQ(osDeviceTime(int64_t(1) << 40, 0), 2147483647);
}

TEST(OsDevice, TheEmulationDeviceStandsOnIt) {
    Folders f;
    {
        OsJob j("", &osDeviceProcs, f.base + "/a");
        EXPECT_EQ(j.write("%emu%Times-Roman", "tr"), "");
        EXPECT_EQ(j.write("%emu%sub/new.ps", "n"), "");
        EXPECT_EQ(j.write("%emu%..", "up"), "");
        // ".." is a file here, not a way up.
        EXPECT_EQ(j.write("%emu%../escape", "e"), "invalidfileaccess");
        EXPECT_EQ(j.read("%emu%sub/new.ps"), "(n)");
    }
    EXPECT_EQ(f.read("a/q0000000.emu"), "tr");
    EXPECT_EQ(f.read("a/sub/new.ps"), "n");
    EXPECT_NE(f.read("a/sub/_edir_").find("/new.ps\t\t(new.ps)"), std::string::npos);
    EXPECT_EQ(f.read("a/q0000001.emu"), "up");
    EXPECT_FALSE(f.exists("escape"));
    EXPECT_FALSE(f.exists("outside/escape"));
    // A later context reads the names back.
    OsJob again("", &osDeviceProcs, f.base + "/a");
    EXPECT_EQ(again.read("%emu%Times-Roman"), "(tr)");
}

}  // namespace

// Files opened only to be read that are smaller than two buffers, and files
// opened to be mapped, are read through a read-only view of the whole file.
TEST(OsDevice, SmallReadOnlyFilesAndMappedOpensReadThroughAView) {
    Folders f;
    f.put("a/small", std::string(100, 's'));
    f.put("a/empty", "");
    std::string big(40000, 'b');
    big.replace(39960, 40, std::string(40, 'e'));
    f.put("a/big", big);
    OsJob j(f.base + "/a");
    IODevice* dev = fsFindDevice(j.job->ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    struct Case {
        const char* name;
        int mode;
        bool mapped;
    };
    const Case cases[] = {
        {"small", FM_READ, true},            // 100 < 2 x 16384
        {"empty", FM_READ, false},           // never an empty file
        {"big", FM_READ, false},             // 40000 is not below 32768
        {"big", FM_READ | FM_MAP, true},     // asked for
        {"small", FM_READ | FM_WRITE | FM_MAP, false},  // a mode that writes is never mapped
        {"small", FM_READ | FM_WRITE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mode));
        const VmValue file = osDeviceProcs.open(j.job->ctx, dev, c.name, c.name, c.mode, 0666, 16384);
        ASSERT_FALSE(vmIsCode(file));
        FileStream* s = vmFileOf(file)->stream;
        EXPECT_EQ((s->flags & FS_MAPPED) != 0, c.mapped);
        if (c.mapped) {
            EXPECT_EQ(s->flush, nullptr);
            EXPECT_EQ(s->available(j.job->ctx, vmFileOf(file)), int64_t(f.read(std::string("a/") + c.name).size()));
        }
        EXPECT_EQ(fileClose(j.job->ctx, vmFileOf(file), 0), 0);
        objRelease(j.job->ctx, file);
    }
    // Read, positioned and read to the end through the view.
    EXPECT_EQ(j.eval("(%os%small) (r) file dup 60 setfileposition dup fileposition exch "
                     "dup bytesavailable exch 100 string readstring exch length exch"),
              "60 40 40 false");
    const VmValue file = osDeviceProcs.open(j.job->ctx, dev, "big", "big", FM_READ | FM_MAP, 0666, 16384);
    ASSERT_FALSE(vmIsCode(file));
    FileStream* s = vmFileOf(file)->stream;
    EXPECT_EQ(s->seek(j.job->ctx, vmFileOf(file), 39960), 0);
    // A direct read of 100 bytes 40 before the end hands over the 40 and ends with the data.
    uint8_t got[100] = {};
    EXPECT_EQ(s->fill(j.job->ctx, vmFileOf(file), got, 100), -2);
    EXPECT_NE(s->flags & FS_EOD, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 40), std::string(40, 'e'));
    EXPECT_EQ(s->avail, 0);
    EXPECT_EQ(s->seek(j.job->ctx, vmFileOf(file), 50000), 0);
    EXPECT_EQ(s->avail, 0);
    EXPECT_EQ(s->seek(j.job->ctx, vmFileOf(file), -5), 0);
    EXPECT_EQ(s->avail, 40000);
    EXPECT_EQ(s->fill(j.job->ctx, vmFileOf(file), nullptr, 0), -1);
    // map hands out a view of the whole file; unmap lets it go.
    const intptr_t view = s->map(j.job->ctx, vmFileOf(file));
    ASSERT_NE(view, -1);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(view), big.data(), big.size()), 0);
    s->unmap(j.job->ctx, vmFileOf(file), view);
    EXPECT_EQ(fileClose(j.job->ctx, vmFileOf(file), 0), 0);
    objRelease(j.job->ctx, file);
}

// Files of the read-only table cannot change their length, mapped or not.
TEST(OsDevice, ReadOnlyFilesKeepTheirLength) {
    Folders f;
    f.put("a/small", "0123456789");
    f.put("a/big", std::string(40000, 'b'));
    OsJob j(f.base + "/a", &osReadOnlyDeviceProcs);
    IODevice* dev = fsFindDevice(j.job->ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    for (const char* name : {"small", "big"}) {
        SCOPED_TRACE(name);
        const VmValue file = osReadOnlyDeviceProcs.open(j.job->ctx, dev, name, name, FM_READ, 0, 16384);
        ASSERT_FALSE(vmIsCode(file));
        FileStream* s = vmFileOf(file)->stream;
        EXPECT_EQ(s->setLength(j.job->ctx, vmFileOf(file), 2), -1);
        EXPECT_EQ(s->seek(j.job->ctx, vmFileOf(file), 5), 0);
        EXPECT_EQ(fileClose(j.job->ctx, vmFileOf(file), 0), 0);
        objRelease(j.job->ctx, file);
    }
    EXPECT_EQ(f.read("a/small"), "0123456789");
    EXPECT_EQ(f.read("a/big").size(), 40000u);
}

// A rename across file systems is made by copying the file and deleting the old one.
TEST(OsDevice, ARenameOntoAnotherFileSystemCopiesAndDeletes) {
    Folders f;
    char tmpl[] = "/dev/shm/osdev-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    ASSERT_NE(made, nullptr);
    const std::string other = made;
    struct stat a {}, b {};
    ASSERT_EQ(::stat(f.base.c_str(), &a), 0);
    ASSERT_EQ(::stat(other.c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev) << "the test needs /tmp and /dev/shm on different file systems";
    f.put("a/moved", std::string(70000, 'm'));
    {
        OsJob j(other + "," + f.base + "/a");
        EXPECT_EQ(j.eval("(%os%moved) (%os%there) renamefile"), "");
        EXPECT_FALSE(f.exists("a/moved"));
        std::ifstream in(other + "/there", std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), std::string(70000, 'm'));
    }
    std::error_code ec;
    fs::remove_all(other, ec);
}

// Buffered files move whole buffers: a direct read takes the largest
// multiple of the buffer size straight and the rest through the buffer, a
// seek outside the buffer reads the buffer at the position rounded down, and
// a write that does not fit writes the buffer whole and the multiples of its
// size straight from the caller.
TEST(OsDevice, BufferedFilesMoveWholeBuffers) {
    Folders f;
    std::string pattern;
    for (int i = 0; i < 100; ++i) pattern.push_back(char('A' + i % 50));
    f.put("a/p", pattern);
    OsJob j(f.base + "/a");
    VmContext* ctx = j.job->ctx;
    IODevice* dev = fsFindDevice(ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    const VmValue rv = osDeviceProcs.open(ctx, dev, "p", "p", FM_READ, 0, 16);
    ASSERT_FALSE(vmIsCode(rv));
    VmFile* r = vmFileOf(rv);
    FileStream* s = r->stream;
    ASSERT_EQ(s->flags & 0x40u, 0u);  // 100 bytes are not below two buffers: not mapped
    uint8_t buf[128];
    ASSERT_EQ(fileReadBytes(ctx, rv, buf, 40), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 40), pattern.substr(0, 40));
    // 32 bytes went straight, 16 through the buffer, 8 of them still buffered.
    EXPECT_EQ(s->basePos, 32);
    EXPECT_EQ(s->avail, 8);
    EXPECT_EQ(fileTell(r), 40);
    // A seek inside the buffered bytes moves within them.
    ASSERT_EQ(fileSeek(ctx, r, 33), 0);
    EXPECT_EQ(s->basePos, 32);
    EXPECT_EQ(s->avail, 15);
    // Outside: the buffer at 64 is read, 6 bytes in.
    ASSERT_EQ(fileSeek(ctx, r, 70), 0);
    EXPECT_EQ(s->basePos, 64);
    EXPECT_EQ(s->avail, 10);
    EXPECT_EQ(fileGetc(ctx, r), uint8_t(pattern[70]));
    // 100 bytes asked 40 before the end: the 40 are handed over, then the end.
    ASSERT_EQ(fileSeek(ctx, r, 60), 0);
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(fileReadBytes(ctx, rv, buf, 100), E_ioerror);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 40), pattern.substr(60));
    EXPECT_NE(s->flags & FS_EOD, 0u);
    EXPECT_EQ(fileClose(ctx, r, 0), 0);
    objRelease(ctx, rv);

    const VmValue wv = osDeviceProcs.open(ctx, dev, "p", "p", FM_READ | FM_WRITE, 0, 16);
    ASSERT_FALSE(vmIsCode(wv));
    VmFile* w = vmFileOf(wv);
    s = w->stream;
    ASSERT_EQ(fileWriteBytes(ctx, wv, reinterpret_cast<const uint8_t*>("12345"), 5), 0);
    EXPECT_EQ(f.read("a/p"), pattern);  // still in the buffer
    const std::string more(40, 'x');
    ASSERT_EQ(fileWriteBytes(ctx, wv, reinterpret_cast<const uint8_t*>(more.data()), 40), 0);
    // The full buffer and 16 more are out; 13 stay buffered.
    EXPECT_EQ(f.read("a/p"), "12345" + std::string(27, 'x') + pattern.substr(32));
    EXPECT_EQ(s->basePos, 32);
    EXPECT_EQ(s->cur - s->base, 13);
    EXPECT_NE(s->flags & FS_DIRTY, 0u);
    // Buffered bytes past the file's end count as the file's.
    ASSERT_EQ(fileSeek(ctx, w, 100), 0);
    ASSERT_EQ(fileWriteBytes(ctx, wv, reinterpret_cast<const uint8_t*>("tail"), 4), 0);
    EXPECT_EQ(fileBytesAvailable(ctx, w), 0);
    ASSERT_EQ(fileSeek(ctx, w, 0), 0);
    EXPECT_EQ(fileBytesAvailable(ctx, w), 104);
    EXPECT_EQ(fileClose(ctx, w, 0), 0);
    objRelease(ctx, wv);
    EXPECT_EQ(f.read("a/p"), "12345" + std::string(40, 'x') + pattern.substr(45) + "tail");

    // Appending reads too, from the file's end.
    const VmValue av = osDeviceProcs.open(ctx, dev, "p", "p", FM_APPEND | FM_CREATE, 0, 16);
    ASSERT_FALSE(vmIsCode(av));
    EXPECT_NE(vmFileOf(av)->h.attrs & A_READ, 0u);
    EXPECT_EQ(fileTell(vmFileOf(av)), 104);
    ASSERT_EQ(fileWriteBytes(ctx, av, reinterpret_cast<const uint8_t*>("!"), 1), 0);
    EXPECT_EQ(fileClose(ctx, vmFileOf(av), 0), 0);
    objRelease(ctx, av);
    EXPECT_EQ(f.read("a/p").substr(100), "tail!");
}

// A buffer the host takes only in part: the rest stays at the buffer's
// front, the failure is recorded with the system's text and the file stays
// open; once the host takes it, the file is whole.
TEST(OsDevice, AWriteTheHostRefusesKeepsTheRestAndIsRecorded) {
    Folders f;
    OsJob j(f.base + "/a");
    VmContext* ctx = j.job->ctx;
    IODevice* dev = fsFindDevice(ctx, "%os%");
    ASSERT_NE(dev, nullptr);
    const VmValue wv = osDeviceProcs.open(ctx, dev, "q", "q", FM_WRITE | FM_CREATE | FM_TRUNCATE, 0, 16);
    ASSERT_FALSE(vmIsCode(wv));
    VmFile* w = vmFileOf(wv);
    ASSERT_EQ(fileWriteBytes(ctx, wv, reinterpret_cast<const uint8_t*>("0123456789"), 10), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* const old = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int refused = w->stream->close(ctx, w, 0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old);
    EXPECT_EQ(refused, -2);
    EXPECT_NE(w->stream->flags & FS_ERROR, 0u);
    EXPECT_EQ(j.job->errorEntry("errorinfo"), "[(q) (" + std::string(std::strerror(EFBIG)) + ")]");
    EXPECT_EQ(f.read("a/q"), "0123");
    w->stream->flags &= ~uint32_t(FS_ERROR);
    EXPECT_EQ(fileClose(ctx, w, 0), 0);
    objRelease(ctx, wv);
    EXPECT_EQ(f.read("a/q"), "0123456789");
}

// An %os% that answers absolute directories (as an embedding's own may), with two roots.
struct AbsoluteEntry {
    int root;
    const char* dir;
    const char* name;
};
const AbsoluteEntry kAbsoluteEntries[] = {
    {0, "/", "abs"},         {0, "/abs", "x.ps"},    {0, "/abs", "sub"}, {0, "/abs/sub", "deep.ps"},
    {0, "/abs/x.ps", "ghost"}, {1, "/abs", "y.ps"},  {0, "\\abs", "z.ps"}, {0, "", "rel.ps"},
};
size_t gAbsoluteAt = 0;

intptr_t absoluteEnumerate(VmContext* ctx, IODevice* dev, int root, const char* dir, const char* tmpl, int length) {
    if (root < 0) {
        gAbsoluteAt = 0;
        return intptr_t(vmInt(2));
    }
    for (; gAbsoluteAt < std::size(kAbsoluteEntries); ++gAbsoluteAt) {
        const AbsoluteEntry& e = kAbsoluteEntries[gAbsoluteAt];
        if (e.root == root && std::strcmp(e.dir, dir) == 0 &&
            fsMatchTemplate(ctx, dev, tmpl, tmpl + length, e.name, e.name + std::strlen(e.name)))
            return reinterpret_cast<intptr_t>(kAbsoluteEntries[gAbsoluteAt++].name);
    }
    return 0;
}

int absoluteStatus(VmContext*, IODevice*, const char* name, int64_t*, int64_t*, int64_t*, int64_t*, int* isDir) {
    for (const char* d : {"/", "/abs", "/abs/sub", "\\abs"})
        if (std::strcmp(name, d) == 0) {
            if (isDir) *isDir = 1;
            return 0;
        }
    if (isDir) *isDir = 0;
    return 0;
}

TEST(OsDevice, AnAbsoluteTemplateIsLookedForOnOsAloneAndReportedAsFound) {
    Folders f;
    f.put("a/inside", "in");
    IODeviceProcs procs = osDeviceProcs;
    procs.enumerate = absoluteEnumerate;
    procs.status = absoluteStatus;
    OsJob j(f.base + "/a", &procs);
    struct Case {
        const char* tmpl;
        const char* names;
    };
    const Case cases[] = {
        {"/abs/*", "(/abs/x.ps) (/abs/sub) (/abs/y.ps)"},  // every root, in order
        {"/abs/*/*.ps", "(/abs/sub/deep.ps)"},
        {"/*", "(/abs)"},                          // the root directory keeps its separator
        {"/abs/x.ps/*", ""},                       // a fixed directory that is a file is dropped
        {"\\\\abs\\\\*", "(\\\\abs\\\\z.ps)"},     // the separator found is the one joined
        {"r*", "(%os%rel.ps)"},                    // a relative template still goes by the search list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(j.eval(std::string("[ (") + c.tmpl + ") {dup length string copy} 200 string filenameforall ] aload pop"),
                  c.names);
    }
    // A name that does not fit the scratch string stops the walk when it is reached.
    EXPECT_EQ(j.eval("(/abs/*) {pop} 5 string filenameforall"), "rangecheck");
}

TEST(OsDevice, AnAbsoluteTemplateFindsNothingOutsideTheRoots) {
    Folders f;
    f.put("a/inside", "in");
    OsJob j(f.base + "/a");
    for (const std::string& t : {f.base + "/a/*", f.base + "/outside/*", std::string("/*")}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(j.eval("[ (" + t + ") {dup length string copy} 200 string filenameforall ] length"), "0");
    }
}
