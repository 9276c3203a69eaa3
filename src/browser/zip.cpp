/*
 * Pulls one file out of a zip archive held in memory. Reading starts at the tail: the end record
 * gives the central directory's offset and entry count, a directory entry gives the sizes, the CRC
 * and the offset of a local header, and that header leads to the packed bytes. Header numbers go
 * through read_le(), whose bounds check turns a damaged offset into an exception, and the contents
 * are returned only once their size and CRC agree with the directory.
 */
#include "browser/zip.h"

#include <QList>

#include <stdexcept>
#include <zlib.h>

namespace kargolan::browser {

namespace {

constexpr quint32 END_SIGNATURE = 0x06054b50;
constexpr quint32 ENTRY_SIGNATURE = 0x02014b50;
constexpr quint32 LOCAL_SIGNATURE = 0x04034b50;
constexpr qsizetype MAX_ENTRY = qsizetype(512) << 20; // far above any ChromeDriver

[[noreturn]] void corrupt(const QString& why) {
    throw std::runtime_error(
        QStringLiteral("Архив ChromeDriver повреждён: %1").arg(why).toStdString());
}

// The lowest byte comes first: bytes 34 12 read as 0x1234. A range outside data ends in corrupt(),
// so callers may pass offsets taken straight from the archive.
quint32 read_le(const QByteArray& data, qsizetype at, int bytes) {
    if (at < 0 || at + bytes > data.size())
        corrupt(QStringLiteral("запись выходит за конец файла"));
    quint32 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | static_cast<quint8>(data[at + i]);
    return value;
}

bool unsafe(const QString& name) {
    const QString path = QString(name).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // Backslashes are already turned, so "C:\x" and "\x" are caught here. Below, ".." counts only
    // as a whole path part: "a/../b" is refused, "a..b" is not.
    if (path.startsWith(QLatin1Char('/')) || (path.size() > 1 && path[1] == QLatin1Char(':')))
        return true;
    return path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

QByteArray inflate_raw(const QByteArray& packed, qsizetype size) {
    QByteArray out(size, Qt::Uninitialized);
    z_stream stream{};
    // Negative window bits select raw deflate: zip entries carry no zlib header, and a positive
    // value would make inflate() reject them.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        corrupt(QStringLiteral("zlib не запустился"));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    // Freed before the check, because corrupt() throws. A stream longer than size runs out of room
    // before Z_STREAM_END; a shorter one leaves total_out below size.
    inflateEnd(&stream);
    if (result != Z_STREAM_END || stream.total_out != static_cast<uLong>(size))
        corrupt(QStringLiteral("сжатые данные не распаковываются"));
    return out;
}

} // namespace

QByteArray extract_zip_entry(const QByteArray& archive, const QString& file_name) {
    // The end record sits in the last 22 bytes plus a comment of at most 64 KiB.
    qsizetype end = -1;
    // For an archive under 22 bytes the start is negative, the loop does not run, and the data is
    // reported as no zip.
    for (qsizetype at = archive.size() - 22; at >= 0 && at >= archive.size() - 22 - 0xFFFF; --at)
        if (read_le(archive, at, 4) == END_SIGNATURE) {
            end = at;
            break;
        }
    if (end < 0)
        corrupt(QStringLiteral("это не zip-архив"));
    const quint32 count = read_le(archive, end + 10, 2);
    qsizetype at = read_le(archive, end + 16, 4);
    for (quint32 i = 0; i < count; ++i) {
        if (read_le(archive, at, 4) != ENTRY_SIGNATURE)
            corrupt(QStringLiteral("нарушен каталог архива"));
        const quint32 flags = read_le(archive, at + 8, 2);
        const quint32 method = read_le(archive, at + 10, 2);
        const quint32 crc = read_le(archive, at + 16, 4);
        const qsizetype packed_size = read_le(archive, at + 20, 4);
        const qsizetype size = read_le(archive, at + 24, 4);
        const qsizetype name_size = read_le(archive, at + 28, 2);
        const qsizetype extra = read_le(archive, at + 30, 2) + read_le(archive, at + 32, 2);
        const qsizetype local = read_le(archive, at + 42, 4);
        if (at + 46 + name_size > archive.size())
            corrupt(QStringLiteral("нарушен каталог архива"));
        const QString name = QString::fromUtf8(archive.mid(at + 46, name_size));
        // Moved on before the name test, so that continue lands on the next entry: a 17-byte name
        // without extra field or comment makes a step of 63.
        at += 46 + name_size + extra;
        if (name.section(QLatin1Char('/'), -1).compare(file_name, Qt::CaseInsensitive) != 0)
            continue;
        if (unsafe(name))
            throw std::runtime_error(
                QStringLiteral("Архив ChromeDriver отклонён: путь «%1» ведёт за пределы папки")
                    .arg(name)
                    .toStdString());
        if (flags & 1)
            corrupt(QStringLiteral("файл зашифрован"));
        // Checked before inflate_raw() allocates size bytes. A packed size of 0xFFFFFFFF is
        // zip64's mark for a size kept elsewhere.
        if (size > MAX_ENTRY || packed_size == 0xFFFFFFFF)
            corrupt(QStringLiteral("файл слишком велик"));
        if (read_le(archive, local, 4) != LOCAL_SIGNATURE)
            corrupt(QStringLiteral("нарушен заголовок файла"));
        // The local header has its own name and extra lengths, which may differ from the
        // directory's, so the data offset must come from here.
        const qsizetype data =
            local + 30 + read_le(archive, local + 26, 2) + read_le(archive, local + 28, 2);
        // mid() would quietly return fewer bytes than asked for.
        if (data + packed_size > archive.size())
            corrupt(QStringLiteral("файл обрезан"));
        const QByteArray packed = archive.mid(data, packed_size);
        QByteArray out;
        if (method == 0 && packed_size == size)
            out = packed;
        else if (method == 8)
            out = inflate_raw(packed, size);
        else
            corrupt(QStringLiteral("неизвестный способ сжатия %1").arg(method));
        if (crc32(0, reinterpret_cast<const Bytef*>(out.constData()),
                  static_cast<uInt>(out.size())) != crc)
            corrupt(QStringLiteral("не сходится контрольная сумма"));
        return out;
    }
    throw std::runtime_error(QStringLiteral("В архиве нет файла %1").arg(file_name).toStdString());
}

} // namespace kargolan::browser
