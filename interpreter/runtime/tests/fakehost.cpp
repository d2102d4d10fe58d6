/*
 * Backs the host file procedures with a map from names to byte strings, so files live only in
 * memory. The constructor puts the procedure table and the host's own address in its record, and
 * procedures given that record recover the host from it. Opening makes a heap handle with its own
 * procedures, name and position, while the bytes stay in the map; closing deletes the handle. The
 * host must therefore stay at one address and outlive its open handles.
 */
#include "fakehost.h"

#include <cstring>
#include <vector>

namespace vmtest {

namespace {

struct File : HostFsFile {
    FakeHost* host;
    std::string name;
    int64_t pos = 0;
};

FakeHost* hostOf(HostFs* fs) { return static_cast<FakeHost*>(fs->hostData); }

void fileClose(VmContext*, HostFsFile* f) {
    static_cast<File*>(f)->host->closes++;
    delete static_cast<File*>(f);
}

int32_t fileRead(VmContext*, HostFsFile* hf, uint8_t* buffer, int32_t count) {
    auto* f = static_cast<File*>(hf);
    // The content is looked up by name on each call, so handles open on one name see each other's
    // writes.
    const std::string& data = f->host->files[f->name];
    if (f->pos >= int64_t(data.size())) return -1;
    // A read near the end is short: with 10 bytes, position 8 and count 5 it gives 2, and the next
    // read gives -1.
    const int32_t n = int32_t(std::min<int64_t>(count, int64_t(data.size()) - f->pos));
    std::memcpy(buffer, data.data() + f->pos, size_t(n));
    f->pos += n;
    return n;
}

int32_t fileWrite(VmContext*, HostFsFile* hf, const uint8_t* data, int32_t count) {
    auto* f = static_cast<File*>(hf);
    std::string& d = f->host->files[f->name];
    // Grows the string before the copy; after a seek past the end, the gap is filled with zero
    // bytes.
    if (int64_t(d.size()) < f->pos + count) d.resize(size_t(f->pos + count));
    std::memcpy(d.data() + f->pos, data, size_t(count));
    f->pos += count;
    f->host->writes++;
    return count;
}

int64_t fileAvailable(VmContext*, HostFsFile* hf) {
    auto* f = static_cast<File*>(hf);
    if (f->host->availableFailure < 0) return f->host->availableFailure;
    return int64_t(f->host->files[f->name].size()) - f->pos;
}

int64_t fileSeek(VmContext*, HostFsFile* hf, int64_t offset, int whence) {
    auto* f = static_cast<File*>(hf);
    const int64_t size = int64_t(f->host->files[f->name].size());
    const int64_t base = whence == 0 ? 0 : whence == 1 ? f->pos : size;
    // Only a position before the start is refused; one past the end is kept.
    if (base + offset < 0) return -1;
    f->pos = base + offset;
    return f->pos;
}

int fileSetLength(VmContext*, HostFsFile* hf, int64_t length) {
    auto* f = static_cast<File*>(hf);
    f->host->files[f->name].resize(size_t(length));
    return 0;
}

int hostOpen(VmContext*, HostFs* fs, const char* name, int mode, HostFsFile** out) {
    FakeHost* h = hostOf(fs);
    auto it = h->files.find(name);
    if (it == h->files.end()) {
        // Fails before a handle exists, so neither the open counter nor the output changes.
        if (!(mode & (FM_CREATE | FM_TRUNCATE))) return E_undefinedfilename;
        h->files[name] = "";
    } else if (mode & FM_TRUNCATE) {
        it->second.clear();
    }
    auto* f = new File{};
    f->close = fileClose;
    f->read = fileRead;
    f->write = fileWrite;
    // Chosen at open: changing the switch later does not affect handles already open.
    f->seek = h->canSeek ? fileSeek : nullptr;
    if (h->offerAvailable) f->available = fileAvailable;
    f->setLength = fileSetLength;
    f->host = h;
    f->name = name;
    h->opens++;
    *out = f;
    return 0;
}

int hostDelete(VmContext*, HostFs* fs, const char* name) {
    return hostOf(fs)->files.erase(name) ? 0 : E_undefinedfilename;
}

int hostRename(VmContext*, HostFs* fs, const char* from, const char* to) {
    FakeHost* h = hostOf(fs);
    h->renames++;
    auto it = h->files.find(from);
    if (it == h->files.end()) return E_undefinedfilename;
    // Copied before the erase, which destroys the entry; an existing target is overwritten.
    std::string data = it->second;
    h->files.erase(it);
    h->files[to] = data;
    return 0;
}

int hostStatus(VmContext*, HostFs* fs, const char* name, HostFsStatus* st) {
    FakeHost* h = hostOf(fs);
    auto it = h->files.find(name);
    if (it == h->files.end()) return E_undefinedfilename;
    st->bytes = int64_t(it->second.size());
    // Rounds up to units of 512 bytes: 0 gives 0, 512 gives 1, 513 gives 2.
    st->pages = (st->bytes + 511) / 512;
    return 0;
}

struct Iter : HostFsIterator {
    // A snapshot of the matching names, so later changes to the map do not disturb the walk.
    std::vector<std::string> names;
    size_t at = 0;
};

// The end is a null name with result 0; a returned name stays valid until the iterator is closed.
int iterNext(VmContext*, HostFsIterator* hi, const char** name) {
    auto* it = static_cast<Iter*>(hi);
    *name = it->at < it->names.size() ? it->names[it->at++].c_str() : nullptr;
    return 0;
}

void iterClose(VmContext*, HostFsIterator* hi) { delete static_cast<Iter*>(hi); }

int hostEnumerate(VmContext* ctx, HostFs* fs, const char*, const char* tmpl, HostFsIterator** out) {
    auto* it = new Iter{};
    it->close = iterClose;
    it->next = iterNext;
    for (const auto& [n, d] : hostOf(fs)->files)
        if (fsMatchTemplate(ctx, nullptr, tmpl, tmpl + std::strlen(tmpl), n.c_str(), n.c_str() + n.size()))
            it->names.push_back(n);
    *out = it;
    return 0;
}

const char* hostErrorText(VmContext*, HostFs*, const char*) { return "fake host failure"; }

const HostFsProcs kProcs = {nullptr,       nullptr, hostOpen, hostDelete, hostRename, hostStatus, hostEnumerate,
                            hostErrorText, nullptr, nullptr,  nullptr,    nullptr,    nullptr};

}  // namespace

FakeHost::FakeHost() {
    record.procs = &kProcs;
    record.hostData = this;
}

}  // namespace vmtest
