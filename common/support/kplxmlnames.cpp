#include "kplxmlnames.h"

#include "kpllock.h"

namespace KPL {

const char* const g_standardXmlNameTexts[kStandardXmlNameCount] = {
#define KPL_XML_NAME_TEXT(id, text) text,
    KPL_STANDARD_XML_NAMES(KPL_XML_NAME_TEXT)
#undef KPL_XML_NAME_TEXT
};

std::atomic<CKplNameData*> g_standardXmlNames[kStandardXmlNameCount] = {};

namespace {

// Guards the dynamic table, the first filling of the static table and the
// release. It lives for the process, so users never race its creation.
CKPLCriticalSection& nameLock() {
    static CKPLCriticalSection* cs = new CKPLCriticalSection;
    return *cs;
}

std::atomic<int32_t> g_users{0};
// Set (release) once the static table holds the whole vocabulary; from then
// on it is read without the lock until the last user leaves.
std::atomic<bool> g_staticReady{false};

CKplNameData* insertRecord(CKplNameTable& table, const char* text, uint32_t length) {
    CKplNameData* record = new CKplNameData(std::string_view(text, length));
    try {
        table.put(CKplNameKey{record->getText().data(), length}, record);
    } catch (...) {
        delete record;
        throw;
    }
    return record;
}

}  // namespace

CKplNameTable::~CKplNameTable() { releaseRecords(); }

void CKplNameTable::releaseRecords() noexcept {
    forEach([](const CKplNameKey&, CKplNameData*& record) {
        delete record;
        record = nullptr;
    });
    clear();
}

CKplNameTable& CKplNameTable::getTable(bool isStatic) {
    static CKplNameTable staticTable;
    static CKplNameTable dynamicTable;
    return isStatic ? staticTable : dynamicTable;
}

CKplNameData* CKplNameTable::internName(const char* text, uint32_t length) {
    if (!text) length = 0;
    const CKplNameKey key{text ? text : "", length};
    CKplNameTable& fixed = getTable(true);
    const bool ready = g_staticReady.load(std::memory_order_acquire);
    if (ready) {
        if (CKplNameData* r = fixed.get(key)) return r;
    }
    CKPLLock lock(nameLock());
    // Before the vocabulary is published the static table is only touched under the lock.
    if (!ready) {
        if (CKplNameData* r = fixed.get(key)) return r;
    }
    CKplNameTable& dynamic = getTable(false);
    if (CKplNameData* r = dynamic.get(key)) return r;
    return insertRecord(dynamic, key.text, key.length);
}

CKplNameData* CKplNameTable::internStatic(const char* text, uint32_t length) {
    if (!text) length = 0;
    const CKplNameKey key{text ? text : "", length};
    CKplNameTable& fixed = getTable(true);
    if (g_staticReady.load(std::memory_order_acquire)) {
        if (CKplNameData* r = fixed.get(key)) return r;
    }
    CKPLLock lock(nameLock());
    if (CKplNameData* r = fixed.get(key)) return r;
    // A text interned before the first pre-interning keeps its record: it moves to the static table.
    CKplNameTable& dynamic = getTable(false);
    if (CKplNameData* r = dynamic.take(key)) {
        try {
            fixed.put(CKplNameKey{r->getText().data(), key.length}, r);
        } catch (...) {
            dynamic.put(CKplNameKey{r->getText().data(), key.length}, r);
            throw;
        }
        return r;
    }
    return insertRecord(fixed, key.text, key.length);
}

void CKplNameTable::registerUser() {
    CKPLLock lock(nameLock());
    g_users.fetch_add(1, std::memory_order_acq_rel);
}

void CKplNameTable::unregisterUser() {
    CKPLLock lock(nameLock());
    if (g_users.load(std::memory_order_acquire) <= 0) return;
    if (g_users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    g_staticReady.store(false, std::memory_order_release);
    for (std::atomic<CKplNameData*>& p : g_standardXmlNames) p.store(nullptr, std::memory_order_release);
    getTable(true).releaseRecords();
    getTable(false).releaseRecords();
}

int32_t CKplNameTable::getUserCount() noexcept { return g_users.load(std::memory_order_acquire); }

uint32_t CKplNameTable::getDynamicCount() {
    CKPLLock lock(nameLock());
    return getTable(false).getCount();
}

bool internStandardXmlNames() {
    if (!g_staticReady.load(std::memory_order_acquire)) {
        CKPLLock lock(nameLock());
        if (!g_staticReady.load(std::memory_order_relaxed)) {
            for (const char* text : g_standardXmlNameTexts)
                CKplNameTable::internStatic(text, uint32_t(std::strlen(text)));
            g_staticReady.store(true, std::memory_order_release);
        }
    }
    // Later runs only read the static table and store the same records again.
    for (uint32_t i = 0; i < kStandardXmlNameCount; ++i) {
        const char* text = g_standardXmlNameTexts[i];
        g_standardXmlNames[i].store(CKplNameTable::internStatic(text, uint32_t(std::strlen(text))),
                                    std::memory_order_release);
    }
    return true;
}

}  // namespace KPL
