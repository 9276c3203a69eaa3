#pragma once

#include <QByteArray>
#include <QList>

namespace kargolan::test {

struct ZipEntry {
    QByteArray name;
    QByteArray data;
    bool deflate = true; // else stored
};

// A small zip archive, as the download endpoints serve them.
QByteArray make_zip(const QList<ZipEntry>& entries);

} // namespace kargolan::test
