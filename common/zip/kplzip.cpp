// Zip archives over SDK streams: the central directory is read from a
// random-access source; new entries are compressed into the temporary store
// (so that their sizes and CRC are known before the local header) and
// written to the output.
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "kplerror.h"
#include "kplsession.h"
#include "kplstreamclasses.h"
#include "kpltempstore.h"
#include "kplzip.h"

namespace KPL {

namespace {

const char* const kZipPlace = "common\\zip\\kplzip";

// The text, when given, becomes parameter 0 of the error. Because the function does not return, a
// method such as stored may end in a call to it without a return value.
[[noreturn]] void zipError(int code, int line, const char* text = nullptr) {
    CKPLError e(code, kZipPlace, line);
    if (text) e.setParameterUTF8(0, text);
    throw e;
}

// ZIP fields are little-endian and may be unaligned, so they are put together byte by byte: 50 4b
// 03 04 reads as 0x04034b50. The caller must make sure that the two or four bytes exist.
uint16_t rd16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t rd32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
void wr16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void wr32(std::vector<uint8_t>& v, uint32_t x) {
    wr16(v, x & 0xffff);
    wr16(v, x >> 16);
}

// Only A to Z are folded, whatever the locale, so the bytes of a UTF-8 name from 0x80 up stay as
// they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Part names start with a slash and archive names usually do not; without it "/a/b" and "a/b" give
// the same key. The result is a view of the caller's bytes.
std::string_view stripSlash(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return s;
}

// The stored bytes come from one of two places: the source, through localOffset, or temp. An entry
// of a write-only archive has neither once it is written, and stored then refuses to read it.
struct Entry {
    KPLSysString name;
    // The name in lower case without leading slashes. Lookups use this, while name keeps its
    // spelling for the output.
    std::string key;
    uint16_t method = 0;
    // The bits used here are 0x0001 for encryption, 0x0008 for sizes that follow the data, and
    // 0x0800 for a UTF-8 name.
    uint16_t flags = 0;
    uint16_t time = 0, date = 0;
    uint32_t crc = 0;
    // Kept in 64 bits so that add can notice a size too large for the 32-bit fields before it is
    // cut.
    uint64_t csize = 0, usize = 0;
    // The stored bytes: in the source at its local header, or in a temporary object.
    bool inSource = false;
    uint64_t localOffset = 0;
    shared_ptr<IKPLTempStoreObject> temp;
    // Written to the output already (write-only archives), at outOffset.
    bool written = false;
    uint64_t outOffset = 0;
};

// The decoded bytes of an entry, checked against the entry's CRC-32 and size
// once they end: a mismatch raises error 1003 naming the entry from the read
// that meets the end (every byte was delivered before).
class CCheckedEntryStream : public virtual IInputStream {
public:
    // Name, CRC and size are copied out of the entry, because the elements of m_entries move when
    // entries are added or removed while the stream is in use.
    CCheckedEntryStream(shared_ptr<IInputStream> data, const Entry& entry)
        : CCheckedEntryStream(std::move(data), std::string(entry.name.data(), entry.name.size()), entry.crc,
                              entry.usize) {}
    CCheckedEntryStream(shared_ptr<IInputStream> data, std::string name, uint32_t crc, uint64_t size)
        : m_data(std::move(data)), m_name(std::move(name)), m_crc(crc), m_size(size) {}

    CClassID getClassID() const override { return m_data->getClassID(); }
    bool init(const CClassParams&) override { return false; }
    bool clone(shared_ptr<IKPLObject>& out, IKPLClassFactory* factory) const override {
        // The copy gets counters of its own that start from zero; shared ones would mix the bytes
        // of two readers.
        shared_ptr<IInputStream> copy = IInputStream::cloneStream(m_data, factory);
        if (!copy) return false;
        out = makeObject<CCheckedEntryStream>(std::move(copy), m_name, m_crc, m_size);
        return true;
    }

    void open() override {
        // An open stream keeps its counters. A reopened one starts them again, or a second pass
        // would count on from the first and fail.
        if (m_data->isOpen()) return;
        m_data->open();
        m_seenCrc = crc32(0, nullptr, 0);
        m_seen = 0;
    }
    void close() override { m_data->close(); }
    bool isOpen() const override { return m_data->isOpen(); }
    int64_t getPos() const override { return m_data->getPos(); }

    int32_t read(void* buffer, uint32_t length) override {
        int32_t n = m_data->read(buffer, length);
        // A zero result means the end only if bytes were asked for. For an entry of 100 bytes,
        // reads of 60 and 40 pass, and the next one, returning 0, compares size and CRC. Had the
        // data stopped at 90, that read would throw.
        if (n > 0) {
            m_seenCrc = crc32(m_seenCrc, static_cast<const Bytef*>(buffer), uInt(n));
            m_seen += uint64_t(n);
            if (m_seen > m_size) fail(__LINE__);  // longer than the entry says
        } else if (n == 0 && length > 0 && !intact()) {
            fail(__LINE__);
        }
        return n;
    }
    // With damaged data this stays false at the end, so a loop that runs until atEnd() calls
    // read() once more and gets the error instead of taking the data as complete.
    bool atEnd() override { return m_data->atEnd() && intact(); }

private:
    bool intact() const { return m_seen == m_size && uint32_t(m_seenCrc) == m_crc; }
    [[noreturn]] void fail(int line) const { zipError(KPL_ERR_PART_PROCESSING, line, m_name.c_str()); }

    shared_ptr<IInputStream> m_data;
    std::string m_name;
    uint32_t m_crc;
    uint64_t m_size;
    uLong m_seenCrc = crc32(0, nullptr, 0);
    uint64_t m_seen = 0;
};

// Entries live in m_entries, and m_index maps their keys to positions there. With m_update set,
// their bytes stay in the source or in temporary objects until finish writes them. Without it, add
// writes an entry at once and drops its temporary data.
class CZip : public virtual IZip {
public:
    CZip(shared_ptr<IKPLTempStore> store, IKPLClassFactory* factory) : m_store(std::move(store)) {
        if (factory) {
            m_factory = shared_ptr<IKPLClassFactory>(factory);
        } else {
            // Composite, subfile and flate streams are created through the factory, so a private
            // one needs the stream classes registered.
            m_factory = createClassFactory();
            registerStreamClasses(m_factory.get());
        }
    }
    ~CZip() override {
        // The flag is still set here when finish did not get as far as closing the output, for
        // example after an error. An output that the caller had opened is left alone.
        if (m_openedOutput && m_output && m_output->isOpen()) {
            try {
                m_output->close();
            } catch (const IKPLError&) {
                reportWarningMessage("KPL::CZip::~CZip", "Failed to close the archive output");
            }
        }
    }

    void startWriting(const shared_ptr<IOutputStream>& output, bool update) {
        m_output = output;
        m_update = update;
        // Without an output the archive can only be read: additions fail in checkWritable, and
        // finish just marks it closed.
        if (!m_output) return;
        if (!m_output->isOpen()) {
            m_output->open();
            m_openedOutput = true;
        }
    }

    void readDirectory(const shared_ptr<IInputStream>& source) {
        // The directory stands at the end of the archive, so the source must allow random access;
        // another kind of stream is first copied into the temporary store.
        m_source = objectCast<IRAInputStream>(source);
        if (!m_source) m_source = m_store->makeRandomAccessCopy(source);
        if (!m_source->isOpen() && !m_source->tryOpen()) zipError(KPL_ERR_IO, __LINE__, "Cannot open the archive");
        const int64_t length = m_source->getLength();
        // An end record without a comment has 22 bytes. Anything shorter cannot be an archive and
        // would make tail - 22 negative below.
        if (length < 22) zipError(KPL_ERR_INVALID_ZIP, __LINE__);
        // The end record is in the last 64 KiB + 22 bytes.
        const int64_t tail = length < 65557 ? length : 65557;
        std::vector<uint8_t> buf(static_cast<size_t>(tail));
        readAt(length - tail, buf.data(), uint32_t(tail));
        int64_t eocd = -1;
        // The search runs backwards from the last position where a whole record fits, so the field
        // reads below stay inside buf and the match nearest the end wins.
        for (int64_t i = tail - 22; i >= 0; --i) {
            if (rd32(&buf[size_t(i)]) == 0x06054b50) {
                eocd = i;
                break;
            }
        }
        if (eocd < 0) zipError(KPL_ERR_INVALID_ZIP, __LINE__);
        const uint8_t* e = &buf[size_t(eocd)];
        const uint32_t count = rd16(e + 10);
        const uint32_t dirSize = rd32(e + 12);
        const uint32_t dirOffset = rd32(e + 16);
        // All ones in one of these fields says that the real value is in a ZIP64 record.
        if (count == 0xffff || dirSize == 0xffffffffu || dirOffset == 0xffffffffu)
            zipError(KPL_ERR_UNSUPPORTED, __LINE__, "ZIP64 archives are not supported");
        // The sum is made in 64 bits, since in 32 bits it could wrap and pass. The check also
        // limits the allocation below to the length of the archive.
        if (uint64_t(dirOffset) + dirSize > uint64_t(length)) zipError(KPL_ERR_INVALID_ZIP, __LINE__);
        std::vector<uint8_t> dir(dirSize);
        if (dirSize) readAt(dirOffset, dir.data(), dirSize);
        size_t p = 0;
        for (uint32_t i = 0; i < count; ++i) {
            // The fixed part of a record has 46 bytes. It is checked before the fields are read,
            // and the whole length again once the name, extra and comment lengths are known, so a
            // cut directory gives an error and not a read past dir.
            if (p + 46 > dir.size() || rd32(&dir[p]) != 0x02014b50) zipError(KPL_ERR_INVALID_ZIP, __LINE__);
            const uint8_t* c = &dir[p];
            Entry en;
            en.flags = rd16(c + 8);
            en.method = rd16(c + 10);
            en.time = rd16(c + 12);
            en.date = rd16(c + 14);
            en.crc = rd32(c + 16);
            en.csize = rd32(c + 20);
            en.usize = rd32(c + 24);
            const size_t nameLen = rd16(c + 28), extraLen = rd16(c + 30), commentLen = rd16(c + 32);
            en.localOffset = rd32(c + 42);
            if (p + 46 + nameLen + extraLen + commentLen > dir.size()) zipError(KPL_ERR_INVALID_ZIP, __LINE__);
            en.name.assign(reinterpret_cast<const char*>(c + 46), nameLen);
            en.key = lower(stripSlash(en.name));
            en.inSource = true;
            appendEntry(std::move(en));
            p += 46 + nameLen + extraLen + commentLen;
        }
    }

    bool hasEntry(std::string_view partName, uint32_t& pieces) override {
        pieces = 0;
        // pieces is 1 for a part stored whole. An incomplete set of pieces counts as no entry and
        // gives 0.
        std::vector<size_t> found = locate(partName);
        if (found.empty()) return false;
        pieces = uint32_t(found.size());
        return true;
    }

    shared_ptr<IInputStream> openEntry(std::string_view partName) override {
        if (!m_open) zipError(KPL_ERR_UNDEFINED, __LINE__);
        std::vector<size_t> found = locate(partName);
        if (found.empty()) zipError(KPL_ERR_ZIP_ENTRY_NOT_FOUND, __LINE__);
        if (found.size() == 1) return decoded(m_entries[found[0]]);
        // Pieces are joined in the order of their numbers, wherever they stand in the archive.
        // Each is decoded and checked against its own CRC.
        shared_ptr<CCompositeStream> all = CCompositeStream::create(m_factory.get());
        if (!all) zipError(KPL_ERR_OUT_OF_MEMORY, __LINE__);
        for (size_t i : found) all->addStream(decoded(m_entries[i]));
        return all;
    }

    shared_ptr<IInputStream> openRawEntry(std::string_view name, bool& compressed, uint64_t& compressedSize,
                                          uint64_t& uncompressedSize, uint32_t& crc32) override {
        if (!m_open) zipError(KPL_ERR_UNDEFINED, __LINE__);
        // This looks up one entry by its own name, through find and not locate, so pieces are not
        // joined; a single piece can be asked for by its full name.
        Entry* en = find(lower(stripSlash(name)));
        if (!en) zipError(KPL_ERR_ZIP_ENTRY_NOT_FOUND, __LINE__);
        shared_ptr<IInputStream> s = stored(*en);
        compressed = en->method == 8;
        compressedSize = en->csize;
        uncompressedSize = en->usize;
        crc32 = en->crc;
        return s;
    }

    void addEntry(std::string_view name, const shared_ptr<IInputStream>& stream, bool raw, bool compress) override {
        addFrom(name, stream, raw, compress, [&](IInputStream& in, IRAOutputStream& w, Entry& en) {
            copyIn(in, w, compress, en);
        });
    }

    void addRawEntry(std::string_view name, const shared_ptr<IInputStream>& stream, bool raw, bool compressed,
                     uint64_t uncompressedSize, uint32_t crc32) override {
        addFrom(name, stream, raw, compressed, [&](IInputStream& in, IRAOutputStream& w, Entry& en) {
            // The bytes arrive in their stored form, so the size and CRC of the decoded data are
            // not computed here. The caller must give the right ones, or decoded will reject the
            // entry when it is read.
            en.usize = uncompressedSize;
            en.crc = crc32;
            try {
                IInputStream::copyData(in, w);
            } catch (const IKPLError& e) {
                if (isPanic(e)) throw;
                zipError(KPL_ERR_IO, __LINE__, "Cannot read the entry's stream");
            }
            en.csize = uint64_t(w.getLength());
        });
    }

    void removeEntry(std::string_view partName) override {
        // A name that is not found is no error, and add relies on that for new names. In a
        // write-only archive the bytes already in the output stay there; the directory just does
        // not list them.
        std::vector<size_t> found = locate(partName);
        for (size_t k = found.size(); k > 0; --k) m_entries.erase(m_entries.begin() + std::ptrdiff_t(found[k - 1]));
        if (!found.empty()) m_indexDirty = true;
    }

    void finish() override {
        if (!m_open) return;
        // Cleared before anything is written, so that a second call returns at once and no entry
        // can be added or opened, even if the writing fails.
        m_open = false;
        if (!m_output) return;
        if (m_update) {
            // This must come before the directory is built, because writeEntry sets outOffset and
            // changes the flags that the directory repeats.
            for (Entry& en : m_entries) writeEntry(en);
        }
        std::vector<uint8_t> dir;
        for (const Entry& en : m_entries) {
            wr32(dir, 0x02014b50);
            wr16(dir, 20);  // made by
            putHeaderFields(dir, en, en.flags);
            // These are the comment length, the disk number and the internal and external
            // attributes, all zero; the offset of the local header follows.
            wr16(dir, 0);
            wr16(dir, 0);
            wr16(dir, 0);
            wr32(dir, 0);
            wr32(dir, uint32_t(en.outOffset));
            dir.insert(dir.end(), en.name.begin(), en.name.end());
        }
        // The all-ones values are reserved for ZIP64, so 0xfffe entries are the most allowed. The
        // check comes before the directory goes out, so offsets cut to 32 bits never reach the
        // output.
        if (m_entries.size() > 0xfffe || m_outPos > 0xfffffffeu)
            zipError(KPL_ERR_UNSUPPORTED, __LINE__, "ZIP64 archives are not supported");
        const uint64_t dirOffset = m_outPos;
        std::vector<uint8_t> end;
        wr32(end, 0x06054b50);
        wr16(end, 0);
        wr16(end, 0);
        // The count is written twice, for this disk and in total; the two are equal as the archive
        // is on one disk.
        wr16(end, uint32_t(m_entries.size()));
        wr16(end, uint32_t(m_entries.size()));
        wr32(end, uint32_t(dir.size()));
        wr32(end, uint32_t(dirOffset));
        wr16(end, 0);
        out(dir.data(), dir.size());
        out(end.data(), end.size());
        m_output->flush();
        if (m_openedOutput) {
            // Cleared before the call, so that the destructor does not try again if close()
            // throws. An output opened by the caller is flushed and stays open.
            m_openedOutput = false;
            m_output->close();
        }
    }

    void getEntryNames(CKPLVector<KPLSysString>& names) override {
        // Names are appended to what the vector already holds, and pieces are listed one by one.
        for (const Entry& en : m_entries) names.push_back(en.name);
    }

private:
    void readAt(int64_t pos, uint8_t* buf, uint32_t n) {
        if (!m_source->setPos(pos) || !m_source->completeRead(buf, n))
            zipError(KPL_ERR_IO, __LINE__, "Cannot read the archive");
    }

    // Entry positions by key, so that lookups in archives of many entries
    // cost no scan; rebuilt after a removal shifts the positions.
    const std::vector<size_t>* indexed(const std::string& key) {
        if (m_indexDirty) {
            m_index.clear();
            for (size_t i = 0; i < m_entries.size(); ++i) m_index[m_entries[i].key].push_back(i);
            m_indexDirty = false;
        }
        // A key that is found has at least one position, so the callers may use front() and back()
        // without a check. The pointer holds only until the index changes.
        auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &it->second;
    }
    void appendEntry(Entry&& en) {
        // A dirty index is not extended, since the next lookup rebuilds it whole. Reading a
        // directory therefore costs no index work until something is looked up.
        if (!m_indexDirty) m_index[en.key].push_back(m_entries.size());
        m_entries.push_back(std::move(en));
    }

    Entry* find(const std::string& key) {
        const std::vector<size_t>* at = indexed(key);
        return at ? &m_entries[at->front()] : nullptr;
    }

    // The entry of a part, or its pieces in order; empty when neither exists.
    std::vector<size_t> locate(std::string_view partName) {
        const std::string key = lower(stripSlash(partName));
        std::vector<size_t> out;
        if (const std::vector<size_t>* at = indexed(key)) return {at->front()};
        // Pieces of "a.xml" are named "a.xml/[0].piece", "a.xml/[1].piece" and
        // "a.xml/[2].last.piece". At positions 4, 6 and 9 they give {4, 6, 9}; without the middle
        // one the result is empty.
        for (uint32_t piece = 0;; ++piece) {
            const std::string base = key + "/[" + std::to_string(piece) + "]";
            // The latest entry of either name is the piece; any ".last" one ends the part.
            size_t hit = SIZE_MAX;
            bool last = false;
            if (const std::vector<size_t>* at = indexed(base + ".piece")) hit = at->back();
            if (const std::vector<size_t>* at = indexed(base + ".last.piece")) {
                if (hit == SIZE_MAX || at->back() > hit) hit = at->back();
                last = true;
            }
            if (hit == SIZE_MAX) return {};  // a gap: no complete part
            out.push_back(hit);
            if (last) return out;
        }
    }

    void checkWritable(int line) {
        if (!m_open || !m_output) zipError(KPL_ERR_UNDEFINED, line);
    }

    // Adds an entry (deflated or stored) whose bytes copy(stream, writer, entry)
    // puts into a temporary object; the stream is opened for it when it is not
    // open yet, and closed again.
    template <class Copy>
    void addFrom(std::string_view name, const shared_ptr<IInputStream>& stream, bool raw, bool deflated, Copy copy) {
        checkWritable(__LINE__);
        if (!stream) zipError(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        // The entry stays outside m_entries until add, so a failure while copying leaves the list
        // of entries as it was.
        Entry en = newEntry(name, raw);
        en.method = deflated ? 8 : 0;
        en.temp = m_store->createTempObject();
        shared_ptr<IRAOutputStream> w = en.temp->createWriter();
        w->open();
        bool opened = false;
        if (!stream->isOpen()) {
            if (!stream->tryOpen()) zipError(KPL_ERR_IO, __LINE__, "Cannot open the entry's stream");
            opened = true;
        }
        try {
            copy(*stream, *w, en);
        } catch (...) {
            if (opened) stream->close();
            throw;
        }
        if (opened) stream->close();
        // The writer is closed before add, which in a write-only archive reads the temporary
        // object back at once.
        w->close();
        add(std::move(en));
    }

    Entry newEntry(std::string_view name, bool raw) {
        Entry en;
        // A raw name keeps its leading slashes in the archive, but the key drops them in both
        // cases. The length field has 16 bits, hence the limit of 0xffff.
        std::string_view n = raw ? name : stripSlash(name);
        if (n.empty() || n.size() > 0xffff) zipError(KPL_ERR_BAD_ARGUMENTS, __LINE__);
        en.name.assign(n.data(), n.size());
        en.key = lower(stripSlash(n));
        for (char c : n)
            if (uint8_t(c) >= 0x80) en.flags |= 0x0800;  // UTF-8 name
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        // The packed date counts years from 1980, so an earlier clock is replaced by 1 January
        // 1980 instead of giving a negative year.
        if (tm.tm_year < 80) tm = std::tm{0, 0, 0, 1, 0, 80, 0, 0, 0, 0, nullptr};
        // Seconds are kept in steps of two: 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 28079. The
        // date 5 March 2024 gives 44 << 9 | 3 << 5 | 5 = 22629.
        en.time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
        en.date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
        return en;
    }

    void add(Entry&& en) {
        // Checked before removeEntry, so that a new entry that is too large does not cost the
        // archive the old one.
        if (en.csize > 0xfffffffeu || en.usize > 0xfffffffeu)
            zipError(KPL_ERR_UNSUPPORTED, __LINE__, "ZIP64 archives are not supported");
        removeEntry(en.key);
        if (!m_update) {
            writeEntry(en);
            en.temp.reset();  // write-only: the data is in the output now
        }
        appendEntry(std::move(en));
    }

    // Reads the whole stream into the writer, deflated or stored, with its CRC and sizes.
    void copyIn(IInputStream& in, IOutputStream& w, bool compress, Entry& en) {
        std::vector<uint8_t> buf(64 * 1024), zbuf(64 * 1024);
        z_stream z{};
        // Negative window bits make a raw deflate stream without the zlib header and checksum,
        // which is the form that ZIP stores.
        if (compress && deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            zipError(KPL_ERR_OUT_OF_MEMORY, __LINE__);
        uLong crc = crc32(0, nullptr, 0);
        uint64_t total = 0, packed = 0;
        bool ok = true;
        const char* why = nullptr;
        for (;;) {
            int32_t n = in.read(buf.data(), uint32_t(buf.size()));
            if (n < 0) {
                ok = false;
                why = "Cannot read the entry's stream";
                break;
            }
            // The CRC covers the uncompressed bytes. At the end n is 0, which changes neither crc
            // nor total.
            crc = crc32(crc, buf.data(), uInt(n));
            total += uint64_t(n);
            if (!compress) {
                if (n == 0) break;
                if (!w.completeWrite(buf.data(), uint32_t(n))) {
                    ok = false;
                    why = "Cannot write the temporary entry";
                    break;
                }
                packed += uint64_t(n);
                continue;
            }
            z.next_in = buf.data();
            z.avail_in = uInt(n);
            // The empty read at the end still goes to deflate, to bring out what zlib has held
            // back. An empty input therefore gives usize 0 but csize 2.
            const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            int r;
            // A full zbuf means that more output may be waiting, so deflate is called again, and
            // when finishing until it reports the end. Stopping earlier would lose input once
            // next_in is set to the next block.
            do {
                z.next_out = zbuf.data();
                z.avail_out = uInt(zbuf.size());
                r = deflate(&z, flush);
                size_t k = zbuf.size() - z.avail_out;
                if (k && !w.completeWrite(zbuf.data(), uint32_t(k))) {
                    ok = false;
                    why = "Cannot write the temporary entry";
                    break;
                }
                packed += k;
            } while (ok && (z.avail_out == 0 || (flush == Z_FINISH && r != Z_STREAM_END)));
            if (!ok || n == 0) break;
        }
        // The failures noted in ok leave the loop before they are thrown, so that zlib's state is
        // freed first.
        if (compress) deflateEnd(&z);
        if (!ok) zipError(KPL_ERR_IO, __LINE__, why);
        en.crc = uint32_t(crc);
        en.usize = total;
        en.csize = packed;
    }

    // The stored bytes of an entry.
    shared_ptr<IInputStream> stored(const Entry& en) {
        if (en.inSource) {
            uint8_t h[30];
            readAt(int64_t(en.localOffset), h, 30);
            if (rd32(h) != 0x04034b50) zipError(KPL_ERR_INVALID_ZIP, __LINE__);
            // The local header has its own name and extra lengths, which may differ from the
            // directory's. With an offset of 100, a name of 8 and an extra field of 4 the data
            // starts at 142. Its length comes from the directory, since the local one may be zero
            // when a data descriptor follows.
            const int64_t data = int64_t(en.localOffset) + 30 + rd16(h + 26) + rd16(h + 28);
            // Reading through a clone keeps the readers of several entries, and readAt, from
            // moving each other's position.
            shared_ptr<IInputStream> src = IInputStream::cloneStream(m_source, m_factory.get());
            if (!src) zipError(KPL_ERR_UNDEFINED, __LINE__);
            return IInputStream::createSubfile(m_factory.get(), src, data, int64_t(en.csize));
        }
        if (en.temp) return en.temp->createReader();
        zipError(KPL_ERR_ZIP_WRITE_ONLY, __LINE__);
    }

    // The entry's bytes, checked against its CRC-32 and size as they are read.
    shared_ptr<IInputStream> decoded(const Entry& en) {
        if (en.flags & 0x0001) zipError(KPL_ERR_UNSUPPORTED, __LINE__, "Encrypted ZIP entries are not supported");
        shared_ptr<IInputStream> s = stored(en);
        if (en.method == 8)
            s = IInputStream::createFromFlateCompressed(m_factory.get(), s, true);
        else if (en.method != 0)
            zipError(KPL_ERR_UNSUPPORTED, __LINE__, "Unsupported ZIP compression method");
        // The check goes around the decompressed stream, because the CRC and usize describe the
        // uncompressed bytes.
        return makeObject<CCheckedEntryStream>(std::move(s), en);
    }

    void out(const void* p, size_t n) {
        if (n && !m_output->completeWrite(p, uint32_t(n))) zipError(KPL_ERR_IO, __LINE__, "Error writing to output stream");
        // Offsets count from where the output stood when writing began, not from its own position,
        // so whatever goes into the archive must pass through this method.
        m_outPos += n;
    }

    // The fields that the local header and the central directory share, from
    // the version needed to the extra field length (0).
    static void putHeaderFields(std::vector<uint8_t>& v, const Entry& en, uint32_t flags) {
        wr16(v, 20);  // needed
        wr16(v, flags);
        wr16(v, en.method);
        wr16(v, en.time);
        wr16(v, en.date);
        wr32(v, en.crc);
        wr32(v, uint32_t(en.csize));
        wr32(v, uint32_t(en.usize));
        wr16(v, uint32_t(en.name.size()));
        wr16(v, 0);
    }

    void writeEntry(Entry& en) {
        // Taken before the header is written, as the directory must point at the header and not at
        // the data.
        en.outOffset = m_outPos;
        std::vector<uint8_t> h;
        wr32(h, 0x04034b50);
        putHeaderFields(h, en, en.flags & ~0x0008u);  // sizes are in the header: no data descriptor
        h.insert(h.end(), en.name.begin(), en.name.end());
        // Cleared in the entry as well, so that the directory agrees with the local header.
        en.flags &= uint16_t(~0x0008u);
        out(h.data(), h.size());
        // The bytes are copied in their stored form, so entries from the source are not compressed
        // again.
        shared_ptr<IInputStream> data = stored(en);
        data->open();
        std::vector<uint8_t> buf(64 * 1024);
        uint64_t copied = 0;
        for (;;) {
            int32_t n = data->read(buf.data(), uint32_t(buf.size()));
            if (n < 0) zipError(KPL_ERR_IO, __LINE__, "Cannot read the entry's data");
            if (n == 0) break;
            out(buf.data(), size_t(n));
            copied += uint64_t(n);
        }
        data->close();
        // The header with csize is already in the output by now, so a different length can only be
        // reported.
        if (copied != en.csize) zipError(KPL_ERR_IO, __LINE__, "Short entry data");
        en.written = true;
    }

    shared_ptr<IKPLTempStore> m_store;
    shared_ptr<IKPLClassFactory> m_factory;
    shared_ptr<IRAInputStream> m_source;
    shared_ptr<IOutputStream> m_output;
    bool m_openedOutput = false;
    bool m_update = false;
    bool m_open = true;
    uint64_t m_outPos = 0;
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, std::vector<size_t>> m_index;
    // Starts as true so that the first lookup builds the index.
    bool m_indexDirty = true;
};

}  // namespace

shared_ptr<IZip> IZip::createNew(const shared_ptr<IKPLTempStore>& store, const shared_ptr<IOutputStream>& output) {
    // Entries go straight to the output here, so it is required, unlike in the create functions.
    if (!store || !output) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kZipPlace, __LINE__);
    shared_ptr<CZip> zip = makeObject<CZip>(store, nullptr);
    zip->startWriting(output, false);
    return zip;
}

shared_ptr<IZip> IZip::create(const shared_ptr<IKPLTempStore>& store, const shared_ptr<IInputStream>& source,
                              const shared_ptr<IOutputStream>& output) {
    if (!store || !source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kZipPlace, __LINE__);
    shared_ptr<CZip> zip = makeObject<CZip>(store, nullptr);
    // The directory is read before the output is opened, so a source that is no archive fails
    // without touching the output.
    zip->readDirectory(source);
    zip->startWriting(output, true);
    return zip;
}

shared_ptr<IZip> IZip::create(IKPLClassFactory* root, const shared_ptr<IInputStream>& source,
                              const shared_ptr<IOutputStream>& output) {
    ISession* session = dynamic_cast<ISession*>(root);
    if (!session || !source) throwKPLError(KPL_ERR_BAD_ARGUMENTS, kZipPlace, __LINE__);
    // The session supplies the temporary store and the root serves as the factory for streams. A
    // null root fails the cast above and is reported as a bad argument.
    shared_ptr<CZip> zip = makeObject<CZip>(session->getTempStore(), root);
    zip->readDirectory(source);
    zip->startWriting(output, true);
    return zip;
}

}  // namespace KPL
