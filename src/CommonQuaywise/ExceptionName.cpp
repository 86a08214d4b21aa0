#include "CommonQuaywise/ExceptionName.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace qw {

std::string ExceptionClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Drop namespaces (and the inline ones of the standard library).
  size_t templ = name.find('<');
  size_t colon = name.rfind("::", templ);
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

}  // namespace qw
