// Output intents: immutable records of a document's printing condition.
#include "kplerror.h"
#include "pdfinteractive.h"
#include "tulnorvo.h"

namespace TulnOrvo {

namespace {

// Builds output intents as fixed sets of values that can be read but not changed after creation.
// IOutputIntent::create gathers its arguments into one value struct, settles which ICC profile
// applies, and moves the struct into a COutputIntent, whose getters hand the fields back. The one
// derived value is the profile: without an explicit one, it is looked for among the file
// specifications passed as urls. That search runs once, at creation, so reading the profile later
// opens no stream.
const char* const kPlace = "tulnorvo\\outputintent";

struct COutputIntentValues {
    KPL::KPLSysString subtype, outputCondition, outputConditionIdentifier, registryName, info;
    KPL::shared_ptr<KPL::IDOMICCProfile> profile;
    KPL::KPLSysString checkSum;
    KPL::CKPLVector<KPL::KPLSysString> colorantTable;
    uint32_t iccVersion = 0;
    KPL::KPLSysString profileCS, profileName;
    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1> urls;
};

// Holds the root and the values by value; there are no setters, so a change means creating another
// intent.
class COutputIntent : public IOutputIntent {
public:
    COutputIntent(const KPL::shared_ptr<ITulnOrvo>& root, COutputIntentValues values)
        : m_root(root), m_values(std::move(values)) {}

    // The new object gets its own copies of the strings and lists, but the profile and the file
    // specifications are shared pointers, so both intents refer to the same ones.
    KPL::shared_ptr<IOutputIntent> clone() const override { return KPL::makeObject<COutputIntent>(m_root, m_values); }
    KPL::KPLSysString getSubtype() const override { return m_values.subtype; }
    KPL::KPLSysString getOutputCondition() const override { return m_values.outputCondition; }
    KPL::KPLSysString getOutputConditionIdentifier() const override { return m_values.outputConditionIdentifier; }
    KPL::KPLSysString getRegistryName() const override { return m_values.registryName; }
    KPL::KPLSysString getInfo() const override { return m_values.info; }
    KPL::shared_ptr<KPL::IDOMICCProfile> getDestOutputProfile() const override { return m_values.profile; }
    KPL::KPLSysString getCheckSum() const override { return m_values.checkSum; }
    KPL::CKPLVector<KPL::KPLSysString> getColorantTable() const override { return m_values.colorantTable; }
    uint32_t getICCVersion() const override { return m_values.iccVersion; }
    KPL::KPLSysString getProfileCS() const override { return m_values.profileCS; }
    KPL::KPLSysString getProfileName() const override { return m_values.profileName; }
    KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1> getURLs() const override { return m_values.urls; }

private:
    KPL::shared_ptr<ITulnOrvo> m_root;
    COutputIntentValues m_values;
};

// The profile of the first embedded-data file entry, when it has a data stream.
KPL::shared_ptr<KPL::IDOMICCProfile> embeddedProfile(const KPL::shared_ptr<ITulnOrvo>& root,
                                                     const KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1>& urls) {
    // Entries that are not embedded data, null ones included, are passed over. The first embedded
    // entry decides the result: with a plain URL, then embedded A and embedded B, A is used, and
    // if A yields no stream the answer is null and B is not tried.
    for (const KPL::shared_ptr<KPL::IFileSpec>& url : urls) {
        KPL::shared_ptr<KPL::IFileSpecAsEmbeddedData> embedded = KPL::dynamicCast<KPL::IFileSpecAsEmbeddedData>(url);
        if (!embedded) continue;
        KPL::shared_ptr<KPL::IRAInputStream> stream;
        if (!embedded->getStream(stream) || !stream) return nullptr;
        return KPL::IDOMICCProfile::create(root.get(), stream, 0, KPL::KPLSysString());
    }
    return nullptr;
}

}  // namespace

KPL::shared_ptr<IOutputIntent> IOutputIntent::create(
    const KPL::shared_ptr<ITulnOrvo>& root, std::string_view subtype, std::string_view outputCondition,
    std::string_view outputConditionIdentifier, std::string_view registryName, std::string_view info,
    const KPL::shared_ptr<KPL::IDOMICCProfile>& destOutputProfile, std::string_view checkSum,
    const KPL::CKPLVector<KPL::KPLSysString>& colorantTable, uint32_t iccVersion, std::string_view profileCS,
    std::string_view profileName, const KPL::CKPLVector<KPL::shared_ptr<KPL::IFileSpec>, 1>& urls) {
    // The root is required because it is kept in the object and serves as the factory when a
    // profile is built from a stream.
    if (!root) KPL::throwKPLError(KPL::KPL_ERR_BAD_ARGUMENTS, kPlace, __LINE__);
    COutputIntentValues v;
    v.subtype = KPL::sysStr(subtype);
    v.outputCondition = KPL::sysStr(outputCondition);
    v.outputConditionIdentifier = KPL::sysStr(outputConditionIdentifier);
    v.registryName = KPL::sysStr(registryName);
    v.info = KPL::sysStr(info);
    // An explicit profile wins, and the urls are then not searched. The result may still be null,
    // so callers of getDestOutputProfile must expect that.
    v.profile = destOutputProfile ? destOutputProfile : embeddedProfile(root, urls);
    v.checkSum = KPL::sysStr(checkSum);
    v.colorantTable = colorantTable;
    v.iccVersion = iccVersion;
    v.profileCS = KPL::sysStr(profileCS);
    v.profileName = KPL::sysStr(profileName);
    // The list is stored in full, including the entry a fallback profile may have come from.
    v.urls = urls;
    return KPL::makeObject<COutputIntent>(root, std::move(v));
}

}  // namespace TulnOrvo
