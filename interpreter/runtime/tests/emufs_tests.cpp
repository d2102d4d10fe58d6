// The file-system emulation device over a host table of the test's own on a
// temporary folder: host names, the directory files and what jobs store.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "vmpar.h"
#include "vmbufstream.h"
#include "vmcore.h"
#include "vmemufs.h"

namespace {

namespace fs = std::filesystem;

// --- A host file system over POSIX files below the device's root ---------------------------------

struct PosixOpen {
    const BufBacking* backing;
    int fd;
};
int fdOf(VmFile* f) { return static_cast<PosixOpen*>(f->stream->priv)->fd; }
int64_t posixRead(VmContext*, VmFile* f, int64_t pos, uint8_t* buf, int64_t n) {
    return ::pread(fdOf(f), buf, size_t(n), pos);
}
int64_t posixWrite(VmContext*, VmFile* f, int64_t pos, const uint8_t* data, int64_t n) {
    return ::pwrite(fdOf(f), data, size_t(n), pos) == n ? n : -1;
}
int64_t posixLength(VmContext*, VmFile* f) {
    struct stat st {};
    return ::fstat(fdOf(f), &st) == 0 ? int64_t(st.st_size) : -1;
}
const BufBacking kPosixBacking = {posixRead, posixWrite, posixLength};

int posixClose(VmContext* ctx, VmFile* f, int) {
    auto* o = static_cast<PosixOpen*>(f->stream->priv);
    if (!o) return 1;
    const int w = bufWriteOut(ctx, f);
    ::close(o->fd);
    delete o;
    f->stream->priv = nullptr;
    return w < 0 ? -2 : 1;
}

std::string rootOf(IODevice* dev) { return static_cast<std::string*>(dev->state)->c_str(); }

int hostInit(VmContext*, IODevice* dev) {
    dev->state = new std::string(dev->data);
    return 0;
}
int hostTerm(VmContext*, IODevice* dev) {
    delete static_cast<std::string*>(dev->state);
    dev->state = nullptr;
    return 0;
}
VmValue hostOpen(VmContext* ctx, IODevice* dev, const char* name, const char* display, int mode, int, int buffer) {
    const fs::path full = fs::path(rootOf(dev)) / name;
    if (mode & FM_CREATE) {
        std::error_code ec;
        fs::create_directories(full.parent_path(), ec);
    }
    const bool writes = mode & (FM_WRITE | FM_APPEND);
    int flags = writes ? O_RDWR : O_RDONLY;
    if (mode & FM_CREATE) flags |= O_CREAT;
    if (mode & FM_TRUNCATE) flags |= O_TRUNC;
    const int fd = ::open(full.c_str(), flags, 0644);
    if (fd < 0) return VmValue(E_undefinedfilename);
    const VmValue fv = fileNew(ctx, display, -1, mode, buffer > 0 ? buffer : 16384);
    if (vmIsCode(fv)) {
        ::close(fd);
        return fv;
    }
    FileStream* s = vmFileOf(fv)->stream;
    s->priv = new PosixOpen{&kPosixBacking, fd};
    bufInstall(vmFileOf(fv), writes);
    s->close = posixClose;
    if (mode & FM_APPEND) s->basePos = posixLength(ctx, vmFileOf(fv));
    return fv;
}
int hostStatus(VmContext*, IODevice* dev, const char* name, int64_t* bytes, int64_t*, int64_t*, int64_t*,
               int* isDirectory) {
    struct stat st {};
    if (::stat((fs::path(rootOf(dev)) / name).c_str(), &st) != 0) return E_undefinedfilename;
    if (bytes) *bytes = st.st_size;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode) ? 1 : 0;
    return 0;
}
int hostDelete(VmContext*, IODevice* dev, const char* name) {
    return ::remove((fs::path(rootOf(dev)) / name).c_str()) == 0 ? 0 : E_undefinedfilename;
}
// A host rename answers "not handled" when it moved the file, as host devices do.
int hostRename(VmContext*, IODevice* dev, const char* oldName, IODevice* newDev, const char* newName) {
    const fs::path to = fs::path(rootOf(newDev ? newDev : dev)) / newName;
    return ::rename((fs::path(rootOf(dev)) / oldName).c_str(), to.c_str()) == 0 ? VM_NOTHANDLED : E_ioerror;
}
const IODeviceProcs kHost = {hostInit, hostTerm, hostOpen, hostStatus, hostDelete, hostRename, nullptr,
                             nullptr,  nullptr,  nullptr,  nullptr,    nullptr,    nullptr, nullptr};

// --- Jobs with "%emu%" over a fresh folder ---------------------------------------------------------

struct Folder {
    Folder() {
        char tmpl[] = "/tmp/emufs-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        EXPECT_NE(made, nullptr);
        base = made ? made : "/tmp";
        root = base + "/root";
        fs::create_directories(root);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    std::string read(const std::string& relative) const {
        std::ifstream in(root + "/" + relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& relative) const { return fs::exists(root + "/" + relative); }
    std::string base, root;
};

class EmuJob {
public:
    explicit EmuJob(const std::string& root, const char* params = "/") : m_root(root), m_params(params) {
        m_devices = {{"%emu%", m_root.c_str(), const_cast<char*>(m_params), nullptr, 0, -1, &kEmuFsProcs},
                     {nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr}};
        vmtest::JobOptions o;
        o.devices = m_devices.data();
        o.setup = [](VmConfig* cfg) { cfg->hostFileSystem = &kHost; };
        m_leakBase = vmLeakedBlocks();
        job = std::make_unique<vmtest::Job>(o);
    }
    ~EmuJob() {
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
    std::string write(const std::string& name, const std::string& text) {
        return eval("(%emu%" + name + ") (w) file dup (" + text + ") writestring closefile");
    }
    std::string read(const std::string& name) {
        return eval("(%emu%" + name + ") (r) file dup 200 string readstring pop exch closefile");
    }
    std::unique_ptr<vmtest::Job> job;

private:
    std::string m_root;
    const char* m_params;
    std::vector<IODevice> m_devices;
    int64_t m_leakBase = 0;
};

std::vector<EmuName> dirOf(std::initializer_list<const char*> hosts) {
    std::vector<EmuName> d;
    for (const char* h : hosts) d.push_back({h, h});
    return d;
}

TEST(EmuFs, HostNames) {
    struct Case {
        const char* name;
        std::vector<EmuName> directory;
        bool escaped;
        char separator;
        const char* host;
    };
    const Case cases[] = {
        {"Times-Roman", {}, false, '/', "q0000000.emu"},
        {"Times-Bold", dirOf({"q0000000.emu"}), false, '/', "q0000001.emu"},
        {"Times-Bold", dirOf({"q0000001.emu", "q0000002.emu"}), false, '/', "q0000000.emu"},
        {"Courier", {}, false, '/', "courier"},
        {"Encoding.ps", {}, false, '/', "encoding.ps"},
        {"VeryLongName.json", {}, false, '/', "vrylngnm.jso"},
        {"VeryLongName", {}, false, '/', "vrylngnm"},
        {"Abcdefgh", {}, false, '/', "abcdefgh"},
        {"a.b.c", {}, false, '/', "q0000000.emu"},
        {"name.", {}, false, '/', "q0000000.emu"},
        {"abc", dirOf({"abc"}), false, '/', "q0000000.emu"},  // ABC and abc
        {"_edir_", {}, false, '/', "q0000000.emu"},
        {"..", {}, false, '/', "q0000000.emu"},
        {".", {}, false, '/', "q0000000.emu"},
        {"", {}, false, '/', "q0000000.emu"},
        {"ABC", {}, true, '/', "abc"},
        {"A B", {}, true, '/', "a b"},
        {"ABC", dirOf({"abc"}), true, '/', "ABC"},
        {"a b", dirOf({"a b"}), true, '/', "ax20b"},
        {"..", {}, true, '/', "q0000000.emu"},
        {".", {}, true, '/', "q0000000.emu"},
        {"_EDIR_", {}, true, '/', "x5FEDIRx5F"},
        {"a:b", {}, true, ':', "ax3Ab"},
        {"a\\b", {}, true, '\\', "ax5Cb"},
        {"ab", dirOf({"ab", "ab"}), true, '/', "q0000000.emu"},  // the escaped form collides too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string host;
        ASSERT_TRUE(emuHostName(c.name, c.directory, c.escaped, c.separator, &host));
        EXPECT_EQ(host, c.host);
    }
    // A NUL byte never reaches a host name.
    for (bool escaped : {false, true}) {
        std::string host;
        ASSERT_TRUE(emuHostName(std::string("a\0b", 3), {}, escaped, '/', &host));
        EXPECT_EQ(host, escaped ? "ax00b" : "q0000000.emu");
    }
    // A taken candidate whose escaped form would not fit takes the numbered form.
    std::string host;
    const std::string longName(400, ' ');
    ASSERT_TRUE(emuHostName(longName, {{longName, longName}}, true, '/', &host));
    EXPECT_EQ(host, "q0000000.emu");  // the escaped form would be too long
}

TEST(EmuFs, DirectoryFilesWriteAndReadBack) {
    // The header names the root, the separator and the file's own path.
    const std::string sub = emuDirFileText("C:/fonts", "sub/", '/', {});
    EXPECT_EQ(sub.substr(0, sub.find("\r\n%% This")), "%!\r\n%%\r\n%% C:/fonts/sub/_edir_\r\n%%");
    EXPECT_EQ(sub,
              "%!\r\n%%\r\n%% C:/fonts/sub/_edir_\r\n%%\r\n%% This file was created by the Tuln file system emulation "
              "code.\r\n%% Do not edit it by hand\r\n%%\r\n\r\n");
    const std::string top = emuDirFileText("C:/fonts", "", '/', {});
    EXPECT_NE(top.find("%% C:/fonts/_edir_\r\n"), std::string::npos);
    const std::string mac = emuDirFileText("Disk:fonts", "sub:", ':', {{"a", "a"}});
    EXPECT_NE(mac.find("%% Disk:fonts:sub:_edir_\r"), std::string::npos);
    EXPECT_EQ(mac.find('\n'), std::string::npos);

    struct Case {
        std::string name;
        std::string line;  // as written, without the line end
    };
    const Case cases[] = {
        {"Courier", "/Courier\t\t(courier)"},
        {"", "/\t\t(h)"},
        {"a b", "(a b)\t\t(h)"},
        {"p(q)\\", "(p\\(q\\)\\\\)\t\t(h)"},
        {"tab\tnl\n\xC8", "(tab\\011nl\\012\\310)\t\t(h)"},
        {"x\x04y", "(x\\004y)\t\t(h)"},
        {std::string(1024, 'n'), "/" + std::string(1024, 'n') + "\t\t(h)"},
        {std::string(1025, 'n'), "(" + std::string(1025, 'n') + ")\t\t(h)"},
    };
    std::vector<EmuName> entries;
    for (const Case& c : cases) {
        entries.push_back({c.name, c.name == "Courier" ? "courier" : "h"});
        const std::string text = emuDirFileText("/r", "", '/', {entries.back()});
        EXPECT_NE(text.find("\r\n\r\n" + c.line + "\r\n"), std::string::npos) << c.line.substr(0, 40);
    }
    // Read back, every name comes back as written.
    const std::string all = emuDirFileText("/r", "", '/', entries);
    std::vector<EmuName> back;
    ASSERT_EQ(emuParseDirFile(reinterpret_cast<const uint8_t*>(all.data()), all.size(), &back), 0);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].name, entries[i].name);
        EXPECT_EQ(back[i].host, entries[i].host);
    }
}

TEST(EmuFs, MalformedDirectoryFiles) {
    struct Case {
        const char* text;
        int error;
        size_t entries;
    };
    const Case cases[] = {
        {"/a (x) /b (y)", 0, 2},
        {"/a /b", E_ioerror, 0},
        {"/a 5", E_ioerror, 0},
        {"/a", E_ioerror, 0},
        {"/a (x) 5 (y)", 0, 1},         // anything but a name or string ends the list
        {"/a (x) (unterminated", 0, 1},  // a token that cannot be read ends it too
        {"/a (unterminated", E_ioerror, 0},  // but where a host name is due it is a damaged file
        {"(n\\\r\nm) (h\\101)", 0, 1},
        {"% only a comment", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<EmuName> out;
        EXPECT_EQ(emuParseDirFile(reinterpret_cast<const uint8_t*>(c.text), std::strlen(c.text), &out), c.error);
        if (!c.error) { EXPECT_EQ(out.size(), c.entries); }
    }
    std::vector<EmuName> out;
    const char escaped[] = "(n\\\r\nm) (h\\101)";
    ASSERT_EQ(emuParseDirFile(reinterpret_cast<const uint8_t*>(escaped), sizeof escaped - 1, &out), 0);
    EXPECT_EQ(out[0].name, "nm");
    EXPECT_EQ(out[0].host, "hA");
    // Arbitrary bytes end without reading past them.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes(size_t(random() % 64));
        for (uint8_t& b : bytes) b = uint8_t("/()\\% a1\r\n"[random() % 11]);
        emuParseDirFile(bytes.data(), bytes.size(), &out);
    }
}

TEST(EmuFs, JobsStoreFilesUnderTheirHostNames) {
    Folder f;
    {
        EmuJob j(f.root);
        EXPECT_EQ(j.write("Times-Roman", "tr"), "");
        EXPECT_EQ(j.write("Times-Bold", "tb"), "");
        EXPECT_EQ(j.write("Courier", "c"), "");
        EXPECT_EQ(j.write("ABC", "upper"), "");
        EXPECT_EQ(j.write("abc", "lower"), "");
        EXPECT_EQ(j.write("sub/new.ps", "n"), "");
        // The new directory and its directory file are made at once.
        EXPECT_TRUE(f.exists("sub/_edir_"));
        EXPECT_EQ(j.read("Times-Bold"), "(tb)");
        EXPECT_EQ(j.read("abc"), "(lower)");
        EXPECT_EQ(j.read("Missing"), "undefinedfilename");
        // A number is taken again once its file is deleted.
        EXPECT_EQ(j.eval("(%emu%Times-Roman) deletefile"), "");
        EXPECT_EQ(j.write("Helvetica-Bold", "hb"), "");
        EXPECT_EQ(j.eval("(%emu%Times-Roman) deletefile"), "undefinedfilename");
    }
    EXPECT_EQ(f.read("q0000000.emu"), "hb");
    EXPECT_EQ(f.read("q0000001.emu"), "tb");
    EXPECT_EQ(f.read("courier"), "c");
    EXPECT_EQ(f.read("abc"), "upper");
    EXPECT_EQ(f.read("q0000002.emu"), "lower");
    EXPECT_EQ(f.read("sub/new.ps"), "n");
    const std::string top = f.read("_edir_");
    EXPECT_NE(top.find("%% " + f.root + "/_edir_\r\n"), std::string::npos);
    for (const char* line : {"/Times-Bold\t\t(q0000001.emu)\r\n", "/Courier\t\t(courier)\r\n", "/ABC\t\t(abc)\r\n",
                             "/abc\t\t(q0000002.emu)\r\n", "/sub\t\t(sub)\r\n", "/Helvetica-Bold\t\t(q0000000.emu)\r\n"})
        EXPECT_NE(top.find(line), std::string::npos) << line;
    EXPECT_EQ(top.find("Times-Roman"), std::string::npos);
    const std::string sub = f.read("sub/_edir_");
    EXPECT_NE(sub.find("%% " + f.root + "/sub/_edir_\r\n"), std::string::npos);
    EXPECT_NE(sub.find("/new.ps\t\t(new.ps)\r\n"), std::string::npos);

    // A later job reads the names back from the directory files.
    EmuJob again(f.root);
    EXPECT_EQ(again.read("sub/new.ps"), "(n)");
    EXPECT_EQ(again.read("Helvetica-Bold"), "(hb)");
    EXPECT_EQ(again.read("ABC"), "(upper)");
}

// A directory file written by hand is read as tokens: comments, any spacing,
// name and string literals with escapes; a pair whose second token is no
// string is a damaged file. Reading it leaves the job's own input where it was.
TEST(EmuFs, DirectoryFilesAreReadAsTokens) {
    Folder f;
    const std::string longName(1000, 'n');
    {
        std::ofstream(f.root + "/_edir_", std::ios::binary)
            << "%!\n% any comment\n/Courier (courier)\n(a b)\n\n  (q0000000.emu) % trailing\n"
            << "(p\\(q\\)) (h\\151\\156) /" << longName << " (long) Plain (plain)\n";
    }
    for (const auto& [file, text] : {std::pair<const char*, const char*>{"courier", "c"},
                                     {"q0000000.emu", "ab"},
                                     {"hin", "pq"},
                                     {"long", "l"},
                                     {"plain", "p"}})
        std::ofstream(f.root + "/" + file, std::ios::binary) << text;
    {
        EmuJob j(f.root);
        EXPECT_EQ(j.read("Courier"), "(c)");
        EXPECT_EQ(j.read("a b"), "(ab)");
        EXPECT_EQ(j.read("p\\(q\\)"), "(pq)");
        EXPECT_EQ(j.read(longName), "(l)");
        EXPECT_EQ(j.read("Plain"), "(p)");
        EXPECT_EQ(j.eval("(%emu%Courier) (r) file closefile 1 2 add"), "3");
    }
    struct Case {
        const char* text;
        const char* answer;  // of reading "a"
    };
    const Case cases[] = {
        {"/a (x) 5 (y)", "(ax)"},   // anything but a name or string ends the list
        {"/a (x) (unterminated", "(ax)"},
        {"/a <78>", "(ax)"},  // a string in any of the scanner's forms
        {"a <~GQ~>", "(ax)"},
        {"/a 5", "ioerror"},
        {"/b (x) /a", "ioerror"},
        {"/a (unterminated", "ioerror"},
        {"/a /x", "ioerror"},
    };
    std::ofstream(f.root + "/x", std::ios::binary) << "ax";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(f.root + "/_edir_", std::ios::binary | std::ios::trunc) << c.text;
        EmuJob j(f.root);
        EXPECT_EQ(j.read("a"), c.answer);
        EXPECT_EQ(j.eval("1 2 add"), "3");
    }
}

// In immediate mode the directory files follow each change before the
// device ends: a new file, its deletion, a rename.
TEST(EmuFs, ImmediateModeWritesEachChange) {
    Folder f;
    ASSERT_EQ(parSetImmediateWrite(1), 0);
    {
        EmuJob j(f.root);
        EXPECT_EQ(j.write("Times-Roman", "tr"), "");
        EXPECT_NE(f.read("_edir_").find("/Times-Roman\t\t"), std::string::npos);
        EXPECT_EQ(j.eval("(%emu%Times-Roman) (%emu%Times-Bold) renamefile"), "");
        EXPECT_EQ(f.read("_edir_").find("/Times-Roman\t\t"), std::string::npos);
        EXPECT_NE(f.read("_edir_").find("/Times-Bold\t\t"), std::string::npos);
        EXPECT_EQ(j.eval("(%emu%Times-Bold) deletefile"), "");
        EXPECT_EQ(f.read("_edir_").find("/Times-Bold\t\t"), std::string::npos);
    }
    ASSERT_EQ(parSetImmediateWrite(0), 0);
    // Otherwise a change waits for the end of the device.
    {
        EmuJob j(f.root);
        EXPECT_EQ(j.write("Courier", "c"), "");
        EXPECT_EQ(f.read("_edir_").find("/Courier\t\t"), std::string::npos);
    }
    EXPECT_NE(f.read("_edir_").find("/Courier\t\t"), std::string::npos);
}

TEST(EmuFs, ContextsShareOneTree) {
    Folder f;
    EmuJob first(f.root);
    EmuJob second(f.root);
    EXPECT_EQ(first.write("Shared-Name", "s"), "");
    // Nothing is in the directory file yet, but the second context knows the name.
    EXPECT_EQ(second.read("Shared-Name"), "(s)");
    // Records a stacked device keeps outside the contexts' tables share too.
    const std::string rootText = f.root + "/";
    IODevice inFirst{"%emu%", rootText.c_str(), const_cast<char*>("/"), nullptr, 0, -1, &kEmuFsProcs};
    IODevice inSecond = inFirst;
    ASSERT_EQ(kEmuFsProcs.init(first.job->ctx, &inFirst), 0);
    ASSERT_EQ(kEmuFsProcs.init(second.job->ctx, &inSecond), 0);
    EXPECT_NE(inFirst.state, nullptr);
    EXPECT_EQ(inFirst.state, inSecond.state);
    EXPECT_EQ(kEmuFsProcs.term(first.job->ctx, &inFirst), 0);
    EXPECT_EQ(kEmuFsProcs.term(second.job->ctx, &inSecond), 0);
    // The first context goes; one started now finds the record in the second's table.
    first.job.reset();
    EXPECT_EQ(f.read("_edir_").find("Shared-Name"), std::string::npos);
    EmuJob third(f.root);
    EXPECT_EQ(third.write("Third-Name", "t"), "");
    EXPECT_EQ(second.read("Third-Name"), "(t)");
    // Another root text has its own tree.
    EmuJob other(f.root + "/");
    EXPECT_EQ(other.read("Third-Name"), "undefinedfilename");
    second.job.reset();
    third.job.reset();
    // The last user wrote the tree out.
    const std::string top = f.read("_edir_");
    EXPECT_NE(top.find("/Shared-Name\t\t"), std::string::npos);
    EXPECT_NE(top.find("/Third-Name\t\t"), std::string::npos);
}

TEST(EmuFs, NamesStayInsideTheRoot) {
    {
        Folder f;
        {
            EmuJob j(f.root);
            EXPECT_EQ(j.write("..", "up"), "");
            EXPECT_EQ(j.read(".."), "(up)");
            // ".." is a file here, not a way up.
            EXPECT_EQ(j.write("../escape", "e"), "invalidfileaccess");
        }
        EXPECT_EQ(f.read("q0000000.emu"), "up");
        EXPECT_FALSE(fs::exists(f.base + "/escape"));
    }
    Folder f;
    {
        EmuJob j(f.root);
        EXPECT_EQ(j.write("../escape", "e"), "");
        EXPECT_EQ(j.write("./here", "h"), "");
        // A name holding a NUL byte stays a name in the root.
        const std::string withNul = j.write("nul\\000../x", "z");
        EXPECT_TRUE(withNul.empty() || withNul == "undefinedfilename" || withNul == "invalidfileaccess") << withNul;
        EXPECT_EQ(j.read("../escape"), "(e)");
    }
    EXPECT_FALSE(fs::exists(f.base + "/escape"));
    EXPECT_EQ(f.read("q0000000.emu/escape"), "e");
    for (const auto& e : fs::recursive_directory_iterator(f.base))
        EXPECT_EQ(e.path().string().rfind(f.root, 0), 0u) << e.path();
    // A directory file whose host names would leave the root is refused.
    {
        std::ofstream(f.root + "/_edir_", std::ios::binary) << "/evil\t\t(../outside)\r\n";
    }
    EmuJob j(f.root);
    EXPECT_EQ(j.read("evil"), "ioerror");
}

TEST(EmuFs, RenameAndEnumerate) {
    Folder f;
    {
        EmuJob j(f.root);
        EXPECT_EQ(j.write("Times-Roman", "tr"), "");
        EXPECT_EQ(j.write("Courier", "c"), "");
        EXPECT_EQ(j.write("sub/a.ps", "a"), "");
        EXPECT_EQ(j.eval("(%emu%Times-Roman) (%emu%Times-Italic) renamefile"), "");
        EXPECT_EQ(j.read("Times-Italic"), "(tr)");
        EXPECT_EQ(j.read("Times-Roman"), "undefinedfilename");
        EXPECT_TRUE(f.exists("q0000001.emu"));
        EXPECT_FALSE(f.exists("q0000000.emu"));  // the number is free again, for the directory below
        // A directory moves with its entries.
        EXPECT_EQ(j.eval("(%emu%sub) (%emu%Other-Dir) renamefile"), "");
        EXPECT_EQ(j.read("Other-Dir/a.ps"), "(a)");
        EXPECT_EQ(j.read("sub/a.ps"), "undefinedfilename");

        EXPECT_EQ(j.eval("[ (%emu%*) {dup length string copy} 200 string filenameforall ] length"), "3");
        EXPECT_EQ(j.eval("[ (%emu%Times*) {dup length string copy} 200 string filenameforall ] aload pop"),
                  "(%emu%Times-Italic)");
        EXPECT_EQ(j.eval("[ (%emu%Other-Dir/*) {dup length string copy} 200 string filenameforall ] aload pop"),
                  "(%emu%Other-Dir/a.ps)");
        // An enumeration whose directory changes ends.
        IODevice* dev = fsFindDevice(j.job->ctx, "%emu%");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(kEmuFsProcs.enumerate(j.job->ctx, dev, -1, nullptr, nullptr, 0), intptr_t(vmInt(1)));
        const intptr_t firstName = kEmuFsProcs.enumerate(j.job->ctx, dev, 0, "", "*", 1);
        ASSERT_NE(firstName, 0);
        EXPECT_EQ(j.write("New-Name", "n"), "");
        EXPECT_EQ(kEmuFsProcs.enumerate(j.job->ctx, dev, 0, "", "*", 1), 0);
        kEmuFsProcs.enumerate(j.job->ctx, dev, -1, nullptr, nullptr, 0);
    }
    const std::string top = f.read("_edir_");
    EXPECT_NE(top.find("/Times-Italic\t\t(q0000001.emu)\r\n"), std::string::npos);
    EXPECT_EQ(top.find("Times-Roman"), std::string::npos);
    EXPECT_EQ(f.read("q0000000.emu/a.ps"), "a");
    EXPECT_NE(f.read("q0000000.emu/_edir_").find("/a.ps\t\t(a.ps)"), std::string::npos);
}

// Renames that would tangle the tree are refused by the device and leave it
// whole: a directory into itself, and a name onto the directory that holds it
// after that directory vanished from the host. A stale file entry is replaced.
TEST(EmuFs, RenamesKeepTheTreeWhole) {
    Folder f;
    EmuJob j(f.root);
    IODevice* dev = fsFindDevice(j.job->ctx, "%emu%");
    ASSERT_NE(dev, nullptr);
    auto rename = [&](const char* from, const char* to) { return kEmuFsProcs.rename(j.job->ctx, dev, from, nullptr, to); };
    EXPECT_EQ(j.write("Dir-One/x", "x"), "");
    EXPECT_EQ(rename("%emu%Dir-One", "%emu%Dir-One/Inner"), E_invalidfileaccess);
    EXPECT_EQ(j.read("Dir-One/x"), "(x)");
    // A prefix that is no directory of the old name is an ordinary target.
    EXPECT_EQ(rename("%emu%Dir-One", "%emu%Dir-One-Two"), VM_NOTHANDLED);
    EXPECT_EQ(j.read("Dir-One-Two/x"), "(x)");
    std::error_code ec;
    fs::remove_all(f.root + "/q0000001.emu", ec);
    EXPECT_EQ(rename("%emu%Dir-One-Two/x", "%emu%Dir-One-Two"), E_invalidfileaccess);
    // The entry is still there: only the host refuses to move the missing file.
    EXPECT_EQ(rename("%emu%Dir-One-Two/x", "%emu%Moved"), E_ioerror);
    // A file entry whose host file is gone is replaced by the renamed name.
    EXPECT_EQ(j.write("Gone-File", "g"), "");
    EXPECT_EQ(j.write("Kept-File", "k"), "");
    fs::remove(f.root + "/q0000000.emu", ec);
    EXPECT_EQ(rename("%emu%Kept-File", "%emu%Gone-File"), VM_NOTHANDLED);
    EXPECT_EQ(j.read("Gone-File"), "(k)");
    EXPECT_EQ(j.eval("[ (%emu%*-File) {dup length string copy} 200 string filenameforall ] length"), "1");
    // Through renamefile a refusal of the device stays a refusal: nothing is
    // copied over the directory it refused to replace.
    EXPECT_EQ(j.write("Dir-Two/y", "y"), "");
    EXPECT_EQ(j.write("Plain", "p"), "");
    EXPECT_EQ(j.eval("{ (%emu%Plain) (%emu%Dir-Two) renamefile } stopped { $error /errorname get } if"),
              "(%emu%Plain) (%emu%Dir-Two) /invalidfileaccess");
    EXPECT_EQ(j.read("Dir-Two/y"), "(y)");
    EXPECT_EQ(j.read("Plain"), "(p)");
}

TEST(EmuFs, ParametersAndResync) {
    Folder f;
    EmuJob j(f.root);
    EXPECT_EQ(j.write("Times-Roman", "t"), "");
    EXPECT_EQ(j.eval("(%emu%) currentdevparams dup /Type get exch /BlockSize get"), "/FileSystem 1024");
    EXPECT_FALSE(f.exists("_edir_") && f.read("_edir_").find("Times-Roman") != std::string::npos);
    // Resync writes what is pending before the trees are read again.
    EXPECT_EQ(j.eval("(%emu%) << /Resync true >> setdevparams"), "");
    EXPECT_NE(f.read("_edir_").find("/Times-Roman\t\t(q0000000.emu)"), std::string::npos);
    EXPECT_EQ(j.read("Times-Roman"), "(t)");
    EXPECT_EQ(j.eval("(%emu%) << /SearchOrder (x) >> setdevparams"), "typecheck");
}

}  // namespace
