/*
 * Lets the DOM adapter look up, bind and delete named streams in one context's "%temp%" device,
 * through a thin forwarder that borrows the device's file system pointer. Attaching comes after
 * the adapter state and the device exist, and returns false when either is absent.
 */
#include "tulndomtempfiles.h"

#include <new>

#include "domadapter.h"
#include "dompassthrough.h"
#include "kplfs.h"
#include "kplstream.h"

namespace KPL {

namespace {

// The file system lives with its device, which outlives every job's state.
class CTulnDomTempFiles final : public IDomTempFiles {
public:
    explicit CTulnDomTempFiles(CKPLFS* fs) : m_fs(fs) {}
    bool hasStream(const char* name) override { return m_fs->hasStreamForFile(name); }
    bool bindStream(const shared_ptr<IInputStream>& stream, const char* name) override {
        return m_fs->setStreamForFile(shared_ptr<IKPLStream>(stream), name);
    }
    void remove(const char* name) override { m_fs->deleteFile(name); }

private:
    CKPLFS* m_fs;
};

}  // namespace

bool tulnAttachDomTempFiles(VmContext* ctx) {
    if (!ctx || !domAdapterStateOf(ctx)) return false;
    CKPLFS* fs = kplfsOfDevice(fsFindDevice(ctx, "%temp%"));
    if (!fs) return false;
    // An allocation that fails becomes a false result here, like the checks above.
    auto* files = new (std::nothrow) CTulnDomTempFiles(fs);
    return files && domSetTempFiles(ctx, files);
}

}  // namespace KPL
