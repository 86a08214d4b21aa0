#include "portal/PortalForms.h"

#include "CommonQuaywise/CommonUtils.h"

namespace qw {

std::string FormParameters(const TPortalRequest& r) {
  return Trim(r.Query() + "&" + r.PostBody) + "&";
}

void ShowFormResult(TPageTemplate& page, const TFormResult& result) {
  page.Set("OKMESSAGE", result.OkMarkup, TValueContext::Markup);
  page.Set("ERRORMESSAGE", result.Error);
  page.SetVisibility("SHOWOKMESSAGE", result.Done);
  page.SetVisibility("SHOWERRORMESSAGE", result.Sent && !result.Done);
  page.SetVisibility("SHOWDATAFORM", !result.Done);
}

}  // namespace qw
