#pragma once

#include <QByteArray>
#include <QString>

namespace kargolan::browser {

// The contents of the first entry of a zip archive whose file name (the part of its path
// after the last '/') is file_name. Reads the archive's central directory and inflates with
// zlib. Throws std::runtime_error with a Russian text for a corrupt or encrypted archive, an
// archive without such an entry, or an entry whose path is absolute or climbs out with "..".
QByteArray extract_zip_entry(const QByteArray& archive, const QString& file_name);

} // namespace kargolan::browser
