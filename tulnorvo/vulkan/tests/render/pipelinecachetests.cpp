// The pipeline cache file: made by the first renderer, used by the next,
// ignored with a warning and written again when it is damaged, cut or of
// another device, private to its user.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "rendertestsupport.h"
#include "vkrpipelinecachefile.h"
#include "vulkantestsupport.h"

using namespace TulnOrvo;
using namespace VornRenderTest;
using VornTest::CScopedEnv;

namespace {

namespace fs = std::filesystem;

// A cache folder of its own (XDG_CACHE_HOME) for the test's lifetime.
class CCacheHome {
public:
    CCacheHome() {
        // The shared renderer keeps the cache folder it was made under.
        renderer();
        // mkdtemp fills the X's in place, so the name has to be a writable array. XDG_CACHE_HOME
        // is set only after the folder exists.
        char name[] = "/tmp/orvo-pipeline-cache-XXXXXX";
        if (!mkdtemp(name)) ADD_FAILURE() << "mkdtemp";
        m_path = name;
        m_env.emplace("XDG_CACHE_HOME", m_path.c_str());
    }
    ~CCacheHome() {
        // The override ends before the folder goes, so the variable never names a deleted folder.
        // The error_code form keeps a failed removal from throwing out of the destructor.
        m_env.reset();
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    std::string folder() const { return m_path + "/orvo"; }
    std::string file() const { return folder() + "/" + pipelineCacheFileName(deviceOf()); }

    // file() builds its name from the shared renderer's device, so the tests rely on
    // makeRenderer() choosing that same device.
    static CVkRPipelineCacheDevice deviceOf() {
        const CVulkanDevice& d = renderer().getDevice();
        CVkRPipelineCacheDevice device;
        device.vendorId = d.vendorId;
        device.deviceId = d.deviceId;
        std::memcpy(device.uuid, d.pipelineCacheUUID, sizeof device.uuid);
        return device;
    }

private:
    std::string m_path;
    std::optional<CScopedEnv> m_env;
};

// The warnings reported while it lives.
class CWarnings {
public:
    // The callback holds a pointer to this object and the destructor clears it without putting an
    // earlier one back, so two of these must not overlap.
    CWarnings() { KPL::setWarningCallback(&CWarnings::record, this); }
    ~CWarnings() { KPL::setWarningCallback(nullptr, nullptr); }
    std::vector<std::string> messages;

private:
    static int record(void* user, const char*, const char* message) {
        static_cast<CWarnings*>(user)->messages.push_back(message);
        return 0;
    }
};

// A file that is missing or cannot be opened reads as an empty vector, so callers check for
// existence or emptiness where that matters.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Only the permission bits are kept, without the file type. If stat fails, the zeroed struct gives
// 0, which matches no mode the tests want.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

shared_ptr<KPL::IDOMFixedPage> somePage() {
    auto p = page(40, 30);
    p->appendChild(filled(rectGeometry(2, 2, 20, 20), solid(rgb(), {1, 0, 0})));
    p->appendChild(filled(rectGeometry(10, 10, 20, 15), solid(rgb(), {0, 0, 1}), 0.5f));
    return p;
}

// One renderer's life: it renders the page and goes; its counts.
CVkRPipelineCacheRecord::CCounts oneRun() {
    // The renderer is destroyed on return, after its counts are taken, so whatever it writes up to
    // its end is on disk when the caller looks.
    auto made = makeRenderer();
    render(*made, somePage(), 40, 30, {});
    return dynamic_cast<CVulkanRenderer&>(*made).getPipelineCacheCounts();
}

}  // namespace

TEST(VornPipelineCacheFile, MadeByOneRunAndUsedByTheNext) {
    CCacheHome home;
    ASSERT_FALSE(fs::exists(home.file()));
    const CVkRPipelineCacheRecord::CCounts first = oneRun();
    EXPECT_GT(first.made, 0u);
    EXPECT_EQ(first.fromFile, 0u);
    ASSERT_TRUE(fs::exists(home.file()));
    EXPECT_EQ(modeOf(home.file()), 0600u);
    EXPECT_EQ(modeOf(home.folder()), 0700u);
    const std::vector<uint8_t> written = readFile(home.file());
    const CVkRPipelineCacheRecord::CCounts second = oneRun();
    // The count of made pipelines includes those the file helped with: the same page needs the
    // same number again, and now each comes from the file.
    EXPECT_EQ(second.made, first.made);
    EXPECT_EQ(second.fromFile, second.made);
    // Nothing new: the file is left as it was.
    EXPECT_EQ(readFile(home.file()), written);
}

TEST(VornPipelineCacheFile, BadFilesAreIgnoredWithAWarningAndWrittenAgain) {
    CCacheHome home;
    oneRun();
    const std::vector<uint8_t> good = readFile(home.file());
    // The cases below index into these bytes and cut nine off the end, which needs a file with
    // contents.
    ASSERT_FALSE(good.empty());
    CVkRPipelineCacheDevice other = CCacheHome::deviceOf();
    other.uuid[0] ^= 0x5A;
    CVkRPipelineCacheContents contents;
    // Decoding returns an empty string on success and otherwise the reason. The contents are
    // encoded again below for the two cases of another device.
    ASSERT_EQ(decodePipelineCacheFile(good, CCacheHome::deviceOf(), contents), "");
    struct CCase {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
        const char* says;
    } const cases[] = {
        {"empty", [] { return std::vector<uint8_t>(); }, "not a pipeline cache file"},
        {"cut", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 9); }, "cut or of a wrong size"},
        {"a byte changed",
         [&] {
             std::vector<uint8_t> b = good;
             // One flipped bit leaves the size right, so only a check of the contents can notice
             // it.
             b[b.size() - 12] ^= 1;
             return b;
         },
         "damaged"},
        {"another device's", [&] { return encodePipelineCacheFile(other, contents); }, "made for another device"},
        {"another device's driver data",
         [&] {
             CVkRPipelineCacheContents foreign = contents;
             // A Vulkan cache header is 32 bytes long with the device's UUID from byte 16. The
             // file around it is encoded for the right device, so the refusal must come from the
             // driver data itself.
             if (foreign.data.size() >= 32) foreign.data[16] ^= 0x5A;
             return encodePipelineCacheFile(CCacheHome::deviceOf(), foreign);
         },
         "holding another device's data"},
        {"a key count past the data",
         [&] {
             std::vector<uint8_t> b = good;
             // The count becomes at least 65535, more than the file holds. The size message is
             // wanted here, not the damage one.
             b[32] = 0xFF;
             b[33] = 0xFF;
             return b;
         },
         "cut or of a wrong size"},
    };
    for (const CCase& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(home.file(), c.bytes());
        // Writing over the file keeps the 0600 of the last run. Opening it to others first makes
        // the mode check below prove that the run set it again.
        chmod(home.file().c_str(), 0644);
        CWarnings warnings;
        const CVkRPipelineCacheRecord::CCounts counts = oneRun();
        EXPECT_EQ(counts.fromFile, 0u);
        ASSERT_EQ(warnings.messages.size(), 1u);
        EXPECT_NE(warnings.messages[0].find(home.file()), std::string::npos) << warnings.messages[0];
        EXPECT_NE(warnings.messages[0].find(c.says), std::string::npos) << warnings.messages[0];
        EXPECT_EQ(readFile(home.file()), good);
        EXPECT_EQ(modeOf(home.file()), 0600u);
    }
}

TEST(VornPipelineCacheFile, TheFolderIsTheUsersOwn) {
    {
        // A folder others may enter is closed to them first.
        CCacheHome home;
        ASSERT_EQ(mkdir(home.folder().c_str(), 0777), 0);
        // mkdir's mode is reduced by the umask, for example to 0755 under 022, so chmod sets the
        // full 0777.
        chmod(home.folder().c_str(), 0777);
        oneRun();
        EXPECT_EQ(modeOf(home.folder()), 0700u);
        EXPECT_TRUE(fs::exists(home.file()));
    }
    {
        // A link in place of the file is not followed.
        CCacheHome home;
        ASSERT_EQ(mkdir(home.folder().c_str(), 0700), 0);
        const std::string target = home.folder() + "/elsewhere";
        writeFile(target, {1, 2, 3});
        ASSERT_EQ(symlink(target.c_str(), home.file().c_str()), 0);
        CWarnings warnings;
        oneRun();
        ASSERT_FALSE(warnings.messages.empty());
        EXPECT_NE(warnings.messages[0].find("cannot be opened"), std::string::npos) << warnings.messages[0];
        EXPECT_EQ(readFile(target), (std::vector<uint8_t>{1, 2, 3}));
        // is_symlink looks at the entry itself, where exists would follow the link to its target.
        EXPECT_FALSE(fs::is_symlink(home.file()));
    }
    // Without XDG_CACHE_HOME (or with a relative one) the home folder's cache.
    char name[] = "/tmp/orvo-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(name));
    {
        CScopedEnv home("HOME", name);
        // The cast gives both list elements the type const char*; a bare nullptr would leave the
        // list's type undeducible.
        for (const char* xdg : {static_cast<const char*>(nullptr), "relative/cache"}) {
            CScopedEnv cache("XDG_CACHE_HOME", xdg);
            EXPECT_EQ(pipelineCacheFolder(), std::string(name) + "/.cache/orvo");
        }
        CScopedEnv cache("XDG_CACHE_HOME", nullptr);
        // The new home folder has no .cache yet, so the run has to create both levels.
        oneRun();
        EXPECT_TRUE(fs::exists(std::string(name) + "/.cache/orvo/" + pipelineCacheFileName(CCacheHome::deviceOf())));
        EXPECT_EQ(modeOf(std::string(name) + "/.cache/orvo"), 0700u);
    }
    std::error_code ignored;
    fs::remove_all(name, ignored);
}
