#include "portal/HttpResponse.h"

#include <gtest/gtest.h>

#include "portal/CgiOutput.h"

namespace qw {
namespace {

TEST(HttpResponse, StatusTextsAndDates) {
  EXPECT_EQ(HttpStatusText(200), "OK");
  EXPECT_EQ(HttpStatusText(302), "Moved Temporarily");
  EXPECT_EQ(HttpStatusText(403), "Forbidden");
  EXPECT_EQ(HttpStatusText(414), "Request-URI Too Large");
  EXPECT_EQ(HttpStatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(HttpStatusText(505), "HTTP Version not supported");
  EXPECT_EQ(HttpStatusText(299), "");
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(HttpResponse, HeadIsWrittenInTheFixedOrderAndRefusesSplitting) {
  THttpResponseHead head;
  EXPECT_TRUE(head.Set("content-type", "text/css"));
  EXPECT_TRUE(head.Set("Server", "Webserver"));
  EXPECT_TRUE(head.Set("Cache-Control", "no-cache"));
  EXPECT_FALSE(head.Set("X-Made-Up", "1"));
  for (std::string bad : {"/a\r\nSet-Cookie: x=1", "/a\nb", "/a\rb"})
    EXPECT_FALSE(head.Set("Location", bad)) << bad;
  EXPECT_FALSE(head.Set("Location", std::string("/a\0b", 4)));
  EXPECT_EQ(head.Get("Location"), "");
  EXPECT_EQ(head.Write("200 OK"),
            "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nServer: Webserver\r\n"
            "Content-Type: text/css\r\n\r\n");
}

TEST(HttpResponse, ErrorPageEscapesWhatItShows) {
  EXPECT_EQ(ErrorPage("403 Forbidden", "Forbidden"),
            "<HTML><TITLE>403 Forbidden</TITLE><BODY><H1>Forbidden</H1></BODY></HTML>");
  EXPECT_EQ(ErrorPage("500 Internal Server Error", "CGI script /cgi-bin/<b>&\" returned nothing"),
            "<HTML><TITLE>500 Internal Server Error</TITLE><BODY><H1>CGI script "
            "/cgi-bin/&lt;b&gt;&amp;&quot; returned nothing</H1></BODY></HTML>");
}

TEST(CgiOutput, HeadersStatusLocationAndBody) {
  auto out = ParseCgiOutput("Content-Type: text/plain\nStatus: 404 Nope\nX-Skip: 1\n\nbody\n");
  ASSERT_TRUE(out.HeadersEnded);
  EXPECT_EQ(out.Entity.Get("Content-Type"), "text/plain");
  EXPECT_EQ(out.Status, "404 Nope");
  EXPECT_EQ(out.Body, "body\n");
  EXPECT_EQ(CgiStatusCode(out.Status), 404);
  // Blanks and tabs around a name or a value are dropped.
  auto padded = ParseCgiOutput("Content-Type :\t text/html \t\n\n");
  EXPECT_EQ(padded.Entity.Get("Content-Type"), "text/html");

  auto crlf = ParseCgiOutput("Location: http://example.test/\r\nContent-Length: 2\r\n\r\nabcdef");
  ASSERT_TRUE(crlf.HeadersEnded);
  EXPECT_EQ(crlf.Location, "http://example.test/");
  EXPECT_EQ(crlf.Body, "ab");
  // A Content-Length above what came is not believed.
  EXPECT_EQ(ParseCgiOutput("Content-Length: 99\n\nab").Body, "ab");
  // No empty line: no usable output.
  EXPECT_FALSE(ParseCgiOutput("Content-Type: text/plain\n").HeadersEnded);
  EXPECT_FALSE(ParseCgiOutput("").HeadersEnded);
  EXPECT_TRUE(ParseCgiOutput(std::string("Location: /a\0b\n\n", 16)).Unsafe);
  for (const char* bad : {"", "20", "2000 OK", "abc", "099 x", "600 x"})
    EXPECT_EQ(CgiStatusCode(bad), 0) << bad;
}

}  // namespace
}  // namespace qw
