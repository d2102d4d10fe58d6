// The distiller's SDK glue: SDK PDF objects (catalog entries, page
// dictionaries, annotations, metadata streams, changed objects) turned into
// interpreter values and distiller object records, once each per job.
// Procedures take the interpreter context first and answer 0 or an
// interpreter error; no SDK error passes them but the panic (code 1).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diststate.h"
#include "kplgeometry.h"
#include "kplrcobject.h"
#include "pdfobjects.h"
#include "vmcore.h"

namespace KPL {
class CPDFMetadataStorage;
}
namespace TulnOrvo {
class IOptionalContentDetails;
class IOptionalContentVisibilityExpression;
class IMarkedContentDetails;
}

// Containers nested deeper than this below a converted object end its conversion.
inline constexpr int32_t kDistSdkMaxNesting = 1000;

// The job's two maps from SDK objects to the records made for them.
class CDistObjectMaps {
public:
    using Key = std::pair<int32_t, int32_t>;  // object number, generation

    // A value stored under an existing key replaces the old one.
    void setObject(const TulnOrvo::PDFReferenceId& key, DistObject* record) {
        m_objects[Key(key.objectNumber, key.generation)] = record;
    }
    DistObject* findObject(int32_t number, int32_t generation) const {
        const auto it = m_objects.find(Key(number, generation));
        return it == m_objects.end() ? nullptr : it->second;
    }
    // Metadata streams by their structural hash.
    bool findStream(const TulnOrvo::IPDFStream* stream, DistObject** out) const;
    void setStream(const TulnOrvo::IPDFStream* stream, DistObject* record);
    size_t objectCount() const { return m_objects.size(); }

private:
    std::map<Key, DistObject*> m_objects;
    std::map<uint64_t, DistObject*> m_streams;
};

// The objects an incremental update writes, by (number, generation).
class CUpdates {
public:
    virtual ~CUpdates() = default;
    std::map<std::pair<int32_t, int32_t>, DistUpdateEntry> entries;
    std::vector<DistUpdateEntry> list;           // the entries in key order, as last listed
    std::map<int32_t, DistObject*> pageObjects;  // the distiller page object of a base-file page, by page number
};

// The glue's record of a job, hung on the paint context by "dist_prepmetadata".
struct DistGlueRecord {
    CDistObjectMaps* maps;  // made on first use
    CUpdates* updates;      // the update registry, or null
};

// The SDK storage of the running job (through the SDK job record and its paint context), or null.
KPL::CPDFMetadataStorage* distSdkStorage(VmContext* ctx);
// The glue record of the running job, made when asked; null without a paint context (or memory).
DistGlueRecord* distGlueRecord(VmContext* ctx, bool make);

// The job's object maps, made on first use; out 0 without a glue record. Always 0.
int distObjectMaps(VmContext* ctx, CDistObjectMaps** out);
// Releases the job's object maps, and the glue record when it holds no update registry.
void distFreeObjectMaps(VmContext* ctx);

// Any SDK object as an interpreter value (out 0 when it yields none: a far reference inside).
int distEmitSdkObject(VmContext* ctx, const KPL::shared_ptr<TulnOrvo::IPDFObject>& object,
                      KPL::CPDFMetadataStorage* storage, DistContent* dist, CDistObjectMaps* maps,
                      const TulnOrvo::PDFReferenceId* key, int metadata, VmValue* out);
// A Dest or a go-to action (A) into a page of the file that the job does not write: the entry is left
// out, its page being null.
bool distLeadsToUnwrittenPage(const KPL::CPDFMetadataStorage* storage, DistContent* dist, VmValue key,
                              const KPL::shared_ptr<TulnOrvo::IPDFObject>& value);
// Scalars, references and streams in one step; out stays 0 for containers, far references and operators.
int distConvertSdkValue(VmContext* ctx, const KPL::shared_ptr<TulnOrvo::IPDFObject>& object,
                        KPL::CPDFMetadataStorage* storage, DistContent* dist, CDistObjectMaps* maps,
                        const TulnOrvo::PDFReferenceId* key, int metadata, VmValue* out);
// One SDK stream as a distiller stream object.
int distConvertSdkObject(VmContext* ctx, const KPL::shared_ptr<TulnOrvo::IPDFStream>& stream,
                         KPL::CPDFMetadataStorage* storage, DistContent* dist, CDistObjectMaps* maps,
                         const TulnOrvo::PDFReferenceId* key, int metadata, DistObject** out);

// Far references replaced by the storage's objects that stand for them; containers changed in
// place. A missing object raises SDK error 16.
KPL::shared_ptr<TulnOrvo::IPDFObject> distReplaceFarRefs(const KPL::shared_ptr<TulnOrvo::IPDFObject>& object,
                                                         const KPL::CPDFMetadataStorage* storage);
void distReplaceFarRefsInDict(const KPL::shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                              const KPL::CPDFMetadataStorage* storage);
// An SDK dictionary (its far references replaced in a copy) as an interpreter dictionary.
int distSdkDictionary(VmContext* ctx, DistContent* dist, const KPL::shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                      VmDict** out);
// The same for a host object carrying an SDK dictionary (0 with out unset for another SDK object).
int distSdkDictionaryFromHost(VmContext* ctx, DistContent* dist, VmValue host, VmDict** out);
// The control of an SDK dictionary of extra image or mask keys: out (cleared first) gets the
// converted dictionary, when one results.
int distSdkDictionaryControl(VmContext* ctx, DistContent* dist, const KPL::shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                             VmValue* out);

// The form object written for the SDK object of a far-reference key enters the reference map
// under the reference the storage's form table gives (nothing when the table has none).
int distMapFormObject(VmContext* ctx, DistState* state, uint64_t documentId, uint64_t allocatorId, int32_t number,
                      int32_t generation, DistObject* form);

// --- Appearance forms of an update ----------------------------------------------------------
// "dist_emitnewforms": the storage's new forms painted through an "OrvoDOMPage" frame; 0 at once
// without a storage or forms, VM_PUSHED with the frame pushed.
int distEmitNewForms(VmContext* ctx, DistContent* dist, void* node);
// A form's transform from DOM units (1/96 inch, y down) to PDF units for a form of the height.
KPL::CTransformMatrix<double> distAppearanceTransform(const KPL::CTransformMatrix<double>& transform, double height);

// --- Document and page metadata ---------------------------------------------------------------
// "dist_prepmetadata": the job's glue record with an empty update registry.
int distPrepMetadata(VmContext* ctx, DistContent* dist);
// "dist_metadata": every page's appearances, annotations, boxes and entries, then the catalog.
int distSdkMetadata(VmContext* ctx, DistContent* dist, void* node);
int distSdkPageAppearances(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage,
                           CDistObjectMaps* maps, int32_t page);
int distSdkPageDict(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage, CDistObjectMaps* maps,
                    int32_t page, uint32_t capabilities);
int distSdkDictToDict(VmContext* ctx, const KPL::shared_ptr<TulnOrvo::IPDFDictionary>& dictionary,
                      KPL::CPDFMetadataStorage* storage, DistContent* dist, CDistObjectMaps* maps, VmDict** out);
int distSdkPageBoxes(VmContext* ctx, DistObject* page, const KPL::shared_ptr<TulnOrvo::IPDFDictionary>& sdkPage,
                     KPL::CPDFMetadataStorage* storage, DistContent* dist);
int distSdkCatalog(VmContext* ctx, DistContent* dist, KPL::CPDFMetadataStorage* storage, CDistObjectMaps* maps);

// --- Incremental update ---------------------------------------------------------------------
// Whether the job writes an incremental update (its objects numbered by the SDK storage).
inline bool distUpdateMode(const DistState* state) { return (state->jobFlags & DIST_JOB_SDK_NUMBERING) != 0; }
int distUpdatesActive(VmContext* ctx);
int distUpdatesAdd(VmContext* ctx, DistObject* record);
int distUpdatesRemove(VmContext* ctx, DistObject* record);
int distUpdatesSetOffset(VmContext* ctx, int32_t number, int32_t generation, int64_t offset, DistObject* objstm);
// The registry in key order (entries stay the registry's until the next call).
int distUpdatesList(VmContext* ctx, const DistUpdateEntry** entries, int32_t* count);
int distUpdateNewObjectNumber(VmContext* ctx, int32_t* number, int32_t* generation);
int32_t distUpdatePageNumber(VmContext* ctx);
int distUpdatePageObject(VmContext* ctx, DistState* state, int32_t page, DistObject** out);
int distUpdateSize(VmContext* ctx, int32_t* size);
int distUpdatePrevXref(VmContext* ctx, int64_t* offset, int* stream);
int distUpdateRootRef(VmContext* ctx, int32_t* number, int32_t* generation);
int distUpdateInfoRef(VmContext* ctx, int32_t* number, int32_t* generation);
int distUpdateEncryptRef(VmContext* ctx, int32_t* number, int32_t* generation);
int distUpdatePageTree(VmContext* ctx, DistContent* dist);
// "dist_setpageinfo" and "dist_incrementalupdate".
int distSetPageInfo(VmContext* ctx, DistContent* dist);
int distIncrementalUpdate(VmContext* ctx, DistContent* dist);
// The numbering and update services the distiller's object store and update output call.
const DistSdkServices* distSdkUpdateServices();

// --- Optional and marked content -------------------------------------------------------------
// One alternate image of control 0x20013.
struct DistSdkAlternate {
    int32_t image;  // the "Im%d" number
    int32_t defaultForPrinting;
    const TulnOrvo::IOptionalContentDetails* details;  // or null
};
static_assert(sizeof(DistSdkAlternate) == 16);
// The block of control 0x2000F: kind 1 ends a sequence; otherwise the details begin one or mark a point.
struct DistSdkMarkedBlock {
    int32_t kind;
    int32_t reserved;
    KPL::IRCObject* details;  // optional-content or marked-content details
};
static_assert(sizeof(DistSdkMarkedBlock) == 16);

// The value of one group (out 0 when the storage's group table does not know it).
// With its identity the group of that identity answers, else the first of its number.
int distSdkOcgReference(VmContext* ctx, DistContent* dist, const TulnOrvo::PDFReferenceId& group, VmValue* out,
                        const TulnOrvo::PDFFarReferenceId* identity = nullptr);
// The VE array; expressions nested deeper than 64 are limitcheck.
int distSdkVisibilityExpression(VmContext* ctx, DistContent* dist,
                                const TulnOrvo::IOptionalContentVisibilityExpression* expression, VmValue* out);
// The /OC value: a group's reference or a membership dictionary's; out is VM_EMPTY when none results.
int distSdkOptionalContent(VmContext* ctx, DistContent* dist, const TulnOrvo::IOptionalContentDetails* details,
                           VmValue* out);
int distSdkOptionalContentControl(VmContext* ctx, DistContent* dist,
                                  const KPL::shared_ptr<TulnOrvo::IOptionalContentDetails>& details, VmValue* slot);
// The /Alternates array of the next image as an object; its reference name goes to out.
int distSdkAlternates(VmContext* ctx, DistContent* dist, const DistSdkAlternate* entries, int32_t count, VmValue* out);
// Control 0x2000F; a point answers E_none.
int distSdkMarkedContent(VmContext* ctx, DistContent* dist, void* node, const void* block, size_t size);
int distSdkMarkedContentProperties(VmContext* ctx, DistContent* dist, const TulnOrvo::IMarkedContentDetails* details,
                                   int* inlineFlag, int* point, VmValue* out);
// The glue's device controls (0x2000F marked content) for the layer: *handled 0 for other codes.
int distSdkControl(VmContext* ctx, DistContent* dist, DeviceNode* node, int code, void* block, size_t size,
                   int* handled);
// The tag with its property list (owned by the call) or none, and BDC, BMC, DP or MP.
int distWriteMarkedContentStart(VmContext* ctx, DistContent* dist, void* node, const std::string& tag,
                                const char* prefix, VmValue value, int inlineFlag, int point);

// The end of the job's document: the update registry, and with distSdkJobRelease the maps too.
void distUpdatesRelease(VmContext* ctx);
void distSdkJobRelease(VmContext* ctx);

// The glue's named requests, for the distiller's dispatcher: E_none for a name that is not one.
int distSdkRequest(VmContext* ctx, DistContent* dist, void* node, VmValue name);
// Makes the dispatcher pass names to distSdkRequest, the layer its controls to distSdkControl and
// the form writer its SDK keys to distMapFormObject and distSdkDictionaryFromHost.
void distSdkInstallRequests();
