#include "polling/listing_link.h"

#include <QUrl>

namespace kargolan::polling {
namespace {

// A letter, then letters, digits, "+" or "-". A scheme may have dots as well, but none that a
// browser opens does, and with a dot it is a host and port instead ("loads.ati.su:443/...").
bool is_scheme_char(QChar c, bool first) {
    const char16_t u = c.unicode();
    const bool letter = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
    return letter || (!first && ((u >= u'0' && u <= u'9') || u == u'+' || u == u'-'));
}

// Whether text begins with a scheme and its colon.
bool has_scheme(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u':')
            return i > 0;
        if (!is_scheme_char(text[i], i == 0))
            return false;
    }
    return false;
}

} // namespace

std::optional<QString> listing_link(const QString& text) {
    QString link = text.trimmed();
    for (const QChar c : link)
        if (c.isSpace() || c.category() == QChar::Other_Control ||
            c.category() == QChar::Other_Format)
            return std::nullopt;
    if (!has_scheme(link)) {
        // A host and a path: the host has a dot ("ati.su"), a path follows it.
        const qsizetype slash = link.indexOf(u'/');
        if (slash <= 0 || !link.left(slash).contains(u'.'))
            return std::nullopt;
        link.prepend(QStringLiteral("https://"));
    }
    const QUrl url(link);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"https" && scheme != u"http") || url.host().isEmpty())
        return std::nullopt;
    return link;
}

} // namespace kargolan::polling
