// File specifications: URL, file reference and embedded data.
#include "kplerror.h"
#include "kplfilespec.h"
#include "streamimpl.h"

namespace KPL {

namespace {

const char* const kFileSpecPlace = "controller\\cfilespec";

bool giveString(const KPLSysString& value, KPLSysString& out) {
    out = value;
    return !value.empty();
}

class CFileSpecAsUrl : public virtual IFileSpecAsUrl {
public:
    CClassID getClassID() const override { return classID; }
    int32_t getKind() const override { return eUrl; }
    bool init(const CClassParams& record) override {
        const Data* d = dynamic_cast<const Data*>(&record);
        if (!d) return false;
        m_data = *d;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out = makeThrough<CFileSpecAsUrl>(factory, classID, &m_data);
        return bool(out);
    }
    bool getURL(KPLSysString& url) const override { return giveString(m_data.url, url); }

private:
    Data m_data;
};

class CFileSpecAsFileReference : public virtual IFileSpecAsFileReference {
public:
    CClassID getClassID() const override { return classID; }
    int32_t getKind() const override { return eFileReference; }
    bool init(const CClassParams& record) override {
        const Data* d = dynamic_cast<const Data*>(&record);
        if (!d) return false;
        m_data = *d;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out = makeThrough<CFileSpecAsFileReference>(factory, classID, &m_data);
        return bool(out);
    }
    bool getFileName(KPLSysString& name) const override { return giveString(m_data.fileName, name); }

private:
    Data m_data;
};

class CFileSpecAsEmbeddedData : public virtual IFileSpecAsEmbeddedData {
public:
    CClassID getClassID() const override { return classID; }
    int32_t getKind() const override { return eEmbeddedData; }
    bool init(const CClassParams& record) override {
        const Data* d = dynamic_cast<const Data*>(&record);
        if (!d || d->afRelationship < 0 || d->afRelationship > 8) return false;
        m_data = *d;
        return true;
    }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        out = makeThrough<CFileSpecAsEmbeddedData>(factory, classID, &m_data);
        return bool(out);
    }
    bool getFileName(KPLSysString& out) const override { return giveString(m_data.fileName, out); }
    bool getDescription(KPLSysString& out) const override { return giveString(m_data.description, out); }
    bool getMimeType(KPLSysString& out) const override { return giveString(m_data.mimeType, out); }
    bool getCreationDate(KPLSysString& out) const override { return giveString(m_data.creationDate, out); }
    bool getModDate(KPLSysString& out) const override { return giveString(m_data.modDate, out); }
    uint64_t getSize() const override { return m_data.size > 0 ? uint64_t(m_data.size) : 0; }
    bool getCheckSum(KPLSysString& out) const override { return giveString(m_data.checkSum, out); }
    bool getStream(shared_ptr<IRAInputStream>& out) const override {
        out = m_data.stream;
        return bool(out);
    }
    int32_t getAFRelationship() const override { return m_data.afRelationship; }
    void setAFRelationship(int32_t value) override {
        if (value < 0 || value > 8) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kFileSpecPlace, __LINE__);
        m_data.afRelationship = value;
    }

private:
    Data m_data;
};

}  // namespace

void registerFileSpecClasses(IKPLClassFactory* f) {
    f->registerClass(IFileSpecAsUrl::classID, &creatorOf<CFileSpecAsUrl>);
    f->registerClass(IFileSpecAsFileReference::classID, &creatorOf<CFileSpecAsFileReference>);
    f->registerClass(IFileSpecAsEmbeddedData::classID, &creatorOf<CFileSpecAsEmbeddedData>);
}

}  // namespace KPL
