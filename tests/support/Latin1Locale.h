#pragma once

#include <cctype>
#include <clocale>
#include <string>

namespace qw::test {

// Switches the process to a Latin-1 locale (in which the C library counts the byte 0xE9 as
// a letter and 0xA0 as a blank) for the life of the object, as main does with the
// environment's locale. Active() is false when the machine has no such locale
// (scripts/deps.sh generates it_IT.ISO-8859-1).
class ScopedLatin1Locale {
 public:
  ScopedLatin1Locale() {
    const char* old = std::setlocale(LC_ALL, nullptr);
    saved_ = old ? old : "C";
    for (const char* name : {"it_IT.ISO-8859-1", "it_IT.iso88591", "fr_FR.ISO-8859-1",
                             "de_DE.ISO-8859-1", "en_US.ISO-8859-1"}) {
      // Only a locale that really classifies the byte 0xE9 as a letter shows anything.
      if (std::setlocale(LC_ALL, name) && std::isalpha(0xE9)) {
        active_ = true;
        break;
      }
    }
    if (!active_) std::setlocale(LC_ALL, saved_.c_str());
  }
  ~ScopedLatin1Locale() { std::setlocale(LC_ALL, saved_.c_str()); }
  ScopedLatin1Locale(const ScopedLatin1Locale&) = delete;
  ScopedLatin1Locale& operator=(const ScopedLatin1Locale&) = delete;

  bool Active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
};

}  // namespace qw::test
