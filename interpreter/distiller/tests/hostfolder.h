// A host file system over a folder of the machine's temporary directory, for
// the interpreter's host-file adapter: jobs write their output and spill
// files there as an embedding's files. The folder and what is left in it go
// when the object ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vmcontext.h"
#include "vmdevicekinds.h"

namespace disttest {

// Each object pairs one folder with the HostFs record the interpreter calls through. The procs are
// static and find their object again through hostData, so the object must outlive all use of the
// record.
class HostFolder {
public:
    HostFolder() {
        // mkdtemp overwrites the X's in place, so this must be a writable array. If it fails, dir_
        // stays empty, names() returns nothing and the destructor removes nothing.
        char tmpl[] = "/tmp/distjob-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        record.procs = &kProcs;
        record.hostData = this;
    }
    ~HostFolder() {
        // rmdir takes only an empty folder, so the files go first. names() returns a finished
        // list, so nothing is unlinked while the directory is still being read.
        for (const std::string& name : names()) ::unlink(path(name).c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    // A copy's record would still point at the first object, and both destructors would delete the
    // same folder.
    HostFolder(const HostFolder&) = delete;
    HostFolder& operator=(const HostFolder&) = delete;

    // The host path of a file the job names on the device.
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The names in the folder.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = dir_.empty() ? nullptr : ::opendir(dir_.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    }
    HostFs record{};

private:
    // The downcasts in the procs below rely on each HostFsFile they receive having been made as a
    // File by open().
    struct File : HostFsFile {
        int fd = -1;
    };
    static HostFolder* of(HostFs* fs) { return static_cast<HostFolder*>(fs->hostData); }
    // Plain names only: the job stays inside the folder.
    static bool plain(const char* name) {
        return name && *name && !std::strchr(name, '/') && std::strcmp(name, ".") && std::strcmp(name, "..");
    }

    // Ends the life of the File that open() allocated; f must not be used afterwards. The :: is
    // needed because the member named close hides the system call.
    static void close(VmContext*, HostFsFile* f) {
        ::close(static_cast<File*>(f)->fd);
        delete static_cast<File*>(f);
    }
    static int32_t read(VmContext*, HostFsFile* f, uint8_t* buffer, int32_t count) {
        const ssize_t n = ::read(static_cast<File*>(f)->fd, buffer, size_t(count));
        // End of file becomes -1 and an error -2, so a positive result is a byte count, possibly
        // less than asked for.
        return n > 0 ? int32_t(n) : n == 0 ? -1 : -2;
    }
    static int32_t write(VmContext*, HostFsFile* f, const uint8_t* data, int32_t count) {
        int32_t done = 0;
        // The system may take only part of the data: with count 10 and 6 bytes accepted, the next
        // pass writes 4 from data + 6. An interrupted call is simply retried.
        while (done < count) {
            const ssize_t n = ::write(static_cast<File*>(f)->fd, data + done, size_t(count - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -2;
            done += int32_t(n);
        }
        return done;
    }
    static int64_t seek(VmContext*, HostFsFile* f, int64_t offset, int whence) {
        const int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
        return int64_t(::lseek(static_cast<File*>(f)->fd, off_t(offset), w));
    }
    static int setLength(VmContext*, HostFsFile* f, int64_t length) {
        return ::ftruncate(static_cast<File*>(f)->fd, off_t(length)) == 0 ? 0 : E_ioerror;
    }
    static int open(VmContext*, HostFs* fs, const char* name, int mode, HostFsFile** out) {
        if (!plain(name)) return E_undefinedfilename;
        int flags = (mode & (FM_WRITE | FM_APPEND)) ? O_RDWR : O_RDONLY;
        if (mode & FM_CREATE) flags |= O_CREAT;
        // Truncating implies creating, so FM_TRUNCATE works on a missing file even without
        // FM_CREATE.
        if (mode & FM_TRUNCATE) flags |= O_TRUNC | O_CREAT;
        const int fd = ::open(of(fs)->path(name).c_str(), flags | O_CLOEXEC, 0666);
        if (fd < 0) return errno == ENOENT ? E_undefinedfilename : E_ioerror;
        auto* f = new File{};
        f->close = close;
        f->read = read;
        f->write = write;
        f->seek = seek;
        f->setLength = setLength;
        f->fd = fd;
        *out = f;
        return 0;
    }
    static int remove(VmContext*, HostFs* fs, const char* name) {
        if (!plain(name)) return E_undefinedfilename;
        return ::unlink(of(fs)->path(name).c_str()) == 0 ? 0 : E_undefinedfilename;
    }
    static int rename(VmContext*, HostFs* fs, const char* from, const char* to) {
        if (!plain(from) || !plain(to)) return E_undefinedfilename;
        return ::rename(of(fs)->path(from).c_str(), of(fs)->path(to).c_str()) == 0 ? 0 : E_ioerror;
    }
    static int status(VmContext*, HostFs* fs, const char* name, HostFsStatus* st) {
        struct stat s {};
        if (!plain(name) || ::stat(of(fs)->path(name).c_str(), &s) != 0) return E_undefinedfilename;
        st->bytes = int64_t(s.st_size);
        // Rounds up to 512-byte pages: 0 bytes give 0, 512 give 1 and 513 give 2.
        st->pages = (st->bytes + 511) / 512;
        st->referenced = int64_t(s.st_atime);
        // This is the last modification time, so writing to the file moves it.
        st->created = int64_t(s.st_mtime);
        st->isDirectory = S_ISDIR(s.st_mode) ? 1 : 0;
        return 0;
    }
    // Describes errno as it stands now, so another system call in between can change the text.
    static const char* errorText(VmContext*, HostFs*, const char*) { return std::strerror(errno); }

    // Filled by position, so the entries must keep the order of HostFsProcs' fields. One table
    // serves all objects.
    static constexpr HostFsProcs kProcs = {nullptr,   nullptr, open,    remove,  rename,  status, nullptr,
                                           errorText, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::string dir_;
};

}  // namespace disttest
