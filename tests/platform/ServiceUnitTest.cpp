#include "platform/ServiceUnit.h"

#include <gtest/gtest.h>

namespace qw {
namespace {

TEST(ServiceUnit, RenderFillsThePlaceholdersAndKeepsValuesOnOneLine) {
  std::string tmpl =
      "[Unit]\nDescription=@DISPLAY_NAME@\nX-Description=@DESCRIPTION@\n[Service]\n"
      "ExecStart=@EXECUTABLE@\n@ENVIRONMENT@\nRestart=no\n";
  ServiceUnitInfo info{"Svc", "Display\nName", "Long text", "/opt/q s/Server", ""};
  std::string unit = RenderServiceUnit(tmpl, info);
  EXPECT_EQ(unit,
            "[Unit]\nDescription=DisplayName\nX-Description=Long text\n[Service]\n"
            "ExecStart=\"/opt/q s/Server\"\nRestart=no\n");
  info.dataRoot = "/srv/data";
  EXPECT_NE(RenderServiceUnit(tmpl, info).find("Environment=\"QUAYWISE_APPDATA=/srv/data\"\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qw
