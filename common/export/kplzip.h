// Zip archives: writing a new archive, reading an existing one, and updating
// one into a new output (entries kept, replaced, removed or added).
#pragma once

#include <cstdint>
#include <string_view>

#include "kplobject.h"
#include "kplstream.h"
#include "kplvector.h"

namespace KPL {

class IKPLTempStore;

// Part names are matched without their leading "/" and without regard to
// ASCII case; a part may be stored as one entry or as interleaved pieces
// "<name>/[0].piece", "<name>/[1].piece", ... "<name>/[n].last.piece".
class IZip : public virtual IRCObject {
public:
    // An archive written to the output (opened when it is not open, and then
    // closed by finish); entries are written as they are added, the central
    // directory at finish. Error 16 when either is null.
    static shared_ptr<IZip> createNew(const shared_ptr<IKPLTempStore>& store, const shared_ptr<IOutputStream>& output);
    // Reads the central directory of the source (a non-seekable source is
    // first copied into the store): error 16 for a null store or source, 1001
    // "Invalid ZIP" when the source holds no archive, 11 when it cannot be
    // read. With an output the archive is updated into it at finish; without,
    // it only reads.
    static shared_ptr<IZip> create(const shared_ptr<IKPLTempStore>& store, const shared_ptr<IInputStream>& source,
                                   const shared_ptr<IOutputStream>& output);
    // The same with the root object as context (its session's temporary store
    // and its class factory).
    static shared_ptr<IZip> create(IKPLClassFactory* root, const shared_ptr<IInputStream>& source,
                                   const shared_ptr<IOutputStream>& output);

    // True when the part exists; pieces is 1 for a plain entry, else the
    // number of its pieces.
    virtual bool hasEntry(std::string_view partName, uint32_t& pieces) = 0;
    // The decompressed data of the part (pieces joined in order); error 2701
    // when there is no such part, 2 when the archive is not open, 100 for an
    // encrypted entry. The data is checked against each entry's CRC-32 and
    // size: a mismatch is error 1003 naming the entry, raised by the read that
    // meets the entry's end.
    virtual shared_ptr<IInputStream> openEntry(std::string_view partName) = 0;
    // The entry's data as stored; error 2700 when the entry's data cannot be
    // read back (written to a write-only archive), 2701 when there is no such
    // entry, 2 when the archive is not open.
    virtual shared_ptr<IInputStream> openRawEntry(std::string_view name, bool& compressed, uint64_t& compressedSize,
                                                  uint64_t& uncompressedSize, uint32_t& crc32) = 0;
    // Replaces an entry of that name: deflated when compress is set, else
    // stored. The leading "/" of the name is dropped unless raw is set (the
    // name is then taken as it is). Error 2 when the archive is not open for
    // writing, 11 when the stream cannot be opened or read.
    virtual void addEntry(std::string_view name, const shared_ptr<IInputStream>& stream, bool raw,
                          bool compress) = 0;
    // An entry from already compressed (or stored) data, written unchanged.
    virtual void addRawEntry(std::string_view name, const shared_ptr<IInputStream>& stream, bool raw,
                             bool compressed, uint64_t uncompressedSize, uint32_t crc32) = 0;
    // Removes the part (every piece of it).
    virtual void removeEntry(std::string_view partName) = 0;
    // Writes what is pending and the central directory, and closes the
    // archive; later additions are refused.
    virtual void finish() = 0;
    // Appends the UTF-8 names of the entries, in archive order.
    virtual void getEntryNames(CKPLVector<KPLSysString>& names) = 0;
};

}  // namespace KPL
