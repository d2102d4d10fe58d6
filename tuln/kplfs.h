// The stream-backed file system of an interpreter instance: the files of the
// "%kpl%", "%temp%" and "%vdxfont%" devices are SDK objects. A name is bound
// either to an SDK stream (setStreamForFile: how the SDK hands the
// interpreter a PDF, or receives its output) or to a temporary object of the
// session's temporary store (every other file, made by opening for writing).
//
// Threads: one file system belongs to one interpreter context and is used
// only by the thread that drives it; it has no lock.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kplsession.h"
#include "kplstream.h"
#include "kpltempstore.h"
#include "vmdevicekinds.h"

struct IODevice;
struct IODeviceProcs;

namespace KPL {

class CKPLFS;

// An open file. read answers the count (0 at the end, negative on failure);
// write the count or -1; seek (whence 0 start, 1 current, 2 end) the new
// position or -1; truncate 0 or -1.
class IKPLFSFile {
public:
    virtual ~IKPLFSFile() = default;
    virtual int32_t read(uint8_t* buffer, int32_t length) = 0;
    virtual int32_t write(const uint8_t* buffer, int32_t length) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual int truncate(int64_t length) = 0;
};

// Open-mode bits (the interpreter's): "r" 1, "w" 26, "a" 12, "r+" 3, "w+" 27, "a+" 15.
enum : int { KPLFS_READ = 1, KPLFS_WRITE = 2, KPLFS_APPEND = 4, KPLFS_CREATE = 8, KPLFS_TRUNCATE = 16 };

// A file over a bound SDK stream: readers get a clone each (their own
// position); writers use the bound stream itself.
class CKPLStreamFSFile final : public IKPLFSFile {
public:
    // Opens a file of the file system (binding temporary objects as needed);
    // null when there is none. The file is owned by the file system.
    static IKPLFSFile* init(CKPLFS& fs, std::string_view name, int mode);

    CKPLStreamFSFile(shared_ptr<IKPLStream> stream);
    int32_t read(uint8_t* buffer, int32_t length) override;
    int32_t write(const uint8_t* buffer, int32_t length) override;
    int64_t seek(int64_t offset, int whence) override;
    int truncate(int64_t length) override;
    // An output stream's position is its end.
    bool isOutputOnly() const { return m_output && !m_input && !m_randomAccess; }

private:
    shared_ptr<IKPLStream> m_stream;
    shared_ptr<IInputStream> m_input;
    IRAStream* m_randomAccess = nullptr;  // the same stream
    shared_ptr<IOutputStream> m_output;
};

// A file over a temporary object: reader and writer share one position.
class CKPLTmpFSFile final : public IKPLFSFile {
public:
    CKPLTmpFSFile(CKPLFS& fs, std::string name) : m_fs(fs), m_name(std::move(name)) {}
    // False when the object's streams cannot be made (an error of code 1 is raised again).
    bool open(const shared_ptr<IKPLTempStoreObject>& object, bool writable);
    int32_t read(uint8_t* buffer, int32_t length) override;
    int32_t write(const uint8_t* buffer, int32_t length) override;
    int64_t seek(int64_t offset, int whence) override;
    int truncate(int64_t length) override;

private:
    CKPLFS& m_fs;
    std::string m_name;
    shared_ptr<IKPLTempStoreObject> m_object;
    shared_ptr<IRAInputStream> m_reader;
    shared_ptr<IRAOutputStream> m_writer;
};

class CKPLFS {
public:
    explicit CKPLFS(shared_ptr<ISession> session);
    virtual ~CKPLFS();
    CKPLFS(const CKPLFS&) = delete;
    CKPLFS& operator=(const CKPLFS&) = delete;

    // Binds the name to the stream, replacing (and releasing) an earlier
    // binding. A null stream is refused with the warning "No stream!".
    bool setStreamForFile(const shared_ptr<IKPLStream>& stream, std::string_view name);
    // True when the name is bound to an SDK stream (not to a temporary object).
    bool hasStreamForFile(std::string_view name) const;
    bool deleteFile(std::string_view name);
    bool renameFile(std::string_view oldName, std::string_view newName);
    void clearStreams();

    // The file system's files (owned): open one, close one.
    IKPLFSFile* open(std::string_view name, int mode) { return CKPLStreamFSFile::init(*this, name, mode); }
    void close(IKPLFSFile* file);
    size_t openFileCount() const { return m_openFiles.size(); }
    // The size of a file, measured through a read-only open; false when it cannot be opened.
    bool status(std::string_view name, int64_t& size);
    // The n-th bound name in byte order; false past the last.
    bool nameAt(size_t n, std::string& name) const;

    const shared_ptr<ISession>& getSession() const { return m_session; }

private:
    friend class CKPLStreamFSFile;
    friend class CKPLTmpFSFile;

    shared_ptr<IKPLTempStore> tempStore();
    // A new empty temporary object bound under the name; null when none can be made.
    shared_ptr<IKPLTempStoreObject> renewTempObject(const std::string& name);
    void bind(const std::string& name, const shared_ptr<IRCObject>& object) { m_bindings[name] = object; }

    shared_ptr<IKPLTempStore> m_tempStore;
    std::map<std::string, shared_ptr<IRCObject>, std::less<>> m_bindings;
    std::list<std::unique_ptr<IKPLFSFile>> m_openFiles;
    shared_ptr<ISession> m_session;
};

// The hook table of "%kpl%", "%temp%" and "%vdxfont%": the runtime's
// host-file devices call it for their files.
const HostFsProcs& kplfsHooks();
// A device's hook record (its parameters) for the session; init keeps the
// device's file system in it.
HostFs kplfsHookRecord(ISession* session);
// The file system of a device of that kind (null before init or for another kind).
CKPLFS* kplfsOfDevice(const IODevice* device);

}  // namespace KPL
