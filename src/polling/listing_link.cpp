#include "polling/listing_link.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace kargolan::polling {
namespace {

using Fault = ListingLink::Fault;

const QString OPENERS = QStringLiteral("«\"'<([{“„‘‚‹");
const QString CLOSERS = QStringLiteral("»\"'>”“’‘›");
const QString SENTENCE_ENDS = QStringLiteral(".,;:!?…");

bool is_blank(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control;
}

QStringList words_of(const QString& line) {
    QStringList words;
    QString word;
    for (const QChar c : line) {
        if (!is_blank(c)) {
            word += c;
        } else if (!word.isEmpty()) {
            words << word;
            word.clear();
        }
    }
    if (!word.isEmpty())
        words << word;
    return words;
}

// A closing bracket with no opening one before it in the address: the text's, not the
// address's. Balanced ones, as in ".../wiki/Груз_(значения)", stay.
bool unmatched_close(const QString& text) {
    const QChar close = text.back();
    const QChar open = close == u')' ? u'(' : close == u']' ? u'[' : close == u'}' ? u'{' : QChar();
    return !open.isNull() && text.count(open) < text.count(close);
}

// Sentence punctuation, closing quotes and unmatched closing brackets at the end.
QString without_tail(QString text) {
    while (!text.isEmpty() && (SENTENCE_ENDS.contains(text.back()) ||
                               CLOSERS.contains(text.back()) || unmatched_close(text)))
        text.chop(1);
    return text;
}

QString without_openers(QString text) {
    while (!text.isEmpty() && OPENERS.contains(text.front()))
        text.remove(0, 1);
    return text;
}

// A scheme and its colon in front of more (a browser's "javascript:", "file:", "data:"), but
// not a host and port ("localhost:8080/..."), nor a label ("URL:" alone).
bool has_scheme(const QString& word) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+-]*:[^0-9]"));
    return scheme.match(word).hasMatch();
}

// A host with a dot ("ati.su", "грузы.рф", "127.0.0.1"), maybe a port, then a path.
bool is_bare_address(const QString& word) {
    const qsizetype slash = word.indexOf(u'/');
    if (slash <= 0)
        return false;
    static const QRegularExpression port(QStringLiteral("^\\d+$"));
    const QStringList host_port = word.left(slash).split(u':');
    if (host_port.size() > 2 || (host_port.size() == 2 && !port.match(host_port[1]).hasMatch()))
        return false;
    const QStringList labels = host_port[0].split(u'.');
    if (labels.size() < 2)
        return false;
    bool numeric = true;
    for (const QString& label : labels) {
        if (label.isEmpty())
            return false;
        for (const QChar c : label) {
            if (!c.isLetterOrNumber() && c != u'-')
                return false;
            numeric = numeric && c.isDigit();
        }
    }
    const QString& top = labels.last();
    const bool has_letter =
        std::any_of(top.begin(), top.end(), [](QChar c) { return c.isLetter(); });
    return numeric ? labels.size() == 4 : top.size() >= 2 && has_letter;
}

enum class Kind { None, Web, Other };

struct Word {
    Kind kind = Kind::None;
    QString address; // for Web
};

Word read_word(const QString& word) {
    static const QRegularExpression web(QStringLiteral("https?://"),
                                        QRegularExpression::CaseInsensitiveOption);
    // What comes before the scheme is a label or a quote, however it is glued on.
    if (const QRegularExpressionMatch m = web.match(word); m.hasMatch())
        return {Kind::Web, without_tail(word.mid(m.capturedStart()))};
    const QString bare = without_tail(without_openers(word));
    if (has_scheme(bare))
        return {Kind::Other, {}};
    if (is_bare_address(bare))
        return {Kind::Web, QStringLiteral("https://") + bare};
    return {};
}

// The rest of a wrapped link: one word of URL characters, which Cyrillic words (a signature, a
// remark) are not; closing quotes and sentence punctuation may follow it.
bool continues_address(const QString& word) {
    static const QRegularExpression scheme(QStringLiteral("^https?://"),
                                           QRegularExpression::CaseInsensitiveOption);
    if (scheme.match(word).hasMatch())
        return false; // an address of its own
    for (const QChar c : word)
        if ((c.unicode() < 0x21 || c.unicode() > 0x7E) && !CLOSERS.contains(c) &&
            !SENTENCE_ENDS.contains(c))
            return false;
    return true;
}

// Whether a line break after word may fall inside it: not after a sentence or a quote ended.
// A "?" may begin a query as well as end a question.
bool may_go_on(const QString& word) {
    return read_word(word).kind == Kind::Web &&
           (without_tail(word).size() == word.size() || word.endsWith(u'?'));
}

// The paste's lines and their words, the rest of a wrapped link joined to its first line.
QList<QStringList> joined_lines(QString text) {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    static const QRegularExpression breaks(QStringLiteral("[\n\r\v\f\u0085\u2028\u2029]"));
    const QStringList lines = text.split(breaks);
    QList<QStringList> joined;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QStringList line = words_of(lines[i]);
        if (line.isEmpty())
            continue;
        QString last = line.takeLast();
        while (may_go_on(last) && i + 1 < lines.size()) {
            const QStringList next = words_of(lines[i + 1]);
            if (next.size() != 1 || !continues_address(next[0]))
                break;
            last += next[0];
            ++i;
        }
        joined << (line << last);
    }
    return joined;
}

// An address that a word follows on its line with nothing in between to end it, as in
// "https://loads.ati.su/мои грузы": a blank inside the link as well as a remark after it. Either
// reading may open another page than the one meant, so neither is taken. A dash, or punctuation
// or a closing quote at the address's end, makes the rest a remark.
bool runs_on(const QString& word, const QString& next) {
    static const QRegularExpression dash(QStringLiteral("^[-\u2010-\u2015]+"));
    return without_tail(word).size() == word.size() && !dash.match(next).hasMatch();
}

bool is_web_page(const QString& address) {
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"https" || scheme == u"http") && !url.host().isEmpty();
}

} // namespace

ListingLink listing_link(const QString& text) {
    QString visible;
    for (const QChar c : text)
        if (c.category() != QChar::Other_Format) // zero-width, direction marks, BOM, soft hyphen
            visible += c;
    QStringList addresses;
    bool other_scheme = false, unended = false;
    for (const QStringList& line : joined_lines(visible)) {
        for (qsizetype i = 0; i < line.size(); ++i) {
            const Word found = read_word(line[i]);
            if (found.kind == Kind::Web && !addresses.contains(found.address))
                addresses << found.address;
            other_scheme = other_scheme || found.kind == Kind::Other;
            unended = unended || (found.kind == Kind::Web && i + 1 < line.size() &&
                                  runs_on(line[i], line[i + 1]));
        }
    }
    if (addresses.size() > 1)
        return {{}, Fault::TwoAddresses};
    if (addresses.size() == 1)
        return is_web_page(addresses[0]) && !unended ? ListingLink{addresses[0]}
                                                     : ListingLink{{}, Fault::NotAWebPage};
    return {{}, other_scheme ? Fault::NotAWebPage : Fault::NoAddress};
}

QString fault_text(ListingLink::Fault fault) {
    switch (fault) {
    case Fault::NoAddress:
        return QStringLiteral("В поле «ATI ссылка» нет адреса страницы. Вставьте ссылку из "
                              "адресной строки браузера: она начинается с https://");
    case Fault::TwoAddresses:
        return QStringLiteral("В поле «ATI ссылка» больше одной ссылки. Оставьте одну: адрес "
                              "страницы поиска грузов");
    case Fault::NotAWebPage:
        return QStringLiteral(
            "Ссылка ATI должна быть полным адресом страницы, начинающимся с https://");
    case Fault::None:
        break;
    }
    return {};
}

} // namespace kargolan::polling
