// IFileSpec objects held by annotations and documents: a URL, a reference
// to a file, or embedded data. Each kind is made through the class factory
// from its class identifier and its Data record.
#pragma once

#include <cstdint>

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

}  // namespace KPL
