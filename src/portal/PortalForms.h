#pragma once

#include <string>

#include "portal/PageTemplate.h"
#include "portal/PortalPages.h"

namespace qw {

// The parameters of a form page: query and body together, each field to be read from the
// raw text with GetUrlParam (decoded once).
std::string FormParameters(const TPortalRequest& r);

// The outcome of a form page's submit: the OK or the error message to show.
struct TFormResult {
  bool Sent = false;  // the submit button was pressed
  bool Done = false;  // the change was made
  std::string OkMarkup;
  std::string Error;
};

// Shows the outcome's message (the OK one as markup, the error as text) and hides the form
// once it is done.
void ShowFormResult(TPageTemplate& page, const TFormResult& result);

}  // namespace qw
