#include "apps/unicode.h"

#include <glib.h>

namespace vantor {

std::string foldName(std::string_view text) {
  const std::string in(text);
  if (!g_utf8_validate(in.data(), static_cast<gssize>(in.size()), nullptr)) return in;
  // Decompose first so that a lower-case mapping of a base letter keeps
  // its combining marks, then compose again.
  gchar* decomposed = g_utf8_normalize(in.data(), static_cast<gssize>(in.size()), G_NORMALIZE_NFD);
  if (!decomposed) return in;
  GString* lower = g_string_sized_new(in.size());
  for (const gchar* p = decomposed; *p; p = g_utf8_next_char(p))
    g_string_append_unichar(lower, g_unichar_tolower(g_utf8_get_char(p)));
  g_free(decomposed);
  gchar* composed = g_utf8_normalize(lower->str, static_cast<gssize>(lower->len), G_NORMALIZE_NFC);
  std::string out = composed ? composed : std::string(lower->str, lower->len);
  g_free(composed);
  g_string_free(lower, TRUE);
  return out;
}

}  // namespace vantor
