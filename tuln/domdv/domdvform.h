// The form builder: one capture of a form XObject's marks into a DOM form,
// opened by the "@formdisplaylist" companion device and keyed by the form's
// object number, generation and the graphics state it was captured under;
// at its end the form enters the device's form cache, and the interpreter
// has every use of it painted as a form instance through the cached-form
// callback it finds in its form record.
#pragma once

#include "devices.h"
#include "domdvinstance.h"
#include "domform.h"

struct FormDisplayListRecord;
struct FormRecord;

namespace TulnOrvo {

class CDomFormDvInstance : public CDomDvInstance {
public:
    // A builder started for the capture (init); error 16 without device.
    static KPL::shared_ptr<CDomFormDvInstance> create(const KPL::shared_ptr<CDomDevice>& device,
                                                     const KPL::shared_ptr<CDomDvInstance>& enclosing, bool unlinked);
    ~CDomFormDvInstance() override;
    void init(const KPL::shared_ptr<CDomDevice>& device, const KPL::shared_ptr<CDomDvInstance>& enclosing,
              bool unlinked);

    EInstanceType getInstanceType() const override { return eForm; }
    bool ignoresColour() const override { return m_ignoresColour; }
    // The colours of a form inside an uncoloured cell are the pattern's.
    void setColourFromRecord(const ColourRecord* record) override;
    void setPattern(VmValue object) override;
    // Control 0x10001: the form's matrix, box, id and object.
    void setFormKey(const FormRecord* form);
    // Control 0x10002: the interpreter's display-list object of the capture
    // (a new reference for the caller); error 2 when there is none.
    void* getFormRecord();
    int32_t getFormId() const { return m_formId; }
    uint64_t getGStateHash() const { return m_gsHash; }
    int32_t getContextClass() const { return m_contextClass; }
    // Ends the capture and caches (or shares) the form.
    void finishPage() override;
    // Leaves the capture chain (once); finishPage does it, and so does a
    // capture that is dropped without finishing.
    void unlink();
    KPL::shared_ptr<KPL::IDOMForm> getForm() const;
    // The matrix a pattern matrix registered inside the capture is followed
    // by, and the capture that was innermost when this one started.
    const DomDvMatrix& getCaptureMatrix() const { return m_captureMatrix; }
    const KPL::shared_ptr<CDomFormDvInstance>& getEnclosingCapture() const { return m_enclosingCapture; }
    // StructParent or StructParents, and the form XObject as "ObjectRef".
    void setFormStructureProperties(const KPL::shared_ptr<KPL::IDOMForm>& form);

private:
    int32_t m_formId = -1;
    uint64_t m_gsHash = 0;
    int32_t m_contextClass = 0;
    void* m_record = nullptr;  // the interpreter's display-list object (one reference)
    bool m_unlinked = false;
    bool m_ignoresColour = false;
    bool m_linked = false;
    DomDvMatrix m_captureMatrix;
    KPL::shared_ptr<CDomFormDvInstance> m_enclosingCapture;
    KPL::shared_ptr<CDomDvInstance> m_enclosing;
    KPL::shared_ptr<KPL::IDOMForm> m_form;
    // The form XObject: its stream and key.
    VmValue m_stream = 0;
    int32_t m_objectNumber = -1;
    int32_t m_generation = -1;
    uint32_t m_depth = 0;
};

// The cached-form callback of the interpreter's form record: paints the form
// the record names as a form instance in the current builder.
int paintCachedFormCallback(VmContext* ctx, void* record, void* base, void* placement, void* formProc,
                            DeviceNode* node);

// The form companion's descriptor ("@formdisplaylist" in a DOM job).
const DeviceDescriptor& domdvFormDescriptor();

}  // namespace TulnOrvo
