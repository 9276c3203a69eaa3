#pragma once

#include <QString>

#include <optional>

namespace kargolan::polling {

// The address to open for the link the user typed, trimmed: an http or https address with a
// host, taken as it is; a host and a path without a scheme ("loads.ati.su/..."), as address
// bars show it, gets "https://" in front. Nothing for anything else: blanks inside, another
// scheme (javascript:, file:, data:, ...), no host.
std::optional<QString> listing_link(const QString& text);

} // namespace kargolan::polling
