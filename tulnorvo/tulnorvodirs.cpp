// The root object's temporary and cache directories.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "kplerror.h"
#include "kplplatform.h"
#include "tulnorvoimpl.h"

namespace TulnOrvo {

namespace {

// Settles the temporary and cache directories of a root and supplies the path helpers for that. A
// directory named by the caller must exist already and is not created. Without one, the root gets
// a directory named by a UUID inside a shared "tulnorvo" folder, and the cache goes under the
// platform's cache location. Failures are thrown as CKPLError, with a text parameter where there
// is something to tell.
const char* const kPlace = "tulnorvo\\tulnorvo";

[[noreturn]] void failWith(int code, int line, const std::string& text) {
    KPL::CKPLError e(code, kPlace, line);
    if (!text.empty()) e.setParameterUTF8(0, text);
    throw e;
}

std::string uuidText() {
    unsigned char bytes[16] = {};
    // An empty result means failure, which the caller's loop treats as a used-up try.
    if (kplCreateUuid(bytes) != 0) return std::string();
    // The text has 32 hex digits and 4 dashes, 37 bytes with the terminator.
    char buffer[40];
    if (!KPL::CClassID::formatBytes(bytes, buffer, sizeof buffer,
                                    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x"))
        return std::string();
    return buffer;
}

}  // namespace

KPL::KPLSysString kplGetTempPath() {
    const KPL::KPLSysString dir = kplGetEnv("TMPDIR");
    if (!dir.empty() && dir.size() <= 260) return dir;
    return KPL::KPLSysString("/tmp");
}

bool kplCreateDirectoryRecursive(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        // EEXIST is also reported for a plain file of that name, so the result comes from a
        // directory check.
        if (!path.empty() && (::mkdir(path.c_str(), 0777) == 0 || errno == EEXIST)) return kplDirectoryExists(path.c_str());
        if (attempt == 3) return false;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) return false;
        // The result is ignored because the next mkdir shows whether it helped. For "/a/b/c" with
        // only "/a" present, the first try fails, this call makes "/a/b", and the second try makes
        // "c".
        kplCreateDirectoryRecursive(path.substr(0, slash));
    }
}

bool kplRemoveDirectory(const std::string& path) { return !path.empty() && ::rmdir(path.c_str()) == 0; }

std::string settleTempDirectory(std::string_view given, bool& createdHere) {
    // Cleared first, so a directory given by the caller is never marked for removal by the root's
    // destructor.
    createdHere = false;
    if (!given.empty()) {
        std::string dir(given);
        if (!kplDirectoryExists(dir.c_str())) failWith(KPL::KPL_ERR_DIRECTORY_NOT_FOUND, __LINE__, std::string());
        return dir;
    }
    const KPL::KPLSysString base = kplGetTempPath();
    std::string baseDir(base.data(), base.size());
    while (baseDir.size() > 1 && baseDir.back() == '/') baseDir.pop_back();
    if (!kplDirectoryExists(baseDir.c_str())) failWith(KPL::KPL_ERR_DIRECTORY_NOT_FOUND, __LINE__, baseDir);
    const std::string collecting = baseDir + "/tulnorvo";
    // The umask narrows the mode given to mkdir, so chmod sets it in full. The sticky bit in 01777
    // keeps users from removing each other's entries.
    if (::mkdir(collecting.c_str(), 0777) == 0) {
        // Shared by every user's roots, as the system folder is.
        ::chmod(collecting.c_str(), 01777);
    } else if (errno != EEXIST) {
        failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Could not create temporary directory " + collecting);
    }
    for (uint32_t i = 0; i < CTulnOrvo::kMaxTempDirectoryTries; ++i) {
        const std::string id = uuidText();
        if (id.empty()) continue;
        const std::string dir = collecting + "/" + id;
        // Only a directory this call made is accepted: each root gets its own.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            createdHere = true;
            return dir;
        }
    }
    failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Could not create temporary directory inside " + collecting);
}

std::string settleCacheDirectory(std::string_view given) {
    if (!given.empty()) {
        std::string dir(given);
        if (dir.back() != '/') dir += '/';
        if (!kplDirectoryExists(dir.c_str())) failWith(KPL::KPL_ERR_DIRECTORY_NOT_FOUND, __LINE__, std::string());
        return dir;
    }
    const KPL::KPLSysString base = kplGetCacheDirectory();  // error 2 when there is none
    std::string dir(base.data(), base.size());
    // The empty test comes first because back() on an empty string is undefined.
    if (dir.empty() || dir.back() != '/') dir += '/';
    dir += "TulnOrvo/";
    if (!kplCreateDirectoryRecursive(dir))
        failWith(KPL::KPL_ERR_GENERAL, __LINE__, "Creating cache directory \"" + dir + "\" has failed");
    return dir;
}

}  // namespace TulnOrvo
