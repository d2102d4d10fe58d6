// The root object: directories, limits, environment settings, the session
// and factory sides, caches, flushing and the open-file tracking it switches.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "csession.h"
#include "kplopenfiles.h"
#include "kplmessage.h"
#include "kplplatform.h"
#include "kpltempstore.h"
#include "page.h"
#include "pdfobjects.h"
#include "rendererinks.h"
#include "roottest.h"
#include "spotinks.h"
#include "kpluri.h"
#include "kplxmlnames.h"
#include "xpsinglobal.h"

namespace TulnOrvo::test {
namespace {

namespace fs = std::filesystem;
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

TEST_F(RootTest, DefaultDirectoriesArePrivateFoldersUnderTheSystemFolders) {
    const std::string tmp = impl()->tempDirectory();
    const std::string collecting = scratch.sub("tmp") + "/tulnorvo";
    ASSERT_EQ(tmp.compare(0, collecting.size() + 1, collecting + "/"), 0) << tmp;
    EXPECT_TRUE(std::regex_match(tmp.substr(collecting.size() + 1), kUuid)) << tmp;
    EXPECT_TRUE(impl()->tempDirectoryCreatedHere());
    struct stat st {};
    ASSERT_EQ(stat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(impl()->cacheDirectory(), scratch.sub("cache") + "/TulnOrvo/");
    EXPECT_TRUE(fs::is_directory(impl()->cacheDirectory()));
    EXPECT_EQ(impl()->fontMapPath(), scratch.sub("cache") + "/TulnOrvo/FontMap");
    KPL::KPLSysString sessionDir;
    ASSERT_TRUE(root->getTempDirectory(sessionDir));
    EXPECT_EQ(std::string(sessionDir), tmp);
    // A second root gets a folder of its own; each goes when its root does, the collecting folder stays.
    KPL::shared_ptr<ITulnOrvo> other = makeRoot();
    const std::string otherTmp = dynamic_cast<CTulnOrvo*>(other.get())->tempDirectory();
    EXPECT_NE(otherTmp, tmp);
    root.reset();
    other.reset();
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(otherTmp));
    EXPECT_TRUE(fs::is_directory(collecting));
}

TEST_F(RootTest, APerRootFolderThatIsNotEmptyStays) {
    const std::string tmp = impl()->tempDirectory();
    std::ofstream(tmp + "/left") << "x";
    root.reset();
    EXPECT_TRUE(fs::exists(tmp + "/left"));
}

TEST_F(RootTest, WithoutTMPDIRTheTemporaryFolderIsUnderTmp) {
    ScopedEnv none("TMPDIR", nullptr);
    KPL::shared_ptr<ITulnOrvo> r = makeRoot();
    const std::string tmp = dynamic_cast<CTulnOrvo*>(r.get())->tempDirectory();
    EXPECT_EQ(tmp.compare(0, 14, "/tmp/tulnorvo/"), 0) << tmp;
    r.reset();
    EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(RootTest, GivenDirectoriesAreUsedAsTheyAre) {
    const std::string tmp = scratch.sub("given-tmp");
    const std::string cache = scratch.sub("given-cache");
    fs::create_directories(tmp);
    fs::create_directories(cache);
    KPL::shared_ptr<ITulnOrvo> r = ITulnOrvo::create(tmp, cache, {});
    auto* c = dynamic_cast<CTulnOrvo*>(r.get());
    EXPECT_EQ(c->tempDirectory(), tmp);
    EXPECT_FALSE(c->tempDirectoryCreatedHere());
    EXPECT_EQ(c->cacheDirectory(), cache + "/");
    EXPECT_EQ(c->fontMapPath(), cache + "/FontMap");
    r.reset();
    EXPECT_TRUE(fs::is_directory(tmp));  // not removed, though empty
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_EQ(errorCodeOf([&] { ITulnOrvo::create(scratch.sub("missing"), cache, {}); }), KPL::KPL_ERR_DIRECTORY_NOT_FOUND);
    EXPECT_EQ(errorCodeOf([&] { ITulnOrvo::create(tmp, scratch.sub("missing"), {}); }), KPL::KPL_ERR_DIRECTORY_NOT_FOUND);
}

TEST_F(RootTest, DirectoryFailures) {
    // A cache folder whose parents are missing is made with them.
    {
        ScopedEnv deep("XDG_CACHE_HOME", scratch.sub("a/b/c").c_str());
        KPL::shared_ptr<ITulnOrvo> r = makeRoot();
        EXPECT_TRUE(fs::is_directory(scratch.sub("a/b/c/TulnOrvo")));
    }
    // One that cannot be made (a file stands in the way).
    std::ofstream(scratch.sub("file")) << "x";
    {
        ScopedEnv blocked("XDG_CACHE_HOME", scratch.sub("file/below").c_str());
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { makeRoot(); }, &text), KPL::KPL_ERR_GENERAL);
        EXPECT_NE(text.find("Creating cache directory \"" + scratch.sub("file/below") + "/TulnOrvo/\" has failed"),
                  std::string::npos)
            << text;
    }
    // No per-user folder at all.
    {
        ScopedEnv noXdg("XDG_CACHE_HOME", nullptr), noHome("HOME", nullptr);
        EXPECT_EQ(errorCodeOf([&] { makeRoot(); }), KPL::KPL_ERR_UNDEFINED);
    }
    // A system folder that does not exist, and a collecting folder that is a file.
    {
        ScopedEnv missing("TMPDIR", scratch.sub("nowhere").c_str());
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { makeRoot(); }, &text), KPL::KPL_ERR_DIRECTORY_NOT_FOUND);
        EXPECT_NE(text.find(scratch.sub("nowhere")), std::string::npos) << text;
    }
    fs::create_directories(scratch.sub("t2"));
    std::ofstream(scratch.sub("t2/tulnorvo")) << "x";
    {
        ScopedEnv blocked("TMPDIR", scratch.sub("t2").c_str());
        std::string text;
        EXPECT_EQ(errorCodeOf([&] { makeRoot(); }, &text), KPL::KPL_ERR_GENERAL);
        EXPECT_NE(text.find("Could not create temporary directory inside " + scratch.sub("t2") + "/tulnorvo"),
                  std::string::npos)
            << text;
    }
}

TEST_F(RootTest, TempStoreLimitsAtTheirBounds) {
    ITulnOrvo::TempStoreLimits l;
    l.memoryLimit = ITulnOrvo::kMaxMemoryLimit;
    l.diskLimit = ITulnOrvo::kMaxDiskLimit;
    l.blockSize = 8192;
    KPL::shared_ptr<ITulnOrvo> r = makeRoot(l);
    const KPL::CTempStoreSettings s = r->getTempStoreSettings();
    EXPECT_EQ(s.memoryLimit, ITulnOrvo::kMaxMemoryLimit);
    EXPECT_EQ(s.diskLimit, ITulnOrvo::kMaxDiskLimit);
    EXPECT_EQ(s.blockSize, 8192u);
    l.memoryLimit = ITulnOrvo::kMaxMemoryLimit + 1;
    EXPECT_EQ(errorCodeOf([&] { makeRoot(l); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    l.memoryLimit = 0;
    l.diskLimit = ITulnOrvo::kMaxDiskLimit + 1;
    EXPECT_EQ(errorCodeOf([&] { makeRoot(l); }), KPL::KPL_ERR_BAD_ARGUMENTS);
    // Zeros keep the session's defaults.
    const KPL::CTempStoreSettings d = root->getTempStoreSettings();
    EXPECT_EQ(d.memoryLimit, 250ull << 20);
    EXPECT_EQ(d.diskLimit, 10ull << 30);
    EXPECT_EQ(d.blockSize, 4096u);
}

// Whether 100000 bytes can be written to a new temporary object of the store.
bool writeLarge(const KPL::shared_ptr<KPL::IKPLTempStore>& store) {
    try {
        KPL::shared_ptr<KPL::IRAOutputStream> w = store->createTempObject()->createWriter();
        w->open();
        const std::string data(100000, 'x');
        const bool ok = w->write(data.data(), uint32_t(data.size())) == int32_t(data.size());
        w->close();
        return ok;
    } catch (const KPL::IKPLError&) {
        return false;
    }
}

TEST_F(RootTest, TheTemporaryStoreFollowsTheRootsLimitsAndFolder) {
    ITulnOrvo::TempStoreLimits small;
    small.memoryLimit = 4096;
    small.blockSize = 4096;
    KPL::shared_ptr<ITulnOrvo> r = makeRoot(small);
    auto* c = dynamic_cast<CTulnOrvo*>(r.get());
    const std::string tmp = c->tempDirectory();
    // Beyond 4096 bytes the store spills into the root's folder: with a file in
    // its place, it cannot.
    ASSERT_TRUE(fs::remove(tmp));
    std::ofstream(tmp) << "x";
    EXPECT_FALSE(writeLarge(r->getTempStore()));
    fs::remove(tmp);
    fs::create_directory(tmp);
    EXPECT_TRUE(writeLarge(r->getTempStore()));
    // With the default limits the same data stays in memory.
    const std::string own = impl()->tempDirectory();
    ASSERT_TRUE(fs::remove(own));
    std::ofstream(own) << "x";
    EXPECT_TRUE(writeLarge(root->getTempStore()));
    fs::remove(own);
    // A session made by the root shares its store, folder and factory.
    KPL::shared_ptr<KPL::ISession> second = c->createSession();
    EXPECT_EQ(second->getTempStore().get(), r->getTempStore().get());
    KPL::KPLSysString dir;
    ASSERT_TRUE(second->getTempDirectory(dir));
    EXPECT_EQ(std::string(dir), tmp);
    EXPECT_EQ(second->getClassFactory(), static_cast<KPL::IKPLClassFactory*>(r.get()));
}

TEST_F(RootTest, EnvironmentSettingsTable) {
    const struct {
        const char* value;
        uint64_t costLimit;
    } sizes[] = {{"0", 0x12C00000},  {"-5", 0x12C00000}, {"12abc", 0x12C00000}, {"", 0x12C00000},
                 {"64", 67108864},   {" +64", 67108864}, {"64 ", 0x12C00000},   {"99999999999999999999", 0x12C00000}};
    for (const auto& s : sizes) {
        ScopedEnv e("DECOMPRESSOR_CACHE_SIZE_MB", s.value);
        EXPECT_EQ(dynamic_cast<CTulnOrvo*>(makeRoot().get())->getImageCache().getCostLimit(), s.costLimit) << s.value;
    }
    {
        const std::string tooLong(261, '1');
        ScopedEnv e("DECOMPRESSOR_CACHE_SIZE_MB", tooLong.c_str());
        EXPECT_EQ(dynamic_cast<CTulnOrvo*>(makeRoot().get())->getImageCache().getCostLimit(), 0x12C00000u);
    }
    EXPECT_EQ(impl()->getImageCache().getCountLimit(), 512u);
    EXPECT_EQ(impl()->getMinimumRequestsBeforeCaching(), 5u);
    ScopedEnv entries("DECOMPRESSOR_CACHE_MAX_ENTRIES", "1");
    ScopedEnv requests("ORVO_MIMUMUM_IMAGE_CACHE_REQUESTS_BEFORE_CACHING", "7");
    KPL::shared_ptr<ITulnOrvo> r = makeRoot();
    auto* c = dynamic_cast<CTulnOrvo*>(r.get());
    EXPECT_EQ(c->getMinimumRequestsBeforeCaching(), 7u);
    // With one entry allowed, a second image evicts the first.
    auto& cache = c->getImageCache();
    cache.insert(1, KPL::makeObject<CTestObject>(), 100);
    cache.insert(2, KPL::makeObject<CTestObject>(), 100);
    EXPECT_FALSE(cache.contains(1));
    EXPECT_TRUE(cache.contains(2));
    // An image larger than the cost limit is never stored.
    EXPECT_FALSE(impl()->getImageCache().insert(3, KPL::makeObject<CTestObject>(), 0x12C00001));
    EXPECT_FALSE(impl()->getImageCache().contains(3));
}

TEST_F(RootTest, OpenFileTrackingFollowsTheLastRoot) {
    const std::string file = scratch.sub("in.pdf");
    std::ofstream(file) << "%PDF";
    registerOpenSourceFile(file, true);
    registerOpenSourceFile(file, true);
    EXPECT_TRUE(isOpenSourceFile(file));
    unregisterOpenSourceFile(file, true);
    EXPECT_TRUE(isOpenSourceFile(file));  // two sources over one file
    unregisterOpenSourceFile(file, true);
    EXPECT_FALSE(isOpenSourceFile(file));
    EXPECT_EQ(errorCodeOf([&] { unregisterOpenSourceFile(file, true); }), KPL::KPL_ERR_GENERAL);
    // The relative and the absolute name are one entry.
    const fs::path cwd = fs::current_path();
    fs::current_path(scratch.path());
    registerOpenSourceFile("in.pdf", false);
    EXPECT_TRUE(isOpenSourceFile(file));
    unregisterOpenSourceFile(file, true);
    fs::current_path(cwd);
    // A writable stream over a file an input reads is refused.
    registerOpenSourceFile(file, true);
    EXPECT_EQ(errorCodeOf([&] { KPL::IOutputStream::createToFile(f(), file, 0)->open(); }),
              KPL::KPL_ERR_FILE_OPEN_FOR_INPUT);
    {
        ScopedEnv off("QV_IGNORE_INPUT_OPENED_FILE_CHECK", "0");  // any value turns it off
        KPL::shared_ptr<ITulnOrvo> r = makeRoot();
        EXPECT_FALSE(isOpenSourceFile(file));
        registerOpenSourceFile(scratch.sub("other"), true);  // nothing happens
        unregisterOpenSourceFile(scratch.sub("never"), true);
    }
    KPL::shared_ptr<ITulnOrvo> on = makeRoot();
    EXPECT_TRUE(isOpenSourceFile(file));
    unregisterOpenSourceFile(file, true);
}

// A class whose creator records the factory it was given.
KPL::IKPLClassFactory* g_creatorFactory = nullptr;
KPL::shared_ptr<KPL::IKPLObject> recordFactory(const KPL::CClassParams*, KPL::IKPLClassFactory* factory) {
    g_creatorFactory = factory;
    return KPL::makeObject<CTestObject>();
}

TEST_F(RootTest, EverythingMadeThroughTheRootBelongsToIt) {
    const KPL::CClassID id(9, 9, 9, 9);
    root->registerClass(id, &recordFactory);
    KPL::shared_ptr<KPL::IKPLObject> o;
    ASSERT_TRUE(root->createInstance(o, id, nullptr));
    EXPECT_EQ(g_creatorFactory, static_cast<KPL::IKPLClassFactory*>(root.get()));
    KPL::shared_ptr<KPL::IKPLClassFactory> other = KPL::createClassFactory();
    ASSERT_TRUE(root->createInstance(o, id, nullptr, other.get()));
    EXPECT_EQ(g_creatorFactory, other.get());
    // The session side answers the root as its factory and refuses another.
    EXPECT_EQ(root->getClassFactory(), static_cast<KPL::IKPLClassFactory*>(root.get()));
    EXPECT_EQ(errorCodeOf([&] { root->setClassFactory(other.get()); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_TRUE(root->getSessionClassID() == KPL::CSession::classID());
    EXPECT_TRUE(root->getMessageHandler());
    // Names are interned through the root.
    KPL::shared_ptr<IPDFName> a = IPDFName::create(f(), "Resources");
    EXPECT_EQ(IPDFName::create(f(), "Resources").get(), a.get());
    EXPECT_TRUE(KPL::isXPSinInitialised());
}

// Every root sets the XPS module up: the standard XML names and a reference
// on the URI engine, which the last root's end stops. A second root made on
// another thread while the first parses changes no record.
TEST_F(RootTest, EveryRootSetsTheXPSModuleUp) {
    KPL::CKplNameData* fixedPage = KPL::xmlName(KPL::EXmlName::FixedPage);
    ASSERT_NE(fixedPage, nullptr);
    EXPECT_EQ(fixedPage->view(), "FixedPage");
    ASSERT_NE(KPL::currentUriEngine(), nullptr);
    EXPECT_TRUE(KPL::CUri(KPL::sysStr("/Documents/1/FixedDocument.fdoc")).isValid());
    KPL::shared_ptr<ITulnOrvo> other;
    std::thread second([&] { other = makeRoot(); });
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(KPL::CKplNameTable::internName("FixedPage"), fixedPage);
    second.join();
    EXPECT_EQ(KPL::xmlName(KPL::EXmlName::FixedPage), fixedPage);
    root.reset();
    EXPECT_NE(KPL::currentUriEngine(), nullptr);  // the other root still holds it
    other.reset();
    EXPECT_EQ(KPL::currentUriEngine(), nullptr);
    EXPECT_EQ(KPL::xmlName(KPL::EXmlName::FixedPage), fixedPage);  // names live on
    std::string warned;
    KPL::setWarningCallback(
        [](void* user, const char* function, const char* message) {
            *static_cast<std::string*>(user) += std::string(function) + ": " + message + "\n";
            return 0;
        },
        &warned);
    KPL::globalFinalizeXPSin_v1();
    KPL::setWarningCallback(nullptr, nullptr);
    EXPECT_EQ(warned, "KPL::globalFinalizeXPSin_v1: Finalizing FinalizeXPSin_v1 when not initialised. Ignoring.\n");
}

// The root installs the ink queries as the bridge's spot look-up: the
// recombined separations mark their spots with the page's inks.
TEST_F(RootTest, TheRootInstallsTheSpotInkFinder) {
    KPL::setTulnSpotInkFinder(nullptr);
    KPL::shared_ptr<ITulnOrvo> other = makeRoot();
    EXPECT_EQ(KPL::tulnSpotInkFinder(), &TulnOrvo::CRendererInkQueries::pageInkColorants);
}

// The installed fonts through the font map file of the cache folder: the first query writes it, a
// later one of the same root reads it and leaves it alone; names are exact; an unknown one is 115.
TEST_F(RootTest, TheFontMapFileIsWrittenOnceAndReadForEachQuery) {
    const std::string map = impl()->fontMapPath();
    EXPECT_FALSE(fs::exists(map));
    EXPECT_TRUE(impl()->hasFont("DejaVuSans"));
    ASSERT_TRUE(fs::exists(map));
    std::ifstream in(map, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("DejaVuSans\r\n/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf\r\n"), std::string::npos);
    const auto written = fs::last_write_time(map);
    fs::last_write_time(map, written - std::chrono::hours(1));
    EXPECT_FALSE(impl()->hasFont("dejavusans"));
    EXPECT_EQ(fs::last_write_time(map), written - std::chrono::hours(1));
    KPL::shared_ptr<KPL::IDOMFontSource> source;
    uint32_t index = 9;
    impl()->findFont("WenQuanYiMicroHeiMono", source, index);
    EXPECT_TRUE(source);
    EXPECT_EQ(index, 1u);
    impl()->findFont("DejaVuSans", source, index);
    EXPECT_EQ(index, 0u);  // a single font's face -1 is 0
    try {
        impl()->findFont("No Such Font", source, index);
        ADD_FAILURE() << "no error";
    } catch (const KPL::IKPLError& e) {
        EXPECT_EQ(e.getErrorCode(), KPL::KPL_ERR_FONT_NOT_FOUND);
    }
}

TEST(RootLifecycle, BeforeInitEverythingForwardedIsRefused) {
    KPL::shared_ptr<CTulnOrvo> r = KPL::makeObject<CTulnOrvo>();
    KPL::shared_ptr<KPL::IKPLObject> o;
    KPL::KPLSysString dir;
    EXPECT_EQ(errorCodeOf([&] { r->getTempStore(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { r->getTempDirectory(dir); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { r->getSessionClassID(); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { r->createInstance(o, KPL::CSession::classID(), nullptr); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { r->registerClass(KPL::CClassID(1, 1, 1, 1), nullptr); }), KPL::KPL_ERR_UNDEFINED);
    // init runs once.
    ScratchFolder scratch;
    fs::create_directories(scratch.sub("t"));
    fs::create_directories(scratch.sub("c"));
    r->init(scratch.sub("t"), scratch.sub("c"), {});
    EXPECT_EQ(errorCodeOf([&] { r->init(scratch.sub("t"), scratch.sub("c"), {}); }), KPL::KPL_ERR_UNDEFINED);
}

class CTestFormCache : public IFormCache {
public:
    void flush() override { ++flushes; }
    int flushes = 0;
};

TEST_F(RootTest, FlushCachesLetsGoOfWhatCanBeRemadeAndKeepsNames) {
    KPL::shared_ptr<IPDFName> name = IPDFName::create(f(), "Kept");
    auto& cache = impl()->getImageCache();
    cache.insert(7, KPL::makeObject<CTestObject>(), 10);
    impl()->getRequestCounts()[7] = 3;
    CTestFormCache forms;
    impl()->registerFormCache(&forms);
    auto source = KPL::makeObject<CFakeSource>(f(), std::vector<FakePage>{letterPage(), letterPage()});
    KPL::shared_ptr<IPage> cached = sourcePage(root, source, 0);
    KPL::shared_ptr<IPage> edited = sourcePage(root, source, 1);
    cached->getContent();
    edited->edit();
    root->flushCaches();
    EXPECT_FALSE(cached->isLoaded());
    EXPECT_TRUE(edited->isLoaded());
    EXPECT_EQ(forms.flushes, 1);
    EXPECT_EQ(cache.getCount(), 0u);
    EXPECT_TRUE(impl()->getRequestCounts().empty());
    EXPECT_EQ(IPDFName::create(f(), "Kept").get(), name.get());
    impl()->unregisterFormCache(&forms);
    // A page that is gone is out of reach.
    cached.reset();
    root->flushCaches();
    EXPECT_EQ(forms.flushes, 1);
    EXPECT_EQ(errorCodeOf([&] { impl()->registerPage(nullptr); }), KPL::KPL_ERR_UNDEFINED);
    EXPECT_EQ(errorCodeOf([&] { impl()->unregisterFormCache(nullptr); }), KPL::KPL_ERR_UNDEFINED);
}

}  // namespace
}  // namespace TulnOrvo::test
