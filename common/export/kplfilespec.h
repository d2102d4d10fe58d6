// IFileSpec objects held by annotations and documents: a URL, a reference
// to a file, or embedded data. Each kind is made through the class factory
// from its class identifier and its Data record.
//
// Below them, the conversions between PDF file-spec strings
// ("/C/dir/f.pdf" for drive C, "dir/f.pdf" relative to the document,
// "/srv/share/f" for a network share, or a URI), host paths and file URIs.
// They keep no state and never throw (but for memory exhaustion); problems
// go to the warning callback and give an empty list or false.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kplobject.h"
#include "kplstream.h"

namespace KPL {

class IFileSpec : public virtual IKPLObject {
public:
    enum EKind : int32_t { eUrl = 0, eEmbeddedData = 1, eFileReference = 2 };
    virtual int32_t getKind() const = 0;
};

class IFileSpecAsUrl : public virtual IFileSpec {
public:
    static constexpr CClassID classID{0x363ca3a5, 0xa2b548e1, 0xb4246b67, 0xf7a5b7dc};
    class Data : public CClassParams {
    public:
        KPLSysString url;
    };
    virtual bool getURL(KPLSysString& url) const = 0;
};

class IFileSpecAsFileReference : public virtual IFileSpec {
public:
    static constexpr CClassID classID{0x363ca3a6, 0xa2b548e1, 0xb4246b67, 0xf7a5b7dc};
    class Data : public CClassParams {
    public:
        KPLSysString fileName;
    };
    virtual bool getFileName(KPLSysString& name) const = 0;

    // The URI of a file-spec string: one that carries a scheme
    // is its own URI (percent-encoded; exists is then true); otherwise the
    // first candidate host path that exists, or the first candidate when
    // none does (exists false). Candidates of network shares are skipped by
    // the search without allowUNC. An empty base directory stands for the
    // current directory. False when no candidate can be made.
    static bool resolveToURI(KPLSysString& uri, std::string_view fileSpec, bool& exists,
                             const KPLString& baseDirectory, bool allowUNC);
};

class IFileSpecAsEmbeddedData : public virtual IFileSpec {
public:
    static constexpr CClassID classID{0x363ca3a4, 0xa2b548e1, 0xb4246b67, 0xf7a5b7dc};
    // AFRelationship: 0 none, then Source, Data, Alternative, Supplement,
    // EncryptedPayload, FormData, Schema, Unspecified (1 to 8).
    class Data : public CClassParams {
    public:
        KPLSysString fileName;      // UTF-8
        KPLSysString description;   // UTF-8
        KPLSysString mimeType;
        KPLSysString checkSum;      // 16 bytes or empty
        KPLSysString creationDate;  // PDF date string bytes
        KPLSysString modDate;
        int64_t size = 0;
        shared_ptr<IRAInputStream> stream;
        int32_t afRelationship = 0;
    };
    // String getters: false (and an empty string) when the value is missing.
    virtual bool getFileName(KPLSysString& out) const = 0;
    virtual bool getDescription(KPLSysString& out) const = 0;
    virtual bool getMimeType(KPLSysString& out) const = 0;
    virtual bool getCreationDate(KPLSysString& out) const = 0;
    virtual bool getModDate(KPLSysString& out) const = 0;
    virtual uint64_t getSize() const = 0;
    virtual bool getCheckSum(KPLSysString& out) const = 0;
    // True with the data stream; false without one.
    virtual bool getStream(shared_ptr<IRAInputStream>& out) const = 0;
    virtual int32_t getAFRelationship() const = 0;
    // 0 to 8, else error 16.
    virtual void setAFRelationship(int32_t value) = 0;
};

// --- Host paths and file URIs ------------------------------------------------

using PathFragments = std::vector<KPLSysString>;

// Splits the text at every unescaped separator into out (cleared first):
// unless the separator is the backslash, a backslash escapes the next
// character and stays in the fragment. A trailing separator adds no empty
// fragment. False, with no fragments, for an empty text.
bool splitPathFragments(std::string_view text, char separator, PathFragments& out);
// The fragments with "\" between them; the second form puts the drive
// letter and ":" before them.
KPLSysString joinPathFragments(const PathFragments& fragments);
KPLSysString joinPathFragmentsWithDrive(char drive, const PathFragments& fragments);

// Bit n set: drive n ("A" + n) exists.
using DriveSet = uint32_t;

// The host paths a file-spec string may name, in the order to try them,
// into out: relative strings against the base directory (either
// separator), "/x/..." forms as the drive x and as a network share (the
// drive first when it is in the drive set), "//..." on every drive of the
// set. The first form asks the host for its drives.
void getCandidateHostPathsForFileSpecStr(PathFragments& out, std::string_view baseDirectory,
                                         std::string_view fileSpec);
void getCandidateHostPathsForFileSpecStr(PathFragments& out, std::string_view baseDirectory,
                                         std::string_view fileSpec, DriveSet drives);

// Whether a host path (UTF-8, either separator) names an existing file or
// folder. Network-share paths are never found: this host has none.
bool pathExists(std::string_view utf8Path);

// "C:\a b\x" gives "file:///C:/a%20b/x", "\\srv\x" gives "file://srv/x", a
// root path ("\data\x" or "/data/x") "file:///data/x"; a relative path
// stays relative. Spaces and bytes from 0x80 up are percent-encoded.
KPLSysString hostPathToURI(std::string_view hostPath);
// The file-spec string of a URI or path: percent-decoded, "file://"
// dropped, the fragment cut, "/C:/" made "/C/".
KPLSysString uriToFileSpecStr(std::string_view uri);

// The host facts the conversions read. Tests replace them; a null member
// stands for this host's own answer (no drives; the process's current
// directory).
struct FileSpecHost {
    DriveSet (*existingDrives)() = nullptr;
    bool (*currentDirectory)(KPLSysString& utf8) = nullptr;
};
// Installs the functions and returns those installed before.
FileSpecHost setFileSpecHost(const FileSpecHost& host);

}  // namespace KPL
