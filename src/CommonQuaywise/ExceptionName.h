#pragma once

#include <exception>
#include <string>

namespace qw {

// The class name that failure log lines carry (" " + class name + ":" + message): the
// exception's own type without its namespaces, e.g. "EInstanceMissing", "system_error".
std::string ExceptionClassName(const std::exception& e);

}  // namespace qw
