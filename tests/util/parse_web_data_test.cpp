#include "util/parse_web_data.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/run_program.h"
#include "util/http_utils.h"

extern char** environ;

namespace {

using ParseWebData::FormFields;
typedef std::map<std::string, std::string> Attributes;

std::map<std::string, std::string> values(const FormFields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& f : fields) out[f.first] = f.second.value;
  return out;
}

TEST(ParseWebData, UrlEncodedAndPlainText) {
  struct Case {
    const char* body;
    const char* type;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"a=1&&b=2&a=3", "application/x-www-form-urlencoded", {{"a", "1"}, {"b", "2"}}},
      {"k", "application/x-www-form-urlencoded", {{"k", ""}}},
      {"=v", "application/x-www-form-urlencoded", {{"", "v"}}},
      {"t=x=y", "application/x-www-form-urlencoded", {{"t", "x"}}},
      {"a%20b=c+d", "application/x-www-form-urlencoded", {{"a%20b", "c+d"}}},
      {"", "application/x-www-form-urlencoded", {}},
      {"a=1\r\n\r\nb=x&y\r\na=2", "text/plain", {{"a", "1"}, {"b", "x&y"}}},
      {"a=1&b=2", "text/plain", {{"a", "1&b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    FormFields fields;
    ASSERT_TRUE(ParseWebData::parse_post_data(c.body, c.type, fields));
    EXPECT_EQ(values(fields), c.expected);
    for (const auto& f : fields) EXPECT_TRUE(f.second.attributes.empty());
  }
}

TEST(ParseWebData, UnknownTypesFail) {
  for (const char* type : {"Multipart/Form-Data; boundary=X", "application/json", "", "text/plain;charset=x",
                           "multipart/form-data", "multipart/form-data;boundary=X"}) {
    SCOPED_TRACE(type);
    FormFields fields;
    EXPECT_FALSE(ParseWebData::parse_post_data("--X\r\n\r\na=1", type, fields));
    EXPECT_TRUE(fields.empty());
  }
}

TEST(ParseWebData, Multipart) {
  FormFields fields;
  ASSERT_TRUE(ParseWebData::parse_post_data(
      "--XY\r\nContent-Disposition: form-data; name=f\r\n\r\nhello\r\n--XY--\r\n", "multipart/form-data; boundary=XY",
      fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields["f"].value, "hello");
  EXPECT_EQ(fields["f"].attributes, (Attributes{{"type", "form-data"}, {"name", "f"}}));

  // Quoted parameters, a part header of its own, bare line feeds, content with line breaks,
  // a repeated name (first wins), a part without name and a closing delimiter without CRLF.
  fields.clear();
  ASSERT_TRUE(ParseWebData::parse_post_data(
      "--b\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "line1\r\n\r\nline3\r\n"
      "--b\r\n"
      "Content-Disposition: form-data; name=\"doc\"\n\nsecond\r\n"
      "--b\r\nX-Other: 1\r\n\r\nanon\r\n--b--",
      "multipart/form-data; boundary=b", fields));
  EXPECT_EQ(values(fields), (std::map<std::string, std::string>{{"", "anon"}, {"doc", "line1\r\n\r\nline3"}}));
  EXPECT_EQ(fields["doc"].attributes, (Attributes{{"type", "form-data"},
                                                  {"name", "doc"},
                                                  {"filename", "a.txt"},
                                                  {"Content-Type", "text/plain"}}));
  EXPECT_EQ(fields[""].attributes, (Attributes{{"X-Other", "1"}}));

  // A closing delimiter at the very end, without a line break, adds no field.
  fields.clear();
  ASSERT_TRUE(ParseWebData::parse_post_data("--b\r\nContent-Disposition: form-data; name=n\r\n\r\nv\r\n--b--",
                                            "multipart/form-data; boundary=b", fields));
  EXPECT_EQ(values(fields), (std::map<std::string, std::string>{{"n", "v"}}));

  // A part with no blank line is all header and has an empty value.
  fields.clear();
  ASSERT_TRUE(ParseWebData::parse_post_data("--b\r\nContent-Disposition: form-data; name=n\r\n--b--\r\n",
                                            "multipart/form-data; boundary=b", fields));
  EXPECT_EQ(values(fields), (std::map<std::string, std::string>{{"n", ""}}));
}

TEST(ParseWebData, MapPairsAndSplit) {
  EXPECT_EQ(ParseWebData::split("a--b----c--", "--", true), (std::vector<std::string>{"a", "b", "", "c", ""}));
  EXPECT_EQ(ParseWebData::split("a--b----c--", "--", false), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ParseWebData::split("", ",", true), (std::vector<std::string>{""}));
  EXPECT_TRUE(ParseWebData::split("", ",", false).empty());
  EXPECT_EQ(ParseWebData::map_pairs("content-type=multipart/form-data; boundary=X", "; ", "="),
            (Attributes{{"content-type", "multipart/form-data"}, {"boundary", "X"}}));

  FormFields fields;
  EXPECT_TRUE(ParseWebData::parse_get_data("q=1&q=2&r", fields));
  EXPECT_EQ(values(fields), (std::map<std::string, std::string>{{"q", "1"}, {"r", ""}}));
}

// --- A multipart body as curl builds it, received on a loopback socket. ---

std::string findCurl() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/curl";
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

struct Request {
  std::string contentType;
  std::string body;
};

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts one request and reads its header and Content-Length bytes of body, all by the deadline.
bool receiveRequest(int listener, Request& request, std::chrono::steady_clock::time_point deadline) {
  if (!waitReadable(listener, deadline)) return false;
  int conn = accept(listener, nullptr, nullptr);
  if (conn < 0) return false;
  std::string data;
  size_t headerEnd = std::string::npos;
  size_t length = 0;
  bool ok = false;
  while (waitReadable(conn, deadline)) {
    char buf[4096];
    ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
      std::string header = data.substr(0, headerEnd);
      for (const std::string& line : ParseWebData::split(header, "\r\n", false)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = lower(line.substr(0, colon));
        if (name == "content-type") request.contentType = line.substr(colon + 2);
        if (name == "content-length") length = std::stoul(line.substr(colon + 2));
      }
    }
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) {
      request.body = data.substr(headerEnd + 4, length);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ok = send(conn, reply, sizeof reply - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply - 1);
      break;
    }
  }
  close(conn);
  return ok;
}

TEST(ParseWebData, MultipartBodyMadeByCurl) {
  const std::string curl = findCurl();
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";

  boost::filesystem::path dir = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path();
  boost::filesystem::create_directories(dir);
  std::string blob("bin\0\r\n--\r\n\xff\xfe tail\r\n", 18);
  const std::string blobPath = (dir / "blob.bin").string();
  std::ofstream(blobPath, std::ios::binary).write(blob.data(), static_cast<std::streamsize>(blob.size()));

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/post";

  std::vector<std::string> args = {curl,
                                   "-s",
                                   "-S",
                                   "-o",
                                   "/dev/null",
                                   "--noproxy",
                                   "*",
                                   "--max-time",
                                   "10",
                                   "-H",
                                   "Expect:",
                                   "-F",
                                   "greeting=hello world",
                                   "-F",
                                   "empty=",
                                   "--form-string",
                                   "raw=a; b=c & d",
                                   "-F",
                                   "upload=@" + blobPath + ";type=application/octet-stream",
                                   url};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  trelk::test::closeInheritedDescriptors(actions);
  const int spawned = posix_spawn(&pid, curl.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);

  Request request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool received = receiveRequest(listener, request, deadline);
  close(listener);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  boost::filesystem::remove_all(dir);
  ASSERT_TRUE(received) << "no request from curl";
  ASSERT_EQ(request.contentType.rfind("multipart/form-data; boundary=", 0), 0u) << request.contentType;

  FormFields fields;
  ASSERT_TRUE(ParseWebData::parse_post_data(request.body, request.contentType, fields));
  EXPECT_EQ(values(fields), (std::map<std::string, std::string>{
                                {"empty", ""}, {"greeting", "hello world"}, {"raw", "a; b=c & d"}, {"upload", blob}}));
  EXPECT_EQ(fields["greeting"].attributes, (Attributes{{"type", "form-data"}, {"name", "greeting"}}));
  EXPECT_EQ(fields["upload"].attributes, (Attributes{{"type", "form-data"},
                                                     {"name", "upload"},
                                                     {"filename", "blob.bin"},
                                                     {"Content-Type", "application/octet-stream"}}));

  // The same body through the URL helpers: multipart values come out as they are.
  std::map<std::string, std::string> out;
  ASSERT_TRUE(HttpUtils::parsePostData(request.body, request.contentType, out));
  EXPECT_EQ(out, values(fields));
}

}  // namespace
