#include "CommonQuaywise/EngineTexts.h"

#include "CommonQuaywise/Translator.h"

namespace qw {

namespace {

// The code point of a UTF-8 sequence of two to four bytes at the start of text; 0 when
// the text does not start with one.
uint32_t LeadingUtf8CodePoint(const std::string& text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(0);
  size_t length = 0;
  uint32_t cp = 0;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2, cp = first & 0x1F;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3, cp = first & 0x0F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4, cp = first & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are no characters.
  const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < lowest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return cp;
}

}  // namespace

std::string HtmlCharEntity(const TFormatSettings& fs) {
  const std::string& symbol = fs.CurrencyString;
  if (symbol.empty()) return {};
  uint32_t cp = LeadingUtf8CodePoint(symbol);
  if (cp == 0) cp = static_cast<uint8_t>(symbol[0]);
  return "&#" + std::to_string(cp);
}

std::string NavigationModeName(int32_t navigationMode, int32_t language) {
  static constexpr int32_t kTextOfMode[] = {1014, 490, 1017, 1016, 1015, 325};
  if (navigationMode < 0 || navigationMode > 5) return {};
  return TranslateIn(kTextOfMode[navigationMode], language);
}

std::string TransferLogLine(int32_t idUser, int32_t senderCode, int32_t receiverCode,
                            TDateTime when, const TFormatSettings& fs) {
  return "IDUser=" + std::to_string(idUser) + ";Mittente=" + std::to_string(senderCode) +
         ";Destinatario=" + std::to_string(receiverCode) + ";Data=" + DateToStr(when, fs) +
         ";Ora=" + TimeToStr(when, fs) + ";";
}

std::string TransferLogLine(int32_t idUser, int32_t senderCode, int32_t receiverCode) {
  return TransferLogLine(idUser, senderCode, receiverCode, Now());
}

}  // namespace qw
