/*
 * Finds the fonts and the named inks that a PDF's pages can reach, and lists for each the pages it
 * was met on. It reads resource dictionaries, not page content, so a resource counts as soon as it
 * is listed, drawn or not. For each page, pageResources collects the page's own resource
 * dictionary and those nested in fonts, forms, patterns, soft masks and annotation appearances;
 * the font or ink scan then reads each of them. Results gather in the scan object across pages and
 * are copied out at the end. Pages must be visited in ascending order, because the page lists
 * compare a new page only with their last entry.
 */
#include "pdfscans.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kplerror.h"
#include "pdfread.h"
#include "vmcore.h"
#include "vmsysnamesidx.h"

namespace TulnOrvo {

namespace {

const char* const kPlace = "tuln\\pdfobjectaccessor";

[[noreturn]] void fail(int code, int line) { KPL::throwKPLError(code, kPlace, line); }
// Nothing here catches this error, so one malformed font ends the whole scan and the caller gets
// no list.
[[noreturn]] void badFont(int line) {
    KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_FONT_PROCESSING, kPlace, line, "Error attempting to process a font");
}

using Handle = CTulnPtr<object>;

// Resource walks nest once per form, pattern or appearance: a bound keeps a
// file whose appearances lead back to themselves from walking without end.
constexpr int kMaxDepth = 64;

// The object number fills the low half and the generation the high half: object 12, generation 1
// gives 0x10000000C. Casting to 32 bits first keeps a negative number from spilling into the other
// half. The value must already be known to be a reference.
uint64_t referenceKey(VmValue ref) {
    const VmPdfRef* r = pdfRefOf(ref);
    return uint64_t(uint32_t(r->objNum)) | (uint64_t(uint32_t(r->gen)) << 32);
}

// An entry whose value is null counts as missing, as PDF defines it.
bool absent(VmValue v) { return v == 0 || v == VM_EMPTY || vmLiteral(v) == VM_NULL; }

std::string nameText(VmValue v) { return std::string(::nameText(vmLiteral(v)), nameLength(vmLiteral(v))); }
// This and the next three tests are false for an empty handle, so a missing entry can be tested
// directly. They do not follow references: a raw value from forEach has to go through resolve
// first.
bool isName(const Handle& h) { return !h.empty() && vmIsName(vmLiteral(h.get())); }
bool isDict(const Handle& h) { return !h.empty() && vmIsType(h.get(), VT_DICT); }
bool isStream(const Handle& h) { return !h.empty() && vmIsType(h.get(), VT_PDFSTREAM); }
bool isArray(const Handle& h) { return !h.empty() && vmIsType(h.get(), VT_ARRAY); }

// The part both scans share: walking from a page to its resource dictionaries, with progress and
// abort. What a dictionary's entries mean is left to the derived classes.
class CScan {
public:
    // Without a monitor the tick and abort pointers stay null, and the code that uses them tests
    // for that.
    CScan(IPdfObjectAccessor& a, IProgressMonitor* monitor, const PdfPageLookup& lookup) : m_a(a), m_lookup(lookup) {
        Handle file = a.getPdfFile();
        m_ctx = file.getContext();
        if (!m_ctx || file.empty()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        if (monitor) {
            m_tick = monitor->getProgressTick();
            m_abort = monitor->getAbort();
        }
    }

    // Calls f(key, value) for every entry whose key and value are present.
    template <class F>
    void forEach(const Handle& dict, F f) {
        // A missing dictionary is an error and not an empty walk, so callers test with isDict
        // first.
        if (!isDict(dict)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The dictionary stays as it is while the walk resolves entries elsewhere.
        VmDictStorage* st = vmDictOf(dict.get())->storage;
        // The entries are copied out before the first call, so f never runs inside the loop over
        // the storage.
        std::vector<std::pair<VmValue, VmValue>> entries;
        for (uint32_t i = 0; i < st->capacity; ++i) {
            const VmValue k = st->keys[i];
            // Capacity counts slots, not entries, so slots without a key or a value are passed
            // over.
            if (k == VM_EMPTY || k == VM_NULL || absent(st->values[i])) continue;
            entries.emplace_back(k, st->values[i]);
        }
        // Every value gets its handle before f first runs, because f may resolve other objects
        // while later values still wait. The key is passed as a bare value without a handle; the
        // callers here ignore it.
        std::vector<Handle> held;
        held.reserve(entries.size());
        for (const auto& e : entries) held.emplace_back(m_ctx, e.second);
        for (size_t i = 0; i < entries.size(); ++i) f(entries[i].first, held[i]);
    }
    Handle entry(const Handle& dict, int sysName) { return m_a.getDictEntry(dict.get(), sysName); }
    Handle entry(const Handle& dict, const char* key) { return m_a.getDictEntryByKey(dict.get(), key); }
    // An empty handle comes back empty, so a missing value needs no test before this call.
    Handle resolve(const Handle& h) { return h.empty() ? h : m_a.resolve(h.get()); }
    // The caller must have checked isStream, as the handle is used as a stream without a test.
    Handle streamDict(const Handle& stream) {
        const VmValue d = pdfStreamOf(stream.get())->dict;
        if (!vmIsType(d, VT_DICT)) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
        return Handle(m_ctx, d);
    }
    // The throw passes through any running forEach callbacks and ends the scan; without a monitor
    // nothing happens.
    void checkAbort() {
        if (m_abort && m_abort->isAborted())
            KPL::throwKPLErrorWithMessage(KPL::KPL_ERR_JOB_ABORTED, kPlace, __LINE__, "Job aborted by user");
    }

    // The page's resource dictionaries: its own and those it reaches.
    std::vector<Handle> pageResources(uint32_t page) {
        CTulnPtr<pdfreference> ref = m_lookup(page);
        Handle dict(m_a.getInheritedPageDictionary(ref.get()));
        std::set<uint64_t> visited;
        std::vector<Handle> out;
        collectResourceDictionaries(dict, visited, out, 0);
        return out;
    }

    // The holder can be a page, a form, a pattern or a Type 3 font: whatever may carry its own
    // Resources. A dictionary goes into the list before those nested in it. A holder without
    // Resources still has its annotations read.
    void collectResourceDictionaries(const Handle& holder, std::set<uint64_t>& visited, std::vector<Handle>& out, int depth) {
        if (depth > kMaxDepth) return;
        const Handle resources = entry(holder, SN_Resources);
        if (isDict(resources)) {
            out.push_back(resources);
            for (int category : {SN_Font, SN_XObject, SN_Pattern}) {
                const Handle c = entry(resources, category);
                if (!isDict(c)) continue;
                forEach(c, [&](VmValue, const Handle& v) {
                    // The key is stored before the object is walked, so a form that lists itself
                    // is entered once and stopped at the second meeting. Direct objects have no
                    // key, and only the depth bound limits them.
                    if (pdfIsRef(v.get()) && !visited.insert(referenceKey(v.get())).second) return;
                    const Handle r = resolve(v);
                    // Fonts and shading patterns arrive as dictionaries; forms and tiling patterns
                    // are streams, whose Resources stand in the stream's dictionary.
                    if (isDict(r)) collectResourceDictionaries(r, visited, out, depth + 1);
                    else if (isStream(r)) collectResourceDictionaries(streamDict(r), visited, out, depth + 1);
                });
            }
            const Handle states = entry(resources, SN_ExtGState);
            if (isDict(states)) collectSoftMaskResources(states, visited, out, depth);
        }
        // Only a page normally has annotations; for other holders the walk ends here.
        const Handle annots = entry(holder, SN_Annots);
        if (!isArray(annots)) return;
        const Handle list(m_ctx, annots.get());
        for (int32_t i = 0; i < vmObj(list.get())->length; ++i) {
            const Handle annot = resolve(Handle(m_ctx, objArrayGet(vmArr(list.get()), i)));
            if (!isDict(annot)) continue;
            const Handle ap = entry(annot, "AP");
            if (!isDict(ap)) continue;
            // An appearance entry is either a stream or a dictionary of states, such as the on and
            // off looks of a check box, each with a stream of its own. Appearances are not put
            // into the visited set, so a loop through them ends only at the depth bound.
            forEach(ap, [&](VmValue, const Handle& v) {
                const Handle a = resolve(v);
                if (isStream(a)) {
                    collectResourceDictionaries(streamDict(a), visited, out, depth + 1);
                } else if (isDict(a)) {
                    forEach(a, [&](VmValue, const Handle& s) {
                        const Handle state = resolve(s);
                        if (isStream(state)) collectResourceDictionaries(streamDict(state), visited, out, depth + 1);
                    });
                }
            });
        }
    }

    // A soft mask draws through a transparency group, a form with resources of its own, so fonts
    // and inks used only in the mask are found here. SMask may also be the name None, which has no
    // group. Graphics states share the visited set with the other resources.
    void collectSoftMaskResources(const Handle& states, std::set<uint64_t>& visited, std::vector<Handle>& out, int depth) {
        forEach(states, [&](VmValue, const Handle& v) {
            if (pdfIsRef(v.get()) && !visited.insert(referenceKey(v.get())).second) return;
            const Handle gs = resolve(v);
            if (!isDict(gs)) return;
            const Handle mask = entry(gs, SN_SMask);
            if (!isDict(mask)) return;
            const Handle group = entry(mask, SN_G);
            if (isStream(group)) collectResourceDictionaries(streamDict(group), visited, out, depth + 1);
        });
    }

    // Borrowed, like m_lookup below: both must outlive the scan object.
    IPdfObjectAccessor& m_a;
    const PdfPageLookup& m_lookup;
    VmContext* m_ctx = nullptr;
    KPL::shared_ptr<IProgressTick> m_tick;
    KPL::shared_ptr<IAbort> m_abort;
};

// Comparing with the last entry is enough because pages arrive in ascending order: 3, 3, 5 gives
// 3, 5.
void addPage(KPL::CKPLVector<uint32_t>& pages, uint32_t page) {
    if (pages.empty() || pages.back() != page) pages.push_back(page);
}

// "ABCDEF+Arial" passes; "ABCDEF+" does not, as a name must follow the plus sign. The length test
// also guards the indexing after it.
bool hasSubsetPrefix(const KPL::KPLSysString& name) {
    if (name.size() < 8 || name[6] != '+') return false;
    for (int i = 0; i < 6; ++i)
        if (name[i] < 'A' || name[i] > 'Z') return false;
    return true;
}

KPL::KPLSysString sys(const std::string& s) { return KPL::KPLSysString(s); }

// Reads each font reached by reference once and afterwards only adds pages to its record.
class CFontScan : public CScan {
public:
    using CScan::CScan;

    struct Entry {
        CPdfFontInfo info;
        Handle handle;
    };
    // Keyed by referenceKey, which also sets the order of the result: by generation, then by
    // object number.
    std::map<uint64_t, Entry> referenced;
    // A font written directly into its resource dictionary has no identity to match, so each time
    // one is met it gets a record of its own.
    std::vector<Entry> direct;
    bool wantHandles = false;

    void scanFontResources(uint32_t page, const Handle& fonts) {
        forEach(fonts, [&](VmValue, const Handle& v) { record(page, v); });
    }
    // A graphics state may set a font through an array of a font reference and a size. The first
    // element is kept unresolved because record needs the reference as its key; an element that is
    // no reference is passed over.
    void scanExtGStateFonts(uint32_t page, const Handle& states) {
        forEach(states, [&](VmValue, const Handle& v) {
            const Handle gs = resolve(v);
            if (!isDict(gs)) return;
            const Handle font(m_ctx, dictGetSysName(m_ctx, vmDictOf(gs.get()), SN_Font));
            if (!isArray(font) || vmObj(font.get())->length != 2) return;
            const Handle first(m_ctx, objArrayGet(vmArr(font.get()), 0));
            if (!pdfIsRef(first.get())) return;
            record(page, first);
        });
    }

    void record(uint32_t page, const Handle& value) {
        const bool ref = pdfIsRef(value.get());
        if (ref) {
            // A known font is not read again: this only notes the page, which addPage drops if it
            // is already the last one.
            auto it = referenced.find(referenceKey(value.get()));
            if (it != referenced.end()) {
                addPage(it->second.info.pages, page);
                return;
            }
        }
        const Handle font = resolve(value);
        // A value that is no dictionary is skipped quietly, while a dictionary that is a malformed
        // font ends the scan in readFontInfo.
        if (!isDict(font)) return;
        Entry e;
        // Direct dictionaries and fonts without a descendant keep the record's 0 (no object).
        int32_t number = 0, generation = 0;
        if (ref) {
            number = pdfRefOf(value.get())->objNum;
            generation = pdfRefOf(value.get())->gen;
        }
        readFontInfo(font, page, number, generation, e.info);
        // The handle keeps the value as the resource dictionary held it, so a reference stays a
        // reference.
        if (wantHandles) e.handle = value;
        if (ref) referenced.emplace(referenceKey(value.get()), std::move(e));
        else direct.push_back(std::move(e));
    }

    // The descriptor's FontName, and whether it holds a font program.
    void readDescriptor(const Handle& descriptor, CPdfFontInfo& info) {
        if (!isDict(descriptor)) badFont(__LINE__);
        const Handle name = entry(descriptor, SN_FontName);
        if (!isName(name)) badFont(__LINE__);
        info.fontName = sys(nameText(name.get()));
        // Type 1, TrueType and the other font programs each have their own key; one of them is
        // enough.
        for (int key : {SN_FontFile, SN_FontFile2, SN_FontFile3})
            if (!entry(descriptor, key).empty()) {
                info.embedded = true;
                break;
            }
    }

    // The order matters: the encoding step may look at baseFont, and the subset test needs both
    // names filled in.
    void readFontInfo(const Handle& font, uint32_t page, int32_t number, int32_t generation, CPdfFontInfo& info) {
        info.embedded = false;
        const Handle subtype = entry(font, SN_Subtype);
        if (!isName(subtype)) badFont(__LINE__);
        const std::string type = nameText(subtype.get());
        info.subtype = sys(type);
        const Handle base = entry(font, SN_BaseFont);
        if (isName(base)) info.baseFont = sys(nameText(base.get()));
        // A Type 3 font draws its glyphs with content streams inside the file, so it counts as
        // embedded without a font program. Its Name, if there is one, replaces the base font.
        if (type == "Type3") {
            info.embedded = true;
            const Handle name = entry(font, SN_Name);
            if (isName(name)) info.baseFont = sys(nameText(name.get()));
        }
        info.objectNumber = uint32_t(number);
        info.generation = uint32_t(generation);
        if (type != "Type0") {
            const Handle descriptor = entry(font, SN_FontDescriptor);
            if (!descriptor.empty()) readDescriptor(descriptor, info);
            const Handle encoding = entry(font, SN_Encoding);
            if (isDict(encoding)) setDictionaryEncoding(info, descriptor, encoding);
            else setNamedEncoding(info, descriptor, encoding);
        } else {
            // For a composite font the descendant holds the facts: its subtype, such as
            // CIDFontType2, replaces Type0, and its base font and descriptor are used. PDF allows
            // exactly one descendant.
            const Handle list = entry(font, SN_DescendantFonts);
            if (!isArray(list) || vmObj(list.get())->length != 1) badFont(__LINE__);
            const Handle element(m_ctx, objArrayGet(vmArr(list.get()), 0));
            // The object number has to be taken before resolve, which yields the dictionary and no
            // longer the reference.
            if (pdfIsRef(element.get())) {
                info.descendantObjectNumber = uint32_t(pdfRefOf(element.get())->objNum);
                info.descendantGeneration = uint32_t(pdfRefOf(element.get())->gen);
            }
            const Handle descendant = resolve(element);
            if (!isDict(descendant)) badFont(__LINE__);
            const Handle dsub = entry(descendant, SN_Subtype);
            if (!isName(dsub)) badFont(__LINE__);
            info.subtype = sys(nameText(dsub.get()));
            const Handle dbase = entry(descendant, SN_BaseFont);
            if (isName(dbase)) info.baseFont = sys(nameText(dbase.get()));
            const Handle descriptor = entry(descendant, SN_FontDescriptor);
            if (!descriptor.empty()) readDescriptor(descriptor, info);
            // The encoding comes from the composite font itself and not from the descendant: a
            // predefined CMap name such as Identity-H, or an embedded CMap stream, reported as
            // "Custom".
            const Handle encoding = entry(font, SN_Encoding);
            if (isName(encoding)) info.encoding = sys(nameText(encoding.get()));
            else if (isStream(encoding)) info.encoding = sys("Custom");
            else badFont(__LINE__);
        }
        addPage(info.pages, page);
        info.subset = hasSubsetPrefix(info.fontName) || hasSubsetPrefix(info.baseFont);
    }

    // The value 4 is the Symbolic flag of the descriptor: flags of 4 give true, 34 gives false.
    // Without a descriptor only the two symbolic fonts of the standard 14 can be told by name, so
    // baseFont must be set before.
    bool isSymbolicFont(const Handle& descriptor, const KPL::KPLSysString& baseFont) {
        if (descriptor.empty()) return baseFont == "Symbol" || baseFont == "ZapfDingbats";
        if (!isDict(descriptor)) badFont(__LINE__);
        const VmValue flags = dictGetSysName(m_ctx, vmDictOf(descriptor.get()), SN_Flags);
        if (!vmIsInt(flags)) badFont(__LINE__);
        return (vmIntOf(flags) & 4) != 0;
    }

    // A given encoding must be one of three names. A missing one means the font's own encoding for
    // a symbolic font and StandardEncoding for the rest.
    void setNamedEncoding(CPdfFontInfo& info, const Handle& descriptor, const Handle& encoding) {
        if (!encoding.empty()) {
            if (!isName(encoding)) badFont(__LINE__);
            const std::string n = nameText(encoding.get());
            if (n != "MacRomanEncoding" && n != "WinAnsiEncoding" && n != "MacExpertEncoding") badFont(__LINE__);
            info.encoding = sys(n);
            return;
        }
        info.encoding = sys(isSymbolicFont(descriptor, info.baseFont) ? "Built-in" : "StandardEncoding");
    }

    void setDictionaryEncoding(CPdfFontInfo& info, const Handle& descriptor, const Handle& encoding) {
        const Handle differences = entry(encoding, SN_Differences);
        if (!differences.empty()) {
            // An executable array is a procedure and not a list of differences, so it is refused.
            if (!isArray(differences) || (vmObj(differences.get())->attrs & A_EXEC)) badFont(__LINE__);
            const int32_t n = vmObj(differences.get())->length;
            // All elements are checked before the encoding is named. A valid list mixes codes and
            // names, as in [39 /quotesingle 96 /grave].
            for (int32_t i = 0; i < n; ++i) {
                const Handle e = resolve(Handle(m_ctx, objArrayGet(vmArr(differences.get()), i)));
                if (e.empty() || !(vmIsInt(e.get()) || vmIsName(vmLiteral(e.get())))) badFont(__LINE__);
            }
            if (n > 0) {
                info.encoding = sys("Custom");
                return;
            }
        }
        // An empty or missing list changes nothing, so the base encoding decides, and that may be
        // missing as well.
        setNamedEncoding(info, descriptor, entry(encoding, SN_BaseEncoding));
    }
};

class CInkScan : public CScan {
public:
    using CScan::CScan;
    // Keyed by ink name, so the result comes out sorted by name. Each list holds its pages in
    // ascending order without repeats.
    std::map<std::string, KPL::CKPLVector<uint32_t>> inks;

    void recordInkUse(uint32_t page, const std::string& name) {
        // These are reserved names that stand for all colorants or for no output, not for an ink.
        if (name == "All" || name == "None") return;
        auto [it, added] = inks.try_emplace(name);
        KPL::CKPLVector<uint32_t>& pages = it->second;
        // A new entry has an empty list, so "added" must be tested before back() is called. Pages
        // 2, 2, 5 give 2, 5; a page lower than the last one is an error.
        if (added || pages.back() != page) {
            if (!pages.empty() && page < pages.back()) fail(KPL::KPL_ERR_UNDEFINED, __LINE__);
            pages.push_back(page);
        }
    }

    void scanColorSpaceInks(uint32_t page, const Handle& array, int depth = 0) {
        if (!isArray(array)) fail(KPL::KPL_ERR_BAD_ARGUMENTS, __LINE__);
        checkAbort();
        VmArray* a = vmArr(array.get());
        // The spaces that name inks have at least four elements, so shorter arrays such as
        // [/ICCBased stream] can be left at once.
        if (a->h.length <= 2 || !vmIsName(vmLiteral(objArrayGet(a, 0)))) return;
        const std::string family = nameText(objArrayGet(a, 0));
        const Handle second = resolve(Handle(m_ctx, objArrayGet(a, 1)));
        // An Indexed space names no ink itself; its base space, the second element, may.
        if (family == "Indexed" || family == "I") {
            // Indexed spaces nest one level in valid files; the bound stops a cycle.
            if (isArray(second) && depth < 4) scanColorSpaceInks(page, second, depth + 1);
        } else if (family == "Separation") {
            if (isName(second)) recordInkUse(page, nameText(second.get()));
        } else if (family == "DeviceN") {
            // The second element lists one name per colorant, and each counts as an ink of its
            // own.
            if (!isArray(second)) return;
            for (int32_t i = 0; i < vmObj(second.get())->length; ++i) {
                const Handle n = resolve(Handle(m_ctx, objArrayGet(vmArr(second.get()), i)));
                if (isName(n)) recordInkUse(page, nameText(n.get()));
            }
        }
    }
    // Only an array can name inks; a space given by a name is passed over.
    void spaceOf(uint32_t page, const Handle& dict) {
        const Handle s = entry(dict, SN_ColorSpace);
        if (isArray(s)) scanColorSpaceInks(page, s);
    }
    // Only images are read here. Forms need nothing, because pageResources has already listed
    // their resource dictionaries.
    void scanXObjectInks(uint32_t page, const Handle& dict) {
        forEach(dict, [&](VmValue, const Handle& v) {
            checkAbort();
            const Handle x = resolve(v);
            if (!isStream(x)) return;
            const Handle d = streamDict(x);
            const Handle subtype = entry(d, SN_Subtype);
            if (isName(subtype) && nameText(subtype.get()) == "Image") spaceOf(page, d);
        });
    }
    void scanShadingInks(uint32_t page, const Handle& dict) {
        forEach(dict, [&](VmValue, const Handle& v) {
            checkAbort();
            const Handle s = resolve(v);
            if (isDict(s)) spaceOf(page, s);
            else if (isStream(s)) spaceOf(page, streamDict(s));
        });
    }
    // Shading patterns are dictionaries. Tiling patterns are streams and are skipped, as their
    // resources are already in the page's list.
    void scanPatternInks(uint32_t page, const Handle& dict) {
        forEach(dict, [&](VmValue, const Handle& v) {
            checkAbort();
            const Handle p = resolve(v);
            if (!isDict(p)) return;
            const Handle s = entry(p, SN_Shading);
            if (isDict(s)) spaceOf(page, s);
            else if (isStream(s)) spaceOf(page, streamDict(s));
        });
    }
};

}  // namespace

// Handles, when asked for, are appended in the same order as the records, so an empty list passed
// in ends up parallel to the result. Both are filled only after the last page, so an error during
// the scan leaves the caller's list untouched.
KPL::CKPLVector<CPdfFontInfo, 1> scanPdfFonts(IPdfObjectAccessor& accessor, IProgressMonitor* monitor,
                                              KPL::CKPLVector<CTulnPtr<object>, 1>* handles,
                                              const PdfPageLookup& lookup) {
    CFontScan scan(accessor, monitor, lookup);
    scan.wantHandles = handles != nullptr;
    const uint32_t count = accessor.getPageCount();
    if (scan.m_tick && count > 0) scan.m_tick->setTotal(count);
    for (uint32_t page = 0; page < count; ++page) {
        if (scan.m_tick) scan.m_tick->tick();
        for (const Handle& resources : scan.pageResources(page)) {
            const Handle fonts = scan.entry(resources, SN_Font);
            if (isDict(fonts)) scan.scanFontResources(page, fonts);
            const Handle states = scan.entry(resources, SN_ExtGState);
            if (isDict(states)) scan.scanExtGStateFonts(page, states);
        }
    }
    KPL::CKPLVector<CPdfFontInfo, 1> out;
    auto take = [&](CFontScan::Entry& e) {
        out.push_back(e.info);
        if (handles) handles->push_back(e.handle);
    };
    // Referenced fonts come first, in key order, then the direct ones in the order they were met.
    for (auto& [key, e] : scan.referenced) take(e);
    for (CFontScan::Entry& e : scan.direct) take(e);
    return out;
}

// The range leaves out its end, and an end of 0 or past the last page means the page count. With
// 10 pages, first 2 and end 0 scan pages 2 to 9 and report a total of 8; a first page at or past
// the end gives an empty list.
KPL::CKPLVector<CPdfScannedInk, 1> scanPdfInks(IPdfObjectAccessor& accessor, IProgressMonitor* monitor, uint32_t first,
                                               uint32_t end, const PdfPageLookup& lookup) {
    CInkScan scan(accessor, monitor, lookup);
    KPL::CKPLVector<CPdfScannedInk, 1> out;
    const uint32_t count = accessor.getPageCount();
    if (count == 0) return out;
    if (end == 0 || end > count) end = count;
    if (first >= end) return out;
    if (scan.m_tick) scan.m_tick->setTotal(end - first);
    for (uint32_t page = first; page < end; ++page) {
        scan.checkAbort();
        if (scan.m_tick) scan.m_tick->tick();
        for (const Handle& resources : scan.pageResources(page)) {
            const Handle x = scan.entry(resources, SN_XObject);
            if (isDict(x)) scan.scanXObjectInks(page, x);
            const Handle p = scan.entry(resources, SN_Pattern);
            if (isDict(p)) scan.scanPatternInks(page, p);
            const Handle s = scan.entry(resources, SN_Shading);
            if (isDict(s)) scan.scanShadingInks(page, s);
            const Handle spaces = scan.entry(resources, SN_ColorSpace);
            if (!isDict(spaces)) continue;
            // Spaces listed by name in the resources are read whether or not an image or shading
            // uses them.
            scan.forEach(spaces, [&](VmValue, const Handle& v) {
                scan.checkAbort();
                const Handle a = scan.resolve(v);
                if (isArray(a)) scan.scanColorSpaceInks(page, a);
            });
        }
    }
    for (auto& [name, pages] : scan.inks) {
        CPdfScannedInk ink;
        ink.name = KPL::KPLSysString(name);
        ink.pages = pages;
        out.push_back(std::move(ink));
    }
    return out;
}

}  // namespace TulnOrvo
