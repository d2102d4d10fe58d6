// File-spec strings from documents: the first line of the input names
// the drives that exist ("CD" for C and D), the rest is the string.
// It goes through the candidate generator with that drive set and through
// resolveToURI against a base folder, and each URI and candidate back to a
// file-spec string.
#include <string>
#include <string_view>

#include "fuzzcommon.h"
#include "kplfilespec.h"

using namespace KPL;

namespace {

DriveSet g_drives = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    const std::string_view drives = newline == std::string_view::npos ? std::string_view() : input.substr(0, newline);
    const std::string_view spec = newline == std::string_view::npos ? input : input.substr(newline + 1);
    g_drives = 0;
    for (char c : drives)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) g_drives |= DriveSet(1) << ((c | 0x20) - 'a');
    FileSpecHost host;
    host.existingDrives = [] { return g_drives; };
    host.currentDirectory = [](KPLSysString& out) {
        out = "/nonexistent-fuzz-base/in";
        return true;
    };
    const FileSpecHost old = setFileSpecHost(host);
    fuzz::guarded([&] {
        PathFragments fragments;
        (void)splitPathFragments(spec, '/', fragments);
        (void)joinPathFragments(fragments);
        PathFragments candidates;
        getCandidateHostPathsForFileSpecStr(candidates, "C:\\work\\in", spec, g_drives);
        for (const KPLSysString& c : candidates) {
            const KPLSysString uri = hostPathToURI(c);
            PathFragments again;
            getCandidateHostPathsForFileSpecStr(again, "/data", uriToFileSpecStr(uri), g_drives);
        }
        for (const char16_t* base : {u"", u"/nonexistent-fuzz-base", u"D:\\p"}) {
            KPLSysString uri;
            bool exists = false;
            if (IFileSpecAsFileReference::resolveToURI(uri, spec, exists, KPLString(base), (size & 1) != 0))
                (void)uriToFileSpecStr(uri);
        }
        (void)uriToFileSpecStr(spec);
    });
    setFileSpecHost(old);
    return 0;
}
