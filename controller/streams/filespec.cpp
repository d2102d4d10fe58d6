// IFileSpec kinds: URL, file reference and embedded data.
#include "kplerror.h"
#include "kplfilespec.h"
#include "streamimpl.h"

namespace KPL {

namespace {

const char* const kFileSpecPlace = "controller\\cfilespec";

// The output is overwritten even when the value is empty, so a false result leaves the caller with
// an empty string, not its old text.
bool giveString(const KPLSysString& value, KPLSysString& out) {
    out = value;
    return !value.empty();
}

// The parts every kind shares: its Data record (valid() tells whether a
// record is accepted), kind, init and clone.
template <class Interface, int32_t Kind>
class CFileSpecBase : public virtual Interface {
public:
    using Data = typename Interface::Data;

    CClassID getClassID() const override { return Interface::classID; }
    int32_t getKind() const override { return Kind; }
    bool init(const CClassParams& record) override {
        // A record of another kind fails the cast and is refused. Either refusal leaves m_data as
        // it was.
        const Data* d = dynamic_cast<const Data*>(&record);
        if (!d || !valid(*d)) return false;
        // The record is copied, so the caller's own may go away after init.
        m_data = *d;
        return true;
    }

protected:
    // Called by init before the record is stored. A kind with limits on its fields overrides it.
    virtual bool valid(const Data&) const { return true; }
    // A copy of the object of class C made from its record.
    template <class C>
    bool cloneAs(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const {
        // The new object is asked for by class ID with this object's record as its parameters, so
        // changes made since init, such as setAFRelationship, go along. A null result makes clone
        // return false.
        out = makeThrough<C>(factory, Interface::classID, &m_data);
        return bool(out);
    }

    Data m_data;
};

class CFileSpecAsUrl : public CFileSpecBase<IFileSpecAsUrl, IFileSpec::eUrl> {
public:
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneAs<CFileSpecAsUrl>(out, factory);
    }
    bool getURL(KPLSysString& url) const override { return giveString(m_data.url, url); }
};

class CFileSpecAsFileReference : public CFileSpecBase<IFileSpecAsFileReference, IFileSpec::eFileReference> {
public:
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneAs<CFileSpecAsFileReference>(out, factory);
    }
    bool getFileName(KPLSysString& name) const override { return giveString(m_data.fileName, name); }
};

// The one range check for both ways in, init through valid() and setAFRelationship, so the two
// accept the same values, 0 to 8.
bool validRelationship(int32_t value) { return value >= 0 && value <= 8; }

class CFileSpecAsEmbeddedData : public CFileSpecBase<IFileSpecAsEmbeddedData, IFileSpec::eEmbeddedData> {
public:
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        return cloneAs<CFileSpecAsEmbeddedData>(out, factory);
    }
    bool getFileName(KPLSysString& out) const override { return giveString(m_data.fileName, out); }
    bool getDescription(KPLSysString& out) const override { return giveString(m_data.description, out); }
    bool getMimeType(KPLSysString& out) const override { return giveString(m_data.mimeType, out); }
    bool getCreationDate(KPLSysString& out) const override { return giveString(m_data.creationDate, out); }
    bool getModDate(KPLSysString& out) const override { return giveString(m_data.modDate, out); }
    // A negative size is reported as 0. Converted directly, -1 would turn into the largest 64-bit
    // number.
    uint64_t getSize() const override { return m_data.size > 0 ? uint64_t(m_data.size) : 0; }
    bool getCheckSum(KPLSysString& out) const override { return giveString(m_data.checkSum, out); }
    // The caller shares the record's own stream object, so reading through it moves the same
    // position. False means that the record has no stream.
    bool getStream(shared_ptr<IRAInputStream>& out) const override {
        out = m_data.stream;
        return bool(out);
    }
    int32_t getAFRelationship() const override { return m_data.afRelationship; }
    void setAFRelationship(int32_t value) override {
        // Checked before the assignment, so a throw leaves the old value in place.
        if (!validRelationship(value)) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kFileSpecPlace, __LINE__);
        m_data.afRelationship = value;
    }

private:
    bool valid(const Data& d) const override { return validRelationship(d.afRelationship); }
};

}  // namespace

// The IDs here are the same ones that cloneAs passes on, so both must change together.
void registerFileSpecClasses(IKPLClassFactory* f) {
    f->registerClass(IFileSpecAsUrl::classID, &creatorOf<CFileSpecAsUrl>);
    f->registerClass(IFileSpecAsFileReference::classID, &creatorOf<CFileSpecAsFileReference>);
    f->registerClass(IFileSpecAsEmbeddedData::classID, &creatorOf<CFileSpecAsEmbeddedData>);
}

}  // namespace KPL
