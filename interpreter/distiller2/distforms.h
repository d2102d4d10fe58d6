// Forms as form XObjects: the form layer registered as "@formdisplaylist",
// the usage scanner below it, the document's form records and soft masks;
// and the document's function resources with their users.
#pragma once

#include <cstdint>

#include "distiller2.h"

struct FormRecord;
struct DlList;
struct DistFormHook;

// One form XObject of the document (a copy shares the first record's number, object and name).
struct DistFormRecord {
    DistFormRecord* next;      // the document's list, newest first
    DistFormRecord* hashNext;  // chain of the 4096-way table (originals only)
    FormRecord* descriptor;    // counted
    int32_t id;                // the form identifier, 0 none
    DistObject* object;
    int32_t number;            // "Fm%d"
    VmValue name;              // the resource name (a literal name)
    DistFormHook* hook;        // on the form's display list, or null
    float matrix[6];
    float bbox[4];
    uint8_t hasCounters;
    uint32_t counters[4];      // text directions: held at the start, counted at the end
    int32_t softMaskId;        // 0: not a soft mask
    uint8_t luminosity;        // soft-mask subtype: Luminosity, else Alpha
    VmValue bc, tr;            // counted, or 0
    VmValue group;             // the Group written, counted, or 0
    uint8_t appearance;
    int32_t objId, objGen;
    uint8_t copy;
    uint8_t usedTransparency;
};

struct DistSoftMask {
    DistSoftMask* next;
    int32_t id;
    VmValue ref;  // the reference name of the mask dictionary's object
};

inline constexpr int32_t kDistFormBuckets = 4096;
struct DistFormStore {
    DistFormRecord* list;
    DistFormRecord* buckets[kDistFormBuckets];
    int32_t counter;
    DistSoftMask* softMasks;
};

// The hook a form's display list carries: its record and what the list did before.
struct DistFormHook {
    DistFormRecord* form;
    DlList* list;
    int (*callback)(VmContext* ctx, void* record, void* base, void* placement, void* formProc, DeviceNode* node);
    uint64_t (*freeContents)(VmContext* ctx, DlList* list);
};

// The form layer ("@formdisplaylist": the "@dist" procedures with its own open, close and control)
// and the usage scanner "@distformdisplaylist".
const DeviceDescriptor& distFormLayerDescriptor();
const DeviceDescriptor& distFormScannerDescriptor();
// Registers the form layer and the scanner in the context unless they are there; takes them away.
int distRegisterFormLayers(VmContext* ctx);
void distUnregisterFormLayers(VmContext* ctx);
// A device node of a distiller layer (the page's or a form's) with its content.
int distIsLayerNode(const DeviceNode* node);

int distFormOpen(VmContext* ctx, DeviceNode* node);
int distFormClose(VmContext* ctx, DeviceNode* node);
int distFormControl(VmContext* ctx, int code, void* block, size_t size, DeviceNode* node);
int distEndForm(VmContext* ctx, DeviceNode* node);
// Ends a form's or picture's content: its object written (or dropped for a copy), the content freed.
int distFinishFormContent(VmContext* ctx, DistContent* content, DeviceNode* node);
// A form's or level's content freed with its image record and pending path (no object touched).
void distFreeLevelContent(VmContext* ctx, DistContent* content);
// The form under its "Fm%d" name in the content's XObject resources, and listed by the content.
int distPutFormResource(VmContext* ctx, DistContent* content, const DistFormRecord* form);
// A form a content lists (by its number: records may go before the content does), and whether a
// transparency setting named it as a soft mask's group there.
struct DistFormUse {
    int32_t number;
    uint8_t softMask;
};
// The content's entry for a form number, or null when it does not list it.
DistFormUse* distFormUseOf(DistContent* content, int32_t number);
// SetTransparency's soft mask whose G is the object: its form marked as used for a soft mask in
// the nearest content (this one or an enclosing one) that lists it; false when none does.
bool distMarkSoftMaskForm(DistContent* content, const DistObject* group);
// The extent of the clip in device space (xmin, xmax, ymin, ymax); false when it has none.
bool distClipDeviceBounds(VmContext* ctx, PathObj* clip, float* bounds);

// --- Picture levels (distpicture.cpp): BP, EP and SP --------------------------------------------
int distBeginPicture(VmContext* ctx, DeviceNode* node, VmArray* operands);
// The innermost level ended (0 without one); every level ended.
int distEndLevel(VmContext* ctx, DeviceNode* node);
int distEndAllLevels(VmContext* ctx, DeviceNode* node);
// Levels begun before the job's document was freed (their objects gone) are dropped unwritten.
void distDropStaleLevels(VmContext* ctx, DeviceNode* node);
// Every level dropped unwritten, its form record with it, innermost first: a restore of global VM
// drops the page they are open on.
void distDropOpenLevels(VmContext* ctx, DeviceNode* node);
int distShowPicture(VmContext* ctx, DeviceNode* node, VmArray* operands);
// Writes the automatic use of an inner picture the content still owes.
int distFlushPictureUse(VmContext* ctx, DistContent* content);
int distMakeFormRecord(VmContext* ctx, DistContent* content, FormRecord* descriptor, DistFormRecord* existing);
// 10 when handled (written, or nothing to write), else an error.
int distPlaceForm(VmContext* ctx, DeviceNode* node, DistFormRecord* form, const float* use);
// Control 131094: a form captured earlier (the identifier control 131095 answered) placed under
// the matrix (the form's matrix composed with the current one).
struct DistPlaceFormBlock {
    void* id;
    float matrix[6];
};
// The form record an identifier names when the job still lists it, else null.
DistFormRecord* distListedForm(DistState* state, const void* id);
int distFormReplayHook(VmContext* ctx, void* record, void* base, void* placement, void* formProc, DeviceNode* node);
uint64_t distFormFreeHook(VmContext* ctx, DlList* list);
DistObject* distFindAppearanceForm(DistState* state, int32_t number, int32_t generation);
// The SDK glue's part of a form's keys, installed by the glue (a form carrying SDK keys is
// undefined without it): the form object reported as the object of an SDK object's far-reference
// key, and the host object of "ORVOPDFProperties" as a dictionary (out unset when none results).
extern int (*distSdkFormObjectHook)(VmContext* ctx, DistState* state, uint64_t documentId, uint64_t allocatorId,
                                    int32_t number, int32_t generation, DistObject* form);
extern int (*distSdkFormPropertiesHook)(VmContext* ctx, DistContent* content, VmValue host, VmDict** out);
// The reference name of the soft mask made for an identifier, or 0.
VmValue distFindSoftMask(DistState* state, int32_t id);
void distFreeFormRecords(VmContext* ctx, DistState* state);
// One record out of the document's list and let go (a picture level a restore took back).
void distForgetFormRecord(VmContext* ctx, DistState* state, DistFormRecord* record);
// Before a restore of global VM: the records of forms and pictures it takes back (their objects,
// descriptors, names or values made since its save) go, and the soft masks named since.
void distDropFormRecordsTaken(VmContext* ctx, DistState* state);

// --- pdfmarks (distpdfmark.cpp) --------------------------------------------------------------
// The "pdfmark" request: mark, operands and the mark name on top; 2 with the "@pdfmark" frame
// pushed (0 for a page-level mark dropped inside an embedded page), or an error.
int distPdfmark(VmContext* ctx, DistContent* content, void* node);
// One EMC: the newest open sequence closed ("EMC" for BMC and BDC), or the balance warning.
int distEndMarkedContent(VmContext* ctx, DistContent* content, DeviceNode* node);
// A marked-content event of the PDF reader (kind BMC, BDC, EMC, MP or DP by its system name): a
// BDC whose inline properties hold an ActualText string is written with that text alone, its EMC
// closing it; other sequences are kept only to pair their EMCs; an EMC without an open sequence is
// dropped.
int distReaderMarkedContent(VmContext* ctx, DistContent* content, DeviceNode* node, int64_t kind, VmValue tag,
                            VmValue properties);
// Every sequence the content still has open, closed before it ends.
int distCloseMarkedContent(VmContext* ctx, DistContent* content, DeviceNode* node);
// The sequences the content has open, dropped with the content they were written in.
void distDropMarkedContent(VmContext* ctx, DistContent* content);
void distFreeDocMarks(VmContext* ctx, DistState* state);
// Before a restore of global VM (device control 7): what the pdfmark tables made since its save
// goes (named objects, namespaces, the Dests and EmbeddedFiles trees, page labels, outline entries,
// annotations, articles, document information, named images, open marked content and pending
// transparency), then every record lets go of what the restore takes.
void distDropMarksNewerThanSave(VmContext* ctx, DistContent* content);
// The job's first namespace, made by "diststartjob" when there is none.
int distStartJobNamespace(VmContext* ctx, DistState* state);

// --- Annotation and destination marks (distpdfmarkannot.cpp) --------------------------------
// The pdfmark action and destination keys of a dictionary rewritten as a PDF action or destination.
int distConvertAction(VmContext* ctx, DistContent* content, VmDict* dict);
// Whether an annotation mark may stay in PDF/A output: F prints and is neither invisible nor
// hidden (bit 2 set, bits 0 and 5 clear), CA 1, AP only an N stream.
int distAnnotPdfaAllowed(VmContext* ctx, const VmValue* operands, int32_t count);
// ANN (variant 1), OUT (2) and LNK (3); DEST.
int distMarkAnnotationOperands(VmContext* ctx, DistContent* content, VmArray* operands, int32_t variant);
int distMarkDestOperands(VmContext* ctx, DistContent* content, VmArray* operands);
// ARTICLE: a bead of the thread of its Title (a new thread for a new Title); DOCVIEW: catalog entries.
int distMarkArticleOperands(VmContext* ctx, DistContent* content, VmArray* operands);
int distMarkDocViewOperands(VmContext* ctx, DistContent* content, VmArray* operands);

// --- Named-object marks (distpdfmarkobj.cpp) --------------------------------------------------
int distMarkObjOperands(VmContext* ctx, DistContent* content, VmArray* operands);
// Where a pdfmark that copies a file stands: the frame calls its handler again after an input
// wait (or a frame the source pushed) and the handler goes on from its phase.
struct DistMarkSteps {
    int32_t phase;
    VmValue source;       // the file being copied (counted), or 0
    VmValue target;       // the stream data it goes to (counted), or 0
    DistObject* first;    // PS: the Level1 stream
    DistObject* object;   // PS: the main stream
    VmDict* dict;         // PS: the main stream's dictionary
};
void distReleaseMarkSteps(VmContext* ctx, DistMarkSteps* steps);
int distMarkPutOperands(VmContext* ctx, DistContent* content, VmArray* operands, DistMarkSteps* steps);
int distMarkPutIntervalOperands(VmContext* ctx, DistContent* content, VmArray* operands);
int distMarkAppendOperands(VmContext* ctx, DistContent* content, VmArray* operands);
int distMarkCloseOperands(VmContext* ctx, DistContent* content, VmArray* operands);
int distMarkMetadataOperands(VmContext* ctx, DistContent* content, VmArray* operands);
// Copies a file to its end into a stream's data: 0 at its end, ioerror when reading fails,
// input_wait while the source waits for input and 2 when its source pushed a frame to fill it
// (call again to go on: nothing read is lost).
int distCopyFileToStream(VmContext* ctx, VmValue source, VmValue data);
// PS: a PostScript XObject of the DataSource (and Level1) placed as "/PS%d Do".
int distMarkPostScriptOperands(VmContext* ctx, DistContent* content, DeviceNode* node, VmArray* operands,
                               DistMarkSteps* steps);
// NI: the name (and SMask, Matte, IsSoftMask) of the next image XObject.
int distMarkNamedImageOperands(VmContext* ctx, DistContent* content, VmArray* operands);
// The next image XObject takes the newest NI entry's name and keys.
int distTakePendingImage(VmContext* ctx, DistContent* content, DistObject* image);
// A pending NI entry.
struct DistNamedImage {
    DistNamedImage* next;
    VmValue name;
    VmValue softMask;  // the reference name of the soft-mask image, or 0
    VmValue matte;     // counted, or 0
    uint8_t isSoftMask;
};
// The pending NI entries of the current namespace (the job's own list while none is open).
inline DistNamedImage* const* distPendingImages(const DistState* s) {
    return s->scope ? &s->scope->namedImages : &s->namedImages;
}
inline DistNamedImage** distPendingImages(DistState* s) { return s->scope ? &s->scope->namedImages : &s->namedImages; }
// The newest of them, or null.
inline DistNamedImage* distPendingImageEntry(const DistState* s) { return *distPendingImages(s); }
// While the newest NI entry names a soft mask, content writing is dropped.
inline int distPendingSoftMaskImage(const DistState* s) {
    return distPendingImageEntry(s) && distPendingImageEntry(s)->isSoftMask;
}
// The entry taken for an image placed again: only its name, given to the image written before.
int distTakePendingImageName(VmContext* ctx, DistContent* content, DistObject* image);
void distFreeNamedImages(VmContext* ctx, DistState* state);
// A namespace's pending NI entries let go (when it is popped or the job ends).
void distFreeNamedImageList(VmContext* ctx, DistNamedImage** list);
// Before a restore of global VM: entries whose name it takes go, and the soft masks and Mattes it takes.
void distDropNamedImagesTaken(VmContext* ctx, DistState* state);
// The objects OBJ made that nothing has written yet, written.
int distWriteDefinedObjects(VmContext* ctx, DistContent* content);

// --- Page labels (distpagelabels.cpp) ---------------------------------------------------------
// The numbering read from the end of a label: prefix length, style (0 none, 1 decimal, 2 and 3
// upper and lower roman, 4 and 5 upper and lower letters) and number.
int distLabelNumbering(const char* text, int32_t length, int32_t* prefixLength, int32_t* style, int64_t* number);
// The PAGELABEL operands (pairs, then the mark name).
int distMarkPageLabelOperands(VmContext* ctx, DistContent* content, const VmValue* operands, int32_t count);
int distSetPageLabel(VmContext* ctx, DistState* state, VmValue label, VmValue plate);
int distPageLabelAtPageEnd(VmContext* ctx, DistContent* content);
// The Separation space of a colorant of CustomColours ([/Separation name DeviceRGB or DeviceCMYK tint]),
// made once and kept there as a reference; VM_EMPTY for a colorant that is not there.
VmValue distSeparationColourSpace(VmContext* ctx, DistContent* content, VmValue customColours, VmValue colorant);
// The PageLabels number tree's root (none without labels).
int distWritePageLabels(VmContext* ctx, DistContent* content, DistObject** root);
void distFreePageLabels(VmContext* ctx, DistState* state);
// Before a restore of global VM: the labels, plates, separation group and queued objects it takes go.
void distDropPageLabelsTaken(VmContext* ctx, DistState* state);

// --- Function resources -------------------------------------------------------------------
struct DistFunctionRecord;
// A sampled (kind 0) or calculator (kind 4) function given by its parts.
struct DistSampledFunction {
    int32_t kind;
    VmValue domain;  // arrays of numbers
    VmValue range;
    int32_t samples;  // per input, kind 0
    VmValue digest;   // a 16-byte string, or 0
};
int distMakeFunction(VmContext* ctx, DistContent* content, VmValue dict, VmValue user, VmValue* out);
int distMakeSampledFunction(VmContext* ctx, DistContent* content, const DistSampledFunction* fdesc, VmValue source,
                            VmValue user, VmValue* out);
// The reference name of the function made for the user, or VM_NULL.
VmValue distFindFunction(VmContext* ctx, DistState* state, VmValue user);
// As distFindFunction among records whose Domain and Range are that many equal (low, high) pairs
// (a null pair is not looked at); 0 when none.
VmValue distFindFunctionInRanges(VmContext* ctx, DistState* state, VmValue user, const float* domainPair,
                                 int32_t domainPairs, const float* rangePair, int32_t rangePairs);
void distFreeFunctions(VmContext* ctx, DistState* state);
// MD5 digests as new 16-byte strings (an error code in the word), or into 16 bytes.
VmValue distDigestBytes(VmContext* ctx, const uint8_t* bytes, size_t count);
VmValue distDigestValue(VmContext* ctx, VmValue value);
int distDigestValueInto(VmContext* ctx, VmValue value, uint8_t out[16]);
// The users of the record made last (for tests and the end of the job).
int32_t distFunctionUserCount(const DistFunctionRecord* record);
const DistFunctionRecord* distFunctionRecords(const DistState* state);
const DistFunctionRecord* distNextFunctionRecord(const DistFunctionRecord* record);
VmValue distFunctionRecordRef(const DistFunctionRecord* record);
