// File-spec strings, host paths and file URIs.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "kplerror.h"
#include "kplfilespec.h"

namespace KPL {

namespace {

const char* const kCandidates = "KPL::getCandidateHostPathsForFileSpecStr";
const char* const kResolve = "KPL::IFileSpecAsFileReference::resolveToURI";

// Null in either hook selects the built-in answer: no drives, and getcwd for the directory.
// setFileSpecHost replaces both.
std::atomic<DriveSet (*)()> g_existingDrives{nullptr};
std::atomic<bool (*)(KPLSysString&)> g_currentDirectory{nullptr};

// This host has no drive letters.
DriveSet hostDrives() {
    DriveSet (*f)() = g_existingDrives.load(std::memory_order_acquire);
    return f ? f() : 0;
}

bool hostCurrentDirectory(KPLSysString& out) {
    if (bool (*f)(KPLSysString&) = g_currentDirectory.load(std::memory_order_acquire)) return f(out);
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            out = buffer.data();
            return true;
        }
        // ERANGE means the buffer was too small, so it doubles from 4096 bytes and stops once a
        // buffer of 1 MiB has failed. Other errors end the search at once.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return false;
        buffer.resize(buffer.size() * 2);
    }
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

KPLSysString withSlashes(std::string_view path) {
    KPLSysString out(path.data(), path.size());
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Escapes spaces and the bytes of non-ASCII UTF-8, so 0xC3 0xA9 becomes "%c3%a9". Other ASCII
// passes through, '%' included, so escapes already present are not doubled.
KPLSysString percentEncode(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    KPLSysString out;
    out.reserve(text.size());
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || c == ' ') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

KPLSysString percentDecode(std::string_view text) {
    KPLSysString out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is kept as plain text, so "%4" and "%zz" come out
        // unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A scheme is letters (possibly none) before the first "://".
bool carriesScheme(std::string_view spec) {
    if (spec.size() < 3) return false;
    const size_t at = spec.find("://");
    if (at == std::string_view::npos) return false;
    for (size_t i = 0; i < at; ++i)
        if (!isLetter(spec[i])) return false;
    return true;
}

bool isUNC(std::string_view path) { return startsWith(path, "\\\\"); }

}  // namespace

// Cuts text at the separator. A leading separator yields an empty first fragment, which marks a
// rooted path, and a trailing one adds nothing: "/a/b/" gives "", "a", "b". Empty text returns
// false.
bool splitPathFragments(std::string_view text, char separator, PathFragments& out) {
    out.clear();
    if (text.empty()) return false;
    KPLSysString current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Where '\' is not the separator it escapes the next character, so a separator after it
        // does not split. As the very last character it is ordinary text.
        if (separator != '\\' && c == '\\' && i + 1 < text.size()) {
            // The escape and what it escapes both stay in the fragment.
            current += c;
            current += text[++i];
        } else if (c == separator) {
            out.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is cleared before it is used
            // again.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return !out.empty();
}

// The empty first fragment of a rooted path turns into the leading backslash: "", "a", "b" gives
// "\a\b".
KPLSysString joinPathFragments(const PathFragments& fragments) {
    KPLSysString out;
    for (size_t i = 0; i < fragments.size(); ++i) {
        if (i) out += '\\';
        out += fragments[i];
    }
    return out;
}

KPLSysString joinPathFragmentsWithDrive(char drive, const PathFragments& fragments) {
    KPLSysString out(1, drive);
    out += ':';
    out += joinPathFragments(fragments);
    return out;
}

void getCandidateHostPathsForFileSpecStr(PathFragments& out, std::string_view baseDirectory,
                                         std::string_view fileSpec) {
    getCandidateHostPathsForFileSpecStr(out, baseDirectory, fileSpec, hostDrives());
}

// Lists the host paths that a file spec may mean, in order of preference: resolveToURI takes the
// first that exists, or the first of all when none does. They are written with backslashes, which
// pathExists and hostPathToURI turn into slashes. An empty list means failure.
void getCandidateHostPathsForFileSpecStr(PathFragments& out, std::string_view baseDirectory,
                                         std::string_view fileSpec, DriveSet drives) {
    out.clear();
    PathFragments spec;
    if (!splitPathFragments(fileSpec, '/', spec)) {
        reportWarningMessage(kCandidates, "Could not split file spec into paths");
        return;
    }
    if (startsWith(fileSpec, "//")) {
        // One of the two leading empty fragments is dropped and the other kept for the root, so
        // "//a/b" becomes "c:\a\b" when bit 2 is set in drives.
        const PathFragments rest(spec.begin() + 1, spec.end());
        for (int d = 0; d < 26; ++d)
            if (drives & (DriveSet(1) << d)) out.push_back(joinPathFragmentsWithDrive(char('a' + d), rest));
    }
    // A relative spec is applied to the base directory and gives at most one candidate. Base
    // "/home/u" with "../x" becomes "\home\x".
    if (fileSpec[0] != '/') {
        PathFragments path;
        const KPLSysString base = withSlashes(baseDirectory);
        if (!splitPathFragments(base, '/', path)) {
            reportWarning(kCandidates, "Cannot split path %s into fragments!\n", base.c_str());
            return;
        }
        for (KPLSysString& f : spec) {
            if (f == "..") {
                // A ".." with no fragment left to remove ends the work with no candidate, which
                // resolveToURI reports as failure.
                if (path.empty()) {
                    reportWarningMessage(kCandidates, "Relative path goes past the file system root!\n");
                    return;
                }
                path.pop_back();
            } else if (f != ".") {
                // Moving out of spec is fine because this branch returns before spec is read
                // again.
                path.push_back(std::move(f));
            }
        }
        out.push_back(joinPathFragments(path));
        return;
    }
    // Read as a network path: "/srv/share" has the fragments "", "srv", "share" and becomes
    // "\\srv\share".
    if (spec.size() > 2) out.push_back("\\" + joinPathFragments(spec));
    // A single letter as the first name may be a drive: "/C/x" gives "c:\x". It goes ahead of the
    // network form when that drive exists and behind it otherwise.
    if (fileSpec.size() > 2 && isLetter(fileSpec[1]) && fileSpec[2] == '/') {
        const char d = lower(fileSpec[1]);
        PathFragments rest(1);
        rest.insert(rest.end(), spec.begin() + 2, spec.end());
        KPLSysString candidate = joinPathFragmentsWithDrive(d, rest);
        if (drives & (DriveSet(1) << (d - 'a'))) {
            reportWarning(kCandidates, "Drive %c exists", d);
            out.insert(out.begin(), std::move(candidate));
        } else {
            out.push_back(std::move(candidate));
        }
    }
}

bool pathExists(std::string_view utf8Path) {
    // The path must be text the host can name a file by.
    KPLString wide;
    // The conversion serves as a check of the text; its result is not used.
    if (!convertUTF8SysStringToKPLString(utf8Path, wide)) {
        reportWarning("KPL::pathExists", "Could not convert UTF8 path to UTF16");
        return false;
    }
    if (isUNC(utf8Path)) return false;
    const KPLSysString path = withSlashes(utf8Path);
    // An embedded NUL would end the C string early, and stat would test a different path.
    if (path.empty() || path.find('\0') != KPLSysString::npos) return false;
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

KPLSysString hostPathToURI(std::string_view hostPath) {
    KPLSysString uri;
    if (hostPath.size() > 1 && hostPath[1] == ':') {
        uri = "file:///";
    } else if (hostPath.size() > 2 && isUNC(hostPath)) {
        uri = "file://";
        hostPath.remove_prefix(2);
    } else if (!hostPath.empty() && (hostPath[0] == '/' || (hostPath[0] == '\\' && !isUNC(hostPath)))) {
        // A root path of this host: the path itself is the URI's path.
        uri = "file://";
    }
    uri += withSlashes(hostPath);
    return percentEncode(uri);
}

KPLSysString uriToFileSpecStr(std::string_view uri) {
    KPLSysString text = percentDecode(uri);
    if (startsWith(text, "file://")) {
        text.erase(0, 7);
        if (!text.empty() && text[0] != '/') text.insert(text.begin(), '/');
    }
    const size_t end = text.find('#');
    if (end != KPLSysString::npos) text.resize(end);
    // "/C:/..." names drive C: the file-spec form has no colon.
    if (text.size() > 3 && text[0] == '/' && isLetter(text[1]) && text[2] == ':' && text[3] == '/') text.erase(2, 1);
    return text;
}

// Returns the previous hooks, so a caller can put them back later.
FileSpecHost setFileSpecHost(const FileSpecHost& host) {
    FileSpecHost old;
    old.existingDrives = g_existingDrives.exchange(host.existingDrives, std::memory_order_acq_rel);
    old.currentDirectory = g_currentDirectory.exchange(host.currentDirectory, std::memory_order_acq_rel);
    return old;
}

bool IFileSpecAsFileReference::resolveToURI(KPLSysString& uri, std::string_view fileSpec, bool& exists,
                                            const KPLString& baseDirectory, bool allowUNC) {
    // Cleared first, so the failing returns below report false as well.
    exists = false;
    if (carriesScheme(fileSpec)) {
        uri = percentEncode(fileSpec);
        // A spec with a scheme is taken at its word: nothing is looked up.
        exists = true;
        return true;
    }
    KPLSysString base;
    // The current directory stands in for an empty base, but not for one that fails to convert.
    if (!convertKPLStringToUTF8(baseDirectory, base) || (base.empty() && !hostCurrentDirectory(base))) {
        reportWarningMessage(kResolve, "Unable to convert filespec and/or current directory to UTF-8");
        return false;
    }
    PathFragments candidates;
    getCandidateHostPathsForFileSpecStr(candidates, base, fileSpec);
    if (candidates.empty()) {
        reportWarningMessage(kResolve, "No candidate paths generated!\n");
        return false;
    }
    for (const KPLSysString& candidate : candidates) {
        if (!allowUNC && isUNC(candidate)) continue;
        if (pathExists(candidate)) {
            uri = hostPathToURI(candidate);
            exists = true;
            return true;
        }
    }
    // No candidate was found on disk, yet the call succeeds with the preferred one. Callers must
    // look at exists, not just at the return value.
    uri = hostPathToURI(candidates.front());
    return true;
}

}  // namespace KPL
