/*
 * Builds a zip archive in memory in one pass over the entries. Each entry's header, name and
 * packed data are appended to one buffer while its matching directory record goes to a second. The
 * two are joined at the end and closed by the end record. Offsets are sizes of the first buffer,
 * which hold because that buffer starts the archive.
 */
#include "zip_builder.h"

#include <zlib.h>

namespace kargolan::test {

namespace {

// Appends the low bytes of value, lowest first, as zip stores numbers: 20 in 2 bytes becomes 14 00
// in hex.
void put(QByteArray& out, quint32 value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

QByteArray deflate_raw(const QByteArray& data) {
    z_stream stream{};
    // Negative window bits give raw deflate without the zlib header and checksum, which a zip
    // entry must not contain.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest possible output, so a single deflate call with Z_FINISH has
    // room to end the stream; total_out then trims the rest.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))),
                   Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace

QByteArray make_zip(const QList<ZipEntry>& entries) {
    QByteArray body, directory;
    for (const ZipEntry& entry : entries) {
        const QByteArray packed = entry.deflate ? deflate_raw(entry.data) : entry.data;
        // The checksum covers the data before packing, whichever method is used.
        const quint32 crc = crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()),
                                  static_cast<uInt>(entry.data.size()));
        // Taken before the header is appended, so it points at the header's first byte.
        const quint32 offset = static_cast<quint32>(body.size());
        const quint32 method = entry.deflate ? 8 : 0;
        put(body, 0x04034b50, 4);
        put(body, 20, 2);
        put(body, 0, 2);
        put(body, method, 2);
        put(body, 0, 4); // time and date
        put(body, crc, 4);
        put(body, static_cast<quint32>(packed.size()), 4);
        put(body, static_cast<quint32>(entry.data.size()), 4);
        put(body, static_cast<quint32>(entry.name.size()), 2);
        put(body, 0, 2);
        body += entry.name + packed;

        put(directory, 0x02014b50, 4);
        put(directory, (3 << 8) | 20, 2); // made on Unix
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, method, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, static_cast<quint32>(packed.size()), 4);
        put(directory, static_cast<quint32>(entry.data.size()), 4);
        put(directory, static_cast<quint32>(entry.name.size()), 2);
        put(directory, 0, 2); // extra
        put(directory, 0, 2); // comment
        put(directory, 0, 2); // disk
        put(directory, 0, 2); // internal attributes
        // The upper 16 bits hold the Unix mode, here a regular file with rwxr-xr-x, so an unpacker
        // that honours it makes the file executable.
        put(directory, 0100755u << 16, 4);
        put(directory, offset, 4);
        directory += entry.name;
    }
    QByteArray out = body + directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 4);
    put(out, static_cast<quint32>(entries.size()), 2);
    put(out, static_cast<quint32>(entries.size()), 2);
    put(out, static_cast<quint32>(directory.size()), 4);
    put(out, static_cast<quint32>(body.size()), 4);
    put(out, 0, 2);
    return out;
}

} // namespace kargolan::test
