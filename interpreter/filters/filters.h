// The interpreter's filters: decoding files over other files, strings and
// procedures, made by name from the filter table (full names and the PDF
// abbreviations), with the `filter` operator over them.
//
// Every filter is an interpreter file (kind SK_FILTER) whose stream names the
// filter (`filterName`, the full name's system-name index) and holds its
// source in `linked` (LK_SOURCE; a string or procedure source is first made a
// file of its own). Reads are resumable: when the source has no data yet the
// fill answers 0 and keeps every partial state, so the reader can wait for
// input and read again. A fill answering 0 may also have pushed frames that
// will produce the data (a procedure source): the reader then returns its
// wait code as usual, and the execution loop runs those frames first and the
// waiting command again after them (frames flagged FR_RECORDCMD).
//
// Results that are files are new references (count 1), or an error code in
// the same word (vmIsCode). Everything here runs on the context's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vmcore.h"

// Installs the subsystem: its procedures in vmSubsystems() and the `filter`
// operator. Once per process, before vmInitialise (later calls do nothing).
void filterInstall();

// A decoding filter of the table over source (a file, a string, or a
// procedure run for each piece of data), with its parameter dictionary or
// null. rangecheck when the table has no filter of that name; typecheck or
// rangecheck for bad parameters; invalidaccess for an unreadable source, or a
// local source of a filter made in global VM. Built: ASCIIHexDecode (AHx),
// ASCII85Decode (A85), LZWDecode (LZW), FlateDecode (Fl), RunLengthDecode
// (RL), DCTDecode (DCT), CCITTFaxDecode (CCF), JBIG2Decode, JPXDecode,
// SubFileDecode, ReusableStreamDecode, PFBDecode. /CloseSource true closes
// the source with the filter.
//
// CCITTFaxDecode takes /K, /EndOfLine, /EncodedByteAlign, /Columns (1 to
// 16,777,216), /Rows, /EndOfBlock, /BlackIs1 and /DamagedRowsBeforeError
// (by default the user parameter CCITTDamagedRowsBeforeError); a negative
// /Rows or /DamagedRowsBeforeError is rangecheck.
//
// JBIG2Decode takes /JBIG2Globals, a string or a file it reads to its end
// when it is made. JPXDecode reads its whole source when it is made (a
// source with no data yet is ioerror) and stores /JPXVals in its parameter
// dictionary: /ColorSpace, /BitsPerComponent, /Decode for array spaces and,
// with /SMaskInData 1 or 2, /SMask (an image dictionary whose /DataSource
// holds one alpha sample a pixel); a read-only dictionary is invalidaccess,
// OpenJPEG buffers above 1 GiB limitcheck.
VmValue filterCreate(VmContext* ctx, VmValue source, int sysName, VmValue params);

// An encoding filter writing into target (a writable file), made by name
// with its parameter dictionary or null; rangecheck for a name that is not
// an encoder; typecheck or rangecheck for bad parameters; invalidaccess for
// a target without write access. Bytes written to it reach the target
// encoded; closing it (or releasing its last reference) writes what is
// pending and the encoding's end, and flushes the target, which stays open.
// Encoders: ASCIIHexEncode and ASCII85Encode (/EOD false: no end marker),
// RunLengthEncode (/RecordSize), LZWEncode (/EarlyChange) and FlateEncode
// (zlib), both with /Predictor 2 or 10 to 15 over /Columns, /Colors and
// /BitsPerComponent, CCITTFaxEncode (/K, /Columns, /EndOfLine, /EndOfBlock,
// /BlackIs1) and DCTEncode (/Columns, /Rows, /Colors, /ColorTransform,
// /QFactor, /HSamples, /VSamples; libjpeg-turbo). What each writes is what
// the matching decoder reads back with the same parameters. A failing target
// or encoder makes later writes and the close ioerror.
VmValue filterCreateEncode(VmContext* ctx, VmValue target, int sysName, VmValue params);

// Runs run(arg) once on another thread, answering true, or answers false
// (the caller then runs it).
using FlatePieceRunner = bool (*)(void (*run)(void* arg), void* arg);
// Switches a FlateEncode file of filterCreateEncode, before its first byte,
// to pieces of pieceBytes (at least 32768) deflated through the runner: the
// same data decoded, a few bytes more encoded, large data deflated on several
// threads. typecheck for another file, invalidaccess once bytes went in.
int filterFlateInPieces(VmValue file, FlatePieceRunner runner, uint32_t pieceBytes);

// Sets (set != 0) or clears bits from .. to - 1 of a row whose first pixel is
// the most significant bit of its first byte.
void maskSetBitRange(uint8_t* row, int32_t from, int32_t to, int set);

// A SubFileDecode filter that ends before the count+1st occurrence of the end
// text (count 0: at its first occurrence; the text itself is consumed), or,
// without a text (length 0), after count bytes (count 0 too: at the source's
// end). Negative counts are rangecheck. The filter holds the source; its
// buffer is 4,096 bytes.
//
// With a security record (the PDF reader's; non-null only when the file has
// an /Encrypt dictionary) a decryption layer is stacked on it and returned:
// its fill hands the raw bytes to the stream-request hook as requests of kind
// 29 (VmStreamRequest, vmcontext.h) with the object number and generation.
// The hook's failure, or no hook (invalidaccess), makes the layer's data an
// error (ioerror to the reader).
VmValue filterOpenSubFile(VmContext* ctx, VmValue source, const uint8_t* endText, int32_t endLength, int64_t count,
                          void* security, int32_t objNum, int32_t gen);
// Names the crypt filter of a decryption layer (a name: what a /Crypt filter
// of the stream selects; the handler takes Identity when it is null): 1 when
// the file is such a layer and has read nothing yet, else 0.
int filterSetCryptFilterName(VmValue file, VmValue name);

// The ASCII85Decode filter of a "<~" string: the end marker sets the end of
// data, bad data and a source that ends before the marker the error flag.
// It and the eexec filter are made in local VM whatever the allocation mode
// (their readers hold them only while they read).
VmValue filterNewASCII85Decode(VmContext* ctx, VmValue source, VmValue params);

// Type 1 eexec decryption (key 55665) of the source, binary or hexadecimal
// (chosen by the first four bytes after white space); the four leading
// random bytes are skipped. Its stream's filterName is SN_eexec.
VmValue filterNewEexecDecode(VmContext* ctx, VmValue source);
// The Type 1 decryption step over n bytes (in may equal out); *key is
// updated so that a run can continue over further bytes.
void filterType1Decrypt(uint16_t* key, const uint8_t* in, uint8_t* out, size_t n);
// The Type 1 charstring encryption (key 4330, no leading random bytes) of
// length bytes from source into destination, which may be source itself.
void fontCharstringEncrypt(const uint8_t* source, uint8_t* destination, size_t length);

// A read-only file over a procedure: each refill runs the procedure (in a
// frame) and serves the string it leaves, 512 bytes at a time; an empty
// string ends the data. A procedure that is one string serves that string
// endlessly without running. invalidaccess when the procedure may not be
// executed; typecheck for a non-procedure; VMerror.
VmValue fileOpenProcedure(VmContext* ctx, VmValue procedure);

// A filter chain as PDF streams give it: filters is null, a name or an array
// of names; parms is null, a dictionary or an array of dictionaries and
// nulls. Filter i takes parameter element i; filters past the end of a
// shorter parameter array get default parameters (a name with a one-element
// array takes that element). The first error ends the chain and is returned.
// With hooks, every filter entry and parameter entry is first passed through
// resolve (the PDF reader's references; a new reference or an error code),
// and every filter name is first offered to special, which answers 0 when it
// does not handle the name, 1 when it did (having replaced *file with a new
// reference when it made a filter), or an error code (e.g. /Crypt, which
// names the crypt filter of the decryption layer and makes no filter).
// Links inside the chain close their sources with the filter; the first
// filter follows its /CloseSource. The source may be a file, a string or a
// procedure, as for filterCreate. The result is a new reference: a file
// source itself (with one more reference) when there are no filters.
struct FilterChainHooks {
    VmValue (*resolve)(VmContext* ctx, VmValue value, void* data);
    int (*special)(VmContext* ctx, VmValue* file, VmValue name, VmValue params, void* data);
    void* data;
};
VmValue filterApplyChain(VmContext* ctx, VmValue source, VmValue filters, VmValue parms, const FilterChainHooks* hooks);
// One filter of a chain over the source: the name (resolved through the
// hooks) must be a name, the parameters null or a dictionary.
VmValue filterApplyOne(VmContext* ctx, VmValue source, VmValue name, VmValue params, const FilterChainHooks* hooks);
