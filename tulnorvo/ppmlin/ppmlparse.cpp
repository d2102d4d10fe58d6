// The PPML job model and its parser (see ppmlparse.h).
#include "ppmlparse.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kplerror.h"
#include "kplstring.h"
#include "kplxmlparser.h"

namespace {

const char* const kPlace = "tulnorvo\\ppmlin\\ppmlparse";
const char* const kInvalidFile = "invalid PPML file";
const char* const kInvalidStream = "invalid PPML stream";

// A hostile entry could nest or grow without end.
constexpr int32_t kMaxDepth = 256;
constexpr uint64_t kMaxModelBytes = uint64_t(256) << 20;

[[noreturn]] void failText(const char* text, int line) {
    KPL::CKPLError e(KPL::KPL_ERR_GENERAL, kPlace, line);
    e.setParameterUTF8(0, text);
    throw e;
}

struct XmlNode {
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
    std::vector<std::unique_ptr<XmlNode>> children;

    const std::string* attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes)
            if (k == key) return &v;
        return nullptr;
    }
};

struct TreeBuilder {
    std::unique_ptr<XmlNode> root;
    std::vector<XmlNode*> stack;
    uint64_t bytes = 0;

    void account(uint64_t n, int line) {
        bytes += n;
        if (bytes > kMaxModelBytes) failText(kInvalidFile, line);
    }
};

TreeBuilder* builderOf(KPL::KplXMLParser* p) { return static_cast<TreeBuilder*>(p->owner); }

int32_t onStart(KPL::KplXMLParser* p, KPL::CKplNameData* local, KPL::CKplNameData*,
                const KPL::KplXMLAttributeList& attributes) {
    TreeBuilder* b = builderOf(p);
    if (int32_t(b->stack.size()) >= kMaxDepth) failText(kInvalidFile, __LINE__);
    auto node = std::make_unique<XmlNode>();
    if (local) node->name = std::string(local->view());
    b->account(node->name.size() + 64, __LINE__);
    for (const KPL::KplXMLAttribute& a : attributes) {
        std::string key = a.localName ? std::string(a.localName->view()) : std::string();
        std::string value = a.value ? std::string(a.value) : std::string();
        b->account(key.size() + value.size() + 32, __LINE__);
        node->attributes.emplace_back(std::move(key), std::move(value));
    }
    XmlNode* raw = node.get();
    if (b->stack.empty()) {
        if (b->root) failText(kInvalidFile, __LINE__);
        b->root = std::move(node);
    } else {
        b->stack.back()->children.push_back(std::move(node));
    }
    b->stack.push_back(raw);
    return 0;
}

int32_t onEnd(KPL::KplXMLParser* p, KPL::CKplNameData*, KPL::CKplNameData*) {
    TreeBuilder* b = builderOf(p);
    if (!b->stack.empty()) b->stack.pop_back();
    return 0;
}

int32_t onCharacters(KPL::KplXMLParser* p, KPL::KPLString text, uint32_t) {
    TreeBuilder* b = builderOf(p);
    if (b->stack.empty()) return 0;
    const KPL::KPLSysString utf8 = KPL::toUTF8SysString(text);
    b->account(utf8.size(), __LINE__);
    b->stack.back()->text.append(utf8.data(), utf8.size());
    return 0;
}

// Numbers separated by white space; exactly count of them, all finite.
bool numbersOf(const std::string* text, double* out, size_t count) {
    if (!text) return false;
    const char* at = text->data();
    const char* end = at + text->size();
    for (size_t i = 0; i < count; ++i) {
        while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
        if (at < end && *at == '+') ++at;
        double v = 0;
        const auto r = std::from_chars(at, end, v);
        if (r.ec != std::errc() || !std::isfinite(v)) failText(kInvalidFile, __LINE__);
        out[i] = v;
        at = r.ptr;
    }
    while (at < end && std::isspace(static_cast<unsigned char>(*at))) ++at;
    if (at != end) failText(kInvalidFile, __LINE__);
    return true;
}

uint32_t unsignedOf(const std::string* text, uint32_t fallback, uint32_t limit) {
    if (!text) return fallback;
    double v = 0;
    numbersOf(text, &v, 1);
    if (v < 0 || v > limit || v != std::floor(v)) failText(kInvalidFile, __LINE__);
    return uint32_t(v);
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

class ModelReader {
public:
    explicit ModelReader(PPMLJob& job) : m_job(job) {}

    void readJob(const XmlNode& ppml) {
        if (ppml.name != "PPML") failText(kInvalidFile, __LINE__);
        for (const auto& c : ppml.children) {
            if (c->name == "PAGE_DESIGN") {
                readDesign(*c, m_job.boxes);
            } else if (c->name == "REUSABLE_OBJECT") {
                addReusable(*c, m_job.definitions);
            } else if (c->name == "REQUIRED_RESOURCES") {
                readResources(*c, m_job.resources);
            } else if (c->name == "JOB") {
                m_job.sets.emplace_back();
                readSet(*c, m_job.sets.back());
            }
        }
    }

private:
    void readDesign(const XmlNode& n, PPMLBoxes& boxes) {
        if (const std::string* t = n.attribute("TrimBox")) boxes.hasTrim = numbersOf(t, boxes.trim, 4);
        if (const std::string* b = n.attribute("BleedBox")) boxes.hasBleed = numbersOf(b, boxes.bleed, 4);
    }

    void readView(const XmlNode& n, PPMLView& view) {
        for (const auto& c : n.children) {
            if (c->name == "TRANSFORM") numbersOf(c->attribute("Matrix"), view.matrix, 6);
            if (c->name == "CLIP_RECT") numbersOf(c->attribute("Rectangle"), view.clip, 4);
        }
    }

    void readSource(const XmlNode& n, PPMLSourceRecord& s) {
        if (const std::string* f = n.attribute("Format")) s.format = *f;
        numbersOf(n.attribute("Dimensions"), s.dimensions, 2);
        numbersOf(n.attribute("ClippingBox"), s.clippingBox, 4);
        for (const auto& c : n.children) {
            PPMLDataItem item;
            if (c->name == "INTERNAL_DATA") {
                item.kind = PPMLDataItem::eInternal;
                item.text = c->text;
            } else if (c->name == "EXTERNAL_DATA" || c->name == "EXTERNAL_DATA_ARRAY") {
                item.kind = c->name == "EXTERNAL_DATA" ? PPMLDataItem::eExternal : PPMLDataItem::eExternalArray;
                const std::string* src = c->attribute("Src");
                if (!src) failText(kInvalidFile, __LINE__);
                item.src = *src;
                if (item.kind == PPMLDataItem::eExternalArray) {
                    item.index = unsignedOf(c->attribute("Index"), 0, 0x7FFFFFFF);
                    s.index = item.index;
                }
            } else {
                continue;
            }
            s.items.push_back(std::move(item));
        }
    }

    void readObject(const XmlNode& n, PPMLObject& o) {
        numbersOf(n.attribute("Position"), o.position, 2);
        for (const auto& c : n.children) {
            if (c->name == "VIEW") readView(*c, o.view);
            if (c->name == "SOURCE") readSource(*c, o.source);
        }
    }

    void addReusable(const XmlNode& n, PPMLDefinitionMap& map) {
        auto r = std::make_unique<PPMLReusable>();
        for (const auto& c : n.children) {
            if (c->name == "OBJECT") readObject(*c, r->object);
            if (c->name == "VIEW") readView(*c, r->view);
            if (c->name == "OCCURRENCE_LIST") {
                for (const auto& o : c->children) {
                    if (o->name != "OCCURRENCE") continue;
                    PPMLOccurrence occurrence;
                    if (const std::string* name = o->attribute("Name")) occurrence.name = *name;
                    const std::string* scope = o->attribute("Scope");
                    occurrence.scope = ppmlScopeOf(scope ? std::string_view(*scope) : std::string_view());
                    if (const std::string* ov = o->attribute("Overwrite")) occurrence.overwrite = *ov;
                    if (const std::string* w = o->attribute("Weight")) numbersOf(w, &occurrence.weight, 1);
                    for (const auto& v : o->children)
                        if (v->name == "VIEW") readView(*v, occurrence.view);
                    r->occurrences.push_back(std::move(occurrence));
                }
            }
        }
        // The vector is complete: the definitions may point into it.
        for (const PPMLOccurrence& o : r->occurrences) {
            if (o.name.empty()) continue;
            map[o.name] = PPMLDefinition{o.scope, r.get(), &o};
        }
        m_job.reusables.push_back(std::move(r));
    }

    void readResources(const XmlNode& n, std::vector<PPMLSourceRecord>& out) {
        for (const auto& c : n.children) {
            if (c->name != "SOURCE") continue;
            out.emplace_back();
            readSource(*c, out.back());
        }
    }

    void readMark(const XmlNode& n, PPMLMark& m) {
        numbersOf(n.attribute("Position"), m.position, 2);
        for (const auto& c : n.children) {
            if (c->name == "VIEW") {
                readView(*c, m.view);
            } else if (c->name == "OBJECT") {
                m.hasObject = true;
                readObject(*c, m.object);
            } else if (c->name == "OCCURRENCE_REF") {
                if (const std::string* ref = c->attribute("Ref")) m.occurrenceRef = *ref;
            } else if (c->name == "SEGMENT_REF") {
                m.segmentRef = true;
            }
        }
    }

    void readPage(const XmlNode& n, PPMLPage& page) {
        PPMLDefinitionMap pending;
        for (const auto& c : n.children) {
            if (c->name == "PAGE_DESIGN") {
                readDesign(*c, page.boxes);
            } else if (c->name == "REQUIRED_RESOURCES") {
                readResources(*c, page.resources);
            } else if (c->name == "REUSABLE_OBJECT") {
                addReusable(*c, pending);
            } else if (c->name == "MARK") {
                page.marks.emplace_back();
                page.marks.back().definitions = std::move(pending);
                pending.clear();
                readMark(*c, page.marks.back());
            }
        }
        page.definitions = std::move(pending);
    }

    void readDocument(const XmlNode& n, PPMLDocument& d) {
        d.copies = unsignedOf(n.attribute("DocumentCopies"), 1, CParsePPML::kMaxDocumentCopies);
        if (const std::string* dims = n.attribute("Dimensions")) d.hasDimensions = numbersOf(dims, d.dimensions, 2);
        for (const auto& c : n.children) {
            if (c->name == "PAGE_DESIGN") {
                readDesign(*c, d.boxes);
            } else if (c->name == "REUSABLE_OBJECT") {
                addReusable(*c, d.definitions);
            } else if (c->name == "REQUIRED_RESOURCES") {
                readResources(*c, d.resources);
            } else if (c->name == "PAGE") {
                d.pages.emplace_back();
                readPage(*c, d.pages.back());
            }
        }
    }

    void readSet(const XmlNode& n, PPMLDocumentSet& s) {
        for (const auto& c : n.children) {
            if (c->name == "PAGE_DESIGN") {
                readDesign(*c, s.boxes);
            } else if (c->name == "REUSABLE_OBJECT") {
                addReusable(*c, s.definitions);
            } else if (c->name == "REQUIRED_RESOURCES") {
                readResources(*c, s.resources);
            } else if (c->name == "DOCUMENT") {
                s.documents.emplace_back();
                readDocument(*c, s.documents.back());
            }
        }
    }

    PPMLJob& m_job;
};

// The box of the nearest level that gives one.
void boxOf(const PPMLBoxes* const* levels, size_t count, bool trim, double* out) {
    for (size_t i = count; i-- > 0;) {
        const PPMLBoxes& b = *levels[i];
        if (trim ? b.hasTrim : b.hasBleed) {
            std::memcpy(out, trim ? b.trim : b.bleed, 4 * sizeof(double));
            return;
        }
    }
}

void appendStream(KPL::IInputStream& stream, std::vector<uint8_t>& out, uint64_t limit) {
    uint8_t block[32768];
    for (;;) {
        const int32_t n = stream.read(block, sizeof block);
        if (n < 0) failText(kInvalidStream, __LINE__);
        if (n == 0) break;
        if (out.size() + uint64_t(n) > limit) failText(kInvalidStream, __LINE__);
        out.insert(out.end(), block, block + n);
    }
}

}  // namespace

int32_t ppmlFormatCode(std::string_view mime) {
    // First match wins: no text reaches code 2.
    static const char* const kTable[] = {"application/postscript", "application/postscript", "application/pdf",
                                         "application/vnd.hp-PCL", "application/vnd.hp-PCLXL",
                                         "application/vnd.ibm.modcap", "image/tiff", "image/jpeg", "image/gif",
                                         "image/png", "image/svg-xml"};
    for (int32_t i = 0; i < 11; ++i)
        if (mime == kTable[i]) return i + 1;
    return 0;
}

bool ppmlIsPageDescription(int32_t code) { return code >= 1 && code <= 6; }

int32_t ppmlScopeOf(std::string_view text) {
    if (equalsNoCase(text, "PPML")) return 1;
    if (equalsNoCase(text, "Job")) return 2;
    if (equalsNoCase(text, "Document")) return 3;
    return 6;
}

void PPMLParams::collectRequiredResources(std::vector<uint8_t>& out, int32_t format) const {
    const std::vector<PPMLSourceRecord>* levels[] = {job ? &job->resources : nullptr,
                                                     documentSet ? &documentSet->resources : nullptr,
                                                     document ? &document->resources : nullptr,
                                                     page ? &page->resources : nullptr};
    for (const std::vector<PPMLSourceRecord>* level : levels) {
        if (!level) continue;
        for (const PPMLSourceRecord& r : *level) {
            const int32_t code = ppmlFormatCode(r.format);
            if (!ppmlIsPageDescription(code)) failText("unsupported PPML Resource type", __LINE__);
            if (format != 0 && code != format) continue;
            if (!parser) KPL::throwKPLError(KPL::KPL_ERR_UNDEFINED, kPlace, __LINE__);
            parser->readSource(zip, r, out);
        }
    }
}

void CParsePPML::read(const KPL::shared_ptr<KPL::IInputStream>& entry, std::string_view entryName) {
    if (!entry) failText(kInvalidStream, __LINE__);
    m_entryName = std::string(entryName);
    m_job = PPMLJob();
    TreeBuilder builder;
    {
        KPL::CKplNameTable::registerUser();
        struct Unregister {
            ~Unregister() { KPL::CKplNameTable::unregisterUser(); }
        } unregister;
        KPL::CNameSpaceTbl table;
        KPL::KplXMLParser xml;
        xml.owner = &builder;
        xml.dispatch = &table;
        xml.defaultStart = &onStart;
        xml.defaultEnd = &onEnd;
        xml.defaultCharacters = &onCharacters;
        if (!entry->tryOpen()) failText(kInvalidStream, __LINE__);
        xml.parse_stream(entry, KPL::KPLSysString(), 1);
    }
    if (!builder.root) failText(kInvalidFile, __LINE__);
    ModelReader(m_job).readJob(*builder.root);
}

uint32_t CParsePPML::documentCount() const {
    uint64_t n = 0;
    for (const PPMLDocumentSet& s : m_job.sets) n += s.documents.size();
    return uint32_t(std::min<uint64_t>(n, 0xFFFFFFFFu));
}

uint32_t CParsePPML::documentCopies(uint32_t documentIndex) const {
    for (const PPMLDocumentSet& set : m_job.sets) {
        if (documentIndex < set.documents.size()) return set.documents[documentIndex].copies;
        documentIndex -= uint32_t(set.documents.size());
    }
    KPL::throwKPLError(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, kPlace, __LINE__);
}

void CParsePPML::parse(IPPMLProcessor&, PPMLParams& params, uint32_t documentIndex,
                       const std::function<void(PPMLParams&)>& callback, uint32_t copies) {
    uint32_t base = 0;
    for (uint32_t si = 0; si < m_job.sets.size(); ++si) {
        const PPMLDocumentSet& set = m_job.sets[si];
        if (documentIndex - base >= set.documents.size()) {
            base += uint32_t(set.documents.size());
            continue;
        }
        const uint32_t di = documentIndex - base;
        const PPMLDocument& doc = set.documents[di];
        params.parser = this;
        params.job = &m_job;
        params.documentSet = &set;
        params.document = &doc;
        params.setIndex = si;
        params.documentIndex = di;
        for (uint32_t copy = 0; copy < copies; ++copy) {
            for (uint32_t pi = 0; pi < doc.pages.size(); ++pi) {
                const PPMLPage& page = doc.pages[pi];
                const PPMLBoxes* levels[] = {&m_job.boxes, &set.boxes, &doc.boxes, &page.boxes};
                double trim[4] = {0, 0, 0, 0};
                if (doc.hasDimensions) {
                    trim[2] = doc.dimensions[0];
                    trim[3] = doc.dimensions[1];
                }
                double bleed[4] = {trim[0], trim[1], trim[2], trim[3]};
                boxOf(levels, 4, true, trim);
                boxOf(levels, 4, false, bleed);
                std::memcpy(params.trimBox, trim, sizeof trim);
                std::memcpy(params.bleedBox, bleed, sizeof bleed);
                params.page = &page;
                params.pageIndex = pi;
                callback(params);
            }
        }
        return;
    }
    KPL::throwKPLError(KPL::KPL_ERR_DOCUMENT_NOT_FOUND, kPlace, __LINE__);
}

std::string CParsePPML::resolveReference(std::string_view src) const {
    // Percent escapes decoded first, so an escaped ".." or "/" is seen as one.
    std::string decoded;
    for (size_t i = 0; i < src.size(); ++i) {
        if (src[i] == '%' && i + 2 < src.size() && std::isxdigit(static_cast<unsigned char>(src[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(src[i + 2]))) {
            decoded += char(std::stoi(std::string(src.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += src[i] == '\\' ? '/' : src[i];
        }
    }
    if (decoded.empty() || decoded.front() == '/' || decoded.find('\0') != std::string::npos)
        failText(kInvalidStream, __LINE__);
    // A scheme ("file:", "http:", a drive letter) names something outside the package.
    const size_t colon = decoded.find(':');
    if (colon != std::string::npos && decoded.find('/') > colon) failText(kInvalidStream, __LINE__);
    std::vector<std::string> segments;
    const size_t slash = m_entryName.rfind('/');
    std::string path = (slash == std::string::npos ? std::string() : m_entryName.substr(0, slash + 1)) + decoded;
    size_t at = 0;
    while (at <= path.size()) {
        size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        const std::string segment = path.substr(at, next - at);
        if (segment == "..") {
            if (segments.empty()) failText(kInvalidStream, __LINE__);
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        at = next + 1;
    }
    if (segments.empty()) failText(kInvalidStream, __LINE__);
    std::string out;
    for (const std::string& s : segments) out += (out.empty() ? "" : "/") + s;
    return out;
}

void CParsePPML::readItem(KPL::IZip* zip, const PPMLDataItem& item, std::vector<uint8_t>& out) const {
    if (item.kind == PPMLDataItem::eInternal) {
        if (out.size() + item.text.size() > kMaxSourceBytes) failText(kInvalidStream, __LINE__);
        out.insert(out.end(), item.text.begin(), item.text.end());
        return;
    }
    if (!zip) failText(kInvalidStream, __LINE__);
    const std::string name = resolveReference(item.src);
    KPL::shared_ptr<KPL::IInputStream> stream;
    try {
        uint32_t pieces = 0;
        if (zip->hasEntry(name, pieces)) stream = zip->openEntry(name);
    } catch (const KPL::IKPLError&) {
        stream = nullptr;
    }
    if (!stream || !stream->tryOpen()) failText(kInvalidStream, __LINE__);
    appendStream(*stream, out, kMaxSourceBytes);
    stream->close();
}

void CParsePPML::readSource(KPL::IZip* zip, const PPMLSourceRecord& source, std::vector<uint8_t>& out) const {
    for (const PPMLDataItem& item : source.items) readItem(zip, item, out);
}
