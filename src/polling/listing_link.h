#pragma once

#include <QString>

namespace kargolan::polling {

// What the link field holds, read as a messenger's linkifier reads a paste. Invisible
// characters (zero-width ones, direction marks, the BOM, soft hyphens) are dropped anywhere;
// the address is a run of non-blank characters, found in a line among other words (a label
// in front, a remark after a dash or after the punctuation that ends it); quotes and brackets
// around it, sentence punctuation and an unmatched closing bracket after it are no part of it;
// a word straight after it, which may as well be the rest of it after a blank, makes it no
// address to open (NotAWebPage); a line that holds one word of URL
// characters only continues an address that ends the line above (a link wrapped at a line
// break). An http or https address with a host is taken as it is; a host and a path without a
// scheme ("loads.ati.su/..."), as address bars show it, gets "https://" in front. The same
// address twice counts once.
struct ListingLink {
    enum class Fault { None, NoAddress, TwoAddresses, NotAWebPage };
    QString address; // the one to open, when there is no fault
    Fault fault = Fault::None;
};

ListingLink listing_link(const QString& text);

// What the error box tells the user for a fault: in Russian, with what to do.
QString fault_text(ListingLink::Fault fault);

} // namespace kargolan::polling
