// Covers app/client/impl/magic/magic_context.cpp, magic_context_impl.cpp, magic_parameters.cpp and
// magic_session_store.cpp.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/make_shared.hpp>
#include <json/reader.h>

#include "app/client/impl/magic/magic_context_impl.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "support/capture_log.h"
#include "support/failing_random.h"
#include "support/webui_rig.h"
#include "util/trelk_events.h"

namespace trelk {
namespace test {
namespace {

// The rig gives each test its session and test skins. MagicSessionStore is a single instance for
// the process, so sessions saved in one test can still be there in the next.
class MagicContextTest : public ::testing::Test {
 protected:
  // A context on its own, as a command sees it.
  struct Made {
    // The chunk and the receiver come before the context, which is handed both, so they are
    // destroyed after it.
    boost::shared_ptr<DataChunk> chunk;
    std::unique_ptr<ApiPostDataReceiver> receiver;
    std::unique_ptr<MagicContext> ctx;
    std::string body() const { return chunk ? std::string(chunk->getBuffer(), chunk->getSize()) : std::string(); }
  };
  std::unique_ptr<Made> make(const std::string& url, const std::string& post = "", bool hosted = false,
                             const std::string& mime = "application/x-www-form-urlencoded") {
    auto made = std::make_unique<Made>();
    // An empty post leaves the receiver null, which makes the context one for a request without a
    // body.
    if (!post.empty()) made->receiver = std::make_unique<ApiPostDataReceiver>(post, mime, true);
    made->ctx = std::make_unique<MagicContext>(url, made->chunk, made->receiver.get(), rig.session, hosted);
    return made;
  }
  WebUiRig rig;
};

TEST_F(MagicContextTest, PrecedenceOfQueryBodyAndSession) {
  auto m = make("trelk://self/discover?a=1&b=%41");
  EXPECT_EQ(m->ctx->params().get("a"), "1");
  EXPECT_EQ(m->ctx->params().get("b"), "A");
  // The body comes with its header block, and the length 3 matches "a=2". Its value replaces the
  // query's a, while b, sent only in the query, stays.
  m = make("trelk://self/discover?a=1&b=%41", "Content-Length: 3\r\n\r\na=2");
  EXPECT_EQ(m->ctx->params().get("a"), "2");
  EXPECT_EQ(m->ctx->params().get("b"), "A");
  // Query says 0 and body says 2, but a hosted context sets this parameter itself, so a request
  // cannot talk its way out of it.
  m = make("http://127.0.0.1/trelk/hosted_plugin/x?_hosted_plugin=0", "_hosted_plugin=2", true);
  EXPECT_EQ(m->ctx->params().get("_hosted_plugin"), "1");

  auto saved = boost::make_shared<MagicSessionStore::Values>(MagicSessionStore::Values{{"a", "9"}, {"c", "3"}});
  (void)MagicSessionStore::instance().saveSessionData("S", saved);
  m = make("trelk://self/x?_session_id=S&a=1");
  // The saved session has a as 9, yet the query's 1 stands. Session values only fill names the
  // request did not send, such as c.
  EXPECT_EQ(m->ctx->params().get("a"), "1");
  EXPECT_EQ(m->ctx->params().get("c"), "3");
  std::string id;
  EXPECT_TRUE(m->ctx->getSessionId(id));
  EXPECT_EQ(id, "S");
  // A fragment is part of the query's last value: nothing splits it off.
  m = make("trelk://self/x?a=%2541#frag");
  EXPECT_EQ(m->ctx->params().get("a"), "%41#frag");
  m = make("trelk://self/x?a=%2541");
  // The constructor decodes once, from %2541 to %41. getDecoded decodes that again and gives A.
  EXPECT_EQ(m->ctx->params().get("a"), "%41");
  EXPECT_EQ(m->ctx->params().getDecoded("a"), "A");
}

TEST_F(MagicContextTest, AnUnreadableBodyKeepsTheQuery) {
  ScopedCaptureLog log;
  auto m = make("trelk://self/x?q=1", "x=1\r\ny=2");
  // The constructor has no way to return an error, so an unreadable body is only logged and the
  // query's values remain in use.
  EXPECT_EQ(m->ctx->params().get("q"), "1");
  EXPECT_FALSE(m->ctx->params().isset("x"));
  EXPECT_TRUE(log->waitFor("Could not read post data"));
}

TEST_F(MagicContextTest, Parameters) {
  MagicParameters p;
  std::string out = "kept";
  // The two-argument form reports a missing name and changes neither the output nor the set.
  EXPECT_FALSE(p.get("m", out));
  EXPECT_EQ(out, "kept");
  EXPECT_EQ(p.getDecoded("m"), "");
  EXPECT_FALSE(p.isset("m"));
  // The one-argument form adds the name with an empty value, so isset turns true afterwards. The
  // order of these lines therefore matters.
  EXPECT_EQ(p.get("m"), "");
  EXPECT_TRUE(p.isset("m"));
  // A percent sign with one digit after it cannot be decoded, and the result is empty rather than
  // the raw text.
  p.set("bad", "%4", false);
  EXPECT_EQ(p.getDecoded("bad"), "");
  // The third argument keeps the name out of saved sessions. The mark belongs to the name, so it
  // outlasts the removal of the value.
  p.set("n", "v", true);
  EXPECT_TRUE(p.isSessionExcludedParameter("n"));
  p.remove("n");
  EXPECT_FALSE(p.isset("n"));
  EXPECT_TRUE(p.isSessionExcludedParameter("n"));
  // These two names are excluded without ever having been set here.
  EXPECT_TRUE(p.isSessionExcludedParameter("password"));
  EXPECT_TRUE(p.isSessionExcludedParameter("session_key"));
  EXPECT_FALSE(p.isSessionExcludedParameter("email"));
  std::string missing;
  // m counts as present because of the earlier get("m"). The check stops at the first missing name
  // in the given order, so z is reported and y is not reached.
  EXPECT_FALSE(p.validatePresenceOf({"m", "z", "y"}, missing));
  EXPECT_EQ(missing, "z");
  std::string empty;
  // "bad" passes, since its raw value %4 is not empty.
  EXPECT_FALSE(p.validateAllNonEmpty({"bad", "q"}, empty));
  EXPECT_EQ(empty, "q");
  // Asking about q added it with an empty value, as the one-argument get does, so it counts as set
  // from now on.
  EXPECT_TRUE(p.isset("q"));
}

TEST_F(MagicContextTest, MaskedUrls) {
  // Names are compared after decoding, so pass%77ord counts as password though the URL keeps its
  // spelling. A name without "=" is left alone, and a masked value takes its fragment with it: k#f
  // becomes ****.
  struct Case {
    std::string url, masked;
  } cases[] = {
      {"trelk://self/x", "trelk://self/x"},
      {"trelk://self/x?password=abc&a=1", "trelk://self/x?password=****&a=1"},
      {"trelk://self/x?a=1&session_key=k#f&password", "trelk://self/x?a=1&session_key=****&password"},
      {"trelk://self/x?pass%77ord=abc", "trelk://self/x?pass%77ord=****"},
      {"trelk://self/x?passwordx=abc&=", "trelk://self/x?passwordx=abc&="},
      {"https://u:p@w@h:1/a?b=c@d", "https://****@h:1/a?b=c@d"},
      {"http://u@h#x@y", "http://****@h#x@y"},
      {"https://h/a@b?session_key=k", "https://h/a@b?session_key=****"},
      {"no scheme u:p@h", "no scheme u:p@h"},
  };
  // User details are cut at the last @ before the path, query or fragment: u:p@w@h becomes ****@h,
  // while the @ in /a@b is kept.
  for (const auto& c : cases) EXPECT_EQ(MagicParameters::maskedUrl(c.url), c.masked);
}

TEST_F(MagicContextTest, UrlsAndSessions) {
  auto m = make("trelk://self/help?x=1");
  EXPECT_EQ(m->ctx->getUrl(), "trelk://self/help?x=1");
  std::string id;
  EXPECT_FALSE(m->ctx->getSessionId(id));
  // Without a session there is nothing to carry along, so the string is empty and has no question
  // mark.
  EXPECT_EQ(m->ctx->getSessionPropagationString(), "");
  EXPECT_TRUE(m->ctx->startOrJoinSession());
  ASSERT_TRUE(m->ctx->getSessionId(id));
  ASSERT_EQ(id.size(), 32u);
  for (char c : id) EXPECT_TRUE(c >= 'a' && c <= 'z');
  EXPECT_EQ(m->ctx->params().get("_session_id"), id);
  // Once a session exists, getUrl puts the session id in place of the old query, so x=1 is gone.
  EXPECT_EQ(m->ctx->getUrl(), "trelk://self/help?_session_id=" + id);
  const std::map<std::string, std::string> extra{{"b", "x y"}, {"a", "&"}};
  // The id comes first, then the extras in the map's sorted order, each value encoded: a before b,
  // though b was listed first.
  EXPECT_EQ(m->ctx->getSessionPropagationString(&extra), "?_session_id=" + id + "&a=%26&b=x%20y");
  // A second call joins the session already there, and the id has to stay the same.
  EXPECT_TRUE(m->ctx->startOrJoinSession());
  std::string again;
  ASSERT_TRUE(m->ctx->getSessionId(again));
  EXPECT_EQ(again, id);
  m->ctx->setUrl("trelk://self/help");
  // The id is added to a URL set later as well, since it is kept in the context and not in the URL
  // text.
  EXPECT_EQ(m->ctx->getUrl(), "trelk://self/help?_session_id=" + id);

  std::string other;
  ASSERT_TRUE(MagicSessionStore::instance().createSessionId(other));
  EXPECT_NE(other, id);
}

TEST_F(MagicContextTest, NoSessionIdFromAFailingGenerator) {
  auto m = make("trelk://self/help");
  // Made after the context, so the generator fails only for the session id.
  ScopedFailingRandom failing;
  EXPECT_FALSE(m->ctx->startOrJoinSession());
  std::string id;
  EXPECT_FALSE(m->ctx->getSessionId(id));
  // The failure must leave no parameter behind, or the next call would take it for a session to
  // join.
  EXPECT_FALSE(m->ctx->params().isset("_session_id"));
}

TEST_F(MagicContextTest, StoreKeepsTheNewestSessions) {
  MagicSessionStore& store = MagicSessionStore::instance();
  auto values = boost::make_shared<MagicSessionStore::Values>();
  // Saves as many sessions as the store can hold, which also pushes out what earlier tests left in
  // this shared store. From here on its content is known.
  for (size_t i = 0; i < MagicSessionStore::kMaxSessions; ++i) (void)store.saveSessionData(std::to_string(i), values);
  // Saving 0 again makes it the newest; the next new one drops 1, the oldest save.
  (void)store.saveSessionData("0", values);
  (void)store.saveSessionData("new", values);
  // Two more saves were made, but 0 was already there and the new one pushed out another, so the
  // size stays at the limit.
  EXPECT_EQ(store.size(), MagicSessionStore::kMaxSessions);
  EXPECT_TRUE(store.getSessionData("0"));
  EXPECT_FALSE(store.getSessionData("1"));
  // Finding 2 shows that just one session was dropped.
  EXPECT_TRUE(store.getSessionData("2"));
  EXPECT_TRUE(store.getSessionData("new"));
  EXPECT_FALSE(store.getSessionData("unknown"));
}

TEST_F(MagicContextTest, Prefixes) {
  // A web address keeps its host and gets its port written out, 80 for plain http. Other schemes
  // have their host replaced by self, and text that is no URL gives the engine's own prefix.
  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"http://127.0.0.1/trelk/hosted_plugin/help", "http://127.0.0.1:80/trelk/hosted_plugin"},
      {"https://127.0.0.1:8443/trelk/hosted_plugin/help?x", "https://127.0.0.1:8443/trelk/hosted_plugin"},
      {"trelk://self/about", "trelk://self"},
      {"other://elsewhere/about", "other://self"},
      {"", "trelk://self"},
      {"no url", "trelk://self"},
  };
  for (const auto& c : cases) EXPECT_EQ(MagicContext::magicPrefix(c.url), c.prefix) << c.url;
  auto m = make("http://127.0.0.1:9/trelk/hosted_plugin/x", "", true);
  EXPECT_EQ(m->ctx->magicPrefix(), "http://127.0.0.1:9/trelk/hosted_plugin");
  m = make("http://127.0.0.1:9/trelk/hosted_plugin/x", "", false);
  // The same address as above, but a context not marked as hosted treats http like a custom
  // scheme. The flag decides here, not the path.
  EXPECT_EQ(m->ctx->magicPrefix(), "http://self");
}

TEST_F(MagicContextTest, ValidUserPaths) {
  // Two dots together are refused wherever they stand, so a..b fails although it names no parent
  // folder.
  for (const char* bad : {"", "/etc/x", "a/../b", "..", "a..b"}) EXPECT_FALSE(MagicContext::isValidUserPath(bad)) << bad;
  for (const char* good : {"a/b.tpt", "x.png", "a/b/c"}) EXPECT_TRUE(MagicContext::isValidUserPath(good)) << good;
}

TEST_F(MagicContextTest, Callbacks) {
  // A kept value is a dotted name of at most 128 characters, with no empty part and no part that
  // starts with a digit. An empty value is removed and logged like the other bad ones.
  struct Case {
    std::string value;
    bool kept;
  } cases[] = {
      {"f", true},
      {"jQuery_123.done$", true},
      {"a.b.c", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"alert(1)", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"1a", false},
      {"a.1b", false},
      {"%3Cscript%3E", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Started before the context, because the constructor does the check and writes the log line.
    ScopedCaptureLog log;
    auto m = make("trelk://self/x?callback=" + c.value);
    EXPECT_EQ(m->ctx->params().isset("callback"), c.kept);
    if (!c.kept) {
      EXPECT_TRUE(log->waitFor("Removed a callback parameter that is not a script name"));
    }
  }
  // A saved session value is checked too.
  auto saved = boost::make_shared<MagicSessionStore::Values>(MagicSessionStore::Values{{"callback", "x()"}});
  (void)MagicSessionStore::instance().saveSessionData("S", saved);
  // The value comes from the store and not from the URL, so the check has to run after the
  // session's values are merged in.
  EXPECT_FALSE(make("trelk://self/x?_session_id=S")->ctx->params().isset("callback"));
}

TEST_F(MagicContextTest, AnswersReplaceEachOther) {
  auto m = make("trelk://self/x");
  std::string mime = "untouched";
  // Before the first answer there is no type, and the argument keeps its value.
  EXPECT_FALSE(m->ctx->getMimeType(mime));
  EXPECT_EQ(mime, "untouched");
  EXPECT_TRUE(m->ctx->writeDocument("first", "text/plain"));
  EXPECT_TRUE(m->ctx->writeDocument("second", "text/x"));
  EXPECT_EQ(m->body(), "second");
  // Six is the length of "second": the new answer gets a chunk of its own and is not added to the
  // first.
  EXPECT_EQ(m->chunk->getCapacity(), 6u);
  EXPECT_TRUE(m->chunk->isLast());
  ASSERT_TRUE(m->ctx->getMimeType(mime));
  EXPECT_EQ(mime, "text/x");
  // Takes a finished chunk instead of text, and like writeDocument it replaces both the body and
  // the type.
  m->ctx->writeBuffer(boost::make_shared<DataChunk>("buf", 3), "image/png");
  EXPECT_EQ(m->body(), "buf");
  ASSERT_TRUE(m->ctx->getMimeType(mime));
  EXPECT_EQ(mime, "image/png");
}

TEST_F(MagicContextTest, NotLoggedInRedirectsToTheLoginFormWithTheWholeUrl) {
  auto m = make("trelk://self/show_log?file=a");
  // The previous page has x=1 and the context's own URL does not, so finding it in the target
  // shows which of the two is used.
  m->ctx->handleError(Event::NOT_LOGGED_IN, "", "", "trelk://self/show_log?file=a&x=1");
  // The address is encoded as one value. With a bare &, x=1 would become a parameter of the login
  // form and be lost on the way back.
  const std::string target = "trelk://self/login/form?url=trelk%3A%2F%2Fself%2Fshow_log%3Ffile%3Da%26x%3D1";
  EXPECT_EQ(m->ctx->params().get("_url"), target);
  EXPECT_NE(m->body().find("href=\"" + target + "\""), std::string::npos) << m->body();
  m = make("http://127.0.0.1:5/trelk/hosted_plugin/x");
  m->ctx->handleError(Event::NOT_LOGGED_IN, "", "", "http://127.0.0.1:5/trelk/hosted_plugin/x");
  // rfind with position 0 tests only the start of the string. The login form stays under the
  // hosted prefix of the previous page.
  EXPECT_EQ(m->ctx->params().get("_url").rfind("http://127.0.0.1:5/trelk/hosted_plugin/login/form?url=http%3A", 0), 0u);
}

TEST_F(MagicContextTest, ErrorsAsJsonOrPage) {
  // A detail that is itself a URL decides the format by its own path, whatever the context's URL
  // is. Otherwise the context's URL decides. Only a lowercase .json counts, and a query after it
  // does no harm.
  struct Case {
    std::string url;
    std::string detail;
    bool json;
  } cases[] = {
      {"trelk://self/read.json", "not a url", true},
      {"trelk://self/read.JSON", "not a url", false},
      {"trelk://self/read", "not a url", false},
      {"trelk://self/read.json", "trelk://self/page", false},
      {"trelk://self/read", "trelk://self/data.json?x=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + c.detail);
    auto m = make(c.url);
    m->ctx->handleError(Event::MISSING_PARAMETERS, c.detail, "", "trelk://self/prev");
    std::string mime;
    ASSERT_TRUE(m->ctx->getMimeType(mime));
    // Errors in JSON are sent with the HTML type too, which is why the test must parse the body to
    // tell the two apart.
    EXPECT_EQ(mime, "text/html");
    Json::Value value;
    std::string errors;
    std::istringstream in(m->body());
    const bool parsed = Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors);
    EXPECT_EQ(parsed, c.json);
    if (c.json) {
      EXPECT_EQ(value["error"]["event"].asInt(), Event::MISSING_PARAMETERS);
      EXPECT_EQ(value["error"]["detail"].asString(), c.detail);
      // The header depends on the event, so a direct call with another email must give the same
      // text.
      EXPECT_EQ(value["error"]["header"].asString(), m->ctx->handleErrorJson(Event::MISSING_PARAMETERS, c.detail, "x", "")["error"]["header"].asString());
    } else {
      EXPECT_NE(m->body().find("Error page"), std::string::npos);
      // The page form leaves its values in the parameters, where the template can read them.
      EXPECT_EQ(m->ctx->params().get("prev_url"), "trelk://self/prev");
      EXPECT_FALSE(m->ctx->params().get("_error_header").empty());
    }
  }
}

TEST_F(MagicContextTest, JsonErrorsCarryNoMarkup) {
  auto m = make("trelk://self/read.json");
  m->ctx->handleError(Event::MISSING_PARAMETERS, "<script>alert(1)</script>&", "", "");
  // The body goes out as HTML, so the three characters may not appear in it raw, not even inside a
  // JSON string.
  EXPECT_EQ(m->body().find('<'), std::string::npos) << m->body();
  EXPECT_EQ(m->body().find('>'), std::string::npos);
  EXPECT_EQ(m->body().find('&'), std::string::npos);
  Json::Value value;
  std::istringstream in(m->body());
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr));
  // Parsing gives the original text back, so the characters were written as JSON escapes and not
  // dropped or turned into HTML entities.
  EXPECT_EQ(value["error"]["detail"].asString(), "<script>alert(1)</script>&");
  const Json::Value direct = MagicContextImpl::renderJSONErrorValue(1, "h", "b", "d");
  EXPECT_EQ(direct.getMemberNames(), std::vector<std::string>{"error"});
  // Member names come back sorted, so the list is alphabetical whatever order the fields were set
  // in.
  EXPECT_EQ(direct["error"].getMemberNames(), (std::vector<std::string>{"body", "detail", "event", "header"}));
}

TEST_F(MagicContextTest, ErrorEmailFallsBackToTheSession) {
  int event = 0;
  // Gives the rig's session an email address, which the first call below falls back on because its
  // own email argument is empty.
  ASSERT_TRUE(rig.session->login("user@example.net", "", event, false, nullptr, 0));
  auto m = make("trelk://self/x");
  const Json::Value withSession = m->ctx->handleErrorJson(Event::CERT_ID_NOT_FOUND, "", "", "");
  // The address appears with %40 for the @, as it does inside a URL.
  EXPECT_NE(withSession["error"]["body"].asString().find("user%40example.net"), std::string::npos)
      << withSession["error"]["body"].asString();
  const Json::Value given = m->ctx->handleErrorJson(Event::CERT_ID_NOT_FOUND, "", "other@example.net", "");
  // An address passed in wins over the one of the logged-in session.
  EXPECT_NE(given["error"]["body"].asString().find("other%40example.net"), std::string::npos);
}

}  // namespace
}  // namespace test
}  // namespace trelk
