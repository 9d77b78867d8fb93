#include "textrec/languages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantor::textrec {
namespace {

TEST(Languages, Bcp47ToTesseract) {
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "eng"},    {"en-GB", "eng"},     {"en", "eng"},       {"EN-us", "eng"},
      {"ru-RU", "rus"},    {"ru", "rus"},        {"de-DE", "deu"},    {"uk-UA", "ukr"},
      {"zh-Hans", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"zh-TW", "chi_tra"}, {"zh-CN", "chi_sim"},
      {"pt-PT", "por"},    {"en_US", "eng"},
      // Codes outside the table pass through, to fail under their own name.
      {"xx-YY", "xx-YY"},  {"", ""},              {"--fast", "--fast"},
  };
  for (const auto& [code, model] : cases) EXPECT_EQ(tesseractLanguage(code), model) << code;
}

TEST(Languages, TesseractToBcp47) {
  EXPECT_EQ(bcp47Language("eng"), "en-US");
  EXPECT_EQ(bcp47Language("rus"), "ru-RU");
  EXPECT_EQ(bcp47Language("chi_sim"), "zh-Hans");
  EXPECT_EQ(bcp47Language("frk"), "frk");
  for (const char* code : {"en-US", "ru-RU", "de-DE", "zh-Hant", "ja-JP"}) {
    EXPECT_EQ(bcp47Language(tesseractLanguage(code)), code);
  }
}

TEST(Languages, InstalledModelsInNameOrderWithoutOsd) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vantor-tessdata-" + std::to_string(::getpid()));
  fs::create_directories(dir / "configs");
  for (const char* name : {"rus.traineddata", "osd.traineddata", "eng.traineddata",
                           "deu.traineddata", "pdf.ttf", "frk.traineddata"}) {
    std::ofstream(dir / name) << "x";
  }
  EXPECT_EQ(installedLanguages(dir.string()),
            (std::vector<std::string>{"de-DE", "en-US", "frk", "ru-RU"}));
  EXPECT_TRUE(installedLanguages((dir / "missing").string()).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantor::textrec
