/*
 * Tells whether a vault path is, or lies inside, an excluded folder by comparing composed,
 * lower-case keys, so "Notes/a.md" is inside "notes".
 */
#include "quillo/filesystem/exclusion.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace quillo::filesystem {

std::string path_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Without a working normalizer the text is still lower-cased, so a key always results.
  if (nfc && U_SUCCESS(status)) {
    icu::UnicodeString normal = nfc->normalize(s, status);
    if (U_SUCCESS(status)) s = std::move(normal);
  }
  // The root locale keeps keys the same for all users; Turkish rules would map "I" differently.
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

bool in_excluded_folder(std::string_view relative_path, const std::vector<std::string>& excluded_folders) {
  if (excluded_folders.empty()) return false;
  const std::string key = path_key(relative_path);
  for (const std::string& folder : excluded_folders) {
    const std::string folder_key = path_key(folder);
    if (key == folder_key) return true;
    // The slash check keeps "notes2/a.md" out of the folder "notes".
    if (key.size() > folder_key.size() && key.compare(0, folder_key.size(), folder_key) == 0 &&
        key[folder_key.size()] == '/')
      return true;
  }
  return false;
}

}  // namespace quillo::filesystem
