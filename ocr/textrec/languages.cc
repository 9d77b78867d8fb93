#include "textrec/languages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef VANTOR_TESSDATA_DIR
#define VANTOR_TESSDATA_DIR "/usr/share/tesseract-ocr/5/tessdata"
#endif

namespace vantor::textrec {
namespace {

struct Entry {
  const char* bcp47;      // reported code; its first subtag(s) select the model
  const char* tesseract;  // model name
};

// The languages Debian packages models for that also have a clear BCP-47
// code. The region is the one a user of the language most often names.
constexpr Entry kTable[] = {
    {"en-US", "eng"},   {"ru-RU", "rus"},   {"uk-UA", "ukr"},   {"be-BY", "bel"},
    {"bg-BG", "bul"},   {"sr-RS", "srp"},   {"mk-MK", "mkd"},   {"kk-KZ", "kaz"},
    {"de-DE", "deu"},   {"fr-FR", "fra"},   {"es-ES", "spa"},   {"it-IT", "ita"},
    {"pt-BR", "por"},   {"nl-NL", "nld"},   {"pl-PL", "pol"},   {"cs-CZ", "ces"},
    {"sk-SK", "slk"},   {"sl-SI", "slv"},   {"hr-HR", "hrv"},   {"hu-HU", "hun"},
    {"ro-RO", "ron"},   {"da-DK", "dan"},   {"sv-SE", "swe"},   {"nb-NO", "nor"},
    {"no-NO", "nor"},   {"fi-FI", "fin"},   {"et-EE", "est"},   {"lv-LV", "lav"},
    {"lt-LT", "lit"},   {"el-GR", "ell"},   {"tr-TR", "tur"},   {"he-IL", "heb"},
    {"ar-SA", "ara"},   {"fa-IR", "fas"},   {"hi-IN", "hin"},   {"th-TH", "tha"},
    {"vi-VN", "vie"},   {"id-ID", "ind"},   {"ms-MY", "msa"},   {"ja-JP", "jpn"},
    {"ko-KR", "kor"},   {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"},
    {"ca-ES", "cat"},   {"ga-IE", "gle"},   {"is-IS", "isl"},   {"sq-AL", "sqi"},
    {"az-AZ", "aze"},   {"ka-GE", "kat"},   {"hy-AM", "hye"},   {"la", "lat"},
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Lower-cased subtags of a code, "-" and "_" both separating.
std::vector<std::string> subtags(const std::string& code) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : code) {
    if (c == '-' || c == '_') {
      parts.push_back(lower(part));
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(lower(part));
  return parts;
}

}  // namespace

std::string tesseractLanguage(const std::string& bcp47) {
  const std::vector<std::string> tags = subtags(bcp47);
  if (tags[0] == "zh") {
    // Traditional script by name, or by the regions that write it.
    bool traditional = false;
    for (const std::string& t : tags) traditional |= t == "hant" || t == "tw" || t == "hk" || t == "mo";
    return traditional ? "chi_tra" : "chi_sim";
  }
  for (const Entry& e : kTable) {
    if (subtags(e.bcp47)[0] == tags[0]) return e.tesseract;
  }
  return bcp47;
}

std::string bcp47Language(const std::string& tesseract) {
  for (const Entry& e : kTable) {
    if (tesseract == e.tesseract) return e.bcp47;
  }
  return tesseract;
}

std::string tessdataDirectory() {
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return VANTOR_TESSDATA_DIR;
}

std::vector<std::string> installedLanguages(const std::string& tessdataDir) {
  namespace fs = std::filesystem;
  std::vector<std::string> models;
  std::error_code ec;
  for (fs::directory_iterator it(tessdataDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".traineddata") continue;
    std::string name = path.stem().string();
    if (name == "osd" || name == "equ") continue;  // orientation and equation models
    models.push_back(std::move(name));
  }
  std::sort(models.begin(), models.end());
  std::vector<std::string> codes;
  for (const std::string& model : models) codes.push_back(bcp47Language(model));
  return codes;
}

}  // namespace vantor::textrec
