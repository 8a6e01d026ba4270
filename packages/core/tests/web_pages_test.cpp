// The browser pages: which page "/" answers in each mode, the page texts of
// "/i18n.json", and what the built-in pages must hold.
#include <gtest/gtest.h>

#include "http/server/web/pages.hpp"
#include "support/server_harness.hpp"

namespace quillvane::http::server::web {
namespace {

using server_testing::test_app_state;

constexpr std::string_view kHtml = "text/html; charset=utf-8";

enum class Mode { Off, Download, Upload };

// Off leaves the mode as WebShareConfig sets it by default. The download mode gets neither files
// nor a sender, which is enough here because these tests open no session.
WebShareConfig config_for(Mode mode) {
  WebShareConfig web;
  if (mode == Mode::Download) web.mode.value = WebShareModeConfig::Download{};
  if (mode == Mode::Upload) web.mode.value = WebShareModeConfig::Upload{};
  return web;
}

struct PageCase {
  const char* name;
  Mode mode;
  // An absent value means the built-in page. An empty string is a value too and replaces the page
  // with an empty body, as "EmptyDownloadOverride" checks.
  std::optional<std::string> download_page, upload_page, forbidden_page;
  int status;
  std::string body;
};
std::ostream& operator<<(std::ostream& out, const PageCase& c) { return out << c.name; }

class WebPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(WebPage, AnswersThePageOfTheMode) {
  const auto& c = GetParam();
  WebShareConfig web = config_for(c.mode);
  web.download_page = c.download_page;
  web.upload_page = c.upload_page;
  web.forbidden_page_html = c.forbidden_page;
  const Response page = handle_web_page(test_app_state(std::nullopt, std::move(web)));
  EXPECT_EQ(page.status, c.status);
  // Has to be an ASSERT, as the next line dereferences the pointer.
  ASSERT_NE(page.header("Content-Type"), nullptr);
  EXPECT_EQ(*page.header("Content-Type"), kHtml);
  EXPECT_TRUE(page.body.bytes() == c.body);
}

// The two-byte "é" and the CR LF show that an override is sent byte for byte, with no re-encoding
// and no change of line ends.
const std::string kOverride = "<p>own \xC3\xA9</p>\r\n";

// Several cases also set overrides for the pages that must not be chosen. "Download", for example,
// overrides the upload and forbidden pages and still expects the built-in download page, so
// picking the wrong field fails. Replacing the forbidden page changes its body but not the status
// 403.
INSTANTIATE_TEST_SUITE_P(
    Modes, WebPage,
    ::testing::Values(
        PageCase{"DefaultIsForbidden", Mode::Off, {}, {}, {}, 403, std::string(builtin_forbidden_page())},
        PageCase{"ForbiddenOverrideKeeps403", Mode::Off, kOverride, kOverride, kOverride, 403, kOverride},
        PageCase{"Download", Mode::Download, {}, kOverride, kOverride, 200, std::string(builtin_download_page())},
        PageCase{"DownloadOverride", Mode::Download, kOverride, {}, {}, 200, kOverride},
        PageCase{"EmptyDownloadOverride", Mode::Download, std::string(), {}, {}, 200, ""},
        PageCase{"Upload", Mode::Upload, kOverride, {}, kOverride, 200, std::string(builtin_upload_page())},
        PageCase{"UploadOverride", Mode::Upload, {}, kOverride, {}, 200, kOverride}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(I18n, AnswersTheElevenTextsInOrderInEveryMode) {
  const std::string expected =
      "{\"waiting\":\"Waiting for response\xE2\x80\xA6\",\"enterPin\":\"Enter PIN\",\"invalidPin\":\"Invalid PIN\","
      "\"tooManyAttempts\":\"Too many attempts\",\"rejected\":\"Rejected\","
      "\"uploadRejected\":\"The recipient has rejected the request.\","
      "\"busy\":\"The recipient is busy with another request.\",\"files\":\"Files\",\"fileName\":\"File name\","
      "\"size\":\"Size\",\"dropHint\":\"Place items to share.\"}";
  for (Mode mode : {Mode::Off, Mode::Download, Mode::Upload}) {
    const Response texts = handle_i18n(test_app_state(std::nullopt, config_for(mode)));
    EXPECT_EQ(texts.status, 200);
    EXPECT_EQ(*texts.header("Content-Type"), "application/json");
    EXPECT_EQ(texts.body.bytes(), expected);
  }
}

TEST(I18n, ServesTheApplicationsTexts) {
  WebShareConfig web;
  web.i18n.waiting = "Aguarde \"um\" momento";
  const Response texts = handle_i18n(test_app_state(std::nullopt, std::move(web)));
  // The quotes inside the text must come out escaped, or the page could not parse the answer.
  EXPECT_NE(texts.body.bytes().find(R"("waiting":"Aguarde \"um\" momento")"), std::string::npos);
}

// The pages carry the system's texts and never build markup from the
// server's or a file's text.
TEST(BuiltinPages, HoldTheirTextsAndInsertTextsAsText) {
  // These are plain substring searches: rewording a message, or writing a colour in lower case,
  // fails here even if the page still works. The banned names are the ways to turn a string into
  // markup, by which a file name could become part of the page.
  for (std::string_view page : {builtin_download_page(), builtin_upload_page()}) {
    for (std::string_view needed :
         {"<title>Tallowmere</title>", "<h1>Tallowmere</h1>",
          "Tallowmere requires JavaScript, which is currently disabled. Please enable it and try again.",
          "Could not load translations. Please reload the page to try again.",
          "Could not parse translations. Please reload the page to try again.", "'/i18n.json'", "#0142DA",
          "#0035B1", "'Error: '", "sans-serif", "'pin'"}) {
      EXPECT_NE(page.find(needed), std::string_view::npos) << needed;
    }
    for (std::string_view banned : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write"})
      EXPECT_EQ(page.find(banned), std::string_view::npos) << banned;
  }
  // Found in the upload page and not asked of the download page, hence outside the loop.
  EXPECT_NE(builtin_upload_page().find("Place items to share."), std::string_view::npos);
  EXPECT_NE(builtin_upload_page().find("' file(s)'"), std::string_view::npos);
  EXPECT_NE(builtin_upload_page().find("#E8F0FF"), std::string_view::npos);
  EXPECT_NE(builtin_upload_page().find("#C62828"), std::string_view::npos);
}

// Very old browsers run the download page: none of the later syntax or APIs.
TEST(BuiltinPages, DownloadPageScriptAvoidsLaterSyntax) {
  const std::string_view page = builtin_download_page();
  // The search does not parse the script, so comments and string literals count too. The space
  // after words like "let " keeps longer words such as "letter" from matching.
  for (std::string_view banned : {"=>", "let ", "const ", "`", "fetch(", "addEventListener", "textContent", "class ",
                                  "Promise", "async ", "await ", "...", "forEach", ".trim(", "URLSearchParams",
                                  "querySelector", "classList", "Object.keys"}) {
    // Starts at the first script tag, so that markup before it may use words like "class ". If the
    // tag were absent, find() would give npos and substr() would throw, so the test cannot pass on
    // an empty script.
    const auto script = page.substr(page.find("<script"));
    EXPECT_EQ(script.find(banned), std::string_view::npos) << banned;
  }
}

// Through the route table over a real connection.
TEST(WebRoutes, ServedOverHttpInEveryGate) {
  server_testing::TestServer server(
      test_app_state(std::nullopt, config_for(Mode::Upload)), std::nullopt);
  ASSERT_TRUE(server.ok());
  // The four requests share this connection, so each answer must also leave it ready for the next
  // one.
  server_testing::TestConnection connection("127.0.0.1", server.port());
  auto page = connection.request("GET", "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_TRUE(page->body == builtin_upload_page());
  // The query must not take part in finding the route.
  auto texts = connection.request("GET", "/i18n.json?x=1");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->status, 200);
  auto download = connection.request("POST", "/api/quillvane/v2/prepare-download");
  ASSERT_TRUE(download);
  EXPECT_EQ(download->status, 403);
  EXPECT_EQ(download->body, R"({"message":"Web download not initialized."})");
  auto head = connection.request("HEAD", "/");
  ASSERT_TRUE(head);
  // HEAD is not served as a GET without a body; the route table treats it as unknown.
  EXPECT_EQ(head->status, 404);
}

}  // namespace
}  // namespace quillvane::http::server::web
